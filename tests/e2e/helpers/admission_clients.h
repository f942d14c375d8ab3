// Clients of the memory admission's end-to-end tests and benchmarks: one that holds a large
// request and moves it at a set rate, and a libnbd client that keeps small requests in
// flight and times each answer; and the page faults of one of the worker's threads. Header
// only, over nbd_e2e.h.
#ifndef KELVOR_E2E_ADMISSION_CLIENTS_H
#define KELVOR_E2E_ADMISSION_CLIENTS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nbd_e2e.h"

namespace nbde2e {

// Just above the least rate the worker asks of a client that holds memory while others
// wait: such a client is never closed.
constexpr size_t HOLDER_RATE = 300 * 1024;
// How often a holder moves what its rate allows: dozens of holders sharing two cores with the
// worker would take most of them with many small sends (a loopback send does the receiver's
// side too), and leave the worker too little to serve anyone.
constexpr auto HOLDER_STEP = std::chrono::milliseconds(50);

// A client that holds one large request and moves it at `rate` bytes a second, on a thread of
// its own once started: it takes its READ's reply, or sends its WRITE's payload and then takes
// the reply. The rate may be raised meanwhile.
struct SlowHolder {
    RawClient c;
    const bool writes;
    const uint32_t len;
    std::atomic<size_t> rate{HOLDER_RATE};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};  // the connection ended first
    std::atomic<bool> done{false};   // the reply came, whole
    std::thread mover;

    SlowHolder(int port, bool w, uint32_t l) : c(port, 16384), writes(w), len(l) {}
    ~SlowHolder()
    {
        stop = true;
        if (mover.joinable()) {
            mover.join();
        }
    }
    SlowHolder(const SlowHolder &) = delete;
    SlowHolder &operator=(const SlowHolder &) = delete;

    bool send_request(uint64_t handle)
    {
        return c.greeting().size() == 152 &&
               c.send_all(header(writes ? CMD_WRITE : CMD_READ, handle, 0, len));
    }
    void start()
    {
        mover = std::thread([this] {
            const auto t0 = Clock::now();
            size_t to_send = writes ? len : 0;
            size_t to_take = writes ? 16 : 16 + size_t(len);  // the reply, and a READ's data
            double paced = 0;  // bytes moved at the rate: a READ's reply, a WRITE's payload
            std::vector<uint8_t> buf(65536, 0x3c);
            while (!stop && to_take > 0) {
                const double allowed =
                    double(rate) * std::chrono::duration<double>(Clock::now() - t0).count() - paced;
                const bool sending = to_send > 0;
                size_t want = std::min(buf.size(), sending ? to_send : to_take);
                if (sending || !writes) {
                    want = allowed < 1 ? 0 : std::min(want, size_t(std::min(allowed, 1e9)));
                }
                ssize_t n = 0;
                if (want > 0) {
                    n = sending ? send(c.fd(), buf.data(), want, MSG_DONTWAIT | MSG_NOSIGNAL)
                                : recv(c.fd(), buf.data(), want, MSG_DONTWAIT);
                    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        ended = true;
                        return;
                    }
                }
                if (n <= 0) {
                    std::this_thread::sleep_for(HOLDER_STEP);
                    continue;
                }
                if (sending || !writes) {
                    paced += double(n);
                }
                (sending ? to_send : to_take) -= size_t(n);
            }
            done = to_take == 0;
        });
    }
};

// The lengths of holders' requests that fill a worker's bound: under a memory_limit of 64 MiB
// (limit_mib > 0) 32, 16 and 16 MiB; under the 1 GiB ceiling (limit_mib 0) 31 of 32 MiB and 3
// of 16 MiB, half of the room past it.
inline std::vector<uint32_t> holder_lengths(long limit_mib)
{
    std::vector<uint32_t> lens = {32u << 20, 16u << 20, 16u << 20};
    if (limit_mib == 0) {
        lens.assign(31, 32u << 20);
        lens.insert(lens.end(), 3, 16u << 20);
    }
    return lens;
}

// Fills the bound of the worker at port with holders of READs or WRITEs (holder_lengths),
// each admitted (mem_used, the worker's figure, grown by its request) before the next comes.
// They start moving together once all of them hold their memory: on a slow machine the first
// ones would otherwise be done before the last came in. Empty on success, else why not.
inline std::string fill_with_holders(int port, long limit_mib, bool writes,
                                     const std::function<long()> &mem_used,
                                     std::vector<std::unique_ptr<SlowHolder>> &holders,
                                     std::chrono::milliseconds deadline)
{
    long used = mem_used();
    for (uint32_t len : holder_lengths(limit_mib)) {
        holders.push_back(std::make_unique<SlowHolder>(port, writes, len));
        if (!holders.back()->send_request(holders.size())) {
            return "holder " + std::to_string(holders.size()) + " was not served";
        }
        long now = used;
        if (!wait_until([&] { return (now = mem_used()) >= used + long(len); }, deadline)) {
            return "the request of holder " + std::to_string(holders.size()) + " (" +
                   std::to_string(len) + " bytes) was not admitted: mem_used " +
                   std::to_string(now) + ", " + std::to_string(used) + " before it";
        }
        used = now;
    }
    for (auto &h : holders) {
        h->start();
    }
    return "";
}

// What keep_in_flight saw: the answers' latencies in ms, in the order they came, and why it
// stopped early (empty: it did not).
struct InFlightRun {
    std::vector<double> ms;
    std::string fault;
    int unanswered = 0;  // requests in flight when it stopped early

    double longest() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Up to `count` requests of 4 KiB from a libnbd client with `depth` of them in flight, WRITEs
// and READs in turn over the first 16 MiB, each sent as soon as one is answered, until `stop`
// (when given) is set. It stops early at a failed request or at one not answered within
// `bound`.
inline InFlightRun keep_in_flight(struct nbd_handle *h, int depth, int count,
                                  std::chrono::milliseconds bound,
                                  const std::atomic<bool> *stop = nullptr)
{
    struct slot {
        int64_t cookie = -1;
        Clock::time_point t0;
        std::vector<uint8_t> buf = std::vector<uint8_t>(4096);
    };
    std::vector<slot> slots{size_t(depth)};
    InFlightRun run;
    int issued = 0;
    auto issue = [&](slot &s) {
        const uint64_t off = uint64_t(issued * 37 % 4096) * 4096;
        if (issued % 2 == 0) {
            s.buf = pattern(4096, uint8_t(issued));
            s.cookie = nbd_aio_pwrite(h, s.buf.data(), 4096, off, NBD_NULL_COMPLETION, 0);
        }
        else {
            s.cookie = nbd_aio_pread(h, s.buf.data(), 4096, off, NBD_NULL_COMPLETION, 0);
        }
        s.t0 = Clock::now();
        issued++;
        if (s.cookie < 0) {
            run.fault = std::string("libnbd refused a request: ") + nbd_get_error();
        }
        return s.cookie >= 0;
    };
    auto in_flight = [&] {
        return int(std::count_if(slots.begin(), slots.end(), [](const slot &s) { return s.cookie >= 0; }));
    };
    for (slot &s : slots) {
        if (issued < count && !issue(s)) {
            return run;
        }
    }
    while (in_flight() > 0) {
        if (nbd_poll(h, 100) < 0) {
            run.fault = std::string("libnbd: ") + nbd_get_error();
            run.unanswered = in_flight();
            return run;
        }
        for (slot &s : slots) {
            if (s.cookie < 0) {
                continue;
            }
            const int done = nbd_aio_command_completed(h, uint64_t(s.cookie));
            if (done == 0) {
                if (Clock::now() - s.t0 > bound) {
                    run.fault = "request " + std::to_string(run.ms.size()) + " of " +
                                std::to_string(depth) + " in flight not answered within " +
                                std::to_string(bound.count()) + " ms";
                    run.unanswered = in_flight();
                    return run;
                }
                continue;
            }
            if (done < 0) {
                run.fault = std::string("request failed: ") + nbd_get_error();
                run.unanswered = in_flight();
                return run;
            }
            run.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s.t0).count());
            s.cookie = -1;
            if (issued < count && (stop == nullptr || !*stop) && !issue(s)) {
                run.unanswered = in_flight();
                return run;
            }
        }
    }
    return run;
}

// The page faults a thread of a process has taken, the kernel's on its behalf included (as
// those of an O_DIRECT read into pages not there yet).
inline long thread_faults(pid_t pid, pid_t tid)
{
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string field = "0";
    for (int i = 0; i < 8 && rest >> field; i++) {
    }
    return std::stol(field);
}

} // namespace nbde2e

#endif
