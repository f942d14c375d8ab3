// The start's bitmap check on a large, fragmented data file, on ext4 and XFS loop file systems:
// check_file_bmap (the extent map by FIEMAP), and beside it on XFS the XFS-only walk the start
// made before (XFS_IOC_GETBMAPX, 512 records per call, bit by bit), kept here for the
// comparison alone. The data file is sparse, written through the page cache with 4 KiB every
// STRIDE KiB and synced: one written extent per write on both. It is made without the extent
// size hint that the storage open gives a new data file on XFS, which would allocate 256 KiB
// around every 4 KiB written (the whole disk, at the default stride).
//
//   bench_bitmap_check [directory] [disk GiB] [stride KiB]
//
// Root only (loop devices, drop_caches). Defaults /var/tmp, 64, 128 (524288 writes). The file
// systems' images are sparse files in the directory; about disk / stride * 4 KiB of each is
// written. CPUS (default 2) pins the process; REPS (default 5) repetitions of each walk, the
// walk that goes first alternating, each after the page cache was written back and dropped
// ("cold", a start after a reboot) and again at once ("warm", a restart). The bits both walks
// set are compared once.
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_util.h"
#include "logger.h"
#include "loop_fs.h"
#include "nbd_storage.h"

namespace {

constexpr guint64 BS = 4096;

// The XFS extended block map record, as the kernel's struct getbmapx.
struct getbmapx {
    gint64 bmv_offset;   // in 512-byte units
    gint64 bmv_block;    // -1: hole
    gint64 bmv_length;   // in 512-byte units
    gint32 bmv_count;    // records in the array, the request included
    gint32 bmv_entries;  // records filled
    gint32 bmv_iflags;
    gint32 bmv_oflags;
    gint32 bmv_unused1;
    gint32 bmv_unused2;
};
static_assert(sizeof(getbmapx) == 48);
static_assert(offsetof(getbmapx, bmv_count) == 24);
static_assert(offsetof(getbmapx, bmv_oflags) == 36);
constexpr gulong XFS_IOC_GETBMAPX = _IOC(_IOC_READ | _IOC_WRITE, 'X', 56, 32);
static_assert(XFS_IOC_GETBMAPX == 0xc0205838);
constexpr gint32 BMV_IF_PREALLOC = 0x4;
constexpr gint32 BMV_OF_PREALLOC = 0x1;
constexpr gint32 BMV_OF_LAST = 0x4;
constexpr gint32 BMAP_RECORDS = 512;

// The walk the start made on XFS before: every block of a written extent, bit by bit.
guint64 old_xfs_walk(gint fd, guint8 *map, guint64 len, guint64 blocksize)
{
    const guint64 nbits = len * 8;
    std::vector<getbmapx> bmx(BMAP_RECORDS);
    gint64 next = 0;
    guint64 marked = 0;
    for (;;) {
        memset(bmx.data(), 0, sizeof(getbmapx));
        bmx[0].bmv_offset = next;
        bmx[0].bmv_length = -1;
        bmx[0].bmv_count = BMAP_RECORDS;
        bmx[0].bmv_iflags = BMV_IF_PREALLOC;
        if (ioctl(fd, XFS_IOC_GETBMAPX, bmx.data()) == -1 || bmx[0].bmv_entries <= 0) {
            break;
        }
        gboolean last = FALSE;
        for (gint i = 1; i <= bmx[0].bmv_entries; i++) {
            const getbmapx &r = bmx[i];
            const guint64 elen = (guint64)r.bmv_length * 512;
            const guint64 eoff = (guint64)r.bmv_offset * 512;
            const guint64 first = eoff / blocksize;
            next = r.bmv_offset + r.bmv_length;
            last = last || (r.bmv_oflags & BMV_OF_LAST);
            if (r.bmv_block == -1 || (r.bmv_oflags & BMV_OF_PREALLOC)) {
                continue;
            }
            const guint64 count = (eoff % blocksize + elen + blocksize - 1) / blocksize;
            for (guint64 b = first; b < first + count && b < nbits; b++) {
                if (!((map[b / 8] >> (b % 8)) & 1)) {
                    map[b / 8] |= (guint8)(1u << (b % 8));
                    marked++;
                }
            }
        }
        if (last) {
            break;
        }
    }
    msync(map, len, MS_SYNC);
    return marked;
}

void settle()
{
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY);
    if (fd < 0 || write(fd, "3\n", 2) != 2) {
        perror("drop_caches");
    }
    if (fd >= 0) {
        close(fd);
    }
}

double ms_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The number of extents FIEMAP reports for the file, written and unwritten.
guint64 count_extents(int fd, guint64 size, guint64 *unwritten)
{
    constexpr guint32 N = 4096;
    std::vector<guint64> buf((sizeof(struct fiemap) + N * sizeof(struct fiemap_extent)) / 8);
    auto *fm = reinterpret_cast<struct fiemap *>(buf.data());
    guint64 pos = 0, n = 0;
    *unwritten = 0;
    while (pos < size) {
        memset(fm, 0, sizeof(*fm));
        fm->fm_start = pos;
        fm->fm_length = size - pos;
        fm->fm_extent_count = N;
        if (ioctl(fd, FS_IOC_FIEMAP, fm) == -1 || fm->fm_mapped_extents == 0) {
            break;
        }
        for (guint32 i = 0; i < fm->fm_mapped_extents; i++) {
            n++;
            *unwritten += (fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_UNWRITTEN) ? 1 : 0;
            pos = fm->fm_extents[i].fe_logical + fm->fm_extents[i].fe_length;
        }
        if (fm->fm_extents[fm->fm_mapped_extents - 1].fe_flags & FIEMAP_EXTENT_LAST) {
            break;
        }
    }
    return n;
}

struct walk {
    const char *name;
    std::function<guint64(int, guint8 *, guint64)> run;   // bits set
    std::vector<double> cold, warm;
    std::vector<guint8> bits;
};

std::string cell(const std::vector<double> &v)
{
    char b[96];
    snprintf(b, sizeof(b), "%.1f (%s)", bench::median(v), bench::range(v, "%.1f-%.1f").c_str());
    return b;
}

// One file system: makes it, lays the store's data file out, times the walks.
bool run_fs(const std::string &dir, const std::string &fstype, guint64 disk, guint64 stride,
            int reps, std::vector<std::string> *rows)
{
    const std::string img = dir + "/bitmap-bench-" + fstype + ".img";
    const std::string mnt = dir + "/bitmap-bench-" + fstype + ".mnt";
    const guint64 written = disk / stride * BS;
    // Room for the data and the extent tree, with a margin.
    const guint64 image = std::max<guint64>(2 * written + (1ull << 30), 2ull << 30);
    loopfs::run("umount " + mnt + " 2>/dev/null; rm -rf " + mnt + " " + img);
    if (!loopfs::loop_dev::truncate_file(img, image) || mkdir(mnt.c_str(), 0755) != 0) {
        perror(img.c_str());
        return false;
    }
    const std::string mkfs = fstype == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F -b 4096 ";
    loopfs::command c = loopfs::run_command(mkfs + img + " 2>&1 && mount -o loop -t " + fstype +
                                                " " + img + " " + mnt + " 2>&1",
                                            true, 10 * 60 * 1000);
    if (!c.ok) {
        fprintf(stderr, "%s: %s %s\n", fstype.c_str(), c.what.c_str(), c.out.c_str());
        return false;
    }
    const std::string store = mnt + "/store";
    const std::string data = store + "/storage";
    mkdir(store.c_str(), 0755);
    int fd = open(data.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0 || ftruncate(fd, (off_t)disk) != 0) {
        perror(data.c_str());
        return false;
    }
    std::vector<guint8> block(BS, 0x5a);
    const auto t0 = std::chrono::steady_clock::now();
    for (guint64 off = 0; off < disk; off += stride) {
        if (pwrite(fd, block.data(), BS, (off_t)off) != (ssize_t)BS) {
            perror("pwrite");
            return false;
        }
    }
    fdatasync(fd);
    guint64 unwritten = 0;
    const guint64 extents = count_extents(fd, disk, &unwritten);
    close(fd);
    printf("%s: %.0f GiB data file, 4 KiB written every %.0f KiB (%.1f s), %lu extents, %lu of "
           "them unwritten\n",
           fstype.c_str(), disk / (double)(1ull << 30), stride / 1024.0, ms_since(t0) / 1000,
           (unsigned long)extents, (unsigned long)unwritten);
    fflush(stdout);

    const guint64 len = nbd_map_length(disk / BS);
    std::vector<walk> walks = {{"check_file_bmap (FIEMAP)",
                                [](int f, guint8 *m, guint64 l) {
                                    return check_file_bmap(f, m, l, BS, nullptr);
                                }, {}, {}, {}}};
    if (fstype == "xfs") {
        walks.push_back({"old XFS walk (GETBMAPX)",
                         [](int f, guint8 *m, guint64 l) { return old_xfs_walk(f, m, l, BS); },
                         {}, {}, {}});
    }
    // A writable shared mapping, as the store's bitmap is, each walk starting from no bit set
    // (a lost bitmap: every bit to set).
    const std::string mapfile = store + "/bench-map";
    int mfd = open(mapfile.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (mfd < 0 || ftruncate(mfd, (off_t)len) != 0) {
        perror(mapfile.c_str());
        return false;
    }
    auto *map = static_cast<guint8 *>(mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, mfd, 0));
    for (int r = 0; r < reps; r++) {
        for (size_t k = 0; k < walks.size(); k++) {
            walk &w = walks[(k + (size_t)r) % walks.size()];
            for (int warm = 0; warm < 2; warm++) {
                memset(map, 0, len);
                msync(map, len, MS_SYNC);
                if (!warm) {
                    settle();
                }
                fd = open(data.c_str(), O_RDONLY);
                const auto t = std::chrono::steady_clock::now();
                const guint64 marked = w.run(fd, map, len);
                (warm ? w.warm : w.cold).push_back(ms_since(t));
                close(fd);
                if (marked != disk / stride) {
                    fprintf(stderr, "%s marked %lu blocks, not %lu\n", w.name,
                            (unsigned long)marked, (unsigned long)(disk / stride));
                }
                if (w.bits.empty()) {
                    w.bits.assign(map, map + len);
                }
            }
        }
    }
    munmap(map, len);
    close(mfd);
    for (const walk &w : walks) {
        char row[256];
        snprintf(row, sizeof(row), "| %s | %s | %lu | %s | %s |", fstype.c_str(), w.name,
                 (unsigned long)extents, cell(w.cold).c_str(), cell(w.warm).c_str());
        rows->push_back(row);
    }
    if (walks.size() == 2) {
        printf("%s: both walks set the same bits: %s\n", fstype.c_str(),
               walks[0].bits == walks[1].bits ? "yes" : "NO");
    }
    fflush(stdout);
    loopfs::run("umount " + mnt + " && rm -rf " + mnt + " " + img);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string dir = argc > 1 ? argv[1] : "/var/tmp";
    const guint64 disk = (argc > 2 ? strtoull(argv[2], nullptr, 10) : 64) << 30;
    const guint64 stride = (argc > 3 ? strtoull(argv[3], nullptr, 10) : 128) << 10;
    const int reps = std::max(1, atoi(bench::env_or("REPS", "5").c_str()));
    const std::string cpus = bench::env_or("CPUS", "2");
    if (geteuid() != 0 || stride < BS || stride % BS != 0 || disk % stride != 0) {
        fprintf(stderr, "usage (as root): %s [directory] [disk GiB] [stride KiB, a multiple of "
                        "4]\n", argv[0]);
        return 2;
    }
    if (!loopfs::private_mounts()) {
        perror("private mount namespace");
        return 1;
    }
    bench::pin(bench::cpus(cpus));
    printf("bitmap check: %d repetitions, pinned to cores %s, times in ms, median (range)\n",
           reps, cpus.c_str());
    fflush(stdout);
    std::vector<std::string> rows;
    for (const char *fstype : {"ext4", "xfs"}) {
        if (!run_fs(dir, fstype, disk, stride, reps, &rows)) {
            return 1;
        }
    }
    printf("\n| file system | walk | extents | cold | warm |\n|---|---|---:|---:|---:|\n");
    for (const std::string &r : rows) {
        printf("%s\n", r.c_str());
    }
    return 0;
}
