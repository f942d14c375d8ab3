// Who owns the control socket's paths and the store, and how they pass from one worker of
// the daemon to the next.
//
// Between the workers of one daemon nothing of it goes through a name in the file system. A
// worker first waits for every worker forked before it whose claim shares a key with its own
// (handover.h) to give the claim up, which end-of-file on that worker's pipe tells: the
// control socket's paths once it has removed its socket for good (at a reload's start, at its
// end), the store once its process has ended, however it ended and whatever was done to the
// files meanwhile. Only then does it open anything there.
//
// Against every other process (a second daemon given the same paths, flock(1), a backup tool)
// the locks stand: a flock on the control socket's lock file, and one on the store's bitmap.
// The supervisor keeps each lock its workers took (a worker hands it over on its channel), so
// that it stays held across the hand-over: the next worker asks for it and, where the file at
// the path is still the one locked, goes on with that lock as it is. A lock that another
// process holds refuses the control socket's paths (the line names the holders as the kernel
// tells them) and holds the store back until it is given up. A file locked by the daemon
// under another name (a link in a path) makes the worker wait for every older worker first.
//
// A worker ends when its supervisor is gone (end-of-file on its channel), as at SIGTERM, and
// gives its port up at once. While it has the store open it checks every second that the
// store's bitmap, its data file and their directories are still what their paths name, and
// says so with an ALERT that names the path where they are not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "events.h"
#include "handover.h"
#include "nbd_internal.h"
#include "nbd_snapserver.h"
#include "nbd_storage.h"
#include "printf.h"
#include "util.h"
#include "util_proc.h"

namespace {

// A worker forked before this one, as the supervisor's table held it at the fork.
struct older_worker {
    struct nbd_owner *owner;
    pid_t pid;
    const struct kelvor_claims *claims;
    gint pipe[KELVOR_CLAIM_KINDS]; // read ends; -1 at end-of-file
    struct event ev[KELVOR_CLAIM_KINDS];
    gboolean ev_set[KELVOR_CLAIM_KINDS];
};

// A file of the open store and what it was when the store was opened.
struct held_file {
    const gchar *what;
    gchar path[NBD_PATH_MAX];
    gboolean device; // compared by the device it names
    gboolean dir;
    dev_t dev;
    ino_t ino;
    dev_t rdev;
    gboolean alerted;
};

constexpr glong NBD_OWNER_TICK_MS = 1000;
// A store another process holds is tried this often.
constexpr glong NBD_STORE_RETRY_MS = 100;
constexpr gint64 NBD_OWNER_NOTE_SECS = 30;

} // namespace

struct nbd_owner {
    struct kelvor_nbd_ctx *ctx;
    pid_t supervisor;
    gint channel;
    gint listen_fd;
    struct event channel_ev;
    gboolean channel_ev_set;
    gboolean supervisor_gone;
    gint pipe[KELVOR_CLAIM_KINDS]; // write ends of this worker's claims
    struct kelvor_claims own_claims;
    const struct kelvor_claims *claims;
    std::vector<older_worker *> older;
    std::vector<pid_t> older_pids;
    // The answer to the last ASK.
    gboolean asking;
    gint asking_kind;
    gint given_fd;
    guint8 given_how;
    // Wakes the waits once a second.
    struct event tick;
    gboolean tick_set;
    // The store: whether this daemon held a lock for it before, and what this worker found.
    gboolean store_served_before;
    gboolean store_map_replaced;
    gboolean store_map_new;
    gboolean store_data_new;
    struct stat index_dir;
    struct stat storage_dir;
    gboolean storage_is_dir;
    std::vector<held_file> files;
    struct event check_ev;
    gboolean check_set;
};

namespace {

gboolean stopping(const struct nbd_owner *o)
{
    return o->ctx->wanna_die || o->ctx->draining || o->supervisor_gone;
}

gboolean path_names(const gchar *path, const struct stat &st)
{
    struct stat now;
    return lstat(path, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

// Gives the port and the snapshot ports up at once, so that a restart can listen there, and
// ends the worker as SIGTERM does.
void supervisor_gone(struct nbd_owner *o)
{
    if (o->supervisor_gone) {
        return;
    }
    o->supervisor_gone = TRUE;
    struct kelvor_nbd_ctx *ctx = o->ctx;
    if (o->channel_ev_set) {
        event_del(&o->channel_ev);
        o->channel_ev_set = FALSE;
    }
    kelvor_close_fd(&o->channel);
    msg_warn("the supervisor %P of this worker is gone: this worker gives its ports up and "
             "ends as at a stop", o->supervisor);
    kelvor_accept_pause_cancel(&ctx->accept_pause);
    if (ctx->accept_event_set) {
        event_del(&ctx->accept_ev);
        ctx->accept_event_set = FALSE;
    }
    kelvor_close_fd(&o->listen_fd);
    nbd_close_snapshot_ports(ctx);
    if (!ctx->wanna_die) {
        ctx->wanna_die = TRUE;
        struct timeval now = {0, 0};
        event_base_loopexit(ctx->ev_base, &now);
    }
}

void on_channel(gint fd, short what, gpointer arg)
{
    auto *o = static_cast<struct nbd_owner *>(arg);
    for (;;) {
        struct kelvor_handover_msg msg;
        gint got = -1;
        const gint r = kelvor_handover_recv(fd, &msg, &got);
        if (r == 1) {
            if (msg.type == KELVOR_HANDOVER_GIVE && o->asking && msg.kind == o->asking_kind) {
                o->given_fd = msg.found ? got : -1;
                o->given_how = got >= 0 ? msg.found : 0;
                o->asking = FALSE;
                if (got >= 0 && !msg.found) {
                    close(got);
                }
            }
            else if (got >= 0) {
                close(got);
            }
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            supervisor_gone(o);
        }
        return;
    }
}

void on_older_pipe(gint fd, short what, gpointer arg)
{
    auto *w = static_cast<older_worker *>(arg);
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        if (w->pipe[k] != fd) {
            continue;
        }
        gchar c;
        const ssize_t n = read(fd, &c, 1);
        if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
            if (w->ev_set[k]) {
                event_del(&w->ev[k]);
                w->ev_set[k] = FALSE;
            }
            kelvor_close_fd(&w->pipe[k]);
        }
    }
}

void on_tick(gint fd, short what, gpointer arg)
{
}

// Runs the loop once, woken at the latest after ms.
void loop_for(struct nbd_owner *o, glong ms)
{
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    if (!o->tick_set) {
        evtimer_set(&o->tick, on_tick, o);
        event_base_set(o->ctx->ev_base, &o->tick);
        o->tick_set = TRUE;
    }
    evtimer_add(&o->tick, &tv);
    event_base_loop(o->ctx->ev_base, EVLOOP_ONCE);
}

void loop_once(struct nbd_owner *o)
{
    loop_for(o, NBD_OWNER_TICK_MS);
}

// Sleeps for ms on the loop, answering signals; FALSE when the worker is to stand down.
gboolean pause_for(struct nbd_owner *o, glong ms)
{
    const gint64 until = g_get_monotonic_time() + ms * 1000;
    for (gint64 now; !stopping(o) && (now = g_get_monotonic_time()) < until;) {
        loop_for(o, MAX((until - now) / 1000, 1));
    }
    return !stopping(o);
}

gboolean concerns(const struct nbd_owner *o, const older_worker *w, gint kind, gboolean all)
{
    return w->pipe[kind] >= 0 && (all || kelvor_claims_share(w->claims, o->claims, kind));
}

gboolean any_older(const struct nbd_owner *o, gint kind)
{
    for (const older_worker *w : o->older) {
        if (w->pipe[kind] >= 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Waits until no older worker (those whose claim of kind shares a key with this one's, or
// all of them) holds its claim; what names the thing waited for in the lines. *waited tells
// whether there was anything to wait for; FALSE when the worker is to stand down.
gboolean wait_older(struct nbd_owner *o, gint kind, gboolean all, const gchar *what,
                    gboolean *waited)
{
    const gint64 since = g_get_monotonic_time();
    gint64 note_at = since + NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
    for (;;) {
        older_worker *first = nullptr;
        for (older_worker *w : o->older) {
            if (!concerns(o, w, kind, all)) {
                continue;
            }
            if (first == nullptr) {
                first = w;
            }
            if (!w->ev_set[kind]) {
                event_set(&w->ev[kind], w->pipe[kind], EV_READ | EV_PERSIST, on_older_pipe, w);
                event_base_set(o->ctx->ev_base, &w->ev[kind]);
                event_add(&w->ev[kind], nullptr);
                w->ev_set[kind] = TRUE;
            }
        }
        if (first == nullptr) {
            return TRUE;
        }
        if (stopping(o)) {
            return FALSE;
        }
        const gint64 now = g_get_monotonic_time();
        if (!*waited) {
            *waited = TRUE;
            msg_info("%s is held by worker %P of this daemon (at a reload the worker being "
                     "replaced, until it gives it up): this worker waits for it%s",
                     what, first->pid,
                     kind == KELVOR_CLAIM_STORE
                         ? "; new connections are served once this worker holds it"
                         : ", then for the store");
        }
        else if (now >= note_at) {
            msg_info("still waiting for %s, held by worker %P of this daemon, after %L s", what,
                     first->pid, (now - since) / G_USEC_PER_SEC);
            note_at = now + NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
        }
        loop_once(o);
    }
}

// The supervisor's lock for this worker's claim of kind, or for the file (dev, ino) at its
// path now: its descriptor, or -1 (none, or no supervisor). *how: 1 found by the claim's keys,
// 2 by the file alone, 0 none.
gint ask(struct nbd_owner *o, gint kind, const struct stat *at_path, guint8 *how)
{
    *how = 0;
    if (o->channel < 0 || o->supervisor_gone) {
        return -1;
    }
    struct kelvor_handover_msg msg = {};
    msg.magic = KELVOR_HANDOVER_MAGIC;
    msg.type = KELVOR_HANDOVER_ASK;
    msg.kind = static_cast<guint8>(kind);
    if (at_path != nullptr) {
        msg.dev = at_path->st_dev;
        msg.ino = at_path->st_ino;
    }
    if (!kelvor_handover_send(o->channel, &msg, -1)) {
        supervisor_gone(o);
        return -1;
    }
    o->asking = TRUE;
    o->asking_kind = kind;
    o->given_fd = -1;
    while (o->asking && !stopping(o)) {
        loop_once(o);
    }
    if (o->asking) {
        o->asking = FALSE;
        return -1;
    }
    *how = o->given_how;
    const gint fd = o->given_fd;
    o->given_fd = -1;
    return fd;
}

enum class asked {
    go,         // *given: the supervisor's lock for this claim or the file at path, or -1
    again,      // the daemon locks that file under another claim: its older workers went first
    stand_down, // a reload, a stop, or the supervisor is gone
};
// Asks the supervisor for the lock it keeps for the claim of kind, whose lock file is path.
asked ask_for(struct nbd_owner *o, gint kind, const gchar *path, const gchar *what,
              gboolean *waited, gint *given)
{
    struct stat at_path {};
    const gboolean present = lstat(path, &at_path) == 0;
    guint8 how = 0;
    *given = ask(o, kind, present ? &at_path : nullptr, &how);
    if (stopping(o)) {
        kelvor_close_fd(given);
        return asked::stand_down;
    }
    // Locked by this daemon under another name: its workers go first, all of them.
    if (how == 2 && any_older(o, kind)) {
        kelvor_close_fd(given);
        return wait_older(o, kind, TRUE, what, waited) ? asked::again : asked::stand_down;
    }
    return asked::go;
}

// The lock this worker took goes to the supervisor, which keeps it for the next worker.
void hand_over(struct nbd_owner *o, gint kind, gint fd)
{
    if (o->channel < 0 || o->supervisor_gone) {
        return;
    }
    struct kelvor_handover_msg msg = {};
    msg.magic = KELVOR_HANDOVER_MAGIC;
    msg.type = KELVOR_HANDOVER_HOLD;
    msg.kind = static_cast<guint8>(kind);
    if (!kelvor_handover_send(o->channel, &msg, fd)) {
        if (errno == EPIPE || errno == ECONNRESET) {
            supervisor_gone(o);
            return;
        }
        msg_err("cannot hand the lock of %s over to the supervisor: %s (it is held by this "
                "worker alone)",
                kind == KELVOR_CLAIM_STORE ? "the store" : "the control socket",
                strerror(errno));
    }
}

struct naming {
    const struct kelvor_nbd_ctx *ctx;
    gboolean ours;
};

gboolean name_holder(pid_t pid, gchar *buf, gsize size, gpointer arg)
{
    auto *n = static_cast<naming *>(arg);
    if (nbd_owner_name(n->ctx, pid, buf, size)) {
        n->ours = TRUE;
        return TRUE;
    }
    return FALSE;
}

// The holders of the lock on st's file, named as the kernel tells; *ours where one of them is
// a worker or the supervisor of this daemon.
void name_holders(const struct nbd_owner *o, const struct stat &st, gchar *buf, gsize size,
                  gboolean *ours)
{
    naming n{o->ctx, FALSE};
    kelvor_describe_flock_holders(st.st_dev, st.st_ino, buf, size, name_holder, &n);
    *ours = n.ours;
}

nbd_claim_end claim_control(struct nbd_owner *o)
{
    struct kelvor_nbd_ctx *ctx = o->ctx;
    gchar lock[NBD_TEMP_PATH_SIZE];
    gchar tmp[NBD_TEMP_PATH_SIZE];
    if (!get_temp_control_path_name(ctx->control_path, tmp, sizeof(tmp)) ||
        !nbd_control_lock_path_name(ctx->control_path, lock, sizeof(lock))) {
        return nbd_claim_end::refused;
    }
    if (ctx->control_lock_fd <= 0) {
        gchar what[NBD_TEMP_PATH_SIZE + 32];
        g_snprintf(what, sizeof(what), "control socket %s", ctx->control_path);
        gboolean waited = FALSE;
        const gint64 since = g_get_monotonic_time();
        if (!wait_older(o, KELVOR_CLAIM_CONTROL, FALSE, what, &waited)) {
            return nbd_claim_end::stand_down;
        }
        for (gint attempt = 0;; attempt++) {
            gint given = -1;
            const asked a = ask_for(o, KELVOR_CLAIM_CONTROL, lock, what, &waited, &given);
            if (a == asked::stand_down) {
                return nbd_claim_end::stand_down;
            }
            if (a == asked::again) {
                continue;
            }
            struct stat st;
            gint fd = nbd_control_lock_open(lock, &st);
            if (fd == -1) {
                kelvor_close_fd(&given);
                return nbd_claim_end::refused;
            }
            if (given >= 0 && kelvor_fd_is_file(given, &st)) {
                close(fd);
                fd = given;
                given = -1;
            }
            kelvor_close_fd(&given);
            if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
                const gint e = errno;
                if (e == EWOULDBLOCK && any_older(o, KELVOR_CLAIM_CONTROL)) {
                    close(fd);
                    if (!wait_older(o, KELVOR_CLAIM_CONTROL, TRUE, what, &waited)) {
                        return nbd_claim_end::stand_down;
                    }
                    continue;
                }
                if (e == EWOULDBLOCK) {
                    gchar who[512];
                    gboolean ours = FALSE;
                    name_holders(o, st, who, sizeof(who), &ours);
                    close(fd);
                    if (ours) {
                        msg_err("control socket %s is held by %s, which this worker did not "
                                "wait for (another section names the same control socket?): "
                                "this worker does not start while it holds the control "
                                "socket's lock %s",
                                ctx->control_path, who, lock);
                    }
                    else {
                        msg_err("control socket %s is in use by %s, not by a worker of this "
                                "daemon: this worker does not start while the control socket's "
                                "lock %s is held so",
                                ctx->control_path, who, lock);
                    }
                    return nbd_claim_end::refused;
                }
                close(fd);
                if (e == EINTR && attempt < NBD_UNLINK_ATTEMPTS) {
                    continue;
                }
                msg_err("cannot lock the control socket's lock %s: %s (the control socket's "
                        "folder must be on a file system with locks)",
                        lock, strerror(e));
                return nbd_claim_end::refused;
            }
            // Removed or replaced between the open and the lock: a lock on a file nobody
            // else opens any more. The file there now is locked instead.
            if (!path_names(lock, st)) {
                close(fd);
                if (attempt < NBD_UNLINK_ATTEMPTS) {
                    continue;
                }
                msg_err("cannot lock the control socket's lock %s: another file comes there "
                        "each time", lock);
                return nbd_claim_end::refused;
            }
            ctx->control_lock_fd = fd;
            ctx->control_lock_dev = st.st_dev;
            ctx->control_lock_ino = st.st_ino;
            hand_over(o, KELVOR_CLAIM_CONTROL, fd);
            nbd_control_lock_note_holder(ctx);
            break;
        }
        if (waited) {
            msg_info("this worker holds control socket %s after %L ms of waiting",
                     ctx->control_path, (g_get_monotonic_time() - since) / 1000);
        }
    }
    return nbd_control_path_prepare(ctx) ? nbd_claim_end::held : nbd_claim_end::refused;
}

// What the store's files are now, before anything of it is opened: compared after the open.
void note_store_state(struct nbd_owner *o, const struct stat &map)
{
    struct kelvor_nbd_ctx *ctx = o->ctx;
    o->store_map_new = map.st_size == 0;
    struct stat st;
    o->storage_is_dir = stat(ctx->storage_path, &st) == 0 && S_ISDIR(st.st_mode);
    if (o->storage_is_dir) {
        o->storage_dir = st;
        gchar data[NBD_PATH_MAX];
        kelvor_snprintf(data, sizeof(data), "%s/storage", ctx->storage_path);
        o->store_data_new = lstat(data, &st) != 0;
    }
    else {
        o->store_data_new = !(stat(ctx->storage_path, &st) == 0 && S_ISBLK(st.st_mode));
    }
    if (stat(ctx->index_path, &o->index_dir) != 0) {
        o->index_dir = {};
    }
}

nbd_claim_end claim_store(struct nbd_owner *o, gint *lock_fd, GError **err)
{
    struct kelvor_nbd_ctx *ctx = o->ctx;
    gchar what[NBD_PATH_MAX + 16];
    g_snprintf(what, sizeof(what), "the store %s", ctx->index_path);
    gchar fname[NBD_PATH_MAX];
    kelvor_snprintf(fname, sizeof(fname), "%s/%s", ctx->index_path, NBD_STORE_MAP_FILE);
    gboolean waited = FALSE;
    const gint64 since = g_get_monotonic_time();
    if (!wait_older(o, KELVOR_CLAIM_STORE, FALSE, what, &waited)) {
        return nbd_claim_end::stand_down;
    }
    gboolean foreign_noted = FALSE;
    gint64 note_at = 0;
    for (;;) {
        gint given = -1;
        const asked a = ask_for(o, KELVOR_CLAIM_STORE, fname, what, &waited, &given);
        if (a == asked::stand_down) {
            return nbd_claim_end::stand_down;
        }
        if (a == asked::again) {
            continue;
        }
        gint fd = nbd_store_lock_open(ctx->index_path, err);
        struct stat st;
        if (fd == -1 || fstat(fd, &st) == -1) {
            if (fd != -1) {
                const gint e = errno;
                g_set_error(err, nbd_error_quark(), e, "cannot examine %s: %s", fname,
                            strerror(e));
                close(fd);
            }
            kelvor_close_fd(&given);
            return nbd_claim_end::failed;
        }
        o->store_served_before = given >= 0;
        o->store_map_replaced = given >= 0 && !kelvor_fd_is_file(given, &st);
        if (given >= 0 && !o->store_map_replaced) {
            close(fd);
            fd = given;
            given = -1;
        }
        kelvor_close_fd(&given);
        switch (nbd_store_lock_take(fd, ctx->index_path)) {
        case NBD_STORE_LOCK_BUSY: {
            close(fd);
            if (any_older(o, KELVOR_CLAIM_STORE)) {
                if (!wait_older(o, KELVOR_CLAIM_STORE, TRUE, what, &waited)) {
                    return nbd_claim_end::stand_down;
                }
                continue;
            }
            const gint64 now = g_get_monotonic_time();
            if (!foreign_noted || now >= note_at) {
                gchar who[512];
                gboolean ours = FALSE;
                name_holders(o, st, who, sizeof(who), &ours);
                if (!foreign_noted) {
                    msg_info("the store %s is locked by %s%s: this worker waits until it is "
                             "given up; new connections are served once this worker holds it",
                             ctx->index_path, who, ours ? "" : ", not by a worker of this daemon");
                }
                else {
                    msg_info("still waiting for the store %s, locked by %s, after %L s",
                             ctx->index_path, who, (now - since) / G_USEC_PER_SEC);
                }
                foreign_noted = TRUE;
                waited = TRUE;
                note_at = now + NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
            }
            if (!pause_for(o, NBD_STORE_RETRY_MS)) {
                return nbd_claim_end::stand_down;
            }
            continue;
        }
        case NBD_STORE_LOCK_NONE:
            close(fd);
            note_store_state(o, st);
            *lock_fd = -1;
            return nbd_claim_end::held;
        case NBD_STORE_LOCK_TAKEN:
            break;
        case NBD_STORE_LOCK_FAILED:
            close(fd);
            return nbd_claim_end::failed;
        }
        // Replaced between the open and the lock: the file there now is locked instead.
        if (!path_names(fname, st)) {
            close(fd);
            continue;
        }
        hand_over(o, KELVOR_CLAIM_STORE, fd);
        note_store_state(o, st);
        if (waited) {
            msg_info("the store %s is this worker's after %L ms of waiting", ctx->index_path,
                     (g_get_monotonic_time() - since) / 1000);
        }
        *lock_fd = fd;
        return nbd_claim_end::held;
    }
}

// The older workers' pipes are of no use once the claims are this worker's.
void forget_older(struct nbd_owner *o)
{
    for (older_worker *w : o->older) {
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            if (w->ev_set[k]) {
                event_del(&w->ev[k]);
            }
            kelvor_close_fd(&w->pipe[k]);
        }
        delete w;
    }
    o->older.clear();
}

struct nbd_owner *owner_of(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->owner == nullptr) {
        nbd_owner_init(ctx, nullptr);
    }
    return ctx->owner;
}

gboolean still_the_same(const held_file &f)
{
    struct stat st;
    if (f.device) {
        return stat(f.path, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == f.rdev;
    }
    return lstat(f.path, &st) == 0 && st.st_dev == f.dev && st.st_ino == f.ino;
}

void check_files(gint fd, short what, gpointer arg)
{
    auto *o = static_cast<struct nbd_owner *>(arg);
    if (o->ctx->global_storage == nullptr) {
        return;
    }
    for (held_file &f : o->files) {
        const gboolean same = still_the_same(f);
        if (!same && !f.alerted) {
            msg_err("ALERT: %s %s is no longer the %s this worker has open (removed, renamed or "
                    "replaced): this worker goes on with the one it has open until it ends, and "
                    "a worker started after it does not find it at that path",
                    f.what, f.path, f.device ? "device" : f.dir ? "directory" : "file");
            f.alerted = TRUE;
        }
        else if (same && f.alerted) {
            msg_info("%s %s is again the one this worker has open", f.what, f.path);
            f.alerted = FALSE;
        }
    }
}

void hold_file(struct nbd_owner *o, const gchar *what, const gchar *path, const struct stat &st,
               gboolean device)
{
    held_file f{};
    f.what = what;
    kelvor_strlcpy(f.path, path, sizeof(f.path));
    f.device = device;
    f.dir = S_ISDIR(st.st_mode);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.rdev = st.st_rdev;
    o->files.push_back(f);
}

} // namespace

void nbd_owner_init(struct kelvor_nbd_ctx *ctx, kelvor_worker *worker)
{
    auto *o = new nbd_owner{};
    ctx->owner = o;
    o->ctx = ctx;
    o->channel = -1;
    o->listen_fd = -1;
    o->given_fd = -1;
    o->supervisor = ctx->supervisor_pid;
    for (gint &p : o->pipe) {
        p = -1;
    }
    if (worker == nullptr) {
        nbd_worker_claims(ctx, &o->own_claims);
        o->claims = &o->own_claims;
        return;
    }
    o->supervisor = worker->supervisor;
    o->claims = &worker->claims;
    o->listen_fd = worker->cf != nullptr ? worker->cf->listen_sock : -1;
    o->channel = worker->channel;
    worker->channel = -1;
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        o->pipe[k] = worker->claim_pipe[k];
        worker->claim_pipe[k] = -1;
    }
    if (worker->srv != nullptr && worker->srv->workers != nullptr) {
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, worker->srv->workers);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            auto *r = static_cast<kelvor_worker *>(value);
            auto *w = new older_worker{};
            w->owner = o;
            w->pid = r->pid;
            w->claims = &r->claims;
            for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
                w->pipe[k] = r->claim_pipe[k];
                r->claim_pipe[k] = -1;
                if (w->pipe[k] >= 0) {
                    fcntl(w->pipe[k], F_SETFL, fcntl(w->pipe[k], F_GETFL) | O_NONBLOCK);
                }
            }
            o->older.push_back(w);
            o->older_pids.push_back(r->pid);
        }
    }
    if (o->channel >= 0 && ctx->ev_base != nullptr) {
        event_set(&o->channel_ev, o->channel, EV_READ | EV_PERSIST, on_channel, o);
        event_base_set(ctx->ev_base, &o->channel_ev);
        event_add(&o->channel_ev, nullptr);
        o->channel_ev_set = TRUE;
    }
}

void nbd_owner_store_closing(struct kelvor_nbd_ctx *ctx)
{
    if (ctx->owner != nullptr) {
        check_files(-1, 0, ctx->owner);
    }
}

void nbd_owner_free(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_owner *o = ctx->owner;
    if (o == nullptr) {
        return;
    }
    forget_older(o);
    if (o->channel_ev_set) {
        event_del(&o->channel_ev);
    }
    if (o->tick_set) {
        evtimer_del(&o->tick);
    }
    if (o->check_set) {
        evtimer_del(&o->check_ev);
    }
    kelvor_close_fd(&o->channel);
    kelvor_close_fd(&o->given_fd);
    // The store's pipe ends with the process: the kernel closes it only once the store's
    // I/O still in flight is done.
    kelvor_close_fd(&o->pipe[KELVOR_CLAIM_CONTROL]);
    kelvor_claims_clear(&o->own_claims);
    delete o;
    ctx->owner = nullptr;
}

nbd_claim_end nbd_owner_claim_control(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_owner *o = owner_of(ctx);
    if (ctx->control_path == nullptr) {
        return nbd_claim_end::held;
    }
    return claim_control(o);
}

nbd_claim_end nbd_owner_claim(struct kelvor_nbd_ctx *ctx, gint *store_lock_fd, GError **err)
{
    struct nbd_owner *o = owner_of(ctx);
    *store_lock_fd = -1;
    // Signals that came before the wait are taken first, so that a worker a reload has
    // replaced already never takes the store.
    event_base_loop(ctx->ev_base, EVLOOP_NONBLOCK);
    nbd_claim_end end = stopping(o) ? nbd_claim_end::stand_down : nbd_claim_end::held;
    if (end == nbd_claim_end::held && ctx->control_path != nullptr) {
        end = claim_control(o);
    }
    if (end == nbd_claim_end::held) {
        end = claim_store(o, store_lock_fd, err);
    }
    // A reload's SIGUSR2 that came while the lock was taken: the newer worker is to have it.
    if (end == nbd_claim_end::held) {
        event_base_loop(ctx->ev_base, EVLOOP_NONBLOCK);
    }
    if (end == nbd_claim_end::held && stopping(o)) {
        end = nbd_claim_end::stand_down;
    }
    if (end == nbd_claim_end::stand_down && ctx->draining && !ctx->wanna_die) {
        msg_warn("a reload came while this worker was starting, before it served the store %s: "
                 "this worker stands down", ctx->index_path);
    }
    if (end != nbd_claim_end::held) {
        kelvor_close_fd(store_lock_fd);
    }
    forget_older(o);
    return end;
}

void nbd_owner_store_opened(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_owner *o = owner_of(ctx);
    struct nbd_storage *storage = ctx->global_storage;
    if (storage == nullptr) {
        return;
    }
    gchar map[NBD_PATH_MAX];
    gchar data[NBD_PATH_MAX];
    kelvor_snprintf(map, sizeof(map), "%s/%s", storage->index_path, NBD_STORE_MAP_FILE);
    if (storage->is_bdev) {
        kelvor_strlcpy(data, storage->path, sizeof(data));
    }
    else {
        kelvor_snprintf(data, sizeof(data), "%s/storage", storage->path);
    }
    if (o->store_served_before) {
        if (o->store_data_new) {
            msg_warn("a new, empty store is made at %s, where this daemon served one before: "
                     "its data file %s was removed or moved away while it was served",
                     storage->path, data);
        }
        else if (o->store_map_new) {
            msg_warn("the store's bitmap %s is made anew, where this daemon served the store "
                     "before: it was removed or moved away while the store was served",
                     map);
        }
        else if (o->store_map_replaced) {
            msg_warn("the store's bitmap %s is not the file this daemon held: it was replaced "
                     "while the store was served, and this worker serves the one there now",
                     map);
        }
    }
    o->files.clear();
    struct stat st;
    const gint map_fd = storage->lock_fd >= 0 ? storage->lock_fd : storage->map_flush_fd;
    if (map_fd >= 0 && fstat(map_fd, &st) == 0) {
        hold_file(o, "the store's bitmap", map, st, FALSE);
    }
    if (storage->data_fd >= 0 && fstat(storage->data_fd, &st) == 0) {
        hold_file(o, storage->is_bdev ? "the store's device" : "the store's data file", data, st,
                  storage->is_bdev);
    }
    if (o->index_dir.st_ino != 0) {
        hold_file(o, "the store's index directory", storage->index_path, o->index_dir, FALSE);
    }
    if (o->storage_is_dir && (o->storage_dir.st_dev != o->index_dir.st_dev ||
                              o->storage_dir.st_ino != o->index_dir.st_ino)) {
        hold_file(o, "the store's directory", storage->path, o->storage_dir, FALSE);
    }
    if (ctx->ev_base != nullptr && !o->check_set) {
        event_set(&o->check_ev, -1, EV_PERSIST, check_files, o);
        event_base_set(ctx->ev_base, &o->check_ev);
        struct timeval tv = {NBD_OWNER_CHECK_US / G_USEC_PER_SEC, NBD_OWNER_CHECK_US % G_USEC_PER_SEC};
        evtimer_add(&o->check_ev, &tv);
        o->check_set = TRUE;
    }
}

void nbd_owner_give_up(struct kelvor_nbd_ctx *ctx, gint kind)
{
    if (ctx->owner != nullptr) {
        kelvor_close_fd(&ctx->owner->pipe[kind]);
    }
}

gboolean nbd_owner_name(const struct kelvor_nbd_ctx *ctx, pid_t pid, gchar *buf, gsize size)
{
    if (pid <= 0 || ctx->supervisor_pid <= 0) {
        return FALSE;
    }
    if (pid == ctx->supervisor_pid) {
        kelvor_snprintf(buf, size, "the supervisor %P of this daemon", pid);
        return TRUE;
    }
    gboolean ours = pid == getpid();
    if (ctx->owner != nullptr) {
        for (pid_t p : ctx->owner->older_pids) {
            ours = ours || p == pid;
        }
    }
    if (ours || kelvor_parent_pid(pid) == ctx->supervisor_pid) {
        kelvor_snprintf(buf, size, "worker %P of this daemon", pid);
        return TRUE;
    }
    return FALSE;
}
