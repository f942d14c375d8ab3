// NBD wire records under seeded random bytes: every decoder reads exactly its record, every
// encoder writes exactly its record, round trips keep every byte the protocol carries, and
// the header check agrees with a plain statement of its rules.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "nbd_proto.h"

namespace {

using Bytes = std::vector<guint8>;

// An encoder that wrote this same value past its record would go unnoticed, so the guard byte is
// neither 0 nor 0xFF, the likelier strays.
constexpr guint8 GUARD = 0x5A;
constexpr gsize GUARD_LEN = 32;

// Each byte costs one draw from the caller's generator. With the fixed seeds below, a failing
// iteration comes back on every run, but adding or removing a draw shifts all the cases after it.
Bytes random_bytes(std::mt19937_64 &rng, gsize n)
{
    Bytes b(n);
    for (auto &x : b) {
        x = (guint8)rng();
    }
    return b;
}

// An output area of exactly n bytes between guards.
struct fenced {
    Bytes mem;
    gsize n;
    explicit fenced(gsize len) : mem(len + 2 * GUARD_LEN, GUARD), n(len) {}
    // The pointer goes into mem, so it is good only while the fenced object lives. An encoder gets
    // no length with it, and a write of up to 32 bytes too far either way still lands in memory
    // the object owns.
    guint8 *data() { return mem.data() + GUARD_LEN; }
    Bytes body() const { return Bytes(mem.begin() + GUARD_LEN, mem.begin() + GUARD_LEN + n); }
    bool intact() const
    {
        // One index walks both guards: with n = 16 the front guard is bytes 0 to 31, the body 32
        // to 47 and the back guard 48 to 79.
        for (gsize i = 0; i < GUARD_LEN; i++) {
            if (mem[i] != GUARD || mem[GUARD_LEN + n + i] != GUARD) {
                return false;
            }
        }
        return true;
    }
};

// The header rules, stated with wide arithmetic.
nbd_request_verdict expected_verdict(const nbd_request &r, guint64 disk)
{
    // The order decides the verdict when several rules are broken: a bad magic wins over a bad
    // type, and a bad type over a bad range.
    if (r.magic != NBD_REQUEST_MAGIC) {
        return NBD_REQUEST_BAD_MAGIC;
    }
    if (r.type > 7) {
        return NBD_REQUEST_BAD_TYPE;
    }
    // Types other than read and write are accepted whatever their offset and length hold.
    if (r.type != NBD_CMD_READ && r.type != NBD_CMD_WRITE) {
        return NBD_REQUEST_VALID;
    }
    // In 64 bits the sum could wrap: from = 2^64 - 512 with len = 1024 would give 512, which seems
    // to fit a 4096-byte disk. In 128 bits it stays 2^64 + 512 and is refused.
    unsigned __int128 end = (unsigned __int128)r.from + r.len;
    if (r.len < 512 || r.len % 512 != 0 || r.len > NBD_MAX_REQUEST_LEN || end > disk ||
        r.from % 512 != 0) {
        return NBD_REQUEST_BAD_RANGE;
    }
    return NBD_REQUEST_VALID;
}

// Values near the edges a header check has: zero, sector multiples, the disk's end, wrap.
guint64 edgy64(std::mt19937_64 &rng, guint64 disk)
{
    switch (rng() % 6) {
    case 0:
        return 0;
    case 1:
        // For a disk of 4096 this gives 4096, 3584, 3072 or 2560, or one byte less than these. For
        // a disk of 0 the subtraction wraps to the top of the range, which is as useful an edge.
        return disk - (rng() % 4) * 512 - (rng() % 2);
    case 2:
        return G_MAXUINT64 - rng() % 1024;
    case 3:
        return (rng() % 64) * 512;
    case 4:
        return disk + rng() % 1024;
    default:
        return rng();
    }
}

guint32 edgy_len(std::mt19937_64 &rng)
{
    switch (rng() % 5) {
    case 0:
        // Gives a multiple of 512 from 0 to 1536, or one byte to either side of it. The lowest
        // case, 0 - 1, wraps to G_MAXUINT32.
        return (guint32)(rng() % 4) * 512 + (guint32)(rng() % 3) - 1;
    case 1:
        // One sector below the limit, the limit itself, or one sector above it: the first two are
        // allowed lengths, the last is not.
        return NBD_MAX_REQUEST_LEN + (guint32)(rng() % 3) * 512 - 512;
    case 2:
        return G_MAXUINT32 - (guint32)(rng() % 1024);
    case 3:
        return (guint32)(rng() % 128) * 512;
    default:
        return (guint32)rng();
    }
}

TEST(NbdProtoFuzz, HeaderCheckFollowsItsRules)
{
    cfg_testlib::log_capture log;
    std::mt19937_64 rng(0x4e4244);
    // G_MAXUINT64 - 511 is the largest multiple of 512 that fits, so a request can end exactly
    // there; G_MAXUINT64 itself is not sector aligned.
    static const guint64 disks[] = {0, 512, 4096, 1ULL << 30, (1ULL << 40) + 512,
                                    G_MAXUINT64 - 511, G_MAXUINT64};
    const gchar *tag = "[session 0x1 FROM 10.0.0.1:1 TO 10.0.0.2:2]";

    for (gint iter = 0; iter < 20000; iter++) {
        guint64 disk = disks[rng() % G_N_ELEMENTS(disks)];
        Bytes wire = random_bytes(rng, NBD_REQUEST_SIZE);
        nbd_request r{};
        nbd_request_decode(wire.data(), &r);
        // Mostly well-formed magic and types, so the range rules get their share.
        if (rng() % 8 != 0) {
            r.magic = NBD_REQUEST_MAGIC;
        }
        if (rng() % 8 != 0) {
            // Types 8 and 9 lie just past the last known one, so both sides of that limit are
            // drawn often.
            r.type = (guint32)(rng() % 10);
        }
        if (rng() % 4 != 0) {
            r.from = edgy64(rng, disk);
            r.len = edgy_len(rng);
        }
        // Lines of earlier iterations would otherwise be counted against this header.
        log.clear();
        // Half of the calls pass no session tag; neither the verdict nor the number of log lines
        // may depend on it.
        nbd_request_verdict got = nbd_check_request(&r, disk, rng() % 2 ? tag : nullptr);
        nbd_request_verdict want = expected_verdict(r, disk);
        ASSERT_EQ(got, want) << "type " << r.type << " from " << r.from << " len " << r.len
                             << " disk " << disk;
        // A refused header is logged once, with its session; an accepted one not at all.
        ASSERT_EQ(log.lines.size(), got == NBD_REQUEST_VALID ? 0u : 1u) << log.all();
    }
}

TEST(NbdProtoFuzz, HeadersRoundTripByteForByte)
{
    std::mt19937_64 rng(28);
    for (gint iter = 0; iter < 5000; iter++) {
        // Exactly sized input: a read past the record is an ASan error.
        Bytes in = random_bytes(rng, NBD_REQUEST_SIZE);
        nbd_request r{};
        nbd_request_decode(in.data(), &r);
        fenced out(NBD_REQUEST_SIZE);
        nbd_request_encode(&r, out.data());
        ASSERT_TRUE(out.intact());
        // The magic is random here too, so decoding and encoding must carry it unchanged and leave
        // judging it to the header check.
        ASSERT_EQ(out.body(), in);
        // The handle is opaque: its bytes stay as they arrived.
        ASSERT_EQ(memcmp(&r.handle, in.data() + 8, 8), 0);

        Bytes rin = random_bytes(rng, NBD_REPLY_SIZE);
        nbd_reply rep{};
        nbd_reply_decode(rin.data(), &rep);
        fenced rout(NBD_REPLY_SIZE);
        nbd_reply_encode(&rep, rout.data());
        ASSERT_TRUE(rout.intact());
        ASSERT_EQ(rout.body(), rin);

        guint32 t = (guint32)rng();
        std::string name = nbd_cmd_name(t);
        ASSERT_EQ(name == "unknown", t > 7) << t;
    }
}

TEST(NbdProtoFuzz, QueryRecordsRoundTrip)
{
    std::mt19937_64 rng(5);
    for (gint iter = 0; iter < 3000; iter++) {
        Bytes q = random_bytes(rng, NBD_QHASH_REQUEST_SIZE);
        nbd_qhash_request_t req{};
        nbd_qhash_request_decode(q.data(), &req);
        ASSERT_LE(req.blkaddr, G_MAXUINT32);
        fenced qout(NBD_QHASH_REQUEST_SIZE);
        ASSERT_TRUE(nbd_qhash_request_encode(&req, qout.data()));
        ASSERT_TRUE(qout.intact());
        // Bytes 4 to 7 of the address are not carried.
        Bytes want = q;
        std::fill(want.begin() + 4, want.begin() + 8, 0);
        ASSERT_EQ(qout.body(), want);

        nbd_qhash_request_t wide = req;
        // From 2^32 to 2^32 + 999: the smallest addresses that no longer fit the 32 bits carried
        // on the wire.
        wide.blkaddr = (guint64)G_MAXUINT32 + 1 + rng() % 1000;
        fenced refused(NBD_QHASH_REQUEST_SIZE);
        {
            // Scoped to the refusal alone, so that exactly its one line is counted.
            cfg_testlib::log_capture log;
            ASSERT_FALSE(nbd_qhash_request_encode(&wide, refused.data()));
            ASSERT_EQ(log.lines.size(), 1u);
        }
        ASSERT_TRUE(refused.intact());

        // Answers: decode then encode gives back every byte but the address's unused half.
        for (gsize size : {NBD_QUERY_BLKHASH_SIZE, NBD_QUERY_BLKHASHBAT_SIZE}) {
            Bytes a = random_bytes(rng, size);
            fenced aout(size);
            if (size == NBD_QUERY_BLKHASH_SIZE) {
                nbd_query_blkhash_t ans{};
                nbd_query_blkhash_decode(a.data(), &ans);
                // The encoder gets the original record beside the decoded struct, so bytes that
                // the struct does not hold can still come from there, and the whole record can be
                // compared.
                nbd_query_blkhash_encode(a.data(), &ans, aout.data());
            } else {
                auto *ans = g_new0(nbd_query_blkhashbat_t, 1);
                nbd_query_blkhashbat_decode(a.data(), ans);
                nbd_query_blkhashbat_encode(a.data(), ans, aout.data());
                // Freed before the assertions, because a failing ASSERT returns from the test at
                // once and would leak it.
                g_free(ans);
            }
            ASSERT_TRUE(aout.intact()) << size;
            ASSERT_EQ(aout.body(), a) << size;
        }
    }
}

TEST(NbdProtoFuzz, ServerCommandRecordsRoundTrip)
{
    std::mt19937_64 rng(6);
    for (gint iter = 0; iter < 3000; iter++) {
        Bytes in = random_bytes(rng, NBD_SERVER_CMD_SIZE);
        // Some texts end early, some fill all 128 bytes with no terminator.
        if (rng() % 2) {
            // The text starts at byte 2, behind the two leading bytes. A zero at index 2 makes it
            // empty, one at 129 leaves 127 characters.
            in[2 + rng() % 128] = 0;
        }
        nbd_server_cmd_t cmd{};
        nbd_server_cmd_request_decode(in.data(), &cmd);
        gsize len = nbd_server_cmd_text_len(&cmd);
        ASSERT_LE(len, NBD_SERVER_CMD_TEXT_SIZE);
        ASSERT_EQ(len, strnlen(reinterpret_cast<const char *>(in.data() + 2), 128));

        fenced out(NBD_SERVER_CMD_SIZE);
        nbd_server_cmd_request_encode(&cmd, out.data());
        ASSERT_TRUE(out.intact());
        // Bytes behind the terminator must survive as well, so the text area has to be copied
        // whole and not as a C string.
        ASSERT_EQ(out.body(), in);

        nbd_server_cmd_t ans{};
        nbd_server_cmd_answer_decode(in.data(), &ans);
        fenced aout(NBD_SERVER_CMD_SIZE);
        nbd_server_cmd_answer_encode(&ans, aout.data());
        ASSERT_TRUE(aout.intact());
        ASSERT_EQ(aout.body(), in);
    }
}

// The greeting's text area as its rules state it.
Bytes expected_text_area(const std::string &path, guint64 bsize)
{
    // A path line that is too long loses its end, newline included. The block size line has at
    // most 6 + 20 + 1 = 27 characters, so its cut at 89 never applies.
    std::string lines[2] = {("path=" + path + "\n").substr(0, NBD_GREETING_LINE_MAX - 1),
                            ("bsize=" + std::to_string(bsize) + "\n").substr(0, 89)};
    Bytes area(NBD_GREETING_TEXT_SIZE + 1, 0);
    gsize used = 0;
    for (const auto &l : lines) {
        // The extra 1 keeps room for a terminating zero. A line that does not fit is left out
        // whole, and used stays below the area's size, so the subtraction cannot wrap.
        if (l.size() + 1 <= NBD_GREETING_TEXT_SIZE - used) {
            memcpy(area.data() + used, l.data(), l.size());
            used += l.size();
        }
    }
    return area;
}

TEST(NbdProtoFuzz, GreetingTextFitsItsArea)
{
    std::mt19937_64 rng(152);
    for (gint iter = 0; iter < 3000; iter++) {
        gsize n = rng() % 3 == 0 ? rng() % 300 : rng() % 120;
        std::string path;
        for (gsize i = 0; i < n; i++) {
            // Never zero, since the path is passed as a C string and would end early there;
            // newlines and bytes above 127 do occur.
            path += (char)(1 + rng() % 255);
        }
        // Half are powers of two from 512 to 2^28, the others arbitrary numbers of up to 20
        // digits, which vary the length of the second line.
        guint64 bsize = rng() % 2 ? 512ULL << (rng() % 20) : (guint64)rng();
        guint64 disk = rng();
        gsize len = 0;
        guint8 buf[NBD_GREETING_SIZE];
        const guint8 *g = nbd_build_greeting(buf, disk, path.c_str(), bsize, &len);
        ASSERT_EQ(len, NBD_GREETING_SIZE);
        ASSERT_EQ(memcmp(g, "NBDMAGIC", 8), 0);
        ASSERT_EQ(nbd_get_be64(g + 16), disk);
        ASSERT_EQ(nbd_get_be32(g + 24), 4u);
        Bytes area(g + NBD_GREETING_TEXT_OFFSET, g + NBD_GREETING_SIZE);
        ASSERT_EQ(area, expected_text_area(path, bsize)) << "path of " << n << " bytes";
        ASSERT_EQ(g[151], 0);
    }
}

} // namespace
