// A model of disk images under overlapping writes: every 512-byte sector a test writes says
// who wrote it (a tag) and where it belongs, so an image read back can be checked against the
// set of writes that may have landed on each sector, whatever order they completed in.
#ifndef KELVOR_TESTS_SECTOR_MODEL_H
#define KELVOR_TESTS_SECTOR_MODEL_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sector_model {

constexpr uint64_t SECTOR = 512;

inline void fill_pattern(uint8_t *p, uint64_t first_sector, uint64_t nsect, uint32_t tag)
{
    for (uint64_t s = 0; s < nsect; s++) {
        uint64_t word = ((uint64_t)tag << 32) | (first_sector + s);
        for (uint64_t w = 0; w < SECTOR / 8; w++) {
            memcpy(p + s * SECTOR + w * 8, &word, 8);
        }
    }
}

// The tag of a sector that holds a whole pattern sector of its place, else 0.
inline uint32_t sector_tag(const uint8_t *sector, uint64_t abs_sector)
{
    std::vector<uint8_t> want(SECTOR);
    uint64_t word;
    memcpy(&word, sector, 8);
    uint32_t tag = (uint32_t)(word >> 32);
    fill_pattern(want.data(), abs_sector, 1, tag);
    return memcmp(want.data(), sector, SECTOR) == 0 ? tag : 0;
}

// The seed of a randomised snapshot test: KELVOR_SNAPSHOT_SEED when set (to replay a
// failure the trace names), else the test's own.
inline unsigned long seed_from_env(unsigned long own)
{
    const char *e = getenv("KELVOR_SNAPSHOT_SEED");
    return e != nullptr ? strtoul(e, nullptr, 10) : own;
}

// writers[s]: the tags of the writes of sector s since the model was last adopted.
using writer_sets = std::vector<std::set<uint32_t>>;

// Sectors with writers hold the data of one of them; all others are unchanged. The model then
// takes what was read back.
inline void check_and_adopt(const std::string &what, std::vector<uint8_t> &model,
                            const std::vector<uint8_t> &got, const writer_sets &writers)
{
    ASSERT_EQ(got.size(), model.size()) << what;
    for (uint64_t s = 0; s < model.size() / SECTOR; s++) {
        const uint8_t *g = got.data() + s * SECTOR;
        if (writers[s].empty()) {
            ASSERT_EQ(memcmp(g, model.data() + s * SECTOR, SECTOR), 0)
                << what << ": sector " << s << " changed without a write";
        } else {
            uint32_t tag = sector_tag(g, s);
            ASSERT_TRUE(writers[s].count(tag)) << what << ": sector " << s << " holds tag " << tag;
        }
    }
    model = got;
}

// One request of a burst against the main disk and its snapshots, all sent before any is
// answered.
struct burst_op {
    int target;  // -1: the main port, else a snapshot
    bool write;
    uint64_t sector, nsect;
    uint32_t tag;
    std::vector<uint8_t> buf;
    int64_t cookie = 0;
};

struct burst {
    std::vector<burst_op> ops;
    writer_sets main_writers;               // of the main disk's sectors
    std::vector<writer_sets> snap_writers;  // of each snapshot's sectors
};

// Where a random burst aims on a disk of nblocks blocks of spb sectors: two requests in three
// start in a hot block, two in five start inside a block, one in three is 1 to 3 blocks' worth
// of sectors long, the others are 1 to max_blocks whole blocks.
struct burst_shape {
    uint64_t nblocks, spb;
    std::vector<uint64_t> hot;
    uint64_t max_blocks;
};

// n random requests, tagged from `tag` on: six in ten main writes, the rest to a random one of
// nsnaps (at least one) snapshots, half of them writes. A snapshot read that overlaps a write
// of that snapshot in the same burst has no defined result and is left out.
inline burst random_burst(const std::function<uint64_t(uint64_t)> &pick, uint64_t n,
                          const burst_shape &shape, size_t nsnaps, uint32_t &tag)
{
    const uint64_t spb = shape.spb, nsect = shape.nblocks * spb;
    burst b{{}, writer_sets(nsect), std::vector<writer_sets>(nsnaps, writer_sets(nsect))};
    for (; n > 0; n--) {
        burst_op o;
        uint64_t r = pick(10);
        o.target = r < 6 ? -1 : (int)pick(nsnaps);
        o.write = r < 8;
        uint64_t blk = pick(3) != 0 ? shape.hot[pick(shape.hot.size())] : pick(shape.nblocks);
        o.sector = blk * spb + (pick(5) < 2 ? pick(spb) : 0);
        o.nsect = pick(3) == 0 ? 1 + pick(3 * spb) : spb * (1 + pick(shape.max_blocks));
        o.nsect = std::min(o.nsect, nsect - o.sector);
        o.tag = tag++;
        b.ops.push_back(std::move(o));
    }
    for (auto &o : b.ops) {
        for (uint64_t s = o.sector; s < o.sector + o.nsect && o.write; s++) {
            (o.target < 0 ? b.main_writers : b.snap_writers[o.target])[s].insert(o.tag);
        }
    }
    std::erase_if(b.ops, [&](const burst_op &o) {
        for (uint64_t s = o.sector; s < o.sector + o.nsect && !o.write; s++) {
            if (!b.snap_writers[o.target][s].empty()) {
                return true;
            }
        }
        return false;
    });
    return b;
}

// A snapshot read of a burst returns the snapshot's image of its moment.
inline void check_snapshot_read(const burst_op &o, const std::string &name,
                                const std::vector<uint8_t> &image)
{
    ASSERT_EQ(memcmp(o.buf.data(), image.data() + o.sector * SECTOR, o.buf.size()), 0)
        << "snapshot " << name << " read at sector " << o.sector
        << " returned data newer than its moment";
}

} // namespace sector_model

#endif
