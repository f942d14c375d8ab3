// The control socket's paths.
//
// control_path and its temporary name control_path + ".tmp" are changed (a socket bound
// there, a file unlinked, a socket renamed) only by the worker that holds the lock on the
// file control_path + ".lock", an exclusive flock taken before the worker does anything at
// either path. Which worker holds it, and how it passes from one worker of the daemon to the
// next, is nbd_owner.cc's; here are the steps that the holder takes at the paths. The holder
// writes its pid into the lock file for the operator's eyes only: who holds the lock is told
// by the kernel. The lock file is never removed.
//
// With the lock held, what stands at either path is no socket of a worker of this daemon that
// still serves there: a socket nobody listens on is removed; one that still accepts (a program
// that takes no lock) and anything that is not a socket stop the start, with a line that names
// the path and, where it can be told, the process. Before each change the holder checks that
// the lock path still names the file it locked: where it was removed or replaced, another
// process may hold the new one, and this worker leaves the paths alone (logged).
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

void refuse_lock_file(const gchar *lock_path, const gchar *why)
{
    msg_err("the control socket's lock %s %s: this worker does not start while it is there",
            lock_path, why);
}

// Whether the lock path still names the file this worker locked.
gboolean lock_path_is_ours(const struct kelvor_nbd_ctx *ctx)
{
    gchar lock[NBD_TEMP_PATH_SIZE];
    struct stat st;
    return ctx->control_lock_fd > 0 &&
           nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock)) &&
           lstat(lock, &st) == 0 && st.st_dev == ctx->control_lock_dev &&
           st.st_ino == ctx->control_lock_ino;
}

// The lock path names another file now: this worker changes the paths no more.
void say_paths_left(const struct kelvor_nbd_ctx *ctx, const gchar *what)
{
    gchar lock[NBD_TEMP_PATH_SIZE];
    nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock));
    msg_warn("the control socket's lock %s was removed or replaced while this worker held it: "
             "another process may hold it now, and this worker leaves %s alone",
             lock, what);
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
    gchar who[160];
    if (listener == getpid()) {
        msg_err("%s %s is in use by a socket of this process that is not its control "
                "socket: this worker does not start while it listens there",
                desc, path);
    }
    else if (listener > 0 && nbd_owner_name(ctx, listener, who, sizeof(who))) {
        // A worker of this daemon listens at a path it does not hold: its lock file was
        // removed or replaced while it ran.
        msg_err("%s %s is in use by %s, which does not hold the control socket's lock (its "
                "file was removed or replaced while that worker ran): this worker does not "
                "start while that worker listens there",
                desc, path, who);
    }
    else if (listener > 0) {
        gchar title[64];
        kelvor_process_title(listener, title, sizeof(title));
        msg_err("%s %s is in use by process %P (%s), which is not a worker of this daemon: "
                "this worker does not start while that process listens there",
                desc, path, listener, title);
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

// The pid in the file goes with the lock, and the claim goes to the next worker of the
// daemon (whose supervisor keeps the lock meanwhile).
void release_lock(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->control_lock_fd > 0) {
        if (lock_path_is_ours(ctx) && ftruncate(ctx->control_lock_fd, 0) == -1) {
            msg_info("cannot empty the control socket's lock: %s", strerror(errno));
        }
        close(ctx->control_lock_fd);
    }
    ctx->control_lock_fd = -1;
    nbd_owner_give_up(ctx, KELVOR_CLAIM_CONTROL);
}

} // namespace

gint nbd_control_lock_open(const gchar *lock_path, struct stat *st)
{
    // A lock another user took would hold every worker back; another name of the file would
    // be written with the holder's pid and emptied at its end.
    const struct own_file f = kelvor_open_own_file(lock_path, TRUE);
    *st = f.st;
    gchar why[128], was[8], now[8];
    g_snprintf(was, sizeof(was), "%04o", (guint)f.was);
    g_snprintf(now, sizeof(now), "%04o", (guint)(f.was & ~(S_IRWXG | S_IRWXO)));
    switch (f.fault) {
    case own_file_fault::none:
        break;
    case own_file_fault::cannot_open:
        msg_err("cannot open the control socket's lock %s: %s", lock_path, strerror(f.err));
        return -1;
    case own_file_fault::not_regular:
    case own_file_fault::not_ours:
        if (S_ISLNK(f.st.st_mode)) {
            refuse_lock_file(lock_path, "is a symbolic link, which is never followed");
            return -1;
        }
        g_snprintf(why, sizeof(why), "is not a regular file of this worker's user (uid %d)",
                   (gint)geteuid());
        refuse_lock_file(lock_path, why);
        return -1;
    case own_file_fault::links:
        g_snprintf(why, sizeof(why), "has %lu links: it is another file's name too",
                   (gulong)f.st.st_nlink);
        refuse_lock_file(lock_path, why);
        return -1;
    case own_file_fault::cannot_chmod:
        msg_err("cannot take the rights of group and others away from the control socket's "
                "lock %s (mode %s): %s", lock_path, was, strerror(f.err));
        return -1;
    }
    if (f.was != 0) {
        msg_warn("the control socket's lock %s could be opened by group or others (mode %s): "
                 "now by its owner alone (mode %s)", lock_path, was, now);
    }
    return f.fd;
}

void nbd_control_lock_note_holder(struct kelvor_nbd_ctx *ctx)
{
    gchar buf[24];
    const gint len = g_snprintf(buf, sizeof(buf), "%d\n", (gint)getpid());
    // At offset 0: every worker of the daemon shares this one open file, and with it the
    // offset where the last one's write ended.
    if (ftruncate(ctx->control_lock_fd, 0) == -1 ||
        !kelvor_pwrite_all(ctx->control_lock_fd, buf, static_cast<gsize>(len), 0)) {
        gchar lock[NBD_TEMP_PATH_SIZE];
        nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock));
        msg_warn("cannot write this worker's pid into the control socket's lock %s: %s (the "
                 "lock is held all the same)", lock, strerror(errno));
    }
}

gboolean nbd_control_path_prepare(struct kelvor_nbd_ctx *ctx)
{
    gchar tmp[NBD_TEMP_PATH_SIZE];
    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp))) {
        return FALSE;
    }
    if (!lock_path_is_ours(ctx)) {
        say_paths_left(ctx, "the control socket's paths");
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
    if (!nbd_control_path_prepare(ctx)) {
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
        if (!lock_path_is_ours(ctx)) {
            // The socket stays, stale once this worker has closed it.
            say_paths_left(ctx, path);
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
