// Snapshot listeners: every exported snapshot is served over NBD on a TCP port of its own, on
// all local IPv4 addresses, by the worker that serves the main disk. A listener is the
// listening socket of one snapshot with the connections it accepted; those are NBD sessions
// of the worker whose reads and writes go to the snapshot.
//
// References: the listener holds one on its snapshot and every accepted connection one more;
// the storage engine adds its own for requests and copies in flight. The reference that
// brings the count below 1 closes the snapshot (and removes it when stop_snap marked it), so
// stopping a snapshot never frees it under a read, a write or a copy.
//
// Ports: a port given with the snapshot is used as given. Otherwise the listener takes the
// highest port among the worker's listeners plus 1, or the worker's NBD port plus 1 for the
// first one. The catalogue keeps the port as it was given (0 for a chosen one), so a chosen
// port is chosen again by the same rule at the next start, in catalogue order. A listener
// keeps its port whether or not it listens, so one port that is taken never moves the
// chosen ports of the others (a client of one snapshot is never served another's data). A
// snapshot reopened corrupted is not served, but its listener keeps its port the same way
// (without a socket, accepting nothing) and holds its reference, so stop_snap removes it at
// once as any other.
//
// A reload: the worker being replaced closes its snapshot ports at once (its connections go
// on until it ends), and the new worker reopens the catalogue once it holds the store, that is
// once the old worker has closed it: snapshots stopped, corrupted or filled meanwhile are
// reopened as that worker left them. A port still held by another program is tried again
// every second until it listens or the snapshot is stopped; the snapshot stays good and open
// meanwhile.
//
// Everything here runs on the worker's event-loop thread.
#ifndef KELVOR_NBD_SNAPSERVER_H
#define KELVOR_NBD_SNAPSERVER_H

#include <glib.h>
#include <event.h>
#include <sys/queue.h>

#include "util_net.h"

struct kelvor_nbd_ctx;
struct nbd_snapshot;

// No port is chosen above a listener on this port (or a higher one).
constexpr guint NBD_SNAPSHOT_PORT_MAX = 65534;
// A catalogue record of a served snapshot carries the port as a 4-byte little-endian number.
constexpr guint32 NBD_SNAPSHOT_RECORD_LEN = 4;

struct nbd_snapshot_server {
    struct nbd_snapshot *snap;
    gint fd;                    // -1 while not listening (never for a corrupted snapshot)
    guint16 port;               // 0 when no port was left for it
    GList *sessions;            // of kelvor_nbd_session: accepted and still open, newest first
    TAILQ_ENTRY(nbd_snapshot_server) next;
    struct event ev;            // accept event of fd
    struct kelvor_nbd_ctx *ctx;
    gboolean ev_set;
    struct kelvor_accept_pause pause;   // out of descriptors
    struct event retry_ev;      // the next try of a port another process holds
    gboolean retry_set;
};

TAILQ_HEAD(nbd_snap_server_list, nbd_snapshot_server);

// Opens a listener for snap on port (0: choose one). TRUE when it listens; FALSE after its
// clean-up, which drops the reference it took (so a snapshot nobody else references is
// closed again, and removed when need_remove is set).
gboolean nbd_create_snapshot_listener(struct nbd_snapshot *snap, struct kelvor_nbd_ctx *ctx,
                                      guint16 port);
// Ends a listener: its port closes at once (and is not tried again); a connection with
// nothing in flight ends now, any other once its last request completed. NULL is ignored.
void nbd_destroy_snapshot_listener(struct kelvor_nbd_ctx *ctx, struct nbd_snapshot_server *serv);
// The worker takes no more snapshot connections (a reload's new worker takes the ports
// over): every listening socket closes now and none is tried again; the listeners, their
// references and their connections stay until the worker ends.
void nbd_close_snapshot_ports(struct kelvor_nbd_ctx *ctx);
// Every listener, at the worker's shutdown.
void nbd_destroy_snapshot_listeners(struct kelvor_nbd_ctx *ctx);
// The listener's accept callback; arg is the listener.
void nbd_accept_snapshot_socket(gint fd, short what, gpointer arg);
// At start-up: opens every catalogued snapshot and listens for it. A snapshot that opens
// corrupted (flagged, marked, or found damaged) keeps its port without listening on it; one
// that cannot be opened is marked corrupted; one whose port cannot be listened on stays good,
// keeps the port and tries it again every second. The records after any of these are still
// reopened, on the ports they had.
void nbd_open_snapshots(struct kelvor_nbd_ctx *ctx);
struct nbd_snapshot_server *nbd_find_snapshot_listener(struct kelvor_nbd_ctx *ctx,
                                                       const struct nbd_snapshot *snap);

#endif
