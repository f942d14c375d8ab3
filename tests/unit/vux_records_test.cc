// Datagram records byte for byte, the receive size checks, the identifier check, the
// generation count of old senders and the debug dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "records.h"
#include "vux_testlib.h"

using Bytes = std::vector<unsigned char>;
using vuxtest::VuxTest;
using VuxRecordsLog = VuxTest;

namespace {

// Reads bytes written as hex words separated by white space, skipping empty lines and lines that
// start with '#'. A non-fatal check is used because gtest's fatal ones need a function returning
// void. A missing file therefore yields an empty vector, which the size assertions in the fixture
// tests then catch.
Bytes fixture(const std::string &name)
{
    std::ifstream in(std::string(TEST_FIXTURES_DIR) + "/vux/" + name);
    EXPECT_TRUE(in.good()) << name;
    Bytes out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        std::string w;
        while (words >> w)
            out.push_back((unsigned char)std::stoul(w, nullptr, 16));
    }
    return out;
}

// Text fields have a fixed width and need no terminator when they are full, so the length is
// limited by width rather than taken with strlen().
std::string field(const char *p, size_t width)
{
    return std::string(p, strnlen(p, width));
}

// Decoding is checked field by field, then the record is encoded again and compared with the
// original bytes. The second step catches a field that is written to the wrong place or with the
// wrong width.
TEST(VuxRecords, HeaderFixture)
{
    Bytes wire = fixture("hdr.hex");
    ASSERT_EQ(wire.size(), HDR_SIZE);
    Hdr h;
    hdr_decode(wire.data(), &h);
    EXPECT_EQ(h.major, 1);
    EXPECT_EQ(h.minor, 8);
    EXPECT_EQ(h.type, MSG_PING);
    EXPECT_EQ(h.nodestatus, 1);
    EXPECT_EQ(h.uid, 0x01020304u);
    EXPECT_EQ(field(h.vendor, 32), "VENDOR-A");
    // The model fills all 32 bytes without a NUL, which proves that the decoder neither cuts it
    // nor expects a terminator.
    EXPECT_EQ(std::string(h.model, 32), "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
    EXPECT_EQ(h.revision.freespace, 1000u);
    EXPECT_EQ(h.revision.utilization, 42u);
    EXPECT_EQ(field(h.revision.rev, 24), "rev-7");
    EXPECT_EQ(field(h.serial, 64), "SER123");
    EXPECT_EQ(field(h.hbtl, 32), "1:0:2:3");
    EXPECT_EQ(h.size, 0x0A010203u);
    EXPECT_EQ(h.performance, 9);
    EXPECT_EQ(h.hostid, 0xBEEF);
    Bytes back(HDR_SIZE);
    hdr_encode(&h, back.data());
    EXPECT_EQ(back, wire);
}

TEST(VuxRecords, DatastoreAndAuxFixtures)
{
    Bytes wire = fixture("dse.hex");
    ASSERT_EQ(wire.size(), DSE_SIZE);
    DatastoreEntry d;
    dse_decode(wire.data(), &d);
    EXPECT_EQ(std::string(d.uuid, 14), "DS0123456789AB");
    EXPECT_EQ(field(d.name, 32), "store");
    EXPECT_EQ(field(d.description, 32), "main store");
    EXPECT_EQ(d.sector_size, 4096u);
    EXPECT_EQ(d.replicas, 2);
    EXPECT_EQ(d.stripes, 3);
    EXPECT_EQ(d.overcommit, 1);
    Bytes back(DSE_SIZE);
    dse_encode(&d, back.data());
    EXPECT_EQ(back, wire);

    Bytes awire = fixture("aux.hex");
    ASSERT_EQ(awire.size(), AUX_SIZE);
    AuxPingData a;
    aux_decode(awire.data(), &a);
    // The length equals AUX_SIZE, 28: the length itself and six counters, at 4 bytes each. The
    // counters hold 1 to 6 in order, so any two swapped fields would show.
    EXPECT_EQ(a.length, 28u);
    EXPECT_EQ(a.allocatedspace, 1u);
    EXPECT_EQ(a.curvdisks, 2u);
    EXPECT_EQ(a.curvdisksforctrl, 3u);
    EXPECT_EQ(a.maxvdisksforctrl, 4u);
    EXPECT_EQ(a.memtotal, 5u);
    EXPECT_EQ(a.memavail, 6u);
    Bytes aback(AUX_SIZE);
    aux_encode(&a, aback.data());
    EXPECT_EQ(aback, awire);
}

TEST(VuxRecords, PlainVDiskFixture)
{
    Bytes wire = fixture("vde_plain.hex");
    ASSERT_EQ(wire.size(), VDE_SIZE);
    VDiskEntry v;
    vde_decode(wire.data(), &v);
    EXPECT_EQ(v.transaction_id, 0u);
    EXPECT_EQ(std::string(v.uuid, 14), "VD000000000001");
    // The membership generation count is stored twice. These two digits hold it modulo 100, so 263
    // leaves "63", and the 16-bit field below holds the full value.
    EXPECT_EQ(std::string(v.name.old_mshipgencnt, 2), "63");
    EXPECT_EQ(field(v.name.name, 28), "disk one");
    EXPECT_EQ(v.name.mshipgencnt, 263); // big-endian 01 07
    EXPECT_EQ(v.sector_size, 512u);
    EXPECT_EQ(v.numkeys, 0x1122334455667788ull);
    EXPECT_EQ(v.sectors, 2097152ull);
    EXPECT_EQ(v.seqno, 99ull);
    EXPECT_EQ(field(v.description.descr, 32), "plain description");
    EXPECT_EQ(v.status, 3);
    EXPECT_EQ(v.port, 10809);
    EXPECT_EQ(v.replicas, 2);
    EXPECT_EQ(v.st_mem, 1);
    EXPECT_EQ(v.st_mems, 2);
    EXPECT_EQ(v.st_size, 64);
    EXPECT_EQ(v.snapshot, 0);
    EXPECT_EQ(v.members, 2);
    EXPECT_EQ(v.frontends, 1);
    Bytes back(VDE_SIZE);
    vde_encode(&v, back.data());
    EXPECT_EQ(back, wire);
}

TEST(VuxRecords, SnapshotVDiskFixture)
{
    Bytes wire = fixture("vde_snap.hex");
    ASSERT_EQ(wire.size(), VDE_SIZE);
    VDiskEntry v;
    vde_decode(wire.data(), &v);
    EXPECT_EQ(v.transaction_id, 5u);
    EXPECT_EQ(v.snapshot, 1);
    // With the snapshot flag set, the description area holds a creation time and the parent's
    // identifier instead of text. The year has two digits, so 24 is all that the record keeps.
    const VDiskSnap &s = v.description.snap;
    EXPECT_EQ(s.y, 24);
    EXPECT_EQ(s.m, 3);
    EXPECT_EQ(s.d, 7);
    EXPECT_EQ(s.H, 9);
    EXPECT_EQ(s.M, 5);
    EXPECT_EQ(s.S, 0);
    EXPECT_EQ(std::string(s.parent, 14), "VD000000000001");
    Bytes back(VDE_SIZE);
    vde_encode(&v, back.data());
    EXPECT_EQ(back, wire);
}

TEST(VuxRecords, SmallRecordsFixtures)
{
    Bytes wire = fixture("vdde.hex");
    ASSERT_EQ(wire.size(), VDDE_SIZE);
    VDiskDeleteEntry e;
    vdde_decode(wire.data(), &e);
    EXPECT_EQ(e.node, 7u);
    // The identifier starts right after the 4-byte node number and takes the remaining 14 of the
    // record's 18 bytes.
    EXPECT_EQ(field(e.uuid, 14), "VD01");
    Bytes back(VDDE_SIZE);
    vdde_encode(&e, back.data());
    EXPECT_EQ(back, wire);

    // Numbers travel with the lowest byte first, so 03 02 01 0a becomes 0x0A010203. Member and
    // frontend records share this layout, which block() relies on when it encodes both with
    // mbe_encode().
    const unsigned char raw[4] = {0x03, 0x02, 0x01, 0x0a};
    MemberEntry m;
    mbe_decode(raw, &m);
    EXPECT_EQ(m.node, 0x0A010203u);
    FrontendEntry f;
    fee_decode(raw, &f);
    EXPECT_EQ(f.node, 0x0A010203u);
    unsigned char out[4];
    fee_encode(&f, out);
    EXPECT_EQ(memcmp(out, raw, 4), 0);
    mbe_encode(&m, out);
    EXPECT_EQ(memcmp(out, raw, 4), 0);
}

// Builds a datagram of a type: a header, then the given body bytes.
Bytes datagram(uint8_t type, const Bytes &body = {})
{
    // The fixture header brings version 1.8 and uid 0x01020304, or 16909060 in decimal. The cases
    // below depend on both. Only the type, the third byte, is replaced.
    Bytes d = fixture("hdr.hex");
    d[2] = type;
    d.insert(d.end(), body.begin(), body.end());
    return d;
}

// Builds an entry followed by its members and then its frontends, with node numbers running on
// across both: block(2, 1) has members 1 and 2 and frontend 3. The length is 125 plus 4 per
// record, so block(1, 1) takes 133 bytes. The counts in the entry always match what is appended;
// tests that need a mismatch shorten the result with cut().
Bytes block(uint16_t members, uint16_t frontends, const char *uuid = "VD01")
{
    VDiskEntry v = {};
    // The entry was zeroed, so copying only the characters leaves the rest of the 14 bytes as
    // NULs. An empty string copies nothing and gives an empty identifier.
    memcpy(v.uuid, uuid, strnlen(uuid, 14));
    v.members = members;
    v.frontends = frontends;
    Bytes b(VDE_SIZE);
    vde_encode(&v, b.data());
    for (int i = 0; i < members + frontends; i++) {
        unsigned char r[4];
        MemberEntry m = {(uint32_t)(i + 1)};
        mbe_encode(&m, r);
        b.insert(b.end(), r, r + 4);
    }
    return b;
}

// Drops the last n bytes of its own copy. n must not exceed the size, since the subtraction is
// unsigned and would wrap to a huge length.
Bytes cut(Bytes b, size_t n)
{
    b.resize(b.size() - n);
    return b;
}

Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What a receiver makes of a datagram, by type: the count of blocks or entries read, or
// the error that stops it.
std::string receive(const Bytes &d)
{
    // The log collects across calls, so it is emptied first. Otherwise an error from an earlier
    // case would be taken for the outcome of this one.
    vuxtest::captured().clear();
    // A logged error wins over the text passed in, and the last one counts. Texts such as "drop"
    // or "then stop" can thus appear only when a parser fails without logging, which no case
    // expects.
    auto result = [](const std::string &ok) {
        auto errors = vuxtest::logged_at(LOG_ERR);
        return errors.empty() ? ok : errors.back();
    };
    Hdr h;
    if (msg_hdr(d.data(), d.size(), &h) < 0)
        return result("?");
    switch (h.type) {
    case MSG_PING:
    case MSG_SINGLE_VDISK_PING: {
        // Each call moves off past the block it read. A positive result means a block, 0 the end
        // of the datagram and a negative one a bad block, so the loop ends in both of the latter
        // cases and rc tells them apart afterwards.
        size_t off = HDR_SIZE;
        int blocks = 0;
        VDiskBlock blk;
        int rc;
        while ((rc = msg_vdisk_block(d.data(), d.size(), &off, &blk)) > 0)
            blocks++;
        return result("blocks=" + std::to_string(blocks) + (rc < 0 ? " then stop" : ""));
    }
    case MSG_DS_PING: {
        DatastoreEntry e;
        int rc = msg_ds_entry(d.data(), d.size(), &e);
        return result(rc > 0 ? "datastore" : rc == 0 ? "no datastore" : "drop entry");
    }
    case MSG_VDISK_DELETED: {
        VDiskDeleteEntry e;
        // The header is passed along because its uid is compared with the node in the entry. On a
        // mismatch an error is logged and the header's uid is used.
        int rc = msg_vdisk_deleted(d.data(), d.size(), &h, &e);
        return result(rc == 0 ? "deleted " + field(e.uuid, 14) + " by " + std::to_string(e.node)
                              : "drop");
    }
    case MSG_AUX_PING: {
        AuxPingData a;
        int rc = msg_aux_ping(d.data(), d.size(), &a);
        return result(rc == 0 ? "aux memavail=" + std::to_string(a.memavail) : "drop");
    }
    case MSG_HEARTBEAT:
        return result("heartbeat");
    default:
        return result("unknown");
    }
}

// Tests sizes on both sides of each limit. The fixed parts are a 207-byte header, then 125 bytes
// for a VDisk entry, 87 for a datastore, 18 for a deletion and 29 for the node data.
TEST_F(VuxRecordsLog, SizeLimitsByType)
{
    Bytes aux(1 + AUX_SIZE, 0);
    // One byte separates the header from the record, hence the 1. Within the record, the length
    // and five counters of 4 bytes come first, which puts the lowest byte of memavail at 24.
    aux[1 + 24] = 77; // memavail, read from offset 208
    Bytes vdde(VDDE_SIZE, 0);
    vdde[0] = 0x04, vdde[1] = 0x03, vdde[2] = 0x02, vdde[3] = 0x01; // the header's uid
    memcpy(&vdde[4], "VD09", 4);
    Bytes vdde_other = vdde;
    // Changing the lowest byte from 4 to 9 turns the node into 0x01020309, which is the 16909065
    // in the expected message.
    vdde_other[0] = 9;

    // Fewer than 125 bytes after the last block end a PING quietly: 331 bytes give no block and no
    // error, and the 124-byte tail after two blocks is ignored. Once an entry is complete, though,
    // the records it announces must all be there. Cutting 4 bytes loses the second member, and
    // cutting a single byte is enough to spoil the last frontend.
    const struct {
        const char *what;
        Bytes d;
        std::string outcome;
    } cases[] = {
        {"206 bytes", cut(fixture("hdr.hex"), 1),
         "error: msg_hdr(): Malformed packet? #1"},
        {"PING 207", datagram(MSG_PING), "blocks=0"},
        {"PING 331", datagram(MSG_PING, Bytes(124, 0)), "blocks=0"},
        {"PING 332", datagram(MSG_PING, block(0, 0)), "blocks=1"},
        {"PING two blocks and a tail",
         datagram(MSG_PING, cat(cat(block(1, 1), block(2, 0, "VD02")), Bytes(124, 0))),
         "blocks=2"},
        {"PING member missing", datagram(MSG_PING, cut(block(2, 0), 4)),
         "error: msg_vdisk_block(): Malformed packet? #2"},
        {"PING frontend missing",
         datagram(MSG_PING, cut(block(1, 2), 1)),
         "error: msg_vdisk_block(): Malformed packet? #3"},
        {"SINGLE_VDISK_PING 332", datagram(MSG_SINGLE_VDISK_PING, block(0, 0)), "blocks=1"},
        {"SINGLE_VDISK_PING 340", datagram(MSG_SINGLE_VDISK_PING, block(1, 1)), "blocks=1"},
        {"DS_PING 207", datagram(MSG_DS_PING), "no datastore"},
        {"DS_PING 293", datagram(MSG_DS_PING, Bytes(86, 'x')), "no datastore"},
        {"DS_PING 294", datagram(MSG_DS_PING, fixture("dse.hex")), "datastore"},
        {"VDISK_DELETED 224", datagram(MSG_VDISK_DELETED, cut(vdde, 1)),
         "error: msg_vdisk_deleted(): Malformed packet? #4"},
        {"VDISK_DELETED 225", datagram(MSG_VDISK_DELETED, vdde), "deleted VD09 by 16909060"},
        {"VDISK_DELETED other node", datagram(MSG_VDISK_DELETED, vdde_other),
         "error: msg_vdisk_deleted(): HASHREQ_VDISK_DELETED 16909060 != 16909065, using "
         "16909060"},
        {"AUX_PING 235", datagram(MSG_AUX_PING, cut(aux, 1)),
         "error: msg_aux_ping(): Malformed Node Ping?"},
        {"AUX_PING 236", datagram(MSG_AUX_PING, aux), "aux memavail=77"},
        {"HEARTBEAT 207", datagram(MSG_HEARTBEAT), "heartbeat"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receive(c.d), c.outcome);
    }
    // Ties the published length constants to real datagrams: 207 + 87 = 294, 207 + 29 = 236 and
    // 207 + 18 = 225.
    EXPECT_EQ(datagram(MSG_DS_PING, fixture("dse.hex")).size(), DS_PING_LEN);
    EXPECT_EQ(datagram(MSG_AUX_PING, aux).size(), AUX_PING_LEN);
    EXPECT_EQ(datagram(MSG_VDISK_DELETED, vdde).size(), VDISK_DELETED_LEN);
}

// Identifiers become directory names in the object tree, so a slash, ".", ".." and the empty
// string must be refused, while "..." is an ordinary name. The check on a field returns the length
// up to the first NUL, or -1.
TEST(VuxRecords, IdentifierCheck)
{
    const struct {
        const char *field; // 14 bytes are read
        int result;
    } cases[] = {
        {"VD01\0\0\0\0\0\0\0\0\0\0", 4},
        {"ABCDEFGHIJKLMN", 14}, // fills the field, no terminator
        {"a.b-c_d\0\0\0\0\0\0\0", 7},
        {"...\0\0\0\0\0\0\0\0\0\0\0", 3},
        {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0", -1},
        {".\0\0\0\0\0\0\0\0\0\0\0\0\0", -1},
        {"..\0\0\0\0\0\0\0\0\0\0\0\0", -1},
        {"../etc\0\0\0\0\0\0\0\0", -1},
        {"a/b\0\0\0\0\0\0\0\0\0\0\0", -1},
        {"/\0\0\0\0\0\0\0\0\0\0\0\0\0", -1},
        {"ok\0/hidden\0\0\0\0", 2}, // only up to the first NUL counts
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::string(c.field, 14));
        EXPECT_EQ(ident_check(c.field, UUID_LEN), c.result);
    }
    // The variant for terminated text returns 0 instead of the length. It also refuses anything
    // above 14 characters, since a record could not hold it.
    EXPECT_EQ(ident_check_text("ABCDEFGHIJKLMN"), 0);
    EXPECT_EQ(ident_check_text("ABCDEFGHIJKLMNO"), -1); // 15 characters
    EXPECT_EQ(ident_check_text(".."), -1);
    EXPECT_EQ(ident_check_text(""), -1);
}

TEST_F(VuxRecordsLog, BadIdentifiersStopTheDatagram)
{
    VDiskEntry snap = {};
    memcpy(snap.uuid, "SN01", 4);
    // The flag is what makes the parent field meaningful; without it the same bytes would be a
    // plain description.
    snap.snapshot = 1;
    memcpy(snap.description.snap.parent, "../x", 4);
    Bytes bad_parent(VDE_SIZE);
    vde_encode(&snap, bad_parent.data());
    DatastoreEntry dse = {};
    memcpy(dse.uuid, "a/b", 3);
    Bytes bad_ds(DSE_SIZE);
    dse_encode(&dse, bad_ds.data());
    Bytes bad_deleted(VDDE_SIZE, 0);
    // The node matches the uid of the fixture header, so the only complaint left is the one about
    // the identifier, whose first byte is at offset 4.
    bad_deleted[0] = 0x04, bad_deleted[1] = 0x03, bad_deleted[2] = 0x02, bad_deleted[3] = 0x01;
    bad_deleted[4] = '.';

    const struct {
        const char *what;
        Bytes d;
        std::string outcome;
    } cases[] = {
        {"second block ..", datagram(MSG_PING, cat(block(0, 0), block(0, 0, ".."))),
         "error: msg_vdisk_block(): Invalid VDisk identifier `..'"},
        {"empty VDisk identifier", datagram(MSG_SINGLE_VDISK_PING, block(0, 0, "")),
         "error: msg_vdisk_block(): Invalid VDisk identifier `'"},
        {"snapshot parent", datagram(MSG_PING, bad_parent),
         "error: msg_vdisk_block(): Invalid parent identifier `../x' of snapshot SN01"},
        {"datastore a/b", datagram(MSG_DS_PING, bad_ds),
         "error: msg_ds_entry(): Invalid Datastore identifier `a/b'"},
        {"deleted .", datagram(MSG_VDISK_DELETED, bad_deleted),
         "error: msg_vdisk_deleted(): Invalid deleted VDisk identifier `.'"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(receive(c.d), c.outcome);
    }
    // The first block of the datagram was read before the bad one stopped it.
    Bytes d = datagram(MSG_PING, cat(block(0, 0), block(0, 0, "..")));
    size_t off = HDR_SIZE;
    VDiskBlock blk;
    EXPECT_EQ(msg_vdisk_block(d.data(), d.size(), &off, &blk), 1);
    EXPECT_EQ(msg_vdisk_block(d.data(), d.size(), &off, &blk), -1);
    // After a failure the offset still points at the start of the bad block, here 207 + 125 = 332,
    // because only a block that was accepted moves it.
    EXPECT_EQ(off, HDR_SIZE + VDE_SIZE);
}

TEST(VuxRecords, BlockPointsAtItsRecords)
{
    Bytes d = datagram(MSG_PING, block(2, 1));
    size_t off = HDR_SIZE;
    VDiskBlock blk;
    ASSERT_EQ(msg_vdisk_block(d.data(), d.size(), &off, &blk), 1);
    // The offset has passed the entry and its three records, 125 + 12 bytes, and so stands at the
    // end of the datagram.
    EXPECT_EQ(off, d.size());
    MemberEntry m;
    // The block hands out records still in wire form, so the second member is reached by stepping
    // MBE_SIZE bytes and must be decoded before use. The frontends have a pointer of their own,
    // and the first of them carries on the numbering with 3.
    mbe_decode(blk.members + MBE_SIZE, &m);
    EXPECT_EQ(m.node, 2u);
    FrontendEntry f;
    fee_decode(blk.frontends, &f);
    EXPECT_EQ(f.node, 3u);
}

// Senders before 1.8 supply only the two digits, and later ones the 16-bit field. The two sources
// differ in each row, so the result shows which was taken.
TEST(VuxRecords, GenerationCountByVersion)
{
    const struct {
        uint8_t major, minor;
        const char *digits;
        uint16_t field;
        uint16_t count;
    } cases[] = {
        {1, 7, "42", 999, 42}, {0, 9, "07", 0, 7}, {1, 8, "42", 999, 999},
        {2, 0, "42", 5, 5},    {1, 0, "99", 0, 99},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        Hdr h = {};
        h.major = c.major;
        h.minor = c.minor;
        VDiskEntry v = {};
        memcpy(v.name.old_mshipgencnt, c.digits, 2);
        v.name.mshipgencnt = c.field;
        vde_gencnt_compat(&h, &v);
        EXPECT_EQ(v.name.mshipgencnt, c.count);
    }

    VDiskEntry v = {};
    // For a 1.7 receiver the field stays 0 and only the digits carry the count, so 263 arrives
    // there as 63. From 1.8 on both are filled, and the digits keep their leading zero.
    vde_set_gencnt(&v, 263, 1, 7);
    EXPECT_EQ(std::string(v.name.old_mshipgencnt, 2), "63");
    EXPECT_EQ(v.name.mshipgencnt, 0);
    vde_set_gencnt(&v, 7, 1, 8);
    EXPECT_EQ(std::string(v.name.old_mshipgencnt, 2), "07");
    EXPECT_EQ(v.name.mshipgencnt, 7);
    Bytes wire(VDE_SIZE);
    vde_encode(&v, wire.data());
    // The count sits after the transaction id, identifier, digits and name, 4 + 14 + 2 + 28 = 48
    // bytes. Its high byte comes first, unlike the node numbers, so 7 is stored as 0 and 7.
    EXPECT_EQ(wire[48], 0);
    EXPECT_EQ(wire[49], 7);
}

// Type numbers without a name, such as 35, 36 and 200, must give the text UNKNOWN, since the
// result goes straight into log lines. The number is kept as unsigned here so that a failure
// prints it as digits and not as a character.
TEST_F(VuxRecordsLog, Catalogue)
{
    const struct {
        unsigned type;
        const char *name;
    } cases[] = {{0, "READ_REQ"},       {4, "PING"},           {16, "DS_PING"},
                 {24, "ENABLE_VDISK_SYNC_MASTER"}, {31, "SET_VDISK_SIZE"},
                 {32, "HEARTBEAT"},     {33, "SINGLE_VDISK_PING"}, {34, "VDISK_DELETED"},
                 {35, "UNKNOWN"},       {36, "UNKNOWN"},       {200, "UNKNOWN"}};
    for (auto &c : cases) {
        Hdr h = {};
        h.type = (uint8_t)c.type;
        EXPECT_STREQ(msg_type(&h), c.name) << c.type;
    }
}

// Whole lists of debug lines are compared, so a missing, extra or reordered line fails the test,
// not just a wrong value. The log is emptied between the dumps to keep each list separate.
TEST_F(VuxRecordsLog, Dumps)
{
    Bytes wire = fixture("hdr.hex");
    wire[2] = 200;
    Hdr h;
    hdr_decode(wire.data(), &h);
    hdr_dump(&h);
    // Numbers are printed in decimal: the uid 0x01020304 appears as 16909060, the size 0x0A010203
    // as 167838211 and the hostid 0xBEEF as 48879.
    std::vector<std::string> expect = {
        "debug: hdr_dump(): major=1",
        "debug: hdr_dump(): minor=8",
        "debug: hdr_dump(): type=200 [UNKNOWN]",
        "debug: hdr_dump(): nodestatus=1",
        "debug: hdr_dump(): uid=16909060",
        "debug: hdr_dump(): vendor=VENDOR-A",
        "debug: hdr_dump(): model=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345",
        "debug: hdr_dump(): revision.freespace=1000",
        "debug: hdr_dump(): revision.utilization=42",
        "debug: hdr_dump(): revision.rev=rev-7",
        "debug: hdr_dump(): serial=SER123",
        "debug: hdr_dump(): hbtl=1:0:2:3",
        "debug: hdr_dump(): size=167838211",
        "debug: hdr_dump(): performance=9",
        "debug: hdr_dump(): hostid=48879",
    };
    EXPECT_EQ(vuxtest::logged_at(LOG_DEBUG), expect);

    vuxtest::captured().clear();
    Bytes sw = fixture("vde_snap.hex");
    VDiskEntry v;
    vde_decode(sw.data(), &v);
    vde_dump(&v);
    // A snapshot shows its parent and creation time in place of a description. The time is put
    // together from six separate fields, padded to two digits each: 24, 3, 7, 9, 5 and 0 give
    // 24-03-07_09.05.00.
    expect = {
        "debug: vde_dump(): transaction_id=5",
        "debug: vde_dump(): uuid=SN000000000002",
        "debug: vde_dump(): membership_gen_count=7",
        "debug: vde_dump(): name=snap",
        "debug: vde_dump(): sector_size=4096",
        "debug: vde_dump(): numkeys=1",
        "debug: vde_dump(): sectors=2",
        "debug: vde_dump(): seqno=3",
        "debug: vde_dump(): snapshot=1",
        "debug: vde_dump(): parent=VD000000000001",
        "debug: vde_dump(): snaptime=24-03-07_09.05.00",
        "debug: vde_dump(): status=1",
        "debug: vde_dump(): port=2",
        "debug: vde_dump(): replicas=3",
        "debug: vde_dump(): st_mem=4",
        "debug: vde_dump(): st_mems=5",
        "debug: vde_dump(): st_size=6",
        "debug: vde_dump(): members=0",
        "debug: vde_dump(): frontends=0",
    };
    EXPECT_EQ(vuxtest::logged_at(LOG_DEBUG), expect);

    vuxtest::captured().clear();
    Bytes pw = fixture("vde_plain.hex");
    // v still holds the snapshot from the step above. Decoding has to replace its snapshot flag
    // too, or the dump would print a parent instead of the description.
    vde_decode(pw.data(), &v);
    vde_dump(&v);
    EXPECT_TRUE(vuxtest::logged("debug: vde_dump(): description=plain description"));
    EXPECT_TRUE(vuxtest::logged("debug: vde_dump(): numkeys=1234605616436508552"));
    EXPECT_FALSE(vuxtest::logged("debug: vde_dump(): parent="));

    vuxtest::captured().clear();
    Bytes dw = fixture("dse.hex");
    DatastoreEntry d;
    dse_decode(dw.data(), &d);
    dse_dump(&d);
    expect = {"debug: dse_dump(): uuid=DS0123456789AB", "debug: dse_dump(): name=store",
              "debug: dse_dump(): description=main store", "debug: dse_dump(): sector_size=4096",
              "debug: dse_dump(): replicas=2", "debug: dse_dump(): stripes=3",
              "debug: dse_dump(): overcommit=1"};
    EXPECT_EQ(vuxtest::logged_at(LOG_DEBUG), expect);

    vuxtest::captured().clear();
    MemberEntry m = {12};
    mbe_dump(&m);
    // Members are printed as plain numbers but frontends as IPv4 addresses, highest byte first, so
    // 0x0A010203 reads 10.1.2.3.
    FrontendEntry f = {0x0A010203};
    fee_dump(&f);
    expect = {"debug: mbe_dump(): node=12", "debug: fee_dump(): node=10.1.2.3"};
    EXPECT_EQ(vuxtest::logged_at(LOG_DEBUG), expect);
}

} // namespace
