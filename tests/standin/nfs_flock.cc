// Test-only stand-in for NFS's flock, loaded with LD_PRELOAD into kelvor. On NFS, flock is
// carried out as a POSIX lock, and an exclusive POSIX lock needs a descriptor open for
// writing: flock(LOCK_EX) on a descriptor open for reading only fails with EBADF there. This
// applies that rule on a local file system; every other call goes on to the real flock.
//
// A lock there is also a call to the server's lock manager, which may answer late: with
// NFS_FLOCK_SLOW_MS and NFS_FLOCK_SLOW_PATH set, an exclusive flock of a file whose path (as
// /proc/self/fd names it) ends with NFS_FLOCK_SLOW_PATH first waits that many milliseconds,
// signals or not, after the line "nfs_flock: process PID waits MS ms before its flock of
// PATH" on standard error, so that a test knows the lock is being taken.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void wait_if_slow(int fd)
{
    const char *ms_text = getenv("NFS_FLOCK_SLOW_MS");
    const char *suffix = getenv("NFS_FLOCK_SLOW_PATH");
    if (ms_text == nullptr || suffix == nullptr || *suffix == '\0') {
        return;
    }
    char link[64];
    char path[4096];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof(path) - 1);
    const size_t len = strlen(suffix);
    if (n < 0 || size_t(n) < len) {
        return;
    }
    path[n] = '\0';
    if (strcmp(path + n - len, suffix) != 0) {
        return;
    }
    const long ms = strtol(ms_text, nullptr, 10);
    char line[4200];
    const int l = snprintf(line, sizeof(line),
                           "nfs_flock: process %d waits %ld ms before its flock of %s\n",
                           int(getpid()), ms, path);
    if (l > 0) {
        (void)!write(STDERR_FILENO, line, size_t(l) < sizeof(line) ? size_t(l) : sizeof(line));
    }
    struct timespec left = {ms / 1000, (ms % 1000) * 1000000};
    while (nanosleep(&left, &left) == -1 && errno == EINTR) {
    }
}

} // namespace

extern "C" int flock(int fd, int operation)
{
    using flock_fn = int (*)(int, int);
    static flock_fn real = reinterpret_cast<flock_fn>(dlsym(RTLD_NEXT, "flock"));
    if (operation & LOCK_EX) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl != -1 && (fl & O_ACCMODE) == O_RDONLY) {
            errno = EBADF;
            return -1;
        }
        const int saved = errno;
        wait_if_slow(fd);
        errno = saved;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, operation);
}
