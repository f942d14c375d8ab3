// The worker's control socket as management software uses it: start kelvor from a
// temporary configuration, connect to the control socket, send command lines, read the
// reply lines, stop kelvor.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <libnbd.h>
#include <optional>
#include <poll.h>
#include <random>
#include <regex>
#include <string>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/kelvor_proc.h"
#include "nbd_e2e.h"

namespace {

using namespace e2e;
using nbde2e::greets;

const std::string OK = "OK\r\n";
const std::string FAIL = "FAIL\r\n";
const std::string BAD = "BAD COMMAND\r\n";

// One connection to the control socket.
class ControlClient {
  public:
    explicit ControlClient(const std::string &path)
    {
        wait_until(
            [&] {
                fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                struct sockaddr_un su = {};
                su.sun_family = AF_UNIX;
                strncpy(su.sun_path, path.c_str(), sizeof(su.sun_path) - 1);
                if (connect(fd_, reinterpret_cast<sockaddr *>(&su), sizeof(su)) == 0) {
                    return true;
                }
                close(fd_);
                fd_ = -1;
                return false;
            },
            START_DEADLINE);
    }
    ~ControlClient() { close_now(); }
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    bool connected() const { return fd_ != -1; }
    void close_now()
    {
        if (fd_ != -1) {
            close(fd_);
            fd_ = -1;
        }
    }

    void send(const std::string &bytes)
    {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t r = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            ASSERT_GT(r, 0) << strerror(errno);
            off += static_cast<size_t>(r);
        }
    }

    // The next `lines` reply lines (each ending in "\r\n"), or what came before the deadline.
    std::string read_lines(size_t lines, std::chrono::milliseconds timeout = REPLY_DEADLINE)
    {
        auto deadline = Clock::now() + timeout;
        for (;;) {
            size_t end = 0;
            size_t found = 0;
            while (found < lines) {
                size_t p = pending_.find("\r\n", end);
                if (p == std::string::npos) {
                    break;
                }
                end = p + 2;
                found++;
            }
            if (found == lines) {
                std::string out = pending_.substr(0, end);
                pending_.erase(0, end);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) {
                std::string out = pending_;
                pending_.clear();
                return out;
            }
        }
    }

    // Whether nothing arrives within the time.
    bool quiet_for(std::chrono::milliseconds t)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(t.count())) == 0;
    }

    std::string cmd(const std::string &line, size_t lines = 1)
    {
        send(line + "\n");
        return read_lines(lines);
    }

  private:
    bool fill(int timeout_ms)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) {
            return false;
        }
        char buf[65536];
        ssize_t r = recv(fd_, buf, sizeof(buf), 0);
        if (r <= 0) {
            return false;
        }
        pending_.append(buf, static_cast<size_t>(r));
        return true;
    }

    int fd_ = -1;
    std::string pending_;
};

long rss_kb(pid_t pid)
{
    std::string v = proc_status_field(pid, "VmRSS");
    return v.empty() ? -1 : std::stol(v);
}

class NbdControlE2E : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // A storage directory that does not exist yet: the worker creates a new store in it.
        sup_ = std::make_unique<KelvorSupervisor>(
            [](KelvorConfig &cfg, TempDir &dir) { cfg.workers[0].data_dir = dir.file("disk"); });
        ASSERT_TRUE(sup_->wait_workers(1)) << sup_->log();
        // The socket gets its final name once the storage is open.
        ASSERT_TRUE(wait_until([&] { return path_exists(control_path()); }, START_DEADLINE))
            << sup_->log();
        worker_ = sup_->only_worker();
        ASSERT_GT(worker_, 0);
    }

    void TearDown() override
    {
        sup_->proc->signal(SIGTERM);
        auto st = sup_->proc->wait_exit(END_DEADLINE);
        EXPECT_TRUE(st.has_value()) << sup_->log();
        if (st.has_value()) {
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
        }
        EXPECT_FALSE(path_exists(control_path()));
    }

    std::string control_path() const { return sup_->cfg.workers[0].control_socket; }
    int nbd_port() const { return sup_->cfg.workers[0].port; }

    std::unique_ptr<KelvorSupervisor> sup_;
    pid_t worker_ = -1;
};

TEST_F(NbdControlE2E, StatusMemoryAndOptions)
{
    ControlClient c(control_path());
    ASSERT_TRUE(c.connected());

    std::string status = c.cmd("get_status");
    std::regex form("pid=" + std::to_string(sup_->proc->pid()) + " npid=" + std::to_string(worker_) +
                    " port=" + std::to_string(nbd_port()) +
                    " reads=0 writes=0 req_inflight=0 mem_used=[0-9]+ mem_limit=-1 snap_limit=0 "
                    "size=16777216 stime=[0-9]{16,} path=\"" + sup_->cfg.workers[0].data_dir +
                    "\" date=\"[^\"]+\" zds=[01] chrs=[01] awr=[01] waio=[01] mxr=[0-9]+ mxm=[0-9]+ "
                    "rhbs=[0-9]+ snapshots= snapcount=0\r\n");
    EXPECT_TRUE(std::regex_match(status, form)) << status;
    EXPECT_TRUE(std::regex_match(c.cmd("mem_stat", 3),
                                 std::regex("memory used: [0-9]+\r\nmemory limit: -1\r\nOK\r\n")));

    const std::vector<std::pair<std::string, std::string>> options = {
        {"set_option memory_limit 33554432", OK},
        {"set_option zero_data_skip 1", OK},
        {"set_option resync_hash 1", OK},
        {"set_option rsync_async_writes 1", OK},
        {"set_option rsync_aio_wait 1", OK},
        {"set_option rsync_aio_maxreqs 300", OK},
        {"set_option rsync_aio_maxmem 4194304", OK},
        {"set_option hash_bat_size 8", OK},
        {"set_option hash_bat_size 0", OK},  // refused, still answered OK
        {"set_option snap_limit 1000", FAIL},
        {"set_option snap_limit 2097152", OK},
        {"set_option no_such_key 1", FAIL},
        {"set_option memory_limit", BAD},
        {"set_option memory_limit 1 ", BAD},
        {"set_option memory_limit 12k", BAD},
        {"set_option memory_limit -1", BAD},  // digits only: 0 brings back the ceiling
    };
    for (const auto &[line, reply] : options) {
        EXPECT_EQ(c.cmd(line), reply) << line;
    }
    status = c.cmd("GET_STATUS");
    for (const char *field : {" mem_limit=33554432 ", " snap_limit=2097152 ", " zds=1 ", " chrs=1 ", " awr=1 ",
                              " waio=1 ", " mxr=300 ", " mxm=4194304 ", " rhbs=8 "}) {
        EXPECT_NE(status.find(field), std::string::npos) << field << " in " << status;
    }
    EXPECT_EQ(c.cmd("mem_stat", 3).substr(0, 13), "memory used: ");
    EXPECT_NE(sup_->log().find("Setting option hash_bat_size : ERROR invalid value 0 (must be 1...64)"),
              std::string::npos);
}

// A reload hands the control socket's path from the old worker to the new one: the new
// worker answers on it once it holds the store (at once here, the old worker having no client
// to serve), and still after the old worker has ended (whose shutdown must not remove the new
// worker's socket), and so after a second reload.
TEST_F(NbdControlE2E, ControlSocketOutlivesReloads)
{
    for (int reload = 1; reload <= 2; reload++) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        const pid_t old = sup_->only_worker();
        ASSERT_GT(old, 0);
        sup_->proc->signal(SIGHUP);
        ASSERT_TRUE(sup_->proc->wait_err("activating pid", START_DEADLINE, reload + 1))
            << sup_->log();
        auto npid_of = [&] {
            ControlClient c(control_path());
            std::string st = c.connected() ? c.cmd("get_status") : "";
            std::smatch m;
            return std::regex_search(st, m, std::regex(" npid=([0-9]+) ")) ? std::stoi(m[1])
                                                                             : -1;
        };
        // The old worker no longer answers on the path once it drains.
        int now = -1;
        EXPECT_TRUE(wait_until([&] { return (now = npid_of()) > 0 && now != old; }, START_DEADLINE))
            << sup_->log();
        ASSERT_TRUE(sup_->proc->wait_err("nbd process " + std::to_string(old) +
                                              " terminated normally",
                                          DRAIN_GRACE + END_DEADLINE))
            << sup_->log();
        EXPECT_TRUE(path_exists(control_path())) << "the old worker removed the new one's socket";
        EXPECT_EQ(npid_of(), now);
        EXPECT_EQ(sup_->only_worker(), now);
    }
    EXPECT_EQ(sup_->log().find("to unlink control socket"), std::string::npos) << sup_->log();
}

// A control connection opened before a reload reaches the old worker, which drains while
// an NBD client is still on it (the new worker takes the store over once it has ended): what
// would change the storage or start something is refused there with FAIL and a log line,
// and nothing of it shows on disk or in the new worker; reading commands are still answered.
// The new worker's control socket makes snapshots as before.
TEST_F(NbdControlE2E, AWorkerEndingAfterAReloadRefusesChanges)
{
    const std::string disk = sup_->cfg.workers[0].data_dir;
    const int keep_port = free_tcp_port_run(1);
    ControlClient old(control_path());
    ASSERT_TRUE(old.connected());
    ASSERT_EQ(old.cmd("snap keep " + std::to_string(keep_port)), OK);
    const pid_t old_pid = worker_;
    // Keeps the old worker serving through the checks below.
    struct nbd_handle *client = nbd_create();
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(nbd_connect_tcp(client, "127.0.0.1", std::to_string(nbd_port()).c_str()), 0)
        << nbd_get_error();

    sup_->proc->signal(SIGHUP);
    ASSERT_TRUE(sup_->proc->wait_err("worker's shutdown is pending", START_DEADLINE))
        << sup_->log();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"snap x", "snap"},
        {"stop_snap keep", "stop_snap"},
        {"mirror_start /dev/kelvor-e2e-no-device", "mirror_start"},
        {"rmirror_cmd start /dev/kelvor-e2e-no-device trim", "rmirror_cmd start"},
        {"set_option memory_limit 5", "set_option"},
    };
    for (const auto &[line, what] : refused) {
        EXPECT_EQ(old.cmd(line), FAIL) << line;
        EXPECT_TRUE(sup_->proc->wait_err(what + " refused: this worker is ending after a reload",
                                         WORK_DEADLINE))
            << line << "\n" << sup_->log();
    }
    std::string status = old.cmd("get_status");
    EXPECT_NE(status.find(" npid=" + std::to_string(old_pid) + " "), std::string::npos) << status;
    EXPECT_NE(status.find(" mem_limit=-1 "), std::string::npos) << status;
    EXPECT_EQ(old.cmd("list_snap", 2), "keep\r\n" + OK);
    EXPECT_EQ(old.cmd("mem_stat", 3).substr(0, 13), "memory used: ");
    EXPECT_FALSE(path_exists(disk + "/snap-x"));
    EXPECT_TRUE(path_exists(disk + "/snap-keep/storage"));
    std::vector<char> block(4096);
    EXPECT_EQ(nbd_pread(client, block.data(), block.size(), 0, 0), 0) << nbd_get_error();
    nbd_shutdown(client, 0);
    nbd_close(client);

    // The new worker: none of it, and snapshots as before.
    std::unique_ptr<ControlClient> now;
    ASSERT_TRUE(wait_until([&] {
        now = std::make_unique<ControlClient>(control_path());
        std::string st = now->connected() ? now->cmd("get_status") : "";
        return st.find(" npid=") != std::string::npos &&
               st.find(" npid=" + std::to_string(old_pid) + " ") == std::string::npos;
    }, START_DEADLINE)) << sup_->log();
    EXPECT_EQ(now->cmd("list_snap", 2), "keep\r\n" + OK);
    EXPECT_EQ(now->cmd("snap y"), OK);
    EXPECT_EQ(now->cmd("list_snap", 3), "keep\r\ny\r\n" + OK);
    EXPECT_TRUE(wait_until([&] { return tcp_port_accepts(keep_port); }, START_DEADLINE))
        << "keep is not served by the new worker";

    ASSERT_TRUE(sup_->proc->wait_err("nbd process " + std::to_string(old_pid) +
                                         " terminated normally",
                                     DRAIN_GRACE + END_DEADLINE))
        << sup_->log();
    EXPECT_FALSE(path_exists(disk + "/snap-x"));
    EXPECT_TRUE(path_exists(disk + "/snap-keep/storage"));
    EXPECT_FALSE(path_exists(disk + "/snapshot_keep_deprecated"));
    ControlClient after(control_path());
    EXPECT_EQ(after.cmd("list_snap", 3), "keep\r\ny\r\n" + OK);
    status = after.cmd("get_status");
    EXPECT_NE(status.find(" mem_limit=-1 "), std::string::npos) << status;
    EXPECT_TRUE(tcp_port_accepts(keep_port));
}

TEST_F(NbdControlE2E, SnapshotAndMirrorArgumentsAreChecked)
{
    ControlClient c(control_path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"snap nightly 65535", BAD},
        {"snap nightly 80a", BAD},
        {"snap ../../etc", FAIL},
        {"snap ..", FAIL},
        {"snap", BAD},
        {"stop_snap nightly 12", FAIL},  // none is open
        {"stop_snap   ", BAD},
        {"list_snap", OK},
        {"list_snap ", BAD},
        {" list_snap", BAD},
        // No real device is named: a start that got through would write onto it.
        {"mirror_start /dev/kelvor-e2e-no-device", FAIL},
        {"mirror_start /tmp/disk.img", FAIL},
        {"mirror_status /dev/../tmp/disk.img", FAIL},
        {"mirror_break", BAD},
        {"mirror_check /dev/kelvor-e2e-no-device 1 2", BAD},
        {"rmirror_cmd Status /dev/kelvor-e2e-no-device -", FAIL},
        {"rmirror_cmd stat /dev/kelvor-e2e-no-device -", BAD},
        {"rmirror_cmd start /dev/kelvor-e2e-no-device", BAD},
        {"rmirror_cmd start ../../x trim", FAIL},
        {"what", BAD},
        {"", BAD},
    };
    for (const auto &[line, reply] : cases) {
        EXPECT_EQ(c.cmd(line), reply) << line;
    }
    // Nothing was made on disk by any of them.
    EXPECT_FALSE(path_exists(sup_->cfg.workers[0].data_dir + "/snap-nightly"));
}

TEST_F(NbdControlE2E, PrintDebugSwitchesThisWorkerToDebugAndBack)
{
    ControlClient c(control_path());
    EXPECT_EQ(c.cmd("print_debug please"), OK);
    EXPECT_EQ(c.cmd("mem_stat", 3).substr(0, 13), "memory used: ");
    EXPECT_TRUE(sup_->proc->wait_err("CONTROL_SOCKET: mem_stat called", WORK_DEADLINE))
        << sup_->log();
    EXPECT_EQ(c.cmd("print_debug thanks"), OK);
    size_t seen = count_of(sup_->log(), "CONTROL_SOCKET: mem_stat called");
    c.cmd("mem_stat", 3);
    EXPECT_EQ(c.cmd("get_status").substr(0, 4), "pid=");
    EXPECT_EQ(count_of(sup_->log(), "CONTROL_SOCKET: mem_stat called"), seen);
}

TEST_F(NbdControlE2E, SplitAndCoalescedLines)
{
    ControlClient c(control_path());
    c.send("set_opt");
    EXPECT_TRUE(c.quiet_for(300ms));
    c.send("ion memory_limit 5");
    EXPECT_TRUE(c.quiet_for(300ms));
    c.send("\r\nlist_snap\nmem_stat\nsnap a/b\nbogus\nget_st");
    EXPECT_EQ(c.read_lines(1), OK);
    EXPECT_EQ(c.read_lines(1), OK);
    EXPECT_EQ(c.read_lines(3), "memory used: 0\r\nmemory limit: 5\r\nOK\r\n");
    EXPECT_EQ(c.read_lines(1), FAIL);
    EXPECT_EQ(c.read_lines(1), BAD);
    EXPECT_TRUE(c.quiet_for(200ms));
    c.send("atus\n");
    EXPECT_EQ(c.read_lines(1).substr(0, 4), "pid=");
}

// The worker's resident size is the figure to watch. A sanitizer build keeps freed memory
// in quarantine, which would look like growth: this worker is started without one.
class NbdControlMemoryE2E : public NbdControlE2E {
  protected:
    void SetUp() override
    {
        const char *old = getenv("ASAN_OPTIONS");
        saved_ = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        std::string opts = saved_.value_or("");
        opts += (opts.empty() ? "" : ":") + std::string("quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
        NbdControlE2E::SetUp();
    }
    void TearDown() override
    {
        NbdControlE2E::TearDown();
        if (saved_) {
            setenv("ASAN_OPTIONS", saved_->c_str(), 1);
        }
        else {
            unsetenv("ASAN_OPTIONS");
        }
    }
    std::optional<std::string> saved_;
};

TEST_F(NbdControlMemoryE2E, ManyCommandsOnOneConnectionKeepMemoryFlat)
{
    ControlClient c(control_path());
    std::string batch;
    for (int i = 0; i < 100; i++) {
        batch += "get_status\nmem_stat\n";
    }
    auto run = [&](int batches) {
        for (int b = 0; b < batches; b++) {
            c.send(batch);
            std::string got = c.read_lines(400);
            ASSERT_EQ(count_of(got, "snapcount=0\r\n"), 100u);
        }
    };
    run(10);
    std::string mem_before = c.cmd("mem_stat", 3);
    long rss_before = rss_kb(worker_);
    run(200);  // 20000 get_status replies, about 7 MB
    long rss_after = rss_kb(worker_);
    EXPECT_EQ(c.cmd("mem_stat", 3), mem_before);
    ASSERT_GT(rss_before, 0);
    EXPECT_LT(rss_after - rss_before, 1024) << rss_before << " kB -> " << rss_after << " kB";
}

TEST_F(NbdControlE2E, ClientGoneMidReplyLeavesTheWorkerServing)
{
    {
        ControlClient c(control_path());
        std::string many;
        for (int i = 0; i < 3000; i++) {
            many += "get_status\n";
        }
        c.send(many);
        c.close_now();  // without reading a byte of the replies
    }
    {
        ControlClient c(control_path());
        c.send("mem_stat\nget_status\n");
        c.read_lines(1);  // a partial read, then gone
    }
    EXPECT_TRUE(sup_->proc->running());
    EXPECT_EQ(sup_->only_worker(), worker_);

    // The worker still serves NBD clients ...
    struct nbd_handle *nbd = nbd_create();
    ASSERT_NE(nbd, nullptr);
    ASSERT_EQ(nbd_connect_tcp(nbd, "127.0.0.1", std::to_string(nbd_port()).c_str()), 0) << nbd_get_error();
    EXPECT_EQ(nbd_get_size(nbd), 16777216);
    std::vector<char> block(4096, 'x');
    EXPECT_EQ(nbd_pread(nbd, block.data(), block.size(), 4096, 0), 0) << nbd_get_error();
    EXPECT_EQ(block, std::vector<char>(4096, '\0'));
    nbd_shutdown(nbd, 0);
    nbd_close(nbd);

    // ... and further control connections.
    ControlClient again(control_path());
    EXPECT_EQ(again.cmd("set_option memory_limit 1"), OK);
}

// The pid of the worker that answers get_status at path, -1 when none does.
pid_t npid_at(const std::string &path)
{
    ControlClient c(path);
    std::string st = c.connected() ? c.cmd("get_status") : "";
    std::smatch m;
    return std::regex_search(st, m, std::regex(" npid=([0-9]+) ")) ? std::stoi(m[1]) : -1;
}

// A second daemon configured with another pid file and port but the same store and control
// socket as a running one: its worker finds the first daemon's worker listening at the
// control path, never removes that socket, and does not start, saying why with that worker's
// pid each time its supervisor forks it again. The first daemon's socket answers throughout,
// also after the second daemon has stopped; once the first daemon has stopped, the second one
// serves the store.
TEST(ControlSocketOwner, ASecondDaemonNeverTakesALiveControlSocket)
{
    KelvorSupervisor first;
    ASSERT_TRUE(first.proc->wait_err("activating pid", START_DEADLINE)) << first.log();
    const pid_t first_worker = first.only_worker();
    const std::string control = first.cfg.workers[0].control_socket;
    auto same_store = [&](KelvorConfig &c, TempDir &) {
        NbdSection w = first.cfg.workers[0];
        w.port = c.workers[0].port;
        c.workers[0] = w;
    };
    // The holders of the lock as the kernel tells: the first daemon's supervisor and worker.
    const std::string why = "control socket " + control + " is in use by process " +
                            std::to_string(first.proc->pid()) + " (kelvor: main process), process " +
                            std::to_string(first_worker) + " (kelvor: nbd process), not by a "
                            "worker of this daemon";
    {
        KelvorSupervisor second(same_store);
        ASSERT_TRUE(second.proc->wait_err(why, START_DEADLINE, 2)) << second.log();
        EXPECT_EQ(npid_at(control), first_worker) << first.log();
        EXPECT_EQ(second.log().find("activating pid"), std::string::npos) << second.log();
        EXPECT_EQ(second.log().find("removed stale"), std::string::npos) << second.log();
    }
    EXPECT_EQ(npid_at(control), first_worker) << first.log();

    KelvorSupervisor second(same_store);
    ASSERT_TRUE(second.proc->wait_err(why, START_DEADLINE)) << second.log();
    first.proc->signal(SIGTERM);
    ASSERT_TRUE(first.proc->wait_exit(END_DEADLINE).has_value()) << first.log();
    ASSERT_TRUE(second.proc->wait_err("activating pid", START_DEADLINE)) << second.log();
    const pid_t second_worker = second.only_worker();
    EXPECT_GT(second_worker, 0);
    EXPECT_EQ(npid_at(control), second_worker) << second.log();
}

// Second daemons on copies of a running daemon's configuration, each with its own port and
// pid file: one with the same store and control socket (refused every 2 s, as above), one with
// the same store alone (its worker waits for the store). Through a series of reloads of the
// first daemon, spaced as its hand-overs are quick or slow, neither ever gets the control
// path or the store: after each reload the first daemon's port greets and its newest worker
// answers at the control path.
TEST(ControlSocketOwner, SecondDaemonsNeverTakeThePathsOrTheStoreAtAReload)
{
    KelvorSupervisor first;
    ASSERT_TRUE(first.proc->wait_err("activating pid", START_DEADLINE)) << first.log();
    const std::string control = first.cfg.workers[0].control_socket;
    KelvorSupervisor both([&](KelvorConfig &c, TempDir &) {
        NbdSection w = first.cfg.workers[0];
        w.port = c.workers[0].port;
        c.workers[0] = w;
    });
    KelvorSupervisor store_only([&](KelvorConfig &c, TempDir &) {
        NbdSection w = first.cfg.workers[0];
        w.port = c.workers[0].port;
        w.control_socket = c.workers[0].control_socket;
        c.workers[0] = w;
    });
    // Refused once already, and waiting for the store.
    ASSERT_TRUE(both.wait_workers(2)) << both.log();
    ASSERT_TRUE(store_only.wait_workers(1)) << store_only.log();
    std::this_thread::sleep_for(500ms);
    std::mt19937 rng(46);
    for (int i = 0; i < 12; i++) {
        SCOPED_TRACE("reload " + std::to_string(i));
        first.proc->signal(SIGHUP);
        ASSERT_TRUE(first.proc->wait_err("activating pid", START_DEADLINE + DRAIN_GRACE, i + 2))
            << first.log();
        ASSERT_TRUE(greets(first.cfg.workers[0].port, START_DEADLINE)) << first.log();
        pid_t answering = -1;
        ASSERT_TRUE(wait_until([&] {
            answering = npid_at(control);
            return answering > 0;
        }, START_DEADLINE));
        EXPECT_EQ(answering, first.only_worker()) << first.log();
        std::this_thread::sleep_for(std::chrono::milliseconds(300 + rng() % 2700));
    }
    for (KelvorSupervisor *other : {&both, &store_only}) {
        const std::string log = other->log();
        EXPECT_EQ(log.find("activating pid"), std::string::npos) << log;
        EXPECT_EQ(log.find("is this worker's after"), std::string::npos) << log;
        EXPECT_EQ(log.find("removed stale"), std::string::npos) << log;
    }
}

// A worker being replaced that accepts nothing (here it is stopped, as one whose loop waits
// for a slave that does not answer) keeps the control socket's paths until it ends: the new
// worker waits for it and says so, never connects to its socket, and never takes it for a
// process of another daemon, also with its queue full (as 4,096 connections would leave it).
// Once the old worker has ended, the new one serves the control path.
TEST(ControlSocketOwner, AWorkerThatAcceptsNothingIsWaitedForAndNeverCalledForeign)
{
    KelvorSupervisor sup;
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
    const pid_t old = sup.only_worker();
    const std::string control = sup.cfg.workers[0].control_socket;
    ASSERT_EQ(kill(old, SIGSTOP), 0);
    int queued = 0;
    while (unix_listener(control) > 0 && queued < 100000) {
        queued++;
    }
    ASSERT_EQ(unix_listener(control), -1) << queued;

    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("starting nbd process", START_DEADLINE, 2)) << sup.log();
    // A dozen looks at the paths: a false refusal would have come at the first.
    std::this_thread::sleep_for(3s);
    std::string log = sup.log();
    EXPECT_EQ(log.find("not a worker of this daemon"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot name"), std::string::npos) << log;
    EXPECT_EQ(log.find("terminated abnormally"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "starting nbd process"), 2u) << log;
    EXPECT_TRUE(sup.proc->wait_err("control socket " + control + " is held by worker " +
                                       std::to_string(old) + " of this daemon",
                                   START_DEADLINE))
        << sup.log();

    ASSERT_EQ(kill(old, SIGCONT), 0);
    ASSERT_TRUE(sup.proc->wait_err("nbd process " + std::to_string(old) + " terminated normally",
                                   DRAIN_GRACE + END_DEADLINE))
        << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE, 2)) << sup.log();
    const pid_t fresh = sup.only_worker();
    EXPECT_NE(fresh, old);
    EXPECT_EQ(npid_at(control), fresh) << sup.log();
    log = sup.log();
    EXPECT_EQ(log.find("not a worker of this daemon"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "starting nbd process"), 2u) << log;
}

// A process of this test that listens at path until told to end (the read end of its pipe,
// which it holds). daemonised: its parent ends at once, so that it is nobody's child any
// more, as a program started from a shell and left running is.
struct Listener {
    pid_t pid = -1;
    int stop = -1;

    Listener(const std::string &path, bool daemonised)
    {
        // Not inherited by the daemon the test starts: the listener ends once this end of
        // its pipe is closed.
        int ready[2], done[2];
        if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(done, O_CLOEXEC) != 0) {
            return;
        }
        pid_t first = fork();
        if (first == 0) {
            if (daemonised && fork() != 0) {
                _exit(0);
            }
            // Nothing of the test's is held: a lock the test gives back must be free then.
            for (int fd = 3; fd < 1024; fd++) {
                if (fd != ready[1] && fd != done[0]) {
                    close(fd);
                }
            }
            pid_t me = listen_unix(path, 64) >= 0 ? getpid() : -1;
            (void)!write(ready[1], &me, sizeof(me));
            char c;
            (void)!read(done[0], &c, 1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        stop = done[1];
        if (daemonised) {
            waitpid(first, nullptr, 0);
        }
        if (read(ready[0], &pid, sizeof(pid)) != sizeof(pid)) {
            pid = -1;
        }
        close(ready[0]);
    }
    // It ends; its socket stays behind, stale.
    void end()
    {
        if (stop != -1) {
            close(stop);
            stop = -1;
        }
        if (pid > 0) {
            wait_until([&] { return !process_alive(pid); }, END_DEADLINE);
            waitpid(pid, nullptr, WNOHANG);
        }
    }
    ~Listener()
    {
        end();
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, WNOHANG);
        }
    }
};

// A program that takes no lock listens at the control path: the worker never removes its
// socket and does not start, naming it at each fork. Once the program has ended, its socket
// left behind is stale: the next fork removes it and serves the control path.
TEST(ControlSocketOwner, AnotherProgramsSocketIsNeverRemovedAStaleOneIs)
{
    std::unique_ptr<Listener> other;
    std::string control;
    KelvorSupervisor sup([&](KelvorConfig &c, TempDir &) {
        control = c.workers[0].control_socket;
        other = std::make_unique<Listener>(control, false);
    });
    ASSERT_GT(other->pid, 0);
    ASSERT_TRUE(sup.proc->wait_err("control socket " + control + " is in use by process " +
                                       std::to_string(other->pid) + " (",
                                   START_DEADLINE, 2))
        << sup.log();
    EXPECT_EQ(unix_listener(control), other->pid);
    EXPECT_EQ(sup.log().find("activating pid"), std::string::npos) << sup.log();
    other->end();
    ASSERT_TRUE(path_exists(control));
    ASSERT_TRUE(sup.proc->wait_err("removed stale control socket path " + control,
                                   START_DEADLINE))
        << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
    EXPECT_EQ(npid_at(control), sup.only_worker()) << sup.log();
}

// A worker whose supervisor is gone while it starts (killed here while the worker waits for
// its store) ends, as at a stop: it serves nothing, and leaves the socket of a program that
// came to the control path meanwhile to it.
TEST(ControlSocketOwner, AWorkerWhoseSupervisorIsGoneEndsAndTakesNoOtherProcesssSocket)
{
    int store_lock = -1;
    KelvorSupervisor sup([&](KelvorConfig &c, TempDir &) {
        store_lock = hold_store(c.workers[0].data_dir);
    });
    ASSERT_GE(store_lock, 0);
    const std::string control = sup.cfg.workers[0].control_socket;
    ASSERT_TRUE(sup.proc->wait_err("this worker waits until it is given up", START_DEADLINE))
        << sup.log();
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    const pid_t worker = sup.only_worker();
    Listener other(control, true);
    ASSERT_GT(other.pid, 0);

    sup.proc->signal(SIGKILL);
    ASSERT_TRUE(sup.proc->wait_exit(END_DEADLINE).has_value());
    EXPECT_TRUE(wait_until([&] { return !process_alive(worker); }, END_DEADLINE)) << sup.log();
    close(store_lock);
    EXPECT_EQ(unix_listener(control), other.pid) << sup.log();
    EXPECT_NE(sup.log().find("of this worker is gone"), std::string::npos) << sup.log();
    EXPECT_EQ(sup.log().find("activating pid"), std::string::npos) << sup.log();
}

}  // namespace
