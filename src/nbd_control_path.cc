// The owner of the control socket's paths.
//
// control_path and its temporary name control_path + ".tmp" are changed (a socket bound
// there, a file unlinked, a socket renamed) only by the worker that holds the lock on the
// file control_path + ".lock": an exclusive flock, taken before the worker does anything at
// either path and held for as long as it may change them, until it has removed its socket
// for good (a reload's draining, its end, a stand-down); a worker that dies gives it back
// with its process. The holder writes its pid into the file. The lock file is never removed.
//
// A worker that finds the lock held looks at who holds it, never at the sockets:
// - a worker of its own supervisor (the one a reload replaces, one started before it) is
//   waited for, however long that takes and whatever its sockets do;
// - a process that is no worker of this daemon (another daemon given the same control path)
//   is named in a line, and this worker does not start: it ends with status 1, and the
//   supervisor forks it again after its delay;
// - a holder not named yet (its pid not written yet, or gone) is looked at again;
// - a worker whose own supervisor is gone cannot tell a worker of its daemon from anything
//   else, and nothing would fork it again: it stands down.
// With the lock held, what stands at either path is no socket of a worker of this daemon
// that still serves there: a socket nobody listens on is removed; one that still accepts (a
// program that takes no lock) and anything that is not a socket stop the start, with a line
// that names the path and, where it can be told, the process. Before each change the holder
// checks that the lock path still names the file it locked: where it was removed or replaced,
// another worker may hold the new one, and this worker leaves the paths alone (logged).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nbd_internal.h"
#include "printf.h"
#include "util.h"
#include "util_net.h"
#include "util_proc.h"

namespace {

enum class lock_try { taken, busy, failed };

// The pid the lock's holder wrote into its file, 0 when none is there (yet).
pid_t read_holder(gint fd)
{
    gchar buf[24];
    const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0) {
        return 0;
    }
    buf[n] = '\0';
    gchar *end = nullptr;
    const glong v = strtol(buf, &end, 10);
    if (end == buf || (*end != '\n' && *end != '\0') || v <= 0 || v > G_MAXINT32) {
        return 0;
    }
    return static_cast<pid_t>(v);
}

gboolean write_holder(gint fd)
{
    gchar buf[24];
    const gint len = g_snprintf(buf, sizeof(buf), "%d\n", (gint)getpid());
    return ftruncate(fd, 0) == 0 && kelvor_write_all(fd, buf, static_cast<gsize>(len));
}

// One try at the lock file, never waiting: taken (*fd, *st: the locked file, which lock_path
// still names), busy (*holder as the file names it), or failed (logged).
lock_try take_lock(const gchar *lock_path, gint *fd_out, struct stat *st_out, pid_t *holder)
{
    for (gint attempt = 0; attempt < NBD_UNLINK_ATTEMPTS; attempt++) {
        // No link followed, no terminal taken, no wait on a FIFO put there.
        fd_guard fd(open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY |
                                        O_CLOEXEC,
                         0600));
        if (fd.fd == -1) {
            const gint e = errno;
            msg_err("cannot open the control socket's lock %s: %s", lock_path,
                    e == ELOOP ? "it is a symbolic link" : strerror(e));
            return lock_try::failed;
        }
        struct stat st;
        if (fstat(fd.fd, &st) == -1) {
            msg_err("cannot open the control socket's lock %s: %s", lock_path, strerror(errno));
            return lock_try::failed;
        }
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            msg_err("the control socket's lock %s is not a regular file of this worker's user "
                    "(uid %d): this worker does not start while it is there",
                    lock_path, (gint)geteuid());
            return lock_try::failed;
        }
        if (flock(fd.fd, LOCK_EX | LOCK_NB) == -1) {
            const gint e = errno;
            if (e == EINTR) {
                continue;
            }
            if (e == EWOULDBLOCK) {
                *holder = read_holder(fd.fd);
                return lock_try::busy;
            }
            msg_err("cannot lock the control socket's lock %s: %s (the control socket's folder "
                    "must be on a file system with locks)",
                    lock_path, strerror(e));
            return lock_try::failed;
        }
        // Removed or replaced between the open and the lock: a lock on a file nobody else
        // opens any more. The file there now is locked instead.
        struct stat now;
        if (lstat(lock_path, &now) == -1 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            continue;
        }
        *fd_out = fd.fd;
        fd.fd = -1;
        *st_out = st;
        return lock_try::taken;
    }
    msg_err("cannot lock the control socket's lock %s: another file comes there each time",
            lock_path);
    return lock_try::failed;
}

// Who holds the lock, as its file names it: only a holder that is no worker of this daemon,
// named so twice at least NBD_CONTROL_FOREIGN_SEEN_US apart, is refused.
nbd_control_claim judge_holder(struct kelvor_nbd_ctx *ctx, pid_t holder)
{
    if (getppid() != ctx->supervisor_pid) {
        return nbd_control_claim::stand_down;
    }
    const pid_t parent = holder > 0 ? kelvor_parent_pid(holder) : -1;
    if (parent == -1 || parent == ctx->supervisor_pid) {
        ctx->control_foreign = 0;
        return nbd_control_claim::wait;
    }
    const gint64 now = g_get_monotonic_time();
    if (ctx->control_foreign != holder) {
        ctx->control_foreign = holder;
        ctx->control_foreign_at = now;
        return nbd_control_claim::wait;
    }
    if (now - ctx->control_foreign_at < NBD_CONTROL_FOREIGN_SEEN_US) {
        return nbd_control_claim::wait;
    }
    gchar lock[NBD_TEMP_PATH_SIZE];
    nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock));
    msg_err("control socket %s is in use by process %P, which is not a worker of this daemon: "
            "this worker does not start while that process holds the control socket's lock %s",
            ctx->control_path, holder, lock);
    return nbd_control_claim::refused;
}

// Whether the lock path still names the file this worker locked (logged when not).
gboolean lock_still_ours(const struct kelvor_nbd_ctx *ctx, const gchar *what)
{
    gchar lock[NBD_TEMP_PATH_SIZE];
    if (!nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock))) {
        return FALSE;
    }
    struct stat st;
    if (ctx->control_lock_fd > 0 && lstat(lock, &st) == 0 && st.st_dev == ctx->control_lock_dev &&
        st.st_ino == ctx->control_lock_ino) {
        return TRUE;
    }
    msg_warn("the control socket's lock %s was removed or replaced while this worker held it: "
             "another worker may hold it now, and this worker leaves %s alone",
             lock, what);
    return FALSE;
}

// With the lock held: TRUE when nothing stands at path any more (a stale socket is removed);
// FALSE when anything else is there (logged, with the process that listens where it can be
// told).
gboolean clear_path(const struct kelvor_nbd_ctx *ctx, const gchar *path, const gchar *desc)
{
    pid_t listener = 0;
    if (check_unlink_existing_path(path, desc, &listener)) {
        return TRUE;
    }
    if (errno != EADDRINUSE) {
        return FALSE;
    }
    if (listener == getpid()) {
        msg_err("%s %s is in use by a socket of this process that is not its control "
                "socket: this worker does not start while it listens there",
                desc, path);
    }
    else if (listener > 0 && kelvor_parent_pid(listener) == ctx->supervisor_pid) {
        // A worker of this daemon listens at a path it does not hold: its lock file was
        // removed or replaced while it ran.
        msg_err("%s %s is in use by worker %P of this daemon, which does not hold the control "
                "socket's lock (its file was removed or replaced while that worker ran): this "
                "worker does not start while that worker listens there",
                desc, path, listener);
    }
    else if (listener > 0) {
        msg_err("%s %s is in use by process %P, which is not a worker of this daemon: this "
                "worker does not start while that process listens there",
                desc, path, listener);
    }
    else {
        msg_err("%s %s is in use by a process this worker cannot name, not a worker of this "
                "daemon: this worker does not start while it listens there",
                desc, path);
    }
    return FALSE;
}

// The listening descriptor is closed and the path left alone: it is not this worker's file
// any more.
void forget_control_socket(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->control_fd > 0) {
        close(ctx->control_fd);
    }
    ctx->control_fd = -1;
    ctx->control_place = NBD_CONTROL_NONE;
}

// With the lock held: this worker's socket listens at the temporary path, and nothing but a
// stale socket (removed) stood at either path. FALSE when anything else stands there
// (logged).
gboolean make_temp_socket(struct kelvor_nbd_ctx *ctx, const gchar *tmp)
{
    if (!lock_still_ours(ctx, "the control socket's paths")) {
        return FALSE;
    }
    if (ctx->control_place == NBD_CONTROL_AT_TEMP) {
        if (control_socket_is_ours(ctx, tmp)) {
            return TRUE;
        }
        msg_info("temp control socket %s is not this worker's any more: it makes a new one",
                 tmp);
        forget_control_socket(ctx);
    }
    if (!clear_path(ctx, ctx->control_path, "control socket")) {
        return FALSE;
    }
    for (gint attempt = 0; attempt < NBD_UNLINK_ATTEMPTS; attempt++) {
        if (!clear_path(ctx, tmp, "temp control socket")) {
            return FALSE;
        }
        // Only the worker's own user may drive it.
        const gint fd = nbd_listen_owner_only(tmp, "temp control socket", "control socket");
        if (fd == -1) {
            if (errno == EADDRINUSE) {
                // Something came there after the look: looked at again.
                continue;
            }
            return FALSE;
        }
        struct stat st;
        if (lstat(tmp, &st) == -1) {
            msg_err("cannot open temp control socket %s: %s", tmp, strerror(errno));
            close(fd);
            return FALSE;
        }
        ctx->control_fd = fd;
        ctx->control_place = NBD_CONTROL_AT_TEMP;
        ctx->control_dev = st.st_dev;
        ctx->control_ino = st.st_ino;
        return TRUE;
    }
    msg_err("cannot make temp control socket %s: other files keep coming there", tmp);
    return FALSE;
}

// The pid in the file goes with the lock: a worker that finds the lock held next finds its
// new holder's pid, or none yet.
void release_lock(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->control_lock_fd > 0) {
        if (ftruncate(ctx->control_lock_fd, 0) == -1) {
            msg_info("cannot empty the control socket's lock: %s", strerror(errno));
        }
        close(ctx->control_lock_fd);
    }
    ctx->control_lock_fd = -1;
}

} // namespace

gboolean nbd_control_lock_path_name(const gchar *control_path, gchar *lock_path, gsize size)
{
    if (control_path == nullptr || strlen(control_path) + 6 >= size) {
        msg_err("Invalid control_path name or lock buffer size %d", (gint)size);
        return FALSE;
    }
    g_snprintf(lock_path, size, "%s.lock", control_path);
    return TRUE;
}

gboolean control_socket_is_ours(const struct kelvor_nbd_ctx *ctx, const gchar *path)
{
    struct stat st;
    return ctx->control_place != NBD_CONTROL_NONE && lstat(path, &st) == 0 &&
           S_ISSOCK(st.st_mode) && st.st_dev == ctx->control_dev &&
           st.st_ino == ctx->control_ino;
}

nbd_control_claim nbd_control_path_claim(struct kelvor_nbd_ctx *ctx, pid_t *holder)
{
    *holder = 0;
    gchar tmp[NBD_TEMP_PATH_SIZE];
    gchar lock[NBD_TEMP_PATH_SIZE];
    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp)) ||
        !nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock))) {
        return nbd_control_claim::refused;
    }
    if (ctx->control_lock_fd <= 0) {
        gint fd = -1;
        struct stat st {};
        switch (take_lock(lock, &fd, &st, holder)) {
        case lock_try::busy:
            return judge_holder(ctx, *holder);
        case lock_try::failed:
            return nbd_control_claim::refused;
        case lock_try::taken:
            break;
        }
        if (!write_holder(fd)) {
            msg_err("cannot write this worker's pid into the control socket's lock %s: %s",
                    lock, strerror(errno));
            close(fd);
            return nbd_control_claim::refused;
        }
        ctx->control_lock_fd = fd;
        ctx->control_lock_dev = st.st_dev;
        ctx->control_lock_ino = st.st_ino;
        ctx->control_foreign = 0;
    }
    return make_temp_socket(ctx, tmp) ? nbd_control_claim::held : nbd_control_claim::refused;
}

gboolean nbd_control_path_activate(struct kelvor_nbd_ctx *ctx)
{
    gchar tmp[NBD_TEMP_PATH_SIZE];
    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
        return FALSE;
    }
    if (ctx->control_lock_fd <= 0) {
        msg_err("control socket %s: this worker does not hold its lock", ctx->control_path);
        return FALSE;
    }
    if (!make_temp_socket(ctx, tmp)) {
        return FALSE;
    }
    for (gint attempt = 0; attempt < NBD_UNLINK_ATTEMPTS; attempt++) {
        if (!clear_path(ctx, ctx->control_path, "control socket")) {
            return FALSE;
        }
        // Never over another file: one that came to the final path after the look stays
        // there and is looked at again.
        if (renameat2(AT_FDCWD, tmp, AT_FDCWD, ctx->control_path, RENAME_NOREPLACE) == 0) {
            ctx->control_place = NBD_CONTROL_AT_FINAL;
            return TRUE;
        }
        const gint e = errno;
        if (e == EEXIST) {
            continue;
        }
        // A file system that cannot rename without replacing: the final path was free just
        // now, as the lock's holder found it.
        if ((e == EINVAL || e == ENOSYS) && rename(tmp, ctx->control_path) == 0) {
            ctx->control_place = NBD_CONTROL_AT_FINAL;
            return TRUE;
        }
        msg_err("renaming control socket %s -> %s failed: %s", tmp, ctx->control_path,
                strerror(e == EINVAL || e == ENOSYS ? errno : e));
        return FALSE;
    }
    msg_err("renaming control socket %s -> %s failed: other files keep coming to %s", tmp,
            ctx->control_path, ctx->control_path);
    return FALSE;
}

void remove_control_socket(struct kelvor_nbd_ctx *ctx, gint which)
{
    kelvor_accept_pause_cancel(&ctx->control_pause);
    if (ctx->control_event_set) {
        event_del(&ctx->control_event);
        ctx->control_event_set = FALSE;
    }
    if (ctx->control_place != NBD_CONTROL_NONE) {
        gchar tmp[NBD_TEMP_PATH_SIZE];
        const gchar *path = ctx->control_path;
        if (ctx->control_place == NBD_CONTROL_AT_TEMP &&
            get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
            path = tmp;
        }
        if (!lock_still_ours(ctx, path)) {
            // Logged: the socket stays, stale once this worker has closed it.
        }
        else if (!control_socket_is_ours(ctx, path)) {
            msg_info("control socket %s is not this worker's socket any more, left in place",
                     path);
        }
        else if (unlink(path) == -1) {
            msg_err("failed (%d) to unlink control socket %s : %s", which, path,
                    strerror(errno));
        }
        ctx->control_place = NBD_CONTROL_NONE;
    }
    if (ctx->control_fd > 0) {
        close(ctx->control_fd);
        ctx->control_fd = -1;
    }
    release_lock(ctx);
}

gboolean check_unlink_existing_path(const gchar *path, const gchar *pathdesc, pid_t *listener)
{
    gint unlink_errno = 0;
    pid_t pid = 0;
    for (gint attempts = 1;; attempts++) {
        struct stat st;
        gint e = 0;
        switch (kelvor_probe_unix_socket(path, &st, &pid, &e)) {
        case KELVOR_SOCKET_ABSENT:
            return TRUE;
        case KELVOR_SOCKET_NOT_SOCKET:
            // A file, link or directory there is someone else's.
            msg_err("cannot unlink %s path %s: it exists and is not a socket", pathdesc, path);
            errno = EEXIST;
            return FALSE;
        case KELVOR_SOCKET_UNKNOWN:
            msg_err("cannot access %s path %s: %s", pathdesc, path, strerror(e));
            errno = e;
            return FALSE;
        case KELVOR_SOCKET_LIVE:
            // Somebody listens there: never stale, whoever made it.
            if (listener != nullptr) {
                *listener = pid;
            }
            errno = EADDRINUSE;
            return FALSE;
        case KELVOR_SOCKET_STALE:
            break;
        }
        if (attempts > NBD_UNLINK_ATTEMPTS) {
            if (unlink_errno != 0) {
                msg_err("cannot unlink stale %s path %s after %d tries: %s", pathdesc, path,
                        NBD_UNLINK_ATTEMPTS, strerror(unlink_errno));
                errno = unlink_errno;
            }
            else {
                msg_err("cannot unlink stale %s path %s: another file came there each of %d "
                        "times it was looked at",
                        pathdesc, path, NBD_UNLINK_ATTEMPTS);
                errno = EAGAIN;
            }
            return FALSE;
        }
        // Only the file that was found stale: one renamed there meanwhile is looked at anew.
        struct stat now;
        if (lstat(path, &now) == -1 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            continue;
        }
        if (unlink(path) == -1) {
            unlink_errno = errno;
            if (attempts < NBD_UNLINK_ATTEMPTS) {
                g_usleep(G_USEC_PER_SEC);
            }
            continue;
        }
        unlink_errno = 0;
        msg_warn("WARNING: removed stale %s path %s! (%d)", pathdesc, path, attempts);
    }
}

gint nbd_listen_owner_only(const gchar *path, const gchar *open_what, const gchar *listen_what)
{
    // Created under the mask, so that no other user can connect before the mode is set.
    struct sockaddr_un un;
    mode_t old_mask = umask(077);
    gint fd = make_unix_socket(path, &un, TRUE, TRUE);
    umask(old_mask);
    if (fd == -1) {
        const gint e = errno;
        if (e != EADDRINUSE) {
            msg_err("cannot open %s %s: %s", open_what, path, strerror(e));
        }
        errno = e;
        return -1;
    }
    // Listening right after the bind: between the two, only a process that takes no lock on
    // the path would look at the socket and find nobody listening.
    if (listen(fd, SOMAXCONN) == -1 || chmod(path, 0600) == -1) {
        const gint e = errno;
        msg_err("cannot listen on %s %s: %s", listen_what, path, strerror(e));
        close(fd);
        unlink(path);
        errno = e;
        return -1;
    }
    return fd;
}
