// N disks on one kelvor, started and reloaded twice: the time until every port greets after
// the start and after each reload (the first left alone until its workers have activated, the
// second under rounds of probes), the processor time the daemon used for the first two, the
// supervisor's descriptors per disk, the AIO events in use, and the disks dark during the
// probed reload and once a reload's grace is over. Beside them, the conditions: the server's
// cores, real AIO or the stand-in, and the host's load average at the start of the runs.
//
//   bench_many_disks [directory]
//
// The directory (default build/bench-data) gets a store per disk, made by a first start that
// is not measured. Environment: KELVOR (the kelvor program, default this build's), COUNTS
// (default "100,300,1000"), REPS (default 3; repetition r starts at the r-th count and goes
// round), SERVER_CPUS (default "0-1": kelvor and its workers), CLIENT_CPUS (default "2-3":
// this program's probes), AIO_RESERVE (AIO events left to the rest of the host, default
// 16384), AIO_STANDIN (1: the counts fs.aio-max-nr cannot hold run with aio_standin.cc
// preloaded into kelvor in place of the kernel's AIO contexts, their rows marked; otherwise
// they are skipped), MAXFILES (a maxfiles value for every section; default none, kelvor's
// own).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "helpers/kelvor_proc.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int GREETING = 152;
// A worker drains for this long after a reload (NBD_SHUTDOWN_PENDING_SECS).
constexpr auto GRACE = 10s;
// Between two rounds of probes while a reload goes on.
constexpr auto PROBE_GAP = 250ms;
// Bounds a start or a reload that never completes.
constexpr auto GIVE_UP = 180s;

double seconds_since(Clock::time_point t)
{
    return std::chrono::duration<double>(Clock::now() - t).count();
}

long read_number(const std::string &path)
{
    std::ifstream in(path);
    long v = -1;
    in >> v;
    return v;
}

long aio_nr() { return read_number("/proc/sys/fs/aio-nr"); }
long aio_max_nr() { return read_number("/proc/sys/fs/aio-max-nr"); }

double load_average()
{
    double l[1] = {-1};
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

// Seconds the given cores have been busy (with anything, steal included) and in all, from
// /proc/stat.
struct core_time {
    double busy = 0;
    double all = 0;
};

core_time cores_time(const cpu_set_t &cores)
{
    core_time t;
    std::ifstream in("/proc/stat");
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (std::string line; std::getline(in, line);) {
        int cpu = -1;
        unsigned long long v[8] = {};
        if (sscanf(line.c_str(), "cpu%d %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &v[0],
                   &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 9 ||
            !CPU_ISSET(cpu, &cores)) {
            continue;
        }
        // user nice system idle iowait irq softirq steal
        for (int i = 0; i < 8; i++) {
            t.all += double(v[i]) / tick;
            t.busy += i == 3 || i == 4 ? 0 : double(v[i]) / tick;
        }
    }
    return t;
}

// The processor seconds of this program's children that have ended and been waited for.
double reaped_cpu()
{
    struct rusage ru = {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The fields of /proc/<pid>/stat after the command's name: the state first (field 3).
std::vector<std::string> stat_fields(const std::filesystem::path &stat)
{
    std::ifstream in(stat);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> f;
    const size_t paren = text.rfind(')');
    for (size_t p = paren == std::string::npos ? text.size() : paren + 2; p < text.size();) {
        size_t e = text.find(' ', p);
        f.push_back(text.substr(p, e - p));
        p = e == std::string::npos ? text.size() : e + 1;
    }
    return f;
}

// The processor time pid and its children have used, in seconds: its own and that of the
// children it has reaped (utime, stime, cutime and cstime of its stat), and the run time of
// those alive (schedstat). A busy host moves it less than the seconds to serve: its other
// work takes a share of the cores, but what the daemon does costs about the same.
double daemon_cpu(pid_t pid)
{
    const std::vector<std::string> f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (f.size() < 15) {
        return -1;
    }
    double ticks = 0;
    for (size_t i = 11; i <= 14; i++) {
        ticks += std::atof(f[i].c_str());
    }
    double s = ticks / double(sysconf(_SC_CLK_TCK));
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const std::vector<std::string> c = stat_fields(it->path() / "stat");
        if (c.size() > 1 && std::atol(c[1].c_str()) == long(pid)) {
            s += double(read_number(it->path() / "schedstat")) / 1e9;
        }
    }
    return s;
}

// What the kernel counts for one context of 256 events, measured on a context of this
// process (other processes may take or give events meanwhile: the least of three tries).
long events_per_context()
{
    long best = -1;
    for (int i = 0; i < 3; i++) {
        aio_context_t ctx = 0;
        long before = aio_nr();
        if (syscall(SYS_io_setup, 256, &ctx) != 0) {
            return 512;
        }
        long taken = aio_nr() - before;
        syscall(SYS_io_destroy, ctx);
        if (taken > 0 && (best < 0 || taken < best)) {
            best = taken;
        }
    }
    return best > 0 ? best : 512;
}

size_t open_descriptors(pid_t pid)
{
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        n++;
    }
    return n;
}

// One round of connections, one to every port at once: how many greeted within the deadline,
// how many were refused, and the longest wait for a greeting.
struct round_result {
    int greeted = 0;
    int refused = 0;
    double longest_ms = 0;
};

round_result probe(const std::vector<int> &ports, std::chrono::milliseconds deadline)
{
    round_result r;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct conn {
        int fd;
        int got;
    };
    std::vector<conn> conns(ports.size());
    auto start = Clock::now();
    int open = 0;
    for (size_t i = 0; i < ports.size(); i++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sin.sin_port = htons(uint16_t(ports[i]));
        conns[i] = {fd, 0};
        if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS) {
            r.refused++;
            close(fd);
            conns[i].fd = -1;
            continue;
        }
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        open++;
    }
    char buf[GREETING];
    while (open > 0 && Clock::now() - start < deadline) {
        struct epoll_event evs[64];
        int n = epoll_wait(ep, evs, 64, 20);
        for (int k = 0; k < n; k++) {
            conn &c = conns[evs[k].data.u64];
            ssize_t got = recv(c.fd, buf, sizeof(buf), 0);
            if (got > 0) {
                c.got += int(got);
                if (c.got < GREETING) {
                    continue;
                }
                r.greeted++;
                r.longest_ms = std::max(r.longest_ms, seconds_since(start) * 1000);
            }
            else if (got < 0 && errno == EAGAIN) {
                continue;
            }
            else if (got < 0 && errno == ECONNREFUSED) {
                r.refused++;
            }
            epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
            open--;
        }
    }
    for (conn &c : conns) {
        if (c.fd >= 0) {
            close(c.fd);
        }
    }
    close(ep);
    return r;
}

// The lines "activating pid" of the log so far, read on from where the last call stopped.
struct log_counter {
    std::string path;
    std::streamoff at = 0;
    long count = 0;
    std::string partial;

    long activated()
    {
        std::ifstream in(path);
        if (!in) {
            return count;
        }
        in.seekg(at);
        std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        at += std::streamoff(chunk.size());
        partial += chunk;
        size_t nl = partial.rfind('\n');
        if (nl == std::string::npos) {
            return count;
        }
        const std::string text = partial.substr(0, nl + 1);
        partial.erase(0, nl + 1);
        for (size_t p = text.find("activating pid"); p != std::string::npos;
             p = text.find("activating pid", p + 1)) {
            count++;
        }
        return count;
    }
};

struct disks {
    int n;
    std::string dir;
    std::vector<int> ports;
    std::string cfg;
    std::string log;
    std::string maxfiles;
};

// n ports below the ephemeral range that nothing holds.
std::vector<int> free_ports(int n)
{
    static std::mt19937 rng{static_cast<unsigned>(getpid())};
    for (int tries = 0; tries < 1000; tries++) {
        int base = 12000 + int(rng() % unsigned(30000 - 12000 - n));
        std::vector<int> ports;
        for (int p = base; p < base + n; p++) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            int one = 1;
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            struct sockaddr_in sin = {};
            sin.sin_family = AF_INET;
            sin.sin_port = htons(uint16_t(p));
            bool ok = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
            close(fd);
            if (!ok) {
                break;
            }
            ports.push_back(p);
        }
        if (int(ports.size()) == n) {
            return ports;
        }
    }
    fprintf(stderr, "no %d free ports in a row\n", n);
    exit(1);
}

// The configuration of d on ports free now: a port taken by another program of the host since
// the last run would leave its disk unserved.
void write_config(disks &d)
{
    d.ports = free_ports(d.n);
    e2e::KelvorConfig cfg;
    cfg.pid_file = d.dir + "/kelvor.pid";
    cfg.log_file = d.log;
    cfg.level = "info";
    for (int i = 0; i < d.n; i++) {
        e2e::NbdSection w;
        w.port = d.ports[size_t(i)];
        w.data_dir = d.dir + "/d" + std::to_string(i);
        w.control_socket = w.data_dir + "/control.sock";
        std::filesystem::create_directories(w.data_dir);
        if (!d.maxfiles.empty()) {
            w.extra = "<maxfiles>" + d.maxfiles + "</maxfiles>";
        }
        cfg.workers.push_back(w);
    }
    d.cfg = d.dir + "/kelvor.xml";
    e2e::write_file(d.cfg, cfg.xml());
}

disks make_disks(const std::string &base, int n, const std::string &maxfiles)
{
    disks d{n, base + "/many-" + std::to_string(n), {}, "", "", maxfiles};
    std::filesystem::create_directories(d.dir);
    d.log = d.dir + "/kelvor.log";
    return d;
}

struct run_result {
    bool ok = false;
    std::string why;
    double load = 0;   // the host's load average (1 min) as the run began
    double others = 0; // the share of the server cores' time other programs used meanwhile
    double start_s = 0;
    double reload_s[2] = {0, 0};
    double start_cpu = 0;  // the daemon's processor seconds until every port greeted
    double reload_cpu = 0; // and from the unprobed reload's signal until it was served
    double fds_per_disk = 0;
    double fds_per_disk_reload = 0; // the most seen while a reload went on
    double aio_per_disk = 0;
    long aio_peak = 0; // the most events in use by this daemon while it reloaded
    int dark_after_grace = 0;
    int refused = 0; // connections refused while a reload went on
    double longest_wait_ms = 0;
};

// Waits until the log has counted `want` activations and one round greets on every port;
// the seconds since t, or -1 past GIVE_UP.
double served_after(disks &d, log_counter &lc, long want, Clock::time_point t,
                    const std::function<void()> &meanwhile)
{
    while (lc.activated() < want) {
        if (Clock::now() - t > GIVE_UP) {
            return -1;
        }
        meanwhile();
        std::this_thread::sleep_for(5ms);
    }
    while (probe(d.ports, 5s).greeted < d.n) {
        if (Clock::now() - t > GIVE_UP) {
            return -1;
        }
        meanwhile();
    }
    return seconds_since(t);
}

// One start of d's daemon, then `reloads` reloads (two for a measured run), then its stop.
run_result run_once(const std::string &kelvor, const std::string &server_cpus, disks &d,
                    const std::vector<std::string> &env, int reloads)
{
    run_result r;
    r.load = load_average();
    const cpu_set_t cores = bench::cpus(server_cpus);
    const core_time cores_before = cores_time(cores);
    const double reaped_before = reaped_cpu();
    write_config(d);
    std::filesystem::remove(d.log);
    log_counter lc{d.log};
    const long aio_before = aio_nr();
    auto t0 = Clock::now();
    e2e::Process proc({"/usr/bin/taskset", "-c", server_cpus, kelvor, "-f", "-i", "-c", d.cfg},
                      d.dir, "", env);
    auto nothing = [] {};
    r.start_s = served_after(d, lc, d.n, t0, nothing);
    r.start_cpu = daemon_cpu(proc.pid());
    if (r.start_s < 0) {
        r.why = "not every disk was served within " + std::to_string(GIVE_UP.count()) +
                " s of the start (see " + d.log + ")";
        return r;
    }
    std::this_thread::sleep_for(200ms);
    r.fds_per_disk = double(open_descriptors(proc.pid())) / d.n;
    r.aio_per_disk = double(aio_nr() - aio_before) / d.n;
    for (int k = 0; k < reloads; k++) {
        const double cpu_before = k == 0 ? daemon_cpu(proc.pid()) : 0;
        auto t = Clock::now();
        proc.signal(SIGHUP);
        auto sample = [&] {
            r.aio_peak = std::max(r.aio_peak, aio_nr() - aio_before);
            r.fds_per_disk_reload =
                std::max(r.fds_per_disk_reload, double(open_descriptors(proc.pid())) / d.n);
        };
        // The first reload goes unprobed until every new worker has activated: its time is
        // the daemon's own. The second has rounds of probes meanwhile, a quarter of a second
        // apart (each round is a connection to every disk, a session, its thread and its
        // lines, work for the servers' cores too): a refused connection, or a long wait for a
        // greeting, is a disk dark during the reload.
        const bool probed = k > 0;
        r.reload_s[k] = served_after(d, lc, long(d.n) * (k + 2), t, [&] {
            sample();
            if (!probed) {
                return;
            }
            round_result p = probe(d.ports, 20s);
            r.refused += p.refused;
            r.longest_wait_ms = std::max(r.longest_wait_ms, p.longest_ms);
            std::this_thread::sleep_for(PROBE_GAP);
        });
        if (k == 0) {
            r.reload_cpu = daemon_cpu(proc.pid()) - cpu_before;
        }
        if (r.reload_s[k] < 0) {
            r.why = "not every disk was served within " + std::to_string(GIVE_UP.count()) +
                    " s of reload " + std::to_string(k + 1) + " (see " + d.log + ")";
            return r;
        }
        // Probed on through the grace; then every disk must greet at once.
        while (Clock::now() - t < GRACE + 500ms) {
            sample();
            round_result p = probe(d.ports, 20s);
            r.refused += p.refused;
            r.longest_wait_ms = std::max(r.longest_wait_ms, p.longest_ms);
            std::this_thread::sleep_for(PROBE_GAP);
        }
        r.dark_after_grace += d.n - probe(d.ports, 1s).greeted;
    }
    proc.signal(SIGTERM);
    if (!proc.wait_exit(120s).has_value()) {
        r.why = "kelvor did not end within 120 s of SIGTERM";
        return r;
    }
    // The daemon ran on the server cores alone: what else they did was other programs'.
    const core_time cores_after = cores_time(cores);
    const double all = cores_after.all - cores_before.all;
    const double others = cores_after.busy - cores_before.busy - (reaped_cpu() - reaped_before);
    r.others = all > 0 ? std::max(0.0, others / all) : 0;
    r.ok = true;
    return r;
}

std::string cell(const std::vector<double> &v, const char *fmt)
{
    char m[32];
    snprintf(m, sizeof(m), fmt, bench::median(v));
    std::string two = std::string(fmt) + "-" + fmt;
    return std::string(m) + " (" + bench::range(v, two.c_str()) + ")";
}

} // namespace

int main(int argc, char **argv)
{
    // Absolute: the configuration names its files from it, whatever directory kelvor runs in.
    const std::string base = std::filesystem::absolute(argc > 1 ? argv[1] : "build/bench-data");
    const std::string kelvor = bench::env_or("KELVOR", e2e::kelvor_bin().c_str());
    const std::string server_cpus = bench::env_or("SERVER_CPUS", "0-1");
    const std::string client_cpus = bench::env_or("CLIENT_CPUS", "2-3");
    const std::string standin = bench::env_or("AIO_STANDIN", "0") == "1" ? BENCH_AIO_STANDIN : "";
    const std::string maxfiles = bench::env_or("MAXFILES", "");
    const int reps = std::atoi(bench::env_or("REPS", "3").c_str());
    const long reserve = std::atol(bench::env_or("AIO_RESERVE", "16384").c_str());
    std::vector<int> counts;
    {
        std::string spec = bench::env_or("COUNTS", "100,300,1000");
        for (size_t p = 0; p < spec.size();) {
            size_t e = spec.find(',', p);
            counts.push_back(std::atoi(spec.substr(p, e - p).c_str()));
            p = e == std::string::npos ? spec.size() : e + 1;
        }
    }
    bench::pin(bench::cpus(client_cpus));
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);

    const long per_ctx = events_per_context();
    const cpu_set_t server_set = bench::cpus(server_cpus);
    const int server_cores = CPU_COUNT(&server_set);
    printf("kelvor %s, servers on cores %s (%d), probes on %s, %d repetitions\n", kelvor.c_str(),
           server_cpus.c_str(), server_cores, client_cpus.c_str(), reps);
    double loads[3] = {-1, -1, -1};
    getloadavg(loads, 3);
    printf("host: %ld cores online, load average %.2f %.2f %.2f; fs.aio-max-nr %ld, fs.aio-nr "
           "%ld at the start, one context of 256 events counts %ld; hard limit of open files "
           "%ld\n",
           sysconf(_SC_NPROCESSORS_ONLN), loads[0], loads[1], loads[2], aio_max_nr(), aio_nr(),
           per_ctx, long(lim.rlim_max));

    struct plan {
        disks d;
        bool standin;
        std::vector<run_result> runs;
    };
    std::vector<std::unique_ptr<plan>> plans;
    for (int n : counts) {
        const long need = n * per_ctx;
        const long room = aio_max_nr() - aio_nr() - reserve;
        bool with_standin = false;
        if (need > room) {
            if (standin.empty()) {
                printf("%d disks: skipped: their workers take %ld AIO events, fs.aio-max-nr "
                       "%ld leaves %ld besides the %ld kept for the rest of the host "
                       "(AIO_RESERVE)\n",
                       n, need, aio_max_nr(), room, reserve);
                continue;
            }
            with_standin = true;
        }
        if (long(lim.rlim_max) < 16 + 5L * n) {
            printf("%d disks: skipped: the hard limit of open files, %ld, is below the "
                   "supervisor's need\n",
                   n, long(lim.rlim_max));
            continue;
        }
        auto p = std::make_unique<plan>(plan{make_disks(base, n, maxfiles), with_standin, {}});
        std::vector<std::string> env;
        if (with_standin) {
            env.push_back("LD_PRELOAD=" + standin);
        }
        // The first start makes the stores.
        printf("%d disks: making the stores%s...\n", n,
               with_standin ? " (AIO stand-in: fs.aio-max-nr cannot hold them)" : "");
        fflush(stdout);
        run_result first = run_once(kelvor, server_cpus, p->d, env, 0);
        if (!first.ok) {
            printf("%d disks: %s\n", n, first.why.c_str());
            continue;
        }
        plans.push_back(std::move(p));
    }
    for (int rep = 0; rep < reps; rep++) {
        for (size_t i = 0; i < plans.size(); i++) {
            plan &p = *plans[(i + size_t(rep)) % plans.size()];
            std::vector<std::string> env;
            if (p.standin) {
                env.push_back("LD_PRELOAD=" + standin);
            }
            run_result r = run_once(kelvor, server_cpus, p.d, env, 2);
            if (!r.ok) {
                // Kept for a look: the next run of this count writes the log again.
                std::error_code ec;
                std::filesystem::copy_file(p.d.log, p.d.log + ".failed-" + std::to_string(rep + 1),
                                           std::filesystem::copy_options::overwrite_existing, ec);
            }
            printf("%d disks, repetition %d: %s start %.2f s (%.2f s of CPU), reloads %.2f s "
                   "(%.2f s of CPU) and %.2f s; refused %d, longest wait %.0f ms, dark after "
                   "grace %d; load average %.2f, others used %.0f%% of the server cores\n",
                   p.d.n, rep + 1, r.ok ? "" : r.why.c_str(), r.start_s, r.start_cpu,
                   r.reload_s[0], r.reload_cpu, r.reload_s[1], r.refused, r.longest_wait_ms,
                   r.dark_after_grace, r.load, 100 * r.others);
            fflush(stdout);
            p.runs.push_back(r);
        }
    }

    // Per count, the median of its runs with their range; the conditions first.
    printf("\n| disks | server cores | AIO | load average | others on server cores (%%) | start "
           "(s) | CPU (s) | reload (s) | CPU (s) | reload, probed (s) | refused in probed reload "
           "| longest wait (ms) | dark after grace |\n");
    printf("|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n");
    std::vector<std::string> resources;
    for (auto &pp : plans) {
        plan &p = *pp;
        std::vector<double> load, others, st, stc, r1, r1c, r2, fd, fdr, aio, peak, refused, wait,
            dark;
        for (const run_result &r : p.runs) {
            if (!r.ok) {
                continue;
            }
            load.push_back(r.load);
            others.push_back(100 * r.others);
            st.push_back(r.start_s);
            stc.push_back(r.start_cpu);
            r1.push_back(r.reload_s[0]);
            r1c.push_back(r.reload_cpu);
            r2.push_back(r.reload_s[1]);
            fd.push_back(r.fds_per_disk);
            fdr.push_back(r.fds_per_disk_reload);
            aio.push_back(r.aio_per_disk);
            peak.push_back(double(r.aio_peak) / p.d.n);
            refused.push_back(r.refused);
            wait.push_back(r.longest_wait_ms);
            dark.push_back(r.dark_after_grace);
        }
        printf("| %d | %d (%s) | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
               p.d.n, server_cores, server_cpus.c_str(), p.standin ? "stand-in" : "real",
               cell(load, "%.1f").c_str(), cell(others, "%.0f").c_str(),
               cell(st, "%.2f").c_str(), cell(stc, "%.2f").c_str(),
               cell(r1, "%.2f").c_str(), cell(r1c, "%.2f").c_str(), cell(r2, "%.2f").c_str(),
               cell(refused, "%.0f").c_str(), cell(wait, "%.0f").c_str(),
               cell(dark, "%.0f").c_str());
        resources.push_back("| " + std::to_string(p.d.n) + " | " + cell(fd, "%.2f") + " | " +
                            cell(fdr, "%.2f") + " | " + cell(aio, "%.0f") + " | " +
                            cell(peak, "%.0f") + " |");
    }
    printf("\n| disks | supervisor fds/disk | during reloads | AIO events/disk | AIO peak/disk "
           "in reloads |\n");
    printf("|---:|---:|---:|---:|---:|\n");
    for (const std::string &row : resources) {
        printf("%s\n", row.c_str());
    }
    return 0;
}
