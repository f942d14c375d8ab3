// Snapshot listeners inside one worker context: snapshots taken and stopped through the
// control commands, served on their own TCP ports to libnbd clients while the main disk is
// written, with the AIO layer completing requests in an adversarial order (and now and then
// at once, inside the submission); stop_snap while a read or a copy is in flight; snapshot
// sessions that must end rather than answer; the reopening of the catalogue at start-up; and
// the control commands a worker still takes while it ends after a reload.
//
// A fault on these paths may make the worker tell its supervisor to stop everything: each
// test runs in a child process, as a worker whose supervisor is this process.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <libnbd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aio_fake.h"
#include "cfg_testlib.h"
#include "events.h"
#include "loop_fs.h"
#include "nbd_control.h"
#include "nbd_frames.h"
#include "nbd_internal.h"
#include "nbd_snapserver.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "free_ports.h"
#include "poll_until.h"
#include "sector_model.h"
#include "session_pair.h"
#include "snapshot_catalogue.h"
#include "util_net.h"
#include "worker_child.h"

namespace {

using nbd_frames::request;

constexpr guint64 BS = 4096;
constexpr guint64 NB = 16;
constexpr guint64 SPB = BS / 512;

using sector_model::check_and_adopt;
using sector_model::check_snapshot_read;
using sector_model::fill_pattern;
using sector_model::random_burst;
using snapshot_catalogue::catalogue;
using worker_child::run_as_worker;
using worker_child::sigterms;

/* Ports */

int tcp_connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons((uint16_t)port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/* A worker under this process as its supervisor. */

// The child also fails when a SIGTERM reached it (the worker stopping itself).
void as_worker(const std::function<void()> &body)
{
    gint supervisor = 0;
    gint status = run_as_worker([&] {
        body();
        EXPECT_EQ(sigterms, 0) << "the worker stopped itself";
    }, &supervisor);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(supervisor, 0) << "the worker told its supervisor to stop everything";
}

/* One worker context on a scratch file system, with the AIO layer behind the fake kernel. */

struct worker {
    std::unique_ptr<loopfs::scratch_fs> fs;
    struct event_base *base = event_base_new();
    aio_fake::kernel k;
    std::unique_ptr<aio_fake::install> fake;
    struct kelvor_nbd_ctx ctx;
    std::string data, index;
    cfg_testlib::log_capture logs;

    worker()
    {
        logs.settings().log_level = G_LOG_LEVEL_INFO;
        fs = std::make_unique<loopfs::scratch_fs>("ext4");
        EXPECT_TRUE(fs->ok()) << fs->error;
        data = fs->mnt + "/data";
        index = fs->mnt + "/index";
        nbd_ctx_init(&ctx);
        ctx.ev_base = base;
        ctx.size = NB * BS;
        ctx.blocksize = BS;
        ctx.storage_path = const_cast<gchar *>(data.c_str());
        // The NBD port and the 15 above it are free and this process's: the ports the tests'
        // listeners choose or are given (a port chosen above the highest one in use, never
        // checked free, would fail a snap whenever another process listens there).
        ctx.nbd_port = (guint16)free_tcp_port_run(16);
        EXPECT_GT(ctx.nbd_port, 0);
        fake = std::make_unique<aio_fake::install>(k);
        open_storage();
    }
    ~worker()
    {
        if (::testing::Test::HasFailure()) {
            std::cerr << "worker log:\n" << logs.all();
        }
        k.refuse = nullptr;
        k.fail = nullptr;
        k.queue_full = 0;
        k.settle(base);
        close_all();
        fake.reset();
        event_base_free(base);
    }
    worker(const worker &) = delete;
    worker &operator=(const worker &) = delete;

    void open_storage()
    {
        GError *err = nullptr;
        ctx.global_storage = nbd_init_storage(data.c_str(), index.c_str(), index.c_str(), NB * BS,
                                              BS, BS, 0, O_DIRECT, nullptr, base, &err);
        EXPECT_NE(ctx.global_storage, nullptr) << (err != nullptr ? err->message : "");
        g_clear_error(&err);
    }
    // The worker's shutdown: listeners, sessions, storage.
    void close_all()
    {
        nbd_destroy_snapshot_listeners(&ctx);
        k.settle(base);
        while (!TAILQ_EMPTY(&ctx.nsessions)) {
            destroy_session(TAILQ_FIRST(&ctx.nsessions)->s);
        }
        nbd_close_storage(ctx.global_storage, nullptr);
        ctx.global_storage = nullptr;
    }
    struct nbd_storage *storage() { return ctx.global_storage; }

    std::string control(const std::string &line)
    {
        f_str_t in = {const_cast<gchar *>(line.data()), line.size(), line.size()};
        auto reply = std::make_unique<nbd_control_reply>();
        nbd_control_execute(&ctx, storage(), &in, reply.get());
        return std::string(reply->text, reply->len);
    }
    struct nbd_snapshot *snapshot(const std::string &name)
    {
        return nbd_storage_find_snapshot(storage(), name.c_str());
    }
    int port_of(const std::string &name)
    {
        struct nbd_snapshot *s = snapshot(name);
        struct nbd_snapshot_server *l = s != nullptr ? nbd_find_snapshot_listener(&ctx, s) : nullptr;
        return l != nullptr ? l->port : -1;
    }
    bool exists(const std::string &path) const
    {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    // A snapshot's directory and corruption marker, the catalogue: as the storage names them.
    std::string snap_dir(const std::string &name) const
    {
        gchar buf[NBD_PATH_MAX];
        EXPECT_TRUE(nbd_snapshot_dir_path(data.c_str(), name.c_str(), buf, sizeof(buf)));
        return buf;
    }
    std::string marker(const std::string &name) const
    {
        gchar buf[NBD_PATH_MAX];
        EXPECT_TRUE(nbd_snapshot_marker_path(data.c_str(), name.c_str(), buf, sizeof(buf)));
        return buf;
    }
    std::string catalogue_file() const
    {
        gchar buf[NBD_PATH_MAX];
        EXPECT_TRUE(nbd_snapshot_catalogue_path(index.c_str(), buf, sizeof(buf)));
        return buf;
    }

    // A main-port session over a socketpair; the client's end is returned.
    int main_session()
    {
        gint client = -1;
        EXPECT_NE(session_pair::socketpair_session(&ctx, &client), nullptr);
        return client;
    }

    void pump(const std::function<bool()> &done, int ms = WORK_DEADLINE_MS)
    {
        poll_until(done, [&] {
            event_base_loop(base, EVLOOP_NONBLOCK);
            g_usleep(100);
        }, ms);
    }
    void settle() { k.settle(base); }

    // Runs client on a thread of its own while this thread serves it: the event loop, and the
    // fake kernel releasing requests a few at a time, in an adversarial order, once a few are
    // in flight together or nothing new came for a while.
    void serve_while(const std::function<void()> &client)
    {
        std::atomic<bool> done{false};
        std::thread t([&] {
            client();
            done = true;
        });
        size_t seen = 0;
        int idle = 0;
        while (!done) {
            event_base_loop(base, EVLOOP_NONBLOCK);
            size_t n = k.pending.size();
            idle = n == seen ? idle + 1 : 0;
            seen = n;
            if (n >= 6 || (n > 0 && idle > 20)) {
                for (size_t i = 1 + k.rng() % 3; i > 0 && !k.pending.empty(); i--) {
                    k.complete_one();
                }
                seen = k.pending.size();
                idle = 0;
            }
            g_usleep(50);
        }
        t.join();
        settle();
    }
};

/* libnbd, on the client thread */

struct nbd_client {
    struct nbd_handle *h = nbd_create();
    // Waits for the server to see the disconnect: called where the loop is being served.
    ~nbd_client() { close(); }
    void close()
    {
        if (h != nullptr) {
            nbd_shutdown(h, 0);
            nbd_close(h);
            h = nullptr;
        }
    }
    bool connect_tcp(int port)
    {
        if (nbd_connect_tcp(h, "127.0.0.1", std::to_string(port).c_str()) == 0) {
            return true;
        }
        ADD_FAILURE() << "nbd_connect_tcp " << port << ": " << nbd_get_error();
        return false;
    }
    bool connect_socket(int fd)
    {
        if (nbd_connect_socket(h, fd) == 0) {
            return true;
        }
        ADD_FAILURE() << "nbd_connect_socket: " << nbd_get_error();
        return false;
    }
    std::vector<guint8> image()
    {
        std::vector<guint8> out(NB * BS);
        EXPECT_EQ(nbd_pread(h, out.data(), out.size(), 0, 0), 0) << nbd_get_error();
        return out;
    }
    // Waits for every command in flight.
    void drain()
    {
        while (nbd_aio_in_flight(h) > 0) {
            if (nbd_poll(h, WORK_DEADLINE_MS) <= 0) {
                ADD_FAILURE() << "no reply within " << WORK_DEADLINE_MS << " ms: " << nbd_get_error();
                return;
            }
        }
    }
};

struct snap_model {
    std::string name;
    int port;
    std::vector<guint8> image;
    std::unique_ptr<nbd_client> nbd;
};

// Point-in-time images through the snapshots' own ports: bursts of overlapping writes to the
// main port and to the snapshot ports (block 0, the last block, shared blocks, partial
// blocks), snapshot reads among them, all sent before any is answered; one to three
// snapshots taken and stopped between bursts. After every burst the main disk and each
// snapshot read back through their ports as the model says.
TEST(SnapshotListeners, PointInTimeImagesThroughTheirPorts)
{
    as_worker([] {
        worker w;
        ASSERT_NE(w.storage(), nullptr);
        const unsigned long seed = sector_model::seed_from_env(20261218);
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        w.k.rng.seed(seed * 3 + 1);
        w.k.queue_full = 0.15;
        auto pick = [&](guint64 n) { return (guint64)(rng() % n); };
        const sector_model::burst_shape shape{NB, SPB, {0, NB - 1, 7, 8}, 3};

        nbd_client main_nbd;
        int main_fd = w.main_session();
        w.serve_while([&] { main_nbd.connect_socket(main_fd); });
        ASSERT_NE(main_nbd.h, nullptr);

        std::vector<guint8> main_img(NB * BS, 0);
        std::vector<snap_model> snaps;
        guint32 tag = 1;
        int made = 0;
        for (int round = 0; round < 8; round++) {
            SCOPED_TRACE("round " + std::to_string(round));
            // Snapshots come and go only while nothing is in flight.
            if (!snaps.empty() && (snaps.size() == 3 || pick(3) == 0)) {
                size_t i = pick(snaps.size());
                w.serve_while([&] { snaps[i].nbd.reset(); });
                std::string name = snaps[i].name;
                ASSERT_EQ(w.control("stop_snap " + name), "OK\r\n");
                w.pump([&] { return !w.exists(w.snap_dir(name)); });
                ASSERT_FALSE(w.exists(w.snap_dir(name))) << name << " stayed after stop_snap";
                snaps.erase(snaps.begin() + (long)i);
            }
            for (guint64 n = 1 + pick(3 - snaps.size()); n > 0 && snaps.size() < 3; n--) {
                std::string name = "s" + std::to_string(made++);
                ASSERT_EQ(w.control("snap " + name), "OK\r\n") << w.logs.all();
                snaps.push_back({name, w.port_of(name), main_img, std::make_unique<nbd_client>()});
                ASSERT_GT(snaps.back().port, 0);
                auto *c = snaps.back().nbd.get();
                int port = snaps.back().port;
                w.serve_while([&] { c->connect_tcp(port); });
            }

            for (int burst = 0; burst < 8; burst++) {
                SCOPED_TRACE("burst " + std::to_string(burst));
                auto b = random_burst(pick, 3 + pick(8), shape, snaps.size(), tag);

                w.serve_while([&] {
                    for (auto &o : b.ops) {
                        struct nbd_handle *h = o.target < 0 ? main_nbd.h : snaps[o.target].nbd->h;
                        o.buf.assign(o.nsect * 512, 0xee);
                        if (o.write) {
                            fill_pattern(o.buf.data(), o.sector, o.nsect, o.tag);
                            o.cookie = nbd_aio_pwrite(h, o.buf.data(), o.buf.size(),
                                                      o.sector * 512, NBD_NULL_COMPLETION, 0);
                        } else {
                            o.cookie = nbd_aio_pread(h, o.buf.data(), o.buf.size(),
                                                     o.sector * 512, NBD_NULL_COMPLETION, 0);
                        }
                        EXPECT_GT(o.cookie, 0) << nbd_get_error();
                    }
                    main_nbd.drain();
                    for (auto &s : snaps) {
                        s.nbd->drain();
                    }
                    for (auto &o : b.ops) {
                        struct nbd_handle *h = o.target < 0 ? main_nbd.h : snaps[o.target].nbd->h;
                        EXPECT_EQ(nbd_aio_command_completed(h, o.cookie), 1)
                            << "tag " << o.tag << ": " << nbd_get_error();
                    }
                });
                for (auto &o : b.ops) {
                    if (!o.write) {
                        check_snapshot_read(o, snaps[o.target].name, snaps[o.target].image);
                        ASSERT_FALSE(::testing::Test::HasFatalFailure());
                    }
                }
                std::vector<std::vector<guint8>> got(snaps.size());
                std::vector<guint8> got_main;
                w.serve_while([&] {
                    got_main = main_nbd.image();
                    for (size_t i = 0; i < snaps.size(); i++) {
                        got[i] = snaps[i].nbd->image();
                    }
                });
                check_and_adopt("main disk", main_img, got_main, b.main_writers);
                for (size_t i = 0; i < snaps.size(); i++) {
                    ASSERT_NE(w.snapshot(snaps[i].name), nullptr) << snaps[i].name;
                    ASSERT_FALSE(w.snapshot(snaps[i].name)->corrupted) << snaps[i].name;
                    check_and_adopt(snaps[i].name, snaps[i].image, got[i], b.snap_writers[i]);
                }
                ASSERT_EQ(w.storage()->req_inflight, 0u);
            }
        }
        w.serve_while([&] {
            snaps.clear();
            main_nbd.close();
        });
        EXPECT_EQ(w.ctx.memory_used.bytes, 0);
        EXPECT_FALSE(w.logs.has("KILL"));
    });
}

/* Raw clients, for what must stay in flight or must get no answer */

struct raw_client {
    int fd = -1;
    std::string got;
    bool eof = false;
    explicit raw_client(int f) : fd(f) { make_socket_nonblocking(fd); }
    ~raw_client()
    {
        if (fd != -1) {
            close(fd);
        }
    }
    void send(const std::string &b) { ASSERT_EQ(write(fd, b.data(), b.size()), (ssize_t)b.size()); }
    void drain()
    {
        char buf[65536];
        for (ssize_t r; (r = read(fd, buf, sizeof(buf))) != 0;) {
            if (r < 0) {
                eof = eof || errno == ECONNRESET;
                return;
            }
            got.append(buf, (size_t)r);
        }
        eof = true;
    }
};

// Serves until c has its greeting, and no more than that.
::testing::AssertionResult greeted(worker &w, raw_client &c)
{
    w.pump([&] {
        c.drain();
        return c.got.size() >= NBD_GREETING_SIZE;
    });
    if (c.got.size() == NBD_GREETING_SIZE) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "got " << c.got.size() << " bytes for a greeting";
}

// A main write of one block, answered before this returns.
void write_main_block(worker &w, raw_client &m, guint64 blk, guint32 tag)
{
    std::string payload(BS, '\0');
    fill_pattern(reinterpret_cast<guint8 *>(payload.data()), blk * SPB, SPB, tag);
    size_t want = std::max(m.got.size(), (size_t)NBD_GREETING_SIZE) + NBD_REPLY_SIZE;
    m.send(request(NBD_CMD_WRITE, tag, blk * BS, BS) + payload);
    w.pump([&] {
        w.settle();
        m.drain();
        return m.got.size() >= want;
    });
    ASSERT_EQ(m.got.size(), want);
}

// stop_snap while a request of the snapshot is in flight: the port closes at once, the
// connection ends when the request completes (without a reply), and only then is the snapshot
// removed; a copy into it made by a main write completes, and the main write is answered.
TEST(SnapshotListeners, StopWithARequestInFlight)
{
    const struct {
        const char *name;
        bool copy;  // a main write's copy, else a read of the snapshot's view
    } cases[] = {{"a read in flight", false}, {"a copy in flight", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        as_worker([&] {
            worker w;
            ASSERT_NE(w.storage(), nullptr);
            raw_client m(w.main_session());
            write_main_block(w, m, 3, 7);
            ASSERT_EQ(w.control("snap s"), "OK\r\n");
            int port = w.port_of("s");
            raw_client sc(tcp_connect(port));
            ASSERT_NE(sc.fd, -1);
            ASSERT_TRUE(greeted(w, sc));

            std::string payload(BS, '\0');
            fill_pattern(reinterpret_cast<guint8 *>(payload.data()), 3 * SPB, SPB, 8);
            if (c.copy) {
                m.send(request(NBD_CMD_WRITE, 2, 3 * BS, BS) + payload);
            } else {
                sc.send(request(NBD_CMD_READ, 2, 3 * BS, BS));
            }
            w.pump([&] { return !w.k.pending.empty(); });
            ASSERT_EQ(w.k.pending.size(), 1u) << "the old contents' read is held";

            ASSERT_EQ(w.control("stop_snap s"), "OK\r\n");
            EXPECT_EQ(tcp_connect(port), -1) << "the port stays open";
            EXPECT_TRUE(w.exists(w.snap_dir("s"))) << "removed under a request in flight";
            if (!c.copy) {
                EXPECT_EQ(w.ctx.nsessions_count, 2u) << "ended under its read";
            }
            w.settle();
            w.pump([&] {
                sc.drain();
                m.drain();
                return !w.exists(w.snap_dir("s")) && sc.eof && w.ctx.nsessions_count == 1;
            });
            EXPECT_FALSE(w.exists(w.snap_dir("s")));
            EXPECT_EQ(w.snapshot("s"), nullptr);
            EXPECT_TRUE(sc.eof);
            EXPECT_EQ(sc.got.size(), NBD_GREETING_SIZE) << "a stopped snapshot's read was answered";
            EXPECT_EQ(w.control("list_snap"), "OK\r\n");
            if (c.copy) {
                ASSERT_EQ(m.got.size(), NBD_GREETING_SIZE + 2 * NBD_REPLY_SIZE);
                nbd_reply r;
                nbd_reply_decode(reinterpret_cast<const guint8 *>(m.got.data()) +
                                     NBD_GREETING_SIZE + NBD_REPLY_SIZE, &r);
                EXPECT_EQ(r.error, 0u);
                EXPECT_EQ(r.handle, 2u);
            }
            EXPECT_EQ(w.storage()->req_inflight, 0u);
        });
    }
}

// A snapshot session whose request cannot be served ends, unanswered, and nothing else: the
// main port and the worker go on. Corrupted snapshots also refuse new connections.
TEST(SnapshotListeners, UnservableSnapshotRequestsEndOnlyTheirSession)
{
    const struct {
        const char *name;
        std::function<void(worker &)> prepare;
        std::string req;
        const char *log;
    } cases[] = {
        {"a write to a corrupted snapshot", [](worker &w) { w.snapshot("s")->corrupted = TRUE; },
         request(NBD_CMD_WRITE, 5, 0, 512) + std::string(512, 'x'),
         "cannot write to this snapshot as it is deprecated"},
        {"a read of a corrupted snapshot", [](worker &w) { w.snapshot("s")->corrupted = TRUE; },
         request(NBD_CMD_READ, 5, 0, 512), "cannot read from a snapshot as it is deprecated"},
        {"a write that copy-on-write refuses at the space limit",
         [](worker &w) { w.storage()->snap_limit = 1; },
         request(NBD_CMD_WRITE, 5, 2 * BS, 1024) + std::string(1024, 'y'),
         "failed write to deprecated snapshot s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        as_worker([&] {
            worker w;
            ASSERT_NE(w.storage(), nullptr);
            raw_client m(w.main_session());
            write_main_block(w, m, 1, 3);
            ASSERT_EQ(w.control("snap s"), "OK\r\n");
            ASSERT_EQ(w.control("snap t"), "OK\r\n");
            write_main_block(w, m, 1, 4);  // copied into both: they now hold space
            raw_client sc(tcp_connect(w.port_of("s")));
            ASSERT_TRUE(greeted(w, sc));
            c.prepare(w);
            sc.send(c.req);
            w.pump([&] {
                w.settle();
                sc.drain();
                return sc.eof;
            });
            EXPECT_TRUE(sc.eof) << "the session goes on";
            EXPECT_EQ(sc.got.size(), NBD_GREETING_SIZE) << "the request was answered";
            EXPECT_TRUE(w.logs.has(c.log)) << w.logs.all();
            ASSERT_NE(w.snapshot("s"), nullptr) << "closed with its session";
            EXPECT_TRUE(w.snapshot("s")->corrupted);
            EXPECT_EQ(w.ctx.nsessions_count, 1u);

            // The main port is served as before, and a corrupted snapshot takes no client.
            m.send(request(NBD_CMD_READ, 6, BS, BS));
            w.pump([&] {
                w.settle();
                m.drain();
                return m.got.size() >= NBD_GREETING_SIZE + 3 * NBD_REPLY_SIZE + BS;
            });
            EXPECT_EQ(m.got.size(), NBD_GREETING_SIZE + 3 * NBD_REPLY_SIZE + BS);
            raw_client again(tcp_connect(w.port_of("s")));
            w.pump([&] {
                again.drain();
                return again.eof;
            });
            EXPECT_TRUE(again.eof && again.got.empty()) << "a corrupted snapshot took a client";
            EXPECT_TRUE(w.logs.has("do not allow new connections to corrupted snapshot: s"));
            EXPECT_EQ(w.ctx.memory_used.bytes, 0);
        });
    }
}

// A request that the snapshot's own data file fails is answered with EIO, then its session
// ends; the snapshot is marked corrupted and the worker and the main port go on. A snapshot
// read that the main data file fails stops everything, as on the main port.
TEST(SnapshotListeners, SnapshotFileFailuresEndOnlyTheirSession)
{
    const struct {
        const char *name;
        bool main_file;   // the main data file fails, else the snapshot's
        int op;           // what fails there
        std::string req;
        bool corrupts;
        const char *log;
    } cases[] = {
        {"a read of the snapshot's copy", false, IOCB_CMD_PREAD, request(NBD_CMD_READ, 5, BS, BS),
         true, "read of snapshot s failed, marking it corrupted"},
        {"a write into the snapshot's copy", false, IOCB_CMD_PWRITE,
         request(NBD_CMD_WRITE, 5, BS, 1024) + std::string(1024, 'w'), true,
         "write into snapshot s failed, marking it corrupted"},
        {"a partial write whose copy into the snapshot fails", false, IOCB_CMD_PWRITE,
         request(NBD_CMD_WRITE, 5, 3 * BS + 512, 512) + std::string(512, 'p'), true,
         "write failed, deprecate snapshot s"},
        {"a read from the main data file", true, IOCB_CMD_PREAD,
         request(NBD_CMD_READ, 5, 3 * BS, BS), false, "KILLALL called"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gint supervisor = 0;
        gint status = run_as_worker([&] {
            worker w;
            ASSERT_NE(w.storage(), nullptr);
            raw_client m(w.main_session());
            write_main_block(w, m, 1, 3);
            write_main_block(w, m, 3, 4);
            ASSERT_EQ(w.control("snap s"), "OK\r\n");
            ASSERT_EQ(w.control("snap t"), "OK\r\n");
            write_main_block(w, m, 1, 5);  // s and t hold block 1 now, not block 3
            raw_client sc(tcp_connect(w.port_of("s")));
            ASSERT_TRUE(greeted(w, sc));
            const gint fd = c.main_file ? w.storage()->data_fd : w.snapshot("s")->fd;
            const int op = c.op;
            w.k.fail = [fd, op](const struct iocb *cb) {
                return (gint)cb->aio_fildes == fd && cb->aio_lio_opcode == op ? EIO : 0;
            };
            sc.send(c.req);
            w.pump([&] {
                w.settle();
                sc.drain();
                return sc.eof;
            });
            w.k.fail = nullptr;
            EXPECT_TRUE(sc.eof) << "the session goes on";
            EXPECT_TRUE(sc.got.substr(NBD_GREETING_SIZE) == nbd_frames::reply(5, EIO))
                << sc.got.size() - NBD_GREETING_SIZE << " bytes of replies";
            EXPECT_TRUE(w.logs.has(c.log)) << w.logs.all();
            ASSERT_NE(w.snapshot("s"), nullptr) << "closed with its session";
            ASSERT_NE(w.snapshot("t"), nullptr);
            EXPECT_EQ((bool)w.snapshot("s")->corrupted, c.corrupts);
            EXPECT_EQ(w.exists(w.marker("s")), c.corrupts);
            EXPECT_FALSE(w.snapshot("t")->corrupted);
            EXPECT_EQ(sigterms, 0) << "the worker stopped itself";
            if (c.main_file) {
                return;
            }
            EXPECT_FALSE(w.logs.has("KILL")) << w.logs.all();
            // The main port is served as before, t as well; s takes no client any more.
            m.send(request(NBD_CMD_READ, 6, BS, BS));
            raw_client tc(tcp_connect(w.port_of("t")));
            w.pump([&] {
                w.settle();
                m.drain();
                tc.drain();
                return m.got.size() >= NBD_GREETING_SIZE + 4 * NBD_REPLY_SIZE + BS &&
                       tc.got.size() >= NBD_GREETING_SIZE;
            });
            EXPECT_EQ(m.got.size(), NBD_GREETING_SIZE + 4 * NBD_REPLY_SIZE + BS);
            tc.send(request(NBD_CMD_READ, 7, BS, BS));
            w.pump([&] {
                w.settle();
                tc.drain();
                return tc.got.size() >= NBD_GREETING_SIZE + NBD_REPLY_SIZE + BS;
            });
            ASSERT_EQ(tc.got.size(), NBD_GREETING_SIZE + NBD_REPLY_SIZE + BS);
            EXPECT_EQ(sector_model::sector_tag(
                          reinterpret_cast<const guint8 *>(tc.got.data()) + NBD_GREETING_SIZE +
                              NBD_REPLY_SIZE, SPB),
                      3u) << "t's copy of block 1";
            raw_client again(tcp_connect(w.port_of("s")));
            w.pump([&] {
                again.drain();
                return again.eof;
            });
            EXPECT_TRUE(again.eof && again.got.empty()) << "a corrupted snapshot took a client";
            EXPECT_EQ(w.ctx.memory_used.bytes, 0);
        }, &supervisor);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        EXPECT_EQ(supervisor, c.main_file ? 1 : 0);
    }
}

// The ports of listeners: chosen ones above the NBD port and above the highest listener,
// given ones as given, none above 65535; a snapshot whose listener cannot be opened is
// not kept, neither on disk nor in the catalogue.
TEST(SnapshotListeners, PortsAndFailedListeners)
{
    as_worker([] {
        worker w;
        ASSERT_NE(w.storage(), nullptr);
        const int p = w.ctx.nbd_port;
        int q = free_tcp_port_run(3);
        ASSERT_GT(q, 0);
        while (q >= p - 1 && q <= p + 6) {
            q = free_tcp_port_run(3);
        }
        // Without a listener the NBD port decides: above 65535 there is none. (A listener on
        // 65534 leaving none is tested end to end.)
        w.ctx.nbd_port = 65535;
        EXPECT_EQ(w.control("snap a"), "FAIL\r\n");
        EXPECT_FALSE(w.exists(w.snap_dir("a")));
        w.ctx.nbd_port = (guint16)p;

        EXPECT_EQ(w.control("snap a"), "OK\r\n");
        EXPECT_EQ(w.control("snap b"), "OK\r\n");
        EXPECT_EQ(w.port_of("a"), p + 1);
        EXPECT_EQ(w.port_of("b"), p + 2);
        EXPECT_EQ(w.control("snap c " + std::to_string(q)), "OK\r\n");
        EXPECT_EQ(w.control("snap d"), "OK\r\n");
        EXPECT_EQ(w.port_of("c"), q);
        EXPECT_EQ(w.port_of("d"), std::max(q, p + 2) + 1);

        // A port that is taken (here: b's) fails, and what the command made goes again.
        EXPECT_EQ(w.control("snap e " + std::to_string(p + 2)), "FAIL\r\n");
        EXPECT_EQ(w.snapshot("e"), nullptr);
        EXPECT_FALSE(w.exists(w.snap_dir("e"))) << "an orphan directory blocks the name";
        EXPECT_EQ(w.control("snap a"), "FAIL\r\n");  // in use: nothing of a is touched
        EXPECT_NE(w.port_of("a"), -1);

        EXPECT_EQ(w.control("list_snap"), "a\r\nb\r\nc\r\nd\r\nOK\r\n");
        std::string status = w.control("get_status");
        EXPECT_NE(status.find(" snapshots=a,b,c,d snapcount=4\r\n"), std::string::npos) << status;

        // The catalogue holds the ports as given.
        std::map<std::string, guint32> saved;
        for (const auto &c : catalogue(w.storage())) {
            EXPECT_EQ(c.data.size(), 4u);
            guint32 v = 0;
            memcpy(&v, c.data.data(), std::min(c.data.size(), sizeof(v)));
            saved[c.name] = GUINT32_FROM_LE(v);
        }
        EXPECT_EQ(saved, (std::map<std::string, guint32>{{"a", 0}, {"b", 0}, {"c", (guint32)q},
                                                         {"d", 0}}));
        // A catalogue that cannot be written: the snapshot is not served, and goes.
        std::string cat = w.catalogue_file();
        ASSERT_EQ(rename(cat.c_str(), (cat + ".keep").c_str()), 0);
        ASSERT_EQ(mkdir(cat.c_str(), 0755), 0);
        EXPECT_EQ(w.control("snap f"), "FAIL\r\n");
        EXPECT_EQ(w.snapshot("f"), nullptr);
        EXPECT_FALSE(w.exists(w.snap_dir("f")));
        EXPECT_EQ(w.port_of("f"), -1);
        ASSERT_EQ(rmdir(cat.c_str()), 0);
        ASSERT_EQ(rename((cat + ".keep").c_str(), cat.c_str()), 0);

        // stop_snap of the highest frees its port for the next chosen one; of a lower one not.
        int top = w.port_of("d");
        EXPECT_EQ(w.control("stop_snap d"), "OK\r\n");
        EXPECT_EQ(w.control("snap g"), "OK\r\n");
        EXPECT_EQ(w.port_of("g"), top);
        EXPECT_EQ(w.control("stop_snap a"), "OK\r\n");
        EXPECT_EQ(w.control("snap h"), "OK\r\n");
        EXPECT_EQ(w.port_of("h"), top + 1);
        EXPECT_EQ(w.control("stop_snap nothere"), "FAIL\r\n");
    });
}

// Reopening at start-up, in catalogue order: chosen ports by the same rule, given ones as
// given; a record of other data is skipped; a snapshot that cannot be opened is marked
// corrupted; one whose port another program holds stays good, keeps its port and is served
// once the port is free; stop_snap ends its waiting. A snapshot that opens corrupted (flagged
// in the catalogue, marked by its file, or with a data file that ends before a block it
// holds) is not served but keeps its port too, so the chosen ports after it stay where they
// were; stop_snap removes it at once. One for which no port is left stays open and gets
// every copy. The records after any of these are still reopened.
TEST(SnapshotListeners, ReopeningTheCatalogue)
{
    as_worker([] {
        worker w;
        ASSERT_NE(w.storage(), nullptr);
        // Every port here is among the worker's own: chosen ones from p + 1 to p + 5, then
        // flagged's at q + 1 and c's above the given busy and stopped_port, and at the end a
        // new snapshot's above c's.
        const int p = w.ctx.nbd_port;
        const int q = p + 7;
        const int busy = p + 10;
        const int stopped_port = p + 12;
        enum fault { none, flag, marked_file, cut };
        struct rec {
            const char *name;
            guint32 port;
            gsize len;
            fault corrupt;
        };
        // "held" chooses p + 3, which another program holds; "d" after it must still get
        // p + 4. The corrupted "marked", "damaged" and "flagged" keep theirs as well.
        const rec recs[] = {{"a", 0, 4, none},       {"marked", 0, 4, marked_file},
                            {"gone", 0, 4, none},    {"held", 0, 4, none},
                            {"d", 0, 4, none},       {"damaged", 0, 4, cut},
                            {"b", (guint32)q, 4, none}, {"flagged", 0, 4, flag},
                            {"taken", (guint32)busy, 4, none},
                            {"stopped", (guint32)stopped_port, 4, none},
                            {"other", 0, 8, none},   {"c", 0, 4, none},
                            {"top", NBD_SNAPSHOT_PORT_MAX, 4, flag},
                            {"portless", 0, 4, none}};
        for (const auto &r : recs) {
            struct nbd_snapshot *s = nullptr;
            ASSERT_TRUE(nbd_storage_make_snapshot(w.storage(), r.name, &s, 0));
            guint8 data[8] = {};
            guint32 le = GUINT32_TO_LE(r.port);
            memcpy(data, &le, 4);
            ASSERT_TRUE(nbd_save_snapshot_data(w.storage(), s, data, r.len));
            if (r.corrupt == flag) {
                s->corrupted = TRUE;
                nbd_snapshot_mark_corrupted(w.storage(), s);
            }
        }
        // Bits of a copy survive the restart; "damaged" holds block 3 in a file cut before it.
        w.snapshot("c")->map_mem[0] = 0x5;
        w.snapshot("damaged")->map_mem[0] = 0x8;
        w.close_all();
        ASSERT_EQ(system(("rm -rf " + w.snap_dir("gone")).c_str()), 0);
        ASSERT_EQ(truncate((w.snap_dir("damaged") + "/storage").c_str(), 2 * BS), 0);
        // The marker alone marks "flagged" too: take it away, the catalogue's flag must do.
        ASSERT_EQ(unlink(w.marker("flagged").c_str()), 0);
        const std::string marker = w.marker("marked");
        ASSERT_EQ(close(open(marker.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
        port_holder hold_auto(p + 3), hold_given(busy), hold_stopped(stopped_port);
        ASSERT_TRUE(hold_auto.bound && hold_given.bound && hold_stopped.bound);

        w.open_storage();
        ASSERT_NE(w.storage(), nullptr);
        nbd_open_snapshots(&w.ctx);

        const int flagged_port = std::max(q, p + 5) + 1;
        const std::map<std::string, int> want_ports = {
            {"a", p + 1},        {"marked", p + 2},
            {"held", p + 3},     {"d", p + 4},
            {"damaged", p + 5},  {"b", q},
            {"flagged", flagged_port},
            {"taken", busy},     {"stopped", stopped_port},
            // Every catalogued port counts, listened on or not.
            {"c", std::max({flagged_port, busy, stopped_port}) + 1},
            {"top", (int)NBD_SNAPSHOT_PORT_MAX},
            {"portless", 0},
        };
        for (const auto &[name, port] : want_ports) {
            EXPECT_EQ(w.port_of(name), port) << name << ": a port moved";
        }
        EXPECT_EQ(w.snapshot("gone"), nullptr);
        EXPECT_EQ(w.snapshot("other"), nullptr);
        for (const char *name : {"marked", "damaged", "flagged", "top"}) {
            SCOPED_TRACE(name);
            ASSERT_NE(w.snapshot(name), nullptr);
            EXPECT_TRUE(w.snapshot(name)->corrupted);
            // The listener's reference, and no other.
            EXPECT_EQ(w.snapshot(name)->ref, 1);
            struct nbd_snapshot_server *l = nbd_find_snapshot_listener(&w.ctx, w.snapshot(name));
            ASSERT_NE(l, nullptr);
            EXPECT_EQ(l->fd, -1);
        }
        for (const char *name : {"marked", "damaged", "flagged"}) {
            EXPECT_EQ(tcp_connect(want_ports.at(name)), -1) << name << " is served";
        }
        EXPECT_TRUE(w.logs.has("snapshot damaged is damaged")) << w.logs.all();
        for (const char *name : {"a", "held", "d", "b", "taken", "stopped", "c", "portless"}) {
            ASSERT_NE(w.snapshot(name), nullptr) << name;
            EXPECT_FALSE(w.snapshot(name)->corrupted) << name;
        }
        EXPECT_EQ(w.snapshot("c")->map_mem[0], 0x5);
        EXPECT_EQ(w.control("list_snap"),
                  "a\r\nmarked\r\nheld\r\nd\r\ndamaged\r\nb\r\nflagged\r\ntaken\r\nstopped\r\n"
                  "c\r\ntop\r\nportless\r\nOK\r\n");
        EXPECT_NE(w.control("get_status")
                      .find(" snapshots=a,marked,held,d,damaged,b,flagged,taken,stopped,c,top,"
                            "portless snapcount=12\r\n"),
                  std::string::npos);
        EXPECT_TRUE(w.logs.has("snapshot held cannot be listened for on port " +
                               std::to_string(p + 3) + " yet, trying again every second"))
            << w.logs.all();
        EXPECT_TRUE(w.logs.has("no port left for a listener of snapshot portless"));

        std::map<std::string, bool> flags;
        for (const auto &c : catalogue(w.storage())) {
            flags[c.name] = c.corrupted;
        }
        EXPECT_EQ(flags, (std::map<std::string, bool>{
                             {"a", false},      {"marked", false},  {"gone", true},
                             {"held", false},   {"d", false},       {"damaged", true},
                             {"b", false},      {"flagged", true},  {"taken", false},
                             {"stopped", false}, {"other", false},  {"c", false},
                             {"top", true},     {"portless", false}}));
        EXPECT_TRUE(w.exists(w.marker("gone")));
        for (const char *name : {"held", "taken", "stopped", "portless"}) {
            EXPECT_FALSE(w.exists(w.marker(name)))
                << name;
        }

        // A snapshot without a port still gets its copies: a main write of block 5 leaves its
        // old contents in it.
        {
            raw_client m(w.main_session());
            write_main_block(w, m, 5, 21);
        }
        w.settle();
        ASSERT_NE(w.snapshot("portless"), nullptr) << "closed by a write";
        EXPECT_TRUE(nbd_snapshot_block_is_set(w.snapshot("portless"), 5));

        // stop_snap ends the waiting for a port: its timer goes with the listener.
        int before = event_base_get_num_events(w.base, EVENT_BASE_COUNT_ADDED);
        EXPECT_EQ(w.control("stop_snap stopped"), "OK\r\n");
        EXPECT_EQ(w.snapshot("stopped"), nullptr);
        EXPECT_EQ(event_base_get_num_events(w.base, EVENT_BASE_COUNT_ADDED), before - 1)
            << "the stopped snapshot's port is still tried";

        // A corrupted snapshot, and one without a port, go at once, files, mark and record.
        for (const char *name : {"marked", "damaged", "portless"}) {
            SCOPED_TRACE(name);
            EXPECT_EQ(w.control("stop_snap " + std::string(name)), "OK\r\n");
            EXPECT_EQ(w.snapshot(name), nullptr);
            EXPECT_FALSE(w.exists(w.snap_dir(name)));
            EXPECT_FALSE(w.exists(w.marker(name)));
            for (const auto &c : catalogue(w.storage())) {
                EXPECT_NE(c.name, name);
            }
        }
        for (const auto &[name, port] : want_ports) {
            if (w.snapshot(name) != nullptr) {
                EXPECT_EQ(w.port_of(name), port) << name << ": a port moved";
            }
        }

        // Once the other programs let go, the held ports are served, within a few tries.
        hold_auto.release();
        hold_given.release();
        hold_stopped.release();
        using held = std::pair<std::string, int>;
        for (const auto &[name, port] : {held{"held", p + 3}, {"taken", busy}}) {
            SCOPED_TRACE(name);
            std::unique_ptr<raw_client> sc;
            w.pump([&] {
                if (sc == nullptr) {
                    int fd = tcp_connect(port);
                    if (fd != -1) {
                        sc = std::make_unique<raw_client>(fd);
                    }
                }
                if (sc != nullptr) {
                    sc->drain();
                }
                return sc != nullptr && sc->got.size() >= NBD_GREETING_SIZE;
            }, 10000);
            ASSERT_NE(sc, nullptr) << "not listened on once the port was free";
            EXPECT_EQ(sc->got.size(), NBD_GREETING_SIZE) << "not served once the port was free";
            EXPECT_TRUE(w.logs.has("started listener for snapshot " + name + " on port: " +
                                   std::to_string(port)));
        }
        w.settle();

        // A new snapshot of the gone one's name starts clean, and is catalogued once.
        EXPECT_EQ(w.control("stop_snap top"), "OK\r\n");
        ASSERT_EQ(w.control("snap gone"), "OK\r\n");
        EXPECT_FALSE(w.snapshot("gone")->corrupted);
        EXPECT_FALSE(w.exists(w.marker("gone")));
        int records = 0;
        for (const auto &c : catalogue(w.storage())) {
            records += c.name == "gone" && !c.corrupted;
            records += c.name == "gone" && c.corrupted ? 100 : 0;
        }
        EXPECT_EQ(records, 1);
    });
}

// A main write that has to wait while every open snapshot is corrupted queues in the first
// snapshot of the list and holds a reference on it meanwhile. Here that is one reopened
// corrupted; the write waits for a read of the main disk made for x, which was corrupted
// after the read was issued. Dropping that reference when the write is done must not close
// the reopened snapshot: it stays open and listed, and stop_snap removes it at once.
TEST(SnapshotListeners, AWriteWaitingOnCorruptedSnapshotsClosesNone)
{
    as_worker([] {
        worker w;
        ASSERT_NE(w.storage(), nullptr);
        {
            struct nbd_snapshot *s = nullptr;
            ASSERT_TRUE(nbd_storage_make_snapshot(w.storage(), "old", &s, 0));
            guint32 port = 0;
            ASSERT_TRUE(nbd_save_snapshot_data(w.storage(), s, &port, sizeof(port)));
            s->corrupted = TRUE;
            nbd_snapshot_mark_corrupted(w.storage(), s);
        }
        w.close_all();
        w.open_storage();
        ASSERT_NE(w.storage(), nullptr);
        nbd_open_snapshots(&w.ctx);
        ASSERT_NE(w.snapshot("old"), nullptr);
        ASSERT_EQ(TAILQ_FIRST(&w.storage()->snapshots), w.snapshot("old"));

        raw_client m(w.main_session());
        write_main_block(w, m, 3, 1);
        ASSERT_EQ(w.control("snap x"), "OK\r\n");
        raw_client xc(tcp_connect(w.port_of("x")));
        ASSERT_TRUE(greeted(w, xc));
        xc.send(request(NBD_CMD_READ, 2, 3 * BS, BS));
        w.pump([&] { return !w.k.pending.empty(); });
        ASSERT_EQ(w.k.pending.size(), 1u) << "x's read of the main disk is held";
        w.snapshot("x")->corrupted = TRUE;

        const size_t replied = m.got.size();
        std::string payload(BS, '\0');
        fill_pattern(reinterpret_cast<guint8 *>(payload.data()), 3 * SPB, SPB, 2);
        m.send(request(NBD_CMD_WRITE, 3, 3 * BS, BS) + payload);
        w.pump([&] { return w.snapshot("old") == nullptr || w.snapshot("old")->ref > 1; });
        EXPECT_EQ(w.k.pending.size(), 1u) << "the write did not wait for the read";
        w.settle();
        w.pump([&] {
            w.settle();
            m.drain();
            return m.got.size() >= replied + NBD_REPLY_SIZE;
        });
        ASSERT_EQ(m.got.substr(replied), nbd_frames::reply(3, 0));
        EXPECT_EQ(w.storage()->req_inflight, 0u);

        ASSERT_NE(w.snapshot("old"), nullptr) << "closed by the write that waited in it";
        EXPECT_EQ(w.snapshot("old")->ref, 1);
        EXPECT_EQ(w.control("list_snap"), "old\r\nx\r\nOK\r\n");
        EXPECT_EQ(w.control("stop_snap old"), "OK\r\n");
        EXPECT_EQ(w.snapshot("old"), nullptr);
        EXPECT_FALSE(w.exists(w.snap_dir("old")));
        EXPECT_FALSE(w.logs.has("KILL")) << w.logs.all();
    });
}

// At a reload the worker being replaced frees its snapshot ports at once, while the sessions
// on them go on.
TEST(SnapshotListeners, ClosingThePortsForAReloadKeepsTheSessions)
{
    as_worker([] {
        worker w;
        ASSERT_NE(w.storage(), nullptr);
        raw_client m(w.main_session());
        write_main_block(w, m, 2, 9);
        ASSERT_EQ(w.control("snap s"), "OK\r\n");
        const int port = w.port_of("s");
        raw_client sc(tcp_connect(port));
        ASSERT_NE(sc.fd, -1);
        ASSERT_TRUE(greeted(w, sc));

        int before = event_base_get_num_events(w.base, EVENT_BASE_COUNT_ADDED);
        nbd_close_snapshot_ports(&w.ctx);
        EXPECT_EQ(tcp_connect(port), -1) << "the port is still taken";
        EXPECT_EQ(event_base_get_num_events(w.base, EVENT_BASE_COUNT_ADDED), before - 1);
        // Another program (the new worker) can take the port now.
        int other = make_tcp_listener_quiet(nullptr, (u_short)port);
        EXPECT_NE(other, -1) << strerror(errno);
        if (other != -1) {
            close(other);
        }

        // The session goes on: a read of the snapshot is answered with its contents.
        sc.send(request(NBD_CMD_READ, 4, 2 * BS, BS));
        w.pump([&] {
            w.settle();
            sc.drain();
            return sc.got.size() >= NBD_GREETING_SIZE + NBD_REPLY_SIZE + BS;
        });
        ASSERT_EQ(sc.got.size(), NBD_GREETING_SIZE + NBD_REPLY_SIZE + BS);
        std::vector<guint8> want(BS);
        fill_pattern(want.data(), 2 * SPB, SPB, 9);
        EXPECT_EQ(memcmp(sc.got.data() + NBD_GREETING_SIZE + NBD_REPLY_SIZE, want.data(), BS), 0);
        ASSERT_NE(w.snapshot("s"), nullptr) << "closed with its port";
        EXPECT_FALSE(w.snapshot("s")->corrupted);
        EXPECT_EQ(w.control("list_snap"), "s\r\nOK\r\n");
    });
}

// After a reload's signal the worker only finishes its sessions while a new one serves the
// same storage: what its control connections ask that would change the storage, start a job
// or set an option is refused with FAIL and one log line, and changes nothing; what reads,
// and the break and check of its own jobs, is still answered.
TEST(DrainingWorker, RefusesWhatWouldChangeTheStorage)
{
    as_worker([] {
        worker w;
        ASSERT_NE(w.storage(), nullptr);
        ASSERT_EQ(w.control("snap s"), "OK\r\n");
        const int s_port = w.port_of("s");
        // As the signal does.
        w.ctx.draining = TRUE;
        nbd_close_snapshot_ports(&w.ctx);

        const std::string dev = "/dev/kelvor-test-no-such-device";
        const struct {
            std::string line;
            std::string reply;  // a prefix of it
            bool refused;
            std::function<bool()> unchanged;
        } cases[] = {
            {"snap x", "FAIL\r\n", true,
             [&] { return w.snapshot("x") == nullptr && !w.exists(w.snap_dir("x")); }},
            {"snap x 20000", "FAIL\r\n", true, [&] { return w.snapshot("x") == nullptr; }},
            {"stop_snap s", "FAIL\r\n", true,
             [&] {
                 return w.snapshot("s") != nullptr && !w.snapshot("s")->need_remove &&
                        w.exists(w.snap_dir("s")) && w.port_of("s") == s_port;
             }},
            {"mirror_start " + dev, "FAIL\r\n", true, [&] { return !w.logs.has(dev); }},
            {"rmirror_cmd START " + dev + " trim", "FAIL\r\n", true,
             [&] { return !w.logs.has(dev); }},
            {"set_option memory_limit 5", "FAIL\r\n", true,
             [&] { return w.ctx.memory_limit == -1; }},
            {"set_option snap_limit 1048576", "FAIL\r\n", true,
             [&] { return w.ctx.snap_limit == 0 && w.storage()->snap_limit == 0; }},
            {"set_option zero_data_skip 0", "FAIL\r\n", true, [] { return true; }},
            {"list_snap", "s\r\nOK\r\n", false, [] { return true; }},
            {"get_status", "pid=", false, [] { return true; }},
            {"mem_stat", "memory used: 0\r\nmemory limit: -1\r\nOK\r\n", false, [] { return true; }},
            // These reach the engine, which knows no job of that device.
            {"mirror_status " + dev, "FAIL\r\n", false, [] { return true; }},
            {"mirror_break " + dev, "FAIL\r\n", false, [] { return true; }},
            {"mirror_check " + dev, "FAIL\r\n", false, [] { return true; }},
            {"rmirror_cmd status " + dev + " x", "FAIL\r\n", false, [] { return true; }},
            {"print_debug on", "OK\r\n", false, [] { return true; }},
            {"print_debug off", "OK\r\n", false, [] { return true; }},
            {"snap", "BAD COMMAND\r\n", false, [] { return true; }},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.line);
            w.logs.clear();
            std::string reply = w.control(c.line);
            EXPECT_EQ(reply.substr(0, c.reply.size()), c.reply);
            const std::string word = c.line.substr(0, c.line.find(' '));
            EXPECT_EQ(w.logs.has(" refused: this worker is ending after a reload"), c.refused)
                << w.logs.all();
            if (c.refused) {
                EXPECT_TRUE(w.logs.has(word + " refused: this worker is ending after a reload") ||
                            w.logs.has(word + " start refused"))
                    << w.logs.all();
            }
            EXPECT_TRUE(c.unchanged()) << w.logs.all();
        }
        std::string status = w.control("get_status");
        EXPECT_NE(status.find(" snapshots=s snapcount=1\r\n"), std::string::npos) << status;
        ASSERT_NE(w.snapshot("s"), nullptr) << "stopped while draining";
        EXPECT_FALSE(w.snapshot("s")->corrupted);
        EXPECT_EQ(catalogue(w.storage()).size(), 1u);
    });
}

} // namespace
