// The store lock as careless operators and other local users meet it. It is carried by the
// store's bitmap (map in the index directory): what stands in its place and is not a regular
// file of the daemon's user makes the worker refuse the store with an error naming the path,
// never following a link or waiting on a FIFO, and a file named lock (an older version's lock)
// is no part of it. No other user can open the bitmap, so no lock another user takes on any
// file or directory of the store keeps the daemon from serving it.
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

constexpr uid_t NOBODY = 65534;
constexpr gid_t NOGROUP = 65534;

// A server on the store that an earlier one made at disk.
std::unique_ptr<NbdServer> server_on(const std::string &disk)
{
    return std::make_unique<NbdServer>(
        "16m", [&](KelvorConfig &c, TempDir &) { c.workers[0].data_dir = disk; });
}

struct file_state {
    bool exists = false;
    mode_t mode = 0;
    uid_t uid = 0;
    ino_t ino = 0;
    std::string target;    // of a link
    std::string contents;  // of a regular file
};

file_state state_of(const std::string &path)
{
    file_state f;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return f;
    }
    f.exists = true;
    f.mode = st.st_mode;
    f.uid = st.st_uid;
    f.ino = st.st_ino;
    if (S_ISLNK(st.st_mode)) {
        char buf[4096];
        ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
        f.target.assign(buf, n > 0 ? size_t(n) : 0);
    }
    else if (S_ISREG(st.st_mode)) {
        f.contents = read_file(path);
    }
    return f;
}

bool operator==(const file_state &a, const file_state &b)
{
    return a.exists == b.exists && a.mode == b.mode && a.uid == b.uid && a.ino == b.ino &&
           a.target == b.target && a.contents == b.contents;
}

// Whether nobody holds a lock on the file at path that an exclusive flock would meet.
bool flock_free(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
}

// What stands in a file's place in the index directory.
enum class impostor { link_to_nothing, link_to_another_users_file, fifo, directory };

struct ImpostorCase {
    const char *name;
    const char *file;  // map: the lock's carrier; lock: the older version's lock file
    impostor what;
    const char *kind;  // as the refusal names it
};

void PrintTo(const ImpostorCase &c, std::ostream *os)
{
    *os << c.name;
}

class StoreLockImpostor : public ::testing::TestWithParam<ImpostorCase> {};

// A store served once, stopped, the impostor put in the file's place, started again. In the
// bitmap's place it makes the worker refuse the store at once, naming the path and what is
// there, and end without being forked again; nothing is made or locked through a link, and
// with its bitmap back the store serves what it held. In the place of the file lock it
// changes nothing: the store is served, and the impostor is left as it was.
TEST_P(StoreLockImpostor, IsRefusedOrIgnoredNeverFollowed)
{
    const ImpostorCase &c = GetParam();
    const bool carrier = std::string(c.file) == "map";
    const std::vector<uint8_t> data = pattern(1 << 20, 0x3c);
    NbdServer srv("16m");
    ASSERT_TRUE(srv.ready()) << srv.log();
    {
        Nbd nbd(srv.port);
        ASSERT_TRUE(nbd.ok());
        ASSERT_TRUE(nbd.pwrite(data, 2 << 20));
        ASSERT_TRUE(nbd.flush());
    }
    stop_server(srv);

    const std::string path = srv.disk + "/" + c.file;
    TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    if (carrier) {
        ASSERT_EQ(rename(path.c_str(), (path + ".saved").c_str()), 0);
    }
    else {
        unlink(path.c_str());
    }
    switch (c.what) {
    case impostor::link_to_nothing:
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
    case impostor::link_to_another_users_file:
        write_file(target, "theirs");
        ASSERT_EQ(chown(target.c_str(), NOBODY, NOGROUP), 0);
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
        break;
    case impostor::fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
        break;
    case impostor::directory:
        ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        break;
    }
    const file_state impostor_before = state_of(path);
    const file_state target_before = state_of(target);

    auto again = server_on(srv.disk);
    if (carrier) {
        // Said at once: a FIFO is not waited on.
        ASSERT_TRUE(wait_until(
            [&] {
                const std::string log = again->log();
                return log.find("storage init failed") != std::string::npos ||
                       log.find("activating pid") != std::string::npos;
            },
            START_DEADLINE))
            << again->log();
        EXPECT_NE(again->log().find("storage init failed: the store's bitmap \"" + path +
                                    "\" (its lock) is " + c.kind +
                                    ", not a regular file: the store is not opened"),
                  std::string::npos)
            << again->log();
        EXPECT_TRUE(again->sup->proc->wait_err("terminated normally", END_DEADLINE))
            << again->log();
        EXPECT_EQ(count_of(again->log(), "activating pid"), 0u) << again->log();
    }
    else {
        ASSERT_TRUE(again->ready()) << again->log();
        Nbd nbd(again->port);
        ASSERT_TRUE(nbd.ok());
        EXPECT_EQ(nbd.pread(data.size(), 2 << 20), data);
        if (target_before.exists) {
            EXPECT_TRUE(flock_free(target)) << "the link's target is locked";
        }
    }
    EXPECT_TRUE(state_of(target) == target_before) << "something was made or changed through the link";
    EXPECT_TRUE(state_of(path) == impostor_before) << "the impostor was changed";
    stop_server(*again);

    if (carrier) {
        // Nothing of the store was lost.
        ASSERT_EQ(remove(path.c_str()), 0);
        ASSERT_EQ(rename((path + ".saved").c_str(), path.c_str()), 0);
        auto mended = server_on(srv.disk);
        ASSERT_TRUE(mended->ready()) << mended->log();
        Nbd nbd(mended->port);
        ASSERT_TRUE(nbd.ok());
        EXPECT_EQ(nbd.pread(data.size(), 2 << 20), data);
    }
}

INSTANTIATE_TEST_SUITE_P(
    InPlaceOf, StoreLockImpostor,
    ::testing::Values(
        ImpostorCase{"MapLinkToNothing", "map", impostor::link_to_nothing,
                     "a symbolic link, which is never followed"},
        ImpostorCase{"MapLinkToAnotherUsersFile", "map", impostor::link_to_another_users_file,
                     "a symbolic link, which is never followed"},
        ImpostorCase{"MapFifo", "map", impostor::fifo, "a FIFO"},
        ImpostorCase{"MapDirectory", "map", impostor::directory, "a directory"},
        ImpostorCase{"LockLinkToNothing", "lock", impostor::link_to_nothing, ""},
        ImpostorCase{"LockLinkToAnotherUsersFile", "lock", impostor::link_to_another_users_file,
                     ""},
        ImpostorCase{"LockFifo", "lock", impostor::fifo, ""},
        ImpostorCase{"LockDirectory", "lock", impostor::directory, ""}),
    [](const ::testing::TestParamInfo<ImpostorCase> &i) { return std::string(i.param.name); });

// A process of user nobody that takes every lock it can on each of paths: a flock, exclusive
// or else shared; a POSIX record lock and an open file description lock, for writing or else
// for reading; each on an open of its own, for reading and writing or else for reading. It
// holds them until it is destroyed; what it could not take yet (what the daemon held) it
// tries again at each take().
class ForeignLocker {
  public:
    // Per path: opened, and the flock, record lock and description lock it holds.
    struct held {
        bool opened = false;
        char flock_kind = '-';   // x, s
        char posix_kind = '-';   // w, r
        char ofd_kind = '-';     // w, r
    };

    explicit ForeignLocker(const std::vector<std::string> &paths) : count_(paths.size())
    {
        if (pipe(cmd_) != 0 || pipe(report_) != 0) {
            return;
        }
        // Built before the fork: the child only makes system calls.
        std::vector<const char *> names;
        for (const auto &p : paths) {
            names.push_back(p.c_str());
        }
        std::vector<char> out(count_ * 4);
        std::vector<int> fds(count_ * 3, -1);
        pid_ = fork();
        if (pid_ == 0) {
            close(cmd_[1]);
            close(report_[0]);
            if (setgroups(0, nullptr) != 0 || setgid(NOGROUP) != 0 || setuid(NOBODY) != 0) {
                _exit(2);
            }
            std::fill(out.begin(), out.end(), '-');
            char c;
            while (read(cmd_[0], &c, 1) == 1) {
                for (size_t i = 0; i < count_; i++) {
                    take_all(names[i], &fds[i * 3], &out[i * 4]);
                }
                if (write(report_[1], out.data(), out.size()) != ssize_t(out.size())) {
                    _exit(3);
                }
            }
            _exit(0);
        }
        close(cmd_[0]);
        close(report_[1]);
        cmd_[0] = report_[1] = -1;
    }
    ~ForeignLocker()
    {
        for (int fd : {cmd_[0], cmd_[1], report_[0], report_[1]}) {
            if (fd != -1) {
                close(fd);
            }
        }
        if (pid_ > 0) {
            int status;
            if (!wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; },
                            END_DEADLINE)) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
    }
    ForeignLocker(const ForeignLocker &) = delete;
    ForeignLocker &operator=(const ForeignLocker &) = delete;

    // Tries what it does not hold yet; what it holds afterwards, per path (empty on failure).
    std::vector<held> take()
    {
        std::vector<held> r;
        std::vector<char> in(count_ * 4);
        if (pid_ <= 0 || write(cmd_[1], "t", 1) != 1) {
            return r;
        }
        size_t got = 0;
        while (got < in.size()) {
            ssize_t n = read(report_[0], in.data() + got, in.size() - got);
            if (n <= 0) {
                return r;
            }
            got += size_t(n);
        }
        for (size_t i = 0; i < count_; i++) {
            r.push_back({in[i * 4] == 'o', in[i * 4 + 1], in[i * 4 + 2], in[i * 4 + 3]});
        }
        return r;
    }

  private:
    static int open_any(const char *path)
    {
        constexpr int flags = O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
        int fd = open(path, O_RDWR | flags);
        return fd != -1 ? fd : open(path, O_RDONLY | flags);
    }
    // fds: the opens for the flock, the record lock and the description lock; out: the
    // report's four characters.
    static void take_all(const char *path, int *fds, char *out)
    {
        for (int k = 0; k < 3; k++) {
            if (fds[k] == -1) {
                fds[k] = open_any(path);
            }
        }
        out[0] = fds[0] != -1 ? 'o' : '-';
        if (fds[0] != -1 && out[1] == '-') {
            out[1] = flock(fds[0], LOCK_EX | LOCK_NB) == 0   ? 'x'
                     : flock(fds[0], LOCK_SH | LOCK_NB) == 0 ? 's'
                                                             : '-';
        }
        for (int k = 1; k < 3; k++) {
            if (fds[k] == -1 || out[k + 1] != '-') {
                continue;
            }
            const int cmd = k == 1 ? F_SETLK : F_OFD_SETLK;
            struct flock fl {};
            fl.l_whence = SEEK_SET;
            fl.l_type = F_WRLCK;
            if (fcntl(fds[k], cmd, &fl) == 0) {
                out[k + 1] = 'w';
                continue;
            }
            fl.l_type = F_RDLCK;
            out[k + 1] = fcntl(fds[k], cmd, &fl) == 0 ? 'r' : '-';
        }
    }

    size_t count_;
    int cmd_[2] = {-1, -1};
    int report_[2] = {-1, -1};
    pid_t pid_ = -1;
};

std::vector<std::string> *walked = nullptr;

int walk_entry(const char *path, const struct stat *st, int, struct FTW *)
{
    if (S_ISREG(st->st_mode) || S_ISDIR(st->st_mode)) {
        walked->push_back(path);
    }
    return 0;
}

// Every regular file and directory under root, root included, never through a link.
std::vector<std::string> files_under(const std::string &root)
{
    std::vector<std::string> out;
    walked = &out;
    nftw(root.c_str(), walk_entry, 16, FTW_PHYS);
    walked = nullptr;
    return out;
}

// Another local user, who can reach the store's directory and read its other files, takes
// every lock it can on every file and directory of the store (the snapshot's and a lock file
// of an older version's included) and on the directories above it, while the daemon runs and
// again while it is stopped, and holds them while it starts again: the daemon serves the store
// all the same. The bitmap that carries the store lock, and the files it makes that hold the
// disk's contents, are the daemon's user's alone.
TEST(StoreLock, AnotherUsersLocksNeverKeepTheStoreFromBeingServed)
{
    const std::vector<uint8_t> data = pattern(1 << 20, 0x5e);
    NbdServer srv("16m", [&](KelvorConfig &c, TempDir &d) {
        ASSERT_EQ(chmod(d.path().c_str(), 0755), 0);
        ASSERT_TRUE(sh("mkdir -p " + c.workers[0].data_dir + " && touch " +
                       c.workers[0].data_dir + "/lock && chmod 0644 " + c.workers[0].data_dir +
                       "/lock"));
    });
    ASSERT_TRUE(srv.ready()) << srv.log();
    {
        Nbd nbd(srv.port);
        ASSERT_TRUE(nbd.ok());
        ASSERT_TRUE(nbd.pwrite(data, 0));
        ASSERT_EQ(control_cmd(srv.control(), "snap s"), "OK");
        ASSERT_TRUE(nbd.pwrite(pattern(1 << 20, 0x11), 0));
        ASSERT_TRUE(nbd.flush());
    }
    const std::string map = srv.disk + "/map";
    struct stat mst;
    ASSERT_EQ(stat(map.c_str(), &mst), 0);
    EXPECT_EQ(mst.st_mode & 07777, 0600u);
    EXPECT_EQ(mst.st_uid, geteuid());

    std::vector<std::string> paths = files_under(srv.disk);
    for (std::string up = srv.disk; up != srv.sup->dir.path();) {
        up = up.substr(0, up.rfind('/'));
        paths.push_back(up);
    }
    ASSERT_GT(paths.size(), 8u);
    ForeignLocker locker(paths);
    ASSERT_EQ(locker.take().size(), paths.size());
    stop_server(srv);
    const std::vector<ForeignLocker::held> held = locker.take();
    ASSERT_EQ(held.size(), paths.size());
    for (size_t i = 0; i < paths.size(); i++) {
        SCOPED_TRACE(paths[i]);
        struct stat pst;
        ASSERT_EQ(stat(paths[i].c_str(), &pst), 0);
        // What holds the disk's contents and its lock is the daemon's user's alone.
        if (paths[i] == map || (S_ISREG(pst.st_mode) && (pst.st_mode & 077) == 0)) {
            EXPECT_FALSE(held[i].opened) << "another user opened " << paths[i];
            continue;
        }
        // Everything else it can read, it holds a flock and a record lock of.
        EXPECT_TRUE(held[i].opened);
        EXPECT_NE(held[i].flock_kind, '-');
        EXPECT_NE(held[i].posix_kind, '-');
        EXPECT_NE(held[i].ofd_kind, '-');
    }

    // Started again while every one of those locks is held.
    auto again = server_on(srv.disk);
    ASSERT_TRUE(again->ready()) << again->log();
    EXPECT_EQ(again->log().find("this worker waits until it is given up"), std::string::npos)
        << again->log();
    {
        Nbd nbd(again->port);
        ASSERT_TRUE(nbd.ok());
        EXPECT_EQ(nbd.pread(1 << 20, 0), pattern(1 << 20, 0x11));
        ASSERT_TRUE(nbd.pwrite(data, 4 << 20));
        ASSERT_TRUE(nbd.flush());
        EXPECT_EQ(nbd.pread(1 << 20, 4 << 20), data);
    }
    EXPECT_EQ(control_cmd(again->control(), "list_snap"), "s");
    stop_server(*again);
}

} // namespace
