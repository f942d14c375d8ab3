// An NBD session over a socketpair, on a real storage: the read side fed in pieces as small as
// one byte, the write side cut short at chosen bytes (greeting and gathered replies), an error
// reply among ready replies, and sessions torn down while their storage requests are in flight.
// Storage requests can be held back in the AIO layer and released together, so replies become
// ready in one batch, or stay in flight while the client goes away. With a mirror job active,
// client writes take their block ranges without waiting and are copied to the job's slave; a
// write that finds its range taken keeps the read side waiting until it is issued.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "events.h"
#include "nbd_control.h"
#include "nbd_frames.h"
#include "nbd_internal.h"
#include "nbd_resynch.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "passed_job.h"
#include "poll_until.h"
#include "session_pair.h"
#include "temp_dir.h"
#include "worker_child.h"

namespace {

using nbd_frames::request;
using nbd_frames::reply;
using worker_child::run_as_worker;
using worker_child::sigterms;

constexpr guint64 BS = 4096;
constexpr guint64 DISK = 64 * BS;

guint8 pattern_at(guint64 off)
{
    return (guint8)(off * 7 + 3);
}

std::string pattern(guint64 off, gsize len)
{
    std::string s(len, '\0');
    for (gsize i = 0; i < len; i++) {
        s[i] = (char)pattern_at(off + i);
    }
    return s;
}

/* The AIO layer: submissions held back on request, chosen offsets completed with EIO. */

struct aio_control {
    bool hold = false;
    bool refuse = false;  // the kernel takes nothing: the AIO layer writes at once, inline
    aio_context_t ctx = 0;
    std::vector<struct iocb *> held;
    std::set<gint64> fail_offsets;
} aio;

long hold_submit(aio_context_t c, long nr, struct iocb **list)
{
    if (aio.refuse) {
        errno = EAGAIN;
        return -1;
    }
    if (!aio.hold) {
        return kelvor_sys_io_submit(c, nr, list);
    }
    aio.ctx = c;
    aio.held.insert(aio.held.end(), list, list + nr);
    return nr;
}

long fail_getevents(aio_context_t c, long min_nr, long nr, struct io_event *ev, struct timespec *ts)
{
    long n = kelvor_sys_io_getevents(c, min_nr, nr, ev, ts);
    for (long i = 0; i < n; i++) {
        auto *cb = reinterpret_cast<struct iocb *>((guintptr)ev[i].obj);
        if (aio.fail_offsets.count(cb->aio_offset) != 0) {
            ev[i].res = -EIO;
        }
    }
    return n;
}

// The held requests go to the kernel in one submission: they complete together.
void release_held()
{
    aio.hold = false;
    if (!aio.held.empty()) {
        ASSERT_EQ(kelvor_sys_io_submit(aio.ctx, (long)aio.held.size(), aio.held.data()),
                  (long)aio.held.size());
        aio.held.clear();
    }
}

/* The write side's socket: at most `budget` more bytes go out, then EAGAIN (-1: no limit).
   Nothing at all goes out on the sessions' sockets in `stuck`: clients that do not read. */

gssize budget = -1;
std::set<gint> stuck;

gssize cut_send(gint fd, const void *buf, gsize len, gint flags)
{
    if (budget == 0 || stuck.count(fd) != 0) {
        errno = EAGAIN;
        return -1;
    }
    gsize n = budget < 0 ? len : std::min(len, (gsize)budget);
    gssize r = send(fd, buf, n, flags);
    if (r > 0 && budget > 0) {
        budget -= r;
    }
    return r;
}

gssize cut_sendmsg(gint fd, const struct msghdr *msg, gint flags)
{
    if (budget == 0 || stuck.count(fd) != 0) {
        errno = EAGAIN;
        return -1;
    }
    if (budget < 0) {
        return sendmsg(fd, msg, flags);
    }
    std::vector<struct iovec> iov;
    gsize left = (gsize)budget;
    for (gsize i = 0; i < msg->msg_iovlen && left > 0; i++) {
        gsize n = std::min(left, msg->msg_iov[i].iov_len);
        iov.push_back({msg->msg_iov[i].iov_base, n});
        left -= n;
    }
    struct msghdr cut = *msg;
    cut.msg_iov = iov.data();
    cut.msg_iovlen = iov.size();
    gssize r = sendmsg(fd, &cut, flags);
    if (r > 0) {
        budget -= r;
    }
    return r;
}

/* Wire helpers of the client side. */

struct parsed_reply {
    guint64 handle;
    guint32 error;
    std::string data;
    gsize end;  // offset in the stream just behind this reply
};

// Replies in a stream; data_len tells how much data follows a handle's header (none for an
// error reply). Stops at the first incomplete reply.
std::vector<parsed_reply> parse_replies(const std::string &s, gsize pos,
                                        const std::map<guint64, gsize> &data_len)
{
    std::vector<parsed_reply> out;
    while (pos + NBD_REPLY_SIZE <= s.size()) {
        nbd_reply r;
        nbd_reply_decode(reinterpret_cast<const guint8 *>(s.data() + pos), &r);
        auto it = data_len.find(r.handle);
        gsize len = r.error == 0 && it != data_len.end() ? it->second : 0;
        if (pos + NBD_REPLY_SIZE + len > s.size()) {
            break;
        }
        out.push_back({r.handle, r.error, s.substr(pos + NBD_REPLY_SIZE, len),
                       pos + NBD_REPLY_SIZE + len});
        EXPECT_EQ(r.magic, NBD_REPLY_MAGIC);
        pos += NBD_REPLY_SIZE + len;
    }
    return out;
}

/* One worker context with one session on a socketpair. */

struct session_harness : session_pair::one_session {
    explicit session_harness(bool take_greeting = true) : one_session("kelvor-session", DISK, BS)
    {
        if (storage == nullptr) {
            return;
        }
        std::string all = pattern(0, DISK);
        gint fd = open((dir.path + "/data/storage").c_str(), O_WRONLY);
        EXPECT_EQ(pwrite(fd, all.data(), all.size(), 0), (gssize)all.size());
        close(fd);
        open_session();
        EXPECT_NE(session, nullptr);
        if (take_greeting) {
            EXPECT_TRUE(pump([&] { return received.size() >= NBD_GREETING_SIZE; }));
            EXPECT_EQ(received.size(), NBD_GREETING_SIZE);
        }
    }

    // Runs before the teardown, which needs the socket and the AIO layer to pass everything.
    ~session_harness()
    {
        budget = -1;
        stuck.clear();
        release_held();
    }

    std::string greeting() const
    {
        guint8 buf[NBD_GREETING_SIZE];
        gsize len = 0;
        nbd_build_greeting(buf, DISK, storage->path, BS, &len);
        return std::string(reinterpret_cast<char *>(buf), len);
    }

    void send_client(const std::string &bytes)
    {
        gsize done = 0;
        while (done < bytes.size()) {
            gssize r = write(client, bytes.data() + done, bytes.size() - done);
            if (r < 0 && errno == EAGAIN) {
                pump_once();
                continue;
            }
            ASSERT_GT(r, 0) << strerror(errno);
            done += (gsize)r;
        }
    }

    // A few passes: enough for whatever the last input makes the session do at once.
    void settle()
    {
        for (gint i = 0; i < 4; i++) {
            pump_once();
        }
    }
};

class NbdSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        logs_.settings().log_level = G_LOG_LEVEL_INFO;
        aio = aio_control{};
        budget = -1;
        stuck.clear();
        kelvor_aio_sys = {hold_submit, fail_getevents};
        nbd_sock_sys = {cut_send, cut_sendmsg};
    }
    void TearDown() override
    {
        kelvor_aio_sys = {kelvor_sys_io_submit, kelvor_sys_io_getevents};
        nbd_sock_sys = {send, sendmsg};
    }

    cfg_testlib::log_capture logs_;
};

// The requests of one stream and the replies they must get.
struct stream {
    std::string bytes;
    std::map<guint64, gsize> data_len;             // READ handles: data bytes in the reply
    std::map<guint64, std::string> want_data;      // READ handles: the data
    std::map<guint64, gsize> complete_at;          // where each request's last byte is
};

stream mixed_stream(guint64 base_handle)
{
    stream s;
    auto add = [&](guint32 type, guint64 h, guint64 from, guint32 len, const std::string &payload) {
        s.bytes += request(type, h, from, len) + payload;
        s.complete_at[h] = s.bytes.size();
        if (type == NBD_CMD_READ) {
            s.data_len[h] = len;
            s.want_data[h] = pattern(from, len);
        }
    };
    add(NBD_CMD_READ, base_handle + 1, 0, 512, "");
    add(NBD_CMD_WRITE, base_handle + 2, BS, 1024, std::string(1024, '\x5a'));
    add(NBD_CMD_READ, base_handle + 3, 2 * BS + 512, 1536, "");
    add(NBD_CMD_WRITE, base_handle + 4, 3 * BS, 512, std::string(512, '\x5b'));
    return s;
}

// Requests cut into pieces of every interesting size, down to one byte: no reply may leave
// before its request is complete, every request is answered once and whole, and the payload
// reaches the disk.
TEST_F(NbdSession, RequestsArrivingInPieces)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    const gsize pieces[] = {1, 2, 27, 28, 29, 100, 1024 + 28, 4096};
    guint64 base_handle = 0x1122334455667700ULL;
    for (gsize piece : pieces) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        base_handle += 0x100;
        stream s = mixed_stream(base_handle);
        const gsize start = h.received.size();
        std::map<guint64, gsize> answered_at;  // bytes fed when the reply was seen
        for (gsize fed = 0; fed < s.bytes.size();) {
            gsize n = std::min(piece, s.bytes.size() - fed);
            h.send_client(s.bytes.substr(fed, n));
            fed += n;
            h.settle();
            for (const auto &r : parse_replies(h.received, start, s.data_len)) {
                answered_at.emplace(r.handle, fed);
            }
            if (piece == 1 && fed < NBD_REQUEST_SIZE) {
                EXPECT_EQ(h.session->read_state, NBD_STATE_READ_CMD_PARTIAL);
                EXPECT_EQ(h.session->read_pos, fed);
            }
        }
        auto replies = [&] { return parse_replies(h.received, start, s.data_len); };
        ASSERT_TRUE(h.pump([&] { return replies().size() == 4; })) << replies().size();
        for (const auto &r : replies()) {
            answered_at.emplace(r.handle, s.bytes.size());
            EXPECT_EQ(r.error, 0u) << std::hex << r.handle;
            EXPECT_GE(answered_at[r.handle], s.complete_at[r.handle])
                << "answered early: " << std::hex << r.handle;
            if (s.want_data.count(r.handle) != 0) {
                EXPECT_TRUE(r.data == s.want_data[r.handle]) << "data of " << std::hex << r.handle;
            }
        }
        EXPECT_EQ(answered_at.size(), 4u);
        EXPECT_EQ(replies().back().end, h.received.size()) << "bytes beyond the replies";
    }
    gchar disk[1024];
    gint fd = open((h.dir.path + "/data/storage").c_str(), O_RDONLY);
    ASSERT_EQ(pread(fd, disk, sizeof(disk), BS), (gssize)sizeof(disk));
    close(fd);
    EXPECT_EQ(std::string(disk, sizeof(disk)), std::string(1024, '\x5a'));
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
}

// The greeting cut anywhere goes on at its first unsent byte; a request that arrives before it
// is complete is answered after it, never inside it.
TEST_F(NbdSession, GreetingResumedWhereItStopped)
{
    for (gssize cut : {0, 1, 8, 27, 28, 100, 151}) {
        SCOPED_TRACE("greeting cut at " + std::to_string(cut));
        budget = cut;
        session_harness h(false);
        ASSERT_NE(h.session, nullptr);
        h.send_client(request(NBD_CMD_READ, 77, BS, 512));
        h.settle();
        EXPECT_EQ(h.received, h.greeting().substr(0, (gsize)cut));
        EXPECT_EQ(h.session->write_state, NBD_STATE_GREETING);
        budget = -1;
        const std::string want = h.greeting() + reply(77, 0) + pattern(BS, 512);
        ASSERT_TRUE(h.pump([&] { return h.received.size() >= want.size(); }));
        h.settle();
        EXPECT_TRUE(h.received == want);
    }
}

// Replies made ready together leave in one gathered send. Cut after any byte, the rest follows
// byte-exact: inside a header, inside data, between replies, before or after the header-only one.
TEST_F(NbdSession, GatheredRepliesCutAtEveryByte)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    const std::string reqs = request(NBD_CMD_READ, 1, 0, 512) +
                             request(NBD_CMD_WRITE, 2, 4 * BS, 512) + std::string(512, '\x33') +
                             request(NBD_CMD_READ, 3, BS + 1024, 1024);
    const std::string want = reply(1, 0) + pattern(0, 512) + reply(2, 0) + reply(3, 0) +
                             pattern(BS + 1024, 1024);
    for (gsize cut = 0; cut <= want.size(); cut++) {
        SCOPED_TRACE("cut after byte " + std::to_string(cut));
        const gsize start = h.received.size();
        aio.hold = true;
        h.send_client(reqs);
        ASSERT_TRUE(h.pump([&] { return aio.held.size() == 3; }));
        budget = (gssize)cut;
        release_held();
        ASSERT_TRUE(h.pump([&] {
            return h.received.size() - start >= cut && h.session->aio_requests_pending == 0;
        }));
        h.settle();
        EXPECT_EQ(h.received.size() - start, cut);
        budget = -1;
        ASSERT_TRUE(h.pump([&] { return h.received.size() - start >= want.size(); }));
        h.settle();
        ASSERT_TRUE(h.received.substr(start) == want);
        ASSERT_EQ(h.session->write_state, NBD_STATE_READ_CMD);
        ASSERT_TRUE(TAILQ_EMPTY(&h.session->replies));
    }
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
}

// An error reply among ready replies: the replies before it leave whole, the error reply is a
// header only (the failed READ's buffer never follows it), nothing after it leaves, and the
// supervisor is told to stop everything. After a header-only error reply the worker also ends.
TEST_F(NbdSession, ErrorReplyInTheMiddleOfReadyReplies)
{
    const struct {
        const char *name;
        guint32 failing_type;
        gint worker_sigterms;
    } cases[] = {{"failed READ", NBD_CMD_READ, 0}, {"failed WRITE", NBD_CMD_WRITE, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gint supervisor = 0;
        gint status = run_as_worker([&] {
            session_harness h;
            ASSERT_NE(h.session, nullptr);
            const gint64 bad = 8 * BS;
            aio.fail_offsets = {bad};
            aio.hold = true;
            std::string reqs = request(NBD_CMD_READ, 1, 0, 512) +
                               request(c.failing_type, 2, bad, 512) +
                               (c.failing_type == NBD_CMD_WRITE ? std::string(512, '\x44') : "") +
                               request(NBD_CMD_READ, 3, BS, 512) +
                               request(NBD_CMD_WRITE, 4, 2 * BS, 512) + std::string(512, '\x55');
            h.send_client(reqs);
            ASSERT_TRUE(h.pump([&] { return aio.held.size() == 4; }));
            release_held();
            const std::string want = reply(1, 0) + pattern(0, 512) + reply(2, EIO);
            ASSERT_TRUE(
                h.pump([&] { return h.received.size() >= NBD_GREETING_SIZE + want.size(); }));
            ASSERT_TRUE(h.pump([&] { return !h.session_alive(); })) << "the session must end";
            h.drain_client();
            EXPECT_TRUE(h.received.substr(NBD_GREETING_SIZE) == want)
                << h.received.size() - NBD_GREETING_SIZE << " bytes of replies";
            gchar byte;
            EXPECT_EQ(read(h.client, &byte, 1), 0);  // end of stream: the socket is closed
            EXPECT_TRUE(logs_.has("KILLALL called @ line"));
            EXPECT_EQ(sigterms, c.worker_sigterms);
        }, &supervisor);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(supervisor, 1);
    }
}

// A session whose client goes away while its storage requests are in flight stays until they
// complete: their buffers belong to the kernel until then. Nothing is sent, every buffer comes
// back, and a write that was in flight still reaches the disk.
TEST_F(NbdSession, TeardownWithRequestsInFlight)
{
    const struct {
        const char *name;
        std::string reqs;
        gsize in_flight;
        std::string written;  // what block 5 holds afterwards
    } cases[] = {
        {"reads in flight",
         request(NBD_CMD_READ, 1, 0, 4096) + request(NBD_CMD_READ, 2, BS, 512), 2,
         pattern(5 * BS, 512)},
        {"a write in flight", request(NBD_CMD_WRITE, 1, 5 * BS, 512) + std::string(512, '\x66'), 1,
         std::string(512, '\x66')},
        {"a payload cut off", request(NBD_CMD_WRITE, 1, 5 * BS, 1024) + std::string(300, '\x77'), 0,
         pattern(5 * BS, 512)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session_harness h;
        ASSERT_NE(h.session, nullptr);
        aio.hold = true;
        h.send_client(c.reqs);
        h.settle();
        ASSERT_EQ(aio.held.size(), c.in_flight);
        close(h.client);
        h.client = -1;
        h.settle();
        if (c.in_flight > 0) {
            ASSERT_TRUE(h.session_alive()) << "ended while its requests were in flight";
            EXPECT_TRUE(h.session->wanna_die);
            release_held();
        }
        ASSERT_TRUE(h.pump([&] { return !h.session_alive(); }));
        EXPECT_EQ(h.ctx.memory_used.bytes, 0);
        EXPECT_EQ(h.storage->req_inflight, 0u);
        EXPECT_EQ(h.ctx.nsessions_count, 0u);
        gchar disk[512];
        gint fd = open((h.dir.path + "/data/storage").c_str(), O_RDONLY);
        ASSERT_EQ(pread(fd, disk, sizeof(disk), 5 * BS), (gssize)sizeof(disk));
        close(fd);
        EXPECT_TRUE(std::string(disk, sizeof(disk)) == c.written);
        h.received.clear();
    }
}

/* Client writes while a mirror job is active */

using passed_job::add_passed_job;
using passed_job::file_bytes;

// A write whose block is held (by a job's copy) waits without stalling the loop, and its
// session reads nothing further meanwhile; the release issues it, the session goes on in
// order, and both writes to the block reach disk and slave in the order they were sent.
TEST_F(NbdSession, MirroredWriteWaitsForItsRange)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    const std::string slave = h.dir.path + "/slave";
    add_passed_job(h.storage, slave);
    ASSERT_TRUE(nbd_storage_block_trylock(h.storage, 5));

    const std::string first(512, '\x61'), second(512, '\x62');
    h.send_client(request(NBD_CMD_WRITE, 1, 5 * BS, 512) + first +
                  request(NBD_CMD_WRITE, 2, 5 * BS, 512) + second +
                  request(NBD_CMD_READ, 3, 5 * BS, 512));
    h.settle();
    EXPECT_EQ(h.received.size(), NBD_GREETING_SIZE);
    EXPECT_FALSE(TAILQ_EMPTY(&h.storage->range_waits));
    // The read-ahead timer finds the session waiting and leaves it so.
    nbd_throttling_timer_cb(-1, 0, h.session);
    h.settle();
    ASSERT_TRUE(h.session_alive());
    EXPECT_FALSE(logs_.has("unexpected state"));
    EXPECT_NE(file_bytes(slave, 5 * BS, 512), first);

    nbd_storage_block_unlock(h.storage, 5);
    const std::string want = reply(1, 0) + reply(2, 0) + reply(3, 0) + second;
    ASSERT_TRUE(h.pump([&] { return h.received.size() >= NBD_GREETING_SIZE + want.size(); }));
    EXPECT_TRUE(h.received.substr(NBD_GREETING_SIZE) == want);
    EXPECT_TRUE(TAILQ_EMPTY(&h.storage->range_waits));
    EXPECT_TRUE(file_bytes(slave, 5 * BS, 512) == second);
    EXPECT_TRUE(file_bytes(h.dir.path + "/data/storage", 5 * BS, 512) == second);
    EXPECT_TRUE(nbd_storage_block_trylock(h.storage, 5));
    nbd_storage_block_unlock(h.storage, 5);
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
}

// A write that waits for its block range keeps its session from reading, even when the
// write side finishes the replies before it meanwhile and the client sends more: the next
// request is read, and its payload taken whole, only once the waiting write has been issued.
TEST_F(NbdSession, ParkedWriteKeepsTheReadSideWaitingWhileRepliesLeave)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    const std::string slave = h.dir.path + "/slave";
    add_passed_job(h.storage, slave);
    ASSERT_TRUE(nbd_storage_block_trylock(h.storage, 5));

    const std::string parked(512, '\x61'), later(1024, '\x62');
    // The first reply goes out in two sends: the write side finishes it on its own, with the
    // write waiting.
    budget = 8;
    h.send_client(request(NBD_CMD_READ, 1, 0, 512) + request(NBD_CMD_WRITE, 2, 5 * BS, 512) +
                  parked);
    h.settle();
    EXPECT_EQ(h.received.size(), NBD_GREETING_SIZE + 8);
    EXPECT_FALSE(TAILQ_EMPTY(&h.storage->range_waits));
    budget = -1;
    const std::string first = reply(1, 0) + pattern(0, 512);
    ASSERT_TRUE(h.pump([&] { return h.received.size() >= NBD_GREETING_SIZE + first.size(); }));
    h.settle();
    EXPECT_TRUE(h.received.substr(NBD_GREETING_SIZE) == first);
    EXPECT_EQ(h.session->read_state, NBD_STATE_FINALIZE_REQUEST);

    // The next write arrives in part while the first one waits.
    h.send_client(request(NBD_CMD_WRITE, 3, 6 * BS, (guint32)later.size()) +
                  later.substr(0, 512));
    h.settle();
    EXPECT_EQ(h.session->read_state, NBD_STATE_FINALIZE_REQUEST);
    EXPECT_EQ(h.received.size(), NBD_GREETING_SIZE + first.size());

    nbd_storage_block_unlock(h.storage, 5);
    ASSERT_TRUE(h.pump([&] {
        return h.received.size() >= NBD_GREETING_SIZE + first.size() + NBD_REPLY_SIZE;
    }));
    h.send_client(later.substr(512) + request(NBD_CMD_READ, 4, 6 * BS, (guint32)later.size()));
    const std::map<guint64, gsize> lens = {{1, 512}, {4, later.size()}};
    auto replies = [&] { return parse_replies(h.received, NBD_GREETING_SIZE, lens); };
    ASSERT_TRUE(h.pump([&] { return replies().size() == 4; })) << replies().size();
    std::map<guint64, parsed_reply> by_handle;
    for (const auto &r : replies()) {
        EXPECT_EQ(r.error, 0u) << r.handle;
        by_handle.emplace(r.handle, r);
    }
    ASSERT_EQ(by_handle.size(), 4u);
    EXPECT_EQ(replies()[1].handle, 2u) << "the waiting write is answered first";
    EXPECT_TRUE(by_handle.at(4).data == later);
    ASSERT_TRUE(h.session_alive());
    EXPECT_FALSE(logs_.has("bad magic"));
    EXPECT_FALSE(logs_.has("unexpected state"));
    EXPECT_TRUE(file_bytes(h.dir.path + "/data/storage", 5 * BS, 512) == parked);
    EXPECT_TRUE(file_bytes(h.dir.path + "/data/storage", 6 * BS, later.size()) == later);
    EXPECT_TRUE(file_bytes(slave, 6 * BS, later.size()) == later);
    EXPECT_EQ(h.ctx.memory_used.bytes, 0);
}

// The range stays held until the write has completed (its bits are set by then), whether the
// completion comes later from the kernel or at once inside the submission; either way the
// slave gets the client's data and the client one reply.
TEST_F(NbdSession, MirroredWriteHoldsItsRangeUntilItCompletes)
{
    for (bool inline_completion : {false, true}) {
        SCOPED_TRACE(inline_completion ? "completed inside the submission" : "completed later");
        session_harness h;
        ASSERT_NE(h.session, nullptr);
        const std::string slave = h.dir.path + "/slave";
        add_passed_job(h.storage, slave);
        const std::string data(2 * BS, '\x71');
        aio.hold = !inline_completion;
        aio.refuse = inline_completion;
        h.send_client(request(NBD_CMD_WRITE, 9, 3 * BS + 512, (guint32)data.size()) + data);
        h.settle();
        if (!inline_completion) {
            ASSERT_EQ(aio.held.size(), 1u);
            EXPECT_FALSE(nbd_storage_block_trylock(h.storage, 5));
            EXPECT_TRUE(file_bytes(slave, 3 * BS + 512, data.size()) == data);
            release_held();
        }
        ASSERT_TRUE(h.pump([&] { return h.received.size() >= NBD_GREETING_SIZE + 16; }));
        h.settle();
        EXPECT_TRUE(h.received.substr(NBD_GREETING_SIZE) == reply(9, 0));
        EXPECT_TRUE(file_bytes(slave, 3 * BS + 512, data.size()) == data);
        EXPECT_TRUE(nbd_storage_block_is_set(h.storage, 4));
        for (guint64 b : {3, 4, 5}) {
            EXPECT_TRUE(nbd_storage_block_trylock(h.storage, b)) << "block " << b;
            nbd_storage_block_unlock(h.storage, b);
        }
        EXPECT_EQ(h.ctx.memory_used.bytes, 0);
        aio.refuse = false;
    }
}

// A session suspended because the AIO queue is nearly full resumes as soon as completions give
// slots back, inside their collection, without waiting for its timer; the requests it had not
// taken yet are served after it.
TEST_F(NbdSession, SuspendedOnAFullQueueResumesOnCompletions)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    aio.hold = true;
    constexpr guint64 N = 260;
    std::string reqs;
    std::map<guint64, gsize> lens;
    for (guint64 i = 0; i < N; i++) {
        reqs += request(NBD_CMD_READ, i, (i % 64) * BS, 512);
        lens[i] = 512;
    }
    h.send_client(reqs);
    h.settle();
    ASSERT_TRUE(h.session->throttling);
    gsize taken = aio.held.size();
    EXPECT_GT(taken, KELVOR_AIO_MAX_REQUESTS - 20);
    EXPECT_LE(taken, (gsize)KELVOR_AIO_MAX_REQUESTS);

    release_held();
    auto end = work_deadline();
    guint got = 0;
    while (got < taken && std::chrono::steady_clock::now() < end) {
        got += kelvor_aio_poll(h.storage->aio);
    }
    ASSERT_EQ(got, taken);
    EXPECT_FALSE(h.session->throttling) << "still waiting for its timer";
    ASSERT_TRUE(h.pump([&] { return parse_replies(h.received, NBD_GREETING_SIZE, lens).size() == N; }));
}

gsize open_descriptors()
{
    gsize n = 0;
    GDir *d = g_dir_open("/proc/self/fd", 0, nullptr);
    while (d != nullptr && g_dir_read_name(d) != nullptr) {
        n++;
    }
    if (d != nullptr) {
        g_dir_close(d);
    }
    return n;
}

// FLUSHes that arrive while one runs are flushed together: each is answered once, with
// success, and none leaves a descriptor of the store open.
TEST_F(NbdSession, FlushesArrivingTogetherAreEachAnswered)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    const std::map<guint64, gsize> no_data;
    auto replies = [&] { return parse_replies(h.received, NBD_GREETING_SIZE, no_data); };
    h.send_client(request(NBD_CMD_WRITE, 1, 0, 512) + std::string(512, '\x44') +
                  request(NBD_CMD_FLUSH, 2, 0, 0));
    ASSERT_TRUE(h.pump([&] { return replies().size() == 2; }));
    h.settle();
    const gsize fds = open_descriptors();

    constexpr guint64 N = 16;
    std::string reqs;
    for (guint64 i = 0; i < N; i++) {
        reqs += request(NBD_CMD_FLUSH, 100 + i, 0, 0);
    }
    h.send_client(reqs);
    ASSERT_TRUE(h.pump([&] { return replies().size() == 2 + N; }));
    h.settle();
    std::set<guint64> answered;
    for (const auto &r : replies()) {
        EXPECT_EQ(r.error, 0u) << r.handle;
        answered.insert(r.handle);
    }
    EXPECT_EQ(answered.size(), 2 + N);
    EXPECT_EQ(replies().back().end, h.received.size()) << "bytes beyond the replies";
    EXPECT_EQ(open_descriptors(), fds);
}

/* The worker's memory bound across sessions */

// Another client of the harness's worker, on a socketpair of its own.
struct extra_client {
    gint fd = -1;
    struct kelvor_nbd_session *session = nullptr;
    std::string received;

    explicit extra_client(session_harness &h)
    {
        session = session_pair::socketpair_session(&h.ctx, &fd);
    }
    ~extra_client() { hang_up(); }
    extra_client(const extra_client &) = delete;
    extra_client &operator=(const extra_client &) = delete;

    void send(const std::string &bytes)
    {
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), (gssize)bytes.size());
    }
    void drain()
    {
        gchar buf[65536];
        gssize r;
        while (fd != -1 && (r = read(fd, buf, sizeof(buf))) > 0) {
            received.append(buf, (gsize)r);
        }
    }
    void hang_up()
    {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
    // The replies after the greeting, READs of len bytes each.
    std::vector<parsed_reply> reads(const std::set<guint64> &handles, gsize len) const
    {
        std::map<guint64, gsize> lens;
        for (guint64 hd : handles) {
            lens[hd] = len;
        }
        return parse_replies(received, NBD_GREETING_SIZE, lens);
    }
};

using clients = std::vector<std::unique_ptr<extra_client>>;

bool pump_all(session_harness &h, clients &cs, const std::function<bool()> &done, gint ms = WORK_DEADLINE_MS)
{
    return h.pump([&] {
        for (auto &c : cs) {
            c->drain();
        }
        return done();
    }, ms);
}

// Sessions whose clients never read each send a READ: together they hold no more than the
// worker's limit, a session beside them is still served, and once they read every reply
// comes, whole.
TEST_F(NbdSession, MemoryLimitHoldsAcrossSessionsAndOthersAreServed)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    constexpr guint32 LEN = 64 * 1024;
    const gint64 need = nbd_request_memory(NBD_REQ_TYPE_READ, LEN);
    h.ctx.memory_limit = 3 * need + need / 2;

    constexpr gint HOGS = 6, READS = 1;
    clients hogs;
    for (gint i = 0; i < HOGS; i++) {
        hogs.push_back(std::make_unique<extra_client>(h));
    }
    ASSERT_TRUE(pump_all(h, hogs, [&] {
        return std::all_of(hogs.begin(), hogs.end(),
                           [](auto &c) { return c->received.size() == NBD_GREETING_SIZE; });
    }));
    std::set<guint64> handles;
    for (gint r = 0; r < READS; r++) {
        handles.insert((guint64)r);
    }
    for (auto &c : hogs) {
        stuck.insert(c->session->fd);
        std::string reqs;
        for (guint64 r : handles) {
            reqs += request(NBD_CMD_READ, r, r * LEN, LEN);
        }
        c->send(reqs);
    }
    // Each stops, holding a request or none, once the limit is reached.
    ASSERT_TRUE(pump_all(h, hogs, [&] {
        return std::count_if(hogs.begin(), hogs.end(),
                             [](auto &c) { return c->session->admit_rec != nullptr; }) == HOGS - 3;
    }));
    h.settle();
    EXPECT_EQ(h.ctx.memory_used.bytes, 3 * need);

    h.send_client(request(NBD_CMD_READ, 77, BS, 4096));
    std::map<guint64, gsize> one_read = {{77, 4096}};
    ASSERT_TRUE(h.pump([&] { return parse_replies(h.received, NBD_GREETING_SIZE, one_read).size() == 1; }))
        << "a client beside them was not served";
    EXPECT_TRUE(parse_replies(h.received, NBD_GREETING_SIZE, one_read)[0].data == pattern(BS, 4096));
    EXPECT_LE(h.ctx.memory_used.bytes, h.ctx.memory_limit);

    stuck.clear();
    ASSERT_TRUE(pump_all(h, hogs, [&] {
        return std::all_of(hogs.begin(), hogs.end(),
                           [&](auto &c) { return c->reads(handles, LEN).size() == READS; });
    }));
    for (auto &c : hogs) {
        for (const auto &r : c->reads(handles, LEN)) {
            EXPECT_EQ(r.error, 0u);
            EXPECT_TRUE(r.data == pattern(r.handle * LEN, LEN)) << "data of " << r.handle;
        }
    }
    EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));
}

// A WRITE holds its payload's memory from its header on; requests that find no room wait and
// are admitted in the order they came as memory comes back (a write completing, a session
// ending), and one whose client leaves while it waits goes with its session.
TEST_F(NbdSession, RequestsWaitForMemoryInArrivalOrder)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    constexpr guint32 LEN = 64 * 1024;
    const gint64 need = nbd_request_memory(NBD_REQ_TYPE_READ, LEN);
    ASSERT_EQ(nbd_request_memory(NBD_REQ_TYPE_WRITE, LEN), need);
    h.ctx.memory_limit = need + need / 2;

    h.send_client(request(NBD_CMD_WRITE, 1, 0, LEN));
    ASSERT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == need; }))
        << "the payload was not counted on its header: " << h.ctx.memory_used.bytes;

    clients cs;
    for (gint i = 0; i < 3; i++) {
        cs.push_back(std::make_unique<extra_client>(h));
        extra_client &c = *cs.back();
        ASSERT_TRUE(pump_all(h, cs, [&] { return c.received.size() == NBD_GREETING_SIZE; }));
        c.send(request(NBD_CMD_READ, 10 + (guint64)i, LEN, LEN));
        ASSERT_TRUE(pump_all(h, cs, [&] { return c.session->admit_rec != nullptr; }));
        EXPECT_TRUE(c.session->throttling);
    }
    extra_client &first = *cs[0], &second = *cs[1];
    // The third leaves while it waits; its session sees it when its turn comes.
    cs[2]->hang_up();
    h.settle();
    EXPECT_EQ(h.ctx.memory_used.bytes, need);

    // The write is done: the first waiting read goes, the second waits for it.
    stuck.insert(first.session->fd);
    h.send_client(std::string(LEN, '\x3c'));
    std::map<guint64, gsize> no_data;
    ASSERT_TRUE(pump_all(h, cs, [&] {
        return parse_replies(h.received, NBD_GREETING_SIZE, no_data).size() == 1 &&
               first.session->admit_rec == nullptr;
    }));
    h.settle();
    EXPECT_NE(second.session->admit_rec, nullptr) << "the later request went first";
    EXPECT_EQ(h.ctx.memory_used.bytes, need);

    // The first leaves without reading its reply: its session's end lets the second in.
    first.hang_up();
    ASSERT_TRUE(pump_all(h, cs, [&] { return second.reads({11}, LEN).size() == 1; }));
    EXPECT_TRUE(second.reads({11}, LEN)[0].data == pattern(LEN, LEN));
    EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0 && h.ctx.nsessions_count == 2; }));
}

// While the disk has snapshots a WRITE is admitted with room for the old contents of the
// blocks it spans, which it copies into them before it is written: its copy buffers count
// inside that room, and a second WRITE that finds no room for both beside it waits. A WRITE
// admitted before the first snapshot was made has no room: its copies count on top of it.
// Either way all of it goes back once the writes are done.
TEST_F(NbdSession, WritesAreAdmittedWithRoomForTheirCopies)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    constexpr guint32 LEN = 8 * BS;
    const gint64 plain = nbd_request_memory(NBD_REQ_TYPE_WRITE, LEN);
    const gint64 room = 9 * BS;  // from 512 bytes into its first block on: 9 blocks
    h.ctx.memory_limit = plain + room + plain / 2;
    std::map<guint64, gsize> no_data;
    auto answered = [&] { return parse_replies(h.received, NBD_GREETING_SIZE, no_data).size(); };

    // No snapshot at its admission; one before its payload comes.
    h.send_client(request(NBD_CMD_WRITE, 1, 0, LEN));
    ASSERT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == plain; }));
    struct nbd_snapshot *snap = nullptr;
    ASSERT_TRUE(nbd_storage_make_snapshot(h.storage, "s", &snap, 0));
    nbd_snapshot_ref(snap);
    aio.hold = true;
    h.send_client(std::string(LEN, '\x4c'));
    ASSERT_TRUE(h.pump([&] { return !aio.held.empty(); }));
    h.settle();
    EXPECT_EQ(h.ctx.memory_used.bytes, plain + 8 * (gint64)BS) << "its copies were not counted";
    release_held();
    ASSERT_TRUE(h.pump([&] { return answered() == 1 && h.ctx.memory_used.bytes == 0; }));

    // With the snapshot: the room on its header, the copies inside it.
    h.send_client(request(NBD_CMD_WRITE, 2, 16 * BS + 512, LEN));
    ASSERT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == plain + room; }))
        << h.ctx.memory_used.bytes;
    clients cs;
    cs.push_back(std::make_unique<extra_client>(h));
    extra_client &other = *cs[0];
    ASSERT_TRUE(pump_all(h, cs, [&] { return other.received.size() == NBD_GREETING_SIZE; }));
    other.send(request(NBD_CMD_WRITE, 3, 32 * BS + 512, LEN));
    ASSERT_TRUE(pump_all(h, cs, [&] { return other.session->admit_rec != nullptr; }));
    h.settle();
    EXPECT_EQ(other.session->admit_rec->memory, NBD_RECORD_WAITS)
        << "admitted beside a WRITE without room for the copies of both";
    aio.hold = true;
    h.send_client(std::string(LEN, '\x4d'));
    ASSERT_TRUE(h.pump([&] { return !aio.held.empty(); }));
    h.settle();
    EXPECT_EQ(h.ctx.memory_used.copies_held, room);
    EXPECT_EQ(h.ctx.memory_used.bytes, plain + room);
    release_held();
    // Its end lets the other in.
    ASSERT_TRUE(pump_all(h, cs, [&] { return answered() == 2 && other.session->admit_rec == nullptr; }));
    other.send(std::string(LEN, '\x4e'));
    ASSERT_TRUE(pump_all(h, cs, [&] {
        return parse_replies(other.received, NBD_GREETING_SIZE, no_data).size() == 1;
    }));
    EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));
    EXPECT_EQ(h.ctx.memory_used.copies_held, 0);
    EXPECT_EQ(h.ctx.memory_used.copies_room, 0);
}

// Records that the test admits itself, as the read side would for a request's header.
struct admitted_records {
    std::vector<struct nbd_reply_queue *> all;

    ~admitted_records()
    {
        for (struct nbd_reply_queue *rec : all) {
            nbd_free_reply_element(rec);
        }
    }
    struct nbd_reply_queue *make(struct kelvor_nbd_session *s, nbd_req_type_t type, guint32 len)
    {
        auto *rec = g_slice_new0(struct nbd_reply_queue);
        rec->session = s;
        rec->req_type = type;
        rec->len = len;
        all.push_back(rec);
        return rec;
    }
    void release(struct nbd_reply_queue *rec)
    {
        all.erase(std::find(all.begin(), all.end(), rec));
        nbd_free_reply_element(rec);
    }
};

// Under a limit of 64 MiB two clients keep seven 4 MiB READs each in flight and send the next
// at every reply, while a third client's 32 MiB WRITE waits. In the order that lets them go
// first at every reply (each stays under its share), the WRITE is admitted within a few
// dozen of their admissions, not passed for ever, and their requests that wait then are
// admitted behind it as memory comes back.
TEST_F(NbdSession, AWaitingRequestIsPassedOnlyABoundedNumberOfTimes)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    constexpr guint32 READ_LEN = 4 * 1024 * 1024;
    h.ctx.memory_limit = 64 * 1024 * 1024;
    extra_client readers[2] = {extra_client(h), extra_client(h)};
    extra_client writer(h);
    admitted_records recs;
    std::deque<struct nbd_reply_queue *> in_flight[2];
    for (gint i = 0; i < 7; i++) {
        for (gint k = 0; k < 2; k++) {
            struct nbd_reply_queue *rec = recs.make(readers[k].session, NBD_REQ_TYPE_READ, READ_LEN);
            ASSERT_TRUE(nbd_memory_admit(readers[k].session, rec));
            in_flight[k].push_back(rec);
        }
    }
    struct nbd_reply_queue *write = recs.make(writer.session, NBD_REQ_TYPE_WRITE, 32 * 1024 * 1024);
    ASSERT_FALSE(nbd_memory_admit(writer.session, write));

    gint passed = 0, turns = 0;
    std::vector<struct nbd_reply_queue *> waiting;  // the readers' requests that wait, in order
    for (; turns < 2000 && write->memory == NBD_RECORD_WAITS; turns++) {
        const gint k = turns % 2;
        if (in_flight[k].empty()) {
            continue;
        }
        recs.release(in_flight[k].front());
        in_flight[k].pop_front();
        if (readers[k].session->admit_rec != nullptr) {
            continue;
        }
        struct nbd_reply_queue *next = recs.make(readers[k].session, NBD_REQ_TYPE_READ, READ_LEN);
        if (nbd_memory_admit(readers[k].session, next)) {
            in_flight[k].push_back(next);
            passed += write->memory == NBD_RECORD_WAITS ? 1 : 0;
        }
        else {
            waiting.push_back(next);
        }
    }
    EXPECT_NE(write->memory, NBD_RECORD_WAITS) << "the WRITE was passed " << passed << " times";
    EXPECT_LE(passed, 40);
    EXPECT_LE(h.ctx.memory_used.bytes, nbd_memory_bound(&h.ctx) +
                                           nbd_request_memory(NBD_REQ_TYPE_READ, NBD_MAX_REQUEST_LEN));

    // The replies of the reads still in flight are read: the waiting reads go in turn.
    for (gint k = 0; k < 2; k++) {
        while (!in_flight[k].empty()) {
            recs.release(in_flight[k].front());
            in_flight[k].pop_front();
        }
    }
    recs.release(write);
    for (gsize i = 0; i < waiting.size(); i++) {
        EXPECT_NE(waiting[i]->memory, NBD_RECORD_WAITS) << "waiting read " << i;
    }
}

// READs whose data buffer is made on the worker's buffer thread (every recycled buffer of
// their size held meanwhile): each waits for its buffer without reading further, then is
// served as any other, and so is a WRITE sent behind one. Sessions whose client leaves while
// their buffer is made, or that the worker ends then (as at its shutdown), go, and the buffer
// with them.
TEST_F(NbdSession, LargeRequestsWaitForBuffersMadeOffTheLoop)
{
    constexpr guint32 LEN = DISK;  // 256 KiB, made by the thread
    std::vector<guint8 *> recycled;
    for (gint i = 0; i < 64; i++) {
        recycled.push_back(nbd_alloc_data_buf(LEN));
    }
    {
        session_harness h;
        ASSERT_NE(h.session, nullptr);
        const std::string payload = pattern(7, LEN);
        h.send_client(request(NBD_CMD_READ, 1, 0, LEN) + request(NBD_CMD_WRITE, 2, 0, LEN) +
                      payload + request(NBD_CMD_READ, 3, 0, LEN));
        const std::map<guint64, gsize> lens = {{1, LEN}, {2, 0}, {3, LEN}};
        ASSERT_TRUE(h.pump([&] { return parse_replies(h.received, NBD_GREETING_SIZE, lens).size() == 3; }));
        EXPECT_NE(h.ctx.buf_maker, nullptr);
        std::map<guint64, std::string> data;
        for (const auto &r : parse_replies(h.received, NBD_GREETING_SIZE, lens)) {
            EXPECT_EQ(r.error, 0u) << r.handle;
            data[r.handle] = r.data;
        }
        EXPECT_TRUE(data[1] == pattern(0, LEN));
        EXPECT_TRUE(data[3] == payload);

        for (gint i = 0; i < 40; i++) {
            // The buffers that came back are held as well.
            for (gint k = 0; k < (i == 0 ? 3 : 1); k++) {
                recycled.push_back(nbd_alloc_data_buf(LEN));
            }
            extra_client c(h);
            c.send(request(NBD_CMD_READ, 9, 0, LEN));
            // Admitted, it asks for its buffer in the same turn of the loop.
            ASSERT_TRUE(h.pump([&] { return c.session->memory_used.bytes > 0; }));
            // The worker ends a session at once only while nothing of it is in the kernel's hands.
            if (i % 2 == 1 && nbd_record_buf_pending(c.session->admit_rec)) {
                destroy_session(c.session->s);
            }
            else {
                c.hang_up();
            }
            ASSERT_TRUE(h.pump([&] { return h.ctx.nsessions_count == 1; }));
        }
        EXPECT_TRUE(h.pump([&] { return h.ctx.memory_used.bytes == 0; }));
    }
    for (guint8 *b : recycled) {
        nbd_free_data_buf(b, LEN);
    }
}

constexpr guint32 MIB = 1024 * 1024;

// What the worker's memory stays within: its bound and one request's room past it, or, where
// that is less, the largest request admitted while it holds nothing (a WRITE of 32 MiB to a
// disk with snapshots, starting inside a block, with its room for copies), and the reserve of
// sessions well under their share.
gint64 memory_top(const struct kelvor_nbd_ctx *ctx)
{
    const gint64 write_with_room =
        nbd_request_memory(NBD_REQ_TYPE_WRITE, NBD_MAX_REQUEST_LEN) + NBD_MAX_REQUEST_LEN + BS;
    return MAX(nbd_memory_bound(ctx) + nbd_request_memory(NBD_REQ_TYPE_READ, NBD_MAX_REQUEST_LEN),
               write_with_room) +
           8 * MIB;
}

// A WRITE record of len bytes, offset bytes into its first block, with the room for copies
// that its header gives it in c's view.
struct nbd_reply_queue *write_record(admitted_records &recs, extra_client &c, guint32 len,
                                     guint64 offset = 0)
{
    struct nbd_reply_queue *rec = recs.make(c.session, NBD_REQ_TYPE_WRITE, len);
    rec->copy_room = (guint32)nbd_view_write_copy_room(&c.session->view, offset, len);
    return rec;
}

// Holders of large requests, each on a session of its own, and a READ of 32 MiB that waits
// behind them; the records of the test's other clients, declared before, go in recs too (the
// records go before their sessions).
struct filled_bound {
    std::vector<std::unique_ptr<extra_client>> holders;
    std::unique_ptr<extra_client> waiter;
    admitted_records recs;
    std::vector<struct nbd_reply_queue *> held;
    struct nbd_reply_queue *large = nullptr;

    filled_bound(session_harness &h, const std::vector<guint32> &lens)
    {
        for (guint32 len : lens) {
            holders.push_back(std::make_unique<extra_client>(h));
            held.push_back(recs.make(holders.back()->session, NBD_REQ_TYPE_READ, len));
            EXPECT_TRUE(nbd_memory_admit(holders.back()->session, held.back())) << len;
        }
        waiter = std::make_unique<extra_client>(h);
        large = recs.make(waiter->session, NBD_REQ_TYPE_READ, 32 * MIB);
        EXPECT_FALSE(nbd_memory_admit(waiter->session, large));
    }
};

const std::vector<guint32> HOLDERS_64M = {32 * MIB, 16 * MIB, 16 * MIB};

// Holders of large requests fill the bound, on sessions of their own (under a limit of 64 MiB:
// 32, 16 and 16 MiB; under the ceiling: 31 of 32 MiB), and a READ of 32 MiB waits behind
// them. A client keeping `depth` 4 KiB requests in flight, sending the next at every reply, is
// admitted at once every time, long past the waiting READ's passes, and takes nothing of what
// that READ waits for: once the holders give their memory back the READ is admitted, whatever
// the client does meanwhile.
TEST_F(NbdSession, ClientsWithRequestsInFlightGoOnBesideHoldersOfLargeOnes)
{
    const struct {
        const char *name;
        gint64 limit;  // -1: the ceiling of 1 GiB
        std::vector<guint32> holders;
        gint depth;
    } cases[] = {
        {"64 MiB, 4 in flight", 64 * MIB, HOLDERS_64M, 4},
        {"64 MiB, 32 in flight", 64 * MIB, HOLDERS_64M, 32},
        {"ceiling, 4 in flight", -1, std::vector<guint32>(31, 32 * MIB), 4},
        {"ceiling, 32 in flight", -1, std::vector<guint32>(31, 32 * MIB), 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session_harness h;
        ASSERT_NE(h.session, nullptr);
        h.ctx.memory_limit = c.limit;
        extra_client client(h);
        filled_bound full(h, c.holders);
        ASSERT_FALSE(HasFailure());
        admitted_records &recs = full.recs;
        struct nbd_reply_queue *large = full.large;

        std::deque<struct nbd_reply_queue *> in_flight;
        auto next = [&](nbd_req_type_t type) {
            struct nbd_reply_queue *rec = recs.make(client.session, type, 4096);
            EXPECT_TRUE(nbd_memory_admit(client.session, rec)) << "request " << in_flight.size();
            in_flight.push_back(rec);
        };
        for (gint i = 0; i < c.depth; i++) {
            next(NBD_REQ_TYPE_WRITE);
        }
        for (gint turn = 0; turn < 500 && !HasFailure(); turn++) {
            recs.release(in_flight.front());
            in_flight.pop_front();
            next(turn % 2 == 0 ? NBD_REQ_TYPE_READ : NBD_REQ_TYPE_WRITE);
            ASSERT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx));
        }
        EXPECT_EQ(large->memory, NBD_RECORD_WAITS) << "the holders' memory was not given back";

        for (struct nbd_reply_queue *rec : full.held) {
            recs.release(rec);
        }
        EXPECT_NE(large->memory, NBD_RECORD_WAITS) << "not admitted once the holders were done";
        for (gint turn = 0; turn < 2 * c.depth; turn++) {
            recs.release(in_flight.front());
            in_flight.pop_front();
            next(NBD_REQ_TYPE_READ);
        }
        EXPECT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx));
    }
}

// A hundred clients well under their share, each with one READ of 128 KiB in flight, want
// more than the reserve while holders fill the bound and the room that sessions holding memory
// may take past it, and a READ of 32 MiB waits. Those that find the reserve full wait, and as
// it comes back they are admitted in the order they came, before the large READ; the reserve
// is never overdrawn.
TEST_F(NbdSession, SessionsWellUnderTheirShareTakeTheReserveInTurn)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    h.ctx.memory_limit = 64 * MIB;
    std::vector<std::unique_ptr<extra_client>> light;
    filled_bound full(h, {32 * MIB, 16 * MIB, 8 * MIB, 8 * MIB, 8 * MIB, 8 * MIB, 8 * MIB});
    ASSERT_FALSE(HasFailure());
    admitted_records &recs = full.recs;

    constexpr gint CLIENTS = 100;
    std::vector<struct nbd_reply_queue *> newest(CLIENTS, nullptr);
    std::deque<gint> waiting;  // clients whose request waits, in the order they came
    auto waits = [&](gint k) { return newest[k]->memory == NBD_RECORD_WAITS; };
    auto send = [&](gint k) {
        newest[k] = recs.make(light[k]->session, NBD_REQ_TYPE_READ, 128 * 1024);
        if (!nbd_memory_admit(light[k]->session, newest[k])) {
            waiting.push_back(k);
        }
    };
    for (gint k = 0; k < CLIENTS; k++) {
        light.push_back(std::make_unique<extra_client>(h));
        send(k);
    }
    ASSERT_GT(waiting.size(), 10u) << "the reserve held nearly all";
    gint let_in = 0;
    for (gint turn = 0; turn < 1000 && !HasFailure(); turn++) {
        // The reply of one client that holds its request goes, and it sends the next.
        const gint k = (turn * 37) % CLIENTS;
        if (waits(k)) {
            continue;
        }
        recs.release(newest[k]);
        while (!waiting.empty() && !waits(waiting.front())) {
            waiting.pop_front();
            let_in++;
        }
        for (gint w : waiting) {
            EXPECT_TRUE(waits(w)) << "client " << w << " went out of turn";
        }
        EXPECT_LE(h.ctx.reserve_used, 8 * MIB);
        EXPECT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx));
        send(k);
    }
    EXPECT_GT(let_in, 100);
    EXPECT_EQ(full.large->memory, NBD_RECORD_WAITS);
}

// While the disk has a snapshot, the rules per session count the rooms for copies of the
// session's admitted WRITEs, which are in the worker's account. Under a limit of 64 MiB,
// beside a holder of a 32 MiB READ, a session of 2 MiB WRITEs (4 MiB each with their rooms)
// is admitted up to its share, half the bound, and waits past it; a session of 512 KiB WRITEs
// behind it takes the reserve only while it holds 2 MiB at most, rooms included.
TEST_F(NbdSession, RulesPerSessionCountTheRoomsOfItsWrites)
{
    session_harness h;
    ASSERT_NE(h.session, nullptr);
    h.ctx.memory_limit = 64 * MIB;
    struct nbd_snapshot *snap = nullptr;
    ASSERT_TRUE(nbd_storage_make_snapshot(h.storage, "s", &snap, 0));
    nbd_snapshot_ref(snap);
    extra_client holder(h), writer(h), light(h);
    admitted_records recs;
    ASSERT_TRUE(nbd_memory_admit(holder.session,
                                 recs.make(holder.session, NBD_REQ_TYPE_READ, 32 * MIB)));

    // What the sessions' admitted requests hold, counted apart from the admission's sums.
    gint64 written = 0;
    struct nbd_reply_queue *rec = nullptr;
    for (gint i = 0; i < 32; i++) {
        rec = write_record(recs, writer, 2 * MIB);
        ASSERT_EQ(rec->copy_room, 2 * MIB);
        if (!nbd_memory_admit(writer.session, rec)) {
            break;
        }
        written += nbd_record_need(rec);
        EXPECT_EQ(nbd_session_memory_held(writer.session), written);
    }
    ASSERT_EQ(rec->memory, NBD_RECORD_WAITS) << "never held back";
    EXPECT_LE(written, nbd_memory_bound(&h.ctx) / 2) << "past its share of the two holders'";
    EXPECT_GE(written, nbd_memory_bound(&h.ctx) / 2 - nbd_record_need(rec));

    gint64 light_held = 0, from_reserve = 0;
    for (gint i = 0; i < 4; i++) {
        rec = write_record(recs, light, 512 * 1024);
        ASSERT_TRUE(nbd_memory_admit(light.session, rec)) << "write " << i;
        light_held += nbd_record_need(rec);
        if (rec->in_reserve) {
            from_reserve++;
            EXPECT_LE(light_held, 2 * MIB) << "took the reserve past 2 MiB, write " << i;
        }
    }
    EXPECT_EQ(from_reserve, 1);
    EXPECT_EQ(nbd_session_memory_held(light.session), light_held);
    light_held -= nbd_record_need(rec);
    recs.release(rec);
    EXPECT_EQ(nbd_session_memory_held(light.session), light_held)
        << "its room was not given back";
}

// Under bounds below 32 MiB a WRITE of 32 MiB to a disk with snapshots, admitted with its room
// for copies as 64 MiB and a block, is more than the bound and one request: it waits while a
// READ of 32 MiB is held, and goes once nothing is held outside the reserve at the latest,
// beside what clients of 256 KiB READs took of the reserve meanwhile, as far as their share let
// them. The worker's memory stays within memory_top all along; under 64 MiB the bound and one
// request are the larger.
TEST_F(NbdSession, MemoryStaysWithinTheTopWhenAWriteWithItsRoomIsMoreThanTheBound)
{
    for (gint64 limit : {1 * (gint64)MIB, 16 * (gint64)MIB, 64 * (gint64)MIB}) {
        SCOPED_TRACE(limit);
        session_harness h;
        ASSERT_NE(h.session, nullptr);
        h.ctx.memory_limit = limit;
        struct nbd_snapshot *snap = nullptr;
        ASSERT_TRUE(nbd_storage_make_snapshot(h.storage, "s", &snap, 0));
        nbd_snapshot_ref(snap);
        clients light;
        extra_client holder(h), writer(h);
        admitted_records recs;  // declared after the clients: the records go first
        struct nbd_reply_queue *read = recs.make(holder.session, NBD_REQ_TYPE_READ, 32 * MIB);
        ASSERT_TRUE(nbd_memory_admit(holder.session, read));
        struct nbd_reply_queue *write = write_record(recs, writer, 32 * MIB, 512);
        ASSERT_EQ(write->copy_room, 32 * MIB + BS);
        ASSERT_FALSE(nbd_memory_admit(writer.session, write));

        std::vector<struct nbd_reply_queue *> others;  // the light ones not from the reserve
        for (gint k = 0; k < 40; k++) {
            light.push_back(std::make_unique<extra_client>(h));
            struct kelvor_nbd_session *s = light.back()->session;
            struct nbd_reply_queue *rec = recs.make(s, NBD_REQ_TYPE_READ, 256 * 1024);
            nbd_memory_admit(s, rec);
            if (!rec->in_reserve) {
                others.push_back(rec);
            }
            ASSERT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx)) << "client " << k;
        }
        recs.release(read);
        EXPECT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx));
        for (struct nbd_reply_queue *rec : others) {
            recs.release(rec);
            ASSERT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx));
        }
        ASSERT_NE(write->memory, NBD_RECORD_WAITS) << "not admitted once nothing was held";
        EXPECT_EQ(nbd_session_memory_held(writer.session), nbd_record_need(write));
        EXPECT_EQ(h.ctx.memory_used.bytes, nbd_record_need(write) + h.ctx.reserve_used);
        EXPECT_LE(h.ctx.reserve_used, 8 * MIB);
        EXPECT_LE(h.ctx.memory_used.bytes, memory_top(&h.ctx));
    }
}

// memory_limit set through the control command to values up to the largest it reads, while a
// request waits: the limit stays one a worker can hold (from 2^63 on a value reads as
// negative: no limit, as at start-up), no sum of the admission overflows, and a new request
// and the waiting one both go, as the new limit has room for them.
TEST_F(NbdSession, TheHighestMemoryLimitsKeepTheAdmissionsSumsInRange)
{
    const struct {
        guint64 value;
        gint64 limit;  // as set
    } cases[] = {
        {G_MAXINT64, NBD_MEMORY_LIMIT_MAX},
        {(guint64)NBD_MEMORY_LIMIT_MAX + 1, NBD_MEMORY_LIMIT_MAX},
        {(guint64)NBD_MEMORY_LIMIT_MAX, NBD_MEMORY_LIMIT_MAX},
        {G_GUINT64_CONSTANT(1) << 63, G_MININT64},
        {G_MAXUINT64, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        session_harness h;
        ASSERT_NE(h.session, nullptr);
        h.ctx.memory_limit = 64 * MIB;
        extra_client late(h);
        filled_bound full(h, HOLDERS_64M);
        ASSERT_FALSE(HasFailure());
        admitted_records &recs = full.recs;

        ASSERT_TRUE(nbd_set_option_control(&h.ctx, h.storage, "memory_limit", c.value));
        EXPECT_EQ(h.ctx.memory_limit, c.limit);
        EXPECT_TRUE(nbd_memory_admit(late.session, recs.make(late.session, NBD_REQ_TYPE_WRITE, 32 * MIB)));
        EXPECT_NE(full.large->memory, NBD_RECORD_WAITS);
    }
}

} // namespace
