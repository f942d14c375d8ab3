// Blocks that say who wrote them and where they belong (every sector a pattern of a tag and
// its place, sector_model.h), read back and checked against the tags that may be there, and
// two libnbd clients that write the same blocks in rounds started together. Header only.
#ifndef KELVOR_E2E_TAGGED_BLOCKS_H
#define KELVOR_E2E_TAGGED_BLOCKS_H

#include <libnbd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "sector_model.h"

namespace nbde2e {

constexpr uint64_t BS = 4096;
constexpr uint64_t SPB = BS / 512;

// n blocks from block first, each sector holding the pattern of tag at its place.
inline std::vector<uint8_t> tagged(uint64_t first, uint64_t n, uint32_t tag)
{
    std::vector<uint8_t> b(n * BS);
    sector_model::fill_pattern(b.data(), first * SPB, n * SPB, tag);
    return b;
}

// Blocks [first, first + n) read back, with the number of blocks whose sectors do not all
// hold one of the tags.
inline uint64_t blocks_without(struct nbd_handle *h, uint64_t first, uint64_t n,
                               const std::vector<uint32_t> &tags)
{
    constexpr uint64_t CHUNK = 256;
    uint64_t bad = 0;
    std::vector<uint8_t> b(CHUNK * BS);
    for (uint64_t at = first; at < first + n; at += CHUNK) {
        uint64_t k = std::min(CHUNK, first + n - at);
        if (nbd_pread(h, b.data(), k * BS, at * BS, 0) != 0) {
            ADD_FAILURE() << "read of block " << at << ": " << nbd_get_error();
            return n;
        }
        for (uint64_t i = 0; i < k; i++) {
            for (uint64_t s = 0; s < SPB; s++) {
                const uint32_t t = sector_model::sector_tag(b.data() + (i * SPB + s) * 512,
                                                            (at + i) * SPB + s);
                if (std::find(tags.begin(), tags.end(), t) == tags.end()) {
                    bad++;
                    break;
                }
            }
        }
    }
    return bad;
}

// Two clients that write in rounds: a client starts a round only once the other, while it is
// there, has finished the round before, so that both write the same blocks at the same time
// whenever both are served at once.
struct Lockstep {
    std::mutex m;
    std::condition_variable cv;
    int done[2] = {0, 0};
    bool active[2] = {false, false};

    void set_active(int who, bool on)
    {
        std::lock_guard<std::mutex> l(m);
        active[who] = on;
        cv.notify_all();
    }
    void before(int who, int round)
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait_for(l, std::chrono::seconds(60),
                    [&] { return !active[1 - who] || done[1 - who] >= round; });
    }
    void after(int who, int round)
    {
        std::lock_guard<std::mutex> l(m);
        done[who] = round + 1;
        cv.notify_all();
    }
};

// Writes blocks [0, rounds * per_round) once with tag, per_round requests in flight at a time,
// starting no round after until, then flushes; failures are counted. The rounds written.
inline int write_rounds(struct nbd_handle *h, int who, Lockstep &step, int rounds, int per_round,
                        uint32_t tag, std::atomic<int> &failed,
                        std::chrono::steady_clock::time_point until =
                            std::chrono::steady_clock::time_point::max())
{
    int r = 0;
    for (; r < rounds && std::chrono::steady_clock::now() < until; r++) {
        step.before(who, r);
        std::vector<std::vector<uint8_t>> bufs;
        bufs.reserve(per_round);
        std::vector<int64_t> cookies;
        for (int i = 0; i < per_round; i++) {
            uint64_t blk = uint64_t(r) * per_round + i;
            bufs.push_back(tagged(blk, 1, tag));
            cookies.push_back(nbd_aio_pwrite(h, bufs.back().data(), BS, blk * BS,
                                             NBD_NULL_COMPLETION, 0));
        }
        while (nbd_aio_in_flight(h) > 0) {
            if (nbd_poll(h, 60000) <= 0) {
                break;
            }
        }
        for (int64_t c : cookies) {
            failed += c < 0 || nbd_aio_command_completed(h, c) != 1;
        }
        step.after(who, r);
    }
    failed += nbd_flush(h, 0) != 0;
    return r;
}

} // namespace nbde2e

#endif
