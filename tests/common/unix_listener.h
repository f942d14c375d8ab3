// UNIX sockets of tests: one bound or listening at a path, and who listens on one, asked the
// way a client would.
#ifndef KELVOR_TESTS_UNIX_LISTENER_H
#define KELVOR_TESTS_UNIX_LISTENER_H

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

// A socket bound at path, nobody listening on it yet; -1 when it cannot be bound.
inline int bind_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    if (fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket file at path that nobody listens on, as a process that has gone leaves it.
inline bool stale_unix_socket(const std::string &path)
{
    int fd = bind_unix(path);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

// A socket this process listens on, at path; -1 when it cannot be made.
inline int listen_unix(const std::string &path, int backlog = 8)
{
    int fd = bind_unix(path);
    if (fd >= 0 && listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The process that listens on the UNIX socket at path (its SO_PEERCRED pid), found with one
// connection that is closed at once; 0 when nothing accepts there, -1 when the socket's queue
// is full.
inline pid_t unix_listener(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    pid_t pid = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) == 0) {
        struct ucred cred {};
        socklen_t len = sizeof(cred);
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
            pid = cred.pid;
        }
    }
    else if (errno == EAGAIN) {
        pid = -1;
    }
    close(fd);
    return pid;
}

#endif
