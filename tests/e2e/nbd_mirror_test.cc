// Mirroring on a running kelvor, driven through its control socket: local and remote jobs onto
// a slave that is a real block device backed by a second kelvor (the NBD client driver's
// private ioctls played by the preloaded stand-in), and onto a plain loop device that answers
// none of them. Clients write with libnbd, fio and raw pipelined requests while jobs copy;
// the slave is read back through the second kelvor and compared with the master.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "helpers/slave_device.h"
#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;
using bytes = std::vector<uint8_t>;

constexpr uint64_t BS = 4096;

// A kelvor with one worker; env normally preloads the stand-in (standin_env).
struct Master {
    std::unique_ptr<KelvorSupervisor> sup;

    // extra: raw XML for the worker section.
    Master(const std::vector<std::string> &env, const std::string &size,
           const std::string &extra = "")
    {
        sup = std::make_unique<KelvorSupervisor>(
            [&](KelvorConfig &c, TempDir &d) {
                c.workers[0].data_dir = d.file("data/disk");
                c.workers[0].size = size;
                c.workers[0].extra = extra;
            },
            std::vector<std::string>{"-i"}, env);
    }
    bool ready() const { return sup->proc->wait_err("activating pid", START_DEADLINE); }
    int port() const { return sup->cfg.workers[0].port; }
    std::string cmd(const std::string &line) const
    {
        return control_cmd(sup->cfg.workers[0].control_socket, line);
    }
    std::string log() const { return sup->log(); }
};

// Polls a status command until the job is no longer copying; the last reply.
std::string wait_copied(const Master &m, const std::string &status_line,
                        std::chrono::seconds timeout = WORK_DEADLINE)
{
    std::string r;
    wait_until(
        [&] {
            r = m.cmd(status_line);
            return r.rfind("OK_SYNCHING", 0) != 0;
        },
        timeout);
    return r;
}

// The figures of the last end-of-copy line for dev, and how many such lines there are.
struct CopyCounts {
    bool found = false;
    uint64_t total = 0, valid = 0, hashed = 0, identical = 0, written = 0;
    size_t copies = 0;
};

CopyCounts copy_counts(const std::string &log, const std::string &dev)
{
    std::regex line("RESYNC (LOCAL|REMOTE) (A?SYNC) DONE on " + dev +
                    R"(! Blocks (\d+) total, (\d+) valid on master \(\d+%\), (\d+) hashed, (\d+) identical, (\d+) written)");
    CopyCounts c;
    for (std::sregex_iterator it(log.begin(), log.end(), line), end; it != end; ++it) {
        const std::smatch &m = *it;
        c = {true, std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5]), std::stoull(m[6]),
             std::stoull(m[7]), c.copies + 1};
    }
    return c;
}

// The figures of dev's nth copy: the job logs them just after its status has turned complete,
// so they are waited for.
CopyCounts copy_counts_of(const Master &m, const std::string &dev, size_t nth)
{
    CopyCounts c;
    wait_until(
        [&] {
            c = copy_counts(m.log(), dev);
            return c.copies >= nth;
        },
        WORK_DEADLINE);
    return c;
}

bytes read_all(int port, uint64_t size)
{
    Nbd c(port);
    bytes out;
    for (uint64_t off = 0; c.ok() && off < size; off += 1 << 20) {
        bytes part = c.pread(1 << 20, off);
        if (part.empty()) {
            return {};
        }
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The first block where two disk images differ, or -1.
int64_t first_difference(const bytes &a, const bytes &b)
{
    if (a.size() != b.size()) {
        return 0;
    }
    for (uint64_t blk = 0; blk * BS < a.size(); blk++) {
        if (memcmp(a.data() + blk * BS, b.data() + blk * BS, BS) != 0) {
            return int64_t(blk);
        }
    }
    return -1;
}

// Writes some scattered runs of blocks (seeded, so a second call writes other data); the
// number of distinct blocks written.
uint64_t write_runs(int port, uint64_t disk, uint8_t seed, unsigned runs = 24)
{
    Nbd c(port);
    EXPECT_TRUE(c.ok());
    std::vector<bool> hit(disk / BS);
    uint64_t step = disk / runs;
    for (unsigned i = 0; i < runs; i++) {
        uint64_t blocks = 1 + (i * 7 + seed) % 17;
        uint64_t first = (i * step) / BS + (seed % 5);
        blocks = std::min(blocks, disk / BS - first);
        EXPECT_TRUE(c.pwrite(pattern(blocks * BS, uint8_t(seed + i)), first * BS));
        for (uint64_t b = first; b < first + blocks; b++) {
            hit[b] = true;
        }
    }
    EXPECT_TRUE(c.flush());
    return uint64_t(std::count(hit.begin(), hit.end(), true));
}

void expect_same_disks(const Master &m, const SlaveDevice &s, uint64_t size)
{
    bytes master = read_all(m.port(), size);
    bytes slave = read_all(s.port(), size);
    ASSERT_EQ(master.size(), size);
    EXPECT_EQ(first_difference(master, slave), -1);
}

// ---- local jobs ----------------------------------------------------------------------

// A local job copies every written block onto an empty slave and then mirrors every client
// write; a second job after a break finds every block identical and writes nothing.
TEST(LocalMirror, FullCopyThenMirroredWritesThenAnIdenticalSecondCopy)
{
    const uint64_t size = 16 << 20;
    SlaveDevice slave;
    Master m(standin_env({&slave}), "16m");
    ASSERT_TRUE(m.ready()) << m.log();
    const std::string dev = slave.device();
    uint64_t valid = write_runs(m.port(), size, 1);

    ASSERT_EQ(m.cmd("mirror_start " + dev), "OK");
    EXPECT_EQ(m.cmd("mirror_start " + dev), "FAIL") << "a second job for one device";
    std::string done = wait_copied(m, "mirror_status " + dev);
    EXPECT_EQ(done.rfind("OK_COMPLETE time=", 0), 0u) << done;
    CopyCounts first = copy_counts_of(m, dev, 1);
    ASSERT_TRUE(first.found) << m.log();
    EXPECT_EQ(first.total, size / BS);
    EXPECT_EQ(first.valid, valid);
    EXPECT_EQ(first.written, valid);
    EXPECT_EQ(first.identical, 0u);
    expect_same_disks(m, slave, size);

    // After the copy every client write reaches the slave, written ones and new ones alike.
    valid = write_runs(m.port(), size, 2, 31);
    expect_same_disks(m, slave, size);

    EXPECT_EQ(m.cmd("mirror_break " + dev), "OK_COMPLETE");
    EXPECT_EQ(m.cmd("mirror_status " + dev), "FAIL") << "a broken job is gone";

    ASSERT_EQ(m.cmd("mirror_start " + dev), "OK");
    done = wait_copied(m, "mirror_status " + dev);
    EXPECT_EQ(done.rfind("OK_COMPLETE", 0), 0u) << done;
    CopyCounts second = copy_counts_of(m, dev, 2);
    EXPECT_GE(second.valid, first.valid);
    EXPECT_EQ(second.hashed, second.valid);
    EXPECT_EQ(second.identical, second.valid);
    EXPECT_EQ(second.written, 0u);
    EXPECT_EQ(m.cmd("mirror_break " + dev), "OK_COMPLETE");
    EXPECT_EQ(count_of(m.log(), "KILL"), 0u);
}

// The check compares every written block of a finished copy with the slave: it passes, and
// fails once a block has changed on the slave's server behind the job's back.
TEST(LocalMirror, CheckPassesThenFailsAfterASlaveBlockChanges)
{
    const uint64_t size = 16 << 20;
    SlaveDevice slave;
    Master m(standin_env({&slave}), "16m");
    ASSERT_TRUE(m.ready()) << m.log();
    const std::string dev = slave.device();
    write_runs(m.port(), size, 3);

    EXPECT_EQ(m.cmd("mirror_check " + dev), "FAIL") << "no job yet";
    ASSERT_EQ(m.cmd("mirror_start " + dev), "OK");
    ASSERT_EQ(wait_copied(m, "mirror_status " + dev).rfind("OK_COMPLETE", 0), 0u);
    EXPECT_EQ(m.cmd("mirror_check " + dev), "OK");
    EXPECT_TRUE(m.sup->proc->wait_err("RESYNC CHECK CMD: Check Completed Successfully!",
                                      WORK_DEADLINE));

    // Block 3 was written on the master (write_runs starts its first run at block seed % 5).
    {
        Nbd behind(slave.port());
        ASSERT_TRUE(behind.ok());
        ASSERT_TRUE(behind.pwrite(bytes(BS, 0xee), 3 * BS));
    }
    EXPECT_EQ(m.cmd("mirror_check " + dev), "FAIL");
    EXPECT_TRUE(m.sup->proc->wait_err("block 3 -> master & slave data hash mismatch!",
                                      WORK_DEADLINE));
    // A failed check leaves a slave that is no copy: the job is aborted and detached.
    EXPECT_EQ(m.cmd("mirror_status " + dev), "ABORTED");
    EXPECT_EQ(m.cmd("mirror_break " + dev), "OK_ABORT");
}

// The progress of a copy in a status reply ("OK_SYNCHING 42 ..."), -1 for any other reply.
int progress_of(const std::string &reply)
{
    int p = -1;
    return sscanf(reply.c_str(), "OK_SYNCHING %d", &p) == 1 ? p : -1;
}

// Several writes of one block in flight at once on one connection: the last one's data wins.
void write_burst(int port, uint64_t off, uint8_t seed)
{
    RawClient raw(port);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw.greeting().size(), 152u);
    bytes burst;
    for (uint8_t v = 0; v < 4; v++) {
        auto h = header(CMD_WRITE, 100 + v, off, BS);
        burst.insert(burst.end(), h.begin(), h.end());
        auto d = bytes(BS, uint8_t(seed + v));
        burst.insert(burst.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(raw.send_all(burst));
    for (int i = 0; i < 4; i++) {
        RawClient::Reply r = raw.reply();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.error, 0u);
    }
}

// Client writes while the copy runs reach the slave, those to blocks the copy has passed (fio
// writes and verifies there on the master) and those ahead of it; bursts of writes to one
// block are in flight together. Afterwards the slave equals the master.
TEST(LocalMirror, ClientWritesDuringTheCopyReachTheSlave)
{
    const uint64_t size = 32 << 20;
    SlaveDevice slave({.size = "32m"});
    Master m(standin_env({&slave}), "32m");
    ASSERT_TRUE(m.ready()) << m.log();
    const std::string dev = slave.device();
    {
        // Every block written, so the copy takes a while.
        Nbd c(m.port());
        ASSERT_TRUE(c.ok());
        for (uint64_t off = 0; off < size; off += 1 << 20) {
            ASSERT_TRUE(c.pwrite(pattern(1 << 20, uint8_t(off >> 20)), off));
        }
    }
    ASSERT_EQ(m.cmd("mirror_start " + dev), "OK");
    // The region written below (4 to 6 MiB) lies behind the copy from 19 % on.
    ASSERT_TRUE(wait_until([&] { return progress_of(m.cmd("mirror_status " + dev)) >= 25; },
                           WORK_DEADLINE))
        << m.cmd("mirror_status " + dev);

    TempDir dir("kelvor_mirror_fio");
    std::string fio = "fio --name=during --ioengine=nbd --uri=" + uri(m.port()) +
                      " --rw=randwrite --bs=4k --offset=4m --size=2m --iodepth=16"
                      " --verify=crc32c --verify_fatal=1 --randrepeat=0 --output=" +
                      dir.file("fio.out") + " >/dev/null 2>&1";
    std::atomic<int> fio_status{-1};
    std::thread writer([&] { fio_status = system(fio.c_str()); });
    const uint64_t behind = 3 * (1 << 20) + 5 * BS;
    const uint64_t ahead = 30 * (1 << 20) + 7 * BS;
    write_burst(m.port(), behind, 0xa0);
    write_burst(m.port(), ahead, 0xb0);
    std::string during = m.cmd("mirror_status " + dev);
    EXPECT_GE(progress_of(during), 0) << "the copy ended before the writes: " << during;
    RecordProperty("progress_after_the_writes", progress_of(during));
    writer.join();
    EXPECT_EQ(fio_status, 0) << read_file(dir.file("fio.out"));

    ASSERT_EQ(wait_copied(m, "mirror_status " + dev).rfind("OK_COMPLETE", 0), 0u) << m.log();
    bytes master = read_all(m.port(), size);
    ASSERT_EQ(master.size(), size);
    EXPECT_EQ(bytes(master.begin() + behind, master.begin() + behind + BS), bytes(BS, 0xa3));
    EXPECT_EQ(bytes(master.begin() + ahead, master.begin() + ahead + BS), bytes(BS, 0xb3));
    EXPECT_EQ(first_difference(master, read_all(slave.port(), size)), -1);
    EXPECT_EQ(m.cmd("mirror_check " + dev), "OK");
    EXPECT_EQ(count_of(m.log(), "KILL"), 0u);
}

// A slave smaller than the master is refused at the start; a slave whose server lacks the
// feature a local job needs stops the job before it copies anything.
TEST(LocalMirror, SmallSlaveRefusedAndMissingFeatureStopsTheJob)
{
    {
        SlaveDevice small({.size = "8m"});
        Master m(standin_env({&small}), "16m");
        ASSERT_TRUE(m.ready()) << m.log();
        EXPECT_EQ(m.cmd("mirror_start " + small.device()), "FAIL");
        EXPECT_TRUE(m.sup->proc->wait_err("Resync: invalid size 8388608 for slave device " +
                                              small.device(), WORK_DEADLINE)) << m.log();
        EXPECT_EQ(m.cmd("mirror_status " + small.device()), "FAIL");
    }
    SlaveDevice slave;
    Master m(standin_env({&slave}, {"NBD_STANDIN_FEATURE_EDIT=-HA"}), "16m");
    ASSERT_TRUE(m.ready()) << m.log();
    write_runs(m.port(), 16 << 20, 4);
    ASSERT_EQ(m.cmd("mirror_start " + slave.device()), "OK");
    EXPECT_EQ(wait_copied(m, "mirror_status " + slave.device()), "ABORTED");
    EXPECT_TRUE(
        m.sup->proc->wait_err("FEATURE(S) NOT SUPPORTED by slave device!", WORK_DEADLINE));
    EXPECT_FALSE(copy_counts(m.log(), slave.device()).found);
    EXPECT_EQ(read_all(slave.port(), 16 << 20), bytes(16 << 20, 0)) << "nothing was copied";
    EXPECT_EQ(m.cmd("mirror_break " + slave.device()), "OK_ABORT");
}

// The master's disk and the image file behind a loop device slave (written through to its
// page cache) are equal.
void expect_same_image(const Master &m, const std::string &img, uint64_t size)
{
    bytes master = read_all(m.port(), size);
    ASSERT_EQ(master.size(), size);
    std::string slave = read_file(img);
    EXPECT_EQ(first_difference(master, bytes(slave.begin(), slave.end())), -1);
}

// A plain loop device answers none of the driver's ioctls: the job goes on without the
// slave's features and writes every written block onto it. A check cannot compare hashes
// there: it fails and leaves the job, which goes on mirroring and breaks as complete.
TEST(LocalMirror, PlainLoopDeviceGetsEveryWrittenBlockAndACheckLeavesTheJob)
{
    const uint64_t size = 16 << 20;
    loopfs::loop_dev plain(size);
    ASSERT_TRUE(plain.ok()) << plain.error;
    Master m({}, "16m");
    ASSERT_TRUE(m.ready()) << m.log();
    uint64_t valid = write_runs(m.port(), size, 5);

    ASSERT_EQ(m.cmd("mirror_start " + plain.dev), "OK");
    ASSERT_EQ(wait_copied(m, "mirror_status " + plain.dev).rfind("OK_COMPLETE", 0), 0u);
    EXPECT_TRUE(m.sup->proc->wait_err("Failed to find slave version and feature set",
                                      WORK_DEADLINE));
    CopyCounts c = copy_counts_of(m, plain.dev, 1);
    EXPECT_EQ(c.valid, valid);
    EXPECT_EQ(c.written, valid);
    expect_same_image(m, plain.img, size);

    EXPECT_EQ(m.cmd("mirror_check " + plain.dev), "FAIL");
    EXPECT_TRUE(m.sup->proc->wait_err("get_slave_block_info() FAILED!", WORK_DEADLINE)) << m.log();
    EXPECT_EQ(m.cmd("mirror_status " + plain.dev).rfind("OK_COMPLETE", 0), 0u);
    write_runs(m.port(), size, 6, 31);
    expect_same_image(m, plain.img, size);
    EXPECT_EQ(m.cmd("mirror_break " + plain.dev), "OK_COMPLETE");
    expect_same_image(m, plain.img, size);
}

// Writes of 512 bytes into each piece of the 4 KiB sector at off, all in flight at once on
// one connection, the last ones first.
void sector_pieces_burst(int port, uint64_t off, uint8_t seed)
{
    RawClient raw(port);
    ASSERT_TRUE(raw.ok());
    ASSERT_EQ(raw.greeting().size(), 152u);
    bytes burst;
    for (int i = 7; i >= 0; i--) {
        auto h = header(CMD_WRITE, 200 + i, off + 512 * i, 512);
        burst.insert(burst.end(), h.begin(), h.end());
        auto d = bytes(512, uint8_t(seed + i));
        burst.insert(burst.end(), d.begin(), d.end());
    }
    ASSERT_TRUE(raw.send_all(burst));
    for (int i = 0; i < 8; i++) {
        RawClient::Reply r = raw.reply();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.error, 0u);
    }
}

// Runs qemu-io's commands on the master's disk; its output when one failed.
std::string qemu_io(int port, const std::vector<std::string> &cmds)
{
    std::string line = "qemu-io -f raw";
    for (const auto &c : cmds) {
        line += " -c '" + c + "'";
    }
    std::string out = loopfs::run_out(line + " " + uri(port) + " 2>&1; echo status=$?");
    return out.find("failed") == std::string::npos && out.find("status=0") != std::string::npos
               ? ""
               : out;
}

// A slave of 4096-byte sectors takes whole sectors only (a local job opens it with O_DIRECT),
// on a master of 16 KiB blocks: client writes of 512 bytes, at offsets inside a sector, across
// sectors and blocks, and several into one sector at once still reach it, before the copy
// and after it.
TEST(LocalMirror, SlaveOf4096ByteSectorsGetsWritesInsideItsSectors)
{
    const uint64_t size = 16 << 20;
    TempDir dir("kelvor_mirror_4k");
    ASSERT_TRUE(loopfs::loop_dev::truncate_file(dir.file("slave.img"), size));
    e2e::LoopDevice slave(dir.file("slave.img"), false, 4096);
    Master m({}, "16m", "    <blocksize>16k</blocksize>\n");
    ASSERT_TRUE(m.ready()) << m.log();
    write_runs(m.port(), size, 8);
    EXPECT_EQ(qemu_io(m.port(), {"write -P 0x21 512 512", "write -P 0x22 20992 3072"}), "");

    ASSERT_EQ(m.cmd("mirror_start " + slave.path()), "OK");
    ASSERT_EQ(wait_copied(m, "mirror_status " + slave.path()).rfind("OK_COMPLETE", 0), 0u)
        << m.log();
    expect_same_image(m, dir.file("slave.img"), size);

    EXPECT_EQ(qemu_io(m.port(), {"write -P 0x31 1024 512",             // inside a sector
                                 "write -P 0x32 7680 1024",            // across two sectors
                                 "write -P 0x33 15872 1024",           // across two blocks
                                 "write -P 0x34 1049088 66048",        // unaligned at both ends
                                 "write -P 0x35 4194304 512",          // a sector's first piece
                                 "write -P 0x36 8603136 512"}),        // an unwritten block
              "");
    sector_pieces_burst(m.port(), 5 << 20, 0x40);
    sector_pieces_burst(m.port(), (5 << 20) + 16384 - 4096, 0x50);
    EXPECT_EQ(m.cmd("mirror_status " + slave.path()).rfind("OK_COMPLETE", 0), 0u) << m.log();
    expect_same_image(m, dir.file("slave.img"), size);
    EXPECT_EQ(m.cmd("mirror_break " + slave.path()), "OK_COMPLETE");
    EXPECT_EQ(count_of(m.log(), "FAILED WRITE"), 0u) << m.log();
}

// A block device that holds a mounted file system is refused, and its files stay; once
// unmounted the device is taken, and nothing can mount it while the job has it.
TEST(LocalMirror, MountedDeviceIsRefused)
{
    const uint64_t size = 16 << 20;
    ASSERT_TRUE(loopfs::private_mounts());
    loopfs::loop_dev dev(size);
    ASSERT_TRUE(dev.ok()) << dev.error;
    TempDir dir("kelvor_mirror_mnt");
    const std::string mnt = dir.file("mnt");
    ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
    ASSERT_TRUE(loopfs::run("mkfs.ext4 -q -F " + dev.dev + " >/dev/null 2>&1"));
    ASSERT_TRUE(loopfs::run("mount -t ext4 " + dev.dev + " " + mnt));
    write_file(mnt + "/kept", "file system data");
    sync();
    Master m({}, "16m");
    ASSERT_TRUE(m.ready()) << m.log();
    write_runs(m.port(), size, 9);

    EXPECT_EQ(m.cmd("mirror_start " + dev.dev), "FAIL");
    EXPECT_TRUE(m.sup->proc->wait_err("RESYNC ERROR: open device " + dev.dev +
                                      " failed: Device or resource busy (mounted",
                                      WORK_DEADLINE))
        << m.log();
    EXPECT_EQ(m.cmd("mirror_status " + dev.dev), "FAIL") << "no job is left";
    ASSERT_EQ(umount2(mnt.c_str(), 0), 0);
    ASSERT_TRUE(loopfs::run("mount -t ext4 -o ro " + dev.dev + " " + mnt));
    EXPECT_EQ(read_file(mnt + "/kept"), "file system data");
    ASSERT_EQ(umount2(mnt.c_str(), 0), 0);

    ASSERT_EQ(m.cmd("mirror_start " + dev.dev), "OK");
    bool mounted = loopfs::run("mount -t ext4 -o ro " + dev.dev + " " + mnt + " 2>/dev/null");
    if (mounted) {
        umount2(mnt.c_str(), 0);
    }
    EXPECT_FALSE(mounted) << "mounted while a job has the device";
    ASSERT_EQ(wait_copied(m, "mirror_status " + dev.dev).rfind("OK_COMPLETE", 0), 0u);
    EXPECT_EQ(m.cmd("mirror_break " + dev.dev), "OK_COMPLETE");
}

// ---- remote jobs ---------------------------------------------------------------------

// The remote job through rmirror_cmd asks the slave's server for hashes in batches and writes
// asynchronously: a full copy onto an empty slave, then a second copy of the identical slave
// that writes nothing, unless the batch replies name another block than the one asked for:
// those are not trusted and every block is written again.
TEST(RemoteMirror, BatchedCopyThenSecondCopyOfAnIdenticalSlave)
{
    const uint64_t size = 16 << 20;
    const struct {
        const char *name;
        std::vector<std::string> knobs;
        bool second_copy_skips;
    } cases[] = {
        {"true batch replies", {}, true},
        {"batch replies naming another block", {"NBD_STANDIN_HASHB_BLKADDR_SHIFT=3"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SlaveDevice slave;
        Master m(standin_env({&slave}, c.knobs), "16m");
        ASSERT_TRUE(m.ready()) << m.log();
        const std::string dev = slave.device();
        uint64_t valid = write_runs(m.port(), size, 6);
        for (int round = 0; round < 2; round++) {
            SCOPED_TRACE(round == 0 ? "first copy" : "second copy");
            ASSERT_EQ(m.cmd("rmirror_cmd start " + dev + " none"), "OK");
            std::string done = wait_copied(m, "rmirror_cmd status " + dev + " x");
            EXPECT_EQ(done.rfind("OK_COMPLETE time=", 0), 0u) << done;
            CopyCounts n = copy_counts_of(m, dev, size_t(round) + 1);
            EXPECT_EQ(n.valid, valid);
            bool skips = round == 1 && c.second_copy_skips;
            EXPECT_EQ(n.written, skips ? 0u : valid);
            EXPECT_EQ(n.identical, skips ? valid : 0u);
            EXPECT_EQ(m.cmd("rmirror_cmd check " + dev + " x"), "FAIL");
            // A flush makes the slave's buffered writes durable on its server.
            {
                Nbd flusher(m.port());
                EXPECT_TRUE(flusher.flush());
            }
            expect_same_disks(m, slave, size);
            EXPECT_EQ(m.cmd("rmirror_cmd BREAK " + dev + " x"), "OK_COMPLETE");
        }
        EXPECT_EQ(count_of(m.log(), "reply rejected: blkaddr == requested blkaddr") > 0,
                  !c.second_copy_skips);
    }
}

// ---- teardown with work in flight ----------------------------------------------------

// scripts/test.sh runs these against the sanitizer build of kelvor as well (KELVOR_E2E_BIN):
// every report ends the process, and a report fails the test (Process checks kelvor's
// standard error when it is gone).
std::vector<std::string> teardown_env(const SlaveDevice &slave)
{
    std::vector<std::string> env = standin_env({&slave});
    env.push_back("UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1");
    return env;
}

// A remote job that asks for one block per batch: the stand-in flushes the slave's buffered
// writes before each query, so the copy is slow and keeps asynchronous writes in flight.
class MirrorTeardown : public ::testing::Test {
  protected:
    void SetUp() override
    {
        slave_ = std::make_unique<SlaveDevice>(SlaveDeviceOptions{.size = "32m"});
        master_ = std::make_unique<Master>(teardown_env(*slave_), "32m");
        ASSERT_TRUE(master_->ready()) << master_->log();
        Nbd c(master_->port());
        ASSERT_TRUE(c.ok());
        for (uint64_t off = 0; off < SIZE; off += 1 << 20) {
            ASSERT_TRUE(c.pwrite(pattern(1 << 20, uint8_t(off >> 20)), off));
        }
        ASSERT_EQ(master_->cmd("set_option hash_bat_size 1"), "OK");
        dev_ = slave_->device();
    }
    // Waits until the copy has passed percent of the disk while client writes go on; FALSE
    // when it ended first.
    bool copying_past(int percent)
    {
        int p = -1;
        wait_until(
            [&] {
                p = progress_of(master_->cmd("rmirror_cmd status " + dev_ + " x"));
                return p < 0 || (p >= percent && writes_ > 20);
            },
            WORK_DEADLINE);
        return p >= percent && writes_ > 20;
    }

    // Client writes that keep going until stopped, each answered before the next.
    void start_writes()
    {
        writer_ = std::thread([this] {
            Nbd c(master_->port());
            for (uint64_t i = 0; c.ok() && !stop_; i++) {
                uint64_t blk = (i * 37) % (SIZE / BS);
                if (!c.pwrite(pattern(2 * BS, uint8_t(i)), std::min(blk, SIZE / BS - 2) * BS)) {
                    break;
                }
                writes_++;
            }
        });
    }
    void stop_writes()
    {
        stop_ = true;
        if (writer_.joinable()) {
            writer_.join();
        }
    }
    // SIGTERM to the daemon while the writes go on: it ends with status 0, and nothing had to
    // be killed.
    void stop_in_order()
    {
        master_->sup->proc->signal(SIGTERM);
        auto status = master_->sup->proc->wait_exit(END_DEADLINE);
        stop_writes();
        ASSERT_TRUE(status.has_value()) << "kelvor did not end";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;
        EXPECT_EQ(count_of(master_->log(), "KILL"), 0u);
    }

    static constexpr uint64_t SIZE = 32 << 20;
    std::unique_ptr<SlaveDevice> slave_;
    std::unique_ptr<Master> master_;
    std::string dev_;
    std::thread writer_;
    std::atomic<bool> stop_{false};
    std::atomic<int> writes_{0};
};

// Broken while it copies, with client writes and its own slave writes in flight, the job is
// detached at once and released when its thread and writes are done; the worker goes on and
// the device can be mirrored again.
TEST_F(MirrorTeardown, BreakDuringACopyWithWritesInFlight)
{
    ASSERT_EQ(master_->cmd("rmirror_cmd start " + dev_ + " x"), "OK");
    start_writes();
    ASSERT_TRUE(copying_past(1)) << master_->log();
    EXPECT_EQ(master_->cmd("rmirror_cmd break " + dev_ + " x"), "OK_ABORT");
    EXPECT_EQ(master_->cmd("rmirror_cmd status " + dev_ + " x"), "FAIL");
    int before = writes_;
    EXPECT_TRUE(wait_until([&] { return writes_ > before + 50; }, WORK_DEADLINE))
        << "writes stopped";

    ASSERT_EQ(master_->cmd("rmirror_cmd start " + dev_ + " x"), "OK");
    ASSERT_TRUE(copying_past(1)) << master_->log();
    EXPECT_EQ(master_->cmd("mirror_break " + dev_), "OK_ABORT");
    stop_writes();
    EXPECT_TRUE(master_->sup->proc->running());
    EXPECT_EQ(count_of(master_->log(), "KILL"), 0u);
}

// SIGTERM right after a break, while the broken job's last slave writes may still be in
// flight: the storage's close waits for that job too, and the worker ends in order with
// nothing of the job left behind.
TEST_F(MirrorTeardown, StopRightAfterABreak)
{
    ASSERT_EQ(master_->cmd("rmirror_cmd start " + dev_ + " x"), "OK");
    start_writes();
    ASSERT_TRUE(copying_past(1)) << master_->log();
    EXPECT_EQ(master_->cmd("rmirror_cmd break " + dev_ + " x"), "OK_ABORT");
    stop_in_order();
    EXPECT_EQ(count_of(master_->log(), "AIO context kept"), 0u) << master_->log();
}

// SIGTERM while a job copies and clients write: the storage closes its job without waiting
// for the event loop, and the worker and the daemon end normally. The log says that the
// worker's stop ended the job, not a break, and the block the copy had reached (past 1% of
// the disk's 8192 blocks, where the stop came).
TEST_F(MirrorTeardown, StorageCloseWithAJobRunning)
{
    ASSERT_EQ(master_->cmd("rmirror_cmd start " + dev_ + " x"), "OK");
    start_writes();
    ASSERT_TRUE(copying_past(1)) << master_->log();
    stop_in_order();
    const std::string log = master_->log();
    EXPECT_NE(log.find("mirror job of slave device '" + dev_ + "' ends with the storage's close "
                       "(the worker ends at a stop)"),
              std::string::npos) << log;
    std::smatch at;
    const uint64_t blocks = SIZE / BS;
    ASSERT_TRUE(std::regex_search(log, at, std::regex("ALERT: sync operation ABORTED as the worker "
                                                      "ends at a stop, at block ([0-9]+) of " +
                                                      std::to_string(blocks))))
        << log;
    EXPECT_GE(std::stoull(at[1].str()), blocks / 100);
    EXPECT_EQ(log.find("ABORTED by mirror_break command"), std::string::npos) << log;
}

} // namespace
