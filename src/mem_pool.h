// Region allocator: pools of chained blocks freed all at once, memory shared with forked
// processes, and locks that work between processes through that shared memory.
#ifndef KELVOR_MEM_POOL_H
#define KELVOR_MEM_POOL_H

#include <glib.h>
#include <sys/types.h>

#include "util.h"

struct f_str_s;

typedef void (*pool_destruct_func)(void *ptr);

// Cross-process mutex living in shared memory. owner_tid tells apart the threads of one
// process, so a lock held by one thread is never taken over by a sibling thread.
typedef struct memory_pool_mutex_s {
    gint lock;          // 0 free, 1 taken
    pid_t owner;        // holder's pid, 0 when free
    guint spin;         // countdown of failed waits until the next stale-holder check
    pid_t owner_tid;    // holder's kernel thread id
} memory_pool_mutex_t;

typedef struct memory_pool_rwlock_s {
    memory_pool_mutex_t *__r_lock; // lock counts the readers
    memory_pool_mutex_t *__w_lock; // held by the writer
} memory_pool_rwlock_t;

struct _pool_chain {
    guint8 *begin;
    guint8 *pos;
    gsize len;
    struct _pool_chain *next;
};

struct _pool_chain_shared {
    guint8 *begin;
    guint8 *pos;
    gsize len;
    memory_pool_mutex_t *lock;
    struct _pool_chain_shared *next;
};

struct _pool_destructors {
    pool_destruct_func func;
    void *data;
    const gchar *function;
    const gchar *loc;
    struct _pool_destructors *prev;
};

typedef struct memory_pool_s {
    struct _pool_chain *cur_pool;
    struct _pool_chain *first_pool;
    struct _pool_chain *cur_pool_tmp;
    struct _pool_chain *first_pool_tmp;
    struct _pool_chain_shared *shared_pool;
    struct _pool_destructors *destructors;
    GHashTable *variables;
    kelvor_mutex_t *mtx;
} memory_pool_t;

typedef struct memory_pool_stat_s {
    gsize pools_allocated;
    gsize pools_freed;
    gsize bytes_allocated;
    gsize chunks_allocated;
    gsize shared_chunks_allocated;
    gsize chunks_freed;
    gsize oversized_chunks;
} memory_pool_stat_t;

gsize memory_pool_get_size(void);
memory_pool_t *memory_pool_new(gsize size);

void *memory_pool_alloc(memory_pool_t *pool, gsize size);
void *memory_pool_alloc0(memory_pool_t *pool, gsize size);
void *memory_pool_alloc_tmp(memory_pool_t *pool, gsize size);
void *memory_pool_alloc0_tmp(memory_pool_t *pool, gsize size);
void *memory_pool_alloc_shared(memory_pool_t *pool, gsize size);
void *memory_pool_alloc0_shared(memory_pool_t *pool, gsize size);

gchar *memory_pool_strdup(memory_pool_t *pool, const gchar *src);
gchar *memory_pool_strdup_shared(memory_pool_t *pool, const gchar *src);
gchar *memory_pool_fstrdup(memory_pool_t *pool, const struct f_str_s *src);

void memory_pool_add_destructor_full(memory_pool_t *pool, pool_destruct_func func, void *data,
                                     const gchar *function, const gchar *loc);
#define memory_pool_add_destructor(pool, func, data) \
    memory_pool_add_destructor_full(pool, func, data, G_STRFUNC, G_STRLOC)
void memory_pool_replace_destructor(memory_pool_t *pool, pool_destruct_func func,
                                    void *old_data, void *new_data);

void memory_pool_delete(memory_pool_t *pool);
void memory_pool_cleanup_tmp(memory_pool_t *pool);

void memory_pool_set_variable(memory_pool_t *pool, const gchar *name, gpointer value,
                              pool_destruct_func destructor);
gpointer memory_pool_get_variable(memory_pool_t *pool, const gchar *name);

void memory_pool_stat(memory_pool_stat_t *st);

memory_pool_mutex_t *memory_pool_get_mutex(memory_pool_t *pool);
void memory_pool_lock_mutex(memory_pool_mutex_t *mutex);
void memory_pool_unlock_mutex(memory_pool_mutex_t *mutex);

memory_pool_rwlock_t *memory_pool_get_rwlock(memory_pool_t *pool);
void memory_pool_rlock_rwlock(memory_pool_rwlock_t *lock);
void memory_pool_runlock_rwlock(memory_pool_rwlock_t *lock);
void memory_pool_wlock_rwlock(memory_pool_rwlock_t *lock);
void memory_pool_wunlock_rwlock(memory_pool_rwlock_t *lock);

void memory_pool_lock_shared(memory_pool_t *pool, void *pointer);
void memory_pool_unlock_shared(memory_pool_t *pool, void *pointer);

#endif
