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
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sha256.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t BS = 4096;
constexpr uint32_t BATCH = 64;
constexpr size_t ANSWER = 2080;

std::string env_or(const char *name, const char *def)
{
    const char *v = getenv(name);
    return v != nullptr && *v != '\0' ? v : def;
}

// "0-1" or "0,2,3" into a CPU set.
cpu_set_t cpus(const std::string &spec)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    size_t pos = 0;
    while (pos < spec.size()) {
        size_t end = spec.find(',', pos);
        std::string part = spec.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        int a = 0, b = 0;
        if (sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
            for (int c = a; c <= b; c++) CPU_SET(c, &set);
        }
        else if (sscanf(part.c_str(), "%d", &a) == 1) {
            CPU_SET(a, &set);
        }
        pos = end == std::string::npos ? spec.size() : end + 1;
    }
    return set;
}

void pin(const cpu_set_t &set)
{
    if (sched_setaffinity(0, sizeof(set), &set) != 0) {
        perror("sched_setaffinity");
        exit(1);
    }
}

void put_be(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) p[i] = uint8_t(v >> (8 * (n - 1 - i)));
}

uint32_t get_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::vector<uint8_t> header(uint32_t type, uint64_t handle, uint64_t from, uint32_t len)
{
    std::vector<uint8_t> h(28);
    put_be(&h[0], 0x25609513, 4);
    put_be(&h[4], type, 4);
    put_be(&h[8], handle, 8);
    put_be(&h[16], from, 8);
    put_be(&h[24], len, 4);
    return h;
}

bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

bool recv_all(int fd, uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    uint8_t greeting[152];
    if (!recv_all(fd, greeting, sizeof(greeting))) {
        close(fd);
        return -1;
    }
    return fd;
}

int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

struct server {
    std::string dir;
    int port = 0;
    pid_t pid = -1;

    server(const std::string &kelvor, const std::string &base, uint64_t size_mib,
           const cpu_set_t &set)
    {
        std::string tmpl = base + "/kelvor-peerbench-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) {
            perror("mkdtemp");
            exit(1);
        }
        dir = tmpl;
        port = free_port();
        std::string cfg = dir + "/kelvor.xml";
        FILE *f = fopen(cfg.c_str(), "w");
        fprintf(f,
                "<kelvor>\n <pidfile>%s/kelvor.pid</pidfile>\n"
                " <logging><type>console</type><level>warning</level></logging>\n"
                " <worker>\n  <type>nbd</type>\n  <bind_socket>127.0.0.1:%d</bind_socket>\n"
                "  <count>1</count>\n  <size>%llum</size>\n  <blocksize>%u</blocksize>\n"
                "  <storage_path>%s/disk</storage_path>\n  <index_path>%s/disk</index_path>\n"
                "  <dedup_path>%s/disk</dedup_path>\n  <dev_flags>direct</dev_flags>\n"
                "  <control_socket>%s/control.sock</control_socket>\n </worker>\n</kelvor>\n",
                dir.c_str(), port, (unsigned long long)size_mib, BS, dir.c_str(), dir.c_str(),
                dir.c_str(), dir.c_str());
        fclose(f);
        pid = fork();
        if (pid == 0) {
            pin(set);
            setpgid(0, 0);
            int log = open((dir + "/kelvor.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(log, 1);
            dup2(log, 2);
            execl(kelvor.c_str(), kelvor.c_str(), "-f", "-i", "-c", cfg.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200; i++) {
            int fd = connect_to(port);
            if (fd >= 0) {
                close(fd);
                return;
            }
            usleep(50 * 1000);
        }
        fprintf(stderr, "kelvor did not come up; see %s/kelvor.log\n", dir.c_str());
        stop();
        exit(1);
    }
    ~server() { stop(); }
    void stop()
    {
        if (pid > 0) {
            kill(-pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
            std::string cmd = "rm -rf '" + dir + "'";
            if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
        }
    }
    std::string data_file() const { return dir + "/disk/storage"; }
};

// Random data in every block, written over NBD so that every block is valid.
void fill(int port, uint64_t blocks)
{
    int fd = connect_to(port);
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
        auto h = header(1, ++handle, off, len);
        uint8_t rep[16];
        if (!send_all(fd, h.data(), h.size()) || !send_all(fd, buf.data(), len) ||
            !recv_all(fd, rep, sizeof(rep)) || get_be32(rep + 4) != 0) {
            fprintf(stderr, "fill failed at %llu\n", (unsigned long long)off);
            exit(1);
        }
    }
    auto h = header(3, ++handle, 0, 0);
    uint8_t rep[16];
    send_all(fd, h.data(), h.size());
    recv_all(fd, rep, sizeof(rep));
    close(fd);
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
    int fd = -1;
    uint64_t blocks = 0;
    uint64_t next_blk = 0;
    uint64_t handle = 0;
    int depth = 4;

    void send_one()
    {
        auto h = header(7, handle++, next_blk * BS, 0);
        uint8_t q[20] = {};
        put_be(q, next_blk, 4);
        put_be(q + 8, BS, 4);
        put_be(q + 12, BATCH, 2);
        put_be(q + 14, 2, 2);
        put_be(q + 16, 32, 4);
        h.insert(h.end(), q, q + sizeof(q));
        send_all(fd, h.data(), h.size());
        next_blk = (next_blk + BATCH) % (blocks - blocks % BATCH);
    }
    void answer()
    {
        std::vector<uint8_t> ans(16 + ANSWER);
        if (!recv_all(fd, ans.data(), ans.size()) || get_be32(&ans[4]) != 0 ||
            ans[16 + 24] != 0xff) {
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string range(const std::vector<double> &v, const char *fmt)
{
    char b[64];
    snprintf(b, sizeof(b), fmt, *std::min_element(v.begin(), v.end()),
             *std::max_element(v.begin(), v.end()));
    return b;
}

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

    server srv(kelvor, base, size_mib, server_cpus);
    fill(srv.port, blocks);

    printf("batched hash queries of %u blocks of %u bytes, %llu MiB disk, %.0f s per side and "
           "repetition in %d slices, depth %d\nkelvor and the direct thread on cpus %s, the "
           "client on %s\n\n",
           BATCH, BS, (unsigned long long)size_mib, seconds, slices, depth,
           env_or("SERVER_CPUS", "0-1").c_str(), env_or("CLIENT_CPUS", "2-3").c_str());
    kelvor_side ks;
    ks.fd = connect_to(srv.port);
    ks.blocks = blocks;
    ks.depth = depth;
    direct_side ds;
    ds.fd = open(srv.data_file().c_str(), O_RDONLY | O_DIRECT);
    ds.blocks = blocks;
    if (ks.fd < 0 || ds.fd < 0) {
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
    close(ks.fd);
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
