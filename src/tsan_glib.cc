// Linked into the programs of the ThreadSanitizer build only (KELVOR_SANITIZE=thread): kelvor
// and the unit tests; the release and AddressSanitizer builds never contain it.
//
// GLib's mutexes, conditions, read-write locks, one-time initialisation and thread pools
// synchronise through GLib's own futex code and atomics, compiled without instrumentation:
// ThreadSanitizer sees none of it, and every hand-off through them would look like a race.
// The definitions below take the place of GLib's entry points for this program's own calls
// (the executable's symbols come first for our references), call GLib's code itself through
// dlsym(RTLD_NEXT) so that the behaviour stays GLib's, and tell ThreadSanitizer what each call
// means. GLib's calls inside libglib (bound inside the library) are not redirected: a thread
// pool's queue is one of them, so the pool's hand-off is annotated here at its edges.
#include <dlfcn.h>
#include <glib.h>
#include <sanitizer/tsan_interface.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

// ThreadSanitizer's own, not declared by its header: the calling thread's accesses are not
// recorded in between.
extern "C" void __tsan_ignore_thread_begin(void);
extern "C" void __tsan_ignore_thread_end(void);

namespace {

template <typename Fn>
Fn glib_entry(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) {
        g_error("tsan_glib: %s not found in GLib", name);
    }
    return reinterpret_cast<Fn>(sym);
}

// GLib's function of the same name, looked up once.
#define GLIB_REAL(name) \
    static const auto real = glib_entry<decltype(&::name)>(#name)

void locked(void *m, unsigned flags = 0)
{
    __tsan_mutex_pre_lock(m, flags);
    __tsan_mutex_post_lock(m, flags, 0);
}

void unlocked(void *m, unsigned flags = 0)
{
    __tsan_mutex_pre_unlock(m, flags);
    __tsan_mutex_post_unlock(m, flags);
}

// GLib's own lock, try-lock and unlock of l with the sanitizer told before and after; flags
// say a reader's lock.
template <typename L> void lock_with(L *l, void (*real)(L *), unsigned flags = 0)
{
    __tsan_mutex_pre_lock(l, flags);
    real(l);
    __tsan_mutex_post_lock(l, flags, 0);
}

template <typename L> gboolean trylock_with(L *l, gboolean (*real)(L *), unsigned flags = 0)
{
    flags |= __tsan_mutex_try_lock;
    __tsan_mutex_pre_lock(l, flags);
    gboolean ok = real(l);
    __tsan_mutex_post_lock(l, flags | (ok ? 0 : __tsan_mutex_try_lock_failed), 0);
    return ok;
}

template <typename L> void unlock_with(L *l, void (*real)(L *), unsigned flags = 0)
{
    __tsan_mutex_pre_unlock(l, flags);
    real(l);
    __tsan_mutex_post_unlock(l, flags);
}

// The queues behind the pools (a pool's tasks, and the idle threads that a new pool takes
// over) hand their nodes from the pushing thread to the pool's through GLib's invisible
// mutex: what GLib does on this thread inside the pool calls is not recorded. Only GLib's
// own accesses are concerned: none of ours are made in there.
template <typename Fn>
auto without_accesses(Fn fn)
{
    __tsan_ignore_thread_begin();
    struct end_guard {
        ~end_guard() { __tsan_ignore_thread_end(); }
    } guard;
    return fn();
}

// A pool's task function, wrapped: the pushed data is acquired before the task runs, and the
// task's end is released for the free that waits for it. Held by the pool and by every
// pushed task; a task that is dropped unrun keeps its reference (a leak of the test build
// only). Found through a table of our own: the pool's memory is GLib's, and the pool's
// last thread frees it.
struct pool_task {
    GFunc func;
    gpointer user_data;
    std::atomic<gint> refs;
};

std::mutex pools_mutex;
std::unordered_map<GThreadPool *, pool_task *> pools;

pool_task *pool_task_of(GThreadPool *pool, gboolean remove)
{
    std::lock_guard<std::mutex> guard(pools_mutex);
    auto it = pools.find(pool);
    if (it == pools.end()) {
        g_error("tsan_glib: unknown thread pool %p", (void *)pool);
    }
    pool_task *t = it->second;
    if (remove) {
        pools.erase(it);
    }
    return t;
}

void pool_task_unref(pool_task *t)
{
    if (t->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete t;
    }
}

void pool_task_run(gpointer data, gpointer user_data)
{
    auto *t = static_cast<pool_task *>(user_data);
    __tsan_acquire(data);
    t->func(data, t->user_data);
    __tsan_release(t);
    pool_task_unref(t);
}

// GLib reads G_SLICE once, before any code of ours runs, and its slice magazines hand memory
// from one thread to another behind the sanitizer's back: without G_SLICE=always-malloc the
// program starts itself again with it, so that every reuse goes through malloc.
__attribute__((constructor)) void slices_through_malloc(int, char **argv, char **)
{
    const char *v = getenv("G_SLICE");
    if (v != nullptr && strstr(v, "always-malloc") != nullptr) {
        return;
    }
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv);
    fprintf(stderr, "tsan_glib: cannot start again with G_SLICE=always-malloc: %s\n",
            strerror(errno));
}

} // namespace

extern "C" {

// TSAN_OPTIONS adds to these or overrides them. An allocation that cannot be satisfied
// returns NULL, as it does without the sanitizer (the pools' refusals are tested).
const char *__tsan_default_options()
{
    return "second_deadlock_stack=1:allocator_may_return_null=1";
}

void g_mutex_init(GMutex *m)
{
    GLIB_REAL(g_mutex_init);
    real(m);
    __tsan_mutex_create(m, 0);
}

void g_mutex_clear(GMutex *m)
{
    GLIB_REAL(g_mutex_clear);
    __tsan_mutex_destroy(m, 0);
    real(m);
}

void g_mutex_lock(GMutex *m)
{
    GLIB_REAL(g_mutex_lock);
    lock_with(m, real);
}

gboolean g_mutex_trylock(GMutex *m)
{
    GLIB_REAL(g_mutex_trylock);
    return trylock_with(m, real);
}

void g_mutex_unlock(GMutex *m)
{
    GLIB_REAL(g_mutex_unlock);
    unlock_with(m, real);
}

// A wait gives the mutex up and takes it back inside GLib.
void g_cond_wait(GCond *c, GMutex *m)
{
    GLIB_REAL(g_cond_wait);
    unlocked(m);
    real(c, m);
    locked(m);
}

gboolean g_cond_wait_until(GCond *c, GMutex *m, gint64 end_time)
{
    GLIB_REAL(g_cond_wait_until);
    unlocked(m);
    gboolean signalled = real(c, m, end_time);
    locked(m);
    return signalled;
}

void g_rw_lock_init(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_init);
    real(l);
    __tsan_mutex_create(l, 0);
}

void g_rw_lock_clear(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_clear);
    __tsan_mutex_destroy(l, 0);
    real(l);
}

void g_rw_lock_writer_lock(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_writer_lock);
    lock_with(l, real);
}

gboolean g_rw_lock_writer_trylock(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_writer_trylock);
    return trylock_with(l, real);
}

void g_rw_lock_writer_unlock(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_writer_unlock);
    unlock_with(l, real);
}

void g_rw_lock_reader_lock(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_reader_lock);
    lock_with(l, real, __tsan_mutex_read_lock);
}

gboolean g_rw_lock_reader_trylock(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_reader_trylock);
    return trylock_with(l, real, __tsan_mutex_read_lock);
}

void g_rw_lock_reader_unlock(GRWLock *l)
{
    GLIB_REAL(g_rw_lock_reader_unlock);
    unlock_with(l, real, __tsan_mutex_read_lock);
}

// g_once_init_enter's fast path is an acquiring load of the location in our own code: the
// release before GLib's store makes that load, and the slow path's answer, see the
// initialisation.
gboolean (g_once_init_enter)(volatile void *location)
{
    GLIB_REAL(g_once_init_enter);
    gboolean first = real(location);
    if (!first) {
        __tsan_acquire(const_cast<void *>(location));
    }
    return first;
}

void (g_once_init_leave)(volatile void *location, gsize result)
{
    GLIB_REAL(g_once_init_leave);
    __tsan_release(const_cast<void *>(location));
    real(location, result);
}

GThreadPool *g_thread_pool_new(GFunc func, gpointer user_data, gint max_threads,
                               gboolean exclusive, GError **error)
{
    GLIB_REAL(g_thread_pool_new);
    auto *t = new pool_task{func, user_data, 1};
    GThreadPool *pool = without_accesses(
        [&] { return real(pool_task_run, t, max_threads, exclusive, error); });
    if (pool == nullptr) {
        delete t;
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(pools_mutex);
    pools[pool] = t;
    return pool;
}

gboolean g_thread_pool_push(GThreadPool *pool, gpointer data, GError **error)
{
    GLIB_REAL(g_thread_pool_push);
    pool_task *t = pool_task_of(pool, FALSE);
    // GLib queues the data even when it reports that it could not start a thread for it.
    t->refs.fetch_add(1, std::memory_order_relaxed);
    __tsan_release(data);
    return without_accesses([&] { return real(pool, data, error); });
}

void g_thread_pool_free(GThreadPool *pool, gboolean immediate, gboolean wait_)
{
    GLIB_REAL(g_thread_pool_free);
    pool_task *t = pool_task_of(pool, TRUE);
    without_accesses([&] { real(pool, immediate, wait_); });
    if (wait_) {
        __tsan_acquire(t);
    }
    pool_task_unref(t);
}

} // extern "C"
