// The NBD worker as an operator runs it: data that survives restarts and kill -9 after a
// flush, many clients at once with fio's verify (throttling included), the signals of a
// reload and a shutdown, failed requests, and the zero-data skip.
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

std::vector<uint8_t> read_bytes(const std::string &path, size_t off, size_t n)
{
    std::ifstream in(path, std::ios::binary);
    in.seekg(off);
    std::vector<uint8_t> b(n);
    in.read(reinterpret_cast<char *>(b.data()), n);
    b.resize(size_t(in.gcount()));
    return b;
}

TEST(NbdService, NbdcopyDataSurvivesRestart)
{
    NbdServer first("32m");
    ASSERT_TRUE(first.ready());
    std::string src = first.file("random.img");
    std::string back = first.file("back.img");
    ASSERT_TRUE(sh("head -c 32M /dev/urandom > " + src));
    ASSERT_TRUE(sh("nbdcopy " + src + " " + uri(first.port)));
    first.sup->proc->signal(SIGTERM);
    auto st = first.sup->proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);

    NbdServer second("32m", [&](KelvorConfig &c, TempDir &) { c.workers[0].data_dir = first.disk; });
    ASSERT_TRUE(second.ready());
    ASSERT_TRUE(sh("nbdcopy " + uri(second.port) + " " + back));
    EXPECT_TRUE(sh("cmp -s " + src + " " + back));
}

TEST(NbdService, FlushedDataSurvivesKill9OfTheWorker)
{
    NbdServer srv("16m");
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    ASSERT_GT(worker, 0);
    auto data = pattern(1 << 20, 42);
    {
        Nbd nbd(srv.port);
        ASSERT_TRUE(nbd.ok());
        ASSERT_TRUE(nbd.pwrite(data, 3 << 20));
        ASSERT_TRUE(nbd.flush());
        kill(worker, SIGKILL);
    }
    ASSERT_TRUE(wait_until([&] { return !process_alive(worker); }, END_DEADLINE));
    // A worker killed by a signal is forked again.
    ASSERT_TRUE(srv.ready(2));
    EXPECT_NE(srv.sup->only_worker(), worker);
    Nbd nbd(srv.port);
    ASSERT_TRUE(nbd.ok());
    EXPECT_EQ(nbd.pread(1 << 20, 3 << 20), data);
}

TEST(NbdService, ManyClientsWithFioVerify)
{
    NbdServer srv("256m");
    ASSERT_TRUE(srv.ready());
    // Four connections of 128 requests each overflow the 256-slot AIO queue: sessions are
    // throttled and resumed while every block is verified.
    std::string fio = "fio --name=v --ioengine=nbd --uri=" + uri(srv.port) +
                      " --rw=randwrite --bs=4k --iodepth=128 --numjobs=4 --size=16m "
                      "--offset_increment=32m --verify=crc32c --do_verify=1 --verify_fatal=1 "
                      "--group_reporting >" + srv.file("fio1.out") + " 2>&1";
    EXPECT_TRUE(sh(fio)) << read_file(srv.file("fio1.out"));
    // Mixed sizes, and a request memory limit small enough to throttle on memory.
    EXPECT_EQ(control_cmd(srv.control(), "set_option memory_limit 262144"), "OK");
    std::string fio2 = "fio --name=m --ioengine=nbd --uri=" + uri(srv.port) +
                       " --rw=randwrite --bsrange=4k-256k --iodepth=32 --numjobs=3 --size=24m "
                       "--offset_increment=64m --verify=crc32c --do_verify=1 --verify_fatal=1 "
                       "--group_reporting >" + srv.file("fio2.out") + " 2>&1";
    EXPECT_TRUE(sh(fio2)) << read_file(srv.file("fio2.out"));
    EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
    // Every buffer went back once nothing was in flight.
    EXPECT_NE(control_cmd(srv.control(), "get_status").find("mem_used=0 "), std::string::npos);
}

TEST(NbdService, Sigusr2DrainsThenSigtermEndsAtOnce)
{
    NbdServer srv("16m");
    ASSERT_TRUE(srv.ready());
    pid_t worker = srv.sup->only_worker();
    Nbd nbd(srv.port);
    ASSERT_TRUE(nbd.ok());
    ASSERT_TRUE(path_exists(srv.control()));

    kill(worker, SIGUSR2);
    ASSERT_TRUE(srv.sup->proc->wait_err("worker's shutdown is pending in 10 sec", WORK_DEADLINE));
    EXPECT_FALSE(path_exists(srv.control()));
    // The established session goes on; no new connection is taken.
    auto data = pattern(65536, 5);
    EXPECT_TRUE(nbd.pwrite(data, 0));
    EXPECT_EQ(nbd.pread(65536, 0), data);
    {
        RawClient late(srv.port);
        set_receive_deadline(late.fd(), 300ms);
        EXPECT_TRUE(late.greeting().empty());
    }
    // SIGTERM ends the drain: the session is cut at once, where the grace would have served
    // it for 9 s more. Timed by the session's end, not the process's: a sanitizer build's
    // exit (its leak check) takes a while of its own.
    auto t0 = Clock::now();
    kill(worker, SIGTERM);
    while (nbd.pread(4096, 0).size() == 4096 && Clock::now() - t0 < DRAIN_GRACE) {
    }
    const auto cut = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    EXPECT_LT(cut, 1500ms) << "served after SIGTERM";
    RecordProperty("served_after_sigterm_ms", int(cut.count()));
    ASSERT_TRUE(wait_until([&] { return !process_alive(worker); }, END_DEADLINE));
    ASSERT_TRUE(srv.sup->proc->wait_err("terminated normally", END_DEADLINE)) << srv.log();
}

// After SIGUSR2 the worker serves its clients for a grace of 10 s and is then cut from them;
// it ends before that as soon as no client is left, and at once when it has none, so that
// the worker replacing it takes the store over without waiting for nobody. Status 0 in
// every case: the supervisor does not fork it again. Whether it ended early is told by its
// log, which names that end: a worker that waited out the grace instead ends 10 s after the
// signal, which a sanitizer build on two busy cores comes too close to for a bound on time.
TEST(NbdService, Sigusr2EndsTheWorkerAfterItsGraceOrItsLastClient)
{
    const struct {
        const char *name;
        bool client;
        std::chrono::seconds leaves_after;  // 0: the client stays
        std::chrono::seconds min;           // the worker has not ended before
        bool early;                         // it ends before the grace is over
    } cases[] = {
        {"no client: at once", false, 0s, 0s, true},
        {"an idle client: the whole grace", true, 0s, 9s, false},
        {"a client leaving after 2 s: then", true, 2s, 2s, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        NbdServer srv("16m");
        ASSERT_TRUE(srv.ready());
        pid_t worker = srv.sup->only_worker();
        std::unique_ptr<Nbd> nbd;
        if (c.client) {
            nbd = std::make_unique<Nbd>(srv.port);
            ASSERT_TRUE(nbd->ok());
        }
        auto t0 = Clock::now();
        kill(worker, SIGUSR2);
        if (c.leaves_after > 0s) {
            std::this_thread::sleep_until(t0 + c.leaves_after);
            EXPECT_TRUE(process_alive(worker));
            EXPECT_EQ(nbd->pread(4096, 0).size(), 4096u) << "not served during the grace";
            nbd.reset();
        }
        ASSERT_TRUE(wait_until([&] { return !process_alive(worker); }, DRAIN_GRACE + END_DEADLINE));
        auto took = Clock::now() - t0;
        EXPECT_GE(took, c.min);
        ::testing::Test::RecordProperty(
            "ended_after_ms_" + std::to_string(&c - cases),
            int(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        EXPECT_EQ(count_of(srv.log(), "no session is left, ending before the grace is over"),
                  c.early ? 1u : 0u);
        if (nbd) {
            EXPECT_TRUE(nbd->pread(4096, 0).empty()) << "served after the grace";
        }
        ASSERT_TRUE(srv.sup->proc->wait_err("worker's shutdown is pending in 10 sec", WORK_DEADLINE));
        ASSERT_TRUE(srv.sup->proc->wait_err("terminated normally", END_DEADLINE)) << srv.log();
        EXPECT_TRUE(srv.sup->workers().empty());
    }
}

// A request that fails in the storage is answered with its errno and no data; then the
// whole daemon stops, with a failure status.
TEST(NbdService, FailedReadIsAnsweredThenTheDaemonStops)
{
    // A device of 4 MiB that shrinks to 2 MiB under the running worker: reads past its new
    // end fail. (A device smaller than the disk from the start is refused at open.)
    loopfs::loop_dev loop(4 << 20);
    ASSERT_TRUE(loop.ok());
    CustomServer srv;
    srv.start(loop.dev, srv.dir.file("idx"), "4m");
    ASSERT_TRUE(srv.ready());
    ASSERT_EQ(truncate(loop.img.c_str(), 2 << 20), 0);
    ASSERT_TRUE(loopfs::run("losetup -c " + loop.dev));
    RawClient cl(srv.port);
    ASSERT_EQ(cl.greeting().size(), 152u);
    ASSERT_TRUE(cl.send_all(header(CMD_READ, 0x99, 0, 4096)));
    auto ok = cl.reply();
    ASSERT_TRUE(ok.ok);
    EXPECT_EQ(ok.error, 0u);
    EXPECT_EQ(cl.recv_n(4096).size(), 4096u);

    ASSERT_TRUE(cl.send_all(header(CMD_READ, 0x9a, 3 << 20, 4096)));
    auto bad = cl.reply();
    ASSERT_TRUE(bad.ok);
    EXPECT_EQ(bad.handle, 0x9au);
    EXPECT_EQ(bad.error, uint32_t(EIO));
    EXPECT_TRUE(cl.closed_silently());  // no data follows an error reply
    auto st = srv.proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 1);
    EXPECT_GE(count_of(srv.proc->err(), "KILLALL called @ line"), 1u);
    EXPECT_EQ(count_of(srv.proc->err(), "stopped the daemon after a fatal error"), 1u);
}

// A device smaller than the disk is refused before anything is written to it or beside it;
// the worker ends as after any storage that cannot be opened and is not forked again.
TEST(NbdService, DeviceSmallerThanTheDiskIsRefused)
{
    loopfs::loop_dev loop(2 << 20);
    ASSERT_TRUE(loop.ok());
    CustomServer srv;
    srv.start(loop.dev, srv.dir.file("idx"), "4m");
    EXPECT_TRUE(srv.proc->wait_err("storage init failed: storage open error: block device " +
                                       loop.dev + " holds 2097152 bytes, less than the disk "
                                       "size 4194304", START_DEADLINE));
    EXPECT_TRUE(srv.proc->wait_err("terminated normally", END_DEADLINE));
    // Nothing but the empty bitmap that the store lock makes, which counts as none.
    EXPECT_EQ(read_file(srv.dir.file("idx/map")), "");
    EXPECT_FALSE(path_exists(srv.dir.file("idx/seq")));
    srv.proc->signal(SIGTERM);
    auto st = srv.proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(count_of(srv.proc->err(), "activating pid"), 0u);
}

TEST(NbdService, ZeroDataSkipOnAFileLeavesUnwrittenBlocksUnmarked)
{
    NbdServer srv("16m");
    ASSERT_TRUE(srv.ready());
    ASSERT_EQ(control_cmd(srv.control(), "set_option zero_data_skip 1"), "OK");
    Nbd nbd(srv.port);
    ASSERT_TRUE(nbd.ok());
    std::vector<uint8_t> zeros(8192, 0);
    ASSERT_TRUE(nbd.pwrite(zeros, 5 * 4096));        // blocks 5 and 6: never written
    auto data = pattern(4096, 8);
    ASSERT_TRUE(nbd.pwrite(data, 9 * 4096));         // block 9 written...
    ASSERT_TRUE(nbd.pwrite(std::vector<uint8_t>(4096, 0), 9 * 4096));  // ...then zeroed
    ASSERT_TRUE(nbd.flush());
    EXPECT_EQ(nbd.pread(8192, 5 * 4096), zeros);
    EXPECT_EQ(nbd.pread(4096, 9 * 4096), std::vector<uint8_t>(4096, 0));
    auto map = read_bytes(srv.disk + "/map", 0, 2);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0] & 0x60, 0) << "blocks 5 and 6 must stay unwritten";
    EXPECT_EQ(map[1] & 0x02, 0x02) << "block 9 was written";
}

// On a block device unwritten blocks hold whatever was there: zeros are written anyway.
TEST(NbdService, ZeroDataSkipNeverReturnsStaleBytesOfABlockDevice)
{
    loopfs::loop_dev loop(4 << 20);
    ASSERT_TRUE(loop.ok());
    ASSERT_TRUE(sh("head -c 4M /dev/zero | tr '\\0' '\\377' | dd of=" + loop.dev +
                   " bs=1M oflag=direct status=none"));
    CustomServer srv;
    std::string idx = srv.dir.file("idx");
    ASSERT_EQ(mkdir(idx.c_str(), 0755), 0);
    // A bitmap that says nothing was written yet, over a device full of old bytes.
    write_file(idx + "/map", std::string(128, '\0'));
    write_file(idx + "/seq", std::string(8, '\0'));
    srv.start(loop.dev, idx, "4m");
    ASSERT_TRUE(srv.ready());
    ASSERT_EQ(control_cmd(srv.control, "set_option zero_data_skip 1"), "OK");
    Nbd nbd(srv.port);
    ASSERT_TRUE(nbd.ok());
    std::vector<uint8_t> zeros(16384, 0);
    ASSERT_TRUE(nbd.pwrite(zeros, 0));
    EXPECT_EQ(nbd.pread(16384, 0), zeros);
    EXPECT_EQ(nbd.pread(4096, 1 << 20), std::vector<uint8_t>(4096, 0xff));
}

} // namespace
