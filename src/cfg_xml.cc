// XML configuration reader: the grammar of sections and keys and the state machine that
// GLib's markup parser drives.
#include "cfg_xml.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cfg_utils.h"
#include "config.h"
#include "logger.h"
#include "mem_pool.h"
#include "util.h"

namespace {

// Capacity of a params array, terminator included, so a section can hold at most 63 keys. The
// largest sections have 14 keys each; the unused entries are zero-filled.
constexpr gint MAX_PARAMS = 64;

// Fallback for a key that the params of its section do not list. Its handler type also takes the
// tag name, because one handler serves whatever names turn up.
struct xml_default_config_param {
    element_default_handler_func handler;
    gint offset;
    gpointer user_data;
};

// Keys accepted in one section. The params array ends at the first entry with a null handler;
// call_param_handler relies on that entry and has no other bound, so a new key goes before it.
struct xml_parser_rule {
    enum xml_config_section section;
    struct xml_config_param params[MAX_PARAMS];
    struct xml_default_config_param default_param;
};

// These turn a field into its byte offset from the start of the struct. The offset only makes
// sense with the dest that kelvor_xml_text picks for the section: cfg for CFG_FIELD, the open
// worker or metric for the other two. Pairing a macro with the wrong section would write into an
// unrelated field.
#define CFG_FIELD(f) static_cast<gint>(offsetof(struct config_file, f))
#define WRK_FIELD(f) static_cast<gint>(offsetof(struct worker_conf, f))
#define METRIC_FIELD(f) static_cast<gint>(offsetof(struct metric, f))

// Indexed directly by xml_config_section. Keys such as pidfile, tempdir and filters appear in both
// the main and the options rule with the same offset, so both spellings fill one field. An unknown
// key is passed on in worker and module sections, which have a default handler, and makes the load
// fail in the others.
const struct xml_parser_rule grammar[] = {
    {XML_SECTION_MAIN,
     {
         {"pidfile", xml_handle_string, CFG_FIELD(pid_file), nullptr},
         {"raw_mode", xml_handle_boolean, CFG_FIELD(raw_mode), nullptr},
         {"check_attachements", xml_handle_boolean, CFG_FIELD(check_text_attachements), nullptr},
         {"tempdir", xml_handle_string, CFG_FIELD(temp_dir), nullptr},
         {"checksum", xml_handle_string, CFG_FIELD(dump_checksum), nullptr},
         {"statfile_pool_size", xml_handle_size, CFG_FIELD(max_statfile_size), nullptr},
         {"filters", xml_handle_string, CFG_FIELD(filters_str), nullptr},
         {"variable", handle_variable, 0, nullptr},
         {"composite", handle_composite, 0, nullptr},
         {"cache_file", xml_handle_string, CFG_FIELD(cache_filename), nullptr},
         {"dns_timeout", xml_handle_seconds, CFG_FIELD(dns_timeout), nullptr},
         {"dns_retransmits", xml_handle_uint32, CFG_FIELD(dns_retransmits), nullptr},
         {"dns_throttling_errors", xml_handle_uint32, CFG_FIELD(dns_throttling_errors), nullptr},
         {"dns_throttling_time", xml_handle_seconds, CFG_FIELD(dns_throttling_time), nullptr},
         {nullptr, nullptr, 0, nullptr},
     },
     {nullptr, 0, nullptr}},
    {XML_SECTION_OPTIONS,
     {
         {"statfile_pool_size", xml_handle_size, CFG_FIELD(max_statfile_size), nullptr},
         {"cache_file", xml_handle_string, CFG_FIELD(cache_filename), nullptr},
         {"dns_timeout", xml_handle_seconds, CFG_FIELD(dns_timeout), nullptr},
         {"dns_retransmits", xml_handle_uint32, CFG_FIELD(dns_retransmits), nullptr},
         {"dns_nameserver", options_handle_nameserver, 0, nullptr},
         {"raw_mode", xml_handle_boolean, CFG_FIELD(raw_mode), nullptr},
         {"one_shot", xml_handle_boolean, CFG_FIELD(one_shot_mode), nullptr},
         {"check_attachements", xml_handle_boolean, CFG_FIELD(check_text_attachements), nullptr},
         {"tempdir", xml_handle_string, CFG_FIELD(temp_dir), nullptr},
         {"pidfile", xml_handle_string, CFG_FIELD(pid_file), nullptr},
         {"filters", xml_handle_string, CFG_FIELD(filters_str), nullptr},
         {"sync_interval", xml_handle_seconds, CFG_FIELD(statfile_sync_interval), nullptr},
         {"sync_timeout", xml_handle_seconds, CFG_FIELD(statfile_sync_timeout), nullptr},
         {"max_diff", xml_handle_size, CFG_FIELD(max_diff), nullptr},
         {nullptr, nullptr, 0, nullptr},
     },
     {nullptr, 0, nullptr}},
    {XML_SECTION_LOGGING,
     {
         {"type", handle_log_type, 0, nullptr},
         {"level", handle_log_level, 0, nullptr},
         {"log_urls", xml_handle_boolean, CFG_FIELD(log_urls), nullptr},
         {"log_buffer", xml_handle_uint32, CFG_FIELD(log.log_buf_size), nullptr},
         {"debug_ip", xml_handle_string, CFG_FIELD(log.debug_ip_map), nullptr},
         {"debug_symbols", xml_handle_string_list, CFG_FIELD(debug_symbols), nullptr},
         {"log_color", xml_handle_boolean, CFG_FIELD(log.log_color), nullptr},
         {nullptr, nullptr, 0, nullptr},
     },
     {nullptr, 0, nullptr}},
    {XML_SECTION_WORKER,
     {
         {"type", worker_handle_type, 0, nullptr},
         {"bind_socket", worker_handle_bind, 0, nullptr},
         {"count", worker_handle_count, WRK_FIELD(count), nullptr},
         {"maxfiles", xml_handle_uint32, WRK_FIELD(rlimit_nofile), nullptr},
         {"maxcore", xml_handle_uint32, WRK_FIELD(rlimit_maxcore), nullptr},
         {nullptr, nullptr, 0, nullptr},
     },
     {worker_handle_param, 0, nullptr}},
    {XML_SECTION_METRIC,
     {
         {"name", xml_handle_string, METRIC_FIELD(name), nullptr},
         {"grow_factor", xml_handle_double, METRIC_FIELD(grow_factor), nullptr},
         {"required_score", xml_handle_double, METRIC_FIELD(required_score), nullptr},
         {"reject_score", xml_handle_double, METRIC_FIELD(reject_score), nullptr},
         {"subject", xml_handle_string, METRIC_FIELD(subject), nullptr},
         {"symbol", handle_metric_symbol, 0, nullptr},
         {"action", handle_metric_action, 0, nullptr},
         {nullptr, nullptr, 0, nullptr},
     },
     {nullptr, 0, nullptr}},
    {XML_SECTION_MODULE,
     {
         {nullptr, nullptr, 0, nullptr},
     },
     {handle_module_opt, 0, nullptr}},
    {XML_SECTION_MODULES,
     {
         {"path", handle_module_path, 0, nullptr},
         {nullptr, nullptr, 0, nullptr},
     },
     {nullptr, 0, nullptr}},
};

// Catches a missing or extra rule at compile time. Only the number is compared, so the order of
// the entries must be kept in step with the enum by hand.
static_assert(sizeof(grammar) / sizeof(grammar[0]) == XML_SECTION_MODULES + 1,
              "one grammar rule per section, in section order");

// Indexed by xml_read_state for log and error messages; a state inserted into the enum needs its
// text at the same position.
const gchar *const state_texts[] = {
    "read start tag",        "read param",       "read module section", "read modules section",
    "read classifier section", "read statfile section", "read metric section",
    "read worker section",   "read view section", "read logging section",
    "read options section",  "read value",       "skip if block",      "error occured",
    "subparser handle",      "read final tag",
};

static_assert(sizeof(state_texts) / sizeof(state_texts[0]) == XML_END + 1,
              "one text per reader state");

// Compares without regard to ASCII case and independently of the locale, so "Worker" and "worker"
// name the same section.
gboolean name_is(const gchar *element, const gchar *name)
{
    return g_ascii_strcasecmp(element, name) == 0;
}

// Gives g_hash_table_destroy the void pointer signature under which it is registered as a pool
// destructor.
void pool_hash_destroy(void *table)
{
    g_hash_table_destroy(static_cast<GHashTable *>(table));
}

// The element's attributes as a case-insensitive table of pool strings, or NULL.
GHashTable *process_attrs(struct config_file *cfg, const gchar **names, const gchar **values)
{
    if (names == nullptr || names[0] == nullptr) {
        return nullptr;
    }
    // The table has no destroy functions because its keys and values are pool strings. The
    // registered destructor releases only the table itself, so cur_attrs can be overwritten
    // without freeing the previous table.
    GHashTable *res = g_hash_table_new(kelvor_strcase_hash, kelvor_strcase_equal);
    memory_pool_add_destructor(cfg->cfg_pool, pool_hash_destroy, res);
    // Names that differ only in case share one entry and the last value wins, whereas extract_attr
    // returns the first match.
    for (gint i = 0; names[i] != nullptr; i++) {
        g_hash_table_insert(res, memory_pool_strdup(cfg->cfg_pool, names[i]),
                            memory_pool_strdup(cfg->cfg_pool, values[i]));
    }
    return res;
}

// On success *res borrows the parser's own string, which lasts only for the current callback; a
// caller that keeps it must copy it. On FALSE *res is left unset, so it must not be read.
gboolean extract_attr(const gchar *name, const gchar **names, const gchar **values,
                      const gchar **res)
{
    for (gint i = 0; names != nullptr && names[i] != nullptr; i++) {
        if (name_is(names[i], name)) {
            *res = values[i];
            return TRUE;
        }
    }
    return FALSE;
}

// Remembers which key the following text belongs to. The copy is needed because the parser's
// element name does not outlive the callback, while the text arrives in a later one.
void set_key(struct kelvor_xml_userdata *ud, const gchar *element, GHashTable *attrs)
{
    kelvor_strlcpy(ud->section_name, element, sizeof(ud->section_name));
    ud->cur_attrs = attrs;
}

// Enters a section whose target object, if it has one, the caller has already put in
// section_pointer.
void start_section(struct kelvor_xml_userdata *ud, enum xml_read_state state)
{
    ud->state = state;
    // Text before the first key of a section belongs to no key.
    ud->section_name[0] = '\0';
}

// Opening tags only move the state and record the key; values are converted later, when
// kelvor_xml_text receives the text. The usual path is XML_READ_START, then XML_READ_PARAM, then
// either a section state or XML_READ_VALUE for a key directly under the root. Setting the GError
// makes GLib stop parsing.
void kelvor_xml_start_element(GMarkupParseContext *context, const gchar *element_name,
                              const gchar **attribute_names, const gchar **attribute_values,
                              gpointer user_data, GError **error)
{
    auto *ud = static_cast<struct kelvor_xml_userdata *>(user_data);
    struct config_file *cfg = ud->cfg;
    const gchar *res;

    // Handled ahead of the state switch, so "if" may stand around sections, around keys or inside
    // a key without being taken for a key itself.
    if (name_is(element_name, "if")) {
        // Pushed and popped at the head, so nested "if" elements pair up innermost first.
        g_queue_push_head(ud->if_stack, GINT_TO_POINTER(ud->state));
        ud->cur_attrs = process_attrs(cfg, attribute_names, attribute_values);
        if (!extract_attr("condition", attribute_names, attribute_values, &res)) {
            msg_err("unknown condition attribute for if tag");
            g_set_error(error, xml_error_quark(), XML_ERR_PARAM_REQUIRED,
                        "param 'condition' is required for tag 'if'");
            ud->state = XML_ERROR;
        }
        // The condition is not evaluated: the content is read as if "if" were absent.
        return;
    }

    switch (ud->state) {
    case XML_READ_START:
        if (!name_is(element_name, "kelvor")) {
            g_set_error(error, xml_error_quark(), XML_ERR_START_MISSING,
                        "start element is missing");
            ud->state = XML_ERROR;
        } else {
            ud->state = XML_READ_PARAM;
        }
        break;
    case XML_READ_PARAM:
        if (name_is(element_name, "module")) {
            // The name is required at the opening tag because it becomes the key of the option
            // list in modules_opts when the section closes.
            if (!extract_attr("name", attribute_names, attribute_values, &res)) {
                g_set_error(error, xml_error_quark(), XML_ERR_PARAM_REQUIRED,
                            "param 'name' is required for tag 'module'");
                ud->state = XML_ERROR;
            } else {
                ud->parent_pointer = memory_pool_strdup(cfg->cfg_pool, res);
                // NULL is the empty option list. It also drops whatever pointer an earlier section
                // left, which would otherwise be read as a list.
                ud->section_pointer = nullptr;
                start_section(ud, XML_READ_MODULE);
            }
        } else if (name_is(element_name, "modules")) {
            start_section(ud, XML_READ_MODULES);
        } else if (name_is(element_name, "options")) {
            start_section(ud, XML_READ_OPTIONS);
        } else if (name_is(element_name, "logging")) {
            start_section(ud, XML_READ_LOGGING);
        } else if (name_is(element_name, "metric")) {
            // Text handlers write into this object through the METRIC_FIELD offsets; it is entered
            // into cfg->metrics and metrics_list when the closing tag is reached.
            ud->section_pointer = check_metric_conf(cfg, nullptr);
            start_section(ud, XML_READ_METRIC);
        } else if (name_is(element_name, "worker")) {
            ud->section_pointer = check_worker_conf(cfg, nullptr);
            // Reset for each worker, so that a count given in an earlier section is not mistaken
            // for one in this section.
            ud->count_given = FALSE;
            start_section(ud, XML_READ_WORKER);
        } else {
            // Any other name directly under the root is taken as a main-section key. Whether the
            // key exists is decided only when its text reaches call_param_handler.
            set_key(ud, element_name, process_attrs(cfg, attribute_names, attribute_values));
            ud->state = XML_READ_VALUE;
        }
        break;
    case XML_READ_MODULE:
    case XML_READ_MODULES:
    case XML_READ_METRIC:
    case XML_READ_WORKER:
    case XML_READ_LOGGING:
    case XML_READ_OPTIONS:
    case XML_READ_STATFILE:
    case XML_READ_VIEW:
        // Elements nested deeper inside a key are keys of the same section.
        set_key(ud, element_name, process_attrs(cfg, attribute_names, attribute_values));
        break;
    case XML_SKIP_ELEMENTS:
        break;
    // Reached, among others, for an element inside a main-section key: "pidfile" containing "x"
    // reports that x is unexpected in the state "read value".
    default:
        // A GError that is already set must not be overwritten; g_set_error expects an empty
        // location.
        if (*error == nullptr) {
            g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED,
                        "element %s is unexpected in this state %s", element_name,
                        xml_state_to_string(ud));
        }
        break;
    }
}

void set_unmatched(struct kelvor_xml_userdata *ud, const gchar *element_name, GError **error)
{
    g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED, "element %s is umatched",
                element_name);
    ud->state = XML_ERROR;
}

// Checks of a complete worker section; the section is kept only when they pass.
gboolean finish_worker_section(struct kelvor_xml_userdata *ud, struct worker_conf *wrk,
                               GError **error)
{
    struct config_file *cfg = ud->cfg;
    // The two trailing nulls are failed_name and failed_value. They must start as null, since a
    // non-null failed_name is how the callback reports a rejected parameter.
    struct wrk_cbdata cbdata = {wrk, cfg, ud, nullptr, nullptr};

    // The parameters are gone through at the closing tag, when the type and all the other keys are
    // known, so the order of keys inside the section does not matter here.
    g_hash_table_foreach(wrk->params, worker_foreach_callback, &cbdata);
    if (cbdata.failed_name != nullptr) {
        // A value its handler rejected would leave a half-converted field in the context.
        g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED, "cannot parse tag '%s' data: %s",
                    cbdata.failed_name, cbdata.failed_value);
        return FALSE;
    }
    // Not an error: the section passes and is linked into cfg->workers. The checks below read
    // wrk->worker and therefore have to come after this return.
    if (wrk->worker == nullptr) {
        msg_warn("worker section without type is kept but will not be started");
        return TRUE;
    }
    // Without a count key the number is forced to 1, whatever the section started with. An
    // explicit 1 passes, and an explicit 2 is refused rather than silently lowered.
    if (wrk->worker->one_process) {
        if (!ud->count_given) {
            wrk->count = 1;
        } else if (wrk->count > 1) {
            g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED,
                        "worker %s runs one process per storage, count %u is refused",
                        wrk->worker->name, (guint)wrk->count);
            return FALSE;
        }
    }
    // A bind_family of 0 is taken to mean that no bind_socket was given; it matters only for
    // worker types that have a socket.
    if (wrk->worker->has_socket && wrk->bind_family == 0) {
        g_set_error(error, xml_error_quark(), XML_ERR_PARAM_REQUIRED,
                    "param 'bind_socket' is required for worker %s", wrk->worker->name);
        return FALSE;
    }
    return TRUE;
}

// Closing tags complete a section: required keys are checked here, because they may appear
// anywhere inside it, and the finished object is then linked into cfg.
void kelvor_xml_end_element(GMarkupParseContext *context, const gchar *element_name,
                            gpointer user_data, GError **error)
{
    auto *ud = static_cast<struct kelvor_xml_userdata *>(user_data);
    struct config_file *cfg = ud->cfg;

    if (name_is(element_name, "if")) {
        // A saved XML_READ_START pops as NULL, like an empty stack: "if" around the root.
        gpointer saved = g_queue_pop_head(ud->if_stack);
        if (saved == nullptr) {
            set_unmatched(ud, element_name, error);
        } else if (ud->state == XML_SKIP_ELEMENTS) {
            ud->state = static_cast<enum xml_read_state>(GPOINTER_TO_INT(saved));
        }
        return;
    }

    // In the section states a closing tag other than the section's own, such as that of "count" in
    // a worker, matches nothing and leaves the state alone. GLib itself verifies that opening and
    // closing tags pair up.
    switch (ud->state) {
    case XML_READ_PARAM:
        if (name_is(element_name, "kelvor")) {
            ud->state = XML_END;
        } else {
            set_unmatched(ud, element_name, error);
        }
        break;
    case XML_READ_MODULE:
        if (name_is(element_name, "module")) {
            ud->state = XML_READ_PARAM;
            // A module section without options leaves no entry in modules_opts.
            if (ud->section_pointer != nullptr) {
                auto *opts = static_cast<GList *>(ud->section_pointer);
                // Done once, at the close, because the head of the list may change while options
                // are still being added.
                cfg_pool_free_list(cfg, opts);
                // A second section for the same module replaces the first list instead of
                // extending it. The cells of the replaced list are still freed with the pool, as
                // they were registered when that section closed.
                g_hash_table_insert(cfg->modules_opts, ud->parent_pointer, opts);
            }
            // A set parent_pointer marks an open module section (see read_xml_config).
            ud->parent_pointer = nullptr;
            ud->section_pointer = nullptr;
        }
        break;
    case XML_READ_MODULES:
        if (name_is(element_name, "modules")) {
            ud->state = XML_READ_PARAM;
        }
        break;
    case XML_READ_LOGGING:
        if (name_is(element_name, "logging")) {
            ud->state = XML_READ_PARAM;
        }
        break;
    case XML_READ_OPTIONS:
        if (name_is(element_name, "options")) {
            ud->state = XML_READ_PARAM;
        }
        break;
    case XML_READ_METRIC:
        if (name_is(element_name, "metric")) {
            auto *m = static_cast<struct metric *>(ud->section_pointer);
            ud->state = XML_READ_PARAM;
            // The name is a child key, so its absence is known only now. It has to be checked
            // before the insert below, which uses it as the hash key.
            if (m->name == nullptr) {
                g_set_error(error, xml_error_quark(), XML_ERR_PARAM_REQUIRED,
                            "metric attribute \"name\" is required but missing");
                ud->state = XML_ERROR;
                return;
            }
            // The table and the list share the same metric. Prepending puts the metric read last
            // at the front of metrics_list.
            g_hash_table_insert(cfg->metrics, m->name, m);
            cfg->metrics_list = g_list_prepend(cfg->metrics_list, m);
            ud->section_pointer = nullptr;
        }
        break;
    case XML_READ_WORKER:
        if (name_is(element_name, "worker")) {
            auto *wrk = static_cast<struct worker_conf *>(ud->section_pointer);
            ud->state = XML_READ_PARAM;
            // Cleared before the checks, so the pointer does not outlast the section whether they
            // pass or fail.
            ud->section_pointer = nullptr;
            if (!finish_worker_section(ud, wrk, error)) {
                ud->state = XML_ERROR;
                return;
            }
            // Reached only after the checks, so a refused worker never enters the list. The worker
            // read last comes first.
            cfg->workers = g_list_prepend(cfg->workers, wrk);
        }
        break;
    case XML_READ_VALUE:
        // A main-section key ends only at its own closing tag; the state then returns to
        // XML_READ_PARAM, ready for the next key or section.
        if (name_is(element_name, ud->section_name)) {
            ud->state = XML_READ_PARAM;
        } else if (*error == nullptr) {
            g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED_EXPECTED,
                        "element %s is unexpected in this state, expected %s", element_name,
                        ud->section_name);
            ud->state = XML_ERROR;
        }
        break;
    case XML_SKIP_ELEMENTS:
        break;
    // No GError is set, so the parser carries on. Nothing leads out of XML_ERROR, so
    // read_xml_config still refuses the file at its final XML_END check.
    default:
        ud->state = XML_ERROR;
        break;
    }
}

// Routes a value by state: the state selects the grammar section and the struct to fill, and
// section_name selects the key within it.
void kelvor_xml_text(GMarkupParseContext *context, const gchar *text, gsize text_len,
                     gpointer user_data, GError **error)
{
    auto *ud = static_cast<struct kelvor_xml_userdata *>(user_data);
    struct config_file *cfg = ud->cfg;

    // Leading white space is not part of a value; trailing white space is.
    while (text_len > 0 && g_ascii_isspace(*text)) {
        text++;
        text_len--;
    }
    // Indentation between tags ends here. A key holding only white space never reaches its
    // handler, so its field keeps the value it had.
    if (text_len == 0) {
        return;
    }

    enum xml_config_section section;
    gpointer dest;
    // The section and dest must match, since the offsets in the grammar are applied to dest
    // without any check.
    switch (ud->state) {
    case XML_READ_VALUE:
        section = XML_SECTION_MAIN;
        dest = cfg;
        break;
    case XML_READ_OPTIONS:
        section = XML_SECTION_OPTIONS;
        dest = cfg;
        break;
    case XML_READ_LOGGING:
        section = XML_SECTION_LOGGING;
        dest = cfg;
        break;
    case XML_READ_WORKER:
        section = XML_SECTION_WORKER;
        dest = ud->section_pointer;
        break;
    case XML_READ_METRIC:
        section = XML_SECTION_METRIC;
        dest = ud->section_pointer;
        break;
    case XML_READ_MODULE:
        section = XML_SECTION_MODULE;
        // The address of section_pointer, not its value: adding an option can change the head of
        // the list, and the handler must be able to store the new one.
        dest = &ud->section_pointer;
        break;
    case XML_READ_MODULES:
        section = XML_SECTION_MODULES;
        dest = cfg;
        break;
    case XML_SKIP_ELEMENTS:
        return;
    // Covers text outside any key or section, for instance between two sections. The null dest
    // leads to the error below; the section value is then not used.
    default:
        section = XML_SECTION_MAIN;
        dest = nullptr;
        break;
    }

    // GLib's text is not null-terminated and is gone after the callback. The pool copy is
    // terminated and lives as long as the configuration's pool. A text of newline, two spaces,
    // "10" and one space has 6 bytes; 3 are skipped, and "10 " is stored in 4 bytes including the
    // terminator.
    gchar *value = static_cast<gchar *>(memory_pool_alloc(cfg->cfg_pool, text_len + 1));
    memcpy(value, text, text_len);
    value[text_len] = '\0';

    if (dest == nullptr || ud->section_name[0] == '\0') {
        // Text that belongs to no key is an error, not something to drop silently.
        g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED,
                    "text '%s' is unexpected in this state %s", value, xml_state_to_string(ud));
        ud->state = XML_ERROR;
        return;
    }
    // FALSE covers both an unknown key and a value that its handler rejects; either one ends the
    // whole load.
    if (!call_param_handler(ud, ud->section_name, value, dest, section)) {
        g_set_error(error, xml_error_quark(), XML_ERR_UNEXPECTED, "cannot parse tag '%s' data: %s",
                    ud->section_name, value);
        ud->state = XML_ERROR;
    }
}

// GLib calls this for its own syntax errors as well as for those the callbacks set. The message is
// logged here, while the state is still at hand, and read_xml_config merely frees the error.
void kelvor_xml_error(GMarkupParseContext *context, GError *error, gpointer user_data)
{
    auto *ud = static_cast<struct kelvor_xml_userdata *>(user_data);
    msg_err("xml parser error: %s, at state \"%s\"", error->message, xml_state_to_string(ud));
}

// The null entry is the passthrough callback, so comments and processing instructions are ignored.
const GMarkupParser xml_parser = {
    kelvor_xml_start_element, kelvor_xml_end_element, kelvor_xml_text, nullptr, kelvor_xml_error,
};

// The worker types' quarks must exist before a type key is looked up by quark.
void make_worker_quarks()
{
    // The array returned by get_worker_types ends with a null pointer. The quark table keeps the
    // name pointers without copying them, so the names must live as long as the process.
    for (worker_t **w = get_worker_types(); *w != nullptr; w++) {
        g_quark_from_static_string((*w)->name);
    }
}

// The file is read into memory rather than mapped: a configuration truncated in place
// while it is read (an editor rewriting it during a reload) would raise SIGBUS.
struct file_text {
    // Not null-terminated, so it must be used together with len. It stays null until a read has
    // succeeded, and the destructor covers every return path of the caller.
    gchar *data = nullptr;
    gsize len = 0;
    ~file_text() { g_free(data); }
};

// Reads until end of file. The expect argument only sizes the first allocation, so a file that
// grew or shrank since the stat is still read to its actual end.
gboolean read_whole_file(gint fd, const gchar *filename, gsize expect, file_text *file)
{
    GByteArray *buf = g_byte_array_sized_new((guint)MIN(expect, (gsize)G_MAXUINT));
    guint8 chunk[65536];
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof(chunk));
        if (r == 0) {
            break;
        }
        if (r == -1) {
            // A signal that interrupts the read, which is possible during a reload, is not a
            // failure; the same read is tried again.
            if (errno == EINTR) {
                continue;
            }
            msg_err("cannot read %s: %s", filename, strerror(errno));
            g_byte_array_free(buf, TRUE);
            return FALSE;
        }
        g_byte_array_append(buf, chunk, (guint)r);
    }
    // The length must be taken first: g_byte_array_free with FALSE releases the array header and
    // hands over the bytes, which file then owns.
    file->len = buf->len;
    file->data = reinterpret_cast<gchar *>(g_byte_array_free(buf, FALSE));
    return TRUE;
}

} // namespace

GQuark xml_error_quark(void)
{
    return g_quark_from_static_string("xml-error-quark");
}

const gchar *xml_state_to_string(struct kelvor_xml_userdata *ud)
{
    // The cast turns a negative value into a large unsigned one, so a single comparison bounds the
    // index on both sides: -1 becomes 4294967295, which is above 15.
    if ((guint)ud->state <= XML_END) {
        return state_texts[ud->state];
    }
    return "unknown state";
}

// Looks up the key in the section's own params first and falls back to the default handler, so a
// listed key such as "count" never reaches worker_handle_param.
gboolean call_param_handler(struct kelvor_xml_userdata *ctx, const gchar *name, gchar *value,
                            gpointer dest_struct, enum xml_config_section section)
{
    const struct xml_parser_rule *rule = &grammar[section];

    for (const struct xml_config_param *p = rule->params; p->handler != nullptr; p++) {
        if (name_is(p->name, name)) {
            return p->handler(ctx->cfg, ctx, ctx->cur_attrs, value, p->user_data, dest_struct,
                              p->offset);
        }
    }
    if (rule->default_param.handler != nullptr) {
        return rule->default_param.handler(ctx->cfg, ctx, name, ctx->cur_attrs, value, nullptr,
                                           dest_struct, 0);
    }
    // Only sections without a default handler get here. The FALSE makes kelvor_xml_text raise an
    // error, so a misspelt key stops the load instead of being ignored.
    msg_err("could not find handler for tag %s at section %d", name, (gint)section);
    return FALSE;
}

// Returns TRUE only when the whole file was parsed and the root element was closed. Handlers write
// into cfg while the parse runs, so after FALSE it may already hold some of the values and
// completed sections, and a caller must not treat it as unchanged.
gboolean read_xml_config(struct config_file *cfg, const gchar *filename)
{
    struct stat st;
    file_text file;

    if (stat(filename, &st) == -1) {
        msg_err("cannot stat %s: %s", filename, strerror(errno));
        return FALSE;
    }
    // Only a regular file: opening a FIFO would block the supervisor for good.
    if (!S_ISREG(st.st_mode)) {
        msg_err("cannot open %s: %s", filename, "not a regular file");
        return FALSE;
    }
    // O_NONBLOCK keeps the open from waiting if the path became a FIFO after the stat. O_CLOEXEC
    // keeps the descriptor from being inherited by programs executed later.
    gint fd = open(filename, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd == -1) {
        msg_err("cannot open %s: %s", filename, strerror(errno));
        return FALSE;
    }
    gboolean got = read_whole_file(fd, filename, (gsize)st.st_size, &file);
    // Closed before the result is looked at, so the failure path does not leak the descriptor.
    close(fd);
    if (!got) {
        return FALSE;
    }
    if (file.len == 0) {
        // An empty configuration is refused with the message of a file that cannot be mapped.
        msg_err("cannot mmap %s: %s", filename, strerror(EINVAL));
        return FALSE;
    }

    make_worker_quarks();

    // Large (8 KiB of key name): keep it off the stack.
    auto *ud = g_new0(struct kelvor_xml_userdata, 1);
    ud->cfg = cfg;
    ud->state = XML_READ_START;
    ud->if_stack = g_queue_new();

    GError *err = nullptr;
    // With this flag a CDATA section arrives through kelvor_xml_text like ordinary text; otherwise
    // it would go to the passthrough callback, which is null, and be lost.
    GMarkupParseContext *ctx =
        g_markup_parse_context_new(&xml_parser, G_MARKUP_TREAT_CDATA_AS_TEXT, ud, nullptr);
    // The whole text goes in as one call, with its length given explicitly because the buffer has
    // no terminator.
    gboolean res = g_markup_parse_context_parse(ctx, file.data,
                                                (gssize)file.len, &err);
    // Something left on the stack means that an "if" was still open when the text ran out.
    if (res && !g_queue_is_empty(ud->if_stack)) {
        msg_err("unexpected nesting for if arguments");
        res = FALSE;
    }
    // A file cut short (say, caught while it is being rewritten) must not load as a
    // configuration with sections missing.
    if (res) {
        res = g_markup_parse_context_end_parse(ctx, &err);
    }
    // Also catches the case in which the reader entered XML_ERROR without setting a GError.
    if (res && ud->state != XML_END) {
        msg_err("configuration %s does not end with the closing tag of its root element",
                filename);
        res = FALSE;
    }
    if (err != nullptr) {
        g_error_free(err);
    }
    // A file that stops inside a module section leaves its option list to nobody: the pool
    // frees only the lists of completed sections.
    if (ud->parent_pointer != nullptr) {
        // While parent_pointer is set, section_pointer is a list of options and not a worker or
        // metric, so the cast holds. Only the cells are freed here, and this has to happen before
        // ud goes.
        g_list_free(static_cast<GList *>(ud->section_pointer));
    }
    g_markup_parse_context_free(ctx);
    g_queue_free(ud->if_stack);
    g_free(ud);
    return res;
}

// Classifier options: name tables per classifier type.
static GHashTable *classifier_options = nullptr;

// Builds a table of tables, with the classifier type leading to its set of option names. Both
// levels copy their strings, so the caller keeps ownership of its arguments.
void register_classifier_opt(const gchar *ctype, const gchar *optname)
{
    if (classifier_options == nullptr) {
        // Created on first use. The outer table owns its key copies and the inner tables, and
        // destroys both along with their entries.
        classifier_options = g_hash_table_new_full(g_str_hash, g_str_equal, g_free,
                                                   reinterpret_cast<GDestroyNotify>(
                                                       g_hash_table_destroy));
    }
    auto *opts = static_cast<GHashTable *>(g_hash_table_lookup(classifier_options, ctype));
    if (opts == nullptr) {
        // No destroy function for the values: they are the integer 1 stored as a pointer, not
        // allocated memory.
        opts = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
        g_hash_table_insert(classifier_options, g_strdup(ctype), opts);
    }
    if (g_hash_table_lookup_extended(opts, optname, nullptr, nullptr)) {
        msg_warn("replace old handler for param '%s'", optname);
    }
    // The value only marks presence. For a name already registered, replace frees the old key copy
    // and keeps the new one, so a repeated registration costs a warning but does not leak.
    g_hash_table_replace(opts, g_strdup(optname), GINT_TO_POINTER(1));
}
