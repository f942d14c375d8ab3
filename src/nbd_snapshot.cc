// Snapshots: their files, the catalogue and their lifecycle. Copy-on-write and the reads and
// writes of a snapshot's own view are in nbd_snapshot_io.cc.
#include "nbd_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "logger.h"
#include "printf.h"
#include "util.h"

namespace {

constexpr gsize CATALOGUE_HEADER = sizeof(nbd_snapshot_saved_data);

// Formats a file name of at most size bytes with the own printf engine; FALSE when it does
// not fit (a cut name would be another file).
gboolean vformat_path(gchar *buf, gsize size, const gchar *fmt, va_list ap)
{
    gchar *end = kelvor_vsnprintf(buf, (glong)size - 1, fmt, ap);
    *end = '\0';
    return (gsize)(end - buf) < size - 1;
}

gboolean format_path(gchar *buf, gsize size, const gchar *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const gboolean fits = vformat_path(buf, size, fmt, ap);
    va_end(ap);
    return fits;
}

// The same into a buffer of NBD_PATH_MAX bytes.
gboolean build_path(gchar *buf, const gchar *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const gboolean fits = vformat_path(buf, NBD_PATH_MAX, fmt, ap);
    va_end(ap);
    return fits;
}

gboolean fsync_dir(const gchar *dir)
{
    fd_guard fd(open(dir, O_RDONLY | O_DIRECTORY));
    return fd.fd != -1 && fsync(fd.fd) == 0;
}

/* Catalogue records */

gchar catalogue_name_buf[NBD_SNAPSHOT_NAME_MAX + 1];

gboolean catalogue_path(struct nbd_storage *storage, gchar *buf)
{
    return nbd_snapshot_catalogue_path(storage->index_path, buf, NBD_PATH_MAX);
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
    fd_guard fd(open(fname, O_RDWR | O_CREAT, 0600));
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

    if (!nbd_snapshot_map_path(snap->path, fname, sizeof(fname))) {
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
    if (nbd_snapshot_marker_name(name, marker, sizeof(marker))) {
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
    if (!storage->wanna_die) {
        for (GList *l = chain->snapshots_locked; l != nullptr; l = l->next) {
            if (l->data != closing) {
                nbd_snapshot_unref(storage, static_cast<struct nbd_snapshot *>(l->data));
            }
        }
    }
    g_list_free(chain->snapshots_locked);
    if (nbd_request_chain_done(chain, 0, FALSE)) {
        debug_print("remove queued chain");
        // The closing snapshot's references go with it; a hard close drops every one.
        if (req->snap == closing || storage->wanna_die) {
            req->snap = nullptr;
        }
        nbd_request_finish(req, -EINVAL, FALSE);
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

gboolean nbd_snapshot_dir_path(const gchar *storage_path, const gchar *name, gchar *buf,
                               gsize size)
{
    return format_path(buf, size, "%s/snap-%s", storage_path, name);
}

gboolean nbd_snapshot_data_path(const gchar *snap_dir, gchar *buf, gsize size)
{
    return format_path(buf, size, "%s/storage", snap_dir);
}

gboolean nbd_snapshot_map_path(const gchar *snap_dir, gchar *buf, gsize size)
{
    return format_path(buf, size, "%s/map", snap_dir);
}

gboolean nbd_snapshot_marker_name(const gchar *name, gchar *buf, gsize size)
{
    return format_path(buf, size, "snapshot_%s_deprecated", name);
}

gboolean nbd_snapshot_marker_path(const gchar *storage_path, const gchar *name, gchar *buf,
                                  gsize size)
{
    gchar file[NBD_PATH_MAX];
    return nbd_snapshot_marker_name(name, file, sizeof(file)) &&
           format_path(buf, size, "%s/%s", storage_path, file);
}

gboolean nbd_snapshot_catalogue_path(const gchar *index_path, gchar *buf, gsize size)
{
    return format_path(buf, size, "%s/snapshots", index_path);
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
    if (!nbd_snapshot_dir_path(storage->path, name, path, sizeof(path)) ||
        !nbd_snapshot_data_path(path, fname, sizeof(fname))) {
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
    snap->fd = open(fname, oflags, 0600);
    if (snap->fd == -1) {
        msg_err("cannot create or open snapshot %s: %s", name, strerror(errno));
        return fail();
    }
    if (!need_overwrite) {
        nbd_note_readable_data(snap->fd, fname, "the snapshot");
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
    if (nbd_snapshot_marker_path(storage->path, name, marker, sizeof(marker)) &&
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
    fd_guard fd(open(fname, O_RDWR | O_CREAT | O_APPEND, 0600));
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
        !build_path(tmpname, "%s-%L.tmp", fname, (gint64)(g_get_real_time() / G_USEC_PER_SEC))) {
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
        !nbd_snapshot_marker_path(storage->path, name, marker, sizeof(marker))) {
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
