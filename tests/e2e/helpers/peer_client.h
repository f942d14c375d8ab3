// A peer of kelvor for the system's own request types: the 20-byte hash query (types 5 and
// 7), the 132-byte server command (type 6), their answers as the wire carries them, and the
// SHA-256 of blocks to check them against. Header only, over nbd_e2e.h's RawClient.
#ifndef KELVOR_E2E_PEER_CLIENT_H
#define KELVOR_E2E_PEER_CLIENT_H

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nbd_e2e.h"

namespace peer {

using bytes = std::vector<uint8_t>;
using nbde2e::RawClient;

enum : uint32_t { CMD_QHASH = 5, CMD_SRVCMD = 6, CMD_QHASHB = 7 };
constexpr size_t QUERY_SIZE = 20;
constexpr size_t HASH_ANSWER_SIZE = 64;
constexpr size_t BATCH_ANSWER_SIZE = 2080;
constexpr size_t CMD_SIZE = 132;
constexpr uint16_t SHA256 = 2;

inline bytes be(uint64_t v, int n)
{
    bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) b[size_t(i)] = uint8_t(v >> (8 * (n - 1 - i)));
    return b;
}

inline bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline bytes sha256(const uint8_t *data, size_t len)
{
    bytes d(32);
    gsize n = d.size();
    GChecksum *ck = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(ck, data, gssize(len));
    g_checksum_get_digest(ck, d.data(), &n);
    g_checksum_free(ck);
    return d;
}

inline std::string hex(const bytes &b)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The query payload: big-endian, the block number in the first 4 of 8 address bytes.
inline bytes query(uint32_t blk, uint32_t bsize, uint16_t count, uint16_t type = SHA256,
                   uint32_t hash_len = 32)
{
    return cat({be(blk, 4), bytes(4, 0), be(bsize, 4), be(count, 2), be(type, 2), be(hash_len, 4)});
}

// The command payload: connected and err_code big-endian around the 128 text bytes.
inline bytes command(const std::string &text, uint16_t connected = 1, uint16_t err_code = 0)
{
    bytes t(128, 0);
    std::copy(text.begin(), text.begin() + long(std::min<size_t>(text.size(), 128)), t.begin());
    return cat({be(connected, 2), t, be(err_code, 2)});
}

struct HashAnswer {
    bool ok = false;          // a reply header came
    uint32_t reply_error = 0;
    bytes echo;               // the first 20 bytes: the query as sent
    uint32_t error = 0;
    uint64_t blkmap = 0;      // little-endian on the wire
    std::vector<bytes> hashes;
};

struct CmdAnswer {
    bool ok = false;
    uint32_t reply_error = 0;
    bytes raw;                // the 132 bytes as received
    uint16_t connected = 0;   // little-endian on the wire
    std::string text;
    uint16_t err_code = 0;    // big-endian on the wire
};

// One request of the system's own types on a connection that has taken its greeting.
inline bool send_request(RawClient &c, uint32_t type, uint64_t handle, uint64_t from,
                         const bytes &payload)
{
    return c.send_all(cat({nbde2e::header(type, handle, from, 0), payload}));
}

// The next reply, read as a hash answer of entries (1 or 64) hashes; an error reply has no
// record behind it.
inline HashAnswer read_hash_answer(RawClient &c, size_t entries, uint64_t *handle = nullptr)
{
    HashAnswer a;
    auto r = c.reply();
    if (!r.ok) return a;
    a.ok = true;
    a.reply_error = r.error;
    if (handle != nullptr) *handle = r.handle;
    if (r.error != 0) return a;
    auto b = c.recv_n(32 + 32 * entries);
    if (b.size() != 32 + 32 * entries) {
        a.ok = false;
        return a;
    }
    a.echo.assign(b.begin(), b.begin() + 20);
    a.error = nbde2e::get_be32(&b[20]);
    for (int i = 7; i >= 0; i--) a.blkmap = a.blkmap << 8 | b[24 + size_t(i)];
    for (size_t i = 0; i < entries; i++) {
        a.hashes.emplace_back(b.begin() + long(32 + 32 * i), b.begin() + long(64 + 32 * i));
    }
    return a;
}

inline HashAnswer hash_query(RawClient &c, uint32_t type, uint64_t handle, uint64_t from,
                             const bytes &payload)
{
    if (!send_request(c, type, handle, from, payload)) return {};
    return read_hash_answer(c, type == CMD_QHASH ? 1 : 64);
}

inline CmdAnswer read_cmd_answer(RawClient &c, uint64_t *handle = nullptr)
{
    CmdAnswer a;
    auto r = c.reply();
    if (!r.ok) return a;
    a.ok = true;
    if (handle != nullptr) *handle = r.handle;
    a.reply_error = r.error;
    if (r.error != 0) return a;
    a.raw = c.recv_n(CMD_SIZE);
    if (a.raw.size() != CMD_SIZE) {
        a.ok = false;
        return a;
    }
    a.connected = uint16_t(a.raw[0] | a.raw[1] << 8);
    a.text = std::string(reinterpret_cast<const char *>(&a.raw[2]),
                         strnlen(reinterpret_cast<const char *>(&a.raw[2]), 128));
    a.err_code = uint16_t(a.raw[130] << 8 | a.raw[131]);
    return a;
}

inline CmdAnswer server_cmd(RawClient &c, uint64_t handle, const bytes &payload)
{
    if (!send_request(c, CMD_SRVCMD, handle, 0, payload)) return {};
    return read_cmd_answer(c);
}

// The answer to "SRV_FEAT_REQ 32 2" that this server's feature table gives.
inline const std::string &feature_text()
{
    static const std::string t = "OK SFRQ KELVORv0.5.0 1 6 FT=HA:20:64,HB:20:2080,FL:28:16,"
                                 "AH:0:0,RA:0:0,TR:28:16,";
    return t;
}

} // namespace peer

#endif
