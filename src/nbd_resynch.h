// Mirroring of the storage onto slave block devices. For now only what the block-hash
// queries need of it: the state of one master block, read and hashed from the data file.
#ifndef KELVOR_NBD_RESYNCH_H
#define KELVOR_NBD_RESYNCH_H

#include <glib.h>

#include "nbd_storage.h"

/* Records */

// The state of one block on the master or on the slave.
typedef struct nbd_blkinfo_s {
    guint64 baddr;
    guint64 phys_baddr;  // block in the data file; 0 for a slave block
    uint32_t bsize;
    uint32_t hash_len;
    uint8_t bvalid;      // the block has been written
    GChecksumType hash_type;
    guint8 bhash[BLOCK_HASH_SIZE];  // all zero when not computed
} nbd_blkinfo_t;

/* Resync jobs */

// FALSE only when a requested hash could not be computed. rsync is not used.
gboolean nbd_get_master_block_info(struct nbd_storage *storage, struct nbd_resync *rsync,
                                   guint64 blkaddr, gboolean need_hash, nbd_blkinfo_t *blkinfo);
gboolean read_block_fd(gint devfd, guint8 *data, guint64 bsize, guint64 boff);

#endif
