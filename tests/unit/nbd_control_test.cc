// Control socket: the line grammar and the argument checks as tables, then the commands
// through a real line dispatcher over a socket pair (and once through the accept path of a
// listening UNIX socket), with the worker context and storage the commands act on.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <malloc.h>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cfg_testlib.h"
#include "nbd_control.h"
#include "nbd_storage.h"
#include "poll_until.h"
#include "nbd_worker.h"

namespace {

using cfg_testlib::log_capture;

/* Grammar */

struct ParseCase {
    // The text of one line, handed to the parser without a line end.
    std::string line;
    nbd_control_parse_t result;
    // Rows for refused or incomplete lines stop at result and keep the defaults from here on; the
    // loop does not compare them.
    nbd_cmd_t cmd = NBD_CONTROL_CMD_UNKNOWN;
    std::vector<std::string> args = {};
    guint port = 0;
    guint64 value = 0;
    // Tells a number that does not fit from one that just fits: 18446744073709551615 and
    // 18446744073709551616 both give G_MAXUINT64 as the value, but only the second sets this flag.
    bool past_64_bits = false;
};

// Feeds each row straight to the parser, with no socket or context. INCOMPLETE marks a known
// command that ends before its required words are there, BAD a line that no further text could
// have made right or that has something too many.
TEST(NbdControlParse, LinesOfTheGrammar)
{
    const std::vector<ParseCase> cases = {
        {"list_snap", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_LIST_SNAP},
        {"LIST_SNAP", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_LIST_SNAP},
        {"Get_Status", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_GET_STATUS},
        {"mem_stat", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_MEM_STAT},
        {"list_snap ", NBD_CONTROL_PARSE_BAD},
        {" list_snap", NBD_CONTROL_PARSE_BAD},
        {"get_status x", NBD_CONTROL_PARSE_BAD},
        {"", NBD_CONTROL_PARSE_BAD},
        {"hello", NBD_CONTROL_PARSE_BAD},
        {"snaps a", NBD_CONTROL_PARSE_BAD},
        {"list_snapshots", NBD_CONTROL_PARSE_BAD},
        {"list_snap\v", NBD_CONTROL_PARSE_BAD},  // a vertical tab is no white space here
        {"snap a", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SNAP, {"a"}, 0},
        {"snap a 65534", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SNAP, {"a"}, 65534},
        {"snap\ta \t 7", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SNAP, {"a"}, 7},
        {"snap a 65535", NBD_CONTROL_PARSE_BAD},
        {"snap a 99999999999999999999999", NBD_CONTROL_PARSE_BAD},
        {"snap a 12x", NBD_CONTROL_PARSE_BAD},
        {"snap a 12 ", NBD_CONTROL_PARSE_BAD},
        {"snap a b", NBD_CONTROL_PARSE_BAD},
        {"snap a ", NBD_CONTROL_PARSE_INCOMPLETE},
        {"snap", NBD_CONTROL_PARSE_INCOMPLETE},
        {"snap   ", NBD_CONTROL_PARSE_INCOMPLETE},
        {"stop_snap a 5", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_STOP_SNAP, {"a"}, 5},
        {"stop_snap", NBD_CONTROL_PARSE_INCOMPLETE},
        {"stop_snap \t ", NBD_CONTROL_PARSE_INCOMPLETE},
        {"mirror_status /dev/sdb", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_MIRROR_STATUS, {"/dev/sdb"}},
        {"print_debug on", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_PRINT_DEBUG, {"on"}},
        {"set_option memory_limit 100", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SET_OPTION, {"memory_limit"}, 0, 100},
        {"set_option memory_limit \t 100", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SET_OPTION, {"memory_limit"}, 0,
         100},  // white space between the words, as in every command
        {"set_option k 99999999999999999999999", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SET_OPTION, {"k"}, 0,
         G_MAXUINT64, true},
        {"set_option k 18446744073709551616", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SET_OPTION, {"k"}, 0,
         G_MAXUINT64, true},
        {"set_option k 18446744073709551615", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_SET_OPTION, {"k"}, 0,
         G_MAXUINT64},
        {"set_option k 000000000000000000000000018446744073709551615", NBD_CONTROL_PARSE_OK,
         NBD_CONTROL_CMD_SET_OPTION, {"k"}, 0, G_MAXUINT64},
        {"set_option memory_limit", NBD_CONTROL_PARSE_INCOMPLETE},
        {"set_option memory_limit ", NBD_CONTROL_PARSE_INCOMPLETE},
        {"set_option k 1x", NBD_CONTROL_PARSE_BAD},
        {"set_option k 1 ", NBD_CONTROL_PARSE_BAD},
        {"set_option k -1", NBD_CONTROL_PARSE_BAD},
        {"set_option k +1", NBD_CONTROL_PARSE_BAD},
        {"set_option k 12k", NBD_CONTROL_PARSE_BAD},
        {"set_option k 1 2", NBD_CONTROL_PARSE_BAD},
        {"rmirror_cmd STATUS /dev/sdb x", NBD_CONTROL_PARSE_OK, NBD_CONTROL_CMD_RMIRROR_CMD,
         {"STATUS", "/dev/sdb", "x"}},
        {"rmirror_cmd start /dev/sdb", NBD_CONTROL_PARSE_INCOMPLETE},
        {"rmirror_cmd start /dev/sdb ", NBD_CONTROL_PARSE_INCOMPLETE},
        {"rmirror_cmd a b c d", NBD_CONTROL_PARSE_BAD},
        {"rmirror_cmd a b c ", NBD_CONTROL_PARSE_BAD},
        {"rmirror_cmd a b c 5", NBD_CONTROL_PARSE_BAD},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("line \"" + c.line + "\"");
        // Port, value and the flag are compared even for commands that take none of them, so the
        // parser has to fill them in for each accepted line.
        nbd_control_cmd cmd;
        // A wrong result ends the test here, because the checks below follow cmd.info, which has a
        // meaning only after a successful parse.
        ASSERT_EQ(nbd_control_parse_line(c.line.data(), c.line.size(), &cmd), c.result);
        if (c.result != NBD_CONTROL_PARSE_OK) {
            continue;
        }
        EXPECT_EQ(cmd.info->cmd, c.cmd);
        // Must hold before the loop indexes cmd.args by the expected count.
        ASSERT_EQ(cmd.nargs, (gint)c.args.size());
        for (size_t i = 0; i < c.args.size(); i++) {
            EXPECT_EQ(std::string(cmd.args[i].text, cmd.args[i].len), c.args[i]);
        }
        EXPECT_EQ(cmd.port, c.port);
        EXPECT_EQ(cmd.value, c.value);
        EXPECT_EQ(cmd.value_past_64_bits, c.past_64_bits);
    }
}

// Cutting the stored text must not confuse the parser about where the word ends: it still has to
// step over all 200 bytes to find the port 10 behind them.
TEST(NbdControlParse, LongArgumentIsCutTo127Bytes)
{
    log_capture logs;
    std::string name(200, 'n');
    std::string line = "snap " + name + " 10";
    nbd_control_cmd cmd;
    ASSERT_EQ(nbd_control_parse_line(line.data(), line.size(), &cmd), NBD_CONTROL_PARSE_OK);
    // Built from the bare pointer, so this also needs a terminating NUL right after byte 127.
    EXPECT_EQ(std::string(cmd.args[0].text), name.substr(0, 127));
    // The uncut length survives the cut, which is how a later check can tell a whole name from a
    // shortened one.
    EXPECT_EQ(cmd.args[0].full_len, 200u);
    EXPECT_EQ(cmd.port, 10u);
    EXPECT_TRUE(logs.has("name too long: 200, would be stripped to 127 chars")) << logs.all();
}

// Ties the table's order to the enum: row 0 holds the command of value 1, row 1 that of value 2,
// and so on. A command added in the wrong place, or with a miscounted keyword length, fails here.
TEST(NbdControlParse, TableHasEveryCommandOnceAndEndsWithZeroRow)
{
    for (gint i = 0; i < MAX_CMDS - 1; i++) {
        const nbd_cmd_info_t &row = nbd_control_commands[i];
        EXPECT_EQ(row.cmd, static_cast<nbd_cmd_t>(i + 1));
        EXPECT_EQ(row.keylen, (gint)strlen(row.keyw)) << row.keyw;
    }
    // The last of the MAX_CMDS rows is the end mark and carries no command.
    EXPECT_EQ(nbd_control_commands[MAX_CMDS - 1].cmd, NBD_CONTROL_CMD_UNKNOWN);
}

/* Argument checks */

nbd_control_arg make_arg(const std::string &s)
{
    // Value-initialised, so whatever memcpy does not reach stays zero; the copy adds no terminator
    // of its own.
    nbd_control_arg a{};
    // Keeps the uncut size next to the cut one, as the parser does: a path of 5 + 200 bytes gets a
    // full_len of 205 and a smaller len.
    a.full_len = s.size();
    a.len = std::min(s.size(), NBD_CONTROL_MAX_ARG);
    memcpy(a.text, s.data(), a.len);
    return a;
}

// A name may hold dots, but may not be exactly "." or "..", and may hold no slash. The last row
// hides its slash behind a NUL: a check that stopped at the NUL would see just "a" and accept it,
// so the whole length has to be looked at.
TEST(NbdControlChecks, SnapshotNamesStayOneComponent)
{
    log_capture logs;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"daily", true},       {"...", true},       {".hidden", true}, {"a.b", true},
        {"a/b", false},        {"/abs", false},     {".", false},      {"..", false},
        {"../../etc", false},  {"x/", false},       {std::string("a\0/b", 4), false},
    };
    for (const auto &[name, ok] : cases) {
        // The std::string carries its own length, so an embedded NUL reaches the check intact.
        nbd_control_arg a = make_arg(name);
        EXPECT_EQ(nbd_control_check_snapshot_name(&a), ok) << name;
    }
}

// The prefix alone is not enough: something other than slashes must follow "/dev/", and no
// component may be "." or "..", at the end of the path either. "/dev/..." passes because three
// dots are an ordinary name.
TEST(NbdControlChecks, DevicePathsStayBelowDev)
{
    log_capture logs;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/dev/sdb", true},
        {"/dev/disk/by-id/wwn-0x5000", true},
        {"/dev/nbd0", true},
        {"/dev/...", true},
        {"/dev/", false},
        {"/dev//", false},
        {"/dev", false},
        {"dev/sdb", false},
        {"sdb", false},
        {"/devices/sdb", false},
        {"/etc/passwd", false},
        {"/dev/../etc/passwd", false},
        {"/dev/./sdb", false},
        {"/dev/mapper/..", false},
        {std::string("/dev/sdb\0/../x", 14), false},
        {"/dev/" + std::string(200, 'x'), false},  // a cut path would name another file
    };
    for (const auto &[path, ok] : cases) {
        // The row of 200 x's is refused for its length alone; its cut text would look like a
        // well-formed path.
        nbd_control_arg a = make_arg(path);
        EXPECT_EQ(nbd_control_check_device_path(&a), ok) << path;
    }
}

/* Through a dispatcher */

void set_nonblocking(int fd)
{
    // Reads the current flags first, so that the others on the descriptor are kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

bool fd_open(int fd)
{
    // F_GETFD touches no data and fails on a closed descriptor. The answer holds only as long as
    // nothing else has been given the same number.
    return fcntl(fd, F_GETFD) != -1;
}

// Plays both sides in one thread: the session works on one end of a socket pair and the test
// writes and reads on the other. Nothing the test sends is handled until the event loop runs, so a
// test has to go through pump(), ask() or the loop itself before it looks for an effect.
class NbdControlSession : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Writing to a socket whose other end is gone then returns an error; by default the signal
        // would kill the whole test program.
        signal(SIGPIPE, SIG_IGN);

        base_ = event_base_new();
        ctx_.ev_base = base_;
        // Start value that the status replies print as -1 and that later tests compare against.
        ctx_.memory_limit = -1;
        // A string literal behind a cast: it may be neither written to nor freed.
        ctx_.storage_path = const_cast<gchar *>("/srv/disk0");
        ctx_.nbd_port = 10809;
        ctx_.size = 16777216;
        // A store whose directories do not exist: every snapshot that is asked for fails.
        storage_.path = const_cast<gchar *>("/nonexistent/kelvor-control-test");
        storage_.index_path = storage_.path;
        storage_.size = ctx_.size;
        storage_.blocksize = 4096;
        // 16777216 / 4096 = 4096 blocks.
        storage_.nblocks = storage_.size / storage_.blocksize;

        // A zeroed list head is not yet a valid empty list: its tail pointer has to point back at
        // the head before anything can be inserted.
        TAILQ_INIT(&storage_.snapshots);
        TAILQ_INIT(&storage_.rsyncs);
        storage_.resync_hash_batch_size = 16;
        storage_.resync_aio_maxreqs = 100;
        storage_.resync_aio_memlimit = 2097152;
        ctx_.global_storage = &storage_;

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // Both ends have to be non-blocking. With one thread for both sides, a read that waited
        // for the other side would wait for ever.
        set_nonblocking(sv[0]);
        set_nonblocking(sv[1]);
        server_fd_ = sv[0];
        peer_ = sv[1];
        // From here on the session owns server_fd_ and closes it; the fixture only watches the
        // number.
        ASSERT_NE(nbd_control_session_new(&ctx_, server_fd_), nullptr);
    }

    void TearDown() override
    {
        // Tests that closed the peer themselves have set it to -1 and have already waited for the
        // session to go.
        if (peer_ != -1) {
            close_peer_and_wait();
        }
        storage_.snapshots.tqh_first = nullptr;
        // Comes last, because the session's events live on this base until the session has ended.
        event_base_free(base_);
    }

    // Runs the loop until pred holds or the time passes, collecting what the worker sends.
    bool pump(const std::function<bool()> &pred, gint ms = WORK_DEADLINE_MS)
    {
        // Returns whether pred came true in time. A pred that is always false makes this a plain
        // "run the loop for ms milliseconds".
        return poll_until(pred, [&] {
            // One pass over what is ready, without waiting, so that pred and the deadline are
            // looked at again soon.
            event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
            drain();
            // A pause of 200 microseconds keeps the polling from using up a processor.
            g_usleep(200);
        }, ms);
    }

    void drain()
    {
        // After the peer is closed its number must not be read again, though pump() goes on
        // calling this.
        if (peer_ == -1) {
            return;
        }
        char buf[65536];
        for (;;) {
            // Reads until the socket has no more, so a reply that came in several pieces is put
            // together in received_.
            ssize_t r = read(peer_, buf, sizeof(buf));
            if (r > 0) {
                received_.append(buf, r);
                continue;
            }
            // Only a zero-length read is the end of the stream; -1 usually just means that nothing
            // is there yet.
            if (r == 0) {
                peer_eof_ = true;
            }
            return;
        }
    }

    void send(const std::string &bytes)
    {
        // The bytes have to go out in one write, so they must fit into the socket's buffer. A
        // failure here marks the test as failed but returns only from this method.
        ASSERT_EQ(write(peer_, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }

    // Sends bytes and returns the reply made of `lines` lines.
    std::string ask(const std::string &bytes, size_t lines = 1)
    {
        // Drops whatever an earlier step left, so that the result holds only what came after this
        // call.
        received_.clear();
        send(bytes);
        // Counts line ends, so a reply of several lines needs its number given: mem_stat takes 3.
        // After a timeout the part that did arrive is returned, and the caller's comparison shows
        // it.
        pump([&] { return e2e_count(received_, "\r\n") >= lines; });
        std::string r = received_;
        received_.clear();
        return r;
    }

    static size_t e2e_count(const std::string &s, const std::string &needle)
    {
        size_t n = 0;
        // Goes on behind each match, so matches do not overlap.
        for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + needle.size())) {
            n++;
        }
        return n;
    }

    // The worker closes its end (and frees the session) once it sees the end of file.
    void close_peer_and_wait()
    {
        close(peer_);
        // Set before the loop runs, since pump() would otherwise drain a closed descriptor.
        peer_ = -1;
        // The session's closing of its descriptor is the only sign from outside that it has ended.
        EXPECT_TRUE(pump([&] { return !fd_open(server_fd_); }));
    }

    log_capture logs_;
    struct event_base *base_ = nullptr;
    struct kelvor_nbd_ctx ctx_ = {};
    struct nbd_storage storage_ = {};
    // Number of the session's end, kept to see when it is closed.
    int server_fd_ = -1;
    int peer_ = -1;
    // Bytes from the worker that no test step has consumed yet.
    std::string received_;
    bool peer_eof_ = false;
};

// The three final lines a command can end with here: not understood, understood but not carried
// out, and done.
const std::string BAD = "BAD COMMAND\r\n";
const std::string FAIL = "FAIL\r\n";
const std::string OK = "OK\r\n";

// Separates the two kinds of refusal: a line outside the grammar gets BAD COMMAND, while a
// well-formed one with a forbidden name or a failing store gets FAIL.
TEST_F(NbdControlSession, SnapshotCommandsAreChecked)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        // Accepted and carried out: the store cannot hold a snapshot.
        {"snap good\n", FAIL},
        {"snap good 65534\r\n", FAIL},
        {"SNAP " + std::string(200, 's') + "\n", FAIL},
        {"snap a/b\n", FAIL},
        {"snap ..\n", FAIL},
        {"snap .\n", FAIL},
        {"snap good 65535\n", BAD},
        {"snap good 1x\n", BAD},
        {"snap\n", BAD},
        {"stop_snap good 3\n", FAIL},  // no such snapshot is open
        {"stop_snap\n", BAD},
        {"stop_snap   \n", BAD},
        {"list_snap\n", OK},
        {"LIST_SNAP\r\n", OK},
        {"list_snap \n", BAD},
        {" list_snap\n", BAD},
        {"\n", BAD},
        {"\r\n", BAD},
        {"hello world\n", BAD},
        {std::string("mem_stat\0", 9) + "\n", BAD},
    };
    // All rows share one connection, so this also shows that a refused line neither ends the
    // session nor disturbs the next one.
    for (const auto &[line, reply] : cases) {
        EXPECT_EQ(ask(line), reply) << "line \"" << line << "\"";
    }
    EXPECT_TRUE(logs_.has("CONTROL_SOCKET: bad data, returning bad command"));
}

// Mirror commands check their device argument before the engine sees it; the engine then
// answers for devices that do not exist or have no job (no real device is named here: a
// start would write onto it).
TEST_F(NbdControlSession, MirrorCommandsCheckTheirDeviceThenAskTheEngine)
{
    // Lies below /dev and so passes the path check, which lets the request get as far as the
    // engine.
    const std::string missing = "/dev/kelvor-test-no-such-device";
    // Subcommands count in upper or lower case but only as whole words: STATUS is known, stat is
    // not.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mirror_start " + missing + "\n", FAIL},
        {"mirror_status " + missing + "\n", FAIL},
        {"mirror_break " + missing + "\n", FAIL},
        {"mirror_check " + missing + " 7\n", FAIL},
        {"mirror_start /etc/passwd\n", FAIL},
        {"mirror_status /dev/../etc/shadow\n", FAIL},
        {"mirror_break sdb\n", FAIL},
        {"rmirror_cmd STATUS " + missing + " x\n", FAIL},
        {"rmirror_cmd startnow " + missing + " trim\n", FAIL},
        {"rmirror_cmd BREAK " + missing + " x\n", FAIL},
        {"rmirror_cmd check " + missing + " x\n", FAIL},
        {"rmirror_cmd start /dev/../root/disk trim\n", FAIL},
        {"rmirror_cmd stat /dev/sdb x\n", BAD},
        {"rmirror_cmd start /dev/sdb\n", BAD},
        {"rmirror_cmd start /dev/sdb x y\n", BAD},
    };
    for (const auto &[line, reply] : cases) {
        EXPECT_EQ(ask(line), reply) << "line \"" << line << "\"";
    }
    // The reply is FAIL whether the path check or the engine refused. These messages name the
    // missing device and so show that its requests did reach the engine.
    EXPECT_TRUE(logs_.has("Invalid resync device '" + missing + "'!"));
    EXPECT_TRUE(logs_.has("Resync for device '" + missing + "' not found!"));
    EXPECT_TRUE(logs_.has("Remote check for device '" + missing + "' not implemented yet!"));
    EXPECT_FALSE(logs_.has("/etc/passwd' not found"));
    EXPECT_TRUE(logs_.has("CONTROL_SOCKET: BAD COMMAND, returning"));
}

TEST_F(NbdControlSession, MemStatAndGetStatus)
{
    // Set directly, so the reply can be compared as exact text.
    ctx_.memory_used.bytes = 4096;
    EXPECT_EQ(ask("mem_stat\n", 3), "memory used: 4096\r\nmemory limit: -1\r\nOK\r\n");

    // The counters get different values, so that two fields swapped in the reply would be noticed.
    ctx_.read_ops = 3;
    ctx_.write_ops = 4;
    ctx_.memory_used.bytes = 7;
    ctx_.snap_limit = 1048576;
    storage_.req_inflight = 2;
    storage_.zero_data_skip = TRUE;
    storage_.async_writes_on_resync = TRUE;
    std::string status = ask("get_status\r\n");
    // The worker context lives in the test process itself, so npid is this process and pid its
    // parent. The start time and the date differ from run to run and are checked by form only.
    std::regex form("pid=" + std::to_string(getppid()) + " npid=" + std::to_string(getpid()) +
                    " port=10809 reads=3 writes=4 req_inflight=2 mem_used=7 mem_limit=-1 "
                    "snap_limit=1048576 size=16777216 stime=[0-9]{16,} path=\"/srv/disk0\" "
                    "date=\"[0-9]{2}_[A-Z][a-z]{2}_[0-9]{4}_[0-9]{2}:[0-9]{2}:[0-9]{2}_[-+][0-9]{4}\" "
                    "zds=1 chrs=0 awr=1 waio=0 mxr=100 mxm=2097152 rhbs=16 snapshots= snapcount=0\r\n");
    // Matches the whole reply, so an added, missing or reordered field fails as well.
    EXPECT_TRUE(std::regex_match(status, form)) << status;
}

// One set_option line with the reply, the state it must leave behind, and a log message that is
// looked for only if given.
struct OptionCase {
    std::string line;
    std::string reply;
    std::function<bool(const kelvor_nbd_ctx &, const nbd_storage &)> effect;
    std::string log = "";
};

// The rows run in order on one context and build on each other: 65 is refused as a batch size, and
// the 64 of the row before must still be there. Moving a row can therefore break those after it.
TEST_F(NbdControlSession, SetOptionKeysAndRanges)
{
    using C = const kelvor_nbd_ctx &;
    using S = const nbd_storage &;
    // The reply alone does not show whether a value was taken: hash_bat_size 0 is answered OK
    // though it only logs an error, while snap_limit 1000 gets FAIL. For memory_limit, 2^63 - 1
    // and 2^64 both end at 2^47 = 140737488355328, but 2^64 - 1 sets -1.
    const std::vector<OptionCase> cases = {
        {"resync_hash 1", OK, [](C, S s) { return s.compute_hash_on_resync == TRUE; }, "Setting option resync_hash = 1"},
        {"resync_hash 0", OK, [](C, S s) { return s.compute_hash_on_resync == FALSE; }},
        {"memory_limit 1000", OK, [](C c, S) { return c.memory_limit == 1000; }},
        // The admission's sums stay far from overflowing: more than a worker holds is its most.
        {"memory_limit 9223372036854775807", OK,
         [](C c, S) { return c.memory_limit == G_GINT64_CONSTANT(1) << 47; },
         "Setting option memory_limit = 140737488355328 (9223372036854775807 asked for: more than "
         "a worker can hold)"},
        {"memory_limit 140737488355328", OK,
         [](C c, S) { return c.memory_limit == G_GINT64_CONSTANT(1) << 47; },
         "Setting option memory_limit = 140737488355328"},
        // No 64-bit word at all: more than any, not a negative one.
        {"memory_limit 18446744073709551616", OK,
         [](C c, S) { return c.memory_limit == G_GINT64_CONSTANT(1) << 47; },
         "Setting option memory_limit = 140737488355328 (a number past 64 bits asked for: more "
         "than a worker can hold)"},
        {"memory_limit 99999999999999999999999999999", OK,
         [](C c, S) { return c.memory_limit == G_GINT64_CONSTANT(1) << 47; }},
        // A bad command changes nothing: the limit the row before set.
        {"memory_limit -1", BAD, [](C c, S) { return c.memory_limit == G_GINT64_CONSTANT(1) << 47; }},
        {"memory_limit +5", BAD, [](C c, S) { return c.memory_limit == G_GINT64_CONSTANT(1) << 47; }},
        {"memory_limit 18446744073709551615", OK, [](C c, S) { return c.memory_limit == -1; },
         "Setting option memory_limit = -1"},
        {"hash_bat_size 0", OK, [](C, S s) { return s.resync_hash_batch_size == 16; },
         "Setting option hash_bat_size : ERROR invalid value 0 (must be 1...64)"},
        {"hash_bat_size 64", OK, [](C, S s) { return s.resync_hash_batch_size == 64; }},
        {"hash_bat_size 65", OK, [](C, S s) { return s.resync_hash_batch_size == 64; }},
        {"hash_bat_size 1", OK, [](C, S s) { return s.resync_hash_batch_size == 1; }},
        {"rsync_aio_maxreqs 1", OK, [](C, S s) { return s.resync_aio_maxreqs == 100; },
         "Setting option rsync_aio_maxreqs : ERROR invalid value 1 (must be 2...64K)"},
        {"rsync_aio_maxreqs 2", OK, [](C, S s) { return s.resync_aio_maxreqs == 2; }},
        {"rsync_aio_maxreqs 65536", OK, [](C, S s) { return s.resync_aio_maxreqs == 65536; }},
        {"rsync_aio_maxreqs 65537", OK, [](C, S s) { return s.resync_aio_maxreqs == 65536; }},
        {"rsync_aio_maxmem 1048575", OK, [](C, S s) { return s.resync_aio_memlimit == 2097152; },
         "Setting option rsync_aio_maxmem : ERROR invalid value 1048575 (must be 1048576 (1MByte)...1GByte)"},
        {"rsync_aio_maxmem 1048576", OK, [](C, S s) { return s.resync_aio_memlimit == 1048576; }},
        {"rsync_aio_maxmem 1073741824", OK, [](C, S s) { return s.resync_aio_memlimit == 1073741824; }},
        {"rsync_aio_maxmem 1073741825", OK, [](C, S s) { return s.resync_aio_memlimit == 1073741824; }},
        {"rsync_async_writes 5", OK, [](C, S s) { return s.async_writes_on_resync == TRUE; }},
        {"rsync_async_writes 0", OK, [](C, S s) { return s.async_writes_on_resync == FALSE; }},
        {"rsync_aio_wait 1", OK, [](C, S s) { return s.resync_wait_on_aio == TRUE; }},
        {"zero_data_skip 1", OK, [](C, S s) { return s.zero_data_skip == TRUE; }},
        {"zero_data_skip 0", OK, [](C, S s) { return s.zero_data_skip == FALSE; }},
        {"snap_limit 1000", FAIL, [](C c, S s) { return c.snap_limit == 0 && s.snap_limit == 0; },
         "Invalid value for option snap_limit = 1000"},
        {"snap_limit 1048576", OK, [](C c, S s) { return c.snap_limit == 1048576 && s.snap_limit == 1048576; }},
        {"snap_limit 0", OK, [](C c, S s) { return c.snap_limit == 0 && s.snap_limit == 0; }},
        {"Memory_limit 5", FAIL, [](C c, S) { return c.memory_limit == -1; }, "Unknown option \"Memory_limit\" - Ignored."},
        {"bogus 1", FAIL, [](C, S) { return true; }},
        {"freeze_ctlsock 0", OK, [](C, S) { return true; },
         "Control Socket will freeze for 0 seconds! [DEBUG option enabled]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("set_option " + c.line);
        // Without this, a message from an earlier row could satisfy the check of this one.
        logs_.clear();
        EXPECT_EQ(ask("set_option " + c.line + "\n"), c.reply);
        // Looked at for refused lines too, where it proves that the old value stayed.
        EXPECT_TRUE(c.effect(ctx_, storage_));
        if (!c.log.empty()) {
            EXPECT_TRUE(logs_.has(c.log)) << logs_.all();
        }
    }
}

TEST_F(NbdControlSession, ZeroDataSkipRefusedWhileSnapshotsAreOpen)
{
    // Only the list head's emptiness is looked at; a non-NULL first entry stands for one
    // open snapshot.
    static char fake_snapshot[64];
    // The entry is raw bytes, so the code under test may compare this pointer but not follow it.
    // TearDown() clears it again.
    storage_.snapshots.tqh_first = reinterpret_cast<struct nbd_snapshot *>(fake_snapshot);
    EXPECT_EQ(ask("set_option zero_data_skip 1\n"), FAIL);
    EXPECT_FALSE(storage_.zero_data_skip);
    EXPECT_TRUE(logs_.has("Snapshots exist, cannot set option zero_data_skip = 1"));
    // Only switching the option on is refused; switching it off works with snapshots open.
    EXPECT_EQ(ask("set_option zero_data_skip 0\n"), OK);
}

TEST_F(NbdControlSession, FreezeHoldsTheReplyForItsSeconds)
{
    // Taken before the line is sent, so the span includes the whole freeze. The monotonic clock
    // does not jump when the system time is set.
    gint64 start = g_get_monotonic_time();
    EXPECT_EQ(ask("set_option freeze_ctlsock 1\n"), OK);
    // Only a lower bound, since a busy machine may take any amount longer.
    EXPECT_GE(g_get_monotonic_time() - start, G_USEC_PER_SEC);
}

TEST_F(NbdControlSession, PrintDebugTogglesAndRestoresTheLevel)
{
    // A level other than debug to start from, so that "off" has to bring back what was set before.
    logs_.settings().log_level = G_LOG_LEVEL_WARNING;
    EXPECT_EQ(ask("print_debug on\n"), OK);
    EXPECT_EQ(logs_.settings().log_level, G_LOG_LEVEL_DEBUG);
    EXPECT_EQ(ask("print_debug off\n"), OK);
    EXPECT_EQ(logs_.settings().log_level, G_LOG_LEVEL_WARNING);
}

// Line ends, not writes, must decide where a command begins and ends, however the bytes are split
// or joined on the way.
TEST_F(NbdControlSession, SplitAndCoalescedLines)
{
    received_.clear();
    // Half a word without a line end must bring no reply at all, not even BAD COMMAND.
    send("mem_");
    pump([] { return false; }, 200);  // runs the loop for the whole while
    EXPECT_EQ(received_, "");
    // Splits the CR from its LF; the CR must not count as a line end by itself or become part of
    // the command.
    send("stat\r");
    // One write that ends the first command, holds a whole second one and begins a third.
    send("\nlist_snap\nget_st");
    // Three lines for mem_stat and one for list_snap; the started third command adds none.
    ASSERT_TRUE(pump([&] { return e2e_count(received_, "\r\n") >= 4; }));
    EXPECT_EQ(received_, "memory used: 0\r\nmemory limit: -1\r\nOK\r\n" + OK);
    received_.clear();
    // Completes the kept "get_st" to "get_status x", which is refused for its extra word; the next
    // line in the same write still works.
    EXPECT_EQ(ask("atus x\nset_option memory_limit 9\n", 2), BAD + OK);
    EXPECT_EQ(ctx_.memory_limit, 9);

    // One byte per write.
    received_.clear();
    for (char ch : std::string("set_option snap_limit 1048576\n")) {
        send(std::string(1, ch));
        // A pass after each byte lets the worker read it alone; without it the bytes would gather
        // in the socket and arrive as one piece.
        event_base_loop(base_, EVLOOP_ONCE | EVLOOP_NONBLOCK);
    }
    ASSERT_TRUE(pump([&] { return received_ == OK; }));
    EXPECT_EQ(ctx_.snap_limit, 1048576u);
}

TEST_F(NbdControlSession, LineLimitAndOverflow)
{
    // 8191 bytes and the line end make 8192, the longest line that still gets an answer.
    EXPECT_EQ(ask(std::string(8191, 'a') + "\n"), BAD);
    // 8192 bytes without a line end fill the buffer; the next byte ends the connection.
    send(std::string(8192, 'a'));
    // Time for the worker to take in the full buffer, which by itself must not end the connection.
    pump([] { return false; }, 100);
    EXPECT_TRUE(fd_open(server_fd_));
    send("a");
    EXPECT_TRUE(pump([&] { return !fd_open(server_fd_); }));
    // Picks up the end of file in case the last pass of pump() had not read it yet.
    drain();
    EXPECT_TRUE(peer_eof_);
    close(peer_);
    // Tells TearDown() that there is no peer left to close.
    peer_ = -1;
}

TEST_F(NbdControlSession, ManyCommandsOnOneConnectionKeepMemoryFlat)
{
    // One round is two commands. The 38 bytes of mem_stat are 16 for "memory used: 0", 18 for
    // "memory limit: -1" and 4 for "OK", each with its line end, so memory_used has to be back at
    // 0 every time.
    auto round = [&](int n) {
        for (int i = 0; i < n; i++) {
            ASSERT_EQ(ask("get_status\n").substr(0, 4), "pid=");
            ASSERT_EQ(ask("mem_stat\n", 3).size(), 38u);
        }
    };
    // Debug lines would pile up in the capture: log at the configured level only.
    logs_.settings().log_level = G_LOG_LEVEL_WARNING;
    // Warms up first, so that buffers and pools that grow once and are then reused are already
    // counted in the figures taken next.
    round(200);
    struct mallinfo2 before = mallinfo2();
    memory_pool_stat_t pools_before;
    memory_pool_stat(&pools_before);
    // 6000 commands against an allowance of 65536 bytes: a leak of as little as 11 bytes per
    // command, 66000 in all, would go over it.
    round(3000);
    struct mallinfo2 after = mallinfo2();
    memory_pool_stat_t pools_after;
    memory_pool_stat(&pools_after);
    // Each of these rounds sends over 1.3 MB of replies; none of it may stay behind.
    EXPECT_LT(after.uordblks, before.uordblks + 65536);
    // No allowance for the pools: once warmed up, they must not need a single further chunk.
    EXPECT_EQ(pools_after.chunks_allocated, pools_before.chunks_allocated);
}

TEST_F(NbdControlSession, PeerGoneMidReplyEndsOnlyThatConnection)
{
    // Small buffers on both ends limit how many reply bytes can be under way between worker and
    // peer.
    int small = 4096;
    setsockopt(server_fd_, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    std::string many;
    for (int i = 0; i < 400; i++) {
        many += "get_status\n";
    }
    // 400 commands of 11 bytes are 4400 bytes, sent in one write.
    send(many);
    // Run until the worker's replies back up in its queue, then vanish.
    pump([] { return false; }, 200);
    close(peer_);
    peer_ = -1;
    // The worker has to notice by itself that the peer is gone and close its end; the test process
    // has to survive it.
    EXPECT_TRUE(pump([&] { return !fd_open(server_fd_); }));
}

/* The accept path */

class NbdControlAccept : public NbdControlSession {
  protected:
    void SetUp() override
    {
        // Goes first because the listener needs ctx_ and base_. It also opens the socket-pair
        // session, which stays there beside the accepted connections.
        NbdControlSession::SetUp();
        // An array and not a pointer to a literal, since mkdtemp writes the real name into it.
        char tmpl[] = "/tmp/kelvor-ctl-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/control.sock";
        listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        struct sockaddr_un su = {};
        su.sun_family = AF_UNIX;
        // The path is 35 characters long and fits sun_path with its terminator.
        strcpy(su.sun_path, path_.c_str());
        ASSERT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&su), sizeof(su)), 0);
        ASSERT_EQ(listen(listen_fd_, 16), 0);
        // mkdtemp makes the directory for its owner only. Opening it and the socket to everyone
        // lets another user connect at all, so that a refusal comes from the accept code and not
        // from file permissions.
        chmod(dir_.c_str(), 0755);
        chmod(path_.c_str(), 0777);
        worker_.ctx = &ctx_;
        // EV_PERSIST keeps the event armed after the first connection; without it later clients
        // would never be accepted.
        event_set(&accept_ev_, listen_fd_, EV_READ | EV_PERSIST, nbd_accept_control_socket, &worker_);
        // The base has to be set after event_set, which fills in the event, and before event_add,
        // which registers it.
        event_base_set(base_, &accept_ev_);
        event_add(&accept_ev_, nullptr);
    }
    void TearDown() override
    {
        for (int fd : clients_) {
            close(fd);
        }
        // Gives the worker time to see the closed clients and end their sessions while the event
        // base still exists.
        pump([] { return false; }, 100);
        // Taken off the base before its descriptor is closed, so the loop never watches a dead
        // one.
        event_del(&accept_ev_);
        close(listen_fd_);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        // Last, because it frees the event base the steps above still use.
        NbdControlSession::TearDown();
    }

    int connect_client()
    {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un su = {};
        su.sun_family = AF_UNIX;
        strcpy(su.sun_path, path_.c_str());
        // Needs no pass of the loop: the kernel completes the connection into the listen queue
        // before the worker accepts it.
        if (connect(fd, reinterpret_cast<sockaddr *>(&su), sizeof(su)) != 0) {
            close(fd);
            return -1;
        }
        set_nonblocking(fd);
        // TearDown() closes each descriptor in this list, so a test must not close one itself.
        clients_.push_back(fd);
        return fd;
    }

    std::string reply_on(int fd, const std::string &line)
    {
        EXPECT_EQ(write(fd, line.data(), line.size()), (ssize_t)line.size());
        std::string got;
        // Reads inside the predicate, because pump() itself collects only what arrives on peer_.
        pump([&] {
            char buf[4096];
            ssize_t r = read(fd, buf, sizeof(buf));
            if (r > 0) {
                got.append(buf, r);
            }
            // Stops as soon as the text ends with a line end, so it suits replies of one line.
            return got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") == 0;
        });
        return got;
    }

    std::string dir_, path_;
    int listen_fd_ = -1;
    struct event accept_ev_ = {};
    kelvor_worker worker_ = {};
    std::vector<int> clients_;
};

// Takes turns between two clients, so both sessions are alive at once and each reply must come
// back on the connection that asked.
TEST_F(NbdControlAccept, SeveralConnectionsAreServedIndependently)
{
    int a = connect_client();
    int b = connect_client();
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(reply_on(a, "set_option memory_limit 77\n"), OK);
    EXPECT_EQ(reply_on(b, "list_snap\n"), OK);
    EXPECT_EQ(reply_on(a, "set_option bogus 1\n"), FAIL);
    // Connections share one context: the value set through a stays after the commands on b and the
    // failed one on a.
    EXPECT_EQ(ctx_.memory_limit, 77);
}

TEST_F(NbdControlAccept, OtherUsersAreRefused)
{
    // Only root may change to another user, which the child process has to do.
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to connect as another user";
    }
    pid_t child = fork();
    if (child == 0) {
        // The group goes first; once the user is no longer root, setgid would not be allowed.
        if (setgid(65534) != 0 || setuid(65534) != 0) {
            // _exit leaves without running the test program's exit handlers in the child. Its
            // codes are 2 for no change of user, 3 for no connection, 1 for a reply received and 0
            // for none.
            _exit(2);
        }
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un su = {};
        su.sun_family = AF_UNIX;
        strcpy(su.sun_path, path_.c_str());
        if (connect(fd, reinterpret_cast<sockaddr *>(&su), sizeof(su)) != 0) {
            _exit(3);
        }
        (void)!write(fd, "set_option memory_limit 5\n", 26);
        char buf[64];
        // Blocks until the worker in the parent answers or closes. End of file and an error both
        // count as refused.
        ssize_t r = read(fd, buf, sizeof(buf));
        _exit(r > 0 ? 1 : 0);
    }
    int status = -1;
    // WNOHANG is needed because the parent is also the worker: waiting in waitpid would stop the
    // loop, and the child would wait for a worker that never runs.
    ASSERT_TRUE(pump([&] { return waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The child did write a valid command, so an unchanged limit shows that it was not carried
    // out.
    EXPECT_EQ(ctx_.memory_limit, -1);
    EXPECT_TRUE(logs_.has("CONTROL_SOCKET: refused connection of uid 65534"));
}

}  // namespace
