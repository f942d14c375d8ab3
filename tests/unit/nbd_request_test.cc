// The request engine: what it tells the read side for each kind of request, the error field
// of failed requests, aligned data buffers, and the throttling timer's interval.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "nbd_frames.h"
#include "nbd_internal.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "session_pair.h"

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

using nbd_frames::reply;
using nbd_frames::request;

// For each request header the engine says what the read side does next, and never changes
// the read state itself: the session's read side alone does.
TEST(NbdRequestEngine, SaysWhatTheReadSideDoesNext)
{
    constexpr guint64 BS = 4096;
    cfg_testlib::log_capture logs;
    session_pair::one_session h("kelvor-engine", 64 * BS, BS);
    ASSERT_NE(h.storage, nullptr);
    h.open_session();
    ASSERT_TRUE(h.pump([&] { return h.received.size() == NBD_GREETING_SIZE; }));
    const struct {
        const char *name;
        guint32 type;
        guint32 len;
        nbd_next_step step;
        gsize payload;        // bytes the record given back expects; 0: none given back
        bool queued;          // the record waits in the reply queue from its header on
        std::string answer;   // what the client then gets (after the record is dealt with)
    } cases[] = {
        {"READ", NBD_CMD_READ, 512, NBD_NEXT_HEADER, 0, true,
         reply(1, 0) + std::string(512, '\0')},
        {"WRITE", NBD_CMD_WRITE, 1024, NBD_NEXT_PAYLOAD, 1024, true, ""},
        {"hash query", NBD_CMD_QHASH, 0, NBD_NEXT_PAYLOAD, NBD_QHASH_REQUEST_SIZE, false, ""},
        {"batched hash query", NBD_CMD_QHASHB, 0, NBD_NEXT_PAYLOAD, NBD_QHASH_REQUEST_SIZE,
         false, ""},
        {"server command", NBD_CMD_SRVCMD, 0, NBD_NEXT_PAYLOAD, NBD_SERVER_CMD_SIZE, false, ""},
        {"FLUSH", NBD_CMD_FLUSH, 0, NBD_NEXT_HEADER, 0, false, reply(1, 0)},
        {"TRIM", NBD_CMD_TRIM, 512, NBD_NEXT_HEADER, 0, false, ""},
        {"DISC", NBD_CMD_DISC, 0, NBD_NEXT_DISCONNECT, 0, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const gsize start = h.received.size();
        const nbd_state_t read_state = h.session->read_state;
        const std::string wire = request(c.type, 1, BS, c.len);
        nbd_request req;
        nbd_request_decode(reinterpret_cast<const guint8 *>(wire.data()), &req);
        struct nbd_reply_queue *payload = nullptr;
        GError *err = nullptr;
        EXPECT_EQ(nbd_process_received_request(h.session, &req, &payload, &err), c.step);
        EXPECT_EQ(err, nullptr);
        EXPECT_EQ(h.session->read_state, read_state);
        EXPECT_EQ(h.session->cur_write_reply, nullptr);
        EXPECT_EQ(!TAILQ_EMPTY(&h.session->replies), c.queued);
        if (c.payload == 0) {
            EXPECT_EQ(payload, nullptr);
        }
        else {
            ASSERT_NE(payload, nullptr);
            EXPECT_EQ(payload->sockin_buf.remain, c.payload);
            EXPECT_EQ(payload->sockin_buf.pos, payload->sockin_buf.start);
            nbd_free_reply_element(payload);
        }
        // The read pass ends: its batch goes to the kernel.
        nbd_view_batch_close(&h.session->view, __LINE__);
        ASSERT_TRUE(h.pump([&] {
            return h.received.size() - start >= c.answer.size() &&
                   h.session->aio_requests_pending == 0 && TAILQ_EMPTY(&h.session->replies);
        }));
        EXPECT_TRUE(h.received.substr(start) == c.answer);
        EXPECT_EQ(h.ctx.memory_used.bytes, 0);
    }
    EXPECT_TRUE(h.session_alive()) << "the read side alone acts on a DISC";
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
