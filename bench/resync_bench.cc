// Resync throughput of mirror jobs beside dd on the same devices, in one run:
// - a local job onto a plain loop device, beside dd copying the same data file onto it with
//   4 KiB direct I/O (the job's own pattern: one block read, one block written, synchronously)
//   and with 1 MiB direct I/O (what the device can take);
// - a remote job (batched hash queries, asynchronous writes) onto a slave served by a second
//   kelvor (nbdfuse and a loop device with direct I/O; the driver's private ioctls played by
//   the stand-in, preloaded into a child process that runs the job), beside dd with 1 MiB
//   direct I/O onto that slave, and a second remote job onto the now identical slave.
//
//   bench_resync_bench [directory] [size in MiB] [repetitions]
//
// Root only (loop devices, FUSE). The directory must be on a real file system (O_DIRECT);
// default /var/tmp. BENCH_CPUS (default 0-1) pins this process, the jobs' threads, dd, the
// second kelvor and nbdfuse alike. SLAVE_DEV_FLAGS (default "direct", kelvor's own default
// and how the master's store is opened here) is the second kelvor's dev_flags.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "helpers/slave_device.h"
#include "logger.h"
#include "loop_fs.h"
#include "nbd_resynch.h"

namespace {

constexpr guint64 BS = 4096;

using loopfs::run_out;

constexpr int REMOTE_CHILD_DEADLINE_MS = 60 * 60 * 1000;

// Each run starts from written-back, dropped caches, so no run pays for the one before.
void settle()
{
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd >= 0) {
        if (write(fd, "3\n", 2) != 2) {
            perror("drop_caches");
        }
        close(fd);
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds for a job to copy every block and to be broken (the break makes the slave's
// buffered writes durable), or -1.
double run_job(struct nbd_storage *s, struct event_base *base, const std::string &dev,
               gboolean local)
{
    auto t0 = std::chrono::steady_clock::now();
    gboolean started = local ? nbd_storage_resync_cmd_start(s, dev.c_str(), TRUE, FALSE)
                             : nbd_storage_remote_sync_cmd_start(s, dev.c_str(), "none");
    if (!started) {
        return -1;
    }
    struct nbd_resync *j = nbd_resync_lookup_by_slave(s, dev.c_str());
    for (;;) {
        gint rv = j->retval.load();
        if (rv != 0 && rv != ROP_IN_PROGRESS) {
            break;
        }
        // The event loop completes the asynchronous slave writes.
        struct timeval tv = {0, 1000};
        event_base_loopexit(base, &tv);
        event_base_loop(base, 0);
    }
    bool ok = j->retval.load() == ROP_OK;
    ok = nbd_storage_resync_cmd_break(s, dev.c_str()) == BREAK_OK_COMPLETE && ok;
    double t = seconds_since(t0);
    return ok ? t : -1;
}

double run_dd(const std::string &cpus, const std::string &file, const std::string &dev,
              guint64 bs, guint64 size)
{
    std::string cmd = "taskset -c " + cpus + " dd if=" + file + " of=" + dev + " bs=" +
                      std::to_string(bs) + " count=" + std::to_string(size / bs) +
                      " iflag=direct oflag=direct status=none";
    auto t0 = std::chrono::steady_clock::now();
    int r = system(cmd.c_str());
    return r == 0 ? seconds_since(t0) : -1;
}

struct stats {
    double med, lo, hi;
};

stats summarize(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

bool pin(const std::string &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned a = 0, b = 0;
    if (sscanf(cpus.c_str(), "%u-%u", &a, &b) == 2) {
        for (unsigned c = a; c <= b; c++) {
            CPU_SET(c, &set);
        }
    } else if (sscanf(cpus.c_str(), "%u", &a) == 1) {
        CPU_SET(a, &set);
    } else {
        return false;
    }
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

struct nbd_storage *open_store(const std::string &root, guint64 size, struct event_base *base)
{
    GError *err = nullptr;
    struct nbd_storage *s = nbd_init_storage((root + "/data").c_str(), (root + "/index").c_str(),
                                             (root + "/dedup").c_str(), size, BS, 65536, 0,
                                             O_DIRECT, nullptr, base, &err);
    if (s == nullptr) {
        fprintf(stderr, "storage init failed: %s\n", err ? err->message : "?");
        g_clear_error(&err);
    }
    return s;
}

// The child that runs the remote jobs with the stand-in preloaded: a first job onto the
// slave as it is, a second one onto the slave the first has made identical. Prints
// "remote FIRST SECOND" (seconds).
int remote_child(const std::string &root, guint64 size, const std::string &dev)
{
    // Info level: the jobs' end-of-copy lines tell what they wrote.
    static struct kelvor_log_settings info {};
    info.log_type = KELVOR_LOG_CONSOLE;
    info.log_level = G_LOG_LEVEL_INFO;
    open_log(kelvor_set_logger(KELVOR_LOG_CONSOLE, g_quark_from_static_string("bench"), &info));
    struct event_base *base = event_base_new();
    struct nbd_storage *s = open_store(root, size, base);
    if (s == nullptr) {
        return 1;
    }
    settle();
    double first = run_job(s, base, dev, FALSE);
    settle();
    double second = first > 0 ? run_job(s, base, dev, FALSE) : -1;
    nbd_close_storage(s, nullptr);
    event_base_free(base);
    printf("remote %f %f\n", first, second);
    return first > 0 && second > 0 ? 0 : 1;
}

struct remote_times {
    double first = -1, second = -1, dd = -1;
    std::string fault;
};

// The remote pair onto a fresh slave (its blocks all unwritten), then dd onto another fresh
// one: each slave chain is set up anew so every run starts from an empty slave.
remote_times run_remote(const std::string &self, const std::string &root, guint64 size,
                        const std::string &cpus, const std::string &file, int rep,
                        const std::string &slave_flags)
{
    remote_times rt;
    std::string mib = std::to_string(size >> 20) + "m";
    const e2e::SlaveDeviceOptions opts{
        .size = mib,
        .adjust = [&](e2e::KelvorConfig &c, e2e::TempDir &) { c.workers[0].dev_flags = slave_flags; },
    };
    try {
        e2e::SlaveDevice slave(opts);
        std::string log = root + "/remote-" + std::to_string(rep) + ".log";
        std::string env;
        for (const std::string &e : e2e::standin_env({&slave})) {
            env += "'" + e + "' ";
        }
        std::string cmd = "env " + env + self + " --remote-child " + root + " " +
                          std::to_string(size >> 20) + " " + slave.device() + " 2>" + log;
        // The child copies the whole disk twice: a bound for the largest size asked for.
        std::string out = run_out(cmd, REMOTE_CHILD_DEADLINE_MS);
        if (sscanf(out.c_str(), "remote %lf %lf", &rt.first, &rt.second) != 2) {
            rt.fault = "remote child failed (" + log + ")";
            return rt;
        }
        // What the jobs did: every block written by the first, none by the second.
        std::string copies = run_out("grep -o '[0-9]* identical, [0-9]* written' " + log);
        guint64 blocks = size / BS;
        std::string want = "0 identical, " + std::to_string(blocks) + " written\n" +
                           std::to_string(blocks) + " identical, 0 written";
        if (copies != want) {
            rt.fault = "unexpected copies: " + copies + "\n" + run_out("tail -n 20 " + log);
        }
    } catch (const std::exception &e) {
        rt.fault = e.what();
        return rt;
    }
    try {
        e2e::SlaveDevice slave(opts);
        settle();
        rt.dd = run_dd(cpus, file, slave.device(), 1u << 20, size);
    } catch (const std::exception &e) {
        rt.fault = e.what();
    }
    return rt;
}

void print_row(const char *name, std::vector<double> v, guint64 size)
{
    for (double &t : v) {
        t = (double)(size >> 20) / t;
    }
    stats st = summarize(v);
    printf("%-34s %10.1f (%7.1f - %7.1f)\n", name, st.med, st.lo, st.hi);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 5 && strcmp(argv[1], "--remote-child") == 0) {
        return remote_child(argv[2], strtoull(argv[3], nullptr, 10) << 20, argv[4]);
    }
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    guint64 size = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 256) << 20;
    int reps = argc > 3 ? atoi(argv[3]) : 3;
    const char *env_cpus = getenv("BENCH_CPUS");
    std::string cpus = env_cpus != nullptr ? env_cpus : "0-1";
    const char *env_flags = getenv("SLAVE_DEV_FLAGS");
    std::string slave_flags = env_flags != nullptr ? env_flags : "direct";
    if (getuid() != 0) {
        fprintf(stderr, "root needed for loop devices\n");
        return 1;
    }
    if (reps < 1 || !pin(cpus)) {
        fprintf(stderr, "bad repetitions or BENCH_CPUS\n");
        return 1;
    }
    // A logger at its default level keeps the engine's debug lines off the console.
    kelvor_set_logger(KELVOR_LOG_CONSOLE, g_quark_from_static_string("bench"), nullptr);
    std::string self = run_out("readlink -f /proc/" + std::to_string(getpid()) + "/exe");

    std::string root = dir + "/kelvor-resync-bench-XXXXXX";
    if (mkdtemp(root.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    // The data file exists before the store is made, so every block counts as written.
    std::string file = root + "/data/storage";
    mkdir((root + "/data").c_str(), 0755);
    std::string fill = "fio --name=fill --filename=" + file + " --ioengine=libaio --direct=1 "
                       "--rw=write --bs=1M --iodepth=8 --size=" + std::to_string(size) +
                       " >/dev/null 2>&1";
    if (system(fill.c_str()) != 0) {
        fprintf(stderr, "cannot fill %s with fio\n", file.c_str());
        return 1;
    }
    struct event_base *base = event_base_new();
    struct nbd_storage *s = open_store(root, size, base);
    if (s == nullptr) {
        return 1;
    }
    std::string img = root + "/slave.img";
    int ifd = open(img.c_str(), O_RDWR | O_CREAT, 0644);
    if (ifd < 0 || ftruncate(ifd, (off_t)size) != 0) {
        fprintf(stderr, "cannot create %s\n", img.c_str());
        return 1;
    }
    close(ifd);
    std::unique_ptr<e2e::LoopDevice> loop;
    try {
        loop = std::make_unique<e2e::LoopDevice>(img, false);
    } catch (const std::exception &e) {
        fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    const std::string dev = loop->path();

    // Targets 0-2 on the plain loop device; 3: the remote pair and dd onto fresh slaves.
    const char *names[] = {"local job (4 KiB, sync)", "dd 4 KiB O_DIRECT", "dd 1 MiB O_DIRECT"};
    std::vector<std::vector<double>> secs(3), ratio(2);
    std::vector<double> first, second, dd_slave, speedup, remote_vs_dd;
    bool failed = false;
    for (int r = 0; r < reps && !failed; r++) {
        double t[3] = {-1, -1, -1};
        remote_times rt;
        for (int k = 0; k < 4; k++) {
            int target = (r + k) % 4;
            if (target == 3) {
                // The child opens the same store: this process's view is closed meanwhile.
                nbd_close_storage(s, nullptr);
                rt = run_remote(self, root, size, cpus, file, r, slave_flags);
                s = open_store(root, size, base);
                if (s == nullptr) {
                    return 1;
                }
                continue;
            }
            settle();
            t[target] = target == 0 ? run_job(s, base, dev, TRUE)
                                    : run_dd(cpus, file, dev, target == 1 ? BS : 1u << 20, size);
        }
        for (int k = 0; k < 3; k++) {
            if (t[k] <= 0) {
                fprintf(stderr, "%s failed\n", names[k]);
                failed = true;
            } else {
                secs[k].push_back(t[k]);
            }
        }
        if (!rt.fault.empty() || rt.first <= 0 || rt.second <= 0 || rt.dd <= 0) {
            fprintf(stderr, "remote runs failed: %s\n", rt.fault.c_str());
            failed = true;
        }
        if (!failed) {
            ratio[0].push_back(t[1] / t[0]);
            ratio[1].push_back(t[2] / t[0]);
            first.push_back(rt.first);
            second.push_back(rt.second);
            dd_slave.push_back(rt.dd);
            speedup.push_back(rt.first / rt.second);
            remote_vs_dd.push_back(rt.dd / rt.first);
        }
    }
    if (!failed) {
        printf("resync of %llu MiB of written blocks, cpus %s, %d repetitions (medians, range)\n",
               (unsigned long long)(size >> 20), cpus.c_str(), reps);
        printf("%-34s %30s\n", "target", "MiB/s");
        printf("onto a plain loop device:\n");
        for (int k = 0; k < 3; k++) {
            print_row(names[k], secs[k], size);
        }
        stats r4 = summarize(ratio[0]);
        stats r1 = summarize(ratio[1]);
        printf("local job / dd 4 KiB: %.2f (%.2f - %.2f); local job / dd 1 MiB: %.2f (%.2f - "
               "%.2f)\n", r4.med, r4.lo, r4.hi, r1.med, r1.lo, r1.hi);
        printf("onto a slave served by a second kelvor (stand-in, dev_flags %s):\n",
               slave_flags.c_str());
        print_row("remote job, empty slave", first, size);
        print_row("dd 1 MiB O_DIRECT", dd_slave, size);
        print_row("remote job, identical slave", second, size);
        stats f = summarize(first), sc = summarize(second), sp = summarize(speedup);
        stats rd = summarize(remote_vs_dd);
        printf("remote job, empty slave: %.2f s (%.2f - %.2f); identical slave: %.2f s (%.2f - "
               "%.2f)\n", f.med, f.lo, f.hi, sc.med, sc.lo, sc.hi);
        printf("identical slave faster by %.2fx (%.2f - %.2f), target 5x; remote job / dd "
               "1 MiB: %.2f (%.2f - %.2f)\n", sp.med, sp.lo, sp.hi, rd.med, rd.lo, rd.hi);
        // A job does what dd does per block and more: it cannot beat the device's limit.
        if (r1.med > 1.05 || rd.med > 1.05) {
            printf("ABOVE THE 1 MiB COPY: bench fault\n");
        }
    }
    nbd_close_storage(s, nullptr);
    event_base_free(base);
    loop.reset();
    std::string rm = "rm -rf " + root;
    return system(rm.c_str()) == 0 && !failed ? 0 : 1;
}
