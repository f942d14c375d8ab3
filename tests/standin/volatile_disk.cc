// A disk with a volatile write cache, for power-cut tests (this kernel lacks device-mapper's
// log-writes and flakey targets): a FUSE file system with one file "disk", to be put under a
// loop device (the loop driver turns the block layer's cache flushes into an fsync of its
// backing file), and a file "control".
//
//   volatile_disk IMAGE MOUNTPOINT   (stays in the foreground until unmounted)
//
// IMAGE, an existing file whose size is the disk's, holds what is durable. A write of "disk"
// goes into the cache, in memory; a read sees the cache over IMAGE; an fsync of "disk"
// writes the cache into IMAGE and empties it. Writing to "control":
//   "cut"          a power cut: the cache is lost, and the disk is gone (every later request
//                  fails with EIO); IMAGE keeps what was durable
//   "cut-partial"  the same, but first a seeded pseudo-random half of the cached pages
//                  reaches IMAGE, in no particular order, as a disk whose cache wrote some
//                  of its pages back on its own before the power went
// Reading "control" gives "fsyncs N\ncached N\ncut 0|1\n": the fsyncs of "disk" so far, the
// pages in the cache, whether the power was cut.
#include "disk_and_control.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t PAGE = 4096;

std::mutex lock;
int image = -1;
off_t disk_size = 0;
std::map<off_t, std::unique_ptr<char[]>> cache;   // page offset -> its bytes
unsigned long fsyncs = 0;
bool dead = false;

using disk_and_control::is_control;
using disk_and_control::is_disk;

std::string status()
{
    return "fsyncs " + std::to_string(fsyncs) + "\ncached " + std::to_string(cache.size()) +
           "\ncut " + (dead ? "1" : "0") + "\n";
}

// The page at off as the disk holds it now; lock held.
bool load_page(off_t off, char *out)
{
    auto it = cache.find(off);
    if (it != cache.end()) {
        memcpy(out, it->second.get(), PAGE);
        return true;
    }
    memset(out, 0, PAGE);
    return pread(image, out, PAGE, off) >= 0;
}

bool write_back(off_t off, const char *page)
{
    size_t n = (size_t)std::min<off_t>(PAGE, disk_size - off);
    return pwrite(image, page, n, off) == (ssize_t)n;
}

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    return disk_and_control::getattr(path, st, (off_t)disk_size, (off_t)PAGE);
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    if (is_control(path)) {
        std::string s = status();
        if (off >= (off_t)s.size()) {
            return 0;
        }
        size = std::min(size, s.size() - (size_t)off);
        memcpy(buf, s.data() + off, size);
        return (int)size;
    }
    if (!is_disk(path)) {
        return -ENOENT;
    }
    if (dead) {
        return -EIO;
    }
    if (off >= disk_size) {
        return 0;
    }
    size = std::min(size, (size_t)(disk_size - off));
    std::vector<char> page(PAGE);
    for (size_t done = 0; done < size;) {
        off_t at = off + (off_t)done;
        off_t base = at - at % (off_t)PAGE;
        size_t in = (size_t)(at - base);
        size_t n = std::min(size - done, PAGE - in);
        if (!load_page(base, page.data())) {
            return -EIO;
        }
        memcpy(buf + done, page.data() + in, n);
        done += n;
    }
    return (int)size;
}

void cut(bool partial)
{
    if (partial) {
        std::mt19937_64 rng(cache.size() * 2654435761u + fsyncs);
        for (const auto &[off, page] : cache) {
            if (rng() & 1) {
                write_back(off, page.get());
            }
        }
    }
    cache.clear();
    dead = true;
}

int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    if (is_control(path)) {
        std::string cmd(buf, size);
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' ')) {
            cmd.pop_back();
        }
        if (cmd == "cut" || cmd == "cut-partial") {
            cut(cmd == "cut-partial");
            return (int)size;
        }
        return -EINVAL;
    }
    if (!is_disk(path)) {
        return -ENOENT;
    }
    if (dead) {
        return -EIO;
    }
    if (off < 0 || off + (off_t)size > disk_size) {
        return -ENOSPC;
    }
    for (size_t done = 0; done < size;) {
        off_t at = off + (off_t)done;
        off_t base = at - at % (off_t)PAGE;
        size_t in = (size_t)(at - base);
        size_t n = std::min(size - done, PAGE - in);
        auto it = cache.find(base);
        if (it == cache.end()) {
            auto page = std::make_unique<char[]>(PAGE);
            if (n < PAGE && !load_page(base, page.get())) {
                return -EIO;
            }
            it = cache.emplace(base, std::move(page)).first;
        }
        memcpy(it->second.get() + in, buf + done, n);
        done += n;
    }
    return (int)size;
}

int fs_fsync(const char *path, int, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    if (!is_disk(path)) {
        return 0;
    }
    if (dead) {
        return -EIO;
    }
    fsyncs++;
    for (const auto &[off, page] : cache) {
        if (!write_back(off, page.get())) {
            return -EIO;
        }
    }
    cache.clear();
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s IMAGE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    image = open(argv[1], O_RDWR | O_CLOEXEC);
    if (image == -1) {
        fprintf(stderr, "%s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    disk_size = lseek(image, 0, SEEK_END);

    return disk_and_control::serve(argv[0], argv[2], fs_getattr, fs_read, fs_write, fs_fsync);
}
