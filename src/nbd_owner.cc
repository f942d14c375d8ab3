// Who owns the control socket's paths and the store, and how they pass from one worker of
// the daemon to the next.
//
// Between the workers of one daemon nothing of it goes through a name in the file system. A
// worker asks its supervisor for each thing it claims (handover.h), sending the keys it was
// configured with and the files its paths name now, and opens nothing of the store before the
// supervisor gives it: the supervisor gives a thing to one living worker at a time, and takes
// it back only when that worker has given it back (the control socket's paths, once its
// socket is removed for good and its lock closed) or has been reaped (the store: nothing of
// its I/O, nor the release of its lock, is in flight any more), however it ended and whatever
// was done to the files meanwhile. Until then the asker waits and says who has it.
//
// Against every other process (a second daemon given the same paths, flock(1), a backup tool,
// a mounted file system) the locks stand: a flock on the control socket's lock file, one on
// the store's bitmap, and the data lock on the store's data itself, a flock on the open data
// file or the exclusive open of its block device, taken after the bitmap's and before
// anything of the data is written: any spelling of the data reaches the same file and so the
// same lock. The supervisor keeps each lock its workers took (a worker hands it over on its
// channel), so that it stays held across the hand-over: the next worker gets it with the GIVE
// and, where the file at the path is still the one locked, goes on with that lock as it is.
// A lock that is busy although the supervisor gave the thing is another process's: it refuses
// the control socket's paths (the line names the holders as the kernel tells them) and holds
// the store back until it is given up, but for a data file's flock held only through
// descriptors open for reading, which is no second writer.
//
// A worker ends when its supervisor is gone (end-of-file on its channel), as at SIGTERM, and
// gives its port up at once. While it has the store open it checks every second, and once more
// as it closes the store, that the store's bitmap, its data file and their directories are
// still what their paths name, and says so with an ALERT that names the path where they are
// not.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "events.h"
#include "handover.h"
#include "nbd_internal.h"
#include "nbd_snapserver.h"
#include "nbd_storage.h"
#include "printf.h"
#include "util.h"
#include "util_net.h"
#include "util_proc.h"

namespace {

// A file of the open store and what it was when the store was opened, looked up the same way
// both times: through a link where the configuration may name one (the folders, the data
// file), never for the bitmap, which is never reached through one. Small: each look reads
// them all, and a record with the room of a longest path would span pages.
struct held_file {
    const gchar *what;
    std::string path;
    gboolean follow;
    gboolean device; // compared by the device it names
    gboolean dir;
    dev_t dev;
    ino_t ino;
    dev_t rdev;
    gboolean alerted;
};

// A store another process holds is tried this often.
constexpr glong NBD_STORE_RETRY_MS = 100;
constexpr gint64 NBD_OWNER_NOTE_SECS = 30;

} // namespace

struct nbd_owner {
    struct kelvor_nbd_ctx *ctx;
    pid_t supervisor;
    gint channel;
    gint listen_fd;
    // The port refuses connections while this worker waits for another section's worker:
    // nobody would answer them for as long as that one runs.
    gboolean port_paused;
    struct event channel_ev;
    gboolean channel_ev_set;
    gboolean supervisor_gone;
    struct kelvor_claims own_claims;
    const struct kelvor_claims *claims;
    // The ask in flight: its kind, and the answer once it came (GIVE: the supervisor's lock or
    // -1), or the worker that has the thing meanwhile (WAIT).
    gboolean asking;
    gint asking_kind;
    gint given_fd;
    gboolean wait_news;
    pid_t wait_pid;
    gboolean wait_dying;
    gchar wait_section[KELVOR_HANDOVER_SECTION];
    // Bounds a wait of the loop (loop_for).
    struct event tick;
    gboolean tick_set;
    // The store: whether the supervisor gave this worker a lock it kept for it (this daemon
    // served the store before), and what this worker found.
    gboolean supervisor_gave_lock;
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

// What path names now, looked up as a held file of that kind is.
gboolean file_at(const gchar *path, gboolean follow, struct stat *st)
{
    return (follow ? stat(path, st) : lstat(path, st)) == 0;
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
        gboolean cut = FALSE;
        const gint r = kelvor_handover_recv(fd, &msg, &got, &cut);
        if (r != 1) {
            if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                supervisor_gone(o);
            }
            return;
        }
        const gboolean ours = o->asking && msg.kind == o->asking_kind;
        if (ours && msg.type == KELVOR_HANDOVER_GIVE) {
            if (cut) {
                msg_err("the lock the supervisor kept for %s did not reach this worker, which "
                        "has too many open files: it goes on without it",
                        msg.kind == KELVOR_CLAIM_STORE ? "the store" : "the control socket");
            }
            o->given_fd = msg.found ? got : -1;
            got = msg.found ? -1 : got;
            o->asking = FALSE;
        }
        else if (ours && msg.type == KELVOR_HANDOVER_WAIT) {
            o->wait_news = TRUE;
            o->wait_pid = msg.pid;
            o->wait_dying = msg.dying != 0;
            kelvor_strlcpy(o->wait_section, msg.section[0] != '\0' ? msg.section : "-",
                           sizeof(o->wait_section));
        }
        if (got >= 0) {
            close(got);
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

// Sleeps for ms on the loop, answering signals; FALSE when the worker is to stand down.
gboolean pause_for(struct nbd_owner *o, glong ms)
{
    const gint64 until = g_get_monotonic_time() + ms * 1000;
    for (gint64 now; !stopping(o) && (now = g_get_monotonic_time()) < until;) {
        loop_for(o, MAX((until - now) / 1000, 1));
    }
    return !stopping(o);
}

enum class lock_try { taken, busy, none };

// What a busy lock means to the claim: wait for it, do not start, or go on without it (its
// holders cannot write what it guards).
enum class busy_verdict { wait, refuse, go_on };

// One thing this worker claims, and how its claim goes where they differ.
struct claim {
    gint kind;
    gchar what[NBD_PATH_MAX + 32]; // "the store <index path>", "control socket <path>"
    gchar lock[NBD_PATH_MAX];      // the lock's file
    gboolean follow;               // the lock's path may name it through a symbolic link
    // The lock's file opened for the lock (made when missing), -1 (logged, or *err) when it
    // cannot be used.
    gint (*open_lock)(struct nbd_owner *o, const struct claim &c, struct stat *st,
                      GError **err);
    // What a failed open_lock ends the claim with.
    nbd_claim_end open_failed;
    // The files its paths name now, for the ask. lock_st: the lock's file where it is open
    // already.
    guint (*identify)(struct nbd_owner *o, const struct stat *lock_st,
                      struct kelvor_claim_id *ids);
    // Opened before the ask: the lock's file is only ever made, never changed, by its open.
    gboolean open_before_ask;
    // And closed while the ask waits, opened again once given: a worker that waits for
    // another to end holds nothing of what that one writes.
    gboolean close_while_asking;
    // One attempt at the lock on *fd, which it may replace; given: *fd is the supervisor's,
    // which holds it already. NULL: a flock.
    lock_try (*take_lock)(const struct claim &c, gint *fd, gboolean given);
    // Another process holds the lock although the supervisor gave the thing (logged as due).
    busy_verdict (*busy)(struct nbd_owner *o, const struct claim &c, gint fd,
                         const struct stat &st, gint64 since, gint *noted);
};

// The lines of one claim's wait, across its asks: who it was last told has the thing, and
// when it says so again.
struct wait_note {
    gint64 since;
    gint64 next;
    pid_t told;
    gboolean told_dying;
};

// The port stops listening (its connections are refused), TRUE where it did.
gboolean pause_port(struct nbd_owner *o)
{
    if (o->port_paused || o->listen_fd < 0) {
        return o->port_paused;
    }
    if (!kelvor_listen_pause(o->listen_fd)) {
        msg_warn("cannot stop the port of this worker from listening while it waits: %s",
                 strerror(errno));
        return FALSE;
    }
    o->port_paused = TRUE;
    return TRUE;
}

void resume_port(struct nbd_owner *o)
{
    if (!o->port_paused) {
        return;
    }
    o->port_paused = FALSE;
    if (o->listen_fd >= 0 && !kelvor_listen_resume(o->listen_fd)) {
        msg_err("cannot make the port of this worker listen again: %s", strerror(errno));
    }
}

// Waits for the supervisor's answer to an ask of c, saying who has the thing meanwhile; the
// supervisor's lock for it, -1 for none (also without a supervisor, or when the worker is to
// stand down, then with stopping(o) TRUE). *waited tells whether it waited.
gint ask(struct nbd_owner *o, const struct claim &c, const struct kelvor_claim_id *ids,
         guint nids, gboolean *waited, struct wait_note *note)
{
    if (o->channel < 0 || o->supervisor_gone) {
        return -1;
    }
    struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_ASK, c.kind);
    msg.nids = nids;
    memcpy(msg.ids, ids, nids * sizeof(ids[0]));
    if (!kelvor_handover_send(o->channel, &msg, -1)) {
        supervisor_gone(o);
        return -1;
    }
    o->asking = TRUE;
    o->asking_kind = c.kind;
    o->given_fd = -1;
    o->wait_news = FALSE;
    const gchar *tail = c.kind == KELVOR_CLAIM_CONTROL
                            ? ", then for the store"
                            : "; new connections are served once this worker holds it";
    while (o->asking && !stopping(o)) {
        const gint64 now = g_get_monotonic_time();
        // Said when the holder it is told of changes, then every 30 s: an ask made again (a
        // lock that was busy) is told the same holder again.
        if (o->wait_news) {
            o->wait_news = FALSE;
            *waited = TRUE;
            if (o->wait_pid != note->told || o->wait_dying != note->told_dying) {
                note->told = o->wait_pid;
                note->told_dying = o->wait_dying;
                note->next = now + NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
                if (o->wait_dying) {
                    msg_info("%s is held by worker %P of this daemon (section %s, which a "
                             "reload replaces, until it %s): this worker waits for it%s",
                             c.what, o->wait_pid, o->wait_section,
                             c.kind == KELVOR_CLAIM_CONTROL ? "gives it up" : "ends", tail);
                }
                else {
                    const gboolean paused = pause_port(o);
                    msg_warn("%s is also claimed by section %s, whose worker %P of this daemon "
                             "holds it: this worker waits for as long as that worker runs%s "
                             "(give every section a store and a control socket of its own)",
                             c.what, o->wait_section, o->wait_pid,
                             paused ? "; its port refuses connections until then" : tail);
                }
                if (o->wait_dying) {
                    resume_port(o);
                }
            }
        }
        if (note->told > 0 && now >= note->next) {
            msg_info("still waiting for %s, held by worker %P of this daemon (section %s), "
                     "after %L s",
                     c.what, note->told, o->wait_section, (now - note->since) / G_USEC_PER_SEC);
            note->next = now + NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
        }
        // The answer, a signal or the channel's end wakes the loop; by itself it wakes only
        // when a line is due, so that hundreds of workers waiting through a reload cost
        // nothing meanwhile.
        const gint64 due = note->told > 0 ? note->next
                                          : now + NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
        loop_for(o, MAX((due - now) / 1000, 1));
    }
    o->asking = FALSE;
    const gint fd = o->given_fd;
    o->given_fd = -1;
    if (stopping(o)) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}

// The lock this worker took goes to the supervisor, which keeps it for the next worker.
void hand_over(struct nbd_owner *o, gint kind, gint fd)
{
    if (o->channel < 0 || o->supervisor_gone) {
        return;
    }
    const struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_HOLD, kind);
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

// The holders of the lock on st's file (open at fd, without the lock), named as the kernel
// tells; *ours where one of them is a worker or the supervisor of this daemon.
void name_holders(const struct nbd_owner *o, gint fd, const struct stat &st, gchar *buf,
                  gsize size, gboolean *ours)
{
    naming n{o->ctx, FALSE};
    kelvor_describe_flock_holders(st.st_dev, st.st_ino, fd, buf, size, name_holder, &n);
    *ours = n.ours;
}

// One attempt at the exclusive lock on fd, never waiting; none (errno set) where the file
// system has no locks.
lock_try try_lock(gint fd)
{
    while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno != EINTR) {
            return errno == EWOULDBLOCK ? lock_try::busy : lock_try::none;
        }
    }
    return lock_try::taken;
}

// Whether fd is of st's file; a block device by the device it names, whatever its node.
gboolean same_file(gint fd, const struct stat &st)
{
    struct stat held;
    return fd >= 0 && fstat(fd, &held) == 0 && kelvor_same_file(&held, &st);
}

// Whether path still names st's file, looked up as c's lock is.
gboolean lock_path_names(const struct claim &c, const struct stat &st)
{
    struct stat now;
    return file_at(c.lock, c.follow, &now) && kelvor_same_file(&now, &st);
}

// Takes the lock of c: asks the supervisor, waits while another worker of the daemon has the
// thing, opens the lock's file and locks it, goes on with the supervisor's lock where it is
// that file's, and hands the lock over. *lock_fd the lock (-1 where the file system has none,
// or where the lock's holders cannot write what it guards).
nbd_claim_end take(struct nbd_owner *o, const struct claim &c, gint *lock_fd, GError **err)
{
    *lock_fd = -1;
    gboolean waited = FALSE;
    gint noted = 0;
    const gint64 since = g_get_monotonic_time();
    struct wait_note note = {since, 0, 0, FALSE};
    for (gint replaced = 0;;) {
        struct stat st {};
        gint fd = -1;
        if (c.open_before_ask && (fd = c.open_lock(o, c, &st, err)) == -1) {
            return c.open_failed;
        }
        struct kelvor_claim_id ids[KELVOR_HANDOVER_IDS];
        const guint nids = c.identify(o, fd >= 0 ? &st : nullptr, ids);
        const struct stat asked_for = st;
        if (c.close_while_asking) {
            kelvor_close_fd(&fd);
        }
        gint given = ask(o, c, ids, nids, &waited, &note);
        if (stopping(o)) {
            kelvor_close_fd(&fd);
            return nbd_claim_end::stand_down;
        }
        if (fd == -1 && (fd = c.open_lock(o, c, &st, err)) == -1) {
            kelvor_close_fd(&given);
            return c.open_failed;
        }
        // Another file came at the path while the ask waited: the supervisor is asked again
        // for the one there now.
        if (c.close_while_asking && !same_file(fd, asked_for)) {
            close(fd);
            kelvor_close_fd(&given);
            if (++replaced < NBD_UNLINK_ATTEMPTS) {
                continue;
            }
            msg_err("cannot lock %s: another file comes there each time", c.lock);
            return nbd_claim_end::failed;
        }
        if (c.kind == KELVOR_CLAIM_STORE) {
            o->supervisor_gave_lock = given >= 0;
            o->store_map_replaced = given >= 0 && !same_file(given, st);
        }
        const gboolean from_supervisor = given >= 0 && same_file(given, st);
        if (from_supervisor) {
            close(fd);
            fd = given;
            given = -1;
        }
        kelvor_close_fd(&given);
        const lock_try got = c.take_lock != nullptr ? c.take_lock(c, &fd, from_supervisor)
                                                    : try_lock(fd);
        switch (got) {
        case lock_try::busy: {
            const busy_verdict v = c.busy(o, c, fd, st, since, &noted);
            close(fd);
            if (v == busy_verdict::refuse) {
                return nbd_claim_end::refused;
            }
            if (v == busy_verdict::go_on) {
                return nbd_claim_end::held;
            }
            waited = TRUE;
            if (!pause_for(o, NBD_STORE_RETRY_MS)) {
                return nbd_claim_end::stand_down;
            }
            continue;
        }
        case lock_try::none:
            // A file system without locks (NFS without a lock service, some FUSE ones).
            close(fd);
            if (c.kind == KELVOR_CLAIM_CONTROL) {
                msg_err("cannot lock the control socket's lock %s: %s (the control socket's "
                        "folder must be on a file system with locks)",
                        c.lock, strerror(errno));
                return nbd_claim_end::refused;
            }
            msg_warn("cannot lock %s, the store is served without %s lock: %s", c.lock,
                     c.kind == KELVOR_CLAIM_DATA ? "its data" : "its", strerror(errno));
            return nbd_claim_end::held;
        case lock_try::taken:
            break;
        }
        // Removed or replaced between the open and the lock: a lock on a file nobody else
        // opens any more. The file there now is locked instead.
        if (!lock_path_names(c, st)) {
            close(fd);
            if (++replaced < NBD_UNLINK_ATTEMPTS) {
                continue;
            }
            msg_err("cannot lock %s: another file comes there each time", c.lock);
            return c.kind == KELVOR_CLAIM_CONTROL ? nbd_claim_end::refused : nbd_claim_end::failed;
        }
        hand_over(o, c.kind, fd);
        if (waited) {
            const gint64 ms = (g_get_monotonic_time() - since) / 1000;
            if (c.kind == KELVOR_CLAIM_CONTROL) {
                msg_info("this worker holds %s after %L ms of waiting", c.what, ms);
            }
            else {
                msg_info("%s is this worker's after %L ms of waiting", c.what, ms);
            }
        }
        *lock_fd = fd;
        return nbd_claim_end::held;
    }
}

gint open_control_lock(struct nbd_owner *o, const struct claim &c, struct stat *st, GError **err)
{
    return nbd_control_lock_open(c.lock, st);
}

guint identify_control(struct nbd_owner *o, const struct stat *lock_st,
                       struct kelvor_claim_id *ids)
{
    ids[0] = kelvor_claim_id_of(KELVOR_ROLE_LOCK, *lock_st);
    return 1;
}

busy_verdict control_busy(struct nbd_owner *o, const struct claim &c, gint fd,
                          const struct stat &st, gint64 since, gint *noted)
{
    gchar who[512];
    gboolean ours = FALSE;
    name_holders(o, fd, st, who, sizeof(who), &ours);
    if (ours) {
        msg_err("%s is held by %s, which this worker was not told of: this worker does not "
                "start while it holds the control socket's lock %s",
                c.what, who, c.lock);
    }
    else {
        msg_err("%s is in use by %s, not by a worker of this daemon: this worker does not start "
                "while the control socket's lock %s is held so",
                c.what, who, c.lock);
    }
    return busy_verdict::refuse;
}

gint open_store_lock(struct nbd_owner *o, const struct claim &c, struct stat *st, GError **err)
{
    gint fd = nbd_store_lock_open(o->ctx->index_path, err);
    if (fd >= 0 && fstat(fd, st) == -1) {
        const gint e = errno;
        g_set_error(err, nbd_error_quark(), e, "cannot examine %s: %s", c.lock, strerror(e));
        kelvor_close_fd(&fd);
    }
    return fd;
}

// The store's index as its paths name it now, before anything of it is made: the folder
// through links as the configuration gives it, the bitmap where it is.
guint identify_store(struct nbd_owner *o, const struct stat *lock_st, struct kelvor_claim_id *ids)
{
    struct kelvor_nbd_ctx *ctx = o->ctx;
    guint n = 0;
    struct stat st;
    if (stat(ctx->index_path, &st) == 0) {
        ids[n++] = kelvor_claim_id_of(KELVOR_ROLE_INDEX_DIR, st);
    }
    gchar path[NBD_PATH_MAX];
    nbd_store_map_path(ctx->index_path, path, sizeof(path));
    if (lstat(path, &st) == 0) {
        ids[n++] = kelvor_claim_id_of(KELVOR_ROLE_LOCK, st);
    }
    return n;
}

// A wait for a lock that another process holds: its first line at once, then one every 30 s.
gboolean note_due(gint64 since, gint *noted, gint64 *now)
{
    const gint64 every = NBD_OWNER_NOTE_SECS * G_USEC_PER_SEC;
    *now = g_get_monotonic_time();
    if (*noted > 0 && *now - since < *noted * every) {
        return FALSE;
    }
    *noted = static_cast<gint>((*now - since) / every) + 1;
    return TRUE;
}

// A lock another process holds: named as the kernel tells, at once and then every 30 s.
busy_verdict locked_busy(struct nbd_owner *o, const struct claim &c, gint fd,
                         const struct stat &st, gint64 since, gint *noted)
{
    const gboolean first = *noted == 0;
    gint64 now;
    if (!note_due(since, noted, &now)) {
        return busy_verdict::wait;
    }
    gchar who[512];
    gboolean ours = FALSE;
    name_holders(o, fd, st, who, sizeof(who), &ours);
    if (first) {
        msg_info("%s is locked by %s%s: this worker waits until it is given up; new connections "
                 "are served once this worker holds it",
                 c.what, who, ours ? "" : ", not by a worker of this daemon");
    }
    else {
        msg_info("still waiting for %s, locked by %s, after %L s", c.what, who,
                 (now - since) / G_USEC_PER_SEC);
    }
    return busy_verdict::wait;
}

gint open_data_lock(struct nbd_owner *o, const struct claim &c, struct stat *st, GError **err)
{
    return nbd_store_data_lock_open(o->ctx->storage_path, o->ctx->index_path, st, err);
}

guint identify_data(struct nbd_owner *o, const struct stat *lock_st, struct kelvor_claim_id *ids)
{
    if (lock_st == nullptr) {
        return 0;
    }
    ids[0] = kelvor_claim_id_of(KELVOR_ROLE_DATA, *lock_st);
    return 1;
}

lock_try take_data_lock(const struct claim &c, gint *fd, gboolean given)
{
    struct stat st;
    // The supervisor's descriptor of a device is the exclusive open itself.
    if (given && fstat(*fd, &st) == 0 && S_ISBLK(st.st_mode)) {
        return lock_try::taken;
    }
    switch (nbd_store_data_lock_take(fd, c.lock)) {
    case NBD_STORE_LOCK_TAKEN:
        return lock_try::taken;
    case NBD_STORE_LOCK_BUSY:
        return lock_try::busy;
    default:
        return lock_try::none;
    }
}

// The data's lock is busy: for a data file another process's flock, which only a holder that
// may write it makes a second writer; for a device its exclusive open by another program or
// a mounted file system. Waited for, said at once and then every 30 s.
busy_verdict data_busy(struct nbd_owner *o, const struct claim &c, gint fd,
                       const struct stat &st, gint64 since, gint *noted)
{
    const gboolean first = *noted == 0;
    gint64 now;
    gchar who[512];
    if (S_ISBLK(st.st_mode)) {
        if (!note_due(since, noted, &now)) {
            return busy_verdict::wait;
        }
        const std::string users = kelvor_device_users(st.st_rdev);
        g_snprintf(who, sizeof(who), "is held exclusively by another program (%s)",
                   !users.empty() ? users.c_str()
                                  : "a mounted file system, a device mapper or RAID set, another "
                                    "server or mirror");
        if (first) {
            msg_warn("%s %s: this worker waits until it is given up; new connections are served "
                     "once this worker holds it",
                     c.what, who);
        }
        else {
            msg_info("still waiting for %s, which %s, after %L s", c.what, who,
                     (now - since) / G_USEC_PER_SEC);
        }
        return busy_verdict::wait;
    }
    gboolean ours = FALSE;
    // Anyone who may read a file may flock it: a lock held only through descriptors open for
    // reading keeps no second writer out, and must not keep the disk from being served.
    if (kelvor_flock_held_for_writing(st.st_dev, st.st_ino) == 0) {
        name_holders(o, fd, st, who, sizeof(who), &ours);
        if (!ours) {
            msg_warn("%s is locked by %s, which has it open only for reading: no second writer, "
                     "so this worker serves the store without the data lock",
                     c.what, who);
            return busy_verdict::go_on;
        }
    }
    return locked_busy(o, c, fd, st, since, noted);
}

// The path of the store's data: the device the storage path names, else its data file.
void data_path_of(const struct kelvor_nbd_ctx *ctx, gchar *buf, gsize size)
{
    struct stat st;
    if (stat(ctx->storage_path, &st) == 0 && S_ISBLK(st.st_mode)) {
        kelvor_strlcpy(buf, ctx->storage_path, size);
    }
    else {
        nbd_store_data_path(ctx->storage_path, buf, size);
    }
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
        nbd_store_data_path(ctx->storage_path, data, sizeof(data));
        o->store_data_new = lstat(data, &st) != 0;
    }
    else {
        o->store_data_new = !(stat(ctx->storage_path, &st) == 0 && S_ISBLK(st.st_mode));
    }
    if (stat(ctx->index_path, &o->index_dir) != 0) {
        o->index_dir = {};
    }
}

// The supervisor learns the store's files before this worker waits for anything: a lock it
// keeps under another spelling of them is not given up meanwhile.
void name_store(struct nbd_owner *o)
{
    if (o->channel < 0 || o->supervisor_gone) {
        return;
    }
    struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_NAME,
                                                          KELVOR_CLAIM_STORE);
    msg.nids = identify_store(o, nullptr, msg.ids);
    gboolean sent = kelvor_handover_send(o->channel, &msg, -1);
    gchar data[NBD_PATH_MAX];
    data_path_of(o->ctx, data, sizeof(data));
    struct stat st;
    msg = kelvor_handover_make(KELVOR_HANDOVER_NAME, KELVOR_CLAIM_DATA);
    msg.nids = stat(data, &st) == 0 ? identify_data(o, &st, msg.ids) : 0;
    sent = sent && kelvor_handover_send(o->channel, &msg, -1);
    if (!sent) {
        supervisor_gone(o);
    }
}

nbd_claim_end claim_control(struct nbd_owner *o)
{
    struct kelvor_nbd_ctx *ctx = o->ctx;
    if (ctx->control_lock_fd <= 0) {
        struct claim c {};
        c.kind = KELVOR_CLAIM_CONTROL;
        g_snprintf(c.what, sizeof(c.what), "control socket %s", ctx->control_path);
        if (!nbd_control_lock_path_name(ctx->control_path, c.lock, sizeof(c.lock))) {
            return nbd_claim_end::refused;
        }
        c.open_lock = open_control_lock;
        c.open_failed = nbd_claim_end::refused;
        c.identify = identify_control;
        c.open_before_ask = TRUE;
        c.busy = control_busy;
        gint fd = -1;
        const nbd_claim_end end = take(o, c, &fd, nullptr);
        if (end != nbd_claim_end::held) {
            return end;
        }
        struct stat st;
        if (fstat(fd, &st) == -1) {
            close(fd);
            return nbd_claim_end::refused;
        }
        ctx->control_lock_fd = fd;
        ctx->control_lock_dev = st.st_dev;
        ctx->control_lock_ino = st.st_ino;
        nbd_control_lock_note_holder(ctx);
    }
    return nbd_control_path_prepare(ctx) ? nbd_claim_end::held : nbd_claim_end::refused;
}

nbd_claim_end claim_store(struct nbd_owner *o, gint *lock_fd, GError **err)
{
    struct kelvor_nbd_ctx *ctx = o->ctx;
    struct claim c {};
    c.kind = KELVOR_CLAIM_STORE;
    g_snprintf(c.what, sizeof(c.what), "the store %s", ctx->index_path);
    nbd_store_map_path(ctx->index_path, c.lock, sizeof(c.lock));
    c.open_lock = open_store_lock;
    c.open_failed = nbd_claim_end::failed;
    c.identify = identify_store;
    c.busy = locked_busy;
    const nbd_claim_end end = take(o, c, lock_fd, err);
    if (end == nbd_claim_end::held) {
        struct stat st {};
        if (*lock_fd >= 0) {
            fstat(*lock_fd, &st);
        }
        else if (lstat(c.lock, &st) != 0) {
            st = {};
        }
        note_store_state(o, st);
    }
    return end;
}

nbd_claim_end claim_data(struct nbd_owner *o, gint *lock_fd, GError **err)
{
    struct claim c {};
    c.kind = KELVOR_CLAIM_DATA;
    data_path_of(o->ctx, c.lock, sizeof(c.lock));
    g_snprintf(c.what, sizeof(c.what), "the store's %s %s",
               strcmp(c.lock, o->ctx->storage_path) == 0 ? "device" : "data", c.lock);
    c.follow = TRUE;
    c.open_lock = open_data_lock;
    c.open_failed = nbd_claim_end::failed;
    c.identify = identify_data;
    c.open_before_ask = TRUE;
    c.close_while_asking = TRUE;
    c.take_lock = take_data_lock;
    c.busy = data_busy;
    return take(o, c, lock_fd, err);
}

gboolean still_the_same(const held_file &f)
{
    struct stat st;
    if (!file_at(f.path.c_str(), f.follow, &st)) {
        return FALSE;
    }
    if (f.device) {
        return S_ISBLK(st.st_mode) && st.st_rdev == f.rdev;
    }
    return st.st_dev == f.dev && st.st_ino == f.ino;
}

void check_files(struct nbd_owner *o)
{
    if (o->ctx->global_storage == nullptr) {
        return;
    }
    for (held_file &f : o->files) {
        const gboolean same = still_the_same(f);
        if (!same && !f.alerted) {
            msg_err("ALERT: %s %s is no longer the %s this worker has open (removed, renamed or "
                    "replaced): this worker goes on with the one it has open until it ends, and "
                    "a worker started after it does not find it at that path",
                    f.what, f.path.c_str(), f.device ? "device" : f.dir ? "directory" : "file");
            f.alerted = TRUE;
        }
        else if (same && f.alerted) {
            msg_info("%s %s is again the one this worker has open", f.what, f.path.c_str());
            f.alerted = FALSE;
        }
    }
}

void on_check(gint fd, short what, gpointer arg)
{
    check_files(static_cast<struct nbd_owner *>(arg));
}

void hold_file(struct nbd_owner *o, const gchar *what, const gchar *path, const struct stat &st,
               gboolean follow)
{
    held_file f{};
    f.what = what;
    f.path = path;
    f.follow = follow;
    f.device = S_ISBLK(st.st_mode);
    f.dir = S_ISDIR(st.st_mode);
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    f.rdev = st.st_rdev;
    o->files.push_back(std::move(f));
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
    if (worker == nullptr) {
        nbd_worker_claims(ctx, &o->own_claims);
        o->claims = &o->own_claims;
        return;
    }
    o->supervisor = worker->supervisor;
    o->claims = &worker->claims;
    o->listen_fd = worker->cf != nullptr ? worker->cf->listen_sock : -1;
    // A worker before this one may have ended while its port was stopped for a wait.
    if (o->listen_fd >= 0 && !kelvor_listen_resume(o->listen_fd)) {
        msg_err("cannot make the port of this worker listen: %s", strerror(errno));
    }
    o->channel = worker->channel;
    worker->channel = -1;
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
        check_files(ctx->owner);
    }
}

void nbd_owner_free(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_owner *o = ctx->owner;
    if (o == nullptr) {
        return;
    }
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
    kelvor_claims_clear(&o->own_claims);
    delete o;
    ctx->owner = nullptr;
}

nbd_claim_end nbd_owner_claim_control(struct kelvor_nbd_ctx *ctx)
{
    g_return_val_if_fail(ctx->owner != nullptr, nbd_claim_end::refused);
    if (ctx->control_path == nullptr) {
        return nbd_claim_end::held;
    }
    return claim_control(ctx->owner);
}

nbd_claim_end nbd_owner_claim(struct kelvor_nbd_ctx *ctx, gint *store_lock_fd,
                              gint *data_lock_fd, GError **err)
{
    g_return_val_if_fail(ctx->owner != nullptr, nbd_claim_end::refused);
    struct nbd_owner *o = ctx->owner;
    *store_lock_fd = -1;
    *data_lock_fd = -1;
    // Signals that came before the wait are taken first, so that a worker a reload has
    // replaced already never takes the store.
    event_base_loop(ctx->ev_base, EVLOOP_NONBLOCK);
    nbd_claim_end end = stopping(o) ? nbd_claim_end::stand_down : nbd_claim_end::held;
    name_store(o);
    if (end == nbd_claim_end::held && ctx->control_path != nullptr) {
        end = claim_control(o);
    }
    if (end == nbd_claim_end::held) {
        end = claim_store(o, store_lock_fd, err);
    }
    // The index first, then the data: a worker that waits for the data holds the index of its
    // own section, never the reverse, so two workers never wait for each other.
    if (end == nbd_claim_end::held) {
        end = claim_data(o, data_lock_fd, err);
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
        kelvor_close_fd(data_lock_fd);
    }
    resume_port(o);
    return end;
}

void nbd_owner_store_opened(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_owner *o = ctx->owner;
    struct nbd_storage *storage = ctx->global_storage;
    if (o == nullptr || storage == nullptr) {
        return;
    }
    gchar map[NBD_PATH_MAX];
    gchar data[NBD_PATH_MAX];
    nbd_store_map_path(storage->index_path, map, sizeof(map));
    if (storage->is_bdev) {
        kelvor_strlcpy(data, storage->path, sizeof(data));
    }
    else {
        nbd_store_data_path(storage->path, data, sizeof(data));
    }
    if (o->supervisor_gave_lock) {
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
                  TRUE);
    }
    if (o->index_dir.st_ino != 0) {
        hold_file(o, "the store's index directory", storage->index_path, o->index_dir, TRUE);
    }
    if (o->storage_is_dir && (o->storage_dir.st_dev != o->index_dir.st_dev ||
                              o->storage_dir.st_ino != o->index_dir.st_ino)) {
        hold_file(o, "the store's directory", storage->path, o->storage_dir, TRUE);
    }
    if (ctx->ev_base != nullptr && !o->check_set) {
        event_set(&o->check_ev, -1, EV_PERSIST, on_check, o);
        event_base_set(ctx->ev_base, &o->check_ev);
        struct timeval tv = {NBD_OWNER_CHECK_US / G_USEC_PER_SEC, NBD_OWNER_CHECK_US % G_USEC_PER_SEC};
        evtimer_add(&o->check_ev, &tv);
        o->check_set = TRUE;
    }
}

void nbd_owner_give_up(struct kelvor_nbd_ctx *ctx, gint kind)
{
    struct nbd_owner *o = ctx->owner;
    if (o == nullptr || o->channel < 0 || o->supervisor_gone) {
        return;
    }
    const struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_RELEASE, kind);
    if (!kelvor_handover_send(o->channel, &msg, -1) && errno != EPIPE && errno != ECONNRESET) {
        msg_err("cannot give the control socket back to the supervisor: %s (the next worker "
                "has it once this one has ended)",
                strerror(errno));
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
    if (pid == getpid() || kelvor_parent_pid(pid) == ctx->supervisor_pid) {
        kelvor_snprintf(buf, size, "worker %P of this daemon", pid);
        return TRUE;
    }
    return FALSE;
}
