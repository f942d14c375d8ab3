// Named snapshots of the virtual disk: their files and catalogue, copy-on-write of the main
// disk's old contents into them, and the reads and writes of a snapshot's own view.
//
// Everything here runs on the worker's event-loop thread. A snapshot is referenced by its
// users (`ref`): the worker's listener and connections, every request that reads or writes
// it, and every write chain that copies into it or waits for a copy; the reference that
// brings `ref` below 1 closes it (removing it from disk when `need_remove` is set). So a
// snapshot never goes away under a copy, a read or a waiting write.
#ifndef KELVOR_NBD_SNAPSHOT_H
#define KELVOR_NBD_SNAPSHOT_H

#include <glib.h>
#include <sys/queue.h>

#include "nbd_storage.h"

// A name is stored NUL-terminated in the catalogue's 128-byte field.
constexpr gsize NBD_SNAPSHOT_NAME_MAX = 127;
// Catalogue records carry between these many bytes of data.
constexpr guint32 NBD_SNAPSHOT_DATA_MIN = 2;
constexpr guint32 NBD_SNAPSHOT_DATA_MAX = 1048576;

struct nbd_snapshot {
    gint fd;
    gchar *path;                      // its directory (nbd_snapshot_dir_path)
    gchar *name;
    gint map_fd;
    guint8 *map_mem;                  // bit set: the snapshot holds its own copy of the block
    gboolean map_writeback;           // a flush only writes the bitmap's pages back (storage)
    guint64 occupied;                 // bytes held, counted into the storage's cur_snap_space
    GHashTable *cow_blocks;           // blocks whose copy into this snapshot is in flight
    GQueue *write_requests_locked;    // write chains waiting for copies or reads to finish
    gboolean corrupted;
    gint ref;
    gboolean need_remove;
    TAILQ_ENTRY(nbd_snapshot) next;
    // Blocks of this snapshot's view being read from the main data file right now, with the
    // number of such reads: a main write of such a block waits until they are done.
    GHashTable *main_reads;
};

// Read states of a snapshot read's blocks; a read chain's `type` holds the state of its run.
enum nbd_snap_read_state {
    SNAP_READ_NEW_CHAIN = 0,
    SNAP_READ_SNAP = 1,       // from the snapshot's data file
    SNAP_READ_NORMAL = 2,     // from the main data file
    SNAP_READ_DEDUP = 3,
    SNAP_READ_NOTFOUND = 4,   // neither holds it: zeros
};

// One block that a chain copies into one snapshot.
struct nbd_snapshot_block_data {
    guint64 blockno;
    guint64 phys_block;   // its place in the snapshot's data file
};

// The blocks one chain copies into one snapshot, in block order.
struct nbd_snapshot_data {
    struct nbd_snapshot *snap;
    GArray *blocks;   // of nbd_snapshot_block_data
    TAILQ_ENTRY(nbd_snapshot_data) next;
};
TAILQ_HEAD(snapdq, nbd_snapshot_data);

// The copies one handed-over chain makes: one read of its blocks' old contents, then one
// write per run of consecutive blocks into each snapshot that lacks them.
struct nbd_snapshot_chain_data {
    struct nbd_chain_callback_data *chain;
    struct nbd_storage *storage;
    guint8 *read_buf;         // NBD_DATA_BUF_ALIGN aligned
    guint64 read_buf_len;
    guint64 initial_block;
    struct nbd_memory_account *mem_used;  // the caller's account; holds read_buf_len meanwhile
    guint requests;           // copy writes in flight, plus one while they are being issued
    gboolean read_failed;
    struct snapdq snaps_data;
};

// User data of one copy write.
struct nbd_snapshot_chain_write_data {
    struct nbd_snapshot_chain_data *chain;
    struct nbd_snapshot *snap;
};

// One catalogue record's header; its data follows it in the file.
struct __attribute__((packed)) nbd_snapshot_saved_data {
    gchar name[NBD_SNAPSHOT_NAME_MAX + 1];
    guint32 datalen;      // little-endian
    guint8 corrupted;
    guint8 padding[6];
};
static_assert(sizeof(nbd_snapshot_saved_data) == 139);
static_assert(offsetof(nbd_snapshot_saved_data, name) == 0);
static_assert(offsetof(nbd_snapshot_saved_data, datalen) == 128);
static_assert(offsetof(nbd_snapshot_saved_data, corrupted) == 132);
static_assert(offsetof(nbd_snapshot_saved_data, padding) == 133);

// Paths

// The paths of a snapshot's files, named in this one place; each is FALSE when it does not fit
// in size bytes (a cut name would be another file). Its directory "snap-<name>" in the storage
// directory, beside the store's data file; in that directory its data file "storage" and its
// bitmap "map"; its corruption marker "snapshot_<name>_deprecated" in the storage directory
// (the file name alone, or its path); the catalogue of every snapshot, "snapshots" in the
// index directory.
gboolean nbd_snapshot_dir_path(const gchar *storage_path, const gchar *name, gchar *buf,
                               gsize size);
gboolean nbd_snapshot_data_path(const gchar *snap_dir, gchar *buf, gsize size);
gboolean nbd_snapshot_map_path(const gchar *snap_dir, gchar *buf, gsize size);
gboolean nbd_snapshot_marker_name(const gchar *name, gchar *buf, gsize size);
gboolean nbd_snapshot_marker_path(const gchar *storage_path, const gchar *name, gchar *buf,
                                  gsize size);
gboolean nbd_snapshot_catalogue_path(const gchar *index_path, gchar *buf, gsize size);

// Lifecycle

// One path component that fits the catalogue: not empty, at most 127 bytes, no '/', not "."
// or "..". Every function that takes a name refuses any other.
gboolean nbd_snapshot_name_valid(const gchar *name);

// Makes a new, empty snapshot and opens it. A directory of that name that already exists is
// refused and left as it is; a failure after the directory was made removes what was made.
// Its files are made mode 0600, as the store's: they hold the disk's contents.
// *target (when given) gets the snapshot with ref 0: the caller takes its references.
gboolean nbd_storage_make_snapshot(struct nbd_storage *storage, const gchar *name,
                                   struct nbd_snapshot **target, gint flags);
// Opens an existing snapshot; a failure leaves its files as they are. A data file that others
// may read is warned of (nbd_note_readable_data), its mode kept.
gboolean nbd_storage_open_snapshot(struct nbd_storage *storage, const gchar *name,
                                   struct nbd_snapshot **target, gint flags);
gboolean nbd_storage_open_snapshot_common(struct nbd_storage *storage, const gchar *name,
                                          struct nbd_snapshot **target, gboolean need_overwrite,
                                          gint flags);
// Closes at once whatever `ref` says; with remove_from_disk also removes the snapshot's
// files (into the trash) and its catalogue records.
void nbd_close_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                        gboolean remove_from_disk);
void nbd_snapshot_ref(struct nbd_snapshot *snap);
// Drops one reference; the last one closes the snapshot (see need_remove).
void nbd_snapshot_unref(struct nbd_storage *storage, struct nbd_snapshot *snap);
// Drops the references a chain holds on the snapshots it copied into or waited on.
void nbd_release_chain_refs(struct nbd_storage *storage, struct nbd_chain_callback_data *chain);
struct nbd_snapshot *nbd_storage_find_snapshot(struct nbd_storage *storage, const gchar *name);

// Moves <filepath>/<filename> into <deletedbasedir>/deleted, or unlinks it when there is no
// such directory or the move fails.
void kelvor_remove_unlink_file(const gchar *filepath, const gchar *filename,
                               const gchar *deletedbasedir);

// Catalogue

// Appends a record for snap with size bytes of data (NBD_SNAPSHOT_DATA_MIN to _MAX), durable
// when it returns TRUE; on failure the catalogue is left as it was.
gboolean nbd_save_snapshot_data(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                gconstpointer data, gsize size);
// Reads the next valid record; *fd is -1 for the first call. *name points into a buffer the
// next call overwrites; *data is the caller's to g_free. Records with an invalid name or
// length are skipped; one that reaches past the end of the file ends the walk. FALSE ends
// the iteration and closes the catalogue (*fd is -1 again).
gboolean nbd_get_next_snapshot_data(struct nbd_storage *storage, gint *fd, gchar **name,
                                    guint32 *datalen, gpointer *data, gboolean *corrupted);
// Rewrites the catalogue without the records of snap's name (new file, fsync, rename).
gboolean nbd_remove_snapshot_data(struct nbd_storage *storage, struct nbd_snapshot *snap);
gboolean nbd_remove_snapshot_data_by_name(struct nbd_storage *storage, const gchar *name);
// Flags the catalogue record and creates the marker file; the caller has set corrupted.
void nbd_snapshot_mark_corrupted(struct nbd_storage *storage, struct nbd_snapshot *snap);
// The same for a catalogued snapshot that could not be opened.
void nbd_snapshot_mark_corrupted_by_name(struct nbd_storage *storage, const gchar *name);
// Sets corrupted and marks the snapshot so, unless it is already: it gets no more copies
// and refuses writes, also after a restart.
void nbd_snapshot_deprecate(struct nbd_storage *storage, struct nbd_snapshot *snap);

// Copy-on-write

// Called for a write chain while snapshots are open. TRUE: the engine holds the chain; it
// copies the old contents of the chain's blocks into every snapshot that lacks them and
// writes the chain itself once nothing it depends on is in flight any more (its own copies,
// copies of its blocks made by other chains, reads of its blocks for snapshots), completing
// it through the chain's usual completion. FALSE: nothing to wait for; the caller writes it.
// Submissions may complete before this returns: the caller must not touch the chain after
// TRUE.
gboolean nbd_snapshot_handle_chain(struct nbd_storage *storage,
                                   struct nbd_chain_callback_data *chain,
                                   struct nbd_memory_account *mem_used);
void nbd_snapshot_finalize_chain(struct nbd_snapshot_chain_data *chain_data);
void nbd_snapshot_read_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                          gboolean flags);
void nbd_snapshot_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                           gboolean flags);

// Snapshot reads and writes

// The result a snapshot request gets when the snapshot's own files failed it and the main
// data file did not: the snapshot is marked corrupted by then, and nothing is wrong with the
// main disk. Outside the range of errno values.
constexpr gint NBD_SNAPSHOT_FAULT = -4096;

// The snapshot's view: its own copy, else the main data file, else zeros. Submits its own
// reads. TRUE: exactly one callback follows (possibly before this returns); FALSE: refused,
// none follows. A failed read of the main data file is reported as its negative errno; one
// of the snapshot's data file alone as NBD_SNAPSHOT_FAULT.
gboolean nbd_read_storage_block_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                         guint64 blocknum, guint8 *data, guint64 len,
                                         guint64 offset, nbd_read_cb cb, gpointer user_data);
// Writes into the snapshot's data file, first copying a block it lacks from the main disk.
// TRUE: exactly one callback follows (possibly before this returns), NBD_SNAPSHOT_FAULT when
// the snapshot was marked corrupted meanwhile (a write or copy into it failed): the write then
// belongs to an image that is never served again. FALSE: refused, none follows; when snap->corrupted is then set, the snapshot cannot take the write (it was
// corrupted already, or the space limit is reached and copy-on-write corrupted every
// snapshot) and the write must never be acknowledged.
gboolean nbd_write_storage_block_snapshot(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                          guint64 blocknum, guint8 *data, guint64 len,
                                          guint64 offset, nbd_write_cb cb, gpointer user_data,
                                          struct nbd_memory_account *mem_used);
void nbd_aio_read_snapshot_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                              gboolean flags);
void nbd_snap_aio_write_cb(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                           gboolean flags);

static inline gboolean nbd_snapshot_block_is_set(const struct nbd_snapshot *snap, guint64 block)
{
    return (snap->map_mem[block / 8] >> (block % 8)) & 1;
}

#endif
