// Datagram sockets of vux, the destination hosts of its announcements, and multicast.
#pragma once

#include <netinet/in.h>
#include <sys/queue.h>

struct Host {
    char ipaddr[16]; // dotted text
    struct sockaddr_in sa; // port bind_port
    TAILQ_ENTRY(Host) link;
};
TAILQ_HEAD(HostList, Host);

int HostAlloc(Host **hp);
void HostFree(Host *h);
int HostListAlloc(HostList **lp);
void HostListFlush(HostList *list);
void HostListFree(HostList *list);
// A Host for the dotted address text (at most 15 characters, accepted by inet_aton) and
// port; -1 for a malformed address (not logged) or an allocation failure (logged).
int HostMake(const char *text, int port, Host **hp);

int get_interface_addr(const char *interface, struct in_addr *addr);
int open_socket(const struct sockaddr_in *bind_addr);
int set_mcast_socket(int so, const struct in_addr *if_addr);
int add_mcast_membership(int so, const char *group, const struct in_addr *if_addr);
