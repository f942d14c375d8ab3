// Asynchronous DNS stub resolver over UDP for one event loop. It keeps one connected UDP
// socket per nameserver (from the configuration or /etc/resolv.conf) with a persistent read
// event, gives queries ids from a keyed permutation of 0..65535, and sends A, PTR, MX, TXT,
// SRV, SPF and AAAA queries with a timer, retransmission, nameserver failover and throttling
// after repeated failures. Every query ends in exactly one callback: the parsed reply, or
// DNS_RC_SERVFAIL when it failed. Replies are parsed strictly within the datagram; a reply that
// is malformed or matches no pending query is dropped and the query waits for its timer.
#ifndef KELVOR_DNS_H
#define KELVOR_DNS_H

#include <glib.h>
#include <event.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <ctime>

#include "events.h"
#include "mem_pool.h"
#include "upstream.h"

constexpr gint MAX_SERVERS = 16;
constexpr gsize DNS_MAX_DATAGRAM = 4096;

enum kelvor_request_type {
    DNS_REQUEST_A = 0,
    DNS_REQUEST_PTR = 1,
    DNS_REQUEST_MX = 2,
    DNS_REQUEST_TXT = 3,
    DNS_REQUEST_SRV = 4,
    DNS_REQUEST_SPF = 5,
    DNS_REQUEST_AAA = 6,
};

enum dns_rcode {
    DNS_RC_NOERROR = 0,
    DNS_RC_FORMERR = 1,
    DNS_RC_SERVFAIL = 2,
    DNS_RC_NXDOMAIN = 3,
    DNS_RC_NOTIMP = 4,
    DNS_RC_REFUSED = 5,
    DNS_RC_YXDOMAIN = 6,
    DNS_RC_YXRRSET = 7,
    DNS_RC_NXRRSET = 8,
    DNS_RC_NOTAUTH = 9,
    DNS_RC_NOTZONE = 10,
};

// The 12-byte message header, decoded; dns_header_encode/decode convert the wire form.
struct dns_header {
    guint16 qid;
    guint8 rd, tc, aa, opcode, qr, rcode, unused, ra;
    guint16 qdcount, ancount, nscount, arcount;
};
constexpr gsize DNS_HEADER_SIZE = 12;
void dns_header_encode(const struct dns_header *h, guint8 out[DNS_HEADER_SIZE]);
void dns_header_decode(const guint8 in[DNS_HEADER_SIZE], struct dns_header *h);

struct dns_k_tea {
    guint32 key[4];
    guint cycles;
};

// Feistel permutation over [limit - length + 1, limit], keyed by TEA.
struct dns_k_permutor {
    guint stepi;
    guint length;
    guint limit;
    guint shift;
    guint mask;
    guint rounds;
    struct dns_k_tea tea;
};
void dns_k_permutor_init(struct dns_k_permutor *p, guint low, guint high);
guint dns_k_permutor_step(struct dns_k_permutor *p);
guint16 dns_k_shuffle16(guint16 n, guint s);

struct kelvor_dns_server {
    struct upstream up; // first: the upstream functions step over these records
    struct in_addr addr;
    gchar *name;
    gint sock; // -1 when there is none
    struct event ev;
    gboolean ev_set;
};

struct kelvor_dns_resolver {
    struct kelvor_dns_server servers[MAX_SERVERS];
    gint servers_num;
    GHashTable *requests; // pending queries by id
    struct dns_k_permutor permutor;
    guint request_timeout; // ms
    guint max_retransmits;
    guint max_errors;
    memory_pool_t *static_pool;
    gboolean throttling;
    gboolean is_master_slave;
    guint errors; // failed queries since the last throttling
    struct timeval throttling_time;
    struct event throttling_event;
    struct event_base *ev_base;
};

// The configuration's resolver settings, and the pool the resolver lives in.
struct kelvor_dns_settings {
    memory_pool_t *pool;
    guint32 dns_timeout;           // ms
    guint32 dns_retransmits;
    guint32 dns_throttling_errors;
    guint32 dns_throttling_time;   // ms
    GList *nameservers;            // "a.b.c.d[:priority|:m|:s]" texts, in order
};

union kelvor_reply_element {
    struct {
        struct in_addr addr[1];
    } a;
    struct {
        struct in6_addr addr;
    } aaa;
    struct {
        gchar *name;
    } ptr;
    struct {
        gchar *name;
        guint16 priority;
    } mx;
    struct {
        gchar *data;
    } txt;
    struct {
        gchar *data;
    } spf;
    struct {
        guint16 priority;
        guint16 weight;
        guint16 port;
        gchar *target;
    } srv;
};

struct kelvor_dns_request;

struct kelvor_dns_reply {
    enum kelvor_request_type type;
    struct kelvor_dns_request *request;
    enum dns_rcode code;
    GList *elements; // kelvor_reply_element, last answer record first
};

typedef void (*dns_callback_type)(struct kelvor_dns_reply *reply, gpointer arg);

struct kelvor_dns_request {
    memory_pool_t *pool;
    struct kelvor_dns_resolver *resolver;
    struct kelvor_dns_server *server;
    dns_callback_type func;
    gpointer arg;
    struct event timer_event;
    struct event io_event;
    struct timeval tv;
    guint retransmits;
    guint16 id;
    struct kelvor_async_session *session;
    struct kelvor_dns_reply *reply;
    guint8 *packet;
    const gchar *requested_name;
    gsize pos; // bytes of packet in use
    gsize packet_len;
    gint sock;
    enum kelvor_request_type type;
    time_t time;
    gboolean io_set;
};

// NULL when no nameserver can be used.
struct kelvor_dns_resolver *dns_resolver_init(struct event_base *ev_base,
                                              const struct kelvor_dns_settings *cfg);
// Removes the resolver's events and closes its sockets; pending queries are not answered.
void dns_resolver_close(struct kelvor_dns_resolver *resolver);

// Starts one query. The variable arguments: the name (const gchar *) for A, MX, TXT, SPF and
// AAAA; a const struct in_addr * for PTR; service, protocol and name for SRV. FALSE when the
// query could not be started (no callback follows); otherwise exactly one callback follows.
gboolean make_dns_request(struct kelvor_dns_resolver *resolver,
                          struct kelvor_async_session *session, memory_pool_t *pool,
                          dns_callback_type cb, gpointer ud, enum kelvor_request_type type, ...);

// The reply to req in one datagram of len bytes, or NULL when it is not one (another
// question, a malformed header or question). Answer records are read up to the first that
// cannot be parsed; nothing outside msg is ever read.
struct kelvor_dns_reply *dns_parse_reply(const guint8 *msg, gsize len, struct kelvor_dns_request *req);

const gchar *dns_strerror(enum dns_rcode rcode);
const gchar *dns_strtype(enum kelvor_request_type type);

// Test seams: the nameservers' port and the resolver file.
extern guint16 dns_server_port;
extern const gchar *dns_resolv_conf_path;

#endif
