// Test-only stand-in for a host whose resources run out, loaded with LD_PRELOAD into kelvor:
// io_setup (through syscall(), as kelvor makes it) and fork fail with an errno of the test's
// choosing, as many times as it says. The directory KELVOR_SCARCE_DIR holds a file per call,
// "io_setup" or "fork", of two numbers: the calls still to fail and their errno. Every process
// of the daemon counts down the same file (under a lock), so "1 11" fails the first io_setup
// of whichever worker comes first with EAGAIN, and every later one succeeds. Each failure is
// appended to <dir>/failed.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "syscall_wrap.h"

namespace {

// Whether this call of what fails; *err its errno.
bool take_failure(const char *what, int *err)
{
    const char *dir = getenv("KELVOR_SCARCE_DIR");
    if (dir == nullptr) {
        return false;
    }
    char path[4096];
    snprintf(path, sizeof(path), "%s/%s", dir, what);
    // Raw calls: this runs inside the process's own fork and system calls.
    const int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd == -1) {
        return false;
    }
    bool fail = false;
    if (flock(fd, LOCK_EX) == 0) {
        char buf[64] = {};
        const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
        int left = 0;
        if (n > 0 && sscanf(buf, "%d %d", &left, err) == 2 && left > 0) {
            fail = true;
            const int len = snprintf(buf, sizeof(buf), "%d %d\n", left - 1, *err);
            if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, size_t(len), 0) != len) {
                fail = false;
            }
        }
    }
    close(fd);
    if (fail) {
        snprintf(path, sizeof(path), "%s/failed", dir);
        const int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log != -1) {
            char line[128];
            const int len = snprintf(line, sizeof(line), "%s %d %s\n", what, int(getpid()),
                                     strerror(*err));
            (void)!write(log, line, size_t(len));
            close(log);
        }
    }
    return fail;
}

} // namespace

extern "C" long syscall(long number, ...)
{
    syscall_args args;
    KELVOR_SYSCALL_ARGS(number, args);
    int err = 0;
    if (number == SYS_io_setup && take_failure("io_setup", &err)) {
        errno = err;
        return -1;
    }
    return system_syscall(number, args);
}

extern "C" pid_t fork(void)
{
    using fork_fn = pid_t (*)(void);
    static fork_fn real = reinterpret_cast<fork_fn>(dlsym(RTLD_NEXT, "fork"));
    int err = 0;
    if (take_failure("fork", &err)) {
        errno = err;
        return -1;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real();
}
