// Scratch file systems and loop devices for tests that need a real ext4 or XFS (O_DIRECT,
// XFS ioctls) or a real block device, and the external commands that make them, each with a
// deadline. Root only. Mounts live in a private mount namespace of the test process, so they
// vanish with it even when a test dies; the loop device behind a mount is set to detach itself
// when unmounted.
#ifndef KELVOR_TESTS_LOOP_FS_H
#define KELVOR_TESTS_LOOP_FS_H

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "poll_until.h"

namespace loopfs {

// What one shell command did. ok: it exited with status 0; what: otherwise, why not.
struct command {
    bool ok = false;
    std::string out;  // its standard output, when asked for, trailing blanks cut
    std::string what;
};

// Runs cmd with /bin/sh, for ms milliseconds at most: a command that hangs (a mount spinning
// on a loop device it cannot set up, a tool stuck on a busy machine) is killed with its
// process group, and the reason, naming the command, goes to standard error as well. The
// command gets none of this process's descriptors beyond the standard ones: one it kept would
// keep this process's files, devices or locks held, past their close here, for as long as it
// runs.
inline command run_command(const std::string &cmd, bool capture, int ms = WORK_DEADLINE_MS)
{
    command r;
    int p[2] = {-1, -1};
    if (capture && pipe2(p, O_CLOEXEC) != 0) {
        r.what = "no pipe for `" + cmd + "`";
        return r;
    }
    // No SIGCHLD handler of this process reaps the child before the wait here (as system()).
    sigset_t chld, saved;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &chld, &saved);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &saved);
    posix_spawn_file_actions_t acts;
    posix_spawn_file_actions_init(&acts);
    if (capture) {
        posix_spawn_file_actions_adddup2(&acts, p[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addclosefrom_np(&acts, 3);
    const char *argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    pid_t pid = -1;
    const int e = posix_spawn(&pid, "/bin/sh", &acts, &attr, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&acts);
    posix_spawnattr_destroy(&attr);
    if (p[1] != -1) {
        close(p[1]);
    }
    if (e != 0) {
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (p[0] != -1) {
            close(p[0]);
        }
        r.what = "cannot start `" + cmd + "`: " + strerror(e);
        return r;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    int status = 0;
    bool reaped = false;
    bool lost = false;  // reaped by someone else: SIGCHLD ignored
    bool eof = p[0] == -1;
    while (!(reaped && eof) && std::chrono::steady_clock::now() < end) {
        if (!eof) {
            // Once the shell is gone, what is in the pipe is all there is to wait for.
            struct pollfd pfd = {p[0], POLLIN, 0};
            if (poll(&pfd, 1, reaped ? 0 : 20) > 0) {
                char buf[4096];
                ssize_t n = read(p[0], buf, sizeof(buf));
                if (n > 0) {
                    r.out.append(buf, (size_t)n);
                }
                eof = n == 0;
            } else {
                eof = reaped;
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!reaped) {
            pid_t w = waitpid(pid, &status, WNOHANG);
            lost = w == -1 && errno == ECHILD;
            reaped = w == pid || lost;
        }
    }
    if (!reaped) {
        kill(-pid, SIGKILL);
        // A process stuck in the kernel cannot die: it is left behind, not waited for.
        const auto grace = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!reaped && std::chrono::steady_clock::now() < grace) {
            reaped = waitpid(pid, &status, WNOHANG) == pid;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.what = "`" + cmd + "` did not finish within " + std::to_string(ms / 1000) +
                 " s: killed" + (reaped ? "" : ", and it did not end");
        fprintf(stderr, "loop_fs: %s\n", r.what.c_str());
    } else if (lost) {
        r.what = "the status of `" + cmd + "` was lost (SIGCHLD ignored)";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        r.ok = true;
    } else if (WIFEXITED(status)) {
        r.what = "`" + cmd + "` exited with status " + std::to_string(WEXITSTATUS(status));
    } else {
        r.what = "`" + cmd + "` ended by signal " + std::to_string(WTERMSIG(status));
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (p[0] != -1) {
        close(p[0]);
    }
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) {
        r.out.pop_back();
    }
    return r;
}

// The command's standard output, whatever its status.
inline std::string run_out(const std::string &cmd, int ms = WORK_DEADLINE_MS)
{
    return run_command(cmd, true, ms).out;
}

inline bool run(const std::string &cmd, int ms = WORK_DEADLINE_MS)
{
    return run_command(cmd, false, ms).ok;
}

// Once per process: a mount namespace of our own, with nothing propagating back.
inline bool private_mounts()
{
    static int state = 0;
    if (state == 0) {
        state = (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
                                                   nullptr) == 0) ? 1 : -1;
    }
    return state == 1;
}

inline std::string make_tmpdir(const char *tag)
{
    std::string tmpl = std::string("/tmp/kelvor-") + tag + "-XXXXXX";
    char *d = mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string();
}

// A loop device over a sparse image file; detached in the destructor. sector_size 0 keeps
// losetup's default (512 bytes). error tells why there is none.
struct loop_dev {
    std::string dir, img, dev, error;

    explicit loop_dev(unsigned long long bytes, unsigned sector_size = 0)
    {
        dir = make_tmpdir("loop");
        if (dir.empty()) {
            error = std::string("no scratch directory: ") + strerror(errno);
            return;
        }
        img = dir + "/img";
        std::string opts = sector_size != 0 ? "--sector-size " + std::to_string(sector_size) + " "
                                            : "";
        if (!truncate_file(img, bytes)) {
            error = "cannot make " + img + ": " + strerror(errno);
            return;
        }
        command c = run_command("losetup -f --show " + opts + img + " 2>&1", true);
        if (c.ok && c.out.rfind("/dev/loop", 0) == 0 && c.out.find('\n') == std::string::npos) {
            dev = c.out;
        } else {
            error = (c.ok ? "losetup printed no device" : c.what) + ": " + c.out;
        }
    }
    ~loop_dev()
    {
        if (!dev.empty()) {
            run("losetup -d " + dev + " 2>/dev/null");
        }
        if (!dir.empty()) {
            run("rm -rf " + dir);
        }
    }
    bool ok() const { return !dev.empty(); }

    static bool truncate_file(const std::string &path, unsigned long long bytes)
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) {
            return false;
        }
        bool r = ftruncate(fd, (off_t)bytes) == 0;
        close(fd);
        return r;
    }
    loop_dev(const loop_dev &) = delete;
    loop_dev &operator=(const loop_dev &) = delete;
};

// A freshly made file system ("ext4" or "xfs", or "tmpfs" or "ramfs" in memory) mounted on a
// directory of its own, with the mount options given (none: the defaults) and further options
// of its mkfs (for ext4, "-b 4096" makes the 96 MiB image one block group). error tells why it
// is not mounted.
struct scratch_fs {
    std::string fstype, dir, img, mnt, error;
    bool mounted = false;

    explicit scratch_fs(const std::string &type, const std::string &options = "",
                        const std::string &mkfs_options = "")
        : fstype(type)
    {
        if (!private_mounts()) {
            error = std::string("no private mount namespace: ") + strerror(errno);
            return;
        }
        dir = make_tmpdir(type.c_str());
        if (dir.empty()) {
            error = std::string("no scratch directory: ") + strerror(errno);
            return;
        }
        img = dir + "/img";
        mnt = dir + "/mnt";
        if (type == "tmpfs" || type == "ramfs") {
            // Memory only: no image, no loop device (ramfs has no size to give).
            const std::string size = type == "tmpfs" ? "-o size=96m " : "";
            mounted = mkdir(mnt.c_str(), 0755) == 0 &&
                      step("mount -t " + type + " " + size + type + " " + mnt + " 2>&1");
            if (!mounted && error.empty()) {
                error = "cannot make " + mnt + ": " + strerror(errno);
            }
            return;
        }
        // XFS refuses file systems under 300 MB; the image is sparse either way.
        unsigned long long bytes = type == "xfs" ? 320ull << 20 : 96ull << 20;
        if (!loop_dev::truncate_file(img, bytes) || mkdir(mnt.c_str(), 0755) != 0) {
            error = "cannot make " + img + " and " + mnt + ": " + strerror(errno);
            return;
        }
        std::string mkfs = (type == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F ") +
                           (mkfs_options.empty() ? "" : mkfs_options + " ");
        if (!step(mkfs + img + " 2>&1")) {
            return;
        }
        // mount sets the loop device up itself, retrying as long as the device it picks is
        // busy: its deadline is what bounds that.
        std::string opts = options.empty() ? "loop" : "loop," + options;
        mounted = step("mount -o " + opts + " -t " + type + " " + img + " " + mnt + " 2>&1");
    }
    ~scratch_fs()
    {
        // A file system still in use (a descriptor left open) is detached from the tree
        // instead, so that the removal below does not reach into it.
        if (mounted && umount2(mnt.c_str(), 0) != 0) {
            fprintf(stderr, "loop_fs: %s is busy (%s): detached lazily\n", mnt.c_str(),
                    strerror(errno));
            umount2(mnt.c_str(), MNT_DETACH);
        }
        if (!dir.empty()) {
            run("rm -rf " + dir);
        }
    }
    bool ok() const { return mounted; }
    scratch_fs(const scratch_fs &) = delete;
    scratch_fs &operator=(const scratch_fs &) = delete;

  private:
    bool step(const std::string &cmd)
    {
        command c = run_command(cmd, true);
        if (!c.ok) {
            error = c.what + (c.out.empty() ? "" : ": " + c.out);
        }
        return c.ok;
    }
};

} // namespace loopfs

#endif
