// Test-only stand-in for NFS's flock, loaded with LD_PRELOAD into kelvor. On NFS, flock is
// carried out as a POSIX lock, and an exclusive POSIX lock needs a descriptor open for
// writing: flock(LOCK_EX) on a descriptor open for reading only fails with EBADF there. This
// applies that rule on a local file system; every other call goes on to the real flock.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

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
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, operation);
}
