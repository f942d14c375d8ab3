// One client, one slow device or one exhausted resource must not stall or starve the worker's
// other sessions: a FLUSH on a device whose fsync takes seconds, a client that never reads
// its replies, WRITE headers whose payload never comes, peers that never read the answers to
// their hash queries and commands, many clients that never read, each beside the others,
// clients pipelining batched hash queries on a snapshot port, a worker out of descriptors
// (for accepting and for a session's set-up), clients that hold the worker's memory without
// moving it, clients that leave while their request waits, and a thousand waiting sessions.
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
#include <set>
#include <thread>

#include "helpers/admission_clients.h"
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
    RecordProperty("reads_during_flush", reads);
    RecordProperty("worst_read_ms", int(worst_read));
    RecordProperty("worst_control_ms", int(worst_control));
    RecordProperty("worst_greeting_ms", int(worst_greeting));
}

// A disconnect flushes too: its session is closed when the flush is done, and the others are
// served meanwhile.
TEST(NbdIsolation, DisconnectClosesAfterItsFlushWithoutStallingOthers)
{
    ASSERT_TRUE(loopfs::private_mounts());
    SlowFs fs(2500);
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
    RecordProperty("worst_read_ms", int(worst_read));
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

// The local port of a client's connection: the port the worker's log names it by.
int local_port(int fd)
{
    struct sockaddr_in sin {};
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

// Whether the worker's log says it closed the client on that port, for that reason.
bool closed_for(const NbdServer &srv, int port, const std::string &why)
{
    std::string log = srv.log();
    return log.find("abnormally closing connection from 127.0.0.1:" + std::to_string(port) +
                    " to ") != std::string::npos &&
           log.find(why) != std::string::npos;
}

// A client that held memory without reading past the least rate while others waited may be
// closed for it, named in the log: the test may have kept it from reading for longer.
bool cut_as_too_slow(const NbdServer &srv, int fd)
{
    return closed_for(srv, local_port(fd), "too slow while requests wait for memory");
}

// Reads and writes of 1 MiB on a connection of its own; how long they took, in ms. A client
// that the attackers starve is not served at all: the bound on that time (OTHER_CLIENT_MS)
// bounds a hang, far above the 2 s a sanitizer build on two busy cores takes.
constexpr double OTHER_CLIENT_MS = 30000;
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
    EXPECT_LT(ms, OTHER_CLIENT_MS);
    ::testing::Test::RecordProperty("other_client_ms", int(ms));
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
    EXPECT_LT(ms, OTHER_CLIENT_MS);
    RecordProperty("other_client_ms", int(ms));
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
    EXPECT_LT(ms, OTHER_CLIENT_MS);
    RecordProperty("other_client_ms", int(ms));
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
// answer comes, in order (a peer kept from reading for longer than the worker lets memory sit
// while others wait is closed, named in the log, after answers in order). Each sends more
// than the kernel's socket buffers take of its answers (a few MiB) and than the bound holds.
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
                    if (!a.ok && cut_as_too_slow(srv, pc.fd())) {
                        return "";
                    }
                    if (!a.ok || a.reply_error != 0 || handle != i ||
                        a.text != peer::feature_text()) {
                        return "peer " + std::to_string(k) + ": answer " + std::to_string(i) + "\n";
                    }
                    continue;
                }
                auto a = peer::read_hash_answer(pc, type == peer::CMD_QHASH ? 1 : 64, &handle);
                if (!a.ok && cut_as_too_slow(srv, pc.fd())) {
                    return "";
                }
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
// another client is served meanwhile, and once they read, each gets its data (or, kept from
// reading for longer than the worker lets memory sit while others wait, is closed before any
// wrong byte, named in the log).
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
            if (!r.ok && cut_as_too_slow(srv, rc.fd())) {
                return "";
            }
            if (!r.ok || r.error != 0 || r.handle != 500 + k) {
                return "client " + std::to_string(k) + ": no reply\n";
            }
            std::vector<uint8_t> buf(1 << 20);
            for (size_t off = 0; off < LEN; off += buf.size()) {
                size_t got = 0;
                while (got < buf.size()) {
                    ssize_t n = recv(rc.fd(), buf.data() + got, buf.size() - got, 0);
                    if (n <= 0) {
                        return cut_as_too_slow(srv, rc.fd())
                                   ? ""
                                   : "client " + std::to_string(k) + ": cut at " +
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

// Clients keep batched hash queries of 64 written blocks in flight on a snapshot port, whose
// sessions answer them on the event loop in slices of one block (of 16 KiB here): a turn of
// the loop takes one slice of each batching session, so while a main-port read waits for its
// reply (a turn or two) the eight batching sessions finish about a quarter of a batch between
// them. Answered in one piece, every turn finishes a whole batch of each, and a read waits
// for seven or eight answers. The answers are counted in the server's order, by the receive
// timestamps of the replies instead of the clients' clocks, which a loaded machine puts
// behind: a count that the speed of the machine and of the build does not move, where the
// read's latency (bench_batch_slices' figure) moves with both. The batching clients are
// answered meanwhile, in order and correctly, and the worker's memory stays where it was.
TEST(NbdIsolation, BatchingSnapshotClientsLeaveMainPortReadsFast)
{
    constexpr uint32_t BS = 16384;
    NbdServer srv("64m", [](KelvorConfig &c, TempDir &) {
        c.workers[0].extra = "    <blocksize>" + std::to_string(BS) + "</blocksize>\n";
    }, no_quarantine_env());
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    Nbd main_client(srv.port);
    ASSERT_TRUE(main_client.ok());
    auto data = pattern(1 << 20, 5);
    for (uint64_t i = 0; i < 16; i++) {
        ASSERT_TRUE(main_client.pwrite(data, i << 20));
    }
    stamp_receives(nbd_aio_get_fd(main_client.h));
    const int sport = free_tcp_port();
    ASSERT_EQ(control_cmd(srv.control(), "snap s " + std::to_string(sport)), "OK") << srv.log();
    const long rss_before = rss_mib(worker);

    constexpr int BATCHERS = 8;
    constexpr uint64_t DEPTH = 16;
    constexpr uint32_t BLOCKS = (16u << 20) / BS;
    std::atomic<bool> stop{false};
    std::atomic<long> answered[BATCHERS];
    std::vector<int64_t> stamps[BATCHERS];
    std::atomic<int> faults{0};
    std::vector<std::thread> batchers;
    // A failed assertion below leaves the test with the batching clients stopped.
    struct Joined {
        std::atomic<bool> &stop;
        std::vector<std::thread> &threads;
        ~Joined()
        {
            stop = true;
            for (auto &t : threads) {
                if (t.joinable()) t.join();
            }
        }
    } joined{stop, batchers};
    for (int b = 0; b < BATCHERS; b++) {
        answered[b] = 0;
        batchers.emplace_back([&, b] {
            RawClient c(sport);
            if (!c.ok() || c.greeting().size() != 152) {
                faults++;
                return;
            }
            stamp_receives(c.fd());
            uint64_t sent = 0, got = 0;
            while (!stop) {
                for (; sent < got + DEPTH; sent++) {
                    uint32_t blk = uint32_t(sent * 64 % BLOCKS);
                    if (!peer::send_request(c, peer::CMD_QHASHB, sent, uint64_t(blk) * BS,
                                            peer::query(blk, BS, 64))) {
                        faults++;
                        return;
                    }
                }
                int64_t at = peek_stamp(c.fd());
                uint64_t handle = 0;
                auto a = peer::read_hash_answer(c, 64, &handle);
                if (at <= 0 || !a.ok || a.reply_error != 0 || handle != got ||
                    a.blkmap != ~0ull) {
                    faults++;
                    return;
                }
                stamps[b].push_back(at);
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
    constexpr int READS = 300;
    std::vector<std::pair<int64_t, int64_t>> waits;
    std::vector<uint8_t> buf(4096);
    for (int i = 0; i < READS && faults == 0; i++) {
        const uint64_t off = uint64_t(i * 37 % 4096) * 4096;
        int64_t sent = 0, replied = 0;
        ASSERT_TRUE(stamped_read(main_client, buf, off, &sent, &replied)) << "read " << i;
        ASSERT_EQ(0, memcmp(buf.data(), data.data() + off % data.size(), buf.size())) << off;
        waits.emplace_back(sent, replied);
    }
    for (int b = 0; b < BATCHERS; b++) {
        EXPECT_GT(answered[b], before[b]) << "batching client " << b << " was not served";
    }
    stop = true;
    for (auto &t : batchers) t.join();
    EXPECT_EQ(faults, 0);
    EXPECT_LT(rss_mib(worker) - rss_before, 32);

    // The batch answers sent while each read waited for its reply.
    std::vector<int64_t> all;
    for (auto &s : stamps) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    double during = 0;
    for (auto [sent, replied] : waits) {
        during += double(std::lower_bound(all.begin(), all.end(), replied) -
                         std::upper_bound(all.begin(), all.end(), sent));
    }
    during /= double(waits.size());
    // In slices (BATCHERS / 64 answers a turn) about 0.25 a read on every build, loaded or not;
    // in one piece (BATCHERS a turn) 7 to 8.
    EXPECT_LT(during, 1.5) << "batch answers sent while a main-port read waited, on average";
    RecordProperty("batch_answers_per_read_x1000", int(during * 1000));
}

// The CPU time all threads of a process have used, in ms: the scheduler's own count, finer
// than the ticks of /proc/<pid>/stat.
double cpu_ms(pid_t pid)
{
    double ns = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(dir + "/" + e->d_name + "/schedstat");
            double run = 0;
            if (f >> run) ns += run;
        }
        closedir(d);
    }
    return ns / 1e6;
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
    const double cpu_before = cpu_ms(worker);
    std::this_thread::sleep_for(3s);
    const double cpu = cpu_ms(worker) - cpu_before;
    size_t logged = count_of(srv.log(), "accept failed") - log_before;
    // A worker spinning on the failed accept takes its share of a core: 1.3 s and more in
    // 3 s on two cores shared with a test and two busy loops.
    EXPECT_LT(cpu, 150) << "CPU ms in 3 s while out of descriptors";
    EXPECT_LE(logged, 12u);
    RecordProperty("cpu_ms_in_3s", int(cpu));
    RecordProperty("accept_failed_lines_in_3s", int(logged));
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
        const double cpu0 = cpu_ms(worker);
        std::this_thread::sleep_for(1500ms);
        const double cpu = cpu_ms(worker) - cpu0;
        const size_t lines = lines_from(srv.log(), log_start) - lines0;
        // Spinning: 650 ms and more in 1.5 s.
        EXPECT_LT(cpu, 100) << "CPU ms in 1.5 s out of descriptors";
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
        RecordProperty("run" + std::to_string(run), std::to_string(int(cpu)) + " cpu_ms " +
                                                        std::to_string(lines) + " lines " +
                                                        std::to_string(greeted) + " greeted " +
                                                        std::to_string(closed) + " closed");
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

/* Memory that clients hold without moving it */

constexpr uint32_t KIB = 1024;
constexpr uint32_t MIB_BYTES = 1024 * 1024;

// Request lengths that a worker admits one after the other, each on a connection of its own
// and from a session holding less than an equal share of the bound: together they fill the
// bound and the one request's room past it to within a few hundred bytes, and a new client's
// 4 KiB write finds no room. Halving from the longest request, each length as often as it is
// still admitted.
std::vector<uint32_t> filling_lengths(long bound_mib)
{
    const std::vector<std::pair<int, uint32_t>> runs =
        bound_mib == 64
            ? std::vector<std::pair<int, uint32_t>>{{1, 32 * MIB_BYTES}, {2, 16 * MIB_BYTES},
                                                    {3, 8 * MIB_BYTES},  {1, 4 * MIB_BYTES},
                                                    {1, 2 * MIB_BYTES},  {1, MIB_BYTES},
                                                    {1, 512 * KIB},      {1, 256 * KIB},
                                                    {1, 128 * KIB},      {1, 64 * KIB},
                                                    {1, 8 * KIB}}
            : std::vector<std::pair<int, uint32_t>>{{31, 32 * MIB_BYTES}, {3, 16 * MIB_BYTES},
                                                    {1, 8 * MIB_BYTES},   {1, 4 * MIB_BYTES},
                                                    {1, 2 * MIB_BYTES},   {1, MIB_BYTES},
                                                    {1, 512 * KIB},       {1, 256 * KIB},
                                                    {1, 64 * KIB},        {1, 16 * KIB}};
    std::vector<uint32_t> lens;
    for (const auto &[n, len] : runs) {
        lens.insert(lens.end(), size_t(n), len);
    }
    return lens;
}

// A client that reads what comes back at `rate` bytes a second (0: never), on a thread of
// its own, until the connection ends or the client is dropped; it watches for the end
// either way.
struct PacedClient {
    RawClient c;
    std::atomic<size_t> rate;
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};  // the server closed the connection
    std::atomic<size_t> got{0};
    std::thread reader;

    PacedClient(int port, size_t r) : c(port, 16384), rate(r) {}
    ~PacedClient()
    {
        stop = true;
        if (reader.joinable()) {
            reader.join();
        }
    }
    int port() const { return local_port(c.fd()); }
    void start()
    {
        reader = std::thread([this] {
            const auto t0 = Clock::now();
            std::vector<uint8_t> buf(65536);
            while (!stop) {
                const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                const size_t due = size_t(double(rate) * s);
                const size_t want = rate == 0 ? 0 : std::min(buf.size(), due - std::min(due, size_t(got)));
                ssize_t n = want > 0 ? recv(c.fd(), buf.data(), want, MSG_DONTWAIT)
                                     : recv(c.fd(), buf.data(), 1, MSG_DONTWAIT | MSG_PEEK);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    ended = true;
                    return;
                }
                if (n > 0 && want > 0) {
                    got += size_t(n);
                    continue;
                }
                std::this_thread::sleep_for(10ms);
            }
        });
    }
};

// The worker's get_status figure of key, remembering the highest mem_used seen.
struct Status {
    const NbdServer &srv;
    long highest_used = 0;

    long number(const std::string &key)
    {
        std::string st = control_cmd(srv.control(), "get_status");
        highest_used = std::max(highest_used, status_number(st, "mem_used"));
        return status_number(st, key);
    }
};

// A 4 KiB write of a client beside the others: its latency in ms, or -1 when no answer came
// within the deadline (the connection is closed then).
double timed_write(Nbd &c, uint64_t off, std::chrono::milliseconds deadline)
{
    auto data = pattern(4096, uint8_t(off >> 12));
    auto t0 = Clock::now();
    int64_t cookie = nbd_aio_pwrite(c.h, data.data(), data.size(), off, NBD_NULL_COMPLETION, 0);
    if (cookie < 0) {
        return -1;
    }
    while (Clock::now() - t0 < deadline) {
        int done = nbd_aio_command_completed(c.h, uint64_t(cookie));
        if (done != 0) {
            return done == 1 ? ms_since(t0) : -1;
        }
        nbd_poll(c.h, 100);
    }
    // Closed at once: an orderly end would wait for the answer.
    nbd_close(c.h);
    c.h = nullptr;
    return -1;
}

// Clients whose requests fill the worker's bound and its room and then never move their
// bytes: WRITE headers whose payload never comes, or stops 512 bytes short, and READs whose
// replies are read at 40 KB/s. A new client's 4 KiB write is answered all the same (within
// 10 s, of which the stall window takes 2): while it waits, each of them is closed alone, named in the log, with no reply and
// no stop of the service, and the worker's memory never passes its bound and one request.
TEST(NbdIsolation, ClientsHoldingMemoryWithoutMovingItAreClosedAlone)
{
    enum how { HEADER_ONLY, ALL_BUT_512, READ_40KBS };
    const struct {
        const char *name;
        long limit_mib;  // 0: the 1 GiB ceiling, brought back by memory_limit 0 after 64 MiB
        how attack;
    } cases[] = {
        {"WRITE headers whose payload never comes, under a limit of 64 MiB", 64, HEADER_ONLY},
        {"WRITE headers whose payload never comes, under the ceiling", 0, HEADER_ONLY},
        {"payloads sent but for their last 512 bytes", 64, ALL_BUT_512},
        {"READs of 8 MiB and more read at 40 KB/s, WRITE headers for the rest", 64, READ_40KBS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NbdServer srv("64m");
        ASSERT_TRUE(srv.ready());
        const pid_t worker = srv.sup->only_worker();
        ASSERT_EQ(control_cmd(srv.control(), "set_option memory_limit 67108864"), "OK");
        if (c.limit_mib == 0) {
            ASSERT_EQ(control_cmd(srv.control(), "set_option memory_limit 0"), "OK");
        }
        const long bound_mib = c.limit_mib > 0 ? c.limit_mib : 1024;
        Status status{srv};

        std::vector<std::unique_ptr<PacedClient>> attackers;
        long used = status.number("mem_used");
        for (uint32_t len : filling_lengths(bound_mib)) {
            // Shorter replies would go into the kernel's socket buffers whole at once.
            const bool reads = c.attack == READ_40KBS && len >= 8 * MIB_BYTES;
            attackers.push_back(std::make_unique<PacedClient>(srv.port, reads ? 40000 : 0));
            PacedClient &a = *attackers.back();
            ASSERT_EQ(a.c.greeting().size(), 152u);
            ASSERT_TRUE(a.c.send_all(header(reads ? CMD_READ : CMD_WRITE, len, 0, len)));
            if (c.attack == ALL_BUT_512) {
                ASSERT_TRUE(a.c.send_all(pattern(len - 512, 3)));
            }
            a.start();
            // One after the other, as each is admitted.
            ASSERT_TRUE(wait_until([&] { return status.number("mem_used") >= used + long(len); }, WORK_DEADLINE))
                << "a request of " << len << " bytes was not admitted";
            used = status.number("mem_used");
        }

        Nbd normal(srv.port);
        ASSERT_TRUE(normal.ok());
        // 2 s of the stall window and the admission's tick; the rest is the machine's.
        const double ms = timed_write(normal, 0, 30s);
        EXPECT_LT(ms, 10000);
        if (ms < 0) {
            ADD_FAILURE() << "no answer in 30 s";
            continue;
        }
        RecordProperty(std::string("write_ms_") + std::to_string(int(c.attack)) + "_" +
                           std::to_string(c.limit_mib),
                       int(ms));

        for (size_t i = 0; i < attackers.size(); i++) {
            PacedClient &a = *attackers[i];
            EXPECT_TRUE(wait_until(
                [&] {
                    return closed_for(srv, a.port(), "too slow while requests wait for memory");
                },
                WORK_DEADLINE))
                << a.port();
            // What the kernel took before the end still comes; then the connection ends,
            // a READ's reply cut short and a WRITE never answered.
            const bool reads = a.rate > 0;
            a.rate = size_t(1) << 40;
            EXPECT_TRUE(wait_until([&] { return bool(a.ended); }, WORK_DEADLINE))
                << "attacker on port " << a.port() << " still connected";
            EXPECT_LT(a.got, reads ? 16 + size_t(filling_lengths(bound_mib)[i]) : 1u);
        }
        EXPECT_EQ(normal.pread(4096, 0), pattern(4096, 0));
        EXPECT_TRUE(wait_until([&] { return status.number("mem_used") == 0; }, WORK_DEADLINE));
        EXPECT_LE(status.highest_used, (bound_mib + MAX_REQUEST_MIB + 1) << 20);
        EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
        EXPECT_EQ(srv.sup->only_worker(), worker);
    }
}

// A client whose READ of 32 MiB holds half of a 64 MiB limit for about 40 s, reading its reply
// at a steady 768 KiB/s (three times the least rate asked of a client that holds memory while
// others wait): a READ of 32 MiB of anyone else waits behind it.
struct SteadyHolder {
    PacedClient reader;
    long reads = -1;  // the worker's count of reads once its read is done

    SteadyHolder(const NbdServer &srv, Status &status) : reader(srv.port, 768 * KIB)
    {
        EXPECT_EQ(control_cmd(srv.control(), "set_option memory_limit 67108864"), "OK");
        EXPECT_EQ(reader.c.greeting().size(), 152u);
        EXPECT_TRUE(reader.c.send_all(header(CMD_READ, 1, 0, 32 * MIB_BYTES)));
        reader.start();
        EXPECT_TRUE(wait_until([&] { return status.number("mem_used") >= 32l << 20; }, WORK_DEADLINE));
        EXPECT_TRUE(wait_until([&] { return (reads = status.number("reads")) > 0; }, WORK_DEADLINE));
    }
    // It was not cut meanwhile.
    void expect_served() const { EXPECT_FALSE(reader.ended) << "a client reading at 768 KiB/s was closed"; }
};

// A worker that may open maxfiles descriptors, with half of its 64 MiB limit held by a
// SteadyHolder, and the descriptors it has once that is in place.
struct HeldWorker {
    NbdServer srv;
    Status status{srv};
    pid_t worker = -1;
    std::unique_ptr<SteadyHolder> holder;
    size_t fds_before = 0;

    explicit HeldWorker(int maxfiles)
        : srv("64m", [maxfiles](KelvorConfig &cfg, TempDir &) {
              cfg.workers[0].extra = "<maxfiles>" + std::to_string(maxfiles) + "</maxfiles>";
          })
    {
        if (!srv.ready()) {
            return;
        }
        worker = srv.sup->only_worker();
        holder = std::make_unique<SteadyHolder>(srv, status);
        fds_before = open_fds(worker).size();
    }
};

// Clients that send a READ of 32 MiB while the worker's memory is taken, and leave, at once
// or after waiting: with <maxfiles>256</maxfiles> and 400 of them they held every descriptor
// of a worker that did not see them go. Each waiting session whose client has gone is
// closed (its request dropped without disk I/O), the worker's descriptors come back, and a
// new client is greeted and served (a worker whose descriptors stay held greets nobody: the
// 30 s bound only ends that wait).
TEST(NbdIsolation, ClientsThatLeaveWhileTheirRequestWaitsAreLetGo)
{
    const struct {
        const char *name;
        int clients;
        bool wait_first;
    } cases[] = {
        {"400 clients that leave right after their header", 400, false},
        {"60 clients that leave after waiting", 60, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HeldWorker w(256);
        ASSERT_NE(w.holder, nullptr);
        const NbdServer &srv = w.srv;

        {
            std::vector<std::unique_ptr<RawClient>> leaving;
            for (int i = 0; i < c.clients; i++) {
                leaving.push_back(std::make_unique<RawClient>(srv.port));
                ASSERT_TRUE(leaving.back()->ok()) << i;
                ASSERT_TRUE(leaving.back()->send_all(header(CMD_READ, i, 0, 32 * MIB_BYTES)));
                if (!c.wait_first) {
                    leaving.pop_back();
                }
            }
            if (c.wait_first) {
                for (auto &l : leaving) {
                    ASSERT_EQ(l->greeting().size(), 152u);
                }
                std::this_thread::sleep_for(500ms);
            }
        }
        const auto t0 = Clock::now();
        RawClient late(srv.port);
        if (!greeted_within(late, 30000ms)) {
            ADD_FAILURE() << "a new client was not greeted in 30 s";
            continue;
        }
        Nbd normal(srv.port);
        ASSERT_TRUE(normal.ok());
        const double ms = timed_write(normal, 0, 30s);
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms_since(t0), 30000);
        RecordProperty(std::string("greeted_and_served_ms_") + (c.wait_first ? "w" : "a"),
                       int(ms_since(t0)));

        EXPECT_TRUE(wait_until([&] { return open_fds(w.worker).size() <= w.fds_before + 6; }, WORK_DEADLINE))
            << open_fds(w.worker).size() << " descriptors, " << w.fds_before << " before";
        EXPECT_GE(count_of(srv.log(), "client left while its request waited for memory"),
                  c.wait_first ? size_t(c.clients) : 1u);
        // Their requests read nothing from the disk.
        EXPECT_EQ(w.status.number("reads"), w.holder->reads);
        w.holder->expect_served();
        EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
        EXPECT_EQ(srv.sup->only_worker(), w.worker);
    }
}

// A thousand sessions whose READs wait for memory cost the worker next to nothing: it
// neither polls them one by one nor walks them all at every completion, stays idle, and a
// new client is served beside them; once their clients leave, so do the sessions.
TEST(NbdIsolation, AThousandWaitingSessionsLeaveTheWorkerIdle)
{
    HeldWorker w(8192);
    ASSERT_NE(w.holder, nullptr);
    const NbdServer &srv = w.srv;

    constexpr int WAITING = 1000;
    std::vector<std::unique_ptr<RawClient>> waiting;
    for (int i = 0; i < WAITING; i++) {
        waiting.push_back(std::make_unique<RawClient>(srv.port));
        ASSERT_EQ(waiting.back()->greeting().size(), 152u) << i;
        ASSERT_TRUE(waiting.back()->send_all(header(CMD_READ, i, 0, 32 * MIB_BYTES)));
    }
    std::this_thread::sleep_for(500ms);

    const double cpu0 = cpu_ms(w.worker);
    std::this_thread::sleep_for(3s);
    const double cpu = cpu_ms(w.worker) - cpu0;
    // A timer that walked every waiting session took 24% of a core with 1000 (bench/): 700 ms
    // in 3 s.
    EXPECT_LT(cpu, 100) << "CPU ms in 3 s with " << WAITING
                                             << " waiting sessions";
    RecordProperty("cpu_ms_in_3s", int(cpu));

    // More requests than the first waiting READ may be passed by: a client holding nothing
    // is still served.
    Nbd normal(srv.port);
    ASSERT_TRUE(normal.ok());
    for (uint64_t i = 0; i < 40; i++) {
        ASSERT_GE(timed_write(normal, i * 4096, 30s), 0) << "write " << i;
        EXPECT_EQ(normal.pread(4096, i * 4096), pattern(4096, uint8_t(i))) << "read " << i;
    }
    w.holder->expect_served();

    waiting.clear();
    EXPECT_TRUE(wait_until([&] { return open_fds(w.worker).size() <= w.fds_before + 3; }, 30s))
        << open_fds(w.worker).size() << " descriptors, " << w.fds_before << " before";
}

/* Clients with requests in flight beside slow holders, and bursts of large requests */

// Clients that each hold one large request and move it at 300 KiB/s, just above the least
// rate asked of a holder while others wait (so they are never closed), fill the bound: under
// a limit of 64 MiB READs or WRITEs of 32, 16 and 16 MiB, under the ceiling 31 of 32 MiB and
// 3 of 16 MiB (half of the room past it); a READ of 32 MiB waits behind them. Beside them libnbd clients with 4 and with 32 requests of
// 4 KiB in flight have every request answered, and fio's nbd engine does 400 writes at
// iodepth 4, each far sooner than the holders would give their memory back (bench/ has the
// figures). Once the holders move at full speed the waiting READ is answered, while a client
// with 32 requests in flight goes on.
TEST(NbdIsolation, ClientsWithRequestsInFlightAreServedBesideSlowHolders)
{
    const struct {
        const char *name;
        long limit_mib;  // 0: the ceiling of 1 GiB
        bool writes;     // the holders' requests
    } cases[] = {
        {"READs under a limit of 64 MiB", 64, false},
        {"WRITEs under a limit of 64 MiB", 64, true},
        {"READs under the ceiling", 0, false},
        {"WRITEs under the ceiling", 0, true},
    };
    // A request that waits for the holders waits at least 55 s (the 16 MiB ones at their
    // rate); a sanitizer build on two busy cores answers one in well under 1 s.
    constexpr auto BOUND = 10s;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NbdServer srv("64m");
        ASSERT_TRUE(srv.ready());
        const pid_t worker = srv.sup->only_worker();
        if (c.limit_mib > 0) {
            ASSERT_EQ(control_cmd(srv.control(), "set_option memory_limit " +
                                                     std::to_string(c.limit_mib << 20)),
                      "OK");
        }
        const long bound_mib = c.limit_mib > 0 ? c.limit_mib : 1024;
        Status status{srv};
        std::vector<std::unique_ptr<SlowHolder>> holders;
        ASSERT_EQ(fill_with_holders(srv.port, c.limit_mib, c.writes,
                                    [&] { return status.number("mem_used"); }, holders,
                                    WORK_DEADLINE),
                  "");
        RawClient waiting(srv.port, 65536);
        ASSERT_EQ(waiting.greeting().size(), 152u);
        ASSERT_TRUE(waiting.send_all(header(CMD_READ, 7, 0, 32 * MIB_BYTES)));

        for (int depth : {4, 32}) {
            Nbd client(srv.port);
            ASSERT_TRUE(client.ok());
            const InFlightRun run = keep_in_flight(client.h, depth, 100 * depth, BOUND);
            ASSERT_EQ(run.fault, "") << depth << " in flight";
            RecordProperty("longest_ms_" + std::to_string(depth) + "_" + std::to_string(c.limit_mib) +
                               (c.writes ? "_w" : "_r"),
                           int(run.longest()));
        }
        const auto t0 = Clock::now();
        EXPECT_TRUE(sh("timeout 120 fio --name=w --ioengine=nbd --uri=" + uri(srv.port) +
                       " --rw=randwrite --bs=4k --iodepth=4 --number_ios=400 --size=16m"
                       " --norandommap --randrepeat=0 --output=/dev/null"));
        const double fio_ms = ms_since(t0);
        // Writes that wait for the holders took 45 s and more; here well under 2 s.
        EXPECT_LT(fio_ms, 8000);
        RecordProperty("fio_400_writes_ms_" + std::to_string(c.limit_mib) + (c.writes ? "_w" : "_r"),
                       int(fio_ms));
        status.number("mem_used");

        // The holders move at full speed; a client with 32 in flight goes on meanwhile.
        std::atomic<bool> stop{false};
        std::string hammer_fault = "not connected";
        std::thread hammer([&] {
            Nbd h(srv.port);
            if (h.ok()) {
                hammer_fault = keep_in_flight(h.h, 32, 1 << 30, BOUND, &stop).fault;
            }
        });
        for (auto &h : holders) {
            h->rate = size_t(1) << 40;
        }
        for (auto &h : holders) {
            EXPECT_TRUE(wait_until([&] { return h->done || h->ended; }, WORK_DEADLINE));
            EXPECT_TRUE(h->done) << "a holder at " << HOLDER_RATE << " bytes/s was cut";
        }
        auto r = waiting.reply();
        EXPECT_TRUE(r.ok && r.error == 0 && r.handle == 7) << "the waiting READ was not answered";
        EXPECT_EQ(waiting.recv_n(32 * MIB_BYTES).size(), size_t(32 * MIB_BYTES));
        stop = true;
        hammer.join();
        EXPECT_EQ(hammer_fault, "");
        status.number("mem_used");
        EXPECT_LE(status.highest_used, (bound_mib + MAX_REQUEST_MIB + 8 + 1) << 20);
        EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
        EXPECT_EQ(srv.sup->only_worker(), worker);
    }
}

// A hundred clients each send one READ of 32 MiB on a fresh worker (O_DIRECT) and never read
// the reply: the worker takes in what its ceiling holds, each READ into a new buffer. The
// buffers' pages are faulted in off the event loop (the loop's thread takes a handful of
// faults per READ where a new buffer's 8192 pages were faulted in on it), so the control
// socket and a client's 4 KiB reads are answered throughout, as the first READs go in and as
// those whose clients stall are closed and the next ones go in (bench/ has the loop's time
// per READ).
TEST(NbdIsolation, ABurstOfLargeReadsLeavesTheLoopAnswering)
{
    NbdServer srv("64m", [](KelvorConfig &cfg, TempDir &) { cfg.workers[0].dev_flags = "direct"; },
                  no_quarantine_env());
    ASSERT_TRUE(srv.ready());
    const pid_t worker = srv.sup->only_worker();
    constexpr uint32_t LEN = 32 * MIB_BYTES;
    Nbd probe(srv.port);
    ASSERT_TRUE(probe.ok());
    ASSERT_TRUE(probe.pwrite(pattern(LEN, 9), 0));
    const long reads_before = status_number(control_cmd(srv.control(), "get_status"), "reads");
    const long faults_before = thread_faults(worker, worker);

    std::atomic<bool> stop{false};
    std::atomic<long> probe_reads{0};
    double longest_status = 0, longest_read = 0;
    std::thread prober([&] {
        while (!stop) {
            auto t = Clock::now();
            EXPECT_NE(control_cmd(srv.control(), "get_status").find("pid="), std::string::npos);
            longest_status = std::max(longest_status, ms_since(t));
            t = Clock::now();
            EXPECT_EQ(probe.pread(4096, 4096).size(), 4096u);
            probe_reads++;
            longest_read = std::max(longest_read, ms_since(t));
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 100; i++) {
        burst.push_back(std::make_unique<RawClient>(srv.port, 65536));
        ASSERT_EQ(burst.back()->greeting().size(), 152u);
        ASSERT_TRUE(burst.back()->send_all(header(CMD_READ, i, 0, LEN)));
    }
    // The first READs are in, and the next ones once stalled clients are closed.
    long reads = 0;
    EXPECT_TRUE(wait_until([&] {
        reads = status_number(control_cmd(srv.control(), "get_status"), "reads") - reads_before -
                probe_reads;
        return reads > 40;
    }, WORK_DEADLINE));
    stop = true;
    prober.join();
    const long faults = thread_faults(worker, worker) - faults_before;
    // A ThreadSanitizer build faults in the shadow of what the loop sends as well (megabytes
    // of each unread reply).
    const bool tsan = read_file("/proc/" + std::to_string(worker) + "/maps").find("libtsan") !=
                      std::string::npos;
    // Faulted in on the loop, a READ's buffer took 7938 faults; off it, a sanitizer build's
    // loop takes up to about 220 per READ on two busy cores.
    if (!tsan) {
        EXPECT_LT(faults, reads * 1400) << reads << " READs";
    }
    RecordProperty("loop_faults_per_read", int(faults / std::max(reads, 1l)));
    RecordProperty("longest_get_status_ms", int(longest_status));
    RecordProperty("longest_read_ms", int(longest_read));
    // Only that the loop answers at all: a sanitizer build on two busy cores took up to half
    // a second for one (the disk's queue behind the burst), and the faults above tell the
    // buffers faulted in on the loop apart.
    EXPECT_LT(longest_status, 5000);
    EXPECT_LT(longest_read, 5000);
    burst.clear();
    EXPECT_TRUE(wait_until([&] { return mem_used(srv) == 0; }, WORK_DEADLINE));
    EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
    EXPECT_EQ(srv.sup->only_worker(), worker);
}

// The highest memory_limit the control command reads as positive, set while a request waits,
// and one more request: the limit is taken as the highest a worker can hold, so no sum of the
// admission overflows (a sanitizer build stopped the worker here), the log says what was set,
// and both requests are served.
TEST(NbdIsolation, TheHighestMemoryLimitSetWhileARequestWaits)
{
    NbdServer srv("64m");
    ASSERT_TRUE(srv.ready());
    const pid_t worker = srv.sup->only_worker();
    ASSERT_EQ(control_cmd(srv.control(), "set_option memory_limit 67108864"), "OK");
    Status status{srv};
    // Its payload is sent later: it holds 32 MiB meanwhile.
    RawClient holder(srv.port);
    ASSERT_EQ(holder.greeting().size(), 152u);
    ASSERT_TRUE(holder.send_all(header(CMD_WRITE, 1, 0, 32 * MIB_BYTES)));
    ASSERT_TRUE(wait_until([&] { return status.number("mem_used") >= 32l << 20; }, WORK_DEADLINE));
    RawClient waiting(srv.port);
    ASSERT_EQ(waiting.greeting().size(), 152u);
    ASSERT_TRUE(waiting.send_all(header(CMD_READ, 2, 0, 32 * MIB_BYTES)));
    std::this_thread::sleep_for(200ms);
    ASSERT_LT(status.number("mem_used"), 64l << 20) << "the READ did not wait";

    ASSERT_EQ(control_cmd(srv.control(), "set_option memory_limit 9223372036854775807"), "OK");
    Nbd late(srv.port);
    ASSERT_TRUE(late.ok());
    EXPECT_TRUE(late.pwrite(pattern(4096, 3), 4096));
    auto r = waiting.reply();
    EXPECT_TRUE(r.ok && r.error == 0 && r.handle == 2);
    EXPECT_EQ(waiting.recv_n(32 * MIB_BYTES).size(), size_t(32 * MIB_BYTES));
    EXPECT_TRUE(holder.send_all(pattern(32 * MIB_BYTES, 1)));
    r = holder.reply();
    EXPECT_TRUE(r.ok && r.error == 0 && r.handle == 1);

    EXPECT_EQ(status.number("mem_limit"), 140737488355328l);
    EXPECT_NE(srv.log().find("Setting option memory_limit = 140737488355328 (9223372036854775807 "
                             "asked for: more than a worker can hold)"),
              std::string::npos);
    EXPECT_EQ(srv.sup->only_worker(), worker);
}
