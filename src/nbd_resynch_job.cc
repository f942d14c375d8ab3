// Resync jobs: the master's block info and the block read it uses.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "logger.h"
#include "nbd_resynch.h"

namespace {

constexpr gint SHORT_IO_CALLS = 33;
constexpr gulong SHORT_READ_SLEEP_US = 100;

guint8 *aligned_block(gsize len)
{
    void *p = nullptr;
    return posix_memalign(&p, 4096, len) == 0 ? static_cast<guint8 *>(p) : nullptr;
}

// Reads into buf when given (setting *read), else into a buffer of its own.
gboolean master_info(struct nbd_storage *storage, guint64 blkaddr, gboolean need_hash,
                     nbd_blkinfo_t *blkinfo, guint8 *buf, gboolean *read)
{
    g_return_val_if_fail(blkaddr < storage->nblocks, FALSE);
    if (read != nullptr) {
        *read = FALSE;
    }
    blkinfo->baddr = blkaddr;
    blkinfo->phys_baddr = blkaddr;
    blkinfo->bsize = (uint32_t)storage->blocksize;
    blkinfo->hash_type = G_CHECKSUM_SHA256;
    blkinfo->hash_len = BLOCK_HASH_SIZE;
    if (need_hash) {
        memset(blkinfo->bhash, 0, sizeof(blkinfo->bhash));
    }
    // The event loop sets bits while this runs on other threads; a bit is never cleared.
    const guint8 byte = __atomic_load_n(&storage->map_mem[blkaddr / 8], __ATOMIC_ACQUIRE);
    blkinfo->bvalid = (byte >> (blkaddr % 8)) & 1;
    if (!need_hash || !blkinfo->bvalid || !storage->compute_hash_on_resync) {
        return TRUE;
    }
    debug_print("calculating data hash for block %uL [Phys Addr: %uL]", blkaddr,
                blkinfo->phys_baddr);
    std::unique_ptr<guint8, decltype(&free)> own(buf == nullptr ? aligned_block(storage->blocksize)
                                                                : nullptr, free);
    guint8 *data = buf != nullptr ? buf : own.get();
    if (data == nullptr) {
        msg_err("block %uL : cannot align io buffer, aborting hash calculation", blkaddr);
        return FALSE;
    }
    const guint64 byteaddr = blkinfo->phys_baddr * storage->blocksize;
    debug_print("ISSUING DATA READ: Blk: %uL, Size: %d, BlockSize: %d, Byteaddr: %uL ", blkaddr,
                (gint)storage->blocksize, (gint)storage->blocksize, byteaddr);
    if (!read_block_fd(storage->data_fd, data, storage->blocksize, byteaddr)) {
        gint e = errno;
        msg_err("read failed at offset: %uL -> error %d: %s", byteaddr, e, strerror(e));
        return FALSE;
    }
    debug_print("read blk %uL done -> now calculating new hash", blkaddr);
    gsize hlen = BLOCK_HASH_SIZE;
    nbd_calculate_data_hash(data, storage->blocksize, blkinfo->bhash, &hlen);
    if (read != nullptr && buf != nullptr) {
        *read = TRUE;
    }
    return TRUE;
}

} // namespace

gboolean nbd_get_master_block_info(struct nbd_storage *storage, struct nbd_resync *rsync,
                                   guint64 blkaddr, gboolean need_hash, nbd_blkinfo_t *blkinfo)
{
    return master_info(storage, blkaddr, need_hash, blkinfo, nullptr, nullptr);
}

gboolean read_block_fd(gint devfd, guint8 *data, guint64 bsize, guint64 boff)
{
    g_assert(devfd >= 0 && bsize > 0 && data != nullptr);
    guint64 done = 0;
    gint calls = 0;
    while (done < bsize) {
        gssize r = pread(devfd, data + done, bsize - done, (off_t)(boff + done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            gint e = errno;
            msg_err("ERROR: Read failed at offset %L, size: %L -> pread() error: %s", (gint64)boff,
                    (gint64)bsize, strerror(e));
            errno = e;
            return FALSE;
        }
        calls++;
        done += (guint64)r;
        if (done >= bsize) {
            break;
        }
        if (calls > SHORT_IO_CALLS) {
            msg_err("ERROR: Too many short reads at offset %L, bsize: %L -> %d retries, read %L "
                    "bytes!", (gint64)boff, (gint64)bsize, SHORT_IO_CALLS, (gint64)done);
            errno = EIO;
            return FALSE;
        }
        msg_warn("WARN: Short Read at offset %L, bsize: %L -> returned: %L", (gint64)boff,
                 (gint64)bsize, (gint64)r);
        g_usleep(SHORT_READ_SLEEP_US);
    }
    return TRUE;
}
