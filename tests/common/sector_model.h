// A model of disk images under overlapping writes: every 512-byte sector a test writes says
// who wrote it (a tag) and where it belongs, so an image read back can be checked against the
// set of writes that may have landed on each sector, whatever order they completed in.
#ifndef KELVOR_TESTS_SECTOR_MODEL_H
#define KELVOR_TESTS_SECTOR_MODEL_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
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

} // namespace sector_model

#endif
