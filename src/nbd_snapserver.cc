// Snapshot listeners: their ports, the connections they accept, their end, and the reopening
// of catalogued snapshots when the worker starts.
#include "nbd_snapserver.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "events.h"
#include "logger.h"
#include "nbd_internal.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "util.h"
#include "util_net.h"

namespace {

// A listener whose port another process holds tries again this often.
constexpr gint NBD_SNAPSHOT_LISTEN_RETRY_SECS = 1;

// The port a listener without a given one takes; 0 when none is left. Every port held counts,
// listened on or not: a snapshot keeps its port while it waits for it or is not served
// (corrupted), so the ports chosen after it are the same either way. A record without a port
// counts for nothing.
guint16 choose_port(struct kelvor_nbd_ctx *ctx)
{
    guint highest = 0;
    struct nbd_snapshot_server *s;
    TAILQ_FOREACH(s, &ctx->snap_servers, next) {
        highest = MAX(highest, (guint)s->port);
    }
    if (highest == 0) {
        // The socket layer would take port 0 (65535 + 1) as "any port".
        return ctx->nbd_port < G_MAXUINT16 ? (guint16)(ctx->nbd_port + 1) : 0;
    }
    return highest < NBD_SNAPSHOT_PORT_MAX ? (guint16)(highest + 1) : 0;
}

// A listener of snap on port, not listening yet; it holds its reference on snap.
struct nbd_snapshot_server *listener_new(struct nbd_snapshot *snap, struct kelvor_nbd_ctx *ctx,
                                         guint16 port)
{
    auto *serv = g_slice_new0(struct nbd_snapshot_server);
    TAILQ_INSERT_HEAD(&ctx->snap_servers, serv, next);
    serv->fd = -1;
    serv->snap = snap;
    // Added to, not set: chains of the storage engine may hold references already.
    nbd_snapshot_ref(snap);
    serv->ctx = ctx;
    serv->port = port;
    return serv;
}

// A listening socket on every local address (clients of a snapshot need not be those of the
// main port's bind address); -1 after the failure was logged.
gint listen_on(guint16 port)
{
    gint fd = make_tcp_socket(nullptr, port, TRUE, TRUE);
    if (fd == -1) {
        return -1;
    }
    if (listen(fd, SOMAXCONN) == -1) {
        msg_err("cannot listen on snapshot on port %d: %s", (gint)port, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// serv accepts on fd from now on.
void listener_arm(struct nbd_snapshot_server *serv, gint fd)
{
    struct kelvor_nbd_ctx *ctx = serv->ctx;
    serv->fd = fd;
    msg_info("started listener for snapshot %s on port: %ud, fd: %d", serv->snap->name,
             (guint)serv->port, fd);
    event_set(&serv->ev, fd, EV_READ | EV_PERSIST, nbd_accept_snapshot_socket, serv);
    event_base_set(ctx->ev_base, &serv->ev);
    event_add(&serv->ev, nullptr);
    serv->ev_set = TRUE;
    kelvor_accept_pause_init(&serv->pause, ctx->ev_base, &serv->ev);
}

// The port closes and is not tried again; the listener's sessions are not touched.
void listener_close(struct nbd_snapshot_server *serv)
{
    if (serv->retry_set) {
        evtimer_del(&serv->retry_ev);
        serv->retry_set = FALSE;
    }
    if (serv->fd != -1) {
        debug_print("CLOSING SNAPSHOT FD: %d", serv->fd);
        kelvor_accept_pause_cancel(&serv->pause);
        if (serv->ev_set) {
            event_del(&serv->ev);
            serv->ev_set = FALSE;
        }
        close(serv->fd);
        serv->fd = -1;
    }
}

void retry_listen(gint fd, short what, gpointer arg);

void schedule_retry(struct nbd_snapshot_server *serv)
{
    evtimer_set(&serv->retry_ev, retry_listen, serv);
    event_base_set(serv->ctx->ev_base, &serv->retry_ev);
    struct timeval tv = {NBD_SNAPSHOT_LISTEN_RETRY_SECS, 0};
    evtimer_add(&serv->retry_ev, &tv);
    serv->retry_set = TRUE;
}

// Quiet: the first failure was logged, and the port may stay taken for long.
void retry_listen(gint fd, short what, gpointer arg)
{
    auto *serv = static_cast<struct nbd_snapshot_server *>(arg);
    serv->retry_set = FALSE;
    gint lfd = make_tcp_listener_quiet(nullptr, serv->port);
    if (lfd == -1) {
        schedule_retry(serv);
        return;
    }
    listener_arm(serv, lfd);
}

// At start-up: a listener for a catalogued snapshot. A port that cannot be listened on says
// nothing about the snapshot's data (another program may hold it for a moment): the
// snapshot keeps the port and it is tried again every second. A
// corrupted snapshot is not served: its listener only keeps its port, so that the chosen
// ports after it stay where its clients knew them. Either way the listener holds the
// snapshot's reference: open and unreferenced, the snapshot would be closed by the first
// write chain that takes and drops a reference on it, and a good one would miss every copy
// from then on.
void reopen_listener(struct nbd_snapshot *snap, struct kelvor_nbd_ctx *ctx, guint16 port)
{
    if (port == 0) {
        port = choose_port(ctx);
        if (port == 0) {
            msg_err("no port left for a listener of snapshot %s, it is not served", snap->name);
            listener_new(snap, ctx, 0);
            return;
        }
    }
    if (snap->corrupted) {
        msg_info("snapshot %s is corrupted, not served; its port %ud stays reserved for it",
                 snap->name, (guint)port);
        listener_new(snap, ctx, port);
        return;
    }
    debug_print("starting new snapshot listener on port: %ud", (guint)port);
    struct nbd_snapshot_server *serv = listener_new(snap, ctx, port);
    gint fd = listen_on(port);
    if (fd == -1) {
        msg_warn("snapshot %s cannot be listened for on port %ud yet, trying again every "
                 "second", snap->name, (guint)port);
        schedule_retry(serv);
        return;
    }
    listener_arm(serv, fd);
}

} // namespace

struct nbd_snapshot_server *nbd_find_snapshot_listener(struct kelvor_nbd_ctx *ctx,
                                                       const struct nbd_snapshot *snap)
{
    struct nbd_snapshot_server *s;
    TAILQ_FOREACH(s, &ctx->snap_servers, next) {
        if (s->snap == snap) {
            return s;
        }
    }
    return nullptr;
}

gboolean nbd_create_snapshot_listener(struct nbd_snapshot *snap, struct kelvor_nbd_ctx *ctx,
                                      guint16 port)
{
    if (port == 0) {
        port = choose_port(ctx);
        if (port == 0) {
            msg_err("no port left for a listener of snapshot %s", snap->name);
            return FALSE;
        }
    }
    debug_print("starting new snapshot listener on port: %ud", (guint)port);
    struct nbd_snapshot_server *serv = listener_new(snap, ctx, port);
    gint fd = listen_on(port);
    if (fd == -1) {
        nbd_destroy_snapshot_listener(ctx, serv);
        return FALSE;
    }
    if (ctx->global_storage->snap_limit != ctx->snap_limit) {
        msg_warn("Inconsistent snap_limit values! ctx: %uL storage: %uL", ctx->snap_limit,
                 ctx->global_storage->snap_limit);
    }
    listener_arm(serv, fd);
    return TRUE;
}

void nbd_destroy_snapshot_listener(struct kelvor_nbd_ctx *ctx, struct nbd_snapshot_server *serv)
{
    if (serv == nullptr) {
        return;
    }
    listener_close(serv);
    // The sessions are taken off the list first: their end must not walk it meanwhile.
    GList *sessions = serv->sessions;
    serv->sessions = nullptr;
    for (GList *l = sessions; l != nullptr; l = l->next) {
        auto *session = static_cast<struct kelvor_nbd_session *>(l->data);
        session->snap_srv = nullptr;
        session->wanna_die = TRUE;
        nbd_session_update_events(session);
        // One with requests in flight ends with its last completion: until then their
        // buffers are the kernel's.
        nbd_session_maybe_destroy(session);
    }
    g_list_free(sessions);

    struct nbd_snapshot *snap = serv->snap;
    TAILQ_REMOVE(&ctx->snap_servers, serv, next);
    g_slice_free(struct nbd_snapshot_server, serv);
    nbd_snapshot_unref(ctx->global_storage, snap);
}

void nbd_close_snapshot_ports(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_snapshot_server *serv;
    TAILQ_FOREACH(serv, &ctx->snap_servers, next) {
        listener_close(serv);
    }
}

void nbd_destroy_snapshot_listeners(struct kelvor_nbd_ctx *ctx)
{
    while (struct nbd_snapshot_server *serv = TAILQ_FIRST(&ctx->snap_servers)) {
        nbd_destroy_snapshot_listener(ctx, serv);
    }
}

void nbd_accept_snapshot_socket(gint fd, short what, gpointer arg)
{
    auto *serv = static_cast<struct nbd_snapshot_server *>(arg);
    struct kelvor_nbd_ctx *ctx = serv->ctx;
    struct nbd_snapshot *snap = serv->snap;
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);

    // A failed accept is logged where it fails; the listener goes on.
    gint nfd = accept_from_socket(fd, reinterpret_cast<struct sockaddr *>(&ss), &len);
    kelvor_accept_pause_after(&serv->pause, nfd, errno);
    if (nfd <= 0) {
        return;
    }
    if (snap->corrupted) {
        msg_info("do not allow new connections to corrupted snapshot: %s", snap->name);
        close(nfd);
        return;
    }
    gchar local[NBD_ADDR_TEXT_SIZE] = "";
    gchar remote[NBD_ADDR_TEXT_SIZE] = "";
    guint16 lport = 0, rport = 0;
    nbd_accepted_addrs(fd, &ss, local, &lport, remote, &rport);
    struct kelvor_nbd_session *session =
        nbd_session_new(ctx, nfd, local, lport, remote, rport, snap);
    if (session == nullptr) {
        return;
    }
    if (ss.ss_family == AF_INET) {
        msg_info("accepted connection from %s:%d to %s:%d, session: %p fd: %d", remote,
                 (gint)rport, local, (gint)lport, session, nfd);
    }
    nbd_snapshot_ref(snap);
    session->snap_srv = serv;
    serv->sessions = g_list_prepend(serv->sessions, session);
}

void nbd_snapshot_session_end(struct kelvor_nbd_session *session)
{
    struct nbd_snapshot *snap = session->snap;
    if (snap == nullptr) {
        return;
    }
    if (session->snap_srv != nullptr) {
        session->snap_srv->sessions = g_list_remove(session->snap_srv->sessions, session);
        session->snap_srv = nullptr;
    }
    session->snap = nullptr;
    nbd_snapshot_unref(session->storage, snap);
}

void nbd_open_snapshots(struct kelvor_nbd_ctx *ctx)
{
    struct nbd_storage *storage = ctx->global_storage;
    gint fd = -1;
    gchar *record_name = nullptr;
    guint32 datalen = 0;
    gpointer data = nullptr;
    gboolean flagged = FALSE;

    while (nbd_get_next_snapshot_data(storage, &fd, &record_name, &datalen, &data, &flagged)) {
        // The record's name lives in a buffer that later catalogue calls overwrite.
        gchar name[NBD_SNAPSHOT_NAME_MAX + 1];
        kelvor_strlcpy(name, record_name, sizeof(name));
        guint32 saved = 0;
        if (datalen == NBD_SNAPSHOT_RECORD_LEN) {
            memcpy(&saved, data, sizeof(saved));
            saved = GUINT32_FROM_LE(saved);
        }
        g_free(data);
        data = nullptr;
        if (datalen != NBD_SNAPSHOT_RECORD_LEN) {
            msg_info("snapshot %s: catalogue record of %ud bytes is not a listener's, skipped",
                     name, datalen);
            continue;
        }
        // A second record of an open snapshot would otherwise mark that one corrupted.
        if (nbd_storage_find_snapshot(storage, name) != nullptr) {
            msg_warn("snapshot %s is catalogued more than once, the later record is skipped",
                     name);
            continue;
        }
        struct nbd_snapshot *snap = nullptr;
        if (!nbd_storage_open_snapshot(storage, name, &snap, ctx->dev_flags)) {
            // Not reopened, it misses every copy from now on: its contents cannot be trusted
            // at any later start either.
            msg_err("snapshot %s cannot be reopened, marking it corrupted", name);
            nbd_snapshot_mark_corrupted_by_name(storage, name);
            continue;
        }
        // Flagged, marked, or found damaged by the opening: corrupted, and not served.
        if (flagged) {
            nbd_snapshot_deprecate(storage, snap);
        }
        // The port is in the record's first two bytes; 0 lets the listener choose.
        reopen_listener(snap, ctx, (guint16)(saved & 0xffff));
    }
}
