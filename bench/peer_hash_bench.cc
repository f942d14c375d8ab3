// Batched block-hash queries (64 blocks each) answered by a kelvor session's work thread,
// beside one thread that does the same work directly: one O_DIRECT pread per batch of the
// same blocks of the same data file, each hashed with SHA-256 as kelvor hashes it.
//
//   bench_peer_hash [directory] [seconds per run] [disk size in MiB]
//
// Defaults /var/tmp, 3, 256. The directory must be on a real file system (O_DIRECT).
// Environment: KELVOR (the kelvor program, default this build's), SERVER_CPUS (default
// "0-1": kelvor and the direct thread), CLIENT_CPUS (default "2-3": the querying client),
// REPS (default 3), DEPTH (queries in flight on the one connection, default 4), SLICES
// (default 10: each repetition alternates this many short runs of each side).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_kelvor.h"
#include "bench_util.h"
#include "helpers/kelvor_proc.h"
#include "helpers/peer_client.h"
#include "sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BS = 4096;
constexpr uint32_t BATCH = 64;
constexpr size_t ANSWER = peer::BATCH_ANSWER_SIZE;

using bench::cpus;
using bench::env_or;
using bench::median;
using bench::pin;
using bench::range;

// Whether a connection to kelvor got its greeting.
bool greeted(nbde2e::RawClient &c)
{
    return c.ok() && c.greeting().size() == 152;
}

// kelvor on a fresh store under base (a real file system: the store is opened O_DIRECT),
// pinned to cpus. Stopped with SIGTERM, and its directory removed, when destroyed.
struct server : bench::kelvor_server {
    server(const std::string &kelvor, const std::string &base, uint64_t size_mib,
           const std::string &cpus)
        : kelvor_server(kelvor, base, "peerbench", cpus,
                        [size_mib](e2e::KelvorConfig &cfg, e2e::NbdSection &w) {
                            cfg.level = "warning";
                            w.size = std::to_string(size_mib) + "m";
                            w.dev_flags = "direct";
                            w.extra = "    <blocksize>" + std::to_string(BS) + "</blocksize>\n";
                        })
    {
    }
    bool up()
    {
        return e2e::wait_until([&] {
            nbde2e::RawClient c(port);
            return greeted(c);
        }, std::chrono::seconds(10));
    }
    std::string data_file() const { return dir + "/disk/storage"; }
};

// Random data in every block, written over NBD so that every block is valid.
bool fill(int port, uint64_t blocks)
{
    nbde2e::RawClient c(port);
    if (!greeted(c)) {
        return false;
    }
    std::mt19937_64 rng(42);
    constexpr uint32_t CHUNK = 1 << 20;
    std::vector<uint8_t> buf(CHUNK);
    uint64_t total = blocks * BS;
    uint64_t handle = 0;
    for (uint64_t off = 0; off < total; off += CHUNK) {
        for (size_t i = 0; i < buf.size(); i += 8) {
            uint64_t v = rng();
            memcpy(&buf[i], &v, 8);
        }
        uint32_t len = uint32_t(std::min<uint64_t>(CHUNK, total - off));
        if (!c.send_all(nbde2e::header(nbde2e::CMD_WRITE, ++handle, off, len)) ||
            !c.send_all(buf.data(), len) || c.reply().error != 0) {
            fprintf(stderr, "fill failed at %llu\n", (unsigned long long)off);
            return false;
        }
    }
    c.send_all(nbde2e::header(nbde2e::CMD_FLUSH, ++handle, 0, 0));
    c.reply();
    return true;
}

// A timed run: the work done and the time it took.
struct tally {
    uint64_t done = 0;
    double secs = 0;
    void add(const tally &t)
    {
        done += t.done;
        secs += t.secs;
    }
    double rate() const { return secs > 0 ? double(done) / secs : 0; }
};

// Batched queries of 64 blocks on one connection, depth in flight, going through the disk;
// the connection and the position in the disk carry over from run to run.
struct kelvor_side {
    nbde2e::RawClient *conn = nullptr;
    uint64_t blocks = 0;
    uint64_t next_blk = 0;
    uint64_t handle = 0;
    int depth = 4;

    void send_one()
    {
        peer::send_request(*conn, peer::CMD_QHASHB, handle++, next_blk * BS,
                           peer::query(uint32_t(next_blk), BS, BATCH));
        next_blk = (next_blk + BATCH) % (blocks - blocks % BATCH);
    }
    void answer()
    {
        std::vector<uint8_t> ans = conn->recv_n(16 + ANSWER);
        if (ans.size() != 16 + ANSWER || nbde2e::get_be32(&ans[4]) != 0 || ans[16 + 24] != 0xff) {
            fprintf(stderr, "bad answer to a batched query\n");
            exit(1);
        }
    }
    // Answers that arrive within the run count; the pipeline is drained after it.
    tally run(double seconds, const cpu_set_t &set)
    {
        tally t;
        std::thread th([&] {
            pin(set);
            for (int i = 0; i < depth; i++) send_one();
            auto start = Clock::now();
            auto end = start + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                answer();
                t.done++;
                send_one();
            }
            t.secs = std::chrono::duration<double>(Clock::now() - start).count();
            for (int i = 0; i < depth; i++) answer();
        });
        th.join();
        return t;
    }
};

// The same blocks, the same way, on one thread: one O_DIRECT pread of the batch's blocks (all
// written, so one run), then each block's hash.
struct direct_side {
    int fd = -1;
    uint64_t blocks = 0;
    uint64_t next_blk = 0;

    tally run(double seconds, const cpu_set_t &set)
    {
        tally t;
        std::thread th([&] {
            pin(set);
            void *mem = nullptr;
            if (posix_memalign(&mem, 4096, size_t(BATCH) * BS) != 0) exit(1);
            auto *buf = static_cast<uint8_t *>(mem);
            uint8_t digest[KELVOR_SHA256_LEN];
            auto start = Clock::now();
            auto end = start + std::chrono::duration<double>(seconds);
            while (Clock::now() < end) {
                if (pread(fd, buf, size_t(BATCH) * BS, off_t(next_blk * BS)) !=
                    ssize_t(BATCH) * BS) {
                    perror("pread");
                    exit(1);
                }
                for (uint32_t i = 0; i < BATCH; i++) {
                    kelvor_sha256(buf + size_t(i) * BS, BS, digest);
                }
                next_blk = (next_blk + BATCH) % (blocks - blocks % BATCH);
                t.done++;
            }
            t.secs = std::chrono::duration<double>(Clock::now() - start).count();
            free(mem);
        });
        th.join();
        return t;
    }
};

} // namespace

int main(int argc, char **argv)
{
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    double seconds = argc > 2 ? atof(argv[2]) : 3;
    uint64_t size_mib = argc > 3 ? strtoull(argv[3], nullptr, 10) : 256;
    std::string kelvor = env_or("KELVOR", KELVOR_BIN);
    cpu_set_t server_cpus = cpus(env_or("SERVER_CPUS", "0-1"));
    cpu_set_t client_cpus = cpus(env_or("CLIENT_CPUS", "2-3"));
    int reps = atoi(env_or("REPS", "3").c_str());
    int depth = atoi(env_or("DEPTH", "4").c_str());
    int slices = std::max(1, atoi(env_or("SLICES", "10").c_str()));
    uint64_t blocks = size_mib * 1024 * 1024 / BS;

    // Static: exit() on a failure stops kelvor too.
    static server srv(kelvor, base, size_mib, env_or("SERVER_CPUS", "0-1"));
    if (!srv.up() || !fill(srv.port, blocks)) {
        fprintf(stderr, "kelvor did not come up or take the data:\n%s\n", srv.proc->err().c_str());
        exit(1);
    }

    printf("batched hash queries of %u blocks of %u bytes, %llu MiB disk, %.0f s per side and "
           "repetition in %d slices, depth %d\nkelvor and the direct thread on cpus %s, the "
           "client on %s\n\n",
           BATCH, BS, (unsigned long long)size_mib, seconds, slices, depth,
           env_or("SERVER_CPUS", "0-1").c_str(), env_or("CLIENT_CPUS", "2-3").c_str());
    nbde2e::RawClient conn(srv.port);
    kelvor_side ks;
    ks.conn = &conn;
    ks.blocks = blocks;
    ks.depth = depth;
    direct_side ds;
    ds.fd = open(srv.data_file().c_str(), O_RDONLY | O_DIRECT);
    ds.blocks = blocks;
    if (!greeted(conn) || ds.fd < 0) {
        perror("connect or open");
        return 1;
    }
    printf("%-4s %14s %14s %7s\n", "rep", "kelvor q/s", "direct q/s", "ratio");
    std::vector<double> k, d, ratio;
    for (int r = 0; r < reps; r++) {
        // A repetition alternates short slices of both sides, starting with the other one
        // each time, so that a change in the load of the shared disk meets both alike.
        tally kt, dt;
        const double slice = seconds / slices;
        for (int i = 0; i < slices; i++) {
            if ((r + i) % 2 == 0) {
                kt.add(ks.run(slice, client_cpus));
                dt.add(ds.run(slice, server_cpus));
            }
            else {
                dt.add(ds.run(slice, server_cpus));
                kt.add(ks.run(slice, client_cpus));
            }
        }
        k.push_back(kt.rate());
        d.push_back(dt.rate());
        ratio.push_back(kt.rate() / dt.rate());
        printf("%-4d %14.1f %14.1f %7.2f\n", r + 1, kt.rate(), dt.rate(), ratio.back());
    }
    close(ds.fd);
    const double mib = double(BATCH) * BS / (1024 * 1024);
    printf("\nmedian: kelvor %.1f q/s (%s, %.1f MiB/s), direct %.1f q/s (%s, %.1f MiB/s)\n",
           median(k), range(k, "%.1f-%.1f").c_str(), median(k) * mib, median(d),
           range(d, "%.1f-%.1f").c_str(), median(d) * mib);
    double mr = median(ratio);
    // kelvor's thread does the direct thread's work plus more: clearly above it, the
    // comparison is unfair (a cache, or a different workload).
    printf("ratio: median %.2f (%s), target at least 0.80%s\n", mr, range(ratio, "%.2f-%.2f").c_str(),
           mr > 1.10 ? "  ABOVE THE DIRECT THREAD: bench fault" : "");
    return 0;
}
