// Maps: map lines and registration, the list and key/value parsers, file maps read across
// buffer boundaries and re-read by the watcher, HTTP maps from a server on loopback (plain,
// chunked, cut, error and 304 replies, synchronous and on the event loop), and the debug
// address list.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfg_testlib.h"
#include "logger.h"
#include "map.h"
#include "poll_until.h"
#include "radix.h"
#include "temp_dir.h"

using cfg_testlib::log_capture;

namespace {

guint32 ip(const char *text)
{
    struct in_addr a;
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

// A null tree counts as holding nothing, so a test whose list was never installed fails on its
// expectation instead of crashing in the lookup.
bool tree_has(radix_tree_t *t, const char *addr)
{
    return t != nullptr && radix32tree_find(t, ip(addr)) != RADIX_NO_VALUE;
}

// Feeds text to a reader in the pieces given, keeping the unconsumed tail between pieces
// as the map readers do.
void *feed(map_cb_t reader, std::vector<std::string> pieces)
{
    // The pool lives only as long as the feeding, yet callers go on using the result, so what a
    // reader returns in cur_data must not depend on pool memory.
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    struct map_cb_data cbd = {0, nullptr, nullptr};
    std::string pending;
    for (const auto &piece : pieces) {
        pending += piece;
        std::string buf = pending;
        // One cbd serves all the pieces: the reader keeps adding to the same cur_data, as it would
        // over the successive buffers of one map.
        gchar *tail = reader(pool, buf.data(), (gint)buf.size(), &cbd);
        // tail points into buf, so pending can be overwritten from it. With the pieces
        // "Beta\r\ngam" and "ma\n", the first call leaves "gam" and the second sees "gamma\n". A
        // tail left after the last piece is dropped, which is why the lists fed here end in a line
        // end.
        pending = std::string(tail, buf.data() + buf.size() - tail);
    }
    memory_pool_delete(pool);
    // Ownership passes to the caller, who must free it to match the reader: radix_tree_free for
    // read_radix_list, g_hash_table_destroy for the host and key/value readers.
    return cbd.cur_data;
}

// Clears the global registry when a test ends, including when an ASSERT returns early, so that the
// checks on the length of maps in later tests start from an empty list.
struct map_registry_guard {
    ~map_registry_guard() { remove_all_maps(); }
};

TEST(MapLines, ProtocolsAndHttpDefinitions)
{
    log_capture log;
    map_registry_guard guard;
    gint proto = -1;
    const gchar *pos = nullptr;
    EXPECT_TRUE(check_map_proto("FILE:///etc/hosts", &proto, &pos));
    EXPECT_EQ(proto, PROTO_FILE);
    EXPECT_STREQ(pos, "/etc/hosts");
    EXPECT_TRUE(check_map_proto("http://h/p", &proto, &pos));
    EXPECT_EQ(proto, PROTO_HTTP);

    void *slot = nullptr;
    EXPECT_FALSE(add_map("ftp://host/list", read_radix_list, fin_radix_list, &slot));
    EXPECT_TRUE(log.has("invalid map fetching protocol: ftp://host/list")) << log.all();

    // A listening socket on loopback makes the registration's probe connect succeed.
    gint srv = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(srv, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    // Nothing ever accepts on this socket. The kernel completes connections into the backlog,
    // which is enough for a probe that only connects.
    ASSERT_EQ(listen(srv, 16), 0);
    socklen_t slen = sizeof(sin);
    // The bind asked for port 0, so the kernel chose a free one; it has to be read back before the
    // map lines can name it.
    getsockname(srv, reinterpret_cast<struct sockaddr *>(&sin), &slen);
    std::string port = std::to_string(ntohs(sin.sin_port));

    // Only the first row may register. The other rows share its slot and readers, so a failed line
    // that left something behind would show in the count of maps after the loop.
    struct Case {
        std::string line;
        bool ok;
        const char *why;
    } cases[] = {
        {"http://127.0.0.1:" + port + "/list.txt", true, "host, port and path"},
        {"http://127.0.0.1:1234567/list", false, "a port of six digits"},
        {"http://127.0.0.1:" + port, false, "digits and no '/'"},
        {"http://127.0.0.1:99999/list", false, "a port past 65535"},
        {"http://127.0.0.1", false, "no path at all"},
        {"http://no-such-host.invalid/list", false, "a name that does not resolve"},
        {"file:///no/such/kelvor/file", false, "a file that cannot be opened"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(add_map(c.line.c_str(), read_radix_list, fin_radix_list, &slot), c.ok) << c.why;
    }
    // This has to be fatal: the next lines dereference maps->data, and with one entry the head of
    // the list is certain to be the good line's map.
    ASSERT_EQ(g_list_length(maps), 1u) << "failures register nothing";
    auto *map = static_cast<struct kelvor_map *>(maps->data);
    auto *data = static_cast<struct http_map_data *>(map->map_data);
    EXPECT_EQ(data->port, ntohs(sin.sin_port));
    EXPECT_STREQ(data->path, "/list.txt");
    EXPECT_STREQ(data->host, "127.0.0.1");
    EXPECT_TRUE(log.has("bad http map definition: 127.0.0.1:1234567/list")) << log.all();
    EXPECT_TRUE(log.has("cannot resolve: no-such-host.invalid")) << log.all();
    close(srv);

    // Without a port the path begins at the first '/' and the port is 80; nobody listens on
    // 80 here, so the probe fails and names the host.
    log.clear();
    EXPECT_FALSE(add_map("http://127.0.0.1/a/b", read_radix_list, fin_radix_list, &slot));
    EXPECT_TRUE(log.has("cannot connect to http server 127.0.0.1")) << log.all();
}

TEST(MapParsers, RadixHostAndKeyValueLines)
{
    log_capture log;
    // Each piece holds whole lines, so errors are the only thing that can stop a token. The /40 is
    // reported and feeding goes on: the networks of the following piece are still stored, up to
    // the bad address.
    auto *t = static_cast<radix_tree_t *>(feed(read_radix_list, {
        "10.0.0.0/8 192.168.1.1\n",
        "10.0.0.1/40\n",
        "172.16.0.0/12, 172.31.0.1;bad-address 1.2.3.4\n",
        "# a comment line 8.8.8.8\n\n\r\n",
    }));
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(tree_has(t, "10.200.1.1"));
    EXPECT_TRUE(tree_has(t, "192.168.1.1"));
    // An address without a mask stands for that one host, so its neighbour must not match.
    EXPECT_FALSE(tree_has(t, "192.168.1.2"));
    EXPECT_TRUE(tree_has(t, "172.20.0.1"));
    EXPECT_FALSE(tree_has(t, "1.2.3.4")) << "tokens after a bad address are not stored";
    EXPECT_FALSE(tree_has(t, "8.8.8.8")) << "comment";
    EXPECT_TRUE(log.has("invalid netmask value: 40")) << log.all();
    EXPECT_TRUE(log.has("invalid ip address: bad-address")) << log.all();
    radix_tree_free(t);

    // A mask of zero bits is the edge case of mask arithmetic, since shifting a 32-bit value by 32
    // is undefined in C. Both ends of the address range are looked up to show that the entry
    // covers everything.
    auto *all = static_cast<radix_tree_t *>(feed(read_radix_list, {"0.0.0.0/0\n"}));
    EXPECT_TRUE(tree_has(all, "255.255.255.255"));
    EXPECT_TRUE(tree_has(all, "0.0.0.0"));
    radix_tree_free(all);

    auto *hosts = static_cast<GHashTable *>(feed(read_host_list, {"  alpha  # comment\n", "\n", "# only\n",
                                                                  "Beta\r\ngam", "ma\n"}));
    ASSERT_NE(hosts, nullptr);
    // The three are alpha, Beta and gamma. The exact count shows that the blank line and the
    // comment-only line add no empty key and that "gam" was not stored by itself.
    EXPECT_EQ(g_hash_table_size(hosts), 3u);
    EXPECT_TRUE(g_hash_table_contains(hosts, "alpha"));
    EXPECT_TRUE(g_hash_table_contains(hosts, "BETA")) << "host names compare without case";
    EXPECT_TRUE(g_hash_table_contains(hosts, "gamma")) << "a line split between chunks stays whole";
    g_hash_table_destroy(hosts);

    // The first run of blanks or tabs separates key from value. Blanks inside the value stay,
    // while trailing blanks and a '#' comment are cut, so "  spaced\tv1 v2 # c" gives "spaced" and
    // "v1 v2".
    auto *kv = static_cast<GHashTable *>(feed(read_kv_list, {"key   some value  \n", "lonely\n",
                                                             "hashed# note\n", "  spaced\tv1 v2 # c\n",
                                                             "split ke", "y-value\n", "next line\n"}));
    ASSERT_NE(kv, nullptr);
    struct {
        const char *key;
        const char *value;
    } want[] = {
        {"key", "some value"}, {"lonely", ""}, {"hashed", ""}, {"spaced", "v1 v2"},
        {"split", "key-value"}, {"next", "line"},
    };
    for (const auto &w : want) {
        auto *v = static_cast<const gchar *>(g_hash_table_lookup(kv, w.key));
        // A key without a value is stored with an empty string, not with null, so null here can
        // only mean that the key is missing.
        ASSERT_NE(v, nullptr) << w.key;
        EXPECT_STREQ(v, w.value) << w.key;
    }
    EXPECT_EQ(g_hash_table_size(kv), G_N_ELEMENTS(want)) << "a line end always ends the pair";
    g_hash_table_destroy(kv);
}

// Fixture for file maps. hosts_ is the slot whose address is given to add_map; a completed read
// swaps a new table into it, and the tests watch the pointer as well as the contents.
class FileMap : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The maps go first because they hold the address of hosts_. Removing them does not free
        // the installed table, which remains the fixture's to destroy.
        remove_all_maps();
        if (hosts_ != nullptr) {
            g_hash_table_destroy(hosts_);
        }
    }

    std::string write(const std::string &name, const std::string &text)
    {
        std::string p = dir_.file(name);
        // Opening with "wb" truncates, so writing the same name again replaces the contents under
        // the path already registered.
        FILE *f = fopen(p.c_str(), "wb");
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
        return p;
    }

    struct kelvor_map *register_hosts(const std::string &path)
    {
        EXPECT_TRUE(add_map(("file://" + path).c_str(), read_host_list, fin_host_list,
                            reinterpret_cast<void **>(&hosts_)));
        // This takes the head of the global list, which is the map just added only as long as a
        // test registers a single one.
        return static_cast<struct kelvor_map *>(maps->data);
    }

    // Reads at once in the calling thread, without a timer or an event loop, so a test can look at
    // hosts_ right after it.
    void read(struct kelvor_map *map)
    {
        read_map_file(map, static_cast<struct file_map_data *>(map->map_data));
    }

    TempDir dir_{"kelvor-map"};
    GHashTable *hosts_ = nullptr;
};

TEST_F(FileMap, LinesCrossingEveryBufferBoundaryAreKept)
{
    // Lines of varying length, many chunks long, the last one without a line end.
    std::string text;
    std::vector<std::string> names;
    // The padding cycles from 0 to 96 characters and every third line ends in CRLF, so line ends
    // drift against the buffer boundaries instead of falling at a fixed offset. The number in each
    // name keeps the names distinct, which the size check below relies on.
    for (int i = 0; text.size() < 5 * MAP_BUF_SIZE; i++) {
        std::string name = "host-" + std::to_string(i) + std::string(i % 97, 'x');
        names.push_back(name);
        text += name + (i % 3 == 0 ? "\r\n" : "\n");
    }
    names.push_back("last-without-newline");
    text += names.back();
    struct kelvor_map *map = register_hosts(write("hosts", text));
    read(map);
    ASSERT_NE(hosts_, nullptr);
    // The count catches a line broken into two entries, and the lookups that follow catch one that
    // was damaged or lost.
    EXPECT_EQ(g_hash_table_size(hosts_), names.size());
    for (const auto &n : names) {
        EXPECT_TRUE(g_hash_table_contains(hosts_, n.c_str())) << n;
    }
}

TEST_F(FileMap, OnlyACompleteReadReplacesTheList)
{
    log_capture log;
    std::string path = write("hosts", "one\ntwo\n");
    struct kelvor_map *map = register_hosts(path);
    read(map);
    ASSERT_NE(hosts_, nullptr);
    GHashTable *first = hosts_;

    // One line alone longer than the whole buffer: the read fails, the list stays.
    write("hosts", "three\n" + std::string(3 * MAP_BUF_SIZE, 'z') + "\nfour\n");
    read(map);
    // Comparing the pointer says more than comparing contents: "three" was a good line ahead of
    // the overlong one, and it must not reach the owner from a read that failed later.
    EXPECT_EQ(hosts_, first);
    EXPECT_TRUE(g_hash_table_contains(hosts_, "one"));
    EXPECT_TRUE(log.has("map line is longer than")) << log.all();

    // A file that went away keeps the list too.
    unlink(path.c_str());
    read(map);
    EXPECT_EQ(hosts_, first);
    EXPECT_TRUE(log.has("cannot open file '" + path + "'")) << log.all();

    // An empty file is a complete read of an empty list.
    write("hosts", "");
    read(map);
    // An empty list is a null slot and not an empty table, so code that uses a map's slot has to
    // accept null.
    EXPECT_EQ(hosts_, nullptr);
}

TEST_F(FileMap, WatcherReadsOnceAndAgainOnlyWhenTheFileGrewNewer)
{
    log_capture log;
    std::string path = write("hosts", "one\n");
    // A fixed time far in the past makes the comparison independent of the clock and of the file
    // system's time resolution. It must be set before registration, because add_map records it.
    struct utimbuf old_times = {1000000000, 1000000000};
    ASSERT_EQ(utime(path.c_str(), &old_times), 0);
    struct kelvor_map *map = register_hosts(path);
    // add_map recorded the file's time before the watcher started.
    auto *fdata = static_cast<struct file_map_data *>(map->map_data);
    EXPECT_EQ(fdata->st.st_mtime, 1000000000);

    struct event_base *base = event_base_new();
    // The first read happens inside this call: the loop has not run yet when hosts_ is checked
    // below.
    start_map_watch(base);
    ASSERT_NE(hosts_, nullptr);
    EXPECT_TRUE(g_hash_table_contains(hosts_, "one"));
    EXPECT_GE(map->tv.tv_sec, 10);
    EXPECT_LE(map->tv.tv_sec, 19);

    // The real delay is at least ten seconds, so the timer event is made active by hand and one
    // non-blocking turn of the loop runs its callback.
    auto tick = [&] {
        event_active(&map->ev, EV_TIMEOUT, 1);
        event_base_loop(base, EVLOOP_NONBLOCK);
    };
    write("hosts", "two\n");
    // The write moved the file's time to now; putting the old time back leaves the contents as the
    // only difference, which the watcher must not notice.
    ASSERT_EQ(utime(path.c_str(), &old_times), 0);
    tick();
    EXPECT_TRUE(g_hash_table_contains(hosts_, "one")) << "same time: not re-read";
    EXPECT_FALSE(log.has("rereading map file"));

    // Only the time changes here, by 100 seconds. The contents have been "two" since the write
    // above.
    struct utimbuf newer = {1000000100, 1000000100};
    ASSERT_EQ(utime(path.c_str(), &newer), 0);
    tick();
    EXPECT_TRUE(g_hash_table_contains(hosts_, "two"));
    EXPECT_FALSE(g_hash_table_contains(hosts_, "one"));
    EXPECT_TRUE(log.has("rereading map file " + path)) << log.all();
    EXPECT_TRUE(evtimer_pending(&map->ev, nullptr)) << "the timer is re-armed at every tick";

    // The map's timer is still pending on base, so the maps must be removed before the base is
    // freed.
    remove_all_maps();
    event_base_free(base);
}

// An HTTP server on loopback that answers each request with the next scripted reply, sent
// in pieces with short pauses so that the client reads them separately, then closes.
// Connections that send nothing (the registration's probe) are not counted.
class LoopbackHttp {
public:
    explicit LoopbackHttp(std::vector<std::vector<std::string>> replies) : replies_(std::move(replies))
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sin = {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
        listen(fd_, 16);
        socklen_t len = sizeof(sin);
        getsockname(fd_, reinterpret_cast<struct sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        // The thread starts last, when the socket is already listening and port_ is set. A client
        // may therefore connect as soon as the constructor returns, even if serve has not reached
        // accept.
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackHttp()
    {
        stop_ = true;
        // On Linux, shutting down a listening socket wakes a thread blocked in accept, which then
        // returns an error and ends serve. The descriptor is closed only after the join, so its
        // number cannot be reused while the thread might still call accept on it.
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

    int port() const { return port_; }
    std::vector<std::string> requests()
    {
        // The server thread may be appending, so the caller gets a copy made under the lock.
        std::lock_guard<std::mutex> l(mtx_);
        return requests_;
    }

private:
    void serve()
    {
        // Counts requests, not connections: the probe leaves through the continue below and so
        // does not use up a scripted reply.
        size_t next = 0;
        while (!stop_) {
            gint c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            std::string req;
            gchar buf[4096];
            ssize_t n;
            // A request may arrive in several reads, so they are joined until the blank line that
            // ends the headers. These are GET requests without a body, so nothing follows it.
            while (req.find("\r\n\r\n") == std::string::npos && (n = read(c, buf, sizeof(buf))) > 0) {
                req.append(buf, (size_t)n);
            }
            if (req.empty()) {
                close(c);
                continue;
            }
            {
                // The request is recorded before any byte of the reply goes out, so a client that
                // has its reply will also find its request in requests().
                std::lock_guard<std::mutex> l(mtx_);
                requests_.push_back(req);
            }
            // When the script has run out, the connection is closed without an answer.
            if (next < replies_.size()) {
                for (const auto &piece : replies_[next]) {
                    // A client may close before the reply is all sent: no SIGPIPE then.
                    if (send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != (ssize_t)piece.size()) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            next++;
            // The close is part of the protocol here: it marks the end of a body sent without a
            // Content-Length or chunks, and it is what cuts short the replies that promise more.
            close(c);
        }
    }

    gint fd_ = -1;
    int port_ = 0;
    std::vector<std::vector<std::string>> replies_;
    std::vector<std::string> requests_;
    std::mutex mtx_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string chunk(const std::string &data)
{
    gchar len[16];
    g_snprintf(len, sizeof(len), "%zx", data.size());
    return std::string(len) + "\r\n" + data + "\r\n";
}

// With no length and no chunks, such a reply counts as complete when the server closes the
// connection.
const std::string OK_PLAIN = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
// The odd capitals are deliberate test input: neither the header name nor its value may be
// compared by case.
const std::string OK_CHUNKED = "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n";

// Fixture for HTTP maps, with tree_ as the slot. As with the file maps, the registry is emptied
// before the tree is freed, since the maps point at tree_.
class HttpMap : public ::testing::Test {
protected:
    void TearDown() override
    {
        remove_all_maps();
        if (tree_ != nullptr) {
            radix_tree_free(tree_);
        }
    }

    struct kelvor_map *register_on(const LoopbackHttp &srv)
    {
        // Registration connects to the server as a probe, so the server must already be running
        // when this is called.
        std::string line = "http://127.0.0.1:" + std::to_string(srv.port()) + "/nets";
        EXPECT_TRUE(add_map(line.c_str(), read_radix_list, fin_radix_list, reinterpret_cast<void **>(&tree_)));
        return static_cast<struct kelvor_map *>(maps->data);
    }

    static struct http_map_data *data_of(struct kelvor_map *map)
    {
        return static_cast<struct http_map_data *>(map->map_data);
    }

    // One fetch of the watcher's timer on base, run until it has ended.
    static void fetch_on_loop(struct kelvor_map *map, struct event_base *base)
    {
        event_active(&map->ev, EV_TIMEOUT, 1);
        // This first turn runs the timer callback, which starts the fetch. data->fetch is non-null
        // while one is under way, so the loop below turns until it is null again or the deadline
        // has passed.
        event_base_loop(base, EVLOOP_NONBLOCK);
        auto deadline = work_deadline();
        while (data_of(map)->fetch != nullptr && std::chrono::steady_clock::now() < deadline) {
            event_base_loop(base, EVLOOP_ONCE);
        }
        // A fatal failure leaves only this helper, not the test that called it.
        ASSERT_EQ(data_of(map)->fetch, nullptr) << "the fetch ends";
    }

    radix_tree_t *tree_ = nullptr;
};

TEST_F(HttpMap, SynchronousReadsInstallOnlyCompleteSuccessfulReplies)
{
    log_capture log;
    std::string body = "10.0.0.0/8\n192.168.0.0/16\n";
    std::string long_body;
    for (int i = 0; long_body.size() < 3 * MAP_BUF_SIZE; i++) {
        long_body += "10." + std::to_string(i % 250) + "." + std::to_string(i / 250) + ".0/24\n";
    }
    long_body += "172.16.0.0/12";
    // The replies are used in order, one for each read_http_sync below. In the second, 9000 bytes
    // make the size line "2328", and the cut after three characters sends "232" first, so a reader
    // that took the partial line would get a wrong size.
    LoopbackHttp srv({
        // 1: plain body in pieces, the status line itself split.
        {"HTTP/1.1 20", "0 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n10.0.0",
         ".0/8\n192.168.0.0/16\n"},
        // 2: chunked, chunk-size lines and CRLFs split across writes, larger than the buffer.
        {OK_CHUNKED + chunk(long_body.substr(0, 9000)).substr(0, 3),
         chunk(long_body.substr(0, 9000)).substr(3), chunk(long_body.substr(9000)), "0\r", "\n\r\n"},
        // 3: cut: the length promises more than arrives.
        {"HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n8.8.8.0/24\n"},
        // 4: chunked without its last chunk.
        {OK_CHUNKED + chunk("8.8.8.0/24\n")},
        // 5: an error reply with a body that looks like a list.
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n8.8.8.0/24\n"},
        // 6: a chunk-size line that is not hexadecimal.
        {OK_CHUNKED + "zz\r\n8.8.8.0/24\n\r\n0\r\n\r\n"},
        // 7: not modified.
        {"HTTP/1.1 304 Not Modified\r\n\r\n"},
    });
    struct kelvor_map *map = register_on(srv);
    struct http_map_data *data = data_of(map);

    read_http_sync(map, data);
    ASSERT_NE(tree_, nullptr) << log.all();
    EXPECT_TRUE(tree_has(tree_, "10.1.2.3"));
    EXPECT_TRUE(tree_has(tree_, "192.168.5.5"));
    EXPECT_NE(data->last_checked, 0);

    read_http_sync(map, data);
    ASSERT_NE(tree_, nullptr);
    EXPECT_TRUE(tree_has(tree_, "10.7.0.1"));
    EXPECT_TRUE(tree_has(tree_, "172.20.0.1")) << "the last line, without a line end";
    EXPECT_FALSE(tree_has(tree_, "192.168.5.5")) << "the new tree replaced the old one";
    radix_tree_t *good = tree_;

    const char *failures[] = {"cut plain body", "chunked without its end", "error reply", "bad chunk size"};
    for (const char *what : failures) {
        read_http_sync(map, data);
        EXPECT_EQ(tree_, good) << what;
        EXPECT_FALSE(tree_has(tree_, "8.8.8.8")) << what;
    }
    EXPECT_TRUE(log.has("got error reply from server 127.0.0.1, 500")) << log.all();
    EXPECT_TRUE(log.has("invalid chunked reply: zz")) << log.all();

    // A known time makes the header of the next request predictable: 1000000000 is Sun Sep 9
    // 01:46:40 2001 in UTC. The 304 reply must then move last_checked forward although the tree
    // stays.
    data->last_checked = 1000000000;
    read_http_sync(map, data);
    EXPECT_EQ(tree_, good);
    EXPECT_GT(data->last_checked, 1000000000);
    EXPECT_TRUE(log.has("data is not modified for server 127.0.0.1")) << log.all();

    auto reqs = srv.requests();
    // One request for each read: the probe is not counted and a failed read is not tried again.
    ASSERT_EQ(reqs.size(), 7u);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix includes the blank line, so the first request has no further headers.
    EXPECT_EQ(reqs[0].rfind("GET /nets HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1\r\n\r\n", 0), 0u)
        << reqs[0];
    EXPECT_EQ(reqs[0].find("If-Modified-Since"), std::string::npos) << "never checked before";
    EXPECT_NE(reqs[6].find("If-Modified-Since: Sun Sep  9 01:46:40 2001\r\n"), std::string::npos) << reqs[6];
}

TEST_F(HttpMap, FetchesOnTheEventLoop)
{
    log_capture log;
    LoopbackHttp srv({
        {OK_PLAIN + "10.0.0.0/8\n"},
        {OK_CHUNKED + chunk("192.168.0.0/16\n"), "0\r\n\r\n"},
        {"HTTP/1.1 404 Not Found\r\n\r\n"},
        {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n8.8.8.0/24\n"},
        {"HTTP/1.1 304 Not Modified\r\n\r\n"},
    });
    struct kelvor_map *map = register_on(srv);
    struct http_map_data *data = data_of(map);
    struct event_base *base = event_base_new();
    start_map_watch(base);
    // The first reply was already consumed by start_map_watch, which reads without the loop. The
    // other four are left for the fetches below.
    ASSERT_TRUE(tree_has(tree_, "10.1.1.1")) << log.all();

    auto fetch = [&] { fetch_on_loop(map, base); };
    fetch();
    EXPECT_TRUE(tree_has(tree_, "192.168.1.1"));
    EXPECT_FALSE(tree_has(tree_, "10.1.1.1"));
    radix_tree_t *good = tree_;
    fetch();
    EXPECT_EQ(tree_, good) << "404 keeps the list";
    fetch();
    EXPECT_EQ(tree_, good) << "a cut body keeps the list";
    time_t before = data->last_checked;
    fetch();
    EXPECT_EQ(tree_, good);
    // Times are in whole seconds, so a fetch within the same second may leave the value equal.
    EXPECT_GE(data->last_checked, before);
    EXPECT_TRUE(log.has("data is not modified for server 127.0.0.1")) << log.all();
    EXPECT_TRUE(log.has("got error reply from server 127.0.0.1, 404")) << log.all();
    EXPECT_NE(srv.requests().back().find("If-Modified-Since: "), std::string::npos);

    remove_all_maps();
    event_base_free(base);
}

// A reply whose header block passes 100 lines or 64 KiB fails the fetch before its body is
// read, synchronous or on the event loop, and the owner keeps its list; a block at the line
// bound is read as usual.
TEST_F(HttpMap, HeaderBlockPastItsBoundsFailsTheFetch)
{
    log_capture log;
    auto header_lines = [](int lines, size_t value_len) {
        std::string h;
        for (int i = 0; i < lines; i++) {
            h += "X-Header-" + std::to_string(i) + ": " + std::string(value_len, 'v') + "\r\n";
        }
        return h;
    };
    auto reply = [](const std::string &headers, const std::string &net) {
        return "HTTP/1.1 200 OK\r\n" + headers + "\r\n" + net + "\n";
    };
    // Each refused row passes a bound by itself or by far. 101 short lines are only a few KiB, so
    // the line count alone refuses them, while 20 lines of 4000 bytes exceed 80000 bytes with few
    // lines. The 100-line row shows that the status line is not counted.
    const struct {
        const char *why;
        std::string headers;
        bool installs;
    } cases[] = {
        {"100 header lines", header_lines(100, 8), true},
        {"101 header lines", header_lines(101, 8), false},
        {"200000 header lines", header_lines(200000, 1), false},
        {"20 lines of 4000 bytes", header_lines(20, 4000), false},
    };
    // Each case twice, read synchronously and then on the event loop; each good reply brings
    // a network of its own.
    std::vector<std::vector<std::string>> replies = {{OK_PLAIN + "10.0.0.0/8\n"}};
    int n = 0;
    for (const auto &c : cases) {
        for (int i = 0; i < 2; i++) {
            replies.push_back({reply(c.headers, "172.16." + std::to_string(n++) + ".0/24")});
        }
    }
    LoopbackHttp srv(replies);
    struct kelvor_map *map = register_on(srv);
    struct http_map_data *data = data_of(map);
    struct event_base *base = event_base_new();
    start_map_watch(base);
    ASSERT_TRUE(tree_has(tree_, "10.1.1.1")) << log.all();

    auto on_loop = [&] { fetch_on_loop(map, base); };
    n = 0;
    for (const auto &c : cases) {
        for (bool loop : {false, true}) {
            std::string why = std::string(c.why) + (loop ? ", on the event loop" : ", synchronous");
            std::string net = "172.16." + std::to_string(n++) + ".1";
            radix_tree_t *before = tree_;
            // The log is emptied for each fetch, so the count below belongs to this one and shows
            // that a refusal is reported exactly once.
            log.clear();
            if (loop) {
                on_loop();
            } else {
                read_http_sync(map, data);
            }
            auto refusals = std::count_if(log.lines.begin(), log.lines.end(), [](const std::string &l) {
                return l.find("too large header block in reply from 127.0.0.1: more than 100 lines "
                              "or 65536 bytes") != std::string::npos;
            });
            if (c.installs) {
                EXPECT_TRUE(tree_has(tree_, net.c_str())) << why << "\n" << log.all();
                EXPECT_EQ(refusals, 0) << why << "\n" << log.all();
            } else {
                EXPECT_EQ(tree_, before) << why;
                EXPECT_FALSE(tree_has(tree_, net.c_str())) << why;
                EXPECT_EQ(refusals, 1) << why << "\n" << log.all();
            }
        }
    }
    remove_all_maps();
    event_base_free(base);
}

TEST(DebugIpList, InlineListsAndMapLines)
{
    log_capture log;
    map_registry_guard guard;
    kelvor_logger_t logger = {};
    // Passes the address in network byte order, as inet_pton stores it; using ip() here would
    // reverse the bytes on a little-endian machine.
    auto allowed = [&](const char *addr) {
        struct in_addr a;
        inet_pton(AF_INET, addr, &a);
        return kelvor_debug_ip_check(&logger, a.s_addr) != FALSE;
    };

    kelvor_debug_ip_setup(&logger, "10.0.0.0/8; 192.168.1.5");
    ASSERT_NE(logger.debug_ip, nullptr);
    EXPECT_TRUE(allowed("10.20.30.40"));
    EXPECT_TRUE(allowed("192.168.1.5"));
    EXPECT_FALSE(allowed("192.168.1.6"));
    EXPECT_FALSE(kelvor_debug_ip_check(&logger, 0xFFFFFFFFu)) << "what every caller passes";

    // The first three entries are bad: a mask above 32, a mask with a trailing letter and an octet
    // above 255. Each is skipped alone and the last entry still counts, whereas read_radix_list
    // drops the tokens after a bad address.
    kelvor_debug_ip_setup(&logger, "10.0.0.1/40,10.0.0.2/8x 300.1.1.1 ,0.0.0.0/0");
    EXPECT_TRUE(kelvor_debug_ip_check(&logger, 0xFFFFFFFFu)) << "0.0.0.0/0 covers every address";
    kelvor_debug_ip_setup(&logger, "10.0.0.1/40,10.0.0.2/8x 300.1.1.1");
    EXPECT_FALSE(allowed("10.0.0.1")) << "bad mask bits: skipped";
    EXPECT_FALSE(allowed("10.0.0.2"));
    EXPECT_FALSE(allowed("10.200.0.2")) << "not taken as a /8 either";

    kelvor_debug_ip_setup(&logger, nullptr);
    EXPECT_EQ(logger.debug_ip, nullptr);
    EXPECT_FALSE(kelvor_debug_ip_check(&logger, 0xFFFFFFFFu));

    // A map line is the map registry's: the tree stays empty until the map is read.
    TempDir dir("kelvor-debugip");
    std::string path = dir.file("nets");
    FILE *f = fopen(path.c_str(), "w");
    fputs("0.0.0.0/0\n", f);
    fclose(f);
    kelvor_debug_ip_setup(&logger, ("file://" + path).c_str());
    ASSERT_NE(logger.debug_ip, nullptr);
    EXPECT_FALSE(kelvor_debug_ip_check(&logger, 0xFFFFFFFFu));
    // One map in total means that the inline lists above registered none.
    ASSERT_EQ(g_list_length(maps), 1u);
    auto *map = static_cast<struct kelvor_map *>(maps->data);
    read_map_file(map, static_cast<struct file_map_data *>(map->map_data));
    EXPECT_TRUE(kelvor_debug_ip_check(&logger, 0xFFFFFFFFu)) << "the read filled the logger's slot";

    // The registered map points at logger.debug_ip, a local that is destroyed before the guard
    // declared above it. The registry is therefore emptied here, and only then is the tree
    // released by a setup with null.
    remove_all_maps();
    kelvor_debug_ip_setup(&logger, nullptr);
}

} // namespace
