// kelvor at the host's limits: many disks under a low limit of open files, workers that
// cannot start yet (AIO events used up, a fork that fails), a reload that names a port another
// program holds, and what a reload leaves in the control socket's lock file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nbd_e2e.h"

using namespace nbde2e;

namespace {

// This process's limits of open files for the programs it starts meanwhile; the ones it had
// come back with restore() or at destruction.
class FilesLimit {
  public:
    FilesLimit() { getrlimit(RLIMIT_NOFILE, &saved_); }
    ~FilesLimit() { restore(); }
    FilesLimit(const FilesLimit &) = delete;
    FilesLimit &operator=(const FilesLimit &) = delete;
    bool set(rlim_t soft, rlim_t hard)
    {
        struct rlimit l = {soft, hard};
        set_ = setrlimit(RLIMIT_NOFILE, &l) == 0;
        return set_;
    }
    void restore()
    {
        if (set_) {
            setrlimit(RLIMIT_NOFILE, &saved_);
            set_ = false;
        }
    }

  private:
    struct rlimit saved_ = {};
    bool set_ = false;
};

// The soft limit of open files of a running process, from /proc.
long soft_files_limit(pid_t pid)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Max open files", 0) == 0) {
            return std::stol(line.substr(strlen("Max open files")));
        }
    }
    return -1;
}

// Whether a worker greets a new client on port within the deadline.
bool greets(int port, std::chrono::milliseconds deadline = REPLY_DEADLINE)
{
    RawClient c(port);
    if (!c.ok()) {
        return false;
    }
    set_receive_deadline(c.fd(), deadline);
    return c.greeting().size() == 152;
}

void add_disks(KelvorConfig &cfg, TempDir &dir, int n)
{
    cfg.workers.clear();
    for (int i = 0; i < n; i++) {
        cfg.workers.push_back(worker_in(dir, "d" + std::to_string(i)));
    }
}

// The supervisor keeps the disk's store lock and its control socket's lock.
bool locks_kept(const KelvorSupervisor &sup, const NbdSection &w)
{
    return holds_flock(sup.proc->pid(), w.data_dir + "/map") &&
           holds_flock(sup.proc->pid(), w.control_socket + ".lock");
}

// Whether a worker of this supervisor announced that it serves port.
bool activated(const KelvorSupervisor &sup, int port)
{
    const std::string log = sup.log();
    const std::string tail = " port " + std::to_string(port) + " control";
    for (size_t at = log.find("activating pid "); at != std::string::npos;
         at = log.find("activating pid ", at + 1)) {
        if (log.compare(log.find(" port ", at), tail.size(), tail) == 0) {
            return true;
        }
    }
    return false;
}

} // namespace

// Under the usual soft limit the supervisor would run out of descriptors long before its
// disks do; it raises the soft limit to the hard one at its start, so that twenty disks under
// a soft limit of 64 are all served with every lock kept, and so they stay across a reload.
TEST(OpenFiles, TwentyDisksUnderASoftLimitOf64AreServedAcrossAReload)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the hard limit of this test's process is lowered and raised again";
    }
    FilesLimit lim;
    KelvorSupervisor sup([&](KelvorConfig &cfg, TempDir &dir) {
        add_disks(cfg, dir, 20);
        ASSERT_TRUE(lim.set(64, 4096));
    });
    lim.restore();
    auto all_served = [&] {
        for (const auto &w : sup.cfg.workers) {
            if (!greets(w.port) || !locks_kept(sup, w)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(wait_until(all_served, START_DEADLINE)) << sup.log();
    EXPECT_EQ(soft_files_limit(sup.proc->pid()), 4096);
    EXPECT_EQ(count_of(sup.log(), "Too many open files"), 0u) << sup.log();

    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE, 40)) << sup.log();
    ASSERT_TRUE(wait_until(all_served, START_DEADLINE)) << sup.log();
    EXPECT_EQ(count_of(sup.log(), "Too many open files"), 0u) << sup.log();
}

// With a hard limit of 40 twenty disks cannot all be served: the start says so, with the
// limit and what the disks need, every disk is served or named in a line, and a reload,
// which needs descriptors for the workers it forks, takes none of the serving ones away.
TEST(OpenFiles, AHardLimitBelowTheNeedIsSaidAndAReloadKeepsEveryServedDisk)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "the hard limit of this test's process is lowered and raised again";
    }
    FilesLimit lim;
    KelvorSupervisor sup([&](KelvorConfig &cfg, TempDir &dir) {
        add_disks(cfg, dir, 20);
        ASSERT_TRUE(lim.set(40, 40));
    });
    lim.restore();
    const std::string short_of = "the hard limit of open files, 40, is below what the 20 disks of ";
    ASSERT_TRUE(sup.proc->wait_err(short_of + "the configuration need", START_DEADLINE))
        << sup.log();
    auto named = [&](int port) {
        return sup.log().find("worker of 127.0.0.1:" + std::to_string(port) + ": ") !=
               std::string::npos;
    };
    auto accounted = [&] {
        for (const auto &w : sup.cfg.workers) {
            if (!activated(sup, w.port) && !named(w.port)) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(wait_until(accounted, START_DEADLINE)) << sup.log();
    std::vector<int> served;
    for (const auto &w : sup.cfg.workers) {
        if (activated(sup, w.port)) {
            served.push_back(w.port);
        }
    }
    ASSERT_FALSE(served.empty()) << sup.log();
    ASSERT_LT(served.size(), sup.cfg.workers.size()) << sup.log();
    for (int port : served) {
        EXPECT_TRUE(greets(port)) << port;
    }

    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(wait_until(
        [&] {
            return sup.log().find("config rereaded successfully") != std::string::npos ||
                   sup.log().find("revert to old one") != std::string::npos;
        },
        START_DEADLINE))
        << sup.log();
    // Long enough for the forks the reload could make and for the workers they replace to
    // end.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(sup.proc->running()) << sup.log();
    for (int port : served) {
        EXPECT_TRUE(greets(port)) << port << "\n" << sup.log();
    }
    if (sup.log().find("config rereaded successfully") != std::string::npos) {
        EXPECT_NE(sup.log().find(short_of + "the new configuration need"), std::string::npos)
            << sup.log();
    }
}

// A worker that cannot start for a want that can pass (the host's AIO events used up, a
// fork refused) is forked again every 2 s and serves once the want has passed; its line comes
// at the first failure only, within 30 s. Any other failure keeps the worker from being
// forked again before a reload.
TEST(Start, AWorkerThatCannotStartYetIsForkedAgainUntilItServes)
{
    const struct {
        const char *name;
        const char *call;   // the stand-in's file
        const char *failures; // "count errno"
        bool serves;
        const char *line;   // the line said once
    } cases[] = {
        {"io_setup fails once with EAGAIN", "io_setup", "1 11", true,
         "the host's AIO events are used up (fs.aio-nr "},
        {"io_setup fails once with ENOMEM", "io_setup", "1 12", true,
         "the kernel has no memory for an AIO context"},
        {"io_setup fails five times with EAGAIN", "io_setup", "5 11", true, "raise fs.aio-max-nr"},
        {"the supervisor's fork fails twice with EAGAIN", "fork", "2 11", true,
         "cannot fork for the nbd worker of 127.0.0.1:"},
        {"io_setup fails with EINVAL", "io_setup", "1 22", false, "storage init failed"},
    };
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string asan_options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scarce("kelvor_scarce");
        write_file(scarce.file(c.call), c.failures);
        NbdServer srv("16m", nullptr,
                      {std::string("LD_PRELOAD=") + SCARCE_HOST_LIB,
                       "KELVOR_SCARCE_DIR=" + scarce.path(),
                       "ASAN_OPTIONS=" + asan_options + "verify_asan_link_order=0"});
        const int failures = std::atoi(c.failures);
        ASSERT_TRUE(wait_until(
            [&] { return count_of(read_file(scarce.file("failed")), c.call) == size_t(failures); },
            START_DEADLINE))
            << srv.log();
        if (c.serves) {
            ASSERT_TRUE(srv.ready()) << srv.log();
            EXPECT_TRUE(greets(srv.port)) << srv.log();
            EXPECT_EQ(count_of(srv.log(), c.line), 1u) << srv.log();
            EXPECT_TRUE(srv.sup->proc->running());
            continue;
        }
        ASSERT_TRUE(srv.sup->proc->wait_err("terminated normally", END_DEADLINE)) << srv.log();
        std::this_thread::sleep_for(3s); // longer than the fork delay
        EXPECT_EQ(count_of(srv.log(), "starting nbd process"), 1u) << srv.log();
        EXPECT_NE(srv.log().find(c.line), std::string::npos) << srv.log();
        EXPECT_EQ(srv.log().find("raise fs.aio-max-nr"), std::string::npos) << srv.log();
    }
}

// A reload that adds a section on a port another program listens on fails that section
// alone, with a line that names the port: the daemon and its other disks serve on, their open
// sessions too, and the next reload binds the port once it is free.
TEST(Ports, AReloadNamingATakenPortFailsThatSectionAlone)
{
    KelvorSupervisor sup([](KelvorConfig &cfg, TempDir &dir) { add_disks(cfg, dir, 2); });
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE, 2)) << sup.log();
    auto data = pattern(4096, 0x5c);
    auto session = std::make_unique<Nbd>(sup.cfg.workers[0].port);
    ASSERT_TRUE(session->ok());
    ASSERT_TRUE(session->pwrite(data, 0));

    NbdSection added = worker_in(sup.dir, "d2");
    int taken = listen_loopback(added.port);
    ASSERT_GE(taken, 0) << strerror(errno);
    sup.cfg.workers.push_back(added);
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    const std::string line = "cannot listen on 127.0.0.1:" + std::to_string(added.port);
    ASSERT_TRUE(sup.proc->wait_err(line, START_DEADLINE)) << sup.log();
    EXPECT_EQ(session->pread(data.size(), 0), data);
    // Without its session the old worker ends at once and hands over.
    session.reset();
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE, 4)) << sup.log();
    EXPECT_TRUE(sup.proc->running());
    for (int i = 0; i < 2; i++) {
        Nbd cl(sup.cfg.workers[i].port);
        ASSERT_TRUE(cl.ok());
        EXPECT_EQ(cl.pread(4096, 0).size(), 4096u);
    }

    close(taken);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return activated(sup, added.port); }, START_DEADLINE))
        << sup.log();
    EXPECT_TRUE(greets(added.port));
    EXPECT_EQ(count_of(sup.log(), line), 1u);
}

// Every worker of the daemon writes its pid into the one open file of the control socket's
// lock that they share: after three reloads it holds the pid of the worker that serves, and
// nothing else.
TEST(ControlLock, HoldsExactlyThePidAfterThreeReloads)
{
    NbdServer srv;
    ASSERT_TRUE(srv.ready()) << srv.log();
    for (int n = 2; n <= 4; n++) {
        srv.sup->proc->signal(SIGHUP);
        ASSERT_TRUE(srv.ready(n)) << srv.log();
    }
    const std::string lock = srv.control() + ".lock";
    std::string text;
    pid_t worker = -1;
    EXPECT_TRUE(wait_until(
        [&] {
            worker = srv.sup->only_worker();
            text = read_file(lock);
            return worker > 0 && text == std::to_string(worker) + "\n";
        },
        WORK_DEADLINE))
        << "worker " << worker << ", the file holds " << text.size() << " bytes: "
        << testing::PrintToString(text);
}
