// What a FLUSH guarantees and what it costs. Durability: kelvor's store on a file system on
// a disk that loses whatever it was not told to flush (the volatile_disk stand-in under a
// loop device, which turns the block layer's cache flushes into the stand-in's fsync); after
// a power cut every write acknowledged before a FLUSH's reply reads back. Cost: the cache
// flushes a FLUSH issues on the devices of the store's files, counted by the loop devices
// (the 16th field of /sys/block/loopN/stat, flush requests completed).
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>

#include "helpers/slave_device.h"
#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

constexpr uint64_t BS = 4096;
constexpr uint64_t MiB = 1 << 20;

bool make_fs(const std::string &fstype, const std::string &dev)
{
    // No discards: the stand-in has nothing to drop them into.
    return sh(fstype == "xfs" ? "mkfs.xfs -q -f -K " + dev + " >/dev/null 2>&1"
                              : "mkfs.ext4 -q -F -b 4096 -E nodiscard " + dev + " >/dev/null 2>&1");
}

bool mount_fs(const std::string &fstype, const std::string &dev, const std::string &dir)
{
    return mkdir(dir.c_str(), 0755) == 0 && sh("mount -t " + fstype + " " + dev + " " + dir);
}

// Unmounts, lazily when the file system is still busy for a moment.
void unmount(const std::string &dir)
{
    if (!wait_until([&] { return umount2(dir.c_str(), 0) == 0 || errno == EINVAL; }, 5s)) {
        umount2(dir.c_str(), MNT_DETACH);
    }
}

// A disk with a volatile write cache and a fresh file system on it, mounted: the stand-in's
// file under a loop device. Its image holds only what a cache flush has reached.
class CachedDisk {
  public:
    CachedDisk(const std::string &fstype, uint64_t bytes)
    {
        if (!loopfs::loop_dev::truncate_file(image(), bytes)) {
            return;
        }
        fuse_ = std::make_unique<FuseMount>("kelvor_vdisk", [&](const std::string &mnt) {
            return std::vector<std::string>{VOLATILE_DISK_BIN, image(), mnt};
        });
        loop_ = std::make_unique<LoopDevice>(fuse_->file("disk"), false);
        mounted_ = make_fs(fstype, loop_->path()) && mount_fs(fstype, loop_->path(), mnt());
    }
    ~CachedDisk() { unplug(); }
    bool ok() const { return mounted_; }

    std::string image() const { return dir_.file("image"); }
    std::string mnt() const { return dir_.file("mnt"); }
    // The power goes: the cache is lost (partial: half of it reached the image first, in no
    // order), and the disk answers nothing more.
    void cut(bool partial) { write_file(fuse_->file("control"), partial ? "cut-partial" : "cut"); }
    // The dead disk taken out: unmounted, detached, the stand-in ended.
    void unplug()
    {
        if (mounted_) {
            unmount(mnt());
            mounted_ = false;
        }
        loop_.reset();
        fuse_.reset();
    }

  private:
    TempDir dir_{"kelvor_cached"};
    std::unique_ptr<FuseMount> fuse_;
    std::unique_ptr<LoopDevice> loop_;
    bool mounted_ = false;
};

// An image attached again to a loop device of its own and mounted: the file system recovers
// from its journal or log.
class Replugged {
  public:
    Replugged(const std::string &fstype, const std::string &image) : loop_(image, false)
    {
        mounted_ = mount_fs(fstype, loop_.path(), mnt());
    }
    ~Replugged()
    {
        if (mounted_) {
            unmount(mnt());
        }
    }
    bool ok() const { return mounted_; }
    std::string mnt() const { return dir_.file("mnt"); }

  private:
    TempDir dir_{"kelvor_replug"};
    LoopDevice loop_;
    bool mounted_ = false;
};

struct Range {
    uint64_t off, len;
    uint8_t seed;
};

bool bit_set(const std::string &map, uint64_t block)
{
    return block / 8 < map.size() && ((uint8_t(map[block / 8]) >> (block % 8)) & 1);
}

uint64_t counter(const std::string &seq)
{
    uint64_t v = 0;
    if (seq.size() == sizeof(v)) {
        memcpy(&v, seq.data(), sizeof(v));
    }
    return v;
}

// kelvor with its store (default dev_flags: O_DIRECT) under dir.
std::unique_ptr<KelvorSupervisor> start_on(const std::string &dir, const std::string &size,
                                           int port)
{
    auto sup = std::make_unique<KelvorSupervisor>([&](KelvorConfig &c, TempDir &) {
        c.workers[0].port = port;
        c.workers[0].data_dir = dir;
        c.workers[0].size = size;
        c.workers[0].dev_flags = "";
    });
    EXPECT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    return sup;
}

// Every write acknowledged before a FLUSH's reply survives a power cut of a disk that loses
// what it was not told to flush: its data reads back, its blocks' bits are set, and the
// sector counter holds at least what it held then; a snapshot taken before keeps the old
// contents its copies saved. Writes after the FLUSH may go either way. On ext4 and XFS; with
// a snapshot (copies into its sparse data file and its bitmap); after the disk grew (the
// bitmap's new part); and with a cut after which half of the lost cache reached the disk.
TEST(PowerCut, WritesAcknowledgedBeforeAFlushSurvive)
{
    const struct {
        const char *name;
        const char *fstype;
        bool snapshot;
        bool grow;
        bool partial;
    } cases[] = {
        {"ext4", "ext4", false, false, false},
        {"ext4 with a snapshot", "ext4", true, false, false},
        {"ext4 after the disk grew", "ext4", false, true, false},
        {"ext4, part of the cache written before the cut", "ext4", true, false, true},
        {"xfs", "xfs", false, false, false},
        {"xfs with a snapshot", "xfs", true, false, false},
        {"xfs after the disk grew", "xfs", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int port = free_tcp_port_run(2);
        const std::string size = c.grow ? "1g" : "64m";
        const std::vector<uint8_t> old = pattern(MiB, 0x0d);
        // Acknowledged before the FLUSH: first writes (blocks allocated), partial blocks, the
        // disk's end; after a growth the new part too.
        std::vector<Range> flushed = {
            {0, 64 * 1024, 0x11}, {MiB + 4096, 12 * 1024, 0x12}, {8 * MiB + 512, 3584, 0x13},
            {63 * MiB, MiB, 0x14}};
        if (c.grow) {
            flushed.push_back({900 * MiB, 256 * 1024, 0x15});
        }
        const Range snap_own = {4 * MiB, 64 * 1024, 0x16};
        const std::vector<Range> unflushed = {
            {2 * MiB, 64 * 1024, 0x21}, {16 * MiB, MiB, 0x22}, {MiB + 64 * 1024, 64 * 1024, 0x23}};

        CachedDisk disk(c.fstype, 512 * MiB);
        ASSERT_TRUE(disk.ok());
        const std::string store = disk.mnt() + "/store";
        if (c.grow) {
            auto small = start_on(store, "64m", port);
            Nbd cl(port);
            ASSERT_TRUE(cl.ok());
            ASSERT_TRUE(cl.pwrite(old, 0));
            ASSERT_TRUE(cl.flush());
            small->proc->signal(SIGTERM);
            ASSERT_TRUE(small->proc->wait_exit(END_DEADLINE).has_value()) << small->log();
        }
        uint64_t seq_at_flush = 0;
        {
            auto sup = start_on(store, size, port);
            Nbd cl(port);
            ASSERT_TRUE(cl.ok());
            if (c.snapshot) {
                ASSERT_TRUE(cl.pwrite(old, 0));
                ASSERT_EQ(control_cmd(sup->cfg.workers[0].control_socket,
                                      "snap s " + std::to_string(port + 1)), "OK") << sup->log();
                // The snapshot's files are durable now: the copies below are the next
                // FLUSH's to make durable.
                ASSERT_TRUE(cl.flush());
            }
            for (const auto &r : flushed) {
                ASSERT_TRUE(cl.pwrite(pattern(r.len, r.seed), r.off));
            }
            if (c.snapshot) {
                // Writes of the snapshot's own, flushed on its port: the first copies the
                // blocks from the main disk, the second finds them the snapshot's.
                Nbd snap(port + 1);
                ASSERT_TRUE(snap.ok());
                ASSERT_TRUE(snap.pwrite(pattern(snap_own.len, 0x31), snap_own.off));
                ASSERT_TRUE(snap.flush()) << nbd_get_error();
                ASSERT_TRUE(snap.pwrite(pattern(snap_own.len, snap_own.seed), snap_own.off));
                ASSERT_TRUE(snap.flush()) << nbd_get_error();
            }
            ASSERT_TRUE(cl.flush()) << nbd_get_error();
            seq_at_flush = counter(read_file(store + "/seq"));
            for (const auto &r : unflushed) {
                ASSERT_TRUE(cl.pwrite(pattern(r.len, r.seed), r.off));
            }
            disk.cut(c.partial);
            kill(-sup->proc->pid(), SIGKILL);
            ASSERT_TRUE(sup->proc->wait_exit(END_DEADLINE).has_value());
        }
        disk.unplug();

        Replugged again(c.fstype, disk.image());
        ASSERT_TRUE(again.ok());
        const std::string astore = again.mnt() + "/store";
        // Read before kelvor opens the store: on XFS its extent check would mend the bitmap.
        const std::string map = read_file(astore + "/map");
        for (const auto &r : flushed) {
            uint64_t lost = 0;
            for (uint64_t b = r.off / BS; b * BS < r.off + r.len; b++) {
                lost += bit_set(map, b) ? 0 : 1;
            }
            EXPECT_EQ(lost, 0u) << "blocks that lost their bits, of the write at " << r.off;
        }
        EXPECT_GE(counter(read_file(astore + "/seq")), seq_at_flush);
        EXPECT_GT(seq_at_flush, 0u);

        auto sup = start_on(astore, size, port);
        Nbd cl(port);
        ASSERT_TRUE(cl.ok());
        for (const auto &r : flushed) {
            EXPECT_EQ(cl.pread(r.len, r.off), pattern(r.len, r.seed)) << "at " << r.off;
        }
        if (c.snapshot) {
            EXPECT_FALSE(path_exists(astore + "/snapshot_s_deprecated")) << sup->log();
            Nbd snap(port + 1);
            ASSERT_TRUE(snap.ok());
            EXPECT_EQ(snap.pread(old.size(), 0), old) << "the snapshot lost its copies";
            EXPECT_EQ(snap.pread(snap_own.len, snap_own.off), pattern(snap_own.len, snap_own.seed))
                << "the snapshot lost its own write";
        }
        sup->proc->signal(SIGTERM);
        EXPECT_TRUE(sup->proc->wait_exit(END_DEADLINE).has_value()) << sup->log();
    }
}

// Flush requests completed by the block device that holds path (a file system's, or the
// device itself): the 16th field of its stat file.
uint64_t device_flushes(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        ADD_FAILURE() << "stat " << path;
        return 0;
    }
    dev_t dev = S_ISBLK(st.st_mode) ? st.st_rdev : st.st_dev;
    std::ifstream in("/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev)) + "/stat");
    uint64_t v = 0;
    for (int i = 0; i < 16 && in >> v; i++) {
    }
    EXPECT_TRUE(in.good()) << "no flush counter for " << path;
    return v;
}

// What a FLUSH costs in device cache flushes, counted by the loop devices under the store's
// files and the slave: one per device that holds them, and one per slave, when no file's
// metadata changed; more when writes allocated blocks (the file system's commit). A FLUSH
// is measured five times in each case and the cheapest counts, so that a background commit
// of the file system that happens to fall inside one does not count; the figures are printed.
TEST(FlushCost, OneDeviceFlushPerDeviceWithoutMetadataChanges)
{
    enum class place { one_fs, index_elsewhere, block_device };
    enum class writes { overwrite, allocate, overwrite_snapshot_held, copy_into_snapshot };
    const struct {
        const char *name;
        const char *fstype;
        place where;
        writes what;
        bool slave;
        uint64_t most;   // cache flushes of the cheapest FLUSH, on each device
    } cases[] = {
        {"ext4, overwrites", "ext4", place::one_fs, writes::overwrite, false, 1},
        {"xfs, overwrites", "xfs", place::one_fs, writes::overwrite, false, 1},
        {"ext4, first writes", "ext4", place::one_fs, writes::allocate, false, 3},
        {"xfs, first writes", "xfs", place::one_fs, writes::allocate, false, 3},
        {"ext4, overwrites with a snapshot that holds the blocks", "ext4", place::one_fs,
         writes::overwrite_snapshot_held, false, 1},
        {"xfs, overwrites with a snapshot that holds the blocks", "xfs", place::one_fs,
         writes::overwrite_snapshot_held, false, 1},
        {"ext4, copies into a snapshot", "ext4", place::one_fs, writes::copy_into_snapshot, false,
         4},
        {"ext4, overwrites, a slave", "ext4", place::one_fs, writes::overwrite, true, 1},
        {"ext4, overwrites, index on another file system", "ext4", place::index_elsewhere,
         writes::overwrite, false, 1},
        {"overwrites of a block device, the index on xfs", "xfs", place::block_device,
         writes::overwrite, false, 1},
    };
    constexpr int ROUNDS = 5;
    constexpr uint64_t RUN = 64 * 1024;   // written before each FLUSH
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loopfs::scratch_fs fs(c.fstype);
        ASSERT_TRUE(fs.ok()) << fs.error;
        std::unique_ptr<loopfs::scratch_fs> index_fs;
        std::unique_ptr<loopfs::loop_dev> bdev, slave;
        std::string storage = fs.mnt + "/store", index = storage;
        std::vector<std::string> devices = {fs.mnt};
        if (c.where == place::index_elsewhere) {
            index_fs = std::make_unique<loopfs::scratch_fs>(c.fstype);
            ASSERT_TRUE(index_fs->ok()) << index_fs->error;
            index = index_fs->mnt + "/index";
            devices.push_back(index_fs->mnt);
        }
        if (c.where == place::block_device) {
            bdev = std::make_unique<loopfs::loop_dev>(64 * MiB);
            ASSERT_TRUE(bdev->ok());
            storage = bdev->dev;
            devices.push_back(bdev->dev);
        }
        if (c.slave) {
            slave = std::make_unique<loopfs::loop_dev>(64 * MiB);
            ASSERT_TRUE(slave->ok());
            devices.push_back(slave->dev);
        }
        const int port = free_tcp_port_run(2);
        KelvorSupervisor sup([&](KelvorConfig &cfg, TempDir &) {
            cfg.workers[0].port = port;
            cfg.workers[0].storage_path = storage;
            cfg.workers[0].data_dir = index;
            cfg.workers[0].size = "64m";
            cfg.workers[0].dev_flags = "";
        });
        ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
        const std::string control = sup.cfg.workers[0].control_socket;
        Nbd cl(port);
        ASSERT_TRUE(cl.ok());
        // What the overwrites go to: written and flushed once (blocks allocated, copied).
        if (c.what == writes::overwrite_snapshot_held || c.what == writes::copy_into_snapshot) {
            ASSERT_TRUE(cl.pwrite(pattern((ROUNDS + 1) * RUN, 1), 0));
            ASSERT_EQ(control_cmd(control, "snap s " + std::to_string(port + 1)), "OK");
        }
        ASSERT_TRUE(cl.pwrite(pattern(RUN, 2), 0));
        if (c.slave) {
            ASSERT_EQ(control_cmd(control, "mirror_start " + slave->dev), "OK");
            ASSERT_TRUE(wait_until([&] {
                return control_cmd(control, "mirror_status " + slave->dev).rfind("OK_COMPLETE",
                                                                                0) == 0;
            }, WORK_DEADLINE)) << sup.log();
        }
        ASSERT_TRUE(cl.flush());

        std::vector<std::vector<uint64_t>> cost(devices.size());
        for (int r = 0; r < ROUNDS; r++) {
            uint64_t off = c.what == writes::allocate ? (uint64_t)(r + 1) * 4 * MiB
                         : c.what == writes::copy_into_snapshot ? (uint64_t)(r + 1) * RUN
                                                                : 0;
            ASSERT_TRUE(cl.pwrite(pattern(RUN, uint8_t(3 + r)), off));
            std::vector<uint64_t> before;
            for (const auto &d : devices) {
                before.push_back(device_flushes(d));
            }
            ASSERT_TRUE(cl.flush());
            for (size_t i = 0; i < devices.size(); i++) {
                cost[i].push_back(device_flushes(devices[i]) - before[i]);
            }
        }
        for (size_t i = 0; i < devices.size(); i++) {
            std::string all;
            for (uint64_t v : cost[i]) {
                all += " " + std::to_string(v);
            }
            printf("flush cost, %s: device of %s:%s\n", c.name, devices[i].c_str(), all.c_str());
            EXPECT_LE(*std::min_element(cost[i].begin(), cost[i].end()), c.most)
                << devices[i] << ":" << all;
            EXPECT_GE(*std::min_element(cost[i].begin(), cost[i].end()), 1u)
                << "a FLUSH that flushed nothing on " << devices[i];
        }
        if (c.slave) {
            EXPECT_EQ(control_cmd(control, "mirror_break " + slave->dev), "OK_COMPLETE");
        }
        sup.proc->signal(SIGTERM);
        EXPECT_TRUE(sup.proc->wait_exit(END_DEADLINE).has_value()) << sup.log();
    }
}

}  // namespace
