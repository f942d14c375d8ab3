// NBD wire records: greeting, headers, header validation, peer query and command records.
#include "nbd_proto.h"

#include <cstring>

#include "logger.h"
#include "printf.h"

/* Greeting */

// The fixed part of a greeting, the rest zero, into a buffer of NBD_GREETING_SIZE bytes.
static void fill_greeting(guint8 *greeting, guint64 len, guint32 flags)
{
    // Clearing the whole buffer first wipes the text of an earlier greeting when the buffer is
    // reused, and supplies the zero that ends the text area, since greeting_put_line() copies no
    // terminator. The four fixed fields then take bytes 0 to 27 (8 + 8 + 8 + 4), which is why the
    // free text starts at offset 28.
    memset(greeting, 0, NBD_GREETING_SIZE);
    memcpy(greeting, "NBDMAGIC", 8);
    nbd_put_be64(greeting + 8, NBD_GREETING_MAGIC);
    nbd_put_be64(greeting + 16, len);
    nbd_put_be32(greeting + 24, flags);
}

void nbd_start_negotiation(guint64 len, guint32 flags, guint8 **outbuf, gsize *outlen,
                           guint8 **availbuf, gsize *availen)
{
    // Being static, the buffer outlives the call, so the returned pointers stay usable; the price
    // is that callers share it, and a second call rewrites bytes the first caller may still be
    // sending. nbd_build_greeting() works in the caller's buffer instead.
    static guint8 greeting[NBD_GREETING_SIZE];

    fill_greeting(greeting, len, flags);
    *outbuf = greeting;
    *outlen = sizeof(greeting);
    *availbuf = greeting + NBD_GREETING_TEXT_OFFSET;
    *availen = NBD_GREETING_TEXT_SIZE;
}

// Appends one line when it fits with a terminating zero; returns the bytes used.
static gsize greeting_put_line(guint8 *area, gsize avail, const gchar *line)
{
    gsize n = strlen(line);
    // The extra byte reserves room for a terminating zero that is not written here: a 20-byte line
    // needs 21 free bytes. A line that does not fit is dropped whole, and the 0 returned leaves
    // the write position unmoved, so a shorter later line can still go in.
    if (n + 1 > avail) {
        return 0;
    }
    memcpy(area, line, n);
    return n;
}

void nbd_greeting_add_lines(guint8 *availbuf, gsize availen, const gchar *storage_path,
                            guint64 block_size)
{
    // Too small for anything useful; a protocol client ignores the area anyway.
    if (availen <= 31) {
        return;
    }
    gchar line[NBD_GREETING_LINE_MAX];
    gsize used = 0;

    // A NULL path yields an empty "path=" line. In the full 123-byte area both lines fit: the path
    // line is cut to at most 89 bytes, which leaves 34, and the longest block-size line needs 6 +
    // 20 digits + 1 newline = 27.
    kelvor_snprintf(line, sizeof(line), "path=%s\n", storage_path != nullptr ? storage_path : "");
    used += greeting_put_line(availbuf + used, availen - used, line);
    kelvor_snprintf(line, sizeof(line), "bsize=%uL\n", block_size);
    used += greeting_put_line(availbuf + used, availen - used, line);
}

const guint8 *nbd_build_greeting(guint8 *buf, guint64 disk_size, const gchar *storage_path,
                                 guint64 block_size, gsize *outlen)
{
    // This must come before the text lines, because it clears the area they are written to.
    fill_greeting(buf, disk_size, NBD_GREETING_FLAGS);
    nbd_greeting_add_lines(buf + NBD_GREETING_TEXT_OFFSET, NBD_GREETING_TEXT_SIZE, storage_path,
                           block_size);
    *outlen = NBD_GREETING_SIZE;
    return buf;
}

/* Headers */

void nbd_request_decode(const guint8 *wire, nbd_request *req)
{
    // The host struct's member offsets double as wire offsets, so a reordered or inserted member
    // would change the protocol; the static asserts beside the struct catch that at compile time.
    // The handle is copied as raw bytes, because the client compares it with what it sent.
    req->magic = nbd_get_be32(wire + offsetof(nbd_request, magic));
    req->type = nbd_get_be32(wire + offsetof(nbd_request, type));
    memcpy(&req->handle, wire + offsetof(nbd_request, handle), sizeof(req->handle));
    req->from = nbd_get_be64(wire + offsetof(nbd_request, from));
    req->len = nbd_get_be32(wire + offsetof(nbd_request, len));
}

void nbd_request_encode(const nbd_request *req, guint8 *wire)
{
    // The record is packed, so the handle is taken by value rather than by address. Its bytes then
    // go out in memory order, which is the order nbd_request_decode() stored them in.
    guint64 handle = req->handle;
    nbd_put_be32(wire + offsetof(nbd_request, magic), req->magic);
    nbd_put_be32(wire + offsetof(nbd_request, type), req->type);
    memcpy(wire + offsetof(nbd_request, handle), &handle, sizeof(handle));
    nbd_put_be64(wire + offsetof(nbd_request, from), req->from);
    nbd_put_be32(wire + offsetof(nbd_request, len), req->len);
}

void nbd_reply_decode(const guint8 *wire, nbd_reply *rep)
{
    rep->magic = nbd_get_be32(wire + offsetof(nbd_reply, magic));
    rep->error = nbd_get_be32(wire + offsetof(nbd_reply, error));
    memcpy(&rep->handle, wire + offsetof(nbd_reply, handle), sizeof(rep->handle));
}

void nbd_reply_encode(const nbd_reply *rep, guint8 *wire)
{
    nbd_put_be32(wire + offsetof(nbd_reply, magic), rep->magic);
    nbd_put_be32(wire + offsetof(nbd_reply, error), rep->error);
    memcpy(wire + offsetof(nbd_reply, handle), &rep->handle, sizeof(rep->handle));
}

const gchar *nbd_cmd_name(guint32 type)
{
    static const gchar *const names[] = {"read", "write", "disc", "flush",
                                         "trim", "hashq", "srvcmd", "hashqb"};
    // The table is indexed by request type, so a new type needs its name at the same position; the
    // assert stops the build when the counts differ.
    static_assert(G_N_ELEMENTS(names) == NBD_CMD_MAX + 1);
    return type <= NBD_CMD_MAX ? names[type] : "unknown";
}

const gchar *nbd_cmd_to_string(guint32 wire_type)
{
    guint8 raw[4];
    // Going through the raw bytes gives the same result on hosts of either byte order. Header
    // bytes 00 00 00 05 load as 0x05000000 on a little-endian host, are read back here as 5, and
    // give "hashq".
    memcpy(raw, &wire_type, sizeof(raw));
    return nbd_cmd_name(nbd_get_be32(raw));
}

nbd_request_verdict nbd_check_request(const nbd_request *req, guint64 disk_size,
                                      const gchar *session_tag)
{
    const gchar *tag = session_tag != nullptr ? session_tag : "";

    // The magic is tested first: when it is wrong the stream is out of step, and the other fields
    // mean nothing.
    if (req->magic != NBD_REQUEST_MAGIC) {
        msg_info("got bad magic: %xd %s", (gint)req->magic, tag);
        return NBD_REQUEST_BAD_MAGIC;
    }
    if (req->type > NBD_CMD_MAX) {
        msg_err("Invalid cmd type %d, exiting %s", (gint)req->type, tag);
        return NBD_REQUEST_BAD_TYPE;
    }
    // The other types are accepted here with from and len unexamined, so code that uses those
    // fields for them has to do its own checks.
    if (req->type != NBD_CMD_READ && req->type != NBD_CMD_WRITE) {
        return NBD_REQUEST_VALID;
    }

    const gchar *what = req->type == NBD_CMD_READ ? "READ" : "WRITE";
    // The first test is what refuses a length of 0, which would pass the remainder test because 0
    // % 512 is 0.
    if (req->len < NBD_SECTOR_SIZE || req->len % NBD_SECTOR_SIZE != 0) {
        msg_err("Invalid %s request size %ud, not a non-zero multiple of %d bytes %s", what,
                req->len, (gint)NBD_SECTOR_SIZE, tag);
        return NBD_REQUEST_BAD_RANGE;
    }
    // The NBD rule lets a server refuse requests longer than 32 MiB: the bound of one
    // request's buffers.
    if (req->len > NBD_MAX_REQUEST_LEN) {
        msg_err("Invalid %s request size %ud, longer than %ud MiB, the most a request may ask "
                "for %s", what, req->len, NBD_MAX_REQUEST_LEN >> 20, tag);
        return NBD_REQUEST_BAD_RANGE;
    }
    // Written as a subtraction: from + len must not wrap around to a small sum.
    if (req->from > disk_size || req->len > disk_size - req->from) {
        msg_err("Invalid %s request range beyond device size: %uL (start) + %ud (len) > %uL "
                "(size) %s", what, req->from, req->len, disk_size, tag);
        return NBD_REQUEST_BAD_RANGE;
    }
    // The data file is opened with O_DIRECT: a start inside a sector cannot be served.
    if (req->from % NBD_SECTOR_SIZE != 0) {
        msg_err("Invalid %s request start %uL, not a multiple of %d bytes %s", what, req->from,
                (gint)NBD_SECTOR_SIZE, tag);
        return NBD_REQUEST_BAD_RANGE;
    }
    return NBD_REQUEST_VALID;
}

/* Block-hash queries */

static void qhash_header_decode(const guint8 *wire, guint64 *blkaddr, guint32 *blksize,
                                guint16 *blkcount, guint16 *hash_type, guint32 *hash_len)
{
    // Only the first 4 bytes of the 8-byte address field carry the block number.
    *blkaddr = nbd_get_be32(wire + offsetof(nbd_qhash_request_t, blkaddr));
    *blksize = nbd_get_be32(wire + offsetof(nbd_qhash_request_t, blksize));
    *blkcount = nbd_get_be16(wire + offsetof(nbd_qhash_request_t, blkcount));
    *hash_type = nbd_get_be16(wire + offsetof(nbd_qhash_request_t, hash_type));
    *hash_len = nbd_get_be32(wire + offsetof(nbd_qhash_request_t, hash_len));
}

void nbd_qhash_request_decode(const guint8 *wire, nbd_qhash_request_t *q)
{
    guint64 blkaddr;
    guint32 blksize, hash_len;
    guint16 blkcount, hash_type;

    // The decoder writes through typed pointers, and members of the packed query record may be
    // misaligned for them; the locals give it aligned targets.
    qhash_header_decode(wire, &blkaddr, &blksize, &blkcount, &hash_type, &hash_len);
    q->blkaddr = blkaddr;
    q->blksize = blksize;
    q->blkcount = blkcount;
    q->hash_type = hash_type;
    q->hash_len = hash_len;
}

gboolean nbd_qhash_request_encode(const nbd_qhash_request_t *q, guint8 *wire)
{
    guint64 blkaddr = q->blkaddr;
    // The test comes before the first write, so on FALSE the wire buffer is untouched.
    if (blkaddr > G_MAXUINT32) {
        msg_err("block %uL cannot be queried: the query carries 32-bit block numbers", blkaddr);
        return FALSE;
    }
    // The zeroing matters for bytes 4 to 7, the unused half of the address field, which no later
    // line writes. Block 0x12345 goes out as 00 01 23 45 00 00 00 00.
    memset(wire, 0, NBD_QHASH_REQUEST_SIZE);
    nbd_put_be32(wire + offsetof(nbd_qhash_request_t, blkaddr), static_cast<guint32>(blkaddr));
    nbd_put_be32(wire + offsetof(nbd_qhash_request_t, blksize), q->blksize);
    nbd_put_be16(wire + offsetof(nbd_qhash_request_t, blkcount), q->blkcount);
    nbd_put_be16(wire + offsetof(nbd_qhash_request_t, hash_type), q->hash_type);
    nbd_put_be32(wire + offsetof(nbd_qhash_request_t, hash_len), q->hash_len);
    return TRUE;
}

// Both answer records share their first 32 bytes; only the number of hashes differs.
static void blkhash_answer_encode(const guint8 *query_wire, guint32 error, guint64 blkmap,
                                  const guint8 *hashes, gsize hashes_len, guint8 *wire)
{
    // The first 20 bytes echo the query, so blkaddr, blksize, blkcount, hash_type and hash_len of
    // the answer record have no effect on what is sent.
    memcpy(wire, query_wire, NBD_QHASH_REQUEST_SIZE);
    nbd_put_be32(wire + offsetof(nbd_query_blkhash_t, error), error);
    // The map is little-endian, unlike the error before it. A single written block (bit 0) sets
    // the first map byte to 01; block 0 of a batch (bit 63) sets the last one to 80.
    nbd_put_le64(wire + offsetof(nbd_query_blkhash_t, blkmap), blkmap);
    // The single-block offsets also serve the batch answer, as the asserts pin the same layout for
    // both records up to the hashes at byte 32. The output buffer must hold 32 + hashes_len bytes.
    memcpy(wire + offsetof(nbd_query_blkhash_t, blkhash), hashes, hashes_len);
}

void nbd_query_blkhash_encode(const guint8 *query_wire, const nbd_query_blkhash_t *ans,
                              guint8 *wire)
{
    blkhash_answer_encode(query_wire, ans->error, ans->blkmap, &ans->blkhash[0][0],
                          sizeof(ans->blkhash), wire);
}

void nbd_query_blkhashbat_encode(const guint8 *query_wire, const nbd_query_blkhashbat_t *ans,
                                 guint8 *wire)
{
    // The whole 64-entry array is encoded whatever blkcount says, so the wire buffer must have all
    // 2080 bytes (32 + 64 * 32).
    blkhash_answer_encode(query_wire, ans->error, ans->blkmap, &ans->blkhash[0][0],
                          sizeof(ans->blkhash), wire);
}

// The two answers differ only in the size of the hash array, which the record type carries.
template <typename Answer>
static void blkhash_answer_decode(const guint8 *wire, Answer *ans)
{
    guint64 blkaddr;
    guint32 blksize, hash_len;
    guint16 blkcount, hash_type;

    qhash_header_decode(wire, &blkaddr, &blksize, &blkcount, &hash_type, &hash_len);
    ans->blkaddr = blkaddr;
    ans->blksize = blksize;
    ans->blkcount = blkcount;
    ans->hash_type = hash_type;
    ans->hash_len = hash_len;
    ans->error = nbd_get_be32(wire + offsetof(Answer, error));
    ans->blkmap = nbd_get_le64(wire + offsetof(Answer, blkmap));
    // The size comes from the record type: 32 bytes for a single block, 2048 for a batch. Values
    // are taken as they arrive, so blkcount may exceed the number of hash entries and needs a
    // bound before it is used as one.
    memcpy(ans->blkhash, wire + offsetof(Answer, blkhash), sizeof(ans->blkhash));
}

void nbd_query_blkhash_decode(const guint8 *wire, nbd_query_blkhash_t *ans)
{
    blkhash_answer_decode(wire, ans);
}

void nbd_query_blkhashbat_decode(const guint8 *wire, nbd_query_blkhashbat_t *ans)
{
    blkhash_answer_decode(wire, ans);
}

/* Server commands */

void nbd_server_cmd_request_decode(const guint8 *wire, nbd_server_cmd_t *cmd)
{
    cmd->connected = nbd_get_be16(wire + offsetof(nbd_server_cmd_t, connected));
    // All 128 text bytes are copied as received, with no terminator added;
    // nbd_server_cmd_text_len() gives a bounded length for such text.
    memcpy(cmd->cmdbytes, wire + offsetof(nbd_server_cmd_t, cmdbytes), sizeof(cmd->cmdbytes));
    cmd->err_code = nbd_get_be16(wire + offsetof(nbd_server_cmd_t, err_code));
}

void nbd_server_cmd_request_encode(const nbd_server_cmd_t *cmd, guint8 *wire)
{
    nbd_put_be16(wire + offsetof(nbd_server_cmd_t, connected), cmd->connected);
    memcpy(wire + offsetof(nbd_server_cmd_t, cmdbytes), cmd->cmdbytes, sizeof(cmd->cmdbytes));
    nbd_put_be16(wire + offsetof(nbd_server_cmd_t, err_code), cmd->err_code);
}

void nbd_server_cmd_answer_encode(const nbd_server_cmd_t *ans, guint8 *wire)
{
    // The byte order of connected is what separates answers from requests, so the encode and
    // decode functions must be paired by kind: a 1 written here as 01 00 would be read as 256 by
    // the request decoder.
    nbd_put_le16(wire + offsetof(nbd_server_cmd_t, connected), ans->connected);
    // Bytes after the text's terminator are sent too, so the record should be zeroed before it is
    // filled.
    memcpy(wire + offsetof(nbd_server_cmd_t, cmdbytes), ans->cmdbytes, sizeof(ans->cmdbytes));
    nbd_put_be16(wire + offsetof(nbd_server_cmd_t, err_code), ans->err_code);
}

void nbd_server_cmd_answer_decode(const guint8 *wire, nbd_server_cmd_t *ans)
{
    ans->connected = nbd_get_le16(wire + offsetof(nbd_server_cmd_t, connected));
    memcpy(ans->cmdbytes, wire + offsetof(nbd_server_cmd_t, cmdbytes), sizeof(ans->cmdbytes));
    ans->err_code = nbd_get_be16(wire + offsetof(nbd_server_cmd_t, err_code));
}

gsize nbd_server_cmd_text_len(const nbd_server_cmd_t *cmd)
{
    // The bound keeps the scan inside the array when the text has no terminator; the result is
    // then 128, which a caller can test for.
    return strnlen(cmd->cmdbytes, sizeof(cmd->cmdbytes));
}
