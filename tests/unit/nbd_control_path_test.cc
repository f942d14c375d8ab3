// The control socket's paths and who holds them: workers of one daemon (children of this test,
// which plays their supervisor with the supervisor's own steps) take them in turn through the
// hand-over, and any other process that holds them is refused by the name the kernel gives.
// Each worker is a child process that the test drives over pipes with the worker's own
// functions.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <event.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cfg_testlib.h"
#include "fake_daemon.h"
#include "loop_fs.h"
#include "nbd_internal.h"
#include "poll_until.h"
#include "temp_dir.h"
#include "unix_listener.h"

namespace {

using namespace std::chrono_literals;

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

constexpr int HELD = static_cast<int>(nbd_claim_end::held);
constexpr int STAND_DOWN = static_cast<int>(nbd_claim_end::stand_down);
constexpr int REFUSED = static_cast<int>(nbd_claim_end::refused);

// A worker in a child process: forked by daemon (a worker of it, after those it forked
// before), or on its own (nullptr: no supervisor, no worker before it). Each command gets one
// reply: c claims the paths, waiting as a worker's start does (the claim's end); a renames the
// socket to the final path; r gives the paths up; x accepts every connection waiting on the
// control socket (their number); l: whether its log holds the text sent after the command;
// b claims the paths and then stops as a process does between the bind and the listen of its
// temporary socket.
class Worker {
  public:
    Worker(const std::string &ctl, FakeDaemon *daemon) : ctl_(ctl), daemon_(daemon)
    {
        if (pipe(to_) != 0 || pipe(from_) != 0) {
            return;
        }
        if (daemon != nullptr) {
            pid_ = daemon->fork_worker(ctl, "", [this](kelvor_worker *w) { child(w); });
        }
        else {
            pid_ = FakeDaemon::fork_quietly();
            if (pid_ == 0) {
                child(nullptr);
                _exit(0);
            }
        }
        close(to_[0]);
        close(from_[1]);
    }
    ~Worker()
    {
        close(to_[1]);
        close(from_[0]);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            if (daemon_ != nullptr) {
                daemon_->reaped(pid_);
            }
        }
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    pid_t pid() const { return pid_; }
    void send(char cmd, const std::string &text = "")
    {
        std::string msg(1, cmd);
        msg += text;
        msg.push_back('\0');
        (void)!write(to_[1], msg.data(), msg.size());
    }
    // The reply to the command sent before; -2 when none came within the wait.
    int get(std::chrono::milliseconds wait = 30s)
    {
        struct pollfd p = {from_[0], POLLIN, 0};
        int v = -2;
        if (poll(&p, 1, static_cast<int>(wait.count())) != 1 ||
            read(from_[0], &v, sizeof(v)) != sizeof(v)) {
            return -2;
        }
        return v;
    }
    int reply_fd() const { return from_[0]; }
    // Whether a reply is there already.
    bool replied() const
    {
        struct pollfd p = {from_[0], POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    int ask(char cmd, const std::string &text = "")
    {
        send(cmd, text);
        return get();
    }
    int claim() { return ask('c'); }
    bool logged(const std::string &text) { return ask('l', text) == 1; }

  private:
    void child(kelvor_worker *w)
    {
        close(to_[1]);
        close(from_[0]);
        // A worker on its own is another daemon's: nothing of this test's daemon is its.
        for (int fd = 3; w == nullptr && fd < 1024; fd++) {
            if (fd != to_[0] && fd != from_[1]) {
                close(fd);
            }
        }
        cfg_testlib::log_capture logs;
        std::string ctl = ctl_;
        kelvor_nbd_ctx ctx;
        nbd_ctx_init(&ctx);
        ctx.control_path = ctl.data();
        ctx.ev_base = event_base_new();
        // A worker on its own has a supervisor that none of the others has.
        ctx.supervisor_pid = w != nullptr ? w->supervisor : 1;
        nbd_owner_init(&ctx, w);
        std::string msg;
        char c;
        while (read(to_[0], &c, 1) == 1) {
            if (c != '\0') {
                msg.push_back(c);
                continue;
            }
            int r = -1;
            switch (msg.empty() ? 0 : msg[0]) {
            case 'c':
                r = static_cast<int>(nbd_owner_claim_control(&ctx));
                break;
            case 'a':
                r = nbd_control_path_activate(&ctx) ? 1 : 0;
                break;
            case 'r':
                remove_control_socket(&ctx, 0);
                r = 1;
                break;
            case 'x':
                r = 0;
                for (int fd; (fd = accept4(ctx.control_fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
                    close(fd);
                    r++;
                }
                break;
            case 'l':
                r = logs.has(msg.substr(1)) ? 1 : 0;
                break;
            case 'd':
                fprintf(stderr, "%s", logs.all().c_str());
                r = 1;
                break;
            case 'b': {
                // Claimed as a worker does, then caught between the bind and the listen of a
                // new temporary socket, kept open: the process stops here.
                r = nbd_owner_claim_control(&ctx) == nbd_claim_end::held ? 1 : 0;
                if (r == 1) {
                    close(ctx.control_fd);
                    ctx.control_fd = -1;
                    unlink((ctl + ".tmp").c_str());
                    r = bind_unix(ctl + ".tmp") >= 0 ? 1 : 0;
                }
                break;
            }
            default:
                break;
            }
            msg.clear();
            if (write(from_[1], &r, sizeof(r)) != sizeof(r)) {
                return;
            }
        }
    }

    std::string ctl_;
    FakeDaemon *daemon_ = nullptr;
    int to_[2] = {-1, -1};
    int from_[2] = {-1, -1};
    pid_t pid_ = -1;
};

// A lock taken by hand on the paths' lock file, with text written into it.
struct HandLock {
    int fd = -1;
    bool held = false;
    HandLock(const std::string &path, const std::string &text)
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) == 0 &&
               pwrite(fd, text.data(), text.size(), 0) == (ssize_t)text.size();
    }
    ~HandLock() { close(fd); }
};

// Whether nobody holds the lock at path.
bool lock_free(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    const bool free = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// Four workers of one daemon claim the paths at the same moment, 200 times over with new
// workers (in most rounds two or more of the asks reach the supervisor together): one holds
// them, with its own socket at the temporary path, while the others wait, never touching its
// sockets, also while it renames its socket to the final path. Once it has given the paths up
// another one holds them at once, with the lock the supervisor kept (no other process could
// take it meanwhile), before the supervisor learns that the one before has ended, and so on
// until each had its turn. The forks are most of the test's cost (an address-sanitized
// process is slow to copy); 200 rounds see asks that come together many times over.
TEST(NbdControlPath, WorkersOfOneDaemonTakeThePathsInTurn)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    const std::string tmp = ctl + ".tmp";
    FakeDaemon daemon;
    for (int round = 0; round < 200; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::unique_ptr<Worker>> waiting;
        for (int i = 0; i < 4; i++) {
            waiting.push_back(std::make_unique<Worker>(ctl, &daemon));
        }
        for (auto &w : waiting) {
            w->send('c');
        }
        std::vector<std::unique_ptr<Worker>> ended;
        while (!waiting.empty()) {
            std::vector<struct pollfd> replies;
            for (auto &w : waiting) {
                replies.push_back({w->reply_fd(), POLLIN, 0});
            }
            ASSERT_GT(poll(replies.data(), replies.size(), 30000), 0) << "nobody holds the paths";
            size_t at = 0;
            while ((replies[at].revents & POLLIN) == 0) {
                at++;
            }
            std::unique_ptr<Worker> holder = std::move(waiting[at]);
            waiting.erase(waiting.begin() + static_cast<long>(at));
            ASSERT_EQ(holder->get(), HELD);
            ASSERT_EQ(unix_listener(tmp), holder->pid());
            holder->send('a');
            ASSERT_EQ(holder->get(), 1);
            EXPECT_EQ(unix_listener(ctl), holder->pid());
            EXPECT_FALSE(exists(tmp));
            for (auto &w : waiting) {
                ASSERT_FALSE(w->replied()) << "a second worker while " << holder->pid() << " holds";
            }
            // Another process cannot take the lock the daemon holds.
            ASSERT_FALSE(lock_free(ctl + ".lock"));
            ASSERT_EQ(holder->ask('r'), 1);
            EXPECT_FALSE(exists(ctl));
            ASSERT_FALSE(lock_free(ctl + ".lock")) << "the lock was free between two workers";
            // It ends, and is reaped only with the round: the next one holds the paths from
            // their giving up alone, and the ends go on beside the next turns.
            kill(holder->pid(), SIGKILL);
            ended.push_back(std::move(holder));
        }
    }
    // The lock file stays: a removed one would let two processes lock two files.
    EXPECT_TRUE(exists(ctl + ".lock"));
}

// A process of another daemon, or none, never holds the paths while a daemon's workers pass
// them on: it is refused each time, naming the holder, also between two workers.
TEST(NbdControlPath, AnotherDaemonsWorkerIsRefusedAcrossTheHandOver)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    FakeDaemon daemon;
    auto first = std::make_unique<Worker>(ctl, &daemon);
    ASSERT_EQ(first->claim(), HELD);
    for (int i = 0; i < 5; i++) {
        Worker other(ctl, nullptr);
        ASSERT_EQ(other.claim(), REFUSED);
        EXPECT_TRUE(other.logged("control socket " + ctl + " is in use by process ")) << i;
        EXPECT_TRUE(other.logged("not by a worker of this daemon"));
        auto next = std::make_unique<Worker>(ctl, &daemon);
        next->send('c');
        ASSERT_EQ(first->ask('r'), 1);
        // Between the two: the old one gave the paths up, the new one may not hold them yet.
        Worker between(ctl, nullptr);
        ASSERT_EQ(between.claim(), REFUSED);
        ASSERT_EQ(next->get(), HELD);
        EXPECT_EQ(unix_listener(ctl + ".tmp"), next->pid());
        first = std::move(next);
    }
}

// A process caught between the bind and the listen of its temporary socket, that holds the
// lock: a worker of the daemon forked after it waits for it, and leaves its socket (bound,
// nobody listening on it yet) alone instead of removing it as stale, until it has ended.
TEST(NbdControlPath, ASocketBetweenItsBindAndListenIsLeftToItsWorker)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    const std::string tmp = ctl + ".tmp";
    FakeDaemon daemon;
    auto binding = std::make_unique<Worker>(ctl, &daemon);
    ASSERT_EQ(binding->ask('b'), 1);
    struct stat before {};
    ASSERT_EQ(lstat(tmp.c_str(), &before), 0);
    Worker other(ctl, &daemon);
    other.send('c');
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(other.replied());
    struct stat after {};
    ASSERT_EQ(lstat(tmp.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    binding.reset();
    ASSERT_EQ(other.get(), HELD);
    EXPECT_EQ(unix_listener(tmp), other.pid());
    EXPECT_TRUE(other.logged("removed stale temp control socket"));
}

// Two sections of one daemon name the same control socket by two spellings (a link in the
// path): the one forked later gets the lock the supervisor keeps for that file only once the
// first has given its claim up, and takes the paths then.
TEST(NbdControlPath, AnotherSpellingOfTheSamePathWaitsForTheWorkerThatHoldsIt)
{
    TempDir dir("nbdctlpath");
    ASSERT_EQ(mkdir(dir.file("real").c_str(), 0700), 0);
    ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
    FakeDaemon daemon;
    Worker first(dir.file("real/vol.ctl"), &daemon);
    ASSERT_EQ(first.claim(), HELD);
    Worker second(dir.file("link/vol.ctl"), &daemon);
    second.send('c');
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(second.replied()) << "took the paths while the first worker held them";
    ASSERT_EQ(first.ask('r'), 1);
    ASSERT_EQ(second.get(), HELD);
    EXPECT_EQ(unix_listener(dir.file("real/vol.ctl.tmp")), second.pid());
}

// A worker being replaced that accepts nothing (its loop held by a slave that does not answer)
// keeps the paths: the new worker waits however long that takes, without a connection left in
// the old one's queue.
TEST(NbdControlPath, AnOlderWorkerThatAcceptsNothingIsWaitedForAndNeverProbed)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    FakeDaemon daemon;
    Worker old(ctl, &daemon);
    ASSERT_EQ(old.claim(), HELD);
    ASSERT_EQ(old.ask('a'), 1);
    daemon.replace(old.pid());
    Worker fresh(ctl, &daemon);
    fresh.send('c');
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(fresh.replied());
    EXPECT_EQ(old.ask('x'), 0) << "connections left in the old worker's queue";
    ASSERT_EQ(old.ask('r'), 1);
    ASSERT_EQ(fresh.get(), HELD);
    EXPECT_TRUE(fresh.logged("is held by worker " + std::to_string(old.pid()) +
                             " of this daemon"));
}

// A worker whose supervisor is gone stands down while it waits: nothing would fork it again.
TEST(NbdControlPath, AWorkerWhoseSupervisorIsGoneStandsDown)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    FakeDaemon daemon;
    Worker old(ctl, &daemon);
    ASSERT_EQ(old.claim(), HELD);
    Worker fresh(ctl, &daemon);
    fresh.send('c');
    std::this_thread::sleep_for(200ms);
    ASSERT_FALSE(fresh.replied());
    daemon.vanish();
    EXPECT_EQ(fresh.get(), STAND_DOWN);
    EXPECT_TRUE(fresh.logged("of this worker is gone"));
    EXPECT_EQ(unix_listener(ctl + ".tmp"), old.pid());
}

// A process that holds the lock and is no worker of this daemon is refused, named as the
// kernel tells who holds the lock, whatever the file says: flock(1) on a file that names a
// worker that died, a process that wrote nothing, a process of another parent.
TEST(NbdControlPath, HoldersAreNamedByTheKernelNotByTheFile)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    const std::string lock = ctl + ".lock";
    {
        // The file names a worker that died holding the lock.
        pid_t dead = fork();
        if (dead == 0) {
            _exit(0);
        }
        waitpid(dead, nullptr, 0);
        {
            HandLock l(lock, std::to_string(dead) + "\n");
            ASSERT_TRUE(l.held);
        }
        // -o: the lock is flock's alone, not its child's, so it ends with flock.
        const std::string cmd = "exec flock -o -n -x " + lock + " sleep 30";
        pid_t holder = fork();
        if (holder == 0) {
            setpgid(0, 0);
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(poll_until([&] { return !lock_free(lock); },
                               [] { std::this_thread::sleep_for(10ms); }));
        Worker w(ctl, nullptr);
        EXPECT_EQ(w.claim(), REFUSED);
        EXPECT_TRUE(w.logged("control socket " + ctl + " is in use by process " +
                             std::to_string(holder) + " (flock"));
        EXPECT_FALSE(w.logged(std::to_string(dead)));
        kill(-holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    {
        // Forked first: it holds no descriptor of the hand's lock.
        Worker w(ctl, nullptr);
        HandLock l(lock, "");
        ASSERT_TRUE(l.held);
        EXPECT_EQ(w.claim(), REFUSED);
        EXPECT_TRUE(w.logged("is in use by process " + std::to_string(getpid()) + " ("));
    }
    EXPECT_FALSE(exists(ctl));
    EXPECT_FALSE(exists(ctl + ".tmp"));
}

// With the lock held, what stands at the paths is no worker's of this daemon: a stale
// socket is removed, at the claim and at the rename; a socket of a program that takes no
// lock, come to the final path after the claim, is never replaced by the rename.
TEST(NbdControlPath, OnlyTheHolderRenamesAndNeverOverALiveSocket)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    ASSERT_TRUE(stale_unix_socket(ctl));
    ASSERT_TRUE(stale_unix_socket(ctl + ".tmp"));
    Worker w(ctl, nullptr);
    ASSERT_EQ(w.claim(), HELD);
    EXPECT_FALSE(exists(ctl));
    EXPECT_EQ(unix_listener(ctl + ".tmp"), w.pid());

    // A stale socket at the final path by the time of the rename.
    ASSERT_TRUE(stale_unix_socket(ctl));
    ASSERT_EQ(w.ask('a'), 1);
    EXPECT_EQ(unix_listener(ctl), w.pid());
    ASSERT_EQ(w.ask('r'), 1);

    // A live socket of another program there instead: the rename is refused, naming it.
    Worker w2(ctl, nullptr);
    ASSERT_EQ(w2.claim(), HELD);
    int other = listen_unix(ctl);
    ASSERT_GE(other, 0);
    EXPECT_EQ(w2.ask('a'), 0);
    EXPECT_EQ(unix_listener(ctl), getpid());
    EXPECT_EQ(unix_listener(ctl + ".tmp"), w2.pid());
    EXPECT_TRUE(w2.logged("control socket " + ctl + " is in use by process " +
                          std::to_string(getpid()) + " ("));
    EXPECT_TRUE(w2.logged("which is not a worker of this daemon"));
    close(other);
}

// The lock file is a regular file of the worker's user with no other name, reached without a
// link; anything else there stops the start with a line naming it, and is left as it is. One
// that group or others may open loses those rights. A lock file removed while a worker holds
// the paths makes it leave them alone: another process may hold the new one.
TEST(NbdControlPath, TheLockFileIsCheckedAndItsRemovalLeavesThePathsAlone)
{
    TempDir dir("nbdctlpath");
    std::string ctl = dir.file("vol.ctl");
    const std::string lock = ctl + ".lock";
    const std::string elsewhere = dir.file("elsewhere");
    const struct {
        const char *what;
        std::string make;
        std::string line;
    } cases[] = {
        {"a symbolic link", "ln -s " + elsewhere + " " + lock, "is a symbolic link"},
        {"a FIFO", "mkfifo " + lock, "is not a regular file of this worker's user"},
        {"a folder", "mkdir " + lock, "is not a regular file of this worker's user"},
        {"a file of another user",
         "touch " + lock + " && chown 65534 " + lock + " 2>/dev/null || chmod 0 " + lock,
         geteuid() == 0 ? "is not a regular file of this worker's user"
                        : "cannot open the control socket's lock"},
        {"a second name of another file", "echo keep > " + elsewhere + " && ln " + elsewhere +
                                              " " + lock,
         "has 2 links"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(c.make.c_str()), 0);
        cfg_testlib::log_capture logs;
        kelvor_nbd_ctx ctx;
        nbd_ctx_init(&ctx);
        ctx.control_path = ctl.data();
        nbd_owner_init(&ctx, nullptr);
        EXPECT_EQ(nbd_owner_claim_control(&ctx), nbd_claim_end::refused);
        EXPECT_TRUE(logs.has(lock)) << logs.all();
        EXPECT_TRUE(logs.has(c.line)) << logs.all();
        EXPECT_TRUE(exists(lock));
        EXPECT_FALSE(exists(ctl + ".tmp"));
        remove_control_socket(&ctx, 0);
        nbd_owner_free(&ctx);
        if (exists(elsewhere)) {
            EXPECT_EQ(loopfs::run_out("cat " + elsewhere), "keep");
        }
        ASSERT_EQ(system(("rm -rf " + lock + " " + elsewhere).c_str()), 0);
    }

    // Group and others lose their rights on it, and the worker holds the paths.
    ASSERT_EQ(system(("touch " + lock + " && chmod 0666 " + lock).c_str()), 0);
    {
        cfg_testlib::log_capture logs;
        kelvor_nbd_ctx ctx;
        nbd_ctx_init(&ctx);
        ctx.control_path = ctl.data();
        nbd_owner_init(&ctx, nullptr);
        EXPECT_EQ(nbd_owner_claim_control(&ctx), nbd_claim_end::held);
        struct stat st {};
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_TRUE(logs.has("could be opened by group or others (mode 0666)")) << logs.all();
        remove_control_socket(&ctx, 0);
        nbd_owner_free(&ctx);
    }

    kelvor_nbd_ctx ctx;
    nbd_ctx_init(&ctx);
    ctx.control_path = ctl.data();
    nbd_owner_init(&ctx, nullptr);
    ASSERT_EQ(nbd_owner_claim_control(&ctx), nbd_claim_end::held);
    ASSERT_EQ(unlink(lock.c_str()), 0);
    cfg_testlib::log_capture logs;
    EXPECT_FALSE(nbd_control_path_activate(&ctx));
    EXPECT_TRUE(exists(ctl + ".tmp"));
    EXPECT_FALSE(exists(ctl));
    remove_control_socket(&ctx, 0);
    nbd_owner_free(&ctx);
    EXPECT_TRUE(exists(ctl + ".tmp"));
    EXPECT_TRUE(logs.has("was removed or replaced while this worker held it")) << logs.all();
}

// A full file system under the control socket's folder: the pid cannot be written into the
// lock file, which the worker says, and it holds the paths all the same (a socket still binds
// there).
TEST(NbdControlPath, AFullFileSystemKeepsTheClaim)
{
    ASSERT_TRUE(loopfs::private_mounts());
    TempDir dir("nbdctlpath");
    const std::string mnt = dir.file("full");
    ASSERT_EQ(mkdir(mnt.c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    struct unmount {
        std::string at;
        ~unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmounted{mnt};
    std::string ctl = mnt + "/vol.ctl";
    // The lock file is there already, as the first start made it, and the rest is full.
    ASSERT_EQ(system(("touch " + ctl + ".lock && dd if=/dev/zero of=" + mnt +
                      "/fill bs=4k 2>/dev/null; true").c_str()),
              0);
    cfg_testlib::log_capture logs;
    kelvor_nbd_ctx ctx;
    nbd_ctx_init(&ctx);
    ctx.control_path = ctl.data();
    nbd_owner_init(&ctx, nullptr);
    EXPECT_EQ(nbd_owner_claim_control(&ctx), nbd_claim_end::held) << logs.all();
    EXPECT_TRUE(logs.has("cannot write this worker's pid into the control socket's lock")) << logs.all();
    EXPECT_EQ(unix_listener(ctl + ".tmp"), getpid());
    EXPECT_TRUE(nbd_control_path_activate(&ctx));
    EXPECT_FALSE(lock_free(ctl + ".lock"));
    remove_control_socket(&ctx, 0);
    nbd_owner_free(&ctx);
}

} // namespace
