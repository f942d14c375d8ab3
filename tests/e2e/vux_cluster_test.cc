// vux hosts of one cluster, each in its own network and mount namespace on a shared
// bridge: they announce their local nodes, datastores and VDisks (multicast and unicast),
// mirror what they hear, run the fence check when a generation count rises, prune what a
// node stops announcing, and announce at once what local software asks for on CTRL. A
// probe on the bridge sends raw datagrams and captures what the hosts send.
#include <filesystem>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "helpers/vux_cluster.h"
#include "vux_fence_fake.h"
#include "vux_files.h"
#include "vux_wire.h"

namespace w = vuxwire;
using vuxcluster::Net;
using vuxcluster::Proc;
using vuxfiles::slurp;
using vuxfiles::spit;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kPort = 8000;
constexpr const char *kGroup = "224.123.123.123";

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string link_target(const std::string &path)
{
    char buf[256];
    ssize_t n = readlink(path.c_str(), buf, sizeof(buf));
    return n < 0 ? "<none>" : std::string(buf, (size_t)n);
}

bool wait_for(const std::function<bool()> &done,
              std::chrono::milliseconds limit = e2e::WORK_DEADLINE)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return done();
}

// One host: its directory with the work directory, its private /tmp, configuration,
// list files, log and fence-check link, and its running daemon.
struct Host {
    int index = 0;
    std::string dir, db, tmp, conf, log, fence_log;
    Proc proc;

    std::string node(uint32_t id) const { return db + "/Node/" + std::to_string(id); }
    std::string vdisk(const std::string &id) const { return db + "/VDisk/" + id; }
    bool logged(const std::string &text) const
    {
        return slurp(log).find(text) != std::string::npos;
    }

    // A lock file taken as the host's other programs take it (the convention of /tmp).
    void locked(const std::string &name, const std::function<void()> &change) const
    {
        std::string path = tmp + "/" + name;
        int fd = -1;
        wait_for([&] {
            fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
            return fd >= 0;
        });
        ASSERT_GE(fd, 0) << path;
        close(fd);
        change();
        unlink(path.c_str());
    }
};

class VuxCluster : public ::testing::Test {
protected:
    Net net;
    std::string base, self;
    std::vector<Host> hosts;
    int probe_rx = -1;

    void SetUp() override
    {
        ASSERT_EQ(geteuid(), 0u) << "network namespaces need root";
        char tmpl[] = "/var/tmp/vux-cluster-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
        ASSERT_GT(n, 0);
        self.assign(buf, (size_t)n);
    }

    void TearDown() override
    {
        for (auto &h : hosts)
            h.proc.stop();
        if (probe_rx >= 0)
            close(probe_rx);
        net.down();
        if (getenv("VUX_KEEP") == nullptr) // keep the hosts' trees and logs for a look
            vuxfiles::rm_tree(base);
    }

    // Namespaces and host directories; the configuration is written by start().
    void make_hosts(int count)
    {
        static int serial = 0;
        std::string tag = "vx" + std::to_string(getpid() % 100000) + (char)('a' + serial++ % 26);
        ASSERT_TRUE(net.up(tag, count)) << "namespaces for " << tag;
        hosts.resize((size_t)count);
        for (int i = 0; i < count; i++) {
            Host &h = hosts[(size_t)i];
            h.index = i;
            h.dir = base + "/h" + std::to_string(i);
            h.db = h.dir + "/db";
            h.tmp = h.dir + "/tmp";
            h.conf = h.dir + "/vux.conf";
            h.log = h.dir + "/vux.log";
            h.fence_log = h.dir + "/fence.log";
            for (auto &d : {h.dir, h.db, h.tmp, h.db + "/Node", h.db + "/VDisk", h.db + "/Datastore"})
                ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << d;
            chmod(h.tmp.c_str(), 01777);
            // A copy, not a link: the host's own /tmp may hide a build tree under /tmp.
            std::error_code ec;
            std::filesystem::copy_file(self, h.dir + "/" + vuxtest::kFenceFakeName, ec);
            ASSERT_FALSE(ec) << ec.message();
            spit(h.dir + "/local_nodes", "");
            spit(h.dir + "/unicast_hosts", "");
        }
    }

    void start(Host &h, bool unicast, int ping_interval)
    {
        spit(h.conf, "# host " + std::to_string(h.index) + "\n"
                     "pid_file = " + h.dir + "/vux.pid\n"
                     "work_directory = " + h.db + "\n"
                     "local_nodes = " + h.dir + "/local_nodes\n"
                     "unicast_hosts = " + h.dir + "/unicast_hosts\n"
                     "unicast_mode = " + (unicast ? "1" : "0") + "\n"
                     "bind_interface = eth0\n"
                     "bind_port = " + std::to_string(kPort) + "\n"
                     "multicast_address = " + kGroup + "\n"
                     "fence_check = " + h.dir + "/" + vuxtest::kFenceFakeName + "\n"
                     "ping_interval = " + std::to_string(ping_interval) + "\n"
                     "heartbeat_interval = 3600\n"
                     "stats_interval = 3600\n"
                     "syslog_priority = debug\n");
        ASSERT_TRUE(h.proc.start(net.host_ns(h.index), h.conf, h.tmp, h.log));
        ASSERT_TRUE(wait_for([&] { return h.logged("BIND UDP 0.0.0.0:8000"); }))
            << slurp(h.log);
    }

    // --- what the host's management software keeps in the tree for its local nodes ---

    static void attrs(const std::string &dir,
                      const std::vector<std::pair<std::string, std::string>> &kv)
    {
        mkdir(dir.c_str(), 0755);
        for (auto &[k, v] : kv)
            spit(dir + "/" + k, v + "\n");
    }

    void local_node(Host &h, uint32_t id, const std::string &ds)
    {
        std::string d = h.node(id);
        attrs(d, {{"version", "v1.8"}, {"nodestatus", "0"}, {"vendor", "ACME"},
                  {"model", "Box"}, {"freespace", "100"}, {"utilization", "5"},
                  {"revision", "r1"}, {"serial", "S" + std::to_string(id)},
                  {"hbtl", "0:0:0:0"}, {"size", "4096"}, {"backupchannel", "0.0.0.0"},
                  {"performance", "3"}, {"hostid", std::to_string(h.index)},
                  {"allocatedspace", std::to_string(id * 1000)}, {"curvdisks", "1"},
                  {"curvdisksforctrl", "2"}, {"maxvdisksforctrl", "3"}, {"memtotal", "4"},
                  {"memavail", "5"}});
        mkdir((d + "/vdisks").c_str(), 0755);
        if (!ds.empty()) {
            spit(d + "/datastoremember", ds + "\n");
            attrs(h.db + "/Datastore/" + ds,
                  {{"uuid", ds}, {"name", "store"}, {"description", "the store"},
                   {"sector_size", "512"}, {"replicas", "2"}, {"stripes", "1"},
                   {"overcommit", "0"}});
        }
        std::string list = slurp(h.dir + "/local_nodes");
        spit(h.dir + "/local_nodes", list + std::to_string(id) + "\n");
    }

    void local_vdisk(Host &h, uint32_t id, const std::string &vd, unsigned count,
                     const std::vector<uint32_t> &members, const std::string &frontend)
    {
        std::string d = h.vdisk(vd), membership;
        for (uint32_t m : members)
            membership += std::to_string(m) + "\n";
        attrs(d, {{"uuid", vd}, {"name", "disk " + vd}, {"sector_size", "512"},
                  {"sectors", "2048"}, {"replicas", "2"}, {"st_mems", "1"}, {"st_size", "64"},
                  {"snapshot", "0"}, {"description", "plain"},
                  {"highest_gen_count", std::to_string(count)}});
        spit(d + "/membership", membership);
        mkdir((d + "/memberinfo").c_str(), 0755);
        attrs(d + "/memberinfo/" + std::to_string(id),
              {{"numkeys", "1"}, {"seqno", "1"}, {"status", "1"}, {"port", "9000"},
               {"st_mem", "0"}, {"membership_gen_count", std::to_string(count)}});
        spit(d + "/memberinfo/" + std::to_string(id) + "/frontend",
             frontend.empty() ? "" : frontend + "\n");
        ASSERT_EQ(symlink(("../../../VDisk/" + vd).c_str(),
                          (h.node(id) + "/vdisks/" + vd).c_str()),
                  0);
    }

    // --- the probe: raw datagrams in and out ---

    void probe_listen(bool multicast)
    {
        probe_rx = Net::socket_in(net.probe_ns(), SOCK_DGRAM);
        ASSERT_GE(probe_rx, 0);
        int on = 1;
        setsockopt(probe_rx, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(kPort);
        ASSERT_EQ(bind(probe_rx, (sockaddr *)&sa, sizeof(sa)), 0) << strerror(errno);
        if (multicast) {
            struct ip_mreq mreq = {};
            mreq.imr_multiaddr.s_addr = inet_addr(kGroup);
            mreq.imr_interface.s_addr = inet_addr(vuxcluster::kProbeAddr);
            ASSERT_EQ(setsockopt(probe_rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)),
                      0)
                << strerror(errno);
        }
    }

    // Captured datagrams until one of type `until` arrives (or the deadline).
    std::vector<w::Msg> capture_until(uint8_t until,
                                      std::chrono::milliseconds limit = e2e::REPLY_DEADLINE)
    {
        std::vector<w::Msg> got;
        auto end = Clock::now() + limit;
        char buf[65536];
        while (Clock::now() < end) {
            struct pollfd p = {probe_rx, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            ssize_t n = recv(probe_rx, buf, sizeof(buf), 0);
            if (n <= 0)
                continue;
            got.push_back(w::parse(std::string(buf, (size_t)n)));
            if (got.back().type == until)
                break;
        }
        return got;
    }

    void drain_probe()
    {
        char buf[65536];
        while (recv(probe_rx, buf, sizeof(buf), MSG_DONTWAIT) > 0) {
        }
    }

    void probe_send(const Host &to, const std::string &d, const char *from = vuxcluster::kProbeAddr)
    {
        int so = Net::socket_in(net.probe_ns(), SOCK_DGRAM);
        ASSERT_GE(so, 0);
        struct sockaddr_in src = {};
        src.sin_family = AF_INET;
        src.sin_addr.s_addr = inet_addr(from);
        ASSERT_EQ(bind(so, (sockaddr *)&src, sizeof(src)), 0) << strerror(errno);
        struct sockaddr_in dst = {};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(kPort);
        dst.sin_addr.s_addr = inet_addr(vuxcluster::host_addr(to.index).c_str());
        EXPECT_EQ(sendto(so, d.data(), d.size(), 0, (sockaddr *)&dst, sizeof(dst)),
                  (ssize_t)d.size());
        close(so);
    }

    // Datagrams are applied in arrival order: once a marker AUX_PING from `marker` has
    // been applied, everything sent before it has been handled too.
    void probe_sync(const Host &to, uint32_t marker)
    {
        probe_send(to, w::aux_ping(marker, 1));
        ASSERT_TRUE(wait_for([&] { return exists(to.node(marker) + "/memavail"); }))
            << slurp(to.log);
    }

    static std::vector<uint8_t> types(const std::vector<w::Msg> &m)
    {
        std::vector<uint8_t> t;
        for (auto &x : m)
            t.push_back(x.type);
        return t;
    }
};

TEST_F(VuxCluster, MulticastHostsMirrorFenceAndPrune)
{
    make_hosts(3);
    Host &a = hosts[0], &b = hosts[1], &c = hosts[2];
    local_node(a, 1, "dsA");
    local_vdisk(a, 1, "vd1", 1, {1, 2}, "10.77.0.1");
    local_vdisk(a, 1, "vd2", 1, {1}, "10.77.0.1");
    local_node(b, 2, "dsA");
    local_vdisk(b, 2, "vd1", 1, {1, 2}, "10.77.0.2");
    local_node(c, 3, "");
    probe_listen(true);
    for (auto &h : hosts)
        start(h, false, 1);

    // Host c hears both other hosts and mirrors nodes, datastore and VDisks. Each comes with a
    // datagram of its own (a node's list of VDisks with its PING, a VDisk's members with
    // theirs): all of them are waited for before they are looked at.
    ASSERT_TRUE(wait_for([&] {
        return exists(c.vdisk("vd1") + "/memberinfo/1/seqno") &&
               exists(c.vdisk("vd1") + "/memberinfo/2/seqno") &&
               exists(c.vdisk("vd2") + "/memberinfo/1/seqno") &&
               exists(c.node(1) + "/allocatedspace") && exists(c.node(2) + "/ipaddr") &&
               link_target(c.db + "/Datastore/dsA/members/2") != "<none>" &&
               link_target(c.vdisk("vd1") + "/datastore") != "<none>" &&
               link_target(c.node(1) + "/vdisks/vd2") != "<none>";
    })) << slurp(c.log);
    EXPECT_EQ(slurp(c.node(1) + "/ipaddr"), "10.77.0.1\n");
    EXPECT_EQ(slurp(c.node(2) + "/ipaddr"), "10.77.0.2\n");
    EXPECT_EQ(slurp(c.node(1) + "/allocatedspace"), "1000\n");
    EXPECT_EQ(link_target(c.db + "/Datastore/dsA/members/1"), "../../../Node/1");
    EXPECT_EQ(link_target(c.db + "/Datastore/dsA/members/2"), "../../../Node/2");
    EXPECT_EQ(slurp(c.vdisk("vd1") + "/memberinfo/1/frontend"), "10.77.0.1\n");
    EXPECT_EQ(link_target(c.vdisk("vd1") + "/datastore"), "../../Datastore/dsA");
    EXPECT_EQ(link_target(c.node(1) + "/vdisks/vd2"), "../../../VDisk/vd2");
    ASSERT_TRUE(wait_for([&] { return exists(a.node(3) + "/ipaddr"); }));
    // A host never applies its own announcements to its own nodes.
    EXPECT_FALSE(exists(a.node(1) + "/ipaddr"));
    EXPECT_FALSE(exists(c.node(3) + "/ipaddr"));
    // What went out on the group: host a's PING names its VDisks in order.
    drain_probe();
    std::vector<w::Msg> seen;
    ASSERT_TRUE(wait_for([&] {
        for (auto &m : capture_until(w::PING, std::chrono::milliseconds(200)))
            if (m.type == w::PING && m.uid == 1)
                seen.push_back(m);
        return !seen.empty();
    }));
    EXPECT_EQ(seen[0].vdisks, (std::vector<std::string>{"vd1", "vd2"}));

    // The membership of vd1 changes on host a: the others run the fence check once.
    a.locked("VDISK-vd1", [&] {
        spit(a.vdisk("vd1") + "/memberinfo/1/membership_gen_count", "2\n");
    });
    ASSERT_TRUE(wait_for([&] { return slurp(c.vdisk("vd1") + "/highest_gen_count") == "2\n"; }));
    ASSERT_TRUE(wait_for([&] { return exists(c.fence_log) && exists(b.fence_log); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // a few more pings
    std::string fence = slurp(c.fence_log);
    EXPECT_EQ(fence,
              "arg=uuid=vd1\narg=member=1\nfd=0 /dev/null\nfd=1 /dev/null\nfd=2 /dev/null\n"
              "sigpipe=default\nblocked=0\n---\n");
    EXPECT_TRUE(c.logged("Call " + c.dir + "/fencecheck-fake uuid=vd1 member=1"));
    EXPECT_TRUE(c.logged("Return " + c.dir + "/fencecheck-fake uuid=vd1 member=1"));
    EXPECT_FALSE(exists(a.fence_log)); // host a made the change; it hears no PING of its own

    // Host a's node leaves vd2: the others prune its membership, the last one.
    a.locked("NODE-1", [&] { unlink((a.node(1) + "/vdisks/vd2").c_str()); });
    ASSERT_TRUE(wait_for([&] { return !exists(c.vdisk("vd2")); })) << slurp(c.log);
    EXPECT_TRUE(c.logged("Stale VDisk vd2 of member 1"));
    EXPECT_FALSE(exists(c.node(1) + "/vdisks/vd2"));
    EXPECT_FALSE(exists(c.db + "/Datastore/dsA/vdisks/vd2"));
    EXPECT_TRUE(exists(c.vdisk("vd1") + "/memberinfo/1"));

    // A host that stops announcing keeps its place: nothing here times out.
    b.proc.stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(exists(c.vdisk("vd1") + "/memberinfo/2"));
    for (auto &h : {&a, &c}) {
        ASSERT_TRUE(WIFEXITED(h->proc.stop())) << slurp(h->log);
        EXPECT_EQ(WEXITSTATUS(h->proc.status), 0);
    }
    EXPECT_FALSE(exists(c.tmp + "/NODE-1")); // no lock left behind
}

TEST_F(VuxCluster, UnicastHostsAndCtrlCommands)
{
    make_hosts(3);
    Host &a = hosts[0], &c = hosts[2];
    local_node(a, 1, "dsA");
    local_vdisk(a, 1, "vd1", 1, {1}, "10.77.0.1");
    local_vdisk(a, 1, "vd2", 1, {1}, "");
    local_node(hosts[1], 2, "");
    local_node(c, 3, "");
    // Every host lists all hosts, itself included, and the probe.
    std::string list;
    for (int i = 0; i < 3; i++)
        list += vuxcluster::host_addr(i) + "\n";
    list += std::string(vuxcluster::kProbeAddr) + "\n";
    for (auto &h : hosts)
        spit(h.dir + "/unicast_hosts", "# peers\n" + list);
    probe_listen(false);
    for (auto &h : hosts)
        start(h, true, 3600);
    for (auto &h : hosts) // all are listening now: announce once more
        kill(h.proc.pid, SIGUSR1);
    ASSERT_TRUE(wait_for([&] {
        return exists(c.vdisk("vd1") + "/memberinfo/1/seqno") &&
               exists(c.vdisk("vd2") + "/memberinfo/1/frontend") && exists(c.node(2) + "/ipaddr");
    })) << slurp(c.log);
    // Its own datagrams come back to host a from the list: refused, its node untouched.
    // Host a may take them a turn after host c has applied them.
    EXPECT_TRUE(wait_for([&] { return a.logged("naming local Node 1"); })) << slurp(a.log);
    EXPECT_FALSE(exists(a.node(1) + "/ipaddr"));

    int ctl = Net::socket_in(net.host_ns(0), SOCK_STREAM);
    ASSERT_GE(ctl, 0);
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(31337);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(ctl, (sockaddr *)&sa, sizeof(sa)), 0) << strerror(errno);
    auto say = [&](const std::string &t) {
        ASSERT_EQ(write(ctl, t.data(), t.size()), (ssize_t)t.size());
    };
    drain_probe();

    say("SINGLE_VDISK_PING 1 vd1\r\n");
    auto got = capture_until(w::AUX_PING);
    ASSERT_EQ(types(got), (std::vector<uint8_t>{w::SINGLE_VDISK_PING, w::AUX_PING}));
    EXPECT_EQ(got[0].vdisks, (std::vector<std::string>{"vd1"}));
    EXPECT_EQ(got[0].len, 207u + 125 + 4 + 4);

    // One command split over two writes, then two commands in one write.
    say("ds_pi");
    ASSERT_TRUE(wait_for([&] { return a.logged("Accepted CTRL connection from 127.0.0.1"); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    say("ng 1\n");
    got = capture_until(w::DS_PING);
    ASSERT_EQ(types(got), (std::vector<uint8_t>{w::DS_PING}));
    EXPECT_EQ(got[0].ds, "dsA");
    say("vdisk_deleted 1 vd2\nds_ping 1\n");
    got = capture_until(w::DS_PING);
    ASSERT_EQ(types(got), (std::vector<uint8_t>{w::VDISK_DELETED, w::AUX_PING, w::DS_PING}));
    EXPECT_EQ(got[0].deleted, "vd2");
    EXPECT_EQ(got[0].len, 225u);
    ASSERT_TRUE(wait_for([&] { return !exists(c.vdisk("vd2")); })) << slurp(c.log);
    EXPECT_TRUE(exists(a.vdisk("vd2"))); // the sender's own tree is its software's

    // An identifier that would name a path elsewhere is never sent.
    say("vdisk_deleted 1 ../vd1\nds_ping 1\n");
    got = capture_until(w::DS_PING);
    EXPECT_EQ(types(got), (std::vector<uint8_t>{w::DS_PING}));
    EXPECT_TRUE(a.logged("Invalid VDisk identifier `../vd1'"));
    close(ctl);
    ASSERT_TRUE(wait_for([&] { return a.logged("EOF from CTRL client 127.0.0.1"); }));

    // Only listed hosts are heard in unicast mode.
    probe_send(c, w::aux_ping(77, 1), vuxcluster::kProbeAlias);
    probe_sync(c, 78);
    EXPECT_FALSE(exists(c.node(77)));
    EXPECT_TRUE(c.logged("Dropped datagram of type 35 from 10.77.0.101"));

    // SIGHUP re-reads the local nodes; SIGUSR1 announces them at once.
    local_node(c, 4, "");
    kill(c.proc.pid, SIGHUP);
    ASSERT_TRUE(wait_for([&] { return c.logged("[2/2] 4"); })) << slurp(c.log);
    kill(c.proc.pid, SIGUSR1);
    ASSERT_TRUE(wait_for([&] { return slurp(a.node(4) + "/ipaddr") == "10.77.0.3\n"; }));
}

TEST_F(VuxCluster, RawDatagramsAppliedByTheReceiveTable)
{
    make_hosts(1);
    Host &h = hosts[0];
    local_node(h, 3, "");
    start(h, false, 3600);
    const uint32_t s = 50; // the remote sender
    auto ping = [](uint32_t uid, const std::vector<w::VDisk> &v) {
        std::string d = w::hdr(w::PING, uid);
        for (auto &x : v)
            d += w::vdisk(x);
        return d;
    };
    w::VDisk va{.uuid = "vdA", .members = {s}, .frontends = {0x0A4D0032}};
    w::VDisk vb{.uuid = "vdB", .members = {s}};
    const struct {
        const char *what;
        std::string datagram;
        std::function<bool()> check;
    } table[] = {
        {"206 bytes", w::hdr(w::PING, 60).substr(0, 206), [&] { return !exists(h.node(60)); }},
        {"heartbeat of an unknown node", w::hdr(w::HEARTBEAT, 61),
         [&] { return !exists(h.node(61)); }},
        {"aux ping", w::aux_ping(s, 100),
         [&] { return slurp(h.node(s) + "/memavail") == "105\n"; }},
        {"ping with two VDisks", ping(s, {va, vb}),
         [&] {
             return slurp(h.vdisk("vdA") + "/memberinfo/50/frontend") == "10.77.0.50\n" &&
                    exists(h.vdisk("vdB") + "/memberinfo/50");
         }},
        {"ping without vdB", ping(s, {va}), [&] { return !exists(h.vdisk("vdB")); }},
        {"bad identifier after a good block", ping(s, {va, {.uuid = ".."}}),
         [&] { return exists(h.vdisk("vdA")) && !exists(h.db + "/VDisk/memberinfo"); }},
        {"datastore join", w::hdr(w::DS_PING, s) + w::dse("dsX"),
         [&] { return link_target(h.db + "/Datastore/dsX/members/50") == "../../../Node/50"; }},
        {"datastore leave", w::hdr(w::DS_PING, s), [&] { return !exists(h.db + "/Datastore/dsX"); }},
        {"unknown type", w::hdr(200, s), [&] { return h.logged("Received unknown header type 200"); }},
        {"spoofed local node", ping(3, {}) ,
         [&] { return !exists(h.node(3) + "/ipaddr") && h.logged("naming local Node 3"); }},
        {"vdisk deleted", w::vdisk_deleted(s, "vdA"), [&] { return !exists(h.vdisk("vdA")); }},
    };
    uint32_t marker = 1000;
    for (auto &row : table) {
        probe_send(h, row.datagram);
        probe_sync(h, marker++);
        EXPECT_TRUE(row.check()) << row.what << "\n" << slurp(h.log);
    }
    EXPECT_TRUE(h.logged("Malformed packet? #1"));
    ASSERT_TRUE(WIFEXITED(h.proc.stop()));
    EXPECT_EQ(WEXITSTATUS(h.proc.status), 0);
}

} // namespace
