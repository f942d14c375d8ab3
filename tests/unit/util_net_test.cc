// Socket utilities: descriptor modes, bind/connect outcomes, accept, UNIX paths, stale sockets.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <vector>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"
#include "util_net.h"

namespace {

// Exercises the socket helpers on real descriptors, using loopback ports and paths in a temporary
// directory. A server is usually bound to port 0 so that the kernel picks a free port, which
// bound_port reads back for the client side. Calls expected to fail run between CaptureStderr and
// GetCapturedStderr, which keeps their messages out of the test output and lets some tests check
// the text. Where a failure could leak a descriptor, the open ones are counted before and after.
bool is_nonblocking(gint fd)
{
    return (fcntl(fd, F_GETFL) & O_NONBLOCK) != 0;
}

// Close-on-exec belongs to the descriptor and is read with F_GETFD, unlike O_NONBLOCK among the
// F_GETFL status flags. The descriptor must be open: fcntl's -1 has every bit set and would read
// as true.
bool is_cloexec(gint fd)
{
    return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// s_addr is kept in network byte order, while INADDR_LOOPBACK is a host-order constant.
struct in_addr loopback()
{
    struct in_addr a;
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Meaningful only after a bind; before that the port reads as 0. The result is in host order, as
// make_tcp_socket and make_udp_socket take it.
u_short bound_port(gint fd)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

} // namespace

TEST(SocketModes, BlockingSwitchKeepsOtherFlags)
{
    gint fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A flag to watch. F_SETFL replaces the whole set of status flags, so a switch that did not
    // read the old ones first would lose O_APPEND.
    fcntl(fds[1], F_SETFL, O_APPEND);
    ASSERT_EQ(make_socket_nonblocking(fds[1]), 0);
    EXPECT_TRUE(is_nonblocking(fds[1]));
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_APPEND);
    ASSERT_EQ(make_socket_blocking(fds[1]), 0);
    EXPECT_FALSE(is_nonblocking(fds[1]));
    EXPECT_TRUE(fcntl(fds[1], F_GETFL) & O_APPEND);
    close(fds[0]);
    close(fds[1]);

    testing::internal::CaptureStderr();
    EXPECT_EQ(make_socket_nonblocking(-1), -1);
    // 9 is EBADF, what fcntl reports for descriptor -1.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("fcntl failed: 9, 'Bad file descriptor'"),
              std::string::npos);
}

TEST(TcpSocket, ServerIsBoundNotListeningAndAddressIsReusable)
{
    struct in_addr lo = loopback();
    gint srv = make_tcp_socket(&lo, 0, TRUE, FALSE);
    ASSERT_GE(srv, 0);
    // Non-blocking although the last argument, which asks for an asynchronous connect, is FALSE.
    EXPECT_TRUE(is_nonblocking(srv));
    EXPECT_TRUE(is_cloexec(srv));
    u_short port = bound_port(srv);
    ASSERT_NE(port, 0);

    // Bound but not listening: a connection is refused.
    testing::internal::CaptureStderr();
    gint before = open_fd_count();
    errno = 0;
    EXPECT_EQ(make_tcp_socket(&lo, port, FALSE, FALSE), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    // The refused attempt had already opened a socket; an equal count shows that it was closed
    // again.
    EXPECT_EQ(open_fd_count(), before);
    testing::internal::GetCapturedStderr();

    ASSERT_EQ(listen(srv, 16), 0);
    gint cli = make_tcp_socket(&lo, port, FALSE, FALSE);
    ASSERT_GE(cli, 0);
    EXPECT_TRUE(is_cloexec(cli));
    // Waits until the connection is in the accept queue. Accepting earlier could find the queue
    // empty and return 0.
    ASSERT_EQ(poll_sync_socket(srv, 1000, POLLIN), 1);
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    gint acc = accept_from_socket(srv, reinterpret_cast<struct sockaddr *>(&peer), &plen);
    // Strictly greater, because 0 is how accept_from_socket says that nothing was waiting.
    ASSERT_GT(acc, 0);
    EXPECT_TRUE(is_nonblocking(acc));
    EXPECT_TRUE(is_cloexec(acc));

    // The server side closes first and leaves the port in TIME_WAIT; reuse lets it bind again.
    close(acc);
    close(srv);
    close(cli);
    gint again = make_tcp_socket(&lo, port, TRUE, FALSE);
    EXPECT_GE(again, 0);
    close(again);
}

TEST(TcpSocket, AcceptWithoutPendingConnectionReturnsZero)
{
    struct in_addr lo = loopback();
    gint srv = make_tcp_socket(&lo, 0, TRUE, TRUE);
    ASSERT_GE(srv, 0);
    ASSERT_EQ(listen(srv, 4), 0);
    struct sockaddr_in peer;
    socklen_t plen = sizeof(peer);
    // The listener is non-blocking, so an empty queue is seen at once. It is reported as 0 and not
    // as an error.
    EXPECT_EQ(accept_from_socket(srv, reinterpret_cast<struct sockaddr *>(&peer), &plen), 0);
    close(srv);
}

TEST(TcpSocket, AsyncConnectReturnsAtOnce)
{
    struct in_addr lo = loopback();
    gint srv = make_tcp_socket(&lo, 0, TRUE, FALSE);
    ASSERT_GE(srv, 0);
    ASSERT_EQ(listen(srv, 4), 0);
    gint cli = make_tcp_socket(&lo, bound_port(srv), FALSE, TRUE);
    ASSERT_GE(cli, 0);
    EXPECT_TRUE(is_nonblocking(cli));
    // A non-blocking connect signals its end by making the socket writable.
    EXPECT_EQ(poll_sync_socket(cli, 1000, POLLOUT), 1);
    close(cli);
    close(srv);
}

// A listener whose accept queue is full drops further SYNs, so a connect stays in progress.
TEST(TcpSocket, SyncConnectTimesOut)
{
    struct in_addr lo = loopback();
    gint srv = make_tcp_socket(&lo, 0, TRUE, FALSE);
    ASSERT_GE(srv, 0);
    // Even with a backlog of 0, Linux lets one connection into the queue, so the queue still has
    // to be filled before connects begin to stall.
    ASSERT_EQ(listen(srv, 0), 0);
    u_short port = bound_port(srv);
    std::vector<gint> fillers;
    for (gint i = 0; i < 4; i++) {
        // Asynchronous, since a filler that finds the queue full would otherwise wait out the
        // timeout itself. Those that fail outright are not kept.
        gint f = make_tcp_socket(&lo, port, FALSE, TRUE);
        if (f >= 0) {
            fillers.push_back(f);
        }
    }
    // Gives a filler time to reach the queue, so that the timed connect below meets a full one.
    poll_sync_socket(srv, 200, POLLIN);

    testing::internal::CaptureStderr();
    gint before = open_fd_count();
    // The steady clock is not moved by changes to the system time, so the measured wait is real.
    auto start = std::chrono::steady_clock::now();
    errno = 0;
    gint fd = make_tcp_socket(&lo, port, FALSE, FALSE);
    auto waited = std::chrono::steady_clock::now() - start;
    gint after = open_fd_count();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_NE(err.find("bind/connect failed: timeout"), std::string::npos);
    // Only a lower bound: it shows that the call waited for the peer and did not fail at once as a
    // refused connect would. A slow machine can only make the wait longer.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_EQ(after, before);
    for (gint f : fillers) {
        close(f);
    }
    close(srv);
}

TEST(TcpSocket, BindErrorNamesThePort)
{
    struct in_addr lo = loopback();
    gint srv = make_tcp_socket(&lo, 0, TRUE, FALSE);
    ASSERT_GE(srv, 0);
    ASSERT_EQ(listen(srv, 4), 0);
    u_short port = bound_port(srv);
    testing::internal::CaptureStderr();
    // Address reuse does not allow a second bind to a port that is listening.
    EXPECT_EQ(make_tcp_socket(&lo, port, TRUE, FALSE), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    // 98 is the Linux number of EADDRINUSE, so the expected text is tied to the platform.
    std::string expect = "bind/connect failed (port:" + std::to_string(port) + "): 98, 'Address already in use'";
    EXPECT_NE(testing::internal::GetCapturedStderr().find(expect), std::string::npos);
    close(srv);
}

TEST(UdpSocket, BoundServerReceivesDatagram)
{
    struct in_addr lo = loopback();
    gint srv = make_udp_socket(&lo, 0, TRUE, FALSE);
    ASSERT_GE(srv, 0);
    gint cli = make_udp_socket(&lo, bound_port(srv), FALSE, FALSE);
    ASSERT_GE(cli, 0);
    // A plain write works because the client socket was connected to the server's port when it was
    // made.
    ASSERT_EQ(write(cli, "ping", 4), 4);
    ASSERT_EQ(poll_sync_socket(srv, 1000, POLLIN), 1);
    gchar buf[8];
    // The buffer has room for 8 bytes, so a result of 4 is the datagram's own length and not a
    // cut.
    EXPECT_EQ(read(srv, buf, sizeof(buf)), 4);
    close(cli);
    close(srv);
}

TEST(UnixSocket, ServerAndClientOverAPath)
{
    TempDir dir("util_net_test");
    std::string path = dir.file("s.sock");
    struct sockaddr_un su;
    // The helper fills su with the address it used, which the checks below read back.
    gint srv = make_unix_socket(path.c_str(), &su, TRUE, FALSE);
    ASSERT_GE(srv, 0);
    EXPECT_EQ(su.sun_family, AF_UNIX);
    EXPECT_STREQ(su.sun_path, path.c_str());
    EXPECT_TRUE(is_nonblocking(srv));
    EXPECT_TRUE(is_cloexec(srv));
    // Needed before the client below: connecting to a UNIX socket that is bound but not listening
    // is refused.
    ASSERT_EQ(listen(srv, 4), 0);

    struct sockaddr_un cu;
    gint cli = make_unix_socket(path.c_str(), &cu, FALSE, FALSE);
    ASSERT_GE(cli, 0);
    close(cli);
    // Closing does not remove the socket's file, so the path is still taken for the next bind.
    close(srv);

    // A second server on the same path fails: nothing here removes what is bound there.
    testing::internal::CaptureStderr();
    EXPECT_EQ(make_unix_socket(path.c_str(), &su, TRUE, FALSE), -1);
    EXPECT_EQ(errno, EADDRINUSE);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bind/connect failed: 98, 'Address already in use'"),
              std::string::npos);
}

TEST(UnixSocket, LongPathIsCutAndNullPathFails)
{
    struct sockaddr_un su;
    // 5 + 200 = 205 characters, more than the 108 bytes of sun_path on Linux. 107 of them fit in
    // front of the terminator.
    std::string longpath = "/tmp/" + std::string(200, 'x');
    testing::internal::CaptureStderr();
    gint fd = make_unix_socket(longpath.c_str(), &su, FALSE, FALSE);
    testing::internal::GetCapturedStderr();
    // Whether the connect succeeds does not matter here; only the address left in su is checked.
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_EQ(strlen(su.sun_path), sizeof(su.sun_path) - 1);
    EXPECT_EQ(std::string(su.sun_path), longpath.substr(0, 107));

    testing::internal::CaptureStderr();
    EXPECT_EQ(make_unix_socket(nullptr, &su, TRUE, FALSE), -1);
    testing::internal::GetCapturedStderr();
}

TEST(UniversalSocket, PathAndAddressRules)
{
    TempDir dir("util_net_test");
    std::string file = dir.file("plain");
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    // Each row fails for its own reason, told apart by errno: a missing path, a plain file used as
    // client (EINVAL) or as server (EEXIST), a host name with resolving off, and a name that
    // cannot resolve, as .invalid is a reserved domain.
    struct {
        const gchar *credits;
        gboolean server;
        gboolean resolve;
        gint expect_errno;
    } cases[] = {
        {"/nonexistent/kelvor.sock", FALSE, FALSE, ENOENT},
        {file.c_str(), FALSE, FALSE, EINVAL},
        {file.c_str(), TRUE, FALSE, EEXIST},
        {"localhost", FALSE, FALSE, ENOENT},
        {"no-such-host.invalid", FALSE, TRUE, ENOENT},
    };
    for (const auto &c : cases) {
        // Cleared so that a value left by the previous row cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(make_universal_stream_socket(c.credits, 1, FALSE, c.server, c.resolve), -1) << c.credits;
        EXPECT_EQ(errno, c.expect_errno) << c.credits;
    }

    // A numeric address needs no resolving, so this works with resolve FALSE where "localhost"
    // above did not.
    gint fd = make_universal_stream_socket("127.0.0.1", 0, FALSE, TRUE, FALSE);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string sock = dir.file("u.sock");
    fd = make_universal_stream_socket(sock.c_str(), 0, FALSE, TRUE, FALSE);
    ASSERT_GE(fd, 0);
    close(fd);
}

TEST(SocketPair, BothEndsCloseOnExec)
{
    gint pair[2];
    ASSERT_EQ(make_socketpair(pair), 0);
    EXPECT_TRUE(is_cloexec(pair[0]));
    EXPECT_TRUE(is_cloexec(pair[1]));
    // One byte sent through shows that the two ends are connected to each other.
    ASSERT_EQ(write(pair[0], "x", 1), 1);
    gchar c;
    EXPECT_EQ(read(pair[1], &c, 1), 1);
    close(pair[0]);
    close(pair[1]);
}

TEST(StaleSocket, OnlySocketsAreRemoved)
{
    TempDir dir("util_net_test");
    std::string sock = dir.file("old.sock");
    struct sockaddr_un su;
    gint fd = make_unix_socket(sock.c_str(), &su, TRUE, FALSE);
    ASSERT_GE(fd, 0);
    // The file stays behind without a listener, which is what makes it stale.
    close(fd);
    std::string plain = dir.file("data");
    close(open(plain.c_str(), O_CREAT | O_WRONLY, 0600));
    std::string link = dir.file("link.sock");
    std::string sock2 = dir.file("target.sock");
    fd = make_unix_socket(sock2.c_str(), &su, TRUE, FALSE);
    ASSERT_GE(fd, 0);
    close(fd);
    // The link leads to a real socket. A check that followed links would take it for one and
    // remove it; the link has to be judged as a link.
    ASSERT_EQ(symlink(sock2.c_str(), link.c_str()), 0);
    std::string subdir = dir.file("dir");
    ASSERT_EQ(mkdir(subdir.c_str(), 0700), 0);

    // A missing path counts as success, since the name is free for a bind. A refused path must
    // still exist afterwards, so result and existence are checked together.
    struct {
        std::string path;
        gboolean result;
        bool exists_after;
    } cases[] = {
        {dir.file("missing.sock"), TRUE, false},
        {sock, TRUE, false},
        {plain, FALSE, true},
        {link, FALSE, true},
        {subdir, FALSE, true},
    };
    for (const auto &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(kelvor_unlink_stale_socket(c.path.c_str()), c.result) << c.path;
        testing::internal::GetCapturedStderr();
        struct stat st;
        // lstat looks at the link itself, so removing the link would be noticed even while its
        // target remains.
        EXPECT_EQ(lstat(c.path.c_str(), &st) == 0, c.exists_after) << c.path;
    }
    struct stat st;
    EXPECT_EQ(lstat(sock2.c_str(), &st), 0) << "the link's target stays";
}
