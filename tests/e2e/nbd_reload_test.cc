// A reload hands the store from the worker being replaced to the new one: the old worker
// serves its clients for its grace (or until none is left) and closes the store, and only
// then does the new one open it, so that no two processes ever write the data file, the
// bitmap, the sector counter, the snapshots or the catalogue at once. No client gets an error
// from the handover, and the new worker serves the store as the old one left it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "helpers/tagged_blocks.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

constexpr uint32_t SETUP_TAG = 1;
// The line of a new worker that waits for the store of the worker a reload replaces.
constexpr const char *WAITS_FOR_OLD_STORE = "this worker waits for it; new connections";

// The sector counter of the store whose index directory is dir.
uint64_t sector_counter(const std::string &dir)
{
    std::ifstream in(dir + "/seq", std::ios::binary);
    uint64_t v = 0;
    in.read(reinterpret_cast<char *>(&v), sizeof(v));
    return in.gcount() == sizeof(v) ? v : UINT64_MAX;
}

// Whether the new worker of a reload has started: serving already, or waiting for the store
// that the old worker still holds.
bool new_worker_started(const NbdServer &srv, int workers)
{
    std::string log = srv.log();
    return count_of(log, "activating pid") >= size_t(workers) ||
           log.find(WAITS_FOR_OLD_STORE) != std::string::npos;
}

// Whether the log holds text a, and text b only after it.
bool logged_before(const std::string &log, const std::string &a, const std::string &b)
{
    size_t at = log.find(a);
    return at != std::string::npos && log.find(b) != std::string::npos && log.find(b) > at;
}

// The line a worker logs as it begins to close its store. The line after the close comes
// once the store lock is free already, so another worker's lines may come before it.
std::string old_closes_its_store(pid_t worker)
{
    return "#" + std::to_string(worker) + "(nbd) worker_shutdown: worker: closing storage...";
}

// What an operator may do to the files of a store's index directory while the daemon runs:
// shell commands run in that directory (@ stands for a path they may point a link at, % for
// the index directory), that path (empty: none), whether the index directory is apart from
// the data file's, whether the sectors the old worker writes after the change still reach the
// counter that the new worker finds, and lines the two workers log about it (one for the old,
// one for the new; empty: none).
struct IndexChange {
    const char *name;
    const char *command;
    const char *link_target;
    bool index_apart = false;
    bool old_writes_counted = true;
    const char *old_says = "";
    const char *new_says = "";
};
void PrintTo(const IndexChange &c, std::ostream *os)
{
    *os << c.name;
}

// Two clients write the same blocks in rounds started together, one served by the worker that
// a reload replaces and one that connected after the reload; before the reload, change is
// made to the index directory, which holds a file named lock as an older version left it.
// The new worker serves the second client only once the old one has closed the store, so the
// two never write at once; the snapshot taken before keeps its image, then and after a
// restart, every block of the main disk holds one of the two writes, and the sector counter
// counts every sector written.
void two_clients_around_a_reload(const IndexChange &change)
{
    constexpr int ROUNDS = 200, PER_ROUND = 50;
    constexpr uint64_t NB = uint64_t(ROUNDS) * PER_ROUND;
    constexpr uint32_t OLD_TAG = 2, NEW_TAG = 3;
    const int p = free_tcp_port_run(2);
    auto configure = [&](const std::string &disk) {
        return [p, disk, &change](KelvorConfig &c, TempDir &) {
            c.workers[0].port = p;
            c.workers[0].dev_flags = "direct";
            if (!disk.empty()) {
                c.workers[0].data_dir = disk;
            }
            if (change.index_apart) {
                c.workers[0].storage_path = c.workers[0].data_dir + "-data";
            }
        };
    };
    NbdServer srv("64m", [&](KelvorConfig &c, TempDir &d) {
        configure("")(c, d);
        ASSERT_TRUE(sh("mkdir -p " + c.workers[0].data_dir + " && touch " +
                       c.workers[0].data_dir + "/lock"));
    });
    ASSERT_TRUE(srv.ready()) << srv.log();
    const pid_t old = srv.sup->only_worker();
    {
        Nbd setup(srv.port);
        ASSERT_TRUE(setup.ok());
        for (uint64_t at = 0; at < NB; at += 256) {
            ASSERT_TRUE(setup.pwrite(tagged(at, std::min<uint64_t>(256, NB - at), SETUP_TAG),
                                     at * BS));
        }
        ASSERT_TRUE(setup.flush());
    }
    ASSERT_EQ(control_cmd(srv.control(), "snap s " + std::to_string(p + 1)), "OK");

    Lockstep step;
    std::atomic<int> failed{0};
    std::atomic<bool> both_served{false};
    Nbd on_old(srv.port);
    ASSERT_TRUE(on_old.ok());
    step.set_active(0, true);
    TempDir elsewhere;
    std::string command = change.command;
    for (size_t at; (at = command.find('@')) != std::string::npos;) {
        command.replace(at, 1, elsewhere.file(change.link_target));
    }
    for (size_t at; (at = command.find('%')) != std::string::npos;) {
        command.replace(at, 1, srv.disk);
    }
    ASSERT_TRUE(sh("cd " + srv.disk + " && " + command)) << command;
    srv.sup->proc->signal(SIGHUP);
    // The old worker's client starts no round later than this, so that it is done well
    // within the grace even where it writes slowly (a sanitizer build on a loaded machine
    // copies about 1,000 blocks a second into the snapshot); elsewhere it writes them all.
    const auto old_until = std::chrono::steady_clock::now() + DRAIN_GRACE * 6 / 10;
    ASSERT_TRUE(wait_until([&] { return new_worker_started(srv, 2); }, START_DEADLINE)) << srv.log();
    std::thread second([&] {
        Nbd on_new(srv.port);
        if (!on_new.ok()) {
            failed++;
            return;
        }
        {
            std::lock_guard<std::mutex> l(step.m);
            both_served = both_served || step.active[0];
        }
        step.set_active(1, true);
        write_rounds(on_new.h, 1, step, ROUNDS, PER_ROUND, NEW_TAG, failed);
        step.set_active(1, false);
    });
    // Both start together where both are served.
    wait_until([&] {
        std::lock_guard<std::mutex> l(step.m);
        return step.active[1] || srv.log().find(WAITS_FOR_OLD_STORE) != std::string::npos;
    }, START_DEADLINE);
    const int old_rounds =
        write_rounds(on_old.h, 0, step, ROUNDS, PER_ROUND, OLD_TAG, failed, old_until);
    step.set_active(0, false);
    nbd_shutdown(on_old.h, 0);
    second.join();
    EXPECT_EQ(failed.load(), 0) << srv.log();
    EXPECT_GT(old_rounds, 0);
    EXPECT_FALSE(both_served) << "a client of the new worker was served while the old one wrote "
                                 "the store";
    ::testing::Test::RecordProperty("old_rounds", old_rounds);

    ASSERT_TRUE(srv.sup->proc->wait_err("nbd process " + std::to_string(old) +
                                        " terminated normally", DRAIN_GRACE + END_DEADLINE))
        << srv.log();
    // Every block of the snapshot holds what it held when it was taken, and every block of the
    // disk what one of the two clients wrote last.
    const auto check_blocks = [&](NbdServer &server, const std::string &when) {
        ASSERT_TRUE(wait_until([&] { return tcp_port_accepts(p + 1); }, START_DEADLINE))
            << server.log();
        Nbd snap(p + 1);
        ASSERT_TRUE(snap.ok());
        EXPECT_EQ(blocks_without(snap.h, 0, NB, {SETUP_TAG}), 0u)
            << "blocks of the snapshot hold data written after it" << when;
        Nbd disk(server.port);
        ASSERT_TRUE(disk.ok());
        EXPECT_EQ(blocks_without(disk.h, 0, NB, {OLD_TAG, NEW_TAG}), 0u) << when;
    };
    ASSERT_TRUE(srv.ready(2)) << srv.log();
    // The new worker waited for the store and took it once the old one was closing it.
    EXPECT_TRUE(logged_before(srv.log(), old_closes_its_store(old), "is this worker's after"))
        << srv.log();
    check_blocks(srv, "");
    // Where the two workers would have written at once, the old one's lines of what the
    // operator did come before the new one's.
    if (*change.old_says != '\0') {
        EXPECT_TRUE(logged_before(srv.log(), change.old_says, "is this worker's after"))
            << srv.log();
    }
    if (*change.new_says != '\0') {
        EXPECT_NE(srv.log().find(change.new_says), std::string::npos) << srv.log();
    }
    stop_server(srv);
    const uint64_t old_counted = change.old_writes_counted ? uint64_t(old_rounds) * PER_ROUND : 0;
    EXPECT_EQ(sector_counter(srv.disk), (2 * NB + old_counted) * SPB)
        << "sectors written: the setup and both clients";
    if (*change.link_target != '\0') {
        EXPECT_FALSE(path_exists(elsewhere.file(change.link_target))) << "a link was followed";
    }

    // Every block of the snapshot, as the store's files hold it.
    NbdServer again("64m", configure(srv.disk));
    ASSERT_TRUE(again.ready()) << again.log();
    check_blocks(again, ", after a restart");
    stop_server(again);
}

TEST(Reload, TwoClientsAroundAReloadKeepTheSnapshotAndTheCounter)
{
    two_clients_around_a_reload({"nothing changed", "true", ""});
}

// Removing or replacing the lock file that an older version used changes nothing: the store
// is still written by one worker at a time.
class ReloadAfterIndexChange : public ::testing::TestWithParam<IndexChange> {};

TEST_P(ReloadAfterIndexChange, TwoClientsKeepTheSnapshotAndTheCounter)
{
    two_clients_around_a_reload(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    LockFile, ReloadAfterIndexChange,
    ::testing::Values(IndexChange{"Removed", "rm lock", ""},
                      IndexChange{"ReplacedByANewFile", "echo new > lock.new && mv lock.new lock",
                                  ""},
                      IndexChange{"ReplacedByASymlink", "ln -sfn @ lock", "target"}),
    [](const ::testing::TestParamInfo<IndexChange> &i) { return std::string(i.param.name); });

// The bitmap that carries the store's lock, or the whole index directory, removed or replaced
// while the old worker writes: the new worker still waits for it, whatever the file system
// now holds under those names. The old worker says within a second that the path is no
// longer its file, the new one that it goes on with what it finds there.
INSTANTIATE_TEST_SUITE_P(
    Bitmap, ReloadAfterIndexChange,
    ::testing::Values(
        IndexChange{"Removed", "rm map", "", false, true,
                    "ALERT: the store's bitmap", "is made anew, where this daemon served"},
        IndexChange{"ReplacedByACopy", "cp -p map map.new && mv map.new map", "", false, true,
                    "ALERT: the store's bitmap", "is not the file this daemon held"},
        IndexChange{"IndexDirectorySwappedForACopy",
                    "cp -a % %.new && mv % %.old && mv %.new %", "", true, false,
                    "ALERT: the store's index directory", "is not the file this daemon held"}),
    [](const ::testing::TestParamInfo<IndexChange> &i) { return std::string(i.param.name); });

// A snapshot stopped right before a reload, while the FLUSH after 512 MiB written into it
// through its port is still running (so that the old worker removes it only once that has
// finished), and one that a client of the old worker fills past that worker's space limit
// during the grace: the new worker sees each as the old one left it. The stopped one is gone
// (not listed, not counted, its port not served, its directory and record removed), the
// filled one corrupted (listed, marked, not served).
TEST(Reload, TheNewWorkerSeesSnapshotsAsTheOldOneLeftThem)
{
    constexpr size_t MB = 1 << 20;
    const int p = free_tcp_port_run(3);
    // Without O_DIRECT the flush has the page cache's 512 MiB to write.
    NbdServer srv("512m", [&](KelvorConfig &c, TempDir &) { c.workers[0].port = p; });
    ASSERT_TRUE(srv.ready()) << srv.log();
    const pid_t old = srv.sup->only_worker();
    const int stopped = p + 1, filled = p + 2;
    ASSERT_EQ(control_cmd(srv.control(), "snap filled " + std::to_string(filled)), "OK");
    ASSERT_EQ(control_cmd(srv.control(), "snap stopped " + std::to_string(stopped)), "OK");
    Nbd on_old(srv.port);
    ASSERT_TRUE(on_old.ok());
    {
        Nbd snap(stopped);
        ASSERT_TRUE(snap.ok());
        std::vector<uint8_t> b = pattern(MB, 0x5a);
        // Twice over the first half of the disk.
        for (uint64_t i = 0; i < 512; i++) {
            ASSERT_TRUE(snap.pwrite(b, (i % 256) * MB)) << i;
        }
        ASSERT_NE(nbd_aio_flush(snap.h, NBD_NULL_COMPLETION, 0), -1) << nbd_get_error();
        while (nbd_aio_get_direction(snap.h) & LIBNBD_AIO_DIRECTION_WRITE) {
            ASSERT_NE(nbd_poll(snap.h, 1000), -1) << nbd_get_error();
        }
        ASSERT_EQ(control_cmd(srv.control(), "stop_snap stopped"), "OK");
        // The old worker's own limit, which the new one does not take over.
        ASSERT_EQ(control_cmd(srv.control(), "set_option snap_limit 1048576"), "OK");
        srv.sup->proc->signal(SIGHUP);
        while (nbd_aio_in_flight(snap.h) > 0 && nbd_poll(snap.h, 60000) > 0) {
        }
    }
    ASSERT_TRUE(wait_until([&] { return new_worker_started(srv, 2); }, START_DEADLINE)) << srv.log();
    // Past the limit, a write of blocks that filled lacks marks it corrupted.
    for (uint64_t at = 256 * MB; at < 272 * MB; at += MB) {
        ASSERT_TRUE(on_old.pwrite(pattern(MB, 0x21), at));
    }
    ASSERT_TRUE(on_old.flush());
    nbd_shutdown(on_old.h, 0);
    ASSERT_TRUE(srv.sup->proc->wait_err("nbd process " + std::to_string(old) +
                                        " terminated normally", DRAIN_GRACE + END_DEADLINE))
        << srv.log();
    ASSERT_TRUE(srv.ready(2)) << srv.log();
    EXPECT_TRUE(path_exists(srv.disk + "/snapshot_filled_deprecated")) << srv.log();

    EXPECT_EQ(control_reply(srv.control(), "list_snap", 2), "filled\r\nOK\r\n");
    EXPECT_NE(control_cmd(srv.control(), "get_status").find(" snapcount=1"), std::string::npos);
    EXPECT_FALSE(path_exists(srv.disk + "/snap-stopped"));
    EXPECT_FALSE(path_exists(srv.disk + "/snapshot_stopped_deprecated"));
    std::ifstream catalogue(srv.disk + "/snapshots", std::ios::binary);
    std::string records((std::istreambuf_iterator<char>(catalogue)), {});
    EXPECT_EQ(records.find("stopped"), std::string::npos) << "the stopped snapshot is catalogued";
    // Given a moment, as a port the new worker would retry.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(tcp_port_accepts(stopped)) << "the stopped snapshot is served";
    EXPECT_FALSE(tcp_port_accepts(filled)) << "the corrupted snapshot is served";
    stop_server(srv);
}

// A reload with no client: the old worker has nobody to serve and ends at once, so the new
// one serves the store, its control socket and its snapshot ports without waiting for the
// grace.
TEST(Reload, WithoutClientsHandsOverAtOnce)
{
    const int p = free_tcp_port_run(2);
    NbdServer srv("16m", [&](KelvorConfig &c, TempDir &) { c.workers[0].port = p; });
    ASSERT_TRUE(srv.ready()) << srv.log();
    const pid_t old = srv.sup->only_worker();
    ASSERT_EQ(control_cmd(srv.control(), "snap a"), "OK");
    srv.sup->proc->signal(SIGHUP);
    ASSERT_TRUE(srv.ready(2)) << srv.log();
    ASSERT_TRUE(wait_until([&] { return tcp_port_accepts(p + 1); }, START_DEADLINE)) << srv.log();
    std::string status = control_cmd(srv.control(), "get_status");
    EXPECT_EQ(status.find(" npid=" + std::to_string(old) + " "), std::string::npos) << status;
    EXPECT_NE(status.find(" snapcount=1"), std::string::npos) << status;
    // The new worker waited for the store well inside the 10 s grace, if at all: timed by
    // the worker itself, so that a slow start on a busy machine does not count. An old worker
    // that waited out the grace made it 10 s; the hand-over takes well under 0.4 s.
    static const std::regex waited(R"(is this worker's after (\d+) ms of waiting)");
    std::smatch m;
    const std::string log = srv.log();
    if (std::regex_search(log, m, waited)) {
        EXPECT_LT(std::stol(m[1]), 2000) << log;
        RecordProperty("store_waited_ms", std::string(m[1]));
    }
    EXPECT_NE(srv.log().find("no session is left, ending before the grace is over"),
              std::string::npos)
        << srv.log();
    EXPECT_TRUE(srv.sup->proc->wait_err("nbd process " + std::to_string(old) +
                                        " terminated normally", END_DEADLINE));
    stop_server(srv);
}

// A libnbd client that writes runs of blocks of its own part of the disk, each run with a tag
// of its own, and reads back a run it wrote after each write: tags[b] is what block b holds
// (0: never written). It counts the sectors of its acknowledged writes and its failures.
struct Writer {
    uint64_t first, count;
    std::vector<uint32_t> tags;
    uint32_t next_tag;
    std::mt19937 rng;
    uint64_t sectors = 0;
    int failures = 0;

    Writer(uint64_t first_block, uint64_t blocks, uint32_t tag_base)
        : first(first_block), count(blocks), tags(blocks, 0), next_tag(tag_base), rng(tag_base)
    {
    }
    // A run of blocks [b, b + n) of this writer's part read back matches its tags.
    bool matches(struct nbd_handle *h, uint64_t b, uint64_t n)
    {
        std::vector<uint8_t> got(n * BS);
        if (nbd_pread(h, got.data(), got.size(), (first + b) * BS, 0) != 0) {
            return false;
        }
        for (uint64_t i = 0; i < n; i++) {
            if (tags[b + i] == 0) {
                continue;
            }
            std::vector<uint8_t> want = tagged(first + b + i, 1, tags[b + i]);
            if (memcmp(got.data() + i * BS, want.data(), BS) != 0) {
                return false;
            }
        }
        return true;
    }
    void step(struct nbd_handle *h)
    {
        uint64_t n = 1 + rng() % 16;
        uint64_t b = rng() % (count - n);
        uint32_t tag = next_tag++;
        std::vector<uint8_t> buf = tagged(first + b, n, tag);
        if (nbd_pwrite(h, buf.data(), buf.size(), (first + b) * BS, 0) != 0) {
            failures++;
            return;
        }
        std::fill(tags.begin() + b, tags.begin() + b + n, tag);
        sectors += n * SPB;
        uint64_t m = 1 + rng() % 16;
        uint64_t c = rng() % (count - m);
        failures += !matches(h, c, m);
    }
    // Runs steps until stop is set; the connection ends with a flush.
    void run(struct nbd_handle *h, const std::atomic<bool> &stop)
    {
        while (!stop) {
            step(h);
        }
        failures += nbd_flush(h, 0) != 0;
    }
};

// A reload under a writer that verifies what it wrote: it goes on through the old worker's
// grace, and a second writer that connects right after the reload is served by the new
// worker once the old one has ended. Neither gets an error, every acknowledged write is there
// for the new worker, and the sector counter counts every sector either wrote. env: kelvor's
// further environment.
void writers_verify_around_a_reload(const std::vector<std::string> &env)
{
    constexpr uint64_t NB = 8192;  // 32 MiB, half for each writer
    NbdServer srv("32m", nullptr, env);
    ASSERT_TRUE(srv.ready()) << srv.log();
    const pid_t old = srv.sup->only_worker();
    Writer first(0, NB / 2, 1u << 20), second(NB / 2, NB / 2, 2u << 20);
    std::atomic<bool> stop_first{false}, stop_second{false};
    std::atomic<bool> second_connected{false}, first_done{false};

    Nbd on_old(srv.port);
    ASSERT_TRUE(on_old.ok());
    std::thread t1, t2;
    // Every way out of the test stops the writers and joins their threads first.
    auto finish = [&] {
        stop_first = stop_second = first_done = true;
        for (std::thread *t : {&t1, &t2}) {
            if (t->joinable()) {
                t->join();
            }
        }
    };
    struct at_exit {
        std::function<void()> f;
        ~at_exit() { f(); }
    } joined{finish};

    t1 = std::thread([&] { first.run(on_old.h, stop_first); });
    std::this_thread::sleep_for(1s);
    srv.sup->proc->signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return new_worker_started(srv, 2); }, START_DEADLINE)) << srv.log();
    t2 = std::thread([&] {
        Nbd on_new(srv.port);
        if (!on_new.ok()) {
            second.failures++;
            return;
        }
        second_connected = true;
        // What the first writer had acknowledged on the old worker is all here.
        wait_until([&] { return bool(first_done); }, WORK_DEADLINE);
        second.failures += !first.matches(on_new.h, 0, first.count);
        second.run(on_new.h, stop_second);
    });
    // The first writer goes on into the grace; the second waits for the store meanwhile.
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(second_connected) << "a client was served while the old worker wrote the store";
    stop_first = true;
    t1.join();
    first_done = true;
    nbd_shutdown(on_old.h, 0);
    ASSERT_TRUE(wait_until([&] { return bool(second_connected); }, DRAIN_GRACE + START_DEADLINE)) << srv.log();
    std::this_thread::sleep_for(2s);
    finish();
    EXPECT_EQ(first.failures, 0);
    EXPECT_EQ(second.failures, 0);
    EXPECT_GT(first.sectors, 0u);
    EXPECT_GT(second.sectors, 0u);
    // The new worker took the store only once the old one was closing it.
    EXPECT_TRUE(logged_before(srv.log(), old_closes_its_store(old), "is this worker's after"))
        << srv.log();
    EXPECT_EQ(srv.log().find("served without its lock"), std::string::npos) << srv.log();
    {
        Nbd check(srv.port);
        ASSERT_TRUE(check.ok());
        EXPECT_TRUE(first.matches(check.h, 0, first.count));
        EXPECT_TRUE(second.matches(check.h, 0, second.count));
    }
    stop_server(srv);
    EXPECT_EQ(sector_counter(srv.disk), first.sectors + second.sectors);
}

TEST(Reload, WritersVerifyEverythingOnBothWorkers)
{
    writers_verify_around_a_reload({});
}

// Where flock is carried out as a POSIX lock (NFS), an exclusive lock needs a descriptor
// open for writing; a preload applies that rule to kelvor on the local file system. The
// store lock holds there as well: at a reload the two workers never write the store at once.
TEST(Reload, WritersVerifyEverythingWhereLocksNeedADescriptorOpenForWriting)
{
    // The rule applies: flock(1) locks a directory through a descriptor open for reading.
    TempDir dir;
    ASSERT_TRUE(sh("flock -n -x " + dir.path() + " true"));
    ASSERT_FALSE(sh(std::string("LD_PRELOAD=") + NFS_FLOCK_LIB + " flock -n -x " + dir.path() +
                    " true 2>/dev/null"));
    writers_verify_around_a_reload(preload_env(NFS_FLOCK_LIB));
}

// The pids of the log's lines "<text><pid>" (supervisor lines), in the order logged.
std::vector<pid_t> pids_after(const std::string &log, const std::string &text)
{
    std::vector<pid_t> pids;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        pids.push_back(pid_t(std::atol(log.c_str() + at + text.size())));
    }
    return pids;
}

// Reloads a fraction of a millisecond to a few apart, so that each worker is told to end
// while it is still starting, at any moment of its start; the first storm comes while a
// client writes and verifies on the first worker. After each storm every worker but the
// newest ends by itself, in order (it drains, or stands down before it serves the store),
// and the newest, which no reload told to end, is left alone serving the store and its
// control socket: get_status there is answered by the worker that holds the store's lock and
// the control socket's. What the client wrote is all there.
TEST(Reload, AfterAStormOfReloadsTheNewestWorkerIsLeftAlone)
{
    NbdServer srv("16m");
    ASSERT_TRUE(srv.ready()) << srv.log();
    Writer writer(0, 2048, 1u << 20);
    std::mt19937 rng(36);
    for (int storm = 0; storm < 4; storm++) {
        SCOPED_TRACE("storm " + std::to_string(storm));
        {
            std::atomic<bool> stop_writing{false};
            std::unique_ptr<Nbd> client;
            std::thread t;
            if (storm == 0) {
                client = std::make_unique<Nbd>(srv.port);
                ASSERT_TRUE(client->ok());
                t = std::thread([&] { writer.run(client->h, stop_writing); });
            }
            for (int i = 0; i < 8; i++) {
                srv.sup->proc->signal(SIGHUP);
                std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 2800));
            }
            stop_writing = true;
            if (t.joinable()) {
                t.join();
            }
        }
        // The storm's last reload made: until then the worker that looks newest may be one
        // that a SIGHUP still to be acted on replaces.
        ASSERT_TRUE(wait_until([&] { return supervisor_idle(srv.sup->proc->pid()); },
                               START_DEADLINE))
            << srv.log();
        // The newest worker: started, and sent no signal by a reload.
        auto newest = [&] {
            const std::string log = srv.log();
            const std::vector<pid_t> told = pids_after(log, "send signal to worker ");
            std::vector<pid_t> left;
            for (pid_t p : pids_after(log, "starting nbd process ")) {
                if (std::find(told.begin(), told.end(), p) == told.end()) {
                    left.push_back(p);
                }
            }
            return left.size() == 1 ? left[0] : pid_t(-1);
        };
        // Every other worker's end collected by the supervisor.
        auto others_ended = [&](pid_t keep) {
            const std::string log = srv.log();
            for (pid_t p : pids_after(log, "starting nbd process ")) {
                if (p != keep &&
                    log.find("nbd process " + std::to_string(p) + " terminated normally") ==
                        std::string::npos) {
                    return false;
                }
            }
            return true;
        };
        pid_t last = -1;
        ASSERT_TRUE(wait_until(
            [&] {
                last = newest();
                const auto w = srv.sup->workers();
                return last > 0 && w.size() == 1 && w[0] == last &&
                       srv.log().find("activating pid " + std::to_string(srv.sup->proc->pid()) +
                                      ":" + std::to_string(last) + " ") != std::string::npos &&
                       others_ended(last);
            },
            DRAIN_GRACE + END_DEADLINE))
            << "workers left: " << srv.sup->workers().size() << "\n" << srv.log();
        const std::string log = srv.log();
        EXPECT_EQ(log.find("terminated abnormally"), std::string::npos) << log;
        std::string status;
        ASSERT_TRUE(wait_until([&] {
            status = control_cmd(srv.control(), "get_status");
            return status.find(" npid=") != std::string::npos;
        }, START_DEADLINE)) << log;
        EXPECT_NE(status.find(" npid=" + std::to_string(last) + " "), std::string::npos) << status;
        // The daemon's: its supervisor, which keeps them across hand-overs, and that worker,
        // in the ascending order of flock_holders (pids wrap around).
        std::vector<pid_t> holders = {srv.sup->proc->pid(), last};
        std::sort(holders.begin(), holders.end());
        EXPECT_EQ(flock_holders(srv.disk + "/map"), holders) << log;
        EXPECT_EQ(flock_holders(srv.control() + ".lock"), holders) << log;
    }
    EXPECT_EQ(writer.failures, 0);
    EXPECT_GT(writer.sectors, 0u);
    Nbd check(srv.port);
    ASSERT_TRUE(check.ok());
    EXPECT_TRUE(writer.matches(check.h, 0, writer.count));
    stop_server(srv);
}

} // namespace
