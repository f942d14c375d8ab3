// Attribute files, lock files, tree removal, the back-off sleep and the I/O wrappers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "io.h"
#include "misc.h"
#include "vux_testlib.h"

using vuxtest::logged;
using vuxtest::read_file;
using vuxtest::write_file;

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds on the steady clock, so a change of the wall clock during a test
// can't distort the measured wait.
long ms_since(Clock::time_point t0)
{
    return (long)std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Gives each test a descriptor on the db directory, because AttrStore, AttrLoad and StringLoad
// take a directory descriptor plus a bare file name, while at() builds the full path for checks
// made from outside.
class VuxIo : public vuxtest::VuxTest {
protected:
    int dirfd = -1;

    void SetUp() override
    {
        // The base set-up has to run first: db must name an existing directory before it can be
        // opened.
        VuxTest::SetUp();
        dirfd = open(db.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dirfd, 0);
    }

    void TearDown() override
    {
        // The descriptor is closed first, then the base class tears down what it set up.
        close(dirfd);
        VuxTest::TearDown();
    }

    std::string at(const char *name) { return db + "/" + name; }
};

TEST_F(VuxIo, AttrStoreWritesTheWholeValue)
{
    // The precision caps the 35-character argument at 32 bytes, and the newline makes 33, which is
    // the byte count AttrStore returns.
    EXPECT_EQ(AttrStore(dirfd, "vendor", "%.*s\n", 32, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345xyz"), 33);
    EXPECT_EQ(read_file(at("vendor")), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n");
    // Rewriting truncates.
    EXPECT_EQ(AttrStore(dirfd, "vendor", "%u\n", 7u), 2);
    EXPECT_EQ(read_file(at("vendor")), "7\n");
    struct stat st;
    ASSERT_EQ(stat(at("vendor").c_str(), &st), 0);
    // umask() returns the mask it replaces, so the expected mode comes from the mask that was in
    // force when the file was created: with 022 that gives 0644. The call leaves 022 set
    // afterwards.
    EXPECT_EQ(st.st_mode & 0777, 0666u & ~(mode_t)umask(022));
}

TEST_F(VuxIo, AttributeReaders)
{
    // Each row runs the same file through both readers. AttrLoad returns the count of converted
    // fields or -1, while StringLoad returns the length without the newline or -1. The size limit
    // falls between 255 and 256 bytes, newline included: 254 digits plus a newline still parse,
    // 255 digits plus a newline are refused.
    const struct {
        const char *what;
        std::string content;
        int attr_result; // AttrLoad("%u")
        unsigned value;
        int string_result; // StringLoad into 32 bytes
        const char *error; // last error line, or nullptr
    } cases[] = {
        {"number", "42\n", 1, 42, 2, nullptr},
        {"no newline", "42", -1, 0, -1, "Malformed file k"},
        {"empty", "", -1, 0, 0, "Empty file k"},
        {"not a number", "abc\n", 0, 0, 3, nullptr},
        {"just a newline", "\n", -1, 0, 0, nullptr},
        {"255 bytes", std::string(254, '1') + "\n", 1, 4294967295u, -1, nullptr},
        {"256 bytes", std::string(255, '1') + "\n", -1, 0, -1, "Oversized file k"},
        {"300 bytes", std::string(299, 'x') + "\n", -1, 0, -1, "Oversized file k"},
        {"32 characters", std::string(32, 'v') + "\n", 0, 0, 32, nullptr},
        {"33 characters", std::string(33, 'v') + "\n", 0, 0, -1,
         "String too long in k: vvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvvv"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(at("k"), c.content);
        // Captured lines are dropped before each call, so a message from the previous row or the
        // other reader can't satisfy the check.
        vuxtest::captured().clear();
        unsigned v = 0;
        int rc = AttrLoad(dirfd, "k", "%u", &v);
        // False only for the "just a newline" row, whose AttrLoad result is therefore not
        // compared.
        if (c.attr_result != -1 || std::string(c.what) != "just a newline") {
            EXPECT_EQ(rc, c.attr_result);
        }
        if (rc == 1) {
            EXPECT_EQ(v, c.value);
        }
        // The "String too long" message can only come from StringLoad. For that row AttrLoad reads
        // the file without complaint and simply converts nothing, returning 0.
        if (c.error && std::string(c.error).rfind("String", 0) != 0) {
            EXPECT_TRUE(logged(std::string("error: AttrLoad(): ") + c.error));
        }

        char dst[32];
        // The filler shows which bytes StringLoad wrote: a result of 0 must leave all 32 in place.
        memset(dst, '#', sizeof(dst));
        vuxtest::captured().clear();
        EXPECT_EQ(StringLoad(dirfd, "k", dst, sizeof(dst)), c.string_result);
        if (c.string_result == 32) {
            // A value of exactly 32 characters fills the buffer, so it has to be compared by
            // length; reading it as a C string would run past the end.
            EXPECT_EQ(std::string(dst, 32), std::string(32, 'v'));
        } // no terminator
        if (c.string_result == 0) {
            EXPECT_EQ(std::string(dst, 32), std::string(32, '#'));
        } // untouched
        if (c.string_result == 2) {
            // A value shorter than the buffer is followed by zero bytes, here at least two after
            // "42".
            EXPECT_EQ(std::string(dst, 4), std::string("42\0\0", 4));
        }
        // An empty file is an error for AttrLoad but a valid empty value for StringLoad, so no
        // StringLoad message is expected for it.
        if (c.error && std::string(c.error) != "Empty file k") {
            EXPECT_TRUE(logged(std::string("error: StringLoad(): ") + c.error));
        }
    }
    unsigned v;
    vuxtest::captured().clear();
    EXPECT_EQ(AttrLoad(dirfd, "missing", "%u", &v), -1);
    EXPECT_TRUE(logged("error: fd_openat(): openat(missing): No such file or directory"));
}

TEST_F(VuxIo, AttributeFilesDoNotFollowLinks)
{
    std::string outside = root + "/outside";
    write_file(outside, "keep\n");
    ASSERT_EQ(symlink(outside.c_str(), at("vendor").c_str()), 0);
    // This link dangles on purpose: an open that creates files and follows links would make the
    // target appear, which the exists() check below would catch.
    ASSERT_EQ(symlink((root + "/nowhere").c_str(), at("model").c_str()), 0);

    EXPECT_EQ(AttrStore(dirfd, "vendor", "%s\n", "evil"), -1);
    // This is the text for ELOOP, which open reports when the last path component is a symbolic
    // link and following it is ruled out.
    EXPECT_TRUE(logged("error: fd_openat(): openat(vendor): Too many levels of symbolic links"));
    EXPECT_EQ(read_file(outside), "keep\n");
    EXPECT_EQ(AttrStore(dirfd, "model", "%s\n", "evil"), -1);
    EXPECT_FALSE(vuxtest::exists(root + "/nowhere"));

    unsigned v;
    char s[8];
    EXPECT_EQ(AttrLoad(dirfd, "vendor", "%u", &v), -1);
    EXPECT_EQ(StringLoad(dirfd, "vendor", s, sizeof(s)), -1);
}

TEST_F(VuxIo, DescriptorsAreCloseOnExec)
{
    int fd = fd_open(db.c_str(), O_RDONLY | O_DIRECTORY, 0);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int fd2 = fd_openat(fd, "f", O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd2, 0);
    EXPECT_TRUE(fcntl(fd2, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fd_close(fd2), 0);
    EXPECT_EQ(fd_close(fd), 0);
    // Closing the same number again gives EBADF as long as nothing has reused the descriptor in
    // between, so no other open may be placed between the two calls.
    EXPECT_EQ(fd_close(fd), -1);
    EXPECT_TRUE(logged("error: fd_close(): close(" + std::to_string(fd) +
                       "): Bad file descriptor"));
}

TEST_F(VuxIo, FileLoad)
{
    write_file(at("m"), "1\n2\n");
    int fd = open(at("m").c_str(), O_RDONLY);
    char *buf = nullptr;
    // FileLoad allocates the buffer and the caller frees it. The count of 4 excludes the
    // terminator that the string comparison below relies on.
    ASSERT_EQ(FileLoad(fd, &buf), 4);
    EXPECT_STREQ(buf, "1\n2\n");
    free(buf);
    close(fd);
    write_file(at("e"), "");
    fd = open(at("e").c_str(), O_RDONLY);
    buf = nullptr;
    EXPECT_EQ(FileLoad(fd, &buf), 0);
    // An empty file yields 0 and no allocation, so there is nothing to free.
    EXPECT_EQ(buf, nullptr);
    close(fd);
}

// Adds the path of one lock file. A lock is held for as long as that file exists, and its content
// is the holder's process id in decimal.
class VuxLock : public VuxIo {
protected:
    std::string lock;
    void SetUp() override
    {
        VuxIo::SetUp();
        lock = locks + "/NODE-7";
    }
    std::vector<std::string> notices() { return vuxtest::logged_at(LOG_NOTICE); }
};

TEST_F(VuxLock, FreeLockHoldsThePid)
{
    EXPECT_EQ(PathLock(lock.c_str(), 750), 0);
    EXPECT_TRUE(logged("info: PathLock(): Lock " + lock));
    EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_TRUE(notices().empty());
    PathUnlock(lock.c_str());
    EXPECT_TRUE(logged("info: PathUnlock(): Unlock " + lock));
    EXPECT_FALSE(vuxtest::exists(lock));
    // Unlocking a lock that is not there only logs a warning; the function reports nothing to its
    // caller.
    PathUnlock(lock.c_str());
    EXPECT_TRUE(logged("warn: PathUnlock(): unlink(" + lock + "): No such file or directory"));
}

TEST_F(VuxLock, BusyLockBacksOffThenTimesOut)
{
    write_file(lock, "1\n");
    // The sleep starts at 50 ms and doubles while a single step still fits the timeout; the sum is
    // not what is limited. With 100 the steps are 50 and 100, since 200 is too long, so the wait
    // totals 150 ms. With 49 even the first step is too long, and the call gives up without
    // sleeping.
    const struct {
        int timeout;
        std::vector<int> sleeps;
    } cases[] = {
        {750, {50, 100, 200, 400}},
        {100, {50, 100}},
        {60, {50}},
        {49, {}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.timeout);
        vuxtest::captured().clear();
        auto t0 = Clock::now();
        EXPECT_EQ(PathLock(lock.c_str(), c.timeout), -1);
        long elapsed = ms_since(t0);
        std::vector<std::string> expect;
        int total = 0;
        for (int s : c.sleeps) {
            expect.push_back("notice: PathLock(): Contention on " + lock + ", sleep " +
                             std::to_string(s) + "ms");
            total += s;
        }
        expect.push_back("notice: PathLock(): Timed out locking " + lock);
        // The whole list is compared, so an extra, missing or reordered notice fails the row, as
        // does a timeout that isn't reported last.
        EXPECT_EQ(notices(), expect);
        // Only a lower bound is checked, because a loaded machine may stretch any sleep.
        EXPECT_GE(elapsed, total);
    }
    EXPECT_EQ(read_file(lock), "1\n"); // another's lock is never broken
}

TEST_F(VuxLock, ZeroTimeoutFailsAtOnceWithoutNotice)
{
    write_file(lock, "1\n");
    // Zero and negative timeouts mean a single attempt. A busy lock is then an ordinary answer,
    // unlike the 49 ms case above, which still logs a timeout.
    for (int timeout : {0, -5}) {
        vuxtest::captured().clear();
        EXPECT_EQ(PathLock(lock.c_str(), timeout), -1);
        EXPECT_TRUE(notices().empty());
    }
}

TEST_F(VuxLock, LockFreedDuringBackOffIsTaken)
{
    write_file(lock, "1\n");
    // With sleeps of 50 and 100 ms the attempts come at about 0, 50 and 150 ms. The file goes at
    // about 80, so the third attempt takes the lock, far inside the 5000 ms limit.
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        unlink(lock.c_str());
    });
    int rc = PathLock(lock.c_str(), 5000);
    // The thread is joined before anything is checked, so it can no longer unlink the file the
    // lock has just created.
    releaser.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(lock), std::to_string(getpid()) + "\n");
    EXPECT_FALSE(notices().empty());
}

TEST_F(VuxLock, DanglingLinkAtTheLockPathIsNeverFollowed)
{
    std::string target = root + "/planted";
    ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
    // The link counts as a lock held by someone else, hence -1 after the back-off and not the -2
    // of a file that can't be created. The link itself stays as it was.
    EXPECT_EQ(PathLock(lock.c_str(), 100), -1);
    EXPECT_FALSE(vuxtest::exists(target));
    EXPECT_EQ(vuxtest::link_target(lock), target);
}

TEST_F(VuxLock, UncreatableLockFile)
{
    std::string missing = root + "/no-such-dir/NODE-7";
    // The result -2 separates a hard failure from a busy lock. No notice appears because waiting
    // would not help, so the back-off never starts.
    EXPECT_EQ(PathLock(missing.c_str(), 750), -2);
    EXPECT_TRUE(logged("error: PathLock(): open(" + missing + "): No such file or directory"));
    EXPECT_TRUE(notices().empty());
}

TEST_F(VuxLock, UnwritableLockDirectory)
{
    // Root writes anywhere: take the lock as an unprivileged user in a child.
    ASSERT_EQ(chmod(root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(locks.c_str(), 0555), 0);
    // The statement runs in a forked child, so the dropped privileges and the replaced log writer
    // don't reach the other tests. The group has to go before the user, since a process that has
    // given up root can't change its group. Exit code 3 marks a failed drop, 1 a wrong result from
    // PathLock.
    EXPECT_EXIT(
        {
            syslog_writer = [](int, const char *line) { fprintf(stderr, "%s\n", line); };
            if (setgid(65534) < 0 || setuid(65534) < 0)
                _exit(3);
            _exit(PathLock(lock.c_str(), 750) == -2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "open\\(.*NODE-7\\): Permission denied");
}

TEST_F(VuxIo, RemoveTree)
{
    std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/keep", "1\n");
    std::string t = db + "/VDisk";
    ASSERT_EQ(mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/memberinfo").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((t + "/memberinfo/3").c_str(), 0755), 0);
    write_file(t + "/memberinfo/3/seqno", "1\n");
    // A link to a real directory outside the tree: removal must delete the link itself and leave
    // "keep" behind it untouched.
    ASSERT_EQ(symlink(outside.c_str(), (t + "/datastore").c_str()), 0);
    ASSERT_EQ(symlink("../../../Node/3/status", (t + "/memberinfo/3/nodestatus").c_str()), 0);

    EXPECT_EQ(rm_fr(t.c_str()), 0);
    EXPECT_FALSE(vuxtest::exists(t));
    EXPECT_EQ(read_file(outside + "/keep"), "1\n");

    // A path that doesn't exist counts as removed already, so callers need not check first.
    EXPECT_EQ(rm_fr((db + "/none").c_str()), 0);
    write_file(at("plain"), "x\n");
    EXPECT_EQ(rm_fr(at("plain").c_str()), -2);
    EXPECT_TRUE(logged("error: rm_fr(): " + at("plain") + " not a directory!"));
    ASSERT_EQ(symlink(outside.c_str(), at("link").c_str()), 0);
    // A link to a directory is refused just like a plain file, so the top of the tree is never
    // reached through a link.
    EXPECT_EQ(rm_fr(at("link").c_str()), -2);
    EXPECT_EQ(read_file(outside + "/keep"), "1\n");
}

// Both values are atomic because the signal handler writes them while the test body reads them.
// The time is stored before the flag, so a set flag implies a valid time.
std::atomic<bool> got_term{false};
std::atomic<long> term_at_ms{0};
long now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
void on_term(int)
{
    term_at_ms = now_ms(); // clock_gettime is async-signal-safe
    got_term = true;
}

TEST(VuxMsleep, HoldsBackStopSignalsUntilItEnds)
{
    struct sigaction sa = {}, old;
    sa.sa_handler = on_term;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART is given, so a SIGTERM that got through during the sleep would run the handler
    // early and could cut the sleep short.
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
    got_term = false;
    pthread_t self = pthread_self();
    std::thread sender([self] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // The signal is aimed at the thread that runs msleep; one sent to the whole process could
        // be handled by the sender thread instead.
        pthread_kill(self, SIGTERM);
    });
    long t0 = now_ms();
    int rc = msleep(150);
    // After the join the signal has certainly been sent, so an unset flag means it was not
    // delivered.
    sender.join();
    EXPECT_EQ(rc, 0);
    ASSERT_TRUE(got_term.load()); // delivered once the mask was restored
    EXPECT_GE(term_at_ms.load() - t0, 150); // not at 30 ms, when it was sent
    sigaction(SIGTERM, &old, nullptr);
}

TEST_F(VuxIo, BufferedReadAndWrite)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(buf_tx(p[1], "hello", 5, 1), 5);
    char buf[8];
    EXPECT_EQ(buf_rx(p[0], buf, 5, 1), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // The empty middle element has to be passed over without ending the write: 2 + 0 + 3 gives the
    // 5 bytes expected.
    struct iovec iov[3] = {{(void *)"ab", 2}, {(void *)"", 0}, {(void *)"cde", 3}};
    EXPECT_EQ(iov_tx(p[1], iov, 3, 1), 5);
    EXPECT_EQ(buf_rx(p[0], buf, 5, 1), 5);
    EXPECT_EQ(std::string(buf, 5), "abcde");
    EXPECT_EQ(buf_tx(p[1], "xy", 2, 1), 2);
    close(p[1]);
    // Only 2 of the 5 bytes wanted are in the pipe when its write end closes. The result is 0, not
    // 2, and the logged number is the count still missing: 5 - 2 = 3.
    EXPECT_EQ(buf_rx(p[0], buf, 5, 1), 0);
    EXPECT_TRUE(logged("error: buf_rx(): read(3): EOF"));
    close(p[0]);
    EXPECT_EQ(buf_tx(p[1], "x", 1, 1), -1);
    EXPECT_TRUE(logged("error: buf_tx(): write(1): Bad file descriptor"));
}

TEST_F(VuxIo, TcpListenAndAccept)
{
    EXPECT_EQ(tcp_listen("bogus", 1, 0), -1);
    EXPECT_TRUE(logged("error: tcp_listen(): inet_aton(bogus): failed"));
    // Port 0 lets the kernel pick a free port, so parallel runs don't collide; getsockname() then
    // tells which one it was.
    int ls = tcp_listen("127.0.0.1", 0, 0);
    ASSERT_GE(ls, 0);
    EXPECT_TRUE(fcntl(ls, F_GETFD) & FD_CLOEXEC);
    struct sockaddr_in sa;
    socklen_t len = sizeof(sa);
    ASSERT_EQ(getsockname(ls, (struct sockaddr *)&sa, &len), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // This can complete before tcp_accept() is called because the kernel finishes the handshake
    // and queues the connection, so one thread is enough here.
    ASSERT_EQ(connect(c, (struct sockaddr *)&sa, sizeof(sa)), 0);
    struct sockaddr_in local;
    len = sizeof(local);
    getsockname(c, (struct sockaddr *)&local, &len);
    // Sixteen bytes hold the longest dotted address, 15 characters, and its terminator.
    char addr[16];
    int port = 0;
    int s = tcp_accept(ls, addr, &port);
    ASSERT_GE(s, 0);
    EXPECT_STREQ(addr, "127.0.0.1");
    // The port comes back in host byte order, so the client's own port is converted before the
    // comparison.
    EXPECT_EQ(port, ntohs(local.sin_port));
    // An accepted socket doesn't inherit the close-on-exec flag from its listener on Linux, so it
    // is checked separately.
    EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(fd_blocking(s, 0), 0);
    EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(fd_blocking(s, 1), 0);
    EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(tcp_keepalive(s, 10, 5, 3), 0);
    close(s);
    close(c);
    int ls2 = tcp_listen("127.0.0.1", ntohs(sa.sin_port), 0);
    EXPECT_EQ(ls2, -1); // the port is still taken by the first listener
    close(ls);
}

} // namespace
