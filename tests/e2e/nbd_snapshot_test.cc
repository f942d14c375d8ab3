// Snapshots as management software and NBD clients use them: the ports they are served on,
// list_snap and get_status, a restart that brings back ports, contents and corruption marks,
// and nbdcopy reading a snapshot while fio writes and verifies the main port.
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

// Whether a listener on every local address serves port.
bool listens_on_all_addresses(int port)
{
    std::string s = loopfs::run_out("ss -Hltn 'sport = :" + std::to_string(port) + "'");
    return s.find("0.0.0.0:" + std::to_string(port)) != std::string::npos;
}

// The first of n free consecutive ports, apart from those of [avoid, avoid + span).
int free_run_apart(int n, int avoid, int span)
{
    for (;;) {
        int q = free_tcp_port_run(n);
        if (q + n <= avoid || q >= avoid + span) {
            return q;
        }
    }
}

std::vector<uint8_t> image(int port, size_t size)
{
    Nbd nbd(port);
    return nbd.ok() ? nbd.pread(size, 0) : std::vector<uint8_t>{};
}

// The image served on port, or nothing while the port serves no NBD client (not listening,
// or a listener that is not kelvor's).
std::vector<uint8_t> image_if_served(int port, size_t size)
{
    // libnbd waits for a greeting without a deadline: a listener that sends none would hang
    // the test.
    {
        RawClient probe(port);
        if (!probe.ok() || probe.greeting().size() != 152) {
            return {};
        }
    }
    struct nbd_handle *h = nbd_create();
    std::vector<uint8_t> b;
    if (h != nullptr && nbd_connect_tcp(h, "127.0.0.1", std::to_string(port).c_str()) == 0) {
        b.resize(size);
        if (nbd_pread(h, b.data(), size, 0, 0) != 0) {
            b.clear();
        }
        nbd_shutdown(h, 0);
    }
    nbd_close(h);
    return b;
}

// Whether port serves the image want.
::testing::AssertionResult serves(int port, const std::vector<uint8_t> &want)
{
    auto got = image_if_served(port, want.size());
    if (got == want) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "port " << port << (got.empty() ? " serves nothing" : " serves another image");
}

// Whether a log line of process pid holds text.
bool logged_by(const std::string &log, pid_t pid, const std::string &text)
{
    const std::string who = "#" + std::to_string(pid) + "(";
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(who) != std::string::npos && line.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

struct SnapServer : NbdServer {
    explicit SnapServer(int nbd_port, const std::string &size = "16m",
                        const std::string &data_dir = "")
        : NbdServer(size, [&](KelvorConfig &c, TempDir &) {
              c.workers[0].port = nbd_port;
              if (!data_dir.empty()) {
                  c.workers[0].data_dir = data_dir;
              }
          })
    {
    }
    std::string cmd(const std::string &line) const { return control_cmd(control(), line); }
    std::string lines(const std::string &line, size_t n) const
    {
        return control_reply(control(), line, n);
    }
    void stop()
    {
        sup->proc->signal(SIGTERM);
        auto st = sup->proc->wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value()) << log();
        EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
    }
};

// Chosen ports follow the NBD port and then the highest listener; given ones are used as
// given; stop_snap of the highest port frees it for the next chosen one, of a lower one not;
// none is chosen above 65534. The commands' answers and the worker's lists agree.
TEST(NbdSnapshots, PortsListAndStatus)
{
    const int p = free_tcp_port_run(8);
    SnapServer srv(p);
    ASSERT_TRUE(srv.ready()) << srv.log();
    const int q = free_run_apart(2, p, 8);

    EXPECT_EQ(srv.cmd("snap a"), "OK");
    EXPECT_EQ(srv.cmd("snap b"), "OK");
    EXPECT_TRUE(tcp_port_accepts(p + 1) && tcp_port_accepts(p + 2));
    EXPECT_TRUE(listens_on_all_addresses(p + 1));
    EXPECT_EQ(srv.cmd("snap c " + std::to_string(q)), "OK");
    EXPECT_EQ(srv.cmd("snap d"), "OK");
    EXPECT_TRUE(tcp_port_accepts(q));
    const int top = std::max(q, p + 2) + 1;
    EXPECT_TRUE(tcp_port_accepts(top)) << srv.log();
    EXPECT_EQ(srv.cmd("snap e " + std::to_string(q)), "FAIL") << "a port in use";
    EXPECT_EQ(srv.cmd("snap e " + std::to_string(p)), "FAIL") << "the NBD port itself";
    EXPECT_FALSE(path_exists(srv.disk + "/snap-e")) << "a failed snap leaves its directory";
    EXPECT_EQ(srv.cmd("snap a"), "FAIL") << "a name in use";

    EXPECT_EQ(srv.lines("list_snap", 5), "a\r\nb\r\nc\r\nd\r\nOK\r\n");
    std::string status = srv.cmd("get_status");
    EXPECT_NE(status.find(" snapshots=a,b,c,d snapcount=4"), std::string::npos) << status;

    EXPECT_EQ(srv.cmd("stop_snap d"), "OK");
    EXPECT_FALSE(tcp_port_accepts(top));
    EXPECT_EQ(srv.cmd("snap f"), "OK");
    EXPECT_TRUE(tcp_port_accepts(top)) << "the highest port is chosen again";
    EXPECT_EQ(srv.cmd("stop_snap a"), "OK");
    EXPECT_FALSE(tcp_port_accepts(p + 1));
    EXPECT_EQ(srv.cmd("snap g"), "OK");
    EXPECT_TRUE(tcp_port_accepts(top + 1)) << "a lower port is not reused";
    EXPECT_FALSE(tcp_port_accepts(p + 1));
    EXPECT_EQ(srv.cmd("stop_snap a"), "FAIL");
    EXPECT_EQ(srv.lines("list_snap", 5), "b\r\nc\r\nf\r\ng\r\nOK\r\n");

    // The top: a listener on 65534 leaves no port to choose. Another test may hold it for a
    // moment.
    ASSERT_TRUE(wait_until([&] { return !tcp_port_accepts(65534) && srv.cmd("snap top 65534") == "OK"; },
                           START_DEADLINE));
    EXPECT_EQ(srv.lines("snap next", 1), "FAIL\r\n");
    EXPECT_FALSE(path_exists(srv.disk + "/snap-next"));
    EXPECT_EQ(srv.cmd("stop_snap top"), "OK");
    EXPECT_EQ(srv.cmd("snap next"), "OK");
    EXPECT_TRUE(tcp_port_accepts(top + 2));
    EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
}

// A restart brings back every catalogued snapshot: given ports as given, chosen ones by the
// rule in catalogue order, the contents of each (its copies and its own writes), and the
// corruption mark (not served then); one whose files cannot be opened any more is marked
// corrupted while those after it still come back.
TEST(NbdSnapshots, RestartBringsBackPortsContentsAndMarks)
{
    const size_t size = 4 << 20;
    const int p = free_tcp_port_run(8);
    auto first = std::make_unique<SnapServer>(p, "4m");
    SnapServer &srv = *first;
    ASSERT_TRUE(srv.ready()) << srv.log();
    const int q = free_run_apart(1, p, 8);
    const int c_port = std::max(q, p + 2) + 1;
    const std::string disk = srv.disk;
    std::vector<uint8_t> want_a, want_b, want_main;
    {
        Nbd main(srv.port);
        ASSERT_TRUE(main.pwrite(pattern(size, 1), 0));
        EXPECT_EQ(srv.cmd("snap a"), "OK");
        want_a = pattern(size, 1);
        EXPECT_EQ(srv.cmd("snap d"), "OK");
        ASSERT_TRUE(main.pwrite(pattern(1 << 20, 2), 0));  // copied into a and d
        EXPECT_EQ(srv.cmd("snap b " + std::to_string(q)), "OK");
        want_b = main.pread(size, 0);
        {
            Nbd b(q);
            ASSERT_TRUE(b.pwrite(pattern(8192, 3), 2 << 20));  // b's own write
        }
        std::copy_n(pattern(8192, 3).begin(), 8192, want_b.begin() + (2 << 20));
        ASSERT_TRUE(main.pwrite(pattern(1 << 20, 4), 1 << 20));  // copied into a, d and b
        EXPECT_EQ(srv.cmd("snap c"), "OK");
        ASSERT_TRUE(main.pwrite(pattern(4096, 5), 0));  // copied into b and c
        // With the space limit reached, a write of a block that a, d and b hold and c does
        // not corrupts c alone.
        EXPECT_EQ(srv.cmd("set_option snap_limit 1048576"), "OK");
        ASSERT_TRUE(main.pwrite(pattern(4096, 6), 1 << 20));
        want_main = main.pread(size, 0);
    }
    EXPECT_EQ(image(p + 1, size), want_a);
    EXPECT_EQ(image(q, size), want_b);
    {
        RawClient c(c_port);
        EXPECT_TRUE(c.ok());
        set_receive_deadline(c.fd(), 1s);
        EXPECT_TRUE(c.greeting().empty()) << "a corrupted snapshot took a client";
    }
    srv.stop();
    // d's bitmap no longer fits the disk: it cannot be opened again.
    ASSERT_TRUE(sh("truncate -s 7 " + disk + "/snap-d/map"));

    auto second = std::make_unique<SnapServer>(p, "4m", disk);
    SnapServer &again = *second;
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_EQ(again.lines("list_snap", 4), "a\r\nb\r\nc\r\nOK\r\n");
    EXPECT_EQ(image(p + 1, size), want_a) << "a: chosen port, its copies";
    EXPECT_EQ(image(q, size), want_b) << "b: given port, its copies and its own write";
    EXPECT_EQ(image(p, size), want_main);
    EXPECT_FALSE(tcp_port_accepts(c_port)) << "the corrupted c got a listener";
    EXPECT_FALSE(tcp_port_accepts(p + 2)) << "d got a listener";
    EXPECT_NE(again.log().find("snapshot d cannot be reopened, marking it corrupted"),
              std::string::npos) << again.log();
    EXPECT_TRUE(path_exists(disk + "/snapshot_d_deprecated"));
    EXPECT_TRUE(path_exists(disk + "/snapshot_c_deprecated"));
    EXPECT_EQ(again.cmd("stop_snap a"), "OK");
    EXPECT_TRUE(wait_until([&] { return !path_exists(disk + "/snap-a"); }, WORK_DEADLINE));
    again.stop();

    // A stopped snapshot is gone for good; the others come back once more.
    SnapServer third(p, "4m", disk);
    ASSERT_TRUE(third.ready()) << third.log();
    EXPECT_EQ(third.lines("list_snap", 3), "b\r\nc\r\nOK\r\n");
    EXPECT_EQ(image(q, size), want_b);
}

// A snapshot whose data file was cut short while kelvor was down (by hand, or a full disk)
// before a block it holds comes back listed and marked corrupted, not served, its files as
// they were; stop_snap removes it at once. One cut just after its last held block is sound
// and served as before, and so is the main disk.
TEST(NbdSnapshots, RestartChecksEachSnapshotsDataFile)
{
    constexpr size_t MB = 1 << 20;
    const int p = free_tcp_port_run(1);
    const int pa = free_run_apart(2, p, 1), pb = pa + 1;
    auto first = std::make_unique<SnapServer>(p, "4m");
    ASSERT_TRUE(first->ready()) << first->log();
    const std::string disk = first->disk;
    std::vector<uint8_t> want_snap, want_main;
    {
        Nbd main(p);
        ASSERT_TRUE(main.pwrite(pattern(4 * MB, 1), 0));
        ASSERT_EQ(first->cmd("snap a " + std::to_string(pa)), "OK");
        ASSERT_EQ(first->cmd("snap b " + std::to_string(pb)), "OK");
        want_snap = main.pread(4 * MB, 0);
        ASSERT_TRUE(main.pwrite(pattern(MB, 2), 0));  // copied into a and b: they hold 1 MiB
        want_main = main.pread(4 * MB, 0);
    }
    first->stop();
    const std::string a_data = disk + "/snap-a/storage", b_data = disk + "/snap-b/storage";
    ASSERT_EQ(truncate(a_data.c_str(), MB / 2), 0);
    ASSERT_EQ(truncate(b_data.c_str(), MB), 0);

    SnapServer again(p, "4m", disk);
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_EQ(again.lines("list_snap", 3), "a\r\nb\r\nOK\r\n");
    EXPECT_NE(again.log().find("snapshot a is damaged"), std::string::npos) << again.log();
    EXPECT_TRUE(path_exists(disk + "/snapshot_a_deprecated"));
    EXPECT_FALSE(path_exists(disk + "/snapshot_b_deprecated"));
    EXPECT_FALSE(tcp_port_accepts(pa)) << "the damaged snapshot is served";
    EXPECT_EQ(image(pb, 4 * MB), want_snap) << "b";
    EXPECT_EQ(image(p, 4 * MB), want_main) << "the main disk";
    struct stat st;
    ASSERT_EQ(stat(a_data.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, (off_t)(MB / 2)) << "the damaged file was changed";

    EXPECT_EQ(again.cmd("stop_snap a"), "OK");
    EXPECT_FALSE(path_exists(disk + "/snap-a"));
    EXPECT_FALSE(path_exists(disk + "/snapshot_a_deprecated"));
    EXPECT_EQ(again.lines("list_snap", 2), "b\r\nOK\r\n");
    EXPECT_EQ(count_of(again.log(), "KILL"), 0u);
    again.stop();
    EXPECT_TRUE(path_exists(b_data));
}

// Three snapshots on chosen ports, each with contents of its own; the middle one is found
// corrupted at the next start (its data file cut before a block it holds, or its marker file
// made, while kelvor was down). It is listed and not served, and the one after it is still
// served on its old port with its own contents (not moved down onto the corrupted one's
// port, where its clients would read another image); stop_snap removes the corrupted one at
// once.
TEST(NbdSnapshots, ACorruptedSnapshotMovesNoPortAfterIt)
{
    constexpr size_t MB = 1 << 20;
    const size_t size = 4 * MB;
    const struct {
        const char *name;
        std::function<void(const std::string &disk)> corrupt;
    } cases[] = {
        {"its data file cut short",
         [](const std::string &disk) { ASSERT_EQ(truncate((disk + "/snap-b/storage").c_str(), MB), 0); }},
        {"its marker file made",
         [](const std::string &disk) { write_file(disk + "/snapshot_b_deprecated", ""); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int p = free_tcp_port_run(4);
        auto first = std::make_unique<SnapServer>(p, "4m");
        ASSERT_TRUE(first->ready()) << first->log();
        const std::string disk = first->disk;
        std::vector<uint8_t> img_a, img_b, img_c;
        {
            Nbd main(p);
            ASSERT_TRUE(main.pwrite(pattern(size, 31), 0));
            ASSERT_EQ(first->cmd("snap a"), "OK");
            ASSERT_TRUE(main.pwrite(pattern(MB, 32), 0));
            ASSERT_EQ(first->cmd("snap b"), "OK");
            ASSERT_TRUE(main.pwrite(pattern(MB, 33), MB));
            ASSERT_EQ(first->cmd("snap c"), "OK");
            // Copied into all three: b holds every block now, up to the end of the disk.
            ASSERT_TRUE(main.pwrite(pattern(size, 34), 0));
        }
        img_a = image(p + 1, size);
        img_b = image(p + 2, size);
        img_c = image(p + 3, size);
        ASSERT_EQ(img_c.size(), size);
        ASSERT_NE(img_a, img_b);
        ASSERT_NE(img_b, img_c);
        first->stop();
        c.corrupt(disk);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        SnapServer again(p, "4m", disk);
        ASSERT_TRUE(again.ready()) << again.log();
        EXPECT_EQ(again.lines("list_snap", 4), "a\r\nb\r\nc\r\nOK\r\n");
        EXPECT_NE(again.cmd("get_status").find(" snapshots=a,b,c snapcount=3"), std::string::npos);
        EXPECT_TRUE(serves(p + 1, img_a));
        EXPECT_TRUE(serves(p + 3, img_c)) << "c is not on its port with its own contents\n"
                                          << again.log();
        EXPECT_FALSE(tcp_port_accepts(p + 2)) << "the corrupted b is served";
        EXPECT_TRUE(path_exists(disk + "/snapshot_b_deprecated"));

        EXPECT_EQ(again.cmd("stop_snap b"), "OK");
        EXPECT_FALSE(path_exists(disk + "/snap-b")) << "not removed at once";
        EXPECT_FALSE(path_exists(disk + "/snapshot_b_deprecated"));
        EXPECT_EQ(again.lines("list_snap", 3), "a\r\nc\r\nOK\r\n");
        EXPECT_TRUE(serves(p + 3, img_c));
        EXPECT_EQ(count_of(again.log(), "KILL"), 0u);
        again.stop();
    }
}

// Three snapshots of different contents: a and c on chosen ports (p + 1 and the next above
// q), b on the given port q; each image is returned.
struct ThreeSnapshots {
    int a, b, c;
    std::vector<uint8_t> img_a, img_b, img_c;
};

void take_three(SnapServer &srv, int p, int q, size_t size, ThreeSnapshots *out)
{
    Nbd main(srv.port);
    ASSERT_TRUE(main.ok());
    ASSERT_TRUE(main.pwrite(pattern(size, 11), 0));
    ASSERT_EQ(srv.cmd("snap a"), "OK");
    ASSERT_TRUE(main.pwrite(pattern(size / 2, 12), 0));
    ASSERT_EQ(srv.cmd("snap b " + std::to_string(q)), "OK");
    ASSERT_TRUE(main.pwrite(pattern(size / 2, 13), size / 4));
    ASSERT_EQ(srv.cmd("snap c"), "OK");
    ASSERT_TRUE(main.pwrite(pattern(size, 14), 0));
    *out = {p + 1, q, std::max(p + 1, q) + 1, {}, {}, {}};
    out->img_a = image(out->a, size);
    out->img_b = image(out->b, size);
    out->img_c = image(out->c, size);
    ASSERT_EQ(out->img_a.size(), size);
    ASSERT_NE(out->img_a, out->img_b);
    ASSERT_NE(out->img_b, out->img_c);
}

// A libnbd client reading a whole snapshot over and over on a thread of its own, until it is
// finished or its connection ends.
struct ImageReader {
    Nbd nbd;
    std::vector<uint8_t> want;
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, wrong{0};
    std::thread th;
    ImageReader(int port, const std::vector<uint8_t> &img) : nbd(port), want(img)
    {
        th = std::thread([this] {
            while (!stop && nbd.ok()) {
                auto got = nbd.pread(want.size(), 0);
                if (got.empty()) {
                    return;
                }
                wrong += got != want;
                reads++;
            }
        });
    }
    ~ImageReader() { finish(); }
    void finish()
    {
        stop = true;
        if (th.joinable()) {
            th.join();
        }
    }
};

// A reload with an unchanged configuration: the old worker frees its snapshot ports at once
// and its client reading a snapshot goes on; once that client has left, the old worker ends
// and the new one serves every snapshot on its own port again, with the same contents, lists
// them, and marks nothing; and so after a second reload.
TEST(NbdSnapshots, ReloadServesEverySnapshotAgain)
{
    const size_t size = 4 << 20;
    const int p = free_tcp_port_run(8);
    SnapServer srv(p, "4m");
    ASSERT_TRUE(srv.ready()) << srv.log();
    const int q = free_run_apart(1, p, 8);
    ThreeSnapshots t;
    take_three(srv, p, q, size, &t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    for (int reload = 1; reload <= 2; reload++) {
        SCOPED_TRACE("reload " + std::to_string(reload));
        const pid_t old = srv.sup->only_worker();
        ASSERT_GT(old, 0);
        // A client of b reads its image over and over across the reload.
        ImageReader reader(t.b, t.img_b);
        ASSERT_TRUE(wait_until([&] { return reader.reads > 0; }, REPLY_DEADLINE));
        srv.sup->proc->signal(SIGHUP);
        ASSERT_TRUE(wait_until(
            [&] { return logged_by(srv.log(), old, "worker's shutdown is pending"); },
            START_DEADLINE))
            << srv.log();
        // Checked at once: the old worker's session lasts only until it ends, 10 s from now,
        // and a loaded machine may take most of that to start the new worker.
        const int before = reader.reads;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(wait_until([&] { return reader.reads > before; }, 5s))
            << "the old worker's session of b ended with the reload";
        RecordProperty("next_read_ms_" + std::to_string(reload),
                       int(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - t0).count()));
        reader.finish();
        EXPECT_EQ(reader.wrong, 0) << "b's client read another image";
        ASSERT_TRUE(srv.ready(reload + 1)) << srv.log();
        // The old worker's listeners are closed: whoever serves these ports now is the new
        // worker.
        using served = std::pair<int, const std::vector<uint8_t> *>;
        for (const auto &[port, want] : {served{t.a, &t.img_a}, {t.b, &t.img_b}, {t.c, &t.img_c}}) {
            EXPECT_TRUE(wait_until([&] { return bool(serves(port, *want)); }, START_DEADLINE))
                << "port " << port << " is not served again\n" << srv.log();
        }

        EXPECT_EQ(srv.lines("list_snap", 4), "a\r\nb\r\nc\r\nOK\r\n");
        for (const char *name : {"a", "b", "c"}) {
            EXPECT_FALSE(path_exists(srv.disk + "/snapshot_" + std::string(name) + "_deprecated"))
                << name << " was marked corrupted";
        }
        EXPECT_EQ(srv.log().find("marking it corrupted"), std::string::npos) << srv.log();

        // The old worker's end left the new one's ports as they are.
        ASSERT_TRUE(srv.sup->proc->wait_err(
            "nbd process " + std::to_string(old) + " terminated normally",
            DRAIN_GRACE + END_DEADLINE))
            << srv.log();
        EXPECT_TRUE(serves(t.a, t.img_a));
        EXPECT_TRUE(serves(t.b, t.img_b));
        EXPECT_TRUE(serves(t.c, t.img_c));
    }
    EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
}

// A port another program holds when the worker starts: that snapshot stays good and listed,
// the others keep their ports (the chosen one after it does not move down onto another
// snapshot's port), and it is served, with its own contents, once the port is free.
TEST(NbdSnapshots, HeldPortIsServedOnceFreeAndMovesNoOtherPort)
{
    const size_t size = 4 << 20;
    const int p = free_tcp_port_run(8);
    auto first = std::make_unique<SnapServer>(p, "4m");
    ASSERT_TRUE(first->ready()) << first->log();
    // b's given port above a's chosen one: c is chosen above b's.
    int q = free_run_apart(2, p, 8);
    while (q < p) {
        q = free_run_apart(2, p, 8);
    }
    ThreeSnapshots t;
    take_three(*first, p, q, size, &t);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(t.c, q + 1);
    const std::string disk = first->disk;  // in first's directory
    first->stop();

    port_holder holder(t.b);
    ASSERT_TRUE(holder.bound) << strerror(errno);
    SnapServer again(p, "4m", disk);
    ASSERT_TRUE(again.ready()) << again.log();
    EXPECT_TRUE(serves(t.a, t.img_a));
    EXPECT_TRUE(serves(t.c, t.img_c)) << "c is not served on its port";
    EXPECT_NE(again.log().find("snapshot b cannot be listened for on port " + std::to_string(t.b)),
              std::string::npos) << again.log();
    EXPECT_EQ(again.lines("list_snap", 4), "a\r\nb\r\nc\r\nOK\r\n");
    EXPECT_FALSE(path_exists(disk + "/snapshot_b_deprecated"));

    holder.release();
    EXPECT_TRUE(wait_until([&] { return bool(serves(t.b, t.img_b)); }, START_DEADLINE))
        << "b is not served once its port is free\n" << again.log();
    EXPECT_TRUE(serves(t.c, t.img_c));
    again.stop();
    EXPECT_FALSE(path_exists(disk + "/snapshot_b_deprecated"));

    // Still good at the next start.
    SnapServer third(p, "4m", disk);
    ASSERT_TRUE(third.ready()) << third.log();
    EXPECT_TRUE(serves(t.b, t.img_b));
}

// nbdcopy reads a snapshot through its port while fio writes and verifies the main port: the
// copy is the image the disk had when the snapshot was taken, and fio finds every block it
// wrote.
TEST(NbdSnapshots, NbdcopyOfASnapshotWhileFioVerifiesTheMainPort)
{
    const int p = free_tcp_port_run(4);
    SnapServer srv(p, "64m");
    ASSERT_TRUE(srv.ready()) << srv.log();
    std::string src = srv.file("random.img");
    std::string ref = srv.file("ref.img");
    std::string copy = srv.file("copy.img");
    ASSERT_TRUE(sh("head -c 64M /dev/urandom > " + src));
    ASSERT_TRUE(sh("nbdcopy " + src + " " + uri(p)));
    ASSERT_TRUE(sh("nbdcopy " + uri(p) + " " + ref));
    EXPECT_EQ(srv.cmd("snap s"), "OK");

    std::string fio = "fio --name=w --ioengine=nbd --uri=" + uri(p) +
                      " --rw=randwrite --bs=4k --iodepth=32 --size=64m --verify=crc32c "
                      "--do_verify=1 --verify_fatal=1 >" + srv.file("fio.out") + " 2>&1";
    pid_t fio_pid = fork();
    if (fio_pid == 0) {
        execl("/bin/sh", "sh", "-c", fio.c_str(), (char *)nullptr);
        _exit(127);
    }
    // Copied while the writes go on: the first writes of the main disk copy blocks into the
    // snapshot meanwhile.
    ASSERT_TRUE(wait_until([&] {
        std::string st = srv.cmd("get_status");
        return st.find(" writes=0 ") == std::string::npos;
    }, START_DEADLINE));
    EXPECT_TRUE(sh("nbdcopy " + uri(p + 1) + " " + copy));
    // fio must still be writing when the copy is done (16384 writes in all), or nothing
    // overlapped.
    std::string st = srv.cmd("get_status");
    size_t at = st.find(" writes=");
    ASSERT_NE(at, std::string::npos) << st;
    EXPECT_LT(std::stoul(st.substr(at + 8)), 16384u) << "fio's writes ended before the copy did";
    RecordProperty("writes_when_copied", st.substr(at + 8, st.find(' ', at + 8) - at - 8));
    int status = -1;
    waitpid(fio_pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(srv.file("fio.out"));
    EXPECT_TRUE(sh("cmp -s " + ref + " " + copy)) << "the copy is not the snapshot's image";
    EXPECT_EQ(count_of(srv.log(), "KILL"), 0u);
}

} // namespace
