// Worker types: their descriptors, the records the supervisor hands to a worker it forks,
// the worker parameter registry and the shared counters.
#ifndef KELVOR_CONFIG_H
#define KELVOR_CONFIG_H

#include <glib.h>
#include <event.h>
#include <sys/types.h>

#include "cfg_file.h"
#include "cfg_xml.h"
#include "handover.h"

struct kelvor_pidfh_s;
typedef struct kelvor_pidfh_s kelvor_pidfh_t;
struct kelvor_hash_s;
typedef struct kelvor_hash_s kelvor_hash_t;

// Statistics in shared memory, one block for the supervisor and all its workers.
struct kelvor_stat {
    guint messages_scanned;
    guint actions_stat[6];
    guint connections_count;
    guint control_connections_count;
    guint messages_learned;
    guint fuzzy_hashes;
    guint fuzzy_hashes_expired;
};

// The supervisor's state (kelvor_main, main.h); a forked worker receives it as its
// kelvor_worker's srv.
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
    // The base of the single-base event interface, made at start-up; nothing in the
    // supervisor dispatches on it, and a forked worker frees its copy.
    struct event_base *ev_base;
};

// One forked worker: the supervisor's record of it, and the worker process's own copy
// (pid 0 there), which the type's start function receives.
struct kelvor_worker_s {
    pid_t pid; // first member: pass_signal_worker reads it through the table's values
    pid_t supervisor; // the supervisor's pid, recorded before the fork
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
    // What the worker will own and how it passes to the next worker (handover.h): the keys
    // of its claims; its channel to the supervisor (the supervisor's end in the supervisor's
    // record, the worker's end in the worker's), and whether the supervisor has read it to
    // its end.
    struct kelvor_claims claims;
    gint channel;
    gboolean channel_done;
    // The configuration the worker was forked for (the supervisor counts its reloads): one of
    // an older one is never forked again, its section record being gone.
    guint generation;
};
typedef struct kelvor_worker_s kelvor_worker;

// The exit status of a worker that could not start for a want that can pass (descriptors,
// AIO events): the supervisor forks it again after its delay, its line logged at the first
// failure and then now and then (cf->retry). A worker that ends with 0 is not forked again.
constexpr gint KELVOR_WORKER_EXIT_RETRY = 75;

struct worker_s {
    const gchar *name;                                      // value of the type key
    // Creates the section's context (g_malloc memory, which the configuration frees with
    // itself) and registers the type's parameters.
    gpointer (*worker_init_func)(void);
    void (*worker_start_func)(kelvor_worker *worker);       // runs in the forked process
    gboolean has_socket;  // processes share a listening socket made from bind_socket
    gboolean unique;      // at most one process
    gboolean threaded;    // one process, whatever count says
    gboolean killable;    // may be killed at once at shutdown
    gint waitsecs;        // shutdown grace in seconds
    // Each process owns storage that no second process may open: count defaults to 1
    // and a larger count is refused when the section is read.
    gboolean one_process;
    // What a worker of the section will own (handover.h), from its context; NULL: nothing.
    void (*worker_claims_func)(gpointer ctx, struct kelvor_claims *claims);
};

// The worker types are the supervisor's: it hands its NULL-terminated table over before any
// configuration is read (NULL: none). The reader looks a section's type up in it.
void set_worker_types(worker_t **table);
worker_t **get_worker_types(void);
worker_t *get_worker_by_type(GQuark type);

// Registers the handler of one parameter of a worker type (a quark); the first
// registration of a name wins. dest_struct is recorded but every section's values go
// into that section's own context.
void register_worker_opt(gint wtype, const gchar *optname, element_handler_func func,
                         gpointer dest_struct, gint offset);

// Context of the dispatch of one section's parameters.
struct wrk_cbdata {
    struct worker_conf *wrk;
    struct config_file *cfg;
    struct kelvor_xml_userdata *ctx;
    const gchar *failed_name;  // first parameter whose handler rejected its value
    const gchar *failed_value;
};

// GHFunc over a section's params (name -> wrk_param) with a wrk_cbdata.
void worker_foreach_callback(gpointer name, gpointer value, gpointer cbdata);

// The shared counters table (the supervisor's, in shared memory) that set_counter updates.
void set_counter_table(kelvor_hash_t *counters);
// Moving average of a named shared counter; returns its value (0 without a table).
double set_counter(const gchar *name, guint32 value);

#endif
