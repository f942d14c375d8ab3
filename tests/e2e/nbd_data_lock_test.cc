// The data of a store (its data file, or its block device) is locked by the worker that writes
// it, before anything of it is written: a flock on the open data file, which every spelling of
// it reaches (a symbolic link to its folder, a hard link to it), and the exclusive open of a
// device, which the kernel refuses while a file system is mounted there. So two sections of one
// daemon never write one data file at once, however the configuration spells it and whatever
// the supervisor knows of it yet; a second daemon or a mounted file system keeps its disk from
// being served and nothing else, until it lets go; a mirror cannot be started onto another
// disk's device. Who holds what is told by the descriptors that are open now, never by the
// identity of a file that is gone, whose inode the file system may give to another store.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/daemon_sections.h"
#include "helpers/tagged_blocks.h"
#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

constexpr uint64_t NB = 4096; // the blocks of a 16 MiB disk
constexpr uint32_t SETUP_TAG = 1, OLD_TAG = 2, OTHER_TAG = 3;
// The daemon's own period of telling that a worker still waits, and of its tries where nothing
// wakes it sooner (a lock of another process, a mount).
constexpr std::chrono::seconds RETRY_PERIOD = 30s;

// Blocks [first, first + n) written through a client of port with tag, and flushed.
bool write_tagged(int port, uint32_t tag, uint64_t first = 0, uint64_t n = NB)
{
    Nbd c(port);
    for (uint64_t at = first; c.ok() && at < first + n; at += 256) {
        if (!c.pwrite(tagged(at, std::min<uint64_t>(256, first + n - at), tag), at * BS)) {
            return false;
        }
    }
    return c.ok() && c.flush();
}

// The blocks of port's disk that hold none of tags, read back by a new client.
uint64_t stray_blocks(int port, const std::vector<uint32_t> &tags, uint64_t n = NB)
{
    Nbd c(port);
    return c.ok() ? blocks_without(c.h, 0, n, tags) : n;
}

// The workers of sup that serve (have announced themselves ready on one of ports) and have
// the file at path open for writing. A worker that waits for the data may have it open to try
// its lock, and has written nothing; one just forked has the supervisor's descriptors until
// it closes those that are not its own.
std::vector<pid_t> writers(const KelvorSupervisor &sup, const std::string &path,
                           const std::vector<int> &ports)
{
    std::vector<pid_t> res;
    struct stat want;
    if (stat(path.c_str(), &want) != 0) {
        return res;
    }
    const std::string log = sup.log();
    std::vector<pid_t> ready;
    for (int port : ports) {
        const std::vector<pid_t> on = serving(log, port);
        ready.insert(ready.end(), on.begin(), on.end());
    }
    for (pid_t w : sup.workers()) {
        if (std::find(ready.begin(), ready.end(), w) != ready.end() &&
            !open_fds(w, want, true).empty()) {
            res.push_back(w);
        }
    }
    std::sort(res.begin(), res.end());
    return res;
}

// Whether a client of port is greeted within t.
bool greeted_within(Connecting &c, std::chrono::milliseconds t)
{
    const auto until = Clock::now() + t;
    return c.greeted([&] { return Clock::now() >= until; });
}

// A section on the test's folder name, its data at storage and its index folder index.
NbdSection section_on(const TempDir &dir, const std::string &name, const std::string &storage,
                      const std::string &index)
{
    NbdSection s = worker_in(dir, name);
    s.storage_path = storage;
    s.data_dir = index;
    return s;
}

// How a second section reaches the data file of a first one, under an index folder of its own.
struct Reach {
    const char *name;
    bool hard_link; // a folder holding a hard link to the data file, else a link to its folder
};

void PrintTo(const Reach &r, std::ostream *os)
{
    *os << r.name;
}

// A store that the daemon made itself at its start (so that nothing of it existed when its
// worker asked for it), and a reload that adds section B on A's data file, reached another
// way, while a client of A's old worker writes during its drain. A sampler of the workers'
// descriptors finds at most one writer of the data file at any time; B's client is never
// greeted; A's new worker serves A's port once the old one has ended, and B waits for it;
// every block holds what A's clients wrote.
class SecondSpellingAtAReload : public ::testing::TestWithParam<Reach> {};

TEST_P(SecondSpellingAtAReload, NeverTwoWritersAndTheSectionThatHadItServes)
{
    constexpr int ROUNDS = 64, PER_ROUND = 64; // NB blocks
    TempDir dir("kelvor_data_lock");
    const NbdSection a = section_on(dir, "a", dir.file("dA"), dir.file("iA"));
    auto sup = daemon_of({a});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    const std::vector<pid_t> first = serving(sup->log(), a.port);
    ASSERT_EQ(first.size(), 1u) << sup->log();
    const pid_t old = first[0];
    ASSERT_TRUE(write_tagged(a.port, SETUP_TAG));
    Nbd on_old(a.port);
    ASSERT_TRUE(on_old.ok());

    const std::string data = data_file(a);
    const NbdSection b = section_on(dir, "b", dir.file("dB"), dir.file("iB"));
    if (GetParam().hard_link) {
        ASSERT_EQ(mkdir(b.storage_path.c_str(), 0700), 0);
        ASSERT_EQ(link(data.c_str(), data_file(b).c_str()), 0);
    }
    else {
        ASSERT_EQ(symlink(a.storage_path.c_str(), b.storage_path.c_str()), 0);
    }
    // B last in the file: its worker is forked before A's new one.
    reload(*sup, {a, b});
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = sup->log();
            return count_of(log, "starting nbd process") == 3 &&
                   !lines_with(log, {"#" + std::to_string(old) + "(nbd)",
                                     "worker's shutdown is pending"})
                        .empty();
        },
        START_DEADLINE))
        << sup->log();
    // The old worker's client starts no round later than this, well within the grace.
    const auto old_until = Clock::now() + DRAIN_GRACE * 6 / 10;

    std::atomic<bool> done{false}, b_served{false};
    std::atomic<int> b_failed{0};
    std::atomic<size_t> most_writers{0};
    std::string two_writers;
    std::thread sampler([&] {
        while (!done) {
            const std::vector<pid_t> w = writers(*sup, data, {a.port, b.port});
            if (w.size() > most_writers) {
                most_writers = w.size();
                two_writers = ::testing::PrintToString(w);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    std::thread on_b([&] {
        Connecting client(b.port);
        if (client.greeted([&] { return bool(done); })) {
            b_served = true;
            Lockstep alone;
            write_rounds(client.h, 1, alone, 4, PER_ROUND, OTHER_TAG, b_failed);
        }
    });
    Lockstep alone;
    std::atomic<int> old_failed{0};
    const int old_rounds =
        write_rounds(on_old.h, 0, alone, ROUNDS, PER_ROUND, OLD_TAG, old_failed, old_until);
    EXPECT_GT(old_rounds, 0);
    EXPECT_EQ(old_failed.load(), 0) << sup->log();
    nbd_shutdown(on_old.h, 0);

    Connecting on_a(a.port);
    const bool a_served = greeted_within(on_a, DRAIN_GRACE + START_DEADLINE);
    std::vector<pid_t> now_a;
    if (a_served) {
        EXPECT_TRUE(wait_until(
            [&] {
                now_a = serving(sup->log(), a.port);
                return now_a.size() == 2;
            },
            START_DEADLINE))
            << sup->log();
    }
    if (now_a.size() == 2) {
        // B is told who has the data, and goes on waiting.
        EXPECT_TRUE(wait_until(
            [&] { return !lines_with(sup->log(), {waits_for_section(a, now_a[1])}).empty(); },
            START_DEADLINE))
            << sup->log();
    }
    done = true;
    sampler.join();
    on_b.join();
    EXPECT_LE(most_writers.load(), 1u)
        << "workers " << two_writers << " had " << data << " open for writing at once\n"
        << sup->log();
    EXPECT_FALSE(b_served) << "B served A's data while A's worker ran (its writes "
                           << (b_failed == 0 ? "acknowledged" : "failed") << ")\n"
                           << sup->log();
    EXPECT_TRUE(a_served) << "A's section is dark\n" << sup->log();
    EXPECT_EQ(serving(sup->log(), b.port), std::vector<pid_t>{}) << sup->log();
    stop(*sup);

    auto again = daemon_of({a});
    ASSERT_TRUE(again->proc->wait_err("activating pid", START_DEADLINE)) << again->log();
    EXPECT_EQ(stray_blocks(a.port, {SETUP_TAG, OLD_TAG}), 0u)
        << "blocks of A's disk hold what A's clients did not write";
}

INSTANTIATE_TEST_SUITE_P(
    Reaches, SecondSpellingAtAReload,
    ::testing::Values(Reach{"LinkToTheDataFolder", false}, Reach{"HardLinkToTheDataFile", true}),
    [](const ::testing::TestParamInfo<Reach> &i) { return std::string(i.param.name); });

// Two sections on one data file that does not exist yet, spelled through a symbolic link to
// the folder above it, each with an index folder of its own, started together again and again:
// only one of them serves, and has the data file open for writing; the other one waits for it,
// saying so, and a write through it never reaches the disk the first one serves.
TEST(DataLock, OneNewDataFileOfTwoSpellingsAtAStartHasOneWriter)
{
    TempDir dir("kelvor_data_lock");
    constexpr int STARTS = 4;
    for (int i = 0; i < STARTS; i++) {
        SCOPED_TRACE("start " + std::to_string(i));
        const std::string run = dir.file("run" + std::to_string(i));
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((run + "/real").c_str(), 0700), 0);
        ASSERT_EQ(symlink((run + "/real").c_str(), (run + "/p").c_str()), 0);
        const NbdSection a =
            section_on(dir, "a" + std::to_string(i), run + "/real/d", run + "/ia");
        const NbdSection b = section_on(dir, "b" + std::to_string(i), run + "/p/d", run + "/ib");
        auto sup = daemon_of(i % 2 == 0 ? std::vector<NbdSection>{a, b}
                                        : std::vector<NbdSection>{b, a});
        ASSERT_TRUE(wait_until([&] { return served_or_waiting(sup->log(), 2); }, START_DEADLINE))
            << sup->log();
        const auto [holder, waiter] = holder_and_waiter(sup->log(), a, b);
        const std::vector<pid_t> held_by = serving(sup->log(), holder.port);
        ASSERT_EQ(held_by.size(), 1u) << sup->log();
        EXPECT_TRUE(greets(holder.port, START_DEADLINE)) << sup->log();
        Connecting to_waiter(waiter.port);
        const bool waiter_served = greeted_within(to_waiter, 3s);
        EXPECT_FALSE(waiter_served) << "both sections serve\n" << sup->log();
        EXPECT_EQ(writers(*sup, data_file(a), {a.port, b.port}), held_by) << sup->log();
        if (waiter_served) {
            const std::vector<uint8_t> blocks = tagged(0, 16, OTHER_TAG);
            EXPECT_EQ(nbd_pwrite(to_waiter.h, blocks.data(), blocks.size(), 0, 0), 0);
            EXPECT_EQ(nbd_flush(to_waiter.h, 0), 0);
            EXPECT_EQ(stray_blocks(holder.port, {OTHER_TAG}, 16), 16u)
                << "a write through one section reads back through the other";
        }
        else {
            EXPECT_TRUE(wait_until(
                [&] {
                    return !lines_with(sup->log(), {waits_for_section(holder, held_by[0])})
                                .empty();
                },
                START_DEADLINE))
                << sup->log();
        }
        stop(*sup);
        if (HasFailure()) {
            break;
        }
    }
}

// What two daemons share.
struct Shared {
    const char *name;
    bool device; // a loop device, else a data file
};

void PrintTo(const Shared &s, std::ostream *os)
{
    *os << s.name;
}

// Two daemons (two supervisors, two configurations) on one data file or device, each under an
// index folder of its own. The second one's section is not served, and its log says why (the
// processes of the first that lock the data file; a device held exclusively); the first serves
// on, and nothing the second is asked reaches its disk. Once the first has stopped, the second
// serves what the first wrote.
class TwoDaemonsOnOneData : public ::testing::TestWithParam<Shared> {};

TEST_P(TwoDaemonsOnOneData, TheSecondWaitsUntilTheFirstHasStopped)
{
    TempDir dir("kelvor_data_lock");
    std::unique_ptr<loopfs::loop_dev> dev;
    std::string data;
    if (GetParam().device) {
        dev = std::make_unique<loopfs::loop_dev>(16 << 20);
        ASSERT_TRUE(dev->ok()) << dev->error;
        data = dev->dev;
    }
    const NbdSection a = section_on(dir, "a", dev ? data : dir.file("d"), dir.file("ia"));
    const NbdSection b = section_on(dir, "b", a.storage_path, dir.file("ib"));
    if (!dev) {
        data = data_file(a);
    }
    auto first = daemon_of({a});
    ASSERT_TRUE(first->proc->wait_err("activating pid", START_DEADLINE)) << first->log();
    ASSERT_TRUE(write_tagged(a.port, SETUP_TAG));
    const pid_t first_worker = serving(first->log(), a.port).at(0);

    auto second = daemon_of({b});
    auto told = [&] {
        const std::string log = second->log();
        if (dev) {
            return !lines_with(log, {data, "held exclusively"}).empty();
        }
        for (pid_t p : {first->proc->pid(), first_worker}) {
            if (!lines_with(log, {data, "locked by process " + std::to_string(p) + " ("})
                     .empty()) {
                return true;
            }
        }
        return false;
    };
    ASSERT_TRUE(wait_until(
        [&] { return told() || second->log().find("activating pid") != std::string::npos; },
        START_DEADLINE))
        << second->log();
    EXPECT_TRUE(told()) << second->log();
    {
        Connecting to_second(b.port);
        const bool second_served = greeted_within(to_second, 3s);
        EXPECT_FALSE(second_served) << "two daemons serve one data\n" << second->log();
        EXPECT_EQ(writers(*second, data, {b.port}), std::vector<pid_t>{}) << second->log();
        if (second_served) {
            Lockstep alone;
            std::atomic<int> failed{0};
            write_rounds(to_second.h, 0, alone, 4, 64, OTHER_TAG, failed);
        }
    }
    EXPECT_EQ(stray_blocks(a.port, {SETUP_TAG}), 0u)
        << "a write of the second daemon reached the first's disk";

    stop(*first);
    ASSERT_TRUE(wait_until([&] { return !serving(second->log(), b.port).empty(); },
                           RETRY_PERIOD + START_DEADLINE))
        << second->log();
    EXPECT_EQ(stray_blocks(b.port, {SETUP_TAG}), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Data, TwoDaemonsOnOneData,
    ::testing::Values(Shared{"DataFile", false}, Shared{"LoopDevice", true}),
    [](const ::testing::TestParamInfo<Shared> &i) { return std::string(i.param.name); });

// A loop device mounted in the test's mount namespace, unmounted at the end.
struct MountedDevice {
    loopfs::loop_dev dev{32 << 20};
    TempDir dir{"kelvor_data_lock_mnt"};
    std::string mnt = dir.file("mnt");
    bool mounted = false;

    MountedDevice()
    {
        mounted = loopfs::private_mounts() && dev.ok() && mkdir(mnt.c_str(), 0700) == 0 &&
                  loopfs::run("mkfs.ext4 -q -F " + dev.dev + " >/dev/null 2>&1") &&
                  loopfs::run("mount -t ext4 " + dev.dev + " " + mnt);
    }
    ~MountedDevice() { unmount(); }
    bool unmount()
    {
        if (mounted && umount2(mnt.c_str(), 0) == 0) {
            mounted = false;
        }
        return !mounted;
    }
};

// Disk A's data a device with a mounted file system, beside disk B: the daemon serves B, reads
// and writes, and does not stop; A is not served, and its log says that the device is mounted.
// Once it is unmounted, A is served.
TEST(DataLock, AMountedDeviceIsNotServedAndNothingElseStops)
{
    MountedDevice m;
    ASSERT_TRUE(m.mounted) << m.dev.error;
    TempDir dir("kelvor_data_lock");
    const NbdSection a = section_on(dir, "a", m.dev.dev, dir.file("ia"));
    const NbdSection b = worker_in(dir, "b");
    auto sup = daemon_of({a, b});
    auto told = [&] { return !lines_with(sup->log(), {m.dev.dev, "mounted"}).empty(); };
    ASSERT_TRUE(wait_until(
        [&] {
            return !serving(sup->log(), b.port).empty() &&
                   (told() || !serving(sup->log(), a.port).empty());
        },
        START_DEADLINE))
        << sup->log();
    EXPECT_TRUE(told()) << sup->log();
    {
        Connecting to_a(a.port);
        const bool a_served = greeted_within(to_a, 3s);
        EXPECT_FALSE(a_served) << "a mounted device is served\n" << sup->log();
        if (a_served) {
            const std::vector<uint8_t> blocks = tagged(0, 16, OTHER_TAG);
            EXPECT_EQ(nbd_pwrite(to_a.h, blocks.data(), blocks.size(), 0, 0), 0)
                << nbd_get_error();
        }
    }
    EXPECT_TRUE(write_tagged(b.port, SETUP_TAG)) << sup->log();
    EXPECT_EQ(stray_blocks(b.port, {SETUP_TAG}), 0u);
    ASSERT_TRUE(sup->proc->running()) << sup->log();

    ASSERT_TRUE(m.unmount());
    ASSERT_TRUE(wait_until([&] { return !serving(sup->log(), a.port).empty(); },
                           RETRY_PERIOD + START_DEADLINE))
        << sup->log();
    EXPECT_TRUE(write_tagged(a.port, OLD_TAG)) << sup->log();
    EXPECT_EQ(stray_blocks(a.port, {OLD_TAG}), 0u);
    EXPECT_EQ(stray_blocks(b.port, {SETUP_TAG}), 0u);
}

// Whether a process of sup (its supervisor or a worker) has the file open.
bool inode_open(const KelvorSupervisor &sup, const struct stat &file)
{
    std::vector<pid_t> pids = sup.workers();
    pids.push_back(sup.proc->pid());
    return std::any_of(pids.begin(), pids.end(),
                       [&](pid_t p) { return !open_fds(p, file).empty(); });
}

// Disk A serves on ext4 (a single block group, which hands the lowest free inode out first),
// and its bitmap is removed; A's worker is killed and forked again, and once nothing of the
// daemon has the removed bitmap open any more, its inode is free. A copy of A's store in a
// sibling folder gets that inode for its own bitmap, and a reload adds section B on the copy:
// B is served, whatever inode A's bitmap once had.
TEST(DataLock, ABitmapInodeFreedAndReusedIsAnotherStore)
{
    loopfs::scratch_fs fs("ext4", "", "-b 4096");
    ASSERT_TRUE(fs.ok()) << fs.error;
    TempDir dir("kelvor_data_lock");
    NbdSection a = worker_in(dir, "a");
    a.data_dir = fs.mnt + "/a";
    NbdSection b = worker_in(dir, "b");
    b.data_dir = fs.mnt + "/b";
    ASSERT_NO_FATAL_FAILURE(make_store(a));
    auto sup = daemon_of({a});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    ASSERT_TRUE(write_tagged(a.port, SETUP_TAG, 0, 256));
    // Made now, so that its own inode is not the one freed below.
    ASSERT_EQ(mkdir(b.data_dir.c_str(), 0700), 0);
    const std::string map = a.data_dir + "/map";
    struct stat old_map;
    ASSERT_EQ(stat(map.c_str(), &old_map), 0);
    ASSERT_EQ(unlink(map.c_str()), 0);
    ASSERT_TRUE(wait_until([&] { return !lines_with(sup->log(), {"ALERT", map}).empty(); },
                           WORK_DEADLINE))
        << sup->log();
    ASSERT_EQ(kill(serving(sup->log(), a.port).at(0), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return serving(sup->log(), a.port).size() == 2; },
                           START_DEADLINE))
        << sup->log();
    ASSERT_TRUE(wait_until([&] { return !inode_open(*sup, old_map); }, START_DEADLINE))
        << "the daemon keeps the removed bitmap open\n"
        << sup->log();

    // The copy's bitmap is the first new file that gets the freed inode: files made before it
    // take the lower free ones (a counter's temporary file, say).
    std::vector<std::string> fillers;
    bool reused = false;
    for (int i = 0; i < 1000 && !reused; i++) {
        const std::string f = b.data_dir + "/filler" + std::to_string(i);
        const int fd = open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << f;
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        close(fd);
        reused = st.st_ino == old_map.st_ino;
        if (reused) {
            ASSERT_EQ(rename(f.c_str(), (b.data_dir + "/map").c_str()), 0);
        }
        else {
            fillers.push_back(f);
        }
    }
    ASSERT_TRUE(reused) << "ext4 gave inode " << old_map.st_ino << " to no new file";
    for (const std::string &f : fillers) {
        unlink(f.c_str());
    }
    write_file(b.data_dir + "/map", read_file(map));
    ASSERT_TRUE(sh("cp --sparse=always " + a.data_dir + "/storage " + a.data_dir + "/seq " +
                   b.data_dir + "/"));
    struct stat new_map;
    ASSERT_EQ(stat((b.data_dir + "/map").c_str(), &new_map), 0);
    ASSERT_EQ(new_map.st_ino, old_map.st_ino);
    ASSERT_EQ(new_map.st_dev, old_map.st_dev);

    reload(*sup, {a, b});
    ASSERT_TRUE(wait_until(
        [&] {
            return !serving(sup->log(), b.port).empty() ||
                   !lines_with(sup->log(), {WAITS_FOR_A_SECTION}).empty();
        },
        START_DEADLINE))
        << sup->log();
    EXPECT_EQ(lines_with(sup->log(), {WAITS_FOR_A_SECTION}), std::vector<std::string>{})
        << sup->log();
    ASSERT_TRUE(wait_until([&] { return !serving(sup->log(), b.port).empty(); }, START_DEADLINE))
        << sup->log();
    EXPECT_EQ(stray_blocks(b.port, {SETUP_TAG}, 256), 0u);
}

// A mirror started on disk A onto the loop device that is disk B's data is refused, with a
// line, and B's blocks stay what B's client wrote.
TEST(DataLock, AMirrorOntoAnotherDisksDeviceIsRefused)
{
    loopfs::loop_dev dev(16 << 20);
    ASSERT_TRUE(dev.ok()) << dev.error;
    TempDir dir("kelvor_data_lock");
    const NbdSection a = worker_in(dir, "a");
    const NbdSection b = section_on(dir, "b", dev.dev, dir.file("ib"));
    auto sup = daemon_of({a, b});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE, 2)) << sup->log();
    ASSERT_TRUE(write_tagged(a.port, SETUP_TAG));
    ASSERT_TRUE(write_tagged(b.port, OTHER_TAG));

    const std::string reply = control_cmd(a.control_socket, "mirror_start " + dev.dev);
    EXPECT_NE(reply, "OK") << sup->log();
    if (reply == "OK") {
        // Its copy done, so that what it wrote shows below.
        wait_until([&] {
            return control_cmd(a.control_socket, "mirror_status " + dev.dev)
                       .rfind("OK_SYNCHING", 0) != 0;
        }, WORK_DEADLINE);
        control_cmd(a.control_socket, "mirror_break " + dev.dev);
    }
    else {
        EXPECT_TRUE(wait_until(
            [&] {
                return !lines_with(sup->log(), {"open device " + dev.dev + " failed", "busy"})
                            .empty();
            },
            WORK_DEADLINE))
            << sup->log();
    }
    EXPECT_EQ(stray_blocks(b.port, {OTHER_TAG}), 0u) << "the mirror wrote B's disk";
}

// One data folder under two index folders: the worker that did not get the data waits; killed
// with SIGKILL, the holder's worker gives it up, and the waiting worker is given the store and
// serves what was written, with no warning that a store this daemon served was made anew
// (its own bitmap is new, the data it had never served under it).
TEST(DataLock, TheWaiterOfAKilledHoldersDataServesItWithNoFalseWarning)
{
    TempDir dir("kelvor_data_lock");
    const NbdSection a = section_on(dir, "a", dir.file("d"), dir.file("ia"));
    const NbdSection b = section_on(dir, "b", dir.file("d"), dir.file("ib"));
    ASSERT_NO_FATAL_FAILURE(make_store(a));
    // B listed first: A's worker is forked first, and most often takes the data.
    auto sup = daemon_of({b, a});
    ASSERT_TRUE(wait_until([&] { return one_serves_one_waits_for_it(sup->log()); }, START_DEADLINE))
        << sup->log();
    const auto [holder, waiter] = holder_and_waiter(sup->log(), a, b);
    ASSERT_TRUE(write_tagged(holder.port, SETUP_TAG, 0, 256));
    ASSERT_EQ(kill(serving(sup->log(), holder.port).at(0), SIGKILL), 0);
    ASSERT_TRUE(wait_until([&] { return !serving(sup->log(), waiter.port).empty(); },
                           START_DEADLINE))
        << sup->log();
    EXPECT_EQ(stray_blocks(waiter.port, {SETUP_TAG}, 256), 0u);
    EXPECT_EQ(count_of(sup->log(), "is made anew, where this daemon served the store before"), 0u)
        << sup->log();
}

// A data file the daemon makes is its user's alone to read.
TEST(DataLock, ANewDataFileIsMode0600)
{
    TempDir dir("kelvor_data_lock");
    const NbdSection a = worker_in(dir, "a");
    auto sup = daemon_of({a});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    struct stat st;
    ASSERT_EQ(stat(data_file(a).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
}

} // namespace
