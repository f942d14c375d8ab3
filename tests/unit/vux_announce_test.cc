// What a host sends for its local nodes: the ping cycle and heartbeats, the CTRL commands
// read as lines from a stream, the destination lists and their files, the counters.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "announce.h"
#include "controller.h"
#include "ctrl.h"
#include "io.h"
#include "records.h"
#include "vdisk.h"
#include "vux_testlib.h"
#include "vux_wire.h"

using vuxtest::logged;
using vuxtest::write_file;
namespace w = vuxwire;

namespace {

class VuxAnnounce : public vuxtest::VuxListsTest {
protected:
    int udp = -1, cap = -1;
    int cap_port = 0;
    unsigned char buf[MSG_MAX];

    void SetUp() override
    {
        VuxListsTest::SetUp();
        cfg_unicast_mode = 1;
        // The counters outlive a test, and the tests compare absolute values, so they start from
        // zero.
        for (auto *c : {stats_tx_long, stats_tx_short})
            for (int i = 0; i < STATS_TX; i++)
                c[i] = 0;
        for (auto *c : {stats_rx_long, stats_rx_short})
            for (int i = 0; i < STATS_RX; i++)
                c[i] = 0;
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Non-blocking, so that the receive loop in captured_msgs ends when the queue is empty
        // instead of hanging.
        cap = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(cap, (sockaddr *)&sa, sizeof(sa)), 0);
        socklen_t len = sizeof(sa);
        // The bind asked for port 0 and the kernel chose a free one; it must be known before
        // add_host, which sends to it.
        getsockname(cap, (sockaddr *)&sa, &len);
        cap_port = ntohs(sa.sin_port);
        add_host("127.0.0.1");
        config_set_text(&cfg_fence_check, "/bin/true");
        local_node(12, "ds1");
        // Lines logged while the node was being set up are dropped, so that they cannot satisfy a
        // later log check.
        vuxtest::captured().clear();
        // vdb is made before vda, so the sorted order in the ping cannot come from the order of
        // creation. "snap" has a parent and is listed last although its name sorts first.
        vdisk(12, "vdb", {.uuid = "vdb", .members = {12}, .frontends = {0x0A000001}});
        vdisk(12, "vda", {.uuid = "vda", .members = {12, 13}});
        vdisk(12, "snap", {.uuid = "snap", .members = {12}, .parent = "vdb"});
    }

    void TearDown() override
    {
        close(udp);
        close(cap);
        VuxListsTest::TearDown();
    }

    void add_host(const char *addr)
    {
        Host *h;
        ASSERT_EQ(HostMake(addr, cap_port, &h), 0);
        TAILQ_INSERT_TAIL(unicast_hosts, h, link);
    }

    // A local node directory as the host's management software keeps it.
    void local_node(uint32_t id, const char *ds)
    {
        // The header is encoded and decoded again, so the tree functions get an Hdr like that of a
        // received datagram.
        std::string d = w::hdr(w::AUX_PING, id);
        Hdr h;
        hdr_decode((const unsigned char *)d.data(), &h);
        ASSERT_EQ(NodeCreate(&h, "10.0.0.12"), 0);
        // The second value, 50, is the one that the ping test looks for as aux_first.
        AuxPingData a = {28, 50, 51, 52, 53, 54, 55};
        ASSERT_EQ(NodeUpdate_AuxPing(&h, &a), 0);
        if (ds) {
            DatastoreEntry e = {};
            // Copied without its terminator; the zeroed entry supplies it.
            memcpy(e.uuid, ds, strlen(ds));
            // The same header now stands for a datastore message, so its type has to change before
            // the datastore calls.
            h.type = MSG_DS_PING;
            ASSERT_EQ(DatastoreCreate(&h, &e), 0);
            ASSERT_EQ(NodeUpdate_RefDatastore(&h, &e), 0);
        }
        add_local(id);
    }

    // The node's VDisk as it is mirrored into the tree.
    void vdisk(uint32_t id, const char *, const w::VDisk &v)
    {
        std::string d = w::hdr(w::PING, id) + w::vdisk(v);
        Hdr h;
        hdr_decode((const unsigned char *)d.data(), &h);
        // Parsing starts right behind the header; the result 1 says that a block was read.
        size_t off = HDR_SIZE;
        VDiskBlock blk;
        ASSERT_EQ(msg_vdisk_block((const unsigned char *)d.data(), d.size(), &off, &blk), 1);
        VDisk *vd;
        ASSERT_EQ(VDiskAlloc(&vd), 0);
        ASSERT_EQ(VDiskInit(vd, &blk.vde), 0);
        // Members and frontends are linked by hand, and the counts must be raised along with the
        // lists, as a TAILQ keeps no count of its own.
        for (uint32_t m : v.members) {
            Member *mb;
            ASSERT_EQ(MemberAlloc(&mb), 0);
            MemberEntry e = {m};
            MemberInit(mb, &e);
            TAILQ_INSERT_TAIL(&vd->members, mb, link);
            vd->members_count++;
        }
        for (uint32_t a : v.frontends) {
            Frontend *f;
            ASSERT_EQ(FrontendAlloc(&f), 0);
            f->fee.node = a;
            struct in_addr in = {htonl(a)};
            inet_ntop(AF_INET, &in, f->ipaddr, sizeof(f->ipaddr));
            TAILQ_INSERT_TAIL(&vd->frontends, f, link);
            vd->frontends_count++;
        }
        ASSERT_EQ(VDiskCreate(&h, vd), 0);
        // VDiskCreate has put the VDisk into the tree on disk, so the copy in memory is no longer
        // needed.
        VDiskFree(vd);
    }

    // Empties the queue, so a call returns what was sent since the call before, in order of
    // arrival.
    std::vector<w::Msg> captured_msgs()
    {
        std::vector<w::Msg> out;
        char b[MSG_MAX];
        ssize_t n;
        while ((n = recv(cap, b, sizeof(b), 0)) > 0)
            out.push_back(w::parse(std::string(b, (size_t)n)));
        return out;
    }

    static std::vector<uint8_t> types(const std::vector<w::Msg> &msgs)
    {
        std::vector<uint8_t> t;
        for (auto &m : msgs)
            t.push_back(m.type);
        return t;
    }
};

TEST_F(VuxAnnounce, PingCycleSendsDatastoreLoadAndVDisks)
{
    send_pings(udp, buf);
    auto msgs = captured_msgs();
    // An assertion that stops the test, because the lines below index three messages.
    ASSERT_EQ(types(msgs), (std::vector<uint8_t>{w::DS_PING, w::AUX_PING, w::PING}));
    EXPECT_EQ(msgs[0].len, 294u);
    EXPECT_EQ(msgs[0].ds, "ds1");
    EXPECT_EQ(msgs[1].len, 236u);
    EXPECT_EQ(msgs[1].aux_first, 50u);
    // Plain VDisks in identifier order, then snapshots: vda (2 members), vdb (1 member and
    // 1 frontend), snap (1 member).
    EXPECT_EQ(msgs[2].vdisks, (std::vector<std::string>{"vda", "vdb", "snap"}));
    // The bare header is 207 bytes, a VDisk block adds 125, and a member or frontend 4 more: 207 +
    // 375 + 20 = 602.
    EXPECT_EQ(msgs[2].len, 207u + 3 * 125 + 4 * (2 + 2 + 1));
    EXPECT_EQ(msgs[2].uid, 12u);
    EXPECT_EQ(stats_tx_long[STAT_ALL], 3);
    EXPECT_EQ(stats_tx_long[STAT_PING], 1);

    send_heartbeats(udp, buf);
    msgs = captured_msgs();
    ASSERT_EQ(types(msgs), (std::vector<uint8_t>{w::HEARTBEAT}));
    // A heartbeat is the header and nothing else.
    EXPECT_EQ(msgs[0].len, 207u);
}

TEST_F(VuxAnnounce, LockedVDiskHoldsBackOnlyThePing)
{
    // With no time to wait for the lock, the cycle gives up on vdb at once.
    cfg_vdisk_lock_timeout_ms = 0;
    write_file(locks + "/VDISK-vdb", "1\n");
    send_pings(udp, buf);
    // One PING carries all VDisks of the node, so the lock on vdb also keeps vda and snap from
    // being announced in this cycle.
    EXPECT_EQ(types(captured_msgs()), (std::vector<uint8_t>{w::DS_PING, w::AUX_PING}));
    EXPECT_TRUE(logged("error: send_pings(): PING from Node 12 not sent due to VDisk vdb error"));
}

TEST_F(VuxAnnounce, OversizedPingIsNotSent)
{
    // 16400 members make one block longer than a datagram can be.
    std::string members;
    for (int i = 1; i <= 16400; i++)
        members += std::to_string(i) + "\n";
    // The file is replaced in the tree after set-up, so the cycle must read it when sending. The
    // member numbers alone take 16400 * 4 = 65600 bytes, above the 65535 that an IPv4 packet can
    // have.
    write_file(db + "/VDisk/vda/membership", members);
    send_pings(udp, buf);
    EXPECT_EQ(types(captured_msgs()), (std::vector<uint8_t>{w::DS_PING, w::AUX_PING}));
    EXPECT_TRUE(logged("error: send_pings(): Oversized PING from Node 12"));
}

TEST_F(VuxAnnounce, StatisticsReportShortAndLongCounts)
{
    send_heartbeats(udp, buf);
    // Receipts are counted by hand: STAT_UNKNOWN does not raise STAT_ALL, so a caller counts both.
    count_rx(STAT_ALL);
    count_rx(STAT_UNKNOWN);
    stats();
    send_heartbeats(udp, buf);
    // Figures read short/long. A report clears the short counts and keeps the long ones, so after
    // a second heartbeat TX shows 1/2 and RX, with nothing new, 0/1.
    stats();
    auto notices = vuxtest::logged_at(LOG_NOTICE);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[0], "notice: stats(): RX: ALL=1/1 PING=0/0 DS_PING=0/0 AUX_PING=0/0 "
                          "SV_PING=0/0 VDISK_DEL=0/0 HEARTBEAT=0/0 UNKNOWN=1/1");
    EXPECT_EQ(notices[1], "notice: stats(): TX: ALL=1/1 PING=0/0 DS_PING=0/0 AUX_PING=0/0 "
                          "SV_PING=0/0 VDISK_DEL=0/0 HEARTBEAT=1/1");
    EXPECT_EQ(notices[2], "notice: stats(): RX: ALL=0/1 PING=0/0 DS_PING=0/0 AUX_PING=0/0 "
                          "SV_PING=0/0 VDISK_DEL=0/0 HEARTBEAT=0/0 UNKNOWN=0/1");
    EXPECT_EQ(notices[3], "notice: stats(): TX: ALL=1/2 PING=0/0 DS_PING=0/0 AUX_PING=0/0 "
                          "SV_PING=0/0 VDISK_DEL=0/0 HEARTBEAT=1/2");
}

TEST_F(VuxAnnounce, TwoHostsGetEveryDatagram)
{
    // The second entry has the same address and port as the first, so both copies reach cap. The
    // counters count datagrams, not rounds, and rise by two.
    add_host("127.0.0.1");
    send_heartbeats(udp, buf);
    EXPECT_EQ(captured_msgs().size(), 2u);
    EXPECT_EQ(stats_tx_long[STAT_ALL], 2);
    EXPECT_EQ(stats_tx_short[STAT_HEARTBEAT], 2);
}

class VuxCtrl : public VuxAnnounce {
protected:
    CtrlConn *conn = nullptr;
    int peer = -1;

    void SetUp() override
    {
        VuxAnnounce::SetUp();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ASSERT_EQ(CtrlConnAlloc(&conn), 0);
        conn->so = sv[0];
        strcpy(conn->addr, "127.0.0.1");
        conn->port = 40000;
        // A read that finds no data must return instead of blocking the single-threaded test.
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        peer = sv[1];
    }

    void TearDown() override
    {
        // The end-of-stream test closes this end itself and sets it to -1, so that it is not
        // closed twice.
        if (peer >= 0)
            close(peer);
        CtrlConnFree(conn);
        VuxAnnounce::TearDown();
    }

    // One write of the client, then one read of the daemon.
    std::vector<w::Msg> say(const std::string &text)
    {
        EXPECT_EQ(write(peer, text.data(), text.size()), (ssize_t)text.size());
        // The result 0 means that the connection goes on; -1 would end it.
        EXPECT_EQ(ctrl_read(conn, udp, buf), 0);
        return captured_msgs();
    }
};

TEST_F(VuxCtrl, CommandsAndTheDatagramsTheySend)
{
    // Commands match in either letter case, and a carriage return before the newline is dropped.
    // An unknown node or VDisk sends nothing. For vdisk_deleted the rest of the line is the
    // identifier, blanks included, and the VDisk need not exist; "..", a slash or 15 characters
    // are refused, as identifiers also serve as directory names. A null log leaves the log
    // unchecked.
    const struct {
        std::string line;
        std::vector<uint8_t> sent;
        const char *log;
    } cases[] = {
        {"SINGLE_VDISK_PING 12 vdb\r\n", {w::SINGLE_VDISK_PING, w::AUX_PING},
         "notice: handle_ctrl_cmd(): MSG from CTRL client 127.0.0.1:40000: SINGLE_VDISK_PING "
         "Node=12 VDisk=vdb"},
        {"single_vdisk_ping 12 nosuch\n", {}, nullptr},
        {"single_vdisk_ping 99 vdb\n", {}, nullptr},
        {"ds_ping 12\n", {w::DS_PING}, nullptr},
        {"ds_ping  12\n", {}, nullptr}, // the node text is " 12"
        {"ds_ping\n", {}, "error: handle_ctrl_cmd(): Missing Node UUID for CTRL ds_ping"},
        {"vdisk_deleted 12\n", {},
         "error: handle_ctrl_cmd(): Missing VDisk UUID for CTRL vdisk_deleted"},
        {"single_vdisk_ping\n", {},
         "error: handle_ctrl_cmd(): Missing Node UUID for CTRL single_vdisk_ping"},
        {"vdisk_deleted 12 a b\n", {w::VDISK_DELETED, w::AUX_PING}, nullptr},
        {"vdisk_deleted 12 abcdefghijklmno\n", {},
         "error: handle_ctrl_cmd(): Oversized VDISK_DELETED from Node 12 VDisk abcdefghijklmno"},
        {"vdisk_deleted 12 ..\n", {}, nullptr},
        {"vdisk_deleted 12 x/y\n", {}, nullptr},
        {"hello\n", {}, "notice: handle_ctrl_cmd(): MSG (ignored) from CTRL client "
                        "127.0.0.1:40000: hello"},
    };
    for (auto &c : cases) {
        // Cleared for each case, so that a line logged for an earlier command cannot match.
        vuxtest::captured().clear();
        auto msgs = say(c.line);
        EXPECT_EQ(types(msgs), c.sent) << c.line;
        if (c.log) {
            EXPECT_TRUE(logged(c.log)) << c.line;
        }
        if (!msgs.empty() && msgs[0].type == w::SINGLE_VDISK_PING) {
            EXPECT_EQ(msgs[0].vdisks, (std::vector<std::string>{"vdb"}));
            // One block with one member and one frontend: 207 + 125 + 4 + 4 = 340 bytes.
            EXPECT_EQ(msgs[0].len, 207u + 125 + 4 + 4);
        }
        if (!msgs.empty() && msgs[0].type == w::VDISK_DELETED) {
            EXPECT_EQ(msgs[0].deleted, "a b");
            EXPECT_EQ(msgs[0].len, 225u);
        }
    }
    // The command leaves the local tree alone: the receivers apply the deletion.
    EXPECT_TRUE(vuxtest::exists(db + "/VDisk/vdb/memberinfo/12"));
}

TEST_F(VuxCtrl, LinesAreSplitAndJoinedAcrossReads)
{
    // Without a newline there is no command yet: the text stays with the connection and is
    // completed by the next read.
    EXPECT_TRUE(say("ds_pi").empty());
    EXPECT_FALSE(logged("error: handle_ctrl_cmd(): Malformed CTRL MSG ds_pi"));
    EXPECT_EQ(types(say("ng 12\n")), (std::vector<uint8_t>{w::DS_PING}));
    // One read may hold several commands; both are carried out, and the rest, "ds_p", waits for
    // the next read.
    EXPECT_EQ(types(say("ds_ping 12\nds_ping 12\nds_p")),
              (std::vector<uint8_t>{w::DS_PING, w::DS_PING}));
    EXPECT_EQ(types(say("ing 12\n")), (std::vector<uint8_t>{w::DS_PING}));
    // A line longer than the buffer is rejected once, up to its newline; the next counts.
    vuxtest::captured().clear();
    EXPECT_TRUE(say(std::string(1500, 'x')).empty());
    // The "ds_ping 12" here is still the tail of the overlong line, so it must be thrown away with
    // it and not run.
    EXPECT_TRUE(say(std::string(1500, 'y') + "ds_ping 12\n").empty());
    EXPECT_EQ(types(say("ds_ping 12\n")), (std::vector<uint8_t>{w::DS_PING}));
    int malformed = 0;
    for (auto &l : vuxtest::logged_at(LOG_ERR))
        malformed += l.rfind("error: handle_ctrl_cmd(): Malformed CTRL MSG ", 0) == 0;
    EXPECT_EQ(malformed, 1);
}

TEST_F(VuxCtrl, EndOfStreamEndsTheConnection)
{
    say("ds_ping 12");
    close(peer);
    peer = -1;
    vuxtest::captured().clear();
    EXPECT_EQ(ctrl_read(conn, udp, buf), -1);
    // The command had no newline when the stream ended, so it is dropped rather than carried out.
    EXPECT_TRUE(captured_msgs().empty());
    EXPECT_TRUE(logged("notice: ctrl_read(): EOF from CTRL client 127.0.0.1:40000"));
}

TEST_F(VuxCtrl, ConnectionBeyondTheSelectLimitIsRefused)
{
    struct rlimit old, more;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    more = old;
    // A process may raise its soft limit up to the hard one without privileges, so 2048 is capped
    // at rlim_max.
    more.rlim_cur = more.rlim_max < 2048 ? more.rlim_max : 2048;
    ASSERT_GT(more.rlim_cur, (rlim_t)FD_SETSIZE + 8) << "needs descriptors above the set";
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &more), 0);
    int lso = tcp_listen("127.0.0.1", 0, 0);
    ASSERT_GE(lso, 0);
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    getsockname(lso, (sockaddr *)&sa, &len);
    int cli = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The kernel completes the connection from the listen queue, so connecting before the accept
    // does not block.
    ASSERT_EQ(connect(cli, (sockaddr *)&sa, sizeof(sa)), 0);
    // Fill every descriptor below the limit, so that the accepted one lands above it.
    std::vector<int> filler;
    // Each duplicate takes the lowest free number. The loop ends once FD_SETSIZE - 1 is taken, so
    // the accepted descriptor is at least FD_SETSIZE, which FD_SET cannot handle.
    for (int fd = 0; fd < FD_SETSIZE - 1;) {
        fd = fcntl(lso, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << strerror(errno);
        filler.push_back(fd);
    }
    CtrlConnList list;
    TAILQ_INIT(&list);
    EXPECT_EQ(ctrl_accept(lso, &list), -1);
    EXPECT_TRUE(TAILQ_EMPTY(&list));
    bool refused = false;
    for (auto &l : vuxtest::logged_at(LOG_ERR))
        refused |= l.find("beyond select limit") != std::string::npos;
    EXPECT_TRUE(refused);
    // The client sees its connection closed.
    char c;
    // A read of 0 is end of file: the refused descriptor was closed and not just left out of the
    // list.
    EXPECT_EQ(read(cli, &c, 1), 0);
    for (int fd : filler)
        close(fd);
    close(cli);
    close(lso);
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST_F(VuxAnnounce, ListFilesReplaceTheListOnlyWhenWhole)
{
    std::string nodes = root + "/local_nodes", hosts = root + "/unicast_hosts";
    config_set_text(&cfg_local_nodes, nodes.c_str());
    config_set_text(&cfg_unicast_hosts, hosts.c_str());
    // Comment and empty lines are skipped, and text after the number is ignored.
    write_file(nodes, "# local\n\n7\n12 trailing text\n");
    ASSERT_EQ(load_local_nodes(), 0);
    std::vector<uint32_t> ids;
    Node *np;
    TAILQ_FOREACH(np, local_nodes, link)
        ids.push_back(np->nodeid);
    EXPECT_EQ(ids, (std::vector<uint32_t>{7, 12}));
    // In turn: a last line without its newline, which may be a file cut short; node 0; and text
    // that is no number.
    for (const char *bad : {"7\n8", "7\n0\n", "abc\n"}) {
        write_file(nodes, bad);
        EXPECT_EQ(load_local_nodes(), -1) << bad;
        // Node 12 is in none of the bad files, so finding it shows that the old list is still in
        // use.
        EXPECT_NE(local_node_find(12), nullptr) << bad;
    }
    write_file(hosts, "10.0.0.1\n10.0.0.2\n");
    ASSERT_EQ(load_unicast_hosts(), 0);
    write_file(hosts, "10.0.0.1\n10.0.0.256\n");
    EXPECT_EQ(load_unicast_hosts(), -1);
    EXPECT_TRUE(logged("error: load_unicast_hosts(): Malformed unicast address: 10.0.0.256"));
    struct in_addr a;
    inet_aton("10.0.0.2", &a);
    EXPECT_TRUE(unicast_host_known(a));
}

} // namespace
