// A slow disk for end-to-end tests: an in-memory FUSE file system whose fsync takes a given
// time, while reads and writes are answered at once (on other threads of the daemon).
//
//   slow_fs MOUNTPOINT FSYNC_DELAY_MS
//
// Runs in the foreground until unmounted or signalled. Each fsync also appends one byte to
// the file ".fsyncs" at the root, so a test can tell that a flush really reached the disk.
#define FUSE_USE_VERSION 31
#include <fuse3/fuse.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace {

// Keeps file contents in one map and directory paths in one set, both keyed by the full path below
// the mount point, and answers the kernel's requests from them. main fills the callback table and
// passes it to libfuse, which calls the fs_ functions from several threads. One lock guards both
// containers; fs_fsync alone does its waiting before taking it. Nothing is kept per open file, so
// reads, writes and truncations look their path up anew.
std::mutex lock;
std::map<std::string, std::string> files;
std::set<std::string> dirs = {"/"};
unsigned delay_ms = 0;

int fs_getattr(const char *path, struct stat *st, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    memset(st, 0, sizeof(*st));
    if (dirs.count(path) != 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    auto it = files.find(path);
    if (it == files.end()) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = (off_t)it->second.size();
    // Units of 512 bytes, rounded up: 513 bytes give (513 + 511) / 512 = 2 blocks, an empty file
    // 0.
    st->st_blocks = (blkcnt_t)((it->second.size() + 511) / 512);
    return 0;
}

int fs_mkdir(const char *path, mode_t)
{
    std::lock_guard<std::mutex> g(lock);
    if (dirs.count(path) != 0 || files.count(path) != 0) {
        return -EEXIST;
    }
    dirs.insert(path);
    return 0;
}

int fs_create(const char *path, mode_t, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    // emplace leaves an existing entry alone, so creating a path that is already there keeps its
    // contents.
    files.emplace(path, std::string());
    return 0;
}

int fs_open(const char *path, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    return files.count(path) != 0 ? 0 : -ENOENT;
}

int fs_read(const char *path, char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = files.find(path);
    if (it == files.end()) {
        return -ENOENT;
    }
    // Returning 0 means end of file, and it keeps the subtraction below from wrapping. With 10
    // bytes stored and off 8, a request for 4096 returns 2.
    if ((size_t)off >= it->second.size()) {
        return 0;
    }
    size_t n = std::min(size, it->second.size() - (size_t)off);
    memcpy(buf, it->second.data() + off, n);
    return (int)n;
}

int fs_write(const char *path, const char *buf, size_t size, off_t off, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = files.find(path);
    if (it == files.end()) {
        return -ENOENT;
    }
    // resize fills a gap with zeros: 5 bytes written at 20 into a 10-byte file make it 25 long,
    // with bytes 10 to 19 zero.
    if (it->second.size() < (size_t)off + size) {
        it->second.resize((size_t)off + size);
    }
    memcpy(it->second.data() + off, buf, size);
    return (int)size;
}

int fs_truncate(const char *path, off_t size, struct fuse_file_info *)
{
    std::lock_guard<std::mutex> g(lock);
    auto it = files.find(path);
    if (it == files.end()) {
        return -ENOENT;
    }
    it->second.resize((size_t)size);
    return 0;
}

int fs_fsync(const char *path, int, struct fuse_file_info *)
{
    // The sleep has to come before the lock: a mutex held through it would stall reads and writes
    // for the whole delay.
    usleep(delay_ms * 1000);
    std::lock_guard<std::mutex> g(lock);
    files["/.fsyncs"] += '.';
    return 0;
}

int fs_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, struct fuse_file_info *,
               enum fuse_readdir_flags)
{
    std::lock_guard<std::mutex> g(lock);
    std::string dir = path;
    std::string prefix = dir == "/" ? "/" : dir + "/";
    fill(buf, ".", nullptr, 0, (enum fuse_fill_dir_flags)0);
    fill(buf, "..", nullptr, 0, (enum fuse_fill_dir_flags)0);
    auto list = [&](const std::string &p) {
        // Takes direct children only. For "/a" the prefix is "/a/": "/a/b" is listed as "b",
        // "/a/b/c" is skipped for its further slash. The size test keeps "/" out of its own
        // listing.
        if (p.size() > prefix.size() && p.compare(0, prefix.size(), prefix) == 0 &&
            p.find('/', prefix.size()) == std::string::npos) {
            fill(buf, p.c_str() + prefix.size(), nullptr, 0, (enum fuse_fill_dir_flags)0);
        }
    };
    for (const auto &d : dirs) {
        list(d);
    }
    for (const auto &f : files) {
        list(f.first);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s MOUNTPOINT FSYNC_DELAY_MS\n", argv[0]);
        return 2;
    }
    delay_ms = (unsigned)strtoul(argv[2], nullptr, 10);
    struct fuse_operations ops = {};
    ops.getattr = fs_getattr;
    ops.mkdir = fs_mkdir;
    ops.create = fs_create;
    ops.open = fs_open;
    ops.read = fs_read;
    ops.write = fs_write;
    ops.truncate = fs_truncate;
    ops.fsync = fs_fsync;
    ops.readdir = fs_readdir;
    // Without "-s" libfuse serves requests on several threads, so others are answered while an
    // fsync sleeps.
    char *args[] = {argv[0], argv[1], const_cast<char *>("-f"), nullptr};
    return fuse_main(3, args, &ops, nullptr);
}
