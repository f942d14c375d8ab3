// The supervisor: its state kelvor_main, the command line, start-up and the handling of
// workers. The records it shares with the worker types are in config.h.
#ifndef KELVOR_MAIN_H
#define KELVOR_MAIN_H

#include <glib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include "config.h"

// The process's supervisor state; NULL in programs (tests) that never set one up.
extern struct kelvor_main_s *kelvor_main;

#define KELVOR_VERSION "0.5.0"
// Release identifier fixed at build time; the build may pass its own.
#ifndef KELVOR_RELEASE_ID
#define KELVOR_RELEASE_ID "0.5.0-local"
#endif

// The command line (startup.cc): what the options set, and the supervisors started for
// further configuration files.
struct kelvor_options {
    gboolean config_test;
    gboolean no_fork;
    gboolean dump_vars;
    gboolean dump_cache;
    gboolean is_debug;
    gboolean is_insecure;
    gchar **cfg_names;
    gchar *kelvor_user;
    gchar *kelvor_group;
    gchar *kelvor_pidfile;
    gchar *kelvor_procinfo;
    GArray *other_workers; // pid_t of the supervisors started for further files
};
extern struct kelvor_options kelvor_opts;

// Start-up (startup.cc).
// Ends the process with the negated errno, or with 1 when errno is 0.
void kelvor_exit_errno(void) G_GNUC_NORETURN;
void read_cmd_line(gint argc, gchar **argv, struct config_file *cfg);
void detect_priv(struct kelvor_main_s *main);
void drop_priv(struct kelvor_main_s *main);
void config_logger(struct kelvor_main_s *main, GQuark type, gboolean is_fatal);
gboolean load_kelvor_config(struct config_file *cfg, gboolean init_modules);
gboolean init_cfg_cache(struct config_file *cfg);
void print_symbols_cache(struct config_file *cfg);
void dump_cfg_vars(struct config_file *cfg);
// Config test, variable dump and cache dump; ends the process.
void run_test_mode(struct kelvor_main_s *main) G_GNUC_NORETURN;

// Opens and writes the configured pid file (mode 0644) into main->pfh, holding the lock on
// its lock file beside it (mode 0600); -1, logged with its reason, when none is configured,
// the file cannot be opened, another process holds its lock (errno EEXIST; the log names that
// process), or the pid cannot be written.
gint write_pid(struct kelvor_main_s *main);

// The table of worker types (NULL-terminated) and its one entry.
extern worker_t *workers[];
extern worker_t nbd_worker;

// The supervisor's handling of workers: forks, listening sockets, reload, shutdown.
// Binds each section's socket and forks its workers. A section whose socket cannot be made
// fails alone, logged, and goes into unbound (at a reload; NULL at the first start, which
// ends the daemon only where no section's socket can be made).
void spawn_workers(struct kelvor_main_s *main, GPtrArray *unbound = nullptr);
// Forks a worker of cf; NULL when no process could be made (descriptors, processes or memory
// short): logged, and tried again after the delay, as a worker that could not start.
kelvor_worker *fork_worker(struct kelvor_main_s *main, struct worker_conf *cf);
gint create_listen_socket(struct in_addr *addr, gint port, gint family, gchar *path);
uintptr_t make_listen_key(struct in_addr *addr, gint port, gint family, gchar *path);
void set_worker_limits(struct worker_conf *cf);
void set_alarm(guint seconds);
void delay_fork(struct worker_conf *cf);
void fork_delayed(struct kelvor_main_s *main);
// A reload's configuration, read and checked beside the one in force, which nothing here
// changes; NULL, logged, when it cannot be read or used.
struct config_file *read_new_config(struct kelvor_main_s *main);
// Puts cfg in force (the logger moves to it) and returns the configuration it replaces, for
// the caller to free (free_config, g_free) once nothing reads it any more.
struct config_file *install_config(struct kelvor_main_s *main, struct config_file *cfg);
// Raises the soft limit of open files to the hard one, as the supervisor of hundreds of
// disks needs; the workers inherit it, unless their section's maxfiles says otherwise.
void raise_files_limit(void);
// Logs an error when the hard limit of open files is below what the disks of cfg need (which:
// whose disks, for the line).
void check_files_limit(const struct config_file *cfg, const gchar *which);
void print_signals_info(void);
const gchar *chldsigcode(gint code);
// Installs the supervisor's signal handler for the handled signals and ignores SIGPIPE.
void supervisor_install_signals(struct sigaction *sa);
// Creates the supervisor's signal queue and tables and hands the worker types to the
// configuration reader; before anything else at start-up.
void supervisor_init(void);
void supervisor_main_loop(struct kelvor_main_s *main) G_GNUC_NORETURN;

#endif
