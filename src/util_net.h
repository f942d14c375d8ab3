// Socket utilities: every socket of kelvor is made, bound, connected and accepted here.
// Descriptors returned are non-blocking (except after a completed synchronous connect)
// and close-on-exec; server sockets come back bound but not listening.
#ifndef KELVOR_UTIL_NET_H
#define KELVOR_UTIL_NET_H

#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

// A synchronous connect waits this long for the connection to complete.
constexpr gint KELVOR_CONNECT_TIMEOUT_MS = 3000;

gint make_socket_nonblocking(gint fd);
gint make_socket_blocking(gint fd);

// poll() on one descriptor, restarted while interrupted by a signal.
gint poll_sync_socket(gint fd, gint timeout, short events);

gint make_tcp_socket(struct in_addr *addr, u_short port, gboolean is_server, gboolean async);
gint make_udp_socket(struct in_addr *addr, u_short port, gboolean is_server, gboolean async);
// Fills addr with the path (cut to the field's size); -1 for a NULL path.
gint make_unix_socket(const gchar *path, struct sockaddr_un *addr, gboolean is_server, gboolean async);

// The new descriptor, 0 when no connection is pending, -1 on failure.
gint accept_from_socket(gint listen_sock, struct sockaddr *addr, socklen_t *len);

gint make_universal_stream_socket(const gchar *credits, guint16 port, gboolean async,
                                  gboolean is_server, gboolean try_resolve);
gint make_socketpair(gint pair[2]);

// Removes a UNIX socket left at path by an earlier process, so a new one can be bound there.
// Anything that is not a socket (a symbolic link included) is left alone and is an error;
// nothing at path is fine. Call it only right before binding a server socket at path.
gboolean kelvor_unlink_stale_socket(const gchar *path);

#endif
