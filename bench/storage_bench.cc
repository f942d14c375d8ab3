// Storage engine throughput, no network: the engine's block read/write path over native AIO
// beside fio (libaio, O_DIRECT) on the same data file, workload by workload.
//
//   bench_storage_bench [directory] [seconds per run] [file size in MiB]
//
// The directory must be on a real file system (O_DIRECT); default /var/tmp.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logger.h"
#include "nbd_storage.h"

namespace {

// One row drives both sides: run_engine works from is_write and random, run_fio from fio_rw, and
// both use bs and depth. fio_rw must therefore agree with the two flags, or the columns compare
// different workloads. is_write also picks the JSON section that run_fio reads.
struct workload {
    const char *name;
    const char *fio_rw;
    bool is_write;
    bool random;
    guint64 bs;
    guint depth;
};

const workload workloads[] = {
    {"4k random write", "randwrite", true, true, 4096, 32},
    {"4k random read", "randread", false, true, 4096, 32},
    {"1M sequential write", "write", true, false, 1 << 20, 8},
    {"1M sequential read", "read", false, false, 1 << 20, 8},
};

// The zero defaults stand for no result: run_fio returns them when popen fails, and main then
// prints a ratio of 0.
struct figures {
    double iops = 0;
    double mibs = 0;
};

// Lives on run_engine's stack and reaches the callbacks through their user pointer, so it must
// outlast every request in flight.
struct run_state {
    guint inflight = 0;
    guint64 completed = 0;
    guint64 failed = 0;
    std::vector<guint8 *> free_bufs;
};

// A failed request also lowers inflight, so its slot is refilled and the final drain can end.
// Success here is exactly 1, while on_read takes any positive result.
void on_write(struct nbd_storage *, gint res, gpointer ud, gboolean)
{
    auto *st = static_cast<run_state *>(ud);
    st->inflight--;
    res == 1 ? st->completed++ : st->failed++;
}

void on_read(struct nbd_storage *, gint res, guint8 *, gpointer ud, gboolean)
{
    auto *st = static_cast<run_state *>(ud);
    st->inflight--;
    res > 0 ? st->completed++ : st->failed++;
}

// Keeps `depth` requests in flight: every pass builds the missing ones into one vector and
// submits it with one call, as the worker does with the requests of one socket read.
figures run_engine(struct nbd_storage *s, struct event_base *base, const workload &w, double secs)
{
    run_state st;
    // Whole requests that fit in the store: 1024 MiB gives 262144 at 4 KiB and 1024 at 1 MiB. It
    // must be at least 1, since it is the divisor of both modulo operations below.
    const guint64 nreq = s->size / w.bs;
    guint64 next_seq = 0;
    // The xorshift state must not be zero, or it would stay zero; the fixed seed makes each run
    // draw the same sequence.
    guint64 rnd = 88172645463325252ull;
    std::vector<guint8 *> bufs(w.depth);
    for (auto &b : bufs) {
        // The store is opened with O_DIRECT, which needs aligned buffers.
        if (posix_memalign(reinterpret_cast<void **>(&b), 4096, w.bs) != 0) {
            abort();
        }
        // Touching the buffers here keeps their first page faults out of the measured time.
        memset(b, 0x5a, w.bs);
    }
    GArray *vec = g_array_sized_new(FALSE, TRUE, sizeof(struct aiovec), w.depth);
    nbd_memory_account mem{};
    auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(secs);
    guint slot = 0;

    while (std::chrono::steady_clock::now() < end) {
        // Empties the vector but keeps its memory; otherwise the requests of the previous pass
        // would be submitted again.
        g_array_set_size(vec, 0);
        while (st.inflight < w.depth) {
            guint64 blk;
            if (w.random) {
                rnd ^= rnd << 13;
                rnd ^= rnd >> 7;
                rnd ^= rnd << 17;
                blk = rnd % nreq;
            } else {
                blk = next_seq++ % nreq;
            }
            // The engine counts in its own blocks, not in requests: with 4096-byte blocks, 1 MiB
            // request 3 starts at block 3 * 1048576 / 4096 = 768.
            guint64 blocknum = blk * w.bs / s->blocksize;
            // Buffers are reused round-robin: the contents do not matter here.
            guint8 *buf = bufs[slot++ % w.depth];
            gboolean ok = w.is_write ? nbd_write_storage_block(s, blocknum, buf, w.bs, 0, on_write,
                                                               &st, vec, &mem)
                                     : nbd_read_storage_block(s, blocknum, buf, w.bs, 0, on_read,
                                                              &st, vec);
            if (!ok) {
                abort();
            }
            // Counted before the submission below, which can run callbacks itself when the kernel
            // queue is full; a decrement that came first would wrap the unsigned counter.
            st.inflight++;
        }
        kelvor_aio_process_vector(s->data_fd, vec, s->aio);
        // Blocks until an event is ready, so the loop sleeps between completions instead of
        // spinning.
        event_base_loop(base, EVLOOP_ONCE);
    }
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Requests still in flight use st and the buffers, so they must finish before either goes
    // away.
    while (st.inflight > 0) {
        event_base_loop(base, EVLOOP_ONCE);
    }
    g_array_free(vec, TRUE);
    for (auto b : bufs) {
        free(b);
    }
    if (st.failed) {
        fprintf(stderr, "%s: %llu requests failed\n", w.name, (unsigned long long)st.failed);
    }
    figures f;
    f.iops = (double)st.completed / elapsed;
    // For example, 25600 requests per second of 4096 bytes are 100 MiB/s.
    f.mibs = f.iops * (double)w.bs / (1 << 20);
    return f;
}

// The number after "key" inside the JSON object that follows "section".
double json_number(const std::string &js, const std::string &section, const std::string &key)
{
    auto p = js.find("\"" + section + "\" : {");
    if (p == std::string::npos) {
        return 0;
    }
    // The search starts at the section, so the same key in an earlier section is passed over.
    p = js.find("\"" + key + "\" : ", p);
    if (p == std::string::npos) {
        return 0;
    }
    // The 5 covers the two quotes and the " : " around the key, which puts strtod on the first
    // character of the value.
    return strtod(js.c_str() + p + key.size() + 5, nullptr);
}

figures run_fio(const std::string &file, guint64 size, const workload &w, double secs)
{
    char cmd[1024];
    // time_based makes fio start over at the end of the file, as the engine's modulo does, and
    // norandommap lets random blocks repeat, as the engine's generator may.
    snprintf(cmd, sizeof(cmd),
             "fio --name=peer --filename=%s --ioengine=libaio --direct=1 --rw=%s --bs=%llu "
             "--iodepth=%u --size=%llu --runtime=%.1f --time_based --norandommap "
             "--randrepeat=0 --output-format=json 2>/dev/null",
             file.c_str(), w.fio_rw, (unsigned long long)w.bs, w.depth,
             (unsigned long long)size, secs);
    FILE *p = popen(cmd, "r");
    figures f;
    if (p == nullptr) {
        return f;
    }
    std::string out;
    char buf[4096];
    size_t n;
    // Output is drained to its end before pclose waits, so fio cannot stall on a full pipe.
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    const char *section = w.is_write ? "write" : "read";
    f.iops = json_number(out, section, "iops");
    f.mibs = json_number(out, section, "bw") / 1024.0; // KiB/s
    return f;
}

} // namespace

int main(int argc, char **argv)
{
    std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    double secs = argc > 2 ? atof(argv[2]) : 5.0;
    guint64 size = (argc > 3 ? strtoull(argv[3], nullptr, 10) : 1024) << 20;

    // A logger at its default level keeps the engine's debug lines off the console.
    kelvor_set_logger(KELVOR_LOG_CONSOLE, g_quark_from_static_string("bench"), nullptr);

    std::string root = dir + "/kelvor-bench-XXXXXX";
    // mkdtemp replaces the X's inside root itself, so the paths built below carry the final name.
    if (mkdtemp(root.data()) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    struct event_base *base = event_base_new();
    GError *err = nullptr;
    struct nbd_storage *s = nbd_init_storage((root + "/data").c_str(), (root + "/index").c_str(),
                                             (root + "/dedup").c_str(), size, 4096, 65536, 0,
                                             O_DIRECT, nullptr, base, &err);
    if (s == nullptr) {
        fprintf(stderr, "storage init failed: %s\n", err ? err->message : "?");
        return 1;
    }
    std::string file = root + "/data/storage";
    // Both sides measure an allocated file, not the file system's first-write allocation.
    std::string fill = "fio --name=fill --filename=" + file + " --ioengine=libaio --direct=1 "
                       "--rw=write --bs=1M --iodepth=8 --size=" + std::to_string(size) +
                       " >/dev/null 2>&1";
    if (system(fill.c_str()) != 0) {
        fprintf(stderr, "cannot prefill %s with fio\n", file.c_str());
    }

    printf("storage engine vs fio (libaio, O_DIRECT), %ld cores, file %llu MiB on %s, %.0f s per run\n",
           sysconf(_SC_NPROCESSORS_ONLN), (unsigned long long)(size >> 20), dir.c_str(), secs);
    printf("%-22s %6s %12s %12s %10s %10s %7s\n", "workload", "depth", "engine IOPS", "fio IOPS",
           "engine MiB/s", "fio MiB/s", "ratio");
    for (const auto &w : workloads) {
        // The two sides take turns on the same file and never compete for the device.
        figures e = run_engine(s, base, w, secs);
        figures f = run_fio(file, size, w, secs);
        // A ratio above 1 means the engine completed more requests per second than fio.
        printf("%-22s %6u %12.0f %12.0f %10.1f %10.1f %7.2f\n", w.name, w.depth, e.iops, f.iops,
               e.mibs, f.mibs, f.iops > 0 ? e.iops / f.iops : 0.0);
        // Shows each row as soon as it is measured, even when the output goes to a pipe.
        fflush(stdout);
    }
    // The store is closed before its directory is removed.
    nbd_close_storage(s, nullptr);
    std::string rm = "rm -rf " + root;
    return system(rm.c_str()) == 0 ? 0 : 1;
}
