// NBD wire records: greeting bytes, header validation and the byte layout of every record.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "nbd_proto.h"

namespace {

using Bytes = std::vector<guint8>;

// Copies the bytes into a vector so that EXPECT_EQ compares contents, not pointers, and prints
// both sides on a mismatch.
Bytes bytes_of(const guint8 *p, gsize n) { return Bytes(p, p + n); }

// An empty range counts as zero. Callers pass lengths such as 124 - text.size(), which is
// unsigned: a text above 124 bytes would wrap to a huge n and read past the buffer.
bool all_zero(const guint8 *p, gsize n)
{
    for (gsize i = 0; i < n; i++) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

/* Greeting */

TEST(NbdGreeting, FixedPartForDiskSizes)
{
    struct Case {
        guint64 size;
        Bytes size_bytes;
    };
    // The expected sizes are spelled out byte by byte, most significant first, so a host-order
    // write fails on a little-endian machine. 1 << 30 is 0x40000000, which puts 0x40 in the fifth
    // of the eight bytes.
    const std::vector<Case> cases = {
        {0, {0, 0, 0, 0, 0, 0, 0, 0}},
        {512, {0, 0, 0, 0, 0, 0, 0x02, 0x00}},
        {1ULL << 30, {0, 0, 0, 0, 0x40, 0, 0, 0}},
        {0x0123456789abcdefULL, {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}},
        {G_MAXUINT64, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        guint8 *buf = nullptr, *area = nullptr;
        gsize len = 0, avail = 0;
        nbd_start_negotiation(c.size, NBD_GREETING_FLAGS, &buf, &len, &area, &avail);
        // Fatal on a mismatch, because the checks below read up to offset 152: 8 + 8 bytes of
        // magic, 8 of size, 4 of flags and 124 of text area.
        ASSERT_EQ(len, 152u);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 8), "NBDMAGIC");
        EXPECT_EQ(bytes_of(buf + 8, 8), (Bytes{0x00, 0x00, 0x42, 0x02, 0x81, 0x86, 0x12, 0x53}));
        EXPECT_EQ(bytes_of(buf + 16, 8), c.size_bytes);
        EXPECT_EQ(bytes_of(buf + 24, 4), (Bytes{0, 0, 0, 4}));
        EXPECT_EQ(area, buf + 28);
        // One less than the 124 bytes of the area, so that a text of the greatest length still
        // leaves a zero behind it.
        EXPECT_EQ(avail, 123u);
        EXPECT_TRUE(all_zero(buf + 28, 124));
    }
}

// Two limits meet here: an overlong path line is cut, while a line that does not fit the area is
// dropped whole. After a path line cut to 89 bytes, 123 - 89 = 34 bytes remain, enough for the
// longest bsize line (6 + 20 digits + newline = 27) and its zero.
TEST(NbdGreeting, TextLines)
{
    struct Case {
        const char *name;
        std::string path;
        guint64 bsize;
        std::string text;
    };
    // The full line would take 5 + 100 + 1 = 106 bytes. Cut to 89 it keeps "path=" and 84
    // characters of the path and loses its newline, so "bsize=" follows directly on the same line.
    const std::string long_path = "/" + std::string(99, 'p');  // 100 characters
    const std::vector<Case> cases = {
        {"short path", "/data/vol1", 4096, "path=/data/vol1\nbsize=4096\n"},
        {"path line cut to 89 characters, no newline", long_path, 512,
         "path=" + long_path.substr(0, 84) + "bsize=512\n"},
        {"largest block size", "/d", G_MAXUINT64, "path=/d\nbsize=18446744073709551615\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gsize len = 0;
        guint8 buf[NBD_GREETING_SIZE];
        const guint8 *g = nbd_build_greeting(buf, 1ULL << 30, c.path.c_str(), c.bsize, &len);
        ASSERT_EQ(len, 152u);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(g + 28), c.text.size()), c.text);
        // The rest of the area must be zero, since nothing in the greeting tells the length of the
        // text.
        EXPECT_TRUE(all_zero(g + 28 + c.text.size(), 124 - c.text.size()));
        EXPECT_EQ(bytes_of(g + 16, 8), (Bytes{0, 0, 0, 0, 0x40, 0, 0, 0}));
    }
}

// The first text takes 89 + 11 = 100 bytes, the second 8 + 10 = 18. Unless the builder clears the
// area, bytes 18 to 99 would still show the old path and bsize line.
TEST(NbdGreeting, BuildingAgainLeavesNothingOfTheLastText)
{
    gsize len = 0;
    guint8 buf[NBD_GREETING_SIZE];
    nbd_build_greeting(buf, 4096, ("/" + std::string(120, 'x')).c_str(), 4096, &len);
    const guint8 *g = nbd_build_greeting(buf, 4096, "/a", 512, &len);
    const std::string text = "path=/a\nbsize=512\n";
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(g + 28), text.size()), text);
    EXPECT_TRUE(all_zero(g + 28 + text.size(), 124 - text.size()));
}

TEST(NbdGreeting, LinesThatDoNotFitAreLeftOut)
{
    // Larger than any size passed below, and zeroed, so that reading it as a C string finds an end
    // even right after the last line written.
    std::array<guint8, 64> area{};
    // The path line (5 + 40 + 1 bytes) does not fit into 40 bytes; bsize is still tried.
    nbd_greeting_add_lines(area.data(), 40, ("/" + std::string(39, 'q')).c_str(), 4096);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area.data())), "bsize=4096\n");

    // A line needs room for its terminating zero too: a 34-byte line fits 35 bytes, not 34.
    const char *path = "/abcdefghijklmnopqrstuvwxyz1";
    area.fill(0);
    // The path line and its zero use up the 35 bytes, so the 11-byte bsize line is left out; with
    // 34 bytes it is the other way round.
    nbd_greeting_add_lines(area.data(), 35, path, 4096);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area.data())), "path=" + std::string(path) + "\n");
    area.fill(0);
    nbd_greeting_add_lines(area.data(), 34, path, 4096);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(area.data())), "bsize=4096\n");

    area.fill(0);
    // The two lines take 8 + 11 = 19 bytes and would fit into 31, so the empty result comes from a
    // minimum on the area itself, not from the fit of a line.
    nbd_greeting_add_lines(area.data(), 31, "/a", 4096);  // area too small: no text at all
    EXPECT_TRUE(all_zero(area.data(), area.size()));
}

/* Request header */

Bytes request_wire(guint32 magic, guint32 type, guint64 from, guint32 len)
{
    // Record layout: magic at 0, type at 4, handle at 8, start at 16, length at 24, with the
    // numbers big-endian.
    Bytes w(NBD_REQUEST_SIZE);
    nbd_put_be32(&w[0], magic);
    nbd_put_be32(&w[4], type);
    // The handle gets distinct non-zero bytes, so a decoder reading a neighbouring field at a
    // wrong offset picks up visible garbage instead of zeros.
    for (int i = 0; i < 8; i++) {
        w[8 + i] = static_cast<guint8>(0xa0 + i);
    }
    nbd_put_be64(&w[16], from);
    nbd_put_be32(&w[24], len);
    return w;
}

// Magic is judged before type. For reads and writes the length must be a non-zero multiple of 512
// up to the maximum, the start a multiple of 512, and the end within the disk; the other commands
// pass whatever their range fields hold.
TEST(NbdRequest, HeaderValidation)
{
    constexpr guint64 MiB = 1024 * 1024;
    constexpr guint64 disk = 64 * MiB;
    constexpr guint32 M = NBD_REQUEST_MAGIC;
    struct Case {
        const char *name;
        guint32 magic, type;
        guint64 from;
        guint32 len;
        nbd_request_verdict want;
    };
    // The wrapping cases start at 2^64 - 512, which is sector aligned. Adding 512 gives 0 and
    // adding 1024 gives 512, both below the disk size, so a plain from + len <= disk test would
    // let them through. The range check has to hold without relying on that sum.
    const std::vector<Case> cases = {
        {"read 512", M, NBD_CMD_READ, 0, 512, NBD_REQUEST_VALID},
        {"read len 0", M, NBD_CMD_READ, 0, 0, NBD_REQUEST_BAD_RANGE},
        {"read len 511", M, NBD_CMD_READ, 0, 511, NBD_REQUEST_BAD_RANGE},
        {"read len 513", M, NBD_CMD_READ, 0, 513, NBD_REQUEST_BAD_RANGE},
        {"write len 0", M, NBD_CMD_WRITE, 0, 0, NBD_REQUEST_BAD_RANGE},
        {"write len 1000", M, NBD_CMD_WRITE, 4096, 1000, NBD_REQUEST_BAD_RANGE},
        {"read ending at the end", M, NBD_CMD_READ, disk - 4096, 4096, NBD_REQUEST_VALID},
        {"read ending one sector past", M, NBD_CMD_READ, disk - 4096, 4608, NBD_REQUEST_BAD_RANGE},
        {"write starting at the end", M, NBD_CMD_WRITE, disk, 512, NBD_REQUEST_BAD_RANGE},
        {"start far beyond", M, NBD_CMD_READ, 1ULL << 62, 512, NBD_REQUEST_BAD_RANGE},
        {"sum wraps to zero", M, NBD_CMD_READ, G_MAXUINT64 - 511, 512, NBD_REQUEST_BAD_RANGE},
        {"sum wraps to a small value", M, NBD_CMD_WRITE, G_MAXUINT64 - 511, 1024, NBD_REQUEST_BAD_RANGE},
        {"unaligned start", M, NBD_CMD_READ, 100, 512, NBD_REQUEST_BAD_RANGE},
        {"unaligned write start", M, NBD_CMD_WRITE, 4096 + 1, 4096, NBD_REQUEST_BAD_RANGE},
        {"start inside a block but sector aligned", M, NBD_CMD_WRITE, 4608, 8192, NBD_REQUEST_VALID},
        {"longest length", M, NBD_CMD_WRITE, 0, NBD_MAX_REQUEST_LEN, NBD_REQUEST_VALID},
        {"one sector over the longest", M, NBD_CMD_READ, 0, NBD_MAX_REQUEST_LEN + 512, NBD_REQUEST_BAD_RANGE},
        {"huge length", M, NBD_CMD_WRITE, 0, 0xfffffe00u, NBD_REQUEST_BAD_RANGE},
        {"bad magic", 0x25609514, NBD_CMD_READ, 0, 512, NBD_REQUEST_BAD_MAGIC},
        {"reply magic is no request", NBD_REPLY_MAGIC, NBD_CMD_READ, 0, 512, NBD_REQUEST_BAD_MAGIC},
        {"bad magic wins over bad type", 0, 99, 0, 0, NBD_REQUEST_BAD_MAGIC},
        {"type 8", M, 8, 0, 512, NBD_REQUEST_BAD_TYPE},
        {"type all ones", M, 0xffffffffu, 0, 512, NBD_REQUEST_BAD_TYPE},
        {"flush ignores its range", M, NBD_CMD_FLUSH, G_MAXUINT64, 7, NBD_REQUEST_VALID},
        {"disc ignores its range", M, NBD_CMD_DISC, G_MAXUINT64, 0, NBD_REQUEST_VALID},
        {"trim ignores its range", M, NBD_CMD_TRIM, disk * 2, 1, NBD_REQUEST_VALID},
        {"hash query with len 0", M, NBD_CMD_QHASH, 4096, 0, NBD_REQUEST_VALID},
        {"batched hash query", M, NBD_CMD_QHASHB, 0, 0, NBD_REQUEST_VALID},
        {"server command", M, NBD_CMD_SRVCMD, 0, 0, NBD_REQUEST_VALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes w = request_wire(c.magic, c.type, c.from, c.len);
        nbd_request req{};
        // Going through the decoder, not filling the struct directly, makes the verdict depend on
        // the wire offsets and byte order as well.
        nbd_request_decode(w.data(), &req);
        EXPECT_EQ(nbd_check_request(&req, disk, "[session test]"), c.want);
    }
}

TEST(NbdRequest, EmptyDiskAcceptsNoReadOrWrite)
{
    // The initialisers follow the member order magic, type, handle, from, len: a 512-byte read at
    // 0. Its end, 512, lies past a disk of size 0. The length stays set for the flush below, which
    // must ignore it.
    nbd_request req{NBD_REQUEST_MAGIC, NBD_CMD_READ, 0, 0, 512};
    EXPECT_EQ(nbd_check_request(&req, 0, nullptr), NBD_REQUEST_BAD_RANGE);
    req.type = NBD_CMD_FLUSH;
    EXPECT_EQ(nbd_check_request(&req, 0, nullptr), NBD_REQUEST_VALID);
}

TEST(NbdRequest, DecodeEncodeRoundTrip)
{
    // The start, 0x100001200, needs more than 32 bits, so a decoder that truncates it is caught.
    // The eight handle bytes all differ, which exposes any swap.
    const Bytes w = {0x25, 0x60, 0x95, 0x13, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8,
                     0, 0, 0, 1, 0, 0, 0x12, 0x00, 0x00, 0x01, 0x00, 0x00};
    nbd_request req{};
    nbd_request_decode(w.data(), &req);
    EXPECT_EQ(req.magic, NBD_REQUEST_MAGIC);
    EXPECT_EQ(req.type, (guint32)NBD_CMD_WRITE);
    EXPECT_EQ(req.from, 0x0000000100001200ULL);
    EXPECT_EQ(req.len, 65536u);

    Bytes back(NBD_REQUEST_SIZE);
    nbd_request_encode(&req, back.data());
    // Comparing the whole record also covers the handle, which has no check of its own above
    // because its numeric value depends on the host.
    EXPECT_EQ(back, w);

    // The reply carries the handle byte for byte, whatever the host's byte order.
    nbd_reply rep{NBD_REPLY_MAGIC, 5, req.handle};
    Bytes rw(NBD_REPLY_SIZE);
    nbd_reply_encode(&rep, rw.data());
    EXPECT_EQ(rw, (Bytes{0x67, 0x44, 0x66, 0x98, 0, 0, 0, 5, 1, 2, 3, 4, 5, 6, 7, 8}));
    nbd_reply dec{};
    nbd_reply_decode(rw.data(), &dec);
    EXPECT_EQ(dec.magic, NBD_REPLY_MAGIC);
    EXPECT_EQ(dec.error, 5u);
    EXPECT_EQ(dec.handle, req.handle);
}

// Two lookups with different inputs: nbd_cmd_to_string takes the type as it lies on the wire,
// nbd_cmd_name takes it in host order.
TEST(NbdRequest, CommandNames)
{
    // 0x05000000 is 5 with its bytes reversed. On a little-endian host a lookup that mixes up the
    // two orders would answer "hashq" for it instead of "unknown".
    const std::vector<std::pair<guint32, std::string>> names = {
        {0, "read"},  {1, "write"},  {2, "disc"},   {3, "flush"},      {4, "trim"},
        {5, "hashq"}, {6, "srvcmd"}, {7, "hashqb"}, {8, "unknown"}, {0x05000000, "unknown"},
    };
    for (const auto &[type, name] : names) {
        guint8 raw[4];
        nbd_put_be32(raw, type);
        guint32 wire_type;
        // Reinterprets the big-endian bytes as a host integer without swapping: type 1 becomes
        // 0x01000000 on a little-endian host. memcpy avoids an unaligned or aliased read of raw.
        memcpy(&wire_type, raw, sizeof(wire_type));
        EXPECT_EQ(nbd_cmd_to_string(wire_type), name) << type;
        EXPECT_EQ(nbd_cmd_name(type), name) << type;
    }
}

/* Block-hash queries */

TEST(NbdQhash, QueryIsReadBigEndianFromTheFirstFourAddressBytes)
{
    // The address field is eight bytes wide, but the block number sits in its first four; the junk
    // in the other four must not reach blkaddr. With the sizes that follow, the record is 8 + 4 +
    // 2 + 2 + 4 = 20 bytes.
    const Bytes w = {0x00, 0x01, 0x02, 0x03, 0xde, 0xad, 0xbe, 0xef,  // block 0x10203, junk
                     0x00, 0x00, 0x10, 0x00,                          // 4096
                     0x00, 0x40,                                      // 64 blocks
                     0x00, 0x02,                                      // SHA-256
                     0x00, 0x00, 0x00, 0x20};                         // 32
    nbd_qhash_request_t q{};
    nbd_qhash_request_decode(w.data(), &q);
    EXPECT_EQ(q.blkaddr, 0x10203u);
    EXPECT_EQ(q.blksize, 4096u);
    EXPECT_EQ(q.blkcount, 64);
    EXPECT_EQ(q.hash_type, NBD_QHASH_TYPE_SHA256);
    EXPECT_EQ(q.hash_len, 32u);

    Bytes back(NBD_QHASH_REQUEST_SIZE);
    ASSERT_TRUE(nbd_qhash_request_encode(&q, back.data()));
    Bytes expect = w;
    // Encoding writes zeros to the second half of the address field, so the junk does not come
    // back and the round trip differs from w there.
    std::fill(expect.begin() + 4, expect.begin() + 8, 0);
    EXPECT_EQ(back, expect);

    // The smallest block number that no longer fits the four address bytes: the encoder must
    // refuse it, as cutting it would query block 0.
    q.blkaddr = 1ULL << 32;
    EXPECT_FALSE(nbd_qhash_request_encode(&q, back.data()));
}

TEST(NbdQhash, AnswersEchoTheQueryAndCarryALittleEndianMap)
{
    // Twenty distinct bytes, wrapping after 0xff (0x110 becomes 0x10). Bytes 4 to 7 are non-zero,
    // so an answer that decoded and re-encoded the query, zeroing them, would fail the echo
    // checks.
    Bytes query(NBD_QHASH_REQUEST_SIZE);
    for (gsize i = 0; i < query.size(); i++) {
        query[i] = static_cast<guint8>(0x11 * (i + 1));
    }

    // Single block, written.
    nbd_query_blkhash_t one{};
    one.blkmap = nbd_qhash_valid_bit(0, 1);
    memset(one.blkhash[0], 0x5a, NBD_QHASH_HASH_SIZE);
    Bytes w1(NBD_QUERY_BLKHASH_SIZE);
    nbd_query_blkhash_encode(query.data(), &one, w1.data());
    EXPECT_EQ(Bytes(w1.begin(), w1.begin() + 20), query);
    // After the 20 echoed bytes come four of error and eight of map. The map is little-endian,
    // unlike the query: the value 1 has its set byte first.
    EXPECT_EQ(Bytes(w1.begin() + 20, w1.begin() + 32), (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(w1.begin() + 32, w1.end()), Bytes(32, 0x5a));

    // Batch of 3: blocks 0 and 2 written.
    nbd_query_blkhashbat_t bat{};
    // Block i of a batch has bit 63 - i, counted from the full 64 whatever the number of blocks
    // asked for: block 0 is bit 63, block 2 is bit 61.
    bat.blkmap = nbd_qhash_valid_bit(0, 64) | nbd_qhash_valid_bit(2, 64);
    EXPECT_EQ(bat.blkmap, (1ULL << 63) | (1ULL << 61));
    memset(bat.blkhash[0], 0xaa, NBD_QHASH_HASH_SIZE);
    memset(bat.blkhash[2], 0xcc, NBD_QHASH_HASH_SIZE);
    Bytes wb(NBD_QUERY_BLKHASHBAT_SIZE);
    nbd_query_blkhashbat_encode(query.data(), &bat, wb.data());
    EXPECT_EQ(Bytes(wb.begin(), wb.begin() + 20), query);
    // Bits 63 and 61 make 0x80 + 0x20 = 0xa0 in the most significant byte, which little-endian
    // order puts last.
    EXPECT_EQ(Bytes(wb.begin() + 24, wb.begin() + 32), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xa0}));
    EXPECT_EQ(Bytes(wb.begin() + 32, wb.begin() + 64), Bytes(32, 0xaa));
    // Hash i sits at 32 + 32 * i whether or not earlier blocks are valid. Slot 1 stays empty and
    // block 2's hash is at 96, not packed down to 64.
    EXPECT_TRUE(all_zero(wb.data() + 64, 32));
    EXPECT_EQ(Bytes(wb.begin() + 96, wb.begin() + 128), Bytes(32, 0xcc));
    EXPECT_TRUE(all_zero(wb.data() + 128, 2080 - 128));

    nbd_query_blkhashbat_t dec{};
    nbd_query_blkhashbat_decode(wb.data(), &dec);
    EXPECT_EQ(dec.blkmap, bat.blkmap);
    EXPECT_EQ(dec.error, 0u);
    EXPECT_EQ(memcmp(dec.blkhash, bat.blkhash, sizeof(dec.blkhash)), 0);
    nbd_qhash_request_t q{};
    // Decoding the same 20 bytes as a plain query gives the reference values, so both decoders
    // must agree on the shared fields.
    nbd_qhash_request_decode(query.data(), &q);
    EXPECT_EQ(dec.blkaddr, q.blkaddr);
    EXPECT_EQ(dec.blksize, q.blksize);
    EXPECT_EQ(dec.blkcount, q.blkcount);
    EXPECT_EQ(dec.hash_type, q.hash_type);
    EXPECT_EQ(dec.hash_len, q.hash_len);

    nbd_query_blkhash_t dec1{};
    nbd_query_blkhash_decode(w1.data(), &dec1);
    EXPECT_EQ(dec1.blkmap, 1u);
    EXPECT_EQ(memcmp(dec1.blkhash, one.blkhash, sizeof(one.blkhash)), 0);
}

/* Server commands */

TEST(NbdServerCmd, RequestAndAnswerByteOrders)
{
    // Layout: connected at 0, 128 bytes of text at 2, the error code at 130. Zero filling also
    // supplies the terminator that the 17-byte copy leaves out.
    Bytes w(NBD_SERVER_CMD_SIZE, 0);
    w[1] = 1;  // connected 1, big-endian
    memcpy(&w[2], "SRV_FEAT_REQ 32 2", 17);
    nbd_server_cmd_t cmd{};
    nbd_server_cmd_request_decode(w.data(), &cmd);
    EXPECT_EQ(cmd.connected, 1);
    EXPECT_EQ(cmd.err_code, 0);
    EXPECT_STREQ(cmd.cmdbytes, "SRV_FEAT_REQ 32 2");
    EXPECT_EQ(nbd_server_cmd_text_len(&cmd), 17u);
    Bytes back(NBD_SERVER_CMD_SIZE);
    nbd_server_cmd_request_encode(&cmd, back.data());
    EXPECT_EQ(back, w);

    nbd_server_cmd_t ans{};
    ans.connected = 1;
    ans.err_code = NBD_SRVCMD_INVALID_ARGS;
    strcpy(ans.cmdbytes, "Error: Invalid arguments for command!");
    Bytes aw(NBD_SERVER_CMD_SIZE);
    nbd_server_cmd_answer_encode(&ans, aw.data());
    // The answer mixes byte orders: connected is little-endian here, though big-endian in the
    // request, while the error code 3 is big-endian. Sharing one encoder between the two
    // directions would break one of them.
    EXPECT_EQ(Bytes(aw.begin(), aw.begin() + 2), (Bytes{0x01, 0x00}));
    EXPECT_EQ(Bytes(aw.begin() + 130, aw.end()), (Bytes{0x00, 0x03}));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&aw[2])), ans.cmdbytes);
    nbd_server_cmd_t dec{};
    nbd_server_cmd_answer_decode(aw.data(), &dec);
    EXPECT_EQ(dec.connected, 1);
    EXPECT_EQ(dec.err_code, NBD_SRVCMD_INVALID_ARGS);

    // Text may fill the field completely, so the length must be bounded by the field size; a plain
    // strlen would run on past it.
    memset(cmd.cmdbytes, 'x', sizeof(cmd.cmdbytes));  // no terminator
    EXPECT_EQ(nbd_server_cmd_text_len(&cmd), NBD_SERVER_CMD_TEXT_SIZE);
}

/* Feature table */

TEST(NbdFeatures, OwnTableAnnouncesTheRecordSizes)
{
    EXPECT_STREQ(server_features.server_id, "KELVORv0.5.0");
    // The name takes 12 of the field's 32 bytes, and the rest must be zero.
    EXPECT_TRUE(all_zero(reinterpret_cast<const guint8 *>(server_features.server_id) + 12, 20));
    EXPECT_EQ(server_features.release_id, 1u);
    ASSERT_EQ(server_features.ftset_count, 6u);

    // The feature reply is built from the table in this form.
    std::string reply = "OK SFRQ " + std::string(server_features.server_id) + " 1 6 FT=";
    // The sizes are literals in the expected reply, so changing a record's size shows up here.
    // They matter to the other side: slave_has_required_features turns a feature down when its
    // announced sizes differ, for example 2048 instead of 2080.
    for (guint i = 0; i < server_features.ftset_count; i++) {
        const nbd_server_feature_t &f = server_features.features[i];
        EXPECT_EQ(f.id, i);
        EXPECT_EQ(f.supported, 1);
        reply += std::string(f.uuid) + ":" + std::to_string(f.req_mesg_size) + ":" +
                 std::to_string(f.rep_mesg_size) + ",";
    }
    EXPECT_EQ(reply, "OK SFRQ KELVORv0.5.0 1 6 FT=HA:20:64,HB:20:2080,FL:28:16,AH:0:0,RA:0:0,TR:28:16,");
    // At 80 bytes the reply fits the 128-byte text field of a server command with room for its
    // terminator; new table entries use up that margin.
    EXPECT_EQ(reply.size(), 80u);

    const std::vector<std::string> desc = {"Single Block Hashing",  "Batched Hashing",
                                           "NBD Flush Cmd",         "Asynchronous Hashing",
                                           "Resync Asynchronous IO", "Server TRIM Cmd"};
    for (guint i = 0; i < desc.size(); i++) {
        EXPECT_EQ(server_features.features[i].desc, desc[i]);
    }
    // Entries past ftset_count must be blank throughout, so a stale or half-filled entry behind
    // the count is noticed.
    for (guint i = server_features.ftset_count; i < NBD_MAX_FEATURES; i++) {
        EXPECT_TRUE(all_zero(reinterpret_cast<const guint8 *>(&server_features.features[i]),
                             sizeof(nbd_server_feature_t)))
            << i;
    }
}

}  // namespace
