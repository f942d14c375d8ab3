// Resync throughput of a local mirror job onto a plain loop device, beside dd copying the same
// data file onto the same device: with 4 KiB direct I/O (the job's own pattern: one block read,
// one block written, synchronously) and with 1 MiB direct I/O (what the device can take).
//
//   bench_resync_bench [directory] [size in MiB] [repetitions]
//
// Root only (loop devices). The directory must be on a real file system (O_DIRECT); default
// /var/tmp. BENCH_CPUS (default 0-1) pins this process, the job's thread and dd alike.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logger.h"
#include "nbd_resynch.h"

namespace {

constexpr guint64 BS = 4096;

std::string run_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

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

// Seconds for the local job to copy every block, or -1.
double run_job(struct nbd_storage *s, struct event_base *base, const std::string &dev)
{
    auto t0 = std::chrono::steady_clock::now();
    if (!nbd_storage_resync_cmd_start(s, dev.c_str(), TRUE, FALSE)) {
        return -1;
    }
    struct nbd_resync *j = nbd_resync_lookup_by_slave(s, dev.c_str());
    for (;;) {
        gint rv = j->retval.load();
        if (rv != 0 && rv != ROP_IN_PROGRESS) {
            break;
        }
        struct timeval tv = {0, 1000};
        event_base_loopexit(base, &tv);
        event_base_loop(base, 0);
    }
    double t = seconds_since(t0);
    bool ok = j->retval.load() == ROP_OK;
    nbd_storage_resync_cmd_break(s, dev.c_str());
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

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    guint64 size = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 256) << 20;
    int reps = argc > 3 ? atoi(argv[3]) : 3;
    const char *env_cpus = getenv("BENCH_CPUS");
    std::string cpus = env_cpus != nullptr ? env_cpus : "0-1";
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
    GError *err = nullptr;
    struct nbd_storage *s = nbd_init_storage((root + "/data").c_str(), (root + "/index").c_str(),
                                             (root + "/dedup").c_str(), size, BS, 65536, 0,
                                             O_DIRECT, nullptr, base, &err);
    if (s == nullptr) {
        fprintf(stderr, "storage init failed: %s\n", err ? err->message : "?");
        return 1;
    }
    std::string img = root + "/slave.img";
    int ifd = open(img.c_str(), O_RDWR | O_CREAT, 0644);
    if (ifd < 0 || ftruncate(ifd, (off_t)size) != 0) {
        fprintf(stderr, "cannot create %s\n", img.c_str());
        return 1;
    }
    close(ifd);
    std::string dev = run_out("losetup -f --show " + img);
    if (dev.empty()) {
        fprintf(stderr, "losetup failed\n");
        return 1;
    }

    const char *names[] = {"local job (4 KiB, sync)", "dd 4 KiB O_DIRECT", "dd 1 MiB O_DIRECT"};
    std::vector<std::vector<double>> mibs(3), ratio(2);
    bool failed = false;
    for (int r = 0; r < reps && !failed; r++) {
        double t[3] = {-1, -1, -1};
        for (int k = 0; k < 3; k++) {
            int target = (r + k) % 3;
            settle();
            t[target] = target == 0 ? run_job(s, base, dev)
                                    : run_dd(cpus, file, dev, target == 1 ? BS : 1u << 20, size);
        }
        for (int k = 0; k < 3; k++) {
            if (t[k] <= 0) {
                fprintf(stderr, "%s failed\n", names[k]);
                failed = true;
            } else {
                mibs[k].push_back((double)(size >> 20) / t[k]);
            }
        }
        if (!failed) {
            ratio[0].push_back(t[1] / t[0]);
            ratio[1].push_back(t[2] / t[0]);
        }
    }
    if (!failed) {
        printf("resync of a local job onto a plain loop device beside dd, %llu MiB of written "
               "blocks, cpus %s, %d repetitions (medians, range)\n",
               (unsigned long long)(size >> 20), cpus.c_str(), reps);
        printf("%-26s %28s\n", "target", "MiB/s");
        for (int k = 0; k < 3; k++) {
            stats st = summarize(mibs[k]);
            printf("%-26s %12.1f (%6.1f - %6.1f)\n", names[k], st.med, st.lo, st.hi);
        }
        stats r4 = summarize(ratio[0]);
        stats r1 = summarize(ratio[1]);
        printf("job / dd 4 KiB: %.2f (%.2f - %.2f); job / dd 1 MiB: %.2f (%.2f - %.2f)\n", r4.med,
               r4.lo, r4.hi, r1.med, r1.lo, r1.hi);
        // The job does what dd does per block and more: it cannot beat the device's limit.
        if (r1.med > 1.05) {
            printf("ABOVE THE 1 MiB COPY: bench fault\n");
        }
    }
    nbd_close_storage(s);
    event_base_free(base);
    if (system(("losetup -d " + dev).c_str()) != 0) {
        fprintf(stderr, "losetup -d %s failed\n", dev.c_str());
    }
    std::string rm = "rm -rf " + root;
    return system(rm.c_str()) == 0 && !failed ? 0 : 1;
}
