// What the stand-in disks share: a FUSE file system holding a file "disk", to be put under a
// loop device, and a file "control" that the tests write commands to (and read a state from).
// Each program defines its own getattr sizes, reads, writes and fsync.
#ifndef KELVOR_STANDIN_DISK_AND_CONTROL_H
#define KELVOR_STANDIN_DISK_AND_CONTROL_H

#define FUSE_USE_VERSION 31
#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace disk_and_control {

inline bool is_disk(const char *path)
{
    return strcmp(path, "/disk") == 0;
}

inline bool is_control(const char *path)
{
    return strcmp(path, "/control") == 0;
}

// The root directory, "disk" of disk_size bytes, "control" of control_size.
inline int getattr(const char *path, struct stat *st, off_t disk_size, off_t control_size)
{
    memset(st, 0, sizeof(*st));
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (is_disk(path) || is_control(path)) {
        st->st_mode = S_IFREG | 0600;
        st->st_nlink = 1;
        st->st_size = is_disk(path) ? disk_size : control_size;
        return 0;
    }
    return -ENOENT;
}

inline int readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t,
                   struct fuse_file_info *, enum fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    for (const char *name : {".", "..", "disk", "control"}) {
        fill(buf, name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    }
    return 0;
}

// Every request reaches the program: the kernel's page cache must not stand in for the disk
// (its cache, its failures).
inline int open(const char *path, struct fuse_file_info *fi)
{
    if (!is_disk(path) && !is_control(path)) {
        return -ENOENT;
    }
    fi->direct_io = 1;
    return 0;
}

// The disk keeps its size; a write to "control" may come with O_TRUNC.
inline int truncate(const char *path, off_t, struct fuse_file_info *)
{
    return is_control(path) ? 0 : -EPERM;
}

// Serves MOUNTPOINT in the foreground until it is unmounted, with the operations above and
// the program's own.
inline int serve(const char *prog, const char *mountpoint,
                 int (*getattr_op)(const char *, struct stat *, struct fuse_file_info *),
                 int (*read_op)(const char *, char *, size_t, off_t, struct fuse_file_info *),
                 int (*write_op)(const char *, const char *, size_t, off_t,
                                 struct fuse_file_info *),
                 int (*fsync_op)(const char *, int, struct fuse_file_info *))
{
    struct fuse_operations ops = {};
    ops.getattr = getattr_op;
    ops.readdir = readdir;
    ops.open = open;
    ops.truncate = truncate;
    ops.read = read_op;
    ops.write = write_op;
    ops.fsync = fsync_op;
    std::string p = prog;
    std::string mnt = mountpoint;
    std::string fg = "-f";
    std::vector<char *> fargs{p.data(), mnt.data(), fg.data()};
    return fuse_main((int)fargs.size(), fargs.data(), &ops, nullptr);
}

} // namespace disk_and_control

#endif
