// Receive dispatch: raw datagrams from another host applied to the object tree, with the
// size and identifier checks, stale pruning, and the senders that are refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "announce.h"
#include "controller.h"
#include "records.h"
#include "vux_testlib.h"
#include "vux_wire.h"

using vuxtest::exists;
using vuxtest::logged;
using vuxtest::read_file;
using vuxtest::write_file;
namespace w = vuxwire;

namespace {

// Gives each test a pair of UDP sockets on loopback. Datagrams are sent from tx, read by the real
// dispatcher from rx, and checked through the files they leave below db, the captured log and the
// rx counters.
class VuxReceive : public vuxtest::VuxListsTest {
protected:
    int rx = -1, tx = -1;
    struct sockaddr_in rx_addr = {};
    unsigned char buf[MSG_MAX];
    VDiskTree tree;

    // The counters and the unicast switch are globals that outlive a test. They are reset here
    // because the tests compare absolute counts, such as exactly one PING, and expect any sender
    // to be heard unless they switch unicast mode on.
    void SetUp() override
    {
        VuxListsTest::SetUp();
        cfg_unicast_mode = 0;
        for (auto &c : stats_rx_long)
            c = 0;
        rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        rx_addr.sin_family = AF_INET;
        rx_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in rx_addr is still zero, so bind() lets the kernel choose a free one and
        // parallel runs cannot collide. getsockname() then writes the chosen port back into
        // rx_addr, which deliver() needs as its destination.
        ASSERT_EQ(bind(rx, (sockaddr *)&rx_addr, sizeof(rx_addr)), 0);
        socklen_t len = sizeof(rx_addr);
        getsockname(rx, (sockaddr *)&rx_addr, &len);
        config_set_text(&cfg_fence_check, "/bin/true");
    }

    void TearDown() override
    {
        close(rx);
        close(tx);
        VDiskTreeFlush(&tree);
        VuxListsTest::TearDown();
    }

    // Sends one datagram over loopback and lets the dispatcher take it.
    void deliver(const std::string &d)
    {
        // A fatal assertion here only leaves deliver(), not the calling test, which goes on to its
        // own checks.
        ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, (sockaddr *)&rx_addr, sizeof(rx_addr)),
                  (ssize_t)d.size());
        // A result of 0 is expected for dropped and malformed datagrams too. Only a failing socket
        // gives -1, as SocketErrorIsReported shows, so refusals have to be seen in the log or the
        // tree.
        ASSERT_EQ(receive_datagram(rx, buf, &tree), 0);
        EXPECT_TRUE(VDiskTree_RB_EMPTY(&tree)); // nothing is kept between datagrams
    }

    // Joins a header and one encoded block per VDisk. No block count is passed to the header; the
    // receiver reads blocks until the datagram ends, so an empty list is a bare header. The type
    // argument lets the same body go out as a SINGLE_VDISK_PING.
    static std::string ping(uint32_t uid, const std::vector<w::VDisk> &vds,
                            uint8_t type = w::PING)
    {
        std::string d = w::hdr(type, uid);
        for (auto &v : vds)
            d += w::vdisk(v);
        return d;
    }

    std::string vd(const std::string &id) { return db + "/VDisk/" + id; }

};

TEST_F(VuxReceive, ShortDatagramIsDroppedBeforeCounting)
{
    // A header takes 207 bytes, so 206 is the longest datagram that must fail. Its type cannot be
    // relied on, and therefore not even STAT_ALL moves.
    deliver(w::hdr(w::PING, 5).substr(0, 206));
    EXPECT_TRUE(logged("error: msg_hdr(): Malformed packet? #1"));
    EXPECT_EQ(stats_rx_long[STAT_ALL], 0);
    EXPECT_FALSE(exists(db + "/Node/5"));
}

TEST_F(VuxReceive, PingCreatesVDisksAndPrunesWhatItNoLongerNames)
{
    w::VDisk a{.uuid = "vda", .members = {5}, .frontends = {0x0A000005}};
    w::VDisk b{.uuid = "vdb", .members = {5}};
    deliver(ping(5, {a, b}));
    // This is the loopback address the datagram was sent from.
    EXPECT_EQ(read_file(db + "/Node/5/ipaddr"), "127.0.0.1\n");
    EXPECT_TRUE(exists(vd("vda") + "/memberinfo/5"));
    EXPECT_TRUE(exists(vd("vdb") + "/memberinfo/5"));
    EXPECT_EQ(stats_rx_long[STAT_ALL], 1);
    EXPECT_EQ(stats_rx_long[STAT_PING], 1);

    // Node 5 was the only member of vdb, so leaving it out removes the whole VDisk and not just
    // the memberinfo entry.
    deliver(ping(5, {a}));
    EXPECT_TRUE(logged("notice: receive_datagram(): Stale VDisk vdb of member 5"));
    EXPECT_FALSE(exists(vd("vdb")));
    EXPECT_TRUE(exists(vd("vda")));

    // A PING without blocks removes everything linked to the sender.
    deliver(ping(5, {}));
    EXPECT_FALSE(exists(vd("vda")));
    EXPECT_FALSE(exists(db + "/Node/5/vdisks/vda"));
}

// A PING prunes by absence, which is only sound when each block was read and applied. After one
// failure the list of named VDisks is incomplete, and pruning from it could remove VDisks that the
// sender still has.
TEST_F(VuxReceive, FailedBlocksStopPruning)
{
    w::VDisk a{.uuid = "vda", .members = {5}}, b{.uuid = "vdb", .members = {5}},
        c{.uuid = "vdc", .members = {5}};
    // vdc is in none of the datagrams below, so it would vanish as soon as one of them got as far
    // as pruning.
    deliver(ping(5, {a, c}));
    // The cuts follow from the sizes: an entry is 125 bytes and each member or frontend 4. With
    // two members the block has 133 bytes, and keeping 129 loses the second. With one frontend it
    // has 129, and keeping 125 loses it.
    const struct {
        const char *what;
        std::string datagram;
        const char *error;
    } cases[] = {
        {"duplicate", ping(5, {a, a}), "error: receive_datagram(): Duplicate VDisk Entry vda"},
        {"locked VDisk", ping(5, {a, b}), nullptr},
        {"bad identifier", ping(5, {a, {.uuid = ".."}}), nullptr},
        {"missing member", ping(5, {a}) + w::vdisk({.uuid = "vdb", .members = {5, 6}}).substr(0, 129),
         "error: msg_vdisk_block(): Malformed packet? #2"},
        {"missing frontend",
         ping(5, {a}) + w::vdisk({.uuid = "vdb", .frontends = {1}}).substr(0, 125),
         "error: msg_vdisk_block(): Malformed packet? #3"},
    };
    // With no waiting time, the held lock makes the attempt on vdb fail at once instead of slowing
    // the test.
    cfg_vdisk_lock_timeout_ms = 0;
    write_file(locks + "/VDISK-vdb", "1\n"); // another program holds vdb
    for (auto &k : cases) {
        vuxtest::captured().clear();
        deliver(k.datagram);
        EXPECT_TRUE(exists(vd("vdc"))) << k.what; // not pruned
        EXPECT_TRUE(exists(vd("vda"))) << k.what;
        if (k.error) {
            EXPECT_TRUE(logged(k.error)) << k.what;
        }
    }
    EXPECT_FALSE(exists(vd("vdb")));
    EXPECT_TRUE(exists(db + "/Node/5"));
}

TEST_F(VuxReceive, SingleVDiskPingNeverRemoves)
{
    deliver(ping(5, {{.uuid = "vda", .members = {5}}, {.uuid = "vdb", .members = {5}}}));
    // The same body sent as a PING would prune vdb. This type speaks for one VDisk only, so the
    // absence of others means nothing.
    deliver(ping(5, {{.uuid = "vda", .members = {5}}}, w::SINGLE_VDISK_PING));
    EXPECT_TRUE(exists(vd("vdb")));
    EXPECT_EQ(stats_rx_long[STAT_SV_PING], 1);
}

TEST_F(VuxReceive, SnapshotIsLinkedIntoItsParent)
{
    deliver(ping(5, {{.uuid = "base", .members = {5}},
                     {.uuid = "snap", .members = {5}, .parent = "base"}}));
    // The target is relative to the directory holding the link: three steps up from
    // VDisk/base/snapshots lead to the top of the tree.
    EXPECT_EQ(vuxtest::link_target(vd("base") + "/snapshots/snap"), "../../../VDisk/snap");
    EXPECT_EQ(read_file(vd("snap") + "/parent"), "base\n");
}

TEST_F(VuxReceive, VDiskLeftHalfRemovedIsRestoredByItsMember)
{
    w::VDisk base{.uuid = "base", .members = {5}}, snap{.uuid = "snap", .members = {5}, .parent = "base"};
    deliver(ping(5, {base, snap}));
    // Another program holds the parent while the snapshot's last member leaves: the
    // removal stops after memberinfo/ is gone.
    cfg_vdisk_lock_timeout_ms = 0;
    write_file(locks + "/VDISK-base", "1\n");
    // An empty PING asks for both VDisks to go, but unlinking snap from its parent needs the lock
    // on base.
    deliver(ping(5, {}));
    ASSERT_TRUE(exists(vd("snap")));
    ASSERT_FALSE(exists(vd("snap") + "/memberinfo"));
    // Once the lock is released, the next PING must rebuild the missing member records in the
    // VDisk directory that was left behind.
    unlink((locks + "/VDISK-base").c_str());
    deliver(ping(5, {base, snap}));
    EXPECT_EQ(read_file(vd("snap") + "/memberinfo/5/seqno"), "1\n");
    // The member is linked again, so its next PING without the snapshot removes it.
    deliver(ping(5, {base}));
    EXPECT_FALSE(exists(vd("snap")));
    EXPECT_FALSE(exists(vd("base") + "/snapshots/snap"));
}

TEST_F(VuxReceive, DatastoreJoinAndLeave)
{
    deliver(w::hdr(w::DS_PING, 5) + w::dse("ds1"));
    EXPECT_EQ(read_file(db + "/Node/5/datastoremember"), "ds1\n");
    EXPECT_EQ(vuxtest::link_target(db + "/Datastore/ds1/members/5"), "../../../Node/5");
    // A DS_PING without an entry means the node is in no datastore. Node 5 was the last member of
    // ds1, so the datastore goes with it.
    deliver(w::hdr(w::DS_PING, 5));
    EXPECT_FALSE(exists(db + "/Node/5/datastoremember"));
    EXPECT_FALSE(exists(db + "/Datastore/ds1"));
    EXPECT_EQ(stats_rx_long[STAT_DS_PING], 2);
    // An entry whose identifier would leave the tree is dropped after the header is applied.
    deliver(w::hdr(w::DS_PING, 6) + w::dse(".."));
    EXPECT_TRUE(exists(db + "/Node/6/uuid"));
    EXPECT_FALSE(exists(db + "/Node/6/datastoremember"));
}

TEST_F(VuxReceive, HeartbeatAuxPingAndDeletion)
{
    deliver(w::hdr(w::HEARTBEAT, 8));
    EXPECT_FALSE(exists(db + "/Node/8"));
    EXPECT_EQ(stats_rx_long[STAT_HEARTBEAT], 1);

    // A full AUX_PING is 236 bytes, so this one is a single byte short and must leave no trace of
    // node 8.
    deliver(w::aux_ping(8, 100).substr(0, 235));
    EXPECT_TRUE(logged("error: msg_aux_ping(): Malformed Node Ping?"));
    EXPECT_FALSE(exists(db + "/Node/8"));
    deliver(w::aux_ping(8, 100));
    // The base value 100 lands in the first counter, and memavail, five counters further on, reads
    // 105.
    EXPECT_EQ(read_file(db + "/Node/8/allocatedspace"), "100\n");
    EXPECT_EQ(read_file(db + "/Node/8/memavail"), "105\n");

    deliver(ping(8, {{.uuid = "vda", .members = {8}}}));
    deliver(w::vdisk_deleted(8, "vda").substr(0, 224));
    EXPECT_TRUE(logged("error: msg_vdisk_deleted(): Malformed packet? #4"));
    EXPECT_TRUE(exists(vd("vda")));
    deliver(w::vdisk_deleted(8, "vda"));
    EXPECT_FALSE(exists(vd("vda")));
    // The truncated deletion is counted as well, because its header was complete. Only a datagram
    // with a short header escapes the counters.
    EXPECT_EQ(stats_rx_long[STAT_VDISK_DEL], 2);
}

TEST_F(VuxReceive, UnknownTypeIsCountedAndDumped)
{
    deliver(w::hdr(200, 5));
    EXPECT_TRUE(logged("error: receive_datagram(): Received unknown header type 200"));
    EXPECT_TRUE(logged("debug: hdr_dump(): type=200 [UNKNOWN]"));
    EXPECT_EQ(stats_rx_long[STAT_UNKNOWN], 1);
    EXPECT_FALSE(exists(db + "/Node/5"));
}

TEST_F(VuxReceive, DatagramNamingALocalNodeIsDropped)
{
    add_local(12);
    // The local node's own state, as the host's management software keeps it.
    deliver(ping(40, {{.uuid = "vdl", .members = {12, 40}}}));
    ASSERT_TRUE(exists(vd("vdl")));
    for (const std::string &d : {ping(12, {}), w::vdisk_deleted(12, "vdl"),
                                 w::hdr(w::DS_PING, 12), w::aux_ping(12, 1)}) {
        vuxtest::captured().clear();
        deliver(d);
        auto warns = vuxtest::logged_at(LOG_WARNING);
        ASSERT_EQ(warns.size(), 1u);
        EXPECT_EQ(warns[0].rfind("warn: receive_datagram(): Dropped ", 0), 0u) << warns[0];
        EXPECT_NE(warns[0].find("naming local Node 12"), std::string::npos) << warns[0];
    }
    EXPECT_FALSE(exists(db + "/Node/12"));
    EXPECT_TRUE(exists(vd("vdl")));
    // Only the PING of node 40 was counted; the four dropped datagrams were turned away before the
    // counters.
    EXPECT_EQ(stats_rx_long[STAT_ALL], 1);
}

TEST_F(VuxReceive, UnicastModeHearsOnlyListedHosts)
{
    cfg_unicast_mode = 1;
    // The 29 zero bytes bring the datagram to the full 236, so its size gives no reason to refuse
    // it. It fails only because the sending host is not listed yet.
    deliver(w::hdr(w::AUX_PING, 5) + std::string(29, '\0'));
    EXPECT_FALSE(exists(db + "/Node/5"));
    Host *h;
    ASSERT_EQ(HostMake("127.0.0.1", 8000, &h), 0);
    TAILQ_INSERT_TAIL(unicast_hosts, h, link);
    deliver(w::aux_ping(5, 1));
    EXPECT_TRUE(exists(db + "/Node/5/memavail"));
}

TEST_F(VuxReceive, SocketErrorIsReported)
{
    // A duplicate that is closed again gives a descriptor number that is no longer open, so the
    // read fails while rx stays valid for TearDown().
    int fd = dup(rx);
    close(fd);
    EXPECT_EQ(receive_datagram(fd, buf, &tree), -1);
    EXPECT_EQ(vuxtest::logged_at(LOG_ERR).size(), 1u);
}

} // namespace
