// The I/O paths of snapshot ports in the real kelvor, driven by libnbd: point-in-time images
// under bursts of overlapping writes to the main port and the snapshot ports; snapshot
// requests that cannot be served ending only their own session; a snapshot whose own data
// file fails under its clients; stop_snap while reads of the snapshot and copies into it are
// in flight. scripts/test.sh runs these against the sanitizer build of kelvor as well
// (KELVOR_E2E_BIN): every one ends kelvor in order, so that the workers' leak checks run, and
// a sanitizer report on its standard error fails the test.
#include <sys/wait.h>

#include <csignal>
#include <random>

#include "helpers/slave_device.h"
#include "nbd_e2e.h"
#include "sector_model.h"

namespace {

using namespace nbde2e;
using sector_model::check_and_adopt;
using sector_model::check_snapshot_read;
using sector_model::fill_pattern;
using sector_model::random_burst;

constexpr uint64_t BS = 4096;
constexpr uint64_t SPB = BS / 512;

// Waits until nothing is in flight on any of the handles whose connection is still there.
void drain(std::vector<struct nbd_handle *> hs)
{
    auto deadline = Clock::now() + WORK_DEADLINE;
    while (!hs.empty() && Clock::now() < deadline) {
        std::erase_if(hs, [](struct nbd_handle *h) {
            return nbd_aio_in_flight(h) == 0 || nbd_poll(h, 1) == -1;
        });
    }
}

class SnapshotIo : public ::testing::Test {
  protected:
    void start(const std::string &size)
    {
        port_ = free_tcp_port_run(24);
        srv_ = std::make_unique<NbdServer>(size, [&](KelvorConfig &c, TempDir &) {
            c.workers[0].port = port_;
        });
        ASSERT_TRUE(srv_->ready()) << srv_->log();
        worker_ = srv_->sup->only_worker();
        ASSERT_GT(worker_, 0);
    }
    void TearDown() override
    {
        if (!srv_) {
            return;
        }
        EXPECT_EQ(srv_->sup->only_worker(), worker_) << "the worker was replaced";
        srv_->sup->proc->signal(SIGTERM);
        auto st = srv_->sup->proc->wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
        std::string log = srv_->log();
        EXPECT_EQ(count_of(log, "KILL"), 0u) << log;
    }
    std::string cmd(const std::string &line) { return control_cmd(srv_->control(), line); }
    std::string disk_file(const std::string &name) { return srv_->disk + "/" + name; }

    std::unique_ptr<NbdServer> srv_;
    int port_ = 0;
    pid_t worker_ = -1;
};

struct SnapModel {
    std::string name;
    int port;
    std::vector<uint8_t> image;
    std::unique_ptr<Nbd> nbd;
};

// Bursts of overlapping writes to the main port and the snapshot ports (block 0, the last
// block, shared blocks, partial blocks), snapshot reads among them, all in flight together;
// one to three snapshots taken and stopped between bursts. Snapshot reads return the image of
// their moment, and after every burst each port reads back as the model says.
TEST_F(SnapshotIo, PointInTimeImagesUnderOverlappingWrites)
{
    constexpr uint64_t NB = 512;
    start("2m");
    const unsigned long seed = sector_model::seed_from_env(20261219);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    auto pick = [&](uint64_t n) { return rng() % n; };
    const sector_model::burst_shape shape{NB, SPB, {0, NB - 1, 100, 101, 257}, 4};

    Nbd main(port_);
    ASSERT_NE(main.h, nullptr);
    std::vector<uint8_t> main_img(NB * BS, 0);
    std::vector<SnapModel> snaps;
    uint32_t tag = 1;
    int made = 0;
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (!snaps.empty() && (snaps.size() == 3 || pick(3) == 0)) {
            size_t i = pick(snaps.size());
            snaps[i].nbd.reset();
            ASSERT_EQ(cmd("stop_snap " + snaps[i].name), "OK");
            std::string dir = disk_file("snap-" + snaps[i].name);
            EXPECT_TRUE(wait_until([&] { return !path_exists(dir); }, WORK_DEADLINE));
            snaps.erase(snaps.begin() + (long)i);
        }
        for (uint64_t n = 1 + pick(3 - snaps.size()); n > 0 && snaps.size() < 3; n--) {
            std::string name = "s" + std::to_string(made);
            int port = port_ + 1 + made++;
            ASSERT_EQ(cmd("snap " + name + " " + std::to_string(port)), "OK") << srv_->log();
            snaps.push_back({name, port, main_img, std::make_unique<Nbd>(port)});
            ASSERT_NE(snaps.back().nbd->h, nullptr);
        }
        for (int burst = 0; burst < 6; burst++) {
            SCOPED_TRACE("burst " + std::to_string(burst));
            auto b = random_burst(pick, 16 + pick(32), shape, snaps.size(), tag);
            std::vector<struct nbd_handle *> hs{main.h};
            for (auto &s : snaps) {
                hs.push_back(s.nbd->h);
            }
            for (auto &o : b.ops) {
                struct nbd_handle *h = o.target < 0 ? main.h : snaps[o.target].nbd->h;
                o.buf.assign(o.nsect * 512, 0xee);
                if (o.write) {
                    fill_pattern(o.buf.data(), o.sector, o.nsect, o.tag);
                    o.cookie = nbd_aio_pwrite(h, o.buf.data(), o.buf.size(), o.sector * 512,
                                              NBD_NULL_COMPLETION, 0);
                } else {
                    o.cookie = nbd_aio_pread(h, o.buf.data(), o.buf.size(), o.sector * 512,
                                             NBD_NULL_COMPLETION, 0);
                }
                ASSERT_GT(o.cookie, 0) << nbd_get_error();
            }
            drain(hs);
            for (auto &o : b.ops) {
                struct nbd_handle *h = o.target < 0 ? main.h : snaps[o.target].nbd->h;
                ASSERT_EQ(nbd_aio_command_completed(h, o.cookie), 1)
                    << "tag " << o.tag << ": " << nbd_get_error();
                if (!o.write) {
                    check_snapshot_read(o, snaps[o.target].name, snaps[o.target].image);
                    ASSERT_FALSE(HasFatalFailure());
                }
            }
            std::vector<uint8_t> got(NB * BS);
            ASSERT_EQ(nbd_pread(main.h, got.data(), got.size(), 0, 0), 0) << nbd_get_error();
            check_and_adopt("main disk", main_img, got, b.main_writers);
            for (size_t i = 0; i < snaps.size(); i++) {
                ASSERT_EQ(nbd_pread(snaps[i].nbd->h, got.data(), got.size(), 0, 0), 0)
                    << snaps[i].name << ": " << nbd_get_error();
                check_and_adopt(snaps[i].name, snaps[i].image, got, b.snap_writers[i]);
            }
        }
    }
    snaps.clear();
    EXPECT_NE(cmd("get_status").find(" mem_used=0 "), std::string::npos);
}

// Snapshot requests that cannot be served end their own session unanswered: a write that
// copy-on-write refuses at the space limit (which corrupts every snapshot), a write to and a
// read of a corrupted snapshot. The main port and the worker go on; a corrupted snapshot takes
// no new client.
TEST_F(SnapshotIo, UnservableRequestsEndOnlyTheirSession)
{
    start("4m");
    {
        Nbd main(port_);
        ASSERT_TRUE(main.pwrite(pattern(2 << 20, 1), 0));
    }
    ASSERT_EQ(cmd("snap a " + std::to_string(port_ + 1)), "OK");
    ASSERT_EQ(cmd("snap b " + std::to_string(port_ + 2)), "OK");
    Nbd main(port_);
    ASSERT_TRUE(main.pwrite(pattern(1 << 20, 2), 0));  // copied into both: 2 MiB held
    RawClient refused(port_ + 1), corrupted_write(port_ + 1), corrupted_read(port_ + 2);
    for (RawClient *c : {&refused, &corrupted_write, &corrupted_read}) {
        ASSERT_TRUE(c->ok());
        ASSERT_EQ(c->greeting().size(), 152u);
    }
    ASSERT_EQ(cmd("set_option snap_limit 1048576"), "OK");

    std::vector<uint8_t> payload(BS, 0x5a);
    ASSERT_TRUE(refused.send_all(header(CMD_WRITE, 1, 3 << 20, BS)));
    ASSERT_TRUE(refused.send_all(payload));
    EXPECT_TRUE(refused.closed_silently()) << "a refused write was answered";
    ASSERT_TRUE(corrupted_write.send_all(header(CMD_WRITE, 2, 0, BS)));
    ASSERT_TRUE(corrupted_write.send_all(payload));
    EXPECT_TRUE(corrupted_write.closed_silently()) << "a write to a corrupted snapshot was answered";
    ASSERT_TRUE(corrupted_read.send_all(header(CMD_READ, 3, 0, BS)));
    EXPECT_TRUE(corrupted_read.closed_silently()) << "a read of a corrupted snapshot was answered";
    RawClient late(port_ + 1);
    ASSERT_TRUE(late.ok());
    set_receive_deadline(late.fd(), 1s);
    EXPECT_TRUE(late.greeting().empty()) << "a corrupted snapshot took a client";

    EXPECT_TRUE(main.pwrite(pattern(BS, 3), 3 << 20));
    EXPECT_EQ(main.pread(BS, 3 << 20), pattern(BS, 3));
    EXPECT_EQ(main.pread(BS, 0), pattern(BS, 2));
    EXPECT_EQ(control_reply(srv_->control(), "list_snap", 3), "a\r\nb\r\nOK\r\n");
    EXPECT_TRUE(path_exists(disk_file("snapshot_a_deprecated")));
    EXPECT_TRUE(path_exists(disk_file("snapshot_b_deprecated")));
    std::string log = srv_->log();
    EXPECT_NE(log.find("failed write to deprecated snapshot a"), std::string::npos);
    EXPECT_NE(log.find("cannot write to this snapshot as it is deprecated"), std::string::npos);
    EXPECT_NE(log.find("cannot read from a snapshot as it is deprecated"), std::string::npos);
}

// A snapshot's data file that starts failing while it is served (the eio_fuse stand-in's disk
// file in its place): the request that meets the failure gets EIO and its session ends, the
// snapshot is marked corrupted and takes no new client; the main port, a second snapshot and
// the worker go on as before. A flush that cannot make the snapshot's file durable fails the
// snapshot the same way, while the main port's flush succeeds; so does the worker's close.
TEST(SnapshotFileFailure, EndsOnlyItsSessionAndCorruptsTheSnapshot)
{
    constexpr size_t MB = 1 << 20;
    enum class op { read, write, flush, stop };
    const struct {
        const char *name;
        const char *mode;
        op failing;
        const char *log;
    } cases[] = {
        {"a read of a copied block", "eio-read", op::read,
         "read of snapshot s failed, marking it corrupted"},
        {"a write into a copied block", "eio-write", op::write,
         "write into snapshot s failed, marking it corrupted"},
        {"a flush", "eio-flush", op::flush,
         "fdatasync of a snapshot's file failed, the snapshot will be marked corrupted"},
        {"the close at the worker's end", "eio-flush", op::stop, "fsync of snapshot s failed"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FuseMount fuse("kelvor_eio", [](const std::string &mnt) {
            return std::vector<std::string>{EIO_FUSE_BIN, std::to_string(4 * MB), mnt};
        });
        ASSERT_TRUE(fuse.mounted());
        const int p = free_tcp_port_run(3);
        TempDir store("kelvor-snapfail");
        const std::string disk = store.file("disk");
        auto config = [&](KelvorConfig &cfg, TempDir &) {
            cfg.workers[0].port = p;
            cfg.workers[0].data_dir = disk;
        };
        std::vector<uint8_t> want_snap;
        {
            NbdServer first("4m", config);
            ASSERT_TRUE(first.ready()) << first.log();
            Nbd main(p);
            ASSERT_TRUE(main.pwrite(pattern(4 * MB, 1), 0));
            ASSERT_EQ(control_cmd(first.control(), "snap s " + std::to_string(p + 1)), "OK");
            ASSERT_EQ(control_cmd(first.control(), "snap t " + std::to_string(p + 2)), "OK");
            want_snap = main.pread(4 * MB, 0);
            ASSERT_TRUE(main.pwrite(pattern(MB, 2), 0));  // copied into s and t
            first.sup->proc->signal(SIGTERM);
            ASSERT_TRUE(first.sup->proc->wait_exit(END_DEADLINE).has_value());
        }
        // s's data file moves onto the disk that fails on command.
        const std::string s_data = disk + "/snap-s/storage";
        write_file(fuse.file("disk"), read_file(s_data));
        ASSERT_EQ(unlink(s_data.c_str()), 0);
        ASSERT_EQ(symlink(fuse.file("disk").c_str(), s_data.c_str()), 0);

        NbdServer srv("4m", config);
        ASSERT_TRUE(srv.ready()) << srv.log();
        const pid_t worker = srv.sup->only_worker();
        Nbd main(p), sc(p + 1), tc(p + 2);
        ASSERT_TRUE(main.ok() && sc.ok() && tc.ok());
        ASSERT_EQ(sc.pread(64 * 1024, 0), std::vector<uint8_t>(want_snap.begin(),
                                                                want_snap.begin() + 64 * 1024));

        write_file(fuse.file("control"), c.mode);
        if (c.failing == op::stop) {
            srv.sup->proc->signal(SIGTERM);
            auto st = srv.sup->proc->wait_exit(END_DEADLINE);
            ASSERT_TRUE(st.has_value());
            EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
            const std::string log = srv.log();
            EXPECT_NE(log.find(c.log), std::string::npos) << log;
            EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
            EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
            EXPECT_TRUE(path_exists(disk + "/snapshot_s_deprecated"));
            EXPECT_FALSE(path_exists(disk + "/snapshot_t_deprecated"));
            write_file(fuse.file("control"), "ok");
            continue;
        }
        std::vector<uint8_t> buf = pattern(64 * 1024, 3);
        int rc = -1;
        switch (c.failing) {
        case op::read:
            rc = nbd_pread(sc.h, buf.data(), buf.size(), 0, 0);
            break;
        case op::write:
            rc = nbd_pwrite(sc.h, buf.data(), buf.size(), 0, 0);
            break;
        case op::flush:
            EXPECT_TRUE(main.flush()) << "the main disk's flush failed: " << nbd_get_error();
            rc = nbd_flush(sc.h, 0);
            break;
        case op::stop:
            break;
        }
        EXPECT_EQ(rc, -1) << "the failed request was answered as done";
        EXPECT_EQ(nbd_get_errno(), EIO) << nbd_get_error();
        EXPECT_NE(nbd_pread(sc.h, buf.data(), 4096, MB, 0), 0) << "the session goes on";
        write_file(fuse.file("control"), "ok");

        EXPECT_TRUE(path_exists(disk + "/snapshot_s_deprecated"));
        EXPECT_EQ(control_reply(srv.control(), "list_snap", 3), "s\r\nt\r\nOK\r\n");
        {
            RawClient late(p + 1);
            ASSERT_TRUE(late.ok());
            set_receive_deadline(late.fd(), 1s);
            EXPECT_TRUE(late.greeting().empty()) << "a corrupted snapshot took a client";
        }
        // The others go on: a main write copies into t alone now.
        ASSERT_TRUE(main.pwrite(pattern(MB, 4), MB));
        EXPECT_EQ(main.pread(MB, MB), pattern(MB, 4));
        EXPECT_EQ(tc.pread(4 * MB, 0), want_snap);
        EXPECT_EQ(srv.sup->only_worker(), worker) << "the worker was replaced";
        std::string log = srv.log();
        EXPECT_EQ(count_of(log, "KILL"), 0u) << log;
        EXPECT_EQ(log.find("AddressSanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
        EXPECT_NE(log.find(c.log), std::string::npos) << log;
        srv.sup->proc->signal(SIGTERM);
        auto st = srv.sup->proc->wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }
}

// stop_snap while the snapshot's reads and copies into it (made by first writes of the main
// disk) are in flight: its port closes at once, the main writes all succeed, the reads that
// are still answered return the snapshot's image, and the snapshot is removed once nothing
// holds it any more.
TEST_F(SnapshotIo, StopSnapWhileReadsAndCopiesAreInFlight)
{
    constexpr size_t MB = 1 << 20;
    start("32m");
    Nbd main(port_);
    ASSERT_NE(main.h, nullptr);
    std::vector<uint8_t> img = pattern(32 * MB, 9);
    for (size_t off = 0; off < img.size(); off += MB) {
        ASSERT_EQ(nbd_pwrite(main.h, img.data() + off, MB, off, 0), 0) << nbd_get_error();
    }
    const int sport = port_ + 1;
    constexpr int ROUNDS = 10;
    int held = 0, answered = 0;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(cmd("snap s " + std::to_string(sport)), "OK") << srv_->log();
        const std::vector<uint8_t> at_snap = img;
        auto snap = std::make_unique<Nbd>(sport);
        ASSERT_NE(snap->h, nullptr);
        // Reads of the whole snapshot, and first writes of the main disk: each copies 1 MiB
        // into the snapshot before it reaches the data file.
        std::vector<std::vector<uint8_t>> reads(8, std::vector<uint8_t>(4 * MB));
        std::vector<int64_t> rc, wc;
        for (size_t i = 0; i < reads.size(); i++) {
            rc.push_back(nbd_aio_pread(snap->h, reads[i].data(), 4 * MB, i * 4 * MB,
                                       NBD_NULL_COMPLETION, 0));
        }
        std::vector<std::vector<uint8_t>> writes;
        for (size_t i = 0; i < 8; i++) {
            size_t off = (i * 4 + round % 3) * MB + (round % 5) * 64 * 1024;
            ASSERT_LE(off + MB, img.size());
            writes.push_back(pattern(MB, (uint8_t)(round * 16 + i)));
            std::copy(writes.back().begin(), writes.back().end(), img.begin() + off);
            wc.push_back(nbd_aio_pwrite(main.h, writes.back().data(), MB, off,
                                        NBD_NULL_COMPLETION, 0));
        }
        // Every request sent before the stop.
        for (auto *h : {snap->h, main.h}) {
            while (nbd_aio_get_direction(h) & LIBNBD_AIO_DIRECTION_WRITE) {
                ASSERT_NE(nbd_poll(h, 1000), -1) << nbd_get_error();
            }
        }
        ASSERT_EQ(cmd("stop_snap s"), "OK");
        EXPECT_FALSE(tcp_port_accepts(sport)) << "the port stays open after stop_snap";
        held += path_exists(disk_file("snap-s"));
        drain({main.h, snap->h});
        for (int64_t c : wc) {
            EXPECT_EQ(nbd_aio_command_completed(main.h, c), 1) << nbd_get_error();
        }
        for (size_t i = 0; i < rc.size(); i++) {
            if (nbd_aio_command_completed(snap->h, rc[i]) == 1) {
                answered++;
                EXPECT_TRUE(std::equal(reads[i].begin(), reads[i].end(), at_snap.begin() + i * 4 * MB))
                    << "read " << i << " returned data newer than the snapshot";
            }
        }
        snap.reset();
        EXPECT_TRUE(wait_until([&] { return !path_exists(disk_file("snap-s")); }, WORK_DEADLINE))
            << "the stopped snapshot stayed";
        EXPECT_EQ(control_reply(srv_->control(), "list_snap", 1), "OK\r\n");
    }
    std::vector<uint8_t> back(MB);
    for (size_t off = 0; off < img.size(); off += MB) {
        ASSERT_EQ(nbd_pread(main.h, back.data(), MB, off, 0), 0) << nbd_get_error();
        ASSERT_TRUE(std::equal(back.begin(), back.end(), img.begin() + off))
            << "the main disk lost a write at " << off;
    }
    // What the stops met (indicative: requests may also finish before a stop).
    printf("stops with the snapshot still held: %d of %d; reads answered: %d of %d\n", held,
           ROUNDS, answered, ROUNDS * 8);
}

} // namespace
