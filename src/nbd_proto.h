// NBD wire records: the oldstyle greeting, request and reply headers, the request types, and
// the wire forms of the block-hash query and server-command records (nbd_peer_records.h).
//
// Records are plain structs in host byte order; the query and command records double as the
// host-order arguments of the slave driver's ioctls. Their wire forms are byte arrays
// produced and read only by the encode/decode functions below, which hold every byte-order
// conversion of the protocol.
#ifndef KELVOR_NBD_PROTO_H
#define KELVOR_NBD_PROTO_H

#include <glib.h>
#include <cstddef>

#include "nbd_peer_records.h"

/* Byte order: the only place where wire integers are converted. */

inline void nbd_put_be16(guint8 *p, guint16 v)
{
    p[0] = static_cast<guint8>(v >> 8);
    p[1] = static_cast<guint8>(v);
}

inline void nbd_put_be32(guint8 *p, guint32 v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<guint8>(v >> (24 - 8 * i));
    }
}

inline void nbd_put_be64(guint8 *p, guint64 v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<guint8>(v >> (56 - 8 * i));
    }
}

inline void nbd_put_le16(guint8 *p, guint16 v)
{
    p[0] = static_cast<guint8>(v);
    p[1] = static_cast<guint8>(v >> 8);
}

inline void nbd_put_le64(guint8 *p, guint64 v)
{
    for (int i = 0; i < 8; i++) {
        p[i] = static_cast<guint8>(v >> (8 * i));
    }
}

inline guint16 nbd_get_be16(const guint8 *p)
{
    return static_cast<guint16>((p[0] << 8) | p[1]);
}

inline guint32 nbd_get_be32(const guint8 *p)
{
    guint32 v = 0;
    for (int i = 0; i < 4; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline guint64 nbd_get_be64(const guint8 *p)
{
    guint64 v = 0;
    for (int i = 0; i < 8; i++) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline guint16 nbd_get_le16(const guint8 *p)
{
    return static_cast<guint16>(p[0] | (p[1] << 8));
}

inline guint64 nbd_get_le64(const guint8 *p)
{
    guint64 v = 0;
    for (int i = 7; i >= 0; i--) {
        v = (v << 8) | p[i];
    }
    return v;
}

/* Greeting */

constexpr gsize NBD_GREETING_SIZE = 152;
constexpr gsize NBD_GREETING_TEXT_OFFSET = 28;
// The last byte of the greeting always stays zero.
constexpr gsize NBD_GREETING_TEXT_SIZE = NBD_GREETING_SIZE - NBD_GREETING_TEXT_OFFSET - 1;
constexpr guint64 NBD_GREETING_MAGIC = 0x0000420281861253ULL;
constexpr guint32 NBD_FLAG_SEND_FLUSH = 1u << 2;
// The only flag this server announces: no read-only, TRIM or FUA bit.
constexpr guint32 NBD_GREETING_FLAGS = NBD_FLAG_SEND_FLUSH;
// Each text line is cut to this many bytes (terminator included).
constexpr gsize NBD_GREETING_LINE_MAX = 90;

// Fills the function's own 152-byte buffer (each call overwrites it) with "NBDMAGIC", the
// magic, the disk size and the flags, the rest zero; returns the buffer, its length and the
// free text area at offset 28 with its length 123.
void nbd_start_negotiation(guint64 len, guint32 flags, guint8 **outbuf, gsize *outlen,
                           guint8 **availbuf, gsize *availen);
// Writes the "path=" and "bsize=" lines into the free area; a line that does not fit with
// a terminating zero is left out.
void nbd_greeting_add_lines(guint8 *availbuf, gsize availen, const gchar *storage_path,
                            guint64 block_size);
// Both steps: the complete greeting with flags NBD_GREETING_FLAGS, into the caller's buffer
// of NBD_GREETING_SIZE bytes (a session's worker context holds one); returns buf.
const guint8 *nbd_build_greeting(guint8 *buf, guint64 disk_size, const gchar *storage_path,
                                 guint64 block_size, gsize *outlen);

/* Request and reply headers */

constexpr guint32 NBD_REQUEST_MAGIC = 0x25609513;
constexpr guint32 NBD_REPLY_MAGIC = 0x67446698;
// READ and WRITE move whole 512-byte sectors: data buffers go to O_DIRECT files.
constexpr guint32 NBD_SECTOR_SIZE = 512;
// Longest READ or WRITE accepted: the payload buffer is allocated before it arrives.
constexpr guint32 NBD_MAX_REQUEST_LEN = 32u * 1024 * 1024;

enum nbd_command : guint32 {
    NBD_CMD_READ = 0,
    NBD_CMD_WRITE = 1,
    NBD_CMD_DISC = 2,
    NBD_CMD_FLUSH = 3,
    NBD_CMD_TRIM = 4,
    NBD_CMD_QHASH = 5,   // hash of one block
    NBD_CMD_SRVCMD = 6,  // server command
    NBD_CMD_QHASHB = 7,  // hashes of a batch of blocks
};
constexpr guint32 NBD_CMD_MAX = NBD_CMD_QHASHB;

struct __attribute__((packed)) nbd_request {
    guint32 magic;
    guint32 type;
    guint64 handle;  // opaque: the 8 bytes as they arrived, never converted
    guint64 from;
    guint32 len;
};
constexpr gsize NBD_REQUEST_SIZE = 28;
static_assert(sizeof(nbd_request) == NBD_REQUEST_SIZE);
static_assert(offsetof(nbd_request, magic) == 0);
static_assert(offsetof(nbd_request, type) == 4);
static_assert(offsetof(nbd_request, handle) == 8);
static_assert(offsetof(nbd_request, from) == 16);
static_assert(offsetof(nbd_request, len) == 24);

struct nbd_reply {
    guint32 magic;
    guint32 error;   // 0, or the errno / handler error of a failed request
    guint64 handle;  // the request's handle bytes, unchanged
};
constexpr gsize NBD_REPLY_SIZE = 16;
static_assert(sizeof(nbd_reply) == NBD_REPLY_SIZE);
static_assert(offsetof(nbd_reply, magic) == 0);
static_assert(offsetof(nbd_reply, error) == 4);
static_assert(offsetof(nbd_reply, handle) == 8);

void nbd_request_decode(const guint8 *wire, nbd_request *req);
void nbd_request_encode(const nbd_request *req, guint8 *wire);
void nbd_reply_decode(const guint8 *wire, nbd_reply *rep);
void nbd_reply_encode(const nbd_reply *rep, guint8 *wire);

// Lower-case name of a request type in host order, "unknown" above 7.
const gchar *nbd_cmd_name(guint32 type);
// The same for a type as it stands in a raw header (network byte order).
const gchar *nbd_cmd_to_string(guint32 wire_type);

enum nbd_request_verdict {
    NBD_REQUEST_VALID = 0,
    NBD_REQUEST_BAD_MAGIC,
    NBD_REQUEST_BAD_TYPE,
    NBD_REQUEST_BAD_RANGE,  // READ/WRITE length, alignment or extent
};

// Checks a decoded header against a disk of disk_size bytes and logs why it is refused;
// session_tag (may be NULL) ends each log line, e.g. "[session %p FROM %s:%d TO %s:%d]".
// READ and WRITE need a length that is a non-zero multiple of 512 and at most
// NBD_MAX_REQUEST_LEN, a 512-aligned start, and a range inside the disk.
nbd_request_verdict nbd_check_request(const nbd_request *req, guint64 disk_size,
                                      const gchar *session_tag);

/* Block-hash queries (types 5 and 7) */

// Query payload as the server reads it: big-endian, block number from the first 4 bytes.
void nbd_qhash_request_decode(const guint8 *wire, nbd_qhash_request_t *q);
// A peer's query; FALSE when the block number does not fit the 32 bits the wire carries.
gboolean nbd_qhash_request_encode(const nbd_qhash_request_t *q, guint8 *wire);
// Answers: the query's 20 bytes exactly as received, error big-endian, blkmap
// little-endian, then the hashes.
void nbd_query_blkhash_encode(const guint8 *query_wire, const nbd_query_blkhash_t *ans,
                              guint8 *wire);
void nbd_query_blkhashbat_encode(const guint8 *query_wire, const nbd_query_blkhashbat_t *ans,
                                 guint8 *wire);
void nbd_query_blkhash_decode(const guint8 *wire, nbd_query_blkhash_t *ans);
void nbd_query_blkhashbat_decode(const guint8 *wire, nbd_query_blkhashbat_t *ans);

/* Server commands (type 6) */

// Result codes of a server command (the answer's err_code).
constexpr guint16 NBD_SRVCMD_OK = 0;
constexpr guint16 NBD_SRVCMD_UNKNOWN = 2;
constexpr guint16 NBD_SRVCMD_INVALID_ARGS = 3;
constexpr guint16 NBD_SRVCMD_NOT_SUPPORTED = 4;

// Request: connected and err_code big-endian. Answer: connected little-endian (bytes 01 00),
// err_code big-endian.
void nbd_server_cmd_request_decode(const guint8 *wire, nbd_server_cmd_t *cmd);
void nbd_server_cmd_request_encode(const nbd_server_cmd_t *cmd, guint8 *wire);
void nbd_server_cmd_answer_encode(const nbd_server_cmd_t *ans, guint8 *wire);
void nbd_server_cmd_answer_decode(const guint8 *wire, nbd_server_cmd_t *ans);
// Length of the command text; NBD_SERVER_CMD_TEXT_SIZE when it lacks its terminator.
gsize nbd_server_cmd_text_len(const nbd_server_cmd_t *cmd);

static_assert(NBD_FEATURE_REQUEST_HEADER_SIZE == NBD_REQUEST_SIZE);
static_assert(NBD_FEATURE_REPLY_HEADER_SIZE == NBD_REPLY_SIZE);

#endif
