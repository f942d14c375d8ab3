// Supervisor state, reached through the global kelvor_main in every process.
#ifndef KELVOR_MAIN_H
#define KELVOR_MAIN_H

#include <glib.h>
#include <event.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

struct config_file;
struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct kelvor_logger_s;
typedef struct kelvor_logger_s kelvor_logger_t;
struct kelvor_pidfh_s;
typedef struct kelvor_pidfh_s kelvor_pidfh_t;
struct kelvor_hash_s;
typedef struct kelvor_hash_s kelvor_hash_t;
struct worker_conf;

struct kelvor_stat {
    guint messages_scanned;
    guint actions_stat[6];
    guint connections_count;
    guint control_connections_count;
    guint messages_learned;
    guint fuzzy_hashes;
    guint fuzzy_hashes_expired;
};

struct kelvor_main_s {
    struct config_file *cfg;
    pid_t pid;
    kelvor_pidfh_t *pfh;
    GQuark type;
    guint ev_initialized;
    struct kelvor_stat *stat;
    memory_pool_t *server_pool;
    gpointer statfile_pool;
    GHashTable *workers;
    kelvor_hash_t *counters;
    kelvor_logger_t *logger;
    uid_t workers_uid;
    gid_t workers_gid;
    gboolean is_privilleged;
};

// One forked worker: the supervisor's record of it, and the worker process's own copy
// (pid 0 there), which the type's start function receives.
struct kelvor_worker_s {
    pid_t pid; // first member: pass_signal_worker reads it through the table's values
    gboolean is_initialized;
    gboolean is_dying;
    gboolean pending;
    struct kelvor_main_s *srv;
    GQuark type;
    struct event sig_ev_usr1;
    struct event sig_ev_usr2;
    struct event bind_ev;
    struct worker_conf *cf; // private copy of the section record, made at the fork
    gpointer ctx;           // the section's worker context
};
typedef struct kelvor_worker_s kelvor_worker;

// The process's supervisor state; NULL in programs (tests) that never set one up.
extern struct kelvor_main_s *kelvor_main;

#define KELVOR_VERSION "0.5.0"
// Release identifier fixed at build time; the build may pass its own.
#ifndef KELVOR_RELEASE_ID
#define KELVOR_RELEASE_ID "0.5.0-local"
#endif

// Command-line state (startup.cc).
extern gboolean config_test;
extern gboolean no_fork;
extern gboolean dump_vars;
extern gboolean dump_cache;
extern gboolean is_debug;
extern gboolean is_insecure;
extern gchar **cfg_names;
extern gchar *kelvor_user;
extern gchar *kelvor_group;
extern gchar *kelvor_pidfile;
extern gchar *kelvor_procinfo;
extern GArray *other_workers; // pid_t of the supervisors started for further files

// Start-up (startup.cc).
// Ends the process with the negated errno, or with 1 when errno is 0.
void kelvor_exit_errno(void) G_GNUC_NORETURN;
void read_cmd_line(gint argc, gchar **argv, struct config_file *cfg);
void detect_priv(struct kelvor_main_s *main);
void drop_priv(struct kelvor_main_s *main);
void config_logger(struct kelvor_main_s *main, GQuark type, gboolean is_fatal);
gboolean load_kelvor_config(struct config_file *cfg, gboolean init_modules);
GLogLevelFlags glob_get_log_level(void);
gboolean glob_set_log_level(GLogLevelFlags level);
gboolean init_cfg_cache(struct config_file *cfg);
void print_symbols_cache(struct config_file *cfg);
void dump_cfg_vars(struct config_file *cfg);
// Config test, variable dump and cache dump; ends the process.
void run_test_mode(struct kelvor_main_s *main) G_GNUC_NORETURN;

// The supervisor's handling of workers: forks, listening sockets, reload, shutdown.
void spawn_workers(struct kelvor_main_s *main);
kelvor_worker *fork_worker(struct kelvor_main_s *main, struct worker_conf *cf);
gint create_listen_socket(struct in_addr *addr, gint port, gint family, gchar *path);
uintptr_t make_listen_key(struct in_addr *addr, gint port, gint family, gchar *path);
void set_worker_limits(struct worker_conf *cf);
void set_alarm(guint seconds);
void delay_fork(struct worker_conf *cf);
void fork_delayed(struct kelvor_main_s *main);
void reread_config(struct kelvor_main_s *main);
void print_signals_info(void);
const gchar *chldsigcode(gint code);
// Installs the supervisor's signal handler for its seven signals and ignores SIGPIPE.
void supervisor_install_signals(struct sigaction *sa);
// Creates the supervisor's signal queue and tables; before anything else at start-up.
void supervisor_init(void);
void supervisor_main_loop(struct kelvor_main_s *main) G_GNUC_NORETURN;

#endif
