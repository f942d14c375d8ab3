// vux as an operator starts it: configuration file, work directory, foreground or daemon,
// pid file, SIGTERM; and the start-up failures with their messages and exit status.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/kelvor_proc.h"
#include "helpers/vux_cluster.h"
#include "vux_files.h"

namespace {

using Clock = std::chrono::steady_clock;
using vuxfiles::slurp;
using vuxfiles::spit;

// One run of the vux binary (vux_bin) with its standard error on a pipe; a sanitizer report
// on it fails the test.
struct Vux {
    // Positive only while there is a child to reap: wait_exit() sets it back to -1 once waitpid()
    // has collected the process, so the destructor never signals a pid the kernel may have reused.
    pid_t pid = -1;
    // Read end of the pipe, non-blocking; it stays open after the process ends so that late output
    // can still be read, and the destructor closes it.
    int err = -1;
    std::string stderr_text;
    // Raw waitpid() status, to be read with WIFEXITED and WEXITSTATUS, and meaningful only after
    // wait_exit() has returned true.
    int status = -1;
    const std::string bin = vuxcluster::vux_bin();

    // env: "NAME=VALUE" entries that replace or extend the inherited environment.
    void start(const std::vector<std::string> &args, const std::vector<std::string> &env = {})
    {
        // The part before the first '='; an entry without one counts as a name in full, because
        // substr() with npos takes the whole string.
        auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
        std::vector<std::string> envs(env);
        for (char **e = environ; *e != nullptr; e++) {
            bool replaced = false;
            for (const auto &x : env)
                replaced = replaced || name_of(x) == name_of(*e);
            if (!replaced)
                envs.push_back(*e);
        }
        // These pointers refer to the strings inside envs, so envs must not grow or change from
        // here until the child has called execve().
        std::vector<char *> envp;
        for (auto &e : envs)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int p[2];
        // Close-on-exec keeps both original pipe ends out of the new program. The copy dup2()
        // makes as descriptor 2 does not inherit the flag, so it is the one that survives
        // execve().
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            dup2(p[1], 2);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            std::vector<char *> argv;
            argv.push_back((char *)bin.c_str());
            for (auto &a : args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execve(bin.c_str(), argv.data(), envp.data());
            // Reached only if execve() fails. _exit() skips the exit handlers and stdio buffers
            // copied from the test process, which would otherwise run or be written twice; 127
            // then shows up in status.
            _exit(127);
        }
        // The parent must drop its write end, or read() would never report end of file after the
        // child is gone.
        close(p[1]);
        err = p[0];
        // Lets drain() read until the pipe is empty and then stop with EAGAIN instead of blocking
        // while the process is still running.
        fcntl(err, F_SETFL, O_NONBLOCK);
    }

    // Waits up to timeout_ms for the first bytes, then appends everything available to
    // stderr_text. With a timeout of 0 it only collects what is already there.
    void drain(int timeout_ms)
    {
        struct pollfd pfd = {err, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return;
        char buf[4096];
        ssize_t n;
        while ((n = read(err, buf, sizeof(buf))) > 0)
            stderr_text.append(buf, (size_t)n);
    }

    // Waits until standard error holds text.
    bool wait_for(const std::string &text, std::chrono::seconds limit = e2e::START_DEADLINE)
    {
        auto end = Clock::now() + limit;
        // The search covers all output since the start, so text that arrived before this call is
        // found at once. Only the deadline ends the wait early: the end of the process is not
        // noticed here.
        while (stderr_text.find(text) == std::string::npos) {
            if (Clock::now() > end)
                return false;
            drain(100);
        }
        return true;
    }

    // Waits for the process to end, reading standard error to its end.
    bool wait_exit(std::chrono::seconds limit = e2e::END_DEADLINE)
    {
        auto end = Clock::now() + limit;
        for (;;) {
            drain(50);
            // Polled with WNOHANG so that the pipe keeps being emptied in between; a process
            // blocked on a full pipe could never exit.
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                // Picks up what was written between the last drain and the exit, so tests may
                // check that a text is absent as well as present.
                drain(0);
                pid = -1;
                return true;
            }
            if (Clock::now() > end)
                return false;
        }
    }

    // Also runs when a failed ASSERT leaves the test early, so the process may still be alive. It
    // is killed and reaped first, then the rest of its output is read, and only then is the
    // complete text searched for a sanitizer report.
    ~Vux()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (err >= 0) {
            drain(0);
            close(err);
        }
        EXPECT_FALSE(e2e::sanitizer_report(stderr_text)) << stderr_text;
    }
};

bool alive(pid_t pid)
{
    // A zombie no longer counts.
    std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    if (stat.empty())
        return false;
    // The command name stands in parentheses and may itself contain spaces or ')', so the last ')'
    // is the reliable mark. The state letter follows one space later: in "42 (vux) S 1" the ')' is
    // at index 7 and the state at 9.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] != 'Z';
}

// True once the process catches SIGTERM: its loop is running and a stop is orderly.
bool wait_catches_sigterm(pid_t pid, std::chrono::seconds limit = e2e::START_DEADLINE)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
        size_t at = status.find("SigCgt:\t");
        if (at != std::string::npos) {
            // SigCgt is a hexadecimal mask in which signal n has bit n-1. SIGTERM is 15 on Linux,
            // so the bit tested is 1 << 14, or 0x4000. The offset 8 skips "SigCgt:" and its tab.
            unsigned long long mask = std::stoull(status.substr(at + 8), nullptr, 16);
            if (mask & (1ull << (SIGTERM - 1)))
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Gives each test its own temporary directory, configuration path and CTRL port. The path in conf
// is only a name until a test writes the file.
class VuxStartup : public ::testing::Test {
protected:
    std::string root, conf;
    int ctrl_port = -1;

    void SetUp() override
    {
        char tmpl[] = "/tmp/vux-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        conf = root + "/vux.conf";
        ctrl_port = free_tcp_port();
        ASSERT_GT(ctrl_port, 0);
    }
    void TearDown() override { vuxfiles::rm_tree(root); }

    // The extra lines come last, so a test can add a setting or give one of those above a second
    // time, as the pid_file failure case does. The caller supplies the newline, which one failure
    // case leaves out on purpose.
    std::string config(const std::string &extra = "")
    {
        // The loop opens its sockets at start: on loopback, with a CTRL port of its own, so
        // that tests run side by side and on hosts without an eth0.
        return "# test configuration\n"
               "work_directory = " + root + "/db\n"
               "pid_file = vux.pid\n"
               "bind_interface = lo\n"
               "ctrl_port = " + std::to_string(ctrl_port) + "\n"
               "syslog_facility = local3\n" + extra;
    }

    pid_t wait_pid_file(const std::string &path, std::chrono::seconds limit = e2e::START_DEADLINE)
    {
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            std::string text = slurp(path);
            // The closing newline shows that the number was written in full; without this check a
            // pid of 12345 caught halfway could be read as 123. Returns -1 if no complete line
            // appears in time.
            if (!text.empty() && text.back() == '\n')
                return (pid_t)std::stol(text);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
};

TEST_F(VuxStartup, ForegroundSessionEndsOnSigterm)
{
    spit(conf, config("bind_port = 9000\n"));
    Vux v;
    v.start({"-d", "-C", conf});
    // The awaited text ends the settings line, newline included, so the earlier part of that line
    // can be compared below without waiting again.
    ASSERT_TRUE(v.wait_for("ping_interval=90 heartbeat_interval=30 stats_interval=60\n"))
        << v.stderr_text;
    // Built while the process runs, because wait_exit() resets v.pid to -1 and the tag is needed
    // again for the shutdown messages.
    std::string tag = "vux[" + std::to_string(v.pid) + "]: ";
    EXPECT_NE(v.stderr_text.find(tag + "syslog_ident=vux syslog_facility=local3 "
                                       "syslog_priority=info pid_file=vux.pid work_directory=" +
                                 root + "/db local_nodes=/brastovane/local_nodes unicast_mode=0 "
                                        "unicast_hosts=/brastovane/unicast_hosts "
                                        "bind_interface=lo bind_port=9000 "),
              std::string::npos)
        << v.stderr_text;

    // The pid file lies in the work directory, which was created with the umask applied.
    EXPECT_EQ(wait_pid_file(root + "/db/vux.pid"), v.pid);
    struct stat st;
    ASSERT_EQ(stat((root + "/db").c_str(), &st), 0);
    // The exact modes here and for the pid file assume that the test runs with a umask such as
    // 022, which the child inherits.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(stat((root + "/db/vux.pid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // Before its handler is installed, SIGTERM would kill the process by default action, and
    // WIFEXITED below would be false.
    ASSERT_TRUE(wait_catches_sigterm(v.pid));
    ASSERT_EQ(kill(v.pid, SIGTERM), 0);
    ASSERT_TRUE(v.wait_exit());
    ASSERT_TRUE(WIFEXITED(v.status));
    EXPECT_EQ(WEXITSTATUS(v.status), 0);
    EXPECT_NE(v.stderr_text.find(tag + "notice: controller_thread_loop(): Exit...\n"),
              std::string::npos);
    EXPECT_NE(v.stderr_text.find(tag + "notice: controller_module_teardown(): Shutdown sequence "
                                       "finished!\n"),
              std::string::npos);
    EXPECT_TRUE(slurp(root + "/db/vux.pid").size() > 0); // not removed at exit
}

TEST_F(VuxStartup, DaemonWritesItsOwnPid)
{
    // Mode 0700 differs from the 0755 a newly created directory gets, so the check at the end
    // shows that the daemon left the mode alone.
    ASSERT_EQ(mkdir((root + "/db").c_str(), 0700), 0); // an existing one is used as it is
    spit(conf, config());
    Vux v;
    // The daemon's standard error goes to /dev/null: a sanitizer build reports to files.
    v.start({"-C", conf}, {e2e::sanitizer_log_option(root)});
    ASSERT_TRUE(v.wait_exit()); // the starting process returns once detached
    ASSERT_TRUE(WIFEXITED(v.status));
    EXPECT_EQ(WEXITSTATUS(v.status), 0);
    pid_t daemon_pid = wait_pid_file(root + "/db/vux.pid");
    ASSERT_GT(daemon_pid, 0);
    // A guard for the ASSERTs that follow: the Vux destructor knows only the starting process,
    // which has already been reaped, so a failing test would otherwise leave the daemon running.
    struct Reap {
        pid_t pid;
        ~Reap()
        {
            if (alive(pid))
                kill(pid, SIGKILL); // not our child: only make sure it does not outlive us
        }
    } reap{daemon_pid};
    EXPECT_TRUE(alive(daemon_pid));
    EXPECT_EQ(v.stderr_text, ""); // standard error went to /dev/null
    ASSERT_TRUE(wait_catches_sigterm(daemon_pid));
    ASSERT_EQ(kill(daemon_pid, SIGTERM), 0);
    // waitpid() works only for children, so the end of the daemon is watched through /proc.
    auto end = Clock::now() + e2e::END_DEADLINE;
    while (alive(daemon_pid) && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(alive(daemon_pid));
    struct stat st;
    ASSERT_EQ(stat((root + "/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string reports = e2e::sanitizer_logs(root);
    EXPECT_FALSE(e2e::sanitizer_report(reports)) << reports;
}

TEST_F(VuxStartup, DebugTwiceKeepsEveryPriority)
{
    spit(conf, config("syslog_priority = notice\n"));
    for (int twice : {0, 1}) {
        SCOPED_TRACE(twice);
        Vux v;
        // With one -d the configured notice level still filters the output; the second -d lets the
        // info line through despite it.
        v.start(twice ? std::vector<std::string>{"-d", "-d", "-C", conf}
                      : std::vector<std::string>{"-d", "-C", conf});
        ASSERT_TRUE(wait_catches_sigterm(v.pid));
        ASSERT_EQ(kill(v.pid, SIGTERM), 0);
        ASSERT_TRUE(v.wait_exit());
        // The settings line is at info priority, below notice.
        EXPECT_EQ(v.stderr_text.find("syslog_ident=vux") != std::string::npos, twice == 1)
            << v.stderr_text;
        EXPECT_NE(v.stderr_text.find("notice: controller_thread_loop(): Exit..."),
                  std::string::npos);
        // The second round uses the same work directory and should not start with the pid file
        // left by the first.
        unlink((root + "/db/vux.pid").c_str());
    }
}

TEST_F(VuxStartup, StartFailuresExitWithStatusOne)
{
    spit(root + "/file", "x\n");
    const std::string bin = vuxcluster::vux_bin();
    // Each row is one run that must fail. "CONF" in args stands for the path of the written
    // configuration. The wrapping port is 4294998633 = 2^32 + 31337: cut to 32 bits it would pass
    // as the valid port 31337, so the range check has to see the full value.
    const struct {
        const char *what;
        std::string conf; // empty: no configuration file written
        std::vector<std::string> args;
        std::string message; // a part of standard error
    } cases[] = {
        {"help", "", {"-h"}, "Usage: " + bin + " [-dh] [-C config]\n"},
        {"unknown option", "", {"-x"}, "Usage: " + bin + " [-dh] [-C config]\n"},
        {"missing configuration", "", {"-C", root + "/none.conf"},
         "error: config_load(): fopen(" + root + "/none.conf): No such file or directory\n"},
        {"port out of range", config("bind_port = 65536\n"), {"-C", "CONF"},
         "error: config_load(): Incorrect bind_port value: 65536\n"},
        {"wrapping port", config("ctrl_port = 4294998633\n"), {"-C", "CONF"},
         "error: config_load(): Incorrect ctrl_port value: 4294998633\n"},
        {"last line without newline", config("bind_port = 1"), {"-C", "CONF"},
         "error: config_load(): Config line too long\n"},
        {"missing parent of the work directory",
         "work_directory = " + root + "/none/db\n", {"-C", "CONF"},
         "error: mkdir(" + root + "/none/db): No such file or directory\n"},
        {"work directory is a file", "work_directory = " + root + "/file\n", {"-C", "CONF"},
         "error: chdir(" + root + "/file): Not a directory\n"},
        {"pid file cannot be created", config("pid_file = " + root + "/none/vux.pid\n"),
         {"-d", "-C", "CONF"},
         "error: fd_open(): open(" + root + "/none/vux.pid): No such file or directory\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = c.args;
        // Rows without configuration text never use "CONF", so a file left by an earlier row does
        // not affect them.
        if (!c.conf.empty()) {
            spit(conf, c.conf);
            for (auto &a : args)
                if (a == "CONF")
                    a = conf;
        }
        Vux v;
        v.start(args);
        ASSERT_TRUE(v.wait_exit());
        ASSERT_TRUE(WIFEXITED(v.status));
        // This holds for the "-h" row too: asking for help also ends with status 1.
        EXPECT_EQ(WEXITSTATUS(v.status), 1);
        EXPECT_NE(v.stderr_text.find(c.message), std::string::npos) << v.stderr_text;
    }
}

// The release vux of this tree, also when the other cases run against another build.
TEST(VuxBinary, NeedsOnlyTheSystemLibrary)
{
    // Takes the path compiled in as VUX_BIN, not the one vux_bin() returns. The dynamic section
    // printed by readelf lists each shared library the binary asks for.
    std::string cmd = std::string("readelf -d ") + VUX_BIN;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p))
        out += buf;
    // A non-zero result means that readelf failed or could not be run; its output would then prove
    // nothing about missing libraries.
    ASSERT_EQ(pclose(p), 0);
    if (out.find("libasan") != std::string::npos)
        GTEST_SKIP() << "sanitizer builds link their runtime libraries shared";
    // Finding libc shows that the list was really read, which gives the three absence checks below
    // their meaning.
    EXPECT_NE(out.find("[libc.so.6]"), std::string::npos) << out;
    EXPECT_EQ(out.find("libstdc++"), std::string::npos) << out;
    EXPECT_EQ(out.find("libgcc_s"), std::string::npos) << out;
    EXPECT_EQ(out.find("libglib"), std::string::npos) << out;
}

} // namespace
