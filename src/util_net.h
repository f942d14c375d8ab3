// Socket utilities: every socket of kelvor is made, bound, connected and accepted here.
// Descriptors returned are non-blocking (except after a completed synchronous connect)
// and close-on-exec; server sockets come back bound but not listening.
#ifndef KELVOR_UTIL_NET_H
#define KELVOR_UTIL_NET_H

#include <glib.h>
#include <event.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

// A synchronous connect waits this long for the connection to complete.
constexpr gint KELVOR_CONNECT_TIMEOUT_MS = 3000;

gint make_socket_nonblocking(gint fd);
gint make_socket_blocking(gint fd);

// poll() on one descriptor, restarted while interrupted by a signal.
gint poll_sync_socket(gint fd, gint timeout, short events);

gint make_tcp_socket(struct in_addr *addr, u_short port, gboolean is_server, gboolean async);
// A TCP server socket bound to addr:port (NULL: every local address) and listening with the
// largest backlog; -1 with errno set. Nothing is logged: a caller that tries again and again
// (a port another process still holds) decides which failure is worth a line.
gint make_tcp_listener_quiet(struct in_addr *addr, u_short port);
// A dotted IPv4 address, otherwise the first IPv4 address the resolver gives for host.
gboolean kelvor_resolve_ipv4(const gchar *host, struct in_addr *addr);
gint make_udp_socket(struct in_addr *addr, u_short port, gboolean is_server, gboolean async);
// Fills addr with the path (cut to the field's size); -1 for a NULL path.
gint make_unix_socket(const gchar *path, struct sockaddr_un *addr, gboolean is_server, gboolean async);

// The new descriptor, 0 when no connection is pending, -1 on failure.
gint accept_from_socket(gint listen_sock, struct sockaddr *addr, socklen_t *len);

// An accept event that pauses while the process is out of descriptors. accept() then fails
// with EMFILE or ENFILE and the connection stays in the backlog, so the listening socket
// stays readable and retrying at once would spin. Instead the event is removed for a pause
// (50 ms, doubled while the shortage lasts, at most 1 s) and a timer adds it back; the
// failure is logged once per pause by accept_from_socket. Existing connections are served
// meanwhile.
struct kelvor_accept_pause {
    struct event *accept_ev;       // the persistent accept event, owned by the caller
    struct event timer;
    gboolean timer_set;
    gboolean paused;
    gint pause_ms;
};
void kelvor_accept_pause_init(struct kelvor_accept_pause *p, struct event_base *base,
                              struct event *accept_ev);
// After accept_from_socket: pass its result and errno. Returns TRUE when accepting is paused
// now (the process is out of descriptors).
gboolean kelvor_accept_pause_after(struct kelvor_accept_pause *p, gint result, gint err);
// The accept event is going away for good: no timer may add it back.
void kelvor_accept_pause_cancel(struct kelvor_accept_pause *p);

gint make_universal_stream_socket(const gchar *credits, guint16 port, gboolean async,
                                  gboolean is_server, gboolean try_resolve);
gint make_socketpair(gint pair[2]);
// A bound TCP listening socket (shared by the processes that inherited it) stops listening
// but keeps its address: shutdown of a listening socket resets the connections that wait in
// its backlog and leaves it bound, and without SO_REUSEADDR no other socket may bind the port
// meanwhile, so clients are refused and the port stays this daemon's. FALSE (errno set) where
// that cannot be done (not a TCP socket of ours).
gboolean kelvor_listen_pause(gint fd);
// It listens again (SO_REUSEADDR back on, as it was made); TRUE also where it never stopped.
gboolean kelvor_listen_resume(gint fd);
// Whether fd listens now.
gboolean kelvor_listening(gint fd);

// Removes a UNIX socket left at path by an earlier process, so a new one can be bound there.
// Anything that is not a socket (a symbolic link included) is left alone and is an error;
// nothing at path is fine. Call it only right before binding a server socket at path.
gboolean kelvor_unlink_stale_socket(const gchar *path);

// What a connection attempt finds at a UNIX socket path. LIVE: a process listens there (a
// connection was queued, or its backlog is full); *listener is the pid of the process that
// made it listen (SO_PEERCRED), 0 when that cannot be told. STALE: a socket nobody listens on
// (its process ended). UNKNOWN: it cannot be told (no permission to connect, ...), *err holds
// the reason. The probe never blocks; a connection it makes is closed at once, so the
// listener sees a connection that ends without a word.
enum kelvor_socket_probe {
    KELVOR_SOCKET_ABSENT,
    KELVOR_SOCKET_NOT_SOCKET,
    KELVOR_SOCKET_STALE,
    KELVOR_SOCKET_LIVE,
    KELVOR_SOCKET_UNKNOWN,
};
// *st receives what lstat said of the path (where something is there).
enum kelvor_socket_probe kelvor_probe_unix_socket(const gchar *path, struct stat *st,
                                                  pid_t *listener, gint *err);

#endif
