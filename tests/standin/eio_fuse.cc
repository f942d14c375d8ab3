// A failing disk for tests, in place of device-mapper's error and flakey targets that this
// kernel lacks: a FUSE file system with one file "disk" held in memory, to be put under a
// loop device (or opened as a file of the store), and a file "control" that switches its
// failures. Writing to "control":
//   "ok"         every request succeeds
//   "eio-read"   reads of "disk" fail with EIO
//   "eio-write"  writes of "disk" fail with EIO
//   "eio-flush"  fsync of "disk" fails with EIO
//   "eio"        all three fail
// Data written while a request kind succeeds stays, and reads back after healing.
// Usage: eio_fuse SIZE MOUNTPOINT   (stays in the foreground until unmounted)
#include "disk_and_control.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum fail_bits : unsigned { FAIL_READ = 1, FAIL_WRITE = 2, FAIL_FLUSH = 4 };

std::vector<char> disk;
std::mutex disk_mutex;
std::atomic<unsigned> failing{0};

using disk_and_control::is_control;
using disk_and_control::is_disk;

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    return disk_and_control::getattr(path, st, (off_t)disk.size(), 0);
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    if (!is_disk(path)) {
        return 0;
    }
    if (failing & FAIL_READ) {
        return -EIO;
    }
    std::lock_guard<std::mutex> g(disk_mutex);
    if (off < 0 || (size_t)off >= disk.size()) {
        return 0;
    }
    size = std::min(size, disk.size() - (size_t)off);
    memcpy(buf, disk.data() + off, size);
    return (int)size;
}

int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    if (is_control(path)) {
        std::string cmd(buf, size);
        while (!cmd.empty() && (cmd.back() == '\n' || cmd.back() == ' ')) {
            cmd.pop_back();
        }
        if (cmd == "ok") {
            failing = 0;
        } else if (cmd == "eio-read") {
            failing = FAIL_READ;
        } else if (cmd == "eio-write") {
            failing = FAIL_WRITE;
        } else if (cmd == "eio-flush") {
            failing = FAIL_FLUSH;
        } else if (cmd == "eio") {
            failing = FAIL_READ | FAIL_WRITE | FAIL_FLUSH;
        } else {
            return -EINVAL;
        }
        return (int)size;
    }
    if (!is_disk(path)) {
        return -ENOENT;
    }
    if (failing & FAIL_WRITE) {
        return -EIO;
    }
    std::lock_guard<std::mutex> g(disk_mutex);
    if (off < 0 || (size_t)off + size > disk.size()) {
        return -ENOSPC;
    }
    memcpy(disk.data() + off, buf, size);
    return (int)size;
}

int fs_fsync(const char *path, int, struct fuse_file_info *)
{
    return is_disk(path) && (failing & FAIL_FLUSH) ? -EIO : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s SIZE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    disk.assign(strtoull(argv[1], nullptr, 10), 0);

    return disk_and_control::serve(argv[0], argv[2], fs_getattr, fs_read, fs_write, fs_fsync);
}
