// Configuration model: one loaded configuration and its worker sections.
#ifndef KELVOR_CFG_FILE_H
#define KELVOR_CFG_FILE_H

#include <glib.h>
#include <netinet/in.h>
#include <sys/types.h>

struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct worker_s;
typedef struct worker_s worker_t;

// Destination of the logger.
enum kelvor_log_type {
    KELVOR_LOG_CONSOLE = 0,
    KELVOR_LOG_SYSLOG = 1,
    KELVOR_LOG_FILE = 2,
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

    enum kelvor_log_type log_type;
    gint log_facility;
    gint log_level;
    gchar *log_file;
    gboolean log_buffered;
    guint32 log_buf_size;
    gchar *debug_ip_map;
    gboolean log_urls;
    GList *debug_symbols;
    gboolean log_color;
    gboolean log_extended;

    // The remaining fields are filled in by the configuration loader.
    GList *workers;           // worker_conf, the last section first
    GHashTable *variables;    // name -> value
};

#endif
