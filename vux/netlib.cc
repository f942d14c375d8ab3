// UDP socket set-up, interface address lookup, multicast options and the host lists.
#include "netlib.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <net/if.h>
#include <new>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "io.h"
#include "syslog.h"

int HostAlloc(Host **hp)
{
    // The parentheses zero the whole Host, so bytes that HostMake does not set, such as the tail
    // of ipaddr, are 0. The nothrow form yields nullptr instead of an exception, which the check
    // below relies on.
    Host *h = new (std::nothrow) Host();
    if (h == nullptr) {
        log_err("calloc(1, %zu): %s", sizeof(Host), strerror(ENOMEM));
        return -1;
    }
    *hp = h;
    return 0;
}

void HostFree(Host *h)
{
    delete h;
}

int HostListAlloc(HostList **lp)
{
    HostList *l = new (std::nothrow) HostList;
    if (l == nullptr) {
        log_err("malloc(%zu): %s", sizeof(HostList), strerror(ENOMEM));
        return -1;
    }
    TAILQ_INIT(l);
    *lp = l;
    return 0;
}

void HostListFlush(HostList *list)
{
    Host *h = nullptr;
    // Each Host is unlinked before it is freed because the link lives inside it. The head stays
    // valid, so a flushed list can be filled again.
    while ((h = TAILQ_FIRST(list)) != nullptr) {
        TAILQ_REMOVE(list, h, link);
        HostFree(h);
    }
}

void HostListFree(HostList *list)
{
    // Deleting the list releases only its head, so the hosts must go first.
    HostListFlush(list);
    delete list;
}

int HostMake(const char *text, int port, Host **hp)
{
    struct in_addr in;
    if (strlen(text) > 15 || inet_aton(text, &in) == 0)
        return -1;
    Host *h = nullptr;
    if (HostAlloc(&h) < 0 || h == nullptr)
        return -1;
    memcpy(h->ipaddr, text, strlen(text) + 1);
    h->sa.sin_family = AF_INET;
    h->sa.sin_addr = in;
    h->sa.sin_port = htons((uint16_t)port);
    *hp = h;
    return 0;
}

int get_interface_addr(const char *interface, struct in_addr *addr)
{
    int so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (so < 0) {
        log_err("socket(): %s", strerror(errno));
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    // An interface name holds 15 characters and a terminator; a longer one is cut here.
    snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "%.15s", interface);
    ifr.ifr_addr.sa_family = AF_INET;
    int rc = ioctl(so, SIOCGIFADDR, &ifr);
    // The error is logged before close, which could change errno, and addr is left untouched on
    // failure.
    if (rc < 0)
        log_err("ioctl(SIOCGIFADDR): %s", strerror(errno));
    else
        *addr = ((struct sockaddr_in *)&ifr.ifr_addr)->sin_addr;
    close(so);
    return rc < 0 ? -1 : 0;
}

// Returns a bound socket that the caller must close. Every failure after creation closes it here
// first.
int open_socket(const struct sockaddr_in *bind_addr)
{
    assert(bind_addr->sin_family == AF_INET);
    int so = inet_socket_reuseaddr(__func__, SOCK_DGRAM);
    if (so < 0)
        return -1;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &bind_addr->sin_addr, text, sizeof(text)) == nullptr) {
        log_err("inet_ntop(): %s", strerror(errno));
        close(so);
        return -1;
    }
    int port = ntohs(bind_addr->sin_port);
    if (bind(so, (const struct sockaddr *)bind_addr, sizeof(*bind_addr)) < 0) {
        log_err("bind(%s:%d): %s", text, port, strerror(errno));
        close(so);
        return -1;
    }
    int rcvbuf = 0, sndbuf = 0;
    socklen_t len = sizeof(rcvbuf);
    // The buffer sizes serve only the log line below, so a failed query leaves 0 there and the
    // socket is still returned.
    if (getsockopt(so, SOL_SOCKET, SO_RCVBUF, &rcvbuf, &len) < 0)
        log_err("getsockopt(SO_RCVBUF): %s", strerror(errno));
    // getsockopt overwrites len with the size it returned, so it is set again before the second
    // query.
    len = sizeof(sndbuf);
    if (getsockopt(so, SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) < 0)
        log_err("getsockopt(SO_SNDBUF): %s", strerror(errno));
    log_notice("BIND UDP %s:%d RCVBUF=%d SNDBUF=%d", text, port, rcvbuf, sndbuf);
    return so;
}

int set_mcast_socket(int so, const struct in_addr *if_addr)
{
    unsigned char loop = 0; // the host does not hear its own announcements
    if (setsockopt(so, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof(loop)) < 0) {
        log_err("setsockopt(IP_MULTICAST_LOOP): %s", strerror(errno));
        return -1;
    }
    // Outgoing multicast leaves through the interface with this address instead of the one the
    // routing table would choose.
    if (setsockopt(so, IPPROTO_IP, IP_MULTICAST_IF, if_addr, sizeof(*if_addr)) < 0) {
        log_err("setsockopt(IP_MULTICAST_IF): %s", strerror(errno));
        return -1;
    }
    return 0;
}

int add_mcast_membership(int so, const char *group, const struct in_addr *if_addr)
{
    struct ip_mreq mreq;
    // inet_addr already returns network byte order, so no htonl is applied.
    mreq.imr_multiaddr.s_addr = inet_addr(group);
    mreq.imr_interface = *if_addr;
    if (setsockopt(so, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
        log_err("setsockopt(IP_ADD_MEMBERSHIP): %s", strerror(errno));
        return -1;
    }
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, if_addr, text, sizeof(text)) == nullptr) {
        log_err("inet_ntop(): %s", strerror(errno));
        return -1;
    }
    log_notice("JOIN MULTICAST %s@%s", group, text);
    return 0;
}
