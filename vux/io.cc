// Thin system-call wrappers, the attribute-file readers and writer, and the lock files.
#include "io.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "misc.h"
#include "syslog.h"

// Wraps system calls so that failures are logged where they occur and callers only test the
// result. On top of the descriptor wrappers and the complete-transfer loops sit the attribute
// files, each holding one line of text: attr_put writes through AttrStore, and the attr_get
// functions read through AttrLoad or StringLoad, which share attr_read. A lock is a file whose
// existence means taken: PathLock creates it exclusively and PathUnlock removes it.
const char *vux_lock_dir = "/tmp";

namespace {

// With the newline a readable file has at most 255 bytes, so its text has at most 254 characters.
constexpr size_t kAttrMax = 256; // attribute files are shorter than this

} // namespace

// Retries as long as a signal interrupts the call. O_CLOEXEC is added to every open, so a program
// started by the daemon does not inherit the descriptor. mode matters only when flags can create
// the file.
int fd_open(const char *path, int flags, mode_t mode)
{
    for (;;) {
        int fd = open(path, flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EINTR) {
            log_err("open(%s): %s", path, strerror(errno));
            return -1;
        }
        log_warn("open(%s): %s", path, strerror(errno));
    }
}

// Same rules as fd_open, but a relative path starts at dirfd, so renaming a parent directory in
// the meantime does not redirect it.
int fd_openat(int dirfd, const char *path, int flags, mode_t mode)
{
    for (;;) {
        int fd = openat(dirfd, path, flags | O_CLOEXEC, mode);
        if (fd >= 0)
            return fd;
        if (errno != EINTR) {
            log_err("openat(%s): %s", path, strerror(errno));
            return -1;
        }
        log_warn("openat(%s): %s", path, strerror(errno));
    }
}

// The number must not be used again after the call, whatever the result.
int fd_close(int fd)
{
    assert(fd >= 0);
    if (close(fd) == 0)
        return 0;
    // Linux releases the descriptor even when close is interrupted: retrying would close
    // whatever reused the number.
    if (errno == EINTR) {
        log_warn("close(%d): %s", fd, strerror(errno));
        return 0;
    }
    log_err("close(%d): %s", fd, strerror(errno));
    return -1;
}

int fd_truncate(int fd, off_t length)
{
    for (;;) {
        if (ftruncate(fd, length) == 0)
            return 0;
        if (errno != EINTR) {
            log_err("ftruncate(%d, %llu): %s", fd, (unsigned long long)length, strerror(errno));
            return -1;
        }
        log_warn("ftruncate(%d, %llu): %s", fd, (unsigned long long)length, strerror(errno));
    }
}

// F_SETFL replaces all status flags, so the current ones are read first and only O_NONBLOCK is
// changed. Returns -1 when reading them fails and -2 when setting them fails.
int fd_blocking(int fd, int blocking)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) {
        log_err("fcntl(F_GETFL): %s", strerror(errno));
        return -1;
    }
    flags = blocking > 0 ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    if (fcntl(fd, F_SETFL, flags) < 0) {
        log_err("fcntl(F_SETFL): %s", strerror(errno));
        return -2;
    }
    return 0;
}

// Reads exactly len bytes, over several reads if needed: 10 bytes may arrive as 6 and then 4. An
// early end of file returns 0 even if some bytes were already stored, so callers compare the
// result with len. With nointr at 0 or below, a signal ends the transfer with -1.
ssize_t buf_rx(int fd, void *buf, size_t len, int nointr)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, (char *)buf + done, len - done);
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        if (n == 0) {
            log_err("read(%zu): EOF", len - done);
            return 0;
        }
        if (errno == EINTR && nointr > 0)
            continue;
        log_err("read(%zu): %s", len - done, strerror(errno));
        return -1;
    }
    return (ssize_t)len;
}

// Writes all of len or returns -1, in which case a first part may already be out. len must not be
// 0.
ssize_t buf_tx(int fd, const void *buf, size_t len, int nointr)
{
    assert(len > 0);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, (const char *)buf + done, len - done);
        if (n >= 0) {
            done += (size_t)n;
            continue;
        }
        if (errno == EINTR && nointr > 0)
            continue;
        log_err("write(%zu): %s", len - done, strerror(errno));
        return -1;
    }
    return (ssize_t)len;
}

// Sends all vectors or returns -1. The caller's array is changed after a partial write, so it
// cannot be reused as it was.
ssize_t iov_tx(int fd, struct iovec *iov, int iovcnt, int nointr)
{
    assert(iovcnt >= 1);
    size_t total = 0;
    for (int i = 0; i < iovcnt; i++)
        total += iov[i].iov_len;
    size_t left = total;
    while (left > 0) {
        ssize_t n = writev(fd, iov, iovcnt);
        if (n < 0) {
            if (errno == EINTR && nointr > 0)
                continue;
            log_err("writev(%zu/%d): %s", left, iovcnt, strerror(errno));
            return -1;
        }
        left -= (size_t)n;
        // Leaving here keeps the stepping below inside the array: with bytes still left, skip
        // always runs out before the last vector does.
        if (left == 0)
            break;
        log_notice("PARTIAL writev(): %zd/%zu", n, left);
        // Step past what was written: drop whole vectors, then trim the first one left.
        size_t skip = (size_t)n;
        // With vectors of 10 and 20 bytes and 14 written, the first is dropped, skip falls to 4,
        // and the second continues at its byte 4 with 16 left.
        while (skip >= iov->iov_len) {
            skip -= iov->iov_len;
            iov++;
            iovcnt--;
        }
        iov->iov_base = (char *)iov->iov_base + skip;
        iov->iov_len -= skip;
    }
    return (ssize_t)total;
}

// Failures are logged under the caller's name. SO_REUSEADDR lets a restarted daemon bind its port
// while old connections are still in TIME_WAIT; it has to be set before bind.
int inet_socket_reuseaddr(const char *caller, int type)
{
    int so = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (so < 0) {
        vux_log(LOG_ERR, caller, "socket(): %s", strerror(errno));
        return -1;
    }
    int on = 1;
    if (setsockopt(so, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) < 0) {
        vux_log(LOG_ERR, caller, "setsockopt(SO_REUSEADDR): %s", strerror(errno));
        close(so);
        return -1;
    }
    return so;
}

// port is in host order and addr is a dotted IPv4 address. Each failure after the socket exists
// closes it, so -1 leaves nothing open.
int tcp_listen(const char *addr, int port, int backlog)
{
    int so = inet_socket_reuseaddr(__func__, SOCK_STREAM);
    if (so < 0)
        return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_aton(addr, &sa.sin_addr) == 0) {
        log_err("inet_aton(%s): failed", addr);
        close(so);
        return -1;
    }
    if (bind(so, (struct sockaddr *)&sa, sizeof(sa)) < 0) {
        log_err("bind(%s:%d): %s", addr, port, strerror(errno));
        close(so);
        return -1;
    }
    // A backlog of 0 or less selects 128.
    if (listen(so, backlog > 0 ? backlog : 128) < 0) {
        log_err("listen(): %s", strerror(errno));
        close(so);
        return -1;
    }
    return so;
}

int tcp_accept(int so, char *addr, int *port)
{
    struct sockaddr_in sa;
    int s;
    for (;;) {
        // accept4 overwrites the length, so it is set afresh for each attempt.
        socklen_t salen = sizeof(sa);
        s = accept4(so, (struct sockaddr *)&sa, &salen, SOCK_CLOEXEC);
        if (s >= 0)
            break;
        if (errno != EINTR) {
            log_err("accept(): %s", strerror(errno));
            return -1;
        }
        log_warn("accept(): %s", strerror(errno));
    }
    if (inet_ntop(AF_INET, &sa.sin_addr, addr, 16) == nullptr) {
        log_err("inet_ntop(): %s", strerror(errno));
        close(s);
        return -1;
    }
    *port = ntohs(sa.sin_port);
    // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier
    // data to be acknowledged.
    int on = 1;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) < 0) {
        log_err("setsockopt(TCP_NODELAY): %s", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

// With idle 60, interval 10 and count 3, a silent peer is given up after about 90 seconds. The
// results -1 to -4 tell which step failed; options set before it stay in force.
int tcp_keepalive(int so, int idle, int interval, int count)
{
    int on = 1;
    if (setsockopt(so, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on)) < 0) {
        log_err("setsockopt(SO_KEEPALIVE): %s", strerror(errno));
        return -1;
    }
    if (setsockopt(so, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle)) < 0) {
        log_err("setsockopt(TCP_KEEPIDLE): %s", strerror(errno));
        return -2;
    }
    if (setsockopt(so, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval)) < 0) {
        log_err("setsockopt(TCP_KEEPINTVL): %s", strerror(errno));
        return -3;
    }
    if (setsockopt(so, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count)) < 0) {
        log_err("setsockopt(TCP_KEEPCNT): %s", strerror(errno));
        return -4;
    }
    return 0;
}

// The size is given in KiB: 64 asks for 65536 bytes. Linux doubles the value for its own
// bookkeeping and caps it at a system limit, so success does not mean exactly this size.
int so_buf(int so, int tx, int kb)
{
    int bytes = kb * 1024;
    if (setsockopt(so, SOL_SOCKET, tx > 0 ? SO_SNDBUF : SO_RCVBUF, &bytes, sizeof(bytes)) < 0) {
        log_err("setsockopt(SO_%sBUF, %d): %s", tx > 0 ? "SND" : "RCV", bytes, strerror(errno));
        return -1;
    }
    return 0;
}

int so_lowat(int so, int tx, int bytes)
{
    if (setsockopt(so, SOL_SOCKET, tx > 0 ? SO_SNDLOWAT : SO_RCVLOWAT, &bytes, sizeof(bytes)) <
        0) {
        log_err("setsockopt(SO_%sLOWAT, %d): %s", tx > 0 ? "SND" : "RCV", bytes,
                strerror(errno));
        return -1;
    }
    return 0;
}

// timeout is in whole seconds, and 0 means wait without limit.
int so_timeo(int so, int tx, int timeout)
{
    struct timeval tv = {timeout, 0};
    if (setsockopt(so, SOL_SOCKET, tx > 0 ? SO_SNDTIMEO : SO_RCVTIMEO, &tv, sizeof(tv)) < 0) {
        log_err("setsockopt(SO_%sTIMEO, %d): %s", tx > 0 ? "SND" : "RCV", timeout,
                strerror(errno));
        return -1;
    }
    return 0;
}

// With onoff set and linger 0, close drops unsent data and resets a TCP connection; a positive
// linger makes close wait up to that many seconds.
int so_linger(int so, int onoff, int linger)
{
    struct linger l = {onoff, linger};
    if (setsockopt(so, SOL_SOCKET, SO_LINGER, &l, sizeof(l)) < 0) {
        log_err("setsockopt(SO_LINGER, %d, %d): %s", onoff, linger, strerror(errno));
        return -1;
    }
    return 0;
}

// Returns the number of bytes written, or -1. The text is formatted before the file is opened, so
// a formatting failure leaves the old content alone; once opened, the file is truncated, and a
// failed write can leave it empty or cut short.
int AttrStore(int dirfd, const char *key, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int len = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (len < 0) {
        log_err("vasprintf(%s): %s", key, strerror(errno));
        return -1;
    }
    // Takes ownership only after the length check, because vasprintf leaves the pointer undefined
    // when it fails.
    std::unique_ptr<char, decltype(&free)> owned(text, free);
    // No link is followed at the name: whoever plants one does not choose what is written.
    Fd fd(fd_openat(dirfd, key, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666));
    if (fd.fd < 0)
        return -1;
    // buf_tx does not accept a length of 0, so an empty text just leaves the truncated file.
    if (len > 0 && buf_tx(fd.fd, text, (size_t)len, 1) != len)
        return -1;
    return len;
}

// Reads an attribute file whole into buf (kAttrMax bytes): the text length without its
// newline, 0 for an empty file when allowed, or -1. Faults are logged under func.
static int attr_read(const char *func, int dirfd, const char *key, char *buf, bool empty_ok)
{
    Fd fd(fd_openat(dirfd, key, O_RDONLY | O_NOFOLLOW, 0));
    if (fd.fd < 0)
        return -1;
    off_t size = lseek(fd.fd, 0, SEEK_END);
    if (size < 0) {
        vux_log(LOG_ERR, func, "lseek(%s): %s", key, strerror(errno));
        return -1;
    }
    // An allowed empty file returns before buf is filled, so callers must not read buf after a 0.
    if (size == 0) {
        if (empty_ok)
            return 0;
        vux_log(LOG_ERR, func, "Empty file %s", key);
        return -1;
    }
    if ((size_t)size >= kAttrMax) {
        vux_log(LOG_ERR, func, "Oversized file %s", key);
        return -1;
    }
    if (lseek(fd.fd, 0, SEEK_SET) < 0) {
        vux_log(LOG_ERR, func, "lseek(%s): %s", key, strerror(errno));
        return -1;
    }
    if (buf_rx(fd.fd, buf, (size_t)size, 1) != size)
        return -1;
    // The final newline shows that the line was written to its end. Its place then takes the
    // terminator: `42' and a newline are 3 bytes, buf[2] becomes zero and the result is 2.
    if (buf[size - 1] != '\n') {
        vux_log(LOG_ERR, func, "Malformed file %s", key);
        return -1;
    }
    buf[size - 1] = '\0';
    return (int)size - 1;
}

// Returns the number of fields converted, or -1, so callers compare it with the count they expect:
// 1 for `42' read with %u. An empty file is a failure here.
int AttrLoad(int dirfd, const char *key, const char *fmt, ...)
{
    char buf[kAttrMax];
    if (attr_read(__func__, dirfd, key, buf, false) < 0)
        return -1;
    va_list ap;
    va_start(ap, fmt);
    int n = vsscanf(buf, fmt, ap);
    va_end(ap);
    return n;
}

// dst is a fixed-width field, not a C string: shorter text is padded with zeros, but text of
// exactly dst_len characters has no terminator.
int StringLoad(int dirfd, const char *key, char *dst, size_t dst_len)
{
    assert(dst_len < kAttrMax);
    char buf[kAttrMax];
    int len = attr_read(__func__, dirfd, key, buf, true);
    // For an empty text dst is left as it was, so the caller clears it beforehand.
    if (len <= 0)
        return len;
    if ((size_t)len > dst_len) {
        log_err("String too long in %s: %s", key, buf);
        return -1;
    }
    memset(dst, 0, dst_len);
    memcpy(dst, buf, (size_t)len);
    return len;
}

// On success *buf holds the content plus a terminating zero, and the caller frees it. For an empty
// file the result is 0 and *buf is not set.
ssize_t FileLoad(int fd, char **buf)
{
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < 0 || lseek(fd, 0, SEEK_SET) < 0) {
        log_err("lseek(%d): %s", fd, strerror(errno));
        return -1;
    }
    if (size == 0)
        return 0;
    char *p = (char *)malloc((size_t)size + 1);
    if (p == nullptr) {
        log_err("malloc(%zu): %s", (size_t)size + 1, strerror(errno));
        return -1;
    }
    // A file that shrinks after it was measured ends early here and counts as a failure.
    if (buf_rx(fd, p, (size_t)size, 1) != size) {
        free(p);
        return -1;
    }
    p[size] = '\0';
    *buf = p;
    return size;
}

// dir is used only in the log line; the file is created relative to dirfd.
int attr_put(const char *func, int dirfd, const char *dir, const char *key, const char *fmt, ...)
{
    char value[kAttrMax];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(value, sizeof(value), fmt, ap);
    va_end(ap);
    vux_log(LOG_DEBUG, func, "%s/%s=%s", dir, key, value);
    // Adds the newline that attr_read insists on. The value goes in as an argument, so percent
    // signs in it are not taken as format directives.
    return AttrStore(dirfd, key, "%s\n", value) < 0 ? -1 : 0;
}

int attr_get_u(const char *func, int dirfd, const char *dir, const char *key, unsigned *v)
{
    int rc = AttrLoad(dirfd, key, "%u", v);
    if (rc != 1) {
        vux_log(LOG_ERR, func, "Failed to load %s/%s: %d", dir, key, rc);
        return -1;
    }
    return 0;
}

int attr_get_llu(const char *func, int dirfd, const char *dir, const char *key, uint64_t *v)
{
    // %llu needs an unsigned long long, which uint64_t is not on every platform. It also leaves *v
    // untouched on failure.
    unsigned long long x = 0;
    int rc = AttrLoad(dirfd, key, "%llu", &x);
    if (rc != 1) {
        vux_log(LOG_ERR, func, "Failed to load %s/%s: %d", dir, key, rc);
        return -1;
    }
    *v = x;
    return 0;
}

// Returns the text length, so 0 means an empty value and only a negative result is a failure.
int attr_get_s(const char *func, int dirfd, const char *dir, const char *key, char *dst,
               size_t width)
{
    int rc = StringLoad(dirfd, key, dst, width);
    if (rc < 0)
        vux_log(LOG_ERR, func, "Failed to load %s/%s: %d", dir, key, rc);
    return rc;
}

// Writes the pid into a freshly created lock file: 0, -3 or -4.
static int lock_fill(int fd, const char *path)
{
    char pid[16];
    int n = snprintf(pid, sizeof(pid), "%d\n", (int)getpid());
    if (buf_tx(fd, pid, (size_t)n, 1) != n)
        return -3;
    if (fsync(fd) < 0) {
        log_warn("fsync(%s): %s", path, strerror(errno));
        return -4;
    }
    return 0;
}

// Returns 0 when taken, -1 when someone else still holds it, -2 when the file cannot be created,
// and -3 or -4 when the pid could not be written or synced. The wait doubles from 50 ms: a timeout
// of 100 sleeps 50 and then 100, tries once more and gives up.
int PathLock(const char *path, int timeout_ms)
{
    log_info("Lock %s", path);
    int slept = 0;
    int next = 50;
    for (;;) {
        // O_EXCL already refuses any existing name, a dangling link included; O_NOFOLLOW
        // says so outright.
        int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            int rc = lock_fill(fd, path);
            fd_close(fd);
            // Nobody would ever remove a lock that its taker reports as not taken.
            if (rc < 0 && unlink(path) < 0)
                log_warn("unlink(%s): %s", path, strerror(errno));
            return rc;
        }
        if (errno == EINTR)
            continue;
        if (errno != EEXIST) {
            log_err("open(%s): %s", path, strerror(errno));
            return -2;
        }
        // A timeout of 0 or less makes a single attempt.
        if (timeout_ms <= 0)
            return -1;
        // A timeout below 50 also gives up without sleeping, since the first wait would already
        // exceed it.
        if (slept >= timeout_ms || next > timeout_ms) {
            log_notice("Timed out locking %s", path);
            return -1;
        }
        log_notice("Contention on %s, sleep %dms", path, next);
        msleep(next);
        slept += next;
        next *= 2;
    }
}

// Does not check the pid in the file, so only the process that took the lock may call this.
void PathUnlock(const char *path)
{
    log_info("Unlock %s", path);
    if (unlink(path) < 0)
        log_warn("unlink(%s): %s", path, strerror(errno));
}
