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
#include <sys/ioctl.h>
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
        std::string out;
        for (size_t i = 0; i < n; i++)
            out += (char)below(256);
        return out;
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

class VuxFuzz : public vuxtest::VuxListsTest {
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
        VuxListsTest::SetUp();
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
        cfg_unicast_mode = 0;
        VuxListsTest::TearDown();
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
            if (name != "." && name != "..") {
                EXPECT_TRUE(vuxtest::exists(db + "/VDisk/" + name + "/memberinfo"))
                    << what << ": VDisk " << name;
            }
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
        add_local(12);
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


std::string random_ctrl_line(Rng &r)
{
    const char *const words[] = {"single_vdisk_ping", "ds_ping", "vdisk_deleted",
                                 "SINGLE_VDISK_PING", "Ds_Ping", "vdisk_deletedX",
                                 "ds_pin", "", "hello"};
    const char *const args[] = {"12", "13", "", " 12", "vda", "snap", "..", "a/b",
                                "abcdefghijklmn", "abcdefghijklmno", "vda x", "\r", "0"};
    std::string line = r.pick(words);
    if (r.chance(50)) {
        // Mostly the local node and one of its VDisks, so that commands get to sending.
        line += r.chance(70) ? " 12" : std::string(" ") + r.pick(args);
        if (r.chance(80))
            line += std::string(" ") + (r.chance(70) ? (r.chance(50) ? "vda" : "snap") : r.pick(args));
    }
    for (size_t n = r.below(3); n > 0; n--) {
        line += r.chance(85) ? " " : "  ";
        line += r.chance(85) ? std::string(r.pick(args)) : r.bytes(r.below(20));
    }
    if (r.chance(4))
        line += std::string(900 + r.below(400), 'x'); // beyond what one command may hold
    switch (r.below(10)) {
    case 0:
        break; // runs on into the next line
    case 1:
        line += "\r\n";
        break;
    default:
        line += "\n";
    }
    return line;
}

TEST_F(VuxFuzz, RandomCtrlLines)
{
    local_node_12();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    CtrlConn *conn;
    ASSERT_EQ(CtrlConnAlloc(&conn), 0);
    conn->so = sv[0];
    snprintf(conn->addr, sizeof(conn->addr), "127.0.0.1");
    ASSERT_EQ(fd_blocking(conn->so, 0), 0);
    size_t sent = 0;
    for (uint64_t seed : {11, 12, 13}) {
        Rng r{seed};
        for (int i = 0; i < 400 && !HasFailure(); i++) {
            std::string what = "seed " + std::to_string(seed) + " #" + std::to_string(i);
            // A stream of lines cut into random writes.
            std::string stream;
            for (size_t n = 1 + r.below(3); n > 0; n--)
                stream += random_ctrl_line(r);
            for (size_t at = 0; at < stream.size();) {
                size_t n = std::min(stream.size() - at, 1 + r.below(1200));
                ASSERT_EQ(write(sv[1], stream.data() + at, n), (ssize_t)n);
                at += n;
                int pending = 0;
                for (int turns = 0; turns < 10 && ioctl(conn->so, FIONREAD, &pending) == 0 &&
                                    pending > 0;
                     turns++)
                    ASSERT_EQ(ctrl_read(conn, udp, buf), 0) << what;
            }
            // The same text handed to the command handler whole, any length, any bytes.
            std::string raw = r.chance(50) ? stream : r.bytes(r.below(64));
            int rc = handle_ctrl_cmd(conn, raw.data(), raw.size(), udp, buf);
            EXPECT_TRUE(rc == 0 || rc == -1) << what;
            expect_clean(what);
            char b[MSG_MAX];
            ssize_t got;
            while ((got = recv(sink, b, sizeof(b), 0)) > 0) {
                Hdr h;
                hdr_decode((const unsigned char *)b, &h);
                EXPECT_EQ(h.uid, 12u) << what;
                expect_well_formed(std::string(b, (size_t)got), what);
                sent++;
            }
        }
    }
    EXPECT_GT(sent, 100u); // the commands got as far as sending
    shutdown(sv[1], SHUT_WR);
    EXPECT_EQ(ctrl_read(conn, udp, buf), -1);
    CtrlConnFree(conn);
    close(sv[1]);
}


// Contents another program of the host might leave in an attribute file.
const std::string kContents[] = {
    "", "\n", "0\n", "1\n", "-1\n", "42", "4294967296\n", "18446744073709551616\n", "v1.8\n",
    "1.8\n", "v999.999\n", "10.0.0.1\n", "010.1.2.3\n", "10.0.0.1\n10.0.0.2\n", "1\n2\n",
    "1\n0\n", "12\n13\n", std::string("1\0\n", 3), std::string("1\n\0\n", 4),
    std::string("10.0.0.1\n\0\n", 11), "..\n", "vda\n", "snap\n", "a/b\n", "ds1\n",
    "24-03-07_09.05.00\n", "1-2-3\n", std::string(254, 'a') + "\n", std::string(255, '7') + "\n",
    std::string(300, '7') + "\n", "\n\n",
};

std::string random_content(Rng &r, const std::string &original)
{
    if (r.chance(40))
        return r.pick(kContents);
    std::string c = original;
    for (size_t steps = 1 + r.below(3); steps > 0; steps--) {
        switch (r.below(6)) {
        case 0:
            c.resize(r.below(c.size() + 1));
            break;
        case 1:
            c.insert(r.below(c.size() + 1), 1, (char)r.pick({'\0', '\n', '\r', ' ', '/', '.', '9', '\377'}));
            break;
        case 2:
            if (!c.empty())
                c[r.below(c.size())] = (char)r.below(256);
            break;
        case 3: {
            // The same lines many times over: long member and frontend lists.
            std::string rep;
            for (size_t n = 1 + r.below(20000); n > 0 && !c.empty() && rep.size() < 200000; n--)
                rep += c;
            c = rep;
            break;
        }
        case 4:
            c += r.bytes(r.below(8)) + "\n";
            break;
        default:
            c += "\n";
        }
    }
    return c;
}

TEST_F(VuxFuzz, RandomAttributeFilesThroughTheReaders)
{
    std::string dir = db + "/attr";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    Rng r{21};
    for (int i = 0; i < 1500 && !HasFailure(); i++) {
        std::string c = random_content(r, r.pick(kContents));
        write_file(dir + "/f", c);
        std::string what = "#" + std::to_string(i) + " `" + c.substr(0, 40) + "'";
        bool whole = !c.empty() && c.size() < 256 && c.back() == '\n';
        std::string text = whole ? c.substr(0, c.size() - 1) : "";

        unsigned u = 0;
        int expect = whole ? sscanf(text.c_str(), "%u", &u) : -1;
        EXPECT_EQ(AttrLoad(dfd, "f", "%u", &u), expect) << what;

        for (size_t width : {1, 7, 14, 32, 64, 255}) {
            char dst[260];
            memset(dst, '#', sizeof(dst));
            int rc = StringLoad(dfd, "f", dst, width);
            if (c.empty() || (whole && text.empty())) {
                EXPECT_EQ(rc, 0) << what;
            } else if (!whole || text.size() > width) {
                EXPECT_EQ(rc, -1) << what << " width " << width;
            } else {
                ASSERT_EQ(rc, (int)text.size()) << what;
                EXPECT_EQ(std::string(dst, text.size()), text) << what;
                EXPECT_EQ(std::string(dst + text.size(), width - text.size()),
                          std::string(width - text.size(), '\0')) << what;
            }
            if (rc <= 0) {
                EXPECT_EQ(dst[0], '#') << what << ": a failed read changed its field";
            }
            EXPECT_EQ(dst[width], '#') << what << ": written beyond width " << width;
        }

        // The same text as the local nodes and unicast hosts files: taken whole or not at all.
        config_set_text(&cfg_local_nodes, (dir + "/f").c_str());
        config_set_text(&cfg_unicast_hosts, (dir + "/f").c_str());
        NodeList *nodes_before = local_nodes;
        if (c.size() > 4096) {
            // Long lists cost time, not coverage.
        } else if (load_local_nodes() < 0) {
            EXPECT_EQ(local_nodes, nodes_before) << what;
        } else {
            Node *np;
            TAILQ_FOREACH(np, local_nodes, link)
                EXPECT_NE(np->nodeid, 0u) << what;
        }
        HostList *hosts_before = unicast_hosts;
        if (c.size() <= 4096 && load_unicast_hosts() < 0) {
            EXPECT_EQ(unicast_hosts, hosts_before) << what;
        }

        int fd = openat(dfd, "f", O_RDONLY);
        char *all = nullptr;
        ssize_t n = FileLoad(fd, &all);
        close(fd);
        EXPECT_EQ(n, (ssize_t)c.size()) << what;
        if (n > 0) {
            EXPECT_EQ(std::string(all, (size_t)n), c) << what;
            EXPECT_EQ(all[n], '\0') << what;
            free(all);
        }
    }
    close(dfd);
}

// A loaded VDisk is whole: its counts match its lists, every member is a node, every
// frontend a dotted address, a snapshot's parent a valid identifier other than its own.
void expect_whole(const VDisk *v, const std::string &what)
{
    int members = 0, frontends = 0;
    const Member *m;
    TAILQ_FOREACH(m, &v->members, link) {
        members++;
        EXPECT_NE(m->mbe.node, 0u) << what;
    }
    const Frontend *f;
    TAILQ_FOREACH(f, &v->frontends, link) {
        frontends++;
        struct in_addr in;
        EXPECT_EQ(inet_pton(AF_INET, f->ipaddr, &in), 1) << what << " " << f->ipaddr;
        EXPECT_EQ(ntohl(in.s_addr), f->fee.node) << what;
    }
    EXPECT_EQ(std::string(v->vde.uuid, strnlen(v->vde.uuid, UUID_LEN)), v->vdiskuuid) << what;
    EXPECT_EQ(members, v->members_count) << what;
    EXPECT_EQ(frontends, v->frontends_count) << what;
    EXPECT_EQ(v->vde.frontends, (uint16_t)frontends) << what;
    if (v->vde.snapshot) {
        EXPECT_EQ(ident_check_text(v->parentuuid), 0) << what << " parent " << v->parentuuid;
        EXPECT_STRNE(v->parentuuid, v->vdiskuuid) << what;
    }
}

TEST_F(VuxFuzz, RandomObjectFilesThroughTheLoaders)
{
    local_node_12();
    Node *np = TAILQ_FIRST(local_nodes);
    // The files another program of the host keeps for node 12, its datastore and VDisks.
    const char *const files[] = {
        "Node/12/version", "Node/12/nodestatus", "Node/12/vendor", "Node/12/backupchannel",
        "Node/12/size", "Node/12/memavail", "Node/12/datastoremember",
        "Datastore/ds1/uuid", "Datastore/ds1/replicas", "VDisk/vda/membership",
        "VDisk/vda/memberinfo/12/frontend", "VDisk/vda/memberinfo/12/membership_gen_count",
        "VDisk/vda/sectors", "VDisk/vda/transaction_id", "VDisk/vda/highest_gen_count",
        "VDisk/vda/uuid", "VDisk/snap/snaptime", "VDisk/snap/parent", "VDisk/snap/snapshot",
        "VDisk/snap/membership", "VDisk/snap/memberinfo/12/frontend",
    };
    // Runs every reader of node 12's files with file holding c: the VDisks it loads are
    // whole, what it sends passes the receive checks. The result of loading vda.
    auto round = [&](const std::string &file, const std::string &c, unsigned count,
                     const std::string &what) {
        std::string path = db + "/" + file;
        std::string original = read_file(path);
        write_file(path, c);
        send_pings(udp, buf);
        expect_sent_well_formed(what);
        int vda_rc = 0;
        for (const char *id : {"vda", "snap"}) {
            VDisk *v;
            EXPECT_EQ(VDiskAlloc(&v), 0);
            snprintf(v->vdiskuuid, sizeof(v->vdiskuuid), "%s", id);
            int rc = VDiskLoad(np, v);
            if (rc == 0)
                expect_whole(v, what);
            else
                EXPECT_TRUE(TAILQ_EMPTY(&v->members) && TAILQ_EMPTY(&v->frontends)) << what;
            if (strcmp(id, "vda") == 0)
                vda_rc = rc;
            VDiskFree(v);
        }
        // Another member's update reads highest_gen_count and the membership back.
        w::VDisk upd{.uuid = "vda", .count = count, .members = {12, 13}};
        deliver(w::hdr(w::PING, 13) + w::vdisk(upd), what);
        expect_clean(what);
        if (original == "<missing>")
            unlink(path.c_str());
        else
            write_file(path, original);
        return vda_rc;
    };

    // Contents that once did harm, with what loading vda must then give.
    const struct {
        const char *file;
        std::string content;
        int vda_load;
    } kept[] = {
        // Announced as the entry of VDisk a/b, which every receiver refused together with
        // the rest of the PING; another valid text would have updated some other VDisk.
        {"VDisk/vda/uuid", "a/b\n", -1},
        {"VDisk/vda/uuid", "vdb\n", -1},
        // Lists were scanned up to a NUL byte: past it the frontend reader ran off its
        // buffer, and both readers took a list cut short at the NUL as the whole list.
        {"VDisk/vda/memberinfo/12/frontend", std::string("1\0\n", 3), -1},
        {"VDisk/vda/memberinfo/12/frontend", std::string("10.0.0.1\n\0\n", 11), -1},
        {"VDisk/vda/memberinfo/12/frontend", std::string("10.0.0.1\0x\n", 11), -1},
        {"VDisk/vda/membership", std::string("12\n\0\n13\n", 9), -1},
    };
    for (auto &k : kept)
        EXPECT_EQ(round(k.file, k.content, 0, k.file + (" `" + k.content + "'")), k.vda_load);

    Rng r{31};
    for (int i = 0; i < 600 && !HasFailure(); i++) {
        const char *file = r.pick(files);
        std::string original = read_file(db + "/" + file);
        std::string c = random_content(r, original == "<missing>" ? "1\n" : original);
        round(file, c, (unsigned)r.below(4),
              "#" + std::to_string(i) + " " + file + " `" + c.substr(0, 40) + "'");
    }
    expect_tree_sound("loaders");
}

} // namespace
