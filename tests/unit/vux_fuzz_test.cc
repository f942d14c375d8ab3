// What vux reads from outside, fed with mutated input: datagrams of every type through the
// receive checks and dispatch into a scratch object tree, random lines on a CTRL
// connection, and random attribute-file contents through the loaders. Every run is
// deterministic (fixed seeds) and bounded; after each input the tree must hold no lock,
// nothing outside the work directory, no link leading out of it, and every loader that
// reports success must have produced a whole, consistent result. Inputs that once broke
// one of these rules are kept as table rows.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <set>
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

using vuxtest::read_file;
using vuxtest::write_file;
namespace w = vuxwire;

namespace {

// splitmix64: the same sequence with every compiler and library.
struct Rng {
    uint64_t s;
    uint64_t next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n == 0 ? 0 : (size_t)(next() % n); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template <typename T, size_t N> const T &pick(const T (&a)[N]) { return a[below(N)]; }
    std::string bytes(size_t n)
    {
        std::string s;
        for (size_t i = 0; i < n; i++)
            s += (char)below(256);
        return s;
    }
};

// Identifier texts a peer or a local program might put where a path component goes.
const char *const kIdents[] = {"vda", "vdb", "vdc", "snap", "ds1", "ds2", "", ".", "..",
                               "/", "a/b", "../x", "abcdefghijklmn", "x\001y", "\377\376",
                               " ", "-", "12"};
const uint32_t kSenders[] = {5, 6, 7, 0, 0xFFFFFFFF};
const uint8_t kTypes[] = {w::PING, w::DS_PING, w::HEARTBEAT, w::SINGLE_VDISK_PING,
                          w::VDISK_DELETED, w::AUX_PING, 0, 3, 36, 255};

std::string ident14(const std::string &id)
{
    std::string f = id.substr(0, 14);
    f.resize(14, '\0');
    return f;
}

// A well-formed datagram of a random type from a small pool of nodes, VDisks and
// datastores, so that later datagrams update and remove what earlier ones made.
std::string seed_datagram(Rng &r)
{
    uint32_t uid = 5 + (uint32_t)r.below(3);
    switch (r.below(6)) {
    case 0:
    case 1: {
        std::string d = w::hdr(r.chance(80) ? w::PING : w::SINGLE_VDISK_PING, uid,
                               r.chance(10) ? 0 : 1, r.chance(20) ? 7 : 8);
        size_t blocks = r.below(4);
        for (size_t i = 0; i < blocks; i++) {
            w::VDisk v;
            v.uuid = r.pick(kIdents);
            if (r.chance(70))
                v.uuid = std::string("vd") + (char)('a' + r.below(3));
            v.count = (unsigned)r.below(5);
            v.txn = r.chance(15) ? 1 : 0;
            v.seqno = r.below(1000);
            for (size_t m = r.below(4); m > 0; m--)
                v.members.push_back(r.chance(60) ? uid : 5 + (uint32_t)r.below(4));
            for (size_t f = r.below(3); f > 0; f--)
                v.frontends.push_back(0x0A000000 + (uint32_t)r.below(4));
            if (r.chance(25))
                v.parent = r.chance(80) ? "vda" : r.pick(kIdents);
            d += w::vdisk(v);
        }
        return d;
    }
    case 2:
        return w::hdr(w::DS_PING, uid) + (r.chance(70) ? w::dse(r.chance(80) ? "ds1" : "ds2") : "");
    case 3:
        return w::hdr(w::HEARTBEAT, uid);
    case 4:
        return w::vdisk_deleted(uid, std::string("vd") + (char)('a' + r.below(3)));
    default:
        return w::aux_ping(uid, (uint32_t)r.below(100));
    }
}

void put_le16(std::string &d, size_t off, unsigned v)
{
    if (off + 2 <= d.size()) {
        d[off] = (char)v;
        d[off + 1] = (char)(v >> 8);
    }
}

void put_at(std::string &d, size_t off, const std::string &bytes)
{
    if (off < d.size())
        d.replace(off, std::min(bytes.size(), d.size() - off), bytes.substr(0, d.size() - off));
}

std::string mutate_datagram(Rng &r, std::string d)
{
    for (size_t steps = 1 + r.below(3); steps > 0; steps--) {
        // The offsets a field of the first or a later VDisk block may sit at.
        size_t block = HDR_SIZE + r.below(3) * (VDE_SIZE + 4 * r.below(3));
        switch (r.below(8)) {
        case 0:
            d.resize(r.below(d.size() + 1));
            break;
        case 1:
            d += r.bytes(r.below(200));
            break;
        case 2:
            for (size_t n = 1 + r.below(8); n > 0 && !d.empty(); n--)
                d[r.below(d.size())] = (char)r.below(256);
            break;
        case 3: {
            const unsigned counts[] = {0, 1, 2, 3, 100, 0x3FFF, 0xFFFF};
            put_le16(d, block + (r.chance(50) ? 121 : 123), r.pick(counts));
            break;
        }
        case 4: {
            // An identifier where a VDisk, a parent, a datastore or a deleted VDisk sits.
            const size_t at[] = {block + 4, block + 85, HDR_SIZE, HDR_SIZE + 4};
            put_at(d, r.pick(at), ident14(r.pick(kIdents)));
            break;
        }
        case 5:
            if (d.size() > 3) {
                d[2] = (char)r.pick(kTypes);
                if (r.chance(30))
                    d[3] = 1; // nodestatus: size is an address
            }
            break;
        case 6:
            if (d.size() > 1) {
                d[0] = (char)r.below(3);
                d[1] = (char)r.below(10);
            }
            break;
        default:
            put_le16(d, block + 119, r.chance(50) ? 1 : 0); // snapshot flag
            break;
        }
    }
    return d;
}

// A captured datagram of ours must pass our own receive checks as a whole.
void expect_well_formed(const std::string &d, const std::string &what)
{
    const unsigned char *p = (const unsigned char *)d.data();
    Hdr h;
    ASSERT_EQ(msg_hdr(p, d.size(), &h), 0) << what;
    switch (h.type) {
    case MSG_PING:
    case MSG_SINGLE_VDISK_PING: {
        size_t off = HDR_SIZE;
        VDiskBlock blk;
        int got;
        while ((got = msg_vdisk_block(p, d.size(), &off, &blk)) > 0)
            ;
        EXPECT_EQ(off, d.size()) << what << ": blocks do not fill the datagram";
        break;
    }
    case MSG_DS_PING:
        EXPECT_TRUE(d.size() == HDR_SIZE || d.size() == DS_PING_LEN) << what << d.size();
        break;
    case MSG_VDISK_DELETED:
        EXPECT_EQ(d.size(), VDISK_DELETED_LEN) << what;
        break;
    case MSG_AUX_PING:
        EXPECT_EQ(d.size(), AUX_PING_LEN) << what;
        break;
    case MSG_HEARTBEAT:
        EXPECT_EQ(d.size(), HDR_SIZE) << what;
        break;
    default:
        ADD_FAILURE() << what << ": sent type " << (unsigned)h.type;
    }
}

const char *g_db; // for the nftw callback

// Every link of the tree resolves, by its text, inside the work directory.
int check_link(const char *path, const struct stat *, int flag, struct FTW *)
{
    if (flag != FTW_SL && flag != FTW_SLN)
        return 0;
    char target[256];
    ssize_t n = readlink(path, target, sizeof(target) - 1);
    if (n < 0)
        return 0;
    target[n] = '\0';
    std::string rel = path + strlen(g_db) + 1;
    int depth = 0;
    for (char c : rel)
        depth += c == '/';
    bool ok = target[0] != '/';
    for (const char *t = target; ok && *t != '\0';) {
        const char *slash = strchr(t, '/');
        size_t len = slash ? (size_t)(slash - t) : strlen(t);
        if (len == 2 && t[0] == '.' && t[1] == '.')
            ok = --depth >= 0;
        else if (len > 0 && !(len == 1 && t[0] == '.'))
            depth++;
        t += len + (slash != nullptr);
    }
    EXPECT_TRUE(ok) << path << " -> " << target;
    return 0;
}

class VuxFuzz : public vuxtest::VuxTest {
protected:
    int rx = -1, tx = -1, sink = -1, udp = -1;
    struct sockaddr_in rx_addr = {};
    unsigned char buf[MSG_MAX];
    VDiskTree tree;

    VuxFuzz()
    {
        if (access("/dev/shm", W_OK | X_OK) == 0)
            scratch_base = "/dev/shm";
    }

    void SetUp() override
    {
        VuxTest::SetUp();
        ASSERT_EQ(NodeListAlloc(&local_nodes), 0);
        ASSERT_EQ(HostListAlloc(&unicast_hosts), 0);
        ASSERT_EQ(HostListAlloc(&multicast_groups), 0);
        // A lock that is left behind makes every later lock of the object fail at once.
        cfg_node_lock_timeout_ms = cfg_datastore_lock_timeout_ms = cfg_vdisk_lock_timeout_ms = 0;
        config_set_text(&cfg_fence_check, "/bin/true");
        cfg_unicast_mode = 1;
        rx = bound_socket(&rx_addr, 0);
        tx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sink_addr = {};
        sink = bound_socket(&sink_addr, SOCK_NONBLOCK);
        // The one unicast host: where our own datagrams go, and the address peers send from.
        Host *h;
        ASSERT_EQ(HostMake("127.0.0.1", ntohs(sink_addr.sin_port), &h), 0);
        TAILQ_INSERT_TAIL(unicast_hosts, h, link);
        syslog_writer = [](int, const char *) {}; // thousands of lines: keep none
    }

    void TearDown() override
    {
        for (int fd : {rx, tx, sink, udp})
            close(fd);
        VDiskTreeFlush(&tree);
        NodeListFree(local_nodes);
        HostListFree(unicast_hosts);
        HostListFree(multicast_groups);
        local_nodes = nullptr;
        unicast_hosts = multicast_groups = nullptr;
        cfg_unicast_mode = 0;
        VuxTest::TearDown();
    }

    static int bound_socket(struct sockaddr_in *sa, int flags)
    {
        int so = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | flags, 0);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(so, (sockaddr *)sa, sizeof(*sa)), 0);
        socklen_t len = sizeof(*sa);
        getsockname(so, (sockaddr *)sa, &len);
        return so;
    }

    void deliver(const std::string &d, const std::string &what)
    {
        ASSERT_EQ(sendto(tx, d.data(), d.size(), 0, (sockaddr *)&rx_addr, sizeof(rx_addr)),
                  (ssize_t)d.size());
        ASSERT_EQ(receive_datagram(rx, buf, &tree), 0) << what;
        ASSERT_TRUE(VDiskTree_RB_EMPTY(&tree)) << what;
    }

    // No lock is held between inputs, and nothing exists beside the two scratch
    // directories.
    void expect_clean(const std::string &what)
    {
        for (const std::string &dir : {locks, root}) {
            DIR *d = opendir(dir.c_str());
            ASSERT_NE(d, nullptr);
            struct dirent *de;
            while ((de = readdir(d)) != nullptr) {
                std::string name = de->d_name;
                if (name == "." || name == ".." || (dir == root && (name == "db" || name == "locks")))
                    continue;
                ADD_FAILURE() << what << ": left " << dir << "/" << name;
            }
            closedir(d);
        }
    }

    // No link leads out of the work directory, and every VDisk directory still has its
    // memberinfo/ (without it no member can update or remove the VDisk again).
    void expect_tree_sound(const std::string &what)
    {
        g_db = db.c_str();
        nftw(db.c_str(), check_link, 32, FTW_PHYS);
        DIR *d = opendir((db + "/VDisk").c_str());
        if (d == nullptr)
            return;
        struct dirent *de;
        while ((de = readdir(d)) != nullptr) {
            std::string name = de->d_name;
            if (name != "." && name != "..")
                EXPECT_TRUE(vuxtest::exists(db + "/VDisk/" + name + "/memberinfo"))
                    << what << ": VDisk " << name;
        }
        closedir(d);
    }

    void expect_sent_well_formed(const std::string &what)
    {
        char b[MSG_MAX];
        ssize_t n;
        while ((n = recv(sink, b, sizeof(b), 0)) > 0)
            expect_well_formed(std::string(b, (size_t)n), what);
    }

    // Local node 12 as the host's software keeps it: a datastore, a plain VDisk with a
    // frontend and a snapshot of it, all written through the receive path while 12 is
    // still a stranger.
    void local_node_12()
    {
        deliver(w::hdr(w::DS_PING, 12) + w::dse("ds1"), "setup");
        deliver(w::aux_ping(12, 50), "setup");
        std::string d = w::hdr(w::PING, 12);
        d += w::vdisk({.uuid = "vda", .members = {12, 13}, .frontends = {0x0A000001}});
        d += w::vdisk({.uuid = "snap", .members = {12}, .parent = "vda"});
        deliver(d, "setup");
        Node *np;
        ASSERT_EQ(NodeAlloc(&np), 0);
        np->nodeid = 12;
        snprintf(np->nodeuuid, sizeof(np->nodeuuid), "%u", 12u);
        TAILQ_INSERT_TAIL(local_nodes, np, link);
    }
};

TEST_F(VuxFuzz, MutatedDatagramsOfEveryType)
{
    // Inputs that once did harm; each runs before the random ones.
    auto ping = [](uint32_t uid, const std::vector<w::VDisk> &vds) {
        std::string d = w::hdr(w::PING, uid);
        for (auto &v : vds)
            d += w::vdisk(v);
        return d;
    };
    const w::VDisk self_snap{.uuid = "vds", .members = {5}, .parent = "vds"};
    const struct {
        const char *what;
        std::vector<std::string> datagrams;
    } kept[] = {
        // Its removal took the VDisk's own lock a second time, failed half-way and left a
        // directory without memberinfo/ that no later block could update.
        {"snapshot that is its own parent", {ping(5, {self_snap}), ping(5, {}), ping(5, {self_snap})}},
    };
    for (auto &k : kept) {
        for (auto &d : k.datagrams)
            deliver(d, k.what);
        expect_clean(k.what);
        expect_tree_sound(k.what);
    }
    for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
        Rng r{seed};
        for (int i = 0; i < 500; i++) {
            std::string d = seed_datagram(r);
            if (r.chance(75))
                d = mutate_datagram(r, d);
            std::string what = "seed " + std::to_string(seed) + " #" + std::to_string(i);
            deliver(d, what);
            expect_clean(what);
            if (HasFailure())
                return;
        }
        expect_tree_sound("seed " + std::to_string(seed));
    }
}

}  // namespace
