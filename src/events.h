// Asynchronous sessions: tie a connection's pending events and helper threads to its
// lifetime, so the connection is finished only when nothing of it is pending.
#ifndef KELVOR_EVENTS_H
#define KELVOR_EVENTS_H

#include <glib.h>

#include "mem_pool.h"

// Declares the session record that ties callbacks and an opaque pointer to a table of pending
// events and a count of helper threads, with the calls that add to and take from both. The session
// finalizer returns a gboolean, while an event finalizer returns nothing.
typedef gboolean (*session_finalizer_t)(gpointer user_data);
typedef void (*event_finalizer_t)(gpointer user_data);

// Registration takes all three values, but remove_normal_event is given just fin and user_data, so
// that pair has to identify the event; subsystem plays no part in removal.
struct kelvor_async_event {
    GQuark subsystem;
    event_finalizer_t fin;
    void *user_data;
};

struct kelvor_async_session {
    session_finalizer_t fin;
    event_finalizer_t restore;
    event_finalizer_t cleanup;
    GHashTable *events;
    void *user_data;
    memory_pool_t *pool;
    gboolean wanna_die;
    guint threads;
    GMutex *mtx;
    GCond *cond;
};

struct kelvor_async_session *new_async_session(memory_pool_t *pool, session_finalizer_t fin,
                                               event_finalizer_t restore,
                                               event_finalizer_t cleanup, void *user_data);
void register_async_event(struct kelvor_async_session *session, event_finalizer_t fin,
                          void *user_data, GQuark subsystem);
void remove_normal_event(struct kelvor_async_session *session, event_finalizer_t fin,
                         void *user_data);
gboolean destroy_session(struct kelvor_async_session *session);
gboolean check_session_pending(struct kelvor_async_session *session);
void register_async_thread(struct kelvor_async_session *session);
void remove_async_thread(struct kelvor_async_session *session);

#endif
