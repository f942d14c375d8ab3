// Asynchronous sessions.
#include "events.h"

#include "logger.h"

// Hashes user_data alone while equality also compares fin. Equal events therefore still share a
// hash, and two events with one user_data but different finalizers collide without being merged.
static guint async_event_hash(gconstpointer a)
{
    return g_direct_hash(static_cast<const struct kelvor_async_event *>(a)->user_data);
}

// The subsystem takes no part in equality, so a lookup key can leave it at 0.
static gboolean async_event_equal(gconstpointer a, gconstpointer b)
{
    auto *ev1 = static_cast<const struct kelvor_async_event *>(a);
    auto *ev2 = static_cast<const struct kelvor_async_event *>(b);
    return ev1->fin == ev2->fin && ev1->user_data == ev2->user_data;
}

static void session_mutex_clear(void *p)
{
    g_mutex_clear(static_cast<GMutex *>(p));
}

static void session_cond_clear(void *p)
{
    g_cond_clear(static_cast<GCond *>(p));
}

// The session and its mutex and condition live in the given pool, and the pool's destructors
// release the table, mutex and condition, so the session must not be used once the pool is gone.
struct kelvor_async_session *new_async_session(memory_pool_t *pool, session_finalizer_t fin,
                                               event_finalizer_t restore,
                                               event_finalizer_t cleanup, void *user_data)
{
    auto *s = static_cast<struct kelvor_async_session *>(
        memory_pool_alloc0(pool, sizeof(struct kelvor_async_session)));
    if (s == nullptr) {
        return nullptr;
    }
    s->pool = pool;
    s->fin = fin;
    s->restore = restore;
    s->cleanup = cleanup;
    s->user_data = user_data;
    s->wanna_die = FALSE;
    s->threads = 0;
    // No destroy functions are given: the event records belong to the pool, so one can still be
    // read after it leaves the table.
    s->events = g_hash_table_new(async_event_hash, async_event_equal);
    s->mtx = static_cast<GMutex *>(memory_pool_alloc(pool, sizeof(GMutex)));
    g_mutex_init(s->mtx);
    s->cond = static_cast<GCond *>(memory_pool_alloc(pool, sizeof(GCond)));
    g_cond_init(s->cond);
    memory_pool_add_destructor(pool, (pool_destruct_func) g_hash_table_destroy, s->events);
    memory_pool_add_destructor(pool, session_mutex_clear, s->mtx);
    memory_pool_add_destructor(pool, session_cond_clear, s->cond);
    return s;
}

void register_async_event(struct kelvor_async_session *session, event_finalizer_t fin,
                          void *user_data, GQuark subsystem)
{
    if (session == nullptr) {
        msg_info("session is NULL");
        return;
    }
    g_mutex_lock(session->mtx);
    auto *ev = static_cast<struct kelvor_async_event *>(
        memory_pool_alloc(session->pool, sizeof(struct kelvor_async_event)));
    ev->subsystem = subsystem;
    ev->fin = fin;
    ev->user_data = user_data;
    // An equal event already pending stays the only one.
    g_hash_table_replace(session->events, ev, ev);
    g_mutex_unlock(session->mtx);
}

void remove_normal_event(struct kelvor_async_session *session, event_finalizer_t fin,
                         void *user_data)
{
    if (session == nullptr) {
        msg_info("session is NULL");
        return;
    }
    struct kelvor_async_event search_ev = {0, fin, user_data};

    // The finalizer runs with this non-recursive mutex held, so it must not register or remove
    // events on the same session.
    g_mutex_lock(session->mtx);
    gpointer found = g_hash_table_lookup(session->events, &search_ev);
    if (found != nullptr) {
        g_hash_table_remove(session->events, found);
        if (fin != nullptr) {
            fin(user_data);
        }
    }
    g_mutex_unlock(session->mtx);
    // Called after the unlock because it takes the mutex itself. It runs even when no event
    // matched, and it may run the session's own finalizer before this function returns.
    check_session_pending(session);
}

// Returns TRUE while the session must stay alive, and FALSE once it has finished or is NULL. It
// gets past the first test only after destroy_session has set wanna_die and the table is empty.
gboolean check_session_pending(struct kelvor_async_session *session)
{
    if (session == nullptr) {
        return FALSE;
    }
    g_mutex_lock(session->mtx);
    for (;;) {
        if (!session->wanna_die || g_hash_table_size(session->events) != 0) {
            g_mutex_unlock(session->mtx);
            return TRUE;
        }
        // Cleared before the wait, which releases the mutex: another caller arriving meanwhile
        // sees FALSE and leaves, so the finalizer is not entered twice.
        session->wanna_die = FALSE;
        while (g_atomic_int_get(&session->threads) != 0) {
            g_cond_wait(session->cond, session->mtx);
        }
        if (session->fin == nullptr || session->fin(session->user_data)) {
            g_mutex_unlock(session->mtx);
            return FALSE;
        }
        // The user's work is not finished yet.
        g_mutex_unlock(session->mtx);
        if (session->restore == nullptr) {
            return TRUE;
        }
        // Runs unlocked so that it can register new events. The next pass then returns TRUE unless
        // wanna_die has been set again and no events remain.
        session->restore(session->user_data);
        g_mutex_lock(session->mtx);
    }
}

gboolean destroy_session(struct kelvor_async_session *session)
{
    if (session == nullptr) {
        msg_info("session is NULL");
        return FALSE;
    }
    g_mutex_lock(session->mtx);
    while (g_atomic_int_get(&session->threads) != 0) {
        g_cond_wait(session->cond, session->mtx);
    }
    session->wanna_die = TRUE;

    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, session->events);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        auto *ev = static_cast<struct kelvor_async_event *>(v);
        // Removal goes through the iterator, which keeps the walk valid. The finalizers run under
        // the mutex and must not change the table.
        g_hash_table_iter_remove(&it);
        if (ev->fin != nullptr) {
            ev->fin(ev->user_data);
        }
    }
    g_mutex_unlock(session->mtx);

    if (session->cleanup != nullptr) {
        session->cleanup(session->user_data);
    }
    return TRUE;
}

// Each call needs one matching remove_async_thread, or the waits for a zero count never end.
void register_async_thread(struct kelvor_async_session *session)
{
    g_atomic_int_inc(&session->threads);
}

void remove_async_thread(struct kelvor_async_session *session)
{
    // Only the last thread signals: going from 2 to 1 wakes nobody, from 1 to 0 wakes all waiters.
    if (g_atomic_int_dec_and_test(&session->threads)) {
        // Under the mutex, so a waiter between its test and its wait cannot miss the signal.
        g_mutex_lock(session->mtx);
        g_cond_broadcast(session->cond);
        g_mutex_unlock(session->mtx);
    }
}
