// The virtual disk's store: data file (or block device), bitmap of written blocks and sector
// counter; the block read and write path over native AIO; the block lock list.
#ifndef KELVOR_NBD_STORAGE_H
#define KELVOR_NBD_STORAGE_H

#include <glib.h>
#include <sys/queue.h>
#include <sys/types.h>

#include "aio_event.h"

struct event_base;
struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct nbd_snapshot;
struct nbd_resync;
struct nbd_block_release_notify;
struct nbd_view_io;

constexpr guint64 SECTOR_SIZE = 512;
constexpr gsize BLOCK_HASH_SIZE = 32;
constexpr gint MAX_LOCK_LIST_LEN = 128;
constexpr guint64 NBD_SEQ_FILE_SIZE = sizeof(guint64);
// fstatfs magic of XFS
constexpr long XFS_SUPER_MAGIC_NUMBER = 0x58465342;
// fstatfs magic of ext4 (and of ext2 and ext3, which the ext4 driver mounts as well)
constexpr long EXT4_SUPER_MAGIC_NUMBER = 0xEF53;
// extent-size hint given to a data file on XFS, so the sparse file grows in large extents
constexpr gint NBD_XFS_EXTENT_HINT = 262144;

// Memory that the buffers of a caller's requests hold, in bytes: the caller counts its own
// buffers in it, and the storage engine its copy-on-write buffers while they exist, so that
// the caller's throttling sees them. An account may count inside a wider one (a session's
// inside its worker's): what it takes and gives back is taken and given back there too.
// Copy-on-write buffers count by a rule of their own: the caller may take room for them
// ahead, with the writes that may make them (the buffers of a write never outlive it), and
// of the buffers held and that room the account counts the larger, so buffers inside the
// room add nothing and buffers past it still count. Every change goes through
// nbd_memory_take, nbd_memory_give and nbd_memory_copies. Event-loop thread.
struct nbd_memory_account {
    gint64 bytes;
    struct nbd_memory_account *within;  // the wider account, or NULL
    gint64 copies_held;                 // copy-on-write buffers the engine holds now
    gint64 copies_room;                 // room taken ahead for them
};

// A NULL account counts nothing.
inline void nbd_memory_take(struct nbd_memory_account *account, gsize bytes)
{
    for (; account != nullptr; account = account->within) {
        account->bytes += (gint64)bytes;
    }
}

inline void nbd_memory_give(struct nbd_memory_account *account, gsize bytes)
{
    for (; account != nullptr; account = account->within) {
        account->bytes -= (gint64)bytes;
    }
}

// Copy-on-write buffers held (the engine) and room for them (the caller) change by these.
inline void nbd_memory_copies(struct nbd_memory_account *account, gint64 held, gint64 room)
{
    if (account == nullptr) {
        return;
    }
    const gint64 before = MAX(account->copies_held, account->copies_room);
    account->copies_held += held;
    account->copies_room += room;
    const gint64 after = MAX(account->copies_held, account->copies_room);
    if (after > before) {
        nbd_memory_take(account, (gsize)(after - before));
    }
    else {
        nbd_memory_give(account, (gsize)(before - after));
    }
}

// One run of consecutive locked blocks.
struct blk_lock_list_t {
    guint64 blkaddr;
    guint blkcount;
};

TAILQ_HEAD(snapq, nbd_snapshot);
TAILQ_HEAD(rsyncq, nbd_resync);
TAILQ_HEAD(nbd_view_io_list, nbd_view_io);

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
    // compute_hash_on_resync, resync_hash_batch_size, resync_aio_maxreqs and
    // resync_aio_memlimit are changed by set_option on the event loop while mirror and work
    // threads read them: those stores and loads are atomic.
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
    // Jobs in rsyncs, changed with the list under rsync_mutex: the copy and flush threads
    // load it atomically instead of looking at the list without the mutex.
    guint rsync_count;
    // Jobs taken out of rsyncs and not released yet (a thread or a write still holds them),
    // under rsync_mutex; each one's release takes it out and signals rsync_cond. The storage
    // is closed only once it is empty: the jobs' threads read the bitmap and the data file.
    struct rsyncq rsyncs_releasing;
    GCond rsync_cond;
    // Their number, also loaded atomically: a start on the same device waits for them.
    guint rsync_releasing;
    GMutex rsync_mutex;
    gint lock_list_maxlen;
    gint lock_list_len;
    struct blk_lock_list_t *locked_block_list;
    GMutex wblk_mutex;
    // Threads waiting for a block sleep on wblk_cond; lock_waiters counts them, so that an
    // unlock wakes no one when nobody waits.
    GCond wblk_cond;
    guint lock_waiters;
    // Set by a failed nbd_storage_block_trylock_range_notify: the next unlock wakes the event
    // loop, which calls the release hook.
    gboolean lock_release_armed;
    struct nbd_block_release_notify *lock_release;
    // Client writes whose block range was taken while mirror jobs are active, in arrival
    // order (nbd_view.h): the release hook issues them.
    struct nbd_view_io_list range_waits;
    // Client writes in flight by epoch. A mirror job's start opens a new epoch; writes of
    // earlier epochs may have been issued without holding their block range, so the job's
    // copy waits until none of them is left (nbd_storage_writes_before_epoch).
    guint32 wr_epoch;
    guint32 wr_inflight_epoch;
    guint32 wr_inflight_before;
    // Client writes finished (completed or dropped), counted before their callbacks run.
    guint64 wr_finished;
    // Descriptors of the bitmap and the counter kept open for flushes, and whether writing
    // their pages back is all a flush needs of them (nbd_file_writeback_enough at open).
    gint map_flush_fd;
    gint seq_flush_fd;
    gboolean map_writeback;
    gboolean seq_writeback;
    // Writes into snapshots' data files completed so far (event loop), and how many of them
    // the last finished flush covered (stored by the flush thread): a flush syncs the
    // snapshots' files only when some were written since.
    guint64 snap_writes;
    guint64 snap_writes_flushed;
    // The store lock this storage holds (nbd_store_lock_try), -1 without one; released by
    // the hard close after everything else.
    gint lock_fd;
    // The data lock (nbd_store_data_lock_take), -1 without one; released with lock_fd.
    gint data_lock_fd;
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
    gboolean snap_failed; // a snapshot request: I/O on the snapshot's own files failed
    guint32 wr_epoch;     // storage->wr_epoch when a main-disk write was issued
    gboolean wr_counted;  // counted in the storage's writes in flight by epoch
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
// A chain of count blocks from block on (the same block of the disk and of its file), of type,
// len bytes at data, the first starting offset bytes into its block.
static inline struct nbd_chain_callback_data *
nbd_chain_record_new(struct nbd_callback_data *req, gint type, guint64 block, guint8 *data,
                     guint count, guint64 offset, guint64 len)
{
    auto *chain = g_slice_new0(struct nbd_chain_callback_data);
    chain->common = req;
    chain->type = type;
    chain->phys_blocknum = block;
    chain->logic_blocknum = block;
    chain->data = data;
    chain->chain_length = count;
    chain->offset = offset;
    chain->wr_len = len;
    return chain;
}
static inline void nbd_chain_record_free(struct nbd_chain_callback_data *chain)
{
    g_slice_free(struct nbd_chain_callback_data, chain);
}

GQuark nbd_error_quark(void);

constexpr gsize NBD_PATH_MAX = 4096;
// Data buffers for the store's files. 512 bytes would do for O_DIRECT, but ext4 runs a write
// into a hole (a block never written, or a snapshot's copy) from a buffer not aligned to its
// block synchronously, inside the submission and after every other write of the file.
constexpr gsize NBD_DATA_BUF_ALIGN = 4096;

// Bytes of a bitmap of nblocks bits.
static inline guint64 nbd_map_length(guint64 nblocks)
{
    return (nblocks + 7) / 8;
}

// Storage files and lifecycle

// The store lock: one process at a time opens, writes and closes a store (its data file,
// bitmap, counter, snapshots and catalogue), so that at a reload the worker being replaced
// and the new one never both write it. It is a flock on the store's bitmap NBD_STORE_MAP_FILE
// in the index directory, on a descriptor of its own, taken before anything of the store is
// opened, created, grown or repaired, and released by the close once all of it is closed; the
// kernel releases it when its holder dies. The bitmap carries it because it cannot be swapped
// without losing the store's bitmap, whereas removing or replacing any other file of the index
// directory changes nothing of the lock. Where there is no bitmap yet (a new store, a lost
// one) the lock makes it empty, and an empty bitmap counts as missing. For the lock the bitmap
// is opened for reading and writing (where flock is carried out as a POSIX lock, NFS, an
// exclusive lock needs a descriptor open for writing),
// never through a symbolic link, and only as a regular file of this process's user that
// neither group nor others may open, so that no other local user can hold it. The lock
// belongs to the descriptor's open file description, which is closed on exec, also where NFS
// carries it out on the server (its owner there is that description too): the storage's own
// opens and closes of the bitmap, through descriptors of other descriptions, leave it alone.
constexpr const gchar *NBD_STORE_MAP_FILE = "map";
// The paths of a store's files, named in this one place: the data file of a store whose
// storage path is a directory, the bitmap and the sector counter of its index directory.
void nbd_store_data_path(const gchar *storage_path, gchar *buf, gsize size);
void nbd_store_map_path(const gchar *index_path, gchar *buf, gsize size);
void nbd_store_seq_path(const gchar *index_path, gchar *buf, gsize size);
// The files that hold a disk's contents (the data file, a snapshot's) are made mode 0600, as the
// bitmap. One made beforehand that others may read (S_IROTH) keeps its mode, which is its
// owner's choice; this warns of it, naming the path, the mode and whose contents (whose: "the
// disk", "the snapshot") any local user can read.
void nbd_note_readable_data(gint fd, const gchar *path, const gchar *whose);
enum nbd_store_lock_state {
    NBD_STORE_LOCK_TAKEN,   // *fd holds the lock
    NBD_STORE_LOCK_BUSY,    // another process holds it: try again later
    NBD_STORE_LOCK_NONE,    // the file system has no locks (warned): *fd is -1, go on without
    NBD_STORE_LOCK_FAILED,  // the index directory or the bitmap cannot be made or opened, or
                            // the bitmap is not a regular file of this user: *err is set
};
// The lock's carrier opened for the lock, -1 with *err set when it cannot be: the index
// directory and an empty bitmap are made where missing, and the bitmap's rights of group and
// others are taken away (logged). Nothing is locked.
gint nbd_store_lock_open(const gchar *index_path, GError **err);
// The open and one attempt at the lock at once, never waiting, for an open of the store by a
// process on its own (nbd_init_storage, tools, tests): *fd holds the lock when TAKEN, and is
// -1 otherwise; NONE is warned, naming the bitmap. A worker of the daemon takes the lock
// through its supervisor instead (nbd_owner.cc) and opens the store with
// nbd_init_storage_locked.
enum nbd_store_lock_state nbd_store_lock_try(const gchar *index_path, gint *fd, GError **err);

// The store's data lock: one process at a time writes the store's data, whatever the paths
// that reach it. For a data file it is a flock on the open file (any spelling, symbolic or
// hard link, reaches the same inode and so the same lock); for a block device it is the
// exclusive open, which the kernel also refuses while a file system is mounted on the device
// or another program holds it so. Taken after the store lock and before anything of the data
// is written.
//
// The data opened for its lock, -1 with *err set when it cannot be: the block device that the
// storage path names, or the data file of a storage directory (made where missing). A data
// file missing where a new store is not to be made (beside a bitmap or a counter) is refused,
// as the open of the store refuses it; where it is, the file is made empty, mode 0600, which
// the open of the store counts as no data. *st is the opened file's. Nothing is locked.
gint nbd_store_data_lock_open(const gchar *path, const gchar *index_path, struct stat *st,
                              GError **err);
// One attempt at the data lock on *fd (from nbd_store_data_lock_open), never waiting: a flock
// on a data file; for a block device an exclusive open of it, which then replaces *fd. BUSY
// with errno EWOULDBLOCK (a data file's lock) or EBUSY (a device held exclusively or
// mounted); NONE (errno set) where the file system has no locks.
enum nbd_store_lock_state nbd_store_data_lock_take(gint *fd, const gchar *path);

// Opens the store, creating its directories and files when needed: where none of the data
// file, map and seq exists (also in directories made in advance) a new store is made; beside
// an existing data file or device a lost map or seq is made anew; a data file missing beside
// its map or seq is refused, naming it; an empty map counts as missing throughout (the lock
// leaves one where there was none). flags: open flags of the data file (O_RDWR is added).
// pool NULL: the storage owns a pool of its own. The store lock is held from before the open
// until the close: nbd_init_storage waits for it (blocking) while another open of the store
// holds it, 30 s at most, then fails naming the store; nbd_init_storage_locked takes a lock_fd
// that holds the lock on the file nbd_store_lock_open opened (-1 where the file system has no
// locks), which it owns from then on, also when it fails; the map it opens must be the file
// that lock_fd holds. Likewise for the data lock: nbd_init_storage takes it, waiting as for
// the store lock, and nbd_init_storage_locked takes data_lock_fd (-1: none), the data file or
// device it opens must be that descriptor's, and it is closed last, with the store lock.
struct nbd_storage *nbd_init_storage(const gchar *path, const gchar *index_path,
                                     const gchar *dedup_path, guint64 size, guint64 blocksize,
                                     guint64 extentsize, guint64 snap_limit, gint flags,
                                     memory_pool_t *pool, struct event_base *base, GError **err);
struct nbd_storage *nbd_init_storage_locked(const gchar *path, const gchar *index_path,
                                            const gchar *dedup_path, guint64 size,
                                            guint64 blocksize, guint64 extentsize,
                                            guint64 snap_limit, gint flags, memory_pool_t *pool,
                                            struct event_base *base, gint lock_fd,
                                            gint data_lock_fd, GError **err);
// Closes now, or once the requests in flight have completed (their callbacks are not made).
// reason: why it closes, as the caller knows it ("the worker ends at a reload"), for the lines
// of the mirror jobs the close ends; NULL when there is nothing to say.
void nbd_close_storage(struct nbd_storage *storage, const gchar *reason);
void nbd_close_storage_hard(struct nbd_storage *storage, const gchar *reason);
// Data, bitmap and counter are durable when it returns 0; a negative errno tells what failed.
// fsync and syncfs: also what the close and a flush without its thread use.
gint nbd_flush_storage(struct nbd_storage *storage);
// The same flush split for a thread of its own, with as few device cache flushes as
// durability allows. nbd_storage_flush_files (event loop) takes descriptors of the store's
// files: the data file, the bitmap and the counter, and the data and bitmap files of every
// open snapshot (left out while no snapshot was written since the last flush finished).
// nbd_storage_flush_run (any thread, while the storage is open) makes those files and the
// slaves of the mirror jobs durable, closes the descriptors and frees the array; 0 or the
// first negative errno of the main disk's files. Only the store's own files are flushed, so
// dirty data of unrelated files on the same file system does not make the flush wait for it.
// A snapshot's file that cannot be made durable fails only that snapshot: its identity goes
// into failed (when given), and nbd_storage_flush_failed (event loop, afterwards) marks the
// open snapshot it belongs to corrupted.
struct nbd_flush_file {
    gint fd;
    gboolean snapshot;    // one of a snapshot's files, else the main disk's
    gboolean writeback;   // writing its pages back in place is all it needs (no metadata)
    guint64 snap_writes;  // the storage's snap_writes when it was taken
};
struct nbd_file_id {
    dev_t dev;
    ino_t ino;
};
GArray *nbd_storage_flush_files(struct nbd_storage *storage);   // of nbd_flush_file
gint nbd_storage_flush_run(struct nbd_storage *storage, GArray *files, GArray *failed);
void nbd_storage_flush_failed(struct nbd_storage *storage, const GArray *failed);

// Sets in map (len bytes) the bit of every block that the file fd holds data in, as its file
// system tells: by its extent map (FIEMAP: ext4, XFS, btrfs and most others), where an
// unwritten (preallocated) extent holds no data, else by its data ranges (SEEK_DATA,
// SEEK_HOLE), which some file systems give a preallocated range as data. A bit is never
// cleared, and bits stay as they are where nothing tells (a block device, a file system with
// neither, logged). Returns how many bits it set, synced when any. occupied, when given, grows
// by the bytes of the file's extents, preallocated ones included (by its data ranges: their
// bytes, at most those allocated; where nothing tells: the bytes allocated to it). Bounded
// for a fragmented file of a large disk: thousands of extents per call, whole words of the map.
guint64 check_file_bmap(gint fd, guint8 *map, guint64 len, guint64 blocksize, guint64 *occupied);

// Whether writing back a file's dirty pages in place (sync_file_range) changes none of its
// metadata, so that the cache flush of an fdatasync of another file on the same device makes
// them durable: a regular file on ext4 (its data not journalled) or XFS (not realtime) whose
// every byte lies in an allocated, written extent of its own (no hole, no unwritten, delayed,
// shared or inline extent). Checked once, when the file is opened: the store's fixed-size
// index files keep their blocks for good, as long as nothing else cuts or clones them.
gboolean nbd_file_writeback_enough(gint fd);

// Makes the store's missing files: the data file (never cut), the bitmap where it is empty
// (one with bits is kept) and the sector counter. The bitmap is written through a descriptor
// of the file the store lock holds, checked as such.
gboolean nbd_create_storage(struct nbd_storage *storage, GError **err);
// Writes a rebuilt bitmap (the blocks the data file holds data in, as check_file_bmap tells;
// where nothing tells, every block from there on counts as written) into storage->map_fd,
// the empty bitmap that the open has checked to be the one the store lock holds; FALSE with
// errno set, logged.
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
                                 GArray *piov, struct nbd_memory_account *mem_used);
gboolean nbd_read_storage_block(struct nbd_storage *storage, guint64 blocknum, guint8 *data,
                                guint64 len, guint64 offset, nbd_read_cb cb, gpointer user_data,
                                GArray *piov);
void nbd_aio_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean flags);
void nbd_aio_read_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean flags);
gboolean nbd_finalize_write_chain(struct nbd_chain_callback_data *chain, guint64 *remain,
                                  GArray *piov, struct nbd_memory_account *mem_used);
gboolean nbd_finalize_read_chain(struct nbd_chain_callback_data *chain, guint64 *remain,
                                 GArray *piov);
// Steps shared by the main disk's and the snapshots' reads and writes: whether the range lies
// inside the disk; a request record for it (no blocks done yet); and, after a completion,
// the close of a closing storage once nothing is in flight (TRUE when it closed: nothing of
// it may be touched any more).
gboolean nbd_request_inside_disk(const struct nbd_storage *storage, guint64 blocknum, guint64 len,
                                 guint64 offset);
struct nbd_callback_data *nbd_storage_request_new(struct nbd_storage *storage, guint8 *data,
                                                  guint64 len, guint64 offset, gpointer user_data);
gboolean nbd_storage_finish_close_if_idle(struct nbd_storage *storage);
// The one countdown of every request's chains, main disk and snapshots, reads and writes:
// a chain that is done (res 0 or a negative errno; in_snapshot_file: res is of a snapshot's
// own file) leaves req_inflight, its failure is kept in its request, and it is freed. TRUE for
// the request's last chain: the caller then ends the request with nbd_request_finish.
gboolean nbd_request_chain_done(struct nbd_chain_callback_data *chain, gint res,
                                gboolean in_snapshot_file);
// What a finished request reports: the last failure of the main data file, else
// NBD_SNAPSHOT_FAULT when a snapshot's own file failed, else ok.
gint nbd_request_result(const struct nbd_callback_data *req, gint ok);
// Ends a request: a main-disk write leaves its epoch, the callback gets res (none while the
// storage is closing), and the record is freed with its reference on its snapshot.
void nbd_request_finish(struct nbd_callback_data *req, gint res, gboolean flags);
void nbd_calculate_data_hash(const guint8 *data, gsize len, guint8 *dst, gsize *hlen);
guint64 nbd_find_free_block(struct nbd_storage *storage, guint64 logic_block);
gint nbd_trim_storage_block(struct nbd_storage *storage, guint64 blkaddr, guint64 blksize);

// Write epochs (event-loop thread): a new epoch begins; writes of earlier epochs that are still
// in flight (read from any thread).
void nbd_storage_write_epoch_start(struct nbd_storage *storage);
guint32 nbd_storage_writes_before_epoch(struct nbd_storage *storage);
// Client writes finished so far (read from any thread). A write that holds a block in the
// lock list finishes before it gives the block back: a reader holding the block that sees
// the count unchanged since it read the block knows no write has changed it meanwhile.
guint64 nbd_storage_writes_finished(struct nbd_storage *storage);
// A request's last completion (or its drop), after its bits are set: it leaves its epoch.
void nbd_storage_write_finished(struct nbd_storage *storage, struct nbd_callback_data *req);

// Block lock list: exclusive locks on blocks, shared by the event loop and mirror threads.
// Not re-entrant; a caller never waits for a block while it holds another one. The waiting
// calls sleep until an unlock wakes them; the event loop must never wait (a lock it waits for
// may be released only by a completion it would have to run): it uses the try forms, and
// nbd_storage_block_trylock_range_notify to be told, through the release hook, when to retry.

void nbd_storage_block_lock_init(struct nbd_storage *storage);
void nbd_storage_block_lock_cleanup(struct nbd_storage *storage);
void nbd_storage_block_lock(struct nbd_storage *storage, guint64 blkno);
void nbd_storage_block_unlock(struct nbd_storage *storage, guint64 blkno);
void nbd_storage_block_lock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount);
void nbd_storage_block_unlock_range(struct nbd_storage *storage, guint64 blkno, guint blkcount);
gboolean nbd_storage_block_trylock(struct nbd_storage *storage, guint64 blkno);
gboolean nbd_storage_block_trylock_range(struct nbd_storage *storage, guint64 blkno,
                                         guint blkcount);
// Waits for the block like nbd_storage_block_lock, but gives up with FALSE as soon as
// stop(ud) returns TRUE; stop is tested at least every 10 ms.
gboolean nbd_storage_block_lock_unless(struct nbd_storage *storage, guint64 blkno,
                                       gboolean (*stop)(gpointer ud), gpointer ud);

// Called on the event-loop thread after an unlock that followed a failed
// nbd_storage_block_trylock_range_notify: some range was released, retry what waits. One call
// may stand for several unlocks.
typedef void (*nbd_block_release_cb)(struct nbd_storage *storage, gpointer ud);
// Installs the hook (NULL removes it); FALSE when the wake-up descriptor cannot be created.
gboolean nbd_storage_block_set_release_hook(struct nbd_storage *storage, nbd_block_release_cb cb,
                                            gpointer ud);
// One attempt like nbd_storage_block_trylock_range; when the range is taken, the release hook
// is called once after the next unlock of any block (arming and the attempt are one step, so
// no unlock between them is missed).
gboolean nbd_storage_block_trylock_range_notify(struct nbd_storage *storage, guint64 blkno,
                                                guint blkcount);

#endif
