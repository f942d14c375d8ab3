// Request engine helpers: aligned data buffers, the error field of failed requests, and the
// throttling timer's interval.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "nbd_internal.h"
#include "nbd_snapshot.h"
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

// What a failed request puts on the wire, chosen in one place: the storage's errno for
// READ, WRITE and FLUSH as it is, EIO where there is none (a failure must never read as
// success) and for a snapshot's own fault, 1 for every failed query or command. The magic
// and the client's handle stay as they were.
TEST(NbdRequestErrors, FailedRequestsCarryTheirErrorOnTheWire)
{
    const struct {
        const char *why;
        nbd_req_type_t kind;
        gint result;
        guint32 wire;
        bool snap_fault;
    } cases[] = {
        {"a read's errno as it is", NBD_REQ_TYPE_READ, -EIO, EIO, false},
        {"a write's errno as it is", NBD_REQ_TYPE_WRITE, -ENOSPC, ENOSPC, false},
        {"a flush's errno as it is", NBD_REQ_TYPE_FLUSH, -EROFS, EROFS, false},
        {"a storage result of 0 carries no errno", NBD_REQ_TYPE_READ, 0, EIO, false},
        {"a refused write", NBD_REQ_TYPE_WRITE, 0, EIO, false},
        {"a snapshot's own files failed a read", NBD_REQ_TYPE_READ, NBD_SNAPSHOT_FAULT, EIO, true},
        {"a snapshot's own files failed a flush", NBD_REQ_TYPE_FLUSH, NBD_SNAPSHOT_FAULT, EIO,
         true},
        {"a failed hash query", NBD_REQ_TYPE_QHASH, -EIO, 1, false},
        {"a failed batched hash query", NBD_REQ_TYPE_QHASHB, 0, 1, false},
        {"a malformed command, whatever the storage said", NBD_REQ_TYPE_SERVER_CMD,
         NBD_SNAPSHOT_FAULT, 1, false},
    };
    const guint64 handle = 0x0102030405060708ULL;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        struct nbd_reply_queue rec = {};
        rec.req_type = c.kind;
        nbd_reply rep = {NBD_REPLY_MAGIC, 0, handle};
        nbd_reply_encode(&rep, rec.rep);
        nbd_reply_fail(&rec, c.result);
        nbd_reply_decode(rec.rep, &rep);
        EXPECT_EQ(rep.error, c.wire);
        EXPECT_EQ(nbd_reply_error(&rec), c.wire);
        EXPECT_EQ(rep.magic, NBD_REPLY_MAGIC);
        EXPECT_EQ(rep.handle, handle);
        EXPECT_EQ(rec.snap_fault != FALSE, c.snap_fault);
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
