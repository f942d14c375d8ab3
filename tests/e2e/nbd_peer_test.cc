// Peers' own request types on a real kelvor: block-hash queries (single and batched, the
// batches on each session's work thread) checked against the SHA-256 of blocks written with
// libnbd, malformed queries and commands that end only their session, the server commands'
// texts and codes, batches from several sessions while clients write, sessions that end
// with batches on their work thread, and the work thread's channel, which no other local
// user can reach or take the place of.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "helpers/peer_client.h"
#include "nbd_e2e.h"
#include "temp_dir.h"

namespace {

using namespace nbde2e;
using peer::bytes;

constexpr uint32_t BS = 4096;
constexpr uint32_t DISK_BLOCKS = (16u << 20) / BS;

bytes block_data(uint32_t blk, uint8_t version = 0)
{
    return pattern(BS, uint8_t(blk * 13 + version * 101));
}

bytes block_hash(uint32_t blk, uint8_t version = 0)
{
    bytes d = block_data(blk, version);
    return peer::sha256(d.data(), d.size());
}

// A raw peer connection that has taken its greeting.
struct Peer {
    RawClient c;
    explicit Peer(int port) : c(port)
    {
        EXPECT_TRUE(c.ok());
        EXPECT_EQ(c.greeting().size(), 152u);
    }
};

class PeerQueries : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        srv_ = new NbdServer("16m");
        ASSERT_TRUE(srv_->ready()) << srv_->log();
        Nbd client(srv_->port);
        ASSERT_TRUE(client.ok());
        for (uint32_t b : written_) {
            ASSERT_TRUE(client.pwrite(block_data(b), uint64_t(b) * BS));
        }
    }
    static void TearDownTestSuite()
    {
        delete srv_;
        srv_ = nullptr;
    }
    void TearDown() override
    {
        // Whatever a peer sent, the daemon goes on: nothing stops it.
        EXPECT_TRUE(srv_->sup->proc->running());
        EXPECT_EQ(count_of(srv_->log(), "KILL"), 0u) << srv_->log();
    }
    static bool written(uint32_t b)
    {
        for (uint32_t w : written_) {
            if (w == b) return true;
        }
        return false;
    }

    static NbdServer *srv_;
    static const std::vector<uint32_t> written_;
};

NbdServer *PeerQueries::srv_ = nullptr;
const std::vector<uint32_t> PeerQueries::written_ = {0, 2, 64, 100, 127, 200, DISK_BLOCKS - 1};

// Every answer echoes its query, carries error 0, a validity bit per block (bit 0 for a
// single query, bit 63 - i for block i of a batch) and the SHA-256 of each written block;
// unwritten blocks and entries past the count are zero.
TEST_F(PeerQueries, AnswersCarryTheHashesOfWrittenBlocks)
{
    const struct {
        const char *name;
        uint32_t type;
        uint32_t blk;
        uint16_t count;
        uint64_t blkmap;
    } cases[] = {
        {"single written", peer::CMD_QHASH, 0, 1, 1},
        {"single unwritten", peer::CMD_QHASH, 1, 1, 0},
        {"last block of the disk", peer::CMD_QHASH, DISK_BLOCKS - 1, 1, 1},
        {"batch of 3, first and third written", peer::CMD_QHASHB, 0, 3, 0xa000000000000000ull},
        {"batch of 64: first is bit 63, last is bit 0", peer::CMD_QHASHB, 64, 64,
         0x8000000000000001ull | 1ull << (63 - 36)},
        {"batch of 10, only its first written", peer::CMD_QHASHB, 200, 10, 1ull << 63},
        {"batch ending at the last block", peer::CMD_QHASHB, DISK_BLOCKS - 2, 2, 1ull << 62},
        {"batch of nothing written", peer::CMD_QHASHB, 300, 64, 0},
    };
    Peer p(srv_->port);
    uint64_t handle = 0x1000;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes q = peer::query(c.blk, BS, c.count);
        auto a = peer::hash_query(p.c, c.type, ++handle, uint64_t(c.blk) * BS, q);
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.reply_error, 0u);
        EXPECT_EQ(peer::hex(a.echo), peer::hex(q));
        EXPECT_EQ(a.error, 0u);
        EXPECT_EQ(a.blkmap, c.blkmap);
        for (size_t i = 0; i < a.hashes.size(); i++) {
            uint32_t b = c.blk + uint32_t(i);
            bytes want = i < c.count && written(b) ? block_hash(b) : bytes(32, 0);
            EXPECT_EQ(peer::hex(a.hashes[i]), peer::hex(want)) << "entry " << i;
        }
    }
}

// With hashing switched off the validity bits stay and every hash is zero.
TEST_F(PeerQueries, HashingOffAnswersZeroHashes)
{
    ASSERT_EQ(control_cmd(srv_->control(), "set_option resync_hash 0").rfind("OK", 0), 0u);
    Peer p(srv_->port);
    auto one = peer::hash_query(p.c, peer::CMD_QHASH, 1, 0, peer::query(0, BS, 1));
    auto batch = peer::hash_query(p.c, peer::CMD_QHASHB, 2, 0, peer::query(0, BS, 3));
    ASSERT_EQ(control_cmd(srv_->control(), "set_option resync_hash 1").rfind("OK", 0), 0u);
    ASSERT_TRUE(one.ok && batch.ok);
    EXPECT_EQ(one.blkmap, 1u);
    EXPECT_EQ(peer::hex(one.hashes[0]), std::string(64, '0'));
    EXPECT_EQ(batch.blkmap, 0xa000000000000000ull);
    for (const auto &h : batch.hashes) {
        EXPECT_EQ(peer::hex(h), std::string(64, '0'));
    }
}

// A malformed query or command gets a reply with error 1 and no record, then its session
// ends; the next connection is served and the daemon keeps running.
TEST_F(PeerQueries, MalformedRequestsEndOnlyTheirSession)
{
    const std::string long_text(128, 'x');
    const struct {
        const char *name;
        uint32_t type;
        uint64_t from;
        bytes payload;
    } cases[] = {
        {"block differs from the header's", peer::CMD_QHASH, 1 * BS, peer::query(0, BS, 1)},
        {"wrong block size", peer::CMD_QHASH, 0, peer::query(0, 512, 1)},
        {"single query for two blocks", peer::CMD_QHASH, 0, peer::query(0, BS, 2)},
        {"batch of 65", peer::CMD_QHASHB, 0, peer::query(0, BS, 65)},
        {"batch of 0", peer::CMD_QHASHB, 0, peer::query(0, BS, 0)},
        {"one block beyond the disk", peer::CMD_QHASH, uint64_t(DISK_BLOCKS) * BS,
         peer::query(DISK_BLOCKS, BS, 1)},
        {"batch past the end", peer::CMD_QHASHB, uint64_t(DISK_BLOCKS - 2) * BS,
         peer::query(DISK_BLOCKS - 2, BS, 4)},
        {"another hash type", peer::CMD_QHASH, 0, peer::query(0, BS, 1, 1)},
        {"command not connected", peer::CMD_SRVCMD, 0, peer::command("print_stats", 0)},
        {"command with a result code", peer::CMD_SRVCMD, 0, peer::command("print_stats", 1, 1)},
        {"command of one character", peer::CMD_SRVCMD, 0, peer::command("p")},
        {"command text without its NUL", peer::CMD_SRVCMD, 0, peer::command(long_text)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Peer p(srv_->port);
        ASSERT_TRUE(peer::send_request(p.c, c.type, 0x77, c.from, c.payload));
        auto r = p.c.reply();
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.error, 1u);
        EXPECT_EQ(r.handle, 0x77u);
        EXPECT_TRUE(p.c.closed_silently());
    }
    Peer after(srv_->port);
    auto a = peer::hash_query(after.c, peer::CMD_QHASHB, 9, 0, peer::query(0, BS, 3));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(a.blkmap, 0xa000000000000000ull);
}

// Commands answer with connected 01 00, their text and a big-endian result code; a command
// that fails keeps its session.
TEST_F(PeerQueries, ServerCommandsAnswerTextAndCode)
{
    const std::string ok_stats = "OK mem_use=";
    const struct {
        const char *text;
        uint16_t code;
        std::string reply;  // a prefix when it ends in "="
    } cases[] = {
        {"SRV_FEAT_REQ 32 2", 0, peer::feature_text()},
        {"SRV_FEAT_REQ  32  2", 0, peer::feature_text()},
        {"SRV_FEAT_REQ 16 2", 3, "SRV_FEAT_REQ Error: too large ftset_maxlen 16 !"},
        {"SRV_FEAT_REQ 32 3", 3, "SRV_FEAT_REQ Error: invalid ftuuid_len 3!"},
        {"SRV_FEAT_REQ 32", 3, "Error: Invalid arguments for command!"},
        {"BLK_TRIM 1 2 3", 4, "ERROR BLK_TRIM NOT SUPPORTED"},
        {"BLK_TRIM", 3, "Error: Invalid arguments for command!"},
        {"print_stats now", 3, "Error: Invalid arguments for command!"},
        {"print_statsX", 0, ok_stats},
        {"set_rate_out 100 MBPS", 3, "Error: expected mbps or rqps rates!"},
        {"set_rate_out 0 mbps", 0, "OK set max_rate_out_mbps= 0"},
        {"set_rate_out 250rq rqps", 0, "OK set max_rate_out_rqps= 250"},
        {"set_rate_out 10000001 mbps", 3, "Error: invalid mbps or rqps rate (max 10M, 0: off)!"},
        {"set_rate_out -1 rqps", 3, "Error: invalid mbps or rqps rate (max 10M, 0: off)!"},
        {"a b c d e f g", 2, "Error: parsing command arguments!"},
        {"  ", 2, "Error: parsing command arguments!"},
        {"srv_feat_req 32 2", 2, "Error: Unknown command!"},
    };
    Peer p(srv_->port);
    uint64_t handle = 0x600;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto a = peer::server_cmd(p.c, ++handle, peer::command(c.text));
        ASSERT_TRUE(a.ok);
        ASSERT_EQ(a.reply_error, 0u);
        EXPECT_EQ(a.raw[0], 1);
        EXPECT_EQ(a.raw[1], 0);
        EXPECT_EQ(a.raw[130], 0);
        EXPECT_EQ(a.raw[131], c.code);
        if (c.reply == ok_stats) {
            EXPECT_EQ(a.text.rfind(ok_stats, 0), 0u) << a.text;
            EXPECT_NE(a.text.find(" mem_lim=-1 snap_lim=0 snap_space=0"), std::string::npos);
        }
        else {
            EXPECT_EQ(a.text, c.reply);
        }
        if (c.reply == peer::feature_text()) {
            EXPECT_EQ(a.text.size(), 80u);
        }
        // The rest of the text field is zero.
        for (size_t i = 2 + a.text.size(); i < 130; i++) {
            ASSERT_EQ(a.raw[i], 0) << i;
        }
    }
    EXPECT_TRUE(srv_->sup->proc->wait_err("Server CMD: setting max_rate_out_rqps= 250",
                                          WORK_DEADLINE));
    EXPECT_TRUE(srv_->sup->proc->wait_err("SNAP_STATS :: snap_limit=0 cur_snap_space=0",
                                          WORK_DEADLINE));
}

// Batched queries pipelined on several sessions while libnbd clients write: each session's
// answers come in the order of its queries; answers for blocks no one writes meanwhile are
// exact, and a block written before its query was sent is reported valid.
TEST_F(PeerQueries, BatchesFromSeveralSessionsWhileClientsWrite)
{
    constexpr uint32_t WRITE_FIRST = 1024;
    constexpr uint32_t WRITE_BLOCKS = 512;
    constexpr int SESSIONS = 4;
    constexpr int QUERIES = 200;
    constexpr int DEPTH = 8;
    std::atomic<uint32_t> done_writes{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> writers;
    for (int w = 0; w < 2; w++) {
        writers.emplace_back([&, w] {
            Nbd client(srv_->port);
            if (!client.ok()) return;
            // Both go over the blocks in order until the queries are done; a block counts as
            // written once the first writer's first write of it was answered.
            for (uint32_t n = 0; !stop; n++) {
                uint32_t i = n % WRITE_BLOCKS;
                uint32_t b = WRITE_FIRST + i;
                EXPECT_TRUE(client.pwrite(block_data(b, uint8_t(w + 1 + n / WRITE_BLOCKS)),
                                          uint64_t(b) * BS));
                if (w == 0 && n < WRITE_BLOCKS) done_writes = i + 1;
            }
        });
    }
    std::vector<std::thread> peers;
    for (int s = 0; s < SESSIONS; s++) {
        peers.emplace_back([&, s] {
            Peer p(srv_->port);
            std::vector<uint32_t> sent_blk(QUERIES);
            std::vector<uint32_t> written_before(QUERIES);
            int sent = 0;
            auto send_one = [&] {
                // Even queries: the stable blocks 0 to 255; odd ones: the blocks being written.
                uint32_t blk = sent % 2 == 0 ? uint32_t(sent * 7 % 192)
                                             : WRITE_FIRST + uint32_t(sent * 29 % (WRITE_BLOCKS - 64));
                sent_blk[size_t(sent)] = blk;
                written_before[size_t(sent)] = done_writes;
                EXPECT_TRUE(peer::send_request(p.c, peer::CMD_QHASHB, uint64_t(s) << 32 | uint32_t(sent),
                                               uint64_t(blk) * BS, peer::query(blk, BS, 64)));
                sent++;
            };
            for (int i = 0; i < QUERIES; i++) {
                while (sent < QUERIES && sent < i + DEPTH) send_one();
                uint64_t handle = 0;
                auto a = peer::read_hash_answer(p.c, 64, &handle);
                ASSERT_TRUE(a.ok) << "session " << s << " answer " << i;
                ASSERT_EQ(a.reply_error, 0u);
                ASSERT_EQ(handle, uint64_t(s) << 32 | uint32_t(i));
                const uint32_t blk = sent_blk[size_t(i)];
                if (i % 2 == 0) {
                    for (uint32_t k = 0; k < 64; k++) {
                        bool valid = written(blk + k);
                        EXPECT_EQ((a.blkmap >> (63 - k)) & 1, valid ? 1u : 0u);
                        EXPECT_EQ(peer::hex(a.hashes[k]),
                                  peer::hex(valid ? block_hash(blk + k) : bytes(32, 0)));
                    }
                }
                else {
                    for (uint32_t k = 0; k < 64; k++) {
                        if (blk + k < WRITE_FIRST + written_before[size_t(i)]) {
                            EXPECT_EQ((a.blkmap >> (63 - k)) & 1, 1u) << "block " << blk + k;
                        }
                    }
                }
            }
        });
    }
    for (auto &t : peers) t.join();
    stop = true;
    for (auto &t : writers) t.join();
    EXPECT_EQ(count_of(srv_->log(), "going synchronous"), 0u);
}

// Sessions that go away with batches queued and running on their work thread: the worker
// stops each thread after the batch it runs, removes its socket and serves on.
TEST_F(PeerQueries, SessionsEndWithBatchesOnTheirWorkThread)
{
    constexpr int ROUNDS = 5;
    for (int r = 0; r < ROUNDS; r++) {
        Peer p(srv_->port);
        bytes burst;
        for (int i = 0; i < 32; i++) {
            burst = peer::cat({burst, header(peer::CMD_QHASHB, uint64_t(i), 64 * BS, 0),
                               peer::query(64, BS, 64)});
        }
        ASSERT_TRUE(p.c.send_all(burst));
        if (r % 2 == 1) {
            // Some answers out, the rest still in the work thread's queues.
            EXPECT_TRUE(peer::read_hash_answer(p.c, 64).ok);
        }
    }
    // Every work thread started so far has been stopped.
    EXPECT_TRUE(wait_until(
        [&] {
            std::string l = srv_->log();
            size_t started = count_of(l, "Work Thread Started Successfully");
            return started > size_t(ROUNDS) &&
                   count_of(l, "Work Thread Stopped Successfully") == started;
        },
        WORK_DEADLINE))
        << srv_->log();
    Peer after(srv_->port);
    auto a = peer::hash_query(after.c, peer::CMD_QHASHB, 1, 64 * BS, peer::query(64, BS, 64));
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(peer::hex(a.hashes[0]), peer::hex(block_hash(64)));
}

// The UNIX sockets among a process's descriptors: inode -> path ("" when unnamed).
std::map<std::string, std::string> unix_sockets_of(pid_t pid)
{
    std::map<std::string, std::string> paths;
    std::ifstream net("/proc/net/unix");
    std::string line;
    std::getline(net, line);
    while (std::getline(net, line)) {
        std::istringstream in(line);
        std::string num, refs, proto, flags, type, st, inode, path;
        in >> num >> refs >> proto >> flags >> type >> st >> inode >> path;
        paths[inode] = path;
    }
    std::map<std::string, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d)) {
            char target[64] = {};
            std::string fd = dir + "/" + e->d_name;
            if (readlink(fd.c_str(), target, sizeof(target) - 1) <= 0) continue;
            std::string t = target;
            if (t.rfind("socket:[", 0) != 0) continue;
            std::string inode = t.substr(8, t.size() - 9);
            auto it = paths.find(inode);
            if (it != paths.end()) out[inode] = it->second;
        }
        closedir(d);
    }
    return out;
}

size_t unnamed(const std::map<std::string, std::string> &socks)
{
    size_t n = 0;
    for (const auto &s : socks) n += s.second.empty();
    return n;
}

// A local user without privileges ("nobody") that has put, at every name in /tmp that a
// session's channel could be given from the worker's pid, the ports and the session
// addresses the worker has logged, a file or a listening socket of its own; it holds them
// until killed.
struct SquattingUser {
    pid_t pid = -1;
    std::vector<std::string> names;

    SquattingUser(pid_t worker, int port, const std::vector<int> &client_ports,
                  const std::set<std::string> &addresses)
    {
        for (int cport : client_ports) {
            for (const auto &a : addresses) {
                names.push_back("/tmp/kelvor.wq." + std::to_string(worker) + "." +
                                std::to_string(port) + "-" + std::to_string(cport) + "." + a +
                                ".sock");
            }
        }
        int ready[2];
        if (pipe(ready) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(1);
            std::vector<int> keep;
            for (size_t k = 0; k < names.size(); k++) {
                if (k % 2 == 0) {
                    int fd = open(names[k].c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
                    if (fd < 0) _exit(2);
                    close(fd);
                    continue;
                }
                int fd = socket(AF_UNIX, SOCK_STREAM, 0);
                struct sockaddr_un un {};
                un.sun_family = AF_UNIX;
                snprintf(un.sun_path, sizeof(un.sun_path), "%s", names[k].c_str());
                if (bind(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un)) != 0 ||
                    listen(fd, 16) != 0) {
                    _exit(3);
                }
                keep.push_back(fd);
            }
            char ok = 1;
            (void)!write(ready[1], &ok, 1);
            for (;;) pause();
        }
        close(ready[1]);
        char ok = 0;
        if (read(ready[0], &ok, 1) != 1) pid_ok_ = false;
        close(ready[0]);
    }
    ~SquattingUser()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (const auto &n : names) unlink(n.c_str());
    }
    bool ok() const { return pid > 0 && pid_ok_; }

  private:
    bool pid_ok_ = true;
};

// The session addresses the worker has logged (16 digits), as a name would carry them
// (lower case, no leading zeros).
std::set<std::string> logged_sessions(const std::string &log)
{
    std::set<std::string> out;
    static const std::regex re("session: ([0-9A-Fa-f]{16})");
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        std::ostringstream hex;
        hex << std::hex << std::stoull((*it)[1], nullptr, 16);
        out.insert(hex.str());
    }
    return out;
}

// A session's work thread hands its results back through a socketpair that has no name:
// while sessions run, the worker's only named UNIX socket is its control socket (bound under
// its temporary name, then renamed) and each session adds two unnamed ones. Files and
// sockets that another local user has put at the names a named channel would have (pid,
// ports, session addresses the worker logs, which the allocator hands out again) change
// nothing: every connection gets its greeting, its batches are answered at once, and the
// planted sockets stay where they are.
TEST_F(PeerQueries, WorkChannelHasNoNameOtherUsersCouldTake)
{
    pid_t worker = srv_->sup->only_worker();
    ASSERT_GT(worker, 0);
    // The sessions of earlier tests are gone with their channels.
    auto threads_stopped = [&] {
        std::string l = srv_->log();
        return count_of(l, "Work Thread Started Successfully") ==
               count_of(l, "Work Thread Stopped Successfully");
    };
    ASSERT_TRUE(wait_until(threads_stopped, WORK_DEADLINE));
    const auto before = unix_sockets_of(worker);
    for (const auto &s : before) {
        EXPECT_TRUE(s.second.empty() || s.second.rfind(srv_->control(), 0) == 0) << s.second;
    }
    {
        // Sessions come and go, so that their addresses are in the log and free again.
        for (int i = 0; i < 3; i++) {
            Peer p(srv_->port);
            ASSERT_TRUE(peer::hash_query(p.c, peer::CMD_QHASHB, 1, 0, peer::query(0, BS, 3)).ok);
        }
    }
    const std::vector<int> ports = {free_tcp_port(), free_tcp_port(), free_tcp_port()};
    SquattingUser squatter(worker, srv_->port, ports, logged_sessions(srv_->log()));
    ASSERT_TRUE(squatter.ok());
    ASSERT_FALSE(squatter.names.empty());

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int cport : ports) {
        auto t0 = Clock::now();
        auto c = std::make_unique<RawClient>(srv_->port, 0, cport);
        ASSERT_TRUE(c->ok()) << "port " << cport;
        ASSERT_EQ(c->greeting().size(), 152u) << "connection from port " << cport;
        auto a = peer::hash_query(*c, peer::CMD_QHASHB, 7, 0, peer::query(0, BS, 3));
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.blkmap, 0xa000000000000000ull);
        EXPECT_LT(Clock::now() - t0, 2s) << "connection from port " << cport;
        RecordProperty("answered_ms_" + std::to_string(clients.size()),
                       int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0)
                               .count()));
        clients.push_back(std::move(c));
    }
    const auto during = unix_sockets_of(worker);
    for (const auto &s : during) {
        EXPECT_TRUE(s.second.empty() || s.second.rfind(srv_->control(), 0) == 0) << s.second;
    }
    EXPECT_EQ(unnamed(during), unnamed(before) + 2 * ports.size());
    EXPECT_EQ(tmp_names("kelvor.wq." + std::to_string(worker) + ".").size(),
              squatter.names.size());
    for (size_t k = 1; k < squatter.names.size(); k += 2) {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        struct sockaddr_un un {};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof(un.sun_path), "%s", squatter.names[k].c_str());
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0)
            << "the planted socket is gone: " << squatter.names[k];
        close(fd);
    }
    clients.clear();
    EXPECT_TRUE(wait_until(threads_stopped, WORK_DEADLINE));
    EXPECT_EQ(unnamed(unix_sockets_of(worker)), unnamed(before));
}

} // namespace
