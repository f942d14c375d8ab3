// vux datagrams written and read byte by byte, independently of the daemon's own record
// code, for tests that send raw datagrams to a daemon or check what it sent.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vuxwire {

// The message type, written by hdr() as the third header byte and read back by parse() to choose
// which body fields to look for. A HEARTBEAT has no branch there, so only its type, sender and
// length are reported.
enum : uint8_t {
    PING = 4,
    DS_PING = 16,
    HEARTBEAT = 32,
    SINGLE_VDISK_PING = 33,
    VDISK_DELETED = 34,
    AUX_PING = 35,
};

// Appends the low bytes of v, least significant first; higher bits are dropped. With bytes = 2,
// 0x1234 goes out as 34 12.
inline void le(std::string &s, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        s += (char)(v >> (8 * i));
}

// Fixed-width field: longer text is cut and shorter text padded with NULs, so later offsets never
// move. Text that fills the width has no terminator.
inline void text(std::string &s, const std::string &t, size_t width)
{
    std::string f = t.substr(0, width);
    f.resize(width, '\0');
    s += f;
}

// Inverse of le(). The caller must have checked that off + bytes lies within s.
inline uint64_t get_le(const std::string &s, size_t off, int bytes)
{
    uint64_t v = 0;
    // Starts at the most significant byte; the unsigned cast keeps bytes from 0x80 up from being
    // sign-extended into the result.
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | (unsigned char)s[off + i];
    return v;
}

// Ends at the first NUL, or takes the full width when there is none, as text() leaves a field it
// filled.
inline std::string get_text(const std::string &s, size_t off, size_t width)
{
    std::string f = s.substr(off, width);
    return f.substr(0, f.find('\0'));
}

// The 207-byte header of node uid.
inline std::string hdr(uint8_t type, uint32_t uid, uint8_t major = 1, uint8_t minor = 8)
{
    std::string s;
    s += (char)major;
    s += (char)minor;
    s += (char)type;
    s += (char)0; // nodestatus
    le(s, uid, 4);
    text(s, "VENDOR", 32);
    text(s, "MODEL", 32);
    le(s, 1000, 4); // freespace
    le(s, 10, 4);   // utilization
    text(s, "REV", 24);
    text(s, "SERIAL-" + std::to_string(uid), 64);
    text(s, "0:0:0:0", 32);
    le(s, 4096, 4); // size
    s += (char)7;   // performance
    le(s, 1, 2);    // hostid
    return s;
}

struct VDisk {
    std::string uuid = "vd1";
    unsigned count = 1;
    uint32_t txn = 0;
    uint64_t seqno = 1;
    uint64_t sectors = 2048;
    std::vector<uint32_t> members = {};
    std::vector<uint32_t> frontends = {};
    std::string parent = ""; // non-empty: a snapshot of this VDisk
};

// One VDisk block: entry, members, frontends.
inline std::string vdisk(const VDisk &v)
{
    std::string s;
    le(s, v.txn, 4);
    text(s, v.uuid, 14);
    // The generation count goes out twice: here as its last two decimal digits, below as 16 bits.
    // A count of 300 gives "00" here and 01 2C there.
    s += (char)('0' + v.count % 100 / 10);
    s += (char)('0' + v.count % 10);
    text(s, "name-" + v.uuid, 28);
    s += (char)(v.count >> 8); // big-endian
    s += (char)v.count;
    le(s, 512, 4);
    le(s, 10, 8); // numkeys
    le(s, v.sectors, 8);
    le(s, v.seqno, 8);
    if (v.parent.empty()) {
        text(s, "descr", 32);
    } else {
        // A snapshot's fields take the same 32 bytes as the description: 7 bytes, the 14-byte
        // parent identifier and 11 of padding.
        s += (char)24;
        s += (char)3;
        le(s, 7, 2);
        s += (char)9;
        s += (char)5;
        s += (char)0;
        text(s, v.parent, 14);
        s += std::string(11, '\0');
    }
    s += (char)1; // status
    le(s, 9000, 2);
    le(s, 2, 2); // replicas
    s += (char)0;
    s += (char)1;
    le(s, 64, 2);
    le(s, v.parent.empty() ? 0 : 1, 2);
    // These two counts end the fixed 125 bytes, at offsets 121 and 123, where parse() reads them
    // to find the next block.
    le(s, v.members.size(), 2);
    le(s, v.frontends.size(), 2);
    for (uint32_t m : v.members)
        le(s, m, 4);
    for (uint32_t f : v.frontends)
        le(s, f, 4);
    return s;
}

// An 87-byte entry; after the 207-byte header it makes the 294 bytes parse() requires of a
// DS_PING.
inline std::string dse(const std::string &uuid)
{
    std::string s;
    text(s, uuid, 14);
    text(s, "store", 32);
    text(s, "store descr", 32);
    le(s, 4096, 4);
    le(s, 2, 2);
    le(s, 1, 2);
    s += (char)0;
    return s;
}

// The uid is repeated after the header, which puts the identifier at offset 211.
inline std::string vdisk_deleted(uint32_t uid, const std::string &uuid)
{
    std::string s = hdr(VDISK_DELETED, uid);
    le(s, uid, 4);
    text(s, uuid, 14);
    return s;
}

// Six consecutive values starting at first, which lands at offset 212, after one zero byte and a
// 4-byte field.
inline std::string aux_ping(uint32_t uid, uint32_t first)
{
    std::string s = hdr(AUX_PING, uid);
    s += '\0';
    le(s, 28, 4);
    for (uint32_t i = 0; i < 6; i++)
        le(s, first + i, 4);
    return s;
}

// What a captured datagram says, as far as the tests look.
struct Msg {
    uint8_t type = 0;
    uint32_t uid = 0;
    size_t len = 0;
    std::vector<std::string> vdisks; // block identifiers of a PING or SINGLE_VDISK_PING
    std::vector<unsigned> counts;    // their generation counts (big-endian field)
    std::string ds;                  // DS_PING entry identifier
    std::string deleted;             // VDISK_DELETED identifier
    uint32_t aux_first = 0;          // AUX_PING allocatedspace
};

inline Msg parse(const std::string &s)
{
    Msg m;
    m.len = s.size();
    // Shorter than a header: only len is set and type stays 0, which matches no message type.
    if (s.size() < 207)
        return m;
    m.type = (uint8_t)s[2];
    m.uid = (uint32_t)get_le(s, 4, 4);
    if ((m.type == PING || m.type == SINGLE_VDISK_PING)) {
        for (size_t off = 207; off + 125 <= s.size();) {
            m.vdisks.push_back(get_text(s, off + 4, 14));
            m.counts.push_back((unsigned char)s[off + 48] << 8 | (unsigned char)s[off + 49]);
            // Both lists hold 4-byte ids: 2 members and 1 frontend make a block of 125 + 12 = 137
            // bytes, so a second block starts at 344.
            size_t n = get_le(s, off + 121, 2) + get_le(s, off + 123, 2);
            off += 125 + 4 * n;
        }
    } else if (m.type == DS_PING && s.size() >= 294) {
        m.ds = get_text(s, 207, 14);
    } else if (m.type == VDISK_DELETED && s.size() >= 225) {
        m.deleted = get_text(s, 211, 14);
    } else if (m.type == AUX_PING && s.size() >= 236) {
        m.aux_first = (uint32_t)get_le(s, 212, 4);
    }
    return m;
}

} // namespace vuxwire
