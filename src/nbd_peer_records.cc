// This server's feature table. It lives with the records, below the NBD worker, because the
// storage engine compares a slave's features with it.
#include "nbd_peer_records.h"

const nbd_server_features_t server_features = {
    "KELVORv0.5.0",
    1,
    6,
    {
        {0, 1, NBD_QHASH_REQUEST_SIZE, NBD_QUERY_BLKHASH_SIZE, "HA", "Single Block Hashing"},
        {1, 1, NBD_QHASH_REQUEST_SIZE, NBD_QUERY_BLKHASHBAT_SIZE, "HB", "Batched Hashing"},
        {2, 1, NBD_FEATURE_REQUEST_HEADER_SIZE, NBD_FEATURE_REPLY_HEADER_SIZE, "FL",
         "NBD Flush Cmd"},
        {3, 1, 0, 0, "AH", "Asynchronous Hashing"},
        {4, 1, 0, 0, "RA", "Resync Asynchronous IO"},
        {5, 1, NBD_FEATURE_REQUEST_HEADER_SIZE, NBD_FEATURE_REPLY_HEADER_SIZE, "TR",
         "Server TRIM Cmd"},
    },
};
