// Storage files and lifecycle: opening, creating, growing, flushing and closing the store.
#include "nbd_storage.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <pwd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "logger.h"
#include "mem_pool.h"
#include "nbd_resynch.h"
#include "nbd_snapshot.h"
#include "printf.h"
#include "util.h"
#include "util_proc.h"

namespace {

// How often an open that waits for the store lock tries it again, and for how long at most:
// longer than any test or benchmark holds a store it hands over, so that a lock that is never
// given back (another open of the store left behind, or a forked child holding an inherited
// descriptor of it) fails the open, naming the store, instead of hanging.
constexpr gulong NBD_STORE_LOCK_RETRY_US = 10 * 1000;
constexpr gint64 NBD_STORE_LOCK_WAIT_US = 30 * G_USEC_PER_SEC;

static_assert(FS_IOC_FSSETXATTR == 0x401c5820);
// Extents asked of FIEMAP per call (56 bytes each): a fragmented data file of a large disk has
// hundreds of thousands, and every call is a system call and a lookup in its extent tree.
constexpr guint32 FIEMAP_BATCH = 4096;
constexpr guint32 XFS_XFLAG_PREALLOC_BIT = 0x2;
constexpr guint32 XFS_XFLAG_EXTSIZE_BIT = 0x800;

void set_error(GError **err, gint code, const gchar *fmt, ...) G_GNUC_PRINTF(3, 4);
gint open_lock_carrier(const gchar *fname, GError **err);

void set_error(GError **err, gint code, const gchar *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gchar *msg = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    g_set_error_literal(err, nbd_error_quark(), code, msg);
    g_free(msg);
}

// Sets the bits of blocks from to to - 1 in bits, whose first bit is that of block base (a
// multiple of 8); returns how many of them were clear. A whole 64-bit word at a time between
// the ends: an extent of a large disk may cover millions of blocks.
guint64 mark_blocks(guint8 *bits, guint64 base, guint64 from, guint64 to)
{
    guint64 added = 0;
    auto one = [&](guint64 b) {
        guint8 &byte = bits[(b - base) / 8];
        const guint8 bit = (guint8)(1u << (b % 8));
        added += (byte & bit) ? 0 : 1;
        byte |= bit;
    };
    for (; from < to && (from - base) % 64 != 0; from++) {
        one(from);
    }
    for (; from < to && to - from >= 64; from += 64) {
        guint64 w;
        memcpy(&w, bits + (from - base) / 8, sizeof(w));
        added += (guint64)__builtin_popcountll(~w);
        w = ~(guint64)0;
        memcpy(bits + (from - base) / 8, &w, sizeof(w));
    }
    for (; from < to; from++) {
        one(from);
    }
    return added;
}

// What a file's file system told of the data it holds (mark_held_blocks).
struct held_data {
    guint64 marked = 0;    // bits set that were clear
    guint64 occupied = 0;  // bytes of its extents, preallocated ones included
    guint64 untold = 0;    // the first block from which nothing told which blocks hold data
};

// Marks the blocks that bytes from to to of a file hold, the last one cut at nblocks.
void mark_range(guint8 *bits, guint64 base, guint64 from, guint64 to, guint64 nblocks,
                guint64 blocksize, held_data *h)
{
    h->marked += mark_blocks(bits, base, from / blocksize,
                             std::min((to + blocksize - 1) / blocksize, nblocks));
}

// Marks by the file's extent map (FIEMAP), bytes pos to end; returns the byte up to which it
// told: end, or where a call failed (at once on a file system without FIEMAP). A written
// extent, a delayed allocation or one of unknown place holds data; an unwritten one
// (preallocated) reads as zeros and holds none. Dirty pages are written back first: a write
// into a preallocated extent is then in a written one.
guint64 mark_by_extents(gint fd, guint8 *bits, guint64 base, guint64 pos, guint64 end,
                        guint64 blocksize, held_data *h)
{
    constexpr gsize bytes = sizeof(struct fiemap) + FIEMAP_BATCH * sizeof(struct fiemap_extent);
    // Aligned for the records, and left unwritten: the kernel fills what it tells, and a
    // store's start touches only the pages of the extents its file has.
    const std::unique_ptr<guint64[]> buf(new guint64[bytes / sizeof(guint64)]);
    auto *fm = reinterpret_cast<struct fiemap *>(buf.get());
    const guint64 nblocks = end / blocksize;
    guint32 flags = FIEMAP_FLAG_SYNC;
    while (pos < end) {
        memset(fm, 0, sizeof(*fm));
        fm->fm_start = pos;
        fm->fm_length = end - pos;
        fm->fm_flags = flags;
        fm->fm_extent_count = FIEMAP_BATCH;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) == -1) {
            return pos;
        }
        flags = 0;
        if (fm->fm_mapped_extents == 0) {
            return end;
        }
        guint64 next = pos;
        for (guint32 i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent &e = fm->fm_extents[i];
            const guint64 from = std::max((guint64)e.fe_logical, pos);
            const guint64 to = std::min((guint64)(e.fe_logical + e.fe_length), end);
            if (from < to) {
                h->occupied += to - from;
                if (!(e.fe_flags & FIEMAP_EXTENT_UNWRITTEN)) {
                    mark_range(bits, base, from, to, nblocks, blocksize, h);
                }
            }
            next = std::max(next, (guint64)(e.fe_logical + e.fe_length));
            if (e.fe_flags & FIEMAP_EXTENT_LAST) {
                return end;
            }
        }
        if (next <= pos) {
            return pos;
        }
        pos = next;
    }
    return end;
}

// Marks by the file's data ranges (SEEK_DATA, SEEK_HOLE), bytes pos to end; returns the byte
// up to which they told. Where lseek knows no holes it calls a whole file data: one range
// from pos to the file's end, with fewer bytes allocated to the file than it spans, tells
// nothing. Some file systems count a preallocated range as data here.
guint64 mark_by_data_ranges(gint fd, const struct stat &st, guint8 *bits, guint64 base,
                            guint64 pos, guint64 end, guint64 blocksize, held_data *h)
{
    const guint64 start = pos;
    const guint64 allocated = (guint64)st.st_blocks * 512;
    const guint64 nblocks = end / blocksize;
    guint64 data = 0;
    while (pos < end) {
        const off_t d = lseek(fd, (off_t)pos, SEEK_DATA);
        if (d == -1) {
            if (errno != ENXIO) {
                return pos;
            }
            break;
        }
        const off_t e = lseek(fd, d, SEEK_HOLE);
        if (e == -1 || e <= d) {
            return (guint64)d;
        }
        if ((guint64)d == start && (guint64)e >= (guint64)st.st_size &&
            allocated < (guint64)e - start) {
            return start;
        }
        const guint64 to = std::min((guint64)e, end);
        if ((guint64)d < to) {
            data += to - (guint64)d;
            mark_range(bits, base, (guint64)d, to, nblocks, blocksize, h);
        }
        pos = (guint64)e;
    }
    h->occupied += std::min(data, allocated);
    return end;
}

// Sets in bits (whose first bit is that of block base, a multiple of 8) the bit of every block
// from first to nblocks - 1 that the file fd holds data in, as its file system tells: by its
// extent map, else by its data ranges. h.untold is nblocks where that told every block, else
// the block from which nothing told (first for a block device, a descriptor of -1 or a file
// system that tells neither); bits from there on are left as they were.
held_data mark_held_blocks(gint fd, guint8 *bits, guint64 base, guint64 first, guint64 nblocks,
                           guint64 blocksize)
{
    held_data h;
    h.untold = first;
    struct stat st;
    if (fd == -1 || first >= nblocks || fstat(fd, &st) == -1 || !S_ISREG(st.st_mode)) {
        return h;
    }
    const guint64 end = nblocks * blocksize;
    guint64 told = mark_by_extents(fd, bits, base, first * blocksize, end, blocksize, &h);
    if (told < end) {
        told = mark_by_data_ranges(fd, st, bits, base, told, end, blocksize, &h);
    }
    if (told < end) {
        // Nothing tells the rest: all that is allocated to the file may be data.
        h.occupied = (guint64)st.st_blocks * 512;
    }
    h.untold = told < end ? told / blocksize : nblocks;
    return h;
}

// A bitmap for a store whose blocks may already hold data, that of data_path (a block device
// or a data file, open at data_fd): the blocks its file system tells hold data count as
// written; where nothing tells, every block from there on does, so that a mirror copies them
// all and a snapshot keeps reading them.
guint8 *lost_block_map(gint data_fd, const gchar *data_path, guint64 nblocks, guint64 blocksize)
{
    guint8 *map = newbitset(nblocks);
    const held_data h = mark_held_blocks(data_fd, map, 0, 0, nblocks, blocksize);
    if (h.untold == 0) {
        mark_blocks(map, 0, 0, nblocks);
        msg_info("nothing tells which blocks of %s hold data: all %uL count as written",
                 data_path, nblocks);
    }
    else if (h.untold < nblocks) {
        mark_blocks(map, 0, h.untold, nblocks);
        msg_info("%s holds data in %uL of its first %uL blocks, and nothing tells which of the "
                 "%uL blocks past them do: those count as written", data_path, h.marked,
                 h.untold, nblocks - h.untold);
    }
    else {
        msg_info("%s holds data in %uL of its %uL blocks: they count as written", data_path,
                 h.marked, nblocks);
    }
    return map;
}

// Writes a whole bitmap of nblocks at the start of the file and syncs it, then frees bits; 0
// or the errno of the failed call.
gint write_whole_map(gint fd, guint8 *bits, guint64 nblocks)
{
    const gboolean ok = kelvor_pwrite_all(fd, bits, nbd_map_length(nblocks), 0) && fsync(fd) == 0;
    const gint e = ok ? 0 : errno;
    g_free(bits);
    return e;
}

// Makes a new file of len bytes and syncs it; 0 or the errno of the failed call
// (*open_failed tells whether it was the open: EEXIST, the file is there and kept). Never
// through a symbolic link.
gint create_synced_file(const gchar *fname, mode_t mode, const guint8 *bytes, guint64 len,
                        gboolean *open_failed)
{
    fd_guard fd(open(fname, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    *open_failed = fd.fd == -1;
    if (fd.fd == -1) {
        return errno;
    }
    if (!kelvor_pwrite_all(fd.fd, bytes, len, 0) || fsync(fd.fd) == -1) {
        return errno;
    }
    return 0;
}

// Whether the store's bitmap is there: the empty one that the store lock makes where there
// was none counts as missing.
gboolean map_present(const gchar *index_path)
{
    gchar fname[NBD_PATH_MAX];
    struct stat st;
    nbd_store_map_path(index_path, fname, sizeof(fname));
    return lstat(fname, &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size == 0);
}

// Refuses a disk smaller than what is already stored, before anything is created or changed:
// the data file is never cut and the bitmap never shortened.
gboolean check_no_shrink(const gchar *path, const gchar *index_path, guint64 size, guint64 nblocks,
                         GError **err)
{
    gchar fname[NBD_PATH_MAX];
    struct stat st;

    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
        nbd_store_data_path(path, fname, sizeof(fname));
        if (stat(fname, &st) == 0 && S_ISREG(st.st_mode) && (guint64)st.st_size > size) {
            set_error(err, EFBIG, "storage open error: data file is larger than the disk size");
            return FALSE;
        }
    }
    nbd_store_map_path(index_path, fname, sizeof(fname));
    if (stat(fname, &st) == 0 && S_ISREG(st.st_mode) && (guint64)st.st_size > nbd_map_length(nblocks)) {
        msg_err("cannot truncate storage, map corruption detected");
        set_error(err, EFBIG, "map open error: %s", strerror(EFBIG));
        return FALSE;
    }
    return TRUE;
}

// A block device must hold the whole disk: reads and writes past its end would fail, and a
// failed request stops the daemon. Checked before anything is created.
gboolean check_device_size(const gchar *path, guint64 size, GError **err)
{
    struct stat st;
    if (stat(path, &st) == -1 || !S_ISBLK(st.st_mode)) {
        return TRUE;
    }
    fd_guard fd(open(path, O_RDONLY | O_CLOEXEC));
    guint64 dev_size = 0;
    if (fd.fd == -1 || ioctl(fd.fd, BLKGETSIZE64, &dev_size) == -1) {
        gint e = errno;
        set_error(err, e, "storage open error: %s", strerror(e));
        return FALSE;
    }
    if (dev_size < size) {
        set_error(err, ENOSPC,
                  "storage open error: block device %s holds %" G_GUINT64_FORMAT
                  " bytes, less than the disk size %" G_GUINT64_FORMAT,
                  path, dev_size, size);
        return FALSE;
    }
    return TRUE;
}

// The storage, index and dedup paths: a missing directory is created; the storage path may
// also be a block device (*is_bdev). Which of the store's files exist decides whether it is
// made, not whether a directory had to be.
gboolean ensure_dir(const gchar *path, gboolean allow_bdev, gboolean say_create, const gchar *what,
                    gboolean *is_bdev, GError **err)
{
    struct stat st;

    if (stat(path, &st) == -1) {
        if (say_create) {
            debug_print("%s doesn't exist, create it", path);
        }
        if (mkdir(path, 0755) == 0) {
            return TRUE;
        }
        // Another worker of the same store may have made it a moment ago.
        gint e = errno;
        if (e != EEXIST || stat(path, &st) == -1) {
            set_error(err, e, "mkdir %s\"%s\" error: %s", what, path, strerror(e));
            return FALSE;
        }
    }
    if (allow_bdev && S_ISBLK(st.st_mode)) {
        *is_bdev = TRUE;
        return TRUE;
    }
    if (!S_ISDIR(st.st_mode)) {
        set_error(err, 0, "%s is not a directory", path);
        return FALSE;
    }
    return TRUE;
}

// Whether the file that path_of names in dir is there.
gboolean file_exists(void (*path_of)(const gchar *, gchar *, gsize), const gchar *dir)
{
    gchar fname[NBD_PATH_MAX];
    struct stat st;
    path_of(dir, fname, sizeof(fname));
    return lstat(fname, &st) == 0;
}

// Whether the store's files must be made. None of them: a new store, whatever directories
// were there before. The data file (or the device) with its index files or some of them
// lost: the index is made anew around the data. A lost data file is never replaced: an
// empty disk would be served under a bitmap that says which blocks hold data. An empty
// bitmap is a missing one.
gboolean store_needs_files(const gchar *path, const gchar *index_path, gboolean is_bdev,
                           gboolean *must_create, GError **err)
{
    const gboolean have_data = is_bdev || file_exists(nbd_store_data_path, path);
    const gboolean have_map = map_present(index_path);
    const gboolean have_seq = file_exists(nbd_store_seq_path, index_path);
    if (!have_data && (have_map || have_seq)) {
        set_error(err, ENOENT,
                  "storage open error: data file %s/storage is missing beside the existing %s in "
                  "%s; no empty one is made in its place",
                  path, have_map && have_seq ? "map and seq" : have_map ? "map" : "seq",
                  index_path);
        return FALSE;
    }
    *must_create = !have_data || !have_map || !have_seq;
    return TRUE;
}

void set_xfs_extent_hint(struct nbd_storage *storage)
{
    struct fsxattr fa;

    // Read-modify-write keeps the file's other attributes.
    if (xfsctl(storage->path, storage->data_fd, FS_IOC_FSGETXATTR, &fa) == -1) {
        msg_err("failed to set xfs extent size to %d error: %s", NBD_XFS_EXTENT_HINT,
                strerror(errno));
        return;
    }
    if ((fa.fsx_xflags & XFS_XFLAG_EXTSIZE_BIT) && fa.fsx_extsize == (guint32)NBD_XFS_EXTENT_HINT) {
        msg_info("XFS extent size set to %d [OK]", NBD_XFS_EXTENT_HINT);
        return;
    }
    fa.fsx_xflags |= XFS_XFLAG_EXTSIZE_BIT | XFS_XFLAG_PREALLOC_BIT;
    fa.fsx_extsize = NBD_XFS_EXTENT_HINT;
    if (xfsctl(storage->path, storage->data_fd, FS_IOC_FSSETXATTR, &fa) == -1) {
        msg_err("failed to set xfs extent size to %d error: %s", NBD_XFS_EXTENT_HINT,
                strerror(errno));
        return;
    }
    msg_info("XFS extent size set to %d [OK]", NBD_XFS_EXTENT_HINT);
}

// Grows the bitmap open at map_fd, of have bytes, to the disk's length. Every bit it has is
// kept. Of the blocks past it, those the data file holds data in are marked written, as a
// rebuilt bitmap would count them: a bitmap that a crash cut short while it was written (made
// anew beside the data, or grown) leaves blocks of data past its end, where a disk that grew
// has only the hole that extending the data file made. Past the end of a block device, and up
// to the data file's end where its file system tells nothing, every block counts as written,
// since nothing tells which of them hold data. The new bytes are written once the data file is
// extended and only then synced: a crash leaves a bitmap still short, grown again at the next
// start, never one that counts a block of data unwritten. They are written, not left a hole,
// so that the bitmap stays fully allocated and a flush needs only to write its pages back.
gboolean grow_block_map(struct nbd_storage *storage, const gchar *fname, guint64 have,
                        GError **err)
{
    const guint64 need = nbd_map_length(storage->nblocks);
    const guint64 first = have * 8;
    std::vector<guint8> tail(need - have, 0);
    struct stat st;
    if (storage->is_bdev) {
        mark_blocks(tail.data(), first, first, storage->nblocks);
        msg_info("storage block map %s covers %uL blocks of %uL: the rest of block device %s "
                 "counts as written, as nothing tells which of its blocks hold data",
                 fname, first, storage->nblocks, storage->path);
    }
    else {
        if (fstat(storage->data_fd, &st) == -1) {
            gint e = errno;
            set_error(err, e, "storage resize error: %s", strerror(e));
            return FALSE;
        }
        const guint64 old_size = (guint64)st.st_size;
        const held_data h = mark_held_blocks(storage->data_fd, tail.data(), first, first,
                                             storage->nblocks, storage->blocksize);
        // Where nothing tells, the blocks the file had count as written; those of a disk that
        // grew are the hole that extending the file made.
        const guint64 old_end =
            std::min((old_size + storage->blocksize - 1) / storage->blocksize, storage->nblocks);
        const gboolean untold = h.untold < old_end;
        if (untold) {
            mark_blocks(tail.data(), first, h.untold, old_end);
        }
        guint64 marked = 0;
        for (guint8 b : tail) {
            marked += (guint64)__builtin_popcount(b);
        }
        if (untold) {
            msg_info("storage block map %s covers %uL blocks of %uL: nothing tells which blocks "
                     "of the data file from block %uL on hold data, so %uL blocks past the map "
                     "count as written", fname, first, storage->nblocks, h.untold, marked);
        }
        else if (marked > 0) {
            msg_info("storage block map %s covers %uL blocks of %uL: the data file holds data in "
                     "%uL blocks past them, so the bitmap was cut short (a crash while it was "
                     "written), and those blocks are marked written",
                     fname, first, storage->nblocks, marked);
        }
        else if (old_size < storage->size) {
            msg_info("storage block map %s covers %uL blocks of %uL: the disk grew from %uL "
                     "bytes to %uL, its new blocks unwritten",
                     fname, first, storage->nblocks, old_size, storage->size);
        }
        else {
            msg_info("storage block map %s covers %uL blocks of %uL: the data file holds no data "
                     "past them, which stay unwritten", fname, first, storage->nblocks);
        }
        if (old_size < storage->size) {
            if (ftruncate(storage->data_fd, (off_t)storage->size) == -1) {
                gint e = errno;
                set_error(err, e, "ftruncate error: %s", strerror(e));
                return FALSE;
            }
            if (marked > 0) {
                msg_info("data file extended from %uL bytes to %uL", old_size, storage->size);
            }
        }
    }
    if (!kelvor_pwrite_all(storage->map_fd, tail.data(), tail.size(), have) ||
        fsync(storage->map_fd) == -1) {
        gint e = errno;
        set_error(err, e, "storage resize error: %s", strerror(e));
        return FALSE;
    }
    return TRUE;
}

// The bitmap opened for reading and writing, -1 with *err set when it cannot be. With the
// store lock it is the file the lock holds: what stands at the name is checked through a
// descriptor that opens nothing (O_PATH) and opened only through that descriptor, so a file
// swapped in under the name, or none there, is refused and never opened. Without a lock it is
// opened the way the lock's carrier is.
gint open_map(const struct nbd_storage *storage, const gchar *fname, GError **err)
{
    if (storage->lock_fd == -1) {
        return open_lock_carrier(fname, err);
    }
    struct stat st;
    fd_guard path(open(fname, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (path.fd == -1 && errno != ENOENT) {
        gint e = errno;
        set_error(err, e, "map open error: %s", strerror(e));
        return -1;
    }
    if (path.fd != -1 && fstat(path.fd, &st) == -1) {
        gint e = errno;
        set_error(err, e, "map open error: %s", strerror(e));
        return -1;
    }
    if (path.fd == -1 || !kelvor_fd_is_file(storage->lock_fd, &st)) {
        set_error(err, ESTALE, "map open error: %s is no longer the file the store lock holds",
                  fname);
        return -1;
    }
    gchar proc[64];
    gint fd = kelvor_reopen_path_fd(path.fd, proc, sizeof(proc));
    if (fd == -1) {
        gint e = errno;
        set_error(err, e, "map open error: %s through %s: %s", fname, proc, strerror(e));
    }
    return fd;
}

// Said where a bitmap is made anew beside data that may be written already.
void note_map_made_anew(const gchar *fname, guint64 size)
{
    msg_info("storage block map %s holds no bits (it was missing or lost): made anew beside the "
             "data, size = %uL", fname, size);
}

enum class map_state { ok, retry, failed };

// Opens the bitmap, re-creating a lost (empty) one once and growing a short one; retry asks
// the caller to open it again, which checks once more that it is the file the store lock
// holds. Re-creating and growing write through the descriptor so checked, never through the
// name.
map_state open_block_map(struct nbd_storage *storage, gboolean *recreated, GError **err)
{
    gchar fname[NBD_PATH_MAX];
    struct stat st;
    const guint64 need = nbd_map_length(storage->nblocks);

    nbd_store_map_path(storage->index_path, fname, sizeof(fname));
    storage->map_fd = open_map(storage, fname, err);
    if (storage->map_fd == -1) {
        return map_state::failed;
    }
    if (fstat(storage->map_fd, &st) == -1) {
        gint e = errno;
        set_error(err, e, "map open error: %s", strerror(e));
        return map_state::failed;
    }
    auto again = [&]() {
        close(storage->map_fd);
        storage->map_fd = -1;
        return map_state::retry;
    };
    const guint64 have = (guint64)st.st_size;
    if (have == 0) {
        // Lost: the store lock makes an empty one where there is none. Made anew once; one
        // that is empty again after that is refused.
        if (*recreated) {
            set_error(err, ENODATA, "map open error: %s is empty again after it was made anew",
                      fname);
            return map_state::failed;
        }
        *recreated = TRUE;
        note_map_made_anew(fname, storage->size);
        if (!init_empty_block_map(storage)) {
            gint e = errno;
            set_error(err, e, "storage re-create error: %s", strerror(e));
            return map_state::failed;
        }
        return again();
    }
    if (have < need) {
        return grow_block_map(storage, fname, have, err) ? again() : map_state::failed;
    }
    if (have > need) {
        msg_err("cannot truncate storage, map corruption detected");
        set_error(err, EFBIG, "map open error: %s", strerror(EFBIG));
        return map_state::failed;
    }
    return map_state::ok;
}

// A disk that grew by less than the last bitmap byte covers keeps its bitmap length, yet its
// data file must reach the new end too: a read past the file's end would fail. Said here too,
// once the data is open: a data file or device that others may read.
gboolean extend_data_file(struct nbd_storage *storage, GError **err)
{
    struct stat st;
    gchar fname[NBD_PATH_MAX];
    nbd_store_data_path(storage->path, fname, sizeof(fname));
    nbd_note_readable_data(storage->data_fd, storage->is_bdev ? storage->path : fname, "the disk");
    if (storage->is_bdev) {
        return TRUE;
    }
    if (fstat(storage->data_fd, &st) == -1 ||
        ((guint64)st.st_size < storage->size &&
         ftruncate(storage->data_fd, (off_t)storage->size) == -1)) {
        gint e = errno;
        set_error(err, e, "ftruncate error: %s", strerror(e));
        return FALSE;
    }
    if ((guint64)st.st_size < storage->size) {
        msg_info("data file extended from %O bytes to %uL", st.st_size, storage->size);
    }
    return TRUE;
}

// Both the block map and the sequence counter are shared mappings: stores reach the files
// without a system call.
void *map_shared(gint fd, gsize len, GError **err)
{
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        gint e = errno;
        set_error(err, e, "map mmap error: %s", strerror(e));
        return nullptr;
    }
    return m;
}

// A flush of an index file that is not known to keep its blocks syncs it in full: said once.
void note_full_sync(const gchar *fname)
{
    msg_info("%s is not known to be fully allocated on ext4 or XFS: every flush syncs it in "
             "full", fname);
}

// Maps the bitmap and the counter; their descriptors stay open for the flushes.
gboolean map_files(struct nbd_storage *storage, GError **err)
{
    void *m = map_shared(storage->map_fd, nbd_map_length(storage->nblocks), err);
    if (m == nullptr) {
        return FALSE;
    }
    storage->map_mem = static_cast<guint8 *>(m);
    storage->map_flush_fd = storage->map_fd;
    storage->map_fd = -1;

    gchar fname[NBD_PATH_MAX];
    nbd_store_map_path(storage->index_path, fname, sizeof(fname));
    storage->map_writeback = nbd_file_writeback_enough(storage->map_flush_fd);
    if (!storage->map_writeback) {
        note_full_sync(fname);
    }

    struct stat st;
    nbd_store_seq_path(storage->index_path, fname, sizeof(fname));
    fd_guard fd(open(fname, O_RDWR | O_CLOEXEC));
    if (fd.fd == -1 || fstat(fd.fd, &st) == -1) {
        gint e = errno;
        set_error(err, e, "seq open error: %s", strerror(e));
        return FALSE;
    }
    if ((guint64)st.st_size != NBD_SEQ_FILE_SIZE) {
        set_error(err, errno, "seq size mismatch");
        return FALSE;
    }
    m = map_shared(fd.fd, NBD_SEQ_FILE_SIZE, err);
    if (m == nullptr) {
        return FALSE;
    }
    storage->seq_no = static_cast<guint64 *>(m);
    storage->seq_writeback = nbd_file_writeback_enough(fd.fd);
    if (!storage->seq_writeback) {
        note_full_sync(fname);
    }
    storage->seq_flush_fd = fd.fd;
    fd.fd = -1;
    return TRUE;
}

// Whether the ext4 file system on dev journals file data (mounted with data=journal): then
// writing a file's pages back puts them in the journal, and only a commit makes them durable.
gboolean ext4_journals_data(dev_t dev)
{
    gchar want[32];
    g_snprintf(want, sizeof(want), "%u:%u", major(dev), minor(dev));
    gboolean journals = FALSE;
    const gboolean read = kelvor_each_mount([&](const struct kelvor_mount &m) {
        if (m.devno != want) {
            return FALSE;
        }
        for (std::string_view opts = m.super_options; !opts.empty() && !journals;) {
            const size_t comma = opts.find(',');
            journals = opts.substr(0, comma) == "data=journal";
            opts = comma == std::string_view::npos ? std::string_view() : opts.substr(comma + 1);
        }
        return journals;
    });
    return !read || journals;
}

// Whether bytes 0 to size of the file lie in allocated, written extents of its own: no hole,
// and no extent that is unwritten (preallocated), delayed, shared (a write would copy it),
// inline or tail-packed, encoded, or of unknown place.
gboolean fully_allocated(gint fd, guint64 size)
{
    constexpr guint32 EXTENTS = 64;
    constexpr gsize bytes = sizeof(struct fiemap) + EXTENTS * sizeof(struct fiemap_extent);
    std::vector<guint64> buf(bytes / sizeof(guint64));   // aligned for the records
    auto *fm = reinterpret_cast<struct fiemap *>(buf.data());
    constexpr guint32 plain = FIEMAP_EXTENT_LAST | FIEMAP_EXTENT_MERGED;
    guint64 pos = 0;
    while (pos < size) {
        memset(buf.data(), 0, bytes);
        fm->fm_start = pos;
        fm->fm_length = size - pos;
        fm->fm_extent_count = EXTENTS;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) == -1 || fm->fm_mapped_extents == 0) {
            return FALSE;
        }
        for (guint32 i = 0; i < fm->fm_mapped_extents; i++) {
            const struct fiemap_extent &e = fm->fm_extents[i];
            if (e.fe_logical > pos || (e.fe_flags & ~plain) != 0) {
                return FALSE;
            }
            pos = MAX(pos, (guint64)(e.fe_logical + e.fe_length));
            if (pos >= size) {
                return TRUE;
            }
            if (e.fe_flags & FIEMAP_EXTENT_LAST) {
                return FALSE;
            }
        }
    }
    return TRUE;
}

// Whether an fdatasync of the file flushes the cache of the device that holds it (that its
// device key names): a block device's fsync does; on ext4 and XFS a regular file's fdatasync
// ends with the device's cache flush, through the journal or log commit it makes or on its
// own when nothing is to be committed; a file in XFS's realtime subvolume flushes that
// subvolume's device instead.
gboolean fdatasync_flushes_device(gint fd, const struct stat &st)
{
    if (S_ISBLK(st.st_mode)) {
        return TRUE;
    }
    struct statfs sfs;
    if (!S_ISREG(st.st_mode) || fstatfs(fd, &sfs) == -1) {
        return FALSE;
    }
    if (sfs.f_type == EXT4_SUPER_MAGIC_NUMBER) {
        return TRUE;
    }
    struct fsxattr fa;
    return sfs.f_type == XFS_SUPER_MAGIC_NUMBER &&
           xfsctl(nullptr, fd, FS_IOC_FSGETXATTR, &fa) == 0 &&
           !(fa.fsx_xflags & FS_XFLAG_REALTIME);
}

// Writes back the mapped bitmap and sector counter; returns res, or the first failure when
// res holds none.
gint sync_index_maps(struct nbd_storage *storage, gint res)
{
    if (storage->map_mem != nullptr &&
        msync(storage->map_mem, nbd_map_length(storage->nblocks), MS_SYNC) == -1) {
        res = res ? res : -errno;
        msg_err("msync of the bitmap failed: %s", strerror(errno));
    }
    if (storage->seq_no != nullptr && msync(storage->seq_no, NBD_SEQ_FILE_SIZE, MS_SYNC) == -1) {
        res = res ? res : -errno;
        msg_err("msync of the sector counter failed: %s", strerror(errno));
    }
    return res;
}

// What a file that is not a regular one is, for an error that names it.
const gchar *file_kind(mode_t mode)
{
    return S_ISLNK(mode)    ? "a symbolic link, which is never followed"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "not a regular file";
}

void refuse_kind(GError **err, const gchar *fname, mode_t mode)
{
    set_error(err, EINVAL, "the store's bitmap \"%s\" (its lock) is %s, not a regular file: the "
              "store is not opened", fname, file_kind(mode));
}

// Refuses a bitmap of another user: whoever may open it could hold the store's lock.
void refuse_owner(GError **err, const gchar *fname, uid_t owner)
{
    struct passwd pw, *found = nullptr;
    gchar buf[1024];
    const gchar *name = getpwuid_r(owner, &pw, buf, sizeof(buf), &found) == 0 && found != nullptr
                            ? found->pw_name
                            : "unknown user";
    set_error(err, EPERM, "the store's bitmap \"%s\" (its lock) is owned by uid %u (%s), not by "
              "this process's uid %u: the store is not opened", fname, (guint)owner, name,
              (guint)geteuid());
}

// Whether descriptors a and b are of one data file, or of one block device.
gboolean same_data(gint a, gint b)
{
    struct stat sa, sb;
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && kelvor_same_file(&sa, &sb);
}

// The bitmap opened as the store lock's carrier, -1 with *err set when it cannot be. Made
// empty where there is none (an empty one counts as missing). What stands at the name is
// examined first through a descriptor that opens nothing (O_PATH, never through a symbolic
// link), and only a regular file of this process's user is then opened for writing, through
// that same descriptor: a FIFO, a device, a link or a file of another user is refused without
// ever being opened, also one swapped in under the name between the two. One that group or
// others may open loses those rights (logged, naming the mode it had).
gint open_lock_carrier(const gchar *fname, GError **err)
{
    const struct own_file f = kelvor_open_own_file(fname, FALSE);
    gchar was[8], now[8];
    g_snprintf(was, sizeof(was), "%04o", (guint)f.was);
    g_snprintf(now, sizeof(now), "%04o", (guint)(f.was & ~(S_IRWXG | S_IRWXO)));
    switch (f.fault) {
    case own_file_fault::none:
        break;
    case own_file_fault::cannot_open:
        set_error(err, f.err, "cannot open the store's bitmap \"%s\" for its lock%s%s: %s", fname,
                  f.through[0] != '\0' ? " through " : "", f.through, strerror(f.err));
        return -1;
    case own_file_fault::not_regular:
    case own_file_fault::links:
        refuse_kind(err, fname, f.st.st_mode);
        return -1;
    case own_file_fault::not_ours:
        refuse_owner(err, fname, f.st.st_uid);
        return -1;
    case own_file_fault::cannot_chmod:
        set_error(err, f.err, "cannot take the rights of group and others away from the store's "
                  "bitmap \"%s\" (mode %s): %s", fname, was, strerror(f.err));
        return -1;
    }
    if (f.was != 0) {
        msg_warn("the store's bitmap %s (its lock) could be opened by group or others (mode "
                 "%s): now by its owner alone (mode %s)", fname, was, now);
    }
    return f.fd;
}

} // namespace

GQuark nbd_error_quark(void)
{
    return g_quark_from_static_string("nbd-error");
}

guint8 *newbitset(guint64 nbits)
{
    return static_cast<guint8 *>(g_malloc0(nbd_map_length(nbits)));
}

gboolean platform_test_xfs_fd(gint fd)
{
    struct statfs st;
    return fstatfs(fd, &st) == 0 && st.f_type == XFS_SUPER_MAGIC_NUMBER;
}

gint xfsctl(const gchar *path, gint fd, gulong cmd, gpointer p)
{
    return ioctl(fd, cmd, p);
}

gboolean nbd_file_writeback_enough(gint fd)
{
    struct stat st;
    struct statfs sfs;
    if (fstat(fd, &st) == -1 || !S_ISREG(st.st_mode) || fstatfs(fd, &sfs) == -1) {
        return FALSE;
    }
    if (sfs.f_type == EXT4_SUPER_MAGIC_NUMBER) {
        gint flags = 0;
        if (ioctl(fd, FS_IOC_GETFLAGS, &flags) == -1 || (flags & FS_JOURNAL_DATA_FL) ||
            ext4_journals_data(st.st_dev)) {
            return FALSE;
        }
    }
    else if (sfs.f_type == XFS_SUPER_MAGIC_NUMBER) {
        struct fsxattr fa;
        if (xfsctl(nullptr, fd, FS_IOC_FSGETXATTR, &fa) == -1 ||
            (fa.fsx_xflags & FS_XFLAG_REALTIME)) {
            return FALSE;
        }
    }
    else {
        return FALSE;
    }
    return fully_allocated(fd, (guint64)st.st_size);
}

gboolean init_empty_block_map(struct nbd_storage *storage)
{
    // The data file is open by now: what its file system tells of it rebuilds the bitmap.
    gchar dname[NBD_PATH_MAX];
    if (storage->is_bdev) {
        kelvor_snprintf(dname, sizeof(dname), "%s", storage->path);
    }
    else {
        nbd_store_data_path(storage->path, dname, sizeof(dname));
    }
    const gint e = write_whole_map(
        storage->map_fd,
        lost_block_map(storage->data_fd, dname, storage->nblocks, storage->blocksize),
        storage->nblocks);
    if (e != 0) {
        msg_err("map write error: %s", strerror(e));
        errno = e;
        return FALSE;
    }
    return TRUE;
}

gboolean nbd_create_storage(struct nbd_storage *storage, GError **err)
{
    gchar fname[NBD_PATH_MAX];
    gchar dname[NBD_PATH_MAX];
    struct stat st;

    debug_print("creating new storage");
    nbd_store_data_path(storage->path, dname, sizeof(dname));
    const gchar *data_path = storage->is_bdev ? storage->path : dname;
    // A device or a data file that is already there may hold written blocks; an empty one
    // (the one the data lock makes for a new store) holds none.
    gboolean data_existed = storage->is_bdev || (stat(dname, &st) == 0 && st.st_size > 0);

    // The data file comes first: a start cut short after it leaves a store whose index is
    // made anew at the next start, never an index without its data file, which is refused.
    // Kept open until the bitmap is written: a lost one is rebuilt from what the data file
    // holds. Mode 0600, as the bitmap: the disk's contents are no other local user's to read
    // (one made beforehand keeps its mode, warned of at the open). The counter too: it holds
    // no contents, but the index is its owner's alone, as the bitmap is.
    fd_guard data(-1);
    if (!storage->is_bdev) {
        data.fd = open(data_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (data.fd == -1) {
            gint oe = errno;
            set_error(err, oe, "storage open error: %s", strerror(oe));
            return FALSE;
        }
        // An existing file is only ever extended, never cut.
        if (fstat(data.fd, &st) == -1 || ((guint64)st.st_size < storage->size &&
                                          ftruncate(data.fd, (off_t)storage->size) == -1)) {
            gint te = errno;
            set_error(err, te, "storage truncate error: %s", strerror(te));
            return FALSE;
        }
    }

    // Written where it is empty (the store lock's, where there was none); one with bits is
    // kept, also a short one, which the open grows. Through the descriptor of the file that
    // was checked to be the one the lock holds.
    nbd_store_map_path(storage->index_path, fname, sizeof(fname));
    fd_guard map(open_map(storage, fname, err));
    if (map.fd == -1) {
        return FALSE;
    }
    if (fstat(map.fd, &st) == -1) {
        gint e = errno;
        set_error(err, e, "map open error: %s", strerror(e));
        return FALSE;
    }
    if (st.st_size == 0) {
        guint8 *bits = data_existed ? lost_block_map(data.fd, data_path, storage->nblocks,
                                                     storage->blocksize)
                                    : newbitset(storage->nblocks);
        const gint e = write_whole_map(map.fd, bits, storage->nblocks);
        if (e != 0) {
            set_error(err, e, "map write error: %s", strerror(e));
            return FALSE;
        }
        if (data_existed) {
            note_map_made_anew(fname, storage->size);
        }
    }

    static const guint8 zero_seq[NBD_SEQ_FILE_SIZE] = {};
    nbd_store_seq_path(storage->index_path, fname, sizeof(fname));
    gboolean open_failed;
    gint e = create_synced_file(fname, 0600, zero_seq, sizeof(zero_seq), &open_failed);
    if (e != 0 && !(open_failed && e == EEXIST)) {
        set_error(err, e, open_failed ? "seq open error: %s" : "seq write error: %s", strerror(e));
        return FALSE;
    }
    if (e == 0 && data_existed) {
        msg_info("storage sector counter not found, a new one starts at 0");
    }

    return TRUE;
}

void nbd_note_readable_data(gint fd, const gchar *path, const gchar *whose)
{
    struct stat st;
    if (fstat(fd, &st) == -1 || !(st.st_mode & S_IROTH)) {
        return;
    }
    gchar mode[8];
    g_snprintf(mode, sizeof(mode), "%04o", (guint)(st.st_mode & 07777));
    msg_warn("the %s %s is mode %s: any local user can read %s (chmod o-r keeps it to its owner)",
             S_ISBLK(st.st_mode) ? "block device" : "data file", path, mode, whose);
}

void nbd_store_data_path(const gchar *storage_path, gchar *buf, gsize size)
{
    kelvor_snprintf(buf, size, "%s/storage", storage_path);
}

void nbd_store_map_path(const gchar *index_path, gchar *buf, gsize size)
{
    kelvor_snprintf(buf, size, "%s/%s", index_path, NBD_STORE_MAP_FILE);
}

void nbd_store_seq_path(const gchar *index_path, gchar *buf, gsize size)
{
    kelvor_snprintf(buf, size, "%s/seq", index_path);
}

gint nbd_store_lock_open(const gchar *index_path, GError **err)
{
    gboolean is_bdev = FALSE;
    if (!ensure_dir(index_path, FALSE, TRUE, "index ", &is_bdev, err)) {
        return -1;
    }
    gchar fname[NBD_PATH_MAX];
    nbd_store_map_path(index_path, fname, sizeof(fname));
    // The bitmap itself, made empty when missing and never removed by the storage: a lock on
    // a file that can be removed or replaced would let two processes lock two files.
    return open_lock_carrier(fname, err);
}

namespace {

// One attempt at the lock on the carrier fd, never waiting: TAKEN, BUSY or NONE (warned,
// naming the bitmap).
enum nbd_store_lock_state nbd_store_lock_take(gint fd, const gchar *index_path)
{
    while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EINTR) {
            continue;
        }
        if (errno == EWOULDBLOCK) {
            return NBD_STORE_LOCK_BUSY;
        }
        // A file system without locks (NFS without a lock service, some FUSE ones).
        gchar fname[NBD_PATH_MAX];
        nbd_store_map_path(index_path, fname, sizeof(fname));
        msg_warn("cannot lock %s, the store is served without its lock: %s", fname,
                 strerror(errno));
        return NBD_STORE_LOCK_NONE;
    }
    return NBD_STORE_LOCK_TAKEN;
}

} // namespace

enum nbd_store_lock_state nbd_store_lock_try(const gchar *index_path, gint *fd, GError **err)
{
    *fd = -1;
    fd_guard d(nbd_store_lock_open(index_path, err));
    if (d.fd == -1) {
        return NBD_STORE_LOCK_FAILED;
    }
    const enum nbd_store_lock_state state = nbd_store_lock_take(d.fd, index_path);
    if (state == NBD_STORE_LOCK_TAKEN) {
        *fd = d.fd;
        d.fd = -1;
    }
    return state;
}

gint nbd_store_data_lock_open(const gchar *path, const gchar *index_path, struct stat *st,
                              GError **err)
{
    gboolean is_bdev = FALSE;
    if (!ensure_dir(path, TRUE, TRUE, "", &is_bdev, err)) {
        return -1;
    }
    gchar fname[NBD_PATH_MAX];
    nbd_store_data_path(path, fname, sizeof(fname));
    const gchar *data = is_bdev ? path : fname;
    // Opened for writing: the exclusive open of a device is made from it, and a flock that
    // only a writer of the data takes is the one that keeps a second writer out.
    gint fd = open(data, O_RDWR | O_CLOEXEC);
    if (fd == -1 && errno == ENOENT && !is_bdev) {
        gboolean must_create = FALSE;
        if (!store_needs_files(path, index_path, FALSE, &must_create, err)) {
            return -1;
        }
        // Empty: the open of the store makes a new store around it.
        fd = open(data, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    }
    if (fd == -1) {
        const gint e = errno;
        set_error(err, e, "storage open error: cannot open %s for its lock: %s", data,
                  strerror(e));
        return -1;
    }
    if (fstat(fd, st) == -1 || !(S_ISREG(st->st_mode) || S_ISBLK(st->st_mode))) {
        const gint e = S_ISREG(st->st_mode) || S_ISBLK(st->st_mode) ? errno : EINVAL;
        set_error(err, e, "storage open error: %s is not a data file or a block device%s%s",
                  data, e != EINVAL ? ": " : "", e != EINVAL ? strerror(e) : "");
        close(fd);
        return -1;
    }
    return fd;
}

enum nbd_store_lock_state nbd_store_data_lock_take(gint *fd, const gchar *path)
{
    struct stat st;
    if (fstat(*fd, &st) == -1) {
        return NBD_STORE_LOCK_FAILED;
    }
    if (S_ISBLK(st.st_mode)) {
        // O_EXCL of a block device is the kernel's exclusive claim on it: refused (EBUSY)
        // while a file system is mounted there or another open holds it so.
        gint excl;
        while ((excl = open(path, O_RDWR | O_EXCL | O_CLOEXEC)) == -1 && errno == EINTR) {
        }
        if (excl == -1) {
            return errno == EBUSY ? NBD_STORE_LOCK_BUSY : NBD_STORE_LOCK_FAILED;
        }
        struct stat now;
        if (fstat(excl, &now) == -1 || !S_ISBLK(now.st_mode) || now.st_rdev != st.st_rdev) {
            // Another device came at the path between the two opens.
            close(excl);
            errno = ESTALE;
            return NBD_STORE_LOCK_FAILED;
        }
        close(*fd);
        *fd = excl;
        return NBD_STORE_LOCK_TAKEN;
    }
    while (flock(*fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EINTR) {
            continue;
        }
        return errno == EWOULDBLOCK ? NBD_STORE_LOCK_BUSY : NBD_STORE_LOCK_NONE;
    }
    return NBD_STORE_LOCK_TAKEN;
}

struct nbd_storage *nbd_init_storage(const gchar *path, const gchar *index_path,
                                     const gchar *dedup_path, guint64 size, guint64 blocksize,
                                     guint64 extentsize, guint64 snap_limit, gint flags,
                                     memory_pool_t *pool, struct event_base *base, GError **err)
{
    g_return_val_if_fail(index_path != nullptr, nullptr);
    gint lock_fd = -1;
    enum nbd_store_lock_state state;
    const gint64 deadline = g_get_monotonic_time() + NBD_STORE_LOCK_WAIT_US;
    auto timed_out = [&](const gchar *what) -> gboolean {
        if (g_get_monotonic_time() < deadline) {
            return FALSE;
        }
        set_error(err, EWOULDBLOCK,
                  "the %s of \"%s\" is still locked by another open of it after %d s", what,
                  index_path, (gint)(NBD_STORE_LOCK_WAIT_US / G_USEC_PER_SEC));
        return TRUE;
    };
    while ((state = nbd_store_lock_try(index_path, &lock_fd, err)) == NBD_STORE_LOCK_BUSY) {
        if (timed_out("store")) {
            return nullptr;
        }
        g_usleep(NBD_STORE_LOCK_RETRY_US);
    }
    if (state == NBD_STORE_LOCK_FAILED) {
        return nullptr;
    }
    struct stat st;
    gint data_lock_fd = nbd_store_data_lock_open(path, index_path, &st, err);
    while (data_lock_fd >= 0 && (state = nbd_store_data_lock_take(&data_lock_fd, path)) ==
                                    NBD_STORE_LOCK_BUSY) {
        if (timed_out("data")) {
            kelvor_close_fd(&data_lock_fd);
            break;
        }
        g_usleep(NBD_STORE_LOCK_RETRY_US);
    }
    if (data_lock_fd >= 0 && state == NBD_STORE_LOCK_FAILED) {
        const gint e = errno;
        set_error(err, e, "cannot lock the data of the store \"%s\": %s", index_path,
                  strerror(e));
        kelvor_close_fd(&data_lock_fd);
    }
    if (data_lock_fd < 0) {
        kelvor_close_fd(&lock_fd);
        return nullptr;
    }
    if (state == NBD_STORE_LOCK_NONE) {
        msg_warn("cannot lock the data of the store %s, it is opened without its lock: %s",
                 index_path, strerror(errno));
        kelvor_close_fd(&data_lock_fd);
    }
    return nbd_init_storage_locked(path, index_path, dedup_path, size, blocksize, extentsize,
                                   snap_limit, flags, pool, base, lock_fd, data_lock_fd, err);
}

struct nbd_storage *nbd_init_storage_locked(const gchar *path, const gchar *index_path,
                                            const gchar *dedup_path, guint64 size,
                                            guint64 blocksize, guint64 extentsize,
                                            guint64 snap_limit, gint flags, memory_pool_t *pool,
                                            struct event_base *base, gint lock_fd,
                                            gint data_lock_fd, GError **err)
{
    g_return_val_if_fail(path != nullptr && index_path != nullptr && dedup_path != nullptr, nullptr);
    g_return_val_if_fail(size > 0 && blocksize > 0 && extentsize > 0 && size % blocksize == 0,
                         nullptr);

    // Until the storage owns them, the locks are released here on every failure.
    auto release_lock = [&]() {
        kelvor_close_fd(&data_lock_fd);
        kelvor_close_fd(&lock_fd);
    };
    gboolean own_pool = FALSE;
    if (pool == nullptr) {
        pool = memory_pool_new(memory_pool_get_size());
        if (pool == nullptr) {
            gint e = errno;
            msg_err("failed to allocate memory for storage pool!");
            set_error(err, e, "failed to allocate memory for storage pool!");
            release_lock();
            return nullptr;
        }
        own_pool = TRUE;
    }
    auto give_up = [&]() -> struct nbd_storage * {
        if (own_pool) {
            memory_pool_delete(pool);
        }
        release_lock();
        return nullptr;
    };

    const guint64 nblocks = size / blocksize;
    if (!check_no_shrink(path, index_path, size, nblocks, err) ||
        !check_device_size(path, size, err)) {
        return give_up();
    }
    gboolean is_bdev = FALSE;
    if (!ensure_dir(path, TRUE, TRUE, "", &is_bdev, err) ||
        !ensure_dir(index_path, FALSE, TRUE, "index ", &is_bdev, err) ||
        !ensure_dir(dedup_path, FALSE, FALSE, "dedup ", &is_bdev, err)) {
        return give_up();
    }
    gboolean must_create = FALSE;
    if (!store_needs_files(path, index_path, is_bdev, &must_create, err)) {
        return give_up();
    }

    auto *storage = static_cast<struct nbd_storage *>(memory_pool_alloc0(pool, sizeof(nbd_storage)));
    storage->path = memory_pool_strdup(pool, path);
    storage->index_path = memory_pool_strdup(pool, index_path);
    storage->dedup_path = memory_pool_strdup(pool, dedup_path);
    storage->size = size;
    storage->blocksize = blocksize;
    storage->extentsize = extentsize;
    storage->is_bdev = is_bdev;
    storage->snap_limit = snap_limit;
    storage->pool = pool;
    storage->own_pool = own_pool;
    storage->base = base;
    storage->data_fd = -1;
    storage->map_fd = -1;
    storage->map_flush_fd = -1;
    storage->seq_flush_fd = -1;
    storage->lock_fd = lock_fd;
    storage->data_lock_fd = data_lock_fd;
    storage->nblocks = nblocks;
    storage->compute_hash_on_resync = TRUE;
    storage->async_writes_on_resync = TRUE;
    storage->resync_wait_on_aio = FALSE;
    storage->zero_data_skip = FALSE;
    storage->resync_hash_batch_size = 64;
    storage->resync_aio_maxreqs = 1024;
    storage->resync_aio_curreqs = 0;
    storage->resync_aio_memlimit = 64 * 1024 * 1024;
    storage->resync_aio_memused = 0;
    TAILQ_INIT(&storage->snapshots);
    TAILQ_INIT(&storage->rsyncs);
    TAILQ_INIT(&storage->rsyncs_releasing);
    g_mutex_init(&storage->rsync_mutex);
    g_cond_init(&storage->rsync_cond);
    nbd_storage_block_lock_init(storage);

    auto fail = [&]() -> struct nbd_storage * {
        nbd_close_storage(storage, nullptr);
        return nullptr;
    };

    storage->aio = kelvor_aio_init(base);
    if (storage->aio == nullptr) {
        const gint e = errno;
        set_error(err, e, "error: aio_init failed: %s", strerror(e));
        return fail();
    }
    if (must_create && !nbd_create_storage(storage, err)) {
        return fail();
    }

    debug_print("open storage");
    gchar fname[NBD_PATH_MAX];
    nbd_store_data_path(storage->path, fname, sizeof(fname));
    storage->data_fd = kelvor_aio_open(storage->aio, is_bdev ? storage->path : fname, flags | O_RDWR);
    if (storage->data_fd == -1) {
        gint e = errno;
        set_error(err, e, "storage open error: %s", strerror(e));
        return fail();
    }
    // Written only through the file or device that the data lock holds: one that came at the
    // path since is not this store's to write.
    if (data_lock_fd >= 0 && !same_data(storage->data_fd, data_lock_fd)) {
        set_error(err, ESTALE, "storage open error: %s is no longer the data this worker locked "
                  "(replaced meanwhile)", is_bdev ? storage->path : fname);
        return fail();
    }

    gboolean recreated = FALSE;
    for (;;) {
        map_state s = open_block_map(storage, &recreated, err);
        if (s == map_state::failed) {
            return fail();
        }
        if (s == map_state::ok) {
            break;
        }
    }
    if (!extend_data_file(storage, err)) {
        return fail();
    }
    if (!is_bdev && platform_test_xfs_fd(storage->data_fd)) {
        set_xfs_extent_hint(storage);
    }
    if (!map_files(storage, err)) {
        return fail();
    }
    const guint64 marked = check_file_bmap(storage->data_fd, storage->map_mem,
                                           nbd_map_length(nblocks), blocksize, nullptr);
    if (marked > 0) {
        msg_info("bitmap was modified as some blocks are presented on disk and not in bitmap or "
                 "vice versa: %uL blocks marked", marked);
    }
    return storage;
}

guint64 check_file_bmap(gint fd, guint8 *map, guint64 len, guint64 blocksize, guint64 *occupied)
{
    const guint64 nblocks = len * 8;
    const held_data h = mark_held_blocks(fd, map, 0, 0, nblocks, blocksize);
    if (h.untold == 0) {
        msg_info("cannot check bitmap integrity");
    }
    else if (h.untold < nblocks) {
        msg_info("cannot check bitmap integrity from block %uL on", h.untold);
    }
    if (occupied != nullptr) {
        *occupied += h.occupied;
    }
    if (h.marked > 0 && msync(map, len, MS_SYNC) == -1) {
        msg_err("msync of the bitmap failed: %s", strerror(errno));
    }
    return h.marked;
}

void nbd_close_storage(struct nbd_storage *storage, const gchar *reason)
{
    if (storage == nullptr) {
        return;
    }
    if (storage->data_fd != -1 && fsync(storage->data_fd) == -1) {
        msg_err("fsync of the data file failed: %s", strerror(errno));
    }
    if (storage->req_inflight > 0) {
        // The completion that brings req_inflight to 0 closes the storage; until then the
        // completions still set their bits, but no callback reaches the caller. Mirroring
        // ends now.
        storage->wanna_die = TRUE;
        nbd_resync_close_all(storage, reason);
        return;
    }
    nbd_close_storage_hard(storage, reason);
}

void nbd_close_storage_hard(struct nbd_storage *storage, const gchar *reason)
{
    if (storage == nullptr) {
        return;
    }
    debug_print("closing storage");
    // First: the jobs' threads read the bitmap and the data file and use the lock list.
    nbd_resync_close_all(storage, reason);
    if (storage->map_mem != nullptr) {
        msync(storage->map_mem, nbd_map_length(storage->nblocks), MS_SYNC);
        munmap(storage->map_mem, nbd_map_length(storage->nblocks));
        storage->map_mem = nullptr;
    }
    if (storage->seq_no != nullptr) {
        msync(storage->seq_no, NBD_SEQ_FILE_SIZE, MS_SYNC);
        munmap(storage->seq_no, NBD_SEQ_FILE_SIZE);
        storage->seq_no = nullptr;
    }
    if (storage->data_fd != -1) {
        if (fsync(storage->data_fd) == -1) {
            msg_err("fsync of the data file failed: %s", strerror(errno));
        }
        kelvor_aio_close(storage->data_fd, storage->aio, TRUE, TRUE);
        storage->data_fd = -1;
    }
    for (gint *fd : {&storage->map_fd, &storage->map_flush_fd, &storage->seq_flush_fd}) {
        if (*fd != -1) {
            close(*fd);
            *fd = -1;
        }
    }
    nbd_storage_block_lock_cleanup(storage);
    // Whatever their references: no request is in flight any more, and none gets a callback.
    storage->wanna_die = TRUE;
    while (struct nbd_snapshot *snap = TAILQ_FIRST(&storage->snapshots)) {
        debug_print("closing snapshot: %s", snap->name);
        nbd_close_snapshot(storage, snap, snap->need_remove);
    }
    g_cond_clear(&storage->rsync_cond);
    g_mutex_clear(&storage->rsync_mutex);
    // Each open makes a kernel AIO context of its own; a closed store gives it back.
    kelvor_aio_release(storage->aio);
    // Last: nothing of the store is open or written any more, another process may take it.
    kelvor_close_fd(&storage->data_lock_fd);
    kelvor_close_fd(&storage->lock_fd);
    if (storage->own_pool) {
        memory_pool_delete(storage->pool);
    }
}

gint nbd_flush_storage(struct nbd_storage *storage)
{
    if (storage == nullptr) {
        return 0;
    }
    gint res = 0;
    if (!TAILQ_EMPTY(&storage->rsyncs)) {
        nbd_resync_sync_slaves(storage);
    }
    if (storage->data_fd != -1) {
        if (fsync(storage->data_fd) == -1) {
            res = -errno;
            msg_err("fsync of the data file failed: %s", strerror(errno));
        }
        if (syncfs(storage->data_fd) == -1) {
            res = res ? res : -errno;
            msg_err("syncfs of the data file failed: %s", strerror(errno));
        }
    }
    // Bitmap and counter must be as durable as the data they describe.
    return sync_index_maps(storage, res);
}

GArray *nbd_storage_flush_files(struct nbd_storage *storage)
{
    GArray *files = g_array_new(FALSE, FALSE, sizeof(struct nbd_flush_file));
    const guint64 snap_writes = storage->snap_writes;
    // A descriptor that cannot be duplicated is synced here and now instead.
    auto add = [&](gint fd, struct nbd_snapshot *snap, gboolean writeback) {
        if (fd < 0) {
            return;
        }
        gint d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (d != -1) {
            struct nbd_flush_file f = {d, snap != nullptr, writeback, snap_writes};
            g_array_append_val(files, f);
            return;
        }
        msg_err("cannot duplicate descriptor %d for a flush: %s", fd, strerror(errno));
        if (fsync(fd) == -1) {
            msg_err("fsync failed: %s", strerror(errno));
            if (snap != nullptr) {
                nbd_snapshot_deprecate(storage, snap);
            }
        }
    };
    add(storage->data_fd, nullptr, FALSE);
    add(storage->map_flush_fd, nullptr, storage->map_writeback);
    add(storage->seq_flush_fd, nullptr, storage->seq_writeback);
    // Snapshots' files change only through writes into their data files (their bits are set
    // as those complete): when every such write completed before the last flush that
    // finished began, that flush made them durable already.
    if (snap_writes == __atomic_load_n(&storage->snap_writes_flushed, __ATOMIC_ACQUIRE)) {
        return files;
    }
    struct nbd_snapshot *snap;
    TAILQ_FOREACH(snap, &storage->snapshots, next) {
        add(snap->fd, snap, FALSE);
        // A snapshot's bitmap is only mapped; a descriptor of its file flushes the mapped
        // pages too, and stays valid if the snapshot is closed meanwhile.
        gchar map[NBD_PATH_MAX];
        // It fitted when the snapshot was opened.
        nbd_snapshot_map_path(snap->path, map, sizeof(map));
        gint m = open(map, O_RDONLY | O_CLOEXEC);
        if (m == -1) {
            msg_err("cannot open %s for a flush: %s", map, strerror(errno));
            if (snap->map_mem != nullptr &&
                msync(snap->map_mem, nbd_map_length(storage->nblocks), MS_SYNC) == -1) {
                msg_err("msync of %s failed: %s", map, strerror(errno));
                nbd_snapshot_deprecate(storage, snap);
            }
        }
        else {
            struct nbd_flush_file f = {m, TRUE, snap->map_writeback, snap_writes};
            g_array_append_val(files, f);
        }
    }
    return files;
}

namespace {

// One file of a flush, on the flush thread.
struct flush_entry {
    struct nbd_flush_file f;
    guint64 dev;           // the device whose cache holds its data: its file system's, or
                           // a block device's own
    gboolean flushes_dev;  // its fdatasync flushes that device's cache
    gint err;              // errno of what failed, 0 while nothing did
};

constexpr guint SYNC_WRITE_BACK = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                  SYNC_FILE_RANGE_WAIT_AFTER;

void log_sync_failure(const flush_entry &e, const gchar *what)
{
    if (e.f.snapshot) {
        msg_err("%s of a snapshot's file failed, the snapshot will be marked corrupted: %s", what,
                strerror(e.err));
    }
    else {
        msg_err("%s of a store file failed: %s", what, strerror(e.err));
    }
}

gint sync_whole(flush_entry &e)
{
    if (fdatasync(e.f.fd) == -1) {
        e.err = errno;
        log_sync_failure(e, "fdatasync");
        return -1;
    }
    return 0;
}

} // namespace

// Durability with the fewest device cache flushes. What an acknowledged write needs to survive
// a power cut: its data, its bitmap bits and the counter on the device's stable media, and
// whatever file system metadata reading them back needs (blocks a write into a hole
// allocated, extents it converted from unwritten) committed. A device cache flush
// (REQ_PREFLUSH) makes stable every write the device completed before it, whichever file it
// belongs to; what each call adds:
// - sync_file_range(WAIT_BEFORE | WRITE | WAIT_AFTER) writes a file's dirty pages (the
//   mapped bitmap's and counter's, dirtied by plain stores) to the device and waits until
//   the device has completed them; it commits no metadata and flushes no cache. That is all
//   a file needs when the write-back changes none of its metadata: the index files are fixed
//   in size, written in full when made or grown and checked at open to lie in allocated,
//   written extents of their own on ext4 (data not journalled) or XFS, so their pages go to
//   the same blocks every time. Timestamps change too, but reading back needs none of them.
// - fdatasync of a file commits the metadata its data needs, if any, and ends with a cache
//   flush of the file system's device issued after the call began, which covers the pages
//   written back before it. On ext4 the jbd2 commit writes its commit block with a preflush
//   (and FUA); when the inode's transaction is committed already, or its commit is past its
//   flush (an overwrite in place: nothing to commit), ext4_sync_file issues the flush itself.
//   On XFS the log force writes its iclog with a preflush; when it writes nothing (nothing
//   logged for the inode, or the log was on its way already), xfs_file_fsync issues the
//   flush itself. A block device's fsync flushes its cache.
// So the files whose writes may have changed their metadata are fdatasynced, each for its
// own metadata: the data files (sparse, so a write may allocate; on a block device, none to
// commit), and an index file not known to be fully allocated. The others are only written
// back first, then covered by a cache flush of their device: that of one of those
// fdatasyncs when one ran on the same device (file system), else of one fdatasync of one of
// them. Without metadata changes that is one cache flush per device; a journal commit adds
// what the file system's own commit costs. Relied on: the file systems keep their journal or
// log on their own device (the default; an external XFS log is flushed apart, the data
// device too), the device honours flushes (no barrier=0), and nothing cuts, punches or
// reflinks the index files while the store is open. Slaves: fsync each, as before.
gint nbd_storage_flush_run(struct nbd_storage *storage, GArray *files, GArray *failed)
{
    std::vector<flush_entry> ents;
    ents.reserve(files->len);
    guint64 covered = 0;
    for (guint i = 0; i < files->len; i++) {
        flush_entry e = {g_array_index(files, struct nbd_flush_file, i), 0, FALSE, 0};
        covered = MAX(covered, e.f.snap_writes);
        struct stat st;
        if (fstat(e.f.fd, &st) == 0) {
            e.dev = S_ISBLK(st.st_mode) ? (guint64)st.st_rdev : (guint64)st.st_dev;
            e.flushes_dev = e.f.writeback || fdatasync_flushes_device(e.f.fd, st);
        }
        else {
            // Of unknown place: synced in full, alone.
            e.f.writeback = FALSE;
            e.dev = G_MAXUINT64 - i;
        }
        ents.push_back(e);
    }
    g_array_free(files, TRUE);

    // The write-backs of all files are started first, so that they run at the same time.
    for (auto &e : ents) {
        if (e.f.writeback) {
            sync_file_range(e.f.fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    for (auto &e : ents) {
        if (e.f.writeback && sync_file_range(e.f.fd, 0, 0, SYNC_WRITE_BACK) == -1) {
            if (errno == EINVAL || errno == ESPIPE || errno == ENOSYS) {
                e.f.writeback = FALSE;   // no write-back here: synced in full instead
            }
            else {
                e.err = errno;
                log_sync_failure(e, "writing back");
            }
        }
    }
    // Each device once, in the order its files came.
    for (gsize i = 0; i < ents.size(); i++) {
        const guint64 dev = ents[i].dev;
        gboolean seen = FALSE;
        for (gsize j = 0; j < i && !seen; j++) {
            seen = ents[j].dev == dev;
        }
        if (seen) {
            continue;
        }
        gboolean flushed = FALSE;
        gint flush_err = 0;
        flush_entry *written_back = nullptr;
        for (gsize j = i; j < ents.size(); j++) {
            flush_entry &e = ents[j];
            if (e.dev != dev) {
                continue;
            }
            if (e.f.writeback) {
                written_back = written_back != nullptr || e.err != 0 ? written_back : &e;
                continue;
            }
            if (sync_whole(e) == 0) {
                flushed = flushed || e.flushes_dev;
            }
            else {
                flush_err = flush_err != 0 ? flush_err : e.err;
            }
        }
        if (written_back == nullptr || flushed) {
            continue;
        }
        if (sync_whole(*written_back) == 0) {
            continue;
        }
        // No cache flush of the device succeeded: what was only written back is not durable.
        flush_err = flush_err != 0 ? flush_err : written_back->err;
        for (gsize j = i; j < ents.size(); j++) {
            if (ents[j].dev == dev && ents[j].f.writeback && ents[j].err == 0) {
                ents[j].err = flush_err;
            }
        }
    }

    gint res = 0;
    for (const auto &e : ents) {
        struct stat st;
        if (e.err != 0 && !e.f.snapshot) {
            res = res ? res : -e.err;
        }
        else if (e.err != 0 && failed != nullptr && fstat(e.f.fd, &st) == 0) {
            struct nbd_file_id id = {st.st_dev, st.st_ino};
            g_array_append_val(failed, id);
        }
        close(e.f.fd);
    }
    if (__atomic_load_n(&storage->rsync_count, __ATOMIC_RELAXED) > 0) {
        nbd_resync_sync_slaves(storage);
    }
    // The snapshots' writes counted when these files were taken are durable now, or their
    // snapshots are marked corrupted next.
    guint64 was = __atomic_load_n(&storage->snap_writes_flushed, __ATOMIC_RELAXED);
    while (was < covered && !__atomic_compare_exchange_n(&storage->snap_writes_flushed, &was,
                                                         covered, TRUE, __ATOMIC_RELEASE,
                                                         __ATOMIC_RELAXED)) {
    }
    return res;
}

void nbd_storage_flush_failed(struct nbd_storage *storage, const GArray *failed)
{
    auto is_failed = [&](const struct stat &st) -> gboolean {
        for (guint i = 0; i < failed->len; i++) {
            const auto &id = g_array_index(failed, struct nbd_file_id, i);
            if (id.dev == st.st_dev && id.ino == st.st_ino) {
                return TRUE;
            }
        }
        return FALSE;
    };
    struct nbd_snapshot *snap;
    TAILQ_FOREACH(snap, &storage->snapshots, next) {
        struct stat data, map;
        gchar mapname[NBD_PATH_MAX];
        nbd_snapshot_map_path(snap->path, mapname, sizeof(mapname));
        gboolean hit = (snap->fd != -1 && fstat(snap->fd, &data) == 0 && is_failed(data)) ||
                       (stat(mapname, &map) == 0 && is_failed(map));
        if (hit) {
            nbd_snapshot_deprecate(storage, snap);
        }
    }
}
