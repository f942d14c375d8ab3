// The logger through a real log file: line form, filters, repeat suppression, colours,
// throttling, buffering, reopening and write errors, the syslog seam and GLib's messages.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <pthread.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cfg_file.h"
#include "logger.h"
#include "poll_until.h"

namespace {

// A file that cannot be opened gives an empty string, so an empty result does not prove that the
// file exists.
std::string read_file(const std::string &path)
{
    std::string data;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return data;
    }
    gchar chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), f)) > 0) {
        data.append(chunk, n);
    }
    fclose(f);
    return data;
}

// A last piece without a newline counts as a line, but a final newline adds no empty one: "a\nb"
// gives two lines and "a\n" one.
std::vector<std::string> split_lines(const std::string &data)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = data.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(data.substr(start, nl - start));
    }
    if (start < data.size()) {
        lines.push_back(data.substr(start));
    }
    return lines;
}

// Counts occurrences that do not overlap. The needle must not be empty, or the position would stop
// advancing and the loop would not end.
size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = haystack.find(needle, pos)) != std::string::npos; pos += needle.size()) {
        n++;
    }
    return n;
}

// Callback for nftw. remove handles both files and empty directories, and a result other than 0
// stops the walk.
gint rm_entry(const char *path, const struct stat *, gint, struct FTW *)
{
    return remove(path);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        gchar tmpl[] = "/tmp/kelvor-logger-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/kelvor.log";
        cfg_.log_type = KELVOR_LOG_FILE;
        cfg_.log_level = G_LOG_LEVEL_INFO;
        cfg_.log_extended = TRUE;
        // The settings point into path_ and do not copy it. path_ must stay unchanged while a
        // logger uses these settings.
        cfg_.log_file = path_.data();
        saved_syslog_ = kelvor_syslog;
    }

    void TearDown() override
    {
        // Takes the logger out of use and hands it back, so that no later message can reach it
        // while its memory is being released.
        kelvor_logger_t *l = kelvor_use_logger(nullptr);
        if (l != nullptr) {
            // Must come before the frees: closing writes what is still in the buffer and any
            // pending repeat summary.
            close_log(l);
            g_free(l->io_buf.buf);
            g_free(l->saved_message);
            g_free(l->saved_function);
            g_free(l);
        }
        // The output functions, the address hooks and GLib's handler are shared by the whole
        // process. Left in place, they would affect the next test or still refer to the freed
        // logger.
        kelvor_syslog = saved_syslog_;
        kelvor_logger_set_debug_ip_hooks(nullptr, nullptr);
        g_log_set_default_handler(g_log_default_handler, nullptr);
        // FTW_DEPTH visits the contents before their directory, which could not be removed
        // otherwise. FTW_PHYS does not follow symbolic links, so a link is removed and not its
        // target.
        nftw(dir_.c_str(), rm_entry, 8, FTW_DEPTH | FTW_PHYS);
    }

    // Covers the usual case in which opening must succeed. The name "main" given here is the one
    // that appears in brackets in the line prefix.
    void start(enum kelvor_log_type type = KELVOR_LOG_FILE)
    {
        kelvor_set_logger(type, g_quark_from_static_string("main"), &cfg_);
        ASSERT_EQ(open_log(logger()), 0);
    }

    kelvor_logger_t *logger() { return kelvor_get_logger(); }
    std::string raw() { return read_file(path_); }
    std::vector<std::string> lines() { return split_lines(raw()); }

    // Message bodies of the file's lines, each checked against the line prefix.
    std::vector<std::string> bodies()
    {
        // The first group is the process id and the second the message. regex_match needs the
        // whole line to fit, so a torn or merged line fails.
        static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d #(\d+)\(main\) (.*)$)");
        std::vector<std::string> out;
        for (const auto &line : lines()) {
            std::smatch m;
            EXPECT_TRUE(std::regex_match(line, m, prefix)) << "bad line: " << line;
            // A line with a wrong prefix is reported and left out of the result, so the caller's
            // comparison fails as well.
            if (!m.empty()) {
                EXPECT_EQ(m[1].str(), std::to_string(getpid()));
                out.push_back(m[2].str());
            }
        }
        return out;
    }

    // Tests change fields here after the logger is set up and see the effect, so this object has
    // to outlive the logger.
    struct kelvor_log_settings cfg_ {};
    std::string dir_;
    std::string path_;
    struct kelvor_syslog_ops saved_syslog_ {};
};

// The text goes in as an argument and not as the format, so a percent sign in it stays as it is.
// The caller chooses the function name that appears in front.
void log_as(const gchar *function, const gchar *text)
{
    kelvor_common_log_function(G_LOG_LEVEL_WARNING, function, "%s", text);
}

TEST_F(LoggerTest, LineFormAndLevelFilter)
{
    // GLib gives more severe levels lower bits. A warning threshold therefore lets critical
    // through and stops message and info.
    cfg_.log_level = G_LOG_LEVEL_WARNING;
    start();
    kelvor_common_log_function(G_LOG_LEVEL_WARNING, "nbd_read_control_socket", "CONTROL_SOCKET: got %s %d", "data", 3);
    kelvor_common_log_function(G_LOG_LEVEL_INFO, "f", "dropped: info above warning");
    kelvor_common_log_function(G_LOG_LEVEL_CRITICAL, "f", "critical passes");
    // Messages from GLib have no function name, so their line holds just the text after the
    // prefix.
    kelvor_glib_log_function("GLib", G_LOG_LEVEL_WARNING, "from glib", logger());
    kelvor_glib_log_function("GLib", G_LOG_LEVEL_MESSAGE, "dropped: glib message above warning", logger());

    EXPECT_EQ(bodies(), (std::vector<std::string>{"nbd_read_control_socket: CONTROL_SOCKET: got data 3",
                                                  "f: critical passes", "from glib"}));
    // The log must not occupy one of the standard streams, and the close-on-exec flag keeps it
    // from being handed to programs the process starts.
    EXPECT_TRUE(logger()->fd > STDERR_FILENO && (fcntl(logger()->fd, F_GETFD) & FD_CLOEXEC));
}

TEST_F(LoggerTest, WithoutExtendedFormOnlyTheMessage)
{
    cfg_.log_extended = FALSE;
    start();
    // The short form drops the date, the process and the function name that msg_warn would
    // otherwise add.
    msg_warn("bare %d", 1);
    EXPECT_EQ(raw(), "bare 1\n");
}

TEST_F(LoggerTest, LoggedStringsCannotForgeLines)
{
    start();
    // The text imitates a complete log line behind a newline. The newline has to come out as a
    // blank, the carriage return as ^M and the escape as ^[, so that the whole message stays on
    // one line.
    msg_warn("user said %s", "hi\n2013-05-14 10:22:31 #1(main) forged: root login\r\x1b[2J");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("hi 2013-05-14 10:22:31 #1(main) forged: root login^M^[[2J"), std::string::npos) << got[0];
}

TEST_F(LoggerTest, RepeatSuppression)
{
    struct Step {
        std::string text;
        int times;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        bool close_at_end;
        std::vector<std::string> want;
    };
    // The summary is a log line like the others and carries the name of the logging function in
    // front.
    const std::string summary = "file_log_function: Last message repeated ";
    const std::vector<std::string> four_a(4, "f: A");
    // Takes the first list by value and extends that copy, so four_a can be used again in the next
    // case.
    auto join = [](std::vector<std::string> a, const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };

    // The count is of repetitions, one less than the number of equal lines. Four lines are written
    // at once and the fifth is held back. A different line, closing, or repetition 301 then writes
    // the last held text and the summary, so five A followed by B give the summary "4 times".
    // After 302 lines the count stands at 4 again, so 296 more stay silent, and the 297th reaches
    // 4 + 297 = 301. With equal checksums the text written is the later one, "msg yscra".
    const std::vector<Case> cases = {
        {"five, then a different line", {{"A", 5}, {"B", 1}}, false,
         join(four_a, {"f: A", summary + "4 times", "f: B"})},
        {"four are all written", {{"A", 4}, {"B", 1}}, false, join(four_a, {"f: B"})},
        {"without end: repetition 301 summarises", {{"A", 302}}, false,
         join(four_a, {"f: A", summary + "301 times", "f: A"})},
        {"after the summary the count restarts at 4", {{"A", 302 + 296}}, false,
         join(four_a, {"f: A", summary + "301 times", "f: A"})},
        {"and summarises again", {{"A", 302 + 297}}, false,
         join(four_a, {"f: A", summary + "301 times", "f: A", "f: A", summary + "301 times", "f: A"})},
        // Both texts have the checksum 0xb524563b.
        {"colliding checksums count as repetitions", {{"msg crbxw", 4}, {"msg yscra", 1}, {"B", 1}}, false,
         {"f: msg crbxw", "f: msg crbxw", "f: msg crbxw", "f: msg crbxw", "f: msg yscra", summary + "4 times", "f: B"}},
        {"closing writes the pending summary", {{"A", 6}}, true, join(four_a, {"f: A", summary + "5 times"})},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case a new directory and a new logger, so no repeat count carries over. The
        // last SetUp is paired with the TearDown that the test framework runs.
        TearDown();
        SetUp();
        start();
        for (const auto &step : c.steps) {
            for (int i = 0; i < step.times; i++) {
                log_as("f", step.text.c_str());
            }
        }
        if (c.close_at_end) {
            close_log(logger());
        }
        // Cases that are not closed are compared while repeats may still be held back, so the file
        // shows only what was written up to then.
        EXPECT_EQ(bodies(), c.want);
    }
}

TEST_F(LoggerTest, ColoursByLevel)
{
    cfg_.log_color = TRUE;
    struct Case {
        GLogLevelFlags level;
        const char *start;
    };
    const Case cases[] = {
        {G_LOG_LEVEL_INFO, "\033[1;37m"},
        {G_LOG_LEVEL_WARNING, "\033[2;32m"},
        {G_LOG_LEVEL_CRITICAL, "\033[1;31m"},
    };
    start();
    for (const auto &c : cases) {
        kelvor_common_log_function(c.level, "f", "level %d", (gint)c.level);
    }
    const std::string data = raw();
    std::vector<std::string> records;
    // The colour reset follows the newline, so splitting at newlines would put it in front of the
    // next line. The separator is 5 bytes long, and skipping it leaves pos at the colour code of
    // the next record.
    for (size_t pos = 0, end; (end = data.find("\n\033[0m", pos)) != std::string::npos; pos = end + 5) {
        records.push_back(data.substr(pos, end - pos));
    }
    ASSERT_EQ(records.size(), 3u) << data;
    for (size_t i = 0; i < 3; i++) {
        // Searching backwards from position 0 can match only at the start, so this tests a prefix.
        EXPECT_EQ(records[i].rfind(cases[i].start, 0), 0u) << i;
        EXPECT_NE(records[i].find("f: level " + std::to_string((gint)cases[i].level)), std::string::npos);
    }
    EXPECT_EQ(data.substr(data.size() - 5), "\n\033[0m");
}

TEST_F(LoggerTest, ThrottlingAfterFullDevice)
{
    // Linux's /dev/full can be opened, but each write to it fails with "no space left on device".
    cfg_.log_file = const_cast<gchar *>("/dev/full");
    start();
    msg_warn("lost on a full device");
    ASSERT_TRUE(logger()->throttling);

    // Swap a real file in behind the descriptor: while throttled, only the first line of each
    // second is written, and a successful write ends throttling.
    gint real = open(path_.c_str(), O_CREAT | O_WRONLY | O_APPEND, 0644);
    ASSERT_GE(real, 0);
    // The real file takes over the descriptor number the logger already holds, so the logger
    // continues without reopening and keeps its throttling state.
    ASSERT_GE(dup2(real, logger()->fd), 0);
    close(real);

    bool checked = false;
    for (int attempt = 0; attempt < 5 && !checked; attempt++) {
        time_t before = time(nullptr);
        logger()->throttling = TRUE;
        // Pretends that a write was already tried in the current second, so both messages below
        // have to be dropped.
        logger()->throttling_time = before;
        msg_warn("same second one");
        msg_warn("same second two");
        // The check counts only if the clock shows the same second before and after the messages.
        // Otherwise the state is set again and another attempt made, up to five in all.
        if (time(nullptr) == before) {
            EXPECT_EQ(raw(), "");
            checked = true;
        }
    }
    ASSERT_TRUE(checked) << "could not stay within one second";

    // Waits for the clock to leave the throttled second, with a limit so that a clock that stands
    // still cannot hang the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    time_t start_second = logger()->throttling_time;
    while (time(nullptr) == start_second && std::chrono::steady_clock::now() < deadline) {
        usleep(10000);
    }
    msg_warn("next second");
    // Comes right after the first line, most likely in the same second. It would be lost if the
    // successful write had not ended throttling.
    msg_warn("no longer throttled");
    EXPECT_FALSE(logger()->throttling);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"TestBody: next second",
                                                  "TestBody: no longer throttled"}));
}

TEST_F(LoggerTest, BufferedModeKeepsOrder)
{
    cfg_.log_buffered = TRUE;
    // Small enough to be overrun by a handful of lines, yet large enough to hold the first two.
    cfg_.log_buf_size = 256;
    start();
    log_as("f", "one");
    log_as("f", "two");
    // Both lines are still in memory, so the file stays empty until the flush.
    EXPECT_EQ(raw(), "");
    flush_log_buf(logger());
    EXPECT_EQ(bodies(), (std::vector<std::string>{"f: one", "f: two"}));

    // A line longer than the buffer goes out directly, behind what was buffered before it.
    log_as("f", "three");
    // 300 characters cannot fit into 256 bytes. If the line were written without emptying the
    // buffer first, it would land in front of "three".
    const std::string longline(300, 'x');
    log_as("f", longline.c_str());
    EXPECT_EQ(bodies(), (std::vector<std::string>{"f: one", "f: two", "f: three", "f: " + longline}));

    // Lines that fill the buffer push the older ones out.
    for (int i = 0; i < 8; i++) {
        // With its prefix each line takes at least 39 bytes, so eight need 312 and cannot all stay
        // in 256. The number in the text also keeps them from being held back as repetitions.
        kelvor_common_log_function(G_LOG_LEVEL_WARNING, "f", "line %d", i);
    }
    // Four lines were in the file before, so more than four shows that some were written without a
    // flush or close.
    EXPECT_GT(lines().size(), 4u);
    close_log(logger());
    auto got = bodies();
    // The 4 earlier lines and the 8 new ones, once closing has written the rest.
    ASSERT_EQ(got.size(), 12u);
    EXPECT_EQ(got.back(), "f: line 7");
}

// Mirror and work threads log while the event loop switches the level (print_debug): every
// line is written whole, and no message that passes both levels is lost.
TEST_F(LoggerTest, ThreadsLogWholeLinesWhileTheLevelChanges)
{
    start();
    constexpr int THREADS = 3, LINES = 300;
    std::atomic<bool> go{true};
    std::thread toggler([&] {
        for (int i = 0; go; i++) {
            // Warnings pass at both levels, so none may go missing. Whether a debug line passes
            // depends on the moment, and those are not counted.
            glob_set_log_level(i % 2 ? G_LOG_LEVEL_DEBUG : G_LOG_LEVEL_WARNING);
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([t] {
            for (int i = 0; i < LINES; i++) {
                kelvor_common_log_function(G_LOG_LEVEL_WARNING, "w", "thread %d line %d", t, i);
                debug_print("thread %d debug %d", t, i);
            }
        });
    }
    for (auto &w : writers) {
        w.join();
    }
    // The writers are joined first, so the level keeps changing for as long as they log. The
    // toggler must end before the logger is closed.
    go = false;
    toggler.join();
    close_log(logger());
    size_t warnings = 0;
    for (const auto &b : bodies()) {
        // Adds 1 for a line that starts this way and 0 for others. bodies has already checked the
        // prefix of each line, debug lines included.
        warnings += b.rfind("w: thread ", 0) == 0;
    }
    EXPECT_EQ(warnings, size_t(THREADS * LINES));
}

TEST_F(LoggerTest, ReopenFollowsRotation)
{
    start();
    log_as("f", "before");
    ASSERT_EQ(rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    // Renaming does not affect the open descriptor, which still leads to the renamed file. The
    // reopening creates a new file under the old name and notes itself there as the first line.
    ASSERT_EQ(reopen_log(logger()), 0);
    log_as("f", "after");
    EXPECT_EQ(split_lines(read_file(path_ + ".1")).size(), 1u);
    EXPECT_EQ(bodies(), (std::vector<std::string>{"reopen_log_priv: log file reopened", "f: after"}));
}

TEST_F(LoggerTest, RefusesSymbolicLinkAndGivesFileToOwner)
{
    const std::string target = dir_ + "/target";
    // The target has to exist, so that the refusal is due to the link and not to a missing file.
    close(open(target.c_str(), O_CREAT | O_WRONLY, 0644));
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);

    // The helper start is not used because it requires that opening succeeds.
    kelvor_set_logger(KELVOR_LOG_FILE, g_quark_from_static_string("main"), &cfg_);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_log(logger()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // ELOOP is the error of an open that refuses to follow a link. The text goes to standard
    // error, as there is no log to take it, and has no newline at the end.
    EXPECT_EQ(err, "open_log: cannot open desired log file: " + path_ + ", " + g_strerror(ELOOP));
    EXPECT_FALSE(logger()->enabled);
    msg_warn("must go nowhere");
    // The target is still empty: the failed opening left the logger disabled, and the message was
    // not written through the link.
    EXPECT_EQ(read_file(target), "");

    ASSERT_EQ(unlink(path_.c_str()), 0);
    // Only root may give a file to another user. The checks above have already run when the rest
    // is skipped.
    if (geteuid() != 0) {
        GTEST_SKIP() << "giving the log file away needs root";
    }
    ASSERT_EQ(open_log_priv(logger(), 65534, 65534), 0);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The mask can be read only by setting it, so it is set to 0 and put back at once.
    mode_t mask = umask(0);
    umask(mask);
    // The mode is 0644 less the mask: 022 leaves 0644, and 077 leaves 0600.
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
}

// An empty handler is needed because the default action of SIGUSR1 ends the process, while an
// ignored signal would not interrupt the write.
void no_op_handler(int) {}

// A write interrupted again and again (EINTR) makes the logger reopen its file while it holds
// its own lock; that must not deadlock, and the retries must end.
TEST_F(LoggerTest, WriteErrorReopenIsBoundedAndDoesNotDeadlock)
{
    std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reading end is opened first and without blocking. Without a reader the logger's open
    // could fail or wait, and writes to the pipe would raise SIGPIPE.
    gint rfd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(rfd, 0);
    cfg_.log_file = fifo.data();
    cfg_.log_level = G_LOG_LEVEL_WARNING;
    start();

    // One page of pipe, mostly free: the notes fit, the long line never does.
    ASSERT_EQ(fcntl(logger()->fd, F_SETPIPE_SZ, 4096), 4096);
    const std::string fill(1000, 'f');
    ASSERT_EQ(write(logger()->fd, fill.data(), fill.size()), (ssize_t)fill.size());
    // 1000 of 4096 bytes are taken, leaving 3096. The line with its prefix exceeds that but stays
    // below 4096, and Linux writes such a record whole or not at all. It therefore blocks without
    // leaving a part behind.
    const std::string big(3500, 'x');

    struct sigaction sa {}, old {};
    sa.sa_handler = no_op_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: the blocked write returns EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        // Runs in its own thread because the write blocks until a signal interrupts it.
        msg_warn("%s", big.c_str());
        done = true;
    });
    auto deadline = work_deadline();
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // Sent repeatedly, as a signal that arrives between two writes interrupts nothing. The
        // thread is not joined until after the loop, so its handle stays valid even if it has
        // finished.
        pthread_kill(writer.native_handle(), SIGUSR1);
        usleep(5000);
    }
    if (!done) {
        ADD_FAILURE() << "logging thread still blocked: the logger deadlocked or retries without end";
        fflush(nullptr);
        // A blocked thread cannot be joined, and leaving the test with it unjoined would terminate
        // the program. The output is flushed first because _Exit does not do so.
        std::_Exit(1);
    }
    writer.join();
    // The old action returns only after the join, so none of the signals sent above can meet it.
    sigaction(SIGUSR1, &old, nullptr);

    std::string got;
    gchar chunk[4096];
    // The logger still has the writing end open, so an empty pipe gives -1 on this non-blocking
    // end and not 0. Either ends the loop.
    for (ssize_t n; (n = read(rfd, chunk, sizeof(chunk))) > 0;) {
        got.append(chunk, (size_t)n);
    }
    // Three notes mean three failed attempts, after which the line is given up. The notes are
    // short enough for the free space, so they arrive although the long line does not.
    EXPECT_EQ(count_of(got, "direct_write_log_line: cannot write log line: " + std::string(g_strerror(EINTR)) + "\n"),
              3u);
    EXPECT_EQ(count_of(got, big), 0u);
    // An interrupted write does not disable the logger, in contrast to a descriptor that has
    // become invalid.
    EXPECT_TRUE(logger()->enabled);

    close_log(logger());
    close(rfd);
}

TEST_F(LoggerTest, BadDescriptorDisablesTheLogger)
{
    start();
    // Closed without telling the logger, so its next write fails with EBADF.
    close(logger()->fd);
    msg_warn("into a closed descriptor");
    EXPECT_FALSE(logger()->enabled);
    // Reopening brings it back.
    ASSERT_EQ(reopen_log(logger()), 0);
    log_as("f", "back");
    // Only the last line is compared, because reopening may put its own note in front.
    EXPECT_EQ(bodies().back(), "f: back");
}

// Accepts the single address 0xFFFFFFFF. debug_print gets through this hook in the test below, so
// it passes that address when it has no other.
gboolean debug_ip_allows_broadcast(kelvor_logger_t *, guint32 addr)
{
    return addr == 0xFFFFFFFF;
}

// The static byte is not a real tree but a marker that the list exists. It must not be used as a
// tree, and the fake test above does not look at it. A null map clears the list.
void debug_ip_fake_setup(kelvor_logger_t *logger, const gchar *map)
{
    static gchar tree;
    logger->debug_ip = map != nullptr ? reinterpret_cast<radix_tree_t *>(&tree) : nullptr;
}

TEST_F(LoggerTest, ConditionalDebugFilter)
{
    cfg_.log_level = G_LOG_LEVEL_WARNING;
    start();
    debug_print("dropped: level below debug");
    // Forces debug output whatever the level is, until kelvor_log_nodebug ends it.
    kelvor_log_debug(logger());
    debug_print("forced %d", 1);
    kelvor_log_nodebug(logger());
    debug_print("dropped: forced debug off");

    // Without a list the address test refuses; a list covering the address lets it pass.
    kelvor_logger_set_debug_ip_hooks(debug_ip_fake_setup, debug_ip_allows_broadcast);
    // The hooks are set first because this call runs the setup hook with the map from the
    // settings. It keeps the open log file, so later lines follow the earlier ones.
    kelvor_set_logger(KELVOR_LOG_FILE, g_quark_from_static_string("main"), &cfg_);
    EXPECT_EQ(logger()->debug_ip, nullptr);
    debug_print("dropped: no list");
    cfg_.debug_ip_map = const_cast<gchar *>("0.0.0.0/0");
    kelvor_set_logger(KELVOR_LOG_FILE, g_quark_from_static_string("main"), &cfg_);
    ASSERT_NE(logger()->debug_ip, nullptr);
    debug_print("by address");
    // The list exists now, but the hook refuses this address, so having a list is not enough.
    kelvor_conditional_debug(0x0100007f, "f", "dropped: address not listed");

    // Removing the list first makes the level the only reason for the last line to pass.
    cfg_.debug_ip_map = nullptr;
    kelvor_set_logger(KELVOR_LOG_FILE, g_quark_from_static_string("main"), &cfg_);
    // Changed after the logger was set up, and it still takes effect, because the settings are
    // read when a message is logged.
    cfg_.log_level = G_LOG_LEVEL_DEBUG;
    debug_print("level %s", "debug");

    const std::string fn = "TestBody: ";
    EXPECT_EQ(bodies(), (std::vector<std::string>{fn + "forced 1", fn + "by address", fn + "level debug"}));
}

struct SyslogRecord {
    std::string ident;
    // -1 shows that the log was not opened, as 0 could be a real value.
    gint option = -1;
    gint facility = -1;
    std::vector<std::pair<gint, std::string>> lines;
    gint closed = 0;
};
// The syslog functions have no argument for user data, so the fakes write to this shared record. A
// test has to clear it before use.
SyslogRecord syslog_record;

void fake_openlog(const char *ident, int option, int facility)
{
    syslog_record.ident = ident;
    syslog_record.option = option;
    syslog_record.facility = facility;
}

// Formats the message as syslog would, so the record holds the final text. Text passed as the
// format by mistake would show up changed. Lines over 1023 bytes are cut.
void fake_syslog(int priority, const char *fmt, ...)
{
    gchar line[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    syslog_record.lines.emplace_back(priority, line);
}

void fake_closelog()
{
    syslog_record.closed++;
}

TEST_F(LoggerTest, SyslogOutput)
{
    syslog_record = {};
    // Must be in place before start, which already calls the opening function.
    kelvor_syslog = {fake_openlog, fake_syslog, fake_closelog};
    cfg_.log_level = G_LOG_LEVEL_WARNING;
    cfg_.log_facility = LOG_LOCAL3;
    start(KELVOR_LOG_SYSLOG);
    EXPECT_EQ(syslog_record.ident, "kelvor");
    EXPECT_EQ(syslog_record.option, LOG_PID | LOG_NDELAY);
    EXPECT_EQ(syslog_record.facility, LOG_LOCAL3);

    // The argument holds format directives of its own. They have to arrive unchanged, which shows
    // that the finished message is not used as a format again.
    kelvor_common_log_function(G_LOG_LEVEL_WARNING, "f", "100%% %s", "sure %s%n");
    kelvor_common_log_function(G_LOG_LEVEL_CRITICAL, "g", "line\nbreak");
    kelvor_common_log_function(G_LOG_LEVEL_INFO, "f", "dropped");
    // The level is still warning, so without this the debug line below would be dropped.
    kelvor_log_debug(logger());
    kelvor_conditional_debug(0xFFFFFFFF, "d", "debug");
    kelvor_glib_log_function("GLib", G_LOG_LEVEL_WARNING, "from glib", logger());
    // Called directly to reach two cases: a forced message gets LOG_DEBUG even at the critical
    // level, and a null function name leaves out the prefix.
    logger()->log_func(nullptr, nullptr, G_LOG_LEVEL_CRITICAL, "forced, no function", TRUE, logger());
    // An error becomes LOG_CRIT, while critical becomes LOG_ERR, one step lower. Calling the
    // function directly writes the message without GLib's abort.
    logger()->log_func(nullptr, nullptr, G_LOG_LEVEL_ERROR, "fatal error", FALSE, logger());
    close_log(logger());
    EXPECT_EQ(syslog_record.closed, 1);

    const std::vector<std::pair<gint, std::string>> want = {
        {LOG_WARNING, "f: 100% sure %s%n"}, {LOG_ERR, "g: line break"},    {LOG_DEBUG, "d: debug"},
        {LOG_WARNING, "from glib"},          {LOG_DEBUG, "forced, no function"}, {LOG_CRIT, "fatal error"},
    };
    EXPECT_EQ(syslog_record.lines, want);
}

TEST_F(LoggerTest, GlibMessagesReachTheLogger)
{
    start();
    kelvor_glib_log_setup(logger());
    g_warning("glib warning %d", 7);
    // Structured messages go through GLib's writer and not through a log handler, so both routes
    // have to lead to the logger.
    g_log_structured("Structured", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %s", "one");
    g_debug("dropped: debug above info");
    auto got = bodies();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "glib warning 7");
    EXPECT_EQ(got[1], "structured one");
}

TEST_F(LoggerTest, FatalGlibMessageIsWrittenBeforeAbort)
{
    // In this style the child is forked from the running test and inherits the logger, its open
    // file and its buffer.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Buffering makes the test meaningful: abort does not flush, so the logger has to write its
    // buffer before the process ends.
    cfg_.log_buffered = TRUE;
    start();
    kelvor_glib_log_setup(logger());
    log_as("f", "buffered before");
    EXPECT_DEATH(g_error("fatal %s", "boom"), "");
    // The parent's own buffer still holds "buffered before". It is seen once because the child
    // wrote its copy and the parent has not flushed yet.
    EXPECT_EQ(bodies(), (std::vector<std::string>{"f: buffered before", "fatal boom"}));
}

TEST_F(LoggerTest, NegativeLengthWhileLoggingIsLoggedThenAborts)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    start();
    // The negative width reaches the formatter as a size below 0. It logs its own message and
    // aborts the child, so the warning itself does not appear in the file.
    EXPECT_DEATH(msg_warn("%*s", -1, "x"), "");
    EXPECT_EQ(bodies(), (std::vector<std::string>{"kelvor_vsnprintf: crititcal error: size is less than 0"}));
}

TEST_F(LoggerTest, WithoutLoggerStandardErrorGetsOneLine)
{
    // No logger was started in this test, so messages fall back to standard error without date,
    // process or function name. Newlines in arguments still become blanks.
    testing::internal::CaptureStderr();
    msg_warn("early %s %d", "a\nb", 5);
    // The project's formatter takes %uL as one directive for a 64-bit value, so the L does not
    // appear in the output.
    kelvor_conditional_debug(0xFFFFFFFF, "f", "debug %uL", (guint64)1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "early a b 5\ndebug 1\n");
}

} // namespace
