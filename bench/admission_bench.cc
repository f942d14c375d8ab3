// What sessions whose requests wait for memory cost the worker. One client holds half of a
// 64 MiB limit with a READ of 32 MiB whose reply it reads at a steady 512 KiB/s, and N
// clients each send a READ of 32 MiB that waits behind it; then the worker's CPU share over a
// few seconds, the time a new client waits for its greeting, and the latency of a 4 KiB
// write of a client beside them (a client that holds nothing is served past the waiting
// ones).
//
//   bench_admission [waiting sessions ...]
//
// Default counts 0 1000 3000; each count runs on a fresh kelvor whose worker may open three
// descriptors per session. Environment: KELVOR (the kelvor program, default this build's),
// KELVOR_BEFORE (a second kelvor measured the same way in the same run, e.g. a build from
// before a change), RUNTIME (seconds the CPU share is measured over, default 5), PROBES (greetings
// and writes timed per count, default 50), SERVER_CPUS (default "0-1": kelvor),
// CLIENT_CPUS (default "2-3": every client). Target: with 3000 waiting sessions the worker
// mostly idle and a new client greeted within 10 ms.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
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

    server(const std::string &kelvor, const std::string &cpus, int maxfiles)
    {
        e2e::KelvorConfig cfg;
        cfg.pid_file = dir.file("kelvor.pid");
        cfg.level = "warning";
        e2e::NbdSection w;
        w.port = port;
        w.data_dir = dir.file("disk");
        w.size = "64m";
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

} // namespace

int main(int argc, char **argv)
{
    std::vector<int> counts;
    for (int i = 1; i < argc; i++) counts.push_back(atoi(argv[i]));
    if (counts.empty()) counts = {0, 1000, 3000};
    const double seconds = atof(bench::env_or("RUNTIME", "5").c_str());
    const int probes = std::max(1, atoi(bench::env_or("PROBES", "50").c_str()));
    bench::pin(bench::cpus(bench::env_or("CLIENT_CPUS", "2-3")));
    struct rlimit lim = {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &lim);

    std::vector<std::pair<std::string, std::string>> targets = {
        {"kelvor", bench::env_or("KELVOR", KELVOR_BIN)}};
    if (!bench::env_or("KELVOR_BEFORE", "").empty()) {
        targets.push_back({"kelvor (before)", bench::env_or("KELVOR_BEFORE", "")});
    }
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
