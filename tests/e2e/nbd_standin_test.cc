// The slave-device chain and the stand-in for the NBD client driver's private ioctls: a
// second kelvor behind nbdfuse and a loop device with direct I/O, and the preloaded
// library that relays the three ioctls to that kelvor as NBD requests of types 5, 6 and 7.
// A probe program plays the storage engine on the slave (writes, then ioctls); a fake
// peer shows the exact bytes on the wire and answers what kelvor cannot yet.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/peer_client.h"
#include "helpers/slave_device.h"
#include "loop_fs.h"
#include "nbd_e2e.h"

namespace {

using namespace nbde2e;
using peer::be;
using peer::bytes;
using peer::cat;
using peer::hex;

constexpr uint32_t BLOCK = 4096;

// ---- probe runs -------------------------------------------------------------------

// Fields of one probe output line: "op k=v k=v ... text=rest of the line".
std::map<std::string, std::string> fields(const std::string &line)
{
    std::map<std::string, std::string> f;
    std::istringstream in(line);
    in >> f["op"];
    std::string tok;
    while (in >> tok) {
        size_t eq = tok.find('=');
        std::string key = tok.substr(0, eq);
        if (key == "text") {
            size_t at = line.find(" text=");
            f[key] = line.substr(at + 6);
            break;
        }
        f[key] = eq == std::string::npos ? "" : tok.substr(eq + 1);
    }
    return f;
}

std::vector<std::map<std::string, std::string>> parse(const std::string &out)
{
    std::vector<std::map<std::string, std::string>> lines;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(fields(line));
    }
    return lines;
}

std::vector<std::string> probe_argv(const std::string &device, std::vector<std::string> ops,
                                    bool direct = false)
{
    std::vector<std::string> argv{standin_probe()};
    if (direct) {
        argv.push_back("-d");
    }
    argv.push_back(device);
    argv.insert(argv.end(), ops.begin(), ops.end());
    return argv;
}

// Runs the probe to its end; its output lines, parsed.
std::vector<std::map<std::string, std::string>> run_probe(const std::vector<std::string> &env,
                                                          const std::string &device,
                                                          std::vector<std::string> ops,
                                                          bool direct = false)
{
    TempDir out("kelvor_probe");
    Process p(probe_argv(device, std::move(ops), direct), out.path(), "", env);
    auto status = p.wait_exit(END_DEADLINE);
    EXPECT_TRUE(status.has_value() && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << "probe: " << p.err();
    return parse(p.out());
}

std::vector<std::string> env_for(const std::string &devices, const std::string &log = "",
                                 std::vector<std::string> knobs = {})
{
    std::vector<std::string> env{"LD_PRELOAD=" + standin_lib(), "NBD_STANDIN_DEVICES=" + devices};
    if (!log.empty()) {
        env.push_back("NBD_STANDIN_LOG=" + log);
    }
    env.insert(env.end(), knobs.begin(), knobs.end());
    return env;
}

// The fsync= values of the relayed ioctls in a stand-in log, in order.
std::string fsyncs(const std::string &log)
{
    std::string out;
    for (const auto &l : parse(read_file(log))) {
        out += l.at("fsync");
    }
    return out;
}

bytes read_direct(const std::string &dev, size_t n, off_t off)
{
    int fd = open(dev.c_str(), O_RDONLY | O_DIRECT);
    void *buf = nullptr;
    bytes out;
    if (fd >= 0 && posix_memalign(&buf, 4096, n) == 0 && pread(fd, buf, n, off) == ssize_t(n)) {
        out.assign(static_cast<uint8_t *>(buf), static_cast<uint8_t *>(buf) + n);
    }
    free(buf);
    if (fd >= 0) {
        close(fd);
    }
    return out;
}

bool write_direct(const std::string &dev, const bytes &data, off_t off)
{
    int fd = open(dev.c_str(), O_WRONLY | O_DIRECT);
    void *buf = nullptr;
    bool ok = fd >= 0 && posix_memalign(&buf, 4096, data.size()) == 0;
    if (ok) {
        memcpy(buf, data.data(), data.size());
        ok = pwrite(fd, buf, data.size(), off) == ssize_t(data.size());
    }
    free(buf);
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

bool mounted(const std::string &mountpoint)
{
    return read_file("/proc/self/mountinfo").find(" " + mountpoint + " ") != std::string::npos;
}

// ---- the chain --------------------------------------------------------------------

// The chain comes up with direct I/O on the loop device; what is written through the
// device is on the second kelvor when the write returns, and what the second kelvor holds
// is what the device reads. Tear-down ends the processes, the mount and the device.
TEST(SlaveDeviceChain, CarriesBlockIoBothWaysAndTearsDown)
{
    std::string dev, mountpoint;
    pid_t fuse_pid, server_pid;
    {
        SlaveDevice slave;
        dev = slave.device();
        mountpoint = slave.fuse().mountpoint();
        fuse_pid = slave.fuse().pid();
        server_pid = slave.server().proc->pid();
        EXPECT_TRUE(slave.direct_io());
        EXPECT_EQ(loopfs::run_out("cat /sys/block/" + dev.substr(5) + "/loop/dio"), "1");

        int fd = open(dev.c_str(), O_RDONLY);
        uint64_t size = 0;
        EXPECT_EQ(ioctl(fd, BLKGETSIZE64, &size), 0);
        close(fd);
        EXPECT_EQ(size, 16u << 20);

        Nbd peer(slave.port());
        ASSERT_TRUE(peer.ok());
        auto down = pattern(3 * BLOCK, 11);
        ASSERT_TRUE(write_direct(dev, down, 5 * BLOCK));
        EXPECT_EQ(peer.pread(down.size(), 5 * BLOCK), down);

        auto up = pattern(2 * BLOCK, 12);
        ASSERT_TRUE(peer.pwrite(up, 1 << 20));
        EXPECT_EQ(read_direct(dev, up.size(), 1 << 20), up);
    }
    EXPECT_FALSE(process_alive(fuse_pid));
    EXPECT_FALSE(process_alive(server_pid));
    EXPECT_FALSE(mounted(mountpoint));
    // The device may already serve another test; it must not be ours any more.
    EXPECT_NE(loopfs::run_out("cat /sys/block/" + dev.substr(5) + "/loop/backing_file 2>/dev/null"),
              mountpoint + "/disk");
}

// A loop device asked for direct I/O where the kernel cannot give it (512-byte sectors
// over a file on a 4096-byte-sector device) is refused with the reason and left detached.
TEST(SlaveDeviceChain, RefusesALoopDeviceWithoutDirectIo)
{
    ASSERT_TRUE(loopfs::private_mounts());
    TempDir dir("kelvor_nodio");
    ASSERT_TRUE(loopfs::loop_dev::truncate_file(dir.file("fs.img"), 64 << 20));
    ASSERT_EQ(mkdir(dir.file("mnt").c_str(), 0755), 0);
    std::string file = dir.file("mnt/disk");
    {
        LoopDevice fsdev(dir.file("fs.img"), false, 4096);
        ASSERT_TRUE(loopfs::run("mkfs.ext4 -q -F " + fsdev.path() + " >/dev/null 2>&1"));
        ASSERT_TRUE(loopfs::run("mount " + fsdev.path() + " " + dir.file("mnt")));
        struct unmount_guard {
            std::string mnt;
            ~unmount_guard() { umount2(mnt.c_str(), MNT_DETACH); }
        } unmount{dir.file("mnt")};
        ASSERT_TRUE(loopfs::loop_dev::truncate_file(file, 1 << 20));
        try {
            LoopDevice loop(file, true, 512);
            ADD_FAILURE() << loop.path() << " came up without direct I/O";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("direct I/O was asked for but is not in effect"),
                      std::string::npos) << e.what();
        }
        EXPECT_EQ(loopfs::run_out("losetup -j " + file), "");
        LoopDevice buffered(file, false, 512);
        EXPECT_FALSE(buffered.direct_io());
        LoopDevice direct(file, true, 4096);
        EXPECT_TRUE(direct.direct_io());
    }
}

// ---- relaying to the second kelvor -------------------------------------------------

// A query reaches the server only after the writes made before it: buffered writes (plain
// and through native AIO) are flushed first, once; O_DIRECT writes need no flush. The
// probe waits after each query while the test reads the second kelvor directly.
TEST(StandinRelay, WritesBeforeAQueryReachTheServerFirst)
{
    SlaveDevice slave;
    TempDir dir("kelvor_standin");
    std::string log = dir.file("standin.log");
    Nbd peer(slave.port());
    ASSERT_TRUE(peer.ok());

    Process p(probe_argv(slave.device(),
                         {"write:0:8192:3", "hash:0:4096", "wait:" + dir.file("go1"),
                          "hash:0:4096", "aiowrite:16384:4096:4", "hashb:0:4096:8",
                          "wait:" + dir.file("go2"), "cmd:SRV_FEAT_REQ 32 2"}),
              dir.path(), "", env_for(slave.standin_entry(), log));
    ASSERT_TRUE(wait_until([&] { return count_of(p.out(), "wait start") == 1; }, WORK_DEADLINE))
        << p.err();
    EXPECT_EQ(peer.pread(8192, 0), pattern(8192, 3));
    write_file(dir.file("go1"), "");
    ASSERT_TRUE(wait_until([&] { return count_of(p.out(), "wait start") == 2; }, WORK_DEADLINE))
        << p.err();
    EXPECT_EQ(peer.pread(4096, 16384), pattern(4096, 4));
    write_file(dir.file("go2"), "");
    ASSERT_TRUE(p.wait_exit(END_DEADLINE).has_value());
    EXPECT_EQ(fsyncs(log), "1010");

    std::string dlog = dir.file("direct.log");
    run_probe(env_for(slave.standin_entry(), dlog), slave.device(),
              {"write:32768:4096:5", "hash:8:4096", "aiowrite:40960:4096:6", "hash:10:4096"},
              true);
    EXPECT_EQ(fsyncs(dlog), "00");
    EXPECT_EQ(peer.pread(12288, 32768), [] {
        auto b = pattern(4096, 5);
        auto z = bytes(4096, 0);
        auto c = pattern(4096, 6);
        b.insert(b.end(), z.begin(), z.end());
        b.insert(b.end(), c.begin(), c.end());
        return b;
    }());
}

// kelvor's answers come back through the relay in host order: a written block's SHA-256
// and validity bit (single and batched), the feature text, and the statistics; a query
// beyond the disk fails the ioctl (EIO) and ends only that session, and the relay's next
// connection is served. The feature-edit knob works on the real feature answer.
TEST(StandinRelay, RelaysKelvorsAnswers)
{
    SlaveDevice slave;
    TempDir dir("kelvor_standin");
    std::string log = dir.file("standin.log");
    auto lines = run_probe(env_for(slave.standin_entry(), log), slave.device(),
                           {"write:12288:8192:9", "hash:3:4096", "cmd:SRV_FEAT_REQ 32 2",
                            "hashb:2:4096:4", "cmd:print_stats", "hash:4096:4096",
                            "cmd:BLK_TRIM 1 2 3"});
    ASSERT_EQ(lines.size(), 7u);
    const bytes data = pattern(8192, 9);
    const std::string h3 = peer::hex(peer::sha256(data.data(), BLOCK));
    const std::string h4 = peer::hex(peer::sha256(data.data() + BLOCK, BLOCK));
    const std::string zero(64, '0');

    EXPECT_EQ(lines[0]["rc"], "0");
    EXPECT_EQ(lines[1]["rc"], "0");
    EXPECT_EQ(lines[1]["blkaddr"], "3");
    EXPECT_EQ(lines[1]["error"], "0");
    EXPECT_EQ(lines[1]["blkmap"], "0x0000000000000001");
    EXPECT_EQ(lines[1]["hashes"], h3);

    EXPECT_EQ(lines[2]["rc"], "0");
    EXPECT_EQ(lines[2]["connected"], "1");
    EXPECT_EQ(lines[2]["err_code"], "0");
    EXPECT_EQ(lines[2]["text"], peer::feature_text());

    // Blocks 2 to 5: the second and third are written, bits 62 and 61.
    EXPECT_EQ(lines[3]["rc"], "0");
    EXPECT_EQ(lines[3]["blkcount"], "4");
    EXPECT_EQ(lines[3]["blkmap"], "0x6000000000000000");
    EXPECT_EQ(lines[3]["hashes"], zero + "," + h3 + "," + h4 + "," + zero);

    EXPECT_EQ(lines[4]["err_code"], "0");
    EXPECT_EQ(lines[4]["text"].rfind("OK mem_use=", 0), 0u) << lines[4]["text"];
    EXPECT_NE(lines[4]["text"].find(" mem_lim=-1 snap_lim=0 snap_space=0"), std::string::npos);

    EXPECT_EQ(lines[5]["rc"], "-1");
    EXPECT_EQ(lines[5]["errno"], std::to_string(EIO));
    EXPECT_EQ(lines[6]["rc"], "0");
    EXPECT_EQ(lines[6]["err_code"], "4");
    EXPECT_EQ(lines[6]["text"], "ERROR BLK_TRIM NOT SUPPORTED");

    auto relayed = parse(read_file(log));
    ASSERT_EQ(relayed.size(), 6u);
    const char *types[] = {"5", "6", "7", "6", "5", "6"};
    for (size_t i = 0; i < relayed.size(); i++) {
        EXPECT_EQ(relayed[i]["type"], types[i]);
    }
    EXPECT_TRUE(slave.server().proc->wait_err("ending this session only", WORK_DEADLINE, 1));
    EXPECT_TRUE(slave.server().proc->running());
    EXPECT_EQ(count_of(slave.server().log(), "KILL"), 0u);

    auto edited = run_probe(env_for(slave.standin_entry(), "", {"NBD_STANDIN_FEATURE_EDIT=-HB,TR:28:32"}),
                            slave.device(), {"cmd:SRV_FEAT_REQ 32 2"});
    ASSERT_EQ(edited.size(), 1u);
    EXPECT_EQ(edited[0]["err_code"], "0");
    EXPECT_EQ(edited[0]["text"],
              "OK SFRQ KELVORv0.5.0 1 5 FT=HA:20:64,FL:28:16,AH:0:0,RA:0:0,TR:28:32,");
}

// kelvor with the stand-in preloaded (as a mirroring master runs) serves as without it:
// the interposed open, write, close and AIO system calls pass everything through.
TEST(StandinRelay, KelvorRunsNormallyWithTheStandinLoaded)
{
    SlaveDevice slave;
    KelvorSupervisor master(
        [](KelvorConfig &c, TempDir &d) {
            c.workers[0].data_dir = d.file("data/disk");
            c.workers[0].size = "8m";
        },
        {"-i"}, standin_env({&slave}));
    ASSERT_TRUE(master.proc->wait_err("activating pid", START_DEADLINE)) << master.log();
    {
        Nbd client(master.cfg.workers[0].port);
        ASSERT_TRUE(client.ok());
        auto data = pattern(64 * 1024, 21);
        ASSERT_TRUE(client.pwrite(data, 3 * BLOCK));
        EXPECT_TRUE(client.flush());
        EXPECT_EQ(client.pread(data.size(), 3 * BLOCK), data);
    }
    pid_t worker = master.only_worker();
    ASSERT_GT(worker, 0);
    EXPECT_NE(read_file("/proc/" + std::to_string(worker) + "/maps").find("libnbd_standin.so"),
              std::string::npos);
    EXPECT_EQ(count_of(master.log(), "KILL"), 0u);
}

// ---- relaying to a fake peer -------------------------------------------------------

// One request as the fake peer received it.
struct PeerRequest {
    uint32_t type = 0;
    uint64_t from = 0;
    bytes handle;
    bytes payload;
};

// An oldstyle NBD server on 127.0.0.1 that serves one connection at a time, records every
// request and answers with what the test's function returns (reply header included;
// empty: close the connection).
class FakePeer {
  public:
    using Answer = std::function<bytes(const PeerRequest &)>;
    using Hangup = std::function<bool(const PeerRequest &)>;

    // hangup, when it holds for a request, closes the connection after its answer; an
    // error reply always does, as kelvor ends such a session.
    explicit FakePeer(Answer answer, Hangup hangup = nullptr)
        : answer_(std::move(answer)), hangup_(std::move(hangup))
    {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
        socklen_t len = sizeof(sin);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&sin), &len);
        port_ = ntohs(sin.sin_port);
        listen(listen_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~FakePeer()
    {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (conn_ >= 0) {
                shutdown(conn_, SHUT_RDWR);
            }
        }
        thread_.join();
        close(listen_);
    }
    int port() const { return port_; }
    std::vector<PeerRequest> requests()
    {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }
    int connections() const { return connections_; }

    // A reply header for req followed by the answer record.
    static bytes reply(const PeerRequest &req, uint32_t error, const bytes &record = {})
    {
        bytes r(16);
        put_be32(&r[0], REPLY_MAGIC);
        put_be32(&r[4], error);
        std::copy(req.handle.begin(), req.handle.end(), r.begin() + 8);
        r.insert(r.end(), record.begin(), record.end());
        return r;
    }

  private:
    static bool recv_n(int fd, uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t r = recv(fd, p, n, 0);
            if (r <= 0) {
                return false;
            }
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    void serve()
    {
        while (!stop_) {
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                conn_ = fd;
            }
            connections_++;
            bytes greeting(152, 0);
            memcpy(greeting.data(), "NBDMAGIC", 8);
            put_be64(&greeting[8], 0x0000420281861253ULL);
            put_be64(&greeting[16], 16u << 20);
            bool open = send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL) == 152;
            while (open) {
                uint8_t h[28];
                if (!recv_n(fd, h, sizeof(h))) {
                    break;
                }
                PeerRequest req;
                req.type = get_be32(h + 4);
                req.handle.assign(h + 8, h + 16);
                req.from = get_be64(h + 16);
                size_t len = req.type == 5 || req.type == 7 ? 20 : req.type == 6 ? 132 : 0;
                req.payload.resize(len);
                if (req.type == CMD_DISC || !recv_n(fd, req.payload.data(), len)) {
                    break;
                }
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    requests_.push_back(req);
                }
                bytes out = answer_(req);
                open = out.size() >= 16 &&
                       send(fd, out.data(), out.size(), MSG_NOSIGNAL) == ssize_t(out.size()) &&
                       get_be32(&out[4]) == 0 && !(hangup_ && hangup_(req));
            }
            std::lock_guard<std::mutex> lock(mu_);
            close(fd);
            conn_ = -1;
        }
    }

    Answer answer_;
    Hangup hangup_;
    int listen_ = -1;
    int port_ = 0;
    int conn_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<PeerRequest> requests_;
    std::thread thread_;
};

bytes le_bytes(uint64_t v, int n)
{
    bytes b(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        b[size_t(i)] = uint8_t(v >> (8 * i));
    }
    return b;
}

bytes hash_entry(uint8_t seed)
{
    bytes h(32);
    for (size_t i = 0; i < h.size(); i++) {
        h[i] = uint8_t(seed + i);
    }
    return h;
}

// A slave device for the fake peer: a plain loop device whose ioctls the stand-in relays.
struct FakeSlave {
    TempDir dir{"kelvor_fakeslave"};
    std::unique_ptr<LoopDevice> loop;
    FakeSlave()
    {
        loopfs::loop_dev::truncate_file(dir.file("img"), 1 << 20);
        loop = std::make_unique<LoopDevice>(dir.file("img"), false);
    }
    std::string entry(int port) const
    {
        return loop->path() + "=127.0.0.1:" + std::to_string(port);
    }
};

// Each ioctl goes out as its request type with big-endian fields (the driver marks a
// command connected), and its answer comes back in host order: the echoed header
// big-endian, the validity map little-endian, a command's connected little-endian and its
// result code big-endian. The answers here differ from the queries on purpose, so that
// every field shown is the server's.
TEST(StandinRelay, ConvertsEachRecordBetweenHostAndWireOrder)
{
    bytes hashb_hashes = cat({hash_entry(0x40), bytes(8 * 32, 0), hash_entry(0x90),
                              bytes(54 * 32, 0)});
    bytes cmd_text(128, 0);
    const std::string answer_text = "OK set max_rate_out_mbps= 7";
    std::copy(answer_text.begin(), answer_text.end(), cmd_text.begin());
    FakePeer peer([&](const PeerRequest &req) -> bytes {
        switch (req.type) {
        case 5:
            return FakePeer::reply(req, 0, cat({peer::query(0x0a0b0c0d, 0x2000, 2, 2, 33),
                                                be(7, 4), le_bytes(0x8000000000000001ULL, 8),
                                                hash_entry(0)}));
        case 7:
            return FakePeer::reply(req, 0, cat({req.payload, be(0, 4),
                                                le_bytes(0x8040000000000000ULL, 8), hashb_hashes}));
        case 6:
            return FakePeer::reply(req, 0, cat({le_bytes(1, 2), cmd_text, be(3, 2)}));
        }
        return {};
    });
    FakeSlave slave;
    TempDir dir("kelvor_standin");
    auto lines = run_probe(env_for(slave.entry(peer.port()), dir.file("log")), slave.loop->path(),
                           {"hash:16909060:4096", "hashb:100:4096:10", "cmd:set_rate_out 7 mbps"});
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 3u);
    ASSERT_EQ(lines.size(), 3u);

    EXPECT_EQ(reqs[0].type, 5u);
    EXPECT_EQ(reqs[0].from, 0x01020304ULL * 4096);
    EXPECT_EQ(hex(reqs[0].payload), hex(peer::query(0x01020304, 4096, 1, 2, 32)));
    EXPECT_EQ(lines[0]["rc"], "0");
    EXPECT_EQ(lines[0]["blkaddr"], std::to_string(0x0a0b0c0d));
    EXPECT_EQ(lines[0]["blksize"], "8192");
    EXPECT_EQ(lines[0]["blkcount"], "2");
    EXPECT_EQ(lines[0]["hash_type"], "2");
    EXPECT_EQ(lines[0]["hash_len"], "33");
    EXPECT_EQ(lines[0]["error"], "7");
    EXPECT_EQ(lines[0]["blkmap"], "0x8000000000000001");
    EXPECT_EQ(lines[0]["hashes"], hex(hash_entry(0)));

    EXPECT_EQ(reqs[1].type, 7u);
    EXPECT_EQ(reqs[1].from, 100u * 4096);
    EXPECT_EQ(hex(reqs[1].payload), hex(peer::query(100, 4096, 10, 2, 32)));
    EXPECT_EQ(lines[1]["rc"], "0");
    EXPECT_EQ(lines[1]["blkaddr"], "100");
    EXPECT_EQ(lines[1]["blkcount"], "10");
    // Block 100 is bit 63, block 109 bit 54; the hashes come through unchanged.
    EXPECT_EQ(lines[1]["blkmap"], "0x8040000000000000");
    std::string hashes = lines[1]["hashes"];
    EXPECT_EQ(hashes.substr(0, 64), hex(hash_entry(0x40)));
    EXPECT_EQ(hashes.substr(9 * 65, 64), hex(hash_entry(0x90)));

    EXPECT_EQ(reqs[2].type, 6u);
    bytes sent_text(128, 0);
    const std::string cmd = "set_rate_out 7 mbps";
    std::copy(cmd.begin(), cmd.end(), sent_text.begin());
    EXPECT_EQ(hex(reqs[2].payload), hex(cat({be(1, 2), sent_text, be(0, 2)})));
    EXPECT_EQ(lines[2]["rc"], "0");
    EXPECT_EQ(lines[2]["connected"], "1");
    EXPECT_EQ(lines[2]["err_code"], "3");
    EXPECT_EQ(lines[2]["text"], answer_text);
    EXPECT_EQ(peer.connections(), 1);
}

// An error reply, a peer that closes mid-answer and a peer that is not there fail the
// ioctl (EIO, ECONNRESET, ECONNREFUSED) and the next ioctl opens a fresh connection; a
// connection the peer closed while idle is replaced without failing the ioctl.
TEST(StandinRelay, FailedExchangesFailTheIoctlAndReconnect)
{
    const bytes cmd_answer = cat({le_bytes(1, 2), bytes(128, 0), be(0, 2)});
    FakePeer peer(
        [&](const PeerRequest &req) -> bytes {
            if (req.type == 5) {
                return FakePeer::reply(req, 1);
            }
            if (req.type == 7) {
                return FakePeer::reply(req, 0, bytes(100, 0));  // of 2080
            }
            return FakePeer::reply(req, 0, cmd_answer);
        },
        [](const PeerRequest &req) {
            return req.type == 7 || std::string(req.payload.begin() + 2, req.payload.end())
                                            .rfind("hangup", 0) == 0;
        });
    FakeSlave slave;
    auto lines = run_probe(env_for(slave.entry(peer.port())), slave.loop->path(),
                           {"hash:1:4096", "cmd:print_stats", "hashb:0:4096:2", "cmd:hangup",
                            "cmd:print_stats"});
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0]["rc"], "-1");
    EXPECT_EQ(lines[0]["errno"], std::to_string(EIO));
    EXPECT_EQ(lines[1]["rc"], "0");
    EXPECT_EQ(lines[2]["rc"], "-1");
    EXPECT_EQ(lines[2]["errno"], std::to_string(ECONNRESET));
    EXPECT_EQ(lines[3]["rc"], "0");
    EXPECT_EQ(lines[4]["rc"], "0");
    // A fresh connection after each failure and after the idle close; the request that met
    // the closed connection reached the peer once, on the new one.
    EXPECT_EQ(peer.connections(), 4);
    auto reqs = peer.requests();
    ASSERT_EQ(reqs.size(), 5u);
    const uint32_t types[] = {5, 6, 7, 6, 6};
    for (size_t i = 0; i < reqs.size(); i++) {
        EXPECT_EQ(reqs[i].type, types[i]) << i;
    }

    int unused = free_tcp_port();
    auto refused = run_probe(env_for(slave.entry(unused)), slave.loop->path(), {"cmd:print_stats"});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0]["rc"], "-1");
    EXPECT_EQ(refused[0]["errno"], std::to_string(ECONNREFUSED));
}

// The knob answers the feature request with a feature left out or resized; the count in
// the answer follows the list, and other commands are left alone.
TEST(StandinRelay, FeatureEditChangesOnlyTheFeatureAnswer)
{
    const std::string full = "OK SFRQ KELVORv0.5.0 1 6 FT=HA:20:64,HB:20:2080,FL:28:16,AH:0:0,"
                             "RA:0:0,TR:28:16,";
    FakePeer peer([&](const PeerRequest &req) -> bytes {
        bytes text(128, 0);
        std::string t = full;
        std::copy(t.begin(), t.end(), text.begin());
        return FakePeer::reply(req, 0, cat({le_bytes(1, 2), text, be(0, 2)}));
    });
    FakeSlave slave;
    const struct {
        const char *name;
        const char *edit;
        const char *cmd;
        std::string text;
    } cases[] = {
        {"no edit", "", "SRV_FEAT_REQ 32 2", full},
        {"batched hashing left out", "-HB", "SRV_FEAT_REQ 32 2",
         "OK SFRQ KELVORv0.5.0 1 5 FT=HA:20:64,FL:28:16,AH:0:0,RA:0:0,TR:28:16,"},
        {"batched hashing resized", "HB:20:2048", "SRV_FEAT_REQ 32 2",
         "OK SFRQ KELVORv0.5.0 1 6 FT=HA:20:64,HB:20:2048,FL:28:16,AH:0:0,RA:0:0,TR:28:16,"},
        {"two left out, one added", "-AH,-RA,XY:1:2", "SRV_FEAT_REQ 32 2",
         "OK SFRQ KELVORv0.5.0 1 5 FT=HA:20:64,HB:20:2080,FL:28:16,TR:28:16,XY:1:2,"},
        {"another command", "-HB", "print_stats", full},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = run_probe(env_for(slave.entry(peer.port()), "",
                                       {std::string("NBD_STANDIN_FEATURE_EDIT=") + c.edit}),
                               slave.loop->path(), {std::string("cmd:") + c.cmd});
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0]["rc"], "0");
        EXPECT_EQ(lines[0]["err_code"], "0");
        EXPECT_EQ(lines[0]["text"], c.text);
    }
}

// The shift knob makes every batched answer name another block than the one asked for;
// single-block answers keep theirs.
TEST(StandinRelay, BatchShiftKnobMovesTheAnsweredBlock)
{
    FakePeer peer([](const PeerRequest &req) {
        size_t hashes = req.type == 7 ? 64 * 32 : 32;
        return FakePeer::reply(req, 0, cat({req.payload, bytes(12, 0), bytes(hashes, 0)}));
    });
    FakeSlave slave;
    const struct {
        const char *shift;
        const char *batch_blkaddr;
    } cases[] = {{"3", "103"}, {"-100", "0"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shift);
        auto lines = run_probe(env_for(slave.entry(peer.port()), "",
                                       {std::string("NBD_STANDIN_HASHB_BLKADDR_SHIFT=") + c.shift}),
                               slave.loop->path(), {"hashb:100:4096:4", "hash:100:4096"});
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0]["rc"], "0");
        EXPECT_EQ(lines[0]["blkaddr"], c.batch_blkaddr);
        EXPECT_EQ(lines[1]["blkaddr"], "100");
    }
}

// ---- other block devices -----------------------------------------------------------

// A block device without the driver fails the three ioctls, with or without the stand-in
// loaded (it relays only for its configured devices); the standard block ioctls pass
// through on every device, the configured one included.
TEST(StandinRelay, OtherBlockDevicesFailThePrivateIoctls)
{
    FakePeer peer([](const PeerRequest &req) { return FakePeer::reply(req, 1); });
    FakeSlave configured;
    loopfs::loop_dev other(2 << 20);
    ASSERT_TRUE(other.ok());
    TempDir dir("kelvor_standin");
    std::string log = dir.file("log");
    const std::vector<std::string> ops{"hash:0:4096", "hashb:0:4096:4", "cmd:SRV_FEAT_REQ 32 2",
                                       "size"};
    const struct {
        const char *name;
        std::vector<std::string> env;
    } cases[] = {
        {"stand-in loaded", env_for(configured.entry(peer.port()), log)},
        {"no stand-in", {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto lines = run_probe(c.env, other.dev, ops);
        ASSERT_EQ(lines.size(), 4u);
        for (size_t i = 0; i < 3; i++) {
            EXPECT_EQ(lines[i]["rc"], "-1") << lines[i]["op"];
            EXPECT_NE(lines[i]["errno"], "0") << lines[i]["op"];
        }
        EXPECT_EQ(lines[3]["rc"], "0");
        EXPECT_EQ(lines[3]["bytes"], std::to_string(2 << 20));
    }
    EXPECT_TRUE(peer.requests().empty());
    EXPECT_EQ(read_file(log), "");

    auto own = run_probe(env_for(configured.entry(peer.port()), log), configured.loop->path(),
                         {"size"});
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own[0]["bytes"], std::to_string(1 << 20));
}

} // namespace
