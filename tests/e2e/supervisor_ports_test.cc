// The supervisor's listening sockets and its pid file as operators and other local users meet
// them: two sections on one address and port, a port that another program holds at a start,
// a worker kept on its old port while its section's new one is taken, and another user's
// locks on the pid file.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nbd_e2e.h"

using namespace nbde2e;

namespace {

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

const std::vector<uint8_t> TAG_A = pattern(4096, 0xa1);
const std::vector<uint8_t> TAG_B = pattern(4096, 0xb2);

// Which disk a fresh connection to port reaches, by the tag at its first block: 'A', 'B', '?'
// for another one, '-' where it is not served.
char disk_at(int port)
{
    struct nbd_handle *h = nbd_create();
    char which = '-';
    if (h != nullptr && nbd_connect_tcp(h, "127.0.0.1", std::to_string(port).c_str()) == 0) {
        std::vector<uint8_t> b(4096);
        if (nbd_pread(h, b.data(), b.size(), 0, 0) == 0) {
            which = b == TAG_A ? 'A' : b == TAG_B ? 'B' : '?';
        }
        nbd_shutdown(h, 0);
    }
    nbd_close(h);
    return which;
}

// The disks that n fresh connections to port reach, one letter each.
std::string disks_at(int port, int n = 12)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += disk_at(port);
    }
    return s;
}

void tag(int port, const std::vector<uint8_t> &t)
{
    Nbd c(port);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.pwrite(t, 0));
    ASSERT_TRUE(c.flush());
}

// The workers that announced they serve port, in the order they did.
std::vector<pid_t> serving(const KelvorSupervisor &sup, int port)
{
    std::vector<pid_t> out;
    const std::string log = sup.log();
    const std::string tail = " port " + std::to_string(port) + " control";
    for (size_t at = log.find("activating pid "); at != std::string::npos;
         at = log.find("activating pid ", at + 1)) {
        const size_t colon = log.find(':', at);
        const size_t port_at = log.find(" port ", at);
        if (colon != std::string::npos && port_at != std::string::npos &&
            log.compare(port_at, tail.size(), tail) == 0) {
            out.push_back(pid_t(std::stol(log.substr(colon + 1))));
        }
    }
    return out;
}

// A daemon on two disks, A and B.
KelvorSupervisor two_disks()
{
    return KelvorSupervisor([](KelvorConfig &cfg, TempDir &dir) {
        cfg.workers.push_back(worker_in(dir, "data2"));
    });
}

// Waits until A and B are each served, then tags each at its first block.
void serve_tagged(const KelvorSupervisor &sup)
{
    const int pa = sup.cfg.workers[0].port, pb = sup.cfg.workers[1].port;
    ASSERT_TRUE(wait_until(
        [&] { return serving(sup, pa).size() == 1 && serving(sup, pb).size() == 1; },
        START_DEADLINE))
        << sup.log();
    tag(pa, TAG_A);
    tag(pb, TAG_B);
}

// Waits until text is in the log, or the supervisor has ended.
bool wait_line_or_end(KelvorSupervisor &sup, const std::string &text)
{
    auto seen = [&] { return sup.log().find(text) != std::string::npos || !sup.proc->running(); };
    return wait_until(seen, START_DEADLINE);
}

} // namespace

// Two sections that name one address and port would share its socket, so that each
// connection reaches either disk: the configuration is refused, by the configuration test
// and at a start (which ends with an error, as for any bad configuration), with a line that
// names both. A wildcard address overlaps every address of its port; a UNIX socket is one path
// however it is spelled. Two addresses of one port are two sockets, and pass.
TEST(SupervisorPorts, TwoSectionsOnOneAddressAndPortAreRefused)
{
    TempDir dir;
    const int port = free_tcp_port();
    const std::string p = std::to_string(port);
    mkdir(dir.file("sub").c_str(), 0755);
    const struct {
        const char *name;
        std::string a, b;
        std::string line; // empty: the configuration passes
    } cases[] = {
        {"one address and port", "127.0.0.1:" + p, "127.0.0.1:" + p,
         "worker sections 1 and 2 both bind 127.0.0.1:" + p + ": they would share"},
        {"the wildcard address and one of its own", "*:" + p, "127.0.0.1:" + p,
         "worker sections 1 and 2 bind *:" + p + " and 127.0.0.1:" + p + ": the wildcard"},
        {"one of its own and the wildcard address", "127.0.0.1:" + p, "0.0.0.0:" + p,
         "worker sections 1 and 2 bind 127.0.0.1:" + p + " and 0.0.0.0:" + p + ": the wildcard"},
        {"one UNIX socket spelled two ways", dir.file("nbd.sock"), dir.file("sub/../nbd.sock"),
         "worker sections 1 and 2 both bind the UNIX socket " + dir.file("nbd.sock")},
        {"two addresses of one port", "127.0.0.1:" + p, "127.0.0.2:" + p, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        KelvorConfig cfg = KelvorConfig::single(dir);
        cfg.workers.push_back(worker_in(dir, "data2"));
        cfg.workers[0].bind = c.a;
        cfg.workers[1].bind = c.b;
        const std::string path = write_config(dir, "kelvor.xml", cfg);

        Process test(kelvor_args({"-t", "-i", "-c", path}), dir.path());
        auto st = test.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value());
        if (c.line.empty()) {
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << test.err();
            EXPECT_NE(test.err().find("syntax OK"), std::string::npos) << test.err();
            continue;
        }
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st << "\n" << test.err();
        EXPECT_NE(test.err().find(c.line), std::string::npos) << test.err();
        EXPECT_EQ(test.err().find("syntax OK"), std::string::npos) << test.err();

        Process start(kelvor_args({"-f", "-i", "-c", path}), dir.path());
        auto ended_or_serves = [&] {
            return !start.running() || start.err().find("activating pid") != std::string::npos;
        };
        ASSERT_TRUE(wait_until(ended_or_serves, START_DEADLINE));
        ASSERT_FALSE(start.running()) << "the start went on and serves:\n" << start.err();
        st = start.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1) << *st << "\n" << start.err();
        EXPECT_NE(start.err().find(c.line), std::string::npos) << start.err();
        EXPECT_EQ(start.err().find("starting nbd process"), std::string::npos) << start.err();
    }
}

// A reload whose configuration puts disk B on disk A's port is refused as a start is: the
// configuration in force stays, every worker serving on, and each fresh connection to A's
// port reaches A.
TEST(SupervisorPorts, AReloadPuttingTwoSectionsOnOnePortKeepsTheConfigurationInForce)
{
    KelvorSupervisor sup = two_disks();
    const int pa = sup.cfg.workers[0].port, pb = sup.cfg.workers[1].port;
    ASSERT_NO_FATAL_FAILURE(serve_tagged(sup));
    const std::vector<pid_t> before = sup.workers();

    sup.cfg.workers[1].port = pa;
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    const std::string line = "worker sections 1 and 2 both bind 127.0.0.1:" + std::to_string(pa);
    auto read = [&] {
        const std::string log = sup.log();
        return log.find("cannot parse new config file") != std::string::npos ||
               log.find("config rereaded successfully") != std::string::npos;
    };
    ASSERT_TRUE(wait_until(read, START_DEADLINE)) << sup.log();
    EXPECT_NE(sup.log().find(line), std::string::npos) << sup.log();
    EXPECT_NE(sup.log().find("cannot parse new config file, revert to old one: every worker "
                             "keeps serving"),
              std::string::npos)
        << sup.log();
    EXPECT_EQ(disks_at(pa), std::string(12, 'A')) << sup.log();
    EXPECT_EQ(disks_at(pb), std::string(12, 'B')) << sup.log();
    EXPECT_EQ(sup.workers(), before) << sup.log();
}

// A port that another program holds at a start fails its section alone, with the line a
// reload gives: every other disk is served, and the next reload binds the port once it is
// free. A start that can bind no port at all has nothing to serve and ends with an error.
TEST(SupervisorPorts, APortTakenAtAStartFailsItsSectionAlone)
{
    TempDir held_dir;
    const int taken_port = free_tcp_port();
    const int taken = listen_loopback(taken_port);
    ASSERT_GE(taken, 0) << strerror(errno);
    {
        KelvorSupervisor sup([&](KelvorConfig &cfg, TempDir &dir) {
            cfg.workers[0].port = taken_port;
            cfg.workers.push_back(worker_in(dir, "data2"));
        });
        const int pb = sup.cfg.workers[1].port;
        const std::string line = "cannot listen on 127.0.0.1:" + std::to_string(taken_port) +
                                 " for the nbd worker of its section: Address already in use; the "
                                 "section is not served, and is tried again at the next reload";
        ASSERT_TRUE(wait_line_or_end(sup, line)) << sup.log();
        ASSERT_TRUE(sup.proc->running()) << "the start ended:\n" << sup.log();
        ASSERT_TRUE(wait_until([&] { return serving(sup, pb).size() == 1; }, START_DEADLINE)) << sup.log();
        tag(pb, TAG_B);
        EXPECT_EQ(disk_at(pb), 'B');

        close(taken);
        sup.proc->signal(SIGHUP);
        ASSERT_TRUE(wait_until([&] { return serving(sup, taken_port).size() == 1; }, START_DEADLINE))
            << sup.log();
        tag(taken_port, TAG_A);
        EXPECT_EQ(disk_at(taken_port), 'A');
        EXPECT_EQ(disk_at(pb), 'B');
        EXPECT_EQ(count_of(sup.log(), line), 1u) << sup.log();
    }

    const int again = listen_loopback(taken_port);
    ASSERT_GE(again, 0) << strerror(errno);
    KelvorConfig only = KelvorConfig::single(held_dir);
    only.workers[0].port = taken_port;
    Process start(kelvor_args({"-f", "-i", "-c", write_config(held_dir, "kelvor.xml", only)}),
                  held_dir.path());
    auto st = start.wait_exit(END_DEADLINE);
    close(again);
    ASSERT_TRUE(st.has_value()) << start.err();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 256 - EADDRINUSE) << *st << "\n" << start.err();
    EXPECT_NE(start.err().find("no section's port can be bound"), std::string::npos) << start.err();
}

// A reload moves disk A to a port that another program holds: A's section fails alone and its
// old worker serves on at the old port. Killed (kill -9), that worker is forked again as it
// was, on its old port, also where a reload comes while the fork waits, until a reload binds
// the new port; a reload that gives the old port to another disk ends it first, so that each
// connection there reaches that disk alone.
TEST(SupervisorPorts, AWorkerKeptOnItsOldPortIsForkedAgainUntilAReloadMovesIt)
{
    KelvorSupervisor sup = two_disks();
    const int pa = sup.cfg.workers[0].port, pb = sup.cfg.workers[1].port;
    ASSERT_NO_FATAL_FAILURE(serve_tagged(sup));

    const int pn = free_tcp_port();
    int taken = listen_loopback(pn);
    ASSERT_GE(taken, 0) << strerror(errno);
    sup.cfg.workers[0].port = pn;
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("cannot listen on 127.0.0.1:" + std::to_string(pn), START_DEADLINE))
        << sup.log();
    ASSERT_TRUE(wait_until([&] { return serving(sup, pb).size() == 2; }, START_DEADLINE)) << sup.log();
    EXPECT_EQ(disk_at(pa), 'A') << sup.log();

    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE("kill " + std::to_string(round));
        const pid_t kept = serving(sup, pa).back();
        ASSERT_EQ(kill(kept, SIGKILL), 0);
        ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(kept) +
                                           " terminated abnormally by signal: 9",
                                       END_DEADLINE))
            << sup.log();
        if (round == 2) {
            // A reload while the fork waits for its delay, A's new port still taken, keeps it.
            sup.proc->signal(SIGHUP);
        }
        ASSERT_TRUE(wait_until([&] { return serving(sup, pa).size() == size_t(round) + 1; },
                               START_DEADLINE))
            << "A's worker was not forked again:\n" << sup.log();
        EXPECT_EQ(disks_at(pa, 3), "AAA") << sup.log();
        EXPECT_EQ(disk_at(pb), 'B');
    }

    // B takes A's old port while A's new one is still taken: A's kept worker ends first.
    const pid_t kept = serving(sup, pa).back();
    sup.cfg.workers[1].port = pa;
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(kept) + " terminated",
                                   DRAIN_GRACE + END_DEADLINE))
        << sup.log();
    ASSERT_TRUE(wait_until([&] { return serving(sup, pa).size() == 4; }, START_DEADLINE)) << sup.log();
    EXPECT_EQ(disks_at(pa), std::string(12, 'B')) << sup.log();
    EXPECT_TRUE(wait_until([&] { return !tcp_port_accepts(pb); }, WORK_DEADLINE)) << sup.log();

    close(taken);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return serving(sup, pn).size() == 1; }, START_DEADLINE)) << sup.log();
    EXPECT_EQ(disk_at(pn), 'A') << sup.log();
    EXPECT_EQ(disks_at(pa, 3), "BBB") << sup.log();
}

namespace {

// Another local user (nobody) in a process of its own: it opens each path it is given
// (creating where asked: a file of its own), takes an exclusive flock on it, the first one
// waiting for it as flock(1) does, and holds what it took until it is destroyed.
class OtherUser {
  public:
    struct path {
        std::string name;
        bool create;
    };
    explicit OtherUser(const std::vector<path> &paths)
    {
        if (pipe(report_) != 0 || pipe(end_) != 0) {
            return;
        }
        // Built before the fork: the child only makes system calls.
        std::vector<const char *> names;
        std::vector<char> create;
        for (const auto &p : paths) {
            names.push_back(p.name.c_str());
            create.push_back(p.create ? 1 : 0);
        }
        std::string out(paths.size(), '-');
        pid_ = fork();
        if (pid_ == 0) {
            close(report_[0]);
            close(end_[1]);
            if (setgroups(0, nullptr) != 0 || setgid(NOGROUP) != 0 || setuid(NOBODY) != 0) {
                _exit(2);
            }
            for (size_t i = 0; i < names.size(); i++) {
                constexpr int flags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
                int fd = create[i] ? open(names[i], O_RDWR | O_CREAT | O_EXCL | flags, 0644)
                                   : open(names[i], O_RDWR | flags);
                fd = fd != -1 || create[i] ? fd : open(names[i], O_RDONLY | flags);
                if (fd == -1) {
                    continue;
                }
                out[i] = 'o';
                if (flock(fd, i == 0 ? LOCK_EX : LOCK_EX | LOCK_NB) == 0) {
                    out[i] = 'x';
                }
            }
            if (write(report_[1], out.data(), out.size()) != ssize_t(out.size())) {
                _exit(3);
            }
            char c;
            (void)!read(end_[0], &c, 1);
            _exit(0);
        }
        close(report_[1]);
        close(end_[0]);
        report_[1] = end_[0] = -1;
        count_ = paths.size();
    }
    ~OtherUser()
    {
        for (int fd : {report_[0], report_[1], end_[0], end_[1]}) {
            if (fd != -1) {
                close(fd);
            }
        }
        if (pid_ > 0) {
            int status;
            if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, END_DEADLINE)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    OtherUser(const OtherUser &) = delete;
    OtherUser &operator=(const OtherUser &) = delete;

    pid_t pid() const { return pid_; }
    // What it did with each path once it has been through them all: 'x' locked, 'o' opened
    // only, '-' not opened; empty where it did not get through within the deadline.
    std::string held()
    {
        if (!done_.empty() || pid_ <= 0) {
            return done_;
        }
        struct pollfd p = {report_[0], POLLIN, 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(END_DEADLINE).count())) != 1) {
            return "";
        }
        std::string in(count_, '\0');
        if (read(report_[0], in.data(), in.size()) == ssize_t(in.size())) {
            done_ = in;
        }
        return done_;
    }

  private:
    int report_[2] = {-1, -1};
    int end_[2] = {-1, -1};
    pid_t pid_ = -1;
    size_t count_ = 0;
    std::string done_;
};

// The regular files in dir, by full path.
std::vector<std::string> files_in(const std::string &dir)
{
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d != nullptr && (e = readdir(d)) != nullptr;) {
        struct stat st;
        const std::string path = dir + "/" + e->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out.push_back(path);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return out;
}

// A daemon started on cfg in dir: its pid once it serves, or -1 where it ended.
pid_t start_daemon(std::unique_ptr<Process> &p, const TempDir &dir, const std::string &cfg_path)
{
    p = std::make_unique<Process>(kelvor_args({"-f", "-i", "-c", cfg_path}), dir.path());
    auto ended_or_serves = [&] {
        return !p->running() || p->err().find("activating pid") != std::string::npos;
    };
    if (!wait_until(ended_or_serves, START_DEADLINE) || !p->running()) {
        return -1;
    }
    return p->pid();
}

} // namespace

// Another local user who may read the pid file that a stopped daemon left (mode 0644) locks
// it, waiting for the daemon to end as flock -x does, and locks every other file beside it it
// can open: the next start serves all the same, and a second daemon on the same pid file is
// still refused while the first runs. The lock is on a file only the daemon's user may open.
TEST(Startup, AnotherUsersLockOnThePidFileNeverKeepsADaemonFromStarting)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user is made with setuid";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const KelvorConfig cfg = KelvorConfig::single(dir);
    const std::string cfg_path = write_config(dir, "kelvor.xml", cfg);
    std::unique_ptr<Process> first;
    const pid_t first_pid = start_daemon(first, dir, cfg_path);
    ASSERT_GT(first_pid, 0) << first->err();
    ASSERT_TRUE(wait_until([&] { return read_pid_file(cfg.pid_file) == first_pid; }, START_DEADLINE));
    struct stat st;
    ASSERT_EQ(stat(cfg.pid_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0644, 0644u) << "anyone may read the pid file";

    std::vector<OtherUser::path> paths{{cfg.pid_file, false}};
    for (const std::string &f : files_in(dir.path())) {
        if (f != cfg.pid_file) {
            paths.push_back({f, false});
        }
    }
    OtherUser other(paths);
    first->stop_in_order();
    const std::string held = other.held();
    ASSERT_EQ(held.size(), paths.size()) << "the other user did not get through its locks";
    EXPECT_EQ(held[0], 'x') << "it holds the pid file's flock";
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i].name);
        if (paths[i].name == cfg.pid_file + ".lock") {
            EXPECT_EQ(held[i], '-') << "another user opened the pid file's lock file";
            ASSERT_EQ(stat(paths[i].name.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, geteuid());
        }
    }

    std::unique_ptr<Process> second;
    const pid_t second_pid = start_daemon(second, dir, cfg_path);
    ASSERT_GT(second_pid, 0) << "the start ended while another user held its locks:\n" << second->err();
    EXPECT_TRUE(wait_until([&] { return read_pid_file(cfg.pid_file) == second_pid; }, START_DEADLINE));
    EXPECT_EQ(second->err().find("cannot write pid file"), std::string::npos) << second->err();

    KelvorConfig other_disk = cfg;
    other_disk.workers[0] = worker_in(dir, "data2");
    Process third(kelvor_args({"-f", "-i", "-c", write_config(dir, "other.xml", other_disk)}),
                  dir.path());
    auto end = third.wait_exit(END_DEADLINE);
    ASSERT_TRUE(end.has_value()) << third.err();
    EXPECT_TRUE(WIFEXITED(*end) && WEXITSTATUS(*end) == 256 - EEXIST) << *end;
    EXPECT_NE(third.err().find("cannot write pid file " + cfg.pid_file +
                               ": its lock is held by process " + std::to_string(second_pid) + "\n"),
              std::string::npos)
        << third.err();
    EXPECT_EQ(read_pid_file(cfg.pid_file), second_pid);
}

// In a directory every user may write to (mode 1777, as /tmp), another user makes the lock
// file first, a file of its own, and holds its lock: no daemon locks such a file, so the start
// replaces it, says so, and serves.
TEST(Startup, ALockFileOfAnotherUserIsReplaced)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user is made with setuid";
    }
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    const KelvorConfig cfg = KelvorConfig::single(dir);
    const std::string cfg_path = write_config(dir, "kelvor.xml", cfg);
    const std::string lock = cfg.pid_file + ".lock";
    OtherUser other({{lock, true}});
    ASSERT_EQ(other.held(), "x");

    std::unique_ptr<Process> daemon;
    const pid_t pid = start_daemon(daemon, dir, cfg_path);
    ASSERT_GT(pid, 0) << daemon->err();
    EXPECT_TRUE(wait_until([&] { return read_pid_file(cfg.pid_file) == pid; }, START_DEADLINE));
    EXPECT_NE(daemon->err().find("the pid file's lock file " + lock +
                                 " belongs to another user, who may not write the pid file: no "
                                 "daemon locks such a file, so it is replaced"),
              std::string::npos)
        << daemon->err();
    struct stat st;
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}
