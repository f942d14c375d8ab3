// A worker that cannot serve yet tells the operator why in a few lines that name the real
// cause and what to do, never one line per try: a store another process locks is named with
// that process, a want of the host that can pass is told once and then every 30 s while the
// worker is forked again, a section's maxfiles below what a start needs is told once and the
// worker is not forked again. Meanwhile the disk's port refuses clients rather than accept
// them and leave them without a greeting, and it serves as soon as the cause has gone.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "helpers/daemon_sections.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

// The daemon's own period of telling that a worker still waits or still cannot start.
constexpr std::chrono::seconds NOTE_PERIOD = 30s;
// Long enough for several of the supervisor's forks of a worker again (one every 2 s).
constexpr std::chrono::seconds FORK_DELAYS = 8s;

// The number of lines of log from the first one holding mark on.
size_t lines_from(const std::string &log, const std::string &mark)
{
    size_t at = log.find(mark);
    if (at == std::string::npos) {
        return 0;
    }
    at = log.rfind('\n', at);
    at = at == std::string::npos ? 0 : at + 1;
    return size_t(std::count(log.begin() + long(at), log.end(), '\n'));
}

// While flock(1) holds the store's bitmap, the store lock, the worker says at once that
// process, and no worker of this daemon, has it, and then once every 30 s with the same
// holder; never a worker 0 of this daemon or a section without a name. Once flock ends the
// worker takes the store and serves.
TEST(StartLines, AStoreLockedByAnotherProcessIsToldWithItsHolderOnceAnd30sLater)
{
    TempDir dir("kelvor_start_lines");
    const NbdSection s = worker_in(dir, "a");
    ASSERT_NO_FATAL_FAILURE(make_store(s));
    const std::string map = s.data_dir + "/map";
    // flock keeps the lock on its own descriptor and runs sleep without it.
    auto holder = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec flock --close " + map + " sleep 600"},
        dir.path());
    ASSERT_TRUE(wait_until([&] { return flock_holders(map) == std::vector<pid_t>{holder->pid()}; },
                           START_DEADLINE));

    auto sup = daemon_of({s});
    const std::string store = "the store " + s.data_dir;
    const std::string by = "locked by process " + std::to_string(holder->pid()) + " (flock)";
    ASSERT_TRUE(sup->proc->wait_err(store + " is " + by + ", not by a worker of this daemon: "
                                    "this worker waits until it is given up",
                                    START_DEADLINE))
        << sup->log();
    auto no_false_holder = [&](const std::string &log) {
        EXPECT_EQ(count_of(log, "worker 0 "), 0u) << log;
        EXPECT_EQ(count_of(log, "(section )"), 0u) << log;
    };
    // Lines that must not come: a bound of its own.
    std::this_thread::sleep_for(5s);
    std::string log = sup->log();
    EXPECT_EQ(lines_with(log, {store}).size(), 1u) << log;
    no_false_holder(log);

    ASSERT_TRUE(sup->proc->wait_err("still waiting for " + store + ", " + by + ", after ",
                                    NOTE_PERIOD + START_DEADLINE))
        << sup->log();
    log = sup->log();
    EXPECT_EQ(lines_with(log, {store}).size(), 2u) << log;
    no_false_holder(log);
    EXPECT_EQ(serving(log, s.port), std::vector<pid_t>{}) << log;

    holder.reset();
    ASSERT_TRUE(wait_until([&] { return !serving(sup->log(), s.port).empty(); }, START_DEADLINE))
        << sup->log();
    EXPECT_TRUE(greets(s.port, REPLY_DEADLINE)) << sup->log();
    no_false_holder(sup->log());
}

// io_setup fails with EAGAIN for 60 s (the host's AIO events used up): the worker is forked
// again every 2 s all the while, yet the daemon writes a few lines a minute for the disk, the
// worker's line of what to raise and the supervisor's that it could not start yet, at the
// first failure and then every 30 s, and none of each start's routine lines. Once io_setup
// succeeds again, the disk serves.
TEST(StartLines, AWorkerThatCannotStartYetWritesAFewLinesAMinute)
{
    constexpr std::chrono::seconds FAILING = 2 * NOTE_PERIOD;
    // Two lines at 0, 30 and 60 s, the first start's own lines (its fork, its dev_flags), and
    // room to spare; a line per try would be some thirty in a release build.
    constexpr size_t MOST_LINES = 12;
    TempDir dir("kelvor_start_lines");
    TempDir scarce("kelvor_scarce");
    const std::string fails = scarce.file("io_setup");
    // Far more failures than 60 s of forks take; the file's removal ends them.
    write_file(fails, "1000000 11");
    const NbdSection s = worker_in(dir, "a");
    auto sup = daemon_of({s}, preload_env(SCARCE_HOST_LIB, {"KELVOR_SCARCE_DIR=" + scarce.path()}));
    ASSERT_TRUE(wait_until([&] { return !read_file(scarce.file("failed")).empty(); },
                           START_DEADLINE))
        << sup->log();
    std::this_thread::sleep_for(FAILING);
    const std::string log = sup->log();
    ASSERT_EQ(unlink(fails.c_str()), 0);

    ASSERT_NE(log.find("starting nbd process"), std::string::npos) << log;
    const size_t lines = lines_from(log, "starting nbd process");
    const size_t tries = count_of(read_file(scarce.file("failed")), "io_setup");
    std::printf("%zu lines from the first fork over %lld s of failing io_setup, %zu tries\n",
                lines, static_cast<long long>(FAILING.count()), tries);
    EXPECT_GE(tries, 4u) << "the worker was not forked again\n" << log;
    EXPECT_LE(lines, MOST_LINES) << log;
    // At 0 s and 30 s, and at 60 s where a try came just before the log was read.
    for (const char *told : {"raise fs.aio-max-nr", "could not start yet"}) {
        EXPECT_GE(count_of(log, told), 2u) << told << "\n" << log;
        EXPECT_LE(count_of(log, told), 3u) << told << "\n" << log;
    }

    ASSERT_TRUE(wait_until([&] { return !serving(sup->log(), s.port).empty(); }, START_DEADLINE))
        << sup->log();
    EXPECT_TRUE(greets(s.port, REPLY_DEADLINE)) << sup->log();
}

// A section whose maxfiles is below what a worker needs at its start is a fault of the
// configuration, not a want that passes: its worker says so once, naming maxfiles and what it
// has open, ends, and is not forked again; its port refuses connections. Another section of
// the daemon serves. Also where the daemon inherited descriptors enough to fill the limit (from
// whatever started it, a test harness's pipes say): the worker can then open nothing, the
// sanitizer builds' leak check at its end included.
struct maxfiles_case {
    int maxfiles;
    int inherited; // descriptors the daemon is started with beside stdin, stdout and stderr
};

class MaxfilesBelowAStart : public ::testing::TestWithParam<maxfiles_case> {};

TEST_P(MaxfilesBelowAStart, IsSaidOnceAndTheWorkerIsNotForkedAgain)
{
    const maxfiles_case c = GetParam();
    TempDir dir("kelvor_start_lines");
    NbdSection low = worker_in(dir, "low");
    low.extra = "<maxfiles>" + std::to_string(c.maxfiles) + "</maxfiles>";
    const NbdSection other = worker_in(dir, "other");
    std::vector<int> inherited;
    for (int i = 0; i < c.inherited; i++) {
        inherited.push_back(open("/dev/null", O_RDONLY));
        ASSERT_GE(inherited.back(), 0);
    }
    auto sup = daemon_of({low, other});
    for (int fd : inherited) {
        close(fd);
    }
    // The low section's first worker has ended, however, or serves.
    auto low_done = [&] {
        const std::string log = sup->log();
        return !lines_with(log, {"process ", "terminated"}).empty() ||
               count_of(log, "could not start yet") > 0 || !serving(log, low.port).empty();
    };
    ASSERT_TRUE(wait_until(low_done, START_DEADLINE)) << sup->log();
    EXPECT_TRUE(greets(other.port, REPLY_DEADLINE)) << sup->log();
    EXPECT_TRUE(wait_until([&] { return !tcp_port_accepts(low.port); }, START_DEADLINE))
        << sup->log();
    // Forks that must not come: a bound of its own.
    std::this_thread::sleep_for(FORK_DELAYS);
    const std::string log = sup->log();
    const std::vector<std::string> said =
        lines_with(log, {"maxfiles", "is below what a worker needs at its start"});
    ASSERT_EQ(said.size(), 1u) << log;
    // What it has open: at least stdin, stdout, stderr and the inherited ones.
    const size_t the = said[0].find(": the ");
    ASSERT_NE(the, std::string::npos) << said[0];
    EXPECT_GE(std::atoi(said[0].c_str() + the + 6), 3 + c.inherited) << said[0];
    EXPECT_EQ(count_of(log, "starting nbd process"), 2u) << log;
    EXPECT_EQ(count_of(log, "terminated normally"), 1u) << log;
    EXPECT_EQ(serving(log, low.port), std::vector<pid_t>{}) << log;
    EXPECT_FALSE(tcp_port_accepts(low.port)) << log;
    EXPECT_TRUE(greets(other.port, REPLY_DEADLINE)) << sup->log();
}

INSTANTIATE_TEST_SUITE_P(Limits, MaxfilesBelowAStart,
                         ::testing::Values(maxfiles_case{12, 0}, maxfiles_case{16, 0},
                                           maxfiles_case{12, 12}),
                         [](const ::testing::TestParamInfo<maxfiles_case> &i) {
                             return "Maxfiles" + std::to_string(i.param.maxfiles) +
                                    (i.param.inherited > 0 ? "AllUsedByInheritedOnes" : "");
                         });

// Two sections on one store, the second reaching its data folder through a symbolic link under
// an index folder of its own: the worker that waits for the holder's refuses clients on its
// port for as long as the holder runs. Once a reload drops the holder's section, the waiting
// section takes the store and its port greets again.
TEST(StartLines, AWorkerWaitingForAnotherSectionsStoreRefusesClientsUntilItHasIt)
{
    TempDir dir("kelvor_start_lines");
    NbdSection a = worker_in(dir, "a");
    a.storage_path = dir.file("a/data");
    a.data_dir = dir.file("a/index");
    ASSERT_NO_FATAL_FAILURE(make_store(a));
    NbdSection c = worker_in(dir, "c");
    c.storage_path = dir.file("c/data-link");
    c.data_dir = dir.file("c/index");
    ASSERT_EQ(symlink(a.storage_path.c_str(), c.storage_path.c_str()), 0);

    auto sup = daemon_of({a, c});
    ASSERT_TRUE(wait_until([&] { return one_serves_one_waits_for_it(sup->log()); }, START_DEADLINE))
        << sup->log();
    const auto [holder, waiter] = holder_and_waiter(sup->log(), a, c);
    EXPECT_TRUE(wait_until([&] { return !tcp_port_accepts(waiter.port); }, START_DEADLINE))
        << "a client of the waiting section is accepted\n"
        << sup->log();
    EXPECT_TRUE(greets(holder.port, REPLY_DEADLINE)) << sup->log();
    {
        RawClient client(waiter.port);
        EXPECT_FALSE(client.ok()) << sup->log();
    }

    reload(*sup, {waiter});
    ASSERT_TRUE(wait_until([&] { return !serving(sup->log(), waiter.port).empty(); },
                           DRAIN_GRACE + START_DEADLINE))
        << sup->log();
    EXPECT_TRUE(greets(waiter.port, REPLY_DEADLINE)) << sup->log();
    stop(*sup);
}

} // namespace
