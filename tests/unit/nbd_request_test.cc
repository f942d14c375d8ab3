// Request engine helpers: aligned data buffers, and the throttling timer's interval.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "nbd_internal.h"
#include "nbd_storage.h"

namespace {

TEST(NbdRequestHelpers, DataBuffersAreAlignedAndRecycled)
{
    for (gsize len : {gsize(512), gsize(4096), gsize(8192 + 512), gsize(1 << 20),
                      gsize(NBD_MAX_REQUEST_LEN)}) {
        guint8 *a = nbd_alloc_data_buf(len);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 512, 0u);
        memset(a, 0xa5, len);  // the whole length is usable
        nbd_free_data_buf(a, len);
        guint8 *b = nbd_alloc_data_buf(len);
        EXPECT_EQ(a, b) << len;
        nbd_free_data_buf(b, len);
    }
}

TEST(NbdThrottling, TimerIntervalIsPositiveForEveryFreeCount)
{
    const struct {
        gint free_slots;
        glong us;
    } cases[] = {{0, 45}, {5, 62}, {10, 83}, {20, 500}, {21, 500}, {22, 500}, {-3, 45}};
    for (const auto &c : cases) {
        EXPECT_EQ(nbd_throttling_interval_us(c.free_slots), c.us) << c.free_slots;
    }
    // Free counts where the divisor of the poll formula would be zero or negative.
    for (gint f = 0; f <= (gint)KELVOR_AIO_MAX_REQUESTS; f++) {
        EXPECT_GT(nbd_throttling_interval_us(f), 0) << f;
    }
}

} // namespace
