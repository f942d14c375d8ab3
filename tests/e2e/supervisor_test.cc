// The kelvor supervisor as an operator meets it: command lines and their exit statuses,
// a live supervisor replacing its workers, reloads, log reopens, shutdown and privileges.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <gtest/gtest.h>
#include <libnbd.h>
#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "helpers/kelvor_proc.h"
#include "nbd_e2e.h"

using namespace e2e;

namespace {

bool signal_pending(pid_t pid, int sig)
{
    std::string mask = proc_status_field(pid, "ShdPnd");
    if (mask.empty()) {
        return false;
    }
    unsigned long long bits = std::stoull(mask, nullptr, 16);
    return (bits >> (sig - 1)) & 1;
}

// The number of a process's descriptors that are event-poll instances.
size_t eventpoll_descriptors(pid_t pid)
{
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    size_t n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        n += std::filesystem::read_symlink(e.path(), ec) == "anon_inode:[eventpoll]" ? 1 : 0;
    }
    return n;
}

} // namespace

TEST(CommandLine, ExitStatusesAndMessages)
{
    TempDir dir;
    KelvorConfig good = KelvorConfig::single(dir);
    std::string good_path = write_config(dir, "good.xml", good);
    KelvorConfig bad = good;
    bad.extra_root = "  <no_such_key>1</no_such_key>\n";
    std::string bad_path = write_config(dir, "bad.xml", bad);
    KelvorConfig vars = good;
    vars.variables["answer"] = "42";
    std::string vars_path = write_config(dir, "vars.xml", vars);
    KelvorConfig nopid = good;
    nopid.pid_file.clear();
    std::string nopid_path = write_config(dir, "nopid.xml", nopid);

    constexpr int NONZERO = -1;
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;       // expected on stdout
        std::string err;       // expected on stderr
        std::string forbidden; // must not appear on stderr
    } cases[] = {
        {{"-t", "-i", "-c", good_path}, 0, "", "syntax OK", ""},
        {{"-t", "-i", "-c", bad_path}, 1, "", "", "syntax OK"},
        {{"-t", "-i", "-c", dir.file("missing.xml")}, 1, "", "", "syntax OK"},
        {{"-V", "-i", "-c", vars_path}, 0, "$answer = \"42\"\n", "syntax OK", ""},
        {{"-C", "-i", "-c", good_path}, 0, "Symbols cache\n", "", ""},
        {{"-f", "-i", "-c", nopid_path}, NONZERO, "", "cannot write pid file (NULL)", ""},
        {{"-f", "-u", "kelvor-no-such-user", "-c", good_path}, NONZERO, "",
         "user specified does not exists", ""},
        {{"-f", "-u", "nobody", "-g", "kelvor-no-such-group", "-c", good_path}, NONZERO, "",
         "group specified does not exists", ""},
        {{"-f", "-c", good_path}, 1, "", "cannot run kelvor workers as root user", ""},
        {{"--no-such-option"}, 1, "", "option parsing failed: ", ""},
        {{"--help"}, 0, "Kelvor daemon version 0.5.0", "", ""},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv{KELVOR_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string what = c.args[0] + " " + (c.args.size() > 1 ? c.args.back() : "");
        Process p(argv, dir.path());
        auto st = p.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value()) << what;
        ASSERT_TRUE(WIFEXITED(*st)) << what;
        if (c.status == NONZERO) {
            EXPECT_NE(WEXITSTATUS(*st), 0) << what;
        }
        else {
            EXPECT_EQ(WEXITSTATUS(*st), c.status) << what << "\n" << p.err();
        }
        EXPECT_NE(p.out().find(c.out), std::string::npos) << what << "\n" << p.out();
        EXPECT_NE(p.err().find(c.err), std::string::npos) << what << "\n" << p.err();
        if (!c.forbidden.empty()) {
            EXPECT_EQ(p.err().find(c.forbidden), std::string::npos) << what;
        }
    }
    // Neither test nor dump mode leaves a pid file behind.
    EXPECT_FALSE(path_exists(good.pid_file));
}

// Whatever sits at a UNIX bind path stays under the configuration test; at start-up only a
// socket there is replaced.
TEST(CommandLine, UnixBindPathsAreTouchedOnlyWhenBinding)
{
    TempDir dir;
    KelvorConfig cfg = KelvorConfig::single(dir);
    std::string file_path = dir.file("not-a-socket");
    write_file(file_path, "keep me");
    cfg.workers[0].bind = file_path;
    std::string cfg_path = write_config(dir, "file.xml", cfg);

    Process test(kelvor_args({"-t", "-i", "-c", cfg_path}), dir.path());
    ASSERT_TRUE(test.wait_exit(END_DEADLINE).has_value());
    EXPECT_EQ(read_file(file_path), "keep me");

    Process start(kelvor_args({"-f", "-i", "-c", cfg_path}), dir.path());
    auto st = start.wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0) << start.err();
    EXPECT_EQ(read_file(file_path), "keep me");

    // A socket left by an earlier run is replaced by the new listening socket.
    std::string sock_path = dir.file("nbd.sock");
    int old = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un su = {};
    su.sun_family = AF_UNIX;
    strncpy(su.sun_path, sock_path.c_str(), sizeof(su.sun_path) - 1);
    ASSERT_EQ(bind(old, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)), 0);
    close(old);
    cfg.workers[0].bind = sock_path;
    cfg_path = write_config(dir, "sock.xml", cfg);

    auto connects = [&] {
        int cli = socket(AF_UNIX, SOCK_STREAM, 0);
        bool ok = connect(cli, reinterpret_cast<struct sockaddr *>(&su), sizeof(su)) == 0;
        close(cli);
        return ok;
    };
    EXPECT_FALSE(connects()) << "nobody listens on the stale socket";

    Process test2(kelvor_args({"-t", "-i", "-c", cfg_path}), dir.path());
    ASSERT_TRUE(test2.wait_exit(END_DEADLINE).has_value());
    struct stat st_sock;
    ASSERT_EQ(lstat(sock_path.c_str(), &st_sock), 0) << "the configuration test removed the socket";

    Process live(kelvor_args({"-f", "-i", "-c", cfg_path}), dir.path());
    ASSERT_TRUE(live.wait_err("starting nbd process", START_DEADLINE)) << live.err();
    ASSERT_EQ(lstat(sock_path.c_str(), &st_sock), 0);
    EXPECT_TRUE(S_ISSOCK(st_sock.st_mode));
    EXPECT_TRUE(connects()) << "the supervisor's listening socket took the stale one's place";
}

// Each further configuration file gets a supervisor of its own in a new session.
TEST(Startup, EveryConfigurationFileGetsItsOwnSupervisor)
{
    TempDir dir;
    KelvorConfig a = KelvorConfig::single(dir);
    std::string a_path = write_config(dir, "a.xml", a);
    KelvorConfig b = a;
    b.pid_file = dir.file("b.pid");
    b.workers[0].port = free_tcp_port();
    mkdir(dir.file("data-b").c_str(), 0755);
    b.workers[0].data_dir = dir.file("data-b/disk");
    b.workers[0].control_socket = dir.file("data-b/control.sock");
    std::string b_path = write_config(dir, "b.xml", b);

    Process first(kelvor_args({"-f", "-i", "-c", a_path, "-c", b_path}), dir.path());
    pid_t other = -1;
    ASSERT_TRUE(wait_until([&] { return (other = read_pid_file(b.pid_file)) > 0; }, START_DEADLINE))
        << first.err();
    struct Cleanup {
        pid_t pid;
        ~Cleanup() { kill(-pid, SIGKILL); }
    } cleanup{other};
    ASSERT_TRUE(wait_until([&] { return read_pid_file(a.pid_file) == first.pid(); }, START_DEADLINE))
        << first.err();
    EXPECT_NE(other, first.pid());
    EXPECT_EQ(getsid(other), other);
    ASSERT_TRUE(first.wait_err("starting nbd process", START_DEADLINE, 2)) << first.err();
    EXPECT_TRUE(tcp_port_accepts(a.workers[0].port));
    EXPECT_TRUE(tcp_port_accepts(b.workers[0].port));

    kill(other, SIGTERM);
    EXPECT_TRUE(first.wait_err("related process " + std::to_string(other) + " terminated",
                               END_DEADLINE))
        << first.err();
    EXPECT_TRUE(first.running());
}

TEST(Startup, PidFileRules)
{
    TempDir dir;
    // A pid file path that is a symbolic link is refused and its target left alone.
    KelvorConfig cfg = KelvorConfig::single(dir);
    std::string victim = dir.file("victim");
    write_file(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), cfg.pid_file.c_str()), 0);
    std::string cfg_path = write_config(dir, "link.xml", cfg);
    Process linked(kelvor_args({"-f", "-i", "-c", cfg_path}), dir.path());
    auto st = linked.wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) != 0);
    EXPECT_NE(linked.err().find("cannot write pid file " + cfg.pid_file), std::string::npos);
    EXPECT_EQ(read_file(victim), "precious");
    unlink(cfg.pid_file.c_str());

    // A second supervisor on the same pid file stops and leaves the first one's file.
    Process first(kelvor_args({"-f", "-i", "-c", cfg_path}), dir.path());
    ASSERT_TRUE(first.wait_err("starting nbd process", START_DEADLINE)) << first.err();
    ASSERT_TRUE(wait_until([&] { return read_pid_file(cfg.pid_file) == first.pid(); }, START_DEADLINE));
    KelvorConfig other = cfg;
    other.workers[0] = worker_in(dir, "data2", cfg.workers[0]);
    std::string other_path = write_config(dir, "other.xml", other);
    // Each round ends the same way, and names the first supervisor as the kernel knows the
    // lock's owner: also where the file no longer says so (emptied, as between a holder's
    // lock and its write, or changed by someone else).
    const std::string expect_line = "cannot write pid file " + cfg.pid_file +
                                    ": its lock is held by process " + std::to_string(first.pid()) + "\n";
    const std::string texts[] = {std::to_string(first.pid()), "", "junk\n"};
    for (const std::string &text : texts) {
        if (text != std::to_string(first.pid())) {
            // In place: a file put under the name would not be the locked one.
            int fd = open(cfg.pid_file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
            close(fd);
        }
        Process second(kelvor_args({"-f", "-i", "-c", other_path}), dir.path());
        st = second.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 256 - EEXIST) << "file \"" << text << "\": " << *st;
        EXPECT_NE(second.err().find(expect_line), std::string::npos) << second.err();
        EXPECT_EQ(read_file(cfg.pid_file), text) << "the first supervisor's file is left as it is";
        EXPECT_TRUE(first.running());
    }
}

// Daemonised with a configuration named relative to the starting directory: the daemon
// lives in "/", yet SIGHUP still finds the file.
TEST(Startup, DaemonReloadsARelativeConfiguration)
{
    TempDir dir;
    KelvorConfig cfg = KelvorConfig::single(dir);
    cfg.log_file = dir.file("kelvor.log");
    write_config(dir, "kelvor.xml", cfg);

    // The daemon's standard error goes to /dev/null: a sanitizer build reports to files.
    Process starter(kelvor_args({"-i", "-c", "kelvor.xml", "-P", "e2e"}), dir.path(), dir.path(),
                    {sanitizer_log_option(dir.path())});
    auto st = starter.wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);

    pid_t daemon_pid = -1;
    ASSERT_TRUE(wait_until([&] { return (daemon_pid = read_pid_file(cfg.pid_file)) > 0; },
                           START_DEADLINE));
    struct Cleanup {
        pid_t pid;
        ~Cleanup()
        {
            for (pid_t c : child_pids(pid)) {
                kill(c, SIGKILL);
            }
            kill(pid, SIGKILL);
        }
    } cleanup{daemon_pid};

    EXPECT_NE(daemon_pid, starter.pid());
    EXPECT_EQ(process_title(daemon_pid), "kelvor: main process [e2e]");
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(daemon_pid) + "/cwd"), "/");
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(cfg.log_file), "starting nbd process") == 1; },
                           START_DEADLINE))
        << read_file(cfg.log_file);
    ASSERT_TRUE(wait_until([&] { return child_pids(daemon_pid).size() == 1; }, START_DEADLINE));
    EXPECT_EQ(process_title(child_pids(daemon_pid)[0]), "kelvor: nbd process [e2e]");

    kill(daemon_pid, SIGHUP);
    ASSERT_TRUE(wait_until([&] { return count_of(read_file(cfg.log_file), "config rereaded successfully") == 1; },
                           START_DEADLINE))
        << read_file(cfg.log_file);
    EXPECT_EQ(count_of(read_file(cfg.log_file), "cannot parse new config file"), 0u);

    kill(daemon_pid, SIGTERM);
    EXPECT_TRUE(wait_until([&] { return !process_alive(daemon_pid); }, END_DEADLINE));
    EXPECT_EQ(read_pid_file(cfg.pid_file), daemon_pid) << "the pid file stays after shutdown";
    std::string reports = sanitizer_logs(dir.path());
    EXPECT_FALSE(sanitizer_report(reports)) << reports;
}

// A worker runs its own event loop: the supervisor's event base and the set of its workers'
// channels are closed in it at the fork, rather than kept as copies nothing uses.
TEST(Supervisor, WorkerHoldsOnlyItsOwnEventBase)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
    pid_t w = sup.only_worker();
    ASSERT_GT(w, 0);
    EXPECT_EQ(eventpoll_descriptors(sup.proc->pid()), 2u);
    EXPECT_EQ(eventpoll_descriptors(w), 1u);
}

// The supervisor killed (kill -9) a second after a reload, while the old worker drains a
// client and the new one waits for the store: both workers end as at a stop, the new one
// before it serves anything, and give the port up at once, so that the operator's restart on
// the same configuration serves again within the grace.
TEST(Supervisor, WorkersEndWithTheirSupervisorAndARestartServes)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
    const pid_t old = sup.only_worker();
    const int port = sup.cfg.workers[0].port;
    struct nbd_handle *client = nbd_create();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(nbd_connect_tcp(client, "127.0.0.1", std::to_string(port).c_str()), 0)
        << nbd_get_error();
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.wait_workers(2)) << sup.log();
    std::this_thread::sleep_for(1s);
    std::vector<pid_t> workers = sup.workers();
    ASSERT_EQ(workers.size(), 2u) << sup.log();
    sup.proc->signal(SIGKILL);
    ASSERT_TRUE(sup.proc->wait_exit(END_DEADLINE).has_value());
    for (pid_t w : workers) {
        EXPECT_TRUE(wait_until([&] { return !process_alive(w); }, END_DEADLINE))
            << "worker " << w << " outlived its supervisor\n" << sup.log();
    }
    nbd_close(client);
    EXPECT_EQ(count_of(sup.log(), "of this worker is gone"), 2u) << sup.log();
    EXPECT_EQ(count_of(sup.log(), "activating pid"), 1u) << sup.log();
    EXPECT_NE(sup.log().find("#" + std::to_string(old) + "(nbd)"), std::string::npos);

    const std::string again = sup.dir.file("again");
    std::filesystem::create_directories(again);
    Process restarted(kelvor_args({"-f", "-c", sup.cfg_path, "-i"}), again);
    ASSERT_TRUE(restarted.wait_err("activating pid", START_DEADLINE)) << restarted.err();
    EXPECT_TRUE(tcp_port_accepts(port));
    restarted.stop_in_order();
}

TEST(Supervisor, KilledWorkerComesBackAfterTwoSeconds)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    // Killed as soon as it runs, possibly while it creates its store: a creation cut short
    // must leave a store the next worker opens.
    pid_t first = sup.only_worker();
    ASSERT_GT(first, 0);
    EXPECT_EQ(process_title(sup.proc->pid()), "kelvor: main process");
    EXPECT_EQ(process_title(first), "kelvor: nbd process");
    int port = sup.cfg.workers[0].port;
    EXPECT_TRUE(tcp_port_accepts(port));

    auto killed_at = Clock::now();
    kill(first, SIGKILL);
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(first) +
                                       " terminated abnormally by signal: 9",
                                   END_DEADLINE))
        << sup.log();
    ASSERT_TRUE(sup.wait_workers(2)) << sup.log();
    auto delay = Clock::now() - killed_at;
    EXPECT_GE(delay, 1800ms);
    EXPECT_LT(delay, 15s);
    RecordProperty("back_after_ms",
                   int(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count()));
    ASSERT_TRUE(wait_until([&] { return sup.only_worker() > 0 && sup.only_worker() != first; },
                           START_DEADLINE));
    // The listening socket belongs to the supervisor and outlives its workers.
    EXPECT_TRUE(tcp_port_accepts(port));
}

TEST(Supervisor, WorkerEndingWithStatusZeroIsNotReplaced)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    pid_t w = sup.only_worker();
    ASSERT_GT(w, 0);
    kill(w, SIGTERM);
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(w) + " terminated normally",
                                   END_DEADLINE))
        << sup.log();
    std::this_thread::sleep_for(3s); // longer than the fork delay
    EXPECT_EQ(count_of(sup.log(), "starting nbd process"), 1u);
    EXPECT_TRUE(sup.workers().empty());
    EXPECT_TRUE(sup.proc->running());
}

// Both deaths arrive as one wake-up of the supervisor: each must be collected and replaced.
TEST(Supervisor, WorkersDyingTogetherAreAllReplaced)
{
    KelvorSupervisor sup([](KelvorConfig &cfg, TempDir &dir) {
        cfg.workers.push_back(worker_in(dir, "data2", cfg.workers[0]));
    });
    ASSERT_TRUE(sup.proc->wait_err("starting nbd process", START_DEADLINE, 2)) << sup.log();
    ASSERT_TRUE(wait_until([&] { return sup.workers().size() == 2; }, START_DEADLINE));
    auto before = sup.workers();
    kill(before[0], SIGSTOP);
    kill(before[1], SIGSTOP);
    kill(before[0], SIGKILL);
    kill(before[1], SIGKILL);
    ASSERT_TRUE(sup.proc->wait_err("terminated abnormally by signal: 9", END_DEADLINE, 2))
        << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("starting nbd process", START_DEADLINE, 4)) << sup.log();
    ASSERT_TRUE(wait_until([&] { return sup.workers().size() == 2; }, START_DEADLINE));
    for (pid_t p : sup.workers()) {
        EXPECT_NE(p, before[0]);
        EXPECT_NE(p, before[1]);
    }
}

TEST(Reload, GoodConfigurationForksANewSet)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    pid_t old = sup.only_worker();
    sup.cfg.level = "debug";
    write_config(sup.dir, "kelvor.xml", sup.cfg);

    sup.proc->signal(SIGHUP);
    // The supervisor's own lines, in its order: the new file is read before anyone is told
    // anything, and the old worker is told to wind down once its successor is forked. The new
    // worker's greeting is its own, after the file was read and in no order with the signal.
    const std::string restarting = "kelvor 0.5.0 is restarting";
    const std::string reread = "config rereaded successfully";
    const std::string told = "send signal to worker " + std::to_string(old);
    const std::string started = "starting nbd process ";
    ASSERT_TRUE(sup.proc->wait_err(told, START_DEADLINE)) << sup.log();
    ASSERT_TRUE(sup.proc->wait_err(started, START_DEADLINE, 2)) << sup.log();
    const std::string log = sup.log();
    const size_t reread_at = log.find(reread);
    ASSERT_NE(reread_at, std::string::npos) << log;
    EXPECT_LT(log.find(restarting), reread_at) << log;
    EXPECT_LT(reread_at, log.find(told)) << log;
    EXPECT_LT(reread_at, log.rfind(started)) << log;
    EXPECT_EQ(count_of(log, "send signal to worker "), 1u) << log;
    // The old worker winds down by itself and is not replaced.
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(old) + " terminated normally",
                                   DRAIN_GRACE + END_DEADLINE))
        << sup.log();
    // One worker of the new set stays, never the old one.
    ASSERT_TRUE(wait_until(
        [&] {
            auto w = sup.workers();
            return w.size() == 1 && w[0] != old;
        },
        START_DEADLINE))
        << sup.log();
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(sup.workers().size(), 1u) << sup.log();
    EXPECT_NE(sup.workers()[0], old);
}

// A reload while the first worker is still starting (here: waiting for its store, whose lock
// another process holds): the first one stands down at once, in order (status 0, not forked
// again) and without touching the store, instead of failing; the newer worker waits for the
// store in its turn and serves it and its control socket once the lock is free.
TEST(Reload, DuringAWorkersStartTheNewerWorkerServes)
{
    std::string disk;
    int lock_fd = -1;
    KelvorSupervisor sup([&](KelvorConfig &c, TempDir &) {
        disk = c.workers[0].data_dir;
        lock_fd = hold_store(disk);
    });
    ASSERT_GE(lock_fd, 0);
    const std::string control = sup.cfg.workers[0].control_socket;
    const std::string tmp = control + ".tmp";
    ASSERT_TRUE(sup.proc->wait_err("this worker waits until it is given up", START_DEADLINE)) << sup.log();
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    const pid_t first = sup.only_worker();

    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(first) + " terminated normally",
                                   WORK_DEADLINE))
        << sup.log();
    EXPECT_NE(sup.log().find("this worker stands down"), std::string::npos) << sup.log();
    // The newer worker waits as well: nothing of the store was made meanwhile.
    ASSERT_TRUE(sup.proc->wait_err("this worker waits until it is given up", START_DEADLINE, 2)) << sup.log();
    EXPECT_TRUE(wait_until([&] { return path_exists(tmp); }, START_DEADLINE)) << sup.log();
    EXPECT_EQ(read_file(disk + "/map"), "");
    EXPECT_FALSE(path_exists(disk + "/seq"));
    EXPECT_FALSE(path_exists(disk + "/storage"));
    EXPECT_FALSE(path_exists(control));
    close(lock_fd);

    std::string status;
    ASSERT_TRUE(wait_until([&] {
        status = nbde2e::control_cmd(control, "get_status");
        return status.find(" npid=") != std::string::npos;
    }, START_DEADLINE)) << sup.log();
    EXPECT_EQ(status.find(" npid=" + std::to_string(first) + " "), std::string::npos) << status;
    EXPECT_EQ(sup.log().find("terminated abnormally"), std::string::npos) << sup.log();
    ASSERT_EQ(sup.workers().size(), 1u) << sup.log();
}

// Reloads one right after the other while the store is another process's (the test holds
// its lock): each reload's worker starts while the one before it is still starting, two at
// once at the control socket's paths. Every worker but the newest stands down in order; once
// the store is free the newest serves it, and get_status at the control path is answered by
// it, the holder of the store's lock and of the control socket's.
TEST(Reload, WorkersStartingAtOnceLeaveTheNewestServing)
{
    std::string disk;
    int lock_fd = -1;
    KelvorSupervisor sup([&](KelvorConfig &c, TempDir &) {
        disk = c.workers[0].data_dir;
        lock_fd = hold_store(disk);
    });
    ASSERT_GE(lock_fd, 0);
    const std::string control = sup.cfg.workers[0].control_socket;
    ASSERT_TRUE(sup.proc->wait_err("this worker waits until it is given up", START_DEADLINE)) << sup.log();
    constexpr int RELOADS = 6;
    for (int i = 0; i < RELOADS; i++) {
        sup.proc->signal(SIGHUP);
        ASSERT_TRUE(sup.proc->wait_err("starting nbd process", START_DEADLINE, i + 2)) << sup.log();
    }
    const std::string started = "starting nbd process ";
    const std::string log_then = sup.log();
    const pid_t newest = std::atoi(log_then.c_str() + log_then.rfind(started) + started.size());
    ASSERT_TRUE(wait_until([&] {
        const auto w = sup.workers();
        return w.size() == 1 && w[0] == newest &&
               count_of(sup.log(), "terminated normally") == RELOADS;
    }, END_DEADLINE)) << sup.log();
    EXPECT_TRUE(wait_until([&] { return path_exists(control + ".tmp"); }, START_DEADLINE))
        << sup.log();
    EXPECT_FALSE(path_exists(control));
    close(lock_fd);

    std::string status;
    ASSERT_TRUE(wait_until([&] {
        status = nbde2e::control_cmd(control, "get_status");
        return status.find(" npid=") != std::string::npos;
    }, START_DEADLINE)) << sup.log();
    EXPECT_NE(status.find(" npid=" + std::to_string(newest) + " "), std::string::npos) << status;
    std::vector<pid_t> holders = {sup.proc->pid(), newest};
    std::sort(holders.begin(), holders.end()); // as flock_holders lists them: pids wrap around
    EXPECT_EQ(flock_holders(disk + "/map"), holders) << sup.log();
    EXPECT_EQ(flock_holders(control + ".lock"), holders) << sup.log();
    const std::string log = sup.log();
    EXPECT_EQ(log.find("terminated abnormally"), std::string::npos) << log;
    EXPECT_EQ(log.find("not a worker of this daemon"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, started), size_t(RELOADS + 1)) << log;
}

// The new file is read before any worker is told anything: one that cannot be parsed leaves
// the running worker serving, untouched.
TEST(Reload, BrokenConfigurationKeepsTheOldOne)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
    pid_t old = sup.only_worker();
    write_file(sup.cfg_path, "<kelvor><worker>broken");

    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("cannot parse new config file, revert to old one", START_DEADLINE)) << sup.log();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(count_of(sup.log(), "starting nbd process"), 1u) << sup.log();
    EXPECT_EQ(count_of(sup.log(), "send signal to worker"), 0u) << sup.log();
    EXPECT_EQ(sup.only_worker(), old);
    EXPECT_TRUE(tcp_port_accepts(sup.cfg.workers[0].port));
    EXPECT_TRUE(sup.proc->running());

    // The kept configuration still serves the next reload once the file is mended.
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("config rereaded successfully", START_DEADLINE)) << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("starting nbd process", START_DEADLINE, 2)) << sup.log();
}

// A worker of the replaced configuration that dies badly after the reload is not forked
// again: its configuration is gone and the new set already serves.
TEST(Reload, OldWorkerDyingAfterReloadIsNotReplaced)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    pid_t old = sup.only_worker();
    kill(old, SIGSTOP);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("config rereaded successfully", START_DEADLINE)) << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("starting nbd process", START_DEADLINE, 2)) << sup.log();
    kill(old, SIGKILL);
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(old) + " terminated abnormally",
                                   END_DEADLINE))
        << sup.log();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count_of(sup.log(), "starting nbd process"), 2u) << sup.log();
    EXPECT_TRUE(sup.proc->running());
}

TEST(Signals, Usr1ReachesEveryWorker)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    pid_t w = sup.only_worker();
    // Stopped, the worker keeps the signal pending where the test can see it arrive.
    kill(w, SIGSTOP);
    ASSERT_TRUE(
        wait_until([&] { return proc_status_field(w, "State").rfind("T", 0) == 0; }, WORK_DEADLINE));
    sup.proc->signal(SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return signal_pending(w, SIGUSR1); }, WORK_DEADLINE));
    // The supervisor reopened its own log before passing the signal on.
    std::string own = "#" + std::to_string(sup.proc->pid()) + "(main) ";
    EXPECT_TRUE(wait_until(
        [&] {
            std::string log = sup.log();
            size_t at = log.find("log file reopened");
            if (at == std::string::npos) {
                return false;
            }
            size_t nl = log.rfind('\n', at);
            size_t start = nl == std::string::npos ? 0 : nl + 1;
            return log.substr(start, at - start).find(own) != std::string::npos;
        },
        WORK_DEADLINE))
        << sup.log();
    kill(w, SIGCONT);
    EXPECT_TRUE(sup.proc->running());
    EXPECT_EQ(sup.only_worker(), w) << "a log reopen replaces nobody";
}

TEST(Shutdown, SigtermEndsEverythingWithStatusZero)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    pid_t w = sup.only_worker();
    ASSERT_TRUE(
        wait_until([&] { return read_pid_file(sup.cfg.pid_file) == sup.proc->pid(); }, START_DEADLINE));

    sup.proc->signal(SIGTERM);
    auto st = sup.proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value()) << sup.log();
    EXPECT_TRUE(WIFEXITED(*st));
    EXPECT_EQ(WEXITSTATUS(*st), 0);
    EXPECT_FALSE(process_alive(w));
    std::string log = sup.log();
    EXPECT_NE(log.find("catch termination signal, waiting for children"), std::string::npos);
    EXPECT_NE(log.find("nbd process " + std::to_string(w) + " terminated softly"), std::string::npos) << log;
    EXPECT_NE(log.find("terminating..."), std::string::npos);
    EXPECT_EQ(read_pid_file(sup.cfg.pid_file), sup.proc->pid());
}

// A worker that never ends is waited for 10 seconds, then counted down for the worker
// type's 60 seconds of grace, then killed.
TEST(Shutdown, WorkerIgnoringSigtermIsKilledAfterItsGrace)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    pid_t w = sup.only_worker();
    kill(w, SIGSTOP);
    auto start = Clock::now();
    sup.proc->signal(SIGTERM);
    // The supervisor's own times: 10 s of waiting, then the 60 s of grace.
    ASSERT_TRUE(sup.proc->wait_err("waiting for workers to sync [timeout in 60 secs]",
                                   10s + WORK_DEADLINE))
        << sup.log();
    EXPECT_GE(Clock::now() - start, 9s);
    auto st = sup.proc->wait_exit(60s + END_DEADLINE);
    ASSERT_TRUE(st.has_value()) << sup.log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
    EXPECT_GE(Clock::now() - start, 60s);
    std::string log = sup.log();
    EXPECT_NE(log.find("terminating worker " + std::to_string(w) + " with SIGKILL"), std::string::npos) << log;
    EXPECT_NE(log.find("nbd process " + std::to_string(w) + " terminated hardly"), std::string::npos) << log;
    EXPECT_FALSE(process_alive(w));
}

TEST(Privileges, WorkersRunAsTheNamedUser)
{
    struct passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    struct group *daemon_grp = getgrnam("daemon");
    ASSERT_NE(daemon_grp, nullptr);
    uid_t uid = nobody->pw_uid;
    gid_t primary = nobody->pw_gid;
    gid_t daemon_gid = daemon_grp->gr_gid;

    struct Case {
        std::vector<std::string> args;
        gid_t gid;
    } cases[] = {
        {{"-u", "nobody"}, primary},                 // without a group: the user's own
        {{"-u", "nobody", "-g", "daemon"}, daemon_gid},
    };
    for (const auto &c : cases) {
        KelvorSupervisor sup(
            [&](KelvorConfig &cfg, TempDir &dir) {
                chmod(dir.path().c_str(), 0755);
                chown(dir.file("data").c_str(), uid, c.gid);
            },
            c.args);
        ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
        pid_t w = sup.only_worker();
        ASSERT_GT(w, 0);
        std::string u = std::to_string(uid), g = std::to_string(c.gid);
        EXPECT_EQ(proc_status_field(w, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
        EXPECT_EQ(proc_status_field(w, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
        // Supplementary groups are the user's own, none of root's.
        std::string groups = proc_status_field(w, "Groups");
        EXPECT_EQ(groups.find("0 "), std::string::npos) << groups;
        EXPECT_EQ(proc_status_field(sup.proc->pid(), "Uid").substr(0, 1), "0");
        struct stat st;
        ASSERT_EQ(stat(sup.cfg.pid_file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(count_of(sup.log(), "cannot setgid"), 0u);
        sup.proc->signal(SIGTERM);
        auto st2 = sup.proc->wait_exit(END_DEADLINE);
        ASSERT_TRUE(st2.has_value());
        EXPECT_EQ(WEXITSTATUS(*st2), 0);
    }
}
