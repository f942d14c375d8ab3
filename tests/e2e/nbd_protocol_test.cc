// The NBD protocol as a client sees it on the wire: the greeting, header validation that
// ends only the offending session, replies carrying their handles, partial headers,
// slow readers, and clients that vanish while their replies are being sent.
#include <csignal>
#include <set>
#include <thread>

#include "nbd_e2e.h"

namespace {

using namespace nbde2e;

struct GreetingCase {
    std::string size;
    uint64_t disk_bytes;
};

TEST(NbdGreeting, BytesForSizesAndPaths)
{
    const GreetingCase cases[] = {{"16m", 16ull << 20}, {"10000", 8192}, {"1g", 1ull << 30}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        NbdServer srv(c.size);
        ASSERT_TRUE(srv.ready());
        RawClient cl(srv.port);
        ASSERT_TRUE(cl.ok());
        auto g = cl.greeting();
        ASSERT_EQ(g.size(), 152u);
        EXPECT_EQ(std::string(g.begin(), g.begin() + 8), "NBDMAGIC");
        EXPECT_EQ(get_be64(&g[8]), 0x0000420281861253ull);
        EXPECT_EQ(get_be64(&g[16]), c.disk_bytes);
        EXPECT_EQ(get_be32(&g[24]), 4u);
        std::string text = "path=" + srv.disk + "\nbsize=4096\n";
        EXPECT_EQ(std::string(reinterpret_cast<char *>(&g[28]), text.size()), text);
        for (size_t i = 28 + text.size(); i < 152; i++) {
            ASSERT_EQ(g[i], 0) << i;
        }
    }
}

// A long storage path is cut to 89 characters without its newline; the bsize line follows.
TEST(NbdGreeting, LongPathLineIsCut)
{
    std::string longdir;
    NbdServer srv("16m", [&](KelvorConfig &c, TempDir &d) {
        longdir = d.file(std::string(100 - d.path().size() - 1, 'p'));
        c.workers[0].data_dir = longdir;
    });
    ASSERT_EQ(longdir.size(), 100u);
    ASSERT_TRUE(srv.ready());
    RawClient cl(srv.port);
    auto g = cl.greeting();
    ASSERT_EQ(g.size(), 152u);
    std::string want = ("path=" + longdir).substr(0, 89) + "bsize=4096\n";
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&g[28]), want.size()), want);
    EXPECT_EQ(g[28 + want.size()], 0);
}

struct BadHeader {
    const char *name;
    std::vector<uint8_t> hdr;
    std::string line;  // what the log says about it
};

class NbdHeaders : public ::testing::Test {
  protected:
    static constexpr uint64_t DISK = 128ull << 20;
    void SetUp() override
    {
        srv = std::make_unique<NbdServer>("128m");
        ASSERT_TRUE(srv->ready());
        pid_t w = srv->sup->only_worker();
        ASSERT_GT(w, 0);
        worker = w;
    }
    std::unique_ptr<NbdServer> srv;
    pid_t worker = -1;
};

// Each refusal says why: a length the protocol does not allow, a length past the 32 MiB a
// request may ask for (a range that fits the disk all the same), a range beyond the disk.
TEST_F(NbdHeaders, InvalidHeaderEndsOnlyItsSession)
{
    const uint64_t top = ~0ull - 511;
    const std::string size = " > " + std::to_string(DISK) + " (size)";
    const BadHeader cases[] = {
        {"read len 0", header(CMD_READ, 1, 0, 0),
         "Invalid READ request size 0, not a non-zero multiple of 512 bytes"},
        {"read len 511", header(CMD_READ, 1, 0, 511), "Invalid READ request size 511, not a"},
        {"read len 513", header(CMD_READ, 1, 0, 513), "Invalid READ request size 513, not a"},
        {"write len 513", header(CMD_WRITE, 1, 0, 513), "Invalid WRITE request size 513, not a"},
        {"read past the end", header(CMD_READ, 1, DISK - 512, 1024),
         "Invalid READ request range beyond device size: " + std::to_string(DISK - 512) +
             " (start) + 1024 (len)" + size},
        {"read starting at the end", header(CMD_READ, 1, DISK, 512),
         "Invalid READ request range beyond device size: " + std::to_string(DISK) +
             " (start) + 512 (len)" + size},
        {"offset that wraps", header(CMD_READ, 1, top, 1024),
         "Invalid READ request range beyond device size: " + std::to_string(top) +
             " (start) + 1024 (len)" + size},
        {"unaligned offset", header(CMD_READ, 1, 100, 512),
         "Invalid READ request start 100, not a multiple of 512 bytes"},
        {"write unaligned offset", header(CMD_WRITE, 1, 4097, 4096),
         "Invalid WRITE request start 4097, not a multiple of 512 bytes"},
        {"over-long length", header(CMD_READ, 1, 0, (32u << 20) + 512),
         "Invalid READ request size 33554944, longer than 32 MiB, the most a request may ask for"},
        {"over-long write inside the disk", header(CMD_WRITE, 1, 481280, 42380288),
         "Invalid WRITE request size 42380288, longer than 32 MiB, the most a request may ask "
         "for"},
        {"unknown type", header(8, 1, 0, 512), "Invalid cmd type 8"},
        {"bad magic", header(CMD_READ, 1, 0, 512, 0x12345678), "got bad magic: 12345678"},
    };
    Nbd good(srv->port);
    ASSERT_TRUE(good.ok());
    auto data = pattern(8192, 3);
    ASSERT_TRUE(good.pwrite(data, 0));

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient bad(srv->port);
        ASSERT_EQ(bad.greeting().size(), 152u);
        ASSERT_TRUE(bad.send_all(c.hdr));
        EXPECT_TRUE(bad.closed_silently());
        EXPECT_TRUE(srv->sup->proc->wait_err(c.line, WORK_DEADLINE)) << srv->log();
        // The other session and the worker go on.
        EXPECT_EQ(good.pread(8192, 0), data);
    }
    EXPECT_EQ(srv->sup->only_worker(), worker);
    EXPECT_EQ(count_of(srv->log(), "KILL"), 0u);
    // A range inside the disk is never called one beyond it.
    EXPECT_EQ(count_of(srv->log(), "range beyond device size"), 3u) << srv->log();
}

TEST_F(NbdHeaders, EdgesThatAreServed)
{
    RawClient cl(srv->port);
    ASSERT_EQ(cl.greeting().size(), 152u);

    // A READ that ends exactly at the disk's end, and the longest READ accepted.
    ASSERT_TRUE(cl.send_all(header(CMD_READ, 0x1111, DISK - 4096, 4096)));
    auto r = cl.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.handle, 0x1111u);
    EXPECT_EQ(cl.recv_n(4096).size(), 4096u);
    ASSERT_TRUE(cl.send_all(header(CMD_READ, 0x2222, 0, 32u << 20)));
    r = cl.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 0x2222u);
    EXPECT_EQ(cl.recv_n(32u << 20).size(), 32u << 20);

    // TRIM is never answered and the session goes on: the next reply is the READ's.
    auto trim = header(CMD_TRIM, 0x3333, 0, 4096);
    auto rd = header(CMD_READ, 0x4444, 0, 512);
    trim.insert(trim.end(), rd.begin(), rd.end());
    ASSERT_TRUE(cl.send_all(trim));
    r = cl.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 0x4444u);
    EXPECT_EQ(cl.recv_n(512).size(), 512u);

    // DISC flushes and closes without a reply.
    ASSERT_TRUE(cl.send_all(header(CMD_DISC, 0x5555, 0, 0)));
    EXPECT_TRUE(cl.closed_silently());
    EXPECT_EQ(srv->sup->only_worker(), worker);
}

TEST_F(NbdHeaders, HeaderInPiecesAndPipelinedRequests)
{
    Nbd nbd(srv->port);
    ASSERT_TRUE(nbd.ok());
    std::vector<std::vector<uint8_t>> blocks;
    for (int i = 0; i < 10; i++) {
        blocks.push_back(pattern(4096, uint8_t(i)));
        ASSERT_TRUE(nbd.pwrite(blocks.back(), uint64_t(i) * 4096));
    }

    RawClient cl(srv->port);
    ASSERT_EQ(cl.greeting().size(), 152u);
    // One header in three pieces is processed once.
    auto h = header(CMD_READ, 0xabcdef, 4096, 4096);
    ASSERT_TRUE(cl.send_all(h.data(), 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(cl.send_all(h.data() + 5, 14));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_TRUE(cl.send_all(h.data() + 19, 9));
    auto r = cl.reply();
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.handle, 0xabcdefu);
    EXPECT_EQ(cl.recv_n(4096), blocks[1]);

    // Ten READs, a WRITE with its payload and a FLUSH in one segment: every reply carries
    // its own handle and READ replies their data, whatever their order.
    std::vector<uint8_t> burst;
    for (int i = 0; i < 10; i++) {
        auto q = header(CMD_READ, 100 + i, uint64_t(i) * 4096, 4096);
        burst.insert(burst.end(), q.begin(), q.end());
    }
    auto wdata = pattern(8192, 77);
    auto w = header(CMD_WRITE, 200, 64 * 4096, 8192);
    burst.insert(burst.end(), w.begin(), w.end());
    burst.insert(burst.end(), wdata.begin(), wdata.end());
    auto f = header(CMD_FLUSH, 300, 0, 0);
    burst.insert(burst.end(), f.begin(), f.end());
    ASSERT_TRUE(cl.send_all(burst));

    std::set<uint64_t> seen;
    for (int n = 0; n < 12; n++) {
        auto rep = cl.reply();
        ASSERT_TRUE(rep.ok) << n;
        EXPECT_EQ(rep.error, 0u);
        EXPECT_TRUE(seen.insert(rep.handle).second) << rep.handle;
        if (rep.handle >= 100 && rep.handle < 110) {
            EXPECT_EQ(cl.recv_n(4096), blocks[rep.handle - 100]);
        }
    }
    EXPECT_EQ(seen.size(), 12u);
    EXPECT_EQ(nbd.pread(8192, 64 * 4096), wdata);
}

TEST_F(NbdHeaders, SlowReaderGetsByteExactData)
{
    Nbd nbd(srv->port);
    auto data = pattern(4 << 20, 9);
    ASSERT_TRUE(nbd.pwrite(data, 1 << 20));

    RawClient cl(srv->port, 4096);
    ASSERT_EQ(cl.greeting().size(), 152u);
    ASSERT_TRUE(cl.send_all(header(CMD_READ, 0x77, 1 << 20, 4 << 20)));
    std::vector<uint8_t> got;
    while (got.size() < (4u << 20) + 16) {
        auto part = cl.recv_n(std::min<size_t>(3000, (4u << 20) + 16 - got.size()));
        ASSERT_FALSE(part.empty());
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(get_be32(&got[0]), REPLY_MAGIC);
    EXPECT_EQ(get_be64(&got[8]), 0x77u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 16));
}

// A client that resets its connection while its replies are being sent ends only its own
// session; the worker goes on serving.
TEST_F(NbdHeaders, ClientResetDuringRepliesEndsOnlyItsSession)
{
    Nbd other(srv->port);
    ASSERT_TRUE(other.ok());
    for (int round = 0; round < 3; round++) {
        RawClient cl(srv->port, 4096);
        ASSERT_EQ(cl.greeting().size(), 152u);
        std::vector<uint8_t> burst;
        for (int i = 0; i < 32; i++) {
            auto q = header(CMD_READ, i, uint64_t(i) << 20, 1 << 20);
            burst.insert(burst.end(), q.begin(), q.end());
        }
        ASSERT_TRUE(cl.send_all(burst));
        ASSERT_EQ(cl.recv_n(1000).size(), 1000u);  // replies are flowing
        struct linger lg = {1, 0};
        setsockopt(cl.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    }
    // The send that meets the reset fails and closes the session.
    ASSERT_TRUE(srv->sup->proc->wait_err("iov failed", WORK_DEADLINE, 3));
    auto data = pattern(4096, 1);
    EXPECT_TRUE(other.pwrite(data, 0));
    EXPECT_EQ(other.pread(4096, 0), data);
    Nbd fresh(srv->port);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.pread(4096, 0), data);
    EXPECT_EQ(srv->sup->only_worker(), worker);
    EXPECT_EQ(count_of(srv->log(), "KILL"), 0u);
}

// A block-hash query that fails gets the error reply the protocol defines, header only, and
// ends its own session; other sessions, the worker and the supervisor go on.
TEST_F(NbdHeaders, FailedHashQueryEndsOnlyItsSession)
{
    Nbd good(srv->port);
    ASSERT_TRUE(good.ok());
    auto data = pattern(8192, 5);
    ASSERT_TRUE(good.pwrite(data, 0));

    const struct {
        const char *name;
        uint32_t type;
        uint64_t handle;
    } cases[] = {{"single block hash", 5, 0x5005}, {"batched hashes", 7, 0x7007}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RawClient cl(srv->port);
        ASSERT_EQ(cl.greeting().size(), 152u);
        auto q = header(c.type, c.handle, 0, 0);
        std::vector<uint8_t> query(20, 0);   // block 0, 4096 bytes, one block
        query[6] = 0x10;
        query[9] = 1;
        q.insert(q.end(), query.begin(), query.end());
        ASSERT_TRUE(cl.send_all(q));
        auto r = cl.reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.error, 1u);
        EXPECT_EQ(r.handle, c.handle);
        // No answer record follows: the next thing the client sees is the close.
        EXPECT_TRUE(cl.closed_silently());
        EXPECT_EQ(good.pread(8192, 0), data);
    }
    ASSERT_TRUE(srv->sup->proc->wait_err("ending this session only", WORK_DEADLINE, 2));
    auto more = pattern(4096, 6);
    EXPECT_TRUE(good.pwrite(more, 8192));
    EXPECT_EQ(good.pread(4096, 8192), more);
    Nbd fresh(srv->port);
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ(fresh.pread(8192, 0), data);
    EXPECT_EQ(srv->sup->only_worker(), worker);
    EXPECT_TRUE(srv->sup->proc->running());
    EXPECT_EQ(count_of(srv->log(), "KILL"), 0u);
}

} // namespace
