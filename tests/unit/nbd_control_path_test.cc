// The owner of the control socket's paths: workers of this test process (their supervisor),
// each in a child process that the test drives over pipes, claim the paths, rename their
// socket and give the paths up with the worker's own functions, at once and in turns.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cfg_testlib.h"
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

kelvor_nbd_ctx worker_ctx(std::string &ctl, pid_t supervisor)
{
    kelvor_nbd_ctx ctx;
    nbd_ctx_init(&ctx);
    ctx.control_path = ctl.data();
    ctx.supervisor_pid = supervisor;
    return ctx;
}

// A worker whose supervisor is this test process, in a child: each command gets one reply.
// c: claim the paths (the claim's result and the holder named); a: rename the socket to the
// final path; r: give the paths up; x: accept every connection waiting on the control
// socket (their number); l: whether its log holds the text sent after the command; b: stop
// as a worker does for a moment inside its claim, the lock taken and its pid written, its
// socket bound at the temporary path but not listening yet.
class Worker {
  public:
    struct reply {
        int value = -1;
        int holder = 0;
    };

    explicit Worker(const std::string &ctl, pid_t supervisor = getpid())
    {
        if (pipe(to_) != 0 || pipe(from_) != 0) {
            return;
        }
        fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(to_[1]);
            close(from_[0]);
            serve(ctl, supervisor);
            _exit(0);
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
        }
    }
    Worker(const Worker &) = delete;
    Worker &operator=(const Worker &) = delete;

    pid_t pid() const { return pid_; }
    // The command is sent now; its reply is read by get().
    void send(char cmd, const std::string &text = "")
    {
        std::string msg(1, cmd);
        msg += text;
        msg.push_back('\0');
        (void)!write(to_[1], msg.data(), msg.size());
    }
    reply get()
    {
        reply r;
        if (read(from_[0], &r, sizeof(r)) != sizeof(r)) {
            r.value = -2;
        }
        return r;
    }
    reply ask(char cmd, const std::string &text = "")
    {
        send(cmd, text);
        return get();
    }
    nbd_control_claim claim()
    {
        return static_cast<nbd_control_claim>(ask('c').value);
    }
    bool logged(const std::string &text) { return ask('l', text).value == 1; }

  private:
    void serve(std::string ctl, pid_t supervisor)
    {
        cfg_testlib::log_capture logs;
        kelvor_nbd_ctx ctx = worker_ctx(ctl, supervisor);
        std::string msg;
        char c;
        while (read(to_[0], &c, 1) == 1) {
            if (c != '\0') {
                msg.push_back(c);
                continue;
            }
            reply r;
            pid_t holder = 0;
            switch (msg.empty() ? 0 : msg[0]) {
            case 'c':
                r.value = static_cast<int>(nbd_control_path_claim(&ctx, &holder));
                r.holder = holder;
                break;
            case 'a':
                r.value = nbd_control_path_activate(&ctx) ? 1 : 0;
                break;
            case 'r':
                remove_control_socket(&ctx, 0);
                r.value = 1;
                break;
            case 'x': {
                r.value = 0;
                int fd;
                while ((fd = accept4(ctx.control_fd, nullptr, nullptr, SOCK_NONBLOCK)) >= 0) {
                    close(fd);
                    r.value++;
                }
                break;
            }
            case 'l':
                r.value = logs.has(msg.substr(1)) ? 1 : 0;
                break;
            case 'b': {
                const int lock = open((ctl + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                const std::string pid = std::to_string(getpid()) + "\n";
                // Kept open, never listening: the process stops here.
                r.value = lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0 &&
                                  pwrite(lock, pid.data(), pid.size(), 0) == (ssize_t)pid.size() &&
                                  bind_unix(ctl + ".tmp") >= 0
                              ? 1
                              : 0;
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

    int to_[2] = {-1, -1};
    int from_[2] = {-1, -1};
    pid_t pid_ = -1;
};

constexpr int HELD = static_cast<int>(nbd_control_claim::held);
constexpr int WAIT = static_cast<int>(nbd_control_claim::wait);

// Four workers of one supervisor claim the paths at the same moment, 500 times over:
// one holds them, with its own socket at the temporary path; the others wait for it, never
// take it for a stranger and never touch its sockets, also while it renames its socket to
// the final path under their looks. Once it has given the paths up, the others claim them at
// once in their turn, until each has held them.
TEST(NbdControlPath, WorkersStartingAtOnceNeverShareThePaths)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    const std::string tmp = ctl + ".tmp";
    // The same four processes start again each round: each has given the paths up.
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < 4; i++) {
        workers.push_back(std::make_unique<Worker>(ctl));
    }
    for (int round = 0; round < 500; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<Worker *> left;
        for (auto &w : workers) {
            left.push_back(w.get());
        }
        for (Worker *w : left) {
            w->send('c');
        }
        std::vector<Worker::reply> replies;
        for (Worker *w : left) {
            replies.push_back(w->get());
        }
        while (!left.empty()) {
            size_t held = left.size();
            for (size_t i = 0; i < left.size(); i++) {
                if (replies[i].value == HELD) {
                    ASSERT_EQ(held, left.size()) << "two holders";
                    held = i;
                }
            }
            ASSERT_LT(held, left.size()) << "no holder";
            Worker &holder = *left[held];
            for (size_t i = 0; i < left.size(); i++) {
                if (i != held) {
                    ASSERT_EQ(replies[i].value, WAIT);
                    // Named, or not named yet: the holder had not written its pid.
                    EXPECT_TRUE(replies[i].holder == holder.pid() || replies[i].holder == 0);
                }
            }
            ASSERT_EQ(unix_listener(tmp), holder.pid());
            // The holder renames while the others look again.
            holder.send('a');
            for (size_t i = 0; i < left.size(); i++) {
                if (i != held) {
                    left[i]->send('c');
                }
            }
            ASSERT_EQ(holder.get().value, 1);
            for (size_t i = 0; i < left.size(); i++) {
                if (i != held) {
                    const Worker::reply r = left[i]->get();
                    ASSERT_EQ(r.value, WAIT);
                    EXPECT_EQ(r.holder, holder.pid());
                }
            }
            EXPECT_EQ(unix_listener(ctl), holder.pid());
            EXPECT_FALSE(exists(tmp));
            // Given up: its socket removed, and the others' turn, at once.
            ASSERT_EQ(holder.ask('r').value, 1);
            EXPECT_FALSE(exists(ctl));
            left.erase(left.begin() + static_cast<long>(held));
            for (Worker *w : left) {
                w->send('c');
            }
            replies.clear();
            for (Worker *w : left) {
                replies.push_back(w->get());
            }
        }
    }
    // The lock file stays: a removed one would let two workers lock two files.
    EXPECT_TRUE(exists(ctl + ".lock"));
}

// A worker caught between the bind and the listen of its temporary socket: another worker
// that claims the paths then waits for it, and leaves its socket (bound, nobody listening on
// it yet) alone instead of removing it as stale.
TEST(NbdControlPath, ASocketBetweenItsBindAndListenIsLeftToItsWorker)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    const std::string tmp = ctl + ".tmp";
    Worker binding(ctl);
    ASSERT_EQ(binding.ask('b').value, 1);
    struct stat before {};
    ASSERT_EQ(lstat(tmp.c_str(), &before), 0);
    Worker other(ctl);
    for (int i = 0; i < 3; i++) {
        const Worker::reply r = other.ask('c');
        EXPECT_EQ(r.value, WAIT) << i;
        EXPECT_EQ(r.holder, binding.pid());
    }
    struct stat after {};
    ASSERT_EQ(lstat(tmp.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_FALSE(other.logged("removed stale"));
}

// A worker being replaced that accepts nothing (its loop held by a slave that does not
// answer) keeps the paths: the new worker, looking again as its wait does, always finds it
// named as a worker of this daemon, leaves no connection in its queue, and is not put off by
// a queue that is full.
TEST(NbdControlPath, ASiblingThatAcceptsNothingIsWaitedForAndNeverProbed)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    Worker old(ctl);
    ASSERT_EQ(old.claim(), nbd_control_claim::held);
    ASSERT_EQ(old.ask('a').value, 1);
    Worker fresh(ctl);
    for (int i = 0; i < 20; i++) {
        const Worker::reply r = fresh.ask('c');
        ASSERT_EQ(r.value, WAIT) << i;
        EXPECT_EQ(r.holder, old.pid());
    }
    EXPECT_EQ(old.ask('x').value, 0) << "connections left in the old worker's queue";

    // Its queue filled up, as minutes of such looks would have.
    int queued = 0;
    while (unix_listener(ctl) > 0 && queued < 100000) {
        queued++;
    }
    ASSERT_EQ(unix_listener(ctl), -1) << queued;
    for (int i = 0; i < 3; i++) {
        std::this_thread::sleep_for(
            std::chrono::microseconds(NBD_CONTROL_FOREIGN_SEEN_US + 50000));
        ASSERT_EQ(fresh.ask('c').value, WAIT) << i;
    }
    EXPECT_FALSE(fresh.logged("not a worker of this daemon"));
    EXPECT_FALSE(fresh.logged("cannot name"));
    EXPECT_EQ(old.ask('x').value, queued);

    ASSERT_EQ(old.ask('r').value, 1);
    ASSERT_EQ(fresh.claim(), nbd_control_claim::held);
}

// A lock taken by hand on the paths' lock file, with the pid written as a holder writes it
// ("" writes none).
struct HandLock {
    int fd = -1;
    bool held = false;
    HandLock(const std::string &path, const std::string &pid)
    {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && ftruncate(fd, 0) == 0 &&
               pwrite(fd, pid.data(), pid.size(), 0) == (ssize_t)pid.size();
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

// The paths' lock held by something that is no worker of this daemon: the supervisor
// itself, or a process of another parent (another daemon's worker). Its first look is taken
// again (the lock may have just changed hands); then the start is refused with a line that
// names the path and the process. A holder that has not written its pid is waited for.
TEST(NbdControlPath, AHolderThatIsNoWorkerOfThisDaemonIsRefusedByName)
{
    TempDir dir("nbdctlpath");
    const std::string ctl = dir.file("vol.ctl");
    const std::string lock = ctl + ".lock";
    int hold[2], done[2];
    ASSERT_EQ(pipe(hold), 0);
    ASSERT_EQ(pipe(done), 0);
    // A process whose parent is not this test: a child that forks it and ends.
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        if (fork() == 0) {
            close(done[1]);
            HandLock l(lock, std::to_string(getpid()) + "\n");
            pid_t me = getpid();
            (void)!write(hold[1], &me, sizeof(me));
            char c;
            (void)!read(done[0], &c, 1);
            _exit(0);
        }
        _exit(0);
    }
    waitpid(middle, nullptr, 0);
    close(done[0]);
    close(hold[1]);
    pid_t stranger = 0;
    const bool named = read(hold[0], &stranger, sizeof(stranger)) == (ssize_t)sizeof(stranger);
    close(hold[0]);
    // It ends once told so, or at the latest with the test.
    struct ends {
        pid_t pid;
        int done;
        void now()
        {
            if (done != -1) {
                close(done);
                done = -1;
            }
        }
        ~ends()
        {
            now();
            if (pid > 0) {
                kill(pid, SIGKILL);
            }
        }
    } end{stranger, done[1]};
    ASSERT_TRUE(named);
    {
        Worker w(ctl);
        EXPECT_EQ(w.claim(), nbd_control_claim::wait);
        std::this_thread::sleep_for(std::chrono::microseconds(NBD_CONTROL_FOREIGN_SEEN_US));
        EXPECT_EQ(w.claim(), nbd_control_claim::refused);
        EXPECT_TRUE(w.logged("control socket " + ctl + " is in use by process " +
                             std::to_string(stranger) + ", which is not a worker of this daemon"));
    }
    end.now();
    ASSERT_TRUE(poll_until([&] { return lock_free(lock); },
                           [] { std::this_thread::sleep_for(10ms); }));

    {
        HandLock l(lock, std::to_string(getpid()) + "\n");
        ASSERT_TRUE(l.held);
        Worker w(ctl);
        EXPECT_EQ(w.claim(), nbd_control_claim::wait);
        std::this_thread::sleep_for(std::chrono::microseconds(NBD_CONTROL_FOREIGN_SEEN_US));
        EXPECT_EQ(w.claim(), nbd_control_claim::refused);
        EXPECT_TRUE(w.logged("is in use by process " + std::to_string(getpid()) +
                             ", which is not a worker of this daemon"));
    }
    {
        HandLock l(lock, "");
        ASSERT_TRUE(l.held);
        Worker w(ctl);
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(w.claim(), nbd_control_claim::wait);
            std::this_thread::sleep_for(std::chrono::microseconds(NBD_CONTROL_FOREIGN_SEEN_US));
        }
    }
    EXPECT_FALSE(exists(ctl));
    EXPECT_FALSE(exists(ctl + ".tmp"));
}

// A worker whose supervisor is gone cannot tell a worker of its daemon from anything else:
// it stands down where the paths are held, and holds them where they are free.
TEST(NbdControlPath, AWorkerWhoseSupervisorIsGoneStandsDownWhereThePathsAreHeld)
{
    TempDir dir("nbdctlpath");
    std::string ctl = dir.file("vol.ctl");
    // Its supervisor: a process that is not its parent any more.
    const pid_t gone = getppid() + 1;
    {
        HandLock l(ctl + ".lock", std::to_string(getpid()) + "\n");
        ASSERT_TRUE(l.held);
        kelvor_nbd_ctx ctx = worker_ctx(ctl, gone);
        pid_t holder = 0;
        EXPECT_EQ(nbd_control_path_claim(&ctx, &holder), nbd_control_claim::stand_down);
        EXPECT_EQ(holder, getpid());
    }
    kelvor_nbd_ctx ctx = worker_ctx(ctl, gone);
    pid_t holder = 0;
    EXPECT_EQ(nbd_control_path_claim(&ctx, &holder), nbd_control_claim::held);
    remove_control_socket(&ctx, 0);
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
    Worker w(ctl);
    ASSERT_EQ(w.claim(), nbd_control_claim::held);
    EXPECT_FALSE(exists(ctl));
    EXPECT_EQ(unix_listener(ctl + ".tmp"), w.pid());

    // A stale socket at the final path by the time of the rename.
    ASSERT_TRUE(stale_unix_socket(ctl));
    ASSERT_EQ(w.ask('a').value, 1);
    EXPECT_EQ(unix_listener(ctl), w.pid());
    ASSERT_EQ(w.ask('r').value, 1);

    // A live socket of another program there instead: the rename is refused, naming it.
    Worker w2(ctl);
    ASSERT_EQ(w2.claim(), nbd_control_claim::held);
    int other = listen_unix(ctl);
    ASSERT_GE(other, 0);
    EXPECT_EQ(w2.ask('a').value, 0);
    EXPECT_EQ(unix_listener(ctl), getpid());
    EXPECT_EQ(unix_listener(ctl + ".tmp"), w2.pid());
    EXPECT_TRUE(w2.logged("control socket " + ctl + " is in use by process " +
                          std::to_string(getpid()) + ", which is not a worker of this daemon"));
    close(other);
}

// The lock file is a regular file of the worker's user, reached without a link; anything
// else there stops the start with a line naming it, and is left as it is. A lock file removed
// while a worker holds the paths makes it leave them alone: another worker may hold the new
// one.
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
        {"a symbolic link", "ln -s " + elsewhere + " " + lock, "it is a symbolic link"},
        {"a FIFO", "mkfifo " + lock, "is not a regular file of this worker's user"},
        {"a folder", "mkdir " + lock, "cannot open the control socket's lock"},
        {"a file of another user",
         "touch " + lock + " && chown 65534 " + lock + " 2>/dev/null || chmod 0 " + lock,
         geteuid() == 0 ? "is not a regular file of this worker's user"
                        : "cannot open the control socket's lock"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(c.make.c_str()), 0);
        cfg_testlib::log_capture logs;
        kelvor_nbd_ctx ctx = worker_ctx(ctl, getppid());
        pid_t holder = 0;
        EXPECT_EQ(nbd_control_path_claim(&ctx, &holder), nbd_control_claim::refused);
        EXPECT_TRUE(logs.has(lock)) << logs.all();
        EXPECT_TRUE(logs.has(c.line)) << logs.all();
        EXPECT_TRUE(exists(lock));
        EXPECT_FALSE(exists(elsewhere));
        EXPECT_FALSE(exists(ctl + ".tmp"));
        remove_control_socket(&ctx, 0);
        ASSERT_EQ(system(("rm -rf " + lock).c_str()), 0);
    }

    kelvor_nbd_ctx ctx = worker_ctx(ctl, getppid());
    pid_t holder = 0;
    ASSERT_EQ(nbd_control_path_claim(&ctx, &holder), nbd_control_claim::held);
    ASSERT_EQ(unlink(lock.c_str()), 0);
    cfg_testlib::log_capture logs;
    EXPECT_FALSE(nbd_control_path_activate(&ctx));
    EXPECT_TRUE(exists(ctl + ".tmp"));
    EXPECT_FALSE(exists(ctl));
    remove_control_socket(&ctx, 0);
    EXPECT_TRUE(exists(ctl + ".tmp"));
    EXPECT_TRUE(logs.has("was removed or replaced while this worker held it")) << logs.all();
}

} // namespace
