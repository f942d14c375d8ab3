// Peers' requests on one session over a socketpair, with a real storage: the server command
// splitter, batched hash queries on the work thread and in slices on the event loop (their
// order, other sessions served between slices, the bound on those waiting, a session ended
// mid-batch), and the work thread's channel: an unnamed socketpair, a session ended with work
// on its thread, out of descriptors, and the faults of the thread that end only its session.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cfg_testlib.h"
#include "events.h"
#include "nbd_frames.h"
#include "nbd_internal.h"
#include "nbd_storage.h"
#include "poll_until.h"
#include "session_pair.h"
#include "temp_dir.h"

namespace {

using nbd_frames::request;

constexpr guint64 BS = 4096;
constexpr guint64 BLOCKS = 128;

std::string block_bytes(guint64 blk)
{
    std::string s(BS, '\0');
    for (gsize i = 0; i < BS; i++) {
        s[i] = (char)(blk * 31 + i * 7 + (i >> 9));
    }
    return s;
}

std::string sha256(const std::string &data)
{
    guint8 d[32];
    gsize n = sizeof(d);
    GChecksum *ck = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(ck, reinterpret_cast<const guint8 *>(data.data()), (gssize)data.size());
    g_checksum_get_digest(ck, d, &n);
    g_checksum_free(ck);
    return std::string(reinterpret_cast<char *>(d), n);
}

std::string query(guint32 blk, guint16 count)
{
    nbd_qhash_request_t q{blk, (guint32)BS, count, NBD_QHASH_TYPE_SHA256, 32};
    guint8 w[NBD_QHASH_REQUEST_SIZE];
    EXPECT_TRUE(nbd_qhash_request_encode(&q, w));
    return request(NBD_CMD_QHASHB, blk, blk * BS, 0) + std::string(reinterpret_cast<char *>(w), sizeof(w));
}

// One worker context and one session on a socketpair; blocks 0, 2 and 5 are written.
struct harness : session_pair::one_session {
    harness() : one_session("kelvor-peer", BLOCKS * BS, BS)
    {
        pass_rest_us = 200;
        if (storage == nullptr) {
            return;
        }
        gint fd = open((dir.path + "/data/storage").c_str(), O_WRONLY);
        for (guint64 b : {0, 2, 5}) {
            std::string d = block_bytes(b);
            EXPECT_EQ(pwrite(fd, d.data(), d.size(), (off_t)(b * BS)), (gssize)BS);
            storage->map_mem[b / 8] |= (guint8)(1u << (b % 8));
        }
        close(fd);
        open_session();
        EXPECT_TRUE(pump([&] { return received.size() >= NBD_GREETING_SIZE; }));
        received.clear();
    }

    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(client, bytes.data(), bytes.size()), (gssize)bytes.size());
    }
};

struct answer {
    guint64 handle;
    guint32 error;
    nbd_query_blkhashbat_t rec;
};

// The replies in the stream, each a batched hash answer unless it carries data_len bytes.
std::vector<answer> batch_answers(const std::string &s)
{
    std::vector<answer> out;
    gsize pos = 0;
    while (pos + NBD_REPLY_SIZE + NBD_QUERY_BLKHASHBAT_SIZE <= s.size()) {
        nbd_reply r;
        nbd_reply_decode(reinterpret_cast<const guint8 *>(s.data() + pos), &r);
        answer a{r.handle, r.error, {}};
        nbd_query_blkhashbat_decode(reinterpret_cast<const guint8 *>(s.data() + pos + NBD_REPLY_SIZE),
                                    &a.rec);
        out.push_back(a);
        pos += NBD_REPLY_SIZE + NBD_QUERY_BLKHASHBAT_SIZE;
    }
    return out;
}

void expect_batch(const answer &a, guint32 blk, guint16 count)
{
    EXPECT_EQ(a.error, 0u);
    EXPECT_EQ(a.rec.blkaddr, blk);
    EXPECT_EQ(a.rec.blkcount, count);
    for (guint i = 0; i < NBD_QHASHB_MAX_BLOCKS; i++) {
        guint64 b = blk + i;
        bool valid = i < count && (b == 0 || b == 2 || b == 5);
        EXPECT_EQ((a.rec.blkmap & nbd_qhash_valid_bit(i, 64)) != 0, valid) << "block " << b;
        std::string want = valid ? sha256(block_bytes(b)) : std::string(32, '\0');
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(a.rec.blkhash[i]), 32), want)
            << "block " << b;
    }
}

class NbdPeer : public ::testing::Test {
  protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        // The work thread logs too: the test reads the lines only once it has ended.
        logs_.settings().log_level = G_LOG_LEVEL_INFO;
    }
    void TearDown() override { nbd_sock_sys = {send, sendmsg}; }
    cfg_testlib::log_capture logs_;
};

// Words are split at runs of spaces only; a seventh word or one of 32 characters fails the
// split.
TEST_F(NbdPeer, CommandSplitter)
{
    const struct {
        const char *text;
        std::vector<std::string> words;  // empty: the split fails
    } cases[] = {
        {"SRV_FEAT_REQ 32 2", {"SRV_FEAT_REQ", "32", "2"}},
        {"  a   b  ", {"a", "b"}},
        {"tab\tis part x", {"tab\tis", "part", "x"}},
        {"1 2 3 4 5 6", {"1", "2", "3", "4", "5", "6"}},
        {"1 2 3 4 5 6 7", {}},
        {"abcdefghijklmnopqrstuvwxyz01234", {"abcdefghijklmnopqrstuvwxyz01234"}},
        {"abcdefghijklmnopqrstuvwxyz012345", {}},
        {"   ", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        gchar args[6][32];
        memset(args, 0, sizeof(args));
        gint n = server_cmd_parse(c.text, args, 6, 32);
        ASSERT_EQ(n, (gint)c.words.size());
        for (gint i = 0; i < n; i++) {
            EXPECT_EQ(args[i], c.words[(gsize)i]);
        }
    }
}

// Only the first 31 characters of a command are split: what follows them is not seen.
TEST_F(NbdPeer, CommandsAreReadUpToTheirThirtyFirstCharacter)
{
    harness h;
    const struct {
        std::string text;
        gint code;
    } cases[] = {
        {"print_stats" + std::string(20, ' ') + "tail", 0},
        {"print_stats" + std::string(19, ' ') + "x", 3},
        {"SRV_FEAT_REQ 32 2" + std::string(14, ' ') + "more words here", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        gchar response[128] = {};
        EXPECT_EQ(server_cmd_dispatcher(h.session, c.text.c_str(), response, sizeof(response)),
                  c.code);
    }
}

// Batches on the work thread come back in the order they were queued, with reads of the
// same connection answered in between; the worker's memory count is back to 0 afterwards.
TEST_F(NbdPeer, BatchesOnTheWorkThreadKeepTheirOrder)
{
    harness h;
    ASSERT_TRUE(nbd_workqueue_init(h.session));
    std::string reqs = query(0, 3) + query(2, 64) + query(64, 64) + query(5, 1);
    h.send(reqs);
    ASSERT_TRUE(h.pump([&] { return batch_answers(h.received).size() == 4; })) << logs_.all();
    auto a = batch_answers(h.received);
    expect_batch(a[0], 0, 3);
    expect_batch(a[1], 2, 64);
    expect_batch(a[2], 64, 64);
    expect_batch(a[3], 5, 1);
    for (gsize i = 0; i < a.size(); i++) {
        EXPECT_EQ(a[i].handle, a[i].rec.blkaddr);
    }
    EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));

    // Reads interleaved: the read's reply may pass the batch, the batches keep their order.
    h.received.clear();
    h.send(query(0, 3) + request(NBD_CMD_READ, 1000, 0, 512) + query(2, 4));
    ASSERT_TRUE(h.pump([&] { return h.received.size() == 2 * (NBD_REPLY_SIZE + NBD_QUERY_BLKHASHBAT_SIZE) + NBD_REPLY_SIZE + 512; }));
    std::vector<guint64> order;
    for (gsize pos = 0; pos < h.received.size();) {
        nbd_reply r;
        nbd_reply_decode(reinterpret_cast<const guint8 *>(h.received.data() + pos), &r);
        order.push_back(r.handle);
        pos += NBD_REPLY_SIZE + (r.handle == 1000 ? 512 : NBD_QUERY_BLKHASHBAT_SIZE);
    }
    std::vector<guint64> batches;
    for (guint64 hd : order) {
        if (hd != 1000) batches.push_back(hd);
    }
    EXPECT_EQ(batches, (std::vector<guint64>{0, 2}));
}

// Replies in the stream: handle, error and the bytes behind the header (a batch answer
// unless the handle is read_handle, whose reply carries read_len bytes; none after an error).
struct reply_seen {
    guint64 handle;
    guint32 error;
};
std::vector<reply_seen> replies_in(const std::string &s, guint64 read_handle = ~0ull,
                                   gsize read_len = 0)
{
    std::vector<reply_seen> out;
    gsize pos = 0;
    while (pos + NBD_REPLY_SIZE <= s.size()) {
        nbd_reply r;
        nbd_reply_decode(reinterpret_cast<const guint8 *>(s.data() + pos), &r);
        gsize body = r.error != 0 ? 0 : r.handle == read_handle ? read_len : NBD_QUERY_BLKHASHBAT_SIZE;
        if (pos + NBD_REPLY_SIZE + body > s.size()) {
            break;
        }
        out.push_back({r.handle, r.error});
        pos += NBD_REPLY_SIZE + body;
    }
    return out;
}

// A session without a work thread (a snapshot port's) answers its batches on the event loop
// in arrival order, a few blocks per turn of the loop: a batch of 64 blocks takes at least
// 64 / NBD_QHASH_SLICE_BLOCKS turns, and its answer is the same as the work thread's.
TEST_F(NbdPeer, BatchesOnTheLoopAreAnsweredInSlicesInOrder)
{
    harness h;
    h.send(query(0, 64));
    gint turns = 0;
    ASSERT_TRUE(h.pump([&] {
        turns++;
        return batch_answers(h.received).size() == 1;
    }));
    EXPECT_GE(turns, (gint)(NBD_QHASHB_MAX_BLOCKS / NBD_QHASH_SLICE_BLOCKS));
    expect_batch(batch_answers(h.received)[0], 0, 64);

    h.received.clear();
    h.send(query(0, 3) + query(2, 64) + request(NBD_CMD_READ, 1000, 0, 512) + query(64, 64) +
           query(5, 1));
    ASSERT_TRUE(h.pump([&] { return replies_in(h.received, 1000, 512).size() == 5; }));
    std::vector<guint64> batches;
    for (const auto &r : replies_in(h.received, 1000, 512)) {
        EXPECT_EQ(r.error, 0u);
        if (r.handle != 1000) batches.push_back(r.handle);
    }
    EXPECT_EQ(batches, (std::vector<guint64>{0, 2, 64, 5}));
    EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));
    EXPECT_FALSE(logs_.has("going synchronous"));

    // A batch that cannot be answered gets its error reply in turn.
    h.received.clear();
    h.send(query(0, 3) + query(0, 65));
    ASSERT_TRUE(h.pump([&] { return replies_in(h.received).size() == 2; }));
    auto r = replies_in(h.received);
    EXPECT_EQ(r[0].error, 0u);
    EXPECT_EQ(r[1].handle, 0u);
    EXPECT_EQ(r[1].error, 1u);
    EXPECT_TRUE(logs_.has("Invalid number of block count (65)"));
}

// Another session's read is answered while a session's batches are still being sliced: the
// batches do not hold the loop until they are all answered.
TEST_F(NbdPeer, OtherSessionsAreServedBetweenSlices)
{
    harness h;
    gint other_client = -1;
    struct kelvor_nbd_session *other = session_pair::socketpair_session(&h.ctx, &other_client);
    ASSERT_NE(other, nullptr);
    std::string other_got;
    auto drain_other = [&] {
        gchar buf[4096];
        gssize n;
        while ((n = read(other_client, buf, sizeof(buf))) > 0) other_got.append(buf, (gsize)n);
    };
    ASSERT_TRUE(h.pump([&] {
        drain_other();
        return other_got.size() >= NBD_GREETING_SIZE;
    }));
    other_got.clear();

    constexpr guint32 N = 2 * NBD_QHASH_SLICED_MAX;
    std::string burst;
    for (guint32 i = 0; i < N; i++) {
        burst += query(i % 2 * 64, 64);
    }
    h.send(burst);
    h.pump_once();
    std::string read_req = request(NBD_CMD_READ, 77, 0, 4096);
    ASSERT_EQ(write(other_client, read_req.data(), read_req.size()), (gssize)read_req.size());
    ASSERT_TRUE(h.pump([&] {
        drain_other();
        return other_got.size() >= NBD_REPLY_SIZE + 4096;
    }));
    EXPECT_LT(batch_answers(h.received).size(), (gsize)N / 2);
    ASSERT_TRUE(h.pump([&] { return batch_answers(h.received).size() == N; }));
    close(other_client);
}

// A client that sends batches faster than the loop answers them is read no further while
// NBD_QHASH_SLICED_MAX of them wait; all of them are answered in order, and what it sends
// meanwhile (a read behind them) is taken once there is room again.
TEST_F(NbdPeer, BatchesWaitingForTheLoopAreBounded)
{
    harness h;
    constexpr guint32 N = 5 * NBD_QHASH_SLICED_MAX;
    std::string burst;
    for (guint32 i = 0; i < N; i++) {
        burst += query(i % 2 * 64, 64);
    }
    burst += request(NBD_CMD_READ, 1000, 0, 512);
    h.send(burst);
    guint most = 0;
    ASSERT_TRUE(h.pump([&] {
        most = MAX(most, h.session->sliced_count);
        return replies_in(h.received, 1000, 512).size() == N + 1;
    }, 20000));
    EXPECT_EQ(most, NBD_QHASH_SLICED_MAX);
    // The read's reply may pass batches; the batches keep their order.
    guint32 i = 0;
    for (const auto &r : replies_in(h.received, 1000, 512)) {
        if (r.handle != 1000) {
            ASSERT_EQ(r.handle, i % 2 * 64u) << i;
            i++;
        }
    }
    EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));
}

// A session that goes away in the middle of a batch stops its slices: nothing runs on the
// freed session (ASan), and the waiting batches' records and buffers are given back.
TEST_F(NbdPeer, SessionEndingMidBatchStopsItsSlices)
{
    harness h;
    h.send(query(0, 64) + query(64, 64) + query(0, 64));
    for (gint i = 0; i < 3; i++) {
        h.pump_once();
    }
    ASSERT_GT(h.session->sliced_count, 0u);
    close(h.client);
    h.client = -1;
    ASSERT_TRUE(h.pump([&] { return !h.session_alive(); }));
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
    for (gint i = 0; i < 20; i++) {
        h.pump_once();
    }
}

// Work that blocks until the test lets it go, then marks itself done.
std::atomic<bool> release_work{false};
std::atomic<int> work_done{0};

gboolean blocking_exec(void *arg)
{
    auto *item = static_cast<struct work_queue_item *>(arg);
    while (!release_work) {
        g_usleep(1000);
    }
    item->state = WORK_DONE_SEND_REPLY;
    work_done++;
    return TRUE;
}

struct nbd_reply_queue *held_record(harness &h, guint64 handle)
{
    auto *rec = g_slice_new0(struct nbd_reply_queue);
    rec->session = h.session;
    rec->req_type = NBD_REQ_TYPE_QHASHB;
    nbd_reply rep{NBD_REPLY_MAGIC, 0, handle};
    nbd_reply_encode(&rep, rec->rep);
    guint8 *buf = nbd_alloc_answer_buf(NBD_QUERY_BLKHASHBAT_SIZE);
    rec->sockout_buf.start = rec->sockout_buf.pos = buf;
    rec->sockout_buf.len = NBD_QUERY_BLKHASHBAT_SIZE;
    nbd_record_take_memory(rec, FALSE);
    return rec;
}

bool fd_open(gint fd)
{
    return fcntl(fd, F_GETFD) != -1;
}

// A session that ends while its thread runs an item waits for that item, then frees it and
// the queued ones with their records and buffers, and closes both ends of its socketpair.
TEST_F(NbdPeer, TeardownWaitsForTheRunningItem)
{
    harness h;
    ASSERT_TRUE(nbd_workqueue_init(h.session));
    std::string name = h.session->worq_sock_path;
    const gint ends[2] = {h.session->worq_fd, h.session->worq_reply_fd};
    release_work = false;
    work_done = 0;
    for (guint64 i = 0; i < 3; i++) {
        ASSERT_TRUE(nbd_add_work_queue_item(h.session, held_record(h, i), g_malloc0(8), blocking_exec,
                                            nbd_async_reply_query_hash_req));
    }
    // The thread has taken the first item when the queue holds two.
    ASSERT_TRUE(h.pump([&] {
        g_mutex_lock(&h.session->worq_mutex);
        gint n = 0;
        struct work_queue_item *it;
        TAILQ_FOREACH(it, &h.session->work_queue, next) {
            n++;
        }
        g_mutex_unlock(&h.session->worq_mutex);
        return n == 2;
    }));
    std::thread releaser([] {
        g_usleep(100 * 1000);
        release_work = true;
    });
    auto t0 = std::chrono::steady_clock::now();
    destroy_session(h.session->s);
    auto waited = std::chrono::steady_clock::now() - t0;
    releaser.join();
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    EXPECT_EQ(work_done, 1);
    EXPECT_FALSE(h.session_alive());
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
    EXPECT_FALSE(fd_open(ends[0]));
    EXPECT_FALSE(fd_open(ends[1]));
    EXPECT_TRUE(logs_.has("Work Thread Stopped Successfully, using socket: " + name));
}

/* Answers whose client does not read */

std::atomic<bool> peer_stuck{false};

gssize stuck_send(gint fd, const void *buf, gsize len, gint flags)
{
    if (peer_stuck) {
        errno = EAGAIN;
        return -1;
    }
    return send(fd, buf, len, flags);
}

gssize stuck_sendmsg(gint fd, const struct msghdr *msg, gint flags)
{
    if (peer_stuck) {
        errno = EAGAIN;
        return -1;
    }
    return sendmsg(fd, msg, flags);
}

// A request of the kind with the handle i, and the size of its answer.
std::string peer_request(nbd_req_type_t kind, guint64 i, gsize *answer_size)
{
    const guint32 blk = (guint32)(i % BLOCKS);
    if (kind == NBD_REQ_TYPE_SERVER_CMD) {
        nbd_server_cmd_t c{};
        c.connected = 1;
        g_strlcpy(c.cmdbytes, "SRV_FEAT_REQ 32 2", sizeof(c.cmdbytes));
        guint8 w[NBD_SERVER_CMD_SIZE];
        nbd_server_cmd_request_encode(&c, w);
        *answer_size = NBD_SERVER_CMD_SIZE;
        return request(NBD_CMD_SRVCMD, i, 0, 0) + std::string(reinterpret_cast<char *>(w), sizeof(w));
    }
    const gboolean batched = kind == NBD_REQ_TYPE_QHASHB;
    nbd_qhash_request_t q{blk, (guint32)BS, 1, NBD_QHASH_TYPE_SHA256, 32};
    guint8 w[NBD_QHASH_REQUEST_SIZE];
    EXPECT_TRUE(nbd_qhash_request_encode(&q, w));
    *answer_size = batched ? NBD_QUERY_BLKHASHBAT_SIZE : NBD_QUERY_BLKHASH_SIZE;
    return request(batched ? NBD_CMD_QHASHB : NBD_CMD_QHASH, i, blk * BS, 0) +
           std::string(reinterpret_cast<char *>(w), sizeof(w));
}

// Answers of queries and commands that their client does not read hold memory with their
// records in the session's and the worker's count: the session stops taking requests at the
// worker's limit, and once its client reads, every answer comes, in order.
TEST_F(NbdPeer, UnreadAnswersHoldBackTheirSession)
{
    const struct {
        const char *name;
        nbd_req_type_t kind;
        bool work_thread;
    } cases[] = {
        {"single hash queries", NBD_REQ_TYPE_QHASH, false},
        {"batches on the loop", NBD_REQ_TYPE_QHASHB, false},
        {"batches on the work thread", NBD_REQ_TYPE_QHASHB, true},
        {"server commands", NBD_REQ_TYPE_SERVER_CMD, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        harness h;
        if (c.work_thread) {
            ASSERT_TRUE(nbd_workqueue_init(h.session));
        }
        const gint64 need = nbd_request_memory(c.kind, 0);
        constexpr gint64 FIT = 64;
        constexpr guint64 N = 200;
        h.ctx.memory_limit = FIT * need + need / 2;
        nbd_sock_sys = {stuck_send, stuck_sendmsg};
        peer_stuck = true;
        std::string reqs;
        gsize answer_size = 0;
        for (guint64 i = 0; i < N; i++) {
            reqs += peer_request(c.kind, i, &answer_size);
        }
        h.send(reqs);
        ASSERT_TRUE(h.pump([&] { return h.session->admit_rec != nullptr; }))
            << "the session never stopped: " << h.ctx.memory_used.bytes;
        for (gint i = 0; i < 4; i++) {
            h.pump_once();
        }
        EXPECT_EQ(h.ctx.memory_used.bytes, FIT * need);
        EXPECT_EQ(h.session->memory_used.bytes, h.ctx.memory_used.bytes);

        peer_stuck = false;
        const gsize each = NBD_REPLY_SIZE + answer_size;
        ASSERT_TRUE(h.pump([&] { return h.received.size() >= N * each; })) << h.received.size();
        EXPECT_EQ(h.received.size(), N * each);
        for (guint64 i = 0; i < N && (i + 1) * each <= h.received.size(); i++) {
            const auto *at = reinterpret_cast<const guint8 *>(h.received.data() + i * each);
            nbd_reply r;
            nbd_reply_decode(at, &r);
            ASSERT_EQ(r.handle, i);
            ASSERT_EQ(r.error, 0u);
            if (c.kind == NBD_REQ_TYPE_SERVER_CMD) {
                nbd_server_cmd_t a;
                nbd_server_cmd_answer_decode(at + NBD_REPLY_SIZE, &a);
                ASSERT_EQ(std::string(a.cmdbytes).rfind("OK SFRQ ", 0), 0u) << a.cmdbytes;
            }
            else {
                gsize unused = 0;
                std::string q = peer_request(c.kind, i, &unused).substr(NBD_REQUEST_SIZE);
                ASSERT_EQ(std::string(reinterpret_cast<const char *>(at + NBD_REPLY_SIZE),
                                      NBD_QHASH_REQUEST_SIZE), q) << "answer " << i;
            }
        }
        EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));
    }
}

// The work thread's channel is a socketpair: both ends unnamed, close-on-exec and
// non-blocking, each the other's peer, and nothing of it in the file system. What another
// user may have put at a name in /tmp (a link, a file, a listening socket) plays no part: the
// thread starts at once, the files stay as they are, and the batches come back.
TEST_F(NbdPeer, WorkChannelIsAnUnnamedSocketpair)
{
    harness h;
    const std::string prefix = "kelvor.wq." + std::to_string(getpid()) + ".";
    gchar planted[3][108];
    for (gint i = 0; i < 3; i++) {
        snprintf(planted[i], sizeof(planted[i]), "/tmp/%s0-%d.%lx.sock", prefix.c_str(), i,
                 (unsigned long)h.session);
    }
    ASSERT_EQ(symlink("/etc/passwd", planted[0]), 0);
    gint file = open(planted[1], O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(file, 0);
    close(file);
    gint listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    g_strlcpy(un.sun_path, planted[2], sizeof(un.sun_path));
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    ASSERT_TRUE(nbd_workqueue_init(h.session));
    const gint ends[2] = {h.session->worq_reply_fd, h.session->worq_fd};
    for (gint fd : ends) {
        SCOPED_TRACE(fd);
        struct sockaddr_un self {};
        socklen_t len = sizeof(self);
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len), 0);
        EXPECT_EQ(self.sun_family, AF_UNIX);
        EXPECT_EQ(len, sizeof(sa_family_t)) << "the end has a name";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
        struct ucred cred {};
        socklen_t clen = sizeof(cred);
        ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen), 0);
        EXPECT_EQ(cred.pid, getpid());
    }
    EXPECT_EQ(h.session->worq_sock_path,
              "socketpair " + std::to_string(ends[0]) + "/" + std::to_string(ends[1]));
    h.send(query(0, 3));
    ASSERT_TRUE(h.pump([&] { return batch_answers(h.received).size() == 1; }));
    expect_batch(batch_answers(h.received)[0], 0, 3);

    EXPECT_EQ(tmp_names(prefix).size(), 3u);
    struct stat st;
    ASSERT_EQ(lstat(planted[0], &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat(planted[1], &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(lstat(planted[2], &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    struct pollfd pfd = {listener, POLLIN, 0};
    EXPECT_EQ(poll(&pfd, 1, 0), 0) << "someone connected to the planted socket";
    close(listener);
    for (auto &p : planted) {
        unlink(p);
    }
}

// The lowest descriptor number not in use.
gint lowest_free_fd()
{
    gint fd = dup(0);
    close(fd);
    return fd;
}

// Out of descriptors, the work queue fails at once with EMFILE, logs one line and leaves
// nothing behind; with descriptors again it starts.
TEST_F(NbdPeer, OutOfDescriptorsTheWorkQueueFailsOnce)
{
    harness h;
    struct rlimit old_lim;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old_lim), 0);
    // One descriptor left: a pair needs two.
    const gint free_fd = lowest_free_fd();
    struct rlimit lim = old_lim;
    lim.rlim_cur = (rlim_t)free_fd + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    errno = 0;
    gboolean ok = nbd_workqueue_init(h.session);
    gint e = errno;
    gint free_after = lowest_free_fd();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old_lim), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(e, EMFILE);
    EXPECT_EQ(free_after, free_fd);
    EXPECT_STREQ(h.session->worq_sock_path, "");
    gsize lines = 0;
    for (const auto &l : logs_.lines) {
        lines += l.find("work queue") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u) << logs_.all();
    EXPECT_TRUE(logs_.has("cannot open work queue socket socketpair: Too many open files"));

    ASSERT_TRUE(nbd_workqueue_init(h.session));
    h.send(query(0, 3));
    ASSERT_TRUE(h.pump([&] { return batch_answers(h.received).size() == 1; }));
}

// A token that cannot be written ends the session instead of leaving its query unanswered.
TEST_F(NbdPeer, FailedTokenWriteEndsItsSession)
{
    harness h;
    ASSERT_TRUE(nbd_workqueue_init(h.session));
    ASSERT_TRUE(h.pump([&] { return h.session->workq_event_set; }));
    // The loop must not see the shut-down read side before the thread's write fails on it.
    event_del(&h.session->workq_event);
    ASSERT_EQ(shutdown(h.session->worq_reply_fd, SHUT_RD), 0);
    h.send(query(0, 3));
    ASSERT_TRUE(h.pump([&] {
        g_mutex_lock(&h.session->worq_mutex);
        gboolean up = h.session->workq_up;
        g_mutex_unlock(&h.session->worq_mutex);
        return !up;
    }));
    event_add(&h.session->workq_event, nullptr);
    EXPECT_TRUE(h.pump([&] { return !h.session_alive(); }));
    EXPECT_TRUE(h.pump([&] { return h.eof; }));
    EXPECT_TRUE(batch_answers(h.received).empty());
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
    EXPECT_TRUE(logs_.has("error writing reply to main thread"));
}

} // namespace
