// The virtual disk's store: data file (or block device), bitmap of written blocks and sector
// counter; the block read and write path over native AIO; the block lock list.
#ifndef KELVOR_NBD_STORAGE_H
#define KELVOR_NBD_STORAGE_H

#include <glib.h>
#include <sys/queue.h>

#include "aio_event.h"

struct event_base;
struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct nbd_snapshot;
struct nbd_resync;

constexpr guint64 SECTOR_SIZE = 512;
constexpr gsize BLOCK_HASH_SIZE = 32;
constexpr gint MAX_LOCK_LIST_LEN = 128;
constexpr guint64 NBD_SEQ_FILE_SIZE = sizeof(guint64);
// fstatfs magic of XFS
constexpr long XFS_SUPER_MAGIC_NUMBER = 0x58465342;
// extent-size hint given to a data file on XFS, so the sparse file grows in large extents
constexpr gint NBD_XFS_EXTENT_HINT = 262144;

// One run of consecutive locked blocks.
struct blk_lock_list_t {
    guint64 blkaddr;
    guint blkcount;
};

TAILQ_HEAD(snapq, nbd_snapshot);
TAILQ_HEAD(rsyncq, nbd_resync);

struct nbd_storage {
    gchar *path;
    gchar *index_path;
    gchar *dedup_path;
    guint64 size;
    guint64 blocksize;
    guint64 extentsize;
    guint64 nblocks;
    guint64 snap_limit;
    guint64 cur_snap_space;
    gint data_fd;
    gint map_fd;
    gboolean is_bdev;
    guint8 *map_mem;
    guint64 *seq_no;
    memory_pool_t *pool;
    gboolean own_pool;
    struct aio_context *aio;
    struct event_base *base;
    gboolean compute_hash_on_resync;
    gboolean async_writes_on_resync;
    gboolean resync_wait_on_aio;
    gboolean zero_data_skip;
    gboolean wanna_die;
    guint resync_hash_batch_size;
    guint resync_aio_maxreqs;
    guint resync_aio_curreqs;
    guint resync_aio_memlimit;
    guint resync_aio_memused;
    guint32 req_inflight;
    gint snap_mesg_count;
    struct snapq snapshots;
    struct rsyncq rsyncs;
    GMutex rsync_mutex;
    gint lock_list_maxlen;
    gint lock_list_len;
    struct blk_lock_list_t *locked_block_list;
    GMutex wblk_mutex;
};

// res: 1 when the whole write is on disk, a negative errno on failure (-EINVAL when it still
// waited on a snapshot that was closed). Called once per request; never after the storage was
// asked to close.
typedef void (*nbd_write_cb)(struct nbd_storage *storage, gint res, gpointer user_data,
                             gboolean flags);
// res: positive on success, a negative errno on failure; data is the caller's buffer.
typedef void (*nbd_read_cb)(struct nbd_storage *storage, gint res, guint8 *data,
                            gpointer user_data, gboolean flags);

enum nbd_chain_type {
    NBD_MAIN_CHAIN = 0,
    NBD_OVERWRITE_INDEX = 1,
    NBD_INSERT_INDEX = 2,
    NBD_UNLINK_DEDUP = 3,
    NBD_SNAPSHOT_LOCAL = 4,
};

// One request.
struct nbd_callback_data {
    struct nbd_storage *storage;
    nbd_write_cb wr_cb;
    nbd_read_cb rd_cb;
    gpointer user_data;
    guint64 block_count;
    guint64 total_len;
    guint8 *data;
    gint err;
    struct nbd_snapshot *snap;
};

// One contiguous run of blocks that goes to a file in one AIO element.
struct nbd_chain_callback_data {
    struct nbd_callback_data *common;
    gint type;
    guint64 phys_blocknum;
    guint64 logic_blocknum;
    guint8 *data;
    guint chain_length;
    guint64 offset;
    guint64 wr_len;
    GList *snapshots_locked;
};

// Request and chain records are made and ended once per client request: they come from
// GLib's slices, whose per-thread magazines are free lists, instead of the heap.
static inline struct nbd_callback_data *nbd_request_record_new(void)
{
    return g_slice_new0(struct nbd_callback_data);
}
static inline void nbd_request_record_free(struct nbd_callback_data *req)
{
    g_slice_free(struct nbd_callback_data, req);
}
static inline struct nbd_chain_callback_data *nbd_chain_record_new(void)
{
    return g_slice_new0(struct nbd_chain_callback_data);
}
static inline void nbd_chain_record_free(struct nbd_chain_callback_data *chain)
{
    g_slice_free(struct nbd_chain_callback_data, chain);
}

GQuark nbd_error_quark(void);

// Storage files and lifecycle

// Opens the store, creating its directories and files when needed. flags: open flags of the
// data file (O_RDWR is added). pool NULL: the storage owns a pool of its own.
struct nbd_storage *nbd_init_storage(const gchar *path, const gchar *index_path,
                                     const gchar *dedup_path, guint64 size, guint64 blocksize,
                                     guint64 extentsize, guint64 snap_limit, gint flags,
                                     memory_pool_t *pool, struct event_base *base, GError **err);
// Closes now, or once the requests in flight have completed (their callbacks are not made).
void nbd_close_storage(struct nbd_storage *storage);
void nbd_close_storage_hard(struct nbd_storage *storage);
// Data, bitmap and counter are durable when it returns 0; a negative errno tells what failed.
gint nbd_flush_storage(struct nbd_storage *storage);
// The same flush split for a thread of its own. nbd_storage_flush_files (event loop) takes
// duplicates of the descriptors of the store's files: the data file, and the data and map
// files of every open snapshot. nbd_storage_flush_run (any thread, while the storage is open)
// makes those files, the bitmap and the counter durable, closes the duplicates and frees the
// array; 0 or the first negative errno. Only the store's own files are flushed, so dirty data
// of unrelated files on the same file system does not make the flush wait for it.
GArray *nbd_storage_flush_files(struct nbd_storage *storage);
gint nbd_storage_flush_run(struct nbd_storage *storage, GArray *fds);

// Sets the bits of blocks that hold data on disk (XFS only; preallocated extents are no data);
// TRUE when no bit was added. occupied, when given, grows by the bytes of data extents.
gboolean check_file_bmap(gint fd, guint8 *map, guint64 len, guint64 blocksize, guint64 *occupied);

gboolean nbd_create_storage(struct nbd_storage *storage, GError **err);
gboolean init_empty_block_map(struct nbd_storage *storage);
guint8 *newbitset(guint64 nbits);
gboolean platform_test_xfs_fd(gint fd);
gint xfsctl(const gchar *path, gint fd, gulong cmd, gpointer p);

static inline gboolean nbd_storage_block_is_set(const struct nbd_storage *storage, guint64 block)
{
    return (storage->map_mem[block / 8] >> (block % 8)) & 1;
}

// Block read and write path

// Appends the write's AIO element to piov (the caller submits it); FALSE when no callback
// will follow.
gboolean nbd_write_storage_block(struct nbd_storage *storage, guint64 blocknum, guint8 *data,
                                 guint64 len, guint64 offset, nbd_write_cb cb, gpointer user_data,
                                 GArray *piov, guint64 *mem_used);
gboolean nbd_read_storage_block(struct nbd_storage *storage, guint64 blocknum, guint8 *data,
                                guint64 len, guint64 offset, nbd_read_cb cb, gpointer user_data,
                                GArray *piov);
void nbd_aio_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean flags);
void nbd_aio_read_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean flags);
gboolean nbd_finalize_write_chain(struct nbd_chain_callback_data *chain, guint64 *remain,
                                  GArray *piov, guint64 *mem_used);
gboolean nbd_finalize_read_chain(struct nbd_chain_callback_data *chain, guint64 *remain,
                                 GArray *piov);
void nbd_calculate_data_hash(const guint8 *data, gsize len, guint8 *dst, gsize *hlen);
guint64 nbd_find_free_block(struct nbd_storage *storage, guint64 logic_block);
gint nbd_trim_storage_block(struct nbd_storage *storage, guint64 blkaddr, guint64 blksize);

// Mirror jobs, as the write path and throttling see them (nbd_mirror_stub.cc until the
// mirroring engine replaces that file): active jobs, whether their pending slave writes call
// for throttling to start or allow it to end, the "rsync" flag of the debug lines, and
// failing every job after a failed client write.

guint nbd_mirror_active_count(struct nbd_storage *storage);
gboolean nbd_mirror_should_enable_throttling(struct nbd_storage *storage);
gboolean nbd_mirror_should_disable_throttling(struct nbd_storage *storage);
gint nbd_mirror_rsync_flag(struct nbd_storage *storage);
void nbd_mirror_fail_all(struct nbd_storage *storage);

// Block lock list: exclusive locks on blocks, shared by the event loop and mirror threads.
// Not re-entrant; a caller never waits for a block while it holds another one.

void nbd_storage_block_lock_init(struct nbd_storage *storage);
void nbd_storage_block_lock_cleanup(struct nbd_storage *storage);
void nbd_storage_block_lock(struct nbd_storage *storage, guint64 blkno);
void nbd_storage_block_unlock(struct nbd_storage *storage, guint64 blkno);
void nbd_storage_block_lock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount);
void nbd_storage_block_unlock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount);
gboolean nbd_storage_block_trylock(struct nbd_storage *storage, guint64 blkno);
gboolean nbd_storage_block_trylock_range(struct nbd_storage *storage, guint64 blkno,
                                         guint blkcount);

#endif
