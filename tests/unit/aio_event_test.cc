// Native AIO layer: batches, short and empty completions, injected errors, queue-full
// fallback and refused submissions, each request answered exactly once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "aio_event.h"
#include "loop_fs.h"
#include "poll_until.h"

namespace {

// Drives the AIO layer against a real temporary file, with the layer's two kernel entry points
// replaced by fakes that pass through unless a test sets a hook. A test submits requests, then
// runs the event loop or polls until record_cb has stored the expected number of completions in
// done, and checks results, data and the pending count. The hooks, injected events and done are
// globals, so SetUp resets them before each test. TearDown puts the real entry points back and
// expects the context to have nothing left in flight.
struct completion {
    gint fd;
    gint res;
    guint64 len;
    gpointer buf;
    gpointer ud;
    gboolean same;
};

std::vector<completion> done;

void record_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud, gboolean same)
{
    done.push_back({fd, res, len, buf, ud, same});
}

// Seams: what the fake kernel entry points do in the current test.
std::function<long(aio_context_t, long, struct iocb **)> submit_hook;
// Runs after the real getevents has returned, so a test can alter genuine completions before the
// layer sees them.
std::function<void(struct io_event *, long)> events_hook;
// When not 0, the minimum number of events the next real getevents call waits for; it applies to
// one call only.
long batch_min = 0;
// Completions handed out before the kernel's own.
std::vector<struct io_event> injected;

long fake_submit(aio_context_t ctx, long nr, struct iocb **list)
{
    return submit_hook ? submit_hook(ctx, nr, list) : kelvor_sys_io_submit(ctx, nr, list);
}

long fake_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *ev,
                    struct timespec *ts)
{
    // Injected events are served without asking the kernel. If there are more than nr, the rest
    // stay queued for the next call.
    if (!injected.empty()) {
        long n = std::min(nr, (long)injected.size());
        std::copy(injected.begin(), injected.begin() + n, ev);
        injected.erase(injected.begin(), injected.begin() + n);
        return n;
    }
    // Bounds the wait for a forced batch to 2 seconds, so a missing completion fails the test
    // instead of hanging it.
    struct timespec wait = {2, 0};
    long n = kelvor_sys_io_getevents(ctx, batch_min ? batch_min : min_nr, nr, ev,
                                     batch_min ? &wait : ts);
    batch_min = 0;
    if (n > 0 && events_hook) {
        events_hook(ev, n);
    }
    return n;
}

class AioTest : public ::testing::Test {
protected:
    std::string dir;
    struct event_base *base = nullptr;
    struct aio_context *ctx = nullptr;
    gint fd = -1;
    static constexpr gsize FILE_LEN = 64 * 1024;

    void SetUp() override
    {
        done.clear();
        submit_hook = nullptr;
        events_hook = nullptr;
        batch_min = 0;
        injected.clear();
        kelvor_aio_sys.submit = fake_submit;
        kelvor_aio_sys.getevents = fake_getevents;
        dir = loopfs::make_tmpdir("aio");
        ASSERT_FALSE(dir.empty());
        base = event_base_new();
        ctx = kelvor_aio_init(base);
        ASSERT_NE(ctx, nullptr);
        fd = kelvor_aio_open(ctx, (dir + "/f").c_str(), O_RDWR);
        ASSERT_EQ(fd, -1); // no creation mode: a missing file is not created
        gint cfd = open((dir + "/f").c_str(), O_RDWR | O_CREAT, 0644);
        std::vector<guint8> pattern(FILE_LEN);
        for (gsize i = 0; i < FILE_LEN; i++) {
            // i * 7 alone repeats every 256 bytes and would make all pages alike; i / 4096 adds
            // the page number. Offset 100 holds 188 (700 mod 256) and offset 4196 holds 189, so
            // data read from the wrong page shows.
            pattern[i] = (guint8)(i * 7 + i / 4096);
        }
        ASSERT_EQ(write(cfd, pattern.data(), FILE_LEN), (gssize)FILE_LEN);
        close(cfd);
        fd = kelvor_aio_open(ctx, (dir + "/f").c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        kelvor_aio_sys.submit = kelvor_sys_io_submit;
        kelvor_aio_sys.getevents = kelvor_sys_io_getevents;
        if (fd >= 0) {
            close(fd);
        }
        loopfs::run("rm -rf " + dir);
        // Comes before event_base_free, because the context was set up on that base. False here
        // means that a test left a request unanswered.
        EXPECT_TRUE(kelvor_aio_release(ctx)) << "requests left in flight";
        event_base_free(base);
    }

    // Runs the loop until n callbacks have come (or the deadline passed).
    void pump(gsize n)
    {
        auto end = work_deadline();
        while (done.size() < n && std::chrono::steady_clock::now() < end) {
            // The loop runs in slices of 20 ms, so the count and the deadline are looked at again
            // even when no event arrives. More than n callbacks may have come by the return.
            struct timeval tv = {0, 20000};
            event_base_loopexit(base, &tv);
            event_base_loop(base, 0);
        }
    }
    // Gives a callback that should not come the time to show up.
    void settle()
    {
        // Five slices of 20 ms, about 100 ms in all.
        for (int i = 0; i < 5; i++) {
            struct timeval tv = {0, 20000};
            event_base_loopexit(base, &tv);
            event_base_loop(base, 0);
        }
    }
    guint8 expected(gsize off) { return (guint8)(off * 7 + off / 4096); }
};

TEST_F(AioTest, VectorOfThreeReadsInOneBatchFlagsAllButLast)
{
    // Static, so the memory still exists if a failed assertion leaves the test while the kernel is
    // filling it.
    alignas(512) static guint8 bufs[3][4096];
    GArray *vec = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
    int ud = 0;
    for (int i = 0; i < 3; i++) {
        struct aiovec v = {FALSE, 4096, bufs[i], &ud, (goffset)i * 8192, record_cb};
        // g_array_append_val copies the element, so v may go out of scope.
        g_array_append_val(vec, v);
    }
    batch_min = 3; // collect the three completions in one call
    EXPECT_EQ(kelvor_aio_process_vector(fd, vec, ctx), 3);
    pump(3);
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(done[i].res, 0);
        // In a vector len is not the element's 4096 bytes: each callback is expected to carry 3,
        // as many as the vector has elements.
        EXPECT_EQ(done[i].len, 3u);
        // same tells that another completion of the same batch follows, giving TRUE, TRUE, FALSE.
        // Had the three arrived in separate getevents calls, the flags would differ, hence
        // batch_min above.
        EXPECT_EQ(done[i].same, i < 2) << i;
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(bufs[i][100], expected(i * 8192 + 100));
    }
    g_array_free(vec, TRUE);
}

TEST_F(AioTest, ShortCompletionContinuesAtTheRightOffsetAndCallsBackOnce)
{
    alignas(512) static guint8 buf[8192];
    bool cut = false;
    // Only the first completion is cut short; the one for the remainder passes unchanged. That
    // remainder is 4096 bytes from file offset 20480 into buf + 4096.
    events_hook = [&](struct io_event *ev, long n) {
        if (!cut) {
            // The kernel did half: the layer must read the rest behind it.
            cut = true;
            ev[0].res = 4096;
            auto *cb = (struct iocb *)(guintptr)ev[0].obj;
            // The kernel has in truth filled the whole buffer. Clearing the second half makes sure
            // that the right bytes there can come only from the continued read.
            memset((guint8 *)(guintptr)cb->aio_buf + 4096, 0, 4096);
        }
    };
    EXPECT_EQ(kelvor_aio_read(fd, buf, sizeof(buf), 16384, ctx, record_cb, nullptr), 8192);
    pump(1);
    settle();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].res, 0);
    EXPECT_EQ(done[0].len, 8192u);
    // The odd step of 509 lands on varying positions within the pages and samples both halves of
    // the buffer.
    for (gsize i = 0; i < sizeof(buf); i += 509) {
        ASSERT_EQ(buf[i], expected(16384 + i)) << i;
    }
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
}

TEST_F(AioTest, InjectedCompletionResultsGiveOneCallbackWithTheError)
{
    struct {
        const char *name;
        long res;
        long res2;
        gint want;
    } cases[] = {
        {"EIO from the device", -EIO, 0, -EIO},
        {"error in the second result", 512, -ENOSPC, -ENOSPC},
        {"nothing transferred at end of file", 0, 0, -EIO},
        {"more than asked for", 8192, 0, -EIO},
    };
    for (const auto &c : cases) {
        done.clear();
        alignas(512) static guint8 buf[4096];
        // The read itself succeeds and only its reported result is replaced. The hook stays set
        // for the whole case, so a repeated request would get the same result.
        events_hook = [&](struct io_event *ev, long n) {
            ev[0].res = c.res;
            ev[0].res2 = c.res2;
        };
        EXPECT_EQ(kelvor_aio_read(fd, buf, sizeof(buf), 0, ctx, record_cb, &buf), 4096) << c.name;
        pump(1);
        settle();
        ASSERT_EQ(done.size(), 1u) << c.name;
        // A negative res2 wins over a positive res: 512 with -ENOSPC gives -ENOSPC. Zero bytes, or
        // 8192 where 4096 were asked for, become -EIO.
        EXPECT_EQ(done[0].res, c.want) << c.name;
        EXPECT_EQ(done[0].ud, &buf) << c.name;
        EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u) << c.name;
    }
}

TEST_F(AioTest, QueueFullRunsSynchronouslyBeforeReturning)
{
    // EAGAIN from io_submit means that the queue has no room. The layer then does the transfer
    // itself, so the callback has already run when the call returns and no pump is needed.
    submit_hook = [](aio_context_t, long, struct iocb **) -> long {
        errno = EAGAIN;
        return -1;
    };
    alignas(512) static guint8 buf[4096];
    memset(buf, 0xab, sizeof(buf));
    // Offset 0: positioned I/O, nothing to seek.
    EXPECT_EQ(kelvor_aio_write(fd, buf, sizeof(buf), 0, ctx, record_cb, nullptr), 4096);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].res, 0);
    EXPECT_EQ(done[0].len, 4096u);
    guint8 back[4096];
    ASSERT_EQ(pread(fd, back, sizeof(back), 0), 4096);
    EXPECT_EQ(memcmp(back, buf, sizeof(buf)), 0);

    // A synchronous transfer that fails reports the real errno and a distinct return value.
    done.clear();
    gint rofd = open((dir + "/f").c_str(), O_RDONLY);
    // This return value differs from KELVOR_AIO_REFUSED because here the callback has been made; a
    // caller that cleaned up on both alike would do it twice.
    EXPECT_EQ(kelvor_aio_write(rofd, buf, sizeof(buf), 0, ctx, record_cb, nullptr),
              KELVOR_AIO_SYNC_FAILED);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].res, -EBADF);
    EXPECT_EQ(done[0].len, G_MAXUINT64);

    // Reading past the end of the file ends early: an error, not a loop.
    done.clear();
    EXPECT_EQ(kelvor_aio_read(rofd, buf, sizeof(buf), FILE_LEN, ctx, record_cb, nullptr),
              KELVOR_AIO_SYNC_FAILED);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].res, -EIO);
    close(rofd);
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
}

TEST_F(AioTest, RefusedSubmissionMakesNoCallback)
{
    submit_hook = [](aio_context_t, long, struct iocb **) -> long {
        errno = EINVAL;
        return -1;
    };
    alignas(512) static guint8 buf[4096];
    EXPECT_EQ(kelvor_aio_read(fd, buf, sizeof(buf), 0, ctx, record_cb, nullptr),
              KELVOR_AIO_REFUSED);
    // A callback that comes late would show only once the loop has run, so an empty done right
    // after the call would prove little.
    settle();
    EXPECT_TRUE(done.empty());
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
}

TEST_F(AioTest, VectorPartlyAcceptedFinishesTheRestSynchronously)
{
    submit_hook = [](aio_context_t c, long nr, struct iocb **list) -> long {
        return kelvor_sys_io_submit(c, 1, list); // the kernel takes only the first
    };
    alignas(512) static guint8 bufs[3][4096];
    GArray *vec = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
    for (int i = 0; i < 3; i++) {
        struct aiovec v = {FALSE, 4096, bufs[i], bufs[i], (goffset)i * 4096, record_cb};
        g_array_append_val(vec, v);
    }
    EXPECT_EQ(kelvor_aio_process_vector(fd, vec, ctx), 3);
    // The accepted request may be finished in the kernel by now, but its callback waits for the
    // loop, so it is not counted yet.
    EXPECT_EQ(done.size(), 2u); // the two the kernel did not take ran at once
    pump(3);
    settle();
    ASSERT_EQ(done.size(), 3u);
    // The order in done is not the order of the vector, since the synchronous elements come first.
    // Only the results are checked here; the data is checked by buffer below.
    for (const auto &c : done) {
        EXPECT_EQ(c.res, 0);
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(bufs[i][1], expected(i * 4096 + 1));
    }
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
    g_array_free(vec, TRUE);
}

TEST_F(AioTest, VectorRefusedByTheKernelAnswersEveryElementAndKeepsErrno)
{
    alignas(512) static guint8 bufs[2][4096];
    GArray *vec = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
    for (int i = 0; i < 2; i++) {
        struct aiovec v = {TRUE, 4096, bufs[i], bufs[i], 0, record_cb};
        g_array_append_val(vec, v);
    }
    errno = 0;
    // No hook is set, so the real kernel refuses the descriptor. Unlike a refused single request,
    // a refused vector returns -1 and still calls back for each element, before returning.
    EXPECT_EQ(kelvor_aio_process_vector(-1, vec, ctx), -1);
    EXPECT_EQ(errno, EBADF);
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0].res, -EBADF);
    EXPECT_EQ(done[1].res, -EBADF);
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);

    g_array_set_size(vec, 0);
    // An empty vector is no error: it returns 0.
    EXPECT_EQ(kelvor_aio_process_vector(fd, vec, ctx), 0);
    g_array_free(vec, TRUE);
    EXPECT_EQ(kelvor_aio_get_max_pending(ctx), 256u);
}

TEST_F(AioTest, PendingCountsRequestsInFlight)
{
    alignas(512) static guint8 buf[4096];
    EXPECT_EQ(kelvor_aio_read(fd, buf, sizeof(buf), 0, ctx, record_cb, nullptr), 4096);
    // The request counts as pending until the layer has handled its completion, even if the kernel
    // is already done; the loop has not run yet.
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 1u);
    pump(1);
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
}

TEST_F(AioTest, ReleaseKeepsABusyContextAndRefusesSubmissionsAfterwards)
{
    alignas(512) static guint8 buf[4096];
    EXPECT_EQ(kelvor_aio_read(fd, buf, sizeof(buf), 0, ctx, record_cb, nullptr), 4096);
    EXPECT_FALSE(kelvor_aio_release(ctx)); // the kernel still owns a request
    EXPECT_TRUE(ctx->has_aio);
    pump(1);
    ASSERT_EQ(done.size(), 1u);

    // Releasing does not free the context itself: its fields are read below, and TearDown releases
    // it once more.
    EXPECT_TRUE(kelvor_aio_release(ctx));
    EXPECT_FALSE(ctx->has_aio);
    EXPECT_EQ(ctx->event_fd, -1);
    EXPECT_TRUE(kelvor_aio_release(ctx)); // a second release changes nothing
    EXPECT_EQ(kelvor_aio_read(fd, buf, sizeof(buf), 0, ctx, record_cb, nullptr),
              KELVOR_AIO_REFUSED);
    settle();
    EXPECT_EQ(done.size(), 1u);
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
}

// A submitted request must never look like a failed one, whatever its length: the caller
// would free what the kernel still fills.
TEST_F(AioTest, SubmittedLengthsAboveTheIntRangeStayPositive)
{
    // Taken, but never handed to the kernel: the records are freed here at the end.
    static std::vector<gpointer> taken;
    taken.clear();
    // Returning nr claims that the kernel took the request. aio_data holds the layer's own record,
    // kept here so that the request can be ended later.
    submit_hook = [](aio_context_t, long nr, struct iocb **l) -> long {
        taken.push_back((gpointer)(guintptr)l[0]->aio_data);
        return nr;
    };
    // Cut to a 32-bit int, these would be the most negative value, -512, -1 and 0, none of which
    // is above zero as the checks demand.
    const guint64 lens[] = {1ull << 31, 0xfffffe00ull, 0xffffffffull, 1ull << 33};
    for (guint64 len : lens) {
        SCOPED_TRACE(len);
        // The address of done only fills the buffer argument; nothing is transferred, as the hook
        // keeps the request from the kernel.
        EXPECT_GT(kelvor_aio_read(fd, &done, len, 0, ctx, record_cb, nullptr), 0);
        EXPECT_GT(kelvor_aio_write(fd, &done, len, 0, ctx, record_cb, nullptr), 0);
    }
    EXPECT_TRUE(done.empty());
    // None of them reached the kernel: they are completed as cancelled, which ends them.
    for (gpointer rec : taken) {
        struct io_event ev = {};
        // The kernel returns aio_data in data, so this is how the layer finds the record. Without
        // these events the eight requests would stay pending and the release in TearDown would
        // fail.
        ev.data = (guint64)(guintptr)rec;
        ev.res = -ECANCELED;
        injected.push_back(ev);
    }
    kelvor_aio_poll(ctx);
    EXPECT_EQ(done.size(), taken.size());
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
}

} // namespace

namespace {

// Completions taken from the kernel's ring in user space: many more than the ring holds go
// round it, each answered once with its own bytes, and polling finds them without the
// eventfd.
TEST_F(AioTest, RingIsReadRoundAndRoundWithoutTheEventfd)
{
    // Takes the fake out of the way, so that completions are collected without its hooks and
    // injected events.
    kelvor_aio_sys.getevents = kelvor_sys_io_getevents;
    // 200 requests stay below the context's limit of 256, and each round is drained before the
    // next begins, while six rounds make 1200 completions.
    constexpr int ROUNDS = 6, PER_ROUND = 200;
    alignas(512) static guint8 bufs[PER_ROUND][512];
    gsize want = 0;
    for (int r = 0; r < ROUNDS; r++) {
        for (int i = 0; i < PER_ROUND; i++) {
            // Wraps round the 128 sectors of the file: request 130 reads sector 2, at offset 1024.
            // The offset travels as the user pointer, so each completion tells what its buffer
            // should hold, whatever the order.
            gsize off = (gsize)((r * PER_ROUND + i) % (FILE_LEN / 512)) * 512;
            ASSERT_EQ(kelvor_aio_read(fd, bufs[i], 512, off, ctx, record_cb,
                                      reinterpret_cast<gpointer>(off)), 512);
        }
        want += PER_ROUND;
        auto end = work_deadline();
        while (done.size() < want && std::chrono::steady_clock::now() < end) {
            // Polls directly and never enters the event loop, so nothing here depends on the
            // eventfd being noticed.
            kelvor_aio_poll(ctx);
        }
        ASSERT_EQ(done.size(), want);
        // Checked before the next round, which reads into the same buffers again.
        for (gsize k = want - PER_ROUND; k < want; k++) {
            auto off = reinterpret_cast<gsize>(done[k].ud);
            EXPECT_EQ(done[k].res, 0);
            EXPECT_EQ(static_cast<guint8 *>(done[k].buf)[7], expected(off + 7));
        }
    }
    EXPECT_EQ(kelvor_aio_get_pending(ctx), 0u);
    // Now the loop does run, so a notification still waiting on the eventfd gets its chance to
    // deliver something a second time.
    settle();
    EXPECT_EQ(done.size(), want) << "a completion came twice";
}

} // namespace
