// Buffered I/O dispatcher over socket pairs: the peer end is driven by the test, the
// dispatcher end by a private event base pumped until a condition holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "buffer.h"
#include "mem_pool.h"
#include "poll_until.h"

namespace {

// Runs the dispatcher on one end of a socket pair and checks what reaches its callbacks and the
// peer. Fixture tests create a dispatcher whose user data is the fixture's Recorder, act as the
// peer through fds[1], and pump the event base until a condition holds. Input is recorded together
// with the policy in force, so an expected sequence compares directly, and a hook lets a test
// alter the dispatcher in the middle of delivery. The error callback removes the dispatcher and
// clears rec.d, so a test must not dereference rec.d after an error.
struct Piece {
    io_policy policy;
    std::string bytes;
    bool operator==(const Piece &o) const { return policy == o.policy && bytes == o.bytes; }
};

// gtest finds this through argument-dependent lookup, so a failed comparison prints the policy and
// the text instead of raw memory.
std::ostream &operator<<(std::ostream &os, const Piece &p)
{
    return os << "{" << p.policy << ":\"" << p.bytes << "\"}";
}

Piece L(const std::string &s) { return {BUFFER_LINE, s}; }
Piece C(const std::string &s) { return {BUFFER_CHARACTER, s}; }
Piece A(const std::string &s) { return {BUFFER_ANY, s}; }

// Shared by the three callbacks as their user data, so it must outlive the dispatcher. Assigning a
// fresh Recorder drops d without removing what it points to; tests that loop over cases therefore
// remove the dispatcher first.
struct Recorder {
    kelvor_io_dispatcher_t *d = nullptr;
    std::vector<Piece> pieces;
    std::vector<std::pair<gint, std::string>> errors;
    // Kept as a flag because the error is freed inside the callback, before a test could look at
    // its domain.
    bool foreign_domain = false;
    int write_calls = 0;
    gboolean write_result = TRUE;
    // Runs after a piece is recorded; its result is the read callback's.
    std::function<gboolean(Recorder &, const std::string &)> on_read;
};

gboolean rec_read(f_str_t *in, void *ud)
{
    auto *r = static_cast<Recorder *>(ud);
    // Copied by length, so an empty line becomes an empty string and the record does not depend on
    // the input buffer after the callback returns.
    std::string s(in->begin, in->len);
    // Recorded before on_read runs, because the hook may switch the policy or remove the
    // dispatcher, after which r->d->policy would be wrong or unreachable.
    r->pieces.push_back({r->d->policy, s});
    return r->on_read ? r->on_read(*r, s) : TRUE;
}

gboolean rec_write(void *ud)
{
    auto *r = static_cast<Recorder *>(ud);
    r->write_calls++;
    return r->write_result;
}

void rec_err(GError *err, void *ud)
{
    auto *r = static_cast<Recorder *>(ud);
    if (err->domain != dispatcher_error_quark()) {
        r->foreign_domain = true;
    }
    // The message is copied into a std::string here, which is why the error can be freed on the
    // next line.
    r->errors.emplace_back(err->code, err->message);
    g_error_free(err);
    kelvor_remove_dispatcher(r->d);
    // Cleared so that TearDown does not remove the same dispatcher twice and reading() reports
    // false.
    r->d = nullptr;
}

void set_nonblocking(int fd)
{
    // Adds the flag to those already set instead of replacing them.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

gsize pool_bytes()
{
    memory_pool_stat_t st{};
    memory_pool_stat(&st);
    return st.bytes_allocated;
}

class DispatcherTest : public ::testing::Test {
protected:
    struct event_base *base = nullptr;
    int fds[2] = {-1, -1};  // fds[0] is the dispatcher's, fds[1] the peer's
    Recorder rec;
    std::string peer_in;    // everything the peer received

    void SetUp() override
    {
        // Writing to a closed peer would otherwise kill the test process with a signal; ignored,
        // the write fails with EPIPE, which a test expects to see reported.
        signal(SIGPIPE, SIG_IGN);
        base = event_base_new();
        ASSERT_NE(base, nullptr);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        set_nonblocking(fds[0]);
        // The peer end needs this too: drain_peer stops when the socket is empty, and send falls
        // back to pumping when it is full.
        set_nonblocking(fds[1]);
    }

    void TearDown() override
    {
        // rec.d is null if a callback or the test already removed the dispatcher. It goes first,
        // while its descriptor and event base still exist.
        kelvor_remove_dispatcher(rec.d);
        for (int fd : fds) {
            if (fd != -1) {
                close(fd);
            }
        }
        event_base_free(base);
    }

    // Switching off with_err or with_write passes a null callback. Without rec_err nothing clears
    // rec.d, so such tests can still inspect the dispatcher after a failure.
    void create(io_policy policy, struct timeval *tv = nullptr, bool with_err = true,
                bool with_write = true)
    {
        rec.d = kelvor_create_dispatcher(base, fds[0], policy, rec_read,
                                         with_write ? rec_write : nullptr,
                                         with_err ? rec_err : nullptr, tv, &rec);
        ASSERT_NE(rec.d, nullptr);
    }

    void close_peer()
    {
        close(fds[1]);
        // The -1 keeps TearDown from closing the number again and makes drain_peer a no-op.
        fds[1] = -1;
    }

    // Writes the whole string, however many calls that takes. Both ends live in one thread, so
    // when the socket is full the loop must be pumped here to let the dispatcher read; just
    // waiting would hang.
    void send(const std::string &s)
    {
        size_t off = 0;
        while (off < s.size()) {
            ssize_t r = write(fds[1], s.data() + off, s.size() - off);
            if (r > 0) {
                off += r;
            }
            else {
                // A fatal assertion returns from this helper only: the test is marked failed but
                // the caller carries on.
                ASSERT_EQ(errno, EAGAIN);
                pump_once();
            }
        }
    }

    void drain_peer()
    {
        char buf[65536];
        ssize_t r;
        // Ends on an empty socket (-1) or on end of file (0), so it takes what is there now and
        // never waits.
        while (fds[1] != -1 && (r = read(fds[1], buf, sizeof(buf))) > 0) {
            peer_in.append(buf, r);
        }
    }

    void pump_once() { event_base_loop(base, EVLOOP_NONBLOCK); }

    // Tests the condition before the first pump, so one that already holds returns true without
    // running the loop. A false result means the deadline passed, so callers wrap it in
    // ASSERT_TRUE. The condition may have side effects, such as draining the peer, and can run
    // twice per round.
    bool pump_until(const std::function<bool()> &done, int ms = WORK_DEADLINE_MS)
    {
        // The clock counts microseconds and does not jump with the system time; the LL suffix does
        // the product in 64 bits.
        gint64 deadline = g_get_monotonic_time() + ms * 1000LL;
        while (!done()) {
            if (g_get_monotonic_time() > deadline) {
                return false;
            }
            pump_once();
            if (!done()) {
                g_usleep(500);
            }
        }
        return true;
    }

    // For checks that something does NOT happen: run the loop a short while.
    void pump_for(int ms)
    {
        gint64 end = g_get_monotonic_time() + ms * 1000LL;
        while (g_get_monotonic_time() < end) {
            pump_once();
            g_usleep(500);
        }
    }

    // True while the dispatcher waits for input; a removed dispatcher counts as not reading.
    bool reading() const { return rec.d && event_pending(rec.d->ev, EV_READ, nullptr); }

    void wait_reading() { ASSERT_TRUE(pump_until([&] { return reading(); })); }

    bool pieces_reach(size_t n)
    {
        // An error also ends the wait, so a broken dispatcher fails at once and not at the
        // deadline. True therefore does not prove that n pieces came, nor that no more did:
        // callers compare the pieces afterwards.
        return pump_until([&] { return rec.pieces.size() >= n || !rec.errors.empty(); });
    }
};

/* Input */

struct LineCase {
    const char *name;
    std::vector<std::string> chunks;  // sent one after another, the loop pumped in between
    gboolean strip_eol;
    std::vector<std::string> lines;
    std::string left;                 // bytes still buffered at the end
};

TEST_F(DispatcherTest, LinePolicyCutsSplitAndCoalescedInput)
{
    const std::vector<LineCase> cases = {
        {"crlf and lf in one read", {"a\r\nb\nc"}, TRUE, {"a", "b"}, "c"},
        {"unfinished line completed later", {"a\r\nb\nc", "\n"}, TRUE, {"a", "b", "c"}, ""},
        {"split across reads", {"hel", "lo\nwor", "ld\n"}, TRUE, {"hello", "world"}, ""},
        {"coalesced", {"1\n2\n3\n"}, TRUE, {"1", "2", "3"}, ""},
        {"empty lines", {"\n\r\n"}, TRUE, {"", ""}, ""},
        {"cr split from lf", {"x\r", "\n"}, TRUE, {"x"}, ""},
        {"lone cr inside a line stays", {"a\rb\n"}, TRUE, {"a\rb"}, ""},
        {"line ends kept", {"a\r\nb\n"}, FALSE, {"a\r\n", "b\n"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec = Recorder{};
        create(BUFFER_LINE);
        rec.d->strip_eol = c.strip_eol;
        wait_reading();
        for (const auto &chunk : c.chunks) {
            // in_buf may still be null before the first input arrives.
            size_t before = rec.d->in_buf ? rec.d->in_buf->data->len : 0;
            size_t newlines = std::count(chunk.begin(), chunk.end(), '\n');
            // Each newline should yield one line. For "hel", "lo\nwor", "ld\n" the target goes 0,
            // 1, 2.
            size_t want = rec.pieces.size() + newlines;
            send(chunk);
            ASSERT_TRUE(pump_until([&] {
                // A chunk without a newline meets the piece count at once, so its arrival is seen
                // by the buffered length instead: after "x\r" the buffer must hold 2 bytes.
                // Without this the next chunk could merge with it and the split would go untested.
                return rec.pieces.size() >= want && rec.d->in_buf != nullptr &&
                       (newlines > 0 || rec.d->in_buf->data->len == before + chunk.size());
            }));
        }
        std::vector<std::string> got;
        for (const auto &p : rec.pieces) {
            got.push_back(p.bytes);
        }
        EXPECT_EQ(got, c.lines);
        EXPECT_EQ(std::string(rec.d->in_buf->data->begin, rec.d->in_buf->data->len), c.left);
        EXPECT_TRUE(rec.errors.empty());
        kelvor_remove_dispatcher(rec.d);
        rec.d = nullptr;
        drain_peer();
        char junk[256];
        // The cases share one socket pair, so both directions are emptied before the next
        // dispatcher is created.
        while (read(fds[0], junk, sizeof(junk)) > 0) {
        }
    }
}

TEST_F(DispatcherTest, LongestLineFitsAndLongerOverflows)
{
    create(BUFFER_LINE);
    wait_reading();
    // 8191 characters and the newline make 8192 bytes, exactly the buffer's size.
    send(std::string(8191, 'x') + "\n");
    ASSERT_TRUE(pieces_reach(1));
    EXPECT_EQ(rec.pieces.at(0).bytes, std::string(8191, 'x'));

    send(std::string(8192, 'y'));
    // A full buffer without a newline is not yet an error. Waiting here keeps the next send a
    // separate read, so the overflow is tied to the byte that no longer fits.
    ASSERT_TRUE(pump_until([&] { return rec.d->in_buf->data->len == 8192; }));
    EXPECT_TRUE(rec.errors.empty());
    send("z\n");
    ASSERT_TRUE(pump_until([&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors.at(0).first, DISPATCHER_ERR_OVERFLOW);
    EXPECT_EQ(rec.errors.at(0).second, "buffer overflow");
    // None of the overlong line is delivered, not even its first 8192 bytes.
    EXPECT_EQ(rec.pieces.size(), 1u);
}

TEST_F(DispatcherTest, CharacterPolicyDeliversExactChunks)
{
    struct Case {
        const char *name;
        std::vector<std::string> chunks;
        std::vector<std::string> pieces;
    };
    const std::vector<Case> cases = {
        {"coalesced", {"abcdefgh"}, {"abcd", "efgh"}},
        {"split", {"ab", "cd", "ef"}, {"abcd"}},
        {"remainder waits", {"abcdefghij"}, {"abcd", "efgh"}},
        {"remainder completed", {"abcdefghij", "kl"}, {"abcd", "efgh", "ijkl"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec = Recorder{};
        create(BUFFER_LINE);
        // Starts with lines and switches before any input, so the size of 4 comes from the policy
        // call.
        kelvor_set_dispatcher_policy(rec.d, BUFFER_CHARACTER, 4);
        wait_reading();
        size_t total = 0;
        for (const auto &chunk : c.chunks) {
            send(chunk);
            total += chunk.size();
            ASSERT_TRUE(pump_until([&] {
                size_t held = rec.d->in_buf ? rec.d->in_buf->data->len : 0;
                // Accounts for every byte sent: ten bytes give two pieces of 4 and 2 held. Once it
                // holds, the socket is empty, and the remainder goes away with the dispatcher, so
                // the next case starts without leftovers.
                return rec.pieces.size() * 4 + held == total;
            }));
        }
        std::vector<std::string> got;
        for (const auto &p : rec.pieces) {
            got.push_back(p.bytes);
        }
        EXPECT_EQ(got, c.pieces);
        kelvor_remove_dispatcher(rec.d);
        rec.d = nullptr;
    }
}

TEST_F(DispatcherTest, AnyPolicyDeliversWhatArrived)
{
    create(BUFFER_ANY);
    wait_reading();
    send("hello\nwor");
    // The first piece must be in before more is sent, or both writes could arrive as one piece.
    ASSERT_TRUE(pieces_reach(1));
    send("ld");
    ASSERT_TRUE(pieces_reach(2));
    EXPECT_EQ(rec.pieces, (std::vector<Piece>{A("hello\nwor"), A("ld")}));
    EXPECT_EQ(rec.d->in_buf->data->len, 0u);
}

// A header line announces a body of n bytes, read as one chunk; then lines again.
gboolean header_body_protocol(Recorder &r, const std::string &s)
{
    // rfind with position 0 is a prefix test, and substr(5) skips "BODY ", so "BODY 10000" asks
    // for 10000 bytes. The policy is tested as well, so a body that happens to start with "BODY "
    // is not taken for a header.
    if (r.d->policy == BUFFER_LINE && s.rfind("BODY ", 0) == 0) {
        kelvor_set_dispatcher_policy(r.d, BUFFER_CHARACTER, std::stoul(s.substr(5)));
    }
    else if (r.d->policy == BUFFER_CHARACTER) {
        kelvor_set_dispatcher_policy(r.d, BUFFER_LINE, 0);
    }
    return TRUE;
}

TEST_F(DispatcherTest, PolicyChangeInCallbackAppliesToTheRestOfTheInput)
{
    // The bodies run straight into the next line without a separator, so a policy applied one
    // piece late would cut in the wrong place. The second body is larger than the 8192-byte line
    // buffer.
    const std::string input = "BODY 5\nabcdeNEXT\nBODY 10000\n" + std::string(10000, 'q') + "END\n";
    const std::vector<Piece> want = {L("BODY 5"), C("abcde"), L("NEXT"), L("BODY 10000"),
                                     C(std::string(10000, 'q')), L("END")};
    // The cuts must not change the result. The whole input puts headers and bodies in one write,
    // single bytes split everything, 7 ends the first chunk exactly after "BODY 5\n", and 4096
    // spreads the large body over several writes.
    for (size_t step : {input.size(), size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE("chunk size " + std::to_string(step));
        rec = Recorder{};
        rec.on_read = header_body_protocol;
        create(BUFFER_LINE);
        wait_reading();
        for (size_t off = 0; off < input.size(); off += step) {
            send(input.substr(off, step));
            pump_once();
        }
        ASSERT_TRUE(pieces_reach(want.size()));
        EXPECT_EQ(rec.pieces, want);
        EXPECT_TRUE(rec.errors.empty());
        kelvor_remove_dispatcher(rec.d);
        rec.d = nullptr;
    }
}

TEST_F(DispatcherTest, PolicyChangeFromAnyRedeliversTheSameBytes)
{
    // The first call gets all 8 bytes under BUFFER_ANY; the switch then makes the same bytes come
    // again as two lines, three pieces in all. Later calls set the line policy again, which must
    // not deliver anything twice.
    rec.on_read = [](Recorder &r, const std::string &) {
        kelvor_set_dispatcher_policy(r.d, BUFFER_LINE, 0);
        return TRUE;
    };
    create(BUFFER_ANY);
    wait_reading();
    send("one\ntwo\n");
    ASSERT_TRUE(pieces_reach(3));
    EXPECT_EQ(rec.pieces, (std::vector<Piece>{A("one\ntwo\n"), L("one"), L("two")}));
}

TEST_F(DispatcherTest, ChunksLeftInALargerBufferAreAllDelivered)
{
    // Switching from lines to small chunks keeps the 8192-byte buffer; every complete chunk
    // already in it must be delivered, since no further readable event comes for them.
    rec.on_read = [](Recorder &r, const std::string &s) {
        if (s == "go") {
            kelvor_set_dispatcher_policy(r.d, BUFFER_CHARACTER, 2);
        }
        return TRUE;
    };
    create(BUFFER_LINE);
    wait_reading();
    // One write carries the switching line and three 2-byte chunks, hence four pieces.
    send("go\nababab");
    ASSERT_TRUE(pieces_reach(4));
    EXPECT_EQ(rec.pieces, (std::vector<Piece>{L("go"), C("ab"), C("ab"), C("ab")}));
}

TEST_F(DispatcherTest, CallbackThatRemovesTheDispatcherStopsDelivery)
{
    rec.on_read = [](Recorder &r, const std::string &s) -> gboolean {
        if (s != "quit") {
            return TRUE;
        }
        kelvor_remove_dispatcher(r.d);
        // rec_read does not touch the dispatcher after the hook returns, so removing it here is
        // allowed as long as the pointer is cleared.
        r.d = nullptr;
        return FALSE;
    };
    create(BUFFER_LINE);
    wait_reading();
    send("a\nquit\nb\n");
    ASSERT_TRUE(pump_until([&] { return rec.d == nullptr; }));
    // "b" was in the same write as "quit"; the extra time lets a wrong late delivery show up.
    pump_for(20);
    EXPECT_EQ(rec.pieces, (std::vector<Piece>{L("a"), L("quit")}));
}

TEST_F(DispatcherTest, WannaDieRemovesAtTheNextReadInsteadOfReading)
{
    create(BUFFER_LINE);
    wait_reading();
    memory_pool_stat_t st{};
    memory_pool_stat(&st);
    // No callback reports this removal, so a rise in the number of freed pools serves as the sign.
    // The count is taken first because earlier tests may have raised it.
    gsize freed = st.pools_freed;
    rec.d->wanna_die = TRUE;
    send("a\n");
    ASSERT_TRUE(pump_until([&] {
        memory_pool_stat(&st);
        return st.pools_freed > freed;
    }));
    rec.d = nullptr;  // removed by the dispatcher itself
    EXPECT_TRUE(rec.pieces.empty());
    EXPECT_TRUE(rec.errors.empty());
}

/* Failures */

TEST_F(DispatcherTest, FailuresReachTheErrorCallback)
{
    struct Case {
        const char *name;
        // Runs after the dispatcher has begun reading and causes the one failure that the case
        // expects.
        std::function<void()> provoke;
        gint code;
        std::string message;
        std::vector<Piece> pieces;
    };
    // 50 ms of silence trigger the inactivity case; the other cases fail through their own action
    // before that.
    struct timeval tv = {0, 50000};
    const std::vector<Case> cases = {
        {"peer closes", [this] { close_peer(); }, DISPATCHER_ERR_EOF, "got EOF", {}},
        {"peer closes after a line and a half",
         [this] {
             // Both steps happen before the loop runs. Bytes sent before a close still arrive, so
             // "a" is delivered, while the unfinished "b" is not.
             send("a\nb");
             close_peer();
         },
         DISPATCHER_ERR_EOF, "got EOF", {L("a")}},
        {"inactivity", [] {}, DISPATCHER_ERR_TIMEOUT, "IO timeout", {}},
        {"write to a closed peer",
         [this] {
             close_peer();
             // The loop has not run since the close, so the write itself meets the broken
             // connection and EPIPE comes before any end of file.
             EXPECT_FALSE(kelvor_dispatcher_write(rec.d, "reply\n", 0, FALSE, FALSE));
         },
         EPIPE, g_strerror(EPIPE), {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        rec = Recorder{};
        // A case that closed the peer leaves the pair unusable, so a new one is made; the old
        // fds[0] is closed first because socketpair overwrites both numbers. The inactivity case
        // leaves its pair open for the next case.
        if (fds[1] == -1) {
            close(fds[0]);
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            set_nonblocking(fds[0]);
            set_nonblocking(fds[1]);
        }
        create(BUFFER_LINE, &tv);
        wait_reading();
        c.provoke();
        ASSERT_TRUE(pump_until([&] { return !rec.errors.empty(); }));
        EXPECT_EQ(rec.errors.size(), 1u);
        EXPECT_EQ(rec.errors[0].first, c.code);
        EXPECT_EQ(rec.errors[0].second, c.message);
        EXPECT_FALSE(rec.foreign_domain);
        EXPECT_EQ(rec.pieces, c.pieces);
        EXPECT_EQ(rec.d, nullptr);
    }
}

TEST_F(DispatcherTest, WriteErrorWithoutErrorCallbackIsNotSuccess)
{
    create(BUFFER_LINE, nullptr, /*with_err=*/false);
    wait_reading();
    close_peer();
    // With nobody to report to, the return value is the caller's sign of failure.
    EXPECT_FALSE(kelvor_dispatcher_write(rec.d, "reply\n", 0, FALSE, FALSE));
    // The broken descriptor is no longer watched, so the loop does not spin on it.
    EXPECT_FALSE(event_pending(rec.d->ev, EV_READ | EV_WRITE, nullptr));
}

TEST_F(DispatcherTest, EndOfFileWithoutErrorCallbackStopsWatching)
{
    create(BUFFER_LINE, nullptr, /*with_err=*/false);
    wait_reading();
    close_peer();
    // A socket at end of file stays readable, so continued watching would wake the loop again and
    // again.
    ASSERT_TRUE(pump_until([&] { return !event_pending(rec.d->ev, EV_READ | EV_WRITE, nullptr); }));
}

TEST_F(DispatcherTest, HalfClosedPeerWithoutWantRead)
{
    create(BUFFER_LINE);
    wait_reading();
    rec.d->want_read = FALSE;
    // Unlike a close, this ends only the peer's sending; it can still receive, which the write
    // below depends on.
    shutdown(fds[1], SHUT_WR);
    ASSERT_TRUE(pump_until([&] { return rec.d->half_closed; }));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_FALSE(event_pending(rec.d->ev, EV_READ | EV_WRITE, nullptr));
    // Output can still go out on the open direction.
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "bye\n", 0, FALSE, FALSE));
    drain_peer();
    EXPECT_EQ(peer_in, "bye\n");
}

/* Output */

TEST_F(DispatcherTest, ImmediateWriteIsOnTheWireAtReturnAndReadingResumes)
{
    create(BUFFER_LINE);
    wait_reading();
    // With length 0 the text is measured up to its terminating NUL, as the three bytes at the peer
    // show.
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "OK\n", 0, FALSE, FALSE));
    // The loop is not pumped between the write and these checks, so the bytes, the read event and
    // the empty queue are all the work of the call itself.
    drain_peer();
    EXPECT_EQ(peer_in, "OK\n");
    EXPECT_TRUE(reading());
    EXPECT_EQ(rec.write_calls, 0);
    EXPECT_TRUE(g_queue_is_empty(rec.d->out_buffers));
    send("next\n");
    ASSERT_TRUE(pieces_reach(1));
    EXPECT_EQ(rec.pieces.at(0).bytes, "next");
}

TEST_F(DispatcherTest, ZeroByteWritesAreNotEndOfFile)
{
    create(BUFFER_LINE);
    wait_reading();
    EXPECT_TRUE(kelvor_dispatcher_write(rec.d, "", 0, FALSE, FALSE));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_TRUE(reading());

    // Queued together with real output, an empty buffer just leaves the queue.
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "", 0, TRUE, FALSE));
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "abc", 0, TRUE, FALSE));
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "", 0, TRUE, FALSE));
    // Three buffers, two of them empty, are expected to finish with one write callback, as it
    // reports the drained queue and not each buffer.
    ASSERT_TRUE(pump_until([&] { return rec.write_calls == 1; }));
    drain_peer();
    EXPECT_EQ(peer_in, "abc");
    EXPECT_TRUE(rec.errors.empty());
    ASSERT_TRUE(pump_until([&] { return reading(); }));
}

TEST_F(DispatcherTest, QueuedBuffersDrainInOrderAcrossPartialWrites)
{
    create(BUFFER_LINE);
    wait_reading();
    // Three such buffers make 786432 bytes.
    const size_t sz = 256 * 1024;  // together larger than the socket's buffer
    const std::string a(sz, 'A'), b(sz, 'B'), c(sz, 'C');
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, a.data(), a.size(), TRUE, TRUE));
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, b.data(), b.size(), TRUE, FALSE));
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, c.data(), c.size(), TRUE, TRUE));

    // Without a reader the socket fills: output stays queued and the dispatcher waits for
    // writability instead of reading.
    pump_for(30);
    ASSERT_FALSE(g_queue_is_empty(rec.d->out_buffers));
    // New buffers enter at the head and leave at the tail, so the tail is next to go; pos minus
    // begin is how much of it was already sent.
    auto *oldest = static_cast<kelvor_buffer_t *>(g_queue_peek_tail(rec.d->out_buffers));
    EXPECT_GT(oldest->pos - oldest->data->begin, 0);  // the first buffer went out in part
    EXPECT_FALSE(reading());
    EXPECT_EQ(rec.write_calls, 0);

    ASSERT_TRUE(pump_until([&] {
        // Draining inside the condition makes room in the socket, so each pump can write a further
        // part.
        drain_peer();
        return peer_in.size() == 3 * sz && rec.write_calls > 0;
    }));
    // Compared inside EXPECT_TRUE so that a mismatch does not print hundreds of kilobytes.
    EXPECT_TRUE(peer_in == a + b + c);
    EXPECT_EQ(rec.write_calls, 1);
    EXPECT_EQ(kelvor_dispatcher_queued_bytes(rec.d), 0u);
    ASSERT_TRUE(pump_until([&] { return reading(); }));
}

TEST_F(DispatcherTest, WriteCallbackAskingToEndIsReported)
{
    create(BUFFER_LINE);
    wait_reading();
    rec.write_result = FALSE;
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "x", 0, TRUE, FALSE));
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "y", 0, TRUE, FALSE));
    ASSERT_TRUE(pump_until([&] { return rec.write_calls == 1; }));
    // An immediate write behind queued output is delayed output too.
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "z", 0, TRUE, FALSE));
    // "w" may not overtake "z", so the call sends both. That empties the queue, the write callback
    // runs a second time, and its FALSE becomes the result of the call.
    EXPECT_FALSE(kelvor_dispatcher_write(rec.d, "w", 0, FALSE, FALSE));
    EXPECT_EQ(rec.write_calls, 2);
    drain_peer();
    EXPECT_EQ(peer_in, "xyzw");
}

TEST_F(DispatcherTest, RepliesAreReleasedOnceSent)
{
    create(BUFFER_LINE);
    wait_reading();
    // Warm up, so the pool has whatever it keeps for good.
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "warm\n", 0, FALSE, FALSE));
    send("q\n");
    ASSERT_TRUE(pieces_reach(1));
    drain_peer();
    const gsize pool_before = pool_bytes();

    // A manager polling over one connection: many small replies, written at once.
    std::string expect;
    for (int i = 0; i < 20000; i++) {
        std::string reply = "status " + std::to_string(i) + " ok\n";
        ASSERT_TRUE(kelvor_dispatcher_write(rec.d, reply.c_str(), 0, FALSE, FALSE));
        expect += reply;
        // Regular draining keeps the socket from filling up; replies would otherwise have to queue
        // and could use more of the pool.
        if (i % 64 == 0) {
            drain_peer();
        }
    }
    drain_peer();
    // Skips the 5 bytes of "warm\n".
    EXPECT_EQ(peer_in.substr(5), expect);
    // Equal and not merely close: even one small buffer kept per reply would add up over 20000
    // replies.
    EXPECT_EQ(pool_bytes(), pool_before);
    EXPECT_EQ(kelvor_dispatcher_queued_bytes(rec.d), 0u);

    // Delayed replies, more than one writev can carry, leave in order and are released.
    peer_in.clear();
    expect.clear();
    for (int i = 0; i < 3000; i++) {
        std::string reply = std::to_string(i) + "\n";
        // reply is destroyed at the end of each pass while its output is still queued, so the
        // later comparison also shows that the queue does not depend on the caller's memory.
        ASSERT_TRUE(kelvor_dispatcher_write(rec.d, reply.c_str(), 0, TRUE, FALSE));
        expect += reply;
    }
    EXPECT_GT(kelvor_dispatcher_queued_bytes(rec.d), 0u);
    ASSERT_TRUE(pump_until([&] {
        drain_peer();
        return peer_in.size() == expect.size() || !rec.errors.empty();
    }));
    EXPECT_TRUE(rec.errors.empty());
    EXPECT_EQ(peer_in, expect);
    EXPECT_EQ(kelvor_dispatcher_queued_bytes(rec.d), 0u);
    EXPECT_EQ(pool_bytes(), pool_before);
}

/* Pause, restore, clean-up, file transfer */

TEST_F(DispatcherTest, PauseHoldsInputUntilRestore)
{
    create(BUFFER_LINE);
    wait_reading();
    kelvor_dispatcher_pause(rec.d);
    send("held\n");
    // Longer than delivery would need, so an empty record means that the input was held back.
    pump_for(30);
    EXPECT_TRUE(rec.pieces.empty());

    kelvor_dispatcher_restore(rec.d);
    ASSERT_TRUE(pieces_reach(1));
    EXPECT_EQ(rec.pieces.at(0).bytes, "held");
    EXPECT_EQ(rec.write_calls, 1);  // told once that the restore is complete
    // The flag has to be down again after the callback, so that the completion is not announced
    // twice.
    EXPECT_FALSE(rec.d->is_restored);
}

TEST_F(DispatcherTest, CleanupDropsUndeliveredInputAndQueuedOutput)
{
    create(BUFFER_LINE);
    wait_reading();
    send("partial");
    ASSERT_TRUE(pump_until([&] { return rec.d->in_buf && rec.d->in_buf->data->len == 7; }));
    // The loop does not run between this call and the clean-up, so the text is still queued when
    // it is dropped.
    ASSERT_TRUE(kelvor_dispatcher_write(rec.d, "never sent", 0, TRUE, FALSE));
    kelvor_dispacther_cleanup(rec.d);
    EXPECT_EQ(rec.d->in_buf, nullptr);
    EXPECT_EQ(kelvor_dispatcher_queued_bytes(rec.d), 0u);

    send("line\n");
    ASSERT_TRUE(pieces_reach(1));
    // "partialline" here would mean that the old input had survived.
    EXPECT_EQ(rec.pieces.at(0).bytes, "line");
    drain_peer();
    EXPECT_EQ(peer_in, "");
}

class DispatcherFileTest : public DispatcherTest {
protected:
    int file_fd = -1;
    std::string content;

    void make_file(size_t size)
    {
        char path[] = "/tmp/kelvor-buffer-test-XXXXXX";
        file_fd = mkstemp(path);
        ASSERT_NE(file_fd, -1);
        // The name goes at once while the open descriptor keeps the data, so nothing stays in /tmp
        // even if the test stops early.
        unlink(path);
        for (size_t i = 0; i < size; i++) {
            // A period of 23 does not line up with block sizes: 4096 leaves remainder 2, so a
            // repeated or skipped block shifts the letters and shows up in the comparison.
            content.push_back(static_cast<char>('a' + i % 23));
        }
        // Leaves the descriptor's offset at the end of the file, yet the tests expect the transfer
        // to start at byte 0.
        ASSERT_EQ(write(file_fd, content.data(), content.size()), (ssize_t)content.size());
    }

    void TearDown() override
    {
        // The dispatcher is removed before the file it may still be sending is closed.
        DispatcherTest::TearDown();
        if (file_fd != -1) {
            close(file_fd);
        }
    }
};

TEST_F(DispatcherFileTest, SendsAWholeFile)
{
    // 614400 bytes, meant to need several rounds of writing and draining.
    make_file(600 * 1024);
    create(BUFFER_LINE);
    wait_reading();
    ASSERT_TRUE(kelvor_dispatcher_sendfile(rec.d, file_fd, content.size()));
    ASSERT_TRUE(pump_until([&] {
        drain_peer();
        return peer_in.size() == content.size() && rec.write_calls == 1;
    }));
    EXPECT_TRUE(peer_in == content);
    EXPECT_FALSE(rec.d->in_sendfile);
    ASSERT_TRUE(pump_until([&] { return reading(); }));
}

TEST_F(DispatcherFileTest, FileShorterThanPromisedIsAnError)
{
    make_file(1000);
    create(BUFFER_LINE);
    wait_reading();
    // Promises 1100 bytes of a 1000-byte file. What exists is still sent, and the missing 100
    // bytes surface as an end-of-file error; the return value is ignored because the callback is
    // what is tested.
    kelvor_dispatcher_sendfile(rec.d, file_fd, content.size() + 100);
    ASSERT_TRUE(pump_until([&] { return !rec.errors.empty(); }));
    EXPECT_EQ(rec.errors[0].first, DISPATCHER_ERR_EOF);
    drain_peer();
    EXPECT_EQ(peer_in, content);
}

TEST(DispatcherCreate, RefusesAClosedDescriptorAndIgnoresNullRemoval)
{
    struct event_base *base = event_base_new();
    EXPECT_EQ(kelvor_create_dispatcher(base, -1, BUFFER_LINE, rec_read, nullptr, nullptr,
                                       nullptr, nullptr),
              nullptr);
    kelvor_remove_dispatcher(nullptr);
    event_base_free(base);
}

}  // namespace
