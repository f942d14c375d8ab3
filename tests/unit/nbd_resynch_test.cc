// Mirroring: feature negotiation and hash replies through the slave ioctls, the copy of local
// and remote jobs onto loop devices, client writes mirrored during and after the copy, the
// ordering of slave writes, break and storage close with work in flight, and the check.
// The NBD client driver is played through the ioctl seam; a plain loop device answers none
// of its private ioctls, as any other block device.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loop_fs.h"
#include "nbd_control.h"
#include "nbd_resynch.h"
#include "nbd_view.h"
#include "poll_until.h"
#include "stderr_capture.h"
#include "storage_harness.h"
#include "temp_dir.h"
#include "util.h"

using namespace storage_harness;

namespace {

constexpr guint64 BS = 4096;

/* The driver's side of the private ioctls */

struct fake_driver {
    std::mutex m;
    std::string feature_reply =
        "OK SFRQ KELVORv0.5.0 1 6 FT=HA:20:64,HB:20:2080,FL:28:16,AH:0:0,RA:0:0,TR:28:16,";
    guint16 cmd_connected = 1;
    bool answer_commands = true;
    bool answer_hashes = true;
    std::set<guint64> unwritten;       // blocks reported not valid
    gint64 batch_addr_shift = 0;       // a batch reply naming another first block
    std::function<void(nbd_query_blkhash_t *)> single_reply_edit;
    useconds_t query_delay_us = 0;
    useconds_t command_delay_us = 0;
    // Called on the job's thread with a batch reply ready, before it goes back.
    std::function<void(const nbd_query_blkhashbat_t *)> batch_answered;
    // Called on the job's thread before a hash query about blocks from first on is answered:
    // the answer waits while it returns true.
    std::function<bool(guint64 first)> hold;
    std::atomic<int> single_queries{0};
    std::atomic<int> batch_queries{0};
};
fake_driver *driver = nullptr;

void block_hash(gint fd, guint64 b, guint32 bs, guint8 *out)
{
    void *buf = nullptr;
    ASSERT_EQ(posix_memalign(&buf, 4096, bs), 0);
    ASSERT_EQ(pread(fd, buf, bs, (off_t)(b * bs)), (ssize_t)bs);
    gsize len = BLOCK_HASH_SIZE;
    nbd_calculate_data_hash(static_cast<guint8 *>(buf), bs, out, &len);
    free(buf);
}

template <typename R>
gint answer_hashes(gint fd, R *rec, guint max_blocks)
{
    if (driver->query_delay_us > 0) {
        g_usleep(driver->query_delay_us);
    }
    while (driver->hold && driver->hold(rec->blkaddr)) {
        g_usleep(1000);
    }
    for (guint i = 0; i < rec->blkcount && i < max_blocks; i++) {
        guint64 b = rec->blkaddr + i;
        std::lock_guard<std::mutex> g(driver->m);
        if (driver->unwritten.count(b) == 0) {
            rec->blkmap |= nbd_qhash_valid_bit(i, max_blocks);
            block_hash(fd, b, rec->blksize, rec->blkhash[i]);
        }
    }
    return 0;
}

gint fake_ioctl(gint fd, gulong req, gpointer arg)
{
    switch (req) {
    case NBD_SERVER_CMD: {
        if (!driver->answer_commands) {
            errno = ENOTTY;
            return -1;
        }
        if (driver->command_delay_us > 0) {
            g_usleep(driver->command_delay_us);
        }
        auto *cmd = static_cast<nbd_server_cmd_t *>(arg);
        EXPECT_STREQ(cmd->cmdbytes, "SRV_FEAT_REQ 32 2");
        memset(cmd->cmdbytes, 0, sizeof(cmd->cmdbytes));
        memcpy(cmd->cmdbytes, driver->feature_reply.data(),
               MIN(driver->feature_reply.size(), sizeof(cmd->cmdbytes)));
        cmd->connected = driver->cmd_connected;
        return 0;
    }
    case NBD_QUERY_HASH: {
        if (!driver->answer_hashes) {
            errno = ENOTTY;
            return -1;
        }
        driver->single_queries++;
        auto *rec = static_cast<nbd_query_blkhash_t *>(arg);
        gint r = answer_hashes(fd, rec, 1);
        if (driver->single_reply_edit) {
            driver->single_reply_edit(rec);
        }
        return r;
    }
    case NBD_QUERY_HASHB: {
        if (!driver->answer_hashes) {
            errno = ENOTTY;
            return -1;
        }
        driver->batch_queries++;
        auto *rec = static_cast<nbd_query_blkhashbat_t *>(arg);
        gint r = answer_hashes(fd, rec, NBD_QHASHB_MAX_BLOCKS);
        rec->blkaddr += driver->batch_addr_shift;
        if (driver->batch_answered) {
            driver->batch_answered(rec);
        }
        return r;
    }
    default:
        return kelvor_sys_resync_ioctl(fd, req, arg);
    }
}

long eagain_submit(aio_context_t, long, struct iocb **)
{
    errno = EAGAIN;
    return -1;
}

// The first submission reaches the kernel, every later one is refused.
std::atomic<int> submissions{0};
long first_submit_only(aio_context_t ctx, long nr, struct iocb **iocbpp)
{
    if (submissions++ == 0) {
        return kelvor_sys_io_submit(ctx, nr, iocbpp);
    }
    errno = EINVAL;
    return -1;
}

/* Client writes through the storage engine's view of the main disk, as the NBD worker makes
 * them: while mirrors are active the engine takes each write's range without waiting (parking
 * the write otherwise, and issuing it from the release hook), mirrors it after its submission
 * and releases the range once both its completion and the mirroring are done. */

struct client_writes {
    struct req {
        client_writes *c;
        guint8 *buf;
        struct nbd_view_io io;
    };
    store &st;
    struct nbd_memory_account mem = {};
    struct nbd_view view = {};
    int outstanding = 0;

    explicit client_writes(store &s) : st(s) { nbd_view_open_main(&view, st.s, &mem, "[client]"); }
    ~client_writes() { nbd_view_close(&view); }

    void write(guint64 blk, guint64 off, const guint8 *data, guint64 len)
    {
        auto *r = new req{this, nullptr, {}};
        EXPECT_EQ(posix_memalign(reinterpret_cast<void **>(&r->buf), 4096, len), 0);
        memcpy(r->buf, data, len);
        outstanding++;
        GError *err = nullptr;
        enum nbd_view_status s =
            nbd_view_write(&view, &r->io, blk, r->buf, len, off, done, resumed, r, &err);
        EXPECT_TRUE(s == NBD_VIEW_SUBMITTED || s == NBD_VIEW_PARKED) << s;
        EXPECT_EQ(err, nullptr);
        // A write that took no range joined the batch: it goes to the kernel now.
        nbd_view_batch_close(&view, __LINE__);
    }
    static void resumed(struct nbd_storage *, enum nbd_view_status status, gpointer)
    {
        EXPECT_EQ(status, NBD_VIEW_SUBMITTED);
    }
    static void done(struct nbd_storage *, gint res, gpointer ud, gboolean)
    {
        EXPECT_EQ(res, 1);
        auto *r = static_cast<req *>(ud);
        free(r->buf);
        r->c->outstanding--;
        delete r;
    }
};

std::vector<guint8> dev_bytes(const std::string &dev, guint64 len)
{
    std::vector<guint8> out(len);
    int fd = open(dev.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pread(fd, out.data(), len, 0), (ssize_t)len);
    close(fd);
    return out;
}

// The first block where a and b differ, or -1.
long long first_difference(const std::vector<guint8> &a, const std::vector<guint8> &b)
{
    for (size_t i = 0; i < MIN(a.size(), b.size()); i++) {
        if (a[i] != b[i]) {
            return (long long)(i / BS);
        }
    }
    return a.size() == b.size() ? -1 : (long long)(MIN(a.size(), b.size()) / BS);
}

std::vector<guint8> pattern(guint64 len, guint32 seed)
{
    std::vector<guint8> v(len);
    std::mt19937 rng(seed);
    for (auto &x : v) {
        x = (guint8)rng();
    }
    return v;
}

class Mirror : public ::testing::Test {
protected:
    stderr_capture log;
    TempDir dir{"kelvor-mirror"};
    fake_driver drv;
    struct event_base *base = nullptr;
    std::unique_ptr<store> st;
    std::vector<std::unique_ptr<loopfs::loop_dev>> slaves;
    guint64 nblocks = 256;

    void SetUp() override
    {
        driver = &drv;
        kelvor_resync_sys.ioctl = fake_ioctl;
        base = event_base_new();
        open_master(nblocks);
    }
    void TearDown() override
    {
        if (st) {
            st->close();
            pump_until(base, [] { return false; }, 50);
        }
        st.reset();
        kelvor_resync_sys.ioctl = kelvor_sys_resync_ioctl;
        kelvor_resync_sys.fsync = kelvor_sys_resync_fsync;
        kelvor_long_wait_set_interval(0);
        kelvor_aio_sys.submit = kelvor_sys_io_submit;
        event_base_free(base);
        driver = nullptr;
        if (HasFailure()) {
            // What the engine said about it (a start that failed says why).
            std::string text = log.text();
            constexpr size_t MAX_LOG = 64 * 1024;
            if (text.size() > MAX_LOG) {
                text = "[...]" + text.substr(text.size() - MAX_LOG);
            }
            std::cout << "---- log of the test\n" << text << "---- end of the log\n";
        }
    }
    // A fresh master under its own directory when sub is given.
    void open_master(guint64 nb, const std::string &sub = "")
    {
        nblocks = nb;
        st.reset();
        std::string root = dir.path;
        if (!sub.empty()) {
            root = dir.file(sub);
            mkdir(root.c_str(), 0755);
        }
        st = std::make_unique<store>(root, base);
        ASSERT_TRUE(st->open(nb * BS, BS)) << st->error();
    }
    std::string slave(guint64 bytes, unsigned sector_size = 0)
    {
        slaves.push_back(std::make_unique<loopfs::loop_dev>(bytes, sector_size));
        EXPECT_TRUE(slaves.back()->ok()) << slaves.back()->error;
        return slaves.back()->dev;
    }
    void write_master(guint64 blk, const std::vector<guint8> &data)
    {
        abuf b(data.size());
        memcpy(b.p, data.data(), data.size());
        ASSERT_EQ(st->write_sync(blk, 0, b.p, data.size()), 1);
    }
    // Every other block written, each with its own contents; the writes go out together.
    void fill_master(guint32 seed)
    {
        std::vector<std::unique_ptr<abuf>> bufs;
        std::vector<result> res(nblocks / 2);
        for (guint64 b = 0; b < nblocks; b += 2) {
            auto data = pattern(BS, seed + (guint32)b);
            bufs.push_back(std::make_unique<abuf>(BS));
            memcpy(bufs.back()->p, data.data(), BS);
            ASSERT_TRUE(st->write(b, 0, bufs.back()->p, BS, &res[b / 2]));
        }
        pump_until(base, [&] {
            return std::all_of(res.begin(), res.end(), [](const result &r) { return r.calls > 0; });
        });
        for (const auto &r : res) {
            ASSERT_EQ(r.calls, 1);
            ASSERT_EQ(r.res, 1);
        }
    }
    std::vector<guint8> master() { return file_bytes(st->data_file()); }
    struct nbd_resync *job(const std::string &dev)
    {
        return nbd_resync_lookup_by_slave(st->s, dev.c_str());
    }
    nbd_resync_status_ret_t status(const std::string &dev)
    {
        gint progress = 0;
        gchar info[256] = {};
        return nbd_storage_resync_cmd_status(st->s, dev.c_str(), &progress, info, sizeof(info));
    }
    // Pumps the event loop (asynchronous completions need it) until the copy has ended.
    bool wait_copy(const std::string &dev, int ms = WORK_DEADLINE_MS)
    {
        struct nbd_resync *j = job(dev);
        if (j == nullptr) {
            return false;
        }
        pump_until(base, [&] {
            gint rv = j->retval.load();
            return rv != 0 && rv != ROP_IN_PROGRESS;
        }, ms);
        return j->retval.load() == ROP_OK;
    }
    bool slave_writes_idle()
    {
        pump_until(base, [&] {
            return __atomic_load_n(&st->s->resync_aio_curreqs, __ATOMIC_RELAXED) == 0;
        });
        return __atomic_load_n(&st->s->resync_aio_curreqs, __ATOMIC_RELAXED) == 0;
    }
    bool start(const std::string &dev, bool local)
    {
        return local ? nbd_storage_resync_cmd_start(st->s, dev.c_str(), TRUE, FALSE)
                     : nbd_storage_remote_sync_cmd_start(st->s, dev.c_str(), "notrim");
    }
    // A remote job whose copy stops at its first hash query past block until it is broken:
    // however busy the machine, the copy is still going when a test breaks or closes it.
    struct nbd_resync *start_held_past(const std::string &dev, guint64 block)
    {
        drv.hold = [this, block](guint64 first) {
            struct nbd_resync *r = held_job.load();
            return first > block && (r == nullptr || !r->break_flag);
        };
        if (!start(dev, false)) {
            return nullptr;
        }
        held_job = job(dev);
        return held_job;
    }
    std::atomic<struct nbd_resync *> held_job{nullptr};
    // A remote job held past block 70 of 70 written blocks, with client writes to blocks 0-15
    // mirrored to it and in flight on the slave when it returns (nullptr: the job did not
    // start).
    struct nbd_resync *held_job_with_writes_in_flight(const std::string &dev, client_writes &cw)
    {
        drv.query_delay_us = 20000;
        struct nbd_resync *j = start_held_past(dev, 70);
        if (j == nullptr) {
            return nullptr;
        }
        pump_until(base, [&] { return j->doneblkptr.load() > 70; });
        for (guint64 b = 0; b < 16; b++) {
            cw.write(b, 0, pattern(BS, 700 + (guint32)b).data(), BS);
        }
        EXPECT_GT(__atomic_load_n(&st->s->resync_aio_curreqs, __ATOMIC_RELAXED), 0u)
            << "no slave write in flight";
        return j;
    }
    std::string done_line(bool local, bool async)
    {
        return std::string("RESYNC ") + (local ? "LOCAL " : "REMOTE ") + (async ? "ASYNC" : "SYNC") +
               " DONE on ";
    }
};

/* Negotiation and hash replies */

TEST_F(Mirror, FeatureRepliesTable)
{
    const std::string full = "FT=HA:20:64,HB:20:2080,FL:28:16,AH:0:0,RA:0:0,TR:28:16,";
    std::string many = "FT=";
    for (int i = 0; i < 32; i++) {
        many += "X" + std::string(1, (char)('A' + i % 26)) + ":0:0,";
    }
    struct {
        const char *why;
        std::string reply;
        guint16 connected;
        bool ok;
        const char *log;
    } cases[] = {
        {"this server's own answer", "OK SFRQ KELVORv0.5.0 1 6 " + full, 1, true, nullptr},
        {"three fields only", "OK SFRQ KELVORv0.5.0 1", 1, false, "failed to parse response"},
        {"33 features announced", "OK SFRQ S 1 33 " + full, 1, false, "exceend ftset max len"},
        {"32 features announced", "OK SFRQ S 1 32 " + full, 1, true, nullptr},
        {"a token of 15 characters", "OK SFRQ S 1 1 FT=HB:20:208000000,", 1, false,
         "Max feature name len exceeded for: HB:20:208000000"},
        {"a token without sizes", "OK SFRQ S 1 1 FT=HB,", 1, false, "Error parsing feature desc"},
        {"a server id of 31 characters", "OK SFRQ " + std::string(31, 'i') + " 1 1 FT=HA:20:64,", 1, true,
         nullptr},
        {"a server id of 32 characters is refused, not cut",
         "OK SFRQ " + std::string(32, 'i') + " 1 0 FT=HA:20:64,", 1, false, "server id in response"},
        {"not connected", "OK SFRQ S 1 6 " + full, 0, false, "returned failure: connected: 0"},
    };
    std::string dev = slave(nblocks * BS);
    int fd = open(dev.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        drv.feature_reply = c.reply;
        drv.cmd_connected = c.connected;
        nbd_server_features_t ft;
        memset(&ft, 0x55, sizeof(ft));
        EXPECT_EQ(nbd_query_server_features(fd, &ft), c.ok);
        if (c.log != nullptr) {
            EXPECT_TRUE(log.has(c.log));
        }
    }
    drv.feature_reply = "OK SFRQ KELVORv0.5.0 1 6 " + full;
    drv.cmd_connected = 1;
    nbd_server_features_t ft;
    ASSERT_TRUE(nbd_query_server_features(fd, &ft));
    EXPECT_STREQ(ft.server_id, "KELVORv0.5.0");
    EXPECT_EQ(ft.ftset_count, 6u);
    EXPECT_STREQ(ft.features[1].uuid, "HB");
    EXPECT_EQ(ft.features[1].req_mesg_size, 20);
    EXPECT_EQ(ft.features[1].rep_mesg_size, 2080);
    EXPECT_EQ(ft.features[1].id, 1);
    EXPECT_EQ(ft.features[1].supported, 1);
    const gchar remote[][3] = {"HB", "AH", "RA"};
    EXPECT_TRUE(slave_has_required_features(&ft, remote, 3));
    ft.features[1].rep_mesg_size = 2048;
    EXPECT_FALSE(slave_has_required_features(&ft, remote, 3));
    EXPECT_TRUE(log.has("\"Batched Hashing\" NOT SUPPORTED (sizes 20!=20 || 2080!=2048"));
    const gchar missing[][3] = {"ZZ"};
    EXPECT_FALSE(slave_has_required_features(&ft, missing, 1));
    close(fd);
}

TEST_F(Mirror, ServerCommandTextIsBounded)
{
    std::string dev = slave(nblocks * BS);
    int fd = open(dev.c_str(), O_RDWR);
    guint connected = 0;
    guint err = 0;
    gchar resp[128];
    drv.feature_reply = std::string(128, 'r');  // fills cmdbytes without a terminator
    ASSERT_EQ(nbd_server_cmd_ioctl(fd, "SRV_FEAT_REQ 32 2", &connected, &err, resp, sizeof(resp)), 0);
    EXPECT_EQ(strlen(resp), 127u);
    EXPECT_EQ(connected, 1u);
    EXPECT_EQ(nbd_server_cmd_ioctl(fd, "x", &connected, &err, resp, sizeof(resp)), -1);
    EXPECT_EQ(nbd_server_cmd_ioctl(fd, std::string(128, 'c').c_str(), &connected, &err, resp,
                                   sizeof(resp)), -1);
    close(fd);
}

TEST_F(Mirror, HashRepliesMustAnswerTheRequest)
{
    std::string dev = slave(nblocks * BS);
    int fd = open(dev.c_str(), O_RDWR);
    struct {
        const char *why;
        std::function<void(nbd_query_blkhash_t *)> edit;
    } cases[] = {
        {"two blocks for one", [](nbd_query_blkhash_t *r) { r->blkcount = 2; }},
        {"a hash of 33 bytes", [](nbd_query_blkhash_t *r) { r->hash_len = 33; }},
        {"another block size", [](nbd_query_blkhash_t *r) { r->blksize = 512; }},
        {"another block", [](nbd_query_blkhash_t *r) { r->blkaddr = 8; }},
        {"another hash type", [](nbd_query_blkhash_t *r) { r->hash_type = 1; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        drv.single_reply_edit = c.edit;
        nbd_query_blkhash_t rec;
        EXPECT_EQ(nbd_query_hash_ioctl(fd, 7, BS, 1, &rec), -1);
        // Only the request is left.
        EXPECT_EQ(rec.blkaddr, 7u);
        EXPECT_EQ(rec.blkcount, 1);
        EXPECT_EQ(rec.blkmap, 0u);
    }
    drv.single_reply_edit = nullptr;
    nbd_query_blkhash_t rec;
    EXPECT_EQ(nbd_query_hash_ioctl(fd, 7, BS, 1, &rec), 0);
    EXPECT_EQ(rec.blkmap, 1u);
    close(fd);
}

TEST_F(Mirror, BatchBitsAndCache)
{
    std::string dev = slave(nblocks * BS);
    auto *j = new nbd_resync{};
    j->sdevname = g_strdup(dev.c_str());
    j->sdevfd = open(dev.c_str(), O_RDWR);
    j->mdevsizeblks = j->sdevsizeblks = nblocks;
    j->blocksize = BS;
    for (guint64 b = 100; b < 110; b++) {
        if (b != 100 && b != 109) {
            drv.unwritten.insert(b);
        }
    }
    nbd_blkinfo_t info;
    ASSERT_TRUE(resync_get_slave_block_info_batch(st->s, j, 100, 10, &info));
    EXPECT_EQ(j->nqbb.blkmap, (1ull << 63) | (1ull << 54));
    EXPECT_TRUE(info.bvalid);
    ASSERT_TRUE(resync_get_slave_block_info_batch(st->s, j, 105, 5, &info));
    EXPECT_FALSE(info.bvalid);
    ASSERT_TRUE(resync_get_slave_block_info_batch(st->s, j, 109, 1, &info));
    EXPECT_TRUE(info.bvalid);
    EXPECT_EQ(drv.batch_queries.load(), 1) << "blocks of the cached reply need no query";
    EXPECT_FALSE(resync_get_slave_block_info_batch(st->s, j, nblocks - 2, 5, &info));
    EXPECT_FALSE(resync_get_slave_block_info_batch(st->s, j, 0, 65, &info));

    // A reply naming another block is refused before it is cached or indexed.
    drv.batch_addr_shift = 1000;
    EXPECT_FALSE(resync_get_slave_block_info_batch(st->s, j, 200, 10, &info));
    EXPECT_EQ(j->nqbb.blkaddr, 200u);
    EXPECT_EQ(j->nqbb.blkmap, 0u);
    close(j->sdevfd);
    g_free(j->sdevname);
    delete j;
}

// The master's info of a range, each run of written blocks read at once, is what the blocks
// give one by one: runs inside, at the start and at the end of the range and of the disk.
TEST_F(Mirror, MasterRangeInfoIsThatOfEachBlock)
{
    std::set<guint64> written = {0, 3, 4, 5, 7, nblocks - 2, nblocks - 1};
    for (guint64 b = 10; b < 20; b++) {
        written.insert(b);
    }
    for (guint64 b : written) {
        write_master(b, pattern(BS, 500 + (guint32)b));
    }
    const struct {
        guint64 first;
        guint count;
    } ranges[] = {{0, 64}, {4, 2}, {6, 1}, {7, 1}, {12, 3}, {nblocks - 64, 64}, {nblocks - 1, 1}};
    for (bool hashing : {true, false}) {
        st->s->compute_hash_on_resync = hashing;
        for (const auto &r : ranges) {
            SCOPED_TRACE("blocks " + std::to_string(r.first) + "+" + std::to_string(r.count) +
                         (hashing ? ", hashing" : ", no hashing"));
            std::vector<nbd_blkinfo_t> got(r.count);
            ASSERT_TRUE(nbd_get_master_block_info_range(st->s, r.first, r.count, got.data()));
            for (guint i = 0; i < r.count; i++) {
                const guint64 b = r.first + i;
                nbd_blkinfo_t want {};
                ASSERT_TRUE(nbd_get_master_block_info(st->s, nullptr, b, TRUE, &want));
                EXPECT_EQ(got[i].baddr, b);
                EXPECT_EQ(got[i].bvalid, written.count(b)) << "block " << b;
                EXPECT_EQ(got[i].bsize, want.bsize);
                EXPECT_EQ(got[i].hash_type, want.hash_type);
                EXPECT_EQ(got[i].hash_len, want.hash_len);
                EXPECT_EQ(memcmp(got[i].bhash, want.bhash, BLOCK_HASH_SIZE), 0) << "block " << b;
                EXPECT_EQ(block_hash_not_zero(got[i].bhash, BLOCK_HASH_SIZE),
                          hashing && written.count(b) > 0) << "block " << b;
            }
        }
    }
}

TEST_F(Mirror, ThrottlingMarks)
{
    auto *j = new nbd_resync{};
    struct nbd_storage *s = st->s;
    struct {
        guint memlimit, maxreqs, memused, curreqs;
        bool enable, disable;
    } cases[] = {
        {64u << 20, 1024, 0, 1023, false, false},            // 1023 > 80 % of 1024
        {64u << 20, 1024, 0, 1024, true, false},
        {64u << 20, 1024, 67107840, 0, true, false},         // 1 KiB below the limit
        {64u << 20, 1024, 67107839, 0, false, false},
        {64u << 20, 1024, 66977791, 818, false, true},       // both below the lower marks
        {64u << 20, 1024, 66977792, 818, false, false},
        {0, 0, 1u << 30, 5000, false, true},                 // no limits
        {512, 0, 4000, 0, false, true},                      // a limit below the margin wraps
    };
    EXPECT_FALSE(nbd_resync_should_enable_throttling(s));
    EXPECT_TRUE(nbd_resync_should_disable_throttling(s));
    TAILQ_INSERT_TAIL(&s->rsyncs, j, link);
    s->rsync_count = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.memlimit << " " << c.maxreqs << " " << c.memused << " "
                                        << c.curreqs);
        s->resync_aio_memlimit = c.memlimit;
        s->resync_aio_maxreqs = c.maxreqs;
        s->resync_aio_memused = c.memused;
        s->resync_aio_curreqs = c.curreqs;
        EXPECT_EQ(nbd_resync_should_enable_throttling(s), c.enable);
        EXPECT_EQ(nbd_resync_should_disable_throttling(s), c.disable);
    }
    TAILQ_REMOVE(&s->rsyncs, j, link);
    s->rsync_count = 0;
    s->resync_aio_memused = s->resync_aio_curreqs = 0;
    delete j;
}

/* Jobs */

TEST_F(Mirror, LocalJobOntoPlainLoopDeviceCopiesEveryWrittenBlock)
{
    kelvor_resync_sys.ioctl = kelvor_sys_resync_ioctl;  // a plain loop device: no private ioctls
    fill_master(1);
    std::string dev = slave(nblocks * BS + BS);  // one block more than the master is fine
    ASSERT_TRUE(start(dev, true));
    ASSERT_TRUE(wait_copy(dev));
    EXPECT_EQ(status(dev), STATUS_OK_COMPLETE);
    EXPECT_TRUE(log.has("proceeding with unknown feature set!"));
    EXPECT_TRUE(log.has(done_line(true, false) + dev + "! Blocks 256 total, 128 valid on master "
                        "(50%), 128 hashed, 0 identical, 128 written"));
    auto s = dev_bytes(dev, nblocks * BS);
    EXPECT_EQ(first_difference(master(), s), -1);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    EXPECT_EQ(job(dev), nullptr);
}

// Every kind of copy writes each block's own data, whether it was read for its hash, read
// ahead with its batch or read for the write alone; batches end in unwritten blocks here.
TEST_F(Mirror, EveryCopyModeWritesEachBlocksData)
{
    const std::set<guint64> written = {0, 1, 5, 62, 64, 100, 101, 127, 130, 200, nblocks - 1};
    for (guint64 b : written) {
        write_master(b, pattern(BS, 700 + (guint32)b));
    }
    const struct {
        bool local, hashing, async;
    } modes[] = {{true, true, false}, {true, false, false}, {false, true, true},
                 {false, false, true}, {false, true, false}, {false, false, false}};
    for (const auto &m : modes) {
        SCOPED_TRACE(std::string(m.local ? "local" : "remote") +
                     (m.hashing ? ", hashing" : ", no hashing") + (m.async ? ", async" : ""));
        st->s->compute_hash_on_resync = m.hashing;
        st->s->async_writes_on_resync = m.async;
        std::string dev = slave(nblocks * BS);
        ASSERT_TRUE(start(dev, m.local));
        ASSERT_TRUE(wait_copy(dev));
        ASSERT_TRUE(slave_writes_idle());
        EXPECT_TRUE(log.has(done_line(m.local, m.async) + dev + "! Blocks 256 total, 11 valid on "
                            "master (4%), " + (m.hashing ? "11" : "0") +
                            " hashed, 0 identical, 11 written"));
        EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    }
}

TEST_F(Mirror, RemoteStartArgumentAndStatusText)
{
    kelvor_resync_sys.ioctl = kelvor_sys_resync_ioctl;
    std::string dev = slave(nblocks * BS);
    struct {
        const char *arg2;
        gboolean trim;
    } cases[] = {{"TRIM", TRUE}, {"trimmed", TRUE}, {"tRiMx", TRUE}, {"tri", FALSE}, {"", FALSE},
                 {nullptr, FALSE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg2 != nullptr ? c.arg2 : "(none)");
        ASSERT_TRUE(nbd_storage_remote_sync_cmd_start(st->s, dev.c_str(), c.arg2));
        EXPECT_EQ(job(dev)->trim_slave_blocks, c.trim);
        ASSERT_TRUE(wait_copy(dev));
        gint progress = -1;
        gchar info[256] = {};
        EXPECT_EQ(nbd_storage_remote_sync_cmd_status(st->s, dev.c_str(), "x", &progress, info, 256),
                  STATUS_OK_COMPLETE);
        static const std::regex shape(
            R"(time=-?\d+\.\d\d=sec,vol=\d+:\d+:\d+=KBi,rqps=[-\d.]+:[-\d.]+:[-\d.]+=rps,)"
            R"(lat=\d+\.\d{3}:\d+\.\d{3}:\d+\.\d{3}=ms,xput=[-\d.]+:[-\d.]+:[-\d.]+=MiBps)");
        EXPECT_TRUE(std::regex_match(std::string(info), shape)) << info;
        EXPECT_EQ(nbd_storage_remote_sync_cmd_check(st->s, dev.c_str(), "x"), CHECK_FAIL);
        EXPECT_EQ(nbd_storage_remote_sync_cmd_break(st->s, dev.c_str(), "x"), BREAK_OK_COMPLETE);
    }
}

TEST_F(Mirror, SecondJobOntoIdenticalSlaveWritesNothing)
{
    for (bool local : {true, false}) {
        SCOPED_TRACE(local ? "local" : "remote");
        fill_master(local ? 10 : 20);
        std::string dev = slave(nblocks * BS);
        ASSERT_TRUE(start(dev, local));
        ASSERT_TRUE(wait_copy(dev));
        ASSERT_TRUE(slave_writes_idle());
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
        // Stale replies must not be taken for the slave's answers: the second job asks again.
        ASSERT_TRUE(start(dev, local));
        ASSERT_TRUE(wait_copy(dev));
        EXPECT_TRUE(log.has(done_line(local, !local) + dev + "! Blocks 256 total, 128 valid on "
                            "master (50%), 128 hashed, 128 identical, 0 written"));
        EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    }
    EXPECT_GE(drv.batch_queries.load(), 4);
}

TEST_F(Mirror, BatchReplyNamingAnotherBlockIsNotTrusted)
{
    fill_master(30);
    std::string dev = slave(nblocks * BS);
    ASSERT_TRUE(start(dev, false));
    ASSERT_TRUE(wait_copy(dev));
    ASSERT_TRUE(slave_writes_idle());
    ASSERT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    // The slave is identical, but every reply names the block after the one asked for.
    drv.batch_addr_shift = 1;
    ASSERT_TRUE(start(dev, false));
    ASSERT_TRUE(wait_copy(dev));
    EXPECT_TRUE(log.has("blkaddr == requested blkaddr failed"));
    EXPECT_TRUE(log.has(done_line(false, true) + dev + "! Blocks 256 total, 128 valid on master "
                        "(50%), 128 hashed, 0 identical, 128 written"));
    ASSERT_TRUE(slave_writes_idle());
    EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
}

TEST_F(Mirror, RefusedStartsAndMissingFeatures)
{
    std::string small = slave(nblocks * BS - 512);
    EXPECT_FALSE(start(small, true));
    EXPECT_TRUE(log.has("Resync: invalid size " + std::to_string(nblocks * BS - 512) +
                        " for slave device " + small));
    EXPECT_EQ(job(small), nullptr);
    EXPECT_FALSE(start(dir.file("not-a-device"), true));
    // A regular file is no slave, a disk's data file among them: refused before it is opened.
    const std::vector<guint8> data = master();
    EXPECT_FALSE(start(st->data_file(), true));
    EXPECT_TRUE(log.has("Pathname " + st->data_file() + " is not a block device!"));
    EXPECT_EQ(job(st->data_file()), nullptr);
    EXPECT_EQ(master(), data);
    EXPECT_EQ(status("/dev/nothing"), STATUS_FAIL);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, "/dev/nothing"), BREAK_FAIL);
    EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, "/dev/nothing"), CHECK_FAIL);

    fill_master(40);
    struct {
        bool local;
        const char *features;
    } cases[] = {
        {true, "FT=HB:20:2080,AH:0:0,RA:0:0,"},          // a local job needs HA
        {false, "FT=HA:20:64,HB:20:2048,AH:0:0,RA:0:0,"}, // HB with another reply size
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.features);
        drv.feature_reply = std::string("OK SFRQ PEER 1 4 ") + c.features;
        std::string dev = slave(nblocks * BS);
        ASSERT_TRUE(start(dev, c.local));
        EXPECT_FALSE(start(dev, c.local)) << "one job per device";
        wait_copy(dev);
        EXPECT_EQ(job(dev)->retval.load(), ROP_ABORTED);
        EXPECT_EQ(status(dev), STATUS_ABORTED);
        EXPECT_EQ(nbd_resync_active_count(st->s), 0u);
        EXPECT_EQ(dev_bytes(dev, nblocks * BS), std::vector<guint8>(nblocks * BS, 0));
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
    }
    EXPECT_TRUE(log.has("FEATURE(S) NOT SUPPORTED by slave device!"));
}

// Client writes keep coming while the copy runs and after it: to blocks the copy has passed,
// to blocks ahead of it, several to one block at the copy's position, and writes spanning
// from passed blocks into blocks ahead. Some blocks right after the copy's position get one
// write only, so that a later mirrored write cannot hide a copy that went wrong there. Many
// writes start or end inside a 4 KiB sector, which a slave of 4096-byte sectors opened with
// O_DIRECT takes only whole.
TEST_F(Mirror, ClientWritesDuringAndAfterTheCopy)
{
    struct {
        const char *name;
        bool local;
        bool queue_full;  // every AIO submission is carried out at once, its completion inline
        unsigned sector_size;
    } cases[] = {
        {"local job, synchronous slave writes", true, false, 0},
        {"local job, slave of 4096-byte sectors", true, false, 4096},
        {"remote job, asynchronous slave writes", false, false, 0},
        {"remote job, AIO queue always full", false, true, 0},
        {"remote job, slave of 4096-byte sectors", false, false, 4096},
    };
    st.reset();
    open_master(1024);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fill_master(50);
        kelvor_aio_sys.submit = c.queue_full ? eagain_submit : kelvor_sys_io_submit;
        drv.query_delay_us = c.local ? 300 : 15000;
        std::string dev = slave(nblocks * BS, c.sector_size);
        client_writes cw(*st);
        std::mt19937 rng(7);
        guint32 seed = 1000;
        std::set<guint64> once;     // written a single time, right after the copy's position
        std::set<guint64> touched;  // written by the test
        auto free_block = [&](guint64 b, guint64 n) {
            for (guint64 i = b; i < b + n; i++) {
                if (i >= nblocks || once.count(i) > 0) {
                    return false;
                }
            }
            return true;
        };
        auto write = [&](guint64 b, guint64 off, guint64 len) {
            cw.write(b, off, pattern(len, seed++).data(), len);
            for (guint64 i = b; i * BS < b * BS + off + len; i++) {
                touched.insert(i);
            }
        };
        ASSERT_TRUE(start(dev, c.local));
        struct nbd_resync *j = job(dev);
        int during = 0;
        while (j->retval.load() == 0 || j->retval.load() == ROP_IN_PROGRESS) {
            guint64 at = j->doneblkptr.load();
            if (during % 2 == 0 && free_block(at + 1, 1) && touched.count(at + 1) == 0) {
                write(at + 1, 0, BS);
                once.insert(at + 1);
            } else if (free_block(at, 3)) {
                write(at, 0, BS);
                write(at, 1024, 1024);
                write(at, 0, 3 * BS);
            }
            guint64 pick = rng() % nblocks;
            if (free_block(pick, 1)) {
                write(pick, 0, BS);
            }
            during++;
            pump_until(base, [] { return false; }, 2);
        }
        ASSERT_EQ(j->retval.load(), ROP_OK);
        EXPECT_GT(during, 5) << "the copy ended before client writes could meet it";
        RecordProperty("client_rounds_during_copy", during);
        for (int i = 0; i < 200; i++) {
            guint64 pick = rng() % (nblocks - 1);
            if (free_block(pick, 2)) {
                write(pick, 512 * (i % 8), BS);
            }
        }
        pump_until(base, [&] { return cw.outstanding == 0; });
        ASSERT_EQ(cw.outstanding, 0);
        ASSERT_TRUE(slave_writes_idle());
        EXPECT_FALSE(log.has("Active Slave Write Error")) << "a mirrored write failed";
        EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
        drv.query_delay_us = 0;
        EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, dev.c_str()), CHECK_OK);
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    }
}

// Writes still in flight when a job starts did not take their blocks; the first ones issued
// while the job negotiates its features find it not copying yet. The copy must still get
// every one of them: their completions come only after the copy thread had time to pass.
TEST_F(Mirror, WritesInFlightAtTheStartAreCopied)
{
    for (bool before_start : {true, false}) {
        for (bool local : {true, false}) {
            SCOPED_TRACE(testing::Message() << (local ? "local" : "remote")
                                            << (before_start ? ", before the start" : ", after it"));
            drv.command_delay_us = 50000;
            open_master(nblocks, std::string(local ? "l" : "r") + (before_start ? "b" : "a"));
            std::string dev = slave(nblocks * BS);
            client_writes cw(*st);
            guint32 seed = (local ? 100 : 200) + (before_start ? 0 : 50);
            if (!before_start) {
                ASSERT_TRUE(start(dev, local));
            }
            for (guint64 b = 0; b < 16; b++) {
                cw.write(b, 0, pattern(BS, seed++).data(), BS);
            }
            if (before_start) {
                ASSERT_TRUE(start(dev, local));
            }
            g_usleep(200000);
            ASSERT_TRUE(wait_copy(dev));
            pump_until(base, [&] { return cw.outstanding == 0; });
            ASSERT_TRUE(slave_writes_idle());
            EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
            EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
        }
    }
}

// A remote job's batch reply stays cached for the blocks after the one it was asked for. A
// mirrored write reaching ahead of the copy into those blocks changes the slave after the
// reply was taken; a later write that is not mirrored (the copy has not passed the block)
// may bring the master back to what the reply says. The copy must not trust the reply then.
TEST_F(Mirror, CachedBatchReplyIsNotTrustedForBlocksWrittenAhead)
{
    fill_master(110);
    std::string dev = slave(nblocks * BS);
    ASSERT_TRUE(start(dev, false));
    ASSERT_TRUE(wait_copy(dev));
    ASSERT_TRUE(slave_writes_idle());
    ASSERT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);

    // The second job's thread holds still with its reply for blocks 64 to 127 in hand.
    std::mutex gate;
    gate.lock();
    std::atomic<bool> holding{false};
    drv.batch_answered = [&](const nbd_query_blkhashbat_t *rec) {
        if (rec->blkaddr == 64) {
            holding = true;
            std::lock_guard<std::mutex> g(gate);
        }
    };
    client_writes cw(*st);
    ASSERT_TRUE(start(dev, false));
    struct nbd_resync *j = job(dev);
    pump_until(base, [&] { return holding.load(); });
    ASSERT_TRUE(holding.load());
    ASSERT_EQ(j->doneblkptr.load(), 63u);
    auto ahead = pattern(8 * BS, 111);
    cw.write(63, 0, ahead.data(), 8 * BS);   // mirrored: it starts at a passed block
    pump_until(base, [&] { return cw.outstanding == 0; });
    cw.write(68, 0, pattern(BS, 110 + 68).data(), BS);  // not mirrored: the original again
    pump_until(base, [&] { return cw.outstanding == 0; });
    gate.unlock();
    ASSERT_TRUE(wait_copy(dev));
    ASSERT_TRUE(slave_writes_idle());
    drv.batch_answered = nullptr;
    EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
}

// Two asynchronous writes of one block: the second goes to the slave only after the first has
// completed, so the slave ends with the later data.
TEST_F(Mirror, WritesOfOneSlaveBlockAreOrdered)
{
    std::string dev = slave(nblocks * BS);
    ASSERT_TRUE(start(dev, false));
    ASSERT_TRUE(wait_copy(dev));
    ASSERT_TRUE(slave_writes_idle());
    auto first = pattern(BS, 1);
    auto second = pattern(2 * BS, 2);
    abuf a(BS), b(2 * BS);
    memcpy(a.p, first.data(), BS);
    memcpy(b.p, second.data(), 2 * BS);
    ASSERT_TRUE(nbd_resync_write_to_active_slaves(st->s, 5, a.p, BS, 0));
    ASSERT_TRUE(nbd_resync_write_to_active_slaves(st->s, 4, b.p, 2 * BS, 0));
    EXPECT_EQ(st->s->resync_aio_curreqs, 2u);
    EXPECT_EQ(kelvor_aio_get_pending(st->s->aio), 1u) << "the second write waits for the first";
    ASSERT_TRUE(slave_writes_idle());
    auto s = dev_bytes(dev, nblocks * BS);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), s.begin() + 4 * BS));
}

// A write that waited for an earlier write of its block and then cannot be submitted fails
// the job; it is freed by its failure, and the message names its block all the same.
TEST_F(Mirror, WaitingWriteThatCannotBeSubmittedFailsTheJob)
{
    std::string dev = slave(nblocks * BS);
    ASSERT_TRUE(start(dev, false));
    ASSERT_TRUE(wait_copy(dev));
    ASSERT_TRUE(slave_writes_idle());
    abuf a(BS), b(BS);
    memcpy(a.p, pattern(BS, 1).data(), BS);
    memcpy(b.p, pattern(BS, 2).data(), BS);
    submissions = 0;
    kelvor_aio_sys.submit = first_submit_only;
    ASSERT_TRUE(nbd_resync_write_to_active_slaves(st->s, 7, a.p, BS, 0));
    ASSERT_TRUE(nbd_resync_write_to_active_slaves(st->s, 7, b.p, BS, 0));
    ASSERT_TRUE(slave_writes_idle());
    EXPECT_TRUE(log.has("[Slave: " + dev + "] FAILED WRITE for Block: 7 - ABORTING RESYNC"));
    EXPECT_EQ(status(dev), STATUS_ABORTED);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
}

TEST_F(Mirror, FailedJobDoesNotStopTheOthers)
{
    kelvor_aio_sys.submit = eagain_submit;  // failures come back from inline completions
    std::string bad = slave(nblocks * BS);
    std::string good = slave(nblocks * BS);
    ASSERT_TRUE(start(bad, false));
    ASSERT_TRUE(start(good, false));
    ASSERT_TRUE(wait_copy(bad));
    ASSERT_TRUE(wait_copy(good));
    // The flag outlives the loop device's detach: it is cleared before the test ends.
    struct read_only {
        int fd;
        explicit read_only(const std::string &dev) : fd(open(dev.c_str(), O_RDONLY)) { set(1); }
        ~read_only()
        {
            set(0);
            close(fd);
        }
        void set(int on) { EXPECT_EQ(ioctl(fd, BLKROSET, &on), 0); }
    } ro(bad);
    client_writes cw(*st);
    for (guint64 b = 0; b < 32; b++) {
        cw.write(b, 0, pattern(BS, 500 + (guint32)b).data(), BS);
    }
    pump_until(base, [&] { return cw.outstanding == 0; });
    EXPECT_TRUE(log.has("Active Slave Write Error for block No."))
        << "the failed job went unnoticed";
    EXPECT_EQ(status(bad), STATUS_ABORTED);
    EXPECT_EQ(status(good), STATUS_OK_COMPLETE);
    ASSERT_TRUE(slave_writes_idle());
    EXPECT_EQ(first_difference(master(), dev_bytes(good, nblocks * BS)), -1);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, bad.c_str()), BREAK_OK_PARTIAL);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, good.c_str()), BREAK_OK_COMPLETE);
}

// What an operator does while two jobs copy: the mirroring options change, and the first job
// in the list is broken. The other copy goes on and ends with its slave equal to the master.
TEST_F(Mirror, OptionsChangeAndABreakWhileJobsCopy)
{
    fill_master(900);
    drv.query_delay_us = 2000;
    // One block per hash query and at most two slave writes in flight: the copies are slow
    // and wait for their writes' completions (throttling) all along.
    ASSERT_TRUE(nbd_set_option_control(nullptr, st->s, "hash_bat_size", 1));
    ASSERT_TRUE(nbd_set_option_control(nullptr, st->s, "rsync_aio_maxreqs", 2));
    std::string first = slave(nblocks * BS);
    std::string second = slave(nblocks * BS);
    ASSERT_TRUE(start(first, false));
    ASSERT_TRUE(start(second, false));
    // Completions run only while the loop is pumped: the copies reach the request limit, and
    // the client side must hold back its reads.
    const auto at_limit = [&] {
        return __atomic_load_n(&st->s->resync_aio_curreqs, __ATOMIC_RELAXED) >= 2;
    };
    ASSERT_TRUE(poll_until(at_limit, [] { g_usleep(1000); }));
    EXPECT_TRUE(nbd_resync_should_enable_throttling(st->s));
    const struct {
        const char *key;
        guint64 value;
    } options[] = {{"resync_hash", 0},           {"hash_bat_size", 64},
                   {"rsync_aio_maxmem", 1 << 20}, {"resync_hash", 1},
                   {"hash_bat_size", 1},          {"rsync_aio_maxreqs", 4},
                   {"rsync_aio_maxreqs", 2}};
    for (int round = 0; round < 3; round++) {
        for (const auto &o : options) {
            EXPECT_TRUE(nbd_set_option_control(nullptr, st->s, o.key, o.value)) << o.key;
            pump_until(base, [] { return false; }, 5);
        }
    }
    EXPECT_NE(nbd_storage_resync_cmd_break(st->s, first.c_str()), BREAK_FAIL);
    ASSERT_TRUE(wait_copy(second));
    ASSERT_TRUE(slave_writes_idle());
    EXPECT_EQ(first_difference(master(), dev_bytes(second, nblocks * BS)), -1);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, second.c_str()), BREAK_OK_COMPLETE);
}

TEST_F(Mirror, CheckPassesThenFailsAfterASlaveBlockChanges)
{
    fill_master(60);
    write_master(nblocks - 1, pattern(BS, 62));
    std::string dev = slave(nblocks * BS);
    ASSERT_TRUE(start(dev, true));
    EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, dev.c_str()), CHECK_FAIL) << "still copying";
    ASSERT_TRUE(wait_copy(dev));
    EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, dev.c_str()), CHECK_OK);
    // A block held by a client write in flight stays held while the check runs on the event
    // loop: the check goes past it instead of waiting.
    ASSERT_TRUE(nbd_storage_block_trylock(st->s, 4));
    EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, dev.c_str()), CHECK_OK);
    EXPECT_TRUE(log.has("1 blocks with writes in flight were not compared"));
    nbd_storage_block_unlock(st->s, 4);
    int fd = open(dev.c_str(), O_RDWR);
    auto junk = pattern(BS, 61);
    ASSERT_EQ(pwrite(fd, junk.data(), BS, (off_t)((nblocks - 1) * BS)), (ssize_t)BS);
    fsync(fd);
    close(fd);
    EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, dev.c_str()), CHECK_FAIL);
    EXPECT_TRUE(log.has("master & slave data hash mismatch!"));
    // The failed check counted an error: the slave is no complete copy any more, and the
    // job no longer reports a finished copy nor takes client writes.
    EXPECT_EQ(nbd_storage_resync_cmd_status(st->s, dev.c_str(), nullptr, nullptr, 0),
              STATUS_ABORTED);
    EXPECT_EQ(nbd_resync_active_count(st->s), 0u);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
}

// A check can only fail on a slave that tells no hashes the master's can be compared with
// (any block device but an NBD one, or a server that fails the query): the job goes on
// mirroring and breaks as complete. A slave that lacks a block the master has is no copy.
TEST_F(Mirror, CheckOfASlaveThatTellsNoHashesLeavesTheJob)
{
    struct {
        const char *name;
        std::function<void(fake_driver &)> after_copy;  // nullptr: no private ioctls at all
        const char *log;
        bool job_goes_on;
    } cases[] = {
        {"plain block device", nullptr, "get_slave_block_info() FAILED!", true},
        {"hash queries fail", [](fake_driver &d) { d.answer_hashes = false; },
         "get_slave_block_info() FAILED!", true},
        {"replies with a shorter hash",
         [](fake_driver &d) { d.single_reply_edit = [](nbd_query_blkhash_t *r) { r->hash_len = 16; }; },
         "master & slave hash types/lengths do NOT match!", true},
        {"slave block missing", [](fake_driver &d) { d.unwritten = {6}; },
         "block 6 -> invalid slave block, WHEN master is valid!", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        drv.answer_hashes = true;
        drv.single_reply_edit = nullptr;
        drv.unwritten.clear();
        kelvor_resync_sys.ioctl = c.after_copy ? fake_ioctl : kelvor_sys_resync_ioctl;
        fill_master(120);
        std::string dev = slave(nblocks * BS);
        ASSERT_TRUE(start(dev, true));
        ASSERT_TRUE(wait_copy(dev));
        if (c.after_copy) {
            c.after_copy(drv);
        }
        EXPECT_EQ(nbd_storage_resync_cmd_check(st->s, dev.c_str()), CHECK_FAIL);
        EXPECT_TRUE(log.has(c.log));
        if (!c.job_goes_on) {
            EXPECT_EQ(status(dev), STATUS_ABORTED);
            EXPECT_EQ(nbd_resync_active_count(st->s), 0u);
            EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
            continue;
        }
        EXPECT_EQ(status(dev), STATUS_OK_COMPLETE);
        EXPECT_EQ(job(dev)->errors.load(), 0u);
        client_writes cw(*st);
        for (guint64 b = 1; b < 40; b += 3) {
            cw.write(b, 512 * (b % 8), pattern(BS, 130 + (guint32)b).data(), BS);
        }
        pump_until(base, [&] { return cw.outstanding == 0; });
        EXPECT_FALSE(log.has("Active Slave Write Error")) << "a mirrored write failed";
        EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    }
}

// A slave is taken exclusively: a device another program holds so (as a worker holds the
// disk it serves, as a mounted file system is held), or that a job has under another name, is
// refused and gets no job; the line names who has it open.
TEST_F(Mirror, DeviceHeldElsewhereIsRefused)
{
    fill_master(140);
    std::string dev = slave(nblocks * BS);
    const char *path = dev.c_str();
    for (bool other_process : {false, true}) {
        SCOPED_TRACE(other_process ? "held by another process" : "held by this process");
        int held = -1, ready[2], release[2];
        pid_t holder = getpid();
        if (!other_process) {
            held = open(path, O_RDONLY | O_EXCL);
            ASSERT_GE(held, 0);
        }
        else {
            ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
            ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
            holder = fork();
            ASSERT_GE(holder, 0);
            if (holder == 0) {
                // Holds the device until the test closes its end of the release pipe.
                close(ready[0]);
                close(release[1]);
                char b = open(path, O_RDONLY | O_EXCL) >= 0 ? 'y' : 'n';
                if (write(ready[1], &b, 1) == 1) {
                    while (read(release[0], &b, 1) == -1 && errno == EINTR) {
                    }
                }
                _exit(0);
            }
            close(ready[1]);
            close(release[0]);
            struct pollfd p = {ready[0], POLLIN, 0};
            char b = 'n';
            ASSERT_TRUE(poll(&p, 1, WORK_DEADLINE_MS) == 1 && read(ready[0], &b, 1) == 1 &&
                        b == 'y')
                << "the holder did not take the device";
            close(ready[0]);
        }
        EXPECT_FALSE(start(dev, true));
        EXPECT_FALSE(start(dev, false));
        EXPECT_EQ(job(dev), nullptr);
        if (!other_process) {
            close(held);
        }
        else {
            close(release[1]);
            int status = 0;
            EXPECT_EQ(waitpid(holder, &status, 0), holder);
        }
        // Each refusal names the holder (among any other opener, such as a device prober).
        const std::string line = "RESYNC ERROR: open device " + dev + " failed: Device or "
                                 "resource busy (held open by ";
        const std::string by = other_process ? "process " + std::to_string(holder) + " ("
                                             : std::string("this process");
        std::vector<std::string> lines;
        std::istringstream text(log.text());
        for (std::string l; std::getline(text, l);) {
            if (l.find(line) != std::string::npos && l.find(by) != std::string::npos) {
                lines.push_back(l);
            }
        }
        EXPECT_EQ(lines.size(), 2u) << "no line names " << by;
    }
    EXPECT_EQ(dev_bytes(dev, nblocks * BS), std::vector<guint8>(nblocks * BS, 0));
    {
        // One that holds a mounted file system: the line names where.
        const std::string fsdev = slave(nblocks * BS), mnt = dir.file("mnt");
        ASSERT_TRUE(loopfs::private_mounts());
        ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
        ASSERT_TRUE(loopfs::run("mkfs.ext4 -q -F " + fsdev + " >/dev/null 2>&1"));
        ASSERT_TRUE(loopfs::run("mount -t ext4 " + fsdev + " " + mnt));
        struct unmount {
            std::string at;
            ~unmount() { umount2(at.c_str(), MNT_DETACH); }
        } unmount_fs{mnt};
        EXPECT_FALSE(start(fsdev, true));
        EXPECT_EQ(job(fsdev), nullptr);
        EXPECT_TRUE(log.has("RESYNC ERROR: open device " + fsdev + " failed: Device or resource "
                            "busy (mounted at " + mnt));
    }

    std::string alias = dir.file("alias");
    ASSERT_EQ(symlink(dev.c_str(), alias.c_str()), 0);
    ASSERT_TRUE(start(dev, true));
    ASSERT_TRUE(wait_copy(dev));
    EXPECT_FALSE(start(alias, true)) << "a second job onto the same device";
    EXPECT_EQ(job(alias), nullptr);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
    ASSERT_TRUE(start(alias, true)) << "free again once the job is broken";
    ASSERT_TRUE(wait_copy(alias));

    // A broken job whose thread still holds it for a moment (it lets go of the slave right
    // after its task ends): a start right after the break waits for it instead of failing.
    struct nbd_resync *j = job(alias);
    j->refs++;
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, alias.c_str()), BREAK_OK_COMPLETE);
    std::thread late([j] {
        g_usleep(300000);
        nbd_resync_unref(j);
    });
    EXPECT_TRUE(start(dev, true)) << "a start right after a break";
    late.join();
    ASSERT_TRUE(wait_copy(dev));
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
}

// A remote job broken with slave writes in flight holds its slave until their completions,
// which come to the event loop that the start command holds: the start collects them instead
// of waiting them out, and the job starts on the same device, under another name of it. The
// broken job's writes are all done before the new job has the device.
TEST_F(Mirror, StartRightAfterABreakWithSlaveWritesInFlight)
{
    fill_master(70);
    std::string dev = slave(nblocks * BS);
    std::string alias = dir.file("alias");
    ASSERT_EQ(symlink(dev.c_str(), alias.c_str()), 0);
    client_writes cw(*st);
    ASSERT_NE(held_job_with_writes_in_flight(dev, cw), nullptr);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
    drv.hold = nullptr;
    held_job = nullptr;
    ASSERT_TRUE(start(alias, false)) << "a start right after a break";
    ASSERT_TRUE(wait_copy(alias));
    pump_until(base, [&] { return cw.outstanding == 0; });
    ASSERT_TRUE(slave_writes_idle());
    EXPECT_EQ(first_difference(master(), dev_bytes(dev, nblocks * BS)), -1);
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, alias.c_str()), BREAK_OK_COMPLETE);
}

TEST_F(Mirror, BreakDuringTheCopyWithWritesInFlight)
{
    auto before = process_resources();
    fill_master(70);
    std::string dev = slave(nblocks * BS);
    client_writes cw(*st);
    ASSERT_NE(held_job_with_writes_in_flight(dev, cw), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3));
    RecordProperty("break_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_EQ(job(dev), nullptr);
    // The detached job goes once its writes have completed, its slave descriptor with it: the
    // last reference may be dropped a moment after the last completion.
    pump_until(base, [&] {
        return cw.outstanding == 0 && st->s->resync_aio_curreqs == 0 &&
               process_resources().first == before.first + 1;
    });
    EXPECT_EQ(st->s->resync_aio_curreqs, 0u);
    EXPECT_EQ(process_resources().first, before.first + 1) << "only the release hook's eventfd";
    EXPECT_TRUE(log.has("ALERT: sync operation ABORTED by mirror_break command!"));
}

// A flush's fsync of a slave that does not answer, which sleeps until the test sets 2.
std::atomic<int> held_fsync{0};

gint held_slave_fsync(gint fd)
{
    held_fsync = 1;
    while (held_fsync.load() == 1) {
        g_usleep(200);
    }
    return fsync(fd);
}

// Standard error through a pipe that the test can stop reading: a note of the long-wait
// watchdog then waits in its write, the watchdog's lock held, until the test reads again.
struct held_stderr {
    int saved = -1, rd = -1, wr = -1, filler = -1;
    gsize filled = 0;  // filler bytes written so far
    std::atomic<bool> pause{false}, paused{false}, stop{false};
    std::mutex m;
    std::string text;
    std::thread drain;

    held_stderr()
    {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        rd = p[0];
        wr = p[1];
        fcntl(wr, F_SETPIPE_SZ, 4096);
        // A description of its own: non-blocking for the filler alone.
        filler = open(("/proc/self/fd/" + std::to_string(wr)).c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(filler, 0);
        saved = dup(STDERR_FILENO);
        dup2(wr, STDERR_FILENO);
        drain = std::thread([this] {
            char buf[4096];
            while (!stop) {
                paused = pause.load();
                struct pollfd pfd = {rd, POLLIN, 0};
                if (paused || poll(&pfd, 1, 1) <= 0) {
                    g_usleep(paused ? 1000 : 0);
                    continue;
                }
                ssize_t n = read(rd, buf, sizeof(buf));
                std::lock_guard<std::mutex> g(m);
                text.append(buf, n > 0 ? (size_t)n : 0);
            }
        });
    }
    ~held_stderr()
    {
        pause = false;
        dup2(saved, STDERR_FILENO);
        close(saved);
        close(wr);
        close(filler);
        stop = true;
        drain.join();
        close(rd);
    }
    // Reading stops and the pipe is filled up (with '#'): the next write to it waits.
    void fill()
    {
        pause = true;
        while (!paused.load()) {
            g_usleep(100);
        }
        const std::string block(4096, '#');
        ssize_t n;
        while ((n = write(filler, block.data(), block.size())) > 0) {
            filled += (gsize)n;
        }
        while (write(filler, "#", 1) == 1) {
            filled++;
        }
    }
    void resume() { pause = false; }
    std::string all()
    {
        std::lock_guard<std::mutex> g(m);
        return text;
    }
};

// Whether the thread of this process named name is in a write(2) now (waiting in it).
bool thread_in_write(const std::string &name)
{
    GDir *d = g_dir_open("/proc/self/task", 0, nullptr);
    bool in_write = false;
    while (const gchar *tid = d != nullptr ? g_dir_read_name(d) : nullptr) {
        const std::string dir = std::string("/proc/self/task/") + tid;
        gchar *comm = nullptr, *call = nullptr;
        if (g_file_get_contents((dir + "/comm").c_str(), &comm, nullptr, nullptr) &&
            g_str_has_prefix(comm, name.c_str()) &&
            g_file_get_contents((dir + "/syscall").c_str(), &call, nullptr, nullptr)) {
            in_write = in_write || g_str_has_prefix(call, (std::to_string(SYS_write) + " ").c_str());
        }
        g_free(comm);
        g_free(call);
    }
    if (d != nullptr) {
        g_dir_close(d);
    }
    return in_write;
}

// The lines of text after the last run of filler bytes.
std::vector<std::string> lines_after_filler(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = text.rfind('#');
    std::string rest = at == std::string::npos ? text : text.substr(at + 1);
    size_t pos = 0;
    while (pos < rest.size()) {
        size_t nl = rest.find('\n', pos);
        out.push_back(rest.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos));
        pos = nl == std::string::npos ? rest.size() : nl + 1;
    }
    return out;
}

// A flush's fsync of a slave that does not answer is noted by the long-wait watchdog, and a
// break meanwhile drops the list's reference to the job: the flush's reference (or another
// one) is the last, and the job and the slave's name go with it. No note may read them after.
// The watchdog is made to hold its lock at the worst moment: its notes of the flush and of a
// second wait (made later, so noted first) come out together, and its note of the second
// waits in a full pipe while the flush ends and the job's last reference goes; then the
// watchdog goes on to the flush's note. A flush whose note outlives its reference lets the
// job be freed here, and the note then reads the freed name (the sanitizer build stops on it;
// the release build prints what the freed memory holds instead of the slave's name).
TEST_F(Mirror, BreakWhileAFlushWaitsForTheSlave)
{
    kelvor_resync_sys.ioctl = kelvor_sys_resync_ioctl;  // a plain loop device
    fill_master(95);
    std::string dev = slave(nblocks * BS);
    const std::string flush_note = "a flush waits for slave device '" + dev + "'";
    kelvor_resync_sys.fsync = held_slave_fsync;
    bool window = false;
    // A pass of the watchdog caught in the middle by the pipe's filling is tried again.
    for (int round = 0; round < 3 && !window && !HasFailure(); round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(start(dev, true));
        ASSERT_TRUE(wait_copy(dev));
        struct nbd_resync *j = job(dev);
        // The copy thread's reference goes right after its copy: the list's alone is left.
        pump_until(base, [&] { return j->refs.load() == 1; });
        ASSERT_EQ(j->refs.load(), 1);
        j->refs++;  // the test's own
        held_stderr out;
        kelvor_long_wait_set_interval(100 * 1000);
        held_fsync = 0;
        std::thread flush([&] { nbd_resync_sync_slaves(st->s); });
        pump_until(base, [] { return held_fsync.load() == 1; });
        EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_COMPLETE);
        EXPECT_EQ(job(dev), nullptr);
        {
            kelvor_long_wait second("a test", "nothing", "second");
            // Held past both notes' times, the watchdog then notes both in one pass, and
            // from then on always both together, the second first.
            out.fill();
            g_usleep(300 * 1000);
            out.resume();
            auto together = [&] {
                const std::regex pair("'second': no answer for [0-9]+ s\n" + flush_note);
                return std::regex_search(out.all(), pair);
            };
            EXPECT_TRUE(poll_until(together, [] { g_usleep(1000); }));
            out.fill();
            // Its next pass waits in the pipe, at the second wait's note.
            EXPECT_TRUE(poll_until([] { return thread_in_write("long-wait"); },
                                   [] { g_usleep(1000); }));
            held_fsync = 2;
            // A flush whose note ends before its reference waits for the watchdog's lock
            // with the reference held; the other drops it at once (within this second).
            auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (j->refs.load() > 1 && std::chrono::steady_clock::now() < end) {
                g_usleep(1000);
            }
            if (j->refs.load() == 1) {
                // The last reference: the job is released here, without the close of the
                // slave (which would wait for the watchdog's lock too).
                close(j->sdevfd);
                j->sdevfd = -1;
            }
            nbd_resync_unref(j);
            out.resume();
            flush.join();
        }
        kelvor_long_wait_set_interval(0);
        // The pass that waited in the pipe: the second wait's note, then the flush's.
        std::vector<std::string> after;
        poll_until(
            [&] {
                const std::string t = out.all();
                after = lines_after_filler(t);
                return (gsize)std::count(t.begin(), t.end(), '#') == out.filled && after.size() >= 2;
            },
            [] { g_usleep(1000); });
        window = !after.empty() && after[0].find("'second'") != std::string::npos;
        if (window) {
            ASSERT_GE(after.size(), 2u) << out.all();
            EXPECT_EQ(after[1].find(flush_note), 0u) << out.all();
        }
    }
    EXPECT_TRUE(window) << "the watchdog never waited with the second wait's note";
    kelvor_resync_sys.fsync = kelvor_sys_resync_fsync;
}

// The copy reached the last block and waits for its asynchronous writes, whose completions
// need the event loop that the break holds: the break must not wait for them.
TEST_F(Mirror, BreakDoesNotWaitForAFinishingCopy)
{
    fill_master(80);
    std::string dev = slave(nblocks * BS);
    ASSERT_TRUE(start(dev, false));
    struct nbd_resync *j = job(dev);
    auto end = work_deadline();
    while (j->doneblkptr.load() + 1 < nblocks && std::chrono::steady_clock::now() < end) {
        g_usleep(1000);  // no event loop: the completions stay unreaped
    }
    ASSERT_EQ(j->doneblkptr.load() + 1, nblocks);
    ASSERT_GT(j->pending_bg_io.load(), 0u);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, std::chrono::seconds(3));
    RecordProperty("break_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_TRUE(slave_writes_idle());
}

// The close collects the completions of the job's slave writes itself: the worker ends right
// after it, and a loop that never runs again would leave the job, its buffers, the slave's
// descriptor and the AIO context behind. A job broken a moment before is out of the list but
// still has writes in flight: the close waits for it as for a listed one, so that nothing of
// the job outlives the storage or touches it after. Either way the close returns once every
// job is released: nothing of it is left, at once. The lines of a listed job give the reason
// its caller gave the close and the block its copy had reached.
TEST_F(Mirror, StorageCloseWithAJobRunning)
{
    for (bool broken_first : {false, true}) {
        SCOPED_TRACE(broken_first ? "broken just before the close" : "listed at the close");
        st.reset();
        auto before = process_resources();
        open_master(nblocks);
        fill_master(90);
        drv.query_delay_us = 20000;
        std::string dev = slave(nblocks * BS);
        struct nbd_resync *j = start_held_past(dev, 70);
        ASSERT_NE(j, nullptr);
        // No loop from the start: the copy's writes stay in flight until something collects
        // them.
        auto end = work_deadline();
        while (j->doneblkptr.load() <= 70 && std::chrono::steady_clock::now() < end) {
            g_usleep(1000);
        }
        ASSERT_GT(__atomic_load_n(&st->s->resync_aio_curreqs, __ATOMIC_RELAXED), 0u)
            << "no slave write in flight at the close";
        if (broken_first) {
            EXPECT_EQ(nbd_storage_resync_cmd_break(st->s, dev.c_str()), BREAK_OK_PARTIAL);
            ASSERT_EQ(job(dev), nullptr);
        }
        nbd_close_storage(st->s, "the worker ends at a reload");
        st->s = nullptr;
        EXPECT_EQ(process_resources(), before);
        const std::string text = log.text();
        std::smatch at;
        const bool alert = std::regex_search(
            text, at, std::regex("\"" + dev + "\" ALERT: sync operation ABORTED as the worker "
                                 "ends at a reload, at block ([0-9]+) of 256\n"));
        EXPECT_EQ(text.find("mirror job of slave device '" + dev + "' ends with the storage's "
                            "close (the worker ends at a reload); its writes are not mirrored") !=
                      std::string::npos,
                  !broken_first);
        EXPECT_EQ(alert, !broken_first) << text;
        if (alert) {
            EXPECT_GT(std::stoull(at[1].str()), 70u) << "the copy was held past block 70";
        }
    }
}

} // namespace
