// Socket utilities: TCP, UDP and UNIX sockets, accept, blocking mode switches.
#include "util_net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger.h"
#include "util.h"

namespace {

// Closes fd on a failure path without letting close() overwrite the cause in errno.
void close_keep_errno(gint fd)
{
    gint serrno = errno;
    close(fd);
    errno = serrno;
}

// Keeps the descriptor from leaking into programs that the process executes.
gint set_cloexec(gint fd)
{
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        msg_warn("fcntl failed: %d, '%s'", errno, strerror(errno));
        return -1;
    }
    return 0;
}

// The pending error of a socket whose bind/connect has finished; 0 when none.
gint pending_socket_error(gint fd)
{
    // Reading SO_ERROR also clears it, so the result must be kept and not asked for twice. If the
    // query itself fails, its errno is taken as the error.
    gint so_error = 0;
    socklen_t len = sizeof(so_error);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) == -1) {
        return errno;
    }
    return so_error;
}

void log_bind_connect_error(gint port, gint err)
{
    if (port >= 0) {
        msg_warn("bind/connect failed (port:%d): %d, '%s'", port, err, strerror(err));
    }
    else {
        msg_warn("bind/connect failed: %d, '%s'", err, strerror(err));
    }
}

// The routine behind every socket maker. port is the TCP/UDP port for messages, -1 for UNIX.
gint make_socket_common(gint family, gint type, const struct sockaddr *sa, socklen_t salen,
                        gint port, gboolean is_server, gboolean async)
{
    gint fd = socket(family, type, 0);
    if (fd == -1) {
        msg_warn("socket failed: %d, '%s'", errno, strerror(errno));
        return -1;
    }
    // Non-blocking mode is set before the connect, so that the wait below is bounded by our own
    // timeout and not the kernel's.
    if (make_socket_nonblocking(fd) < 0 || set_cloexec(fd) < 0) {
        close_keep_errno(fd);
        return -1;
    }

    gint r;
    if (is_server) {
        gint on = 1;
        // Lets a restarted server bind while connections of its predecessor linger in TIME_WAIT.
        // The result is ignored, as a real conflict shows up in bind.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        r = bind(fd, sa, salen);
    }
    else {
        r = connect(fd, sa, salen);
    }

    if (r == -1) {
        if (errno != EINPROGRESS) {
            log_bind_connect_error(port, errno);
            close_keep_errno(fd);
            return -1;
        }
        // The connect is still under way: the caller must wait for the descriptor to become
        // writable and then read SO_ERROR itself.
        if (async) {
            return fd;
        }
        if (poll_sync_socket(fd, KELVOR_CONNECT_TIMEOUT_MS, POLLOUT) <= 0) {
            msg_warn("bind/connect failed: timeout");
            close(fd);
            // Set after close, which could otherwise overwrite it.
            errno = ETIMEDOUT;
            return -1;
        }
        // A refused connect makes the socket writable too, so readiness alone does not mean
        // success.
        gint err = pending_socket_error(fd);
        if (err != 0) {
            log_bind_connect_error(port, err);
            close(fd);
            errno = err;
            return -1;
        }
        // The wait is over, so the non-blocking mode needed for it is taken off again.
        if (make_socket_blocking(fd) < 0) {
            close_keep_errno(fd);
            return -1;
        }
        return fd;
    }

    gint err = pending_socket_error(fd);
    if (err != 0) {
        log_bind_connect_error(port, err);
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// port is in host byte order. A null addr means INADDR_ANY, which for a server is every local IPv4
// address.
gint make_inet_socket(gint type, struct in_addr *addr, u_short port, gboolean is_server,
                      gboolean async)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = addr ? addr->s_addr : htonl(INADDR_ANY);
    return make_socket_common(AF_INET, type, reinterpret_cast<struct sockaddr *>(&sin),
                              sizeof(sin), port, is_server, async);
}

} // namespace

// The flags are read first because F_SETFL replaces the whole set; the others must survive.
gint make_socket_nonblocking(gint fd)
{
    gint ofl = fcntl(fd, F_GETFL, 0);
    if (ofl == -1 || fcntl(fd, F_SETFL, ofl | O_NONBLOCK) == -1) {
        msg_warn("fcntl failed: %d, '%s'", errno, strerror(errno));
        return -1;
    }
    return 0;
}

gint make_socket_blocking(gint fd)
{
    gint ofl = fcntl(fd, F_GETFL, 0);
    if (ofl == -1 || fcntl(fd, F_SETFL, ofl & ~O_NONBLOCK) == -1) {
        msg_warn("fcntl failed: %d, '%s'", errno, strerror(errno));
        return -1;
    }
    return 0;
}

// Returns 0 on timeout, a positive value when ready and -1 on an error other than a signal. Ready
// includes POLLERR and POLLHUP, which poll reports unasked, so the caller still has to check the
// socket.
gint poll_sync_socket(gint fd, gint timeout, short events)
{
    struct pollfd fds[1];
    fds[0].fd = fd;
    fds[0].events = events;
    fds[0].revents = 0;
    gint r;
    while ((r = poll(fds, 1, timeout)) < 0 && errno == EINTR) {
    }
    return r;
}

gint make_tcp_socket(struct in_addr *addr, u_short port, gboolean is_server, gboolean async)
{
    return make_inet_socket(SOCK_STREAM, addr, port, is_server, async);
}

// Logs nothing and leaves the cause in errno, for callers that expect failure. Unlike
// make_tcp_socket it also calls listen, so the descriptor is ready for accept.
gint make_tcp_listener_quiet(struct in_addr *addr, u_short port)
{
    // Both flags are set as the socket is created, so another thread's fork and exec cannot slip
    // in before close-on-exec applies.
    gint fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        return -1;
    }
    gint on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = addr ? addr->s_addr : htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == -1 ||
        listen(fd, SOMAXCONN) == -1) {
        close_keep_errno(fd);
        return -1;
    }
    return fd;
}

gint make_udp_socket(struct in_addr *addr, u_short port, gboolean is_server, gboolean async)
{
    return make_inet_socket(SOCK_DGRAM, addr, port, is_server, async);
}

// addr belongs to the caller and is left filled with the address used. The -1 passed as port keeps
// a port number out of the messages.
gint make_unix_socket(const gchar *path, struct sockaddr_un *addr, gboolean is_server, gboolean async)
{
    if (path == nullptr || addr == nullptr) {
        msg_warn("cannot make unix socket without a path");
        errno = EINVAL;
        return -1;
    }
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    kelvor_strlcpy(addr->sun_path, path, sizeof(addr->sun_path));
    // The length covers the family field and the path without its terminator.
    socklen_t len = offsetof(struct sockaddr_un, sun_path) + strlen(addr->sun_path);
    return make_socket_common(AF_UNIX, SOCK_STREAM, reinterpret_cast<struct sockaddr *>(addr),
                              len, -1, is_server, async);
}

// 0 means that no connection is waiting, so a caller must test for a result above 0 before using
// it as a descriptor.
gint accept_from_socket(gint listen_sock, struct sockaddr *addr, socklen_t *len)
{
    gint nfd = accept(listen_sock, addr, len);
    if (nfd == -1) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        msg_warn("accept failed: %d, '%s'", errno, strerror(errno));
        return -1;
    }
    // On Linux an accepted socket does not inherit these settings from the listener, so both are
    // set again.
    if (make_socket_nonblocking(nfd) < 0 || set_cloexec(nfd) < 0) {
        close_keep_errno(nfd);
        return -1;
    }
    return nfd;
}

namespace {

constexpr gint ACCEPT_PAUSE_MIN_MS = 50;
constexpr gint ACCEPT_PAUSE_MAX_MS = 1000;

// The timer fires once per pause. The paused test keeps a cancelled pause from adding the accept
// event back.
void accept_resume_cb(gint fd, short what, gpointer arg)
{
    auto *p = static_cast<struct kelvor_accept_pause *>(arg);
    if (p->paused) {
        p->paused = FALSE;
        event_add(p->accept_ev, nullptr);
    }
}

} // namespace

// event_base_set has to follow evtimer_set, which fills in a default base. Until timer_set is
// TRUE, the functions below leave the timer alone.
void kelvor_accept_pause_init(struct kelvor_accept_pause *p, struct event_base *base,
                              struct event *accept_ev)
{
    p->accept_ev = accept_ev;
    p->paused = FALSE;
    p->pause_ms = 0;
    evtimer_set(&p->timer, accept_resume_cb, p);
    event_base_set(base, &p->timer);
    p->timer_set = TRUE;
}

// To be called with the result of each accept and its errno. TRUE means that accepting is
// suspended; the timer resumes it.
gboolean kelvor_accept_pause_after(struct kelvor_accept_pause *p, gint result, gint err)
{
    if (result != -1 || (err != EMFILE && err != ENFILE)) {
        // Only an accepted connection resets the delay; an empty queue or another error leaves it
        // as it was.
        if (result > 0) {
            p->pause_ms = 0;
        }
        return FALSE;
    }
    // A second report during a pause neither lengthens it nor arms the timer again.
    if (!p->timer_set || p->paused) {
        return p->paused;
    }
    // Repeated shortages give 50, 100, 200, 400, 800 and then 1000 ms.
    p->pause_ms = p->pause_ms == 0 ? ACCEPT_PAUSE_MIN_MS : MIN(2 * p->pause_ms, ACCEPT_PAUSE_MAX_MS);
    debug_print("out of descriptors: not accepting for %d ms", p->pause_ms);
    // The waiting connection stays in the queue and keeps the listener readable, so a live event
    // would fire again at once and spin the loop.
    event_del(p->accept_ev);
    p->paused = TRUE;
    // Split into seconds and microseconds: 800 ms gives {0, 800000}, 1000 ms gives {1, 0}.
    struct timeval tv = {p->pause_ms / 1000, (p->pause_ms % 1000) * 1000};
    evtimer_add(&p->timer, &tv);
    return TRUE;
}

// Does not add the accept event back, so the caller decides what becomes of the listener. pause_ms
// is kept.
void kelvor_accept_pause_cancel(struct kelvor_accept_pause *p)
{
    if (p->timer_set) {
        evtimer_del(&p->timer);
    }
    p->paused = FALSE;
}

// A numeric address is answered without a lookup. Otherwise getaddrinfo may block on the network,
// and the first address it gives is taken.
gboolean kelvor_resolve_ipv4(const gchar *host, struct in_addr *addr)
{
    if (inet_aton(host, addr) != 0) {
        return TRUE;
    }
    struct addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) {
        return FALSE;
    }
    *addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return TRUE;
}

// A leading '/' selects a UNIX socket path, and port is then unused; anything else is an IPv4
// address or, with try_resolve, a host name.
gint make_universal_stream_socket(const gchar *credits, guint16 port, gboolean async,
                                  gboolean is_server, gboolean try_resolve)
{
    if (credits == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (credits[0] == '/') {
        struct stat st;
        gint r = stat(credits, &st);
        if (is_server) {
            // bind cannot reuse an existing path, so a leftover socket has to be removed first, as
            // kelvor_unlink_stale_socket does.
            if (r != -1) {
                errno = EEXIST;
                return -1;
            }
        }
        else {
            if (r == -1) {
                errno = ENOENT;
                return -1;
            }
            if (!S_ISSOCK(st.st_mode)) {
                errno = EINVAL;
                return -1;
            }
        }
        // A local is enough, as bind and connect copy the address into the kernel.
        struct sockaddr_un un;
        return make_unix_socket(credits, &un, is_server, async);
    }

    struct in_addr in;
    if (inet_aton(credits, &in) == 0) {
        if (!try_resolve) {
            errno = ENOENT;
            return -1;
        }
        if (!kelvor_resolve_ipv4(credits, &in)) {
            errno = ENOENT;
            return -1;
        }
    }
    return make_tcp_socket(&in, port, is_server, async);
}

gint make_socketpair(gint pair[2])
{
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == -1) {
        msg_warn("socketpair failed: %d, '%s'", errno, strerror(errno));
        return -1;
    }
    // Both ends exist by now, so a failure on either one has to close the two.
    if (set_cloexec(pair[0]) < 0 || set_cloexec(pair[1]) < 0) {
        close_keep_errno(pair[0]);
        close_keep_errno(pair[1]);
        return -1;
    }
    return 0;
}

// Tells by a trial connect whether anyone listens at path. st is filled once lstat succeeds; *err
// is set only with KELVOR_SOCKET_UNKNOWN.
enum kelvor_socket_probe kelvor_probe_unix_socket(const gchar *path, struct stat *st,
                                                  pid_t *listener, gint *err)
{
    *listener = 0;
    *err = 0;
    // lstat does not follow a symbolic link, so a link to a socket is reported as not a socket.
    if (lstat(path, st) == -1) {
        *err = errno;
        return errno == ENOENT ? KELVOR_SOCKET_ABSENT : KELVOR_SOCKET_UNKNOWN;
    }
    if (!S_ISSOCK(st->st_mode)) {
        return KELVOR_SOCKET_NOT_SOCKET;
    }
    struct sockaddr_un un;
    memset(&un, 0, sizeof(un));
    un.sun_family = AF_UNIX;
    // Refused instead of cut short, since a shortened path would probe a different name. Equal
    // length fails too, to leave room for the terminator.
    if (strlen(path) >= sizeof(un.sun_path)) {
        *err = ENAMETOOLONG;
        return KELVOR_SOCKET_UNKNOWN;
    }
    memcpy(un.sun_path, path, strlen(path));
    gint fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd == -1) {
        *err = errno;
        return KELVOR_SOCKET_UNKNOWN;
    }
    enum kelvor_socket_probe res;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) == 0) {
        // The listener's credentials, as it had them when it called listen().
        struct ucred cred;
        socklen_t len = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            *listener = cred.pid;
        }
        res = KELVOR_SOCKET_LIVE;
    }
    else if (errno == EAGAIN) {
        // The queue of waiting connections is full, which takes a listener. Its pid is not known
        // here, so *listener stays 0.
        res = KELVOR_SOCKET_LIVE;
    }
    else if (errno == ECONNREFUSED) {
        // The node is still there but no socket listens behind it, as after a process that ended
        // without unlinking.
        res = KELVOR_SOCKET_STALE;
    }
    else if (errno == ENOENT) {
        // The node was removed between lstat and connect.
        res = KELVOR_SOCKET_ABSENT;
    }
    else {
        *err = errno;
        res = KELVOR_SOCKET_UNKNOWN;
    }
    close(fd);
    return res;
}

// Does not test whether anyone listens: it removes any socket found at path, so the caller must
// know it is stale, for example from kelvor_probe_unix_socket. A missing path counts as success.
gboolean kelvor_unlink_stale_socket(const gchar *path)
{
    struct stat st;
    if (lstat(path, &st) == -1) {
        if (errno == ENOENT) {
            return TRUE;
        }
        msg_err("cannot stat socket path %s: %s", path, strerror(errno));
        return FALSE;
    }
    if (!S_ISSOCK(st.st_mode)) {
        // A symbolic link, even one to a socket, is not ours to remove: a socket bound
        // by this daemon is never reached through one.
        msg_err("cannot bind socket at %s: the path exists and is not a socket", path);
        errno = EEXIST;
        return FALSE;
    }
    if (unlink(path) == -1 && errno != ENOENT) {
        msg_err("cannot remove stale socket %s: %s", path, strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// On Linux, shutting down the read side of a listening TCP socket ends listening but keeps it
// bound, so kelvor_listen_resume can use the same descriptor.
gboolean kelvor_listen_pause(gint fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    gint off = 0;
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) == -1) {
        return FALSE;
    }
    // Other families are refused before anything is changed.
    if (ss.ss_family != AF_INET) {
        errno = EAFNOSUPPORT;
        return FALSE;
    }
    // With SO_REUSEADDR left on, another socket that also sets it could bind the port while nobody
    // listens on it.
    return shutdown(fd, SHUT_RD) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) == 0;
}

// Asks the kernel, so it holds whoever paused or resumed the socket. A failed query counts as not
// listening.
gboolean kelvor_listening(gint fd)
{
    gint on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &len) == 0 && on != 0;
}

gboolean kelvor_listen_resume(gint fd)
{
    // Makes a repeated resume harmless.
    if (kelvor_listening(fd)) {
        return TRUE;
    }
    gint on = 1;
    // Undoes the two steps of kelvor_listen_pause. Linux takes a negative backlog as the system's
    // maximum.
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 && listen(fd, -1) == 0;
}
