// One client, one slow device or one exhausted resource must not stall or starve the worker's
// other sessions: a FLUSH on a device whose fsync takes seconds, a client that never reads
// its replies, WRITE headers whose payload never comes, peers that never read the answers to
// their hash queries and commands, many clients that never read, each beside the others,
// clients pipelining batched hash queries on a snapshot port, and a worker out of descriptors
// (for accepting and for a session's set-up).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "helpers/peer_client.h"
#include "helpers/slave_device.h"
#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

// The in-memory FUSE file system of the tests; its fsync takes delay_ms.
struct SlowFs : FuseMount {
    std::string mnt = mountpoint();

    explicit SlowFs(unsigned delay_ms)
        : FuseMount("kelvor_slowfs", [delay_ms](const std::string &m) {
              return std::vector<std::string>{SLOW_FS_BIN, m, std::to_string(delay_ms)};
          })
    {
    }
    size_t fsyncs() const { return read_file(mnt + "/.fsyncs").size(); }
};

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A FLUSH waits for the device on the flush thread; meanwhile the event loop goes on serving
// other sessions' reads, new connections and the control socket.
TEST(NbdIsolation, SlowFlushStallsNeitherOtherSessionsNorTheControlSocket)
{
    ASSERT_TRUE(loopfs::private_mounts());
    SlowFs fs(2500);
    ASSERT_TRUE(fs.mounted());
    CustomServer srv;
    srv.start(fs.mnt + "/disk", srv.dir.file("idx"), "8m", "none");
    ASSERT_TRUE(srv.ready()) << srv.proc->err();

    auto data = pattern(65536, 3);
    Nbd reader(srv.port);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader.pwrite(data, 1 << 20));

    RawClient flusher(srv.port);
    ASSERT_EQ(flusher.greeting().size(), 152u);
    size_t fsyncs_before = fs.fsyncs();
    auto t0 = Clock::now();
    ASSERT_TRUE(flusher.send_all(header(CMD_FLUSH, 0x77, 0, 0)));

    double worst_read = 0, worst_control = 0, worst_greeting = 0;
    int reads = 0;
    struct pollfd pfd = {flusher.fd(), POLLIN, 0};
    while (poll(&pfd, 1, 0) == 0 && ms_since(t0) < 15000) {
        auto t = Clock::now();
        ASSERT_EQ(reader.pread(4096, (1 << 20) + 4096 * (reads % 16)),
                  std::vector<uint8_t>(data.begin() + 4096 * (reads % 16),
                                       data.begin() + 4096 * (reads % 16 + 1)));
        worst_read = std::max(worst_read, ms_since(t));
        reads++;
        if (reads % 20 == 0) {
            t = Clock::now();
            EXPECT_NE(control_cmd(srv.control, "get_status").find("pid="), std::string::npos);
            worst_control = std::max(worst_control, ms_since(t));
            t = Clock::now();
            RawClient late(srv.port);
            EXPECT_EQ(late.greeting().size(), 152u);
            worst_greeting = std::max(worst_greeting, ms_since(t));
        }
    }
    auto r = flusher.reply();
    double flush_ms = ms_since(t0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 0x77u);
    EXPECT_EQ(r.error, 0u);
    // The reply came only after the device's fsync: the flush really waited for it.
    EXPECT_GE(flush_ms, 2000);
    EXPECT_GT(fs.fsyncs(), fsyncs_before);
    EXPECT_GT(reads, 20);
    EXPECT_LT(worst_read, 500) << reads << " reads during a flush of " << flush_ms << " ms";
    EXPECT_LT(worst_control, 500);
    EXPECT_LT(worst_greeting, 500);
}

// A disconnect flushes too: its session is closed when the flush is done, and the others are
// served meanwhile.
TEST(NbdIsolation, DisconnectClosesAfterItsFlushWithoutStallingOthers)
{
    ASSERT_TRUE(loopfs::private_mounts());
    SlowFs fs(2000);
    ASSERT_TRUE(fs.mounted());
    CustomServer srv;
    srv.start(fs.mnt + "/disk", srv.dir.file("idx"), "8m", "none");
    ASSERT_TRUE(srv.ready()) << srv.proc->err();
    Nbd reader(srv.port);
    ASSERT_TRUE(reader.ok());

    RawClient leaving(srv.port);
    ASSERT_EQ(leaving.greeting().size(), 152u);
    size_t fsyncs_before = fs.fsyncs();
    auto t0 = Clock::now();
    ASSERT_TRUE(leaving.send_all(header(CMD_DISC, 1, 0, 0)));
    double worst_read = 0;
    struct pollfd pfd = {leaving.fd(), POLLIN, 0};
    while (poll(&pfd, 1, 0) == 0 && ms_since(t0) < 15000) {
        auto t = Clock::now();
        ASSERT_EQ(reader.pread(4096, 0).size(), 4096u);
        worst_read = std::max(worst_read, ms_since(t));
    }
    EXPECT_TRUE(leaving.closed_silently());
    EXPECT_GE(ms_since(t0), 1500);
    EXPECT_GT(fs.fsyncs(), fsyncs_before);
    EXPECT_LT(worst_read, 500);
}

long status_number(const std::string &status, const std::string &key)
{
    auto at = status.find(key + "=");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + key.size() + 1));
}

long rss_mib(pid_t pid)
{
    std::string v = proc_status_field(pid, "VmRSS");
    return v.empty() ? -1 : std::stol(v) / 1024;
}

long mem_used(const NbdServer &srv)
{
    return status_number(control_cmd(srv.control(), "get_status"), "mem_used");
}

// The worker's mem_used once it has stopped changing (its sessions take nothing more in).
long settled_mem_used(const NbdServer &srv)
{
    long used = 0;
    wait_until([&] {
        usleep(200000);
        long now = mem_used(srv);
        bool still = now == used && now > 0;
        used = now;
        return still;
    }, WORK_DEADLINE);
    return used;
}

// Reads and writes of 1 MiB on a connection of its own; how long they took, in ms.
double serve_other_client(int port, int rounds)
{
    Nbd nbd(port);
    EXPECT_TRUE(nbd.ok());
    auto data = pattern(1 << 20, 11);
    auto t0 = Clock::now();
    for (int i = 0; i < rounds; i++) {
        EXPECT_TRUE(nbd.pwrite(data, uint64_t(32 + i % 16) << 20));
        EXPECT_EQ(nbd.pread(1 << 20, uint64_t(32 + i % 16) << 20), data);
    }
    return ms_since(t0);
}

// With attackers in place: the worker's mem_used settles within bound_mib, another client is
// served meanwhile, and the worker's resident size grew by no more than the bound and some.
void expect_bounded_while_another_is_served(const NbdServer &srv, pid_t worker, long rss_before,
                                            long bound_mib)
{
    long used = settled_mem_used(srv);
    EXPECT_LE(used, bound_mib << 20);
    double ms = serve_other_client(srv.port, 8);
    EXPECT_LT(ms, 10000);
    long rss = rss_mib(worker) - rss_before;
    EXPECT_LT(rss, bound_mib + 64)
        << "RSS grew by " << rss << " MiB, mem_used " << (used >> 20) << " MiB";
}

constexpr long MAX_REQUEST_MIB = 32;
constexpr long SESSION_BOUND_MIB = 3 * MAX_REQUEST_MIB;

// READ headers of 32 MiB from a client that does not read its replies: its session stops
// taking requests a few requests' worth in, the worker's memory stays bounded, another client
// is served at once, and the slow client, once it reads, gets every reply.
TEST(NbdIsolation, NeverReadingClientStaysBoundedWhileOthersAreServed)
{
    NbdServer srv("64m", nullptr, no_quarantine_env());
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    long rss_before = rss_mib(worker);

    RawClient hog(srv.port, 65536);
    ASSERT_EQ(hog.greeting().size(), 152u);
    constexpr int N = 24;
    for (int i = 0; i < N; i++) {
        ASSERT_TRUE(hog.send_all(header(CMD_READ, 1000 + i, 0, 32u << 20)));
    }
    long used = settled_mem_used(srv);
    EXPECT_GT(used, 0);
    EXPECT_LE(used, (SESSION_BOUND_MIB + MAX_REQUEST_MIB) << 20);

    double ms = serve_other_client(srv.port, 32);
    EXPECT_LT(ms, 10000);
    long rss = rss_mib(worker);
    EXPECT_LT(rss - rss_before, SESSION_BOUND_MIB + 2 * MAX_REQUEST_MIB) << "RSS " << rss << " MiB";
    EXPECT_LE(mem_used(srv), (SESSION_BOUND_MIB + MAX_REQUEST_MIB) << 20);

    // Slowed, not cut: every reply comes once the client reads.
    for (int i = 0; i < N; i++) {
        auto r = hog.reply();
        ASSERT_TRUE(r.ok) << "reply " << i;
        EXPECT_EQ(r.handle, uint64_t(1000 + i));
        EXPECT_EQ(r.error, 0u);
        ASSERT_EQ(hog.recv_n(32u << 20).size(), size_t(32u << 20));
    }
    EXPECT_TRUE(wait_until([&] { return mem_used(srv) == 0; }, WORK_DEADLINE));
}

// WRITE headers whose payload stops early, on several connections, under a worker memory
// limit: each counts its whole payload from its header on, so only those that fit in the
// limit are taken in and the others wait; the worker's RSS grows only by the bytes really
// sent, and a client beside them is still served.
TEST(NbdIsolation, WriteHeadersWithoutTheirPayloadStayBounded)
{
    NbdServer srv("64m", nullptr, no_quarantine_env());
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    long rss_before = rss_mib(worker);
    ASSERT_EQ(control_cmd(srv.control(), "set_option memory_limit 67108864"), "OK");

    constexpr int N = 8;
    std::vector<std::unique_ptr<RawClient>> hogs;
    for (int i = 0; i < N; i++) {
        hogs.push_back(std::make_unique<RawClient>(srv.port));
        ASSERT_EQ(hogs.back()->greeting().size(), 152u);
        ASSERT_TRUE(hogs.back()->send_all(header(CMD_WRITE, i, 0, 32u << 20)));
        ASSERT_TRUE(hogs.back()->send_all(pattern(4096, uint8_t(i))));
        // More headers: to the server they are payload bytes.
        for (int k = 0; k < 10; k++) {
            ASSERT_TRUE(hogs.back()->send_all(header(CMD_WRITE, 100 + k, 0, 32u << 20)));
        }
    }
    long used = settled_mem_used(srv);
    EXPECT_GE(used, 32l << 20);
    EXPECT_LE(used, 64l << 20);
    double ms = serve_other_client(srv.port, 16);
    EXPECT_LT(ms, 10000);
    EXPECT_LT(rss_mib(worker) - rss_before, 64);
    hogs.clear();
    EXPECT_TRUE(wait_until([&] { return mem_used(srv) == 0; }, WORK_DEADLINE));
}

// A client that sends all its requests from a thread of its own and reads nothing until the
// test reads for it: its sends wait once the worker stops taking its requests in.
struct NeverReader {
    RawClient c;
    std::thread sender;

    explicit NeverReader(int port) : c(port, 65536) { EXPECT_EQ(c.greeting().size(), 152u); }
    ~NeverReader()
    {
        if (sender.joinable()) {
            shutdown(c.fd(), SHUT_RDWR);
            sender.join();
        }
    }
    void send(std::vector<uint8_t> reqs)
    {
        sender = std::thread([this, b = std::move(reqs)] { c.send_all(b); });
    }
    void sent() { sender.join(); }
};

// Each client on a thread of its own; the failures of each, joined.
std::string on_threads(size_t n, const std::function<std::string(size_t)> &each)
{
    std::vector<std::string> errors(n);
    std::vector<std::thread> ts;
    for (size_t i = 0; i < n; i++) {
        ts.emplace_back([&, i] { errors[i] = each(i); });
    }
    std::string all;
    for (size_t i = 0; i < n; i++) {
        ts[i].join();
        all += errors[i];
    }
    return all;
}

// Peers that send hash queries (types 5 and 7) and server commands (type 6) on the main port
// and on a snapshot port, and never read the answers: their unread answers hold back their
// sessions at the worker's limit, or without one at each session's own bound; the worker's
// memory stays bounded, another client is served meanwhile, and once the peers read, every
// answer comes, in order. Each sends more than the kernel's socket buffers take of its
// answers (a few MiB) and than the bound holds.
TEST(NbdIsolation, NeverReadingPeersStayBoundedWhileOthersAreServed)
{
    struct attacker {
        uint32_t type;
        bool on_snapshot;
        uint64_t requests;
    };
    const struct {
        const char *name;
        long limit_mib;  // 0: none
        std::vector<attacker> peers;
        long bound_mib;  // what mem_used stays within
    } cases[] = {
        {"all three types on both ports under a limit", 64,
         {{peer::CMD_QHASH, false, 80000}, {peer::CMD_SRVCMD, false, 60000},
          {peer::CMD_QHASHB, false, 10000}, {peer::CMD_QHASH, true, 80000},
          {peer::CMD_SRVCMD, true, 60000}, {peer::CMD_QHASHB, true, 10000}},
         64 + MAX_REQUEST_MIB + 1},
        {"server commands without a limit", 0, {{peer::CMD_SRVCMD, false, 200000}},
         SESSION_BOUND_MIB + MAX_REQUEST_MIB + 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NbdServer srv("64m", nullptr, no_quarantine_env());
        ASSERT_TRUE(srv.ready());
        pid_t worker = srv.sup->only_worker();
        if (c.limit_mib > 0) {
            ASSERT_EQ(control_cmd(srv.control(),
                                  "set_option memory_limit " + std::to_string(c.limit_mib << 20)),
                      "OK");
        }
        int snap_port = free_tcp_port();
        ASSERT_EQ(control_cmd(srv.control(), "snap s " + std::to_string(snap_port)), "OK");
        long rss_before = rss_mib(worker);

        auto payload = [](uint32_t type, uint64_t i) {
            return type == peer::CMD_SRVCMD ? peer::command("SRV_FEAT_REQ 32 2")
                                            : peer::query(uint32_t(i % 4096), 4096, 1);
        };
        auto from = [](uint32_t type, uint64_t i) {
            return type == peer::CMD_SRVCMD ? 0 : (i % 4096) * 4096;
        };
        std::vector<std::unique_ptr<NeverReader>> peers;
        for (const attacker &a : c.peers) {
            peers.push_back(std::make_unique<NeverReader>(a.on_snapshot ? snap_port : srv.port));
            std::vector<uint8_t> reqs;
            for (uint64_t i = 0; i < a.requests; i++) {
                auto r = peer::cat({header(a.type, i, from(a.type, i), 0), payload(a.type, i)});
                reqs.insert(reqs.end(), r.begin(), r.end());
            }
            peers.back()->send(std::move(reqs));
        }
        expect_bounded_while_another_is_served(srv, worker, rss_before, c.bound_mib);

        std::string lost = on_threads(peers.size(), [&](size_t k) -> std::string {
            RawClient &pc = peers[k]->c;
            const uint32_t type = c.peers[k].type;
            for (uint64_t i = 0; i < c.peers[k].requests; i++) {
                uint64_t handle = ~0ull;
                if (type == peer::CMD_SRVCMD) {
                    auto a = peer::read_cmd_answer(pc, &handle);
                    if (!a.ok || a.reply_error != 0 || handle != i ||
                        a.text != peer::feature_text()) {
                        return "peer " + std::to_string(k) + ": answer " + std::to_string(i) + "\n";
                    }
                    continue;
                }
                auto a = peer::read_hash_answer(pc, type == peer::CMD_QHASH ? 1 : 64, &handle);
                if (!a.ok || a.reply_error != 0 || handle != i || a.echo != payload(type, i)) {
                    return "peer " + std::to_string(k) + ": answer " + std::to_string(i) + "\n";
                }
            }
            return "";
        });
        EXPECT_EQ(lost, "");
        for (auto &p : peers) {
            p->sent();
        }
        EXPECT_TRUE(wait_until([&] { return mem_used(srv) == 0; }, WORK_DEADLINE));
    }
}

// Many clients that each send one READ of 32 MiB and never read its reply: the worker takes
// in only what its limit, or without one its ceiling of 1 GiB, holds, and the rest wait;
// another client is served meanwhile, and once they read, each gets its data.
TEST(NbdIsolation, ManyNeverReadingClientsStayWithinTheWorkersBound)
{
    const struct {
        const char *name;
        long limit_mib;  // 0: none
        int clients;
        long bound_mib;
    } cases[] = {
        {"60 clients under a limit of 64 MiB", 64, 60, 64 + MAX_REQUEST_MIB + 1},
        {"100 clients without a limit", 0, 100, 1024 + MAX_REQUEST_MIB + 1},
    };
    constexpr uint32_t LEN = 32u << 20;
    const auto data = pattern(LEN, 5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NbdServer srv("64m", nullptr, no_quarantine_env());
        ASSERT_TRUE(srv.ready());
        pid_t worker = srv.sup->only_worker();
        {
            Nbd writer(srv.port);
            ASSERT_TRUE(writer.pwrite(data, 0));
        }
        if (c.limit_mib > 0) {
            ASSERT_EQ(control_cmd(srv.control(),
                                  "set_option memory_limit " + std::to_string(c.limit_mib << 20)),
                      "OK");
        }
        long rss_before = rss_mib(worker);

        std::vector<std::unique_ptr<RawClient>> readers;
        for (int i = 0; i < c.clients; i++) {
            readers.push_back(std::make_unique<RawClient>(srv.port, 65536));
            ASSERT_EQ(readers.back()->greeting().size(), 152u);
            ASSERT_TRUE(readers.back()->send_all(header(CMD_READ, 500 + i, 0, LEN)));
        }
        expect_bounded_while_another_is_served(srv, worker, rss_before, c.bound_mib);

        std::string lost = on_threads(readers.size(), [&](size_t k) -> std::string {
            RawClient &rc = *readers[k];
            auto r = rc.reply();
            if (!r.ok || r.error != 0 || r.handle != 500 + k) {
                return "client " + std::to_string(k) + ": no reply\n";
            }
            std::vector<uint8_t> buf(1 << 20);
            for (size_t off = 0; off < LEN; off += buf.size()) {
                size_t got = 0;
                while (got < buf.size()) {
                    ssize_t n = recv(rc.fd(), buf.data() + got, buf.size() - got, 0);
                    if (n <= 0) {
                        return "client " + std::to_string(k) + ": cut at " +
                               std::to_string(off + got) + "\n";
                    }
                    got += size_t(n);
                }
                if (memcmp(buf.data(), data.data() + off, buf.size()) != 0) {
                    return "client " + std::to_string(k) + ": data at " + std::to_string(off) + "\n";
                }
            }
            return "";
        });
        EXPECT_EQ(lost, "");
        EXPECT_TRUE(wait_until([&] { return mem_used(srv) == 0; }, WORK_DEADLINE));
    }
}

// The median latency of n sequential 4 KiB reads spread over the first 16 MiB, in ms.
double median_read_ms(Nbd &c, int n)
{
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
        auto t = Clock::now();
        EXPECT_EQ(c.pread(4096, uint64_t(i * 37 % 4096) * 4096).size(), 4096u);
        ms.push_back(ms_since(t));
    }
    std::nth_element(ms.begin(), ms.begin() + n / 2, ms.end());
    return ms[size_t(n / 2)];
}

// Four clients keep 16 batched hash queries of 64 written blocks each in flight on a
// snapshot port, whose sessions answer them on the event loop: a main-port client's median
// 4 KiB read latency stays within twice its quiet figure, measured in the same run, or 2 ms
// when that is more (a quiet read on loopback takes a small fraction of a millisecond, and a
// turn of the loop that also hashes a slice for each batching session costs that much on a
// loaded machine; batches answered in one piece made it 100 ms and more). The batching
// clients are answered meanwhile, in order and correctly, and the worker's memory stays
// where it was.
TEST(NbdIsolation, BatchingSnapshotClientsLeaveMainPortReadsFast)
{
    NbdServer srv("64m", nullptr, no_quarantine_env());
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    Nbd main_client(srv.port);
    ASSERT_TRUE(main_client.ok());
    auto data = pattern(1 << 20, 5);
    for (uint64_t i = 0; i < 16; i++) {
        ASSERT_TRUE(main_client.pwrite(data, i << 20));
    }
    const int sport = free_tcp_port();
    ASSERT_EQ(control_cmd(srv.control(), "snap s " + std::to_string(sport)), "OK") << srv.log();

    constexpr int READS = 500;
    const double quiet = median_read_ms(main_client, READS);
    const long rss_before = rss_mib(worker);

    constexpr int BATCHERS = 4;
    constexpr uint64_t DEPTH = 16;
    constexpr uint32_t BS = 4096;
    std::atomic<bool> stop{false};
    std::atomic<long> answered[BATCHERS];
    std::atomic<int> faults{0};
    std::vector<std::thread> batchers;
    for (int b = 0; b < BATCHERS; b++) {
        answered[b] = 0;
        batchers.emplace_back([&, b] {
            RawClient c(sport);
            if (!c.ok() || c.greeting().size() != 152) {
                faults++;
                return;
            }
            uint64_t sent = 0, got = 0;
            while (!stop) {
                for (; sent < got + DEPTH; sent++) {
                    uint32_t blk = uint32_t(sent * 64 % 4096);
                    if (!peer::send_request(c, peer::CMD_QHASHB, sent, uint64_t(blk) * BS,
                                            peer::query(blk, BS, 64))) {
                        faults++;
                        return;
                    }
                }
                uint64_t handle = 0;
                auto a = peer::read_hash_answer(c, 64, &handle);
                if (!a.ok || a.reply_error != 0 || handle != got || a.blkmap != ~0ull) {
                    faults++;
                    return;
                }
                got++;
                answered[b] = long(got);
            }
        });
    }
    ASSERT_TRUE(wait_until([&] {
        for (auto &n : answered) {
            if (n < 2 * long(DEPTH)) return false;
        }
        return true;
    }, WORK_DEADLINE)) << srv.log();
    long before[BATCHERS];
    for (int b = 0; b < BATCHERS; b++) before[b] = answered[b];
    const double loaded = median_read_ms(main_client, READS);
    for (int b = 0; b < BATCHERS; b++) {
        EXPECT_GT(answered[b], before[b]) << "batching client " << b << " was not served";
    }
    stop = true;
    for (auto &t : batchers) t.join();
    EXPECT_EQ(faults, 0);
    EXPECT_LT(rss_mib(worker) - rss_before, 32);
    EXPECT_LE(loaded, std::max(2 * quiet, 2.0)) << "median read: quiet " << quiet << " ms";
    RecordProperty("quiet_median_us", int(quiet * 1000));
    RecordProperty("loaded_median_us", int(loaded * 1000));
}

// User and system CPU time of a process, in clock ticks.
long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

rlim_t lowest_free_fd(pid_t pid)
{
    std::set<long> used;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] != '.') used.insert(std::stol(e->d_name));
        }
        closedir(d);
    }
    rlim_t n = 0;
    while (used.count(long(n)) != 0) n++;
    return n;
}

bool greeted_within(RawClient &c, std::chrono::milliseconds t)
{
    set_receive_deadline(c.fd(), t);
    return c.greeting().size() == 152;
}

// Out of descriptors, the worker neither spins nor floods its log on the main port or the
// control socket; its sessions are served, and once descriptors are free again the waiting
// connections are accepted.
TEST(NbdIsolation, OutOfDescriptorsPausesAcceptingWithoutSpinning)
{
    NbdServer srv("16m");
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    Nbd kept(srv.port);
    ASSERT_TRUE(kept.ok());
    auto data = pattern(4096, 9);
    ASSERT_TRUE(kept.pwrite(data, 0));

    // The kept session's work thread connects to it on its own time: until its descriptors
    // stop changing.
    rlim_t free_fd = 0;
    wait_until([&] {
        rlim_t now = lowest_free_fd(worker);
        bool same = now == free_fd;
        free_fd = now;
        usleep(150000);
        return same && lowest_free_fd(worker) == now;
    }, WORK_DEADLINE);
    // No descriptor below the limit is free: the next accept fails with EMFILE.
    struct rlimit old_lim;
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, nullptr, &old_lim), 0);
    struct rlimit lim = old_lim;
    lim.rlim_cur = lowest_free_fd(worker);
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &lim, nullptr), 0) << strerror(errno);
    auto waiting = std::make_unique<RawClient>(srv.port);
    ASSERT_TRUE(waiting->ok());
    EXPECT_FALSE(greeted_within(*waiting, 300ms));
    // A control connection waits in its backlog too.
    int ctl = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", srv.control().c_str());
    ASSERT_EQ(connect(ctl, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
    ASSERT_EQ(write(ctl, "get_status\r\n", 12), 12);

    size_t log_before = count_of(srv.log(), "accept failed");
    long cpu_before = cpu_ticks(worker);
    std::this_thread::sleep_for(3s);
    long cpu = cpu_ticks(worker) - cpu_before;
    size_t logged = count_of(srv.log(), "accept failed") - log_before;
    EXPECT_LT(cpu, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 3 s while out of descriptors";
    EXPECT_LE(logged, 12u);
    EXPECT_EQ(kept.pread(4096, 0), data);

    // Descriptors to spare again: the waiting connections are taken.
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, &old_lim, nullptr), 0);
    EXPECT_TRUE(greeted_within(*waiting, REPLY_DEADLINE));
    set_receive_deadline(ctl, REPLY_DEADLINE);
    char buf[256];
    ssize_t n = recv(ctl, buf, sizeof(buf) - 1, 0);
    close(ctl);
    ASSERT_GT(n, 0);
    buf[n] = '\0';
    EXPECT_EQ(std::string(buf).rfind("pid=", 0), 0u) << buf;
}

size_t lines_from(const std::string &log, size_t offset)
{
    return size_t(std::count(log.begin() + long(std::min(offset, log.size())), log.end(), '\n'));
}

// What each descriptor of a process is ("socket:[...]", a path, ...), by number.
std::map<int, std::string> open_fds(pid_t pid)
{
    std::map<int, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            std::string fd = dir + "/" + e->d_name;
            (void)!readlink(fd.c_str(), target, sizeof(target) - 1);
            out[std::stoi(e->d_name)] = target;
        }
        closedir(d);
    }
    return out;
}

std::string fds_text(const std::map<int, std::string> &fds)
{
    std::string s;
    for (const auto &f : fds) s += std::to_string(f.first) + "=" + f.second + " ";
    return s;
}

// With <maxfiles>256</maxfiles> and 300 connections held, ten times over: a main-port
// session needs three descriptors (its connection and its work thread's socketpair), so the
// worker runs out in the sessions' set-up as well as in accept. It neither spins nor floods
// its log meanwhile, a session from before is served, few of the waiting connections are
// closed unserved (accepting pauses instead of taking them one after another), and once the
// connections are gone a new client is served and the worker holds what it held before.
TEST(NbdIsolation, OutOfDescriptorsInSessionSetUpNeitherSpinsNorFloods)
{
    NbdServer srv("16m", [](KelvorConfig &c, TempDir &) {
        c.workers[0].extra = "<maxfiles>256</maxfiles>";
    });
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    struct rlimit lim;
    ASSERT_EQ(prlimit(worker, RLIMIT_NOFILE, nullptr, &lim), 0);
    ASSERT_EQ(lim.rlim_cur, 256u);
    Nbd kept(srv.port);
    ASSERT_TRUE(kept.ok());
    auto data = pattern(4096, 21);
    ASSERT_TRUE(kept.pwrite(data, 8192));
    {
        // Its disconnect starts the flush thread, which the worker keeps from then on.
        Nbd once(srv.port);
        ASSERT_TRUE(once.ok());
    }
    size_t baseline = 0;
    ASSERT_TRUE(wait_until([&] {
        size_t now = open_fds(worker).size();
        bool same = now == baseline;
        baseline = now;
        usleep(100000);
        return same && open_fds(worker).size() == now;
    }, WORK_DEADLINE));
    const auto fds_before = open_fds(worker);

    constexpr int HELD = 300;
    constexpr int RUNS = 10;
    for (int run = 0; run < RUNS; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        const size_t log_start = srv.log().size();
        std::vector<std::unique_ptr<RawClient>> held;
        for (int i = 0; i < HELD; i++) {
            held.push_back(std::make_unique<RawClient>(srv.port));
            ASSERT_TRUE(held.back()->ok()) << i;
        }
        // Out of descriptors: a set-up or an accept has failed.
        ASSERT_TRUE(wait_until([&] {
            std::string l = srv.log().substr(log_start);
            return l.find("cannot open work queue socket") != std::string::npos ||
                   l.find("accept failed") != std::string::npos;
        }, WORK_DEADLINE)) << srv.log().substr(log_start);

        const size_t lines0 = lines_from(srv.log(), log_start);
        const long cpu0 = cpu_ticks(worker);
        std::this_thread::sleep_for(1500ms);
        const long cpu = cpu_ticks(worker) - cpu0;
        const size_t lines = lines_from(srv.log(), log_start) - lines0;
        EXPECT_LT(cpu, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 1.5 s out of descriptors";
        EXPECT_LE(lines, 60u) << "log lines in 1.5 s out of descriptors";
        EXPECT_EQ(kept.pread(4096, 8192), data);

        int greeted = 0, closed = 0;
        for (auto &c : held) {
            uint8_t buf[152];
            ssize_t r = recv(c->fd(), buf, sizeof(buf), MSG_DONTWAIT | MSG_PEEK);
            greeted += r > 0;
            closed += r == 0 || (r < 0 && errno == ECONNRESET);
        }
        EXPECT_GT(greeted, 40);
        EXPECT_LE(closed, 30) << greeted << " greeted";
        // A set-up that runs out of descriptors closes its session with one line.
        const std::string run_log = srv.log().substr(log_start);
        EXPECT_LE(count_of(run_log, "cannot open work queue socket"), 40u);
        EXPECT_EQ(count_of(run_log, "failed to initialize work queue"), 0u);

        held.clear();
        {
            Nbd fresh(srv.port);
            ASSERT_TRUE(fresh.ok());
            EXPECT_EQ(fresh.pread(4096, 8192), data);
        }
        EXPECT_TRUE(wait_until([&] { return open_fds(worker).size() == baseline; }, WORK_DEADLINE))
            << fds_text(open_fds(worker)) << "; before: " << fds_text(fds_before);
    }
    EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
}

} // namespace
