// FLUSH latency, and read latency on another connection while FLUSHes run with a lot of
// dirty data elsewhere on the same file system: a server whose flush stalls its other
// sessions shows it as reads that wait as long as the flush.
//
//   bench_nbd_flush_latency URI DIRTY_FILE DIRTY_MIB [FLUSHES]
//
// Writes DIRTY_MIB through the page cache into DIRTY_FILE (no sync: it stays dirty), reads
// 4 KiB blocks at random offsets at queue depth 1 on a second connection, and once the reads
// run sends FLUSHES (default 20) FLUSHes on the first connection, 10 ms apart, each right
// after a write of one 4 KiB block with the bytes it already holds (so there is something to
// flush, as after a client's writes, and every server keeps the same data). Prints one line
// of key=value figures in milliseconds: the median and the longest FLUSH, the reads that
// overlapped a FLUSH (their count, median and maximum latency) and the median latency of
// the reads before the first. The caller removes DIRTY_FILE.
#include <fcntl.h>
#include <libnbd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t block = 4096;
// Long enough on each side of the flush to see the reads' usual latency.
constexpr auto settle = std::chrono::milliseconds(200);

struct sample {
    Clock::time_point start;
    Clock::time_point end;
};

struct nbd_conn {
    struct nbd_handle *h = nullptr;
    ~nbd_conn()
    {
        if (h != nullptr) {
            nbd_shutdown(h, 0);
            nbd_close(h);
        }
    }
};

bool connect(nbd_conn &c, const char *uri)
{
    c.h = nbd_create();
    if (c.h == nullptr || nbd_connect_uri(c.h, uri) == -1) {
        std::fprintf(stderr, "connect %s: %s\n", uri, nbd_get_error());
        return false;
    }
    return true;
}

bool make_dirty(const char *path, size_t mib)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd == -1) {
        std::fprintf(stderr, "open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    std::vector<char> buf(1 << 20);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < mib; i++) {
        // Fresh bytes per MiB so that no file system can store the data more cheaply.
        for (size_t j = 0; j + 8 <= buf.size(); j += 8) {
            auto v = rng();
            std::memcpy(&buf[j], &v, 8);
        }
        if (write(fd, buf.data(), buf.size()) != (ssize_t)buf.size()) {
            std::fprintf(stderr, "write %s: %s\n", path, std::strerror(errno));
            close(fd);
            return false;
        }
    }
    close(fd);
    return true;
}

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: %s URI DIRTY_FILE DIRTY_MIB [FLUSHES]\n", argv[0]);
        return 2;
    }
    const char *uri = argv[1];
    const int flushes = argc == 5 ? std::atoi(argv[4]) : 20;
    if (flushes < 1) {
        std::fprintf(stderr, "FLUSHES must be at least 1\n");
        return 2;
    }
    nbd_conn flusher, reader;
    if (!connect(flusher, uri) || !connect(reader, uri)) {
        return 1;
    }
    int64_t size = nbd_get_size(reader.h);
    if (size < (int64_t)block) {
        std::fprintf(stderr, "export too small: %lld bytes\n", (long long)size);
        return 1;
    }
    if (!make_dirty(argv[2], std::strtoul(argv[3], nullptr, 10))) {
        return 1;
    }

    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::vector<sample> samples;
    samples.reserve(1 << 20);
    std::thread reads([&] {
        std::vector<char> buf(block);
        std::mt19937_64 rng(2);
        std::uniform_int_distribution<uint64_t> pick(0, (uint64_t)size / block - 1);
        while (!stop.load(std::memory_order_relaxed)) {
            auto t0 = Clock::now();
            if (nbd_pread(reader.h, buf.data(), block, pick(rng) * block, 0) == -1) {
                std::fprintf(stderr, "read: %s\n", nbd_get_error());
                failed = true;
                return;
            }
            samples.push_back({t0, Clock::now()});
        }
    });

    std::this_thread::sleep_for(settle);
    // The flushing connection's own write before each FLUSH: a block it reads first, so that
    // the data stay what they were.
    std::vector<char> wbuf(block);
    std::mt19937_64 wrng(3);
    std::uniform_int_distribution<uint64_t> wpick(0, (uint64_t)size / block - 1);
    std::vector<std::pair<Clock::time_point, Clock::time_point>> flushed;
    bool ok = true;
    for (int i = 0; i < flushes && ok; i++) {
        uint64_t off = wpick(wrng) * block;
        if (nbd_pread(flusher.h, wbuf.data(), block, off, 0) == -1 ||
            nbd_pwrite(flusher.h, wbuf.data(), block, off, 0) == -1) {
            std::fprintf(stderr, "write before the flush: %s\n", nbd_get_error());
            ok = false;
            break;
        }
        auto f0 = Clock::now();
        if (nbd_flush(flusher.h, 0) == -1) {
            std::fprintf(stderr, "flush: %s\n", nbd_get_error());
            ok = false;
        }
        flushed.emplace_back(f0, Clock::now());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(settle);
    stop = true;
    reads.join();
    if (!ok || failed) {
        return 1;
    }

    std::vector<double> before, during, flush_ms;
    for (const auto &[f0, f1] : flushed) {
        flush_ms.push_back(ms(f1 - f0));
    }
    const auto first = flushed.front().first;
    for (const auto &s : samples) {
        if (s.end <= first) {
            before.push_back(ms(s.end - s.start));
            continue;
        }
        for (const auto &[f0, f1] : flushed) {
            if (s.start < f1 && s.end > f0) {
                during.push_back(ms(s.end - s.start));
                break;
            }
        }
    }
    std::printf("flush_ms=%.3f flush_max_ms=%.3f reads=%zu p50_ms=%.3f max_ms=%.3f "
                "base_p50_ms=%.3f\n",
                median(flush_ms), *std::max_element(flush_ms.begin(), flush_ms.end()),
                during.size(), median(during),
                during.empty() ? 0.0 : *std::max_element(during.begin(), during.end()),
                median(before));
    return 0;
}
