// Configuration defaults, bind lines and host addresses, and the post-load steps.
#include "cfg_utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cfg_xml.h"
#include "logger.h"
#include "mem_pool.h"
#include "util_net.h"

namespace {

// Gives a config_file its default values, helps the loader fill it in and finally releases it.
// init_defaults has to run first, because the later steps insert into the hash tables it creates.
// While a configuration is read, the check_*_conf functions create worker and metric records on
// demand, and parse_bind_line turns a bind line into a UNIX path or an IPv4 address and port.
// post_load_config then builds the filter list, the parameter table and the default metric.
// Records live in cfg_pool while the top-level tables and list cells are heap memory, so
// free_config releases those separately and deletes the pool last.
constexpr guint16 DEFAULT_BIND_PORT = 768;

// Keeps the caller's errno across address parsing, which calls the resolver.
struct errno_guard {
    int saved = errno;
    ~errno_guard() { errno = saved; }
};

// Takes the pointer by reference so the field in the configuration becomes null, which makes a
// second call harmless. Entries are removed before the reference is dropped, so the table is
// emptied even if something else still holds a reference.
void destroy_hash(GHashTable *&table)
{
    if (table != nullptr) {
        g_hash_table_remove_all(table);
        g_hash_table_unref(table);
        table = nullptr;
    }
}

// This and the next two functions give the GLib free calls the void pointer signature that pool
// destructors take.
void pool_list_free(void *list)
{
    g_list_free(static_cast<GList *>(list));
}

void pool_hash_destroy(void *table)
{
    g_hash_table_destroy(static_cast<GHashTable *>(table));
}

void pool_queue_free(void *queue)
{
    g_queue_free(static_cast<GQueue *>(queue));
}

// A number token of a host line: unsigned decimal, at most max.
gboolean parse_host_number(const gchar *token, gulong max, const gchar *what, gulong *out)
{
    gchar *err_str = nullptr;

    // strtoul reports overflow only through errno and leaves it alone on success, so a stale value
    // would look like a failure.
    errno = 0;
    gulong value = strtoul(token, &err_str, 10);
    // An empty token ("host:") converts to 0 without an error: port 0 would bind anywhere.
    if (errno != 0 || err_str == token || (err_str != nullptr && *err_str != '\0')) {
        kelvor_common_log_function(G_LOG_LEVEL_WARNING, "parse_host_port_priority",
                                   "cannot parse %s: %s, at symbol %c, error: %s", what, token,
                                   err_str != nullptr && *err_str != '\0' ? *err_str : ' ',
                                   strerror(errno));
        return FALSE;
    }
    // The limit is checked on the wide value, before the caller narrows it: 65536 as a port is
    // refused here instead of wrapping to 0.
    if (value > max) {
        kelvor_common_log_function(G_LOG_LEVEL_WARNING, "parse_host_port_priority",
                                   "cannot parse %s: %s, error: %s", what, token,
                                   strerror(ERANGE));
        return FALSE;
    }
    *out = value;
    return TRUE;
}

// The "*" form is handled before the resolver is asked, and gives the wildcard address in network
// byte order.
gboolean resolve_host(const gchar *host, struct in_addr *ina)
{
    if (strcmp(host, "*") == 0) {
        ina->s_addr = htonl(INADDR_ANY);
        return TRUE;
    }
    if (!kelvor_resolve_ipv4(host, ina)) {
        msg_warn("cannot resolve %s", host);
        return FALSE;
    }
    return TRUE;
}

// A UNIX socket path is only checked here. Whatever sits at it is left alone: the
// socket-binding code replaces a stale socket right before it binds, so a configuration
// test never removes anything.
gboolean check_unix_bind_path(const gchar *path)
{
    struct stat st;

    // lstat does not follow symbolic links, so a link is refused by the socket test below even
    // when it points to a socket.
    if (lstat(path, &st) == -1) {
        if (errno != ENOENT) {
            msg_err("cannot stat path %s for making socket, %s", path, strerror(errno));
            return FALSE;
        }
        // Nothing exists at the path yet, so what matters is whether an entry can be created: that
        // takes write and search permission on the parent directory.
        gchar *dir = g_path_get_dirname(path);
        gboolean writable = access(dir, W_OK | X_OK) == 0;
        // g_free may change errno, so the reason from access is kept for the message.
        int saved = errno;
        g_free(dir);
        if (!writable) {
            msg_err("cannot open path %s for making socket, %s", path, strerror(saved));
            return FALSE;
        }
        return TRUE;
    }
    if (!S_ISSOCK(st.st_mode)) {
        msg_err("path %s for making socket exists and is not a socket", path);
        return FALSE;
    }
    return TRUE;
}

// Records where a setting lives, not its value, so readers of cfg_params see later changes to the
// field. The type must match the field, since the void pointer carries no type. The name is stored
// uncopied and has to outlive the table; the callers here pass string literals.
void add_scalar(struct config_file *cfg, const gchar *name, void *pointer,
                enum config_scalar_type type)
{
    auto *scalar = static_cast<struct config_scalar *>(
        memory_pool_alloc(cfg->cfg_pool, sizeof(struct config_scalar)));
    scalar->pointer = pointer;
    scalar->type = type;
    g_hash_table_insert(cfg->cfg_params, const_cast<gchar *>(name), scalar);
}

void parse_filters_str(struct config_file *cfg)
{
    if (cfg->filters_str == nullptr) {
        return;
    }
    gchar **tokens = g_strsplit(cfg->filters_str, ",", 0);
    for (gchar **p = tokens; *p != nullptr; p++) {
        // The module table is empty, so every filter is a script filter named as written.
        auto *cur = static_cast<struct filter *>(
            memory_pool_alloc0(cfg->cfg_pool, sizeof(struct filter)));
        cur->func_name = memory_pool_strdup(cfg->cfg_pool, *p);
        cur->type = PERL_FILTER;
        cur->module = nullptr;
        // Prepending reverses the order: "a,b,c" ends up as c, b, a in cfg->filters.
        cfg->filters = g_list_prepend(cfg->filters, cur);
    }
    g_strfreev(tokens);
}

// Returns how many decimal digits of a millisecond the CPU clock can resolve, from 0 to 3. It
// takes the resolution r in nanoseconds and computes floor(log10(1000000 / r)). For r = 10000 that
// is log10(100) = 2; for r = 1 it is 6, clamped to 3; for r = 4000000 it is -1, clamped to 0. A
// clock that cannot be queried gives 0.
gint clock_resolution_digits()
{
    struct timespec ts;
    if (clock_getres(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) {
        return 0;
    }
    double r = (double)ts.tv_sec * 1e9 + (double)ts.tv_nsec;
    // A zero resolution would divide by zero below, so it counts as the finest precision.
    if (r <= 0) {
        return 3;
    }
    double digits = std::floor(std::log10(1000000.0 / r));
    return (gint)CLAMP(digits, 0.0, 3.0);
}

} // namespace

void init_defaults(struct config_file *cfg)
{
    cfg->memcached_error_time = 10;
    cfg->memcached_dead_time = 300;
    cfg->memcached_maxerrors = 10;
    cfg->memcached_protocol = TCP_TEXT;

    cfg->dns_timeout = 1000;
    cfg->dns_retransmits = 5;
    cfg->dns_throttling_errors = 20;
    cfg->dns_throttling_time = 10000;

    cfg->statfile_sync_interval = 60000;
    cfg->statfile_sync_timeout = 20000;

    cfg->max_diff = 20480;
    cfg->max_statfile_size = 52428800;
    cfg->log.log_level = G_LOG_LEVEL_WARNING;
    cfg->log.log_extended = TRUE;

    // These tables have no destroy functions: they neither copy nor free keys and values, which
    // must stay valid as long as the table is used.
    cfg->modules_opts = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->variables = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->metrics = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->c_modules = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->composite_symbols = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->classifiers_symbols = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->cfg_params = g_hash_table_new(g_str_hash, g_str_equal);
    cfg->metrics_symbols = g_hash_table_new(g_str_hash, g_str_equal);
}

// Releases what cfg owns but not cfg itself. Each pointer is cleared after its release, so calling
// it again does nothing.
void free_config(struct config_file *cfg)
{
    destroy_hash(cfg->modules_opts);
    destroy_hash(cfg->variables);
    destroy_hash(cfg->metrics);
    destroy_hash(cfg->c_modules);
    destroy_hash(cfg->composite_symbols);
    destroy_hash(cfg->cfg_params);
    destroy_hash(cfg->metrics_symbols);
    destroy_hash(cfg->classifiers_symbols);
    g_free(cfg->checksum);
    cfg->checksum = nullptr;

    // List cells are heap memory; what they point to is in the pool.
    g_list_free(cfg->classifiers);
    g_list_free(cfg->metrics_list);
    g_list_free(cfg->workers);
    g_list_free(cfg->nameservers);
    g_list_free(cfg->script_modules);
    g_list_free(cfg->filters);
    cfg->classifiers = cfg->metrics_list = cfg->workers = nullptr;
    cfg->nameservers = cfg->script_modules = cfg->filters = nullptr;

    // Deleted after the list cells, because the records they point to are in the pool, as are the
    // worker and metric records whose own tables are released by pool destructors.
    if (cfg->cfg_pool != nullptr) {
        memory_pool_delete(cfg->cfg_pool);
        cfg->cfg_pool = nullptr;
    }
}

// Returns an existing record untouched, so defaults are applied only once and never overwrite
// values already read. A new record is zeroed pool memory and is not linked into cfg->workers
// here.
struct worker_conf *check_worker_conf(struct config_file *cfg, struct worker_conf *c)
{
    if (c != nullptr) {
        return c;
    }
    c = static_cast<struct worker_conf *>(
        memory_pool_alloc0(cfg->cfg_pool, sizeof(struct worker_conf)));
    c->params = g_hash_table_new(kelvor_strcase_hash, kelvor_strcase_equal);
    c->active_workers = g_queue_new();
    // The table and the queue are heap objects inside a pool record, so without these destructors
    // they would outlive the pool.
    memory_pool_add_destructor(cfg->cfg_pool, pool_hash_destroy, c->params);
    memory_pool_add_destructor(cfg->cfg_pool, pool_queue_free, c->active_workers);
    long ncpu = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf returns -1 when the processor count is unknown; one worker is then used.
    c->count = (guint16)(ncpu > 0 ? ncpu : 1);
    c->rlimit_nofile = 2048;
    c->rlimit_maxcore = 0;
    return c;
}

// Works like check_worker_conf: an existing metric comes back unchanged, a new one is neither
// named nor added to cfg->metrics. The caller does that, as post_load_config does for "default".
struct metric *check_metric_conf(struct config_file *cfg, struct metric *c)
{
    if (c != nullptr) {
        return c;
    }
    c = static_cast<struct metric *>(memory_pool_alloc0(cfg->cfg_pool, sizeof(struct metric)));
    c->action = METRIC_ACTION_REJECT;
    c->grow_factor = 1.0;
    c->symbols = g_hash_table_new(g_str_hash, g_str_equal);
    c->descriptions = g_hash_table_new(g_str_hash, g_str_equal);
    memory_pool_add_destructor(cfg->cfg_pool, pool_hash_destroy, c->symbols);
    memory_pool_add_destructor(cfg->cfg_pool, pool_hash_destroy, c->descriptions);
    return c;
}

gboolean parse_host_port_priority(const gchar *str, struct in_addr *ina, guint16 *port,
                                  guint *priority)
{
    errno_guard keep_errno;

    if (str == nullptr) {
        return FALSE;
    }
    gchar **tokens = g_strsplit(str, ":", 0);
    gboolean ok = FALSE;
    gulong value;
    gint next = 1;

    // g_strsplit turns an empty string into an empty vector, so the first token can be null.
    if (tokens[0] == nullptr || !resolve_host(tokens[0], ina)) {
        goto out;
    }
    if (tokens[1] == nullptr) {
        ok = TRUE;
        goto out;
    }
    if (port != nullptr) {
        if (!parse_host_number(tokens[1], 65535, "port", &value)) {
            goto out;
        }
        *port = (guint16)value;
        next = 2;
    }
    if (priority != nullptr) {
        // Index next is at most 2 and is reached only when token 1 exists, so this reads at worst
        // the terminating null.
        if (tokens[next] != nullptr) {
            if (!parse_host_number(tokens[next], G_MAXUINT, "priority", &value)) {
                goto out;
            }
            *priority = (guint)value;
        }
    }
    ok = TRUE;
out:
    g_strfreev(tokens);
    return ok;
}

gboolean parse_host_port(const gchar *str, struct in_addr *ina, guint16 *port)
{
    return parse_host_port_priority(str, ina, port, nullptr);
}

gboolean parse_host_priority(const gchar *str, struct in_addr *ina, guint *priority)
{
    return parse_host_port_priority(str, ina, nullptr, priority);
}

gint parse_bind_line(struct config_file *cfg, struct worker_conf *cf, gchar *str)
{
    if (str == nullptr) {
        return FALSE;
    }
    // Set before parsing because a line without a port, such as "*", leaves bind_port untouched.
    cf->bind_port = DEFAULT_BIND_PORT;

    // Only a leading slash or dot marks a socket path; a relative path has to be written as
    // "./name", or it is taken for a host name.
    if (str[0] == '/' || str[0] == '.') {
        if (!check_unix_bind_path(str)) {
            return FALSE;
        }
        cf->bind_host = memory_pool_strdup(cfg->cfg_pool, str);
        cf->bind_family = AF_UNIX;
        return TRUE;
    }
    if (!parse_host_port(str, &cf->bind_addr, &cf->bind_port)) {
        return FALSE;
    }
    // Host and family are set only after a successful parse, and the copy holds the whole line,
    // including any port.
    cf->bind_host = memory_pool_strdup(cfg->cfg_pool, str);
    cf->bind_family = AF_INET;
    return TRUE;
}

// Meant to run once per load, after init_defaults: a second run would append the same filters to
// the list again. A failed substitution stops it before anything else is built.
gboolean post_load_config(struct config_file *cfg)
{
    if (!substitute_all_variables_and_options(cfg)) {
        return FALSE;
    }
    parse_filters_str(cfg);

    add_scalar(cfg, "cfg_name", &cfg->cfg_name, SCALAR_TYPE_STR);
    add_scalar(cfg, "pid_file", &cfg->pid_file, SCALAR_TYPE_STR);
    add_scalar(cfg, "temp_dir", &cfg->temp_dir, SCALAR_TYPE_STR);
    add_scalar(cfg, "max_statfile_size", &cfg->max_statfile_size, SCALAR_TYPE_SIZE);

    cfg->clock_res = clock_resolution_digits();

    // A "default" metric from the configuration keeps its own scores; the built-in one is added
    // only when there is none, so default_metric is set whenever this function succeeds.
    auto *def = static_cast<struct metric *>(g_hash_table_lookup(cfg->metrics, "default"));
    if (def == nullptr) {
        def = check_metric_conf(cfg, nullptr);
        def->name = memory_pool_strdup(cfg->cfg_pool, "default");
        def->required_score = 10.0;
        def->reject_score = 999.0;
        cfg->metrics_list = g_list_prepend(cfg->metrics_list, def);
        // The key is the metric's own name in the pool, so it lives as long as the metric does.
        g_hash_table_insert(cfg->metrics, def->name, def);
    }
    cfg->default_metric = def;
    return TRUE;
}

// Warns about every entry in modules_opts instead of stopping at the first, and returns TRUE only
// when the table is empty.
gboolean check_modules_config(struct config_file *cfg)
{
    GHashTableIter it;
    gpointer key;
    gboolean res = TRUE;

    g_hash_table_iter_init(&it, cfg->modules_opts);
    while (g_hash_table_iter_next(&it, &key, nullptr)) {
        msg_warn("module %s has not registered any options but is presented in configuration",
                 static_cast<const gchar *>(key));
        res = FALSE;
    }
    return res;
}

// Lists that handlers build newest-first are freed with the pool once complete.
void cfg_pool_free_list(struct config_file *cfg, GList *list)
{
    if (list != nullptr) {
        memory_pool_add_destructor(cfg->cfg_pool, pool_list_free, list);
    }
}
