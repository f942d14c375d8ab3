// Node and Datastore directories of the object tree, the in-memory records, the VDisk set
// and the per-object lock files.
#include <gtest/gtest.h>

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "object.h"
#include "records.h"
#include "vux_testlib.h"

using vuxtest::exists;
using vuxtest::link_target;
using vuxtest::logged;
using vuxtest::read_file;
using vuxtest::write_file;

namespace {

// Builds a header in which each field has its own value, so a mix-up between two attributes shows.
// Text fields are copied without a terminator and rely on the zeroed struct for padding; vendor
// uses all 32 bytes and has neither, so readers must stop at the field's width.
Hdr sample_hdr(uint8_t type, uint32_t uid)
{
    Hdr h = {};
    h.major = 1;
    h.minor = 8;
    h.type = type;
    h.nodestatus = 2;
    h.uid = uid;
    memcpy(h.vendor, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", 32); // fills the field
    memcpy(h.model, "model-x", 7);
    h.revision.freespace = 1000;
    h.revision.utilization = 42;
    memcpy(h.revision.rev, "rev 7", 5);
    memcpy(h.serial, "SER-0001", 8);
    memcpy(h.hbtl, "1:0:2:3", 7);
    h.size = 123456;
    h.performance = 9;
    h.hostid = 0xBEEF;
    return h;
}

// Copies at most 14 bytes of the identifier. One of exactly 14 characters fills the field without
// a terminator, and an empty one leaves it all zero.
DatastoreEntry sample_dse(const char *uuid)
{
    DatastoreEntry d = {};
    memcpy(d.uuid, uuid, strnlen(uuid, 14));
    memcpy(d.name, "store", 5);
    memcpy(d.description, "main store", 10);
    d.sector_size = 4096;
    d.replicas = 2;
    d.stripes = 3;
    d.overcommit = 1;
    return d;
}

// Walks the set from its smallest entry upwards. The identifiers are copied into strings, so the
// result stays valid after the set is flushed.
std::vector<std::string> names(VDiskTree *t)
{
    std::vector<std::string> out;
    for (VDisk *v = VDiskTree_RB_MINMAX(t, -1); v; v = VDiskTree_RB_NEXT(t, v))
        out.push_back(v->vdiskuuid);
    return out;
}

class VuxObject : public vuxtest::VuxTest {
protected:
    std::string node(uint32_t id) { return db + "/Node/" + std::to_string(id); }
    std::string ds(const char *id) { return db + "/Datastore/" + id; }

    // A local node directory as the host's management software leaves it.
    void write_aux(uint32_t id)
    {
        // The node directory must exist already, because NodeUpdate_AuxPing refuses unknown nodes.
        // NodeLoad needs the files written here, so tests that load a node call this after
        // NodeCreate.
        AuxPingData a = {28, 11, 12, 13, 14, 15, 16};
        Hdr h = sample_hdr(MSG_AUX_PING, id);
        ASSERT_EQ(NodeUpdate_AuxPing(&h, &a), 0);
    }
};

TEST_F(VuxObject, NodeCreateWritesEveryAttribute)
{
    Hdr h = sample_hdr(MSG_PING, 7);
    ASSERT_EQ(NodeCreate(&h, "192.0.2.5"), 0);
    // Each attribute is one line in its own file. Numbers are written in decimal, so hostid 0xBEEF
    // becomes 48879. With nodestatus 2 the size field is a real size and the backup channel is
    // written as 0.0.0.0.
    const struct {
        const char *file;
        std::string value;
    } files[] = {
        {"version", "v1.8\n"},
        {"uuid", "7\n"},
        {"status", "1\n"},
        {"nodestatus", "2\n"},
        {"vendor", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345\n"},
        {"model", "model-x\n"},
        {"freespace", "1000\n"},
        {"utilization", "42\n"},
        {"revision", "rev 7\n"},
        {"serial", "SER-0001\n"},
        {"hbtl", "1:0:2:3\n"},
        {"performance", "9\n"},
        {"hostid", "48879\n"},
        {"size", "123456\n"},
        {"backupchannel", "0.0.0.0\n"},
        {"ipaddr", "192.0.2.5\n"},
    };
    for (auto &f : files)
        EXPECT_EQ(read_file(node(7) + "/" + f.file), f.value) << f.file;
    std::string lastping = read_file(node(7) + "/lastping");
    // The stored time is taken inside NodeCreate and compared with a later reading of the clock,
    // hence a tolerance of five seconds.
    EXPECT_NEAR(std::stol(lastping), (long)time(nullptr), 5);
    struct stat st;
    ASSERT_EQ(lstat((node(7) + "/vdisks").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(logged("info: NodeCreate(): Create Node 7"));
    EXPECT_TRUE(
        logged("debug: NodeCreate(): " + node(7) + "/vendor=ABCDEFGHIJKLMNOPQRSTUVWXYZ012345"));
    // A second header rewrites the same directory.
    h.revision.freespace = 5;
    // NodeCreate also serves as the update: an existing directory is no error, and changed values
    // replace the old ones.
    ASSERT_EQ(NodeCreate(&h, "192.0.2.6"), 0);
    EXPECT_EQ(read_file(node(7) + "/freespace"), "5\n");
    EXPECT_EQ(read_file(node(7) + "/ipaddr"), "192.0.2.6\n");
}

TEST_F(VuxObject, BackupChannelCarriedInSize)
{
    Hdr h = sample_hdr(MSG_DS_PING, 8);
    h.nodestatus = 1;
    // With nodestatus 1 the size field carries an IPv4 address, most significant byte first: 0x0A,
    // 0x01, 0x02, 0x03 reads as 10.1.2.3. The size attribute is then written as 0, so the address
    // never shows up as a size.
    h.size = 0x0A010203;
    ASSERT_EQ(NodeCreate(&h, "192.0.2.5"), 0);
    EXPECT_EQ(read_file(node(8) + "/backupchannel"), "10.1.2.3\n");
    EXPECT_EQ(read_file(node(8) + "/size"), "0\n");
}

TEST_F(VuxObject, NodeLoadGivesBackTheHeader)
{
    // Both meanings of the size field have to survive the round trip: a plain size for nodestatus
    // 2, an address for 1. The second pass rewrites the directory left by the first.
    for (uint8_t nodestatus : {2, 1}) {
        SCOPED_TRACE(nodestatus);
        Hdr h = sample_hdr(MSG_PING, 9);
        h.nodestatus = nodestatus;
        if (nodestatus == 1)
            h.size = 0x0A010203;
        ASSERT_EQ(NodeCreate(&h, "192.0.2.5"), 0);
        write_aux(9);

        Node *np;
        ASSERT_EQ(NodeAlloc(&np), 0);
        // NodeLoad finds the directory by this number, so it has to be set between allocation and
        // loading.
        np->nodeid = 9;
        ASSERT_EQ(NodeLoad(np), 0);
        h.type = 0; // the senders set it
        unsigned char want[HDR_SIZE], got[HDR_SIZE];
        // Comparing the encoded bytes covers the whole header in one step and keeps struct padding
        // out of the comparison.
        hdr_encode(&h, want);
        hdr_encode(&np->hdr, got);
        EXPECT_EQ(memcmp(want, got, HDR_SIZE), 0);
        EXPECT_EQ(np->aux.allocatedspace, 11u);
        EXPECT_EQ(np->aux.memavail, 16u);
        // The length is not among the stored attributes, so it comes back as 0 although 28 was
        // passed in.
        EXPECT_EQ(np->aux.length, 0u);
        NodeFree(np);
    }
}

TEST_F(VuxObject, NodeLoadFailures)
{
    Hdr h = sample_hdr(MSG_PING, 10);
    // Each row damages one file, and the expected message tells how it failed: -1 when the value
    // could not be read or did not fit, 0 when the text was read but held no number, "Malformed"
    // when it was read but has the wrong form.
    const struct {
        const char *what;
        const char *file;
        const char *content; // nullptr: remove the file
        std::string error;
    } cases[] = {
        {"memavail missing", "memavail", nullptr, "error: NodeLoad(): Failed to load " + node(10) + "/memavail: -1"},
        {"version without v", "version", "1.8\n", "error: NodeLoad(): Malformed " + node(10) + "/version: 1.8"},
        {"version too long", "version", "v1.8.123\n", "error: NodeLoad(): Failed to load " + node(10) + "/version: -1"},
        {"bad backup channel", "backupchannel", "10.1.2\n", "error: NodeLoad(): inet_pton(10.1.2): 0"},
        {"vendor of 33", "vendor", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456\n", "error: NodeLoad(): Failed to load " + node(10) + "/vendor: -1"},
        {"hostid not a number", "hostid", "x\n", "error: NodeLoad(): Failed to load " + node(10) + "/hostid: 0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        // For the backup channel row the node needs nodestatus 1, the state in which that address
        // takes the place of the size.
        h.nodestatus = std::string(c.file) == "backupchannel" ? 1 : 2;
        // Writing the complete node again repairs the file damaged by the previous row, so each
        // row has a single fault.
        ASSERT_EQ(NodeCreate(&h, "192.0.2.5"), 0);
        write_aux(10);
        std::string f = node(10) + "/" + c.file;
        if (c.content)
            write_file(f, c.content);
        else
            unlink(f.c_str());
        vuxtest::captured().clear();
        Node *np;
        ASSERT_EQ(NodeAlloc(&np), 0);
        np->nodeid = 10;
        EXPECT_EQ(NodeLoad(np), -1);
        auto errors = vuxtest::logged_at(LOG_ERR);
        ASSERT_FALSE(errors.empty());
        // The helpers may log their own error first; the line from NodeLoad, which names the full
        // path, has to come last.
        EXPECT_EQ(errors.back(), c.error);
        NodeFree(np);
    }
    Node *np;
    ASSERT_EQ(NodeAlloc(&np), 0);
    // No directory was ever created for this number.
    np->nodeid = 99;
    EXPECT_EQ(NodeLoad(np), -1);
    NodeFree(np);
}

TEST_F(VuxObject, HeartbeatAndAuxOnlyTouchKnownNodes)
{
    Hdr hb = sample_hdr(MSG_HEARTBEAT, 11);
    // A heartbeat alone can't introduce a node. The refusal is expected in normal running, so it
    // is reported only through the result, without an error line or a new directory.
    EXPECT_EQ(NodeUpdate_HEARTBEAT(&hb), -1);
    AuxPingData a = {28, 1, 2, 3, 4, 5, 6};
    Hdr ah = sample_hdr(MSG_AUX_PING, 11);
    EXPECT_EQ(NodeUpdate_AuxPing(&ah, &a), -1);
    EXPECT_TRUE(vuxtest::logged_at(LOG_ERR).empty());
    EXPECT_FALSE(exists(node(11)));

    ASSERT_EQ(NodeCreate(&ah, "192.0.2.1"), 0);
    // An old value is planted because NodeCreate has just written the current second, and a
    // rewrite within that second would look unchanged.
    write_file(node(11) + "/lastping", "1\n");
    EXPECT_EQ(NodeUpdate_HEARTBEAT(&hb), 0);
    EXPECT_NE(read_file(node(11) + "/lastping"), "1\n");
    EXPECT_EQ(NodeUpdate_AuxPing(&ah, &a), 0);
    const char *keys[] = {"allocatedspace", "curvdisks", "curvdisksforctrl",
                          "maxvdisksforctrl", "memtotal", "memavail"};
    // The keys are in the order of the struct's fields after the length, so key i must hold i + 1;
    // a swapped pair would fail.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(read_file(node(11) + "/" + keys[i]), std::to_string(i + 1) + "\n");
}

TEST_F(VuxObject, DatastoreMembership)
{
    Hdr h = sample_hdr(MSG_DS_PING, 12);
    ASSERT_EQ(NodeCreate(&h, "192.0.2.1"), 0);
    char dsuuid[UUID_TEXT];
    // The filler makes sure that the strings checked later were written, terminator included, by
    // the call under test.
    memset(dsuuid, 'x', sizeof(dsuuid));
    EXPECT_EQ(NodeLoad_DSMember("12", dsuuid, sizeof(dsuuid)), -1); // no file, no error
    EXPECT_TRUE(vuxtest::logged_at(LOG_ERR).empty());

    DatastoreEntry d = sample_dse("DS0123456789AB");
    ASSERT_EQ(NodeUpdate_RefDatastore(&h, &d), 0);
    EXPECT_EQ(read_file(node(12) + "/datastoremember"), "DS0123456789AB\n");
    ASSERT_EQ(NodeLoad_DSMember("12", dsuuid, sizeof(dsuuid)), 0);
    EXPECT_STREQ(dsuuid, "DS0123456789AB");

    // An attribute holding only a newline is a successful read of an empty identifier, whereas a
    // missing file gives -1.
    write_file(node(12) + "/datastoremember", "\n");
    ASSERT_EQ(NodeLoad_DSMember("12", dsuuid, sizeof(dsuuid)), 0);
    EXPECT_STREQ(dsuuid, "");

    ASSERT_EQ(NodeUpdate_UnrefDatastore(&h), 0);
    EXPECT_FALSE(exists(node(12) + "/datastoremember"));
    // Dropping the reference twice succeeds, so a caller may repeat it without checking.
    EXPECT_EQ(NodeUpdate_UnrefDatastore(&h), 0); // already gone
}

TEST_F(VuxObject, DatastoreReferenceCounting)
{
    // The member links are the reference count: one link per node under members, and the datastore
    // lasts until the last one goes. No node directories are created here, so the links may
    // dangle.
    Hdr h1 = sample_hdr(MSG_DS_PING, 1), h2 = sample_hdr(MSG_DS_PING, 2);
    DatastoreEntry d = sample_dse("DS01");
    ASSERT_EQ(DatastoreCreate(&h1, &d), 0);
    const struct {
        const char *file;
        const char *value;
    } files[] = {{"uuid", "DS01\n"},       {"name", "store\n"},   {"description", "main store\n"},
                 {"sector_size", "4096\n"}, {"replicas", "2\n"},   {"stripes", "3\n"},
                 {"overcommit", "1\n"}};
    for (auto &f : files)
        EXPECT_EQ(read_file(ds("DS01") + "/" + f.file), f.value) << f.file;
    // The target is relative to the members directory: up three levels from Datastore/DS01/members
    // is the database root, and Node/1 lies below it. The tree can therefore be moved as a whole.
    EXPECT_EQ(link_target(ds("DS01") + "/members/1"), "../../../Node/1");
    EXPECT_TRUE(exists(ds("DS01") + "/vdisks"));

    // Again from a member: attributes rewritten, the link left alone.
    d.replicas = 5;
    // The link is swapped for one with a recognisable target, so a second create that rebuilt it
    // would be noticed.
    ASSERT_EQ(unlink((ds("DS01") + "/members/1").c_str()), 0);
    ASSERT_EQ(symlink("kept", (ds("DS01") + "/members/1").c_str()), 0);
    vuxtest::captured().clear();
    ASSERT_EQ(DatastoreCreate(&h1, &d), 0);
    EXPECT_EQ(read_file(ds("DS01") + "/replicas"), "5\n");
    EXPECT_EQ(link_target(ds("DS01") + "/members/1"), "kept");
    // The "ref" line belongs to a newly added member; a repeat from a known one refreshes the
    // attributes without it.
    EXPECT_FALSE(logged("info: DatastoreCreate(): Update Datastore DS01 ref Node 1"));
    ASSERT_EQ(DatastoreCreate(&h2, &d), 0);
    EXPECT_TRUE(logged("info: DatastoreCreate(): Update Datastore DS01 ref Node 2"));
    // A leftover VDisk link makes sure the datastore directory isn't empty when its last member
    // leaves.
    ASSERT_EQ(symlink("../../../VDisk/VD01", (ds("DS01") + "/vdisks/VD01").c_str()), 0);

    DatastoreEntry loaded;
    ASSERT_EQ(DatastoreLoad("DS01", &loaded), 0);
    unsigned char want[DSE_SIZE], got[DSE_SIZE];
    dse_encode(&d, want);
    dse_encode(&loaded, got);
    // The comparison is with the updated entry, replicas 5 included, so stale values would show.
    EXPECT_EQ(memcmp(want, got, DSE_SIZE), 0);

    // Not the last member: only its link goes.
    ASSERT_EQ(DatastoreUpdate_UnrefNode("DS01", "1"), 0);
    EXPECT_FALSE(exists(ds("DS01") + "/members/1"));
    EXPECT_TRUE(exists(ds("DS01") + "/members/2"));
    // Unknown member of a datastore with others left: nothing changes.
    ASSERT_EQ(DatastoreUpdate_UnrefNode("DS01", "9"), 0);
    EXPECT_TRUE(exists(ds("DS01") + "/members/2"));
    // The last member takes the datastore with it, links included.
    ASSERT_EQ(DatastoreUpdate_UnrefNode("DS01", "2"), 0);
    EXPECT_FALSE(exists(ds("DS01")));
    EXPECT_TRUE(logged("info: DatastoreUpdate_UnrefNode(): Delete Datastore DS01"));
    // Only the one datastore is deleted; the directory that holds all of them stays.
    EXPECT_TRUE(exists(db + "/Datastore"));
    EXPECT_EQ(DatastoreLoad("DS01", &loaded), -1);
}

TEST_F(VuxObject, NodeVDiskLinks)
{
    Hdr h = sample_hdr(MSG_PING, 13);
    ASSERT_EQ(NodeCreate(&h, "192.0.2.1"), 0);
    std::string v = node(13) + "/vdisks/";
    // The links are created out of order, so the sorted result below has to come from the set and
    // not from the directory listing. The last one has 14 characters, the longest identifier
    // accepted.
    for (const char *id : {"VD03", "VD01", "SN02", "ABCDEFGHIJKLMN"})
        ASSERT_EQ(symlink((std::string("../../../VDisk/") + id).c_str(), (v + id).c_str()), 0);
    ASSERT_EQ(symlink("x", (v + "ABCDEFGHIJKLMNO").c_str()), 0); // 15 characters
    // Entries other than links are passed over and must not turn up as VDisks.
    write_file(v + "regular", "1\n");
    ASSERT_EQ(mkdir((v + "subdir").c_str(), 0755), 0);

    VDiskTree t;
    // The link with the overlong name is logged and skipped; it doesn't make the scan fail or hide
    // the entries around it.
    ASSERT_EQ(NodeLoad_VDisks(13, &t), 0);
    EXPECT_EQ(names(&t), (std::vector<std::string>{"ABCDEFGHIJKLMN", "SN02", "VD01", "VD03"}));
    EXPECT_TRUE(logged("error: NodeLoad_VDisks(): Malformed symlink " + v + "ABCDEFGHIJKLMNO"));
    EXPECT_TRUE(logged("info: NodeLoad_VDisks(): Load Node 13 attach VDisk VD01"));
    VDisk *first = VDiskTree_RB_MINMAX(&t, -1);
    // This identifier fills its field in the entry without a terminator, so it is compared by
    // length.
    EXPECT_EQ(std::string(first->vde.uuid, 14), "ABCDEFGHIJKLMN");
    VDiskTreeFlush(&t);
    EXPECT_EQ(NodeLoad_VDisks(14, &t), -1);
}

TEST_F(VuxObject, VDiskScanThatFailsPartWayYieldsNothing)
{
    Hdr h = sample_hdr(MSG_PING, 15);
    ASSERT_EQ(NodeCreate(&h, "192.0.2.1"), 0);
    std::string v = node(15) + "/vdisks";
    ASSERT_EQ(symlink("../../../VDisk/VD01", (v + "/VD01").c_str()), 0);
    // Readable but not searchable: the names list, each entry fails to be examined.
    for (std::string d : {root, db, db + "/Node", node(15)})
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    // Read permission allows the names to be listed, but looking at an entry needs search
    // permission on the directory. The parents were opened up before so that the failure happens
    // at this level and nowhere earlier.
    ASSERT_EQ(chmod(v.c_str(), 0444), 0);
    // Permission bits don't stop root, so the scan runs in a child under an unprivileged id. Exit
    // code 0 needs both -1 and an empty set, so a caller can't mistake a partial scan for the full
    // list.
    EXPECT_EXIT(
        {
            syslog_writer = [](int, const char *line) { fprintf(stderr, "%s\n", line); };
            if (setgid(65534) < 0 || setuid(65534) < 0)
                _exit(3);
            VDiskTree t;
            int rc = NodeLoad_VDisks(15, &t);
            _exit(rc == -1 && VDiskTree_RB_EMPTY(&t) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "lstat\\(.*/vdisks/.*\\): Permission denied");
}

TEST_F(VuxObject, LinksPlantedInTheTreeAreNotFollowed)
{
    std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Hdr h = sample_hdr(MSG_PING, 16);
    // The parent is made by hand because the link has to be in place before NodeCreate runs for
    // the first time.
    ASSERT_EQ(mkdir((db + "/Node").c_str(), 0755), 0);
    // The node directory itself is a link elsewhere.
    ASSERT_EQ(symlink(outside.c_str(), node(16).c_str()), 0);
    EXPECT_EQ(NodeCreate(&h, "192.0.2.1"), -1);
    // Its vdisks directory is a link elsewhere.
    h.uid = 17;
    ASSERT_EQ(mkdir(node(17).c_str(), 0755), 0);
    ASSERT_EQ(symlink(outside.c_str(), (node(17) + "/vdisks").c_str()), 0);
    EXPECT_EQ(NodeCreate(&h, "192.0.2.1"), -1);
    // The existing name is not enough: even a link to a real directory is reported as not being
    // one.
    EXPECT_TRUE(logged("error: NodeCreate(): mkdir(" + node(17) + "/vdisks): Not a directory"));
    // An attribute is a link to a file elsewhere.
    h.uid = 18;
    ASSERT_EQ(mkdir(node(18).c_str(), 0755), 0);
    write_file(outside + "/victim", "keep\n");
    ASSERT_EQ(symlink((outside + "/victim").c_str(), (node(18) + "/vendor").c_str()), 0);
    EXPECT_EQ(NodeCreate(&h, "192.0.2.1"), -1);
    // The vendor attribute is refused at the open, before truncation could empty the file behind
    // the link.
    EXPECT_EQ(read_file(outside + "/victim"), "keep\n");
    DIR *d = opendir(outside.c_str());
    int entries = 0;
    while (readdir(d))
        entries++;
    closedir(d);
    EXPECT_EQ(entries, 3); // ".", ".." and the victim: nothing was created there
}

TEST_F(VuxObject, IdentifiersAreCheckedWhereTheyBecomePaths)
{
    Hdr h = sample_hdr(MSG_DS_PING, 19);
    ASSERT_EQ(NodeCreate(&h, "192.0.2.1"), 0);
    ASSERT_EQ(mkdir((db + "/victim").c_str(), 0755), 0);
    // A file at this place would be hit if "../victim" were joined to the Datastore directory,
    // since that path leads back to the database root and down into victim.
    write_file(db + "/victim/members", "x\n");
    // Covers both dot names, the empty text, separators, and 15 characters, one more than the
    // field holds.
    const char *bad[] = {"..", ".", "", "a/b", "../victim", "ABCDEFGHIJKLMNO"};
    for (const char *id : bad) {
        SCOPED_TRACE(id);
        vuxtest::captured().clear();
        if (strlen(id) <= UUID_LEN) { // a longer text does not fit the entry's field
            DatastoreEntry d = sample_dse(id);
            EXPECT_EQ(DatastoreCreate(&h, &d), -1);
            EXPECT_EQ(NodeUpdate_RefDatastore(&h, &d), -1);
            EXPECT_EQ(DatastoreLock(&d), -1);
        }
        EXPECT_EQ(DatastoreUpdate_UnrefNode(id, "19"), -1);
        // The datastore identifier is valid here, so the refusal has to come from the node
        // argument; each of the two is checked separately.
        EXPECT_EQ(DatastoreUpdate_UnrefNode("DS01", id), -1);
        DatastoreEntry loaded;
        EXPECT_EQ(DatastoreLoad(id, &loaded), -1);
        EXPECT_EQ(DatastoreLockStr(id), -1);
        EXPECT_EQ(NodeLockStr(id), -1);
        // Unlock returns nothing, so the logged error is the only sign of a refusal. It matters as
        // much as locking, because unlocking deletes the file it names.
        DatastoreUnlockStr(id);
        EXPECT_FALSE(vuxtest::logged_at(LOG_ERR).empty());
    }
    EXPECT_TRUE(exists(db + "/victim/members"));
    EXPECT_FALSE(exists(db + "/Datastore/DS01"));
    // Identifiers read back from disk pass the same check as those that arrive from outside.
    const char *read_back[] = {"..\n", "a/b\n", "../../victim\n"};
    for (const char *content : read_back) {
        SCOPED_TRACE(content);
        write_file(node(19) + "/datastoremember", content);
        char dsuuid[UUID_TEXT];
        EXPECT_EQ(NodeLoad_DSMember("19", dsuuid, sizeof(dsuuid)), -1);
        // On refusal the buffer is set to an empty string, so a caller that overlooks the -1
        // doesn't go on with the rejected text.
        EXPECT_STREQ(dsuuid, "");
    }
    // A planted parent or VDisk identifier never reaches a lock name.
    VDisk *v;
    ASSERT_EQ(VDiskAlloc(&v), 0);
    memcpy(v->vde.uuid, "..", 2);
    // With a null entry VDiskInit works on the one already stored in the VDisk, so the bytes are
    // planted there directly.
    EXPECT_EQ(VDiskInit(v, nullptr), -1);
    memcpy(v->vde.uuid, "SN01", 4);
    v->vde.snapshot = 1;
    memcpy(v->vde.description.snap.parent, "a/b", 3);
    EXPECT_EQ(VDiskInit(v, nullptr), -1);
    // Written straight into the field, past VDiskInit, to show that ParentLock checks the text
    // itself.
    strcpy(v->parentuuid, "a/b");
    EXPECT_EQ(ParentLock(v), -1);
    VDiskFree(v);
    DIR *d = opendir(locks.c_str());
    int entries = 0;
    while (readdir(d))
        entries++;
    closedir(d);
    // Just "." and "..": none of the refused calls left a lock file behind.
    EXPECT_EQ(entries, 2);
}

TEST_F(VuxObject, LockFileNames)
{
    // The identifier has no terminator in the entry, so the lock name must be cut at the field's
    // width.
    DatastoreEntry d = sample_dse("DS0123456789AB"); // fills its field
    VDisk *v, *s;
    ASSERT_EQ(VDiskAlloc(&v), 0);
    ASSERT_EQ(VDiskAlloc(&s), 0);
    VDiskEntry e = {};
    memcpy(e.uuid, "VD01", 4);
    ASSERT_EQ(VDiskInit(v, &e), 0);
    memcpy(e.uuid, "SN01", 4);
    e.snapshot = 1;
    // For a snapshot the description area holds the parent's identifier, and VDiskInit copies it
    // into parentuuid, which ParentLock uses.
    memcpy(e.description.snap.parent, "VD01", 4);
    ASSERT_EQ(VDiskInit(s, &e), 0);
    EXPECT_STREQ(s->parentuuid, "VD01");

    // Each row pairs a lock with its file name and with another call that must reach the same
    // file. A snapshot's parent lock is the parent's own VDisk lock, so the two exclude each
    // other. The id 4294967295 shows that the largest 32-bit value prints as unsigned in both
    // forms.
    const struct {
        std::function<int()> lock;
        std::function<void()> unlock;
        std::string file;
        std::function<int()> same; // the other form of the same lock
    } cases[] = {
        {[] { return NodeLock(7); }, [] { NodeUnlock(7); }, "NODE-7",
         [] { return NodeLockStr("7"); }},
        {[] { return NodeLockStr("4294967295"); }, [] { NodeUnlockStr("4294967295"); },
         "NODE-4294967295", [] { return NodeLock(4294967295u); }},
        {[&] { return DatastoreLock(&d); }, [&] { DatastoreUnlock(&d); }, "DS-DS0123456789AB",
         [] { return DatastoreLockStr("DS0123456789AB"); }},
        {[&] { return VDiskLock(v); }, [&] { VDiskUnlock(v); }, "VDISK-VD01",
         [&] { return ParentLock(s); }},
        {[&] { return VDiskLock(s); }, [&] { VDiskUnlock(s); }, "VDISK-SN01", nullptr},
    };
    // With zero timeouts a busy lock fails at once, so the repeated attempts below add no back-off
    // delay.
    cfg_node_lock_timeout_ms = 0;
    cfg_datastore_lock_timeout_ms = 0;
    cfg_vdisk_lock_timeout_ms = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_EQ(c.lock(), 0);
        EXPECT_EQ(read_file(locks + "/" + c.file), std::to_string(getpid()) + "\n");
        if (c.same) {
            EXPECT_EQ(c.same(), -1);
        }
        // The lock doesn't nest: a second attempt by the very process that holds it fails too.
        EXPECT_EQ(c.lock(), -1);
        c.unlock();
        EXPECT_FALSE(exists(locks + "/" + c.file));
    }
    VDiskFree(v);
    VDiskFree(s);
}

TEST_F(VuxObject, DefaultLockNamesAreInTmp)
{
    vux_lock_dir = "/tmp";
    cfg_node_lock_timeout_ms = 0;
    // A node id no test elsewhere uses; the file is removed again at once.
    ASSERT_EQ(NodeLock(4000000000u + (uint32_t)getpid() % 1000000), 0);
    std::string f = "/tmp/NODE-" + std::to_string(4000000000u + (uint32_t)getpid() % 1000000);
    EXPECT_TRUE(exists(f));
    NodeUnlock(4000000000u + (uint32_t)getpid() % 1000000);
    EXPECT_FALSE(exists(f));
}

TEST(VuxVDiskTree, OrderedByIdentifierBytes)
{
    VDiskTree t;
    for (const char *id : {"b", "a", "B", "ab", "a"}) {
        VDisk *v;
        ASSERT_EQ(VDiskAlloc(&v), 0);
        strcpy(v->vdiskuuid, id);
        // Insertion returns the entry already present for an equal key and leaves the new one out,
        // so the caller still owns it and has to free it.
        if (VDiskTree_RB_INSERT(&t, v) != nullptr)
            VDiskFree(v); // the second "a"
    }
    // Order follows byte values, so the capital comes before the small letters, and "ab" sorts
    // between "a" and "b".
    EXPECT_EQ(names(&t), (std::vector<std::string>{"B", "a", "ab", "b"}));
    VDisk key = {};
    strcpy(key.vdiskuuid, "aa");
    EXPECT_EQ(VDiskTree_RB_FIND(&t, &key), nullptr);
    // "aa" isn't in the set: the search returns the nearest entry at or above it, and PREV finds
    // the one below by comparing values, so its argument need not be an element.
    EXPECT_STREQ(VDiskTree_RB_NFIND(&t, &key)->vdiskuuid, "ab");
    EXPECT_STREQ(VDiskTree_RB_PREV(&t, &key)->vdiskuuid, "a");
    EXPECT_STREQ(VDiskTree_RB_MINMAX(&t, 1)->vdiskuuid, "b");
    strcpy(key.vdiskuuid, "a");
    VDisk *a = VDiskTree_RB_FIND(&t, &key);
    ASSERT_NE(a, nullptr);
    // Removal only unlinks the entry and hands it back; freeing it is left to the caller.
    EXPECT_EQ(VDiskTree_RB_REMOVE(&t, a), a);
    VDiskFree(a);
    EXPECT_EQ(names(&t), (std::vector<std::string>{"B", "ab", "b"}));
    VDiskTreeFlush(&t);
    EXPECT_TRUE(VDiskTree_RB_EMPTY(&t));
}

TEST(VuxNodeList, InsertionOrderAndMembers)
{
    NodeList *l;
    ASSERT_EQ(NodeListAlloc(&l), 0);
    // The list keeps insertion order and allows the same id twice, unlike the VDisk set.
    for (uint32_t id : {5u, 3u, 5u}) {
        Node *n;
        ASSERT_EQ(NodeAlloc(&n), 0);
        n->nodeid = id;
        VDisk *v;
        ASSERT_EQ(VDiskAlloc(&v), 0);
        strcpy(v->vdiskuuid, "VD01");
        VDiskTree_RB_INSERT(&n->vdisks, v);
        TAILQ_INSERT_TAIL(l, n, link);
    }
    std::vector<uint32_t> ids;
    Node *n;
    TAILQ_FOREACH(n, l, link)
        ids.push_back(n->nodeid);
    EXPECT_EQ(ids, (std::vector<uint32_t>{5, 3, 5}));
    // This is the only release call for the three nodes and the VDisk each of them holds.
    NodeListFree(l);

    VDisk *v;
    ASSERT_EQ(VDiskAlloc(&v), 0);
    for (uint32_t id : {12u, 4u}) {
        Member *m;
        ASSERT_EQ(MemberAlloc(&m), 0);
        MemberEntry e = {id};
        MemberInit(m, &e);
        TAILQ_INSERT_TAIL(&v->members, m, link);
    }
    ASSERT_NE(MemberLookup(&v->members, 4), nullptr);
    // MemberInit turns the numeric id into decimal text, while the lookup goes by the number.
    EXPECT_STREQ(MemberLookup(&v->members, 4)->uuid, "4");
    EXPECT_EQ(MemberLookup(&v->members, 5), nullptr);
    Frontend *f;
    ASSERT_EQ(FrontendAlloc(&f), 0);
    TAILQ_INSERT_TAIL(&v->frontends, f, link);
    VDiskFree(v); // frees members and frontends
}

} // namespace
