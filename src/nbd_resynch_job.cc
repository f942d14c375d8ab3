// Resync jobs: the master's block info, the background copy of local and remote jobs, the
// check of a finished copy, and the jobs' lookup, closing and release.
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "logger.h"
#include "nbd_resynch.h"
#include "util.h"

namespace {

constexpr gint SHORT_IO_CALLS = 33;
constexpr gulong SHORT_READ_SLEEP_US = 100;
constexpr gint THROTTLE_SLEEPS = 200;
constexpr gulong THROTTLE_SLEEP_US = 50;
constexpr gint PENDING_WAIT_WARN = 7;
constexpr gint PENDING_WAIT_MAX = 181;
constexpr gint BREAK_WAIT_WARN = 7;
constexpr gulong EPOCH_WAIT_US = 1000;
constexpr guint HASH_BATCH_MAX = NBD_QHASHB_MAX_BLOCKS;
// How long a closing storage collects its jobs' slave writes: a slave that does not answer
// cannot hold the worker's exit.
constexpr gint64 CLOSE_WRITES_WAIT_US = 5 * G_USEC_PER_SEC;
constexpr gulong CLOSE_WRITES_POLL_US = 1000;

// Stands for the absence of a hash.
const guint8 zero_hash[BLOCK_HASH_SIZE] = {};

const gchar local_required[][3] = {"HA"};
const gchar remote_required[][3] = {"HB", "AH", "RA"};

gboolean break_raised(gpointer ud)
{
    return static_cast<struct nbd_resync *>(ud)->break_flag != 0;
}

// The event loop sets bits while the job's thread reads them; a bit is never cleared.
gboolean block_written(struct nbd_storage *storage, guint64 b)
{
    const guint8 byte = __atomic_load_n(&storage->map_mem[b / 8], __ATOMIC_ACQUIRE);
    return (byte >> (b % 8)) & 1;
}

guint8 *aligned_block(gsize len)
{
    void *p = nullptr;
    return posix_memalign(&p, NBD_DATA_BUF_ALIGN, len) == 0 ? static_cast<guint8 *>(p) : nullptr;
}

// Reads count blocks from first into buf with one request and hashes each into hashes.
gboolean read_and_hash(struct nbd_storage *storage, guint64 first, guint64 count, guint8 *buf,
                       guint8 (*hashes)[BLOCK_HASH_SIZE])
{
    const gsize bs = storage->blocksize;
    if (!read_block_fd(storage->data_fd, buf, count * bs, first * bs)) {
        return FALSE;
    }
    for (guint64 i = 0; i < count; i++) {
        gsize hlen = BLOCK_HASH_SIZE;
        nbd_calculate_data_hash(buf + i * bs, bs, hashes[i], &hlen);
    }
    return TRUE;
}

// Runs read_and_hash for a remote copy on a thread of its own, so that the master's read and
// hashing of a batch overlap the slave's answer about the same blocks (each takes about as
// long as the other). It touches nothing of the job; it is joined before the copy returns.
class batch_reader {
  public:
    batch_reader() = default;
    batch_reader(const batch_reader &) = delete;
    batch_reader &operator=(const batch_reader &) = delete;
    ~batch_reader()
    {
        if (thread_.joinable()) {
            {
                std::lock_guard<std::mutex> g(m_);
                quit_ = true;
            }
            cv_.notify_all();
            thread_.join();
        }
    }

    void start(struct nbd_storage *storage, guint64 first, guint64 count, guint8 *buf,
               guint8 (*hashes)[BLOCK_HASH_SIZE])
    {
        g_assert(!busy_);
        busy_ = true;
        if (!thread_.joinable() && !inline_) {
            try {
                thread_ = std::thread([this] { run(); });
            } catch (const std::system_error &) {
                msg_warn("cannot start the batch reader thread: master blocks are read inline");
                inline_ = true;
            }
        }
        if (inline_) {
            ok_ = read_and_hash(storage, first, count, buf, hashes);
            done_ = true;
            return;
        }
        {
            std::lock_guard<std::mutex> g(m_);
            task_ = {storage, first, count, buf, hashes};
            done_ = false;
            pending_ = true;
        }
        cv_.notify_all();
    }

    // Waits for the batch started last: TRUE when it was read and hashed.
    gboolean wait()
    {
        g_assert(busy_);
        busy_ = false;
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return done_; });
        return ok_;
    }

  private:
    struct task {
        struct nbd_storage *storage;
        guint64 first, count;
        guint8 *buf;
        guint8 (*hashes)[BLOCK_HASH_SIZE];
    };

    void run()
    {
        std::unique_lock<std::mutex> g(m_);
        for (;;) {
            cv_.wait(g, [this] { return pending_ || quit_; });
            if (quit_) {
                return;
            }
            pending_ = false;
            const task t = task_;
            g.unlock();
            const gboolean ok = read_and_hash(t.storage, t.first, t.count, t.buf, t.hashes);
            g.lock();
            ok_ = ok;
            done_ = true;
            cv_.notify_all();
        }
    }

    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    task task_ {};
    bool pending_ = false;
    bool done_ = false;
    bool quit_ = false;
    bool busy_ = false;    // started and not waited for (the job's thread only)
    bool inline_ = false;  // no thread: start does the work
    gboolean ok_ = FALSE;
};

// The master blocks of a remote copy's batch and their hashes, read and hashed in one go
// while the slave is asked for its hashes of the same blocks. A block is taken from here,
// with the block held, only when no client write has finished since the read began: a write
// holds its blocks until it has finished, so none can have changed the block then.
struct read_ahead {
    guint8 *buf = nullptr;  // HASH_BATCH_MAX blocks
    guint8 hash[HASH_BATCH_MAX][BLOCK_HASH_SIZE];
    guint64 first = 0;
    guint64 count = 0;      // 0: nothing read ahead
    guint64 writes = 0;     // nbd_storage_writes_finished when the read began
    batch_reader reader;
};

struct copy_counts {
    guint64 valid = 0;
    guint64 hashed = 0;
    guint64 identical = 0;
    guint64 written = 0;
    // The block as it was read for its hash (read set), in scratch or in the read-ahead: the
    // same data under the same lock, so writing it needs no second read.
    guint8 *scratch = nullptr;
    guint8 *data = nullptr;
    gboolean read = FALSE;
    read_ahead ahead;
};

gboolean master_info(struct nbd_storage *storage, guint64 blkaddr, gboolean need_hash,
                     nbd_blkinfo_t *blkinfo, guint8 *buf, gboolean *read);
gboolean sync_block(struct nbd_storage *storage, nbd_async_blkio_t *abio, gboolean *is_async,
                    gboolean have_data);

enum class step { next, aborted, failed, failed_locked };

void count_request(struct nbd_resync *rsync, resync_stat kind, const struct timeval *since,
                   guint64 bytes)
{
    mutex_guard g(&rsync->slave_nbd_mutex);
    nbd_resync_count_request(rsync, kind, since, bytes);
}

// The copy thread is the only one that raises it; it is raised before the block is released,
// so that a client write finding the block passed is mirrored.
void raise_done(struct nbd_resync *rsync, guint64 b)
{
    if (rsync->doneblkptr < b) {
        rsync->doneblkptr = b;
    }
}

void slave_not_valid(nbd_blkinfo_t *s, const nbd_blkinfo_t *m)
{
    memset(s, 0, sizeof(*s));
    s->baddr = m->baddr;
    s->bsize = m->bsize;
    s->hash_type = m->hash_type;
    s->hash_len = m->hash_len;
}

void stop_copy(struct nbd_resync *rsync, nbd_resync_return_t rv)
{
    rsync->doneblkptr = 0;
    rsync->in_progress = 0;
    rsync->done_flag = 0;
    rsync->retval = rv;
}

// The slave's features; FALSE when it reports them without one the job needs.
gboolean negotiate(struct nbd_resync *rsync, gboolean remote)
{
    if (!nbd_query_server_features(rsync->sdevfd, &rsync->ftset)) {
        msg_warn(remote ? "Failed to find slave version and feature set... proceeding with basic "
                          "feature set."
                        : "WARNING: Failed to find slave version and feature set... proceeding "
                          "with unknown feature set!");
        return TRUE;
    }
    gboolean ok = remote ? slave_has_required_features(&rsync->ftset, remote_required,
                                                       G_N_ELEMENTS(remote_required))
                         : slave_has_required_features(&rsync->ftset, local_required,
                                                       G_N_ELEMENTS(local_required));
    if (!ok) {
        msg_err("Resync device: \"%s\" ERROR: FEATURE(S) NOT SUPPORTED by slave device! "
                "Aborting...", rsync->sdevname);
    }
    return ok;
}

// Writes block b (locked) when the slave's copy differs or is unknown.
step compare_and_write(struct nbd_storage *storage, struct nbd_resync *rsync, guint64 b,
                       const nbd_blkinfo_t *m, const nbd_blkinfo_t *s, copy_counts *n)
{
    if (m->hash_type != s->hash_type || m->hash_len != s->hash_len) {
        msg_err("Resync device: \"%s\" ERROR: master & slave hash types/lengths do NOT match!",
                rsync->sdevname);
        return step::failed_locked;
    }
    if (s->bvalid && block_hash_match(m->hash_type, (gint)m->hash_len, m->bhash, s->bhash) == MATCH) {
        raise_done(rsync, b);
        nbd_storage_block_unlock(storage, b);
        n->identical++;
        debug_print("master block %uL -> MATCH slave data! Write AVOIDED!", b);
        return step::next;
    }
    debug_print("master block %uL -> WRITE to slave!", b);
    // A synchronous write is done when it returns: it goes from the block as read, or from
    // scratch, with no buffer or descriptor of its own.
    const gboolean async = rsync->async_wrio;
    nbd_async_blkio_t sync_abio {};
    nbd_async_blkio_t *abio = async ? new nbd_async_blkio_t{} : &sync_abio;
    abio->rsync = rsync;
    abio->blkaddr = b;
    abio->bsize = rsync->blocksize;
    abio->buflen = rsync->blocksize;
    abio->offset = 0;
    abio->is_fgio = 0;
    if (async) {
        abio->databuf = aligned_block(rsync->blocksize);
        if (abio->databuf == nullptr) {
            msg_err("cannot allocate aligned I/O buffer, exiting");
            delete abio;
            return step::failed_locked;
        }
        abio->bufpos = static_cast<guint8 *>(abio->databuf);
        if (n->read) {
            memcpy(abio->bufpos, n->data, rsync->blocksize);
        }
    } else {
        abio->bufpos = n->read ? n->data : n->scratch;
    }
    get_current_time_val(&abio->start_time);
    const struct timeval started = abio->start_time;
    debug_print("Doing ReSYNC for Block: %uL", b);
    gboolean is_async = FALSE;
    if (!sync_block(storage, abio, &is_async, n->read)) {
        msg_err("failed to sync data blocks, exiting");
        return step::failed_locked;
    }
    debug_print("DONE ReSYNC for Block: %uL", b);
    if (!is_async) {
        count_request(rsync, resync_stat::bg_write, &started, rsync->blocksize);
    }
    n->written++;
    return step::next;
}

step copy_block_local(struct nbd_storage *storage, struct nbd_resync *rsync, guint64 b,
                      copy_counts *n)
{
    if (!nbd_storage_block_lock_unless(storage, b, break_raised, rsync)) {
        return step::aborted;
    }
    nbd_blkinfo_t m {};
    if (!master_info(storage, b, TRUE, &m, n->scratch, &n->read)) {
        msg_err("Resync device: \"%s\" ERROR: get_master_block_info() FAILED!", rsync->sdevname);
        return step::failed_locked;
    }
    n->data = n->scratch;
    if (!m.bvalid) {
        raise_done(rsync, b);
        nbd_storage_block_unlock(storage, b);
        debug_print("master block %uL -> NOT found!", b);
        return step::next;
    }
    n->valid++;
    if (__atomic_load_n(&storage->compute_hash_on_resync, __ATOMIC_RELAXED)) {
        n->hashed++;
    }
    nbd_blkinfo_t s {};
    if (block_hash_not_zero(m.bhash, (gint)m.hash_len)) {
        struct timeval asked;
        get_current_time_val(&asked);
        if (!resync_get_slave_block_info(storage, rsync, b, &s)) {
            debug_print("Resync device: \"%s\" DEBUG: get_slave_block_info() FAILED!",
                        rsync->sdevname);
            slave_not_valid(&s, &m);
        } else if (s.bvalid) {
            count_request(rsync, resync_stat::hash, &asked, rsync->blocksize);
        }
    } else {
        slave_not_valid(&s, &m);
    }
    return compare_and_write(storage, rsync, b, &m, &s, n);
}

step copy_block_remote(struct nbd_storage *storage, struct nbd_resync *rsync, guint64 b,
                       copy_counts *n)
{
    if (!nbd_storage_block_lock_unless(storage, b, break_raised, rsync)) {
        return step::aborted;
    }
    nbd_blkinfo_t m {};
    n->read = FALSE;
    if (!nbd_get_master_block_info(storage, rsync, b, FALSE, &m)) {
        msg_err("Resync device: \"%s\" ERROR: get_master_block_info( NOHASH ) FAILED!",
                rsync->sdevname);
        return step::failed_locked;
    }
    if (!m.bvalid) {
        raise_done(rsync, b);
        nbd_storage_block_unlock(storage, b);
        debug_print("master block %uL -> NOT found!", b);
        return step::next;
    }
    n->valid++;
    nbd_blkinfo_t s {};
    if (!__atomic_load_n(&storage->compute_hash_on_resync, __ATOMIC_RELAXED)) {
        slave_not_valid(&s, &m);
        return compare_and_write(storage, rsync, b, &m, &s, n);
    }
    // The batch query may take long: client writes to this block go on meanwhile.
    nbd_storage_block_unlock(storage, b);
    n->hashed++;
    struct timeval asked;
    get_current_time_val(&asked);
    guint count = __atomic_load_n(&storage->resync_hash_batch_size, __ATOMIC_RELAXED);
    if (b + count > rsync->mdevsizeblks) {
        count = (guint)(rsync->mdevsizeblks - b);
    }
    read_ahead &ra = n->ahead;
    const gboolean reading = ra.buf != nullptr && (b < ra.first || b >= ra.first + ra.count);
    guint ahead_count = count;
    if (reading) {
        // Unwritten blocks at the end of the batch cost no read: b itself is written.
        while (ahead_count > 1 && !block_written(storage, b + ahead_count - 1)) {
            ahead_count--;
        }
        ra.writes = nbd_storage_writes_finished(storage);
        ra.first = b;
        ra.count = 0;
        ra.reader.start(storage, b, ahead_count, ra.buf, ra.hash);
    }
    gboolean have_slave = resync_get_slave_block_info_batch(storage, rsync, b, count, &s);
    if (reading && ra.reader.wait()) {
        ra.count = ahead_count;
    }
    if (!nbd_storage_block_lock_unless(storage, b, break_raised, rsync)) {
        return step::aborted;
    }
    if (ra.count > 0 && b >= ra.first && b < ra.first + ra.count &&
        nbd_storage_writes_finished(storage) == ra.writes) {
        n->data = ra.buf + (b - ra.first) * rsync->blocksize;
        memcpy(m.bhash, ra.hash[b - ra.first], BLOCK_HASH_SIZE);
        n->read = TRUE;
    } else if (!master_info(storage, b, TRUE, &m, n->scratch, &n->read)) {
        msg_err("Resync device: \"%s\" ERROR: get_master_block_info() FAILED!", rsync->sdevname);
        return step::failed_locked;
    } else {
        n->data = n->scratch;
    }
    if (!have_slave) {
        debug_print("Resync device: \"%s\" DEBUG: get_slave_block_info() FAILED!",
                    rsync->sdevname);
        slave_not_valid(&s, &m);
    }
    if (!block_hash_not_zero(m.bhash, (gint)m.hash_len)) {
        s.bvalid = 0;
    } else if (s.bvalid) {
        count_request(rsync, resync_stat::hash, &asked, (guint64)count * rsync->blocksize);
    }
    // A mirrored write that reached this block ahead of the copy may have changed the slave
    // after the cached reply was taken: only a fresh copy is certain.
    if (s.bvalid && rsync->fg_ahead && b <= rsync->fg_ahead_hi) {
        debug_print("master block %uL -> written ahead of the copy, slave hash not used", b);
        s.bvalid = 0;
    }
    return compare_and_write(storage, rsync, b, &m, &s, n);
}

// With break raised, the wait gives up: the job's release waits for its writes anyway.
void wait_pending_bg_writes(struct nbd_resync *rsync)
{
    debug_print("Waiting for async bg writes pending on resync for device '%s' ... ",
                rsync->sdevname);
    gint waits = 0;
    for (;;) {
        {
            mutex_guard g(&rsync->slave_nbd_mutex);
            gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC;
            while (rsync->pending_bg_io > 0 && !rsync->break_flag &&
                   g_cond_wait_until(&rsync->io_cond, &rsync->slave_nbd_mutex, end)) {
            }
            if (rsync->pending_bg_io == 0 || rsync->break_flag) {
                break;
            }
        }
        waits++;
        if (waits >= PENDING_WAIT_MAX) {
            msg_warn("[%d] ABORTING wait for async bg writes pending on resync for device '%s' "
                     "... ", waits, rsync->sdevname);
            break;
        }
        if (waits >= PENDING_WAIT_WARN) {
            msg_warn("[%d] Waiting for async bg writes pending on resync for device '%s' ... ",
                     waits, rsync->sdevname);
        }
    }
    debug_print("Async bg writes for device '%s' finished!!", rsync->sdevname);
}

void end_of_copy(struct nbd_resync *rsync, gboolean remote, const copy_counts &n)
{
    g_assert(rsync->in_progress == 1);
    if (rsync->async_wrio) {
        wait_pending_bg_writes(rsync);
    }
    rsync->done_flag = 1;
    const guint64 total = rsync->mdevsizeblks;
    const gint pct = total > 0 ? (gint)((gfloat)n.valid / (gfloat)total * 100.0f) : 0;
    msg_info("RESYNC %s %s DONE on %s! Blocks %uL total, %uL valid on master (%d%%), %uL hashed, "
             "%uL identical, %uL written", remote ? "REMOTE" : "LOCAL",
             rsync->async_wrio ? "ASYNC" : "SYNC", rsync->sdevname, total, n.valid, pct, n.hashed,
             n.identical, n.written);
    nbd_resync_rates r;
    guint64 throttled;
    {
        mutex_guard g(&rsync->slave_nbd_mutex);
        const guint64 bytes[3] = {rsync->start_wr_bg_bytes, rsync->start_wr_fg_bytes,
                                  rsync->start_hash_bytes};
        const guint64 lat[3] = {rsync->start_wr_bg_lat_us, rsync->start_wr_fg_lat_us,
                                rsync->start_hash_lat_us};
        const guint reqs[3] = {rsync->start_wr_bg_reqs, rsync->start_wr_fg_reqs,
                               rsync->start_hash_reqs};
        r = nbd_resync_interval_rates(timeval_diff_now(&rsync->start_time, MSECS), bytes, lat, reqs);
        throttled = rsync->start_throttle_bg_us;
    }
    msg_info("RESYNC DONE [%s] T=%.2f sec (W:%.2f ms) V=%uL %uL %uL KBi, R=%.2f %.2f %.2f rps, "
             "L=%.3f %.3f %.3f ms, Xput=%.3f %.3f %.3f MiBps (Bg/Fg/Hs)", rsync->sdevname, r.t,
             throttled / 1000.0, (guint64)r.vol[0], (guint64)r.vol[1], (guint64)r.vol[2], r.rqps[0],
             r.rqps[1], r.rqps[2], r.lat[0], r.lat[1], r.lat[2], r.xput[0], r.xput[1], r.xput[2]);
    reset_rsync_status_counters(rsync);
    rsync->retval = ROP_OK;
}

void run_copy(struct nbd_resync *rsync, gboolean remote)
{
    struct nbd_storage *storage = rsync->storage;
    rsync->retval = ROP_IN_PROGRESS;
    if (rsync->break_flag) {
        msg_err("Resync device: \"%s\" ERROR: Could not start resync - break_flag is raised!",
                rsync->sdevname);
        rsync->retval = ROP_STOPPED;
        return;
    }
    if (!negotiate(rsync, remote)) {
        stop_copy(rsync, ROP_ABORTED);
        return;
    }
    rsync->done_flag = 0;
    rsync->doneblkptr = 0;
    rsync->in_progress = 1;
    init_rsync_start_counters(rsync);
    const guint batch = __atomic_load_n(&storage->resync_hash_batch_size, __ATOMIC_RELAXED);
    if (remote && (batch == 0 || batch > HASH_BATCH_MAX)) {
        __atomic_store_n(&storage->resync_hash_batch_size, HASH_BATCH_MAX, __ATOMIC_RELAXED);
    }

    auto aborted = [&]() {
        // The block it reached, before the stop clears it.
        const guint64 reached = rsync->doneblkptr.load();
        stop_copy(rsync, ROP_ABORTED);
        if (const gchar *why = rsync->close_reason.load()) {
            msg_err("Resync device: \"%s\" ALERT: sync operation ABORTED as %s, at block %uL "
                    "of %uL", rsync->sdevname, why, reached, rsync->mdevsizeblks);
        }
        else {
            msg_err("Resync device: \"%s\" ALERT: sync operation ABORTED by %s command!",
                    rsync->sdevname, "mirror_break");
        }
    };
    // Writes issued before the start command did not take their blocks: the copy reads no
    // block before they have completed.
    while (nbd_storage_writes_before_epoch(storage) > 0) {
        if (rsync->break_flag) {
            aborted();
            return;
        }
        g_usleep(EPOCH_WAIT_US);
    }

    std::unique_ptr<guint8, decltype(&free)> scratch(aligned_block(rsync->blocksize), free);
    if (!scratch) {
        msg_err("cannot allocate aligned I/O buffer, exiting");
        rsync->errors++;
        stop_copy(rsync, ROP_FAIL);
        return;
    }
    std::unique_ptr<guint8, decltype(&free)> ahead(
        remote ? aligned_block((gsize)rsync->blocksize * HASH_BATCH_MAX) : nullptr, free);
    // After the buffers: its batch reader is joined before they go.
    copy_counts n;
    n.scratch = scratch.get();
    n.ahead.buf = ahead.get();
    for (guint64 b = 0; b < rsync->mdevsizeblks; b++) {
        if (rsync->break_flag) {
            aborted();
            return;
        }
        if (rsync->errors > 0) {
            msg_err("Resync device: \"%s\" ERROR: One or more operations failed! Aborting resync.",
                    rsync->sdevname);
            stop_copy(rsync, ROP_FAIL);
            return;
        }
        step r = remote ? copy_block_remote(storage, rsync, b, &n)
                        : copy_block_local(storage, rsync, b, &n);
        switch (r) {
        case step::next:
            continue;
        case step::aborted:
            aborted();
            return;
        case step::failed_locked:
            nbd_storage_block_unlock(storage, b);
            [[fallthrough]];
        case step::failed:
            rsync->errors++;
            stop_copy(rsync, ROP_FAIL);
            return;
        }
    }
    end_of_copy(rsync, remote, n);
}

// The task of the job's thread; its reference is the last thing it drops. The storage's
// close waits for the job's release, not only for thr_active, so that this late drop never
// outlives the storage.
void run_task(struct nbd_resync *rsync, gboolean remote)
{
    run_copy(rsync, remote);
    g_mutex_lock(&rsync->thr_mutex);
    rsync->thr_active = FALSE;
    g_cond_broadcast(&rsync->thr_cond);
    g_mutex_unlock(&rsync->thr_mutex);
    nbd_resync_unref(rsync);
}

// A write of the job's still in flight for block b (slave_nbd_mutex taken here).
gboolean slave_write_pending(struct nbd_resync *rsync, guint64 b)
{
    mutex_guard g(&rsync->slave_nbd_mutex);
    return rsync->wr_tail.count(b) > 0;
}

// The last reference's: the slave is closed before the storage learns that the job is gone.
void release_job(struct nbd_resync *rsync)
{
    if (rsync->sdevfd >= 0) {
        // Its fsync and close wait for the slave: a worker's close or a reload's hand-over
        // waits for them, logged every 30 s while the slave does not answer. The note ends
        // before the name is freed below.
        kelvor_long_wait waiting("the close of a mirror job", "slave device", rsync->sdevname);
        kelvor_aio_close(rsync->sdevfd, rsync->aio, TRUE, FALSE);
        rsync->sdevfd = -1;
    }
    gboolean detached;
    {
        mutex_guard g(&rsync->slave_nbd_mutex);
        detached = rsync->storage_closed;
    }
    if (!detached && rsync->releasing) {
        // A storage closes only once its releasing list is empty: it is still there.
        struct nbd_storage *storage = rsync->storage;
        mutex_guard g(&storage->rsync_mutex);
        TAILQ_REMOVE(&storage->rsyncs_releasing, rsync, link);
        rsync->releasing = FALSE;
        __atomic_sub_fetch(&storage->rsync_releasing, 1u, __ATOMIC_RELEASE);
        g_cond_broadcast(&storage->rsync_cond);
    }
    g_cond_clear(&rsync->io_cond);
    g_cond_clear(&rsync->thr_cond);
    g_mutex_clear(&rsync->thr_mutex);
    g_mutex_clear(&rsync->slave_nbd_mutex);
    g_free(rsync->close_reason.load());
    g_free(rsync->sdevname);
    delete rsync;
}

} // namespace

namespace {

// Everything of the block's info but the hash.
void master_bits(struct nbd_storage *storage, guint64 blkaddr, gboolean need_hash,
                 nbd_blkinfo_t *blkinfo)
{
    blkinfo->baddr = blkaddr;
    blkinfo->phys_baddr = blkaddr;
    blkinfo->bsize = (uint32_t)storage->blocksize;
    blkinfo->hash_type = G_CHECKSUM_SHA256;
    blkinfo->hash_len = BLOCK_HASH_SIZE;
    if (need_hash) {
        memset(blkinfo->bhash, 0, sizeof(blkinfo->bhash));
    }
    blkinfo->bvalid = block_written(storage, blkaddr) ? 1 : 0;
}

// Reads into buf when given (setting *read), else into a buffer of its own.
gboolean master_info(struct nbd_storage *storage, guint64 blkaddr, gboolean need_hash,
                     nbd_blkinfo_t *blkinfo, guint8 *buf, gboolean *read)
{
    g_return_val_if_fail(blkaddr < storage->nblocks, FALSE);
    if (read != nullptr) {
        *read = FALSE;
    }
    master_bits(storage, blkaddr, need_hash, blkinfo);
    if (!need_hash || !blkinfo->bvalid ||
        !__atomic_load_n(&storage->compute_hash_on_resync, __ATOMIC_RELAXED)) {
        return TRUE;
    }
    debug_print("calculating data hash for block %uL [Phys Addr: %uL]", blkaddr,
                blkinfo->phys_baddr);
    std::unique_ptr<guint8, decltype(&free)> own(buf == nullptr ? aligned_block(storage->blocksize)
                                                                : nullptr, free);
    guint8 *data = buf != nullptr ? buf : own.get();
    if (data == nullptr) {
        msg_err("block %uL : cannot align io buffer, aborting hash calculation", blkaddr);
        return FALSE;
    }
    const guint64 byteaddr = blkinfo->phys_baddr * storage->blocksize;
    debug_print("ISSUING DATA READ: Blk: %uL, Size: %d, BlockSize: %d, Byteaddr: %uL ", blkaddr,
                (gint)storage->blocksize, (gint)storage->blocksize, byteaddr);
    if (!read_block_fd(storage->data_fd, data, storage->blocksize, byteaddr)) {
        gint e = errno;
        msg_err("read failed at offset: %uL -> error %d: %s", byteaddr, e, strerror(e));
        return FALSE;
    }
    debug_print("read blk %uL done -> now calculating new hash", blkaddr);
    gsize hlen = BLOCK_HASH_SIZE;
    nbd_calculate_data_hash(data, storage->blocksize, blkinfo->bhash, &hlen);
    if (read != nullptr && buf != nullptr) {
        *read = TRUE;
    }
    return TRUE;
}

} // namespace

gboolean nbd_get_master_block_info(struct nbd_storage *storage, struct nbd_resync *rsync,
                                   guint64 blkaddr, gboolean need_hash, nbd_blkinfo_t *blkinfo)
{
    return master_info(storage, blkaddr, need_hash, blkinfo, nullptr, nullptr);
}

gboolean nbd_get_master_block_info_range(struct nbd_storage *storage, guint64 blkaddr,
                                         guint count, nbd_blkinfo_t *blkinfo)
{
    g_return_val_if_fail(blkaddr < storage->nblocks && count <= storage->nblocks - blkaddr,
                         FALSE);
    // Every bit is read before the data of its block, as for a single block.
    for (guint i = 0; i < count; i++) {
        master_bits(storage, blkaddr + i, TRUE, &blkinfo[i]);
    }
    if (!__atomic_load_n(&storage->compute_hash_on_resync, __ATOMIC_RELAXED)) {
        return TRUE;
    }
    const gsize bs = storage->blocksize;
    // Kept by the thread: the queries of a peer come in a steady stream, and memory taken
    // afresh for each costs a page fault per page.
    struct range_buf {
        std::unique_ptr<guint8, decltype(&free)> p{nullptr, free};
        gsize len = 0;
    };
    thread_local range_buf tbuf;
    for (guint i = 0; i < count;) {
        if (!blkinfo[i].bvalid) {
            i++;
            continue;
        }
        guint n = 1;
        while (i + n < count && blkinfo[i + n].bvalid) {
            n++;
        }
        if (tbuf.len < bs * n) {
            const gsize len = bs * MAX((gsize)n, (gsize)NBD_QHASHB_MAX_BLOCKS);
            tbuf.p.reset(aligned_block(len));
            tbuf.len = tbuf.p ? len : 0;
            if (!tbuf.p) {
                msg_err("block %uL : cannot align io buffer, aborting hash calculation",
                        blkaddr + i);
                return FALSE;
            }
        }
        guint8 *buf = tbuf.p.get();
        const guint64 byteaddr = blkinfo[i].phys_baddr * bs;
        debug_print("ISSUING DATA READ: Blk: %uL, Size: %d, BlockSize: %d, Byteaddr: %uL ",
                    blkaddr + i, (gint)(bs * n), (gint)bs, byteaddr);
        if (!read_block_fd(storage->data_fd, buf, bs * n, byteaddr)) {
            gint e = errno;
            msg_err("read failed at offset: %uL -> error %d: %s", byteaddr, e, strerror(e));
            return FALSE;
        }
        for (guint k = 0; k < n; k++) {
            debug_print("calculating data hash for block %uL [Phys Addr: %uL]", blkaddr + i + k,
                        blkinfo[i + k].phys_baddr);
            gsize hlen = BLOCK_HASH_SIZE;
            nbd_calculate_data_hash(buf + k * bs, bs, blkinfo[i + k].bhash, &hlen);
        }
        i += n;
    }
    return TRUE;
}

block_match_t block_hash_match(GChecksumType hash_type, gint hash_len, const guint8 *hash1,
                               const guint8 *hash2)
{
    g_assert(hash_len <= (gint)BLOCK_HASH_SIZE);
    if (hash_len <= 0 || memcmp(hash1, zero_hash, (gsize)hash_len) == 0 ||
        memcmp(hash2, zero_hash, (gsize)hash_len) == 0) {
        debug_print("ZERO Block hash detected");
        return FAIL_MATCH;
    }
    return memcmp(hash1, hash2, (gsize)hash_len) == 0 ? MATCH : MISMATCH;
}

gboolean block_hash_not_zero(const guint8 *hash, gint hash_len)
{
    return hash_len > 0 && memcmp(hash, zero_hash, MIN((gsize)hash_len, BLOCK_HASH_SIZE)) != 0;
}

gboolean read_block_fd(gint devfd, guint8 *data, guint64 bsize, guint64 boff)
{
    g_assert(devfd >= 0 && bsize > 0 && data != nullptr);
    guint64 done = 0;
    gint calls = 0;
    while (done < bsize) {
        gssize r = pread(devfd, data + done, bsize - done, (off_t)(boff + done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            gint e = errno;
            msg_err("ERROR: Read failed at offset %L, size: %L -> pread() error: %s", (gint64)boff,
                    (gint64)bsize, strerror(e));
            errno = e;
            return FALSE;
        }
        calls++;
        done += (guint64)r;
        if (done >= bsize) {
            break;
        }
        if (calls > SHORT_IO_CALLS) {
            msg_err("ERROR: Too many short reads at offset %L, bsize: %L -> %d retries, read %L "
                    "bytes!", (gint64)boff, (gint64)bsize, SHORT_IO_CALLS, (gint64)done);
            errno = EIO;
            return FALSE;
        }
        msg_warn("WARN: Short Read at offset %L, bsize: %L -> returned: %L", (gint64)boff,
                 (gint64)bsize, (gint64)r);
        g_usleep(SHORT_READ_SLEEP_US);
    }
    return TRUE;
}

gboolean nbd_sync_storage_block(struct nbd_storage *storage, nbd_async_blkio_t *abio,
                                gboolean *is_async)
{
    return sync_block(storage, abio, is_async, FALSE);
}

namespace {

gboolean sync_block(struct nbd_storage *storage, nbd_async_blkio_t *abio, gboolean *is_async,
                    gboolean have_data)
{
    struct nbd_resync *rsync = abio->rsync;
    const guint64 b = abio->blkaddr;
    const guint64 byteaddr = b * abio->bsize;
    const guint bsize = abio->bsize;
    debug_print("ISSUING DATA READ: Blk: %uL Offset: %uL, Size: %d, BlockSize: %d, Byteaddr: %uL ",
                b, abio->offset, (gint)abio->buflen, (gint)bsize, byteaddr);
    *is_async = rsync->async_wrio;
    if (!have_data && !read_block_fd(storage->data_fd, abio->bufpos, bsize, byteaddr)) {
        msg_err("ERROR: RESYNC MASTER READ FAILED for Block: %uL, Size: %d (Done Blk# %uL)", b,
                (gint)bsize, rsync->doneblkptr.load());
        rsync->errors++;
        if (*is_async) {
            free(abio->databuf);
            delete abio;
        }
        return FALSE;
    }
    if (*is_async && nbd_resync_should_enable_throttling(storage)) {
        const gint64 t0 = g_get_monotonic_time();
        gint sleeps = 0;
        while (!nbd_resync_should_disable_throttling(storage) && sleeps < THROTTLE_SLEEPS) {
            g_usleep(THROTTLE_SLEEP_US);
            sleeps++;
        }
        if (sleeps > 1) {
            {
                mutex_guard g(&rsync->slave_nbd_mutex);
                rsync->start_throttle_bg_us += (guint64)(g_get_monotonic_time() - t0);
            }
            debug_print("ReSYNC BG Ops waited for: %d times", sleeps);
        }
    }
    debug_print("ReSYNC Slave WRITE for Block: %uL", b);
    // From here an asynchronous write belongs to the job, and may be gone when this returns.
    if (!nbd_resync_write_block(rsync, b, 0, abio->bufpos, bsize, *is_async ? abio : nullptr)) {
        msg_err("ERROR: RESYNC SLAVE WRITE FAILED for Block: %uL, Size: %d (Done Blk# %uL)", b,
                (gint)bsize, rsync->doneblkptr.load());
        rsync->errors++;
        return FALSE;
    }
    raise_done(rsync, b);
    nbd_storage_block_unlock(storage, b);
    debug_print("DONE ReSYNC Slave WRITE for Block: %uL", b);
    return TRUE;
}

} // namespace

void nbd_resync_slave_start(gpointer data, gpointer user_data)
{
    run_task(static_cast<struct nbd_resync *>(data), FALSE);
}

void nbd_remote_resync_slave_start(gpointer data, gpointer user_data)
{
    run_task(static_cast<struct nbd_resync *>(data), TRUE);
}

gboolean nbd_resync_slave_check(struct nbd_storage *storage, struct nbd_resync *rsync)
{
    if (!rsync->in_progress || !rsync->done_flag) {
        msg_err("Resync device: \"%s\" ERROR: Could not check resync - resync incomplete!",
                rsync->sdevname);
        return FALSE;
    }
    if (rsync->break_flag) {
        msg_err("Resync device: \"%s\" ERROR: Could not check resync - break_flag is raised!",
                rsync->sdevname);
        return FALSE;
    }
    guint64 busy = 0;
    // A slave whose data differs from the master's, or a master that cannot be read, is no
    // copy: the job stops mirroring and reports itself aborted, as after a failed slave write.
    auto fail = [&](guint64 b) {
        rsync->errors++;
        nbd_resync_raise_break(rsync);
        nbd_storage_block_unlock(storage, b);
        return FALSE;
    };
    // A slave that cannot tell its hashes (any block device but an NBD one) can only not be
    // checked: the check fails and the job goes on mirroring as before.
    auto cannot_check = [&](guint64 b) {
        nbd_storage_block_unlock(storage, b);
        return FALSE;
    };
    for (guint64 b = 0; b < rsync->mdevsizeblks; b++) {
        if (rsync->errors > 0) {
            msg_err("Resync device: \"%s\" ERROR: One or more operations failed during check!",
                    rsync->sdevname);
            return FALSE;
        }
        // This runs on the event loop, which alone completes the writes that hold blocks: a
        // block busy now stays busy for the whole check, and its pending writes reach master
        // and slave alike.
        if (!nbd_storage_block_trylock(storage, b)) {
            busy++;
            debug_print("CHECK: Block %uL -> BUSY (client write in flight): SKIPPED", b);
            continue;
        }
        if (slave_write_pending(rsync, b)) {
            nbd_storage_block_unlock(storage, b);
            busy++;
            debug_print("CHECK: Block %uL -> BUSY (slave write in flight): SKIPPED", b);
            continue;
        }
        nbd_blkinfo_t s {};
        nbd_blkinfo_t m {};
        if (!resync_get_slave_block_info(storage, rsync, b, &s)) {
            msg_err("Resync device: \"%s\" ERROR: get_slave_block_info() FAILED!", rsync->sdevname);
            return cannot_check(b);
        }
        if (!nbd_get_master_block_info(storage, rsync, b, TRUE, &m)) {
            msg_err("Resync device: \"%s\" ERROR: get_master_block_info() FAILED!",
                    rsync->sdevname);
            return fail(b);
        }
        if (m.hash_type != s.hash_type || m.hash_len != s.hash_len) {
            msg_err("Resync device: \"%s\" ERROR: master & slave hash types/lengths do NOT match!",
                    rsync->sdevname);
            return cannot_check(b);
        }
        if (m.bvalid) {
            if (!s.bvalid) {
                msg_err("Resync device: \"%s\" ERROR: block %uL -> invalid slave block, WHEN master "
                        "is valid!)", rsync->sdevname, b);
                return fail(b);
            }
            switch (block_hash_match(m.hash_type, (gint)m.hash_len, m.bhash, s.bhash)) {
            case MISMATCH:
                msg_err("Resync device: \"%s\" ERROR: block %uL -> master & slave data hash "
                        "mismatch!", rsync->sdevname, b);
                debug_print("MISMATCH: Block %uL -> sbval: %d, mhtype: %d == shtype: %d, mhlen: %d "
                            "== shlen: %d, hash_match: mismatch", b, (gint)s.bvalid,
                            (gint)m.hash_type, (gint)s.hash_type, (gint)m.hash_len,
                            (gint)s.hash_len);
                return fail(b);
            case FAIL_MATCH:
                debug_print("CHECK: Block %uL -> ZERO HASH: IGNORED", b);
                break;
            case MATCH:
                debug_print("CHECK: Block %uL -> MATCHED OK", b);
                break;
            }
        } else {
            debug_print("master block %uL -> NOT found! [ignoring slave data]", b);
        }
        nbd_storage_block_unlock(storage, b);
    }
    msg_info("RESYNC CHECK DONE! Checked %uL blocks between master & slave!", rsync->mdevsizeblks);
    if (busy > 0) {
        msg_info("RESYNC CHECK: %uL blocks with writes in flight were not compared", busy);
    }
    return TRUE;
}

void init_rsync_start_counters(struct nbd_resync *rsync)
{
    mutex_guard g(&rsync->slave_nbd_mutex);
    get_current_time_val(&rsync->start_time);
    rsync->status_time = rsync->start_time;
    rsync->start_wr_bg_bytes = rsync->start_wr_bg_lat_us = 0;
    rsync->start_wr_fg_bytes = rsync->start_wr_fg_lat_us = 0;
    rsync->start_hash_bytes = rsync->start_hash_lat_us = 0;
    rsync->start_throttle_bg_us = 0;
    rsync->start_wr_bg_reqs = rsync->start_wr_fg_reqs = rsync->start_hash_reqs = 0;
}

void reset_rsync_status_counters(struct nbd_resync *rsync)
{
    mutex_guard g(&rsync->slave_nbd_mutex);
    get_current_time_val(&rsync->status_time);
    rsync->status_wr_bg_bytes = rsync->status_wr_bg_lat_us = 0;
    rsync->status_wr_fg_bytes = rsync->status_wr_fg_lat_us = 0;
    rsync->status_hash_bytes = rsync->status_hash_lat_us = 0;
    rsync->status_wr_bg_reqs = rsync->status_wr_fg_reqs = rsync->status_hash_reqs = 0;
}

struct nbd_resync *nbd_resync_lookup_by_slave(struct nbd_storage *storage, const gchar *devname)
{
    mutex_guard g(&storage->rsync_mutex);
    struct nbd_resync *rsync;
    TAILQ_FOREACH(rsync, &storage->rsyncs, link) {
        if (strcmp(rsync->sdevname, devname) == 0) {
            return rsync;
        }
    }
    return nullptr;
}

void nbd_close_resync(struct nbd_storage *storage, struct nbd_resync *rsync)
{
    if (rsync->in_list) {
        TAILQ_REMOVE(&storage->rsyncs, rsync, link);
        __atomic_sub_fetch(&storage->rsync_count, 1u, __ATOMIC_RELAXED);
        rsync->in_list = FALSE;
        rsync->releasing = TRUE;
        TAILQ_INSERT_TAIL(&storage->rsyncs_releasing, rsync, link);
        __atomic_add_fetch(&storage->rsync_releasing, 1u, __ATOMIC_RELAXED);
    }
    if (rsync->thread_pool != nullptr) {
        // A task still running finishes on its own; the pool goes with it.
        g_thread_pool_free(rsync->thread_pool, FALSE, FALSE);
        rsync->thread_pool = nullptr;
    }
}

void nbd_resync_unref(struct nbd_resync *rsync)
{
    if (rsync->refs.fetch_sub(1) == 1) {
        release_job(rsync);
    }
}

void nbd_resync_raise_break(struct nbd_resync *rsync)
{
    mutex_guard g(&rsync->slave_nbd_mutex);
    rsync->break_flag = 1;
    g_cond_broadcast(&rsync->io_cond);
}

void nbd_resync_wait_thread(struct nbd_resync *rsync, gint max_waits, const gchar *waiting_msg,
                            const gchar *abort_msg)
{
    gint waits = 0;
    g_mutex_lock(&rsync->thr_mutex);
    while (rsync->thr_active) {
        gint64 end = g_get_monotonic_time() + G_USEC_PER_SEC;
        while (rsync->thr_active && g_cond_wait_until(&rsync->thr_cond, &rsync->thr_mutex, end)) {
        }
        if (!rsync->thr_active) {
            break;
        }
        waits++;
        g_mutex_unlock(&rsync->thr_mutex);
        if (max_waits > 0 && waits >= max_waits) {
            msg_warn(abort_msg, waits, rsync->sdevname);
            return;
        }
        if (waits >= BREAK_WAIT_WARN) {
            msg_warn(waiting_msg, waits, rsync->sdevname);
        }
        g_mutex_lock(&rsync->thr_mutex);
    }
    g_mutex_unlock(&rsync->thr_mutex);
}

namespace {

gboolean thread_running(struct nbd_resync *rsync)
{
    mutex_guard g(&rsync->thr_mutex);
    return rsync->thr_active;
}

gboolean writes_in_flight(struct nbd_resync *rsync)
{
    mutex_guard g(&rsync->slave_nbd_mutex);
    return !TAILQ_EMPTY(&rsync->aio_wreqs);
}

// With rsync_mutex: a job whose writes the slave has not answered in time leaves the storage;
// their completions, if they come, touch nothing of it.
void detach_job(struct nbd_storage *storage, struct nbd_resync *rsync)
{
    msg_warn("closing the storage without waiting any longer for the writes to slave '%s'",
             rsync->sdevname);
    {
        mutex_guard g(&rsync->slave_nbd_mutex);
        rsync->storage_closed = TRUE;
    }
    TAILQ_REMOVE(&storage->rsyncs_releasing, rsync, link);
    rsync->releasing = FALSE;
    __atomic_sub_fetch(&storage->rsync_releasing, 1u, __ATOMIC_RELEASE);
}

} // namespace

void nbd_resync_close_all(struct nbd_storage *storage, const gchar *reason)
{
    const gchar *why = reason != nullptr ? reason : "the storage closes";
    std::vector<struct nbd_resync *> listed;
    {
        mutex_guard g(&storage->rsync_mutex);
        struct nbd_resync *rsync;
        // A job in the releasing list is not freed while the mutex is held: its release takes
        // it out under the mutex first.
        TAILQ_FOREACH(rsync, &storage->rsyncs_releasing, link) {
            nbd_resync_raise_break(rsync);
        }
        while ((rsync = TAILQ_FIRST(&storage->rsyncs)) != nullptr) {
            debug_print("stopping resync of device: %s", rsync->sdevname);
            // Jobs live with the storage: none of them goes on in a later open of it.
            msg_warn("mirror job of slave device '%s' ends with the storage's close (%s); its "
                     "writes are not mirrored any more until mirror_start starts it again",
                     rsync->sdevname, why);
            rsync->close_reason = g_strdup(why);
            nbd_resync_raise_break(rsync);
            nbd_close_resync(storage, rsync);
            listed.push_back(rsync);
        }
    }
    for (struct nbd_resync *rsync : listed) {
        nbd_resync_unref(rsync);
    }
    // The completions of the jobs' writes would run client request callbacks here too: with
    // requests in flight the last of them closes the storage and comes back here.
    if (storage->req_inflight > 0) {
        return;
    }
    // The threads read the bitmap and the data file and use the block lock list, and each
    // job's release takes it out of the releasing list: the storage outlives them all. Broken,
    // the threads need nothing of the event loop and end after the block they are at; the
    // writes still in flight complete on this thread, collected here.
    gint waits = 0;
    gint64 next_note = g_get_monotonic_time() + G_USEC_PER_SEC;
    gint64 writes_deadline = 0;
    g_mutex_lock(&storage->rsync_mutex);
    while (!TAILQ_EMPTY(&storage->rsyncs_releasing)) {
        struct nbd_resync *rsync;
        struct nbd_resync *running = nullptr;
        gboolean writes = FALSE;
        TAILQ_FOREACH(rsync, &storage->rsyncs_releasing, link) {
            if (running == nullptr && thread_running(rsync)) {
                running = rsync;
            }
            writes = writes || writes_in_flight(rsync);
        }
        const gint64 now = g_get_monotonic_time();
        if (running != nullptr) {
            writes_deadline = 0;
            if (now >= next_note) {
                next_note = now + G_USEC_PER_SEC;
                if (++waits >= BREAK_WAIT_WARN) {
                    msg_warn("[%d] Waiting for resync on device '%s' to stop... ", waits,
                             running->sdevname);
                }
            }
            g_cond_wait_until(&storage->rsync_cond, &storage->rsync_mutex,
                              now + CLOSE_WRITES_POLL_US * 10);
            continue;
        }
        if (!writes) {
            // Only the last steps of a release that has begun are left.
            g_cond_wait_until(&storage->rsync_cond, &storage->rsync_mutex,
                              now + CLOSE_WRITES_POLL_US);
            continue;
        }
        if (writes_deadline == 0) {
            writes_deadline = now + CLOSE_WRITES_WAIT_US;
        }
        if (now >= writes_deadline) {
            // No thread runs any more: what holds these jobs now is their writes.
            struct nbd_resync *next;
            for (rsync = TAILQ_FIRST(&storage->rsyncs_releasing); rsync != nullptr; rsync = next) {
                next = TAILQ_NEXT(rsync, link);
                if (writes_in_flight(rsync)) {
                    detach_job(storage, rsync);
                }
            }
            continue;
        }
        g_mutex_unlock(&storage->rsync_mutex);
        if (kelvor_aio_poll(storage->aio) == 0) {
            g_usleep(CLOSE_WRITES_POLL_US);
        }
        g_mutex_lock(&storage->rsync_mutex);
    }
    g_mutex_unlock(&storage->rsync_mutex);
}

void nbd_resync_sync_slaves(struct nbd_storage *storage)
{
    // The fsyncs run outside rsync_mutex, which every client write takes: a slow slave must
    // not stall the event loop. Each job is held by a reference meanwhile.
    std::vector<struct nbd_resync *> jobs;
    {
        mutex_guard g(&storage->rsync_mutex);
        struct nbd_resync *rsync;
        TAILQ_FOREACH(rsync, &storage->rsyncs, link) {
            if (rsync->sdevfd >= 0) {
                rsync->refs++;
                jobs.push_back(rsync);
            }
        }
    }
    for (struct nbd_resync *rsync : jobs) {
        {
            // The flush's reply waits for it, logged every 30 s while the slave does not
            // answer. The note names the job's slave: it ends before the reference that
            // keeps the job, which may be the last one (a break meanwhile).
            kelvor_long_wait waiting("a flush", "slave device", rsync->sdevname);
            if (kelvor_resync_sys.fsync(rsync->sdevfd) == -1) {
                // Writes it acknowledged may be lost: the slave is no copy any more.
                msg_err("fsync of slave device '%s' failed: %s", rsync->sdevname,
                        strerror(errno));
                rsync->errors++;
                rsync->break_flag = 1;
            }
        }
        nbd_resync_unref(rsync);
    }
}

void print_hash_info(const guint8 *data_hash, gint hash_len)
{
    gchar hex[2 * BLOCK_HASH_SIZE + 1] = {};
    gint n = MIN(hash_len, (gint)BLOCK_HASH_SIZE);
    for (gint i = 0; i < n; i++) {
        static const gchar digits[] = "0123456789abcdef";
        hex[2 * i] = digits[data_hash[i] >> 4];
        hex[2 * i + 1] = digits[data_hash[i] & 0xf];
    }
    msg_info("Data hash: %s", hex);
}
