// One client, one slow device or one exhausted resource must not stall or starve the worker's
// other sessions: a FLUSH on a device whose fsync takes seconds, a client that never reads
// its replies, WRITE headers whose payload never comes, and a worker out of descriptors.
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

// The in-memory FUSE file system of the tests, mounted on a directory of its own; its fsync
// takes delay_ms.
struct SlowFs {
    TempDir dir{"kelvor_slowfs"};
    std::string mnt = dir.file("mnt");
    std::unique_ptr<Process> proc;

    explicit SlowFs(unsigned delay_ms)
    {
        mkdir(mnt.c_str(), 0755);
        proc = std::make_unique<Process>(
            std::vector<std::string>{SLOW_FS_BIN, mnt, std::to_string(delay_ms)}, dir.path());
        wait_until([&] { return path_exists(mnt + "/.fsyncs") || mounted(); }, 10s);
    }
    ~SlowFs()
    {
        umount2(mnt.c_str(), MNT_DETACH);
        proc.reset();
    }
    bool mounted() const
    {
        struct stat a, b;
        return stat(mnt.c_str(), &a) == 0 && stat(dir.path().c_str(), &b) == 0 &&
               a.st_dev != b.st_dev;
    }
    size_t fsyncs() const { return read_file(mnt + "/.fsyncs").size(); }
};

double ms_since(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A FLUSH waits for the device on the flush thread; meanwhile the event loop goes on serving
// other sessions' reads, new connections and the control socket.
TEST(NbdIsolation, SlowFlushStallsNeitherOtherSessionsNorTheControlSocket)
{
    ASSERT_TRUE(loopfs::private_mounts());
    SlowFs fs(2500);
    ASSERT_TRUE(fs.mounted());
    CustomServer srv;
    srv.start(fs.mnt + "/disk", srv.dir.file("idx"), "8m", "    <dev_flags>none</dev_flags>\n");
    ASSERT_TRUE(srv.ready()) << srv.proc->err();

    auto data = pattern(65536, 3);
    Nbd reader(srv.port);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE(reader.pwrite(data, 1 << 20));

    RawClient flusher(srv.port);
    ASSERT_EQ(flusher.greeting().size(), 152u);
    size_t fsyncs_before = fs.fsyncs();
    auto t0 = Clock::now();
    ASSERT_TRUE(flusher.send_all(header(CMD_FLUSH, 0x77, 0, 0)));

    double worst_read = 0, worst_control = 0, worst_greeting = 0;
    int reads = 0;
    struct pollfd pfd = {flusher.fd(), POLLIN, 0};
    while (poll(&pfd, 1, 0) == 0 && ms_since(t0) < 15000) {
        auto t = Clock::now();
        ASSERT_EQ(reader.pread(4096, (1 << 20) + 4096 * (reads % 16)),
                  std::vector<uint8_t>(data.begin() + 4096 * (reads % 16),
                                       data.begin() + 4096 * (reads % 16 + 1)));
        worst_read = std::max(worst_read, ms_since(t));
        reads++;
        if (reads % 20 == 0) {
            t = Clock::now();
            EXPECT_NE(control_cmd(srv.control, "get_status").find("pid="), std::string::npos);
            worst_control = std::max(worst_control, ms_since(t));
            t = Clock::now();
            RawClient late(srv.port);
            EXPECT_EQ(late.greeting().size(), 152u);
            worst_greeting = std::max(worst_greeting, ms_since(t));
        }
    }
    auto r = flusher.reply();
    double flush_ms = ms_since(t0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 0x77u);
    EXPECT_EQ(r.error, 0u);
    // The reply came only after the device's fsync: the flush really waited for it.
    EXPECT_GE(flush_ms, 2000);
    EXPECT_GT(fs.fsyncs(), fsyncs_before);
    EXPECT_GT(reads, 20);
    EXPECT_LT(worst_read, 500) << reads << " reads during a flush of " << flush_ms << " ms";
    EXPECT_LT(worst_control, 500);
    EXPECT_LT(worst_greeting, 500);
}

// A disconnect flushes too: its session is closed when the flush is done, and the others are
// served meanwhile.
TEST(NbdIsolation, DisconnectClosesAfterItsFlushWithoutStallingOthers)
{
    ASSERT_TRUE(loopfs::private_mounts());
    SlowFs fs(2000);
    ASSERT_TRUE(fs.mounted());
    CustomServer srv;
    srv.start(fs.mnt + "/disk", srv.dir.file("idx"), "8m", "    <dev_flags>none</dev_flags>\n");
    ASSERT_TRUE(srv.ready()) << srv.proc->err();
    Nbd reader(srv.port);
    ASSERT_TRUE(reader.ok());

    RawClient leaving(srv.port);
    ASSERT_EQ(leaving.greeting().size(), 152u);
    size_t fsyncs_before = fs.fsyncs();
    auto t0 = Clock::now();
    ASSERT_TRUE(leaving.send_all(header(CMD_DISC, 1, 0, 0)));
    double worst_read = 0;
    struct pollfd pfd = {leaving.fd(), POLLIN, 0};
    while (poll(&pfd, 1, 0) == 0 && ms_since(t0) < 15000) {
        auto t = Clock::now();
        ASSERT_EQ(reader.pread(4096, 0).size(), 4096u);
        worst_read = std::max(worst_read, ms_since(t));
    }
    EXPECT_TRUE(leaving.closed_silently());
    EXPECT_GE(ms_since(t0), 1500);
    EXPECT_GT(fs.fsyncs(), fsyncs_before);
    EXPECT_LT(worst_read, 500);
}

} // namespace
