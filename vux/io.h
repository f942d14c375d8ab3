// System-call wrappers, attribute files and lock files of vux.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <sys/uio.h>

// Descriptors: interrupted calls are retried; other failures logged, result negative.
// fd_open and fd_openat always add O_CLOEXEC: the fence check is exec'ed from this process.
int fd_open(const char *path, int flags, mode_t mode);
int fd_openat(int dirfd, const char *path, int flags, mode_t mode);
int fd_close(int fd);
int fd_truncate(int fd, off_t length);
int fd_blocking(int fd, int blocking);

// Closes a descriptor on scope exit; fd_close logs a failed close.
struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(-1); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    void reset(int f)
    {
        if (fd >= 0)
            fd_close(fd);
        fd = f;
    }
};

ssize_t buf_rx(int fd, void *buf, size_t len, int nointr);
ssize_t buf_tx(int fd, const void *buf, size_t len, int nointr);
ssize_t iov_tx(int fd, struct iovec *iov, int iovcnt, int nointr);

// IPv4 socket of the given type, close-on-exec, with SO_REUSEADDR set; failures are
// logged under the caller's name.
int inet_socket_reuseaddr(const char *caller, int type);
int tcp_listen(const char *addr, int port, int backlog);
int tcp_accept(int so, char *addr, int *port); // addr: 16 bytes of dotted text
int tcp_keepalive(int so, int idle, int interval, int count);
int so_buf(int so, int tx, int kb);
int so_lowat(int so, int tx, int bytes);
int so_timeo(int so, int tx, int timeout);
int so_linger(int so, int onoff, int linger);

// Attribute files: a value and a newline, 1 to 255 bytes, relative to an open directory.
// Neither writer nor readers follow a symbolic link at the file's name.
int AttrStore(int dirfd, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int AttrLoad(int dirfd, const char *key, const char *fmt, ...)
    __attribute__((format(scanf, 3, 4)));
int StringLoad(int dirfd, const char *key, char *dst, size_t dst_len);
ssize_t FileLoad(int fd, char **buf);

// The object operations' forms: dir names the directory open as dirfd in log lines, and
// func the operation they are logged under. attr_put writes the value and a newline after
// the debug line "<dir>/<key>=<value>"; 0 or -1.
int attr_put(const char *func, int dirfd, const char *dir, const char *key, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Readers logging "Failed to load <dir>/<key>: <result>": 0 (attr_get_s: the text length),
// or -1.
int attr_get_u(const char *func, int dirfd, const char *dir, const char *key, unsigned *v);
int attr_get_llu(const char *func, int dirfd, const char *dir, const char *key, uint64_t *v);
int attr_get_s(const char *func, int dirfd, const char *dir, const char *key, char *dst,
               size_t width);

// Lock files: existence means locked. Directory of the lock files; "/tmp" except in tests.
extern const char *vux_lock_dir;
// 0 taken; -1 busy past the time-out; -2 cannot create; -3 pid not written; -4 fsync failed.
int PathLock(const char *path, int timeout_ms);
void PathUnlock(const char *path);
