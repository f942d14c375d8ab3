// The start's bitmap check on stores on ext4 and XFS: a block that reached the data file while a
// crash cost it its bit is marked again at the next start, and the readers of the bitmap then
// see it (a local mirror copies it, a snapshot serves it and keeps it through an overwrite);
// preallocated space that was never written holds no data, also in a data file that a new
// index is made beside.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;
using bytes = std::vector<uint8_t>;

constexpr uint64_t BS = 4096;
constexpr uint64_t SIZE = 16 << 20;
constexpr uint64_t BLOCKS = SIZE / BS;
const char *const FILE_SYSTEMS[] = {"ext4", "xfs"};

std::vector<uint64_t> set_bits(const std::string &map)
{
    std::vector<uint64_t> v;
    for (uint64_t b = 0; b < map.size() * 8; b++) {
        if ((uint8_t(map[b / 8]) >> (b % 8)) & 1) {
            v.push_back(b);
        }
    }
    return v;
}

// Clears block's bit in the bitmap file as a crash leaves it: the block reached the data file,
// the bitmap's page did not reach its own.
void clear_bit(const std::string &map, uint64_t block)
{
    int fd = open(map.c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << map;
    uint8_t byte = 0;
    ASSERT_EQ(pread(fd, &byte, 1, off_t(block / 8)), 1);
    byte = uint8_t(byte & ~(1u << (block % 8)));
    ASSERT_EQ(pwrite(fd, &byte, 1, off_t(block / 8)), 1);
    ASSERT_EQ(fsync(fd), 0);
    close(fd);
}

// Reserves blocks [first, first + count) of the data file without writing them.
void preallocate(const std::string &file, uint64_t first, uint64_t count)
{
    int fd = open(file.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(fallocate(fd, 0, off_t(first * BS), off_t(count * BS)), 0) << strerror(errno);
    close(fd);
}

// kelvor on the store under dir, its data file opened with O_DIRECT, ready.
std::unique_ptr<KelvorSupervisor> start_on(const std::string &dir, int port)
{
    auto sup = std::make_unique<KelvorSupervisor>([&](KelvorConfig &c, TempDir &) {
        c.workers[0].port = port;
        c.workers[0].data_dir = dir;
        c.workers[0].size = "16m";
        c.workers[0].dev_flags = "";
    });
    EXPECT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    return sup;
}

std::string cmd(const KelvorSupervisor &sup, const std::string &line)
{
    return control_cmd(sup.cfg.workers[0].control_socket, line);
}

// Mirrors the disk onto a blank loop device and returns the slave's image once the copy is
// complete; the job is broken again. The copy's line must count valid blocks valid on master.
bytes mirrored_image(KelvorSupervisor &sup, uint64_t valid)
{
    loopfs::loop_dev slave(SIZE);
    EXPECT_TRUE(slave.ok()) << slave.error;
    if (!slave.ok()) {
        return {};
    }
    EXPECT_EQ(cmd(sup, "mirror_start " + slave.dev), "OK") << sup.log();
    std::string status;
    wait_until([&] {
        status = cmd(sup, "mirror_status " + slave.dev);
        return status.rfind("OK_SYNCHING", 0) != 0;
    }, WORK_DEADLINE);
    EXPECT_EQ(status.rfind("OK_COMPLETE", 0), 0u) << status;
    // Logged just after the status turned complete.
    const std::string line = "DONE on " + slave.dev + "! Blocks " + std::to_string(BLOCKS) +
                             " total, ";
    EXPECT_TRUE(sup.proc->wait_err(line, WORK_DEADLINE)) << sup.log();
    const std::string log = sup.log();
    const size_t at = log.find(line);
    EXPECT_EQ(at == std::string::npos ? -1 : std::stoll(log.substr(at + line.size())),
              (long long)valid) << "blocks valid on master";
    EXPECT_EQ(cmd(sup, "mirror_break " + slave.dev), "OK_COMPLETE");
    std::string img = read_file(slave.img);
    return bytes(img.begin(), img.end());
}

bytes block_of(const bytes &image, uint64_t block)
{
    if (image.size() < (block + 1) * BS) {
        return {};
    }
    return bytes(image.begin() + long(block * BS), image.begin() + long((block + 1) * BS));
}

// A block written and flushed through NBD, the daemon killed with kill -9 and the block's bit
// cleared as a power cut can leave it, space preallocated meanwhile in the data file: the next
// start marks the block again, and only it, and says so; the disk reads it back, a mirror
// copies it, and a snapshot taken then serves it and keeps it after the disk overwrites it.
TEST(BitmapCheck, ABlockThatLostItsBitInACrashIsMarkedAgainForEveryReader)
{
    constexpr uint64_t LOST = 1000, KEPT = 7, RESERVED = 2000, RESERVED_COUNT = 16;
    const bytes data = pattern(BS, 0x41), kept = pattern(BS, 0x42), later = pattern(BS, 0x51);
    for (const char *fstype : FILE_SYSTEMS) {
        SCOPED_TRACE(fstype);
        loopfs::scratch_fs fs(fstype);
        ASSERT_TRUE(fs.ok()) << fs.error;
        const std::string store = fs.mnt + "/store", map = store + "/map";
        const int port = free_tcp_port_run(2);
        {
            auto sup = start_on(store, port);
            Nbd cl(port);
            ASSERT_TRUE(cl.ok());
            ASSERT_TRUE(cl.pwrite(data, LOST * BS));
            ASSERT_TRUE(cl.pwrite(kept, KEPT * BS));
            ASSERT_TRUE(cl.flush());
            kill(-sup->proc->pid(), SIGKILL);
            ASSERT_TRUE(sup->proc->wait_exit(END_DEADLINE).has_value());
        }
        clear_bit(map, LOST);
        preallocate(store + "/storage", RESERVED, RESERVED_COUNT);
        ASSERT_EQ(set_bits(read_file(map)), (std::vector<uint64_t>{KEPT}));

        auto sup = start_on(store, port);
        EXPECT_NE(sup->log().find("bitmap was modified as some blocks are presented on disk and "
                                  "not in bitmap or vice versa: 1 blocks marked"),
                  std::string::npos) << sup->log();
        EXPECT_EQ(set_bits(read_file(map)), (std::vector<uint64_t>{KEPT, LOST}))
            << "the lost bit, and no preallocated block";
        Nbd cl(port);
        ASSERT_TRUE(cl.ok());
        EXPECT_EQ(cl.pread(BS, LOST * BS), data);

        const bytes slave = mirrored_image(*sup, 2);
        EXPECT_EQ(block_of(slave, LOST), data) << "the mirror lacks the block";
        EXPECT_EQ(block_of(slave, KEPT), kept);

        ASSERT_EQ(cmd(*sup, "snap s " + std::to_string(port + 1)), "OK") << sup->log();
        Nbd snap(port + 1);
        ASSERT_TRUE(snap.ok());
        EXPECT_EQ(snap.pread(BS, LOST * BS), data) << "the snapshot lacks the block";
        ASSERT_TRUE(cl.pwrite(later, LOST * BS));
        ASSERT_TRUE(cl.flush());
        EXPECT_EQ(cl.pread(BS, LOST * BS), later);
        EXPECT_EQ(snap.pread(BS, LOST * BS), data) << "the snapshot lost the block's old data";
    }
}

// A data file preallocated whole (an operator's fallocate before the first start) with one
// block of data written into it, and no index: the index made anew beside it counts that block
// alone as written, and a mirror copies that block alone.
TEST(BitmapCheck, APreallocatedDataFileCountsOnlyItsWrittenBlocks)
{
    constexpr uint64_t WRITTEN = 3;
    const bytes data = pattern(BS, 0x61);
    for (const char *fstype : FILE_SYSTEMS) {
        SCOPED_TRACE(fstype);
        loopfs::scratch_fs fs(fstype);
        ASSERT_TRUE(fs.ok()) << fs.error;
        const std::string store = fs.mnt + "/store", file = store + "/storage";
        ASSERT_EQ(mkdir(store.c_str(), 0755), 0);
        preallocate(file, 0, BLOCKS);
        int fd = open(file.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, data.data(), BS, off_t(WRITTEN * BS)), ssize_t(BS));
        ASSERT_EQ(fsync(fd), 0);
        close(fd);

        auto sup = start_on(store, free_tcp_port_run(1));
        EXPECT_NE(sup->log().find(file + " holds data in 1 of its " + std::to_string(BLOCKS) +
                                  " blocks: they count as written"),
                  std::string::npos) << sup->log();
        EXPECT_EQ(set_bits(read_file(store + "/map")), (std::vector<uint64_t>{WRITTEN}));
        const bytes slave = mirrored_image(*sup, 1);
        EXPECT_EQ(block_of(slave, WRITTEN), data);
    }
}

}  // namespace
