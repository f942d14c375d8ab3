// The nbd worker's parameter check: sizes and their rounding, the XFS block size probe,
// open flags; and the control socket's temporary name, stale paths and permissions, as a
// worker on its own claims them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <string>

#include "cfg_testlib.h"
#include "loop_fs.h"
#include "nbd_internal.h"
#include "unix_listener.h"

namespace {

struct TempDir {
    std::string path = loopfs::make_tmpdir("nbdworker");
    ~TempDir() { loopfs::run("rm -rf " + path); }
    std::string file(const std::string &n) const { return path + "/" + n; }
};

kelvor_nbd_ctx base_ctx(const std::string &dir)
{
    kelvor_nbd_ctx ctx{};
    static std::string storage;
    storage = dir;
    ctx.storage_path = storage.data();
    ctx.index_path = storage.data();
    ctx.dedup_path = storage.data();
    ctx.control_fd = -1;
    ctx.control_lock_fd = -1;
    ctx.supervisor_pid = getppid();
    return ctx;
}

struct SizeCase {
    guint64 size, blocksize, extentsize;
    gboolean ok;
    guint64 want_size, want_bs, want_extent;
};

TEST(NbdWorkerConfig, SizesAreRoundedToWholeBlocks)
{
    TempDir dir;
    const SizeCase cases[] = {
        {10000, 4096, 0, TRUE, 8192, 4096, 4096},
        {1000, 4096, 0, FALSE, 0, 0, 0},
        {0, 0, 0, FALSE, 0, 0, 0},
        // Without a block size the default of 4096 leaves nothing of a 1000-byte disk.
        {1000, 0, 0, FALSE, 0, 0, 0},
        {1 << 20, 0, 0, TRUE, 1 << 20, 4096, 4096},
        {1 << 20, 4096, 10000, TRUE, 1 << 20, 4096, 8192},
        {1 << 20, 4096, 1024, TRUE, 1 << 20, 4096, 4096},
        {1 << 20, 512, 0, TRUE, 1 << 20, 512, 512},
    };
    for (const auto &c : cases) {
        kelvor_nbd_ctx ctx = base_ctx(dir.path);
        ctx.size = c.size;
        ctx.blocksize = c.blocksize;
        ctx.extentsize = c.extentsize;
        SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.blocksize) + "/" +
                     std::to_string(c.extentsize));
        ASSERT_EQ(config_nbd_worker(&ctx), c.ok);
        if (c.ok) {
            EXPECT_EQ(ctx.size, c.want_size);
            EXPECT_EQ(ctx.blocksize, c.want_bs);
            EXPECT_EQ(ctx.extentsize, c.want_extent);
            EXPECT_EQ(ctx.memory_limit, -1);
        }
    }
}

TEST(NbdWorkerConfig, StoragePathsAreRequired)
{
    kelvor_nbd_ctx ctx{};
    ctx.size = 1 << 20;
    EXPECT_FALSE(config_nbd_worker(&ctx));
}

TEST(NbdWorkerConfig, XfsBlockSizeIsProbed)
{
    loopfs::scratch_fs fs("xfs");
    ASSERT_TRUE(fs.ok()) << fs.error;
    const struct {
        guint64 given, want;
    } cases[] = {{0, 4096}, {1024, 4096}, {10000, 8192}, {8192, 8192}};
    for (const auto &c : cases) {
        kelvor_nbd_ctx ctx = base_ctx(fs.mnt);
        ctx.size = 1 << 20;
        ctx.blocksize = c.given;
        ctx.is_xfs = TRUE;
        ASSERT_TRUE(config_nbd_worker(&ctx));
        EXPECT_EQ(ctx.blocksize, c.want) << c.given;
        EXPECT_TRUE(ctx.is_xfs);
    }
    // Off XFS the option is turned off and the block size stays.
    TempDir dir;
    kelvor_nbd_ctx ctx = base_ctx(dir.path);
    ctx.size = 1 << 20;
    ctx.blocksize = 1024;
    ctx.is_xfs = TRUE;
    ASSERT_TRUE(config_nbd_worker(&ctx));
    EXPECT_FALSE(ctx.is_xfs);
    EXPECT_EQ(ctx.blocksize, 1024u);
}

TEST(NbdWorkerConfig, DevFlags)
{
    const struct {
        const char *value;
        gint flags;
    } cases[] = {
        {"NONE", 0},        {"n", 0},          {"nul", 0},      {"null", 0},
        {"Direct", O_DIRECT}, {"o_", O_DIRECT}, {"", O_DIRECT},  {"sync", O_DIRECT},
        {"o_direct_sync", O_DIRECT},  // too long: ignored
        {nullptr, O_DIRECT},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(nbd_parse_dev_flags(c.value), c.flags) << (c.value ? c.value : "(none)");
    }
}

TEST(NbdWorkerControlSocket, TempName)
{
    gchar buf[NBD_TEMP_PATH_SIZE];
    ASSERT_TRUE(get_temp_control_path_name("/run/kelvor/vol1.ctl", buf, sizeof(buf)));
    EXPECT_STREQ(buf, "/run/kelvor/vol1.ctl.tmp");
    EXPECT_FALSE(get_temp_control_path_name(nullptr, buf, sizeof(buf)));
    EXPECT_FALSE(get_temp_control_path_name("/run/kelvor/vol1.ctl", buf, 20));
    // A name that a UNIX socket address cannot hold would be bound somewhere else.
    std::string longpath = "/tmp/" + std::string(110, 'x');
    EXPECT_FALSE(get_temp_control_path_name(longpath.c_str(), buf, sizeof(buf)));
}

TEST(NbdWorkerControlSocket, OnlyStaleSocketsAreRemoved)
{
    TempDir dir;
    EXPECT_TRUE(check_unlink_existing_path(dir.file("nothing").c_str(), "control socket", nullptr));

    int fd = bind_unix(dir.file("stale.sock"));
    close(fd);
    EXPECT_TRUE(check_unlink_existing_path(dir.file("stale.sock").c_str(), "control socket", nullptr));
    EXPECT_NE(access(dir.file("stale.sock").c_str(), F_OK), 0);

    // A socket that accepts connections is never stale: kept, with the pid that listens.
    int live = listen_unix(dir.file("live.sock"));
    ASSERT_GE(live, 0);
    pid_t listener = 0;
    errno = 0;
    EXPECT_FALSE(check_unlink_existing_path(dir.file("live.sock").c_str(), "control socket",
                                            &listener));
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_EQ(listener, getpid());
    EXPECT_EQ(access(dir.file("live.sock").c_str(), F_OK), 0);
    close(live);

    // Anything else is someone else's: kept, and the worker refuses to start.
    loopfs::run("echo keep > " + dir.file("file"));
    EXPECT_FALSE(check_unlink_existing_path(dir.file("file").c_str(), "control socket", nullptr));
    EXPECT_EQ(access(dir.file("file").c_str(), F_OK), 0);
    ASSERT_EQ(symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
    EXPECT_FALSE(check_unlink_existing_path(dir.file("link").c_str(), "control socket", nullptr));
    EXPECT_EQ(access(dir.file("file").c_str(), F_OK), 0);
    ASSERT_EQ(mkdir(dir.file("dir").c_str(), 0755), 0);
    EXPECT_FALSE(check_unlink_existing_path(dir.file("dir").c_str(), "control socket", nullptr));
}

// A bind that finds the address in use (something came to the path after the look) is the
// caller's to look at again: no line of its own, errno EADDRINUSE.
TEST(NbdWorkerControlSocket, AnAddressInUseIsLeftToTheCaller)
{
    TempDir dir;
    const std::string path = dir.file("live.sock");
    int live = listen_unix(path);
    ASSERT_GE(live, 0);
    cfg_testlib::log_capture logs;
    errno = 0;
    EXPECT_EQ(nbd_listen_owner_only(path.c_str(), "temp control socket", "control socket"), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_FALSE(logs.has("cannot open temp control socket")) << logs.all();
    close(live);
}

// Whether something accepts connections at path.
bool accepts(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) == 0;
    close(fd);
    return ok;
}

// The control socket's paths claimed by a worker on its own (no supervisor, no worker
// before it); the claim's state is freed with it.
bool claim_paths(kelvor_nbd_ctx &ctx)
{
    nbd_owner_init(&ctx, nullptr);
    return nbd_owner_claim_control(&ctx) == nbd_claim_end::held;
}

void release_paths(kelvor_nbd_ctx &ctx)
{
    remove_control_socket(&ctx, 0);
    nbd_owner_free(&ctx);
}

// A live socket at either path: another process's (here the test's own, which takes no
// lock) stops the start and stays; where another process holds the paths' lock and listens
// at the temporary path, the worker is refused and its socket is left to it.
TEST(NbdWorkerControlSocket, LiveSocketsAreNeverTaken)
{
    TempDir dir;
    const std::string ctl = dir.file("vol.ctl");
    for (const std::string &path : {ctl, ctl + ".tmp"}) {
        SCOPED_TRACE(path);
        int live = listen_unix(path);
        ASSERT_GE(live, 0);
        kelvor_nbd_ctx ctx = base_ctx(dir.path);
        ctx.control_path = const_cast<gchar *>(ctl.c_str());
        EXPECT_FALSE(claim_paths(ctx));
        EXPECT_TRUE(accepts(path));
        release_paths(ctx);
        close(live);
        unlink(path.c_str());
    }

    // A child of this process holds the paths and listens at the temporary path.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        kelvor_nbd_ctx ctx = base_ctx(dir.path);
        ctx.control_path = const_cast<gchar *>(ctl.c_str());
        char c = claim_paths(ctx) ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');
    {
        cfg_testlib::log_capture logs;
        kelvor_nbd_ctx ctx = base_ctx(dir.path);
        ctx.control_path = const_cast<gchar *>(ctl.c_str());
        EXPECT_FALSE(claim_paths(ctx));
        EXPECT_EQ(ctx.control_fd, -1);
        EXPECT_TRUE(accepts(ctl + ".tmp"));
        EXPECT_TRUE(logs.has("is in use by process " + std::to_string(holder))) << logs.all();
        release_paths(ctx);
    }
    EXPECT_TRUE(accepts(ctl + ".tmp"));
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    close(ready[0]);
    close(ready[1]);
}

TEST(NbdWorkerControlSocket, OpenedOwnerOnlyUnderTemporaryName)
{
    TempDir dir;
    std::string ctl = dir.file("vol.ctl");
    close(bind_unix(ctl));          // stale final path
    close(bind_unix(ctl + ".tmp")); // stale temporary path

    kelvor_nbd_ctx ctx = base_ctx(dir.path);
    ctx.control_path = ctl.data();
    ASSERT_TRUE(claim_paths(ctx));
    EXPECT_GT(ctx.control_fd, 0);
    struct stat st {};
    EXPECT_NE(lstat(ctl.c_str(), &st), 0);
    ASSERT_EQ(lstat((ctl + ".tmp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    release_paths(ctx);

    // A regular file at the final path stops the worker and stays untouched.
    unlink((ctl + ".tmp").c_str());
    loopfs::run("echo data > " + ctl);
    kelvor_nbd_ctx ctx2 = base_ctx(dir.path);
    ctx2.control_path = ctl.data();
    EXPECT_FALSE(claim_paths(ctx2));
    EXPECT_EQ(loopfs::run_out("cat " + ctl), "data");
    release_paths(ctx2);
}

} // namespace
