// Supervisor pieces that need no running daemon: listen keys and listening sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "main.h"
#include "temp_dir.h"

namespace {

// listen() of this test binary fails on demand; every other call goes to the system's.
bool fail_listen = false;

} // namespace

extern "C" int listen(int fd, int backlog)
{
    if (fail_listen) {
        errno = EOPNOTSUPP;
        return -1;
    }
    using listen_fn = int (*)(int, int);
    static auto real = reinterpret_cast<listen_fn>(dlsym(RTLD_NEXT, "listen"));
    return real(fd, backlog);
}

TEST(ListenKey, HashOfAddressAndPortOrPath)
{
    struct in_addr lo;
    inet_aton("127.0.0.1", &lo);
    struct in_addr other;
    inet_aton("127.0.0.2", &other);
    gchar a[] = "a", ff[] = "\xff", empty[] = "";

    // Address bytes in network order, then the port as 32-bit little-endian.
    EXPECT_EQ(make_listen_key(&lo, 10809, AF_INET, nullptr), 0x362ac45f8c5bb6e7ULL);
    EXPECT_EQ(make_listen_key(&lo, 10809, AF_INET, a), make_listen_key(&lo, 10809, AF_INET, nullptr))
        << "the host text does not count for TCP";
    EXPECT_NE(make_listen_key(&lo, 10809, AF_INET, nullptr), make_listen_key(&lo, 10810, AF_INET, nullptr));
    EXPECT_NE(make_listen_key(&lo, 10809, AF_INET, nullptr), make_listen_key(&other, 10809, AF_INET, nullptr));

    // Path bytes count as signed.
    EXPECT_EQ(make_listen_key(nullptr, 0, AF_UNIX, a), 1627429043ULL);
    EXPECT_EQ(make_listen_key(nullptr, 0, AF_UNIX, ff), 0xfffffffffefffe6dULL);
    EXPECT_EQ(make_listen_key(nullptr, 0, AF_UNIX, empty), 0ULL);
}

TEST(ListenSocket, TcpSocketListens)
{
    struct in_addr lo;
    inet_aton("127.0.0.1", &lo);
    gint fd = create_listen_socket(&lo, 0, AF_INET, nullptr);
    ASSERT_GE(fd, 0);
    gint accepting = 0;
    socklen_t len = sizeof(accepting);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len), 0);
    EXPECT_EQ(accepting, 1);
    close(fd);
}

// A socket that cannot listen is useless to the workers: the failure is reported and the
// descriptor closed.
TEST(ListenSocket, FailedListenIsAFailure)
{
    struct in_addr lo;
    inet_aton("127.0.0.1", &lo);
    fail_listen = true;
    testing::internal::CaptureStderr();
    gint before = open_fd_count();
    errno = 0;
    gint fd = create_listen_socket(&lo, 0, AF_INET, nullptr);
    gint saved = errno;
    gint after = open_fd_count();
    std::string err = testing::internal::GetCapturedStderr();
    fail_listen = false;
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(saved, EOPNOTSUPP);
    EXPECT_EQ(after, before);
    EXPECT_NE(err.find("cannot listen on socket. Operation not supported"), std::string::npos) << err;
}

TEST(ListenSocket, UnixPathReplacesOnlyAStaleSocket)
{
    TempDir dir("supervisor_test");
    ASSERT_FALSE(dir.path.empty());
    std::string sock = dir.file("nbd.sock");
    gint fd = create_listen_socket(nullptr, 0, AF_UNIX, sock.data());
    ASSERT_GE(fd, 0);
    close(fd);
    // The path still holds the closed socket: a new start binds there again.
    fd = create_listen_socket(nullptr, 0, AF_UNIX, sock.data());
    ASSERT_GE(fd, 0);
    close(fd);

    std::string plain = dir.file("plain");
    ASSERT_TRUE(g_file_set_contents(plain.c_str(), "data", 4, nullptr));
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_listen_socket(nullptr, 0, AF_UNIX, plain.data()), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot create unix listen socket"), std::string::npos) << err;
    gchar *data = nullptr;
    ASSERT_TRUE(g_file_get_contents(plain.c_str(), &data, nullptr, nullptr));
    EXPECT_STREQ(data, "data");
    g_free(data);
}
