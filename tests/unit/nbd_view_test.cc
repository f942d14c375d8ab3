// The storage engine's views, driven directly: the write protocol under the main disk's view
// while a mirror job is active (a write is submitted, then mirrored, then its range released,
// with its completion later, inside its submission or failing either way; writes to one block
// issued in arrival order; parked writes resumed in order, dropped, or issued without a range
// once the jobs are gone), refused writes, the zero-data skip and its two tests, the batch of a
// read pass, and the snapshot view.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "aio_fake.h"
#include "cfg_testlib.h"
#include "nbd_snapshot.h"
#include "nbd_view.h"
#include "passed_job.h"
#include "poll_until.h"
#include "storage_harness.h"
#include "temp_dir.h"

using namespace storage_harness;
using passed_job::add_passed_job;
using passed_job::file_bytes;

namespace {

constexpr guint64 BS = 4096;
constexpr guint64 NB = 32;

// What one request of a view got.
struct op {
    int calls = 0;
    gint res = 0;
    std::vector<enum nbd_view_status> resumed;
    std::function<void()> at_completion;   // looks around when the completion is made
    struct nbd_view_io io = {};
};

void op_write_done(struct nbd_storage *, gint res, gpointer ud, gboolean)
{
    auto *o = static_cast<op *>(ud);
    o->calls++;
    o->res = res;
    if (o->at_completion) {
        o->at_completion();
    }
}

void op_read_done(struct nbd_storage *s, gint res, guint8 *, gpointer ud, gboolean flags)
{
    op_write_done(s, res, ud, flags);
}

// The order in which parked writes were resumed, across the writes of a test.
std::vector<op *> *resume_order = nullptr;

void op_resumed(struct nbd_storage *, enum nbd_view_status status, gpointer ud)
{
    auto *o = static_cast<op *>(ud);
    o->resumed.push_back(status);
    if (resume_order != nullptr) {
        resume_order->push_back(o);
    }
}

// The kernel's submissions: how many calls, with how many elements, and a look at the slave
// at each of them.
struct submit_log {
    std::vector<long> sizes;
    std::function<void()> at_submit;
};
submit_log *submits = nullptr;

long logging_submit(aio_context_t ctx, long nr, struct iocb **list)
{
    if (submits != nullptr) {
        submits->sizes.push_back(nr);
        if (submits->at_submit) {
            submits->at_submit();
        }
    }
    return aio_fake::fake_submit(ctx, nr, list);
}

class View : public ::testing::Test {
protected:
    cfg_testlib::log_capture logs;
    TempDir dir{"kelvor-view"};
    struct event_base *base = event_base_new();
    std::unique_ptr<store> st;
    aio_fake::kernel k;
    std::unique_ptr<aio_fake::install> fake;
    submit_log log;
    struct nbd_memory_account mem = {};
    struct nbd_view view = {};
    std::string slave;
    struct nbd_resync *job = nullptr;

    void SetUp() override
    {
        logs.settings().log_level = G_LOG_LEVEL_INFO;
        st = std::make_unique<store>(dir.path, base);
        ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
        fake = std::make_unique<aio_fake::install>(k);
        kelvor_aio_sys.submit = logging_submit;
        submits = &log;
        nbd_view_open_main(&view, st->s, &mem, "[view test]");
        slave = dir.file("slave");
    }
    void TearDown() override
    {
        k.refuse = nullptr;
        k.fail = nullptr;
        k.queue_full = 0;
        k.settle(base);
        nbd_view_close(&view);
        submits = nullptr;
        resume_order = nullptr;
        st.reset();
        fake.reset();
        event_base_free(base);
    }

    void start_job() { job = add_passed_job(st->s, slave); }
    // A job that an earlier failed write failed takes writes again.
    void revive_job()
    {
        job->errors = 0;
        job->break_flag = 0;
    }
    std::string disk(guint64 off, gsize len) { return file_bytes(st->data_file(), off, len); }
    std::string on_slave(guint64 off, gsize len) { return file_bytes(slave, off, len); }
    bool range_free(guint64 first, guint count)
    {
        if (!nbd_storage_block_trylock_range(st->s, first, count)) {
            return false;
        }
        nbd_storage_block_unlock_range(st->s, first, count);
        return true;
    }
    enum nbd_view_status write(op &o, guint64 blk, guint64 off, abuf &b)
    {
        GError *err = nullptr;
        enum nbd_view_status s = nbd_view_write(&view, &o.io, blk, b.p, b.len, off,
                                                op_write_done, op_resumed, &o, &err);
        EXPECT_EQ(err, nullptr);
        g_clear_error(&err);
        return s;
    }
    // Loop turns: AIO completions and the release hook.
    void turn(int n = 3)
    {
        for (int i = 0; i < n; i++) {
            event_base_loop(base, EVLOOP_NONBLOCK);
        }
    }
    // Carries out everything in submission order, what completions issue included.
    void complete_all()
    {
        do {
            while (!k.pending.empty()) {
                k.complete(0);
            }
            turn();
        } while (!k.pending.empty() || !k.done.empty());
    }
};

/* The write protocol while a mirror job is active */

// Whichever way the write's completion comes, the write reaches the kernel before the slave
// gets it, its range stays held until both its completion and the mirroring are done, and its
// caller gets one completion. A write that fails inside its submission is not mirrored; any
// failed write fails the job.
TEST_F(View, MirroredWriteIsSubmittedThenMirroredThenReleased)
{
    const struct {
        const char *name;
        int mode;            // 0: completed later, 1: inside the submission, 2: refused by the
                             // kernel (fails inside), 3: fails later
        bool ok;
        bool mirrored;
    } cases[] = {
        {"completed later", 0, true, true},
        {"completed inside its submission", 1, true, true},
        {"failed inside its submission", 2, false, false},
        {"failed later", 3, false, true},
    };
    start_job();
    guint64 blk = 2;
    guint8 fill = 0x21;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        revive_job();
        k.queue_full = c.mode == 1 ? 1.0 : 0;
        k.refuse = c.mode == 2 ? [](const struct iocb *) { return EIO; }
                               : std::function<int(const struct iocb *)>();
        k.fail = c.mode == 3 ? [](const struct iocb *) { return EIO; }
                             : std::function<int(const struct iocb *)>();
        const guint errors_before = job->errors.load();
        abuf b(BS + 512, fill);
        const std::string data((const char *)b.p, b.len);
        op o;
        bool slave_had_it_at_submit = true;
        log.at_submit = [&] { slave_had_it_at_submit = on_slave(blk * BS + 512, b.len) == data; };
        bool released_at_completion = false, mirrored_at_completion = false;
        o.at_completion = [&] {
            released_at_completion = range_free(blk, 2);
            mirrored_at_completion = on_slave(blk * BS + 512, b.len) == data;
        };

        ASSERT_EQ(write(o, blk, 512, b), NBD_VIEW_SUBMITTED);
        EXPECT_FALSE(slave_had_it_at_submit) << "mirrored before it was submitted";
        if (c.mode == 0 || c.mode == 3) {
            EXPECT_EQ(o.calls, 0);
            EXPECT_FALSE(range_free(blk, 2)) << "released before its completion";
            EXPECT_FALSE(range_free(blk + 1, 1));
            EXPECT_EQ(on_slave(blk * BS + 512, b.len), data) << "not mirrored after submission";
            complete_all();
        }
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.res, c.ok ? 1 : -EIO);
        EXPECT_TRUE(released_at_completion);
        EXPECT_EQ(mirrored_at_completion, c.mirrored);
        EXPECT_EQ(nbd_storage_block_is_set(st->s, blk + 1), c.ok);
        EXPECT_EQ(job->errors.load() > errors_before, !c.ok) << "jobs failed";
        EXPECT_TRUE(TAILQ_EMPTY(&st->s->range_waits));
        blk += 3;
        fill++;
    }
}

// A write one of whose blocks is held (by the job's copy) is parked without waiting; so is a
// later write to one of its blocks, even one whose own blocks are free, while a write
// elsewhere goes at once. Released, they are issued in arrival order, each after the one
// before it has given its range back, and the shared block ends with the later data on disk
// and slave.
TEST_F(View, WritesToOneBlockInArrivalOrder)
{
    start_job();
    std::vector<op *> order;
    resume_order = &order;
    ASSERT_TRUE(nbd_storage_block_trylock(st->s, 5));
    abuf a(2 * BS, 0xaa), b(BS, 0xbb), c(BS, 0xcc);
    op oa, ob, oc;
    EXPECT_EQ(write(oa, 5, 0, a), NBD_VIEW_PARKED);
    EXPECT_TRUE(oa.io.parked);
    EXPECT_TRUE(range_free(6, 1)) << "a parked write holds nothing";
    EXPECT_EQ(write(ob, 6, 0, b), NBD_VIEW_PARKED) << "overtook a parked write of block 6";
    EXPECT_EQ(write(oc, 9, 0, c), NBD_VIEW_SUBMITTED);
    complete_all();
    EXPECT_EQ(oc.calls, 1);
    EXPECT_TRUE(order.empty());

    nbd_storage_block_unlock(st->s, 5);
    ASSERT_TRUE(poll_until([&] { return !order.empty(); }, [&] { turn(1); }));
    ASSERT_EQ(order, std::vector<op *>({&oa}));
    EXPECT_EQ(oa.resumed, std::vector<enum nbd_view_status>({NBD_VIEW_SUBMITTED}));
    EXPECT_TRUE(ob.io.parked) << "issued while the write before it held block 6";
    EXPECT_EQ(oa.calls, 0) << "completed before it was resumed";
    ASSERT_TRUE(poll_until([&] { return order.size() == 2; }, [&] { complete_all(); }));
    EXPECT_EQ(order, std::vector<op *>({&oa, &ob}));
    complete_all();
    EXPECT_EQ(oa.calls, 1);
    EXPECT_EQ(ob.calls, 1);
    EXPECT_EQ(ob.res, 1);
    const std::string want = std::string(BS, '\xaa') + std::string(BS, '\xbb');
    EXPECT_EQ(disk(5 * BS, 2 * BS), want);
    EXPECT_EQ(on_slave(5 * BS, 2 * BS), want);
    EXPECT_TRUE(range_free(5, 2));
    EXPECT_TRUE(TAILQ_EMPTY(&st->s->range_waits));
}

// What becomes of a parked write when the blocks come free: issued with its range and
// mirrored; issued without a range and not mirrored when the job ended meanwhile; never
// issued when its caller forgot it first.
TEST_F(View, ParkedWriteOnRelease)
{
    const struct {
        const char *name;
        bool job_ends;
        bool forget;
    } cases[] = {
        {"job still active", false, false},
        {"job broken meanwhile", true, false},
        {"caller gone", false, true},
    };
    start_job();
    guint64 blk = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        revive_job();
        ASSERT_TRUE(nbd_storage_block_trylock(st->s, blk));
        abuf b(BS, (guint8)(0x40 + blk));
        const std::string data((const char *)b.p, BS);
        op o;
        ASSERT_EQ(write(o, blk, 0, b), NBD_VIEW_PARKED);
        if (c.job_ends) {
            job->break_flag = 1;
        }
        if (c.forget) {
            nbd_view_io_forget(&o.io);
            EXPECT_TRUE(TAILQ_EMPTY(&st->s->range_waits));
        }
        nbd_storage_block_unlock(st->s, blk);
        turn();
        complete_all();
        EXPECT_EQ(o.resumed.size(), c.forget ? 0u : 1u);
        EXPECT_EQ(o.calls, c.forget ? 0 : 1);
        EXPECT_EQ(disk(blk * BS, BS) == data, !c.forget);
        EXPECT_EQ(on_slave(blk * BS, BS) == data, !c.forget && !c.job_ends);
        EXPECT_TRUE(range_free(blk, 1));
        blk += 2;
    }
}

// A write the storage engine cannot issue gets no completion, holds no range, and fails the
// jobs; one resumed from its parking is refused to its caller the same way.
TEST_F(View, RefusedWriteFailsTheJobsAndHoldsNothing)
{
    start_job();
    for (bool parked_first : {false, true}) {
        SCOPED_TRACE(parked_first ? "refused when resumed" : "refused at once");
        revive_job();
        const guint errors_before = job->errors.load();
        abuf b(BS, 0x5e);
        op o;
        if (parked_first) {
            ASSERT_TRUE(nbd_storage_block_trylock(st->s, 3));
            ASSERT_EQ(write(o, 3, 0, b), NBD_VIEW_PARKED);
            st->s->wanna_die = TRUE;
            nbd_storage_block_unlock(st->s, 3);
            ASSERT_TRUE(poll_until([&] { return !o.resumed.empty(); }, [&] { turn(1); }));
            EXPECT_EQ(o.resumed, std::vector<enum nbd_view_status>({NBD_VIEW_REFUSED}));
        } else {
            st->s->wanna_die = TRUE;
            EXPECT_EQ(write(o, 3, 0, b), NBD_VIEW_REFUSED);
        }
        st->s->wanna_die = FALSE;
        complete_all();
        EXPECT_EQ(o.calls, 0);
        EXPECT_TRUE(range_free(3, 1));
        EXPECT_GT(job->errors.load(), errors_before);
        EXPECT_TRUE(logs.has("Write Error for block No. 3"));
        logs.clear();
    }
}

/* The zero-data skip */

// With the skip on, a write of zeros to blocks never written is answered inside the call,
// with no I/O and no bit set; any other write is written.
TEST_F(View, ZeroDataSkip)
{
    abuf once(BS, 0x11);
    op w;
    ASSERT_EQ(write(w, 6, 0, once), NBD_VIEW_SUBMITTED);
    nbd_view_batch_close(&view, __LINE__);
    complete_all();
    ASSERT_EQ(w.res, 1);

    const struct {
        const char *name;
        bool skip_on;
        guint64 blk;
        guint8 fill;
        bool skipped;
    } cases[] = {
        {"zeros to blocks never written", true, 2, 0, true},
        {"zeros reaching a written block", true, 5, 0, false},
        {"data to blocks never written", true, 10, 7, false},
        {"skip off", false, 12, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        st->s->zero_data_skip = c.skip_on;
        const unsigned long writes_before = k.writes;
        abuf b(2 * BS, c.fill);
        op o;
        ASSERT_EQ(write(o, c.blk, 0, b), NBD_VIEW_SUBMITTED);
        EXPECT_EQ(o.calls, c.skipped ? 1 : 0) << "answered inside the call";
        nbd_view_batch_close(&view, __LINE__);
        complete_all();
        EXPECT_EQ(o.calls, 1);
        EXPECT_EQ(o.res, 1);
        EXPECT_EQ(k.writes - writes_before, c.skipped ? 0u : 1u);
        EXPECT_EQ(nbd_storage_block_is_set(st->s, c.blk + 1), !c.skipped);
    }
}

TEST(ViewZeroSkipTests, BufdataIsZero)
{
    std::vector<guint8> buf(4096, 0);
    EXPECT_TRUE(bufdata_is_zero(buf.data(), buf.size()));
    EXPECT_FALSE(bufdata_is_zero(buf.data(), 0));
    EXPECT_TRUE(bufdata_is_zero(buf.data(), 13));   // not a multiple of 8
    for (size_t pos : {size_t(0), size_t(7), size_t(8), size_t(4095)}) {
        buf[pos] = 1;
        EXPECT_FALSE(bufdata_is_zero(buf.data(), buf.size())) << pos;
        buf[pos] = 0;
    }
    buf[12] = 0x80;
    EXPECT_FALSE(bufdata_is_zero(buf.data(), 13));
}

TEST(ViewZeroSkipTests, AllBlocksInvalid)
{
    guint8 map[4] = {0, 0, 0, 0};
    nbd_storage st{};
    st.map_mem = map;
    st.nblocks = 32;
    EXPECT_TRUE(all_blocks_invalid(&st, 0, 32));
    map[1] = 1 << 3;  // block 11
    EXPECT_FALSE(all_blocks_invalid(&st, 0, 32));
    EXPECT_FALSE(all_blocks_invalid(&st, 11, 1));
    EXPECT_FALSE(all_blocks_invalid(&st, 9, 3));
    EXPECT_TRUE(all_blocks_invalid(&st, 12, 20));
    EXPECT_TRUE(all_blocks_invalid(&st, 0, 11));
}

/* The batch of a read pass */

// The reads and the unlocked writes of a pass wait in its batch: a pass of fewer than
// NBD_SUBMIT_BATCH goes to the kernel in one submission when it is closed; a longer one in
// submissions of NBD_SUBMIT_BATCH as it fills, the batch closed after each, and the rest at
// the close. Every request gets one completion.
TEST_F(View, BatchOfAReadPass)
{
    const struct {
        const char *name;
        guint reads, writes;
        std::vector<long> submissions;
    } cases[] = {
        {"three reads", 3, 0, {3}},
        {"reads and writes", 2, 2, {4}},
        {"a long pass", 9, 2, {8, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.sizes.clear();
        EXPECT_EQ(nbd_view_batch_length(&view), -1);
        std::vector<std::unique_ptr<op>> ops;
        std::vector<std::unique_ptr<abuf>> bufs;
        for (guint i = 0; i < c.reads + c.writes; i++) {
            ops.push_back(std::make_unique<op>());
            bufs.push_back(std::make_unique<abuf>(BS, (guint8)i));
            if (i < c.reads) {
                GError *err = nullptr;
                ASSERT_EQ(nbd_view_read(&view, i, bufs.back()->p, BS, 0, op_read_done,
                                        ops.back().get(), &err),
                          NBD_VIEW_SUBMITTED);
            } else {
                ASSERT_EQ(write(*ops.back(), 20 + i, 0, *bufs.back()), NBD_VIEW_SUBMITTED);
            }
            if (i + 1 == NBD_SUBMIT_BATCH) {
                EXPECT_EQ(nbd_view_batch_length(&view), -1) << "the full batch stays open";
            }
        }
        EXPECT_EQ(log.sizes.size(), c.submissions.size() - 1) << "submitted before the close";
        nbd_view_batch_close(&view, __LINE__);
        EXPECT_EQ(log.sizes, c.submissions);
        EXPECT_EQ(nbd_view_batch_length(&view), -1);
        complete_all();
        for (const auto &o : ops) {
            EXPECT_EQ(o->calls, 1);
            EXPECT_GT(o->res, 0);
        }
    }
}

/* The snapshot view */

// A snapshot's view reads and writes the snapshot's own image, apart from the main disk's. A
// fault of the snapshot's own file is told as such and leaves the mirror jobs alone (the
// mirrors copy the main disk). Once the snapshot is corrupted the view serves nothing and
// says why.
TEST_F(View, SnapshotView)
{
    abuf before(BS, 0x31);
    op w0;
    ASSERT_EQ(write(w0, 4, 0, before), NBD_VIEW_SUBMITTED);
    nbd_view_batch_close(&view, __LINE__);
    complete_all();
    struct nbd_snapshot *snap = nullptr;
    ASSERT_TRUE(nbd_storage_make_snapshot(st->s, "v", &snap, 0));
    nbd_snapshot_ref(snap);
    struct nbd_view sview = {};
    nbd_view_open_snapshot(&sview, st->s, snap, &mem, "[snapshot view test]");
    start_job();

    abuf mine(BS, 0x32);
    op sw;
    GError *err = nullptr;
    ASSERT_EQ(nbd_view_write(&sview, &sw.io, 4, mine.p, BS, 0, op_write_done, op_resumed, &sw,
                             &err),
              NBD_VIEW_SUBMITTED);
    complete_all();
    ASSERT_EQ(sw.res, 1);
    abuf back(BS);
    op sr;
    ASSERT_EQ(nbd_view_read(&sview, 4, back.p, BS, 0, op_read_done, &sr, &err),
              NBD_VIEW_SUBMITTED);
    complete_all();
    ASSERT_GT(sr.res, 0);
    EXPECT_EQ(memcmp(back.p, mine.p, BS), 0);
    EXPECT_EQ(disk(4 * BS, BS), std::string(BS, '\x31')) << "the main disk kept its data";
    EXPECT_EQ(mem.bytes, 0);

    // The snapshot's own data file fails the write: a snapshot fault, the jobs untouched.
    const gint snap_fd = snap->fd;
    k.fail = [snap_fd](const struct iocb *cb) { return (gint)cb->aio_fildes == snap_fd ? EIO : 0; };
    const guint errors_before = job->errors.load();
    op sf;
    ASSERT_EQ(nbd_view_write(&sview, &sf.io, 4, mine.p, BS, 0, op_write_done, op_resumed, &sf,
                             &err),
              NBD_VIEW_SUBMITTED);
    complete_all();
    EXPECT_EQ(sf.res, NBD_SNAPSHOT_FAULT);
    EXPECT_EQ(job->errors.load(), errors_before);
    EXPECT_TRUE(snap->corrupted);
    k.fail = nullptr;

    op rr, rw;
    EXPECT_EQ(nbd_view_read(&sview, 4, back.p, BS, 0, op_read_done, &rr, &err), NBD_VIEW_CLOSED);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "aborting...");
    g_clear_error(&err);
    EXPECT_EQ(nbd_view_write(&sview, &rw.io, 4, mine.p, BS, 0, op_write_done, op_resumed, &rw,
                             &err),
              NBD_VIEW_CLOSED);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err->message, "cannot write to deprecated snapshot, aborting...");
    g_clear_error(&err);
    EXPECT_TRUE(logs.has("cannot write to this snapshot as it is deprecated [snapshot view test]"));
    complete_all();
    EXPECT_EQ(rr.calls + rw.calls, 0);

    nbd_view_close(&sview);
    snap->need_remove = TRUE;
    nbd_snapshot_unref(st->s, snap);
}

} // namespace
