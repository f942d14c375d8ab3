// Main-port reads beside clients that pipeline batched hash queries on a snapshot port, whose
// sessions (no work thread) answer them on the worker's event loop: the latency of 4 KiB
// reads on their own and beside the batching clients, for this build's kelvor (batches
// hashed in slices) and, when given, one built with KELVOR_BENCH_WHOLE_BATCHES (a whole
// batch per turn of the loop).
//
//   bench_batch_slices [directory]
//
// Default /var/tmp. Environment: KELVOR (default this build's), KELVOR_WHOLE (the kelvor
// built without slices; left out when not set), SERVER_CPUS (default "0-1": kelvor),
// CLIENT_CPUS (default "2-3": the reading and the batching clients), REPS (3), READS (500 per
// phase), BATCHERS (4), DEPTH (16 queries in flight per batching client), BLOCKSIZE (4096).
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_kelvor.h"
#include "bench_util.h"
#include "helpers/kelvor_proc.h"
#include "helpers/peer_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::env_or;
using bench::median;
using bench::range;

// kelvor on a fresh 64 MiB store under base (through the page cache, as the end-to-end test
// runs it), pinned to cpus; stopped and its directory removed when destroyed.
struct server : bench::kelvor_server {
    // The base constructor calls the lambda before it writes the configuration and starts kelvor,
    // so the size and block size set here hold from the first start.
    server(const std::string &kelvor, const std::string &base, uint32_t bs, const std::string &cpus)
        : kelvor_server(kelvor, base, "slicebench", cpus, [bs](e2e::KelvorConfig &, e2e::NbdSection &w) {
              w.size = "64m";
              w.extra = "    <blocksize>" + std::to_string(bs) + "</blocksize>\n";
          })
    {
    }
    // The constructor returns once the process is started, not once it serves. This waits up to 30
    // s for the activation message, so it has to succeed before a client connects to port.
    bool up()
    {
        return proc->wait_err("activating pid", std::chrono::seconds(30));
    }
};

// A quiet phase has no stamps to count, so its last two fields come out as 0.
struct phase {
    double median_ms = 0, p99_ms = 0;
    double answers_per_read = 0;  // batch answers the server sent while a read waited
    double batches_per_s = 0;
};

// The reads of one phase, one after the other over the first 16 MiB: the latency the client
// sees, and how many of the stamped batch answers fell between a read's send and its reply.
phase reads(nbde2e::Nbd &c, int n, const std::vector<uint8_t> &data,
            const std::function<std::vector<int64_t>()> &stamps)
{
    std::vector<double> ms;
    std::vector<std::pair<int64_t, int64_t>> waits;
    std::vector<uint8_t> buf(4096);
    auto t0 = Clock::now();
    for (int i = 0; i < n; i++) {
        // 37 and 4096 share no factor, so the reads hop over all 4096 blocks before one repeats: i
        // = 1 reads block 37, and i = 111 wraps round to 4107 - 4096 = block 11.
        const uint64_t off = uint64_t(i * 37 % 4096) * 4096;
        int64_t sent = 0, replied = 0;
        auto t = Clock::now();
        // The 16 MiB hold copies of data end to end, so the offset modulo its 1 MiB finds the
        // expected bytes: i = 7 reads at 259 * 4096 = 1060864 and is compared with data from 12288
        // on.
        if (!nbde2e::stamped_read(c, buf, off, &sent, &replied) ||
            memcmp(buf.data(), data.data() + off % data.size(), buf.size()) != 0) {
            throw std::runtime_error("read " + std::to_string(i) + " failed");
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        waits.emplace_back(sent, replied);
    }
    // Taken before stamps() is called: in the loaded phase that call joins the batching clients,
    // and the wait for them must not lower the rate.
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    phase p;
    std::sort(ms.begin(), ms.end());
    p.median_ms = median(ms);
    // Relies on the sort above. With 500 reads this is index 495, which leaves four reads above
    // it.
    p.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::vector<int64_t> all = stamps();
    // The clients' lists arrive appended one after the other, and the binary searches below need a
    // single ascending order.
    std::sort(all.begin(), all.end());
    double during = 0;
    for (auto [sent, replied] : waits) {
        // Counts the stamps strictly between send and reply: with stamps 10, 20, 30, 40 and a wait
        // from 10 to 40, index 3 less index 1 gives 2 answers.
        during += double(std::lower_bound(all.begin(), all.end(), replied) -
                         std::upper_bound(all.begin(), all.end(), sent));
    }
    p.answers_per_read = during / double(n);
    // The stamps also cover the warm-up and the time after the last read. Counting from the first
    // send up to the last reply leaves both out.
    const int64_t from = waits.front().first, to = waits.back().second;
    p.batches_per_s = double(std::lower_bound(all.begin(), all.end(), to) -
                             std::lower_bound(all.begin(), all.end(), from)) / secs;
    return p;
}

struct result {
    phase quiet, loaded;
};

result measure(const std::string &kelvor, const std::string &base)
{
    const uint32_t bs = uint32_t(atoi(env_or("BLOCKSIZE", "4096").c_str()));
    const int n = atoi(env_or("READS", "500").c_str());
    const int batchers = atoi(env_or("BATCHERS", "4").c_str());
    const uint64_t depth = strtoull(env_or("DEPTH", "16").c_str(), nullptr, 10);
    const uint32_t blocks = (16u << 20) / bs;

    // Declared before the clients, so it is destroyed after them: a batching client being joined
    // may still need the server to answer.
    server srv(kelvor, base, bs, env_or("SERVER_CPUS", "0-1"));
    if (!srv.up()) {
        throw std::runtime_error("kelvor did not come up:\n" + srv.proc->err());
    }
    nbde2e::Nbd main_client(srv.port);
    auto data = nbde2e::pattern(1 << 20, 5);
    for (uint64_t i = 0; i < 16; i++) {
        if (!main_client.pwrite(data, i << 20)) throw std::runtime_error("write failed");
    }
    nbde2e::stamp_receives(nbd_aio_get_fd(main_client.h));
    const int sport = e2e::free_tcp_port();
    // The snapshot comes after the writes, so the batched queries hash the pattern just written.
    if (nbde2e::control_cmd(srv.dir + "/control.sock", "snap s " + std::to_string(sport)) != "OK") {
        throw std::runtime_error("no snapshot port:\n" + srv.proc->err());
    }
    result r;
    // The snapshot port is already open here, so the two phases differ by the batching clients
    // alone.
    r.quiet = reads(main_client, n, data, [] { return std::vector<int64_t>(); });

    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    // Sized once, as atomics cannot be moved. Each client writes its own element only: the counts
    // are polled while it runs, the stamps are read after it is joined.
    std::vector<std::atomic<long>> answered(static_cast<size_t>(batchers));
    std::vector<std::vector<int64_t>> stamps(static_cast<size_t>(batchers));
    std::vector<std::thread> threads;
    for (int b = 0; b < batchers; b++) {
        // b is copied because the loop goes on changing it. The rest are references to locals of
        // measure, so the threads must be joined before measure is left.
        threads.emplace_back([&, b] {
            nbde2e::RawClient c(sport);
            if (!c.ok() || c.greeting().size() != 152) {
                fprintf(stderr, "batching client %d not greeted\n", b);
                failed = stop = true;
                return;
            }
            nbde2e::stamp_receives(c.fd());
            // Both counters double as handles: sent is the next request's, got the next answer's.
            // Their difference is the number in flight, so depth requests go out at first and then
            // one for each answer.
            uint64_t sent = 0, got = 0;
            while (!stop) {
                for (; sent < got + depth; sent++) {
                    // Successive batches are adjacent and wrap at 16 MiB: with 4096 blocks,
                    // request 63 starts at block 4032 and request 64 at block 0 again.
                    uint32_t blk = uint32_t(sent * 64 % blocks);
                    peer::send_request(c, peer::CMD_QHASHB, sent, uint64_t(blk) * bs,
                                       peer::query(blk, bs, 64));
                }
                // The stamp has to be looked at before the answer is read off the socket.
                int64_t at = nbde2e::peek_stamp(c.fd());
                uint64_t handle = 0;
                auto a = peer::read_hash_answer(c, 64, &handle);
                // Answers must come in request order, carry a stamp and have all 64 bits of blkmap
                // set, as many as the blocks queried.
                if (at <= 0 || !a.ok || a.reply_error != 0 || handle != got || a.blkmap != ~0ull) {
                    fprintf(stderr, "batching client %d: bad answer %llu\n", b,
                            (unsigned long long)got);
                    failed = stop = true;
                    return;
                }
                stamps[size_t(b)].push_back(at);
                answered[size_t(b)] = long(++got);
            }
        });
    }
    // Joins before it looks at failed, so a client that fails on its last answer is still noticed.
    // Clearing the list makes a later join loop do nothing.
    auto stopped = [&] {
        stop = true;
        for (auto &t : threads) t.join();
        threads.clear();
        if (failed) throw std::runtime_error("a batching client failed");
    };
    // Loaded reads begin once each client has had twice its depth answered (32 by default), so
    // that every queue is full and turning over.
    while (!std::all_of(answered.begin(), answered.end(),
                        [&](const std::atomic<long> &a) { return a >= 2 * long(depth); })) {
        // A failed client adds no more answers, so without this check the wait would not end;
        // stopped() throws here.
        if (failed) stopped();
        usleep(1000);
    }
    // The stamps are read once the batching clients have stopped.
    try {
        // reads asks for the stamps after its last read, so the load lasts through the whole phase
        // and ends there.
        r.loaded = reads(main_client, n, data, [&] {
            stopped();
            std::vector<int64_t> all;
            for (auto &s : stamps) all.insert(all.end(), s.begin(), s.end());
            return all;
        });
    }
    catch (...) {
        // If a read failed, the clients are still running, and destroying a joinable std::thread
        // would end the program. If stopped() threw, the list is already empty.
        stop = true;
        for (auto &t : threads) t.join();
        throw;
    }
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    std::string base = argc > 1 ? argv[1] : "/var/tmp";
    // The order matters: the ratio taken after each repetition divides index 1 by index 0.
    std::vector<std::pair<std::string, std::string>> targets = {
        {"slices", env_or("KELVOR", KELVOR_BIN)}};
    if (!env_or("KELVOR_WHOLE", "").empty()) {
        targets.emplace_back("whole batches", env_or("KELVOR_WHOLE", ""));
    }
    const int reps = atoi(env_or("REPS", "3").c_str());
    // Done before any client thread exists, so that they inherit the set; kelvor is moved to its
    // own cores by taskset.
    bench::pin(bench::cpus(env_or("CLIENT_CPUS", "2-3")));
    printf("4 KiB reads on the main port, %s a phase, quiet and beside %s clients each keeping %s "
           "batched hash queries of 64 blocks of %s bytes in flight on a snapshot port\nkelvor on "
           "cpus %s, the clients on %s, %d repetitions, the targets' order rotated\n\n",
           env_or("READS", "500").c_str(), env_or("BATCHERS", "4").c_str(),
           env_or("DEPTH", "16").c_str(), env_or("BLOCKSIZE", "4096").c_str(),
           env_or("SERVER_CPUS", "0-1").c_str(), env_or("CLIENT_CPUS", "2-3").c_str(), reps);
    const size_t nt = targets.size();
    std::vector<std::vector<result>> res(nt);
    std::vector<double> whole_over_slices;
    for (int r = 0; r < reps; r++) {
        std::vector<result> rep(nt);
        for (size_t k = 0; k < nt; k++) {
            // With two targets, repetition 0 runs 0 then 1 and repetition 1 runs 1 then 0, so a
            // drift of the host does not fall on the same target each time. Results are stored by
            // target, not by turn.
            const size_t t = (size_t(r) + k) % nt;
            try {
                rep[t] = measure(targets[t].second, base);
            }
            catch (const std::exception &e) {
                fprintf(stderr, "%s: %s\n", targets[t].first.c_str(), e.what());
                return 1;
            }
            const result &x = rep[t];
            printf("rep %d %-14s quiet %.3f / %.3f ms, loaded %.3f / %.3f ms (median / p99), "
                   "%.2f answers a read, %.0f batches/s\n",
                   r + 1, targets[t].first.c_str(), x.quiet.median_ms, x.quiet.p99_ms,
                   x.loaded.median_ms, x.loaded.p99_ms, x.loaded.answers_per_read,
                   x.loaded.batches_per_s);
            fflush(stdout);
        }
        for (size_t t = 0; t < nt; t++) res[t].push_back(rep[t]);
        if (nt == 2) {
            // The ratio pairs two runs of the same repetition, close in time: 6.0 ms over 1.5 ms
            // gives 4.0. The summary takes the median of these ratios, not the ratio of the
            // medians.
            whole_over_slices.push_back(rep[1].loaded.median_ms / rep[0].loaded.median_ms);
        }
    }
    printf("\n| target | quiet median ms | quiet p99 ms | loaded median ms | loaded p99 ms | "
           "loaded / quiet median | batch answers a read waited for | batches/s |\n"
           "|---|---:|---:|---:|---:|---:|---:|---:|\n");
    for (size_t t = 0; t < nt; t++) {
        std::vector<double> qm, qp, lm, lp, ratio, apr, bps;
        for (const result &x : res[t]) {
            qm.push_back(x.quiet.median_ms);
            qp.push_back(x.quiet.p99_ms);
            lm.push_back(x.loaded.median_ms);
            lp.push_back(x.loaded.p99_ms);
            ratio.push_back(x.loaded.median_ms / x.quiet.median_ms);
            apr.push_back(x.loaded.answers_per_read);
            bps.push_back(x.loaded.batches_per_s);
        }
        // one has a single conversion for the median, two has a pair for the range: 0.2, 0.3 and
        // 0.4 with "%.3f" and "%.3f-%.3f" give "0.300 (0.200-0.400)".
        auto cell = [](const std::vector<double> &v, const char *one, const char *two) {
            char b[96];
            snprintf(b, sizeof(b), one, median(v));
            return std::string(b) + " (" + range(v, two) + ")";
        };
        printf("| %s | %s | %s | %s | %s | %s | %s | %s |\n", targets[t].first.c_str(),
               cell(qm, "%.3f", "%.3f-%.3f").c_str(), cell(qp, "%.3f", "%.3f-%.3f").c_str(),
               cell(lm, "%.3f", "%.3f-%.3f").c_str(), cell(lp, "%.3f", "%.3f-%.3f").c_str(),
               cell(ratio, "%.1f", "%.1f-%.1f").c_str(), cell(apr, "%.2f", "%.2f-%.2f").c_str(),
               cell(bps, "%.0f", "%.0f-%.0f").c_str());
    }
    if (!whole_over_slices.empty()) {
        printf("\nloaded median, whole batches over slices: %.1f (%s)\n", median(whole_over_slices),
               range(whole_over_slices, "%.1f-%.1f").c_str());
    }
    return 0;
}
