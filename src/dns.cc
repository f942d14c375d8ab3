// DNS stub resolver: nameservers, query ids, query building, sending with retransmission and
// throttling, and bounded reply parsing.
#include "dns.h"

#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logger.h"
#include "util_net.h"

// Turns a lookup into a UDP query and hands the parsed answer, or a failure, to the caller's
// callback, driven by libevent. make_dns_request builds the packet, picks a server and a free id,
// and sends; the query then waits in the resolver's requests table under its id. dns_read_cb
// matches a datagram to it, dns_timer_cb resends or gives up, and dns_retransmit_handler sends
// once a full socket is writable. Each of these ends a query through finish_request. The queries
// share one socket per server and one error count, which can make the resolver refuse new queries
// for a while.
guint16 dns_server_port = 53;
const gchar *dns_resolv_conf_path = "/etc/resolv.conf";

static_assert(offsetof(struct kelvor_dns_server, up) == 0, "the upstream functions read the record's head");

namespace {

// Nameserver failover: a server with 10 errors over 10 s is left alone for 300 s.
constexpr time_t DNS_ERROR_TIMEOUT = 10;
constexpr time_t DNS_REVIVE_TIMEOUT = 300;
constexpr guint DNS_SERVER_MAX_ERRORS = 10;

// A label's length byte gives up its top two bits to mark compression pointers, which leaves six
// bits for the length.
constexpr gsize DNS_MAX_LABEL = 63;
constexpr gsize DNS_MAX_NAME = 255; // wire form, final zero included
// Replies of this size or less are never taken for an answer.
constexpr gssize DNS_MIN_REPLY = 28;
// Compression pointers a name may follow: in the echoed question, and in answer records.
constexpr guint QUESTION_POINTERS = 2;
constexpr guint RR_POINTERS = 10;

constexpr guint16 DNS_T_A = 1;
constexpr guint16 DNS_T_CNAME = 5;
constexpr guint16 DNS_T_PTR = 12;
constexpr guint16 DNS_T_MX = 15;
constexpr guint16 DNS_T_TXT = 16;
constexpr guint16 DNS_T_AAAA = 28;
constexpr guint16 DNS_T_SRV = 33;
constexpr guint16 DNS_T_SPF = 99;
constexpr guint16 DNS_C_IN = 1;

// Indexed by the four-bit return code. The null entries are codes without a name here, and
// dns_strerror makes a text for them.
const gchar *const dns_rcodes[16] = {
    "NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP", "REFUSED", "YXDOMAIN", "YXRRSET",
    "NXRRSET", "NOTAUTH", "NOTZONE", nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Indexed by the request type's value in dns_strtype, so the order must follow enum
// kelvor_request_type.
const gchar *const dns_types[] = {
    "A request", "PTR request", "MX request", "TXT request", "SRV request", "SPF request", "AAA request",
};

constexpr guint16 qtype_of(enum kelvor_request_type t)
{
    switch (t) {
    case DNS_REQUEST_A:
        return DNS_T_A;
    case DNS_REQUEST_PTR:
        return DNS_T_PTR;
    case DNS_REQUEST_MX:
        return DNS_T_MX;
    case DNS_REQUEST_TXT:
        return DNS_T_TXT;
    case DNS_REQUEST_SRV:
        return DNS_T_SRV;
    case DNS_REQUEST_SPF:
        return DNS_T_SPF;
    case DNS_REQUEST_AAA:
        return DNS_T_AAAA;
    }
    return DNS_T_A;
}

// Reads a big-endian value byte by byte, so p may have any alignment and the host's byte order
// doesn't matter.
guint16 get16(const guint8 *p)
{
    return (guint16)((p[0] << 8) | p[1]);
}

void put16(guint8 *p, guint16 v)
{
    p[0] = (guint8)(v >> 8);
    p[1] = (guint8)v;
}

GQuark dns_quark()
{
    return g_quark_from_static_string("dns resolver");
}

// Permutor

guint32 tea_first_word(const struct dns_k_tea *tea, guint32 y, guint32 z)
{
    // The TEA block cipher over the pair y, z, of which the caller uses the first word. The result
    // need not be reversible: permutor_f feeds it to a Feistel round, which can be undone whatever
    // its function returns.
    guint32 sum = 0;
    for (guint n = 0; n < tea->cycles; n++) {
        sum += 0x9E3779B9u;
        y += ((z << 4) + tea->key[0]) ^ (z + sum) ^ ((z >> 5) + tea->key[1]);
        z += ((y << 4) + tea->key[2]) ^ (y + sum) ^ ((y >> 5) + tea->key[3]);
    }
    return y;
}

guint permutor_f(const struct dns_k_permutor *p, guint k, guint x)
{
    return tea_first_word(&p->tea, k, x) & p->mask;
}

// A Feistel network: n is cut into two halves, and each round mixes a keyed function of one half
// into the other by XOR. Every round can be undone, so different inputs below 2^(2 * shift) give
// different outputs in the same range. Higher bits of n are masked off, so a running counter
// simply starts the sequence again. The loop makes rounds - 1 passes, seven for the eight that
// dns_k_permutor_init sets.
guint permutor_e(const struct dns_k_permutor *p, guint n)
{
    guint l = (n >> p->shift) & p->mask;
    guint r = n & p->mask;
    for (guint i = 0; i + 1 < p->rounds; i++) {
        guint t = l ^ permutor_f(p, i, r);
        l = r;
        r = t;
    }
    return (l << p->shift) | r;
}

// The cast keeps the low eight bits: entry 0 is 71, entry 1 is 238, and entry 2 is 405 - 256 =
// 149. Being computed at compile time, the table needs no set-up call.
constexpr std::array<guint8, 256> make_sbox()
{
    std::array<guint8, 256> t{};
    for (guint i = 0; i < 256; i++) {
        t[i] = (guint8)(i * 167u + 71u); // an odd multiplier makes it a permutation of 0..255
    }
    return t;
}
constexpr std::array<guint8, 256> sbox = make_sbox();

// Punycode (RFC 3492) of one label, with the "xn--" prefix.
gboolean punycode_label(const gchar *label, gsize len, GString *out)
{
    glong n_cp = 0;
    // The conversion returns NULL for text that is not valid UTF-8, and the label then stays
    // unencoded. Working on code points rather than bytes is what makes the positions counted
    // below correct.
    gunichar *cps = g_utf8_to_ucs4(label, (glong)len, nullptr, &n_cp, nullptr);
    if (cps == nullptr) {
        return FALSE;
    }
    constexpr guint32 base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    auto digit = [](guint32 d) { return (gchar)(d < 26 ? 'a' + d : '0' + (d - 26)); };
    // Sets the bias for the next number from the size of the one just written, so that typical
    // numbers need few digits. The first delta of a label tends to be much larger than the rest,
    // hence its stronger damping.
    auto adapt = [&](guint32 delta, guint32 numpoints, gboolean first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / numpoints;
        guint32 k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };

    g_string_append(out, "xn--");
    // b counts the ASCII characters, which are copied first in their order. The hyphen that
    // follows them is left out when there are none.
    guint32 b = 0;
    for (glong i = 0; i < n_cp; i++) {
        if (cps[i] < 0x80) {
            g_string_append_c(out, (gchar)cps[i]);
            b++;
        }
    }
    if (b > 0) {
        g_string_append_c(out, '-');
    }
    guint32 n = 0x80, delta = 0, bias = 72, h = b;
    gboolean ok = TRUE;
    while (h < (guint32)n_cp && ok) {
        // Each pass takes the smallest code point not yet encoded and writes all its occurrences.
        // For "bücher", five ASCII letters are out, m is 252, and delta becomes (252 - 128) * 6 =
        // 744, then 745 for the "b" before the "ü". That number is written as "kva", so the label
        // ends up as "xn--bcher-kva".
        guint32 m = G_MAXUINT32;
        for (glong i = 0; i < n_cp; i++) {
            if (cps[i] >= n && cps[i] < m) {
                m = cps[i];
            }
        }
        // The product is computed in 64 bits because delta would otherwise wrap silently and
        // encode another name. Leaving by break rather than return lets cps be freed below.
        if ((guint64)(m - n) * (h + 1) + delta > G_MAXUINT32) {
            ok = FALSE;
            break;
        }
        delta += (m - n) * (h + 1);
        n = m;
        for (glong i = 0; i < n_cp; i++) {
            if (cps[i] < n) {
                delta++;
            }
            else if (cps[i] == n) {
                // Writes delta as a number whose digits have varying bases: a digit below the
                // threshold t ends it, so no separator is needed. The bias must be adapted with h
                // + 1, the count including the character just placed, before h itself is raised.
                guint32 q = delta;
                for (guint32 k = base;; k += base) {
                    guint32 t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                    if (q < t) {
                        break;
                    }
                    g_string_append_c(out, digit(t + (q - t) % (base - t)));
                    q = (q - t) / (base - t);
                }
                g_string_append_c(out, digit(q));
                bias = adapt(delta, h + 1, h == b);
                delta = 0;
                h++;
            }
        }
        // The scan has passed the end of the string, so the position moves on by one and the
        // search continues with the next code point.
        delta++;
        n++;
    }
    g_free(cps);
    return ok;
}

// Writes the name label by label behind the header; FALSE when it cannot be encoded.
gboolean format_dns_name(struct kelvor_dns_request *req, const gchar *name, gsize namelen)
{
    // The final zero, type and class follow the labels; a name is at most 255 bytes.
    gsize remain = MIN(req->packet_len - req->pos - 5, DNS_MAX_NAME - 1);
    const gchar *p = name;
    const gchar *end = name + namelen;
    while (p < end) {
        auto *dot = static_cast<const gchar *>(memchr(p, '.', (gsize)(end - p)));
        if (dot == nullptr) {
            dot = end;
        }
        const gchar *label = p;
        gsize llen = (gsize)(dot - p);
        p = dot < end ? dot + 1 : end;
        // An empty label would be written as a zero byte and end the name early, so it is dropped.
        // A leading dot goes unreported; "a..b" is logged and encoded like "a.b". A single
        // trailing dot never gets here, because p already equals end.
        if (llen == 0) {
            if (label != name && dot < end) {
                msg_info("name contains two or more dots in a row, replace it with one dot");
            }
            continue;
        }

        g_autoptr(GString) encoded = nullptr;
        gboolean non_ascii = FALSE;
        for (gsize i = 0; i < llen; i++) {
            if ((guchar)label[i] >= 0x80) {
                non_ascii = TRUE;
                break;
            }
        }
        if (non_ascii) {
            encoded = g_string_new(nullptr);
            // When the conversion fails, label and llen still point at the raw bytes, and those go
            // into the query. The text in encoded may be incomplete then and is not used.
            if (punycode_label(label, llen, encoded)) {
                if (encoded->len > DNS_MAX_LABEL) {
                    msg_err("dns name component is longer than 63 bytes, cannot encode it");
                    return FALSE;
                }
                label = encoded->str;
                llen = encoded->len;
            }
        }
        if (llen > DNS_MAX_LABEL) {
            msg_err("dns name component is longer than 63 bytes, should be stripped");
            llen = DNS_MAX_LABEL;
        }
        // remain counts length bytes as well as label bytes, so below two there is no room for
        // even a one-character label. Nothing has been written for this label yet, and the closing
        // zero still has its reserved place.
        if (remain < 2) {
            msg_err("no buffer space available, aborting");
            break;
        }
        if (llen + 1 > remain) {
            llen = remain - 1;
            msg_err("no buffer remain for constructing query, strip to %ud", (guint)llen);
        }
        req->packet[req->pos++] = (guint8)llen;
        memcpy(req->packet + req->pos, label, llen);
        req->pos += llen;
        remain -= llen + 1;
    }
    req->packet[req->pos++] = 0;
    return TRUE;
}

gboolean build_query(struct kelvor_dns_request *req, const gchar *name)
{
    gsize namelen = strlen(name);
    // The added 102 bytes hold the 12-byte header and the 5 bytes of final zero, type and class,
    // with 85 left for growth, such as longer Punycode labels. "example.com" has 11 characters and
    // gets 113 bytes, of which 12 + 13 + 4 = 29 are used.
    req->packet_len = namelen + 102;
    req->packet = static_cast<guint8 *>(memory_pool_alloc0(req->pool, req->packet_len));
    struct dns_header h = {};
    h.qid = (guint16)dns_k_permutor_step(&req->resolver->permutor);
    h.rd = 1;
    h.qdcount = 1;
    dns_header_encode(&h, req->packet);
    req->id = h.qid;
    req->pos = DNS_HEADER_SIZE;
    if (!format_dns_name(req, name, namelen)) {
        return FALSE;
    }
    put16(req->packet + req->pos, qtype_of(req->type));
    put16(req->packet + req->pos + 2, DNS_C_IN);
    req->pos += 4;
    req->requested_name = memory_pool_strdup(req->pool, name);
    return TRUE;
}

// The id stands both in the record and in the packet's first two bytes, and the two must agree for
// a reply to be matched. Don't call this while the query is in the requests table, whose key
// points at req->id.
void set_packet_id(struct kelvor_dns_request *req, guint16 id)
{
    req->id = id;
    put16(req->packet, id);
}

// Servers and sockets

void dns_read_cb(gint fd, short what, void *arg);

gboolean open_server_socket(struct kelvor_dns_resolver *resolver, struct kelvor_dns_server *srv)
{
    srv->sock = make_udp_socket(&srv->addr, dns_server_port, FALSE, TRUE);
    if (srv->sock == -1) {
        msg_warn("cannot create socket to server %s", srv->name);
        return FALSE;
    }
    // event_set resets the event, so the base has to be chosen after it and before event_add. The
    // event is persistent because the socket serves many queries; its argument is the resolver,
    // and dns_read_cb finds the query by the reply's id.
    event_set(&srv->ev, srv->sock, EV_READ | EV_PERSIST, dns_read_cb, resolver);
    event_base_set(resolver->ev_base, &srv->ev);
    event_add(&srv->ev, nullptr);
    // Tells dns_resolver_close that the event was initialised and may be deleted.
    srv->ev_set = TRUE;
    return TRUE;
}

void add_server(struct kelvor_dns_resolver *resolver, const gchar *name, struct in_addr addr, guint priority)
{
    if (resolver->servers_num >= MAX_SERVERS) {
        msg_warn("too many nameservers, ignoring %s", name);
        return;
    }
    struct kelvor_dns_server *srv = &resolver->servers[resolver->servers_num++];
    srv->addr = addr;
    // The callers pass text from a temporary string or a line buffer, so the record needs its own
    // copy.
    srv->name = memory_pool_strdup(resolver->static_pool, name);
    srv->sock = -1;
    srv->up.priority = priority;
    srv->up.weight = (gint16)priority;
}

void parse_nameserver(struct kelvor_dns_resolver *resolver, const gchar *text)
{
    // A copy is cut at the first colon, leaving the configured string whole for the warning below.
    // Only IPv4 addresses are parsed.
    g_autofree gchar *addr_text = g_strdup(text);
    gchar *colon = strchr(addr_text, ':');
    const gchar *suffix = nullptr;
    if (colon != nullptr) {
        *colon = '\0';
        suffix = colon + 1;
    }
    struct in_addr addr;
    if (inet_pton(AF_INET, addr_text, &addr) != 1) {
        msg_warn("cannot parse ip address of nameserver: %s", text);
        return;
    }
    guint priority = 0;
    // The first suffix with an m or s switches the whole resolver to master/slave mode, and later
    // entries must then use those letters. With the suffixes "20", "m", "s" the priorities are 20,
    // 100 and 1, the first having been read before the switch. A bad suffix is only logged: the
    // server is still added.
    if (suffix != nullptr) {
        if (!resolver->is_master_slave) {
            const gchar *p = suffix;
            // The bound stops the digits before the number can overflow, since a value below
            // 100000 times ten still fits.
            while (g_ascii_isdigit(*p) && priority < 100000) {
                priority = priority * 10 + (guint)(*p - '0');
                p++;
            }
            gchar c = *p;
            if (c == 'm' || c == 'M' || c == 's' || c == 'S') {
                resolver->is_master_slave = TRUE;
                priority = (c == 'm' || c == 'M') ? 100 : 1;
            }
            else if (c != '\0') {
                msg_info("bad character '%c', must be 'm' or 's' or a numeric priority", c);
            }
        }
        else {
            gchar c = suffix[0];
            if (c == 'm' || c == 'M') {
                priority = 100;
            }
            else if (c == 's' || c == 'S') {
                priority = 1;
            }
            else {
                msg_info("master/slave mode is turned on, and %c character is invalid", c);
            }
        }
    }
    add_server(resolver, addr_text, addr, priority);
}

gboolean parse_resolv_conf(struct kelvor_dns_resolver *resolver)
{
    FILE *f = fopen(dns_resolv_conf_path, "re");
    if (f == nullptr) {
        msg_err("cannot open %s: %s", dns_resolv_conf_path, strerror(errno));
        return FALSE;
    }
    gchar buf[8192];
    while (fgets(buf, sizeof(buf), f) != nullptr) {
        gchar *line = g_strstrip(buf);
        if (g_ascii_strncasecmp(line, "nameserver", 10) != 0) {
            continue;
        }
        // Skips the ten letters of the keyword and the one character behind it. A shorter line is
        // sent to its terminating zero instead, so it is reported as empty and nothing past the
        // end is read.
        gchar *p = strlen(line) > 11 ? line + 11 : line + strlen(line);
        while (g_ascii_isspace(*p)) {
            p++;
        }
        struct in_addr addr;
        if (*p == '\0') {
            msg_warn("cannot parse empty nameserver line in resolv.conf");
        }
        else if (inet_pton(AF_INET, p, &addr) == 1) {
            add_server(resolver, p, addr, 0);
        }
        else {
            msg_warn("cannot parse ip address of nameserver: %s", p);
        }
    }
    fclose(f);
    return TRUE;
}

// Picks the server for one sending, so a resend may go elsewhere. The upstream functions step
// through the array by the record size and return the head of a record, which the cast turns back
// into the server. Callers must handle NULL, which passes through the cast unchanged.
struct kelvor_dns_server *choose_server(struct kelvor_dns_resolver *resolver)
{
    time_t now = time(nullptr);
    struct upstream *up =
        resolver->is_master_slave
            ? get_upstream_master_slave(resolver->servers, (guint)resolver->servers_num,
                                        sizeof(struct kelvor_dns_server), now, DNS_ERROR_TIMEOUT,
                                        DNS_REVIVE_TIMEOUT, DNS_SERVER_MAX_ERRORS)
            : get_upstream_round_robin(resolver->servers, (guint)resolver->servers_num,
                                       sizeof(struct kelvor_dns_server), now, DNS_ERROR_TIMEOUT,
                                       DNS_REVIVE_TIMEOUT, DNS_SERVER_MAX_ERRORS);
    return reinterpret_cast<struct kelvor_dns_server *>(up);
}

// Request lifecycle

void dns_fin_cb(gpointer arg)
{
    auto *req = static_cast<struct kelvor_dns_request *>(arg);
    event_del(&req->timer_event);
    // The entry is removed only if it is this query's. One still waiting for its first sending was
    // never entered, and its id may belong to another query by now.
    if (g_hash_table_lookup(req->resolver->requests, &req->id) == req) {
        g_hash_table_remove(req->resolver->requests, &req->id);
    }
}

void dns_io_fin(gpointer arg)
{
    auto *req = static_cast<struct kelvor_dns_request *>(arg);
    // io_event is initialised only when a send has had to wait. Before that, libevent must not be
    // given it to delete.
    if (req->io_set) {
        event_del(&req->io_event);
    }
}

// Without a session there is nobody to run the finalisers later: they run at once.
void session_add(struct kelvor_dns_request *req, event_finalizer_t fin)
{
    if (req->session != nullptr) {
        register_async_event(req->session, fin, req, dns_quark());
    }
}

// Must be given the same finaliser and request as session_add was. Without a session the finaliser
// runs right here, so timers and table entries are cleaned up in both cases.
void session_remove(struct kelvor_dns_request *req, event_finalizer_t fin)
{
    if (req->session != nullptr) {
        remove_normal_event(req->session, fin, req);
    }
    else {
        fin(req);
    }
}

// Hands the reply to the callback; the query is over.
void finish_request(struct kelvor_dns_request *req, struct kelvor_dns_reply *reply)
{
    req->reply = reply;
    // The callback runs before the query leaves the requests table, so its id is still taken if
    // the callback starts another lookup. req is used again afterwards, so its memory has to
    // survive the callback.
    req->func(reply, req->arg);
    session_remove(req, dns_fin_cb);
}

// Gives the callback a reply that no server sent: SERVFAIL with no elements. Callers therefore see
// timeouts, send errors and a lack of servers in the same form as a server's own failure.
void fail_request(struct kelvor_dns_request *req)
{
    auto *reply = static_cast<struct kelvor_dns_reply *>(
        memory_pool_alloc0(req->pool, sizeof(struct kelvor_dns_reply)));
    reply->type = req->type;
    reply->request = req;
    reply->code = DNS_RC_SERVFAIL;
    reply->elements = nullptr;
    finish_request(req, reply);
}

void dns_throttling_cb(gint fd, short what, void *arg)
{
    auto *resolver = static_cast<struct kelvor_dns_resolver *>(arg);
    resolver->throttling = FALSE;
    // Without the reset the count would still be above the limit, and the next check would start
    // throttling again at once.
    resolver->errors = 0;
    msg_info("stop DNS throttling after %d seconds", (gint)resolver->throttling_time.tv_sec);
    event_del(&resolver->throttling_event);
}

void dns_check_throttling(struct kelvor_dns_resolver *resolver)
{
    // The count has to exceed the limit, not just reach it. Testing the flag keeps evtimer_set
    // from reinitialising an event that is already pending, which libevent does not allow.
    if (resolver->errors > resolver->max_errors && !resolver->throttling) {
        msg_info("starting DNS throttling after %ud errors", resolver->errors);
        resolver->throttling = TRUE;
        evtimer_set(&resolver->throttling_event, dns_throttling_cb, resolver);
        event_base_set(resolver->ev_base, &resolver->throttling_event);
        event_add(&resolver->throttling_event, &resolver->throttling_time);
    }
}

void dns_retransmit_handler(gint fd, short what, void *arg);

// 1 sent, 0 waiting for the socket to become writable, -1 failed.
gint send_dns_request(struct kelvor_dns_request *req)
{
    ssize_t r = send(req->sock, req->packet, req->pos, 0);
    if (r == (ssize_t)req->pos) {
        return 1;
    }
    // A full socket buffer is no failure of the server, so the packet waits for room and the
    // upstream is not blamed. A short count is treated the same way, and the whole packet is sent
    // again.
    if (r >= 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // Already waiting for the socket (a timeout came first): that wait sends it.
        if (req->io_set && event_pending(&req->io_event, EV_WRITE, nullptr)) {
            return 0;
        }
        event_set(&req->io_event, req->sock, EV_WRITE, dns_retransmit_handler, req);
        event_base_set(req->resolver->ev_base, &req->io_event);
        // The timeout bounds the wait: if the socket stays full for a whole request timeout,
        // dns_retransmit_handler is called with EV_TIMEOUT instead of EV_WRITE.
        event_add(&req->io_event, &req->tv);
        req->io_set = TRUE;
        session_add(req, dns_io_fin);
        return 0;
    }
    msg_err("send failed: %s for server %s", strerror(errno), req->server->name);
    upstream_fail(&req->server->up, time(nullptr));
    return -1;
}

void arm_and_register(struct kelvor_dns_request *req)
{
    event_add(&req->timer_event, &req->tv);
    // The key is the address of the id inside the request, not a copy. Neither the id may change
    // nor the request be freed while the entry exists.
    g_hash_table_insert(req->resolver->requests, &req->id, req);
    session_add(req, dns_fin_cb);
}

void dns_retransmit_handler(gint fd, short what, void *arg)
{
    auto *req = static_cast<struct kelvor_dns_request *>(arg);
    struct kelvor_dns_resolver *resolver = req->resolver;
    // The write event has just fired and is no longer pending. Its finaliser goes first, because
    // send_dns_request may set up a new wait below and register it again.
    session_remove(req, dns_io_fin);
    if (what != EV_WRITE) {
        // The socket never became writable: the query has failed.
        upstream_fail(&req->server->up, time(nullptr));
        fail_request(req);
        return;
    }
    // Waiting for the socket uses up the same allowance as a timeout, so a socket that keeps
    // filling up cannot hold a query forever.
    req->retransmits++;
    if (req->retransmits < resolver->max_retransmits) {
        // On 0 a new wait is already in place, and there is nothing more to do here.
        gint r = send_dns_request(req);
        if (r == -1) {
            fail_request(req);
        }
        else if (r == 1) {
            arm_and_register(req);
        }
        return;
    }
    msg_err("maximum number of retransmits expired for %s", req->requested_name);
    upstream_fail(&req->server->up, time(nullptr));
    resolver->errors++;
    dns_check_throttling(resolver);
    fail_request(req);
}

void dns_timer_cb(gint fd, short what, void *arg)
{
    auto *req = static_cast<struct kelvor_dns_request *>(arg);
    struct kelvor_dns_resolver *resolver = req->resolver;
    // The first sending is not counted. With max_retransmits at 3, the first and second timeouts
    // send again and the third ends the query, so at most three packets go out from this timer
    // path.
    req->retransmits++;
    if (req->retransmits >= resolver->max_retransmits) {
        msg_err("maximum number of retransmits expired for resolving %s of type %s", req->requested_name,
                dns_strtype(req->type));
        upstream_fail(&req->server->up, time(nullptr));
        dns_check_throttling(resolver);
        resolver->errors++;
        fail_request(req);
        return;
    }
    struct kelvor_dns_server *srv = choose_server(resolver);
    if (srv == nullptr) {
        fail_request(req);
        return;
    }
    if (srv->sock == -1 && !open_server_socket(resolver, srv)) {
        upstream_fail(&srv->up, time(nullptr));
        fail_request(req);
        return;
    }
    // The query moves to the newly chosen server with its packet and id unchanged, so its table
    // entry stays valid. Later success or failure is then charged to this server.
    req->server = srv;
    req->sock = srv->sock;
    if (send_dns_request(req) == -1) {
        fail_request(req);
        return;
    }
    // A timer event fires once and has to be added again after each timeout. The table entry and
    // the session's finaliser are still there from arm_and_register and are not repeated.
    event_add(&req->timer_event, &req->tv);
}

// Replies

enum name_result {
    NAME_OK,
    NAME_SHORT,       // the message ends inside the name
    NAME_BAD_POINTER, // a pointer beyond the message
    NAME_TOO_MANY,    // more pointers than allowed (a loop ends here too)
    NAME_BAD,         // a reserved label type, or longer than a name may be
};

// Reads the name at *off into its uncompressed wire form (at most 255 bytes) and moves *off
// behind the name as it stands in the message.
enum name_result read_name(const guint8 *msg, gsize len, gsize *off, guint max_pointers,
                           guint8 out[DNS_MAX_NAME], gsize *out_len)
{
    // p moves through the message and may jump, while *off is set once, behind the first pointer
    // or the final zero. A name made of "mail" and a pointer takes 1 + 4 + 2 = 7 bytes in the
    // message, so *off grows by 7, however long the expanded name is.
    gsize p = *off;
    gsize wire = 0;
    guint pointers = 0;
    gboolean jumped = FALSE;
    for (;;) {
        if (p >= len) {
            return NAME_SHORT;
        }
        guint8 l = msg[p];
        if ((l & 0xC0) == 0xC0) {
            if (p + 1 >= len) {
                return NAME_SHORT;
            }
            // The low six bits and the next byte form an offset from the start of the message: C0
            // 0C points to 12, right behind the header.
            gsize target = ((gsize)(l & 0x3F) << 8) | msg[p + 1];
            if (target >= len) {
                return NAME_BAD_POINTER;
            }
            // Pointers may lead forwards or back to themselves, so this count is what ends a loop.
            // Labels between pointers are limited separately by the output size.
            if (++pointers > max_pointers) {
                return NAME_TOO_MANY;
            }
            // Only the first jump settles where the caller continues. What a pointer leads to lies
            // elsewhere and must not move *off again.
            if (!jumped) {
                *off = p + 2;
                jumped = TRUE;
            }
            p = target;
            continue;
        }
        if ((l & 0xC0) != 0) {
            return NAME_BAD;
        }
        if (l == 0) {
            if (wire + 1 > DNS_MAX_NAME) {
                return NAME_BAD;
            }
            out[wire++] = 0;
            if (!jumped) {
                *off = p + 1;
            }
            *out_len = wire;
            return NAME_OK;
        }
        // The length byte and all l bytes of the label must lie inside the message before they are
        // copied.
        if (p + 1 + l > len) {
            return NAME_SHORT;
        }
        // Besides this label, one byte stays reserved for the final zero, so the finished name
        // fits the 255 bytes of out.
        if (wire + 1 + l + 1 > DNS_MAX_NAME) {
            return NAME_BAD;
        }
        out[wire++] = l;
        memcpy(out + wire, msg + p + 1, l);
        wire += l;
        p += 1 + (gsize)l;
    }
}

// Expects the uncompressed form read_name produces and puts dots between the labels, with none at
// the end. The root name, a single zero byte, gives an empty string. The result belongs to the
// pool.
gchar *wire_to_text(memory_pool_t *pool, const guint8 *wire, gsize len)
{
    GString *s = g_string_sized_new(len);
    for (gsize p = 0; p < len && wire[p] != 0; p += 1 + wire[p]) {
        if (s->len > 0) {
            g_string_append_c(s, '.');
        }
        g_string_append_len(s, reinterpret_cast<const gchar *>(wire + p + 1), wire[p]);
    }
    gchar *res = memory_pool_strdup(pool, s->str);
    g_string_free(s, TRUE);
    return res;
}

// A name inside an answer record's data, which must not run past the record.
gchar *rdata_name(struct kelvor_dns_request *req, const guint8 *msg, gsize len, gsize off, gsize rdend,
                  const gchar *what)
{
    guint8 wire[DNS_MAX_NAME];
    gsize wlen = 0;
    gsize p = off;
    // The name may point anywhere in the message, but its own bytes must end within the record.
    // The check of off comes first so that empty data is not read as the start of the next record.
    if (off >= rdend || read_name(msg, len, &p, RR_POINTERS, wire, &wlen) != NAME_OK || p > rdend) {
        msg_info("invalid labels in %s record", what);
        return nullptr;
    }
    return wire_to_text(req->pool, wire, wlen);
}

union kelvor_reply_element *new_element(struct kelvor_dns_request *req, struct kelvor_dns_reply *reply)
{
    auto *elt = static_cast<union kelvor_reply_element *>(
        memory_pool_alloc0(req->pool, sizeof(union kelvor_reply_element)));
    // Prepending avoids walking the list for each record and leaves the elements in the reverse of
    // their order in the reply.
    reply->elements = g_list_prepend(reply->elements, elt);
    return elt;
}

// One answer record; FALSE when it cannot be parsed (the answer list ends there).
gboolean dns_parse_rr(const guint8 *msg, gsize len, gsize *off, struct kelvor_dns_request *req,
                      struct kelvor_dns_reply *reply)
{
    guint8 wire[DNS_MAX_NAME];
    gsize wlen = 0;
    // The owner name is read for its length: it moves *off to the record's fixed fields.
    switch (read_name(msg, len, off, RR_POINTERS, wire, &wlen)) {
    case NAME_OK:
        break;
    case NAME_TOO_MANY:
        msg_info("dns pointers are nested too much");
        return FALSE;
    case NAME_BAD_POINTER:
        msg_info("invalid pointer in DNS packet");
        return FALSE;
    default:
        msg_info("bad RR name");
        return FALSE;
    }
    // Type, class, time to live and data length take 2 + 2 + 4 + 2 = 10 bytes, so the length
    // stands at offset 8 and the data starts at 10.
    if (*off + 10 > len) {
        msg_info("stripped dns reply");
        return FALSE;
    }
    guint16 type = get16(msg + *off);
    gsize rdlen = get16(msg + *off + 8);
    gsize rd = *off + 10;
    if (rd + rdlen > len) {
        msg_info("stripped dns reply");
        return FALSE;
    }
    // *off moves to the next record before the data is looked at. Records that are skipped below
    // therefore need no further handling.
    gsize rdend = rd + rdlen;
    *off = rdend;

    switch (type) {
    case DNS_T_A:
        if (req->type == DNS_REQUEST_A) {
            if (rdlen < 4 || rdlen % 4 != 0) {
                msg_info("corrupted A record");
                return FALSE;
            }
            memcpy(&new_element(req, reply)->a.addr[0], msg + rd, 4);
        }
        break;
    case DNS_T_AAAA:
        if (req->type == DNS_REQUEST_AAA) {
            if (rdlen != 16) {
                msg_info("corrupted AAAA record");
                return FALSE;
            }
            memcpy(&new_element(req, reply)->aaa.addr, msg + rd, 16);
        }
        break;
    case DNS_T_PTR:
        if (req->type == DNS_REQUEST_PTR) {
            gchar *name = rdata_name(req, msg, len, rd, rdend, "PTR");
            if (name == nullptr) {
                return FALSE;
            }
            new_element(req, reply)->ptr.name = name;
        }
        break;
    case DNS_T_MX:
        if (req->type == DNS_REQUEST_MX) {
            // The two bytes of preference come before the name, so at least three are needed. The
            // element is created after the name has been read, so a bad record leaves no
            // half-filled element in the list.
            gchar *name = rdlen > 2 ? rdata_name(req, msg, len, rd + 2, rdend, "MX") : nullptr;
            if (name == nullptr) {
                if (rdlen <= 2) {
                    msg_info("invalid labels in MX record");
                }
                return FALSE;
            }
            union kelvor_reply_element *elt = new_element(req, reply);
            elt->mx.priority = get16(msg + rd);
            elt->mx.name = name;
        }
        break;
    case DNS_T_SRV:
        if (req->type == DNS_REQUEST_SRV) {
            // Priority, weight and port take six bytes, and even the root name adds one more.
            if (rdlen < 7) {
                msg_info("stripped dns reply while reading SRV record");
                return FALSE;
            }
            gchar *target = rdata_name(req, msg, len, rd + 6, rdend, "SRV");
            if (target == nullptr) {
                return FALSE;
            }
            union kelvor_reply_element *elt = new_element(req, reply);
            elt->srv.priority = get16(msg + rd);
            elt->srv.weight = get16(msg + rd + 2);
            elt->srv.port = get16(msg + rd + 4);
            elt->srv.target = target;
        }
        break;
    case DNS_T_TXT:
    case DNS_T_SPF:
        if ((type == DNS_T_TXT && req->type == DNS_REQUEST_TXT) ||
            (type == DNS_T_SPF && req->type == DNS_REQUEST_SPF)) {
            GString *text = g_string_sized_new(rdlen);
            // The data is a row of strings, each behind its length byte, and they are joined with
            // nothing between them: 3 "abc" 2 "de" gives "abcde". A string that would run past the
            // record ends the loop, and what was read before it is kept.
            for (gsize p = rd; p < rdend && p + 1 + msg[p] <= rdend; p += 1 + (gsize)msg[p]) {
                g_string_append_len(text, reinterpret_cast<const gchar *>(msg + p + 1), msg[p]);
            }
            gchar *data = memory_pool_strdup(req->pool, text->str);
            g_string_free(text, TRUE);
            union kelvor_reply_element *elt = new_element(req, reply);
            if (type == DNS_T_TXT) {
                elt->txt.data = data;
            }
            else {
                elt->spf.data = data;
            }
        }
        break;
    case DNS_T_CNAME:
        // An alias is stepped over so that the records behind it, often the addresses asked for,
        // are still reached.
        break;
    default:
        debug_print("unexpected RR type: %d", (gint)type);
        break;
    }
    return TRUE;
}

// The reply's question must be the query's own: name, type and class. *off ends behind it.
gboolean dns_request_reply_cmp(struct kelvor_dns_request *req, const guint8 *msg, gsize len, gsize *off)
{
    guint8 wire[DNS_MAX_NAME];
    gsize wlen = 0;
    *off = DNS_HEADER_SIZE;
    switch (read_name(msg, len, off, QUESTION_POINTERS, wire, &wlen)) {
    case NAME_OK:
        break;
    case NAME_BAD_POINTER:
        msg_info("invalid DNS pointer");
        return FALSE;
    case NAME_SHORT:
        msg_info("invalid dns reply");
        return FALSE;
    default:
        return FALSE;
    }
    // The query's name is written without pointers right behind its header.
    gsize qlen = req->pos - DNS_HEADER_SIZE - 4;
    // Type and class take the last 4 bytes of the query. For "example.com" pos is 29, so qlen is
    // 29 - 12 - 4 = 13, the same as the name's wire form with its final zero. The bytes are
    // compared as they are, letter case included.
    if (wlen != qlen || memcmp(wire, req->packet + DNS_HEADER_SIZE, qlen) != 0) {
        return FALSE;
    }
    // Type and class are compared as raw bytes, since both messages hold them in network order.
    if (*off + 4 > len || memcmp(msg + *off, req->packet + req->pos - 4, 4) != 0) {
        return FALSE;
    }
    *off += 4;
    return TRUE;
}

} // namespace

// NULL means that the message is not a reply to this query, and the query goes on waiting. A reply
// with an error code is still a result: it comes back with that code and no elements.
struct kelvor_dns_reply *dns_parse_reply(const guint8 *msg, gsize len, struct kelvor_dns_request *req)
{
    if (len < DNS_HEADER_SIZE) {
        return nullptr;
    }
    struct dns_header hdr;
    dns_header_decode(msg, &hdr);
    const struct dns_header *h = &hdr;
    gsize off = 0;
    if (h->qdcount != 1 || !dns_request_reply_cmp(req, msg, len, &off)) {
        return nullptr;
    }
    auto *reply = static_cast<struct kelvor_dns_reply *>(
        memory_pool_alloc0(req->pool, sizeof(struct kelvor_dns_reply)));
    reply->type = req->type;
    reply->request = req;
    reply->code = static_cast<enum dns_rcode>(h->rcode);
    if (h->rcode == DNS_RC_NOERROR) {
        // ancount comes from the message and is not relied on for bounds, as each record is
        // checked against len. A bad record ends the list, but those before it are kept and the
        // reply still counts as a success.
        for (guint i = 0; i < h->ancount; i++) {
            if (!dns_parse_rr(msg, len, &off, req, reply)) {
                msg_info("incomplete reply");
                break;
            }
        }
    }
    // Registered after the loop because each prepend changes the head of the list. The elements
    // themselves are pool memory, so only the list nodes need freeing.
    if (reply->elements != nullptr) {
        memory_pool_add_destructor(req->pool, (pool_destruct_func)g_list_free, reply->elements);
    }
    return reply;
}

namespace {

void dns_read_cb(gint fd, short what, void *arg)
{
    auto *resolver = static_cast<struct kelvor_dns_resolver *>(arg);
    guint8 buf[DNS_MAX_DATAGRAM];
    ssize_t r = recv(fd, buf, sizeof(buf), 0);
    // The comparison is signed, so a failed recv with its -1 leaves here too.
    if (r <= DNS_MIN_REPLY) {
        return;
    }
    struct dns_header h;
    dns_header_decode(buf, &h);
    if (h.qr == 0) {
        msg_info("got request while waiting for reply");
        return;
    }
    // No entry is normal for a late or repeated reply whose query has already ended.
    auto *req = static_cast<struct kelvor_dns_request *>(g_hash_table_lookup(resolver->requests, &h.qid));
    if (req == nullptr) {
        return;
    }
    struct kelvor_dns_reply *reply = dns_parse_reply(buf, (gsize)r, req);
    // The query stays in the table with its timer running, so a matching reply can still arrive.
    if (reply == nullptr) {
        return;
    }
    // Each accepted reply, whatever its return code, takes back one error. Scattered timeouts
    // among working lookups therefore don't build up to throttling.
    if (resolver->errors > 0) {
        resolver->errors--;
    }
    upstream_ok(&req->server->up, time(nullptr));
    finish_request(req, reply);
}

guint dns_id_hash(gconstpointer v)
{
    // Keys are read as 16-bit values, so both lookups and insertions must pass the address of a
    // guint16, as with req->id and the header's qid.
    return *static_cast<const guint16 *>(v);
}

gboolean dns_id_equal(gconstpointer v1, gconstpointer v2)
{
    return *static_cast<const guint16 *>(v1) == *static_cast<const guint16 *>(v2);
}

void random_key(guint32 key[4])
{
    // Anything but all 16 bytes counts as failure, and then all four words are filled again rather
    // than just the rest.
    if (getrandom(key, 4 * sizeof(guint32), 0) != (ssize_t)(4 * sizeof(guint32))) {
        for (gint i = 0; i < 4; i++) {
            key[i] = g_random_int();
        }
    }
}

} // namespace

void dns_header_encode(const struct dns_header *h, guint8 out[DNS_HEADER_SIZE])
{
    put16(out, h->qid);
    // The flags are packed from the high bit down, and each field is masked so that a large value
    // cannot spill into its neighbour. A plain query with rd set gives 01 00; a reply with qr, rd,
    // ra and code 3 gives 81 83.
    out[2] = (guint8)(((h->qr & 1) << 7) | ((h->opcode & 0xF) << 3) | ((h->aa & 1) << 2) | ((h->tc & 1) << 1) |
                      (h->rd & 1));
    out[3] = (guint8)(((h->ra & 1) << 7) | ((h->unused & 7) << 4) | (h->rcode & 0xF));
    put16(out + 4, h->qdcount);
    put16(out + 6, h->ancount);
    put16(out + 8, h->nscount);
    put16(out + 10, h->arcount);
}

void dns_header_decode(const guint8 in[DNS_HEADER_SIZE], struct dns_header *h)
{
    h->qid = get16(in);
    // The inverse of dns_header_encode. It reads exactly DNS_HEADER_SIZE bytes, so the caller
    // checks the message's length first.
    h->qr = (guint8)(in[2] >> 7);
    h->opcode = (guint8)((in[2] >> 3) & 0xF);
    h->aa = (guint8)((in[2] >> 2) & 1);
    h->tc = (guint8)((in[2] >> 1) & 1);
    h->rd = (guint8)(in[2] & 1);
    h->ra = (guint8)(in[3] >> 7);
    h->unused = (guint8)((in[3] >> 4) & 7);
    h->rcode = (guint8)(in[3] & 0xF);
    h->qdcount = get16(in + 4);
    h->ancount = get16(in + 6);
    h->nscount = get16(in + 8);
    h->arcount = get16(in + 10);
}

// Prepares a sequence that visits every number from low to high once before repeating. The bit
// width is rounded up to an even number because permutor_e needs two equal halves. For 0 to 65535
// the width is 16 and each half has 8 bits; for 100 numbers it grows from 7 to 8, with halves of 4
// bits.
void dns_k_permutor_init(struct dns_k_permutor *p, guint low, guint high)
{
    p->length = high - low + 1;
    p->limit = high;
    guint width = 0;
    while (((guint64)1 << width) < p->length) {
        width++;
    }
    width += width & 1;
    p->shift = width / 2;
    p->mask = (1u << p->shift) - 1;
    p->rounds = 8;
    p->stepi = 0;
    p->tea.cycles = 32;
    random_key(p->tea.key);
}

guint dns_k_permutor_step(struct dns_k_permutor *p)
{
    guint n;
    do {
        // The permutation covers a power of two, which can be larger than the range, so outputs
        // beyond it are skipped. With 100 numbers it yields 0 to 255, and 100 to 255 are passed
        // over. Adding low afterwards, as limit + 1 - length, moves the result into the range.
        n = permutor_e(p, p->stepi++);
    } while (n >= p->length);
    return n + (p->limit + 1 - p->length);
}

// Scrambles n under the seed s, one seed byte per round. Each step can be reversed because sbox is
// a permutation, so for a fixed seed different inputs give different results.
guint16 dns_k_shuffle16(guint16 n, guint s)
{
    guint8 a = (guint8)(n >> 8);
    guint8 b = (guint8)n;
    for (gint i = 0; i < 4; i++) {
        a ^= (guint8)s;
        a = sbox[a] ^ b;
        b = sbox[b] ^ a;
        s >>= 8;
    }
    return (guint16)((a << 8) | b);
}

const gchar *dns_strerror(enum dns_rcode rcode)
{
    // A code without a name is written into this one buffer, so the text is good only until the
    // next such call.
    static gchar unknown[16];
    guint i = (guint)rcode & 0xF;
    if (dns_rcodes[i] != nullptr) {
        return dns_rcodes[i];
    }
    g_snprintf(unknown, sizeof(unknown), "UNKNOWN: %d", (gint)i);
    return unknown;
}

const gchar *dns_strtype(enum kelvor_request_type type)
{
    guint i = (guint)type;
    return i < G_N_ELEMENTS(dns_types) ? dns_types[i] : "unknown request";
}

struct kelvor_dns_resolver *dns_resolver_init(struct event_base *ev_base, const struct kelvor_dns_settings *cfg)
{
    auto *resolver = static_cast<struct kelvor_dns_resolver *>(
        memory_pool_alloc0(cfg->pool, sizeof(struct kelvor_dns_resolver)));
    resolver->requests = g_hash_table_new(dns_id_hash, dns_id_equal);
    // The pool destroys the table, which covers the early returns below as well. The table has no
    // free functions because the requests belong to their own pools.
    memory_pool_add_destructor(cfg->pool, (pool_destruct_func)g_hash_table_destroy, resolver->requests);
    dns_k_permutor_init(&resolver->permutor, 0, 65535);
    resolver->request_timeout = cfg->dns_timeout;
    resolver->max_retransmits = cfg->dns_retransmits;
    resolver->max_errors = cfg->dns_throttling_errors;
    resolver->static_pool = cfg->pool;
    resolver->throttling_time.tv_sec = cfg->dns_throttling_time / 1000;
    // The setting is in milliseconds: 1500 becomes 1 second and 500000 microseconds.
    resolver->throttling_time.tv_usec = (cfg->dns_throttling_time % 1000) * 1000;
    resolver->ev_base = ev_base;

    if (cfg->nameservers != nullptr) {
        for (GList *cur = cfg->nameservers; cur != nullptr; cur = cur->next) {
            parse_nameserver(resolver, static_cast<const gchar *>(cur->data));
        }
        // The system's file is read only if no configured entry was usable. One good entry is
        // enough to leave it alone.
        if (resolver->servers_num == 0) {
            msg_info("no valid nameservers defined, try to parse resolv.conf");
            if (!parse_resolv_conf(resolver) || resolver->servers_num == 0) {
                msg_info("cannot parse resolv.conf and no nameservers defined, so no ways to resolve "
                         "addresses");
                return nullptr;
            }
        }
    }
    else if (!parse_resolv_conf(resolver) || resolver->servers_num == 0) {
        msg_err("cannot parse resolv.conf and no nameservers defined, so no ways to resolve addresses");
        return nullptr;
    }

    for (gint i = 0; i < resolver->servers_num; i++) {
        // A socket that cannot be opened now doesn't stop the start: its sock stays -1, and the
        // next query or resend that picks the server tries again.
        open_server_socket(resolver, &resolver->servers[i]);
    }
    return resolver;
}

// Stops the events and sockets but leaves the memory to the pool. Queries found in the table are
// dropped without their callbacks being called.
void dns_resolver_close(struct kelvor_dns_resolver *resolver)
{
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, resolver->requests);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        auto *req = static_cast<struct kelvor_dns_request *>(v);
        event_del(&req->timer_event);
        dns_io_fin(req);
        // Entries are removed through the iterator, since changing the table in another way would
        // invalidate it.
        g_hash_table_iter_remove(&it);
    }
    if (resolver->throttling) {
        event_del(&resolver->throttling_event);
        resolver->throttling = FALSE;
    }
    for (gint i = 0; i < resolver->servers_num; i++) {
        struct kelvor_dns_server *srv = &resolver->servers[i];
        if (srv->ev_set) {
            // The event is deleted while its descriptor is still open, as libevent may need it to
            // stop watching. Resetting the fields makes a second call harmless.
            event_del(&srv->ev);
            srv->ev_set = FALSE;
        }
        if (srv->sock != -1) {
            close(srv->sock);
            srv->sock = -1;
        }
    }
}

// On TRUE the result arrives later through cb; on FALSE nothing was started and cb is not called.
// The variable arguments depend on type: a pointer to an in_addr for PTR, then service, protocol
// and domain for SRV, and one name for the rest.
gboolean make_dns_request(struct kelvor_dns_resolver *resolver, struct kelvor_async_session *session,
                          memory_pool_t *pool, dns_callback_type cb, gpointer ud,
                          enum kelvor_request_type type, ...)
{
    // Throttling turns away new queries only. Those already under way keep their timers and can
    // still be answered.
    if (resolver->throttling) {
        return FALSE;
    }

    g_autofree gchar *name = nullptr;
    va_list args;
    va_start(args, type);
    switch (type) {
    case DNS_REQUEST_PTR: {
        auto *addr = va_arg(args, const struct in_addr *);
        // The address is stored in network order, so its bytes are taken from last to first: a, b,
        // c, d becomes d.c.b.a under in-addr.arpa.
        auto *b = reinterpret_cast<const guint8 *>(&addr->s_addr);
        name = g_strdup_printf("%d.%d.%d.%d.in-addr.arpa", b[3], b[2], b[1], b[0]);
        break;
    }
    case DNS_REQUEST_SRV: {
        const gchar *service = va_arg(args, const gchar *);
        const gchar *proto = va_arg(args, const gchar *);
        const gchar *target = va_arg(args, const gchar *);
        name = g_strdup_printf("_%s._%s.%s", service, proto, target);
        break;
    }
    default:
        name = g_strdup(va_arg(args, const gchar *));
        break;
    }
    va_end(args);

    auto *req = static_cast<struct kelvor_dns_request *>(
        memory_pool_alloc0(pool, sizeof(struct kelvor_dns_request)));
    req->pool = pool;
    req->resolver = resolver;
    req->func = cb;
    req->arg = ud;
    req->type = type;
    req->session = session;
    if (!build_query(req, name)) {
        return FALSE;
    }
    req->retransmits = 0;
    req->time = time(nullptr);

    struct kelvor_dns_server *srv = choose_server(resolver);
    if (srv == nullptr) {
        msg_err("cannot find suitable server for request");
        return FALSE;
    }
    if (srv->sock == -1 && !open_server_socket(resolver, srv)) {
        return FALSE;
    }
    req->server = srv;
    req->sock = srv->sock;
    req->tv.tv_sec = resolver->request_timeout / 1000;
    req->tv.tv_usec = (resolver->request_timeout % 1000) * 1000;
    // The timer is prepared before sending even though it is not started here. If the send has to
    // wait, dns_retransmit_handler starts it later through arm_and_register.
    evtimer_set(&req->timer_event, dns_timer_cb, req);
    event_base_set(resolver->ev_base, &req->timer_event);

    // Every id of the range may be pending at once only in theory; then the query waits for none.
    guint tries = 0;
    // The id from build_query may still be in use by an older query, so the permutor is stepped
    // until a free one turns up. It yields each of the 65536 ids once per cycle, so after that
    // many steps all have been tried.
    while (g_hash_table_lookup(resolver->requests, &req->id) != nullptr) {
        if (++tries > 65536) {
            msg_err("no free query id for %s", req->requested_name);
            return FALSE;
        }
        set_packet_id(req, (guint16)dns_k_permutor_step(&resolver->permutor));
    }

    gint r = send_dns_request(req);
    if (r == 1) {
        arm_and_register(req);
        return TRUE;
    }
    // 0 means that the write event now owns the next step, which is success for the caller. The
    // query enters the table once it has actually been sent.
    return r == 0;
}
