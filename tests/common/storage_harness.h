// Drives an nbd_storage from a test: opens it under a directory, issues reads and writes
// through the AIO layer on a private event loop and waits for their callbacks.
#ifndef KELVOR_TESTS_STORAGE_HARNESS_H
#define KELVOR_TESTS_STORAGE_HARNESS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "nbd_storage.h"
#include "poll_until.h"

namespace storage_harness {

// Runs storage requests one at a time on an event loop and hands back what their callbacks
// reported. A test builds a store on a directory and an event base, opens it, then submits through
// write or read. The callbacks write_done and read_done fill the caller's result while the loop
// runs, so nothing arrives unless somebody pumps the base; run_sync does both steps. The remaining
// helpers look at files, descriptors and bitmaps without going through the storage.
struct result {
    int calls = 0;
    gint res = 0;
    guint64 seq_at_callback = 0;
};

inline void write_done(struct nbd_storage *s, gint res, gpointer ud, gboolean)
{
    auto *r = static_cast<result *>(ud);
    r->calls++;
    r->res = res;
    // Keeps the sequence number as it stood when the write was reported, before later writes can
    // move it. Reads leave this field at 0.
    r->seq_at_callback = *s->seq_no;
}

inline void read_done(struct nbd_storage *, gint res, guint8 *, gpointer ud, gboolean)
{
    auto *r = static_cast<result *>(ud);
    r->calls++;
    r->res = res;
}

// 512-byte aligned buffer for O_DIRECT.
struct abuf {
    guint8 *p = nullptr;
    gsize len = 0;
    explicit abuf(gsize n, guint8 fill = 0) : len(n)
    {
        // An alignment of 4096 also satisfies the 512 bytes promised above. On failure p is reset
        // to null so that the destructor's free() has nothing to do, while len still holds n.
        if (posix_memalign(reinterpret_cast<void **>(&p), 4096, n) != 0) {
            p = nullptr;
        } else {
            memset(p, fill, n);
        }
    }
    ~abuf() { free(p); }
    abuf(const abuf &) = delete;
    abuf &operator=(const abuf &) = delete;
};

// Returns nothing on a timeout, so the caller has to check its condition again afterwards.
inline void pump_until(struct event_base *base, const std::function<bool()> &done,
                       int ms = WORK_DEADLINE_MS)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done() && std::chrono::steady_clock::now() < end) {
        struct timeval tv = {0, 10000};
        // The exit timer ends each pass after about 10 ms, even when no event comes. Without it
        // the loop could block past the deadline, which is tested only between passes.
        event_base_loopexit(base, &tv);
        event_base_loop(base, 0);
    }
}

// An empty result can mean a missing file, a short read or a file of zero length; file_size tells
// the first from the last.
inline std::vector<guint8> file_bytes(const std::string &path)
{
    std::vector<guint8> out;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return out;
    }
    struct stat st;
    fstat(fd, &st);
    out.resize(st.st_size);
    if (pread(fd, out.data(), out.size(), 0) != (ssize_t)out.size()) {
        out.clear();
    }
    close(fd);
    return out;
}

inline long long file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (long long)st.st_size : -1;
}

// Owns the open storage and the last error, but only borrows base, which must outlive it because
// the destructor may still close the storage.
struct store {
    std::string root;
    struct event_base *base;
    struct nbd_storage *s = nullptr;
    GError *err = nullptr;

    store(const std::string &dir, struct event_base *b) : root(dir), base(b) {}
    ~store()
    {
        close();
        g_clear_error(&err);
    }
    std::string data_dir() const { return root + "/data"; }
    std::string index_dir() const { return root + "/index"; }
    // The store's files, as the storage names them.
    static std::string path_of(void (*name)(const gchar *, gchar *, gsize), const std::string &dir)
    {
        gchar buf[NBD_PATH_MAX];
        name(dir.c_str(), buf, sizeof(buf));
        return buf;
    }
    std::string data_file() const { return path_of(nbd_store_data_path, data_dir()); }
    std::string map_file() const { return path_of(nbd_store_map_path, index_dir()); }
    std::string seq_file() const { return path_of(nbd_store_seq_path, index_dir()); }

    // flags: those of the data file's open (a file system without O_DIRECT takes 0).
    bool open(guint64 size, guint64 bs, const std::string &path = "", gint flags = O_DIRECT)
    {
        // GLib expects an empty error before a call that may set one, so the message of an earlier
        // failed open is dropped first. Call close() before opening again, since s is overwritten
        // below.
        g_clear_error(&err);
        std::string p = path.empty() ? data_dir() : path;
        s = nbd_init_storage(p.c_str(), index_dir().c_str(), (root + "/dedup").c_str(), size, bs,
                             65536, 0, flags, nullptr, base, &err);
        return s != nullptr;
    }
    void close()
    {
        // The check makes a repeated close harmless, such as an explicit one followed by the
        // destructor's.
        if (s != nullptr) {
            nbd_close_storage(s, nullptr);
            s = nullptr;
        }
    }
    std::string error() const { return err ? err->message : ""; }

    // One write or read submitted through the AIO layer, as the worker does.
    bool write(guint64 blk, guint64 off, guint8 *data, guint64 len, result *r)
    {
        // The storage call gets v to fill with I/O entries, and they are submitted only if it
        // accepted the request. The callback stores into r later, so r must stay valid until then.
        GArray *v = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
        nbd_memory_account mem{};
        bool ok = nbd_write_storage_block(s, blk, data, len, off, write_done, r, v, &mem);
        if (ok) {
            kelvor_aio_process_vector(s->data_fd, v, s->aio);
        }
        g_array_free(v, TRUE);
        return ok;
    }
    bool read(guint64 blk, guint64 off, guint8 *data, guint64 len, result *r)
    {
        GArray *v = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
        bool ok = nbd_read_storage_block(s, blk, data, len, off, read_done, r, v);
        if (ok) {
            kelvor_aio_process_vector(s->data_fd, v, s->aio);
        }
        g_array_free(v, TRUE);
        return ok;
    }
    // Submits and waits for the callback: its result, -1000 when refused, -2000 minus the
    // number of callbacks when not exactly one came (-2000: none within the deadline).
    gint run_sync(bool (store::*submit)(guint64, guint64, guint8 *, guint64, result *),
                  guint64 blk, guint64 off, guint8 *data, guint64 len)
    {
        result r;
        if (!(this->*submit)(blk, off, data, len, &r)) {
            return -1000;
        }
        pump_until(base, [&] { return r.calls > 0; });
        // Two callbacks in the same pass give -2000 - 2 = -2002, so a doubled completion isn't
        // mistaken for success.
        return r.calls == 1 ? r.res : -2000 - r.calls;
    }
    gint write_sync(guint64 blk, guint64 off, guint8 *data, guint64 len)
    {
        return run_sync(&store::write, blk, off, data, len);
    }
    gint read_sync(guint64 blk, guint64 off, guint8 *data, guint64 len)
    {
        return run_sync(&store::read, blk, off, data, len);
    }
};

// The file a descriptor of this process is open on.
inline std::string fd_target(gint fd)
{
    gchar link[64];
    g_snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    gchar *target = g_file_read_link(link, nullptr);
    std::string out = target != nullptr ? target : "";
    g_free(target);
    return out;
}

// Descriptors and kernel AIO rings of this process (a ring shows as an "[aio]" mapping).
inline std::pair<int, int> process_resources()
{
    int fds = -1; // the listing's own descriptor
    if (GDir *d = g_dir_open("/proc/self/fd", 0, nullptr)) {
        // GLib leaves out "." and "..", so descriptors 0, 1 and 2 plus the listing's own make four
        // names and a count of 3.
        while (g_dir_read_name(d) != nullptr) {
            fds++;
        }
        g_dir_close(d);
    }
    int rings = 0;
    gchar *maps = nullptr;
    if (g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr)) {
        for (const gchar *p = maps; (p = strstr(p, "[aio]")) != nullptr; p++) {
            rings++;
        }
        g_free(maps);
    }
    return {fds, rings};
}

inline bool bit(const std::vector<guint8> &map, guint64 b)
{
    // Bits count from the lowest of each byte: b = 10 is bit 2 of byte 1. A bit beyond the end of
    // the map reads as clear.
    return b / 8 < map.size() && ((map[b / 8] >> (b % 8)) & 1);
}

// Numbers come out in ascending order: the bytes 0x05, 0x80 give 0, 2 and 15.
inline std::vector<guint64> set_bits(const std::vector<guint8> &map)
{
    std::vector<guint64> out;
    for (guint64 b = 0; b < map.size() * 8; b++) {
        if (bit(map, b)) {
            out.push_back(b);
        }
    }
    return out;
}

} // namespace storage_harness

#endif
