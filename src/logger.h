// The process's logger: every message of kelvor goes through it.
#ifndef KELVOR_LOGGER_H
#define KELVOR_LOGGER_H

#include <glib.h>
#include <sys/types.h>
#include <ctime>

struct kelvor_logger_s;
typedef struct kelvor_logger_s kelvor_logger_t;
struct radix_tree_s;
typedef struct radix_tree_s radix_tree_t;

// Output function: log domain (NULL for kelvor's own messages), calling function (may be NULL),
// level, finished message, forced (skip the level filter), logger.
typedef void (*kelvor_log_func_t)(const gchar *log_domain, const gchar *function, GLogLevelFlags level,
                                  const gchar *message, gboolean forced, gpointer arg);

// Destination of the logger.
enum kelvor_log_type {
    KELVOR_LOG_CONSOLE = 0,
    KELVOR_LOG_SYSLOG = 1,
    KELVOR_LOG_FILE = 2,
};

// The logging settings of a configuration. The logger reads them on every message, so a
// level changed in the record (by the configuration reader, or by glob_set_log_level) takes
// effect at once; whoever sets the logger up keeps the record alive until the next set-up.
struct kelvor_log_settings {
    enum kelvor_log_type log_type;
    gint log_facility;
    gint log_level;
    gchar *log_file;
    gboolean log_buffered;
    guint32 log_buf_size;
    gchar *debug_ip_map;
    gboolean log_color;
    gboolean log_extended;
};

struct kelvor_log_buf {
    guint32 size;
    guint32 used;
    guchar *buf;
};

struct kelvor_logger_s {
    kelvor_log_func_t log_func;
    struct kelvor_log_settings *settings; // NULL: critical level, extended lines
    struct kelvor_log_buf io_buf;
    gint fd;
    gboolean is_buffered;
    gboolean enabled;
    gboolean is_debug;
    gboolean throttling;
    time_t throttling_time;
    enum kelvor_log_type type;
    pid_t pid;
    GQuark process_type;
    radix_tree_t *debug_ip;
    guint32 last_line_cksum;
    guint32 repeats;
    gchar *saved_message;
    gchar *saved_function;
    GMutex mtx;
    // Set while a write error reopens the log: failures inside that reopen are not retried.
    gboolean reopening;
};

// Format strings are those of the own printf engine (printf.h), not the platform's.
void kelvor_common_log_function(GLogLevelFlags level, const gchar *function, const gchar *fmt, ...);
void kelvor_conditional_debug(guint32 addr, const gchar *function, const gchar *fmt, ...);

// __func__, not G_STRFUNC: in C++ the latter is the whole signature, and a log line names the
// calling function by its plain name.
#define msg_err(...) kelvor_common_log_function(G_LOG_LEVEL_CRITICAL, __func__, __VA_ARGS__)
#define msg_warn(...) kelvor_common_log_function(G_LOG_LEVEL_WARNING, __func__, __VA_ARGS__)
#define msg_info(...) kelvor_common_log_function(G_LOG_LEVEL_INFO, __func__, __VA_ARGS__)
// An info line that is kept to debug where quiet: the routine lines of a start tried again for
// a want whose own line is not due yet.
#define msg_info_unless(quiet, ...)                                                             \
    kelvor_common_log_function((quiet) ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_INFO, __func__,       \
                               __VA_ARGS__)
#define debug_print(...) kelvor_conditional_debug(0xFFFFFFFF, __func__, __VA_ARGS__)

// Creates the process's logger, or re-initialises it (keeping its repeat and throttling
// state), and returns it. Does not open the destination.
kelvor_logger_t *kelvor_set_logger(enum kelvor_log_type type, GQuark ptype,
                                   struct kelvor_log_settings *settings);
// The process's logger; NULL until the first set-up, and messages go to standard error.
kelvor_logger_t *kelvor_get_logger(void);
// Makes logger the process's logger and returns the one before (a test seam; NULL removes it).
kelvor_logger_t *kelvor_use_logger(kelvor_logger_t *logger);

// The level in effect of the process's logger (critical without settings). The setter refuses
// levels above debug (signed comparison), and refuses any level while no settings record is
// set up; it changes the level in the record the logger reads.
GLogLevelFlags glob_get_log_level(void);
gboolean glob_set_log_level(GLogLevelFlags level);
void update_log_pid(GQuark ptype, kelvor_logger_t *logger);

// 0 on success, -1 on failure (the cause is printed on standard error).
gint open_log(kelvor_logger_t *logger);
gint open_log_priv(kelvor_logger_t *logger, uid_t uid, gid_t gid);
void close_log(kelvor_logger_t *logger);
void close_log_priv(kelvor_logger_t *logger, uid_t uid, gid_t gid);
gint reopen_log(kelvor_logger_t *logger);
gint reopen_log_priv(kelvor_logger_t *logger, uid_t uid, gid_t gid);

void flush_log_buf(kelvor_logger_t *logger);
void kelvor_log_debug(kelvor_logger_t *logger);
void kelvor_log_nodebug(kelvor_logger_t *logger);

// GLib log handler (GLogFunc); the logger is its data.
void kelvor_glib_log_function(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message,
                              gpointer arg);
// Routes every GLib message of the process, structured and fatal ones included, into the logger.
void kelvor_glib_log_setup(kelvor_logger_t *logger);

// Logs a critical message even while this thread holds the logger's lock; the caller aborts
// afterwards. The first set-up installs it as the printf engine's fatal hook (its fatal errors
// arise while a message is being formatted under that lock).
void kelvor_log_emergency(const gchar *function, const gchar *message);

// Debug address list. The radix tree behind it plugs in here: setup fills or clears
// logger->debug_ip from the configured list on every kelvor_set_logger, test tells whether
// the list covers an address given in network order. Without hooks debug_ip stays NULL and
// the address test refuses every address.
typedef void (*kelvor_debug_ip_setup_t)(kelvor_logger_t *logger, const gchar *debug_ip_map);
typedef gboolean (*kelvor_debug_ip_test_t)(kelvor_logger_t *logger, guint32 addr);
void kelvor_logger_set_debug_ip_hooks(kelvor_debug_ip_setup_t setup, kelvor_debug_ip_test_t test);

// The system log, replaceable for tests (there is no /dev/log everywhere).
struct kelvor_syslog_ops {
    void (*open)(const char *ident, int option, int facility);
    void (*log)(int priority, const char *fmt, ...);
    void (*close)(void);
};
extern struct kelvor_syslog_ops kelvor_syslog;

#endif
