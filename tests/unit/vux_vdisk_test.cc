// VDisk directories: creation, updates by generation count, transactions, member removal,
// snapshots and their parents, removal with the last member, loading back for announcing,
// and the fence check with what its program gets from the daemon.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "misc.h"
#include "object.h"
#include "records.h"
#include "vdisk.h"
#include "vux_fence_fake.h"
#include "vux_testlib.h"

using vuxtest::exists;
using vuxtest::link_target;
using vuxtest::logged;
using vuxtest::read_file;
using vuxtest::write_file;

namespace {

// Fields not set here stay zero. With minor 8, VDiskCreate takes the generation count from the
// numeric mshipgencnt; OldSenderCountComesFromTheTwoDigits lowers minor to 7 to get the two-digit
// field instead.
Hdr hdr_of(uint32_t uid, uint8_t type = MSG_PING)
{
    Hdr h = {};
    h.major = 1;
    h.minor = 8;
    h.type = type;
    h.uid = uid;
    return h;
}

// The defaults describe a plain VDisk whose sole member is node 1. Tests override fields with
// designated initializers, which must follow the declaration order, so reordering the fields
// breaks their compilation.
struct Block {
    const char *uuid = "vd1";
    unsigned count = 1;
    uint32_t txn = 0;
    uint64_t seqno = 5;
    uint64_t sectors = 2048;
    std::vector<uint32_t> members = {1};
    // The first octet sits in the top byte: 0x0A000001 is 10.0.0.1.
    std::vector<uint32_t> frontends = {0x0A000001};
    const char *parent = nullptr; // a snapshot of this VDisk
};

// The caller owns the result and releases it with VDiskFree. EXPECT is used instead of ASSERT
// because ASSERT can only be used in functions that return void.
VDisk *make(const Block &b)
{
    VDisk *v;
    EXPECT_EQ(VDiskAlloc(&v), 0);
    VDiskEntry &e = v->vde;
    e.transaction_id = b.txn;
    memcpy(e.uuid, b.uuid, strlen(b.uuid));
    memcpy(e.name.name, "disk one", 8);
    // The cast keeps the low 16 bits, so counts used by the tests must stay at or below 65535.
    e.name.mshipgencnt = (uint16_t)b.count;
    e.sector_size = 512;
    e.numkeys = 77;
    e.sectors = b.sectors;
    e.seqno = b.seqno;
    e.status = 3;
    e.port = 9000;
    e.replicas = 2;
    e.st_mem = 1;
    e.st_mems = 4;
    e.st_size = 64;
    if (b.parent) {
        e.snapshot = 1;
        VDiskSnap &s = e.description.snap;
        // Mostly single-digit values, so that the zero padding in "24-03-07_09.05.00" gets tested.
        s.y = 24, s.m = 3, s.d = 7, s.H = 9, s.M = 5, s.S = 0;
        memcpy(s.parent, b.parent, strlen(b.parent));
    } else {
        memcpy(e.description.descr, "plain disk", 10);
    }
    // The entry already holds its uuid when VDiskInit runs; gone() keeps the same order.
    EXPECT_EQ(VDiskInit(v, nullptr), 0);
    for (uint32_t id : b.members) {
        Member *m;
        EXPECT_EQ(MemberAlloc(&m), 0);
        MemberEntry mbe = {id};
        MemberInit(m, &mbe);
        // List and counter must change together, because the entry's counts are taken from the
        // counters below. Inserting at the tail keeps the order given in the Block.
        TAILQ_INSERT_TAIL(&v->members, m, link);
        v->members_count++;
    }
    for (uint32_t a : b.frontends) {
        Frontend *f;
        EXPECT_EQ(FrontendAlloc(&f), 0);
        f->fee.node = a;
        // The text form is derived from the same number, octet by octet: 0x0A000002 gives 10, 0, 0
        // and 2.
        snprintf(f->ipaddr, sizeof(f->ipaddr), "%u.%u.%u.%u", a >> 24, (a >> 16) & 255,
                 (a >> 8) & 255, a & 255);
        TAILQ_INSERT_TAIL(&v->frontends, f, link);
        v->frontends_count++;
    }
    // Set last, once both lists are complete, so that the entry agrees with what is attached to
    // it.
    e.members = (uint16_t)v->members_count;
    e.frontends = (uint16_t)v->frontends_count;
    return v;
}

// Points the configured fence check at a symlink to the running test executable, so a fence call
// starts a known program whose record the tests can read from fence_log.
class VuxVDisk : public vuxtest::VuxTest {
protected:
    std::string fake, fence_log;

    void SetUp() override
    {
        VuxTest::SetUp();
        char self[PATH_MAX];
        // readlink adds no terminator, so one byte of the array is held back for the null written
        // at self[n].
        ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(n, 0);
        self[n] = '\0';
        fake = root + "/" + vuxtest::kFenceFakeName;
        fence_log = root + "/fence.log";
        ASSERT_EQ(symlink(self, fake.c_str()), 0);
        config_set_text(&cfg_fence_check, fake.c_str());
    }

    std::string vd(const std::string &id) { return db + "/VDisk/" + id; }

    // Node directory as NodeCreate leaves it, optionally a datastore member.
    void node(uint32_t id, const char *ds = nullptr)
    {
        Hdr h = hdr_of(id);
        ASSERT_EQ(NodeCreate(&h, "192.0.2.1"), 0);
        // Without ds the node belongs to no datastore, and VDisks it announces get no datastore
        // link. A failed ASSERT in this helper only leaves the helper; the calling test goes on.
        if (ds) {
            DatastoreEntry d = {};
            memcpy(d.uuid, ds, strlen(ds));
            Hdr dh = hdr_of(id, MSG_DS_PING);
            ASSERT_EQ(DatastoreCreate(&dh, &d), 0);
            ASSERT_EQ(NodeUpdate_RefDatastore(&dh, &d), 0);
        }
    }

    // Plays one announcement from the sender. VDiskCreate handles both new and known VDisks, so
    // calling this again with the same uuid is an update. The VDisk is freed whatever the result.
    int apply(uint32_t sender, const Block &b)
    {
        Hdr h = hdr_of(sender);
        VDisk *v = make(b);
        int rc = VDiskCreate(&h, v);
        VDiskFree(v);
        return rc;
    }

    // Only the uuid is supplied; the rest is read from the directory with no member's view (null
    // node) before VDiskGone runs. If the load fails, its code is returned and nothing is removed.
    int gone(uint32_t sender, const char *uuid)
    {
        VDisk *v;
        EXPECT_EQ(VDiskAlloc(&v), 0);
        memcpy(v->vde.uuid, uuid, strlen(uuid));
        EXPECT_EQ(VDiskInit(v, nullptr), 0);
        int rc = VDiskLoad(nullptr, v);
        if (rc == 0) {
            Hdr h = hdr_of(sender);
            rc = VDiskGone(&h, v);
        }
        VDiskFree(v);
        return rc;
    }

    int fence_calls() const
    {
        std::string log = read_file(fence_log);
        int n = 0;
        // Each run of the program is counted by its "---" line; moving on by 4, the length of the
        // marker, keeps the same one from being found twice.
        for (size_t at = 0; (at = log.find("---\n", at)) != std::string::npos; at += 4)
            n++;
        return n;
    }
};

TEST_F(VuxVDisk, CreateWritesVDiskMemberAndLinks)
{
    node(1, "ds1");
    node(2);
    ASSERT_EQ(apply(1, {.members = {1, 2}, .frontends = {0x0A000001, 0x0A000002}}), 0);
    // Names without a directory hold facts about the VDisk as a whole, while those under
    // memberinfo/1 hold what node 1 reported. The newline is part of the format: the loader
    // rejects a sectors file without it.
    const struct {
        std::string file, value;
    } files[] = {
        {"uuid", "vd1\n"},          {"name", "disk one\n"},
        {"sector_size", "512\n"},   {"sectors", "2048\n"},
        {"replicas", "2\n"},        {"st_mems", "4\n"},
        {"st_size", "64\n"},        {"snapshot", "0\n"},
        {"description", "plain disk\n"}, {"highest_gen_count", "1\n"},
        {"membership", "1\n2\n"},
        {"memberinfo/1/membership_gen_count", "1\n"},
        {"memberinfo/1/numkeys", "77\n"}, {"memberinfo/1/seqno", "5\n"},
        {"memberinfo/1/status", "3\n"},   {"memberinfo/1/port", "9000\n"},
        {"memberinfo/1/st_mem", "1\n"},   {"memberinfo/1/snap_limit", "10\n"},
        {"memberinfo/1/frontend", "10.0.0.1\n10.0.0.2\n"},
    };
    for (auto &f : files)
        EXPECT_EQ(read_file(vd("vd1") + "/" + f.file), f.value) << f.file;
    EXPECT_TRUE(exists(vd("vd1") + "/snapshots"));
    EXPECT_FALSE(exists(vd("vd1") + "/memberinfo/2")); // only the sender's view is known
    // Targets are relative to the directory that holds the link. From VDisk/vd1/memberinfo/1 it
    // takes four steps up to reach the database root, from Node/1/vdisks three, and from VDisk/vd1
    // two.
    EXPECT_EQ(link_target(vd("vd1") + "/memberinfo/1/nodestatus"), "../../../../Node/1/status");
    EXPECT_EQ(link_target(db + "/Node/1/vdisks/vd1"), "../../../VDisk/vd1");
    EXPECT_EQ(link_target(vd("vd1") + "/datastore"), "../../Datastore/ds1");
    EXPECT_EQ(link_target(db + "/Datastore/ds1/vdisks/vd1"), "../../../VDisk/vd1");
    EXPECT_EQ(fence_calls(), 0); // never at creation
    // No lock is left behind by the node and datastore steps.
    EXPECT_FALSE(exists(locks + "/NODE-1"));
    EXPECT_FALSE(exists(locks + "/DS-ds1"));
}

TEST_F(VuxVDisk, SenderNotAMemberGetsNoMemberDirectory)
{
    // The node directory exists, so the missing link below can only come from node 3 not being in
    // the member list.
    node(3);
    ASSERT_EQ(apply(3, {.members = {1}}), 0);
    EXPECT_TRUE(exists(vd("vd1") + "/uuid"));
    EXPECT_FALSE(exists(vd("vd1") + "/memberinfo/3"));
    EXPECT_FALSE(exists(db + "/Node/3/vdisks/vd1"));
}

TEST_F(VuxVDisk, MemberWithoutFrontendsOrDatastoreIsStillLinked)
{
    node(1);
    ASSERT_EQ(apply(1, {.frontends = {}}), 0);
    EXPECT_EQ(read_file(vd("vd1") + "/memberinfo/1/frontend"), "");
    EXPECT_EQ(link_target(db + "/Node/1/vdisks/vd1"), "../../../VDisk/vd1");
    EXPECT_FALSE(exists(vd("vd1") + "/datastore"));
}

TEST_F(VuxVDisk, UpdatesFollowTheGenerationCount)
{
    node(1);
    // Count 5 is the baseline. The steps below all work on this one directory and build on each
    // other, so their order matters.
    ASSERT_EQ(apply(1, {.count = 5}), 0);
    struct {
        const char *what;
        Block b;
        std::string seqno, sectors, highest;
        // A running total over the whole log, not a number per step.
        int fences;
    } steps[] = {
        {"lower count: only seqno", {.count = 4, .seqno = 6, .sectors = 1}, "6\n", "2048\n",
         "5\n", 0},
        {"equal count: member and sectors", {.count = 5, .seqno = 7, .sectors = 4096}, "7\n",
         "4096\n", "5\n", 0},
        {"in transaction: only seqno", {.count = 9, .txn = 3, .seqno = 8, .sectors = 1}, "8\n",
         "4096\n", "5\n", 0},
        {"higher count: fence check", {.count = 6, .seqno = 9, .sectors = 8192}, "9\n",
         "8192\n", "6\n", 1},
    };
    for (auto &s : steps) {
        ASSERT_EQ(apply(1, s.b), 0) << s.what;
        EXPECT_EQ(read_file(vd("vd1") + "/memberinfo/1/seqno"), s.seqno) << s.what;
        EXPECT_EQ(read_file(vd("vd1") + "/sectors"), s.sectors) << s.what;
        EXPECT_EQ(read_file(vd("vd1") + "/highest_gen_count"), s.highest) << s.what;
        EXPECT_EQ(fence_calls(), s.fences) << s.what;
    }
    std::string log = read_file(fence_log);
    EXPECT_NE(log.find("arg=uuid=vd1\narg=member=1\n"), std::string::npos) << log;
    EXPECT_TRUE(logged("info: fence_check(): Call " + fake + " uuid=vd1 member=1"));
    EXPECT_TRUE(logged("info: fence_check(): Return " + fake + " uuid=vd1 member=1"));
}

TEST_F(VuxVDisk, TransactionOfUnknownVDiskCreatesNothing)
{
    node(1);
    // The call still reports success; a VDisk first seen in mid-transaction is simply left out.
    ASSERT_EQ(apply(1, {.txn = 42}), 0);
    EXPECT_FALSE(exists(vd("vd1")));
}

TEST_F(VuxVDisk, OldSenderCountComesFromTheTwoDigits)
{
    node(1);
    Hdr h = hdr_of(1);
    h.minor = 7;
    VDisk *v = make({.count = 999});
    // Two ASCII digits without a terminator. The numeric field holds 999 so that reading the wrong
    // one would show up in the result.
    memcpy(v->vde.name.old_mshipgencnt, "42", 2);
    ASSERT_EQ(VDiskCreate(&h, v), 0);
    VDiskFree(v);
    EXPECT_EQ(read_file(vd("vd1") + "/highest_gen_count"), "42\n");
}

TEST_F(VuxVDisk, MembersLeftOutLoseTheirDirectoryAndLink)
{
    for (uint32_t id : {1, 2, 3})
        node(id);
    // A member's directory appears only through its own announcement, so each of the three nodes
    // has to send one.
    for (uint32_t id : {1, 2, 3})
        ASSERT_EQ(apply(id, {.members = {1, 2, 3}}), 0);
    ASSERT_TRUE(exists(vd("vd1") + "/memberinfo/3"));
    // The count is still 1, which shows that an equal count is enough to replace the member list.
    ASSERT_EQ(apply(1, {.members = {1, 2}}), 0);
    EXPECT_FALSE(exists(vd("vd1") + "/memberinfo/3"));
    EXPECT_FALSE(exists(db + "/Node/3/vdisks/vd1"));
    EXPECT_TRUE(exists(vd("vd1") + "/memberinfo/2"));
    EXPECT_EQ(read_file(vd("vd1") + "/membership"), "1\n2\n");
}

TEST_F(VuxVDisk, SnapshotFilesAndParentLink)
{
    node(1, "ds1");
    // The parent must exist first, because the snapshot's link is placed in its snapshots
    // directory.
    ASSERT_EQ(apply(1, {.uuid = "base"}), 0);
    Block snap{.uuid = "snap1", .parent = "base"};
    Hdr h = hdr_of(1);
    // Built by hand instead of through apply(), since ParentUpdate_RefSnapshot needs the same
    // VDisk after VDiskCreate has run.
    VDisk *v = make(snap);
    ASSERT_EQ(VDiskCreate(&h, v), 0);
    ASSERT_EQ(ParentUpdate_RefSnapshot(v), 0);
    VDiskFree(v);
    EXPECT_EQ(read_file(vd("snap1") + "/parent"), "base\n");
    EXPECT_EQ(read_file(vd("snap1") + "/snaptime"), "24-03-07_09.05.00\n");
    // These three belong to plain VDisks only; a snapshot has parent and snaptime instead.
    EXPECT_FALSE(exists(vd("snap1") + "/snapshots"));
    EXPECT_FALSE(exists(vd("snap1") + "/description"));
    EXPECT_FALSE(exists(vd("snap1") + "/memberinfo/1/snap_limit"));
    EXPECT_EQ(link_target(vd("base") + "/snapshots/snap1"), "../../../VDisk/snap1");

    // The last member's departure removes the parent's link, the datastore's and the tree.
    ASSERT_EQ(gone(1, "snap1"), 0);
    EXPECT_FALSE(exists(vd("snap1")));
    EXPECT_FALSE(exists(vd("base") + "/snapshots/snap1"));
    EXPECT_FALSE(exists(db + "/Datastore/ds1/vdisks/snap1"));
    EXPECT_FALSE(exists(db + "/Node/1/vdisks/snap1"));
    EXPECT_TRUE(exists(db + "/Datastore/ds1/vdisks/base"));
}

TEST_F(VuxVDisk, GoneKeepsTheVDiskWhileAMemberRemains)
{
    node(1);
    node(2);
    ASSERT_EQ(apply(1, {.members = {1, 2}}), 0);
    ASSERT_EQ(apply(2, {.members = {1, 2}}), 0);
    ASSERT_EQ(gone(1, "vd1"), 0);
    EXPECT_FALSE(exists(vd("vd1") + "/memberinfo/1"));
    EXPECT_TRUE(exists(vd("vd1") + "/memberinfo/2"));
    EXPECT_FALSE(exists(db + "/Node/1/vdisks/vd1"));
    // After the first departure memberinfo/2 was still there and kept the tree; this one leaves no
    // member behind.
    ASSERT_EQ(gone(2, "vd1"), 0);
    EXPECT_FALSE(exists(vd("vd1")));
}

TEST_F(VuxVDisk, LoadGivesBackTheMemberView)
{
    node(1);
    // Node 9 has no directory and never announces anything, yet it must still be counted among the
    // loaded members.
    ASSERT_EQ(apply(1, {.count = 123, .members = {1, 9}, .frontends = {0x0A010203}}), 0);
    Node *np;
    ASSERT_EQ(NodeAlloc(&np), 0);
    np->nodeid = 1;
    strcpy(np->nodeuuid, "1");
    np->hdr.major = 1;
    np->hdr.minor = 8;
    VDisk *v;
    ASSERT_EQ(VDiskAlloc(&v), 0);
    // VDiskLoad finds the directory by vdiskuuid; the entry's own uuid is filled from it, as
    // checked below.
    strcpy(v->vdiskuuid, "vd1");
    ASSERT_EQ(VDiskLoad(np, v), 0);
    EXPECT_EQ(std::string(v->vde.uuid, 3), "vd1");
    EXPECT_EQ(v->vde.sectors, 2048u);
    EXPECT_EQ(v->vde.seqno, 5u);
    EXPECT_EQ(v->vde.port, 9000);
    EXPECT_EQ(v->vde.name.mshipgencnt, 123);
    // The old field has room for the last two digits only, so 123 becomes "23".
    EXPECT_EQ(std::string(v->vde.name.old_mshipgencnt, 2), "23");
    EXPECT_EQ(v->members_count, 2);
    EXPECT_EQ(v->vde.members, 2);
    ASSERT_EQ(v->frontends_count, 1);
    EXPECT_EQ(TAILQ_FIRST(&v->frontends)->fee.node, 0x0A010203u);
    EXPECT_STREQ(TAILQ_FIRST(&v->frontends)->ipaddr, "10.1.2.3");
    // The VDisk was never put into the node's tree, so each of the two has to be freed separately.
    VDiskFree(v);
    NodeFree(np);
}

TEST_F(VuxVDisk, LoadRejectsMalformedFiles)
{
    node(1);
    // Besides the bad address, the cases cover a missing final newline and a member number of 0. A
    // null error means that only the failure is checked, not a message.
    const struct {
        const char *file, *content, *error;
    } cases[] = {
        // The C library refuses the leading zero itself; either way the load fails.
        {"memberinfo/1/frontend", "010.1.2.3\n", "error: VDiskLoad(): inet_pton(010.1.2.3): 0"},
        {"memberinfo/1/frontend", "10.1.2.3", nullptr},
        {"membership", "1\n0\n", nullptr},
        {"sectors", "12", nullptr},
    };
    Node *np;
    ASSERT_EQ(NodeAlloc(&np), 0);
    np->nodeid = 1;
    strcpy(np->nodeuuid, "1");
    for (auto &c : cases) {
        // The tree is rebuilt for each case, so just one file is malformed at a time. From the
        // second case on, the node's link to vd1 already exists and VDiskCreate has to cope with
        // it.
        ASSERT_EQ(apply(1, {}), 0);
        write_file(vd("vd1") + "/" + c.file, c.content);
        // Keeps a message from an earlier case from satisfying the check below.
        vuxtest::captured().clear();
        VDisk *v;
        ASSERT_EQ(VDiskAlloc(&v), 0);
        strcpy(v->vdiskuuid, "vd1");
        EXPECT_LT(VDiskLoad(np, v), 0) << c.file << " " << c.content;
        // A failed load must not leave a half-read frontend list behind; list and counter are both
        // checked.
        EXPECT_EQ(v->frontends_count, 0);
        EXPECT_TRUE(TAILQ_EMPTY(&v->frontends));
        if (c.error) {
            EXPECT_TRUE(logged(c.error)) << c.error;
        }
        VDiskFree(v);
        ASSERT_EQ(rm_fr(vd("vd1").c_str()), 0);
    }
    NodeFree(np);
}

TEST_F(VuxVDisk, FenceProgramGetsNoDescriptorsNoEnvironmentDefaultSignals)
{
    // What the daemon holds while it calls: ignored SIGPIPE, a blocked signal, open files.
    signal(SIGPIPE, SIG_IGN);
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGHUP);
    // Blocked and ignored signals survive exec, unlike handlers, so the program sees defaults only
    // if they are reset before it starts. The previous mask is kept for restoring, as later tests
    // may share this process.
    sigprocmask(SIG_BLOCK, &block, &old);
    int leaked = open(db.c_str(), O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 0);
    // An environment that is passed on would appear as "env=" lines in the log.
    setenv("VUX_SECRET", "x", 1);

    ASSERT_EQ(fence_check("vd9", "12"), 0);
    close(leaked);
    unsetenv("VUX_SECRET");
    sigprocmask(SIG_SETMASK, &old, nullptr);
    signal(SIGPIPE, SIG_DFL);

    std::string log = read_file(fence_log);
    EXPECT_NE(log.find("arg=uuid=vd9\narg=member=12\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("env="), std::string::npos) << log;
    EXPECT_NE(log.find("fd=0 /dev/null\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fd=1 /dev/null\n"), std::string::npos) << log;
    EXPECT_NE(log.find("fd=2 /dev/null\n"), std::string::npos) << log;
    size_t fds = 0;
    // Counts all descriptors reported. Together with the three lines matched above, a total of 3
    // proves that the leaked one did not get through.
    for (size_t at = 0; (at = log.find("fd=", at)) != std::string::npos; at += 3)
        fds++;
    EXPECT_EQ(fds, 3u) << log;
    EXPECT_NE(log.find("sigpipe=default\n"), std::string::npos) << log;
    EXPECT_NE(log.find("blocked=0\n"), std::string::npos) << log;
    // Reaped: no child of ours is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(VuxVDisk, FenceProgramThatCannotRunIsReapedAndIgnored)
{
    config_set_text(&cfg_fence_check, (root + "/missing-program").c_str());
    // A program that cannot be started gives the same 0 as one that ran, so a broken setting does
    // not fail the caller.
    EXPECT_EQ(fence_check("vd1", "1"), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

} // namespace
