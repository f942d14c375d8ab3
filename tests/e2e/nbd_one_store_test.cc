// One store is one store however a configuration spells it. Two sections whose paths name the
// same files (a symbolic link to the store's folder, a folder of hard links to its files, its
// data folder under a second index folder) or the same control socket claim one thing, and
// the daemon lets one worker at a time have it: the other waits for as long as the holder
// runs, serving nothing, and says for whom; at a reload the new worker of the section that
// the old worker served goes first. The supervisor keeps a lock across hand-overs for as long
// as a section claims its files and gives up those that nobody claims; a lock that another
// process holds is that process's, waited for (or, for a control socket, refused) and named,
// never blamed on the workers of other disks. A store reached through links is watched as
// the files it names, so that only a real change raises an ALERT.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "helpers/daemon_sections.h"
#include "helpers/tagged_blocks.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

// How a second section names the store of a first one.
enum class respelling {
    symlink,     // storage and index path a symbolic link to the store's folder
    hard_links,  // a folder of hard links to the store's files
    data_folder, // the store's data folder through a link, under an index folder of its own
};

struct Spelling {
    const char *name;
    respelling how;
};

void PrintTo(const Spelling &s, std::ostream *os)
{
    *os << s.name;
}

const Spelling SYMLINK{"Symlink", respelling::symlink};
const Spelling HARD_LINKS{"HardLinks", respelling::hard_links};
const Spelling DATA_FOLDER{"DataFolderUnderTwoIndexFolders", respelling::data_folder};

// A test's stores and control sockets, each section's in a folder of its own.
struct Stores {
    TempDir dir{"kelvor_one_store"};

    NbdSection section(const std::string &name, const std::string &size = "16m") const
    {
        NbdSection base;
        base.size = size;
        return worker_in(dir, name, base);
    }
    // The first section of a respelling: its data folder beside its index folder where the
    // respelling names that folder alone.
    NbdSection first(respelling how) const
    {
        NbdSection s = section("a");
        if (how == respelling::data_folder) {
            s.storage_path = dir.file("a/data");
            s.data_dir = dir.file("a/index");
        }
        return s;
    }
    // Section name, with a port and control socket of its own, on the store of `of`, named
    // as how says. Hard links are made to the store's files as they are now.
    NbdSection respelled(const NbdSection &of, respelling how, const std::string &name) const
    {
        NbdSection s = section(name, of.size);
        const std::string at = dir.file(name);
        switch (how) {
        case respelling::symlink:
            s.data_dir = at + "/link";
            EXPECT_EQ(symlink(of.data_dir.c_str(), s.data_dir.c_str()), 0);
            break;
        case respelling::hard_links:
            s.data_dir = at + "/links";
            EXPECT_TRUE(sh("cp -al " + of.data_dir + " " + s.data_dir));
            break;
        case respelling::data_folder:
            s.storage_path = at + "/data-link";
            s.data_dir = at + "/index";
            EXPECT_EQ(symlink(of.storage_path.c_str(), s.storage_path.c_str()), 0);
            break;
        }
        return s;
    }
};

// Two sections on one store, started together again and again: whichever worker takes the
// store, the other one waits for as long as it runs, saying so once with the holder's section
// and pid. Only the holder has the data file open, greets on its port and has its control
// socket; the other one's port accepts and never greets.
class OneStoreAtAStart : public ::testing::TestWithParam<Spelling> {};

TEST_P(OneStoreAtAStart, OnlyOneWorkerHasIt)
{
    Stores st;
    const NbdSection a = st.first(GetParam().how);
    ASSERT_NO_FATAL_FAILURE(make_store(a));
    const NbdSection c = st.respelled(a, GetParam().how, "c");
    const std::string data = data_file(a);
    // Which worker comes to the store first is a race, and each start another draw of it.
    // Every other start C's worker is slow to lock its control socket (a lock manager that
    // answers late), so that A's comes first.
    const std::vector<std::string> c_late =
        preload_env(NFS_FLOCK_LIB, {"NFS_FLOCK_SLOW_MS=1000",
                                    "NFS_FLOCK_SLOW_PATH=" + c.control_socket + ".lock"});
    constexpr int STARTS = 10;
    for (int i = 0; i < STARTS; i++) {
        SCOPED_TRACE("start " + std::to_string(i) + (i % 2 == 1 ? ", C late" : ""));
        auto sup = daemon_of({a, c}, i % 2 == 1 ? c_late : std::vector<std::string>{});
        // Each worker has served, or said that it waits.
        ASSERT_TRUE(wait_until([&] { return served_or_waiting(sup->log(), 2); }, START_DEADLINE))
            << sup->log();
        const auto [holder, waiter] = holder_and_waiter(sup->log(), a, c);
        // A worker that took the store after all greets within a second of saying that it
        // waits.
        EXPECT_FALSE(greets(waiter.port, 3s)) << sup->log();
        EXPECT_TRUE(greets(holder.port, START_DEADLINE)) << sup->log();
        const std::string log = sup->log();
        const std::vector<pid_t> held_by = serving(log, holder.port);
        ASSERT_EQ(held_by.size(), 1u) << log;
        EXPECT_EQ(serving(log, waiter.port), std::vector<pid_t>{}) << log;
        EXPECT_EQ(count_of(log, waits_for_section(holder, held_by[0])), 1u) << log;
        EXPECT_EQ(with_open(sup->workers(), data), held_by) << log;
        EXPECT_FALSE(path_exists(waiter.control_socket));
        stop(*sup);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, OneStoreAtAStart, ::testing::Values(SYMLINK, HARD_LINKS, DATA_FOLDER),
    [](const ::testing::TestParamInfo<Spelling> &i) { return std::string(i.param.name); });

// A reload adds section C on A's store spelled another way, beside A and an unrelated B. A
// client of A's old worker writes every block (or, where it stays idle, the new workers would
// make the snapshot's copies), then clients of A's and of C's new workers write the same
// blocks in rounds started together. Only A's new worker is served: C's client is never
// greeted, and C's worker says that it waits for A's. Served again by A alone, every block
// holds what A's clients wrote and the snapshot what it held when it was taken.
class OneStoreAtAReload : public ::testing::TestWithParam<std::tuple<Spelling, bool>> {};

TEST_P(OneStoreAtAReload, OnlyTheOldWorkersSectionServesIt)
{
    const auto [spelling, old_writes] = GetParam();
    constexpr int ROUNDS = 64, PER_ROUND = 64;
    constexpr uint64_t NB = uint64_t(ROUNDS) * PER_ROUND; // the whole 16 MiB disk
    constexpr uint32_t SETUP_TAG = 1, OLD_TAG = 2, A_TAG = 3, C_TAG = 4;
    Stores st;
    const int p = free_tcp_port_run(2); // A's port and its snapshot's
    NbdSection a = st.section("a");
    a.port = p;
    const NbdSection b = st.section("b");
    auto sup = daemon_of({a, b});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE, 2)) << sup->log();
    const std::vector<pid_t> first = serving(sup->log(), a.port);
    ASSERT_EQ(first.size(), 1u) << sup->log();
    const pid_t old = first[0];
    {
        Nbd setup(a.port);
        ASSERT_TRUE(setup.ok());
        for (uint64_t at = 0; at < NB; at += 256) {
            ASSERT_TRUE(setup.pwrite(tagged(at, 256, SETUP_TAG), at * BS));
        }
        ASSERT_TRUE(setup.flush());
    }
    ASSERT_EQ(control_cmd(a.control_socket, "snap s " + std::to_string(p + 1)), "OK");
    Nbd on_old(a.port);
    ASSERT_TRUE(on_old.ok());
    const NbdSection c = st.respelled(a, spelling.how, "c");
    // C comes last in the file, so that its worker is forked first: older than A's new worker,
    // it still waits for that one.
    reload(*sup, {a, b, c});
    // Clients that come from now on reach the new workers: the old one accepts no more, and
    // the new set, forked, listens on C's port.
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = sup->log();
            return count_of(log, "starting nbd process") == 5 &&
                   !lines_with(log, {"#" + std::to_string(old) + "(nbd)",
                                     "worker's shutdown is pending"})
                        .empty();
        },
        START_DEADLINE))
        << sup->log();
    // The old worker's client starts no round later than this, so that it is done well within
    // the grace however slowly it writes.
    const auto old_until = std::chrono::steady_clock::now() + DRAIN_GRACE * 6 / 10;

    Lockstep step;
    std::atomic<int> failed{0}, c_failed{0};
    std::atomic<bool> a_done{false}, c_served{false};
    std::thread on_c([&] {
        Connecting client(c.port);
        if (client.greeted([&] { return bool(a_done); })) {
            step.set_active(1, true);
            c_served = true;
            write_rounds(client.h, 1, step, ROUNDS, PER_ROUND, C_TAG, c_failed);
            step.set_active(1, false);
        }
    });
    std::thread on_a([&] {
        Connecting client(a.port);
        const auto until = Clock::now() + DRAIN_GRACE + START_DEADLINE;
        if (!client.greeted([&] { return Clock::now() >= until; })) {
            failed++;
        }
        else {
            // Together with C's client where that is served, else once C's worker has said
            // that it waits.
            wait_until([&] {
                return c_served || sup->log().find(WAITS_FOR_A_SECTION) != std::string::npos;
            }, START_DEADLINE);
            step.set_active(0, true);
            write_rounds(client.h, 0, step, ROUNDS, PER_ROUND, A_TAG, failed);
            step.set_active(0, false);
        }
        a_done = true;
    });
    int old_rounds = 0;
    if (old_writes) {
        Lockstep alone;
        old_rounds =
            write_rounds(on_old.h, 0, alone, ROUNDS, PER_ROUND, OLD_TAG, failed, old_until);
        EXPECT_GT(old_rounds, 0);
    }
    nbd_shutdown(on_old.h, 0);
    on_a.join();
    on_c.join();
    RecordProperty("old_rounds", old_rounds);
    EXPECT_EQ(failed.load(), 0) << sup->log();
    EXPECT_FALSE(c_served) << "C's client was served while A's new worker wrote the store";
    const std::string log = sup->log();
    const std::vector<pid_t> on_a_port = serving(log, a.port);
    ASSERT_EQ(on_a_port.size(), 2u) << log;
    EXPECT_EQ(count_of(log, waits_for_section(a, on_a_port[1])), 1u) << log;
    EXPECT_EQ(serving(log, c.port), std::vector<pid_t>{}) << log;
    stop(*sup);

    auto again = daemon_of({a});
    ASSERT_TRUE(again->proc->wait_err("activating pid", START_DEADLINE)) << again->log();
    ASSERT_TRUE(wait_until([&] { return tcp_port_accepts(p + 1); }, START_DEADLINE))
        << again->log();
    Nbd snap(p + 1);
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(blocks_without(snap.h, 0, NB, {SETUP_TAG}), 0u)
        << "blocks of the snapshot hold data written after it";
    Nbd disk(a.port);
    ASSERT_TRUE(disk.ok());
    EXPECT_EQ(blocks_without(disk.h, 0, NB, {OLD_TAG, A_TAG}), 0u)
        << "blocks of the disk hold what A's clients did not write";
    stop(*again);
}

INSTANTIATE_TEST_SUITE_P(
    Spellings, OneStoreAtAReload,
    ::testing::Combine(::testing::Values(SYMLINK, HARD_LINKS), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<Spelling, bool>> &i) {
        return std::string(std::get<0>(i.param).name) +
               (std::get<1>(i.param) ? "OldWorkerWrites" : "OldWorkerIdle");
    });

// Reloads add section C, whose control socket is A's named through a link to its folder, on a
// store of its own (of another size), and drop it again. Each time A's new worker takes the
// control socket over from the old one and serves A's port again, and C's worker waits for it,
// saying so, until the next reload ends it.
TEST(OneControlSocket, AtAReloadItStaysWithTheSectionThatHadIt)
{
    Stores st;
    const NbdSection a = st.section("a", "16m");
    NbdSection c = st.section("c", "32m");
    ASSERT_EQ(symlink(st.dir.file("a").c_str(), st.dir.file("a-link").c_str()), 0);
    c.control_socket = st.dir.file("a-link/control.sock");
    auto sup = daemon_of({a});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    // Which of the two new workers comes to the control socket first is a race: each reload is
    // another draw of it.
    constexpr int RELOADS = 6;
    for (int i = 0; i < RELOADS; i++) {
        SCOPED_TRACE("reload " + std::to_string(i));
        const std::vector<pid_t> before = serving(sup->log(), a.port);
        ASSERT_FALSE(before.empty()) << sup->log();
        reload(*sup, {a, c});
        std::string status;
        ASSERT_TRUE(wait_until(
            [&] {
                status = control_cmd(a.control_socket, "get_status");
                return status.find(" npid=") != std::string::npos &&
                       status.find(" npid=" + std::to_string(before.back()) + " ") ==
                           std::string::npos;
            },
            START_DEADLINE))
            << sup->log();
        EXPECT_NE(status.find(" port=" + std::to_string(a.port) + " "), std::string::npos)
            << status;
        EXPECT_NE(status.find(" size=16777216 "), std::string::npos) << status;
        ASSERT_TRUE(greets(a.port, START_DEADLINE)) << sup->log();
        std::string log = sup->log();
        const std::vector<pid_t> on_a = serving(log, a.port);
        ASSERT_EQ(on_a.size(), before.size() + 1) << log;
        EXPECT_NE(status.find(" npid=" + std::to_string(on_a.back()) + " "), std::string::npos)
            << status;
        // C's worker says so on its own time, once it is told who has the control socket.
        const std::vector<std::string> c_waits = {"control socket ",
                                                  waits_for_section(a, on_a.back())};
        EXPECT_TRUE(wait_until([&] { return !lines_with(sup->log(), c_waits).empty(); },
                               START_DEADLINE))
            << sup->log();
        log = sup->log();
        EXPECT_EQ(lines_with(log, c_waits).size(), 1u) << log;
        EXPECT_EQ(serving(log, c.port), std::vector<pid_t>{}) << log;

        reload(*sup, {a});
        ASSERT_TRUE(wait_until([&] { return serving(sup->log(), a.port).size() > on_a.size(); },
                               START_DEADLINE))
            << sup->log();
    }
}

// Which lock of a disk a case is about.
struct WhichLock {
    const char *name;
    bool control; // the control socket's lock file, else the store's bitmap
};

void PrintTo(const WhichLock &f, std::ostream *os)
{
    *os << f.name;
}

const auto BOTH_LOCKS =
    ::testing::Values(WhichLock{"StoreBitmap", false}, WhichLock{"ControlLockFile", true});

std::string lock_case_name(const ::testing::TestParamInfo<WhichLock> &i)
{
    return i.param.name;
}

// flock(1) holds a lock of disk B, in a daemon that serves disks A and B, from before the
// daemon starts, for 3 s and until B's worker has met it. A is served meanwhile; B's worker
// waits for the store (a refused control socket makes it end, to be forked again), its log
// naming flock as the holder, never A's worker, and B is served once flock has ended.
class ForeignLockOfOneDisk : public ::testing::TestWithParam<WhichLock> {};

TEST_P(ForeignLockOfOneDisk, IsWaitedForAloneAndNamed)
{
    const bool control = GetParam().control;
    Stores st;
    const NbdSection b = st.section("b"), a = st.section("a");
    const std::string path = control ? b.control_socket + ".lock" : b.data_dir + "/map";
    ASSERT_TRUE(sh("mkdir -p " + b.data_dir));
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0) << path;
    close(made);
    // --close: flock holds the lock itself, not the command it runs.
    Process holder({"/usr/bin/flock", "--exclusive", "--close", path, "sleep", "600"},
                   st.dir.path());
    ASSERT_TRUE(wait_until([&] { return flock_holders(path) == std::vector<pid_t>{holder.pid()}; },
                           START_DEADLINE));
    const auto since = Clock::now();
    // B listed first: its worker is forked after A's, so that A's worker, alive throughout, is
    // an older worker of the daemon than B's.
    auto sup = daemon_of({b, a});
    const std::string what = control ? "control socket " + b.control_socket + " is "
                                     : "the store " + b.data_dir + " is ";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = sup->log();
            return serving(log, a.port).size() == 1 && log.find(what) != std::string::npos &&
                   Clock::now() - since >= 3s;
        },
        START_DEADLINE))
        << sup->log();
    const pid_t a_worker = serving(sup->log(), a.port)[0];
    kill(-holder.pid(), SIGKILL);
    ASSERT_TRUE(holder.wait_exit(END_DEADLINE).has_value());
    ASSERT_TRUE(wait_until(
        [&] {
            const std::vector<pid_t> h = flock_holders(path);
            return std::find(h.begin(), h.end(), holder.pid()) == h.end();
        },
        END_DEADLINE));

    ASSERT_TRUE(wait_until([&] { return serving(sup->log(), b.port).size() == 1; },
                           START_DEADLINE))
        << sup->log();
    EXPECT_TRUE(greets(b.port, START_DEADLINE)) << sup->log();
    const std::string log = sup->log();
    const std::string named = control ? "control socket " + b.control_socket +
                                            " is in use by process " +
                                            std::to_string(holder.pid()) + " ("
                                      : "the store " + b.data_dir + " is locked by process " +
                                            std::to_string(holder.pid()) + " (";
    EXPECT_NE(log.find(named), std::string::npos) << log;
    EXPECT_EQ(log.find(what + "held by worker " + std::to_string(a_worker)), std::string::npos)
        << log;
    if (control) {
        // A, and B's worker forked again after the refusal.
        EXPECT_GE(count_of(log, "starting nbd process"), 3u) << log;
    }
    EXPECT_EQ(serving(log, a.port), std::vector<pid_t>{a_worker}) << log;
}

INSTANTIATE_TEST_SUITE_P(Locks, ForeignLockOfOneDisk, BOTH_LOCKS, lock_case_name);

// A reload respells disk B's store (its folder through a link) while an idle client keeps B's
// old worker serving, in a daemon with disk A besides: B's new worker serves once the old
// one has ended after its grace, waiting for nothing of A's, with B's data as it was.
TEST(OneStoreAtAReload, ARespelledStoreIsServedOnceItsDrainingWorkerHasEnded)
{
    Stores st;
    const NbdSection b = st.section("b"), a = st.section("a");
    // B listed first: at the reload its new worker is forked after A's, which is then an
    // older worker of the daemon than it and runs on.
    auto sup = daemon_of({b, a});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE, 2)) << sup->log();
    const std::vector<pid_t> first = serving(sup->log(), b.port);
    ASSERT_EQ(first.size(), 1u) << sup->log();
    const std::vector<uint8_t> data = pattern(1 << 20, 0x6b);
    {
        Nbd writer(b.port);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer.pwrite(data, 1 << 20));
        ASSERT_TRUE(writer.flush());
    }
    Nbd idle(b.port);
    ASSERT_TRUE(idle.ok());
    NbdSection respelled = b;
    respelled.data_dir = st.dir.file("b/link");
    ASSERT_EQ(symlink(b.data_dir.c_str(), respelled.data_dir.c_str()), 0);
    reload(*sup, {respelled, a});
    ASSERT_TRUE(sup->proc->wait_err("nbd process " + std::to_string(first[0]) +
                                        " terminated normally",
                                    DRAIN_GRACE + END_DEADLINE))
        << sup->log();
    ASSERT_TRUE(wait_until([&] { return serving(sup->log(), b.port).size() == 2; },
                           START_DEADLINE))
        << sup->log();
    Nbd now(b.port);
    ASSERT_TRUE(now.ok());
    EXPECT_EQ(now.pread(data.size(), 1 << 20), data);
}

// A process of the test's that tries the lock of the bitmap at path over and over (a flock
// that does not wait, on a descriptor open for writing), giving it back at once whenever it
// gets it, until finish() says how often it had it.
class LockTrier {
  public:
    explicit LockTrier(const std::string &path)
    {
        if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(report_, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(stop_[1]);
            close(report_[0]);
            const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
            long had = fd == -1 ? -1 : 0;
            struct pollfd p = {stop_[0], POLLIN, 0};
            while (fd != -1 && poll(&p, 1, 0) == 0) {
                if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    had++;
                    flock(fd, LOCK_UN);
                }
                usleep(100);
            }
            (void)!write(report_[1], &had, sizeof(had));
            _exit(0);
        }
        close(stop_[0]);
        close(report_[1]);
        stop_[0] = report_[1] = -1;
    }
    ~LockTrier() { finish(); }
    LockTrier(const LockTrier &) = delete;
    LockTrier &operator=(const LockTrier &) = delete;

    // How often it had the lock; -1 where it could not try.
    long finish()
    {
        if (pid_ <= 0) {
            return -1;
        }
        close(stop_[1]);
        long had = -1;
        if (read(report_[0], &had, sizeof(had)) != sizeof(had)) {
            had = -1;
        }
        close(report_[0]);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return had;
    }

  private:
    pid_t pid_ = -1;
    int stop_[2] = {-1, -1};
    int report_[2] = {-1, -1};
};

// Reloads that spell the store another way each time (its folder, a link to it), while
// another process tries the store's lock throughout: the lock passes from each worker to the
// next inside the daemon, kept by the supervisor, and the other process never has it.
TEST(OneStoreAtAReload, NoOtherProcessGetsTheLockBetweenTwoSpellings)
{
    Stores st;
    const NbdSection a = st.section("a");
    auto sup = daemon_of({a});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    const std::string link = st.dir.file("a/link");
    ASSERT_EQ(symlink(a.data_dir.c_str(), link.c_str()), 0);
    LockTrier other(a.data_dir + "/map");
    constexpr int RELOADS = 3;
    for (int i = 0; i < RELOADS; i++) {
        NbdSection spelled = a;
        spelled.data_dir = i % 2 == 0 ? link : a.data_dir;
        reload(*sup, {spelled});
        ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE, i + 2)) << sup->log();
    }
    EXPECT_EQ(other.finish(), 0) << "another process had the store's lock between two workers\n"
                                 << sup->log();
    ASSERT_TRUE(wait_until([&] { return sup->workers().size() == 1; }, END_DEADLINE))
        << sup->log();
    std::vector<pid_t> holders = {sup->proc->pid(), sup->only_worker()};
    std::sort(holders.begin(), holders.end());
    EXPECT_EQ(flock_holders(a.data_dir + "/map"), holders) << sup->log();
}

// A reload adds disk C and a second one drops it while C's worker is still taking a lock (a
// lock manager that answers late, as NFS's may): once that worker has ended, nothing of the
// daemon holds C's bitmap or control socket lock, and a second daemon given C's store and
// control socket serves them.
class DiskDroppedWhileTakingItsLock : public ::testing::TestWithParam<WhichLock> {};

TEST_P(DiskDroppedWhileTakingItsLock, LeavesNothingOfItLocked)
{
    Stores st;
    const NbdSection a = st.section("a"), c = st.section("c");
    const std::string map = c.data_dir + "/map", control_lock = c.control_socket + ".lock";
    const std::string slow = GetParam().control ? control_lock : map;
    constexpr int SLOW_MS = 3000;
    auto sup = daemon_of({a}, preload_env(NFS_FLOCK_LIB, {"NFS_FLOCK_SLOW_MS=" +
                                                              std::to_string(SLOW_MS),
                                                          "NFS_FLOCK_SLOW_PATH=" + slow}));
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    reload(*sup, {a, c});
    const std::string taking = " ms before its flock of " + slow;
    ASSERT_TRUE(sup->proc->wait_err(taking, START_DEADLINE)) << sup->log();
    reload(*sup, {a});
    const std::vector<std::string> line = lines_with(sup->log(), {taking});
    ASSERT_FALSE(line.empty());
    const std::string mark = "nfs_flock: process ";
    const pid_t c_worker = pid_t(std::atol(line[0].c_str() + line[0].find(mark) + mark.size()));
    ASSERT_TRUE(sup->proc->wait_err("nbd process " + std::to_string(c_worker) + " terminated",
                                    std::chrono::milliseconds(SLOW_MS) + END_DEADLINE))
        << sup->log();
    for (const std::string &path : {map, control_lock}) {
        EXPECT_TRUE(wait_until([&] { return flock_holders(path).empty(); }, END_DEADLINE))
            << path << " is held by " << ::testing::PrintToString(flock_holders(path)) << "\n"
            << sup->log();
    }

    NbdSection again = c;
    again.port = free_tcp_port();
    auto second = daemon_of({again});
    // Served, or waiting for (or refused by) the first daemon's supervisor.
    const std::string first_supervisor = "process " + std::to_string(sup->proc->pid()) + " (";
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string log = second->log();
            return log.find("activating pid") != std::string::npos ||
                   log.find(first_supervisor) != std::string::npos;
        },
        START_DEADLINE))
        << second->log();
    EXPECT_NE(second->log().find("activating pid"), std::string::npos) << second->log();
}

INSTANTIATE_TEST_SUITE_P(Locks, DiskDroppedWhileTakingItsLock, BOTH_LOCKS, lock_case_name);

// Which file of a store is reached through a symbolic link.
struct LinkedStore {
    const char *name;
    bool data_file; // the data file a link to a file elsewhere, else the store's folder a link
};

void PrintTo(const LinkedStore &l, std::ostream *os)
{
    *os << l.name;
}

// A store reached through a link is served with no ALERT: the link names the files the worker
// has open. Moving the real folder away, which the link then no longer reaches, raises one
// ALERT that names it (by the configured path or the real one).
class StoreThroughALink : public ::testing::TestWithParam<LinkedStore> {};

TEST_P(StoreThroughALink, RaisesAnAlertOnlyWhenItsRealFolderMoves)
{
    Stores st;
    NbdSection s = st.section("s");
    const std::string real = st.dir.file("real");
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    std::vector<std::string> names;
    if (GetParam().data_file) {
        ASSERT_NO_FATAL_FAILURE(make_store(s));
        const std::string data = s.data_dir + "/storage";
        ASSERT_EQ(rename(data.c_str(), (real + "/storage").c_str()), 0);
        ASSERT_EQ(symlink((real + "/storage").c_str(), data.c_str()), 0);
        names = {data, real + "/storage"};
    }
    else {
        s.data_dir = st.dir.file("s/link");
        ASSERT_EQ(symlink(real.c_str(), s.data_dir.c_str()), 0);
        names = {s.data_dir, real};
    }
    auto sup = daemon_of({s});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    {
        Nbd client(s.port);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.pwrite(pattern(1 << 20, 0x2d), 0));
        ASSERT_TRUE(client.flush());
    }
    // The worker looks at its files every second: three looks at least.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(sup->log().find("ALERT"), std::string::npos) << sup->log();

    ASSERT_EQ(rename(real.c_str(), (real + ".moved").c_str()), 0);
    auto alerts = [&] {
        size_t n = 0;
        for (const std::string &line : lines_with(sup->log(), {"ALERT"})) {
            bool named = false;
            for (const std::string &name : names) {
                named = named || line.find(name + " ") != std::string::npos;
            }
            n += named ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(wait_until([&] { return alerts() >= 1; }, WORK_DEADLINE)) << sup->log();
    // Three more looks: it is said once.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(alerts(), 1u) << sup->log();
}

INSTANTIATE_TEST_SUITE_P(
    Links, StoreThroughALink,
    ::testing::Values(LinkedStore{"FolderIsALink", false}, LinkedStore{"DataFileIsALink", true}),
    [](const ::testing::TestParamInfo<LinkedStore> &i) { return std::string(i.param.name); });

} // namespace
