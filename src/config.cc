// The lookup in the supervisor's table of worker types, the worker parameter registry and
// the shared counters.
#include "config.h"

#include <cmath>

#include "hash.h"
#include "logger.h"
#include "mem_pool.h"
#include "util.h"

namespace {

// Keeps three process-wide tables: the supervisor's worker types, the parameters each type has
// registered, and a counters hash handed in from outside. A type's parameters are registered under
// its quark first; worker_foreach_callback then looks each configured name up there and passes its
// value, or each value of its list, to the registered handler along with the section's own
// context. The first refused value is left in the wrk_cbdata for the caller to find. set_counter
// stands apart and keeps one smoothed value per name.
worker_t *no_worker_types[] = {nullptr};
worker_t **worker_types = no_worker_types;

// type quark -> (parameter name -> xml_config_param); lives for the whole process.
GHashTable *worker_options = nullptr;

kelvor_hash_t *shared_counters = nullptr;

} // namespace

void set_worker_types(worker_t **table)
{
    // NULL becomes the table that holds just the terminator, so get_worker_by_type can walk it
    // without a null check. Only the pointer is kept, so the caller's table must stay alive.
    worker_types = table != nullptr ? table : no_worker_types;
}

worker_t **get_worker_types(void)
{
    return worker_types;
}

worker_t *get_worker_by_type(GQuark type)
{
    for (worker_t **w = worker_types; *w != nullptr; w++) {
        // GLib may keep this pointer for the quark, so a type's name must last as long as the
        // process.
        if (g_quark_from_static_string((*w)->name) == type) {
            return *w;
        }
    }
    return nullptr;
}

void register_worker_opt(gint wtype, const gchar *optname, element_handler_func func,
                         gpointer dest_struct, gint offset)
{
    if (worker_options == nullptr) {
        worker_options = g_hash_table_new(g_direct_hash, g_direct_equal);
    }
    auto *opts =
        static_cast<GHashTable *>(g_hash_table_lookup(worker_options, GINT_TO_POINTER(wtype)));
    if (opts == nullptr) {
        // Parameter names are element names, which the configuration compares ignoring case.
        opts = g_hash_table_new(kelvor_strcase_hash, kelvor_strcase_equal);
        g_hash_table_insert(worker_options, GINT_TO_POINTER(wtype), opts);
    }
    if (g_hash_table_lookup(opts, optname) != nullptr) {
        return;
    }
    auto *param = g_new0(struct xml_config_param, 1);
    // The name is both kept here and used as the table key without a copy, so optname must outlive
    // the registry.
    param->name = optname;
    param->handler = func;
    param->offset = offset;
    param->user_data = dest_struct;
    g_hash_table_insert(opts, const_cast<gchar *>(optname), param);
}

static const gchar *worker_type_name(const struct worker_conf *wrk)
{
    return wrk->worker != nullptr ? wrk->worker->name : "(no type)";
}

static void dispatch_value(struct wrk_cbdata *cd, const struct xml_config_param *cparam,
                           const gchar *name, gchar *value)
{
    if (!cparam->handler(cd->cfg, cd->ctx, nullptr, value, nullptr, cd->wrk->ctx,
                         cparam->offset)) {
        // The handler logged the cause; the reader refuses the section.
        if (cd->failed_name == nullptr) {
            // Later values still reach their handlers after a refusal; they just don't replace the
            // first one recorded.
            cd->failed_name = name;
            cd->failed_value = value;
        }
    }
}

void worker_foreach_callback(gpointer name, gpointer value, gpointer cbdata)
{
    auto *cd = static_cast<struct wrk_cbdata *>(cbdata);
    auto *pname = static_cast<const gchar *>(name);
    auto *param = static_cast<struct wrk_param *>(value);
    GHashTable *opts = nullptr;
    const struct xml_config_param *cparam = nullptr;

    if (worker_options != nullptr && cd->wrk->type != 0) {
        opts = static_cast<GHashTable *>(
            g_hash_table_lookup(worker_options, GINT_TO_POINTER(cd->wrk->type)));
    }
    if (opts != nullptr) {
        cparam = static_cast<const struct xml_config_param *>(g_hash_table_lookup(opts, pname));
    }
    if (cparam == nullptr) {
        msg_warn("unregistered worker attribute '%s' for worker %s", pname,
                 worker_type_name(cd->wrk));
        return;
    }
    if (cd->wrk->ctx == nullptr) {
        msg_err("Bad error detected: worker %s has not initialized its context",
                worker_type_name(cd->wrk));
        return;
    }
    if (!param->is_list) {
        dispatch_value(cd, cparam, pname, param->d.param);
        return;
    }
    for (GList *cur = param->d.list; cur != nullptr; cur = cur->next) {
        dispatch_value(cd, cparam, pname, static_cast<gchar *>(cur->data));
    }
}

struct counter_data {
    guint64 value;
    gint number;
};

void set_counter_table(kelvor_hash_t *counters)
{
    shared_counters = counters;
}

double set_counter(const gchar *name, guint32 value)
{
    kelvor_hash_t *counters = shared_counters;
    if (counters == nullptr) {
        return 0;
    }
    auto *cd = static_cast<struct counter_data *>(
        kelvor_hash_lookup(counters, const_cast<gchar *>(name)));

    if (cd == nullptr) {
        // The record and the copy of the name both come from shared memory, because other
        // processes follow the table's pointers to them.
        cd = static_cast<struct counter_data *>(
            memory_pool_alloc_shared(counters->pool, sizeof(struct counter_data)));
        cd->value = value;
        cd->number = 0;
        kelvor_hash_insert(counters, memory_pool_strdup_shared(counters->pool, name), cd);
    } else {
        if (counters->lock != nullptr) {
            memory_pool_wlock_rwlock(counters->lock);
        }
        // The count is raised before use, so the first update has weight 2/2 = 1 and replaces the
        // stored value; the next weights are 2/3 and 2/4. With 20 stored after that first update,
        // a value of 40 gives 26.67 + 6.67 = 33.33, kept as 33.
        cd->number++;
        double alpha = 2.0 / (cd->number + 1);
        cd->value = (guint64)std::trunc(alpha * value + (1.0 - alpha) * (double)cd->value);
        if (counters->lock != nullptr) {
            memory_pool_wunlock_rwlock(counters->lock);
        }
    }
    return (double)cd->value;
}
