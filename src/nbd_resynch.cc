// Slave devices and feature negotiation, slave writes and the mirroring of client writes, the
// resync commands and the time functions of the job statistics.
#include "nbd_resynch.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>

#include "logger.h"
#include "util.h"
#include "util_proc.h"

// _IOWR packs the size of the record into the ioctl number, so these asserts fail the build as
// soon as a field added to one of the records, or a changed number in the header, would alter what
// the driver is sent.
static_assert(NBD_QUERY_HASH == _IOWR(0xab, 12, nbd_query_blkhash_t));
static_assert(NBD_SERVER_CMD == _IOWR(0xab, 14, nbd_server_cmd_t));
static_assert(NBD_QUERY_HASHB == _IOWR(0xab, 15, nbd_query_blkhashbat_t));

gint kelvor_sys_resync_ioctl(gint fd, gulong request, gpointer arg)
{
    return ioctl(fd, request, arg);
}

gint kelvor_sys_resync_fsync(gint fd)
{
    return fsync(fd);
}

// The ioctls on a slave go through this table, which is writable, so replacing its entry redirects
// hash queries, server commands and the size and sector queries together. The open, pread and
// pwrite calls do not pass through it.
struct kelvor_resync_syscalls kelvor_resync_sys = {kelvor_sys_resync_ioctl,
                                                   kelvor_sys_resync_fsync};

namespace {

constexpr gint FEATURE_TABLE_SIZE = NBD_MAX_FEATURES;
constexpr gint FEATURE_ID_LEN = 2;
// Counts repetitions after the first try, so a write is tried six times at most. submit_async
// counts per submission, pwrite_slave over the whole write.
constexpr gint SLAVE_WRITE_RETRIES = 5;
// Limits how many successful pwrite calls one write may need: it is given up when the 34th call
// still leaves bytes over.
constexpr gint SHORT_IO_CALLS = 33;
// Both margins are in bytes below the memory limit. Throttling starts close to the limit and ends
// only well below it, so that it does not flip with every write. With a limit of 1048576 it starts
// at 1047552 bytes in use and may end below 917504.
constexpr guint THROTTLE_ENABLE_MARGIN = 1024;
constexpr guint THROTTLE_DISABLE_MARGIN = 131072;
// A start waits at most this long (on the event loop, like a break) for a broken job of the
// same device to let go of it.
constexpr gint64 RELEASE_WAIT_US = 2 * G_USEC_PER_SEC;
// Pause between two opens when no completion was there to run, which makes about 200 tries in the
// 2 s at most.
constexpr gulong RELEASE_WAIT_STEP_US = 10000;

// Sleep before repetition n (1 to 5) of a failed slave write: 1 s divided by the repetitions
// still left after it, 1 s for the last.
gulong retry_delay_us(gint n)
{
    // Repetitions 1 to 5 sleep 250 ms, 333 ms, 500 ms, 1 s and 1 s, about 3.1 s in all. The fifth
    // leaves none over, and the test keeps that from dividing by zero.
    gint left = SLAVE_WRITE_RETRIES - n;
    return left > 0 ? G_USEC_PER_SEC / (gulong)left : G_USEC_PER_SEC;
}

// Fills the request part of a hash query record, the rest zero.
template <typename R>
void hash_request(R *rec, guint64 blkaddr, gint blksize, guint16 blkcount)
{
    // Clearing the whole record also clears its block map and hashes, so nothing of an earlier
    // reply can be taken for the answer to this request.
    memset(rec, 0, sizeof(*rec));
    rec->blkaddr = blkaddr;
    rec->blksize = (guint32)blksize;
    rec->blkcount = blkcount;
    rec->hash_type = NBD_QHASH_TYPE_SHA256;
    rec->hash_len = NBD_QHASH_HASH_SIZE;
}

// The reply must answer the request it was given. The block address is checked too: the
// cache of the lookups is indexed by it.
template <typename R>
const gchar *hash_reply_fault(const R *rec, guint64 blkaddr, gint blksize, guint16 blkcount)
{
    // The text returned is the condition that did not hold; query_hash puts it into its message in
    // front of the word "failed".
    if (rec->hash_type != NBD_QHASH_TYPE_SHA256) {
        return "hash_type == G_CHECKSUM_SHA256";
    }
    // Only an upper bound: a reply with a shorter hash length passes.
    if (rec->hash_len > NBD_QHASH_HASH_SIZE) {
        return "hash_len <= BLOCK_HASH_SIZE";
    }
    // The count has to match because the batch lookup takes it as the extent of the cached range.
    if (rec->blkcount != blkcount) {
        return "blkcount == requested blkcount";
    }
    if (rec->blksize != (guint32)blksize) {
        return "blksize == requested blksize";
    }
    if (rec->blkaddr != blkaddr) {
        return "blkaddr == requested blkaddr";
    }
    return nullptr;
}

// Sends one hash query in rec and checks the reply, which arrives in the same record. Returns 0
// only for a reply that answers the request. After a failed ioctl or a rejected reply the record
// holds the bare request again, with an empty block map, so none of its blocks counts as valid.
template <typename R>
gint query_hash(gint devfd, gulong code, guint64 blkaddr, gint blksize, guint16 blkcount, R *rec)
{
    const gboolean batch = code == NBD_QUERY_HASHB;
    hash_request(rec, blkaddr, blksize, blkcount);
    debug_print(batch ? "Sending IOCTL: fd=%d, ioctl: %xL nqbb: %xL"
                      : "Sending IOCTL: fd=%d, ioctl: %xL nqb: %xL",
                devfd, (guint64)code, (guint64)(guintptr)rec);
    gint r = kelvor_resync_sys.ioctl(devfd, code, rec);
    if (r < 0) {
        // Kept because the logging that follows may change errno, and put back before the return
        // so that the caller still sees the driver's error.
        gint e = errno;
        if (batch) {
            msg_err("Sending NBD_QUERY_HASHB ioctl( addr:%uL, sz:%d, cnt:%d ): %s", blkaddr, blksize,
                    (gint)blkcount, strerror(e));
        } else {
            msg_err("Sending NBD_QUERY_HASH ioctl(): %s", strerror(e));
        }
        // The driver may have written part of a reply before it failed, so the record is built
        // anew.
        hash_request(rec, blkaddr, blksize, blkcount);
        errno = e;
        return r;
    }
    const gchar *fault = hash_reply_fault(rec, blkaddr, blksize, blkcount);
    if (fault != nullptr) {
        msg_err("%s reply rejected: %s failed (block %uL, type %d, len %ud, count %d, size %ud, "
                "addr %uL)", batch ? "NBD_QUERY_HASHB" : "NBD_QUERY_HASH", fault, blkaddr,
                (gint)rec->hash_type, (guint)rec->hash_len, (gint)rec->blkcount,
                (guint)rec->blksize, (guint64)rec->blkaddr);
        hash_request(rec, blkaddr, blksize, blkcount);
        // A rejected reply leaves errno unset, so only the negative result and the message above
        // tell of it.
        return -1;
    }
    debug_print(batch ? "QUERY_HASH_BAT successful!" : "QUERY_HASH successful!");
    return 0;
}

// Compares whole blocks: the start divides both device sizes by the block size, so a rest of the
// slave shorter than a block does not count. A larger slave is accepted.
gboolean slave_too_small(const struct nbd_resync *rsync)
{
    if (rsync->sdevsizeblks < rsync->mdevsizeblks) {
        msg_err("Resync device: \"%s\" ERROR: No space: Slave device smaller than master (%uL < "
                "%uL)!", rsync->sdevname, rsync->sdevsizeblks, rsync->mdevsizeblks);
        return TRUE;
    }
    return FALSE;
}

// The hash is copied only for a valid block; otherwise bhash stays zero, so bvalid must be looked
// at before the hashes are compared. The copy takes BLOCK_HASH_SIZE bytes whatever hash_len says.
void fill_slave_info(nbd_blkinfo_t *info, guint64 blkaddr, guint32 bsize, guint32 hash_len,
                     guint16 hash_type, gboolean valid, const guint8 *hash)
{
    memset(info, 0, sizeof(*info));
    info->baddr = blkaddr;
    info->bsize = bsize;
    info->hash_len = hash_len;
    info->hash_type = (GChecksumType)hash_type;
    info->bvalid = valid ? 1 : 0;
    if (valid) {
        memcpy(info->bhash, hash, BLOCK_HASH_SIZE);
    }
}

/* Asynchronous slave writes */

// With slave_nbd_mutex. Once the storage has closed its counters are gone.
void account_aio(struct nbd_resync *rsync, guint64 bytes, gboolean add)
{
    if (rsync->storage_closed) {
        return;
    }
    struct nbd_storage *s = rsync->storage;
    // Several jobs, each under its own mutex, share the storage's counters.
    if (add) {
        // Relaxed order is enough: the counters only steer throttling and publish no other data.
        // The same cast to guint is made on adding and on subtracting, so the two cancel out.
        __atomic_add_fetch(&s->resync_aio_memused, (guint)bytes, __ATOMIC_RELAXED);
        __atomic_add_fetch(&s->resync_aio_curreqs, 1u, __ATOMIC_RELAXED);
    } else {
        __atomic_sub_fetch(&s->resync_aio_memused, (guint)bytes, __ATOMIC_RELAXED);
        __atomic_sub_fetch(&s->resync_aio_curreqs, 1u, __ATOMIC_RELAXED);
    }
}

// The last block a write touches, inclusive. With blocks of 4096 bytes, block 10, offset 1024 and
// length 8192 give (40960 + 1024 + 8192 - 1) / 4096 = 12, so blocks 10 to 12. The length must not
// be 0, or the result could lie before the first block.
guint64 last_block_of(const nbd_async_blkio_t *abio)
{
    return (abio->blkaddr * abio->bsize + abio->offset + abio->buflen - 1) / abio->bsize;
}

// With slave_nbd_mutex: the write waits for the last earlier write of each of its blocks and
// becomes their last write. TRUE when it may go at once.
gboolean order_after_earlier(struct nbd_resync *rsync, nbd_async_blkio_t *abio)
{
    // Say A covers blocks 5 and 6, B covers 7, and C comes with 6 to 8. C finds A at 6 and B at 7
    // and gets deps = 2, while block 8 is fresh. The map then reads 5 to A, and 6, 7 and 8 to C,
    // so the next write of block 6 waits for C alone.
    const guint64 last = last_block_of(abio);
    for (guint64 b = abio->blkaddr; b <= last; b++) {
        auto [it, fresh] = rsync->wr_tail.try_emplace(b, abio);
        if (fresh) {
            continue;
        }
        nbd_async_blkio_t *prev = it->second;
        // Two writes may share several blocks, but deps counts writes, not blocks. Looking at the
        // last waiter is enough to find a repeat, because the mutex is held over the loop and
        // nobody else can append in between.
        if (prev->waiters.empty() || prev->waiters.back() != abio) {
            prev->waiters.push_back(abio);
            abio->deps++;
        }
        it->second = abio;
    }
    return abio->deps == 0;
}

// How a write left the job. A completed one was carried out, and its result tells success or
// failure. One not submitted was refused by the AIO layer on each try and counts as an error. A
// dropped one was given up because the job had already failed, and adds no error and no
// statistics.
enum class write_end { completed, not_submitted, dropped };

// The storage closed without waiting for this job's last writes and left its AIO context to
// them: the last one out gives it back. A detached job has no thread left and gets no client
// writes, so its completions run on the loop thread, as the storage's close did: the context
// is given back once.
void give_back_left_aio(struct nbd_resync *rsync)
{
    {
        // The list is looked at under its mutex, in a scope of its own, so that the mutex is free
        // again before the context is dealt with.
        mutex_guard g(&rsync->slave_nbd_mutex);
        if (!rsync->storage_closed || !TAILQ_EMPTY(&rsync->aio_wreqs)) {
            return;
        }
    }
    // The context is the storage's own, which its jobs share, so an empty list of this job is not
    // enough: nothing at all may be pending in it.
    if (kelvor_aio_get_pending(rsync->aio) == 0) {
        kelvor_aio_release(rsync->aio);
    }
}

// Declared ahead because the calls form a circle: a completion starts the writes it held back
// through run_ready, which submits them, and a submission may complete, or fail, before it
// returns.
void finish_write(nbd_async_blkio_t *abio, gint res, write_end how);

// Writes whose earlier writes are done go out from one loop per thread, so that a chain of
// writes completing inline (a full AIO queue) does not recurse.
thread_local std::deque<nbd_async_blkio_t *> ready_writes;
// Set while this thread is inside the loop of run_ready. A nested call then only appends to the
// queue and returns, and the outer loop carries the write out.
thread_local gboolean draining_ready = FALSE;

gboolean submit_async(nbd_async_blkio_t *abio);

void run_ready(nbd_async_blkio_t *abio)
{
    ready_writes.push_back(abio);
    if (draining_ready) {
        return;
    }
    draining_ready = TRUE;
    while (!ready_writes.empty()) {
        nbd_async_blkio_t *w = ready_writes.front();
        // Taken off the queue first, because the steps below free the write and may append others.
        ready_writes.pop_front();
        struct nbd_resync *rsync = w->rsync;
        // A failed job's slave is no copy any more: what waited is given up.
        if (rsync->errors.load() > 0) {
            // The dropped write goes through the normal completion, so its accounting, list entry
            // and job reference are undone, and its own waiters come to this queue to be dropped
            // in turn.
            finish_write(w, 0, write_end::dropped);
            continue;
        }
        // A write that fails is freed with the job's reference it held: the job is held
        // for the message, and the block noted before.
        const guint64 blkaddr = w->blkaddr;
        rsync->refs++;
        // Whatever the result, w belongs to the AIO layer or is freed from here on; the message
        // uses only the saved block number and the job held above.
        if (!submit_async(w)) {
            msg_err("[Slave: %s] FAILED WRITE for Block: %uL - ABORTING RESYNC", rsync->sdevname,
                    blkaddr);
        }
        nbd_resync_unref(rsync);
    }
    draining_ready = FALSE;
}

// Completion of a write: the job's accounting, statistics and ordering; the writes it held
// back go out. abio is freed, and the job's reference it held dropped.
void finish_write(nbd_async_blkio_t *abio, gint res, write_end how)
{
    struct nbd_resync *rsync = abio->rsync;
    // Collected under the mutex but started after it is released: a submission may complete at
    // once and take the same mutex again, which is not recursive.
    std::vector<nbd_async_blkio_t *> ready;
    {
        mutex_guard g(&rsync->slave_nbd_mutex);
        // The result is 0 for success and a negative errno for failure.
        if (how == write_end::completed && res != 0) {
            msg_err("async write failed: %s", strerror(-res));
        }
        // The error is counted before any waiter is let go, so run_ready sees it and drops them
        // instead of writing later data over a failed block.
        if ((how == write_end::completed && res != 0) || how == write_end::not_submitted) {
            rsync->errors++;
            rsync->break_flag = 1;
        }
        TAILQ_REMOVE(&rsync->aio_wreqs, abio, link);
        // A failed write is counted here too, since it was carried out. Writes that never reached
        // the device have no latency to count.
        if (how == write_end::completed) {
            nbd_resync_count_request(rsync, abio->is_fgio ? resync_stat::fg_write
                                                          : resync_stat::bg_write,
                                     &abio->start_time, abio->buflen);
        }
        // Only the copy's own writes are in this count. It falls for failed and dropped ones as
        // well, so that a wait on io_cond for the count to reach 0 cannot hang on an error.
        if (!abio->is_fgio && --rsync->pending_bg_io == 0) {
            g_cond_broadcast(&rsync->io_cond);
        }
        account_aio(rsync, abio->buflen, FALSE);
        const guint64 last = last_block_of(abio);
        for (guint64 b = abio->blkaddr; b <= last; b++) {
            // Only blocks whose last write is still this one lose their entry. Where a later write
            // has taken its place, the entry must stay, or a third write would overtake the
            // second.
            auto it = rsync->wr_tail.find(b);
            if (it != rsync->wr_tail.end() && it->second == abio) {
                rsync->wr_tail.erase(it);
            }
        }
        // Each waiter is listed once per write it waits for, which matches one step of its deps.
        // The one that brings deps to 0 may go.
        for (nbd_async_blkio_t *w : abio->waiters) {
            if (--w->deps == 0) {
                ready.push_back(w);
            }
        }
    }
    // The write owns its buffer, which ends with it. By now it is out of the list and the block
    // map, so no other thread can reach it.
    free(abio->databuf);
    delete abio;
    for (nbd_async_blkio_t *w : ready) {
        run_ready(w);
    }
    // Must come before the reference is dropped, since that may free the job, and after the
    // waiters have run, since they are still in the job's list until they finish.
    give_back_left_aio(rsync);
    nbd_resync_unref(rsync);
}

// Submits a write whose earlier writes are done. The AIO layer may carry it out at once and
// run its completion before returning; then abio is gone and not touched again.
gboolean submit_async(nbd_async_blkio_t *abio)
{
    struct nbd_resync *rsync = abio->rsync;
    // Read into locals first, because after a successful call abio may already have been freed by
    // its completion.
    const guint64 off = abio->blkaddr * abio->bsize + abio->offset;
    const guint64 size = abio->buflen;
    const gint fd = rsync->sdevfd;
    gint r = 0;
    for (gint attempt = 0; attempt <= SLAVE_WRITE_RETRIES; attempt++) {
        if (attempt > 0) {
            // Sleeps on the calling thread, which for a mirrored client write also means with
            // rsync_mutex held by nbd_resync_write_to_active_slaves.
            g_usleep(retry_delay_us(attempt));
        }
        r = kelvor_aio_write(fd, abio->bufpos, size, off, rsync->aio, nbd_resync_aio_write_cb, abio);
        // A positive result covers both a write that was queued and one carried out at once with
        // success.
        if (r > 0) {
            return TRUE;
        }
        if (r == KELVOR_AIO_SYNC_FAILED) {
            // Carried out at once and failed: the completion counted the error.
            return FALSE;
        }
    }
    // The AIO layer did not take the write on any try, so its completion will not run and abio is
    // still owned here.
    gint e = errno;
    msg_err("Error %d writing async to slave '%s': Offset %uL -> aio_write() error: %s", r,
            rsync->sdevname, off, strerror(e));
    msg_info("DEBUG: fd: %d, unwritten: %d, offset: %uL, written: %d, size: %uL abio:%p", fd,
             (gint)size, off, 0, size, abio);
    // Stands in for the completion. It frees abio and drops its job reference, so the messages
    // that read the job and print abio have to come before it.
    finish_write(abio, -e, write_end::not_submitted);
    return FALSE;
}

// Enters a write into the job and sends it if no earlier write holds it back. It owns abio from
// here on, whatever the result. FALSE means that the write failed before this returned, and the
// error has been counted.
gboolean write_async(struct nbd_resync *rsync, nbd_async_blkio_t *abio)
{
    // A write that waits is submitted, and may be completed and freed, by the completion of
    // the write it waits for as soon as the mutex is released: abio is not touched after.
    const guint64 blkaddr = abio->blkaddr;
    gboolean go;
    {
        // Accounting, list entry, reference and order are set in one locked step, so that a
        // completion running on another thread finds the write fully entered and can undo each
        // part.
        mutex_guard g(&rsync->slave_nbd_mutex);
        account_aio(rsync, abio->buflen, TRUE);
        TAILQ_INSERT_TAIL(&rsync->aio_wreqs, abio, link);
        if (!abio->is_fgio) {
            rsync->pending_bg_io++;
        }
        // The write's own reference, dropped at the end of finish_write; it keeps the job alive
        // after a break has taken it out of the list.
        rsync->refs++;
        go = order_after_earlier(rsync, abio);
    }
    if (!go) {
        debug_print("slave write of block %uL waits for an earlier write of its blocks", blkaddr);
        // TRUE though nothing has been written yet. If the write fails later, the caller learns of
        // it only through the job's errors and break_flag.
        return TRUE;
    }
    return submit_async(abio);
}

// With slave_nbd_mutex.
gboolean pwrite_slave(struct nbd_resync *rsync, guint64 off, const guint8 *data, guint64 size)
{
    guint64 done = 0;
    gint calls = 0;
    gint failures = 0;
    while (done < size) {
        gssize r = pwrite(rsync->sdevfd, data + done, size - done, (off_t)(off + done));
        // A result of 0 is treated like an error, since otherwise the loop could go on without
        // moving forward.
        if (r <= 0) {
            // Failures add up over the whole write and are not reset by progress in between: the
            // sixth one ends it.
            if (failures == SLAVE_WRITE_RETRIES) {
                gint e = errno;
                msg_err("Error writing sync to slave '%s': Offset %uL Wbytes: %d -> pwrite() error: "
                        "%s", rsync->sdevname, off, (gint)r, strerror(e));
                debug_print("DEBUG: fd: %d, unwritten: %d, offset: %uL, written: %d, size: %uL",
                            rsync->sdevfd, (gint)(size - done), off, (gint)done, size);
                return FALSE;
            }
            failures++;
            // The caller's mutex stays held during the sleep, so other writes and completions of
            // this job wait with it.
            g_usleep(retry_delay_us(failures));
            continue;
        }
        done += (guint64)r;
        calls++;
        if (done > size) {
            msg_err("Error writing to slave '%s': unwritten_bytes != 0. Write failed...",
                    rsync->sdevname);
            return FALSE;
        }
        // Stops a device that takes only crumbs. A write of 1 MiB accepted 4096 bytes at a time
        // would need 256 calls, and is given up after 34 of them with 139264 bytes written.
        if (done < size && calls > SHORT_IO_CALLS) {
            msg_err("ERROR: Too many short writes at offset %L, size: %L -> %d retries, wrote %L "
                    "bytes!", (gint64)off, (gint64)size, SHORT_IO_CALLS, (gint64)done);
            return FALSE;
        }
    }
    return TRUE;
}

// A local job's slave is open with O_DIRECT, which takes only whole slave sectors: a write
// that starts or ends inside one goes out as the sectors that cover it, the partial first and
// last ones read back from the slave first. They lie inside the write's blocks (the sector
// size divides the block size), which the caller holds, and slave_nbd_mutex keeps every other
// write of the job out between the read and the write.
gboolean write_sync(struct nbd_resync *rsync, guint64 off, const guint8 *data, guint64 size)
{
    // Logged every 30 s while the slave does not answer (the lock's wait included). The
    // caller's hold on the job (the copy thread's reference, or rsync_mutex with the job
    // listed) outlasts the note.
    kelvor_long_wait waiting("a synchronous write", "slave device", rsync->sdevname);
    mutex_guard g(&rsync->slave_nbd_mutex);
    const guint64 ss = rsync->sdevsecsize;
    // Remote slaves and whole-sector writes go out directly, with the caller's buffer passed on as
    // it is. The test for 0 comes first because the remainders divide by ss.
    if (!rsync->is_local || ss == 0 || (off % ss == 0 && size % ss == 0)) {
        return pwrite_slave(rsync, off, data, size);
    }
    // With 512-byte sectors, 600 bytes at offset 1000 give first = 512, end = 2048 and len = 1536.
    // Both edge sectors are partial and read back, the middle one is overwritten whole, and the
    // data lands 488 bytes into the buffer.
    const guint64 first = off - off % ss;
    const guint64 end = (off + size + ss - 1) / ss * ss;
    const guint64 len = end - first;
    debug_print("partial sector write to slave '%s': %uL bytes @ %uL, as %uL bytes @ %uL",
                rsync->sdevname, size, off, len, first);
    void *p = nullptr;
    // O_DIRECT wants the memory aligned as well as the offset and length, so the larger of the
    // sector size and the usual buffer alignment is used.
    if (posix_memalign(&p, MAX((gsize)ss, NBD_DATA_BUF_ALIGN), len) != 0) {
        msg_err("cannot allocate aligned buffer for a partial sector write to slave '%s'",
                rsync->sdevname);
        return FALSE;
    }
    std::unique_ptr<guint8, decltype(&free)> buf(static_cast<guint8 *>(p), free);
    const gboolean head = off != first;
    const gboolean tail = (off + size) % ss != 0;
    // A failed read ends the write before anything went to the slave; writing on would put
    // undefined bytes around the caller's data.
    if (head && !read_block_fd(rsync->sdevfd, buf.get(), ss, first)) {
        return FALSE;
    }
    // One sector that is both the first and the last is read once.
    if (tail && !(head && len == ss) &&
        !read_block_fd(rsync->sdevfd, buf.get() + len - ss, ss, end - ss)) {
        return FALSE;
    }
    // Copied last, over the sectors just read, so that only the bytes outside the write keep the
    // slave's old content.
    memcpy(buf.get() + (off - first), data, size);
    return pwrite_slave(rsync, first, buf.get(), len);
}

// Marks the job failed without taking it out of the list: errors makes the status and break
// commands report it, and break_flag asks its thread to stop.
void fail_job(struct nbd_resync *rsync)
{
    rsync->errors++;
    rsync->break_flag = 1;
}

} // namespace

/* Slave devices and feature negotiation */

gboolean check_resync_blockdev_exists(const gchar *pathname)
{
    struct stat st;
    if (stat(pathname, &st) == -1) {
        msg_err("Pathname %s does not exist!", pathname);
        return FALSE;
    }
    // Character devices pass as well as block devices. stat follows symbolic links, so a link to a
    // device is accepted.
    if (!S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) {
        msg_err("Pathname %s is not a block device!", pathname);
        return FALSE;
    }
    return TRUE;
}

// Size of the device in bytes. G_MAXUINT64 stands for a failed ioctl and for a size of 0, and as
// it is larger than any real device, callers must test for it before they compare sizes.
guint64 nbd_dev_get_size(gint devfd)
{
    guint64 size = 0;
    if (kelvor_resync_sys.ioctl(devfd, BLKGETSIZE64, &size) < 0) {
        perror("Sending BLKGETSIZE64 ioctl()");
        return G_MAXUINT64;
    }
    if (size == 0) {
        debug_print("Error: Zero size device!");
        return G_MAXUINT64;
    }
    debug_print("Dev.size = %uL bytes, %uL MBytes", size, size >> 20);
    return size;
}

// Logical sector size in bytes, or G_MAXUINT if the ioctl fails or the value is not a positive
// multiple of 512. The start of a job refuses that value because it exceeds the block size.
guint nbd_dev_get_sector_size(gint devfd)
{
    gint ssize = 0;
    if (kelvor_resync_sys.ioctl(devfd, BLKSSZGET, &ssize) < 0) {
        perror("Sending BLKSSZGET ioctl()");
        return G_MAXUINT;
    }
    if (ssize <= 0 || ssize % 512 != 0) {
        return G_MAXUINT;
    }
    debug_print("Sector size = %uL bytes", (guint64)ssize);
    return (guint)ssize;
}

// Query with the single-block record, whose only hash and map bit are used by
// resync_get_slave_block_info. Returns 0 for a checked reply, else a negative value.
gint nbd_query_hash_ioctl(gint devfd, guint64 blkaddr, gint blksize, guint16 blkcount,
                          nbd_query_blkhash_t *nqb)
{
    return query_hash(devfd, NBD_QUERY_HASH, blkaddr, blksize, blkcount, nqb);
}

// Same contract with the batch record, which holds a hash and a map bit for each of up to
// NBD_QHASHB_MAX_BLOCKS blocks.
gint nbd_query_hashbat_ioctl(gint devfd, guint64 blkaddr, gint blksize, guint16 blkcount,
                             nbd_query_blkhashbat_t *nqbb)
{
    return query_hash(devfd, NBD_QUERY_HASHB, blkaddr, blksize, blkcount, nqbb);
}

// Sends a text command to the server behind a slave device and returns its text answer, which
// comes back in the field that carried the command. A result of 0 means only that the ioctl went
// through; whether the server did as asked is told by connected and err_code. All outputs stay
// untouched on failure.
gint nbd_server_cmd_ioctl(gint devfd, const gchar *cmdstr, guint *connected, guint *err_code,
                          gchar *response, guint response_maxlen)
{
    gsize len = cmdstr != nullptr ? strlen(cmdstr) : 0;
    // The upper bound leaves at least one zero byte of the cleared record behind the text, so that
    // the command goes out terminated.
    if (cmdstr == nullptr || len < 2 || len >= NBD_SERVER_CMD_TEXT_SIZE) {
        msg_err("Sending NBD_SERVER_CMD ioctl(): Invalid cmd string!");
        return -1;
    }
    nbd_server_cmd_t cmd;
    memset(&cmd, 0, sizeof(cmd));
    memcpy(cmd.cmdbytes, cmdstr, len);
    debug_print("Sending IOCTL: fd=%d, ioctl: %xL srvcmd: %xL", devfd, (guint64)NBD_SERVER_CMD,
                (guint64)(guintptr)&cmd);
    gint r = kelvor_resync_sys.ioctl(devfd, NBD_SERVER_CMD, &cmd);
    if (r < 0) {
        gint e = errno;
        msg_err("Sending NBD_SERVER_CMD ioctl(): %s", strerror(e));
        errno = e;
        return r;
    }
    // The driver's text need not be terminated within the field.
    gsize rlen = strnlen(cmd.cmdbytes, sizeof(cmd.cmdbytes));
    debug_print("nbd_server_cmd=ok connected=%d err_code=%d response=\"%*s\"", (gint)cmd.connected,
                (gint)cmd.err_code, (gint)rlen, cmd.cmdbytes);
    *connected = cmd.connected;
    *err_code = cmd.err_code;
    if (response != nullptr && response_maxlen > 0) {
        memset(response, 0, response_maxlen);
        // Copies at most one byte less than the buffer holds; with the buffer cleared before, the
        // answer is terminated even when it is cut.
        memcpy(response, cmd.cmdbytes, MIN(rlen, (gsize)response_maxlen - 1));
    }
    return 0;
}

// Asks the slave's server for its feature list. A reply of "OK SFRQ srv1 7 2 FT=AB:16:32,CD:8:8"
// gives server id srv1, release 7, a count of 2 and two features. ftset is left alone until the
// server has answered, but a reply that fails to parse later can leave it partly filled.
gboolean nbd_query_server_features(gint sdevfd, nbd_server_features_t *ftset)
{
    gchar cmd[NBD_SERVER_CMD_TEXT_SIZE] = {};
    gint n = snprintf(cmd, sizeof(cmd), "SRV_FEAT_REQ %d %d", FEATURE_TABLE_SIZE, FEATURE_ID_LEN);
    if (n >= (gint)sizeof(cmd)) {
        msg_err("Too long cmd string needed! %d", n);
        return FALSE;
    }
    gchar resp[NBD_SERVER_CMD_TEXT_SIZE];
    guint connected = 0;
    guint err_code = 0;
    if (nbd_server_cmd_ioctl(sdevfd, cmd, &connected, &err_code, resp, sizeof(resp)) < 0) {
        msg_err("Sending NBD_SERVER_CMD ioctl() for SRV_FEAT_REQ: %s", strerror(errno));
        return FALSE;
    }
    // The ioctl can succeed while the server is not connected or refuses the command, so both
    // values are tested before the text is parsed.
    if (connected != 1 || err_code != 0) {
        debug_print("SRV_FEAT_REQ ioctl() returned failure: connected: %d, err_code: %d",
                    (gint)connected, (gint)err_code);
        debug_print("SRV_FEAT_REQ ioctl() returned failure: error: %s", cmd);
        return FALSE;
    }
    memset(ftset, 0, sizeof(*ftset));
    // Both fields are read into buffers as large as the whole reply, so nothing can overrun;
    // an id too long for the table is refused rather than cut.
    gchar server_id[NBD_SERVER_CMD_TEXT_SIZE] = {};
    gchar features[NBD_SERVER_CMD_TEXT_SIZE] = {};
    guint release_id = 0;
    guint count = 0;
    gint got = sscanf(resp, "OK SFRQ %127s %u %u FT=%127s,", server_id, &release_id, &count,
                      features);
    // All four fields are needed: a reply that breaks off before FT= is refused as a whole.
    if (got < 4) {
        msg_err("SRV_FEAT_REQ failed to parse response: %s", resp);
        return FALSE;
    }
    if (strlen(server_id) >= NBD_SERVER_ID_SIZE) {
        msg_err("SRV_FEAT_REQ server id in response longer than %d characters: %s",
                (gint)NBD_SERVER_ID_SIZE - 1, resp);
        return FALSE;
    }
    // The count is stored as the server stated it, and later lookups loop up to it, so it must fit
    // the table.
    if (count > NBD_MAX_FEATURES) {
        msg_err("SRV_FEAT_REQ feature set in response exceend ftset max len: %s", resp);
        return FALSE;
    }
    kelvor_strlcpy(ftset->server_id, server_id, sizeof(ftset->server_id));
    ftset->release_id = release_id;
    ftset->ftset_count = count;
    debug_print("REMOTE SERVER Supported features: %s", features);
    if (!parse_save_remote_feature_set(features, ftset, FEATURE_TABLE_SIZE,
                                       NBD_FEATURE_UUID_SIZE)) {
        msg_err("SRV_FEAT_REQ failed to parse feature set: %s", features);
        return FALSE;
    }
    return TRUE;
}

// Splits a list like "AB:16:32,CD:8:8" into table entries: the first becomes id 0 with uuid AB,
// request size 16 and reply size 32. FALSE at the first bad entry, with the entries before it
// already stored in out_ftset.
gboolean parse_save_remote_feature_set(const gchar *featstr, nbd_server_features_t *out_ftset,
                                       gint ftset_maxlen, guint ftset_uuid_len)
{
    // strtok_r writes into the string it splits, so it works on a copy, and the messages can still
    // show the whole list.
    gchar *copy = g_strdup(featstr);
    gchar *save = nullptr;
    gint i = 0;
    gboolean ok = TRUE;
    // Matches the size of desc below, so ftset_uuid_len must not be larger than
    // NBD_FEATURE_UUID_SIZE.
    const gsize token_max = ftset_uuid_len + 12;
    // strtok_r skips empty entries, so a doubled or trailing comma leaves no gap in the table.
    for (gchar *tok = strtok_r(copy, ",", &save); tok != nullptr; tok = strtok_r(nullptr, ",", &save), i++) {
        if (i >= ftset_maxlen || i >= (gint)NBD_MAX_FEATURES) {
            msg_err("Max feature set len exceeded for: %s", featstr);
            ok = FALSE;
            break;
        }
        if (strlen(tok) >= token_max) {
            msg_err("Max feature name len exceeded for: %s", tok);
            ok = FALSE;
            break;
        }
        gchar desc[NBD_FEATURE_UUID_SIZE + 12] = {};
        memcpy(desc, tok, strlen(tok));
        gchar id[NBD_FEATURE_UUID_SIZE] = {};
        guint req = 0;
        guint rep = 0;
        // At most two characters are taken as the id and a colon must follow: "ABC:1:2" stops at
        // the C with one field read and is refused.
        gint got = sscanf(desc, "%2s:%u:%u", id, &req, &rep);
        if (got < 3) {
            msg_err("Error parsing feature desc: \"%s\" -> %d", desc, got);
            ok = FALSE;
            break;
        }
        if (strlen(id) >= ftset_uuid_len) {
            msg_err("Max feature name len exceeded for: \"%s\"", desc);
            ok = FALSE;
            break;
        }
        debug_print("SLAVE FEATURE %d= %s", i, id);
        nbd_server_feature_t *f = &out_ftset->features[i];
        // The numeric id is just the position in the list; lookups go by uuid.
        f->id = (guint16)i;
        f->supported = 1;
        f->req_mesg_size = (guint16)req;
        f->rep_mesg_size = (guint16)rep;
        memcpy(f->uuid, id, sizeof(f->uuid));
        f->uuid[sizeof(f->uuid) - 1] = '\0';
    }
    // Every error above leaves the loop by break, so the copy is freed on all paths.
    g_free(copy);
    return ok;
}

namespace {

// Finds an entry of this server's own table by its uuid, or nullptr. The pointer leads into
// server_features and is not the caller's to free. A count of 0 or beyond the table is treated as
// no features at all.
const nbd_server_feature_t *local_feature(const gchar *ftid)
{
    if (server_features.ftset_count == 0 || server_features.ftset_count > NBD_MAX_FEATURES) {
        return nullptr;
    }
    for (guint i = 0; i < server_features.ftset_count; i++) {
        if (strncmp(server_features.features[i].uuid, ftid, NBD_FEATURE_UUID_SIZE) == 0) {
            return &server_features.features[i];
        }
    }
    return nullptr;
}

} // namespace

// nullptr for a feature that this server does not list itself.
const gchar *get_feature_local_description(const gchar *ftid)
{
    const nbd_server_feature_t *f = local_feature(ftid);
    return f != nullptr ? f->desc : nullptr;
}

// On FALSE the two outputs are left as they were, which is why is_feature_supported sets them to 0
// itself.
gboolean get_feature_local_sizes(const gchar *ftid, guint *loc_req_mesg_size,
                                 guint *loc_rep_mesg_size)
{
    const nbd_server_feature_t *f = local_feature(ftid);
    if (f == nullptr) {
        return FALSE;
    }
    *loc_req_mesg_size = f->req_mesg_size;
    *loc_rep_mesg_size = f->rep_mesg_size;
    return TRUE;
}

// Looks a feature up in the other side's table and returns the message sizes of both sides. The
// result speaks for the other side only: a feature it has and this server lacks gives TRUE with
// local sizes of 0. On FALSE no output is written.
gboolean is_feature_supported(const nbd_server_features_t *ftset, const gchar *ftid,
                              guint *loc_req_mesg_size, guint *loc_rep_mesg_size,
                              guint *rem_req_mesg_size, guint *rem_rep_mesg_size)
{
    if (ftset->ftset_count == 0 || ftset->ftset_count > NBD_MAX_FEATURES) {
        return FALSE;
    }
    for (guint i = 0; i < ftset->ftset_count; i++) {
        const nbd_server_feature_t *f = &ftset->features[i];
        // An entry marked unsupported is passed over, and the search goes on to the end of the
        // table.
        if (strncmp(f->uuid, ftid, NBD_FEATURE_UUID_SIZE) != 0 || f->supported == 0) {
            continue;
        }
        if (!get_feature_local_sizes(ftid, loc_req_mesg_size, loc_rep_mesg_size)) {
            *loc_req_mesg_size = 0;
            *loc_rep_mesg_size = 0;
        }
        *rem_req_mesg_size = f->req_mesg_size;
        *rem_rep_mesg_size = f->rep_mesg_size;
        return TRUE;
    }
    return FALSE;
}

// TRUE when the slave supports every feature in req_ft, rows of two characters and a terminator,
// with message sizes equal to the local ones. It stops at the first that fails, and an empty list
// passes.
gboolean slave_has_required_features(const nbd_server_features_t *ftset, const gchar req_ft[][3],
                                     gint ftlen)
{
    for (gint i = 0; i < ftlen; i++) {
        debug_print("%d -> checking feature: %s", i, req_ft[i]);
        guint lreq = 0;
        guint lrep = 0;
        guint rreq = 0;
        guint rrep = 0;
        if (!is_feature_supported(ftset, req_ft[i], &lreq, &lrep, &rreq, &rrep)) {
            msg_err("Resync ERROR: \"%s\" NOT SUPPORTED by slave device! Aborting...",
                    get_feature_local_description(req_ft[i]));
            return FALSE;
        }
        // Knowing the feature is not enough: request and reply sizes must agree on both sides. A
        // feature missing from the local table has local sizes of 0 and so fails here unless the
        // slave reports 0 as well.
        if (lreq != rreq || lrep != rrep) {
            msg_err("Resync ERROR: \"%s\" NOT SUPPORTED (sizes %d!=%d || %d!=%d by slave device! "
                    "Aborting...", get_feature_local_description(req_ft[i]), (gint)lreq, (gint)rreq,
                    (gint)lrep, (gint)rrep);
            return FALSE;
        }
    }
    return TRUE;
}

// Gets validity and hash of one slave block, from the job's last single-block reply if it covers
// the address, otherwise by a new query.
gboolean resync_get_slave_block_info(struct nbd_storage *storage, struct nbd_resync *rsync,
                                     guint64 blkaddr, nbd_blkinfo_t *blkinfo)
{
    if (slave_too_small(rsync)) {
        return FALSE;
    }
    if (blkaddr >= rsync->mdevsizeblks) {
        msg_err("Resync device: \"%s\" ERROR: Invalid block address: %uL", rsync->sdevname, blkaddr);
        return FALSE;
    }
    {
        mutex_guard g(&rsync->slave_nbd_mutex);
        const nbd_query_blkhash_t &c = rsync->nqb;
        // Block 0 is always queried afresh. The queries here ask for one block, so only a repeat
        // of the same address hits: after block 7 was fetched, 7 is answered from the record and 8
        // goes to the slave.
        if (!(rsync->bhash_valid && blkaddr != 0 && blkaddr >= c.blkaddr &&
              blkaddr < c.blkaddr + c.blkcount)) {
            debug_print("get slave info from hash_ioctl( baseblk= %uL )", blkaddr);
            // The mutex stays held during the ioctl, so the job's slave writes wait until the
            // answer is in.
            if (nbd_query_hash_ioctl(rsync->sdevfd, blkaddr, (gint)storage->blocksize, 1,
                                     &rsync->nqb) != 0) {
                debug_print("Resync device: \"%s\" DEBUG: query_hash ioctl() FAILED!",
                            rsync->sdevname);
                return FALSE;
            }
            rsync->bhash_valid = 1;
            msg_info("hash_ioctl( %uL ) OK -> VALID MAP: 0x%xL", blkaddr, rsync->nqb.blkmap);
        }
    }
    debug_print("hash_ioctl( %uL ) UNLOCK OK", blkaddr);
    const nbd_query_blkhash_t &c = rsync->nqb;
    fill_slave_info(blkinfo, blkaddr, c.blksize, c.hash_len, c.hash_type, (c.blkmap & 1) != 0,
                    c.blkhash[0]);
    return TRUE;
}

// Like the single-block lookup, but a miss fetches blkcount blocks from blkaddr on, and the calls
// for the following blocks are served from that reply. Each call fills blkinfo for blkaddr alone.
// It takes no mutex of its own, so calls for one job must not overlap.
gboolean resync_get_slave_block_info_batch(struct nbd_storage *storage, struct nbd_resync *rsync,
                                           guint64 blkaddr, guint blkcount,
                                           nbd_blkinfo_t *blkinfo)
{
    const nbd_query_blkhashbat_t &c = rsync->nqbb;
    debug_print("rsync->bhash_valid= %d blkaddr= %uL blkcount= %d nqbb.blkaddr= %uL  nqbb.blkcount= "
                "%d )", (gint)rsync->bhash_valid.load(), blkaddr, (gint)blkcount, (guint64)c.blkaddr,
                (gint)c.blkcount);
    if (slave_too_small(rsync)) {
        return FALSE;
    }
    // The first test bounds blkaddr, so the sum in the second cannot wrap around. The last block
    // asked for may be the last of the master, not beyond it.
    if (blkaddr >= rsync->mdevsizeblks || blkaddr + blkcount > rsync->mdevsizeblks) {
        msg_err("Resync device: \"%s\" ERROR: Invalid block addresses: %uL = %uL (size: %uL)",
                rsync->sdevname, blkaddr, blkaddr + blkcount, rsync->mdevsizeblks);
        return FALSE;
    }
    if (blkcount == 0 || blkcount > NBD_QHASHB_MAX_BLOCKS) {
        msg_err("Resync device: \"%s\" ERROR: Invalid block count argument: %d", rsync->sdevname,
                (gint)blkcount);
        return FALSE;
    }
    // A query for block 100 with count 8 caches 100 to 107. A call for 103 then takes index 3 of
    // that reply, and 108 starts a new query. On a hit the call's own blkcount plays no part.
    if (!(rsync->bhash_valid && blkaddr != 0 && blkaddr >= c.blkaddr &&
          blkaddr < c.blkaddr + c.blkcount)) {
        debug_print("get slave info from hash_ioctl( baseblk= %uL, count= %d )", blkaddr,
                    (gint)blkcount);
        if (nbd_query_hashbat_ioctl(rsync->sdevfd, blkaddr, (gint)storage->blocksize,
                                    (guint16)blkcount, &rsync->nqbb) != 0) {
            debug_print("Resync device: \"%s\" DEBUG: query_hash ioctl() FAILED!", rsync->sdevname);
            return FALSE;
        }
        rsync->bhash_valid = 1;
        msg_info("hash_ioctl( %uL ) OK -> VALID MAP: 0x%xL", blkaddr, rsync->nqbb.blkmap);
    }
    debug_print("hash_ioctl( %uL ) UNLOCK OK", blkaddr);
    // The record's address and count were checked against the request it answers.
    const guint64 i = blkaddr - c.blkaddr;
    // Keeps the index inside both the reply's count and the record's arrays before it is used on
    // blkhash.
    if (i >= c.blkcount || i >= NBD_QHASHB_MAX_BLOCKS) {
        msg_err("Resync device: \"%s\" ERROR: block %uL outside the cached reply", rsync->sdevname,
                blkaddr);
        return FALSE;
    }
    const gboolean valid = (c.blkmap & nbd_qhash_valid_bit((guint)i, NBD_QHASHB_MAX_BLOCKS)) != 0;
    fill_slave_info(blkinfo, blkaddr, c.blksize, c.hash_len, c.hash_type, valid, c.blkhash[i]);
    return TRUE;
}

/* Slave writes and mirroring */

gboolean nbd_resync_write_block(struct nbd_resync *rsync, guint64 blocknum, guint64 offset,
                                guint8 *data, guint64 size, nbd_async_blkio_t *abio)
{
    // Writes to the slave in the job's mode. A synchronous job writes data before returning and
    // leaves abio alone. An asynchronous one writes from the buffer of abio, which it owns from
    // this call on, even when it returns FALSE. An empty write or a closed slave ends the process
    // here.
    g_assert(rsync->sdevfd >= 0 && size > 0 && data != nullptr);
    const guint64 off = blocknum * rsync->blocksize + offset;
    debug_print("%s Writing %uL bytes @ offset: %uL [Block No: %uL, Offset: %uL]",
                rsync->async_wrio ? "ASYNC" : "SYNC", size, off, blocknum, offset);
    if (!rsync->async_wrio) {
        return write_sync(rsync, off, data, size);
    }
    // The description must match the arguments, because the asynchronous path takes position and
    // length from it alone. It has not been entered into the job yet, so freeing it with its
    // buffer is all the undoing needed.
    if (abio == nullptr || abio->buflen != size || abio->offset != offset ||
        abio->blkaddr != blocknum) {
        if (abio != nullptr) {
            free(abio->databuf);
            delete abio;
        }
        return FALSE;
    }
    abio->rsync = rsync;
    return write_async(rsync, abio);
}

// Called by the AIO layer when a slave write ends, possibly before kelvor_aio_write has returned.
// The write is found through ud, and finish_write frees it.
void nbd_resync_aio_write_cb(gint fd, gint res, guint64 len, gpointer data, gpointer ud,
                             gboolean flags)
{
    auto *abio = static_cast<nbd_async_blkio_t *>(ud);
    debug_print("ASYNC CB -> Written %uL bytes @ offset: %uL [Block No: %uL, Offset: %uL]", len,
                abio->blkaddr * abio->bsize + abio->offset, abio->blkaddr, abio->offset);
    finish_write(abio, res, write_end::completed);
}

// Repeats a client write on the slaves of running jobs that have already copied its first block.
// FALSE when a slave failed; that job is marked failed, and the others still get the write.
// rsync_mutex is held throughout, so no job can leave the list meanwhile.
gboolean nbd_resync_write_to_active_slaves(struct nbd_storage *storage, guint64 blocknum,
                                           guint8 *data, guint64 size, guint64 offset)
{
    // Last block of the write, inclusive, which needs a size above 0.
    const guint64 last = (blocknum * storage->blocksize + offset + size - 1) / storage->blocksize;
    gboolean ok = TRUE;
    mutex_guard g(&storage->rsync_mutex);
    struct nbd_resync *rsync;
    TAILQ_FOREACH(rsync, &storage->rsyncs, link) {
        if (!rsync->in_progress || rsync->break_flag || rsync->errors > 0) {
            continue;
        }
        const guint64 done = rsync->doneblkptr.load();
        // The copy has yet to reach the first block and will then read the new data from the
        // master. With the copy at block 100, a write of block 101 is skipped, while one of 100 to
        // 102 is mirrored whole.
        if (done < blocknum) {
            debug_print("[Slave: %s] AVOIDED ACTIVE WRITE for Block: %uL [Curr. ReSync Block: %uL]",
                        rsync->sdevname, blocknum, done);
            continue;
        }
        debug_print("[Slave: %s] DOING ACTIVE WRITE for Block: %uL", rsync->sdevname, blocknum);
        // In that example 102 becomes the bound, since blocks 101 and 102 lie ahead of the copy.
        // The bound only grows, and it is set before the flag that announces it.
        if (last > done && (!rsync->fg_ahead || rsync->fg_ahead_hi < last)) {
            // Blocks ahead of the copy now differ from what the slave reported before; only
            // this thread writes these two.
            rsync->fg_ahead_hi = last;
            rsync->fg_ahead = 1;
        }
        nbd_async_blkio_t *abio = nullptr;
        struct timeval start;
        get_current_time_val(&start);
        if (rsync->async_wrio) {
            // An asynchronous write outlives this call, so it gets its own copy of the client's
            // data instead of pointing at it.
            abio = new nbd_async_blkio_t{};
            abio->rsync = rsync;
            abio->blkaddr = blocknum;
            abio->bsize = (guint)storage->blocksize;
            abio->buflen = size;
            abio->offset = offset;
            abio->is_fgio = 1;
            if (posix_memalign(&abio->databuf, NBD_DATA_BUF_ALIGN, size) != 0) {
                msg_err("cannot allocate aligned buffer for async I/O, exiting");
                // The write is not in the job's list yet and holds no reference, so a plain delete
                // is enough.
                delete abio;
                fail_job(rsync);
                ok = FALSE;
                continue;
            }
            abio->bufpos = static_cast<guint8 *>(abio->databuf);
            memcpy(abio->bufpos, data, size);
            abio->start_time = start;
        }
        // From this call on abio is not used here, because it may already be freed even when the
        // result is TRUE.
        if (!nbd_resync_write_block(rsync, blocknum, offset, data, size, abio)) {
            msg_err("[Slave: %s] FAILED WRITE for Block: %uL - ABORTING RESYNC", rsync->sdevname,
                    blocknum);
            // A failed asynchronous write has often been counted in finish_write already. Counting
            // it again does no harm, as errors is only compared with 0.
            fail_job(rsync);
            ok = FALSE;
            continue;
        }
        // Asynchronous writes are counted by finish_write instead. The counters belong under
        // slave_nbd_mutex, which write_sync has released by now.
        if (!rsync->async_wrio) {
            mutex_guard sg(&rsync->slave_nbd_mutex);
            nbd_resync_count_request(rsync, resync_stat::fg_write, &start, size);
        }
    }
    return ok;
}

// Adds one request to two sets of counters, one for the whole job and one for the interval between
// status commands. The caller holds slave_nbd_mutex, under which the status command reads them.
void nbd_resync_count_request(struct nbd_resync *rsync, resync_stat kind,
                              const struct timeval *since, guint64 bytes)
{
    // The time comes from the wall clock, which can be set back; a negative difference counts as 0
    // instead of becoming a huge unsigned value.
    const guint64 lat = (guint64)MAX(timeval_diff_now(since, USECS), 0);
    auto add = [&](guint &reqs, guint64 &lat_us, guint64 &total) {
        reqs++;
        lat_us += lat;
        total += bytes;
    };
    switch (kind) {
    case resync_stat::bg_write:
        add(rsync->start_wr_bg_reqs, rsync->start_wr_bg_lat_us, rsync->start_wr_bg_bytes);
        add(rsync->status_wr_bg_reqs, rsync->status_wr_bg_lat_us, rsync->status_wr_bg_bytes);
        break;
    case resync_stat::fg_write:
        add(rsync->start_wr_fg_reqs, rsync->start_wr_fg_lat_us, rsync->start_wr_fg_bytes);
        add(rsync->status_wr_fg_reqs, rsync->status_wr_fg_lat_us, rsync->status_wr_fg_bytes);
        break;
    case resync_stat::hash:
        add(rsync->start_hash_reqs, rsync->start_hash_lat_us, rsync->start_hash_bytes);
        add(rsync->status_hash_reqs, rsync->status_hash_lat_us, rsync->status_hash_bytes);
        break;
    }
}

// Marks all jobs of the storage as failed. Finished ones get the error as well, since their slaves
// were still being mirrored, and a later break then reports them as partial.
void nbd_resync_fail_all_active_slaves(struct nbd_storage *storage)
{
    mutex_guard g(&storage->rsync_mutex);
    struct nbd_resync *rsync;
    TAILQ_FOREACH(rsync, &storage->rsyncs, link) {
        if (rsync->in_progress) {
            rsync->break_flag = 1;
        }
        rsync->errors++;
    }
}

guint nbd_resync_active_count(struct nbd_storage *storage)
{
    mutex_guard g(&storage->rsync_mutex);
    guint n = 0;
    struct nbd_resync *rsync;
    TAILQ_FOREACH(rsync, &storage->rsyncs, link) {
        // Read once, so that both comparisons below see the same value while the job's thread may
        // change it.
        const gint rv = rsync->retval.load();
        if (!rsync->break_flag && (rsync->in_progress || rv == 0 || rv == ROP_IN_PROGRESS)) {
            n++;
        }
    }
    return n;
}

// TRUE when the slave writes in flight come within 1024 bytes of the memory limit or reach the
// request limit. A limit of 0 is switched off. The values are read one by one without a mutex, so
// the answer is a hint and not an exact snapshot.
gboolean nbd_resync_should_enable_throttling(struct nbd_storage *storage)
{
    const guint memlimit = __atomic_load_n(&storage->resync_aio_memlimit, __ATOMIC_RELAXED);
    const guint maxreqs = __atomic_load_n(&storage->resync_aio_maxreqs, __ATOMIC_RELAXED);
    if (__atomic_load_n(&storage->rsync_count, __ATOMIC_RELAXED) == 0 ||
        (memlimit < THROTTLE_ENABLE_MARGIN && maxreqs == 0)) {
        return FALSE;
    }
    const guint memused = __atomic_load_n(&storage->resync_aio_memused, __ATOMIC_RELAXED);
    const guint curreqs = __atomic_load_n(&storage->resync_aio_curreqs, __ATOMIC_RELAXED);
    // Unsigned on purpose: a limit below the margin wraps and never triggers.
    const gboolean r = (memlimit != 0 && memused >= (guint)(memlimit - THROTTLE_ENABLE_MARGIN)) ||
                       (maxreqs != 0 && curreqs >= maxreqs);
    if (r) {
        debug_print("should_throttle? %d memu: %d meml: %d requ: %d reql: %d", (gint)r,
                    (gint)memused, (gint)memlimit, (gint)curreqs, (gint)maxreqs);
    }
    return r;
}

// Counterpart with lower thresholds: the request count must fall below 80% of its limit, so with a
// limit of 10 throttling starts at 10 and may end at 7. In between neither function asks for a
// change.
gboolean nbd_resync_should_disable_throttling(struct nbd_storage *storage)
{
    const guint memlimit = __atomic_load_n(&storage->resync_aio_memlimit, __ATOMIC_RELAXED);
    const guint maxreqs = __atomic_load_n(&storage->resync_aio_maxreqs, __ATOMIC_RELAXED);
    const guint memused = __atomic_load_n(&storage->resync_aio_memused, __ATOMIC_RELAXED);
    const guint curreqs = __atomic_load_n(&storage->resync_aio_curreqs, __ATOMIC_RELAXED);
    gboolean r;
    if (__atomic_load_n(&storage->rsync_count, __ATOMIC_RELAXED) == 0 ||
        (memlimit == 0 && maxreqs == 0)) {
        // With no jobs or no limits left, throttling must be able to end, or it would stay on for
        // good.
        r = TRUE;
    } else {
        // A memory limit under the margin wraps here as well: 65536 - 131072 gives 4294901760, so
        // memory then does not hold up the end of throttling.
        r = !((memlimit != 0 && memused >= (guint)(memlimit - THROTTLE_DISABLE_MARGIN)) ||
              (maxreqs != 0 && curreqs >= maxreqs * 8 / 10));
    }
    debug_print("should_disable_throttle? %d memu: %d meml: %d requ: %d reql: %d", (gint)r,
                (gint)memused, (gint)memlimit, (gint)curreqs, (gint)maxreqs);
    return r;
}

/* Resync commands */

namespace {

const gchar *kind_word(const struct nbd_resync *rsync)
{
    return rsync->is_local ? "Local" : "Remote";
}

const gchar *mode_word(const struct nbd_resync *rsync)
{
    return rsync->async_wrio ? "async" : "sync";
}

void job_flags_debug(const gchar *what, const struct nbd_resync *rsync)
{
    debug_print("%s Flags: Break: %d, InProgr: %d, Done: %d, Err: %d", what,
                (gint)rsync->break_flag.load(), (gint)rsync->in_progress.load(),
                (gint)rsync->done_flag.load(), (gint)rsync->errors.load());
}

// Also true for a running job that has counted an error, so the callers combine it with
// in_progress.
gboolean ended_badly(const struct nbd_resync *rsync)
{
    const gint rv = rsync->retval.load();
    return rsync->errors > 0 || rv == ROP_ABORTED || rv == ROP_STOPPED;
}

// Opens a start's slave (-1 with errno on failure, *busy_why then telling an EBUSY's likely
// holder). A job broken a moment ago may still hold the device: its thread in its last steps,
// or its slave writes in flight, whose completions come to this thread. A start right after a
// break waits for that, a bounded time, instead of failing. The count of such jobs is read
// before each open: a job's release closes the slave before it leaves the count, so a count of
// 0 read before an open that failed means that no job of this storage was letting go of the
// device then; read after the open, it may show a release that came after the open failed.
gint open_slave(struct nbd_storage *storage, const gchar *devname, gint oflags,
                std::string *busy_why)
{
    // The monotonic clock keeps the limit right when the system time is changed during the wait.
    const gint64 deadline = g_get_monotonic_time() + RELEASE_WAIT_US;
    guint releasing = __atomic_load_n(&storage->rsync_releasing, __ATOMIC_ACQUIRE);
    const gboolean waited = releasing > 0;
    gint fd = open(devname, oflags);
    // Only EBUSY is worth waiting for; other errors return at once. When the count drops to 0
    // inside the loop, one more open follows that reading, and its result is final.
    while (fd == -1 && errno == EBUSY && releasing > 0 && g_get_monotonic_time() < deadline) {
        // Polling here runs the completions that the broken job waits for. A plain sleep would
        // block the thread they come to, so it sleeps only when there was nothing to run.
        if (kelvor_aio_poll(storage->aio) == 0) {
            g_usleep(RELEASE_WAIT_STEP_US);
        }
        releasing = __atomic_load_n(&storage->rsync_releasing, __ATOMIC_ACQUIRE);
        fd = open(devname, oflags);
    }
    if (fd != -1 || errno != EBUSY) {
        return fd;
    }
    const gint e = errno;
    // Still above 0 means that the time ran out, not that somebody else holds the device.
    if (releasing > 0) {
        *busy_why = " (a broken mirror job still held it when the start stopped waiting for it)";
    }
    else {
        // Named where this process can tell: a disk that a worker of this daemon serves is held
        // exclusively by it and its supervisor (their data lock), a file system by its mount.
        struct stat dst;
        const std::string users = stat(devname, &dst) == 0 && S_ISBLK(dst.st_mode)
                                      ? kelvor_device_users(dst.st_rdev)
                                      : "";
        if (waited) {
            *busy_why = " (held exclusively by another program once the broken mirror jobs had "
                        "let go of it" + (users.empty() ? "" : ": " + users) + ")";
        }
        else {
            *busy_why = users.empty() ? " (mounted, or held exclusively by another program: a "
                                        "disk this daemon serves, a mounted file system)"
                                      : " (" + users + ")";
        }
    }
    // The lookups above may have changed errno, and the caller reports the reason for the failed
    // open from it.
    errno = e;
    return fd;
}

// Takes a job out of the list under rsync_mutex and drops the list's reference after it: the
// release that reference may start takes the mutex itself.
void close_job(struct nbd_storage *storage, struct nbd_resync *rsync)
{
    {
        mutex_guard g(&storage->rsync_mutex);
        nbd_close_resync(storage, rsync);
    }
    nbd_resync_unref(rsync);
}

} // namespace

// Turns the counters of one interval into figures for display. For 2000 ms, 8388608 bytes, 50000
// us and 100 requests they are 2 s, 8192 KiB, 50 requests per second, 0.5 ms each and 4 MiB/s.
nbd_resync_rates nbd_resync_interval_rates(gint64 ms, const guint64 bytes[3],
                                            const guint64 lat_us[3], const guint reqs[3])
{
    nbd_resync_rates r {};
    r.t = ms / 1000.0;
    if (r.t <= 0) {
        // An interval of 0 or less, as after a clock change, becomes -1 s: this avoids dividing by
        // 0, and the rates come out negative or zero.
        r.t = -1;
    }
    for (gint i = 0; i < 3; i++) {
        r.vol[i] = (gint64)(bytes[i] / 1024);
        r.rqps[i] = reqs[i] / r.t;
        r.lat[i] = reqs[i] > 0 ? lat_us[i] / (1000.0 * reqs[i]) : 0;
        r.xput[i] = bytes[i] / (1048576.0 * r.t);
    }
    return r;
}

// Checks the slave, builds the job, lists it and hands it to a thread of its own. TRUE means that
// the job was queued, not that anything has been copied; the status command tells how it goes on.
gboolean nbd_storage_resync_cmd_start(struct nbd_storage *storage, const gchar *devname,
                                      gboolean islocal, gboolean trim_slave_blocks)
{
    msg_info("RESYNC_START %s on Device: \"%s\"", islocal ? "LOCAL" : "REMOTE", devname);
    if (!check_resync_blockdev_exists(devname)) {
        msg_err("Invalid resync device '%s'!", devname);
        return FALSE;
    }
    if (nbd_resync_lookup_by_slave(storage, devname) != nullptr) {
        msg_err("Resync on device '%s' is already in progress, cannot start new one!", devname);
        return FALSE;
    }
    auto *rsync = new nbd_resync{};
    // Set at once, since 0 from the initialization would be a real descriptor.
    rsync->sdevfd = -1;
    rsync->sdevname = g_strdup(devname);
    rsync->is_local = islocal;
    rsync->trim_slave_blocks = trim_slave_blocks;
    // The reference that belongs to the list, dropped by close_job.
    rsync->refs = 1;
    rsync->aio = storage->aio;
    rsync->storage = storage;
    g_mutex_init(&rsync->slave_nbd_mutex);
    g_mutex_init(&rsync->thr_mutex);
    g_cond_init(&rsync->thr_cond);
    g_cond_init(&rsync->io_cond);
    TAILQ_INIT(&rsync->aio_wreqs);

    // The one way out for failures from here on. It also serves before the job is listed; in_list
    // is set only on insertion.
    auto fail = [&]() {
        close_job(storage, rsync);
        return FALSE;
    };

    // A block device is taken exclusively, as a worker takes the device it serves (its data
    // lock): one that holds a mounted file system, that a worker serves, or that another
    // program (or another job, under another name) holds so, is refused, and nothing can
    // mount or serve it while the job has it. A regular file, a worker's data file among
    // them, never gets here: the device check refuses it.
    struct stat devst;
    // Linux gives O_EXCL without O_CREAT a meaning for block devices only, so a character device
    // is opened without it.
    const gboolean blockdev = stat(devname, &devst) == 0 && S_ISBLK(devst.st_mode);
    // O_DIRECT is for local slaves only, and is the reason write_sync widens their writes to whole
    // sectors.
    const gint oflags = O_RDWR | (islocal ? O_DIRECT : 0) | (blockdev ? O_EXCL : 0);
    std::string busy_why;
    rsync->sdevfd = open_slave(storage, devname, oflags, &busy_why);
    if (rsync->sdevfd == -1) {
        const gint e = errno;
        msg_err("RESYNC ERROR: open device %s failed: %s%s", devname, strerror(e),
                busy_why.c_str());
        return fail();
    }
    void *first = nullptr;
    // The test read below goes through the same descriptor, so for a local slave the buffer has to
    // be aligned.
    if (posix_memalign(&first, NBD_DATA_BUF_ALIGN, storage->blocksize) != 0) {
        msg_err("cannot allocate aligned buffer for async I/O, exiting");
        return fail();
    }
    gssize r = pread(rsync->sdevfd, first, storage->blocksize, 0);
    // Saved before free and the messages can change it. At end of device errno says nothing, hence
    // the separate text below.
    gint read_errno = errno;
    free(first);
    if (r <= 0) {
        msg_err("RESYNC ERROR: read on device %s failed: %s", devname,
                r == 0 ? "end of device" : strerror(read_errno));
        return fail();
    }
    guint64 ssize = nbd_dev_get_size(rsync->sdevfd);
    // The error value is tested by itself because, as the largest number, it would pass the
    // comparison with the master's size.
    if (ssize == G_MAXUINT64 || ssize == 0 || ssize < storage->size) {
        msg_err("Resync: invalid size %uL for slave device %s! (Master size: %uL)", ssize, devname,
                storage->size);
        return fail();
    }
    guint secsize = nbd_dev_get_sector_size(rsync->sdevfd);
    // The sector size has to divide the block size: write_sync counts on the sectors around a
    // partial write staying inside its blocks.
    if (secsize == 0 || secsize > storage->blocksize || storage->blocksize % secsize != 0) {
        msg_err("Resync: invalid sector size %ud for slave device %s! (Master: %ud)", secsize,
                devname, (guint)storage->blocksize);
        return fail();
    }
    rsync->sdevsize = ssize;
    rsync->sdevsecsize = secsize;
    rsync->mdevsizeblks = storage->size / storage->blocksize;
    rsync->sdevsizeblks = ssize / storage->blocksize;
    rsync->blocksize = (guint)storage->blocksize;
    msg_info("Master Device \"%s\" Size: %uL, Block Size: %uL", storage->path, storage->size,
             storage->blocksize);
    msg_info("Slave Device \"%s\" Size: %uL, Sector Size: %d - %s", devname, ssize, (gint)secsize,
             islocal ? "LOCAL" : "REMOTE");

    // A local job always writes synchronously, whatever the storage's setting.
    if (islocal) {
        rsync->async_wrio = FALSE;
    } else {
        rsync->async_wrio = storage->async_writes_on_resync;
    }
    GError *err = nullptr;
    // An exclusive pool of one thread starts that thread right away, so a failure to create it can
    // show up here before the job is listed.
    rsync->thread_pool = g_thread_pool_new(islocal ? nbd_resync_slave_start
                                                   : nbd_remote_resync_slave_start,
                                           nullptr, 1, TRUE, &err);
    if (rsync->thread_pool == nullptr) {
        msg_err("thread pool create failed: %s", err != nullptr ? err->message : "unknown");
        g_clear_error(&err);
        return fail();
    }
    check_clock_resolution_ns();
    get_current_time_val(&rsync->start_time);
    rsync->status_time = rsync->start_time;

    {
        mutex_guard g(&storage->rsync_mutex);
        TAILQ_INSERT_TAIL(&storage->rsyncs, rsync, link);
        // Changed under the mutex, but atomically all the same, because the throttling tests read
        // it without the mutex.
        __atomic_add_fetch(&storage->rsync_count, 1u, __ATOMIC_RELAXED);
        rsync->in_list = TRUE;
        // From now on every client write is locked; the copy waits for the earlier ones.
        nbd_storage_write_epoch_start(storage);
    }
    // The thread's reference and thr_active are set before the push, since the task may run to its
    // end before the push returns.
    rsync->refs++;
    rsync->thr_active = TRUE;
    if (!g_thread_pool_push(rsync->thread_pool, rsync, &err)) {
        msg_err("RESYNC CMD: Failed to create thread in the pool: %s",
                err != nullptr ? err->message : "unknown");
        g_clear_error(&err);
        rsync->break_flag = 1;
        // Without a thread the task never runs: its reference goes with it.
        g_thread_pool_free(rsync->thread_pool, TRUE, FALSE);
        rsync->thread_pool = nullptr;
        rsync->thr_active = FALSE;
        // Drops only the thread's reference; the list's one still holds the job for the clean-up
        // that follows.
        nbd_resync_unref(rsync);
        return fail();
    }
    msg_info("RESYNC %s CMD: Job Started Successfully!", islocal ? "LOCAL" : "REMOTE");
    return TRUE;
}

// Reports the state of a job with the rates since the last status. progress is written only while
// the copy runs, and stat_info only when the job was not aborted.
nbd_resync_status_ret_t nbd_storage_resync_cmd_status(struct nbd_storage *storage,
                                                      const gchar *devname, gint *progress,
                                                      gchar *stat_info, gint si_size)
{
    debug_print("RESYNC_STATUS CMD - ENTER");
    struct nbd_resync *rsync = nbd_resync_lookup_by_slave(storage, devname);
    if (rsync == nullptr) {
        msg_err("Resync for device '%s' not found!", devname);
        return STATUS_FAIL;
    }
    job_flags_debug("RESYNC_STATUS", rsync);
    // Tested before the plain break, so that the log tells errors from a break on request; the
    // result is the same for both.
    if ((!rsync->in_progress || rsync->break_flag) && ended_badly(rsync)) {
        msg_info("STATUS: %s %s Resync Aborted on error(s) for device '%s' !", kind_word(rsync),
                 mode_word(rsync), devname);
        return STATUS_ABORTED;
    }
    if (rsync->break_flag) {
        msg_info("STATUS: %s %s Resync Aborted for device '%s' !", kind_word(rsync),
                 mode_word(rsync), devname);
        return STATUS_ABORTED;
    }
    nbd_resync_rates r;
    {
        // Completions update the counters under this mutex, so requests, bytes and latency belong
        // together.
        mutex_guard g(&rsync->slave_nbd_mutex);
        const guint64 bytes[3] = {rsync->status_wr_bg_bytes, rsync->status_wr_fg_bytes,
                                  rsync->status_hash_bytes};
        const guint64 lat[3] = {rsync->status_wr_bg_lat_us, rsync->status_wr_fg_lat_us,
                                rsync->status_hash_lat_us};
        const guint reqs[3] = {rsync->status_wr_bg_reqs, rsync->status_wr_fg_reqs,
                               rsync->status_hash_reqs};
        r = nbd_resync_interval_rates(timeval_diff_now(&rsync->status_time, MSECS), bytes, lat, reqs);
    }
    if (stat_info != nullptr && si_size > 0) {
        g_snprintf(stat_info, (gulong)si_size,
                   "time=%.2f=sec,vol=%lld:%lld:%lld=KBi,rqps=%.2f:%.2f:%.2f=rps,"
                   "lat=%.3f:%.3f:%.3f=ms,xput=%.3f:%.3f:%.3f=MiBps",
                   r.t, (long long)r.vol[0], (long long)r.vol[1], (long long)r.vol[2], r.rqps[0],
                   r.rqps[1], r.rqps[2], r.lat[0], r.lat[1], r.lat[2], r.xput[0], r.xput[1],
                   r.xput[2]);
    }
    msg_info("STATUS: RESYNC T=%.2f sec, V=%uL %uL %uL KBi, R=%.2f %.2f %.2f rps, L=%.3f %.3f %.3f "
             "ms, Xput=%.3f %.3f %.3f MiBps (Bg/Fg/Hs)", r.t, (guint64)r.vol[0], (guint64)r.vol[1],
             (guint64)r.vol[2], r.rqps[0], r.rqps[1], r.rqps[2], r.lat[0], r.lat[1], r.lat[2],
             r.xput[0], r.xput[1], r.xput[2]);
    // Only after the figures have been taken, so that the next status covers an interval of its
    // own.
    reset_rsync_status_counters(rsync);
    if (rsync->done_flag) {
        msg_info("STATUS: %s %s Resync DONE for device '%s'!", kind_word(rsync), mode_word(rsync),
                 devname);
        return STATUS_OK_COMPLETE;
    }
    const guint64 done = rsync->doneblkptr.load();
    gint pct = 0;
    // The percentage is cut, not rounded: block 250 of 1000 gives 25, and 999 of 1000 gives 99. Up
    // to block 1 it stays 0.
    if (done > 1 && rsync->mdevsizeblks > 0) {
        pct = (gint)((gdouble)done / (gdouble)rsync->mdevsizeblks * 100.0);
    }
    if (progress != nullptr) {
        *progress = pct;
    }
    msg_info("STATUS: %s %s Resync In Progress for device '%s': %d%% complete [%uL of %uL]",
             kind_word(rsync), mode_word(rsync), devname, pct, done, rsync->mdevsizeblks);
    return STATUS_OK_SYNCING;
}

// Ends a job and detaches its slave. BREAK_OK_COMPLETE means a full copy, BREAK_OK_PARTIAL a slave
// that lacks data. With BREAK_FAIL the job was not found, or had ended without error, and nothing
// is changed.
nbd_resync_break_ret_t nbd_storage_resync_cmd_break(struct nbd_storage *storage,
                                                    const gchar *devname)
{
    debug_print("RESYNC_BREAK CMD - ENTER");
    struct nbd_resync *rsync = nbd_resync_lookup_by_slave(storage, devname);
    if (rsync == nullptr) {
        msg_err("Resync for device '%s' not found!", devname);
        return BREAK_FAIL;
    }
    job_flags_debug("RESYNC_BREAK", rsync);
    nbd_resync_break_ret_t result;
    // A finished copy whose mirroring failed afterwards left a slave that lacks writes.
    if ((!rsync->in_progress && ended_badly(rsync)) || (rsync->done_flag && rsync->errors > 0)) {
        msg_err("Resync Aborted on error(s) for device '%s' ! Detaching device.", devname);
        result = BREAK_OK_PARTIAL;
    } else if (!rsync->in_progress) {
        msg_err("Resync for device '%s' not in progress!!", devname);
        return BREAK_FAIL;
    } else if (rsync->done_flag) {
        // doneblkptr is the number of a block counted from 0, so the count shown is one higher.
        msg_info("Break COMPLETED %s %s Resync [%uL blocks OK]. Detaching Slave Device %s",
                 kind_word(rsync), mode_word(rsync), rsync->doneblkptr.load() + 1, devname);
        nbd_resync_raise_break(rsync);
        result = BREAK_OK_COMPLETE;
    } else {
        msg_info("Breaking INCOMPLETE %s %s Resync [%uL/%uL blocks done]. Slave Device %s will be "
                 "detached.", kind_word(rsync), mode_word(rsync), rsync->doneblkptr.load() + 1,
                 rsync->mdevsizeblks, devname);
        nbd_resync_raise_break(rsync);
        debug_print("Waiting for resync on device '%s' to stop...", devname);
        // The wait is bounded. If it gives up, the job is closed all the same, and the thread goes
        // on with its own reference.
        nbd_resync_wait_thread(rsync, 301, "[%d] Waiting for resync on device '%s' to stop... ",
                        "[%d] ABORTING wait for resync for device '%s' ... ");
        debug_print("Resync for device '%s' STOPPED!!", devname);
        result = BREAK_OK_PARTIAL;
    }
    // Drops only the list's reference; a thread or a write still in flight keeps the record alive
    // until it ends.
    close_job(storage, rsync);
    return result;
}

// Runs the data check of a slave whose copy is complete, within this call. A job that is still
// copying is refused, since blocks not copied yet would count as differences.
nbd_resync_check_ret_t nbd_storage_resync_cmd_check(struct nbd_storage *storage,
                                                    const gchar *devname)
{
    debug_print("RESYNC_CHECK CMD - ENTER");
    struct nbd_resync *rsync = nbd_resync_lookup_by_slave(storage, devname);
    if (rsync == nullptr) {
        msg_err("Resync for device '%s' not found!", devname);
        return CHECK_FAIL;
    }
    job_flags_debug("RESYNC_CHECK", rsync);
    if (!rsync->done_flag) {
        msg_err("Resync for device '%s' still in progress ! Cannot check while synchronizing",
                devname);
        return CHECK_FAIL;
    }
    msg_info("Checking Resync on slave device %s [%uL blocks synced OK]", devname,
             rsync->doneblkptr.load() + 1);
    if (nbd_resync_slave_check(storage, rsync)) {
        msg_info("RESYNC CHECK CMD: Check Completed Successfully!");
        return CHECK_OK;
    }
    msg_err("RESYNC CHECK CMD: Data Check Failed!");
    return CHECK_FAIL;
}

gboolean nbd_storage_remote_sync_cmd_start(struct nbd_storage *storage, const gchar *devname,
                                           const gchar *arg2)
{
    // Only the first four characters count, in any case, so "TRIM" and "trimmed" both ask for it.
    // Without an argument nothing is trimmed.
    gboolean trim = arg2 != nullptr && g_ascii_strncasecmp(arg2, "trim", 4) == 0;
    return nbd_storage_resync_cmd_start(storage, devname, FALSE, trim);
}

// arg2 is accepted but not used; the job is found by its device name alone.
nbd_resync_status_ret_t nbd_storage_remote_sync_cmd_status(struct nbd_storage *storage,
                                                           const gchar *devname,
                                                           const gchar *arg2, gint *progress,
                                                           gchar *stat_info, gint si_size)
{
    return nbd_storage_resync_cmd_status(storage, devname, progress, stat_info, si_size);
}

nbd_resync_break_ret_t nbd_storage_remote_sync_cmd_break(struct nbd_storage *storage,
                                                         const gchar *devname, const gchar *arg2)
{
    return nbd_storage_resync_cmd_break(storage, devname);
}

// Always CHECK_FAIL, without looking for the job.
nbd_resync_check_ret_t nbd_storage_remote_sync_cmd_check(struct nbd_storage *storage,
                                                         const gchar *devname, const gchar *arg2)
{
    msg_err("Remote check for device '%s' not implemented yet!", devname);
    return CHECK_FAIL;
}

/* Time functions */

gint check_clock_resolution_ns(void)
{
    struct timespec res = {0, 0};
    clock_getres(CLOCK_PROCESS_CPUTIME_ID, &res);
    // The result is in nanoseconds. Anything coarser than 1000 draws a warning, and a job start
    // goes on regardless.
    gint ns = (gint)(res.tv_sec * 1000000000L + res.tv_nsec);
    if (ns > 1000) {
        msg_warn("Low Clock resolution: %d ns... time measurements will be less accurate.", ns);
    }
    return ns;
}

guint64 timeval_to_usec(const struct timeval *tv)
{
    return (guint64)tv->tv_sec * 1000000 + (guint64)tv->tv_usec;
}

guint64 timeval_to_msec(const struct timeval *tv)
{
    // Cuts to whole milliseconds: 1 s and 999999 us give 1999.
    return (guint64)tv->tv_sec * 1000 + (guint64)tv->tv_usec / 1000;
}

gboolean get_current_time_val(struct timeval *tv)
{
    if (gettimeofday(tv, nullptr) == -1) {
        msg_warn("gettimeofday failed: %s", strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// Wall-clock time in microseconds, or G_MAXUINT64 if the clock cannot be read.
guint64 get_current_time_us(void)
{
    struct timeval tv;
    return get_current_time_val(&tv) ? timeval_to_usec(&tv) : G_MAXUINT64;
}

guint64 get_current_time_ms(void)
{
    struct timeval tv;
    return get_current_time_val(&tv) ? timeval_to_msec(&tv) : G_MAXUINT64;
}

// The difference is signed and negative when the end lies before the begin. From 5.9 s to 7.1 s it
// is 2000000 - 800000 = 1200000 us, or 1200 ms. An unknown unit gives -1, which is also a possible
// difference.
gint64 timeval_diff(const struct timeval *tv_begin, const struct timeval *tv_end, time_unit_t tu)
{
    gint64 us = ((gint64)tv_end->tv_sec - tv_begin->tv_sec) * 1000000 +
                ((gint64)tv_end->tv_usec - tv_begin->tv_usec);
    switch (tu) {
    case USECS:
        return us;
    case MSECS:
        return us / 1000;
    }
    msg_err("unknown time unit %d !", (gint)tu);
    return -1;
}

gint64 timeval_diff_now(const struct timeval *tv_begin, time_unit_t tu)
{
    struct timeval now;
    if (gettimeofday(&now, nullptr) == -1) {
        msg_warn("gettimeofday failed: %s", strerror(errno));
        // A clock that cannot be read counts as no time passed, so statistics get a latency of 0
        // and not a random value.
        return 0;
    }
    return timeval_diff(tv_begin, &now, tu);
}
