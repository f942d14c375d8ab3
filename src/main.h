// Supervisor state, reached through the global kelvor_main in every process.
#ifndef KELVOR_MAIN_H
#define KELVOR_MAIN_H

#include <glib.h>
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

// The process's supervisor state; NULL in programs (tests) that never set one up.
extern struct kelvor_main_s *kelvor_main;

#endif
