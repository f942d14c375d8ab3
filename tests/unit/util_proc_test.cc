// Pid file locking and contents, signal set-up, signal passing and process titles.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cfg_file.h"
#include "temp_dir.h"
#include "main.h"
#include "util_proc.h"

extern char **environ;

namespace {

std::string read_file(const std::string &path)
{
    gchar *data = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &data, &len, nullptr)) {
        return "<missing>";
    }
    std::string s(data, len);
    g_free(data);
    return s;
}

void write_file(const std::string &path, const std::string &data)
{
    ASSERT_TRUE(g_file_set_contents(path.c_str(), data.data(), data.size(), nullptr));
}

} // namespace

TEST(PidFile, WritesOwnPidWithoutNewline)
{
    TempDir dir("util_proc_test");
    std::string path = dir.file("k.pid");
    kelvor_pidfh_t *pfh = kelvor_pidfile_open(path.c_str(), 0644, nullptr);
    ASSERT_NE(pfh, nullptr);
    ASSERT_EQ(kelvor_pidfile_write(pfh), 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid()));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    mode_t um = umask(0);
    umask(um);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~um);
    EXPECT_EQ(kelvor_pidfile_verify(pfh), 0);
    EXPECT_TRUE(fcntl(pfh->pf_fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(kelvor_pidfile_close(pfh), 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid())) << "closing keeps the file";
}

TEST(PidFile, SecondOpenWhileLockedFailsAndKeepsContents)
{
    TempDir dir("util_proc_test");
    std::string path = dir.file("k.pid");
    gint ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        kelvor_pidfh_t *pfh = kelvor_pidfile_open(path.c_str(), 0644, nullptr);
        gchar c = (pfh != nullptr && kelvor_pidfile_write(pfh) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    gchar c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    // The lock's owner is named by the kernel, so the answer is the same whatever the text
    // says: not written yet, emptied, or changed by someone else.
    const std::string texts[] = {std::to_string(child), "", "1", "junk\n"};
    for (const std::string &text : texts) {
        // In place: a new file under the name would not be the locked one.
        gint wfd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(wfd, 0);
        ASSERT_EQ(write(wfd, text.data(), text.size()), (ssize_t)text.size());
        close(wfd);
        pid_t holder = 0;
        errno = 0;
        EXPECT_EQ(kelvor_pidfile_open(path.c_str(), 0644, &holder), nullptr) << text;
        EXPECT_EQ(errno, EEXIST) << text;
        EXPECT_EQ(holder, child) << text;
        EXPECT_EQ(read_file(path), text) << "the holder's file is left as it is";
    }

    (void)!write(done[1], "x", 1);
    gint status;
    waitpid(child, &status, 0);

    // The lock died with its holder: the leftover file is taken over and rewritten.
    pid_t holder = 0;
    kelvor_pidfh_t *pfh = kelvor_pidfile_open(path.c_str(), 0644, &holder);
    ASSERT_NE(pfh, nullptr);
    ASSERT_EQ(kelvor_pidfile_write(pfh), 0);
    EXPECT_EQ(read_file(path), std::to_string(getpid()));
    // The lock is on the file beside it, which only this user may open.
    EXPECT_EQ(kelvor_flock_holder(pfh->pf_lock_fd), getpid());
    EXPECT_EQ(kelvor_flock_holder(pfh->pf_fd), -1);
    struct stat lst;
    ASSERT_EQ(stat((path + ".lock").c_str(), &lst), 0);
    EXPECT_EQ(lst.st_mode & 07777, 0600u);
    gint unlocked = open(dir.file("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(unlocked, 0);
    EXPECT_EQ(kelvor_flock_holder(unlocked), -1);
    close(unlocked);
    kelvor_pidfile_remove(pfh);
    for (gint fd : {ready[0], ready[1], done[0], done[1]}) {
        close(fd);
    }
}

TEST(PidFile, SymbolicLinkIsNotFollowed)
{
    TempDir dir("util_proc_test");
    std::string victim = dir.file("victim");
    write_file(victim, "precious");
    std::string path = dir.file("k.pid");
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    errno = 0;
    EXPECT_EQ(kelvor_pidfile_open(path.c_str(), 0644, nullptr), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(read_file(victim), "precious");
}

TEST(PidFile, ReadAcceptsExactlyOneNumber)
{
    TempDir dir("util_proc_test");
    struct {
        const char *contents; // nullptr: no file
        gint result;
        pid_t pid;
    } cases[] = {
        {"4711", 0, 4711},
        {"4711\n", EINVAL, 0},
        {"", EAGAIN, 0},
        {"abc", EINVAL, 0},
        {"-12", EINVAL, 0},
        {" 12", EINVAL, 0},
        {"12x", EINVAL, 0},
        {nullptr, ENOENT, 0},
    };
    for (const auto &c : cases) {
        std::string path = dir.file("read.pid");
        unlink(path.c_str());
        if (c.contents != nullptr) {
            write_file(path, c.contents);
        }
        pid_t pid = 0;
        EXPECT_EQ(kelvor_pidfile_read(path.c_str(), &pid), c.result) << (c.contents ? c.contents : "(none)");
        if (c.result == 0) {
            EXPECT_EQ(pid, c.pid);
        }
    }
}

TEST(PidFile, VerifyNoticesAReplacedFileAndRemoveKeepsHandle)
{
    TempDir dir("util_proc_test");
    std::string path = dir.file("k.pid");
    kelvor_pidfh_t *pfh = kelvor_pidfile_open(path.c_str(), 0644, nullptr);
    ASSERT_NE(pfh, nullptr);
    ASSERT_EQ(kelvor_pidfile_write(pfh), 0);
    ASSERT_EQ(_kelvor_pidfile_remove(pfh, FALSE), 0);
    EXPECT_EQ(pfh->pf_fd, -1);
    EXPECT_EQ(access(path.c_str(), F_OK), -1);
    EXPECT_NE(kelvor_pidfile_verify(pfh), 0);
    EXPECT_EQ(kelvor_pidfile_write(pfh), -1);
    EXPECT_NE(kelvor_pidfile_verify(nullptr), 0);
    g_free(pfh);

    std::string longpath = "/tmp/" + std::string(5000, 'p');
    errno = 0;
    EXPECT_EQ(kelvor_pidfile_open(longpath.c_str(), 0644, nullptr), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
}

// A pid file that cannot be written whole is removed, and the failure is reported.
TEST(PidFile, FailedWriteRemovesTheFileAndFails)
{
    TempDir dir("util_proc_test");
    std::string path = dir.file("k.pid");
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        kelvor_pidfh_t *pfh = kelvor_pidfile_open(path.c_str(), 0644, nullptr);
        if (pfh == nullptr) {
            _exit(10);
        }
        struct rlimit rl = {1, 1};
        setrlimit(RLIMIT_FSIZE, &rl);
        if (kelvor_pidfile_write(pfh) != -1) {
            _exit(11);
        }
        if (access(path.c_str(), F_OK) == 0) {
            _exit(12);
        }
        // write_pid reports the same failure.
        struct config_file cfg = {};
        cfg.pid_file = const_cast<gchar *>(path.c_str());
        struct kelvor_main_s m = {};
        m.cfg = &cfg;
        if (write_pid(&m) != -1 || m.pfh != nullptr) {
            _exit(13);
        }
        _exit(0);
    }
    gint status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(PidFile, WritePidNeedsAConfiguredPath)
{
    TempDir dir("util_proc_test");
    struct config_file cfg = {};
    struct kelvor_main_s m = {};
    m.cfg = &cfg;
    EXPECT_EQ(write_pid(&m), -1);
    EXPECT_EQ(m.pfh, nullptr);

    std::string path = dir.file("main.pid");
    cfg.pid_file = const_cast<gchar *>(path.c_str());
    ASSERT_EQ(write_pid(&m), 0);
    ASSERT_NE(m.pfh, nullptr);
    EXPECT_EQ(read_file(path), std::to_string(getpid()));
    kelvor_pidfile_remove(m.pfh);
}

namespace {
void dummy_handler(gint, siginfo_t *, void *) {}
} // namespace

TEST(Signals, HandlerForTheHandledSignalsAndSigpipeIgnored)
{
    constexpr gint sigs[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGIO};
    struct sigaction saved[G_N_ELEMENTS(sigs)], saved_pipe;
    for (gsize i = 0; i < G_N_ELEMENTS(sigs); i++) {
        sigaction(sigs[i], nullptr, &saved[i]);
    }
    sigaction(SIGPIPE, nullptr, &saved_pipe);

    struct sigaction sa;
    init_signals(&sa, dummy_handler);
    for (gint sig : sigs) {
        struct sigaction cur;
        sigaction(sig, nullptr, &cur);
        EXPECT_EQ(cur.sa_sigaction, dummy_handler) << sig;
        EXPECT_TRUE(cur.sa_flags & SA_SIGINFO) << sig;
        for (gint other : sigs) {
            EXPECT_TRUE(sigismember(&cur.sa_mask, other)) << sig << " masks " << other;
        }
    }
    struct sigaction pipe_sa;
    sigaction(SIGPIPE, nullptr, &pipe_sa);
    EXPECT_EQ(pipe_sa.sa_handler, SIG_IGN);

    for (gsize i = 0; i < G_N_ELEMENTS(sigs); i++) {
        sigaction(sigs[i], &saved[i], nullptr);
    }
    sigaction(SIGPIPE, &saved_pipe, nullptr);
}

TEST(Signals, PassedToEveryWorker)
{
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigprocmask(SIG_BLOCK, &set, &old);

    GHashTable *table = g_hash_table_new(g_direct_hash, g_direct_equal);
    kelvor_worker recs[3] = {};
    for (auto &r : recs) {
        r.pid = fork();
        if (r.pid == 0) {
            gint sig = 0;
            struct timespec ts = {5, 0};
            sig = sigtimedwait(&set, nullptr, &ts);
            _exit(sig == SIGUSR1 ? 0 : 1);
        }
        g_hash_table_insert(table, GINT_TO_POINTER(r.pid), &r);
    }
    pass_signal_worker(table, SIGUSR1);
    for (auto &r : recs) {
        gint status;
        ASSERT_EQ(waitpid(r.pid, &status, 0), r.pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.pid;
    }
    g_hash_table_destroy(table);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// The title area is laid out as the kernel does: argument and environment strings back to back.
TEST(ProcTitle, WrittenOverArgumentsAndEnvironment)
{
    errno = 0;
    EXPECT_EQ(setproctitle("early"), -1) << "no area yet";
    EXPECT_EQ(errno, ENOMEM);

    gchar **saved_environ = environ;
    gchar *saved_name = program_invocation_name;
    gchar *saved_short = program_invocation_short_name;

    static gchar block[] = "/usr/sbin/kelvor\0-f\0HOME=/root\0TERM=xterm";
    static gchar elsewhere[] = "LANG=C";
    const gsize area = sizeof(block) - 1; // up to the last terminator
    gchar *argv[] = {block, block + 17, nullptr};
    gchar *envp[] = {block + 20, elsewhere, block + 31, nullptr};

    ASSERT_EQ(init_title(2, argv, envp), 0);
    EXPECT_STREQ(program_invocation_short_name, "kelvor");
    EXPECT_STREQ(program_invocation_name, "/usr/sbin/kelvor");
    // The environment now lives in copies, untouched by titles.
    ASSERT_NE(environ, envp);
    EXPECT_STREQ(environ[0], "HOME=/root");
    EXPECT_STREQ(environ[1], "LANG=C");
    EXPECT_STREQ(environ[2], "TERM=xterm");

    ASSERT_EQ(setproctitle("%s process", "nbd"), 0);
    EXPECT_STREQ(block, "kelvor: nbd process");
    for (gsize i = strlen("kelvor: nbd process"); i <= area; i++) {
        EXPECT_EQ(block[i], '\0') << i;
    }
    EXPECT_STREQ(environ[0], "HOME=/root");

    ASSERT_EQ(setproctitle(nullptr), 0);
    EXPECT_STREQ(block, "kelvor");

    std::string longtitle(100, 'z');
    EXPECT_EQ(setproctitle("main process [%s]", longtitle.c_str()), -1);
    std::string expect = "kelvor: main process [" + longtitle;
    EXPECT_EQ(std::string(block), expect.substr(0, area));

    // A process keeps its copied environment for life; the test hands its copy back.
    for (gchar **e = environ; *e != nullptr; e++) {
        free(*e);
    }
    free(environ);
    environ = saved_environ;
    program_invocation_name = saved_name;
    program_invocation_short_name = saved_short;
}

// A lock whose holder lives in a pid namespace that the reader does not see (the kernel lists
// its pid as 0) is told as such, not as one given up since.
TEST(FlockHolders, AHolderInAnotherPidNamespaceIsNotVisibleFromThere)
{
    TempDir dir;
    const std::string path = dir.file("held");
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The reader: pid 1 of a new pid namespace, with a /proc of its own.
        if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
            _exit(2);
        }
        const pid_t reader = fork();
        if (reader == 0) {
            gchar text[256] = "";
            // An open of its own: the inherited descriptor is the holder's open file.
            const int probe = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (probe >= 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                mount("proc", "/proc", "proc", 0, nullptr) == 0) {
                kelvor_describe_flock_holders(st.st_dev, st.st_ino, probe, text, sizeof(text),
                                              nullptr, nullptr);
            }
            (void)!write(out[1], text, strlen(text));
            _exit(0);
        }
        int status = 0;
        waitpid(reader, &status, 0);
        _exit(reader > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    close(out[1]);
    std::string text;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof(buf))) > 0;) {
        text.append(buf, size_t(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_NE(text.find("not visible from here"), std::string::npos) << text;
    close(fd);
}

// A worker just forked closes every descriptor of the supervisor's list but the one it keeps,
// runs of numbers and lone ones alike; one removed from the list (closed by the supervisor,
// its number free for the next file) is left alone.
TEST(SupervisorFds, AForkedWorkerClosesThemAllButTheOneItKeeps)
{
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) {
        fds.push_back(open("/dev/null", O_RDONLY));
        ASSERT_GE(fds.back(), 0);
    }
    // fds[2] is kept, fds[5] removed; the others make runs on both sides of the kept one.
    for (int fd : fds) {
        kelvor_supervisor_fd_add(fd);
    }
    kelvor_supervisor_fd_add(fds[0]);
    kelvor_supervisor_fd_remove(fds[5]);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kelvor_supervisor_fds_close(fds[2]);
        char open_now[8];
        for (int i = 0; i < 8; i++) {
            open_now[i] = fcntl(fds[i], F_GETFD) != -1 ? 'o' : '-';
        }
        _exit(write(report[1], open_now, sizeof(open_now)) == sizeof(open_now) ? 0 : 1);
    }
    close(report[1]);
    char got[9] = {};
    EXPECT_EQ(read(report[0], got, 8), 8);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(std::string(got), "--o--o--");
    close(report[0]);
    for (int fd : fds) {
        kelvor_supervisor_fd_remove(fd);
        EXPECT_EQ(close(fd), 0) << "the supervisor's own descriptors stay open";
    }
}

// Whether a flock keeps a second writer out: only where a holder has the file open for
// writing. Anyone who may read a file may flock it through a descriptor open for reading.
TEST(FlockHolders, HeldForWritingOnlyThroughADescriptorOpenForWriting)
{
    TempDir dir("util_proc_test");
    const std::string path = dir.path + "/data";
    close(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const struct {
        const char *name;
        int flags; // -1: no lock at all
        int want;
    } cases[] = {
        {"no lock", -1, -1},
        {"locked through a read-only descriptor", O_RDONLY, 0},
        {"locked through a descriptor open for writing", O_RDWR, 1},
        {"locked through a write-only descriptor", O_WRONLY, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = -1;
        if (c.flags >= 0) {
            fd = open(path.c_str(), c.flags | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(flock(fd, LOCK_EX), 0);
        }
        EXPECT_EQ(kelvor_flock_held_for_writing(st.st_dev, st.st_ino), c.want);
        if (fd >= 0) {
            close(fd);
        }
    }
}
