// Tree removal, the lock back-off sleep and object path formatting.
#include "misc.h"

#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "syslog.h"

// vsnprintf returns the length the whole text needs, so a result of 256 or more means it was cut;
// 255 characters is the longest path accepted. After -1, buf may hold a truncated path.
int path_fmt(char *buf, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, VUX_PATH_MAX, fmt, ap);
    va_end(ap);
    if (n < 0 || (size_t)n >= VUX_PATH_MAX)
        return -1;
    return 0;
}

// Called by nftw for each entry; a nonzero return stops the walk and becomes rm_fr's result,
// leaving the rest of the tree in place.
static int rm_fn(const char *path, const struct stat *sb, int typeflag, struct FTW *ftwbuf)
{
    int rc;
    switch (typeflag) {
    case FTW_F:
    case FTW_SL:
    case FTW_SLN:
        rc = unlink(path);
        log_debug("unlink(%s): %d", path, rc);
        return rc;
    // FTW_DEPTH reports a directory after its contents, so rmdir finds it already emptied.
    case FTW_DP:
        rc = rmdir(path);
        log_debug("rmdir(%s): %d", path, rc);
        return rc;
    default:
        // An unreadable directory or an entry that cannot be examined.
        return -1;
    }
}

int rm_fr(const char *dirpath)
{
    struct stat st;
    if (lstat(dirpath, &st) < 0) {
        if (errno == ENOENT)
            return 0;
        log_err("lstat(%s): %s", dirpath, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_err("%s not a directory!", dirpath);
        return -2;
    }
    return nftw(dirpath, rm_fn, 256, FTW_PHYS | FTW_MOUNT | FTW_DEPTH);
}

int msleep(int ms)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // Signals blocked here stay pending and are delivered once the old mask is restored, so they
    // cannot cut nanosleep short.
    [[maybe_unused]] int rc = sigprocmask(SIG_BLOCK, &block, &old);
    assert(rc == 0);
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    int result = nanosleep(&ts, nullptr) < 0 ? -errno : 0;
    rc = sigprocmask(SIG_SETMASK, &old, nullptr);
    assert(rc == 0);
    return result;
}
