// Scratch file systems and loop devices for tests that need a real ext4 or XFS (O_DIRECT,
// XFS ioctls) or a real block device. Root only. Mounts live in a private mount namespace of
// the test process, so they vanish with it even when a test dies; the loop device behind a
// mount is set to detach itself when unmounted.
#ifndef KELVOR_TESTS_LOOP_FS_H
#define KELVOR_TESTS_LOOP_FS_H

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace loopfs {

inline std::string run_out(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[256];
    while (fgets(buf, sizeof(buf), p) != nullptr) {
        out += buf;
    }
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

inline bool run(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

// Once per process: a mount namespace of our own, with nothing propagating back.
inline bool private_mounts()
{
    static int state = 0;
    if (state == 0) {
        state = (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE,
                                                   nullptr) == 0) ? 1 : -1;
    }
    return state == 1;
}

inline std::string make_tmpdir(const char *tag)
{
    std::string tmpl = std::string("/tmp/kelvor-") + tag + "-XXXXXX";
    char *d = mkdtemp(tmpl.data());
    return d ? std::string(d) : std::string();
}

// A loop device over a sparse image file; detached in the destructor. sector_size 0 keeps
// losetup's default (512 bytes).
struct loop_dev {
    std::string dir, img, dev;

    explicit loop_dev(unsigned long long bytes, unsigned sector_size = 0)
    {
        dir = make_tmpdir("loop");
        if (dir.empty()) {
            return;
        }
        img = dir + "/img";
        std::string opts = sector_size != 0 ? "--sector-size " + std::to_string(sector_size) + " "
                                            : "";
        if (truncate_file(img, bytes)) {
            dev = run_out("losetup -f --show " + opts + img + " 2>/dev/null");
        }
    }
    ~loop_dev()
    {
        if (!dev.empty()) {
            run("losetup -d " + dev + " 2>/dev/null");
        }
        if (!dir.empty()) {
            run("rm -rf " + dir);
        }
    }
    bool ok() const { return !dev.empty(); }

    static bool truncate_file(const std::string &path, unsigned long long bytes)
    {
        int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
        if (fd < 0) {
            return false;
        }
        bool r = ftruncate(fd, (off_t)bytes) == 0;
        close(fd);
        return r;
    }
    loop_dev(const loop_dev &) = delete;
    loop_dev &operator=(const loop_dev &) = delete;
};

// A freshly made file system ("ext4" or "xfs") mounted on a directory of its own, with the
// mount options given (none: the defaults).
struct scratch_fs {
    std::string fstype, dir, img, mnt;
    bool mounted = false;

    explicit scratch_fs(const std::string &type, const std::string &options = "") : fstype(type)
    {
        if (!private_mounts()) {
            return;
        }
        dir = make_tmpdir(type.c_str());
        if (dir.empty()) {
            return;
        }
        img = dir + "/img";
        mnt = dir + "/mnt";
        // XFS refuses file systems under 300 MB; the image is sparse either way.
        unsigned long long bytes = type == "xfs" ? 320ull << 20 : 96ull << 20;
        if (!loop_dev::truncate_file(img, bytes) || mkdir(mnt.c_str(), 0755) != 0) {
            return;
        }
        std::string mkfs = type == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F ";
        if (!run(mkfs + img + " >/dev/null 2>&1")) {
            return;
        }
        std::string opts = options.empty() ? "loop" : "loop," + options;
        mounted = run("mount -o " + opts + " -t " + type + " " + img + " " + mnt + " 2>/dev/null");
    }
    ~scratch_fs()
    {
        if (mounted) {
            umount2(mnt.c_str(), 0);
        }
        if (!dir.empty()) {
            run("rm -rf " + dir);
        }
    }
    bool ok() const { return mounted; }
    scratch_fs(const scratch_fs &) = delete;
    scratch_fs &operator=(const scratch_fs &) = delete;
};

} // namespace loopfs

#endif
