// What memory admission costs and gives, in four measurements; each runs on fresh kelvors
// (one worker, a 64 MiB disk unless said otherwise, O_DIRECT, a worker that may open three
// descriptors per session).
//
//   bench_admission [waiting sessions ...]
//     One client holds half of a 64 MiB limit with a READ of 32 MiB whose reply it reads at a
//     steady 512 KiB/s, and N clients each send a READ of 32 MiB that waits behind it; then the
//     worker's CPU share over a few seconds, the time a new client waits for its greeting, and
//     the latency of a 4 KiB write of a client beside them (a client that holds nothing is
//     served past the waiting ones). Default counts 0 1000 3000. Target: with 3000 waiting
//     sessions the worker mostly idle and a new client greeted within 10 ms.
//
//   bench_admission holders
//     Clients that hold one large request each and move it at 300 KiB/s (just above the least
//     rate asked of a holder, so they are never closed) fill the bound: under a limit of
//     64 MiB READs or WRITEs of 32, 16 and 16 MiB, under the 1 GiB ceiling 31 of 32 MiB and 3 of
//     16 MiB (half of the room past it); a READ of 32 MiB waits behind them. Beside them, each on a fresh kelvor with holders of its
//     own: a libnbd client with 4 requests of 4 KiB in flight (400 requests), one with 32
//     (3200), each request timed (one not answered within PHASE seconds ends its client's
//     run), and fio's nbd engine doing 400 writes of 4 KiB at iodepth 4 (stopped after
//     3 x PHASE seconds); after fio the holders move at full speed while a client keeps 32
//     requests in flight, and the waiting READ's answer is timed from the holders' last
//     reply. Targets: every request within 5 s, the 400 writes in under 10 s.
//
//   bench_admission burst
//     100 clients each send one READ of 32 MiB to a fresh worker under its 1 GiB ceiling and
//     never read the reply, while get_status and a 4 KiB read are timed every 20 ms; measured
//     until 60 of the READs are done (the first ones, and those that go in once stalled
//     clients are closed): the event loop's thread's CPU time and page faults per READ, and
//     the longest and median get_status and 4 KiB read. Target: get_status and the read
//     within 1 s.
//
//   bench_admission snapshots
//     16 clients each write 64 MiB, in WRITEs of 32 MiB and then of 4 MiB, one after the
//     other, to a 1 GiB disk with 0 or 3 snapshots (every WRITE lands where no snapshot holds
//     the blocks yet, so each copies their old contents first), under a limit of 64 MiB:
//     the highest mem_used that get_status gives (asked every millisecond), the worker's peak
//     resident size (VmHWM) and the time. Target: mem_used within the bound, one request and
//     the reserve (104 MiB), the resident size within it and the worker's own few MiB.
//
// Environment: KELVOR (the kelvor program, default this build's), KELVOR_BEFORE (a second
// kelvor measured the same way in the same run, e.g. a build from before a change), REPS
// (holders and burst: repetitions, the order of the targets rotated, default 3), RUNTIME
// (seconds the CPU share is measured over, default 5), PROBES (greetings and writes timed per
// count, default 50), PHASE (holders: seconds, default 20), SERVER_CPUS (default "0-1":
// kelvor), CLIENT_CPUS (default "2-3": every client and fio).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "helpers/admission_clients.h"
#include "helpers/kelvor_proc.h"
#include "nbd_e2e.h"

namespace {

using Clock = std::chrono::steady_clock;
using nbde2e::RawClient;

constexpr uint32_t MIB = 1024 * 1024;
constexpr uint32_t HOLDER_RATE = 512 * 1024;  // twice the least rate asked of a holder

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// kelvor with one worker on a 64 MiB disk in a directory of its own (O_DIRECT, as it runs:
// its reads are submitted without waiting for them), pinned to cpus.
struct server {
    e2e::TempDir dir{"kelvor-admission"};
    int port = e2e::free_tcp_port();
    std::unique_ptr<e2e::Process> proc;

    server(const std::string &kelvor, const std::string &cpus, int maxfiles,
           const std::string &size = "64m")
    {
        e2e::KelvorConfig cfg;
        cfg.pid_file = dir.file("kelvor.pid");
        cfg.level = "warning";
        e2e::NbdSection w;
        w.port = port;
        w.data_dir = dir.file("disk");
        w.size = size;
        w.dev_flags = "direct";
        w.control_socket = dir.file("control.sock");
        w.extra = "<maxfiles>" + std::to_string(maxfiles) + "</maxfiles>";
        cfg.workers.push_back(w);
        proc = std::make_unique<e2e::Process>(
            std::vector<std::string>{"/usr/bin/taskset", "-c", cpus, kelvor, "-f", "-i", "-c",
                                     e2e::write_config(dir, "kelvor.xml", cfg)},
            dir.path());
    }
    ~server() { proc->stop_in_order(std::chrono::seconds(30)); }
    // The control socket gets its final name once the worker serves.
    bool up() const
    {
        return e2e::wait_until([&] { return e2e::path_exists(control()); }, std::chrono::seconds(20));
    }
    pid_t worker() const
    {
        auto w = e2e::child_pids(proc->pid());
        return w.size() == 1 ? w[0] : -1;
    }
    long status(const std::string &key) const
    {
        std::string st = nbde2e::control_cmd(control(), "get_status");
        auto at = st.find(key + "=");
        return at == std::string::npos ? -1 : std::stol(st.substr(at + key.size() + 1));
    }
    std::string control() const { return dir.file("control.sock"); }
};

// The client that holds the memory: its reply read at HOLDER_RATE on a thread.
struct holder {
    RawClient c;
    std::atomic<bool> stop{false};
    std::atomic<bool> cut{false};
    std::thread t;

    explicit holder(int port) : c(port, 16384)
    {
        if (c.greeting().size() != 152 ||
            !c.send_all(nbde2e::header(nbde2e::CMD_READ, 1, 0, 32 * MIB))) {
            cut = true;
            return;
        }
        t = std::thread([this] {
            const auto t0 = Clock::now();
            std::vector<uint8_t> buf(16384);
            size_t got = 0;
            while (!stop) {
                const size_t due = size_t(HOLDER_RATE * std::chrono::duration<double>(Clock::now() - t0).count());
                if (got < due) {
                    ssize_t n = recv(c.fd(), buf.data(), std::min(buf.size(), due - got), MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN)) {
                        cut = true;
                        return;
                    }
                    if (n > 0) {
                        got += size_t(n);
                        continue;
                    }
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    ~holder()
    {
        stop = true;
        if (t.joinable()) t.join();
    }
};

// Whether the client got its greeting within two minutes (a slow worker takes seconds).
bool greeted(RawClient &c)
{
    struct timeval tv = {120, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    return c.greeting().size() == 152;
}

struct figures {
    double setup_s = 0;
    double cpu_pct = 0;
    std::vector<double> greeting_ms;
    std::vector<double> write_ms;
    bool holder_cut = false;
};

bool measure(const std::string &kelvor, int waiting, double seconds, int probes, figures *f)
{
    const std::string server_cpus = bench::env_or("SERVER_CPUS", "0-1");
    server srv(kelvor, server_cpus, 3 * waiting + 1024);
    if (!srv.up() || nbde2e::control_cmd(srv.control(), "set_option memory_limit 67108864") != "OK") {
        fprintf(stderr, "kelvor did not come up:\n%s\n", srv.proc->err().c_str());
        return false;
    }
    const pid_t worker = srv.worker();
    holder h(srv.port);
    if (!e2e::wait_until([&] { return srv.status("mem_used") >= 32l * MIB; }, std::chrono::seconds(20))) {
        fprintf(stderr, "the holder's READ was not admitted\n");
        return false;
    }
    auto t0 = Clock::now();
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < waiting; i++) {
        clients.push_back(std::make_unique<RawClient>(srv.port));
        if (!greeted(*clients.back()) ||
            !clients.back()->send_all(nbde2e::header(nbde2e::CMD_READ, i, 0, 32 * MIB))) {
            fprintf(stderr, "waiting client %d was not served\n", i);
            return false;
        }
    }
    f->setup_s = ms_since(t0) / 1000;
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const long ticks0 = e2e::cpu_ticks(worker);
    t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = ms_since(t0) / 1000;
    f->cpu_pct = 100.0 * double(e2e::cpu_ticks(worker) - ticks0) / double(sysconf(_SC_CLK_TCK)) / wall;

    for (int i = 0; i < probes; i++) {
        t0 = Clock::now();
        RawClient c(srv.port);
        if (!greeted(c)) {
            fprintf(stderr, "a new client got no greeting in 120 s\n");
            return false;
        }
        f->greeting_ms.push_back(ms_since(t0));
    }
    RawClient w(srv.port);
    if (!greeted(w)) {
        fprintf(stderr, "the writing client got no greeting in 120 s\n");
        return false;
    }
    struct timeval tv = {120, 0};
    setsockopt(w.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    const std::vector<uint8_t> data(4096, 0x5a);
    for (int i = 0; i < probes; i++) {
        t0 = Clock::now();
        if (!w.send_all(nbde2e::header(nbde2e::CMD_WRITE, i, uint64_t(i) * 4096, 4096)) ||
            !w.send_all(data) || !w.reply().ok) {
            fprintf(stderr, "a 4 KiB write got no answer\n");
            return false;
        }
        f->write_ms.push_back(ms_since(t0));
    }
    f->holder_cut = h.cut;
    return true;
}

/* holders: clients with requests in flight beside slow holders of large requests */

// The figures of one client's run: how many of its requests were answered, the median and the
// longest wait in ms (a run stopped by a request not answered within the phase counts that
// request as waiting the whole phase).
struct in_flight_figures {
    double answered = 0;
    double median_ms = 0;
    double longest_ms = 0;
    bool stuck = false;
};

struct holders_figures {
    in_flight_figures depth4, depth32;
    double fio_s = 0;       // 400 writes; the phase's end when fio was stopped there
    bool fio_stopped = false;
    double waiter_ms = -1;  // the waiting READ's answer after the holders' last reply
};

in_flight_figures in_flight(int port, int depth, int count, double phase_s)
{
    in_flight_figures f;
    struct nbd_handle *h = nbd_create();
    if (h == nullptr || nbd_connect_tcp(h, "127.0.0.1", std::to_string(port).c_str()) != 0) {
        fprintf(stderr, "libnbd: %s\n", nbd_get_error());
        f.stuck = true;
        if (h != nullptr) nbd_close(h);
        return f;
    }
    const auto bound = std::chrono::milliseconds(long(phase_s * 1000));
    nbde2e::InFlightRun run = nbde2e::keep_in_flight(h, depth, count, bound);
    // Requests still waiting are dropped with the connection.
    nbd_close(h);
    f.answered = double(run.ms.size());
    f.stuck = !run.fault.empty();
    if (f.stuck) {
        run.ms.push_back(double(bound.count()));
    }
    f.median_ms = bench::median(run.ms);
    f.longest_ms = run.longest();
    return f;
}

// A fresh kelvor whose bound the holders fill, with the READ of 32 MiB waiting behind them.
struct held_bound {
    server srv;
    std::vector<std::unique_ptr<nbde2e::SlowHolder>> holders;
    std::unique_ptr<RawClient> waiting;
    bool ok = false;

    held_bound(const std::string &kelvor, long limit_mib, bool writes)
        : srv(kelvor, bench::env_or("SERVER_CPUS", "0-1"), 1024)
    {
        if (!srv.up() || (limit_mib > 0 && nbde2e::control_cmd(srv.control(),
                                                               "set_option memory_limit " +
                                                                   std::to_string(limit_mib << 20)) != "OK")) {
            fprintf(stderr, "kelvor did not come up:\n%s\n", srv.proc->err().c_str());
            return;
        }
        const std::string why = nbde2e::fill_with_holders(
            srv.port, limit_mib, writes, [&] { return srv.status("mem_used"); }, holders,
            std::chrono::seconds(60));
        if (!why.empty()) {
            fprintf(stderr, "%s\n", why.c_str());
            return;
        }
        waiting = std::make_unique<RawClient>(srv.port, 65536);
        ok = waiting->greeting().size() == 152 &&
             waiting->send_all(nbde2e::header(nbde2e::CMD_READ, 7, 0, 32 * MIB));
        if (!ok) {
            fprintf(stderr, "the waiting client was not served\n");
        }
    }
};

// Each of the three clients beside holders of their own (a fresh kelvor each, so that each
// finds them all in place), the waiting READ timed after fio's run.
bool measure_holders(const std::string &kelvor, long limit_mib, bool writes, double phase_s,
                     holders_figures *f)
{
    for (int depth : {4, 32}) {
        held_bound b(kelvor, limit_mib, writes);
        if (!b.ok) {
            return false;
        }
        (depth == 4 ? f->depth4 : f->depth32) = in_flight(b.srv.port, depth, 100 * depth, phase_s);
    }
    held_bound b(kelvor, limit_mib, writes);
    if (!b.ok) {
        return false;
    }
    auto t0 = Clock::now();
    const int fio = system(("timeout " + std::to_string(int(3 * phase_s)) +
                            " fio --name=w --ioengine=nbd --uri=nbd://127.0.0.1:" +
                            std::to_string(b.srv.port) +
                            " --rw=randwrite --bs=4k --iodepth=4 --number_ios=400 --size=16m"
                            " --norandommap --randrepeat=0 --output=/dev/null")
                               .c_str());
    f->fio_s = ms_since(t0) / 1000;
    f->fio_stopped = fio != 0;

    // The holders at full speed, a client with 32 in flight beside them.
    std::atomic<bool> stop{false};
    std::thread hammer([&] {
        struct nbd_handle *h = nbd_create();
        if (h != nullptr && nbd_connect_tcp(h, "127.0.0.1", std::to_string(b.srv.port).c_str()) == 0) {
            nbde2e::keep_in_flight(h, 32, 1 << 30, std::chrono::seconds(120), &stop);
        }
        if (h != nullptr) nbd_close(h);
    });
    for (auto &h : b.holders) {
        h->rate = size_t(1) << 40;
    }
    // Looked at every millisecond: the waiting READ is timed from the last reply.
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    bool all_done = false;
    while (!all_done && Clock::now() < deadline) {
        all_done = std::all_of(b.holders.begin(), b.holders.end(),
                               [](auto &h) { return h->done || h->ended; });
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    t0 = Clock::now();
    const bool answered = all_done && b.waiting->reply().ok;
    f->waiter_ms = answered ? ms_since(t0) : -1;
    stop = true;
    hammer.join();
    if (!answered) {
        fprintf(stderr, "the waiting READ was not answered\n");
    }
    return answered;
}

/* burst: large READs of clients that never read */

// The CPU time a thread of a process has run, in ns.
double thread_cpu_ns(pid_t pid, pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/schedstat");
    double ns = 0;
    f >> ns;
    return ns;
}

struct burst_figures {
    double loop_ms_per_read = 0;
    double faults_per_read = 0;
    double status_max_ms = 0, status_median_ms = 0;
    double read_max_ms = 0, read_median_ms = 0;
};

// A 4 KiB READ on c, timed in ms; -1 when it failed.
double timed_read(RawClient &c, uint64_t handle)
{
    const auto t0 = Clock::now();
    if (!c.send_all(nbde2e::header(nbde2e::CMD_READ, handle, 4096, 4096)) || !c.reply().ok ||
        c.recv_n(4096).size() != 4096) {
        return -1;
    }
    return ms_since(t0);
}

bool measure_burst(const std::string &kelvor, burst_figures *f)
{
    constexpr int CLIENTS = 100, READS = 60;
    server srv(kelvor, bench::env_or("SERVER_CPUS", "0-1"), 1024 + 3 * CLIENTS);
    if (!srv.up()) {
        fprintf(stderr, "kelvor did not come up:\n%s\n", srv.proc->err().c_str());
        return false;
    }
    const pid_t worker = srv.worker();
    {
        RawClient w(srv.port);
        if (w.greeting().size() != 152 || !w.send_all(nbde2e::header(nbde2e::CMD_WRITE, 1, 0, 32 * MIB)) ||
            !w.send_all(std::vector<uint8_t>(32 * MIB, 0x5a)) || !w.reply().ok) {
            fprintf(stderr, "the disk was not written\n");
            return false;
        }
    }
    RawClient probe(srv.port);
    if (probe.greeting().size() != 152) {
        return false;
    }
    const long reads0 = srv.status("reads");
    const double cpu0 = thread_cpu_ns(worker, worker);
    const long faults0 = nbde2e::thread_faults(worker, worker);
    std::atomic<bool> stop{false};
    std::atomic<long> probe_reads{0};
    std::vector<double> status_ms, read_ms;
    std::thread prober([&] {
        while (!stop) {
            auto t0 = Clock::now();
            srv.status("pid");
            status_ms.push_back(ms_since(t0));
            const double r = timed_read(probe, uint64_t(probe_reads));
            probe_reads++;
            read_ms.push_back(r);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    std::vector<std::unique_ptr<RawClient>> burst;
    bool sent = true;
    for (int i = 0; i < CLIENTS && sent; i++) {
        burst.push_back(std::make_unique<RawClient>(srv.port, 65536));
        sent = greeted(*burst.back()) && burst.back()->send_all(nbde2e::header(nbde2e::CMD_READ, i, 0, 32 * MIB));
    }
    long reads = 0;
    const bool done = sent && e2e::wait_until([&] {
        reads = srv.status("reads") - reads0 - probe_reads;
        return reads >= READS;
    }, std::chrono::seconds(120));
    const double cpu = thread_cpu_ns(worker, worker) - cpu0;
    const long faults = nbde2e::thread_faults(worker, worker) - faults0;
    stop = true;
    prober.join();
    if (!done || std::count(read_ms.begin(), read_ms.end(), -1.0) > 0) {
        fprintf(stderr, "the burst's READs were not done, or a probe failed\n");
        return false;
    }
    f->loop_ms_per_read = cpu / 1e6 / double(reads);
    f->faults_per_read = double(faults) / double(reads);
    f->status_max_ms = *std::max_element(status_ms.begin(), status_ms.end());
    f->status_median_ms = bench::median(status_ms);
    f->read_max_ms = *std::max_element(read_ms.begin(), read_ms.end());
    f->read_median_ms = bench::median(read_ms);
    return true;
}

/* snapshots: copy-on-write buffers beside the admission */

// The peak resident size of a process, in MiB (VmHWM of /proc/PID/status).
double peak_rss_mib(pid_t pid)
{
    return double(atol(e2e::proc_status_field(pid, "VmHWM").c_str())) / 1024;
}

struct cow_figures {
    double peak_used_mib = 0;  // the highest mem_used that get_status gave
    double hwm_mib = 0;        // the worker's peak resident size over the run (VmHWM)
    double start_hwm_mib = 0;  // the same before the writes
    double seconds = 0;
};

// 16 clients each write 64 MiB in WRITEs of write_mib, one after the other, to places of a
// 1 GiB disk that no snapshot holds yet, so every WRITE copies its blocks' old contents first,
// under a limit of 64 MiB; get_status is asked all the while.
bool measure_cow(const std::string &kelvor, int snapshots, uint32_t write_mib, cow_figures *f)
{
    constexpr int CLIENTS = 16;
    const uint32_t len = write_mib * MIB;
    const int writes = int(64 / write_mib);
    server srv(kelvor, bench::env_or("SERVER_CPUS", "0-1"), 1024, "1g");
    if (!srv.up() || nbde2e::control_cmd(srv.control(), "set_option memory_limit 67108864") != "OK") {
        fprintf(stderr, "kelvor did not come up:\n%s\n", srv.proc->err().c_str());
        return false;
    }
    for (int i = 0; i < snapshots; i++) {
        if (nbde2e::control_cmd(srv.control(), "snap s" + std::to_string(i)) != "OK") {
            fprintf(stderr, "snapshot %d was not made\n", i);
            return false;
        }
    }
    const pid_t worker = srv.worker();
    f->start_hwm_mib = peak_rss_mib(worker);
    std::atomic<bool> stop{false};
    long peak = 0;
    std::thread poller([&] {
        while (!stop) {
            peak = std::max(peak, srv.status("mem_used"));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const std::vector<uint8_t> payload(len, 0x6b);
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; i++) {
        clients.emplace_back([&, i] {
            RawClient c(srv.port);
            if (!greeted(c)) {
                failed++;
                return;
            }
            for (int w = 0; w < writes; w++) {
                const uint64_t at = uint64_t(i * writes + w) * len;
                if (!c.send_all(nbde2e::header(nbde2e::CMD_WRITE, uint64_t(w), at, len)) ||
                    !c.send_all(payload) || !c.reply().ok) {
                    failed++;
                    return;
                }
            }
        });
    }
    for (auto &t : clients) {
        t.join();
    }
    f->seconds = ms_since(t0) / 1000;
    stop = true;
    poller.join();
    f->peak_used_mib = double(peak) / MIB;
    f->hwm_mib = peak_rss_mib(worker);
    if (failed > 0) {
        fprintf(stderr, "%d clients failed\n", failed.load());
        return false;
    }
    return true;
}

// "median (min-max)" of the values.
std::string cell(const std::vector<double> &v, const char *fmt)
{
    char m[32];
    snprintf(m, sizeof(m), fmt, bench::median(v));
    return std::string(m) + " (" + bench::range(v, (std::string(fmt) + "-" + fmt).c_str()) + ")";
}

// The cell of one figure, picked from every repetition's figures.
template <typename Figures, typename Pick>
std::string column(const std::vector<Figures> &fs, Pick pick, const char *fmt)
{
    std::vector<double> v;
    for (const auto &f : fs) {
        v.push_back(pick(f));
    }
    return cell(v, fmt);
}

using target_list = std::vector<std::pair<std::string, std::string>>;

// The targets in the order of repetition r: it starts at the r-th and goes round.
target_list rotated(const target_list &targets, int r)
{
    target_list out;
    for (size_t i = 0; i < targets.size(); i++) {
        out.push_back(targets[(size_t(r) + i) % targets.size()]);
    }
    return out;
}

// Each target measured once a repetition, their order rotated: the figures of each target
// that did not fail (a failure sets *status to 1).
template <typename Figures, typename Measure>
std::map<std::string, std::vector<Figures>> measure_rotated(const target_list &targets, int reps,
                                                            Measure measure, int *status)
{
    std::map<std::string, std::vector<Figures>> got;
    for (int r = 0; r < reps; r++) {
        for (const auto &[name, bin] : rotated(targets, r)) {
            Figures f;
            if (!measure(bin, &f)) {
                *status = 1;
                continue;
            }
            got[name].push_back(f);
        }
    }
    return got;
}

int run_holders(const target_list &targets, int reps)
{
    const double phase_s = atof(bench::env_or("PHASE", "20").c_str());
    printf("holders of large requests at %zu bytes/s fill the bound, a READ of 32 MiB waits; "
           "requests of 4 KiB beside them; %d repetitions, targets rotated; kelvor on cpus %s, "
           "clients on %s; a run stops at a request not answered within %.0f s\n\n",
           nbde2e::HOLDER_RATE, reps, bench::env_or("SERVER_CPUS", "0-1").c_str(),
           bench::env_or("CLIENT_CPUS", "2-3").c_str(), phase_s);
    printf("| set-up | target | 4 in flight: answered of 400 | median ms | longest ms | "
           "32 in flight: answered of 3200 | median ms | longest ms | fio 400 writes, s | "
           "waiting READ after the holders, ms |\n"
           "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    const struct {
        const char *name;
        long limit_mib;
        bool writes;
    } setups[] = {
        {"64 MiB, READ holders", 64, false},
        {"64 MiB, WRITE holders", 64, true},
        {"1 GiB ceiling, READ holders", 0, false},
        {"1 GiB ceiling, WRITE holders", 0, true},
    };
    int status = 0;
    for (const auto &s : setups) {
        auto got = measure_rotated<holders_figures>(
            targets, reps,
            [&](const std::string &bin, holders_figures *f) {
                return measure_holders(bin, s.limit_mib, s.writes, phase_s, f);
            },
            &status);
        for (const auto &t : targets) {
            const auto &fs = got[t.first];
            if (fs.empty()) {
                printf("| %s | %s | failed | | | | | | | |\n", s.name, t.first.c_str());
                continue;
            }
            auto col = [&](auto pick, const char *fmt) { return column(fs, pick, fmt); };
            auto stuck = [&](const std::function<bool(const holders_figures &)> &pick) {
                return std::any_of(fs.begin(), fs.end(), pick) ? " stuck" : "";
            };
            printf("| %s | %s | %s | %s | %s%s | %s | %s | %s%s | %s%s | %s |\n", s.name, t.first.c_str(),
                   col([](auto &f) { return f.depth4.answered; }, "%.0f").c_str(),
                   col([](auto &f) { return f.depth4.median_ms; }, "%.1f").c_str(),
                   col([](auto &f) { return f.depth4.longest_ms; }, "%.0f").c_str(),
                   stuck([](auto &f) { return f.depth4.stuck; }),
                   col([](auto &f) { return f.depth32.answered; }, "%.0f").c_str(),
                   col([](auto &f) { return f.depth32.median_ms; }, "%.1f").c_str(),
                   col([](auto &f) { return f.depth32.longest_ms; }, "%.0f").c_str(),
                   stuck([](auto &f) { return f.depth32.stuck; }),
                   col([](auto &f) { return f.fio_s; }, "%.2f").c_str(),
                   stuck([](auto &f) { return f.fio_stopped; }),
                   col([](auto &f) { return f.waiter_ms; }, "%.0f").c_str());
            fflush(stdout);
        }
    }
    printf("\n\"stuck\": in at least one repetition a request waited the whole phase (its run "
           "ended there), or fio was stopped.\n");
    return status;
}

int run_burst(const target_list &targets, int reps)
{
    printf("100 clients each send one READ of 32 MiB and never read, under the 1 GiB ceiling; "
           "figures until 60 of the READs are done; %d repetitions, targets rotated; kelvor on "
           "cpus %s, clients on %s\n\n",
           reps, bench::env_or("SERVER_CPUS", "0-1").c_str(), bench::env_or("CLIENT_CPUS", "2-3").c_str());
    printf("| target | loop CPU ms per READ | loop page faults per READ | get_status longest ms | "
           "get_status median ms | 4 KiB read longest ms | 4 KiB read median ms |\n"
           "|---|---:|---:|---:|---:|---:|---:|\n");
    int status = 0;
    auto got = measure_rotated<burst_figures>(targets, reps, measure_burst, &status);
    for (const auto &t : targets) {
        const auto &fs = got[t.first];
        if (fs.empty()) {
            printf("| %s | failed | | | | | |\n", t.first.c_str());
            continue;
        }
        auto col = [&](auto pick, const char *fmt) { return column(fs, pick, fmt); };
        printf("| %s | %s | %s | %s | %s | %s | %s |\n", t.first.c_str(),
               col([](auto &f) { return f.loop_ms_per_read; }, "%.1f").c_str(),
               col([](auto &f) { return f.faults_per_read; }, "%.0f").c_str(),
               col([](auto &f) { return f.status_max_ms; }, "%.0f").c_str(),
               col([](auto &f) { return f.status_median_ms; }, "%.2f").c_str(),
               col([](auto &f) { return f.read_max_ms; }, "%.0f").c_str(),
               col([](auto &f) { return f.read_median_ms; }, "%.2f").c_str());
    }
    return status;
}

int run_cow(const target_list &targets, int reps)
{
    printf("16 clients each write 64 MiB in WRITEs of 32 or 4 MiB to a 1 GiB disk with 0 or 3 "
           "snapshots, each WRITE copying its blocks first, under a limit of 64 MiB (bound, one "
           "request and the reserve: 104 MiB); %d repetitions, targets rotated; kelvor on cpus "
           "%s, clients on %s\n\n",
           reps, bench::env_or("SERVER_CPUS", "0-1").c_str(), bench::env_or("CLIENT_CPUS", "2-3").c_str());
    printf("| WRITE MiB | snapshots | target | peak mem_used MiB | worker VmHWM MiB | VmHWM "
           "before MiB | seconds |\n|---:|---:|---|---:|---:|---:|---:|\n");
    int status = 0;
    for (uint32_t write_mib : {32u, 4u})
    for (int snapshots : {0, 3}) {
        auto got = measure_rotated<cow_figures>(
            targets, reps,
            [&](const std::string &bin, cow_figures *f) {
                return measure_cow(bin, snapshots, write_mib, f);
            },
            &status);
        for (const auto &t : targets) {
            const auto &fs = got[t.first];
            if (fs.empty()) {
                printf("| %u | %d | %s | failed | | | |\n", write_mib, snapshots, t.first.c_str());
                continue;
            }
            auto col = [&](auto pick, const char *fmt) { return column(fs, pick, fmt); };
            printf("| %u | %d | %s | %s | %s | %s | %s |\n", write_mib, snapshots, t.first.c_str(),
                   col([](auto &f) { return f.peak_used_mib; }, "%.0f").c_str(),
                   col([](auto &f) { return f.hwm_mib; }, "%.0f").c_str(),
                   col([](auto &f) { return f.start_hwm_mib; }, "%.0f").c_str(),
                   col([](auto &f) { return f.seconds; }, "%.2f").c_str());
            fflush(stdout);
        }
    }
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    bench::pin(bench::cpus(bench::env_or("CLIENT_CPUS", "2-3")));
    struct rlimit lim = {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &lim);
    signal(SIGPIPE, SIG_IGN);
    target_list targets = {{"kelvor", bench::env_or("KELVOR", KELVOR_BIN)}};
    if (!bench::env_or("KELVOR_BEFORE", "").empty()) {
        targets.push_back({"kelvor (before)", bench::env_or("KELVOR_BEFORE", "")});
    }
    const int reps = std::max(1, atoi(bench::env_or("REPS", "3").c_str()));
    if (argc > 1 && std::string(argv[1]) == "holders") {
        return run_holders(targets, reps);
    }
    if (argc > 1 && std::string(argv[1]) == "burst") {
        return run_burst(targets, reps);
    }
    if (argc > 1 && std::string(argv[1]) == "snapshots") {
        return run_cow(targets, reps);
    }

    std::vector<int> counts;
    for (int i = 1; i < argc; i++) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {0, 1000, 3000};
    const double seconds = atof(bench::env_or("RUNTIME", "5").c_str());
    const int probes = std::max(1, atoi(bench::env_or("PROBES", "50").c_str()));
    printf("sessions whose READ of 32 MiB waits behind one holding half of a 64 MiB limit;\n"
           "worker CPU over %.0f s, %d greetings and %d 4 KiB writes timed; kelvor on cpus %s, "
           "clients on %s\n\n",
           seconds, probes, probes, bench::env_or("SERVER_CPUS", "0-1").c_str(),
           bench::env_or("CLIENT_CPUS", "2-3").c_str());
    printf("| target | waiting sessions | set-up s | worker CPU %% | greeting median ms | "
           "greeting max ms | 4 KiB write median ms | write max ms | holder |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|---|\n");
    int status = 0;
    for (int n : counts) {
        for (const auto &[name, bin] : targets) {
            figures f;
            if (!measure(bin, n, seconds, probes, &f)) {
                printf("| %s | %d | failed | | | | | | |\n", name.c_str(), n);
                status = 1;
                continue;
            }
            printf("| %s | %d | %.1f | %.1f | %.2f | %.2f | %.2f | %.2f | %s |\n", name.c_str(), n,
                   f.setup_s, f.cpu_pct, bench::median(f.greeting_ms),
                   *std::max_element(f.greeting_ms.begin(), f.greeting_ms.end()),
                   bench::median(f.write_ms),
                   *std::max_element(f.write_ms.begin(), f.write_ms.end()),
                   f.holder_cut ? "CUT" : "served");
            fflush(stdout);
        }
    }
    return status;
}
