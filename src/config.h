// Worker type descriptors, the table of worker types and the worker parameter registry.
#ifndef KELVOR_CONFIG_H
#define KELVOR_CONFIG_H

#include <glib.h>

#include "cfg_file.h"
#include "cfg_xml.h"

struct kelvor_worker_s;
typedef struct kelvor_worker_s kelvor_worker;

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
};

// NULL-terminated table of the worker types.
extern worker_t *workers[];
extern worker_t nbd_worker;

// The "nbd" worker's entry points.
gpointer init_nbd_worker(void);
void start_nbd_worker(kelvor_worker *worker);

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

// Moving average of a named shared counter in kelvor_main's counters; returns its value.
double set_counter(const gchar *name, guint32 value);

#endif
