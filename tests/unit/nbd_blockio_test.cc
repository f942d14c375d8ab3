// Block read and write path: bitmap bits and sector counter per request, failures injected
// into the AIO layer, close with requests in flight, and a writer killed mid-stream.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>

#include "loop_fs.h"
#include "storage_harness.h"

using namespace storage_harness;

namespace {

// A block holds 4096 / 512 = 8 sectors, the unit in which the sequence counter moves, and the 64
// blocks make a disk of 256 KiB.
constexpr guint64 BS = 4096;
constexpr guint64 NB = 64;

// While a hook is empty the real system call goes through unchanged, so a test sets just the one
// it needs.
std::function<void(struct io_event *, long)> events_hook;
std::function<long(aio_context_t, long, struct iocb **)> submit_hook;

long fake_submit(aio_context_t c, long nr, struct iocb **l)
{
    return submit_hook ? submit_hook(c, nr, l) : kelvor_sys_io_submit(c, nr, l);
}

long fake_getevents(aio_context_t c, long mn, long nr, struct io_event *ev, struct timespec *ts)
{
    // The real call runs first and the hook then edits its results, so the device has done the
    // transfer even when a failure is reported. Hooks may use ev[0] because they run only when at
    // least one event arrived.
    long n = kelvor_sys_io_getevents(c, mn, nr, ev, ts);
    if (n > 0 && events_hook) {
        events_hook(ev, n);
    }
    return n;
}

class BlockIo : public ::testing::Test {
protected:
    std::unique_ptr<loopfs::scratch_fs> fs;
    struct event_base *base = nullptr;
    std::unique_ptr<store> st;

    void SetUp() override
    {
        events_hook = nullptr;
        submit_hook = nullptr;
        // The table is global, so it is changed before the store opens and put back in TearDown
        // for the tests that follow.
        kelvor_aio_sys.submit = fake_submit;
        kelvor_aio_sys.getevents = fake_getevents;
        fs = std::make_unique<loopfs::scratch_fs>("ext4");
        ASSERT_TRUE(fs->ok()) << fs->error;
        base = event_base_new();
        st = std::make_unique<store>(fs->mnt, base);
        ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
    }
    void TearDown() override
    {
        kelvor_aio_sys.submit = kelvor_sys_io_submit;
        kelvor_aio_sys.getevents = kelvor_sys_io_getevents;
        // The order matters: the store uses the event base and has files on the scratch file
        // system, so it goes first and the file system last. The base may still be null, since
        // TearDown also runs when SetUp stopped early.
        st.reset();
        if (base) {
            event_base_free(base);
        }
        fs.reset();
    }
    // Reads the bitmap from its file rather than from the store's memory, so the tests see what
    // was written there.
    std::vector<guint64> bits() { return set_bits(file_bytes(st->map_file())); }
    guint64 seq() { return *st->s->seq_no; }
};

TEST_F(BlockIo, BitsAndCounterPerRequest)
{
    // The rows share one store and build on each other. The second puts 2048 bytes into block 2
    // and 2048 into block 3; the last adds no bit because block 63 was already set, yet its sector
    // still counts.
    struct {
        const char *name;
        guint64 blk, off, len;
        std::vector<guint64> new_bits;
    } cases[] = {
        {"512 bytes inside a block", 5, 1024, 512, {5}},
        {"a write spanning two blocks", 2, 2048, 4096, {2, 3}},
        {"the last block", 63, 0, 4096, {63}},
        {"three whole blocks", 10, 0, 3 * 4096, {10, 11, 12}},
        {"last sector of the disk", 63, 3584, 512, {}},
    };
    std::set<guint64> expect;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        guint64 before = seq();
        abuf b(c.len, 0xc3);
        result r;
        ASSERT_TRUE(st->write(c.blk, c.off, b.p, c.len, &r));
        pump_until(base, [&] { return r.calls > 0; });
        ASSERT_EQ(r.calls, 1);
        // Success is reported as 1, not as the number of bytes written.
        EXPECT_EQ(r.res, 1);
        // The counter moves only after the callback has returned.
        EXPECT_EQ(r.seq_at_callback, before);
        EXPECT_EQ(seq(), before + c.len / 512);
        // Bits are never cleared between rows, so the expected set grows and also proves that
        // earlier bits survive.
        expect.insert(c.new_bits.begin(), c.new_bits.end());
        EXPECT_EQ(bits(), std::vector<guint64>(expect.begin(), expect.end()));

        abuf back(c.len);
        EXPECT_GT(st->read_sync(c.blk, c.off, back.p, c.len), 0);
        EXPECT_EQ(memcmp(back.p, b.p, c.len), 0);
    }
    // The rows write 1 + 8 + 8 + 24 + 1 = 42 sectors, stored as eight bytes with the lowest first.
    EXPECT_EQ(file_bytes(st->seq_file()), std::vector<guint8>({42, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(nbd_flush_storage(st->s), 0);
    // The flush a thread runs takes descriptors of the store's files and gives them all back:
    // the data file, synced in full, and the bitmap and the counter, made in full on ext4,
    // which need only their pages written back.
    GArray *files = nbd_storage_flush_files(st->s);
    ASSERT_EQ(files->len, 3u);
    const struct {
        std::string file;
        bool writeback;
    } want[] = {{st->data_file(), false}, {st->map_file(), true}, {st->seq_file(), true}};
    // Keeps the descriptor numbers, so that after the run each can be tested without reading the
    // array again.
    std::vector<gint> dups;
    for (guint i = 0; i < files->len; i++) {
        const auto &f = g_array_index(files, struct nbd_flush_file, i);
        EXPECT_EQ(fd_target(f.fd), want[i].file);
        EXPECT_EQ((bool)f.writeback, want[i].writeback) << want[i].file;
        EXPECT_FALSE(f.snapshot);
        dups.push_back(f.fd);
    }
    EXPECT_EQ(nbd_storage_flush_run(st->s, files, nullptr), 0);
    for (gint dup : dups) {
        EXPECT_EQ(fcntl(dup, F_GETFD), -1) << "a descriptor of the flush was left open";
    }
}

TEST_F(BlockIo, ReadIgnoresTheBitmap)
{
    // Writes to the data file behind the store's back, so block 20 holds data while its bit stays
    // clear. A read that trusted the bitmap would not return these bytes.
    int fd = open(st->data_file().c_str(), O_RDWR);
    std::vector<guint8> raw(BS, 0x77);
    ASSERT_EQ(pwrite(fd, raw.data(), BS, 20 * BS), (ssize_t)BS);
    close(fd);
    abuf b(BS);
    EXPECT_GT(st->read_sync(20, 0, b.p, BS), 0);
    EXPECT_EQ(b.p[100], 0x77);
    EXPECT_TRUE(bits().empty());
}

TEST_F(BlockIo, InjectedFaultsGiveOneCallbackAndNoBitsOnFailure)
{
    // want is the result the callback must get, and bit_set says whether the write counts as done.
    // Even a short or refused request must end as a full success if the rest of the work can be
    // completed.
    struct {
        const char *name;
        std::function<void()> inject;
        gint want;
        bool bit_set;
    } cases[] = {
        {"EIO from the device",
         [] { events_hook = [](struct io_event *ev, long) { ev[0].res = -EIO; }; }, -EIO, false},
        {"nothing transferred",
         [] { events_hook = [](struct io_event *ev, long) { ev[0].res = 0; }; }, -ENOSPC, false},
        {"short completion continued",
         [] {
             // Static because the hook captures nothing, and reset on injection. Only the first
             // completion is cut to 512 bytes, so the remaining 3584 can go through.
             static bool cut;
             cut = false;
             events_hook = [](struct io_event *ev, long) {
                 if (!cut) {
                     cut = true;
                     ev[0].res = 512;
                 }
             };
         },
         1, true},
        {"kernel queue full: done synchronously",
         [] {
             // Imitates a full kernel queue without needing one: nothing is submitted, so no
             // completion event will ever arrive for this request.
             submit_hook = [](aio_context_t, long, struct iocb **) -> long {
                 errno = EAGAIN;
                 return -1;
             };
         },
         1, true},
        {"queue full and the device fails",
         [] {
             submit_hook = [](aio_context_t, long, struct iocb **l) -> long {
                 l[0]->aio_offset += 1; // misaligned for O_DIRECT: the synchronous write fails
                 errno = EAGAIN;
                 return -1;
             };
         },
         -EINVAL, false},
    };
    // Each row uses a block of its own, so a bit set by an earlier row cannot hide a missing or
    // wrong one.
    guint64 blk = 30;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        events_hook = nullptr;
        submit_hook = nullptr;
        c.inject();
        guint64 before = seq();
        abuf b(BS, 0x42);
        result r;
        ASSERT_TRUE(st->write(blk, 0, b.p, BS, &r));
        pump_until(base, [&] { return r.calls > 0; });
        // The condition never holds, so this runs the loop for 60 ms more to catch a second
        // callback for the same request.
        pump_until(base, [] { return false; }, 60);
        events_hook = nullptr;
        submit_hook = nullptr;
        EXPECT_EQ(r.calls, 1);
        EXPECT_EQ(r.res, c.want);
        EXPECT_EQ(nbd_storage_block_is_set(st->s, blk), c.bit_set);
        // A finished block moves the counter by 4096 / 512 = 8; a failed one must leave it alone.
        EXPECT_EQ(seq(), before + (c.bit_set ? BS / 512 : 0));
        EXPECT_EQ(st->s->req_inflight, 0u);
        blk++;
    }
    // A failed read reports the errno once.
    events_hook = [](struct io_event *ev, long) { ev[0].res = -EIO; };
    abuf b(BS);
    EXPECT_EQ(st->read_sync(0, 0, b.p, BS), -EIO);
}

int callbacks_seen;

// The first completion to reach the caller asks for the close, as a worker does on a failure.
void close_on_first(struct nbd_storage *s, gint res, gpointer ud, gboolean)
{
    static_cast<result *>(ud)->calls++;
    // Only the first callback closes the store. Later ones would just raise the count, which the
    // test then notices.
    if (callbacks_seen++ == 0) {
        nbd_close_storage(s, nullptr);
    }
}

// Read callbacks also receive the buffer, so this adapts the signature and shares the same logic.
void read_close_on_first(struct nbd_storage *s, gint res, guint8 *, gpointer ud, gboolean f)
{
    close_on_first(s, res, ud, f);
}

TEST_F(BlockIo, CloseWithRequestsInFlightFinishesThemWithoutCallbacks)
{
    const struct {
        const char *name;
        bool from_callback;
    } cases[] = {{"closed by the caller", false}, {"closed inside the first callback", true}};
    constexpr int N = 8;
    guint64 first = 40;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        callbacks_seen = 0;
        // The buffers outlive the event loop below, because the kernel may still be reading them
        // after the store has been closed.
        std::vector<std::unique_ptr<abuf>> bufs;
        result r[N], rd;
        abuf rbuf(BS);
        GArray *v = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
        nbd_memory_account mem{};
        const guint64 seq_before = seq();
        for (int i = 0; i < N; i++) {
            bufs.push_back(std::make_unique<abuf>(BS, (guint8)(0x10 + i)));
            ASSERT_TRUE(nbd_write_storage_block(st->s, first + i, bufs[i]->p, BS, 0,
                                                c.from_callback ? close_on_first : write_done,
                                                &r[i], v, &mem));
        }
        ASSERT_TRUE(nbd_read_storage_block(st->s, 0, rbuf.p, BS, 0,
                                           c.from_callback ? read_close_on_first : read_done,
                                           &rd, v));
        // The requests have only been collected in the vector so far; this call submits them
        // together, eight writes and one read.
        ASSERT_EQ(kelvor_aio_process_vector(st->s->data_fd, v, st->s->aio), N + 1);
        g_array_free(v, TRUE);
        // Kept aside because the test gives up its pointer to the store before the requests have
        // finished.
        struct aio_context *aio = st->s->aio;
        const int rings = process_resources().second;

        if (!c.from_callback) {
            nbd_close_storage(st->s, nullptr);
        }
        // Clearing the pointer keeps the harness from using or closing the same store again.
        st->s = nullptr; // closes itself with the last completion
        pump_until(base, [&] { return kelvor_aio_get_pending(aio) == 0; });
        // Goes on for 50 ms after the last request, so the release has time to run and any late
        // callback would be counted.
        pump_until(base, [] { return false; }, 50);
        // Released from inside its own completion collector, once that had returned.
        EXPECT_FALSE(aio->has_aio);
        EXPECT_EQ(process_resources().second, rings - 1);
        int calls = rd.calls;
        for (int i = 0; i < N; i++) {
            calls += r[i].calls;
        }
        // Closing inside a callback leaves just that one call; closing from outside leaves none.
        EXPECT_EQ(calls, c.from_callback ? 1 : 0);

        // Reopening reads the state back from the files: writes whose callbacks were dropped must
        // still have their data, bits and counter in place.
        ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
        for (int i = 0; i < N; i++) {
            abuf back(BS);
            ASSERT_GT(st->read_sync(first + i, 0, back.p, BS), 0);
            EXPECT_EQ(back.p[7], 0x10 + i);
            EXPECT_TRUE(nbd_storage_block_is_set(st->s, first + i)) << i;
        }
        // Eight blocks of eight sectors move the counter by 64, although no caller was told of
        // most of them.
        EXPECT_EQ(seq(), seq_before + N * BS / 512);
        // The second row uses blocks 48 to 55, so bits left by the first cannot satisfy its
        // checks.
        first += N;
    }
}

// A writer process acknowledges each write on a pipe; after a kill -9 every acknowledged
// write must be readable and carry its bit.
TEST_F(BlockIo, AcknowledgedWritesSurviveKillNine)
{
    // Closed before the fork, so the writer process is the only one with the store open.
    st->close();
    int ack[2];
    ASSERT_EQ(pipe(ack), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(ack[0]);
        // The child makes its own event base, as an inherited one would share kernel state with
        // the parent.
        struct event_base *b = event_base_new();
        store w(fs->mnt, b);
        if (!w.open(NB * BS, BS)) {
            _exit(2);
        }
        struct ctx {
            int fd;
        } c{ack[1]};
        static std::vector<guint8 *> bufs;
        auto done = [](struct nbd_storage *, gint res, gpointer ud, gboolean) {
            // The block number travels in the user pointer itself, so the callback needs no
            // allocation and no captures.
            guint64 blk = (guint64)(guintptr)ud;
            if (res == 1) {
                // One byte is enough for a block number, since there are only 64 blocks.
                guint8 m = (guint8)blk;
                if (write(3000, &m, 1) != 1) {
                    _exit(3);
                }
            }
        };
        // The callback cannot capture the pipe, so it is given a fixed descriptor number, which
        // has to be in place before the event loop first runs.
        dup2(c.fd, 3000);
        guint64 next = 0;
        guint inflight_goal = 8;
        for (;;) {
            GArray *v = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
            nbd_memory_account mem{};
            // Refills to eight requests in flight, so the kill is likely to land among unfinished
            // writes.
            while (next < NB && w.s->req_inflight < inflight_goal) {
                guint8 *p;
                if (posix_memalign((void **)&p, 4096, BS) != 0) {
                    _exit(4);
                }
                // The fill value depends on the block, for example 0xa0 ^ 3 = 0xa3, so data that
                // ended up in the wrong block is recognised.
                memset(p, (int)(0xa0 ^ next), BS);
                nbd_write_storage_block(w.s, next, p, BS, 0, done, (gpointer)(guintptr)next, v,
                                        &mem);
                next++;
            }
            kelvor_aio_process_vector(w.s->data_fd, v, w.s->aio);
            g_array_free(v, TRUE);
            // Returns after one round of events, so the outer loop can top up the queue again.
            event_base_loop(b, EVLOOP_ONCE);
            if (next >= NB && w.s->req_inflight == 0) {
                pause(); // wait for the kill with everything acknowledged
            }
        }
    }
    // The parent must drop its own write end, or the reads after the kill would wait for ever
    // instead of seeing the end of the pipe.
    close(ack[1]);
    std::set<guint64> acked;
    guint8 m;
    // A writer whose writes never complete must not hold the test: the acknowledgements are
    // waited for within the work deadline.
    const auto end = work_deadline();
    while (acked.size() < NB / 2 && std::chrono::steady_clock::now() < end) {
        // Waits at most 100 ms at a time, so the deadline is checked even when the writer stays
        // silent.
        struct pollfd pfd = {ack[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            if (read(ack[0], &m, 1) != 1) {
                break;  // the writer is gone
            }
            acked.insert(m);
        }
    }
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    // Bytes already in the pipe outlive the writer. They are drained after it has been reaped, and
    // the loop ends when the pipe is empty.
    while (read(ack[0], &m, 1) == 1) {
        acked.insert(m); // acknowledged before the kill landed
    }
    close(ack[0]);
    ASSERT_GE(acked.size(), NB / 2) << "writes the writer acknowledged within "
                                    << WORK_DEADLINE_MS / 1000 << " s (status " << status << ")";

    ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
    // Only acknowledged blocks are checked; a write cut off by the kill may or may not have
    // reached the disk.
    for (guint64 blk : acked) {
        EXPECT_TRUE(nbd_storage_block_is_set(st->s, blk)) << blk;
        abuf back(BS);
        ASSERT_GT(st->read_sync(blk, 0, back.p, BS), 0);
        EXPECT_EQ(back.p[0], (guint8)(0xa0 ^ blk)) << blk;
        // Checking the last byte as well as the first catches a block that was written only in
        // part.
        EXPECT_EQ(back.p[BS - 1], (guint8)(0xa0 ^ blk)) << blk;
    }
}

} // namespace
