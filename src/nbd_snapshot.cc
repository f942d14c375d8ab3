// Snapshots: their files, the catalogue, copy-on-write, and reads and writes of a snapshot's
// own view of the disk.
//
// Ordering rules of copy-on-write, which every path below keeps:
// - a block's old contents are copied into every snapshot that lacks it before anything
//   overwrites the block in the main data file;
// - a write of the main data file is submitted only when none of its blocks has a copy in
//   flight (into any snapshot, by any chain) and none is being read from the main data file
//   for a snapshot's view; a chain that has to wait is parked in a snapshot's wait queue and
//   released by the completion that ends the last thing it waited for;
// - a write into a snapshot of a block it lacked is submitted only after that block's copy
//   into it has completed, so a partial write keeps the rest of the block.
// AIO submissions may complete before they return (a full kernel queue runs them at once),
// and a completion may end a request, close a snapshot or even close the storage; so each
// path submits as its last step and touches nothing of what it submitted afterwards.
#include "nbd_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "logger.h"
#include "printf.h"
#include "util.h"

namespace {

constexpr gsize CATALOGUE_HEADER = sizeof(nbd_snapshot_saved_data);
constexpr guint64 AIO_LEN_FAILED = G_MAXUINT64;

// Formats a file name with the own printf engine; FALSE when it does not fit (a cut name
// would be another file).
gboolean build_path(gchar *buf, const gchar *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gchar *end = kelvor_vsnprintf(buf, NBD_PATH_MAX - 1, fmt, ap);
    va_end(ap);
    *end = '\0';
    return (gsize)(end - buf) < NBD_PATH_MAX - 2;
}

gboolean fsync_dir(const gchar *dir)
{
    fd_guard fd(open(dir, O_RDONLY | O_DIRECTORY));
    return fd.fd != -1 && fsync(fd.fd) == 0;
}

gpointer block_key(guint64 block)
{
    return (gpointer)(guintptr)block;
}

void snap_set_bit(struct nbd_snapshot *snap, guint64 block)
{
    snap->map_mem[block / 8] |= (guint8)(1u << (block % 8));
}

// Whether any block of the range is in the table; walks whichever of the two is smaller, as
// long chains are tested against every queue at each copy completion.
gboolean range_in(GHashTable *blocks, guint64 first, guint count)
{
    guint size = g_hash_table_size(blocks);
    if (size == 0) {
        return FALSE;
    }
    if (size < count) {
        GHashTableIter it;
        gpointer key;
        g_hash_table_iter_init(&it, blocks);
        while (g_hash_table_iter_next(&it, &key, nullptr)) {
            guint64 b = (guint64)(guintptr)key;
            if (b >= first && b < first + count) {
                return TRUE;
            }
        }
        return FALSE;
    }
    for (guint64 b = first; b < first + count; b++) {
        if (g_hash_table_contains(blocks, block_key(b))) {
            return TRUE;
        }
    }
    return FALSE;
}

/* Catalogue records */

gchar catalogue_name_buf[NBD_SNAPSHOT_NAME_MAX + 1];

gboolean catalogue_path(struct nbd_storage *storage, gchar *buf)
{
    return build_path(buf, "%s/snapshots", storage->index_path);
}

enum class rec_state { valid, invalid, end };

// The record at pos: end when its header or data reaches past the end of the file, invalid
// (skipped by its length, never acted on) when its name or length is not one a writer stores.
rec_state read_record(gint fd, guint64 file_len, guint64 pos, nbd_snapshot_saved_data *hdr,
                      guint32 *datalen)
{
    if (file_len < pos + CATALOGUE_HEADER || !kelvor_pread_all(fd, hdr, CATALOGUE_HEADER, pos)) {
        return rec_state::end;
    }
    *datalen = GUINT32_FROM_LE(hdr->datalen);
    if (file_len - pos - CATALOGUE_HEADER < *datalen) {
        return rec_state::end;
    }
    if (*datalen < NBD_SNAPSHOT_DATA_MIN || *datalen > NBD_SNAPSHOT_DATA_MAX ||
        memchr(hdr->name, '\0', sizeof(hdr->name)) == nullptr ||
        !nbd_snapshot_name_valid(hdr->name)) {
        return rec_state::invalid;
    }
    return rec_state::valid;
}

guint64 record_end(guint64 pos, guint32 datalen)
{
    return pos + CATALOGUE_HEADER + datalen;
}

// Where the last record that lies wholly inside the file ends.
guint64 catalogue_valid_end(gint fd, guint64 file_len)
{
    guint64 pos = 0;
    nbd_snapshot_saved_data hdr;
    guint32 datalen;
    while (read_record(fd, file_len, pos, &hdr, &datalen) != rec_state::end) {
        pos = record_end(pos, datalen);
    }
    return pos;
}

gboolean file_length(gint fd, guint64 *len)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return FALSE;
    }
    *len = (guint64)st.st_size;
    return TRUE;
}

// Copies len bytes at off of one file to the end of another.
gboolean copy_bytes(gint from, guint64 off, guint64 len, gint to)
{
    guint8 buf[65536];
    while (len > 0) {
        gsize n = (gsize)MIN(len, (guint64)sizeof(buf));
        if (!kelvor_pread_all(from, buf, n, off) || !kelvor_write_all(to, buf, n)) {
            if (errno == 0) {
                errno = EIO;
            }
            return FALSE;
        }
        off += n;
        len -= n;
    }
    return TRUE;
}

/* Lifecycle */

gboolean create_zero_map(const gchar *fname, guint64 len)
{
    fd_guard fd(open(fname, O_RDWR | O_CREAT, 0644));
    if (fd.fd == -1) {
        msg_err("map open error: %s", strerror(errno));
        return FALSE;
    }
    guint8 *zeros = static_cast<guint8 *>(g_malloc0(len));
    gboolean ok = kelvor_write_all(fd.fd, zeros, len) && fsync(fd.fd) == 0;
    g_free(zeros);
    if (!ok) {
        msg_err("map write error: %s", strerror(errno));
    }
    return ok;
}

gboolean map_snapshot_bitmap(struct nbd_storage *storage, struct nbd_snapshot *snap,
                             gboolean need_overwrite)
{
    gchar fname[NBD_PATH_MAX];
    struct stat st;
    const guint64 need = nbd_map_length(storage->size / storage->blocksize);

    if (!build_path(fname, "%s/map", snap->path)) {
        msg_err("map open error: %s", strerror(ENAMETOOLONG));
        return FALSE;
    }
    if (need_overwrite || (stat(fname, &st) == -1 && errno == ENOENT)) {
        debug_print("creating new bitmap for storage");
        if (!create_zero_map(fname, need)) {
            return FALSE;
        }
    }
    snap->map_fd = open(fname, O_RDWR);
    if (snap->map_fd == -1 || fstat(snap->map_fd, &st) == -1) {
        msg_err("map open error: %s", strerror(errno));
        return FALSE;
    }
    if ((guint64)st.st_size != need) {
        msg_err("map size mismatch");
        return FALSE;
    }
    void *m = mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_SHARED, snap->map_fd, 0);
    if (m == MAP_FAILED) {
        msg_err("map mmap error: %s", strerror(errno));
        return FALSE;
    }
    snap->map_mem = static_cast<guint8 *>(m);
    // Made in full: a flush then only writes its pages back.
    snap->map_writeback = nbd_file_writeback_enough(snap->map_fd);
    close(snap->map_fd);
    snap->map_fd = -1;
    return TRUE;
}

// The highest block below nblocks whose bit is set; FALSE when none is.
gboolean last_held_block(const guint8 *map, guint64 nblocks, guint64 *block)
{
    for (guint64 i = nbd_map_length(nblocks); i-- > 0;) {
        guint8 byte = map[i];
        if (i == nblocks / 8) {
            byte &= (guint8)((1u << (nblocks % 8)) - 1);
        }
        if (byte != 0) {
            *block = i * 8 + (guint64)(31 - __builtin_clz((guint)byte));
            return TRUE;
        }
    }
    return FALSE;
}

// Whether every block the bitmap says the snapshot holds lies inside its data file. A file
// cut short (by hand, or by a full disk) would fail the first read of such a block; a short
// file whose missing part holds no block is sound, as copies extend it.
gboolean held_blocks_inside_file(struct nbd_storage *storage, struct nbd_snapshot *snap)
{
    struct stat st;
    if (fstat(snap->fd, &st) == -1) {
        msg_err("snapshot %s: cannot examine its data file, marking it corrupted: %s",
                snap->name, strerror(errno));
        return FALSE;
    }
    guint64 last;
    if (!last_held_block(snap->map_mem, storage->nblocks, &last)) {
        return TRUE;
    }
    const guint64 need = (last + 1) * storage->blocksize;
    if ((guint64)st.st_size < need) {
        msg_err("snapshot %s is damaged: its data file holds %uL bytes, its block %uL needs %uL; "
                "marking it corrupted", snap->name, (guint64)st.st_size, last, need);
        return FALSE;
    }
    return TRUE;
}

void remove_snapshot_marker(struct nbd_storage *storage, const gchar *name)
{
    gchar marker[NBD_PATH_MAX];
    if (build_path(marker, "snapshot_%s_deprecated", name)) {
        kelvor_remove_unlink_file(storage->path, marker, storage->path);
    }
}

// A name whose directory is gone may still have a catalogue record and a corruption marker
// (the directory removed by hand, or a make cut short): a new snapshot of that name would
// come back corrupted or be catalogued twice, so they go before it is made.
void forget_leftovers(struct nbd_storage *storage, const gchar *name, const gchar *path)
{
    struct stat st;
    if (lstat(path, &st) == 0 || errno != ENOENT) {
        return;
    }
    gboolean catalogued = FALSE;
    gint fd = -1;
    gchar *rname;
    guint32 len;
    gpointer data;
    gboolean corrupted;
    while (nbd_get_next_snapshot_data(storage, &fd, &rname, &len, &data, &corrupted)) {
        catalogued = catalogued || strcmp(rname, name) == 0;
        g_free(data);
    }
    if (catalogued) {
        msg_warn("snapshot %s is catalogued without its directory, forgetting it", name);
        nbd_remove_snapshot_data_by_name(storage, name);
    }
    remove_snapshot_marker(storage, name);
}

void remove_snapshot_dir(struct nbd_storage *storage, struct nbd_snapshot *snap)
{
    GDir *dir = g_dir_open(snap->path, 0, nullptr);
    if (dir == nullptr) {
        return;
    }
    while (const gchar *entry = g_dir_read_name(dir)) {
        kelvor_remove_unlink_file(snap->path, entry, storage->path);
    }
    g_dir_close(dir);
    if (rmdir(snap->path) == -1) {
        msg_err("cannot remove snapshot directory %s: %s", snap->path, strerror(errno));
    }
}

// A chain still queued when its snapshot closes. Queued chains hold a reference on the
// snapshot they wait in, so this needs a close whatever the references: the storage's hard
// close, which answers nothing any more; any other close answers the request -EINVAL.
void drop_queued_chain(struct nbd_storage *storage, struct nbd_snapshot *closing,
                       struct nbd_chain_callback_data *chain)
{
    struct nbd_callback_data *req = chain->common;
    storage->req_inflight--;
    if (!storage->wanna_die) {
        for (GList *l = chain->snapshots_locked; l != nullptr; l = l->next) {
            if (l->data != closing) {
                nbd_snapshot_unref(storage, static_cast<struct nbd_snapshot *>(l->data));
            }
        }
    }
    g_list_free(chain->snapshots_locked);
    req->block_count -= chain->chain_length;
    nbd_chain_record_free(chain);
    if (req->block_count == 0) {
        debug_print("remove queued chain");
        nbd_storage_write_finished(storage, req);
        if (req->wr_cb != nullptr && !storage->wanna_die) {
            req->wr_cb(storage, -EINVAL, req->user_data, FALSE);
        }
        struct nbd_snapshot *target = req->snap;
        nbd_request_record_free(req);
        if (target != nullptr && target != closing && !storage->wanna_die) {
            nbd_snapshot_unref(storage, target);
        }
    }
}

// remove_dir: the snapshot's directory goes (into the trash); remove_record: its catalogue
// records and its marker go too.
void close_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap, gboolean remove_dir,
                    gboolean remove_record)
{
    msg_info("closing snapshot %s", snap->name);
    if (remove_record) {
        nbd_remove_snapshot_data(storage, snap);
    }
    // Copies or bits that cannot be made durable would be missing at the next opening, where
    // the snapshot would show the main disk's newer contents in their place.
    gboolean durable = TRUE;
    if (snap->fd != -1) {
        if (fsync(snap->fd) == -1) {
            msg_err("fsync of snapshot %s failed: %s", snap->name, strerror(errno));
            durable = FALSE;
        }
        kelvor_aio_close(snap->fd, storage->aio, FALSE, TRUE);
        snap->fd = -1;
    }
    const guint64 maplen = nbd_map_length(storage->size / storage->blocksize);
    if (snap->map_mem != nullptr) {
        if (msync(snap->map_mem, maplen, MS_SYNC) == -1) {
            msg_err("msync of the bitmap of snapshot %s failed: %s", snap->name, strerror(errno));
            durable = FALSE;
        }
        munmap(snap->map_mem, maplen);
        snap->map_mem = nullptr;
    }
    if (!durable && !remove_dir) {
        nbd_snapshot_deprecate(storage, snap);
    }
    if (snap->map_fd != -1) {
        close(snap->map_fd);
        snap->map_fd = -1;
    }
    if (remove_record) {
        remove_snapshot_marker(storage, snap->name);
    }
    if (remove_dir) {
        remove_snapshot_dir(storage, snap);
    }
    TAILQ_REMOVE(&storage->snapshots, snap, next);
    while (auto *chain = static_cast<struct nbd_chain_callback_data *>(
               g_queue_pop_head(snap->write_requests_locked))) {
        drop_queued_chain(storage, snap, chain);
    }
    g_queue_free(snap->write_requests_locked);
    g_hash_table_destroy(snap->cow_blocks);
    g_hash_table_destroy(snap->main_reads);

    storage->cur_snap_space -= MIN(snap->occupied, storage->cur_snap_space);
    debug_print("CLOSING snapshot %s - snap_limit=%uL cur_snap_space=%uL occupied=%uL", snap->name,
                storage->snap_limit, storage->cur_snap_space, snap->occupied);
    g_free(snap->path);
    g_free(snap->name);
    g_slice_free(struct nbd_snapshot, snap);
    if (TAILQ_EMPTY(&storage->snapshots)) {
        storage->cur_snap_space = 0;
    }
}

} // namespace

gboolean nbd_snapshot_name_valid(const gchar *name)
{
    if (name == nullptr) {
        return FALSE;
    }
    gsize len = strnlen(name, NBD_SNAPSHOT_NAME_MAX + 1);
    return len > 0 && len <= NBD_SNAPSHOT_NAME_MAX && strchr(name, '/') == nullptr &&
           strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
}

struct nbd_snapshot *nbd_storage_find_snapshot(struct nbd_storage *storage, const gchar *name)
{
    struct nbd_snapshot *snap;
    TAILQ_FOREACH(snap, &storage->snapshots, next) {
        if (strcmp(snap->name, name) == 0) {
            return snap;
        }
    }
    return nullptr;
}

gboolean nbd_storage_make_snapshot(struct nbd_storage *storage, const gchar *name,
                                   struct nbd_snapshot **target, gint flags)
{
    return nbd_storage_open_snapshot_common(storage, name, target, TRUE, flags);
}

gboolean nbd_storage_open_snapshot(struct nbd_storage *storage, const gchar *name,
                                   struct nbd_snapshot **target, gint flags)
{
    return nbd_storage_open_snapshot_common(storage, name, target, FALSE, flags);
}

gboolean nbd_storage_open_snapshot_common(struct nbd_storage *storage, const gchar *name,
                                          struct nbd_snapshot **target, gboolean need_overwrite,
                                          gint flags)
{
    if (!nbd_snapshot_name_valid(name)) {
        msg_err("invalid snapshot name \"%S\"", name != nullptr ? name : "");
        return FALSE;
    }
    if (storage->wanna_die) {
        msg_err("cannot open snapshot %s: storage is closing", name);
        return FALSE;
    }
    if (nbd_storage_find_snapshot(storage, name) != nullptr) {
        msg_err("snapshot named '%s' is already presented in storage, do not create new one", name);
        return FALSE;
    }
    gchar path[NBD_PATH_MAX];
    gchar fname[NBD_PATH_MAX];
    if (!build_path(path, "%s/snap-%s", storage->path, name) ||
        !build_path(fname, "%s/storage", path)) {
        msg_err("cannot create or open snapshot %s: %s", name, strerror(ENAMETOOLONG));
        return FALSE;
    }
    if (need_overwrite) {
        forget_leftovers(storage, name, path);
    }
    if (TAILQ_EMPTY(&storage->snapshots)) {
        storage->cur_snap_space = 0;
    }

    auto *snap = g_slice_new0(struct nbd_snapshot);
    snap->fd = -1;
    snap->map_fd = -1;
    snap->path = g_strdup(path);
    snap->name = g_strdup(name);
    snap->cow_blocks = g_hash_table_new(g_direct_hash, g_direct_equal);
    snap->main_reads = g_hash_table_new(g_direct_hash, g_direct_equal);
    snap->write_requests_locked = g_queue_new();
    TAILQ_INSERT_TAIL(&storage->snapshots, snap, next);

    // Only what this call made is removed again: a directory that was already there (another
    // snapshot's files, or an earlier one waiting to be reopened) and the catalogue stay.
    gboolean made_dir = FALSE;
    auto fail = [&]() {
        close_snapshot(storage, snap, made_dir, FALSE);
        return FALSE;
    };

    if (need_overwrite) {
        if (mkdir(path, 0755) == -1) {
            msg_err("cannot create or directory for snapshot %s: %s", name, strerror(errno));
            return fail();
        }
        made_dir = TRUE;
    }
    gint oflags = flags | O_DIRECT | O_RDWR | (need_overwrite ? O_CREAT | O_TRUNC : 0);
    snap->fd = open(fname, oflags, 0644);
    if (snap->fd == -1) {
        msg_err("cannot create or open snapshot %s: %s", name, strerror(errno));
        return fail();
    }
    if (need_overwrite && ftruncate(snap->fd, (off_t)storage->size) == -1) {
        msg_warn("ftruncate failed with error: %s", strerror(errno));
    }
    if (!map_snapshot_bitmap(storage, snap, need_overwrite)) {
        return fail();
    }
    guint64 occupied = 0;
    check_file_bmap(snap->fd, snap->map_mem, nbd_map_length(storage->size / storage->blocksize),
                    storage->blocksize, &occupied);

    msg_info("Opening snapshot %s - path=%s storage->size=%uL", name, storage->path, storage->size);
    msg_info("Opening snapshot %s - snap_limit=%uL cur_snap_space=%uL occupied=%uL", name,
             storage->snap_limit, storage->cur_snap_space + occupied, occupied);
    if (storage->snap_limit != 0 && storage->cur_snap_space + occupied >= storage->snap_limit) {
        msg_err("cannot open snapshot %s as max snapshot size limit %uL has been exceeded: %uL",
                name, storage->snap_limit, storage->cur_snap_space + occupied);
        return fail();
    }
    snap->occupied = occupied;
    storage->cur_snap_space += occupied;

    gchar marker[NBD_PATH_MAX];
    if (build_path(marker, "%s/snapshot_%s_deprecated", storage->path, name) &&
        access(marker, R_OK) == 0) {
        msg_warn("opening corrupted snapshot %s", name);
        snap->corrupted = TRUE;
    }
    // Opened all the same, so that it is listed and can be stopped; it is never served.
    if (!need_overwrite && !snap->corrupted && !held_blocks_inside_file(storage, snap)) {
        nbd_snapshot_deprecate(storage, snap);
    }
    // The next flush syncs its files, whatever was written since the last one.
    storage->snap_writes++;
    if (target != nullptr) {
        *target = snap;
    }
    return TRUE;
}

void nbd_close_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                        gboolean remove_from_disk)
{
    close_snapshot(storage, snap, remove_from_disk, remove_from_disk);
}

void nbd_snapshot_ref(struct nbd_snapshot *snap)
{
    snap->ref++;
    debug_print("ref: %d", snap->ref);
}

void nbd_snapshot_unref(struct nbd_storage *storage, struct nbd_snapshot *snap)
{
    snap->ref--;
    debug_print("ref: %d", snap->ref);
    if (snap->ref < 1) {
        nbd_close_snapshot(storage, snap, snap->need_remove);
    }
}

void nbd_release_chain_refs(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    GList *refs = chain->snapshots_locked;
    chain->snapshots_locked = nullptr;
    for (GList *l = refs; l != nullptr; l = l->next) {
        nbd_snapshot_unref(storage, static_cast<struct nbd_snapshot *>(l->data));
    }
    g_list_free(refs);
}

void kelvor_remove_unlink_file(const gchar *filepath, const gchar *filename,
                               const gchar *deletedbasedir)
{
    struct timeval tv;
    guint64 usec = 0;
    if (gettimeofday(&tv, nullptr) == -1) {
        msg_err("gettimeofday failed: %s", strerror(errno));
    } else {
        usec = (guint64)tv.tv_sec * G_USEC_PER_SEC + (guint64)tv.tv_usec;
    }
    const gchar *slash = strrchr(filepath, '/');
    const gchar *component = slash != nullptr ? slash + 1 : filepath;
    gsize clen = strlen(component);
    debug_print("Deleting snapshot for uuid=%s", clen < 2 ? "xxx" : component);
    const gchar *tag = clen >= 3 && clen <= 19 ? component : "xxx";

    gchar src[NBD_PATH_MAX];
    gchar trash[NBD_PATH_MAX];
    gchar dst[NBD_PATH_MAX];
    if (!build_path(src, "%s/%s", filepath, filename)) {
        msg_err("cannot remove %s: %s", filename, strerror(ENAMETOOLONG));
        return;
    }
    if (access(src, R_OK) == -1) {
        debug_print("file %s does not exist, skipping delete!", src);
        return;
    }
    struct stat st;
    if (build_path(trash, "%s/%s", deletedbasedir, "deleted") && stat(trash, &st) == 0 &&
        S_ISDIR(st.st_mode)) {
        if (build_path(dst, "%s/%s_%s_%uL", trash, filename, tag, usec) && rename(src, dst) == 0) {
            return;
        }
        msg_err("failed to move file %s to deletion dir %s: %s", filename, dst, strerror(errno));
        msg_warn("deleting file %s via unlink() here!", src);
    }
    if (unlink(src) == -1) {
        msg_err("cannot unlink %s: %s", src, strerror(errno));
    }
}

/* Catalogue */

gboolean nbd_save_snapshot_data(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                gconstpointer data, gsize size)
{
    gchar fname[NBD_PATH_MAX];
    if (!nbd_snapshot_name_valid(snap->name) || size < NBD_SNAPSHOT_DATA_MIN ||
        size > NBD_SNAPSHOT_DATA_MAX || !catalogue_path(storage, fname)) {
        msg_err("cannot save snapshot %s: invalid record", snap->name);
        return FALSE;
    }
    fd_guard fd(open(fname, O_RDWR | O_CREAT | O_APPEND, 0644));
    if (fd.fd == -1) {
        msg_err("cannot open %s for writing: %s", fname, strerror(errno));
        return FALSE;
    }
    guint64 len = 0;
    if (!file_length(fd.fd, &len)) {
        msg_err("cannot open %s for writing: %s", fname, strerror(errno));
        return FALSE;
    }
    // A record cut short (a crash during an append) would swallow the one appended after it.
    guint64 end = catalogue_valid_end(fd.fd, len);
    if (end < len) {
        msg_warn("%s ends in an incomplete record of %uL bytes, dropping it", fname, len - end);
        if (ftruncate(fd.fd, (off_t)end) == -1) {
            msg_err("cannot write to %s: %s", fname, strerror(errno));
            return FALSE;
        }
    }

    gsize total = CATALOGUE_HEADER + size;
    auto *rec = static_cast<guint8 *>(g_malloc0(total));
    nbd_snapshot_saved_data hdr = {};
    kelvor_strlcpy(hdr.name, snap->name, sizeof(hdr.name));
    hdr.datalen = GUINT32_TO_LE((guint32)size);
    memcpy(rec, &hdr, CATALOGUE_HEADER);
    memcpy(rec + CATALOGUE_HEADER, data, size);
    gboolean ok = kelvor_write_all(fd.fd, rec, total) && fsync(fd.fd) == 0;
    g_free(rec);
    if (!ok) {
        gint e = errno;
        msg_err("cannot write to %s: %s", fname, strerror(e));
        if (ftruncate(fd.fd, (off_t)end) == -1) {
            msg_err("cannot cut %s back to %uL bytes: %s", fname, end, strerror(errno));
        }
        return FALSE;
    }
    // A catalogue that was just created needs its directory entry on disk as well.
    if (end == 0 && !fsync_dir(storage->index_path)) {
        msg_err("cannot sync directory %s: %s", storage->index_path, strerror(errno));
        return FALSE;
    }
    return TRUE;
}

gboolean nbd_get_next_snapshot_data(struct nbd_storage *storage, gint *fd, gchar **name,
                                    guint32 *datalen, gpointer *data, gboolean *corrupted)
{
    gchar fname[NBD_PATH_MAX];
    if (!catalogue_path(storage, fname)) {
        return FALSE;
    }
    if (*fd == -1) {
        *fd = open(fname, O_RDONLY);
        if (*fd == -1) {
            debug_print("cannot open %s for reading: %s", fname, strerror(errno));
            return FALSE;
        }
    }
    auto finish = [&]() {
        close(*fd);
        *fd = -1;
        return FALSE;
    };
    guint64 len = 0;
    off_t at = lseek(*fd, 0, SEEK_CUR);
    if (at < 0 || !file_length(*fd, &len)) {
        return finish();
    }
    guint64 pos = (guint64)at;
    nbd_snapshot_saved_data hdr;
    guint32 dlen = 0;
    for (;;) {
        rec_state s = read_record(*fd, len, pos, &hdr, &dlen);
        if (s == rec_state::end) {
            if (pos < len) {
                msg_err("incomplete record at offset %uL of %s, %uL bytes ignored", pos, fname,
                        len - pos);
            }
            return finish();
        }
        if (s == rec_state::valid) {
            break;
        }
        if (dlen < NBD_SNAPSHOT_DATA_MIN || dlen > NBD_SNAPSHOT_DATA_MAX) {
            msg_err("invalid datalen %d from opened snapshot %s", (gint)dlen, fname);
        } else {
            msg_err("invalid snapshot name in the record at offset %uL of %s", pos, fname);
        }
        pos = record_end(pos, dlen);
    }
    auto *buf = static_cast<guint8 *>(g_malloc(dlen));
    if (!kelvor_pread_all(*fd, buf, dlen, pos + CATALOGUE_HEADER) ||
        lseek(*fd, (off_t)record_end(pos, dlen), SEEK_SET) < 0) {
        g_free(buf);
        return finish();
    }
    memcpy(catalogue_name_buf, hdr.name, sizeof(catalogue_name_buf));
    *name = catalogue_name_buf;
    *datalen = dlen;
    *data = buf;
    *corrupted = hdr.corrupted != 0;
    if (*corrupted) {
        msg_info("snapshot %s, is corrupted", catalogue_name_buf);
    }
    return TRUE;
}

gboolean nbd_remove_snapshot_data(struct nbd_storage *storage, struct nbd_snapshot *snap)
{
    return nbd_remove_snapshot_data_by_name(storage, snap->name);
}

gboolean nbd_remove_snapshot_data_by_name(struct nbd_storage *storage, const gchar *name)
{
    gchar fname[NBD_PATH_MAX];
    gchar tmpname[NBD_PATH_MAX];
    if (!nbd_snapshot_name_valid(name) || !catalogue_path(storage, fname) ||
        !build_path(tmpname, "%s/snapshots-%L.tmp", storage->index_path,
                    (gint64)(g_get_real_time() / G_USEC_PER_SEC))) {
        return FALSE;
    }
    fd_guard in(open(fname, O_RDONLY));
    if (in.fd == -1) {
        if (errno == ENOENT) {
            return TRUE;
        }
        msg_err("cannot open %s for reading: %s", fname, strerror(errno));
        return FALSE;
    }
    fd_guard out(open(tmpname, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (out.fd == -1) {
        msg_err("cannot open %s for writing: %s", tmpname, strerror(errno));
        return FALSE;
    }
    auto fail = [&](const gchar *what, const gchar *file) {
        msg_err("cannot %s %s: %s", what, file, strerror(errno != 0 ? errno : EIO));
        out.reset();
        unlink(tmpname);
        return FALSE;
    };

    guint64 len = 0;
    if (!file_length(in.fd, &len)) {
        return fail("read", fname);
    }
    guint64 pos = 0;
    nbd_snapshot_saved_data hdr;
    guint32 dlen = 0;
    rec_state s;
    // Every other record is copied as it is, invalid ones included; a cut-off tail is not.
    while ((s = read_record(in.fd, len, pos, &hdr, &dlen)) != rec_state::end) {
        gboolean drop = s == rec_state::valid && strcmp(hdr.name, name) == 0;
        if (!drop && !copy_bytes(in.fd, pos, CATALOGUE_HEADER + dlen, out.fd)) {
            return fail("write to", tmpname);
        }
        pos = record_end(pos, dlen);
    }
    if (fsync(out.fd) == -1) {
        return fail("sync", tmpname);
    }
    out.reset();
    if (rename(tmpname, fname) == -1) {
        msg_err("Cannot rename %s to %s: %s", tmpname, fname, strerror(errno));
        unlink(tmpname);
        return FALSE;
    }
    if (!fsync_dir(storage->index_path)) {
        msg_err("cannot sync directory %s: %s", storage->index_path, strerror(errno));
        return FALSE;
    }
    return TRUE;
}

void nbd_snapshot_mark_corrupted(struct nbd_storage *storage, struct nbd_snapshot *snap)
{
    nbd_snapshot_mark_corrupted_by_name(storage, snap->name);
}

void nbd_snapshot_deprecate(struct nbd_storage *storage, struct nbd_snapshot *snap)
{
    if (!snap->corrupted) {
        snap->corrupted = TRUE;
        nbd_snapshot_mark_corrupted(storage, snap);
    }
}

void nbd_snapshot_mark_corrupted_by_name(struct nbd_storage *storage, const gchar *name)
{
    gchar fname[NBD_PATH_MAX];
    gchar marker[NBD_PATH_MAX];
    if (!nbd_snapshot_name_valid(name) || !catalogue_path(storage, fname) ||
        !build_path(marker, "%s/snapshot_%s_deprecated", storage->path, name)) {
        return;
    }
    {
        fd_guard fd(open(fname, O_RDWR));
        guint64 len = 0;
        if (fd.fd == -1 || !file_length(fd.fd, &len)) {
            msg_info("cannot open %s for modifying: %s", fname, strerror(errno));
        } else {
            guint64 pos = 0;
            nbd_snapshot_saved_data hdr;
            guint32 dlen = 0;
            gboolean changed = FALSE;
            rec_state s;
            while ((s = read_record(fd.fd, len, pos, &hdr, &dlen)) != rec_state::end) {
                if (s == rec_state::valid && strcmp(hdr.name, name) == 0 && hdr.corrupted == 0) {
                    hdr.corrupted = 1;
                    if (pwrite(fd.fd, &hdr, CATALOGUE_HEADER, (off_t)pos) !=
                        (gssize)CATALOGUE_HEADER) {
                        msg_info("cannot write %s: %s", fname, strerror(errno));
                        break;
                    }
                    changed = TRUE;
                }
                pos = record_end(pos, dlen);
            }
            if (changed && fsync(fd.fd) == -1) {
                msg_info("cannot write %s: %s", fname, strerror(errno));
            }
        }
    }
    // The marker alone also keeps the mark across a restart.
    fd_guard mfd(open(marker, O_WRONLY | O_CREAT | O_EXCL, 0600));
    msg_info("Marking snapshot %s DEPRECATED - snap_limit=%uL cur_snap_space=%uL", name,
             storage->snap_limit, storage->cur_snap_space);
    if (mfd.fd == -1) {
        if (errno != EEXIST) {
            msg_info("cannot create %s", marker);
        }
        return;
    }
    mfd.reset();
    fsync_dir(storage->path);
}

/* Copy-on-write */

namespace {

// Whether nothing the chain depends on is in flight any more. A main-disk chain waits for
// every copy of its blocks (the copy reads the block from the data file) and every read of
// them for a snapshot's view; a chain into a snapshot waits only for the copies into that
// snapshot (its write must land on the copied block).
gboolean chain_may_write(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    if (chain->type == NBD_SNAPSHOT_LOCAL) {
        return !range_in(chain->common->snap->cow_blocks, chain->logic_blocknum,
                         chain->chain_length);
    }
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        if (range_in(s->cow_blocks, chain->logic_blocknum, chain->chain_length) ||
            range_in(s->main_reads, chain->logic_blocknum, chain->chain_length)) {
            return FALSE;
        }
    }
    return TRUE;
}

// A chain the engine holds references every snapshot it may copy into or wait on, so none
// of them closes under it.
void take_chain_refs(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        if (!s->corrupted) {
            nbd_snapshot_ref(s);
            chain->snapshots_locked = g_list_prepend(chain->snapshots_locked, s);
        }
    }
}

// Queued in a snapshot the chain holds a reference on, so the queue outlives its wait.
void park_chain(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    struct nbd_snapshot *s;
    if (chain->snapshots_locked != nullptr) {
        s = static_cast<struct nbd_snapshot *>(chain->snapshots_locked->data);
    } else {
        s = TAILQ_FIRST(&storage->snapshots);
        nbd_snapshot_ref(s);
        chain->snapshots_locked = g_list_prepend(nullptr, s);
    }
    g_queue_push_tail(s->write_requests_locked, chain);
}

// Submits a chain's own write; a refused submission completes the chain with its error, so
// the request is answered exactly once either way.
void submit_chain_write(struct nbd_storage *storage, gint fd, struct nbd_chain_callback_data *chain,
                        kelvor_aio_cb cb)
{
    guint64 off = chain->phys_blocknum * storage->blocksize + chain->offset;
    if (kelvor_aio_write(fd, chain->data, chain->wr_len, off, storage->aio, cb, chain) ==
        KELVOR_AIO_REFUSED) {
        gint e = errno != 0 ? errno : EIO;
        msg_err("write op failed: %d", -e);
        cb(fd, -e, AIO_LEN_FAILED, chain->data, chain, FALSE);
    }
}

void write_released_chain(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    if (chain->type == NBD_SNAPSHOT_LOCAL) {
        debug_print("snapshot local write %L bytes at offset of %L for chain of %d blocks "
                    "starting at %L block, cow completed", (gint64)chain->wr_len,
                    (gint64)(chain->phys_blocknum * storage->blocksize + chain->offset),
                    (gint)chain->chain_length, (gint64)chain->phys_blocknum);
        submit_chain_write(storage, chain->common->snap->fd, chain, nbd_snap_aio_write_cb);
        return;
    }
    debug_print("unblocking request to block %L, with length: %L and pointer %p",
                (gint64)chain->phys_blocknum, (gint64)chain->wr_len, chain);
    submit_chain_write(storage, storage->data_fd, chain, nbd_aio_write_cb);
}

// Takes every queued chain that may now be written out of its queue first, then submits
// them: a completion inside a submission may change the queues and close snapshots. The
// chains still to be submitted keep req_inflight above 0, so the storage stays; after the
// last submission nothing is touched.
void release_waiting_chains(struct nbd_storage *storage)
{
    std::vector<struct nbd_chain_callback_data *> ready;
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        GList *l = s->write_requests_locked->head;
        while (l != nullptr) {
            GList *following = l->next;
            auto *chain = static_cast<struct nbd_chain_callback_data *>(l->data);
            if (chain_may_write(storage, chain)) {
                g_queue_delete_link(s->write_requests_locked, l);
                ready.push_back(chain);
            }
            l = following;
        }
    }
    for (auto *chain : ready) {
        write_released_chain(storage, chain);
    }
}

struct nbd_snapshot_chain_data *chain_data_new(struct nbd_storage *storage,
                                               struct nbd_chain_callback_data *chain,
                                               guint64 *mem_used)
{
    auto *cd = g_new0(struct nbd_snapshot_chain_data, 1);
    cd->chain = chain;
    cd->storage = storage;
    cd->read_buf_len = (guint64)chain->chain_length * storage->blocksize;
    cd->read_buf = static_cast<guint8 *>(g_aligned_alloc(cd->read_buf_len, 1, NBD_DATA_BUF_ALIGN));
    cd->initial_block = chain->logic_blocknum;
    cd->mem_used = mem_used;
    if (mem_used != nullptr) {
        *mem_used += cd->read_buf_len;
    }
    TAILQ_INIT(&cd->snaps_data);
    return cd;
}

// The chain's copies are all done: their blocks now count as the snapshots' own (unless the
// old contents could not be read), and the chain may be written once nothing else holds it.
void chain_data_finish(struct nbd_snapshot_chain_data *cd)
{
    struct nbd_storage *storage = cd->storage;
    struct nbd_chain_callback_data *chain = cd->chain;

    while (struct nbd_snapshot_data *sd = TAILQ_FIRST(&cd->snaps_data)) {
        TAILQ_REMOVE(&cd->snaps_data, sd, next);
        for (guint i = 0; i < sd->blocks->len; i++) {
            const auto &rec = g_array_index(sd->blocks, struct nbd_snapshot_block_data, i);
            if (!cd->read_failed) {
                snap_set_bit(sd->snap, rec.blockno);
            }
            g_hash_table_remove(sd->snap->cow_blocks, block_key(rec.blockno));
        }
        g_array_free(sd->blocks, TRUE);
        g_free(sd);
    }
    g_aligned_free(cd->read_buf);
    if (cd->mem_used != nullptr) {
        *cd->mem_used -= cd->read_buf_len;
    }
    g_free(cd);

    if (chain->type == NBD_SNAPSHOT_LOCAL) {
        debug_print("handle local write for snapshot chain");
    } else {
        debug_print("push request with pointer %p to block %L", chain, (gint64)chain->phys_blocknum);
    }
    park_chain(storage, chain);
    release_waiting_chains(storage);
}

void copy_done(struct nbd_snapshot_chain_data *cd)
{
    if (--cd->requests == 0) {
        chain_data_finish(cd);
    }
}

// A chain that copies nothing: FALSE when the caller may write it now, else it waits for
// what holds its blocks and is written when that ends.
gboolean wait_unless_free(struct nbd_storage *storage, struct nbd_chain_callback_data *chain)
{
    if (chain_may_write(storage, chain)) {
        return FALSE;
    }
    take_chain_refs(storage, chain);
    park_chain(storage, chain);
    return TRUE;
}

gboolean lacks_block(struct nbd_snapshot *snap, guint64 first, guint count)
{
    for (guint64 b = first; b < first + count; b++) {
        if (!nbd_snapshot_block_is_set(snap, b) &&
            !g_hash_table_contains(snap->cow_blocks, block_key(b))) {
            return TRUE;
        }
    }
    return FALSE;
}

} // namespace

gboolean nbd_snapshot_handle_chain(struct nbd_storage *storage,
                                   struct nbd_chain_callback_data *chain, guint64 *mem_used)
{
    const guint64 first = chain->logic_blocknum;
    const guint count = chain->chain_length;

    // A snapshot write checked the limit for its whole request before its first chain.
    if (chain->type != NBD_SNAPSHOT_LOCAL && storage->snap_limit != 0 &&
        storage->cur_snap_space >= storage->snap_limit) {
        if (storage->snap_mesg_count <= 1) {
            msg_err("cannot write to snapshot as max snapshot size limit %uL has been reached! "
                    "cur_snap_space= %uL", storage->snap_limit, storage->cur_snap_space);
            storage->snap_mesg_count++;
        }
        struct nbd_snapshot *s;
        TAILQ_FOREACH(s, &storage->snapshots, next) {
            if (!s->corrupted && lacks_block(s, first, count)) {
                nbd_snapshot_deprecate(storage, s);
            }
        }
        return wait_unless_free(storage, chain);
    }

    // Allocations abort rather than fail, so blocks entered here are never left behind.
    struct nbd_snapshot_chain_data *cd = nullptr;
    struct nbd_snapshot *s;
    TAILQ_FOREACH(s, &storage->snapshots, next) {
        if (s->corrupted) {
            continue;
        }
        struct nbd_snapshot_data *sd = nullptr;
        for (guint64 b = first; b < first + count; b++) {
            if (nbd_snapshot_block_is_set(s, b)) {
                debug_print("%L block is already in snapshot", (gint64)b);
                continue;
            }
            if (g_hash_table_contains(s->cow_blocks, block_key(b))) {
                debug_print("cow request for block %uL has been already sent", b);
                continue;
            }
            if (cd == nullptr) {
                cd = chain_data_new(storage, chain, mem_used);
            }
            if (sd == nullptr) {
                sd = g_new0(struct nbd_snapshot_data, 1);
                sd->snap = s;
                sd->blocks = g_array_new(FALSE, FALSE, sizeof(struct nbd_snapshot_block_data));
                TAILQ_INSERT_HEAD(&cd->snaps_data, sd, next);
            }
            g_hash_table_add(s->cow_blocks, block_key(b));
            struct nbd_snapshot_block_data rec = {b, chain->phys_blocknum + (b - first)};
            g_array_append_val(sd->blocks, rec);
        }
    }
    if (cd == nullptr) {
        return wait_unless_free(storage, chain);
    }
    take_chain_refs(storage, chain);
    nbd_snapshot_finalize_chain(cd);
    return TRUE;
}

void nbd_snapshot_finalize_chain(struct nbd_snapshot_chain_data *cd)
{
    struct nbd_storage *storage = cd->storage;
    guint64 off = cd->chain->phys_blocknum * storage->blocksize;
    if (kelvor_aio_read(storage->data_fd, cd->read_buf, cd->read_buf_len, off, storage->aio,
                        nbd_snapshot_read_cb, cd) == KELVOR_AIO_REFUSED) {
        gint e = errno != 0 ? errno : EIO;
        nbd_snapshot_read_cb(storage->data_fd, -e, AIO_LEN_FAILED, cd->read_buf, cd, FALSE);
    }
}

void nbd_snapshot_read_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                          gboolean flags)
{
    auto *cd = static_cast<struct nbd_snapshot_chain_data *>(ud);
    struct nbd_storage *storage = cd->storage;
    const guint64 bs = storage->blocksize;

    // Held while the copies are issued: one of them may complete before its submission
    // returns, and the last completion frees the chain data.
    cd->requests = 1;
    if (res < 0) {
        // An unread buffer must never become a snapshot's copy.
        msg_err("read of old contents failed, deprecate snapshots: %s", strerror(-res));
        cd->read_failed = TRUE;
        struct nbd_snapshot_data *sd;
        TAILQ_FOREACH(sd, &cd->snaps_data, next) {
            nbd_snapshot_deprecate(storage, sd->snap);
        }
        copy_done(cd);
        return;
    }
    struct nbd_snapshot_data *sd;
    TAILQ_FOREACH(sd, &cd->snaps_data, next) {
        struct nbd_snapshot *snap = sd->snap;
        const guint n = sd->blocks->len;
        guint i = 0;
        while (i < n) {
            const auto &start = g_array_index(sd->blocks, struct nbd_snapshot_block_data, i);
            guint j = i + 1;
            while (j < n && g_array_index(sd->blocks, struct nbd_snapshot_block_data, j).blockno ==
                                start.blockno + (j - i)) {
                j++;
            }
            guint64 wlen = (guint64)(j - i) * bs;
            guint64 foff = start.phys_block * bs;
            guint8 *src = cd->read_buf + (start.blockno - cd->initial_block) * bs;
            storage->cur_snap_space += wlen;
            snap->occupied += wlen;
            debug_print("write %L bytes at %L offset", (gint64)wlen, (gint64)foff);
            debug_print(j < n ? "READ_CB1 snapshot %s - snap_limit=%uL cur_snap_space=%uL "
                                "occupied= %uL len=%uL write_len=%uL"
                              : "READ_CB2 snapshot %s - snap_limit=%uL cur_snap_space=%uL "
                                "occupied= %uL len=%uL write_len=%uL",
                        snap->name, storage->snap_limit, storage->cur_snap_space, snap->occupied,
                        len, wlen);
            auto *wd = g_new(struct nbd_snapshot_chain_write_data, 1);
            wd->chain = cd;
            wd->snap = snap;
            cd->requests++;
            if (kelvor_aio_write(snap->fd, src, wlen, foff, storage->aio, nbd_snapshot_write_cb,
                                 wd) == KELVOR_AIO_REFUSED) {
                msg_err("copy into snapshot %s cannot be submitted, deprecate it: %s", snap->name,
                        strerror(errno));
                cd->requests--;
                g_free(wd);
                nbd_snapshot_deprecate(storage, snap);
            }
            i = j;
        }
    }
    copy_done(cd);
}

void nbd_snapshot_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                           gboolean flags)
{
    auto *wd = static_cast<struct nbd_snapshot_chain_write_data *>(ud);
    struct nbd_snapshot_chain_data *cd = wd->chain;
    cd->storage->snap_writes++;   // the next flush syncs the snapshots' files
    if (res < 0 && !wd->snap->corrupted) {
        msg_err("write failed, deprecate snapshot %s: %d", wd->snap->name, res);
        nbd_snapshot_deprecate(cd->storage, wd->snap);
    }
    g_free(wd);
    copy_done(cd);
}

/* Snapshot reads and writes */

namespace {

gboolean snapshot_request_refused(struct nbd_storage *storage, guint64 blocknum, guint64 len,
                                  guint64 offset)
{
    if (len == 0 || !nbd_request_inside_disk(storage, blocknum, len, offset)) {
        msg_err("snapshot request of %uL bytes at block %uL offset %uL is outside the disk", len,
                blocknum, offset);
        return TRUE;
    }
    if (storage->wanna_die) {
        msg_err("snapshot request at block %uL refused: storage is closing", blocknum);
        return TRUE;
    }
    return FALSE;
}

// A snapshot request holds a reference on its snapshot until it has been answered.
struct nbd_callback_data *snap_request_new(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                           guint8 *data, guint64 len, guint64 offset,
                                           gpointer user_data)
{
    auto *req = nbd_storage_request_new(storage, data, len, offset, user_data);
    req->snap = snap;
    nbd_snapshot_ref(snap);
    return req;
}

struct nbd_chain_callback_data *snap_chain_new(struct nbd_callback_data *req, gint type,
                                               guint64 block, guint8 *data, guint64 offset,
                                               guint64 len)
{
    auto *chain = nbd_chain_record_new();
    chain->common = req;
    chain->type = type;
    chain->phys_blocknum = block;
    chain->logic_blocknum = block;
    chain->data = data;
    chain->chain_length = 1;
    chain->offset = offset;
    chain->wr_len = len;
    return chain;
}

// Answers a finished request (unless the storage is closing) and drops its reference; a close
// asked for inside the callback waits until this has returned.
void finish_snap_request(struct nbd_storage *storage, struct nbd_callback_data *req, gint res,
                         gboolean flags)
{
    storage->req_inflight++;
    if (!storage->wanna_die) {
        if (req->rd_cb != nullptr) {
            debug_print("chain data was read");
            req->rd_cb(storage, res, req->data, req->user_data, flags);
        } else if (req->wr_cb != nullptr) {
            debug_print("all data written for chain");
            req->wr_cb(storage, res, req->user_data, flags);
        }
    }
    struct nbd_snapshot *snap = req->snap;
    nbd_request_record_free(req);
    nbd_snapshot_unref(storage, snap);
    storage->req_inflight--;
}

void count_main_reads(struct nbd_snapshot *snap, struct nbd_chain_callback_data *chain, gint delta,
                      gboolean *emptied)
{
    for (guint64 b = chain->logic_blocknum; b < chain->logic_blocknum + chain->chain_length; b++) {
        guint n = GPOINTER_TO_UINT(g_hash_table_lookup(snap->main_reads, block_key(b)));
        n = (guint)((gint)n + delta);
        if (n == 0) {
            g_hash_table_remove(snap->main_reads, block_key(b));
            *emptied = TRUE;
        } else {
            g_hash_table_insert(snap->main_reads, block_key(b), GUINT_TO_POINTER(n));
        }
    }
}

void nbd_finalize_snapshot_read_chain(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                      struct nbd_chain_callback_data *chain)
{
    guint64 off = chain->phys_blocknum * storage->blocksize + chain->offset;
    gint fd;
    if (chain->type == SNAP_READ_SNAP) {
        debug_print("read %L bytes from block %L from snap at offset %L, pointer: %p",
                    (gint64)chain->wr_len, (gint64)chain->phys_blocknum, (gint64)off, chain);
        fd = snap->fd;
    } else {
        debug_print("read %L bytes from block %L from storage at offset %L, pointer: %p",
                    (gint64)chain->wr_len, (gint64)chain->phys_blocknum, (gint64)off, chain);
        fd = storage->data_fd;
    }
    if (kelvor_aio_read(fd, chain->data, chain->wr_len, off, storage->aio,
                        nbd_aio_read_snapshot_cb, chain) == KELVOR_AIO_REFUSED) {
        gint e = errno != 0 ? errno : EIO;
        nbd_aio_read_snapshot_cb(fd, -e, AIO_LEN_FAILED, chain->data, chain, FALSE);
    }
}

void nbd_snap_finalize_write_chain(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                   struct nbd_chain_callback_data *chain, guint64 *mem_used)
{
    const gboolean insert = chain->type == NBD_INSERT_INDEX;
    debug_print("snapshot local write %L bytes at offset of %L for chain of %d blocks starting at "
                "%L block, %s need to cow first", (gint64)chain->wr_len,
                (gint64)(chain->phys_blocknum * storage->blocksize + chain->offset),
                (gint)chain->chain_length, (gint64)chain->phys_blocknum, insert ? "do" : "don't");
    if (insert) {
        chain->type = NBD_SNAPSHOT_LOCAL;
        if (nbd_snapshot_handle_chain(storage, chain, mem_used)) {
            return;
        }
        // Nothing to copy or wait for: the blocks reached the snapshot meanwhile, or it is
        // corrupted and gets no copies any more.
    }
    submit_chain_write(storage, snap->fd, chain, nbd_snap_aio_write_cb);
}

} // namespace

gboolean nbd_read_storage_block_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                         guint64 blocknum, guint8 *data, guint64 len,
                                         guint64 offset, nbd_read_cb cb, gpointer user_data)
{
    if (snapshot_request_refused(storage, blocknum, len, offset)) {
        return FALSE;
    }
    const guint64 bs = storage->blocksize;
    struct nbd_callback_data *req = snap_request_new(storage, snap, data, len, offset, user_data);
    req->rd_cb = cb;
    debug_print("going to read %L bytes from %L blocks from %L blocknum at offset %L", (gint64)len,
                (gint64)req->block_count, (gint64)blocknum, (gint64)offset);

    std::vector<struct nbd_chain_callback_data *> chains;
    struct nbd_chain_callback_data *cur = nullptr;
    guint8 *pos = data;
    guint64 remain = len;
    guint64 in_block = offset;
    for (guint64 b = blocknum; remain > 0; b++) {
        const guint64 take = MIN(remain, bs - in_block);
        const gboolean in_main = nbd_storage_block_is_set(storage, b);
        const gboolean in_snap = nbd_snapshot_block_is_set(snap, b);
        gint state;
        if (in_snap) {
            if (in_main) {
                debug_print("got index in snapshot for block: %L, main idx: %L, snap idx: %L",
                            (gint64)b, (gint64)b, (gint64)b);
            } else {
                debug_print("got local index in snapshot for block: %L,snap idx: %L", (gint64)b,
                            (gint64)b);
            }
            state = SNAP_READ_SNAP;
        } else if (in_main) {
            debug_print("got index out of snapshot for block: %L", (gint64)b);
            state = SNAP_READ_NORMAL;
        } else {
            state = SNAP_READ_NOTFOUND;
        }

        if (state == SNAP_READ_NOTFOUND) {
            debug_print("fill %L bytes with zeroes in block %L", (gint64)take, (gint64)b);
            memset(pos, 0, take);
            req->block_count--;
            cur = nullptr;
        } else if (cur != nullptr && cur->type == state) {
            cur->chain_length++;
            cur->wr_len += take;
        } else {
            cur = snap_chain_new(req, state, b, pos, in_block, take);
            chains.push_back(cur);
        }
        pos += take;
        remain -= take;
        in_block = 0;
    }
    if (chains.empty()) {
        finish_snap_request(storage, req, (gint)bs, FALSE);
        return TRUE;
    }
    // Counted before the first submission: a completion may come before it returns.
    storage->req_inflight += (guint32)chains.size();
    gboolean unused = FALSE;
    for (auto *chain : chains) {
        if (chain->type == SNAP_READ_NORMAL) {
            count_main_reads(snap, chain, 1, &unused);
        }
    }
    for (auto *chain : chains) {
        nbd_finalize_snapshot_read_chain(storage, snap, chain);
    }
    return TRUE;
}

void nbd_aio_read_snapshot_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                              gboolean flags)
{
    auto *chain = static_cast<struct nbd_chain_callback_data *>(ud);
    struct nbd_callback_data *req = chain->common;
    struct nbd_storage *storage = req->storage;

    storage->req_inflight--;
    gboolean unblocked = FALSE;
    if (chain->type == SNAP_READ_NORMAL) {
        count_main_reads(req->snap, chain, -1, &unblocked);
    }
    if (res < 0 && chain->type == SNAP_READ_SNAP) {
        // The snapshot's own copy cannot be read: it is not served any more, while the main
        // disk is sound.
        msg_err("read of snapshot %s failed, marking it corrupted: %s", req->snap->name,
                strerror(-res));
        req->snap_failed = TRUE;
        nbd_snapshot_deprecate(storage, req->snap);
    } else if (res < 0) {
        msg_err("read failed: %s", strerror(-res));
        req->err = -res;
    }
    req->block_count -= chain->chain_length;
    nbd_chain_record_free(chain);
    if (req->block_count == 0) {
        // A failure of the main data file is reported as such, whatever else failed.
        gint result = req->err != 0     ? -req->err
                      : req->snap_failed ? NBD_SNAPSHOT_FAULT
                                         : (gint)MIN(len, (guint64)G_MAXINT);
        finish_snap_request(storage, req, result, flags);
    }
    if (nbd_storage_finish_close_if_idle(storage)) {
        return;
    }
    if (unblocked) {
        release_waiting_chains(storage);
    }
}

gboolean nbd_write_storage_block_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                          guint64 blocknum, guint8 *data, guint64 len,
                                          guint64 offset, nbd_write_cb cb, gpointer user_data,
                                          guint64 *mem_used)
{
    g_return_val_if_fail(len >= SECTOR_SIZE && len % SECTOR_SIZE == 0, FALSE);
    if (snapshot_request_refused(storage, blocknum, len, offset)) {
        return FALSE;
    }
    if (snap->corrupted) {
        msg_err("cannot write to snapshot %s as it is deprecated", snap->name);
        return FALSE;
    }
    if (storage->snap_limit != 0 && storage->cur_snap_space >= storage->snap_limit) {
        if (storage->snap_mesg_count <= 1) {
            msg_err("cannot write to snapshot %s as max snapshot size limit %uL has been reached! "
                    "cur_snap_space= %uL", snap->name, storage->snap_limit,
                    storage->cur_snap_space);
            storage->snap_mesg_count++;
        }
        struct nbd_snapshot *s;
        TAILQ_FOREACH(s, &storage->snapshots, next) {
            nbd_snapshot_deprecate(storage, s);
        }
        return FALSE;
    }
    const guint64 bs = storage->blocksize;
    struct nbd_callback_data *req = snap_request_new(storage, snap, data, len, offset, user_data);
    req->wr_cb = cb;

    std::vector<struct nbd_chain_callback_data *> chains;
    struct nbd_chain_callback_data *cur = nullptr;
    guint8 *pos = data;
    guint64 remain = len;
    guint64 in_block = offset;
    for (guint64 b = blocknum; remain > 0; b++) {
        const guint64 take = MIN(remain, bs - in_block);
        const gint type = nbd_snapshot_block_is_set(snap, b) ? NBD_OVERWRITE_INDEX : NBD_INSERT_INDEX;
        if (cur != nullptr && cur->type == type) {
            cur->chain_length++;
            cur->wr_len += take;
        } else {
            cur = snap_chain_new(req, type, b, pos, in_block, take);
            chains.push_back(cur);
        }
        pos += take;
        remain -= take;
        in_block = 0;
    }
    storage->req_inflight += (guint32)chains.size();
    for (auto *chain : chains) {
        nbd_snap_finalize_write_chain(storage, snap, chain, mem_used);
    }
    return TRUE;
}

void nbd_snap_aio_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                           gboolean flags)
{
    auto *chain = static_cast<struct nbd_chain_callback_data *>(ud);
    struct nbd_callback_data *req = chain->common;
    struct nbd_storage *storage = req->storage;

    storage->req_inflight--;
    storage->snap_writes++;   // the next flush syncs the snapshots' files
    debug_print("got write reply with pointer %p", chain);
    // Every chain of a snapshot write goes into the snapshot's own data file.
    if (res < 0) {
        msg_err("write into snapshot %s failed, marking it corrupted: %s", req->snap->name,
                strerror(-res));
        req->snap_failed = TRUE;
        nbd_snapshot_deprecate(storage, req->snap);
    }
    req->block_count -= chain->chain_length;
    nbd_release_chain_refs(storage, chain);
    nbd_chain_record_free(chain);
    if (req->block_count == 0) {
        // A snapshot corrupted meanwhile (by this write, or a copy into it that failed) is
        // never served again: the write is not acknowledged.
        finish_snap_request(storage, req,
                            req->snap_failed || req->snap->corrupted ? NBD_SNAPSHOT_FAULT : 1,
                            flags);
    }
    nbd_storage_finish_close_if_idle(storage);
}
