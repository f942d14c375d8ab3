// Block-hash query and server-command records, and the feature table that describes them.
// Peers send them to this server inside NBD; the storage engine exchanges the same records,
// in host byte order, with a slave device's NBD client driver through its private ioctls.
// Wire forms (byte order) are the NBD worker's business (nbd_proto.h); the structs here are
// plain host-order records.
#ifndef KELVOR_NBD_PEER_RECORDS_H
#define KELVOR_NBD_PEER_RECORDS_H

#include <glib.h>
#include <cstddef>

/* Block-hash queries (types 5 and 7) */

constexpr guint16 NBD_QHASH_TYPE_SHA256 = 2;  // GChecksumType of SHA-256
constexpr gsize NBD_QHASH_HASH_SIZE = 32;
constexpr guint NBD_QHASHB_MAX_BLOCKS = 64;

typedef struct __attribute__((packed)) nbd_qhash_request_s {
    guint64 blkaddr;  // first block; on the wire a 32-bit number in the first 4 bytes
    guint32 blksize;
    guint16 blkcount;
    guint16 hash_type;
    guint32 hash_len;
} nbd_qhash_request_t;
constexpr gsize NBD_QHASH_REQUEST_SIZE = 20;
static_assert(sizeof(nbd_qhash_request_t) == NBD_QHASH_REQUEST_SIZE);
static_assert(offsetof(nbd_qhash_request_t, blkaddr) == 0);
static_assert(offsetof(nbd_qhash_request_t, blksize) == 8);
static_assert(offsetof(nbd_qhash_request_t, blkcount) == 12);
static_assert(offsetof(nbd_qhash_request_t, hash_type) == 14);
static_assert(offsetof(nbd_qhash_request_t, hash_len) == 16);

typedef struct nbd_query_blkhash_s {
    guint64 blkaddr;
    guint32 blksize;
    guint16 blkcount;
    guint16 hash_type;
    guint32 hash_len;
    guint32 error;
    guint64 blkmap;  // bit 0: the block is written
    guint8 blkhash[1][NBD_QHASH_HASH_SIZE];
} nbd_query_blkhash_t;
constexpr gsize NBD_QUERY_BLKHASH_SIZE = 64;
static_assert(sizeof(nbd_query_blkhash_t) == NBD_QUERY_BLKHASH_SIZE);
static_assert(offsetof(nbd_query_blkhash_t, blkaddr) == 0);
static_assert(offsetof(nbd_query_blkhash_t, blksize) == 8);
static_assert(offsetof(nbd_query_blkhash_t, blkcount) == 12);
static_assert(offsetof(nbd_query_blkhash_t, hash_type) == 14);
static_assert(offsetof(nbd_query_blkhash_t, hash_len) == 16);
static_assert(offsetof(nbd_query_blkhash_t, error) == 20);
static_assert(offsetof(nbd_query_blkhash_t, blkmap) == 24);
static_assert(offsetof(nbd_query_blkhash_t, blkhash) == 32);

typedef struct nbd_query_blkhashbat_s {
    guint64 blkaddr;
    guint32 blksize;
    guint16 blkcount;
    guint16 hash_type;
    guint32 hash_len;
    guint32 error;
    guint64 blkmap;  // bit 63 - i: block i of the batch is written
    guint8 blkhash[NBD_QHASHB_MAX_BLOCKS][NBD_QHASH_HASH_SIZE];
} nbd_query_blkhashbat_t;
constexpr gsize NBD_QUERY_BLKHASHBAT_SIZE = 2080;
static_assert(sizeof(nbd_query_blkhashbat_t) == NBD_QUERY_BLKHASHBAT_SIZE);
static_assert(offsetof(nbd_query_blkhashbat_t, blkaddr) == 0);
static_assert(offsetof(nbd_query_blkhashbat_t, blksize) == 8);
static_assert(offsetof(nbd_query_blkhashbat_t, blkcount) == 12);
static_assert(offsetof(nbd_query_blkhashbat_t, hash_type) == 14);
static_assert(offsetof(nbd_query_blkhashbat_t, hash_len) == 16);
static_assert(offsetof(nbd_query_blkhashbat_t, error) == 20);
static_assert(offsetof(nbd_query_blkhashbat_t, blkmap) == 24);
static_assert(offsetof(nbd_query_blkhashbat_t, blkhash) == 32);

// Validity bit of block i of an answer holding max_blocks entries (1 or 64).
constexpr guint64 nbd_qhash_valid_bit(guint i, guint max_blocks)
{
    return G_GUINT64_CONSTANT(1) << (max_blocks - 1 - i);
}

/* Server commands (type 6) */

constexpr gsize NBD_SERVER_CMD_TEXT_SIZE = 128;

typedef struct nbd_server_cmd_s {
    guint16 connected;
    gchar cmdbytes[NBD_SERVER_CMD_TEXT_SIZE];  // NUL-terminated text
    guint16 err_code;
} nbd_server_cmd_t;
constexpr gsize NBD_SERVER_CMD_SIZE = 132;
static_assert(sizeof(nbd_server_cmd_t) == NBD_SERVER_CMD_SIZE);
static_assert(offsetof(nbd_server_cmd_t, connected) == 0);
static_assert(offsetof(nbd_server_cmd_t, cmdbytes) == 2);
static_assert(offsetof(nbd_server_cmd_t, err_code) == 130);

/* Feature table */

constexpr guint NBD_MAX_FEATURES = 32;
constexpr gsize NBD_FEATURE_UUID_SIZE = 3;  // two letters and a NUL
constexpr gsize NBD_FEATURE_DESC_SIZE = 32;
constexpr gsize NBD_SERVER_ID_SIZE = 32;
// Message sizes the table names besides the records above: the NBD request and reply headers
// (nbd_proto.h checks that they are the headers' sizes).
constexpr guint16 NBD_FEATURE_REQUEST_HEADER_SIZE = 28;
constexpr guint16 NBD_FEATURE_REPLY_HEADER_SIZE = 16;

typedef struct nbd_server_feature_ {
    guint16 id;
    guint16 supported;
    guint16 req_mesg_size;
    guint16 rep_mesg_size;
    char uuid[NBD_FEATURE_UUID_SIZE];
    char desc[NBD_FEATURE_DESC_SIZE];
} nbd_server_feature_t;
static_assert(offsetof(nbd_server_feature_t, uuid) == 8);
static_assert(offsetof(nbd_server_feature_t, desc) == 11);
static_assert(sizeof(nbd_server_feature_t) == 44);

typedef struct nbd_server_feature_set_ {
    char server_id[NBD_SERVER_ID_SIZE];
    guint32 release_id;
    guint32 ftset_count;
    nbd_server_feature_t features[NBD_MAX_FEATURES];
} nbd_server_features_t;
static_assert(offsetof(nbd_server_features_t, release_id) == 32);
static_assert(offsetof(nbd_server_features_t, ftset_count) == 36);
static_assert(offsetof(nbd_server_features_t, features) == 40);
static_assert(sizeof(nbd_server_features_t) == 40 + 32 * 44);

// This server's own feature set: sent to peers by SRV_FEAT_REQ, compared with a slave's.
extern const nbd_server_features_t server_features;

#endif
