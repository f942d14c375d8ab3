// Configuration model: one loaded configuration and its worker sections.
#ifndef KELVOR_CFG_FILE_H
#define KELVOR_CFG_FILE_H

#include <glib.h>
#include <netinet/in.h>
#include <sys/types.h>

#include "logger.h"

struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct worker_s;
typedef struct worker_s worker_t;
struct module_s;
typedef struct module_s module_t;
struct symbols_cache_s;

enum memc_proto {
    UDP_TEXT = 0,
    TCP_TEXT = 1,
    UDP_BIN = 2,
    TCP_BIN = 3,
};

enum kelvor_metric_action {
    METRIC_ACTION_REJECT = 0,
    METRIC_ACTION_SOFT_REJECT = 1,
    METRIC_ACTION_REWRITE_SUBJECT = 2,
    METRIC_ACTION_ADD_HEADER = 3,
    METRIC_ACTION_GREYLIST = 4,
    METRIC_ACTION_NOACTION = 5,
};

enum filter_type {
    C_FILTER = 0,
    PERL_FILTER = 1,
};

enum lua_var_type {
    LUA_VAR_NUM = 0,
    LUA_VAR_BOOLEAN = 1,
    LUA_VAR_STRING = 2,
    LUA_VAR_FUNCTION = 3,
    LUA_VAR_UNKNOWN = 4,
};

enum config_scalar_type {
    SCALAR_TYPE_INT = 0,
    SCALAR_TYPE_UINT = 1,
    SCALAR_TYPE_STR = 2,
    SCALAR_TYPE_SIZE = 3,
};

// A script named by the "modules" section's path key.
struct script_module {
    gchar *name;
    gchar *path;
};

struct filter {
    gchar *func_name;
    enum filter_type type;
    module_t *module;
};

// One option of a "module" section.
struct module_opt {
    gchar *param;
    gchar *value;
    gpointer actual_data;
    gboolean is_lua;
    enum lua_var_type lua_type;
};

// A configuration field exported by name.
struct config_scalar {
    void *pointer;
    enum config_scalar_type type;
};

struct metric;
typedef double (*metric_cons_func)(struct metric *metric, gpointer task);

struct metric {
    gchar *name;
    gchar *func_name;
    metric_cons_func func;
    double grow_factor;
    double required_score;
    double reject_score;
    GHashTable *symbols;      // symbol -> double weight
    GHashTable *descriptions; // symbol -> text
    enum kelvor_metric_action action;
    GList *actions;
    gchar *subject;
};

// One raw worker parameter: a value, or the list of values when it was given several times.
struct wrk_param {
    gboolean is_list;
    union {
        gchar *param;
        GList *list;
    } d;
};

// A worker that could not start for a want that can pass (descriptors, AIO events, a fork)
// is forked again after the supervisor's delay; its section copy carries this record across
// the attempts (monotonic microseconds; 0: none).
struct worker_retry {
    gint64 since;      // when the first attempt failed
    gint64 noted;      // when the failure was last logged
    guint attempts;    // attempts failed so far
    gboolean note_due; // set before each fork: this attempt logs its failure
};

// One "worker" section.
struct worker_conf {
    worker_t *worker;         // worker type; NULL until the section's type is read
    GQuark type;              // quark of the type name
    gchar *bind_host;         // bind_socket text as written
    struct in_addr bind_addr; // IPv4 address, network order
    guint16 bind_port;        // TCP port, host order
    guint16 bind_family;      // AF_UNIX, AF_INET, or 0 without bind_socket
    guint16 count;            // number of processes
    gint listen_sock;         // listening descriptor, set by the supervisor
    guint32 rlimit_nofile;
    guint32 rlimit_maxcore;
    GHashTable *params;       // name -> wrk_param
    GQueue *active_workers;
    gboolean has_socket;
    gpointer ctx;             // worker context from the type's init function
    struct worker_retry retry;
};

// One loaded configuration; everything it holds comes from cfg_pool.
struct config_file {
    gchar *kelvor_user;
    gchar *kelvor_group;
    memory_pool_t *cfg_pool;
    gchar *cfg_name;
    gchar *pid_file;
    gchar *temp_dir;
    gboolean no_fork;
    gboolean config_test;
    gboolean raw_mode;
    gboolean one_shot_mode;
    gboolean check_text_attachements;
    gboolean convert_config;
    gsize max_diff;

    // log_type, log_facility, log_level, log_file, log_buffered, log_buf_size, debug_ip_map,
    // log_color, log_extended: the record the process's logger reads.
    struct kelvor_log_settings log;
    gboolean log_urls;
    GList *debug_symbols;

    gsize max_statfile_size;
    guint32 statfile_sync_interval; // ms
    guint32 statfile_sync_timeout;  // ms

    // Inert memcached settings: only their defaults are ever set.
    gsize memcached_servers_num;
    enum memc_proto memcached_protocol;
    guint memcached_error_time;
    guint memcached_dead_time;
    guint memcached_maxerrors;
    guint memcached_connect_timeout;

    GList *script_modules;        // script_module
    GList *filters;               // filter
    GList *workers;               // worker_conf, the last section first
    gchar *filters_str;
    GHashTable *modules_opts;     // module name -> GList of module_opt
    GHashTable *variables;        // name -> value
    GHashTable *metrics;          // name -> metric
    GList *metrics_list;          // metric, the last first
    GHashTable *metrics_symbols;  // symbol -> GList of metric
    GHashTable *c_modules;        // module name -> module context
    GHashTable *composite_symbols;
    GList *classifiers;
    GList *statfiles;
    GHashTable *classifiers_symbols;
    GHashTable *cfg_params;       // name -> config_scalar

    gchar *domain_settings_str;
    gchar *user_settings_str;

    gint clock_res;
    struct symbols_cache_s *cache;
    gchar *cache_filename;
    struct metric *default_metric;
    gchar *checksum;
    gchar *dump_checksum;

    guint32 dns_timeout;           // ms
    guint32 dns_retransmits;
    guint32 dns_throttling_errors;
    guint32 dns_throttling_time;   // ms
    GList *nameservers;            // in the order given
};

// Lifecycle of a configuration: the caller allocates the record zeroed and creates cfg_pool,
// then init_defaults, the command-line values, read_xml_config (cfg_xml.h), post_load_config.
void init_defaults(struct config_file *cfg);
void free_config(struct config_file *cfg);
gboolean post_load_config(struct config_file *cfg);

// The given record, or a new one from cfg_pool with its defaults.
struct worker_conf *check_worker_conf(struct config_file *cfg, struct worker_conf *c);
struct metric *check_metric_conf(struct config_file *cfg, struct metric *c);

// Fills the bind fields of a section from a "host[:port]" or a UNIX socket path. It only
// checks a path: whatever is at it is left alone until a socket is bound there.
gint parse_bind_line(struct config_file *cfg, struct worker_conf *cf, gchar *str);

#endif
