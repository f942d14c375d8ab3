// DNS resolver against a fake nameserver on loopback: nameserver lines and resolv.conf, query
// ids, the query's wire form, answers of every type with compression, cut and malformed
// replies (every prefix and every single-byte change of a reply parsed within its exact
// bounds), retransmission to failure, throttling and a session that goes away.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "dns.h"
#include "events.h"
#include "poll_until.h"
#include "temp_dir.h"

using cfg_testlib::log_capture;
using bytes = std::vector<guint8>;

namespace {

// A UDP socket on 127.0.0.1 that plays the nameserver; the resolver's port seam points at it.
class FakeNameserver {
public:
    // Port 0 in the bind makes the kernel pick a free port, so tests do not collide with a real
    // nameserver or with each other. The chosen port goes into the global dns_server_port, so a
    // test builds this object before it calls start().
    FakeNameserver()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
        socklen_t len = sizeof(sin);
        // getsockname overwrites sin with the bound address; until then sin_port is still the zero
        // that was passed to bind.
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&sin), &len);
        saved_port_ = dns_server_port;
        dns_server_port = ntohs(sin.sin_port);
    }
    ~FakeNameserver()
    {
        // The port is a process-wide global, so it is put back for the tests that run later in the
        // same binary.
        dns_server_port = saved_port_;
        close(fd_);
    }

    // The next query, or an empty vector when none comes within the timeout.
    bytes receive(int timeout_ms = WORK_DEADLINE_MS)
    {
        struct pollfd p = {fd_, POLLIN, 0};
        // poll gives 0 on a timeout and -1 on an error, and both end as an empty vector; callers
        // check for that before they index into the query.
        if (poll(&p, 1, timeout_ms) != 1) {
            return {};
        }
        guint8 buf[4096];
        // recvfrom uses the length both as input and as output, so it is set to the full size
        // again before each call.
        peer_len_ = sizeof(peer_);
        // The sender's address is kept in peer_, which is why reply() needs an earlier successful
        // receive() and answers whoever sent the latest datagram.
        ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&peer_), &peer_len_);
        return n > 0 ? bytes(buf, buf + n) : bytes{};
    }
    void reply(const bytes &msg)
    {
        sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr *>(&peer_), peer_len_);
    }

private:
    gint fd_ = -1;
    guint16 saved_port_ = 53;
    struct sockaddr_in peer_ = {};
    socklen_t peer_len_ = 0;
};

// Network byte order, high byte first: 0x0185 is appended as 0x01, 0x85. Bits above the low
// sixteen are dropped by the casts.
void put16(bytes &b, unsigned v)
{
    b.push_back((guint8)(v >> 8));
    b.push_back((guint8)v);
}

// An answer record whose owner is the question's name (a pointer to offset 12).
bytes rr(unsigned type, const bytes &rdata)
{
    bytes b = {0xC0, 0x0C};
    put16(b, type);
    // Class 1 is IN; the four bytes after it are the TTL, 0x0E10 or 3600 seconds.
    put16(b, 1);
    b.insert(b.end(), {0, 0, 0x0E, 0x10});
    // The length field follows the real size of rdata, so a test that passes damaged rdata gets a
    // well-framed record with bad contents inside it.
    put16(b, (unsigned)rdata.size());
    b.insert(b.end(), rdata.begin(), rdata.end());
    return b;
}

// Turns dotted text into length-prefixed labels closed by a zero byte: "a.b" becomes 1 'a' 1 'b'
// 0. The 63-byte label limit is not enforced here, so callers pass names that already respect it.
bytes wire_name(const std::string &dotted)
{
    bytes b;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos) {
            // The last label has no dot after it, so the end of the string stands in for one;
            // start then becomes size + 1 and the loop ends.
            dot = dotted.size();
        }
        b.push_back((guint8)(dot - start));
        b.insert(b.end(), dotted.begin() + (long)start, dotted.begin() + (long)dot);
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// The reply to a query: its id and question, the flags of an answer, the records given.
bytes answer(const bytes &query, std::vector<bytes> records, unsigned rcode = 0)
{
    // The query must hold at least the 12-byte header, since the id is taken from its first two
    // bytes and the question from everything after offset 12.
    bytes b(query.begin(), query.begin() + 2);
    b.push_back(0x81); // QR, RD
    // 0x80 is the RA bit and the low four bits carry the response code, so NXDOMAIN (3) gives
    // 0x83. An rcode above 15 would spill into the neighbouring flag bits.
    b.push_back((guint8)(0x80 | rcode));
    put16(b, 1);
    put16(b, (unsigned)records.size());
    put16(b, 0);
    put16(b, 0);
    // Copying the rest of the query works as the question section because a query carries one
    // question and no other records, which QueriesOnTheWire checks.
    b.insert(b.end(), query.begin() + 12, query.end());
    for (const auto &r : records) {
        b.insert(b.end(), r.begin(), r.end());
    }
    return b;
}

// Collects what the callback delivers. Calls are counted and elements appended, while code keeps
// the value of the latest reply, so one result can serve several requests in a row.
struct result {
    int calls = 0;
    enum dns_rcode code = DNS_RC_NOERROR;
    std::vector<union kelvor_reply_element> elements;
};

// Elements are copied out by value in list order. The copy is shallow: a pointer held in an
// element still refers to the reply's own memory, so that memory has to outlive the checks.
void on_reply(struct kelvor_dns_reply *reply, gpointer arg)
{
    auto *r = static_cast<result *>(arg);
    r->calls++;
    r->code = reply->code;
    for (GList *cur = reply->elements; cur != nullptr; cur = cur->next) {
        r->elements.push_back(*static_cast<union kelvor_reply_element *>(cur->data));
    }
}

// Gives every test a fresh event base, pool and settings. A test adjusts settings_ first and calls
// start() afterwards; requests then make progress only while the test turns the loop through
// loop_until() or run_for().
class Resolver : public ::testing::Test {
protected:
    void SetUp() override
    {
        base_ = event_base_new();
        pool_ = memory_pool_new(memory_pool_get_size());
        settings_.pool = pool_;
        settings_.dns_timeout = 2000;
        settings_.dns_retransmits = 5;
        settings_.dns_throttling_errors = 20;
        settings_.dns_throttling_time = 10000;
    }
    void TearDown() override
    {
        // resolver_ is null when start() was not reached, when it failed, or when a test closed
        // the resolver itself. The resolver goes first because it was set up with the pool and the
        // event base freed below.
        if (resolver_ != nullptr) {
            dns_resolver_close(resolver_);
        }
        // Only the list cells are released; the strings in them are borrowed from the tests.
        g_list_free(settings_.nameservers);
        memory_pool_delete(pool_);
        event_base_free(base_);
    }

    // Appends the servers to settings_ in the order given and builds the resolver from them. The
    // strings are not copied into the list, so they must live as long as it does; the tests pass
    // literals.
    struct kelvor_dns_resolver *start(std::vector<const char *> servers = {"127.0.0.1"})
    {
        for (const char *s : servers) {
            settings_.nameservers = g_list_append(settings_.nameservers, const_cast<char *>(s));
        }
        resolver_ = dns_resolver_init(base_, &settings_);
        return resolver_;
    }

    // Runs the loop until pred holds or the deadline passes.
    bool loop_until(const std::function<bool()> &pred, int ms = WORK_DEADLINE_MS)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!pred() && std::chrono::steady_clock::now() < deadline) {
            // EVLOOP_ONCE blocks until some event is ready, so a 10 ms exit timer bounds each
            // turn. Without it an idle loop would not come back to check pred or the deadline.
            struct timeval tv = {0, 10000};
            event_base_loopexit(base_, &tv);
            event_base_loop(base_, EVLOOP_ONCE);
        }
        return pred();
    }

    // The predicate is never true, so the loop runs for the whole time. Tests use this to show
    // that something does not happen, such as a second callback.
    void run_for(int ms)
    {
        loop_until([] { return false; }, ms);
    }

    struct event_base *base_ = nullptr;
    memory_pool_t *pool_ = nullptr;
    // A member and not a local of start(), because the resolver is given its address and the tests
    // keep using the resolver after start() returns.
    struct kelvor_dns_settings settings_ = {};
    struct kelvor_dns_resolver *resolver_ = nullptr;
};

TEST_F(Resolver, NameserverLinesInOrderAndPriorities)
{
    log_capture log;
    // Six lines give five servers, as the unparsable address is dropped. A number is the priority
    // itself, m stands for 100 and s for 1; "5x" keeps the 5 and has the x reported, and q falls
    // back to 0 because master/slave mode is already on.
    struct kelvor_dns_resolver *r =
        start({"10.0.0.3:5", "10.0.0.4:5x", "not-an-address", "10.0.0.1:m", "10.0.0.2:s", "10.0.0.5:q"});
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->servers_num, 5);
    struct {
        const char *name;
        guint priority;
    } want[] = {{"10.0.0.3", 5}, {"10.0.0.4", 5}, {"10.0.0.1", 100}, {"10.0.0.2", 1}, {"10.0.0.5", 0}};
    for (int i = 0; i < 5; i++) {
        EXPECT_STREQ(r->servers[i].name, want[i].name) << "in the order written";
        EXPECT_EQ(r->servers[i].up.priority, want[i].priority) << want[i].name;
        EXPECT_GE(r->servers[i].sock, 0);
    }
    EXPECT_TRUE(r->is_master_slave);
    EXPECT_TRUE(log.has("bad character 'x', must be 'm' or 's' or a numeric priority")) << log.all();
    EXPECT_FALSE(log.has("bad character '5'"));
    EXPECT_TRUE(log.has("cannot parse ip address of nameserver: not-an-address")) << log.all();
    EXPECT_TRUE(log.has("master/slave mode is turned on, and q character is invalid")) << log.all();
}

TEST_F(Resolver, ResolvConfFallback)
{
    log_capture log;
    TempDir dir("kelvor-dns");
    std::string conf = dir.file("resolv.conf");
    FILE *f = fopen(conf.c_str(), "w");
    // The lines cover a comment, several blanks after the keyword, a keyword in mixed case with a
    // bad address, a keyword with no address, and blanks around a good line. Two usable addresses
    // should remain.
    fputs("domain example\n# comment\nnameserver   192.0.2.53\nNameServer x\nnameserver\n  nameserver 192.0.2.54  \n", f);
    fclose(f);
    const gchar *saved = dns_resolv_conf_path;
    dns_resolv_conf_path = conf.c_str();

    // The one configured server cannot be parsed, which leaves the list without a valid entry and
    // triggers the fallback to the file.
    struct kelvor_dns_resolver *r = start({"bogus"});
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(log.has("no valid nameservers defined, try to parse resolv.conf")) << log.all();
    ASSERT_EQ(r->servers_num, 2);
    EXPECT_STREQ(r->servers[0].name, "192.0.2.53");
    EXPECT_STREQ(r->servers[1].name, "192.0.2.54");
    EXPECT_EQ(r->servers[0].up.priority, 0u);
    EXPECT_TRUE(log.has("cannot parse ip address of nameserver: x")) << log.all();
    EXPECT_TRUE(log.has("cannot parse empty nameserver line in resolv.conf")) << log.all();
    dns_resolver_close(r);

    // No configured and no usable system nameserver: no resolver.
    f = fopen(conf.c_str(), "w");
    fputs("domain example\n", f);
    fclose(f);
    // The list still holds "bogus"; it is emptied so that the next two attempts have no configured
    // server at all.
    g_list_free(settings_.nameservers);
    settings_.nameservers = nullptr;
    // The resolver was closed by hand above, so the pointer is cleared to keep TearDown from
    // closing it a second time.
    resolver_ = nullptr;
    EXPECT_EQ(dns_resolver_init(base_, &settings_), nullptr);
    EXPECT_TRUE(log.has("cannot parse resolv.conf and no nameservers defined, so no ways to resolve addresses"));
    std::string missing = dir.file("missing");
    // The global keeps a bare pointer into this string, so the string has to stay alive through
    // the call below. Here the file does not exist, whereas before it existed without a nameserver
    // line.
    dns_resolv_conf_path = missing.c_str();
    EXPECT_EQ(dns_resolver_init(base_, &settings_), nullptr);
    dns_resolv_conf_path = saved;
}

TEST(DnsIds, PermutorCoversTheRangeOnceAndTextsAreNamed)
{
    struct dns_k_permutor p;
    dns_k_permutor_init(&p, 0, 65535);
    std::vector<bool> seen(65536, false);
    // 65536 steps with no repeat and no value above 65535 can only mean that each id came up
    // exactly once.
    for (int i = 0; i < 65536; i++) {
        guint id = dns_k_permutor_step(&p);
        ASSERT_LT(id, 65536u);
        ASSERT_FALSE(seen[id]) << "id " << id << " twice";
        seen[id] = true;
    }
    struct dns_k_permutor q;
    // A range that starts above zero and whose size, 1000, is not a power of two. A set of 1000
    // members after 1000 steps rules out repeats.
    dns_k_permutor_init(&q, 1000, 1999);
    std::set<guint> small;
    for (int i = 0; i < 1000; i++) {
        guint id = dns_k_permutor_step(&q);
        ASSERT_GE(id, 1000u);
        ASSERT_LE(id, 1999u);
        small.insert(id);
    }
    EXPECT_EQ(small.size(), 1000u);

    EXPECT_STREQ(dns_strerror(DNS_RC_NXDOMAIN), "NXDOMAIN");
    EXPECT_STREQ(dns_strerror(static_cast<enum dns_rcode>(12)), "UNKNOWN: 12");
    // 0x13 masked with 0x0F is 3, the code of NXDOMAIN; 12 fits the mask but has no name, so its
    // number is printed.
    EXPECT_STREQ(dns_strerror(static_cast<enum dns_rcode>(0x13)), "NXDOMAIN") << "low four bits";
    EXPECT_STREQ(dns_strtype(DNS_REQUEST_AAA), "AAA request");
}

TEST_F(Resolver, QueriesOnTheWire)
{
    log_capture log;
    FakeNameserver ns;
    ASSERT_NE(start(), nullptr);
    // send issues one request, and name and qtype are what the question section must then contain.
    struct Case {
        enum kelvor_request_type type;
        std::function<gboolean(result *)> send;
        bytes name;
        unsigned qtype;
    };
    struct in_addr a;
    inet_pton(AF_INET, "192.0.2.1", &a);
    std::string long_label(70, 'l');
    // Sized up front and not resized later, because each request keeps a pointer to its element as
    // the callback argument.
    std::vector<result> res(6);
    Case cases[] = {
        {DNS_REQUEST_A, [&](result *r) { return make_dns_request(resolver_, nullptr, pool_, on_reply, r, DNS_REQUEST_A, "a..b"); },
         wire_name("a.b"), 1},
        {DNS_REQUEST_PTR, [&](result *r) { return make_dns_request(resolver_, nullptr, pool_, on_reply, r, DNS_REQUEST_PTR, &a); },
         wire_name("1.2.0.192.in-addr.arpa"), 12},
        {DNS_REQUEST_SRV, [&](result *r) { return make_dns_request(resolver_, nullptr, pool_, on_reply, r, DNS_REQUEST_SRV, "ldap", "tcp", "example.org"); },
         wire_name("_ldap._tcp.example.org"), 33},
        {DNS_REQUEST_MX, [&](result *r) { return make_dns_request(resolver_, nullptr, pool_, on_reply, r, DNS_REQUEST_MX, "b\xc3\xbc" "cher.example"); },
         wire_name("xn--bcher-kva.example"), 15},
        {DNS_REQUEST_TXT, [&](result *r) { return make_dns_request(resolver_, nullptr, pool_, on_reply, r, DNS_REQUEST_TXT, (long_label + ".x").c_str()); },
         wire_name(long_label.substr(0, 63) + ".x"), 16},
        {DNS_REQUEST_AAA, [&](result *r) { return make_dns_request(resolver_, nullptr, pool_, on_reply, r, DNS_REQUEST_AAA, "host."); },
         wire_name("host"), 28},
    };
    std::set<unsigned> ids;
    for (size_t i = 0; i < G_N_ELEMENTS(cases); i++) {
        ASSERT_TRUE(cases[i].send(&res[i])) << i;
        bytes q = ns.receive();
        ASSERT_GE(q.size(), 12u) << i;
        ids.insert((unsigned)(q[0] << 8 | q[1]));
        EXPECT_EQ(q[2], 0x01) << "only RD";
        EXPECT_EQ(q[3], 0x00);
        // One question, and zero answer, authority and additional records.
        EXPECT_EQ(bytes(q.begin() + 4, q.begin() + 12), (bytes{0, 1, 0, 0, 0, 0, 0, 0}));
        bytes tail = cases[i].name;
        put16(tail, cases[i].qtype);
        put16(tail, 1);
        EXPECT_EQ(bytes(q.begin() + 12, q.end()), tail) << "case " << i;
    }
    EXPECT_EQ(ids.size(), G_N_ELEMENTS(cases)) << "every pending query has its own id";
    EXPECT_TRUE(log.has("name contains two or more dots in a row, replace it with one dot")) << log.all();
    EXPECT_TRUE(log.has("dns name component is longer than 63 bytes, should be stripped")) << log.all();
    // No query was answered and the loop was not run, so all of them are still pending; this is
    // also what makes the check for distinct ids meaningful.
    EXPECT_EQ(g_hash_table_size(resolver_->requests), G_N_ELEMENTS(cases));
}

TEST_F(Resolver, AnswersOfEveryType)
{
    log_capture log;
    FakeNameserver ns;
    ASSERT_NE(start(), nullptr);

    // One full round trip. The query is read before the loop is turned, so this relies on
    // make_dns_request sending it at once. An ASSERT that fails in here leaves only the lambda,
    // and the test goes on.
    auto ask = [&](enum kelvor_request_type type, const char *name, std::vector<bytes> records, result &r,
                   unsigned rcode = 0) {
        ASSERT_TRUE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, type, name));
        bytes q = ns.receive();
        ASSERT_FALSE(q.empty());
        ns.reply(answer(q, std::move(records), rcode));
        ASSERT_TRUE(loop_until([&] { return r.calls > 0; }));
        EXPECT_EQ(r.calls, 1);
    };

    result a;
    ask(DNS_REQUEST_A, "www.example",
        {rr(5, {0xC0, 0x0C}), rr(1, {192, 0, 2, 7}), rr(1, {192, 0, 2, 8}), rr(28, bytes(16, 1))}, a);
    EXPECT_EQ(a.code, DNS_RC_NOERROR);
    ASSERT_EQ(a.elements.size(), 2u) << "CNAME and AAAA records are passed over";
    EXPECT_EQ(a.elements[0].a.addr[0].s_addr, htonl(0xC0000208)) << "the last answer first";
    EXPECT_EQ(a.elements[1].a.addr[0].s_addr, htonl(0xC0000207));

    result mx;
    // Preference 10, the label "mail", then a pointer to offset 12, where the question holds
    // "example"; joined they give mail.example.
    bytes mxdata = {0, 10, 4, 'm', 'a', 'i', 'l', 0xC0, 0x0C};
    ask(DNS_REQUEST_MX, "example", {rr(15, mxdata)}, mx);
    ASSERT_EQ(mx.elements.size(), 1u);
    EXPECT_EQ(mx.elements[0].mx.priority, 10);
    EXPECT_STREQ(mx.elements[0].mx.name, "mail.example") << "a pointer into the question";

    result txt;
    // After "abc" and "de" comes a length of 9 with a single byte left in the record, so that last
    // string is left out.
    ask(DNS_REQUEST_TXT, "t.example", {rr(16, {3, 'a', 'b', 'c', 2, 'd', 'e', 9, 'x'})}, txt);
    ASSERT_EQ(txt.elements.size(), 1u);
    EXPECT_STREQ(txt.elements[0].txt.data, "abcde") << "strings joined while they fit the record";

    result srv;
    // Priority 1, weight 2 and port 0x0185, which is 389; the target name follows uncompressed.
    bytes srvdata = {0, 1, 0, 2, 0x01, 0x85};
    bytes target = wire_name("ldap.example");
    srvdata.insert(srvdata.end(), target.begin(), target.end());
    ask(DNS_REQUEST_SRV, "x", {rr(33, srvdata)}, srv);
    ASSERT_EQ(srv.elements.size(), 1u);
    EXPECT_EQ(srv.elements[0].srv.priority, 1);
    EXPECT_EQ(srv.elements[0].srv.weight, 2);
    EXPECT_EQ(srv.elements[0].srv.port, 389);
    EXPECT_STREQ(srv.elements[0].srv.target, "ldap.example");

    result ptr;
    ask(DNS_REQUEST_PTR, "7.2.0.192.in-addr.arpa", {rr(12, wire_name("host.example"))}, ptr);
    ASSERT_EQ(ptr.elements.size(), 1u);
    EXPECT_STREQ(ptr.elements[0].ptr.name, "host.example");

    result aaaa;
    bytes v6(16, 0);
    v6[15] = 1;
    // The first record is ::1 and stays in the reply although the record after it has the wrong
    // size.
    ask(DNS_REQUEST_AAA, "six", {rr(28, v6), rr(28, bytes(4, 0))}, aaaa);
    ASSERT_EQ(aaaa.elements.size(), 1u) << "a 4-byte AAAA record ends the list";
    EXPECT_EQ(aaaa.elements[0].aaa.addr.s6_addr[15], 1);

    result nx;
    // A failure code without records still reaches the callback, once and with an empty list.
    ask(DNS_REQUEST_A, "missing.example", {}, nx, DNS_RC_NXDOMAIN);
    EXPECT_EQ(nx.code, DNS_RC_NXDOMAIN);
    EXPECT_TRUE(nx.elements.empty());
    EXPECT_EQ(g_hash_table_size(resolver_->requests), 0u) << "answered queries are gone";
}

TEST_F(Resolver, RepliesThatAreNotTheAnswerChangeNothing)
{
    log_capture log;
    FakeNameserver ns;
    ASSERT_NE(start(), nullptr);
    result r;
    ASSERT_TRUE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, DNS_REQUEST_A, "host.example"));
    bytes q = ns.receive();
    ASSERT_FALSE(q.empty());
    bytes good = answer(q, {rr(1, {10, 0, 0, 1})});

    bytes no_qr = good;
    // Clears the QR bit: 0x81 becomes 0x01, which marks the message as a query.
    no_qr[2] &= 0x7F;
    bytes other_id = good;
    other_id[1] ^= 0x5A;
    bytes other_name = good;
    // Offset 12 is the length of the first label and 13 its first letter, so 'h' becomes 'H'. The
    // reply is expected to be ignored, so the question's name has to match in case as well.
    other_name[13] ^= 0x20;
    bytes other_type = good;
    // The name takes 14 bytes, so index 12 + 14 + 1 = 27 is the low byte of the question type; A
    // (1) turns into AAAA (28).
    other_type[12 + wire_name("host.example").size() + 1] = 28;
    bytes loop = good;
    loop.resize(12);
    put16(loop, 0xC00C); // the question's name points at itself
    // The padding to 40 bytes gets the message past the size check, so that it is the pointer that
    // stops it.
    loop.resize(40, 0);
    bytes beyond = good;
    beyond.resize(12);
    // 0x3FFF, or 16383, is the largest offset a 14-bit pointer can express.
    put16(beyond, 0xC000 | 0x3FFF);
    beyond.resize(40, 0);
    // Twenty bytes are the header, the whole label "host", and the length and first two letters of
    // "example".
    bytes cut_question(good.begin(), good.begin() + 20);
    cut_question.resize(30, 0x3F); // padded past the size floor with label bytes that run off the end

    struct {
        bytes msg;
        const char *why;
    } cases[] = {
        {bytes(good.begin(), good.begin() + 28), "28 bytes"},
        {no_qr, "a query, not a reply"},
        {other_id, "no pending query with this id"},
        {other_name, "another name in the question"},
        {other_type, "another type in the question"},
        {loop, "a compression loop in the question"},
        {beyond, "a pointer beyond the message"},
        {cut_question, "a question cut short"},
    };
    for (const auto &c : cases) {
        ns.reply(c.msg);
        run_for(30);
        EXPECT_EQ(r.calls, 0) << c.why;
    }
    EXPECT_TRUE(log.has("got request while waiting for reply")) << log.all();
    EXPECT_TRUE(log.has("invalid DNS pointer")) << log.all();
    EXPECT_EQ(g_hash_table_size(resolver_->requests), 1u) << "the query still waits";

    // The untouched reply is accepted after all the ignored ones, which shows that none of them
    // used up the request. The pauses add up to about 240 ms, well inside the 2000 ms timeout.
    ns.reply(good);
    ASSERT_TRUE(loop_until([&] { return r.calls > 0; }));
    ASSERT_EQ(r.elements.size(), 1u);
    EXPECT_EQ(r.elements[0].a.addr[0].s_addr, htonl(0x0A000001));
}

// Every prefix of a reply, every single-byte change and hostile answer records: the parser
// reads only inside the exact buffer (the sanitizer build checks) and always ends.
TEST_F(Resolver, CutAndMalformedRepliesAreParsedWithinBounds)
{
    log_capture log;
    FakeNameserver ns;
    ASSERT_NE(start(), nullptr);
    result r;
    ASSERT_TRUE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, DNS_REQUEST_MX, "mx.example"));
    bytes q = ns.receive();
    ASSERT_FALSE(q.empty());
    // The table is keyed by the id as a host-order 16-bit number, so the two wire bytes are
    // combined first, and the lookup takes a pointer to it.
    guint16 id = (guint16)(q[0] << 8 | q[1]);
    // The loop is not run in this test, so neither a reply nor a timeout can end the request, and
    // req stays usable for every parse below.
    auto *req = static_cast<struct kelvor_dns_request *>(g_hash_table_lookup(resolver_->requests, &id));
    ASSERT_NE(req, nullptr);

    bytes mx1 = {0, 5, 2, 'm', '1', 0xC0, 0x0C};
    bytes mx2 = {0, 9, 0xC0, 0x0C};
    // The CNAME between the two MX records is passed over, so the intact reply yields two
    // elements.
    bytes good = answer(q, {rr(15, mx1), rr(5, {0xC0, 0x0C}), rr(15, mx2)});
    auto parse = [&](const bytes &msg) {
        // Exactly as long as the datagram, so a read past it is caught.
        auto copy = std::make_unique<guint8[]>(msg.size());
        std::copy(msg.begin(), msg.end(), copy.get());
        return dns_parse_reply(copy.get(), msg.size(), req);
    };
    struct kelvor_dns_reply *full = parse(good);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(g_list_length(full->elements), 2u);

    // answer() repeats the query's header and question in full, so its records start exactly at
    // the query's length. A shorter cut damages the question and gives no reply; a cut from here
    // on keeps the question and loses at least the second MX record.
    size_t question_end = q.size();
    for (size_t len = 0; len < good.size(); len++) {
        struct kelvor_dns_reply *cut = parse(bytes(good.begin(), good.begin() + (long)len));
        if (len < question_end) {
            EXPECT_EQ(cut, nullptr) << "cut at " << len;
        }
        else {
            ASSERT_NE(cut, nullptr) << "cut at " << len;
            EXPECT_LT(g_list_length(cut->elements), 2u) << "cut at " << len;
        }
    }
    for (size_t i = 0; i < good.size(); i++) {
        // Four values are tried per byte: an end-of-name zero, the longest label length, and the
        // lowest and highest first byte of a pointer. The result is not checked, since some
        // changes leave a valid reply; what counts is that parse returns and stays in bounds.
        for (unsigned v : {0x00u, 0x3Fu, 0xC0u, 0xFFu}) {
            bytes m = good;
            m[i] = (guint8)v;
            parse(m);
        }
    }

    // In turn: an owner name with no fixed fields after it, a pointer to offset 255 in a 63-byte
    // message, a 63-byte label with one byte present, and rdata too short for the preference.
    struct {
        bytes record;
        const char *message;
    } hostile[] = {
        {{0xC0, 0x0C + 0}, "stripped dns reply"},
        {rr(15, {0, 1, 0xC0, 0xFF}), "invalid labels in MX record"},
        {rr(15, {0, 1, 0x3F, 'a'}), "invalid labels in MX record"},
        {rr(15, {0}), "invalid labels in MX record"},
    };
    for (const auto &h : hostile) {
        // Cleared so that the messages found below come from this record and not from an earlier
        // case.
        log.clear();
        // A good MX record stands before the bad one and must survive, so the parser keeps what it
        // has read when it stops.
        struct kelvor_dns_reply *reply = parse(answer(q, {rr(15, mx1), h.record}));
        ASSERT_NE(reply, nullptr) << h.message;
        EXPECT_EQ(g_list_length(reply->elements), 1u) << h.message;
        EXPECT_TRUE(log.has(h.message)) << log.all();
        EXPECT_TRUE(log.has("incomplete reply")) << log.all();
    }

    // Answer records whose owner names loop or point outside end the list with a message.
    bytes self_loop = answer(q, {});
    // answer() wrote a count of zero records; byte 7 is the low byte of that count, and setting it
    // to 1 makes the parser look for a record.
    self_loop[7] = 1;
    size_t at = self_loop.size();
    // The owner name starts at this very offset and points to itself: with a 28-byte question part
    // the pointer is 0xC01C. The ten zero bytes that follow fill the type, class, TTL and length
    // fields.
    put16(self_loop, 0xC000 | (unsigned)at);
    self_loop.insert(self_loop.end(), 10, 0);
    log.clear();
    ASSERT_NE(parse(self_loop), nullptr);
    EXPECT_TRUE(log.has("dns pointers are nested too much")) << log.all();
    bytes outside = answer(q, {});
    outside[7] = 1;
    put16(outside, 0xC000 | 0x3FF0);
    outside.insert(outside.end(), 10, 0);
    log.clear();
    ASSERT_NE(parse(outside), nullptr);
    EXPECT_TRUE(log.has("invalid pointer in DNS packet")) << log.all();
    EXPECT_EQ(r.calls, 0) << "parsing alone answers nobody";
}

TEST_F(Resolver, UnansweredQueryFailsAfterItsRetransmits)
{
    log_capture log;
    FakeNameserver ns;
    settings_.dns_timeout = 50;
    // The setting counts the first send too, so 3 means one query and two repeats.
    settings_.dns_retransmits = 3;
    ASSERT_NE(start(), nullptr);
    result r;
    ASSERT_TRUE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, DNS_REQUEST_A, "silent.example"));
    ASSERT_TRUE(loop_until([&] { return r.calls > 0; }));
    // Four more timeout periods, long enough for a further send or a second callback to show up.
    run_for(200);
    EXPECT_EQ(r.calls, 1) << "exactly one callback";
    EXPECT_EQ(r.code, DNS_RC_SERVFAIL);
    int sent = 0;
    // Nothing was read while the loop ran, so the datagrams wait in the socket buffer and a zero
    // timeout drains them without blocking.
    while (!ns.receive(0).empty()) {
        sent++;
    }
    EXPECT_EQ(sent, 3) << "the query and two retransmissions";
    EXPECT_TRUE(log.has("maximum number of retransmits expired for resolving silent.example of type A request"))
        << log.all();
    // The whole request counts as one error, not one for each unanswered send.
    EXPECT_EQ(resolver_->errors, 1u);
    EXPECT_EQ(g_hash_table_size(resolver_->requests), 0u);
}

TEST_F(Resolver, ThrottlingAfterRepeatedFailuresEndsByItself)
{
    log_capture log;
    FakeNameserver ns;
    settings_.dns_timeout = 20;
    settings_.dns_retransmits = 1;
    settings_.dns_throttling_errors = 1;
    settings_.dns_throttling_time = 300;
    ASSERT_NE(start(), nullptr);
    result r;
    // With one send and a 20 ms timeout each request fails quickly. All three are still accepted,
    // although the limit is one error, and throttling is on once the third has failed.
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, DNS_REQUEST_A, "x.example"));
        ASSERT_TRUE(loop_until([&] { return r.calls == i + 1; }));
    }
    EXPECT_TRUE(resolver_->throttling);
    EXPECT_TRUE(log.has("starting DNS throttling after 2 errors")) << log.all();
    // While throttling is on, a request is refused by the return value.
    EXPECT_FALSE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, DNS_REQUEST_A, "x.example"));
    // A timer ends the throttling, so the loop must run for it. The 300 ms are reported in whole
    // seconds, hence the 0 in the message, and the error count starts again from zero.
    ASSERT_TRUE(loop_until([&] { return !resolver_->throttling; }));
    EXPECT_TRUE(log.has("stop DNS throttling after 0 seconds")) << log.all();
    EXPECT_EQ(resolver_->errors, 0u);
    EXPECT_TRUE(make_dns_request(resolver_, nullptr, pool_, on_reply, &r, DNS_REQUEST_A, "x.example"));
}

TEST_F(Resolver, SessionGoingAwayEndsItsQueriesWithoutACallback)
{
    FakeNameserver ns;
    settings_.dns_timeout = 30;
    settings_.dns_retransmits = 2;
    ASSERT_NE(start(), nullptr);
    // The session gets a pool of its own, which is deleted only after the loop has run, so that
    // late events cannot meet freed memory.
    memory_pool_t *spool = memory_pool_new(memory_pool_get_size());
    struct kelvor_async_session *session = new_async_session(spool, nullptr, nullptr, nullptr, nullptr);
    result r;
    ASSERT_TRUE(make_dns_request(resolver_, session, spool, on_reply, &r, DNS_REQUEST_A, "gone.example"));
    EXPECT_TRUE(check_session_pending(session));
    bytes q = ns.receive();
    // The request leaves the table during this call, before the loop turns again. The reply sent
    // afterwards therefore finds no pending id.
    destroy_session(session);
    EXPECT_EQ(g_hash_table_size(resolver_->requests), 0u);
    ns.reply(answer(q, {rr(1, {1, 2, 3, 4})}));
    // Covers both the late reply and the two 30 ms timeouts the query would have had, so a
    // leftover timer would show up as a callback.
    run_for(150);
    EXPECT_EQ(r.calls, 0);
    memory_pool_delete(spool);
}

} // namespace
