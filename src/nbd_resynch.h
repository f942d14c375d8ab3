// Mirroring of the storage onto slave block devices: slave devices and feature negotiation,
// slave writes and the mirroring of client writes, resync jobs (background copy with hash
// comparison, check), the control commands that manage jobs, and the time functions of their
// statistics.
//
// Client writes are mirrored by the storage engine's write path (nbd_view.h), which takes a
// write's block range before issuing it, mirrors it after its submission and releases the
// range only after both its completion and the mirroring: a slave never keeps older data than
// the master.
// A job counts as active from its start command on, before its thread has read any block;
// the copy first waits until every write issued before the start command has completed.
// Writes of one slave block reach the slave in the order they were issued; the copy raises
// doneblkptr before it releases a block, so a client write that finds the block passed is
// mirrored; a remote copy does not trust a cached batch reply for a block that a mirrored write
// reached ahead of the copy.
#ifndef KELVOR_NBD_RESYNCH_H
#define KELVOR_NBD_RESYNCH_H

#include <glib.h>
#include <sys/queue.h>
#include <sys/time.h>

#include <atomic>
#include <unordered_map>
#include <vector>

#include "nbd_peer_records.h"
#include "nbd_storage.h"

/* Records */

enum nbd_resync_return_t {
    ROP_OK = 1,           // copy finished
    ROP_IN_PROGRESS = 2,  // copy running
    ROP_STOPPED = 3,      // the break flag was already raised when the thread started
    ROP_ABORTED = 4,      // slave lacks a feature, or broken during the copy
    ROP_FAIL = 5,         // an operation failed
};

enum block_match_t {
    MATCH = 1,
    MISMATCH = 2,
    FAIL_MATCH = 3,  // a hash is missing: no comparison possible
};

enum nbd_resync_status_ret_t {
    STATUS_OK_COMPLETE = 1,
    STATUS_OK_SYNCING = 2,
    STATUS_ABORTED = 3,
    STATUS_FAIL = 4,
};

enum nbd_resync_break_ret_t {
    BREAK_OK_COMPLETE = 1,
    BREAK_OK_PARTIAL = 2,
    BREAK_FAIL = 3,
};

enum nbd_resync_check_ret_t {
    CHECK_OK = 1,
    CHECK_FAIL = 2,
};

enum time_unit_t {
    USECS = 1,
    MSECS = 2,
};

// The state of one block on the master or on the slave.
typedef struct nbd_blkinfo_s {
    guint64 baddr;
    guint64 phys_baddr;  // block in the data file; 0 for a slave block
    uint32_t bsize;
    uint32_t hash_len;
    uint8_t bvalid;      // the block has been written
    GChecksumType hash_type;
    guint8 bhash[BLOCK_HASH_SIZE];  // all zero when not computed
} nbd_blkinfo_t;

// One slave write of a job (allocated with new when asynchronous). Asynchronous writes are in
// the job's aio_wreqs from their issue to their completion; a write that must wait for an
// earlier write of one of its blocks is there too, and is submitted when those are done.
typedef struct nbd_async_blkio_s {
    struct nbd_resync *rsync;
    guint64 blkaddr;
    guint64 buflen;
    guint64 offset;      // byte offset inside the first block
    guint bsize;
    guint is_fgio;       // 1: mirrored client write, 0: block of the background copy
    gpointer databuf;    // own buffer, NBD_DATA_BUF_ALIGN aligned
    guint8 *bufpos;
    struct timeval start_time;
    TAILQ_ENTRY(nbd_async_blkio_s) link;
    // Ordering: earlier writes of its blocks still to complete, and the writes waiting for it.
    guint deps;
    std::vector<struct nbd_async_blkio_s *> waiters;
} nbd_async_blkio_t;

TAILQ_HEAD(nbd_aio_wreqq, nbd_async_blkio_s);

// One mirror job (allocated with new). The flags and counters are shared by the job's thread and the event loop.
struct nbd_resync {
    gchar *sdevname;
    guint64 sdevsize;
    guint64 sdevsizeblks;
    guint64 mdevsizeblks;
    gint sdevfd;
    guint sdevsecsize;
    guint blocksize;
    std::atomic<guint64> doneblkptr;  // highest block the copy has finished
    std::atomic<guint> errors;
    std::atomic<guint> pending_bg_io;
    std::atomic<guint8> in_progress;
    std::atomic<guint8> break_flag;
    std::atomic<guint8> done_flag;
    std::atomic<guint8> bhash_valid;
    // Set before break_flag when the storage's close ends the job, not a break command: why
    // the storage closes, as its caller said (a copy of its own, freed with the job).
    std::atomic<gchar *> close_reason;
    struct nbd_storage *storage;
    gboolean is_local;
    gboolean async_wrio;
    gboolean trim_slave_blocks;
    GMutex slave_nbd_mutex;
    GThreadPool *thread_pool;
    struct nbd_aio_wreqq aio_wreqs;
    struct timeval start_time;
    guint64 start_wr_bg_bytes, start_wr_bg_lat_us, start_wr_fg_bytes, start_wr_fg_lat_us;
    guint64 start_hash_bytes, start_hash_lat_us, start_throttle_bg_us;
    guint start_wr_bg_reqs, start_wr_fg_reqs, start_hash_reqs;
    struct timeval status_time;
    guint64 status_wr_bg_bytes, status_wr_bg_lat_us, status_wr_fg_bytes, status_wr_fg_lat_us;
    guint64 status_hash_bytes, status_hash_lat_us;
    guint status_wr_bg_reqs, status_wr_fg_reqs, status_hash_reqs;
    std::atomic<gint> retval;  // nbd_resync_return_t, 0 before the thread starts
    nbd_query_blkhash_t nqb;
    nbd_query_blkhashbat_t nqbb;
    nbd_server_features_t ftset;
    TAILQ_ENTRY(nbd_resync) link;

    // Lifetime: the storage's list, the thread's task and every asynchronous write in
    // aio_wreqs hold a reference; the last one to go closes the slave and frees the job.
    std::atomic<gint> refs;
    gboolean in_list;  // in the storage's rsyncs (rsync_mutex)
    gboolean releasing;  // in the storage's rsyncs_releasing (rsync_mutex)
    // Set under slave_nbd_mutex when the storage's close gave up waiting for the job's writes
    // (a slave that does not answer) and closed without it: completions that come later touch
    // nothing of the storage, and the last one gives back the AIO context it left behind.
    // The release of a job that is not detached takes it out of rsyncs_releasing.
    gboolean storage_closed;
    struct aio_context *aio;
    // The task pushed to the pool and not yet finished; signalled on thr_cond.
    GMutex thr_mutex;
    GCond thr_cond;
    gboolean thr_active;
    // Asynchronous writes: the last write in aio_wreqs of each block; io_cond is signalled
    // (with slave_nbd_mutex) when pending_bg_io drops to 0 and at a break.
    std::unordered_map<guint64, nbd_async_blkio_t *> wr_tail;
    GCond io_cond;
    // Highest block reached by a mirrored write beyond doneblkptr (valid when fg_ahead is
    // set): a cached batch reply about such a block may be older than the slave's data.
    std::atomic<guint64> fg_ahead_hi;
    std::atomic<guint8> fg_ahead;
};

/* Slave devices and feature negotiation */

// The private ioctls of the NBD client driver (type 0xab, read and write).
constexpr gulong NBD_QUERY_HASH = 0xc040ab0c;
constexpr gulong NBD_SERVER_CMD = 0xc084ab0e;
constexpr gulong NBD_QUERY_HASHB = 0xc820ab0f;

// Every ioctl on a slave device goes through here, and a flush's fsync of a slave; tests
// replace them to play the driver or a slave that does not answer.
struct kelvor_resync_syscalls {
    gint (*ioctl)(gint fd, gulong request, gpointer arg);
    gint (*fsync)(gint fd);
};
extern struct kelvor_resync_syscalls kelvor_resync_sys;
gint kelvor_sys_resync_ioctl(gint fd, gulong request, gpointer arg);
gint kelvor_sys_resync_fsync(gint fd);

gboolean check_resync_blockdev_exists(const gchar *pathname);
// G_MAXUINT64 on failure or for a size of 0.
guint64 nbd_dev_get_size(gint devfd);
// G_MAXUINT on failure, for 0 or a size that is not a multiple of 512.
guint nbd_dev_get_sector_size(gint devfd);
// 0 with the reply in the record, or a negative value; a reply that fails its checks (one of
// them: it names the block that was asked for) leaves the record holding the request alone.
gint nbd_query_hash_ioctl(gint devfd, guint64 blkaddr, gint blksize, guint16 blkcount,
                          nbd_query_blkhash_t *nqb);
gint nbd_query_hashbat_ioctl(gint devfd, guint64 blkaddr, gint blksize, guint16 blkcount,
                             nbd_query_blkhashbat_t *nqbb);
gint nbd_server_cmd_ioctl(gint devfd, const gchar *cmdstr, guint *connected, guint *err_code,
                          gchar *response, guint response_maxlen);
gboolean nbd_query_server_features(gint sdevfd, nbd_server_features_t *ftset);
gboolean parse_save_remote_feature_set(const gchar *featstr, nbd_server_features_t *out_ftset,
                                       gint ftset_maxlen, guint ftset_uuid_len);
const gchar *get_feature_local_description(const gchar *ftid);
gboolean get_feature_local_sizes(const gchar *ftid, guint *loc_req_mesg_size,
                                 guint *loc_rep_mesg_size);
gboolean is_feature_supported(const nbd_server_features_t *ftset, const gchar *ftid,
                              guint *loc_req_mesg_size, guint *loc_rep_mesg_size,
                              guint *rem_req_mesg_size, guint *rem_rep_mesg_size);
// req_ft: ftlen ids of three bytes (two letters and a NUL).
gboolean slave_has_required_features(const nbd_server_features_t *ftset, const gchar req_ft[][3],
                                     gint ftlen);
gboolean resync_get_slave_block_info(struct nbd_storage *storage, struct nbd_resync *rsync,
                                     guint64 blkaddr, nbd_blkinfo_t *blkinfo);
gboolean resync_get_slave_block_info_batch(struct nbd_storage *storage, struct nbd_resync *rsync,
                                           guint64 blkaddr, guint blkcount,
                                           nbd_blkinfo_t *blkinfo);

/* Slave writes and mirroring of client writes */

// Writes size bytes at block blocknum plus offset. A local job's slave takes whole sectors
// only: a write that starts or ends inside one is merged into the slave's sectors around it,
// within the write's blocks. Asynchronous jobs: abio describes the same write with its own
// buffer and belongs to the job from this call on, also when it fails (TRUE: it is in flight
// or waits for an earlier write of its blocks).
gboolean nbd_resync_write_block(struct nbd_resync *rsync, guint64 blocknum, guint64 offset,
                                guint8 *data, guint64 size, nbd_async_blkio_t *abio);
void nbd_resync_aio_write_cb(gint fd, gint res, guint64 len, gpointer data, gpointer ud,
                             gboolean flags);
// Mirrors one client write to every active job that has passed its first block; FALSE when a
// job failed (the others still got the write).
gboolean nbd_resync_write_to_active_slaves(struct nbd_storage *storage, guint64 blocknum,
                                           guint8 *data, guint64 size, guint64 offset);
void nbd_resync_fail_all_active_slaves(struct nbd_storage *storage);
// The statistics a request of a job counts in.
enum class resync_stat { bg_write, fg_write, hash };
// Adds one request of bytes, started at since, to the job's start and status statistics. With
// slave_nbd_mutex.
void nbd_resync_count_request(struct nbd_resync *rsync, resync_stat kind,
                              const struct timeval *since, guint64 bytes);
// Jobs that client writes must be locked for and mirrored to: from the start command until
// the job is broken, stopped, aborted or failed.
guint nbd_resync_active_count(struct nbd_storage *storage);
gboolean nbd_resync_should_enable_throttling(struct nbd_storage *storage);
gboolean nbd_resync_should_disable_throttling(struct nbd_storage *storage);

// Fsyncs every job's slave (the storage's flush); a slave that fails it fails its job.
void nbd_resync_sync_slaves(struct nbd_storage *storage);
// Closes every job of a closing storage, listed or already closed: raises their break flags
// and takes them out of the list. When no client request is in flight (else the last of those
// closes the storage from its completion and calls this again), it returns only once every
// job is released: it waits for their threads (which need nothing of the event loop once
// broken) and collects the completions of their writes still in flight, for a few seconds at
// most; a job whose writes are still in flight after that is detached from the storage and
// freed by their last completion. Event-loop thread.
// reason: why the storage closes, for the lines of the jobs it ends (NULL: not said).
void nbd_resync_close_all(struct nbd_storage *storage, const gchar *reason);

/* Resync jobs */

// FALSE only when a requested hash could not be computed. rsync is not used.
gboolean nbd_get_master_block_info(struct nbd_storage *storage, struct nbd_resync *rsync,
                                   guint64 blkaddr, gboolean need_hash, nbd_blkinfo_t *blkinfo);
// The same for count consecutive blocks from blkaddr into blkinfo[0..count-1], with the
// hashes: each run of valid blocks is read with one request (a batch of single-block reads
// costs several times as much), then every block is hashed on its own.
gboolean nbd_get_master_block_info_range(struct nbd_storage *storage, guint64 blkaddr,
                                         guint count, nbd_blkinfo_t *blkinfo);
block_match_t block_hash_match(GChecksumType hash_type, gint hash_len, const guint8 *hash1,
                               const guint8 *hash2);
gboolean block_hash_not_zero(const guint8 *hash, gint hash_len);
gboolean read_block_fd(gint devfd, guint8 *data, guint64 bsize, guint64 boff);
// With abio's block locked; the block is released once the slave write is done or issued,
// and stays locked after a failure. Asynchronous jobs own abio from here on.
gboolean nbd_sync_storage_block(struct nbd_storage *storage, nbd_async_blkio_t *abio,
                                gboolean *is_async);
void nbd_resync_slave_start(gpointer data, gpointer user_data);
void nbd_remote_resync_slave_start(gpointer data, gpointer user_data);
gboolean nbd_resync_slave_check(struct nbd_storage *storage, struct nbd_resync *rsync);
void init_rsync_start_counters(struct nbd_resync *rsync);
void reset_rsync_status_counters(struct nbd_resync *rsync);
struct nbd_resync *nbd_resync_lookup_by_slave(struct nbd_storage *storage, const gchar *devname);
// The caller holds rsync_mutex. Moves a listed job to the storage's rsyncs_releasing; the
// caller then drops the list's reference with nbd_resync_unref, without the mutex. The job is
// freed when its thread and its asynchronous writes are done too.
void nbd_close_resync(struct nbd_storage *storage, struct nbd_resync *rsync);
void print_hash_info(const guint8 *data_hash, gint hash_len);

// Drops one reference (see nbd_resync.refs).
void nbd_resync_unref(struct nbd_resync *rsync);
// Raises the break flag and wakes the job's thread where it waits for its writes.
void nbd_resync_raise_break(struct nbd_resync *rsync);
// Waits while the job's task runs, a second per wait; from the seventh wait on each logs
// waiting_msg ("%d" waits, "%s" device); after max_waits (0: no limit) logs abort_msg and
// gives up. A broken job's thread needs nothing of the event loop, so the event loop may wait.
void nbd_resync_wait_thread(struct nbd_resync *rsync, gint max_waits, const gchar *waiting_msg,
                            const gchar *abort_msg);

// Figures of one statistics interval of ms milliseconds, each triple in the order background
// writes, foreground writes, hash queries: seconds (-1 when not above 0), KiB, requests per
// second, average latency in ms, MiB per second.
struct nbd_resync_rates {
    gdouble t;
    gint64 vol[3];
    gdouble rqps[3];
    gdouble lat[3];
    gdouble xput[3];
};
nbd_resync_rates nbd_resync_interval_rates(gint64 ms, const guint64 bytes[3],
                                            const guint64 lat_us[3], const guint reqs[3]);

/* Resync commands (event-loop thread) */

gboolean nbd_storage_resync_cmd_start(struct nbd_storage *storage, const gchar *devname,
                                      gboolean islocal, gboolean trim_slave_blocks);
nbd_resync_status_ret_t nbd_storage_resync_cmd_status(struct nbd_storage *storage,
                                                      const gchar *devname, gint *progress,
                                                      gchar *stat_info, gint si_size);
nbd_resync_break_ret_t nbd_storage_resync_cmd_break(struct nbd_storage *storage,
                                                    const gchar *devname);
nbd_resync_check_ret_t nbd_storage_resync_cmd_check(struct nbd_storage *storage,
                                                    const gchar *devname);
gboolean nbd_storage_remote_sync_cmd_start(struct nbd_storage *storage, const gchar *devname,
                                           const gchar *arg2);
nbd_resync_status_ret_t nbd_storage_remote_sync_cmd_status(struct nbd_storage *storage,
                                                           const gchar *devname,
                                                           const gchar *arg2, gint *progress,
                                                           gchar *stat_info, gint si_size);
nbd_resync_break_ret_t nbd_storage_remote_sync_cmd_break(struct nbd_storage *storage,
                                                         const gchar *devname, const gchar *arg2);
nbd_resync_check_ret_t nbd_storage_remote_sync_cmd_check(struct nbd_storage *storage,
                                                         const gchar *devname, const gchar *arg2);

/* Time functions */

gint check_clock_resolution_ns(void);
guint64 timeval_to_usec(const struct timeval *tv);
guint64 timeval_to_msec(const struct timeval *tv);
gboolean get_current_time_val(struct timeval *tv);
guint64 get_current_time_us(void);
guint64 get_current_time_ms(void);
gint64 timeval_diff(const struct timeval *tv_begin, const struct timeval *tv_end, time_unit_t tu);
gint64 timeval_diff_now(const struct timeval *tv_begin, time_unit_t tu);

#endif
