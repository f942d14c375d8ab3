// VDisk directories: create and update from received blocks, member directories and the
// links that join a VDisk to its members, its datastore and its parent.
#include "vdisk.h"

#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "io.h"
#include "misc.h"
#include "syslog.h"

namespace {

// Keeps one directory per VDisk under the work directory: its attribute files, one memberinfo/
// subdirectory per member, and the relative links that tie it to nodes, a datastore and a parent.
// A received block goes in through VDiskCreate, which makes the directory or updates a known one
// and refreshes the sender's subdirectory through MemberinfoCreate. VDiskLoad goes the other way
// and rebuilds an entry from the files, adding one node's view when a node is given. VDiskGone
// takes a sender out and, after the last member, removes the links and then the directory. The
// state shared between these calls is the file tree itself; within this file the node, parent and
// datastore locks are taken one after another, not nested.
constexpr size_t kLinkMax = 64; // link targets stay shorter than this
// Written as snap_limit into the member directories of VDisks that are not snapshots.
constexpr int kSnapLimit = 10;

int vdisk_path(char *path, const char *uuid)
{
    if (path_fmt(path, "%s/VDisk/%s", cfg_work_directory, uuid) < 0) {
        vux_log(LOG_ERR, "vdisk_path", "Path %s/VDisk/%s too long", cfg_work_directory, uuid);
        return -1;
    }
    return 0;
}

// O_NOFOLLOW together with O_DIRECTORY makes the open fail when a link or a plain file stands
// where the subdirectory should be, so files are not written through a link to some other place.
int subdir_open(int dirfd, const char *name)
{
    return fd_openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

// 1 when name exists at dirfd (not following a link), 0 when it does not, -1 otherwise.
int entry_exists(int dirfd, const char *name)
{
    // The link itself is examined, so a link whose target does not exist still counts as present.
    // That matters because links here may point at nodes or VDisks that have no directory at the
    // moment.
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return 1;
    return errno == ENOENT ? 0 : -1;
}

// The membership count in host order. For a received block it holds for old senders too, because
// VDiskCreate runs vde_gencnt_compat before anything reads it.
unsigned gencnt(const VDisk *v)
{
    return v->vde.name.mshipgencnt;
}

// Creates the link name -> "../../../VDisk/<vdisk>" in dir unless the name exists.
int link_vdisk_in(const char *func, const char *dir, const char *vdisk)
{
    Fd fd(dir_open(dir));
    if (fd.fd < 0)
        return -1;
    // An existing name of whatever kind is left as it stands, which makes repeated updates from
    // the same node harmless here.
    int have = entry_exists(fd.fd, vdisk);
    if (have < 0) {
        vux_log(LOG_ERR, func, "lstat(%s/%s): %s", dir, vdisk, strerror(errno));
        return -1;
    }
    if (have)
        return 0;
    char target[kLinkMax];
    // The target is resolved from the directory that holds the link. Both callers pass a directory
    // three levels below the work directory: from Node/12/vdisks the three steps up lead to
    // Node/12, Node and the work directory, and then down to VDisk/<vdisk>.
    snprintf(target, sizeof(target), "../../../VDisk/%s", vdisk);
    if (symlinkat(target, fd.fd, vdisk) < 0) {
        vux_log(LOG_ERR, func, "symlink(%s/%s, %s): %s", dir, vdisk, target, strerror(errno));
        return -1;
    }
    return 0;
}

// The frontend file: one dotted address per line, in the received order.
int store_frontends(const VDisk *v, int mbfd)
{
    // The whole list is built first and stored with one AttrStore call. An empty list gives an
    // empty text, which load_frontends accepts as no frontends.
    std::string text;
    const Frontend *f;
    TAILQ_FOREACH(f, &v->frontends, link) {
        text += f->ipaddr;
        text += '\n';
    }
    return AttrStore(mbfd, "frontend", "%s", text.c_str()) < 0 ? -1 : 0;
}

// The member node's datastore: 1 with ds filled, 0 when the node belongs to none,
// -1 when its datastoremember file exists but cannot be read.
int member_datastore(const char *nodeuuid, char (&ds)[UUID_TEXT])
{
    // Reads a file of the node, so MemberinfoCreate calls this while it holds that node's lock.
    if (node_dsmember(nodeuuid, ds, sizeof(ds)) < 0)
        return -1;
    return ds[0] != '\0' ? 1 : 0;
}

int write_new_vdisk(const char *F, const VDisk *v, const char *path, int fd)
{
    // Files that belong to the VDisk as a whole go here; those that differ per member are written
    // by MemberinfoCreate. The name and the description are printed with their field widths
    // because they need not end in a NUL.
    const VDiskEntry &e = v->vde;
    if (attr_put(F, fd, path, "uuid", "%s", v->vdiskuuid) < 0 ||
        attr_put(F, fd, path, "name", "%.*s", 28, e.name.name) < 0 ||
        attr_put(F, fd, path, "sector_size", "%u", e.sector_size) < 0 ||
        attr_put(F, fd, path, "sectors", "%llu", (unsigned long long)e.sectors) < 0 ||
        attr_put(F, fd, path, "replicas", "%u", e.replicas) < 0 ||
        attr_put(F, fd, path, "st_mems", "%u", e.st_mems) < 0 ||
        attr_put(F, fd, path, "st_size", "%u", e.st_size) < 0 ||
        attr_put(F, fd, path, "snapshot", "%u", e.snapshot) < 0)
        return -1;
    // The snapshot field also tells which arm of the description union is valid. A snapshot stores
    // its parent and time; another VDisk stores its description text and gets the snapshots/
    // directory in which ParentUpdate_RefSnapshot later places links.
    if (e.snapshot) {
        // The fields are padded to two digits: y=24, m=3, d=7, H=9, M=5, S=0 is stored as
        // 24-03-07_09.05.00. load_vdisk_files splits it at the same separators, so both formats
        // must change together.
        const VDiskSnap &s = e.description.snap;
        if (attr_put(F, fd, path, "parent", "%s", v->parentuuid) < 0 ||
            attr_put(F, fd, path, "snaptime", "%02d-%02d-%02d_%02d.%02d.%02d", s.y, s.m, s.d,
                     s.H, s.M, s.S) < 0)
            return -1;
    } else {
        if (mkdirat(fd, "snapshots", 0777) < 0) {
            vux_log(LOG_ERR, F, "mkdir(%s/snapshots): %s", path, strerror(errno));
            return -1;
        }
        if (attr_put(F, fd, path, "description", "%.*s", 32, e.description.descr) < 0)
            return -1;
    }
    // The first block sets the mark against which update_known measures the counts of later
    // blocks. A block with the same count is then accepted as current, not as stale.
    if (attr_put(F, fd, path, "highest_gen_count", "%u", gencnt(v)) < 0)
        return -1;
    return MembershipStore(v, path, fd);
}

// memberinfo/<sender> made and opened; -1 after logging.
int member_dir_make(const char *F, const char *path, int mifd, const char *sender)
{
    // An existing directory is an error here, so callers come only when the name is absent:
    // create_new has just made memberinfo/, and update_known has looked first.
    if (mkdirat(mifd, sender, 0777) < 0) {
        vux_log(LOG_ERR, F, "mkdir(%s/memberinfo/%s): %s", path, sender, strerror(errno));
        return -1;
    }
    return subdir_open(mifd, sender);
}

int create_new(const Hdr *hdr, VDisk *v, const char *path, const char *sender)
{
    const char *F = "VDiskCreate";
    if (mkdir(path, 0777) < 0) {
        vux_log(LOG_ERR, F, "mkdir(%s): %s", path, strerror(errno));
        return -1;
    }
    Fd fd(dir_open(path));
    if (fd.fd < 0)
        return -1;
    if (mkdirat(fd.fd, "memberinfo", 0777) < 0) {
        vux_log(LOG_ERR, F, "mkdir(%s/memberinfo): %s", path, strerror(errno));
        return -1;
    }
    Fd mifd(subdir_open(fd.fd, "memberinfo"));
    if (mifd.fd < 0)
        return -1;
    vux_log(LOG_INFO, F, "Create VDisk %s by Node %s", v->vdiskuuid, sender);
    int rc = write_new_vdisk(F, v, path, fd.fd);
    // The sender gets a member directory only if its own block lists it as a member. Otherwise the
    // VDisk is still created, with an empty memberinfo/.
    if (rc == 0 && MemberLookup(&v->members, hdr->uid) != nullptr) {
        Fd mbfd(member_dir_make(F, path, mifd.fd, sender));
        rc = mbfd.fd < 0 ? -1 : MemberinfoCreate(v, path, fd.fd, sender, mbfd.fd);
    }
    // Syncs the directory so that the new entries reach the disk. A failure is logged but leaves
    // rc alone, since the files themselves are already in place.
    if (fsync(fd.fd) < 0)
        vux_log(LOG_WARNING, F, "fsync(%d): %s", fd.fd, strerror(errno));
    return rc;
}

int update_known(VDisk *v, const char *path, const char *sender)
{
    const char *F = "VDiskCreate";
    Fd fd(dir_open(path));
    if (fd.fd < 0)
        return -1;
    // A removal that stopped half-way (a parent or datastore lock that timed out) has
    // already taken memberinfo/ away; without it no member could update the VDisk again.
    if (dir_makeat(fd.fd, "memberinfo") < 0) {
        vux_log(LOG_ERR, F, "mkdir(%s/memberinfo): %s", path, strerror(errno));
        return -1;
    }
    Fd mifd(subdir_open(fd.fd, "memberinfo"));
    if (mifd.fd < 0)
        return -1;
    vux_log(LOG_INFO, F, "Update VDisk %s by Node %s", v->vdiskuuid, sender);
    int rc = -1;
    // The loop body runs once; it exists so that each break leads to the common close and fsync
    // below. rc starts at -1, so a plain break means failure and the early successes must set 0
    // first.
    do {
        Fd mbfd;
        // Only looked up at this point. A sender without a directory gets one further down, after
        // the transaction and count checks, so a stale block or one inside a transaction does not
        // add a member.
        int have = entry_exists(mifd.fd, sender);
        if (have < 0) {
            vux_log(LOG_ERR, F, "lstat(%s/memberinfo/%s): %s", path, sender, strerror(errno));
            break;
        }
        if (have) {
            mbfd.reset(subdir_open(mifd.fd, sender));
            if (mbfd.fd < 0 ||
                attr_put(F, mbfd.fd, path, "seqno", "%llu", (unsigned long long)v->vde.seqno) < 0)
                break;
        }
        // Inside a transaction only the member's sequence number moves.
        if (v->vde.transaction_id != 0) {
            rc = 0;
            break;
        }
        // Counts are compared with the highest one accepted so far. With 7 on disk, a block with 6
        // changes nothing beyond the sequence number above, one with 7 refreshes the member, the
        // sector count and the member list, and one with 8 also raises the mark and leads to
        // fence_check.
        unsigned highest = 0;
        int n = AttrLoad(fd.fd, "highest_gen_count", "%u", &highest);
        if (n != 1) {
            vux_log(LOG_ERR, F, "Failed to load %s/highest_gen_count: %d", path, n);
            break;
        }
        unsigned count = gencnt(v);
        if (count < highest) {
            rc = 0; // a stale view of the membership
            break;
        }
        if (!have) {
            mbfd.reset(member_dir_make(F, path, mifd.fd, sender));
            if (mbfd.fd < 0)
                break;
        }
        if (MemberinfoCreate(v, path, fd.fd, sender, mbfd.fd) < 0)
            break;
        if (attr_put(F, fd.fd, path, "sectors", "%llu", (unsigned long long)v->vde.sectors) < 0)
            break;
        // The old list has to be read before MembershipStore replaces the file, because the
        // members to drop are those in the old list and not in the new one. If the load fails, old
        // is left empty and no member is dropped.
        MemberList old;
        TAILQ_INIT(&old);
        MembershipLoad(&old, nullptr, path, fd.fd);
        if (MembershipStore(v, path, fd.fd) < 0) {
            MemberListFlush(&old);
            break;
        }
        // Old members 12, 15 and 20 against a new list of 12 and 20 lead to one MemberinfoDelete,
        // for 15. A failed deletion is remembered in rc, but the remaining members are still
        // handled.
        rc = 0;
        Member *m;
        TAILQ_FOREACH(m, &old, link)
            if (MemberLookup(&v->members, m->mbe.node) == nullptr &&
                MemberinfoDelete(v, m->uuid) < 0)
                rc = -1;
        MemberListFlush(&old);
        // An equal count is the ordinary case of another member, or the same one again, reporting
        // a membership already accepted.
        if (rc < 0 || count == highest)
            break;
        // The mark is raised after the member files, the sector count and the member list have
        // been written. If one of those steps fails, the old mark stays and the next block with
        // this count is again treated as newer.
        if (attr_put(F, fd.fd, path, "highest_gen_count", "%u", count) < 0 ||
            fence_check(v->vdiskuuid, sender) < 0)
            rc = -1;
    } while (false);
    mifd.reset(-1);
    if (fsync(fd.fd) < 0)
        vux_log(LOG_WARNING, F, "fsync(%d): %s", fd.fd, strerror(errno));
    return rc;
}

int load_vdisk_files(VDisk *v, const char *path, int fd)
{
    const char *F = "VDiskLoad";
    VDiskEntry &e = v->vde;
    // The file is optional: without it the transaction id keeps the zero that VDiskLoad put there,
    // which means no transaction.
    int have = entry_exists(fd, "transaction_id");
    if (have < 0) {
        vux_log(LOG_ERR, F, "lstat(%s/transaction_id): %s", path, strerror(errno));
        return -1;
    }
    unsigned u = 0;
    if (have) {
        if (attr_get_u(F, fd, path, "transaction_id", &u) < 0)
            return -1;
        e.transaction_id = u;
    }
    // The field may be filled to its full width without a NUL, hence the comparison and the log
    // line below that are bounded by UUID_LEN.
    if (attr_get_s(F, fd, path, "uuid", e.uuid, sizeof(e.uuid)) < 0)
        return -1;
    // The entry goes out as this VDisk's: another identifier would make every receiver
    // apply it to some other VDisk, or refuse the rest of the PING.
    if (strncmp(e.uuid, v->vdiskuuid, UUID_LEN) != 0) {
        vux_log(LOG_ERR, F, "Malformed %s/uuid: %.*s", path, (int)UUID_LEN, e.uuid);
        return -1;
    }
    if (attr_get_s(F, fd, path, "name", e.name.name, sizeof(e.name.name)) < 0 ||
        attr_get_u(F, fd, path, "sector_size", &u) < 0)
        return -1;
    e.sector_size = u;
    uint64_t sectors = 0;
    if (attr_get_llu(F, fd, path, "sectors", &sectors) < 0)
        return -1;
    e.sectors = sectors;
    // The files are read into full-width integers and narrowed afterwards, because the record
    // fields are packed 8-bit and 16-bit values that attr_get_u cannot fill through an unsigned
    // pointer.
    unsigned replicas = 0, st_mems = 0, st_size = 0, snapshot = 0;
    if (attr_get_u(F, fd, path, "replicas", &replicas) < 0 ||
        attr_get_u(F, fd, path, "st_mems", &st_mems) < 0 ||
        attr_get_u(F, fd, path, "st_size", &st_size) < 0 ||
        attr_get_u(F, fd, path, "snapshot", &snapshot) < 0)
        return -1;
    e.replicas = (uint16_t)replicas;
    e.st_mems = (uint8_t)st_mems;
    e.st_size = (uint16_t)st_size;
    e.snapshot = (uint16_t)snapshot;
    // A VDisk that is not a snapshot is complete with its description, and parentuuid stays empty.
    // Everything below fills the other arm of the same union.
    if (!e.snapshot)
        return attr_get_s(F, fd, path, "description", e.description.descr,
                          sizeof(e.description.descr)) < 0
                   ? -1
                   : 0;
    // The buffer starts zeroed and the read gets one byte less than its size, so the text ends in
    // a NUL for sscanf and for the log line.
    char snaptime[32] = {};
    if (attr_get_s(F, fd, path, "snaptime", snaptime, sizeof(snaptime) - 1) < 0)
        return -1;
    int y, m, d, H, M, S;
    // All six numbers must be found. The dashes are matched as literals before each %d, so
    // 24-03-07 yields 24, 3 and 7 and not negative values.
    if (sscanf(snaptime, "%d-%d-%d_%d.%d.%d", &y, &m, &d, &H, &M, &S) != 6) {
        vux_log(LOG_ERR, F, "Malformed %s/snaptime: %s", path, snaptime);
        return -1;
    }
    VDiskSnap &s = e.description.snap;
    s.y = (uint8_t)y;
    s.m = (uint8_t)m;
    s.d = (uint16_t)d;
    s.H = (uint8_t)H;
    s.M = (uint8_t)M;
    s.S = (uint8_t)S;
    int len = attr_get_s(F, fd, path, "parent", s.parent, sizeof(s.parent));
    // An empty file counts as a failure too, as a snapshot needs the name of its parent for
    // locking and for its link.
    if (len <= 0) {
        if (len == 0)
            vux_log(LOG_ERR, F, "Failed to load %s/parent: %d", path, -1);
        return -1;
    }
    // The parent names a lock file and a directory: the same rules as for a received one
    // (a snapshot of itself would take its own lock a second time on removal).
    if (ident_check(s.parent, UUID_LEN) < 0 ||
        strncmp(s.parent, v->vdiskuuid, UUID_LEN) == 0) {
        vux_log(LOG_ERR, F, "Malformed %s/parent: %.*s", path, (int)UUID_LEN, s.parent);
        return -1;
    }
    // A parent of full width has no NUL in s.parent, so the copy goes by the length read and the
    // terminator is added separately.
    memcpy(v->parentuuid, s.parent, (size_t)len);
    v->parentuuid[len] = '\0';
    return 0;
}

int load_frontends(VDisk *v, const char *path, int mbfd, const char *node)
{
    const char *F = "VDiskLoad";
    // Fills the frontend list from the lines written by store_frontends. It either takes the
    // complete list or fails with the list empty.
    Fd fd(fd_openat(mbfd, "frontend", O_RDONLY | O_NOFOLLOW, 0));
    if (fd.fd < 0)
        return -1;
    char *text = nullptr;
    ssize_t len = FileLoad(fd.fd, &text);
    if (len < 0)
        return -1;
    // Owns the buffer from here on, so the returns and the jumps to fail below all release it.
    std::unique_ptr<char, decltype(&free)> owned(text, free);
    if (len == 0)
        return 0;
    // Each line must end in a newline, so a file cut off inside an address is refused and the
    // search for a newline in the loop cannot come back empty.
    if (text[len - 1] != '\n') {
        vux_log(LOG_ERR, F, "Malformed file %s/memberinfo/%s/frontend", path, node);
        return -1;
    }
    int count = 0;
    // Bounded by the length read, not by a NUL: the file may hold NUL bytes anywhere.
    for (char *line = text, *end = text + len; line < end;) {
        char *nl = (char *)memchr(line, '\n', (size_t)(end - line)); // the last byte is one
        if (memchr(line, '\0', (size_t)(nl - line)) != nullptr) {
            vux_log(LOG_ERR, F, "Malformed file %s/memberinfo/%s/frontend", path, node);
            goto fail;
        }
        *nl = '\0';
        struct in_addr in;
        int pt = inet_pton(AF_INET, line, &in);
        if (pt != 1) {
            vux_log(LOG_ERR, F, "inet_pton(%s): %d", line, pt);
            goto fail;
        }
        char back[INET_ADDRSTRLEN];
        // The address must print back to exactly the text that was read, so that the stored number
        // and the text in ipaddr stand for the same address in one single spelling.
        if (inet_ntop(AF_INET, &in, back, sizeof(back)) == nullptr ||
            strcmp(back, line) != 0) {
            vux_log(LOG_ERR, F, "IP Conversion failure: %s vs %s", line, back);
            goto fail;
        }
        Frontend *f;
        if (FrontendAlloc(&f) < 0)
            goto fail;
        f->fee.node = ntohl(in.s_addr);
        memcpy(f->ipaddr, back, sizeof(back));
        TAILQ_INSERT_TAIL(&v->frontends, f, link);
        vux_log(LOG_DEBUG, F, "%s/memberinfo/%s/frontend=%s [%d]", path, node, back, count);
        count++;
        line = nl + 1;
    }
    v->frontends_count = count;
    v->vde.frontends = (uint16_t)count;
    return 0;
fail:
    // Drops the frontends collected before the bad line. VDiskLoad flushes only the members after
    // a failure, so this list has to be emptied here.
    FrontendListFlush(&v->frontends);
    v->frontends_count = 0;
    return -1;
}

int load_member_view(const Node *node, VDisk *v, const char *path, int fd)
{
    const char *F = "VDiskLoad";
    vux_log(LOG_DEBUG, F, "%s/memberinfo [OPEN]", path);
    Fd mifd(subdir_open(fd, "memberinfo"));
    if (mifd.fd < 0)
        return -1;
    // Only the subdirectory of the given node is read: the sequence number, status, port and count
    // that go into the entry are this node's own, not those of another member.
    vux_log(LOG_DEBUG, F, "%s/memberinfo/%s [OPEN]", path, node->nodeuuid);
    Fd mbfd(subdir_open(mifd.fd, node->nodeuuid));
    if (mbfd.fd < 0)
        return -1;
    char dir[VUX_PATH_MAX];
    if (path_fmt(dir, "%s/memberinfo/%s", path, node->nodeuuid) < 0)
        return -1;
    VDiskEntry &e = v->vde;
    unsigned status = 0, port = 0, st_mem = 0, count = 0;
    uint64_t numkeys = 0, seqno = 0;
    if (attr_get_llu(F, mbfd.fd, dir, "numkeys", &numkeys) < 0 ||
        attr_get_llu(F, mbfd.fd, dir, "seqno", &seqno) < 0 ||
        attr_get_u(F, mbfd.fd, dir, "status", &status) < 0 ||
        attr_get_u(F, mbfd.fd, dir, "port", &port) < 0 ||
        attr_get_u(F, mbfd.fd, dir, "st_mem", &st_mem) < 0 ||
        attr_get_u(F, mbfd.fd, dir, "membership_gen_count", &count) < 0)
        return -1;
    // The entry is filled after all six files were read, so a failed read leaves these fields
    // zero.
    e.numkeys = numkeys;
    e.seqno = seqno;
    e.status = (uint8_t)status;
    e.port = (uint16_t)port;
    e.st_mem = (uint8_t)st_mem;
    // Takes the node's own stored count, not highest_gen_count, and writes the count fields the
    // way a node of that version does. A node below protocol 1.8 puts just the two digits modulo
    // 100 in its entry, so 123 becomes 23 there.
    vde_set_gencnt(&e, count, node->hdr.major, node->hdr.minor);
    // The member list is common to the whole VDisk and lies beside the other VDisk files, hence fd
    // and not mbfd.
    if (MembershipLoad(&v->members, &v->members_count, path, fd) < 0)
        return -1;
    e.members = (uint16_t)v->members_count;
    return load_frontends(v, path, mbfd.fd, node->nodeuuid);
}

} // namespace

int VDiskCreate(const Hdr *hdr, VDisk *vdisk)
{
    // Has to come first: both paths below compare or store the count, and an old sender supplies
    // only the two-digit form.
    vde_gencnt_compat(hdr, &vdisk->vde);
    char base[VUX_PATH_MAX], path[VUX_PATH_MAX];
    if (vdisk_path(path, vdisk->vdiskuuid) < 0)
        return -1;
    path_fmt(base, "%s/VDisk", cfg_work_directory); // shorter than path
    if (dir_make(base) < 0) {
        log_err("mkdir(%s): %s", base, strerror(errno));
        return -1;
    }
    char sender[UUID_TEXT];
    // The decimal text of the uid names the member directory and the node directory; uid 12
    // becomes memberinfo/12 and Node/12.
    snprintf(sender, sizeof(sender), "%u", hdr->uid);
    struct stat st;
    // lstat does not follow a link, so a link in place of the VDisk directory is refused by the
    // directory check below.
    if (lstat(path, &st) < 0) {
        if (errno != ENOENT) {
            log_err("lstat(%s): %s", path, strerror(errno));
            return -1;
        }
        // A VDisk in a transaction is made only once the transaction is over.
        if (vdisk->vde.transaction_id != 0)
            return 0;
        return create_new(hdr, vdisk, path, sender);
    }
    if (!S_ISDIR(st.st_mode)) {
        log_err("%s not a directory!", path);
        return -1;
    }
    return update_known(vdisk, path, sender);
}

int MemberinfoCreate(const VDisk *vdisk, const char *vdiskpath, int vdiskfd,
                     const char *nodeuuid, int mbfd)
{
    const char *F = __func__;
    const VDiskEntry &e = vdisk->vde;
    log_info("Update VDisk %s add Member %s", vdisk->vdiskuuid, nodeuuid);
    char dir[VUX_PATH_MAX];
    if (path_fmt(dir, "%s/memberinfo/%s", vdiskpath, nodeuuid) < 0)
        return -1;
    // These files are rewritten on each accepted block. update_known may already have stored
    // seqno; writing it here as well covers a member directory that has just been made.
    if (attr_put(F, mbfd, dir, "membership_gen_count", "%u", gencnt(vdisk)) < 0 ||
        attr_put(F, mbfd, dir, "numkeys", "%llu", (unsigned long long)e.numkeys) < 0 ||
        attr_put(F, mbfd, dir, "seqno", "%llu", (unsigned long long)e.seqno) < 0 ||
        attr_put(F, mbfd, dir, "status", "%u", e.status) < 0 ||
        attr_put(F, mbfd, dir, "port", "%u", e.port) < 0 ||
        attr_put(F, mbfd, dir, "st_mem", "%u", e.st_mem) < 0)
        return -1;
    if (!e.snapshot && attr_put(F, mbfd, dir, "snap_limit", "%d", kSnapLimit) < 0)
        return -1;
    // A member without frontends still gets its (empty) frontend file and its links: the
    // node's link is what lets a later PING without the VDisk prune this member.
    if (store_frontends(vdisk, mbfd) < 0)
        return -1;

    // The link is made once. From VDisk/<vdisk>/memberinfo/<node> four steps up reach the work
    // directory, and Node/<node>/status follows from there.
    int have = entry_exists(mbfd, "nodestatus");
    if (have < 0) {
        log_err("lstat(%s/nodestatus): %s", dir, strerror(errno));
        return -1;
    }
    if (!have) {
        char target[kLinkMax];
        if (snprintf(target, sizeof(target), "../../../../Node/%s/status", nodeuuid) >=
            (int)sizeof(target))
            return -1;
        if (symlinkat(target, mbfd, "nodestatus") < 0) {
            log_err("symlink(%s/memberinfo/%s/nodestatus, %s): %s", vdiskpath, nodeuuid, target,
                    strerror(errno));
            return -1;
        }
    }
    // The first member whose node belongs to a datastore decides the link. Once it exists, later
    // members leave it alone and their datastore is not even looked up.
    int has_ds = entry_exists(vdiskfd, "datastore");
    if (has_ds < 0) {
        log_err("lstat(%s/datastore): %s", vdiskpath, strerror(errno));
        return -1;
    }

    char nodevd[VUX_PATH_MAX];
    if (path_fmt(nodevd, "%s/Node/%s/vdisks", cfg_work_directory, nodeuuid) < 0)
        return -1;
    // The lock covers both the link in the node's directory and the reading of its datastore
    // membership. It is released before the datastore lock is taken, so the two are not held
    // together here.
    if (NodeLockStr(nodeuuid) < 0)
        return -1;
    log_info("Update Node %s ref VDisk %s", nodeuuid, vdisk->vdiskuuid);
    int rc = link_vdisk_in(F, nodevd, vdisk->vdiskuuid);
    char ds[UUID_TEXT] = {};
    int member_ds = 0;
    if (rc == 0 && !has_ds)
        member_ds = member_datastore(nodeuuid, ds);
    NodeUnlockStr(nodeuuid);
    if (rc < 0 || member_ds < 0)
        return -1;
    if (has_ds || member_ds == 0)
        return 0;

    char target[kLinkMax];
    // Two steps up from VDisk/<vdisk> is the work directory. VDiskGone takes the datastore's name
    // from the last component of this target, so the form must stay in step with the code there.
    snprintf(target, sizeof(target), "../../Datastore/%s", ds);
    if (symlinkat(target, vdiskfd, "datastore") < 0) {
        log_err("symlink(%s/datastore, %s): %s", vdiskpath, target, strerror(errno));
        return -1;
    }
    char dsvd[VUX_PATH_MAX];
    if (path_fmt(dsvd, "%s/Datastore/%s/vdisks", cfg_work_directory, ds) < 0)
        return -1;
    // The link back from the datastore is changed under that datastore's own lock, as VDiskGone
    // does when it removes it.
    if (DatastoreLockStr(ds) < 0)
        return -1;
    log_info("Update Datastore %s ref VDisk %s", ds, vdisk->vdiskuuid);
    rc = link_vdisk_in(F, dsvd, vdisk->vdiskuuid);
    DatastoreUnlockStr(ds);
    return rc;
}

int MemberinfoDelete(const VDisk *vdisk, const char *nodeuuid)
{
    log_info("Update VDisk %s delete Member %s", vdisk->vdiskuuid, nodeuuid);
    // The node id comes from the membership file, which other programs write too.
    if (ident_check_text(nodeuuid) < 0) {
        log_err("Invalid member identifier `%s' of VDisk %s", nodeuuid, vdisk->vdiskuuid);
        return -1;
    }
    char dir[VUX_PATH_MAX], link[VUX_PATH_MAX];
    if (path_fmt(dir, "%s/VDisk/%s/memberinfo/%s", cfg_work_directory, vdisk->vdiskuuid,
                 nodeuuid) < 0 ||
        path_fmt(link, "%s/Node/%s/vdisks/%s", cfg_work_directory, nodeuuid,
                 vdisk->vdiskuuid) < 0) {
        log_err("Path of member %s of VDisk %s too long", nodeuuid, vdisk->vdiskuuid);
        return -1;
    }
    // The member directory goes before the node's link. If its removal fails, the link remains and
    // a later PING without the VDisk can still find this member to prune.
    if (rm_fr(dir) != 0) {
        log_err("Could not remove %s", dir);
        return -1;
    }
    log_info("Update Node %s unref VDisk %s", nodeuuid, vdisk->vdiskuuid);
    if (NodeLockStr(nodeuuid) < 0)
        return -1;
    int rc = 0;
    struct stat st;
    // An absent link is a success, because the aim is that it should not exist. Other errors set
    // rc so that the lock is still released on the way out.
    if (lstat(link, &st) == 0) {
        log_debug("%s [UNLINK]", link);
        if (unlink(link) < 0) {
            log_err("unlink(%s): %s", link, strerror(errno));
            rc = -1;
        }
    } else if (errno != ENOENT) {
        log_err("lstat(%s): %s", link, strerror(errno));
        rc = -1;
    }
    NodeUnlockStr(nodeuuid);
    return rc;
}

int MembershipLoad(MemberList *members, int *count, const char *vdiskpath, int vdiskfd)
{
    // The list must come in empty, since a malformed file flushes it completely and would take
    // earlier entries along.
    assert(TAILQ_EMPTY(members));
    Fd fd(fd_openat(vdiskfd, "membership", O_RDONLY | O_NOFOLLOW, 0));
    if (fd.fd < 0)
        return -1;
    char *text = nullptr;
    ssize_t len = FileLoad(fd.fd, &text);
    if (len < 0)
        return -1;
    std::unique_ptr<char, decltype(&free)> owned(text, free);
    int n = 0;
    if (len > 0) {
        // A text of 12 and 15, each followed by a newline, gives two members. Without the last
        // newline the loop does not start and the file is refused, as the last number may have
        // been cut short.
        bool ok = text[len - 1] == '\n';
        // Bounded by the length read: a NUL byte is no end of the list but a fault in it.
        for (char *line = text; ok && line < text + len;) {
            char *end;
            // strtoul reports overflow through errno and does not reset it, so it is cleared
            // before each number. Where unsigned long has 32 bits, the range test alone would miss
            // an overflow.
            errno = 0;
            unsigned long id = strtoul(line, &end, 10);
            if (end == line || *end != '\n' || id == 0 || id > UINT32_MAX || errno != 0) {
                ok = false;
                break;
            }
            *end = '\0';
            Member *m;
            if (MemberAlloc(&m) < 0) {
                MemberListFlush(members);
                return -1;
            }
            m->mbe.node = (uint32_t)id;
            MemberInit(m, nullptr);
            TAILQ_INSERT_TAIL(members, m, link);
            log_debug("%s/membership=%s [%d]", vdiskpath, m->uuid, n);
            n++;
            line = end + 1;
        }
        if (!ok) {
            log_err("Malformed file %s/membership", vdiskpath);
            MemberListFlush(members);
            return -1;
        }
    }
    // The count is stored on success only, and callers that just want the list pass a null
    // pointer.
    if (count != nullptr)
        *count = n;
    return 0;
}

int MembershipStore(const VDisk *vdisk, const char *vdiskpath, int vdiskfd)
{
    // With no members nothing is written, and a membership file already there keeps its contents.
    if (TAILQ_EMPTY(&vdisk->members))
        return 0;
    std::string text;
    const Member *m;
    TAILQ_FOREACH(m, &vdisk->members, link) {
        // One identifier per line, each with its newline, is the form MembershipLoad insists on.
        text += m->uuid;
        text += '\n';
    }
    log_debug("%s/membership", vdiskpath);
    return AttrStore(vdiskfd, "membership", "%s", text.c_str()) < 0 ? -1 : 0;
}

int VDiskLoad(const Node *node, VDisk *vdisk)
{
    // The caller passes a VDisk with its identifier set and its parent and lists empty; the load
    // fills them in and does not clear earlier contents.
    assert(vdisk->vdiskuuid[0] != '\0' && vdisk->parentuuid[0] == '\0');
    assert(TAILQ_EMPTY(&vdisk->members) && TAILQ_EMPTY(&vdisk->frontends));
    log_info("Load VDisk %s by Node %s", vdisk->vdiskuuid,
             node != nullptr ? node->nodeuuid : "NONE");
    // Zeroing matters for the result: optional or unread fields, such as transaction_id and the
    // frontend count of an empty file, keep this zero, and so do all per-member fields when no
    // node is given.
    memset(&vdisk->vde, 0, sizeof(vdisk->vde));
    char path[VUX_PATH_MAX];
    if (vdisk_path(path, vdisk->vdiskuuid) < 0)
        return -1;
    log_debug("%s [OPEN]", path);
    Fd fd(dir_open(path));
    if (fd.fd < 0)
        return -1;
    int rc = load_vdisk_files(vdisk, path, fd.fd);
    if (rc == 0 && node != nullptr)
        rc = load_member_view(node, vdisk, path, fd.fd);
    // The member list may be loaded already when the frontends fail, so it is emptied here and a
    // failed load leaves both lists empty.
    if (rc < 0) {
        MemberListFlush(&vdisk->members);
        vdisk->members_count = 0;
    }
    return rc;
}

int VDiskGone(const Hdr *hdr, VDisk *vdisk)
{
    char sender[UUID_TEXT];
    snprintf(sender, sizeof(sender), "%u", hdr->uid);
    // Takes the sender out first; whether the VDisk itself goes depends on what is then left in
    // memberinfo/.
    if (MemberinfoDelete(vdisk, sender) < 0)
        return -1;
    char path[VUX_PATH_MAX], mi[VUX_PATH_MAX], dslink[VUX_PATH_MAX];
    if (vdisk_path(path, vdisk->vdiskuuid) < 0 || path_fmt(mi, "%s/memberinfo", path) < 0 ||
        path_fmt(dslink, "%s/datastore", path) < 0)
        return -1;
    // rmdir doubles as the test for the last member. With members 12 and 15, the call for 12 finds
    // memberinfo/15 still there and ends with success; the call for 15 removes the directory and
    // goes on. ENOENT passes too, so a removal that stopped after this step can be finished later.
    if (rmdir(mi) < 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
            return 0; // other members remain
        if (errno != ENOENT) {
            log_err("rmdir(%s): %s", mi, strerror(errno));
            return -1;
        }
    }
    // The caller must have filled in vde.snapshot and parentuuid, as nothing is loaded here. The
    // parent lock covers just the removal of the link.
    if (vdisk->vde.snapshot) {
        if (ParentLock(vdisk) < 0)
            return -1;
        int rc = ParentUpdate_UnrefSnapshot(vdisk);
        ParentUnlock(vdisk);
        if (rc < 0)
            return -1;
    }
    char target[kLinkMax];
    // readlink adds no NUL, so one byte is kept free for it. ENOENT means the VDisk never got a
    // datastore link and the block below is skipped.
    ssize_t n = readlink(dslink, target, sizeof(target) - 1);
    if (n < 0 && errno != ENOENT) {
        log_err("readlink(%s): %s", dslink, strerror(errno));
        return -1;
    }
    if (n >= 0) {
        target[n] = '\0';
        // Only the last component counts: ../../Datastore/7 gives 7. It is checked as an
        // identifier because it becomes both a lock name and part of the path to unlink.
        const char *slash = strrchr(target, '/');
        if (slash == nullptr || slash[1] == '\0' || ident_check_text(slash + 1) < 0) {
            log_err("Malformed symlink %s: %s", dslink, target);
            return -1;
        }
        const char *ds = slash + 1;
        char dsvd[VUX_PATH_MAX];
        if (path_fmt(dsvd, "%s/Datastore/%s/vdisks/%s", cfg_work_directory, ds,
                     vdisk->vdiskuuid) < 0)
            return -1;
        if (DatastoreLockStr(ds) < 0)
            return -1;
        log_info("Update Datastore %s unref VDisk %s", ds, vdisk->vdiskuuid);
        int rc = 0;
        // A link that is already gone is accepted, so a repeated removal gets past this step.
        if (unlink(dsvd) < 0 && errno != ENOENT) {
            log_err("unlink(%s): %s", dsvd, strerror(errno));
            rc = -1;
        }
        DatastoreUnlockStr(ds);
        if (rc < 0)
            return -1;
    }
    log_info("Delete VDisk %s", vdisk->vdiskuuid);
    // The directory goes last because the datastore link was read from it. If an earlier step
    // fails, the directory is still there for another attempt.
    if (rm_fr(path) != 0) {
        log_err("Could not remove %s", path);
        return -1;
    }
    return 0;
}

int ParentUpdate_RefSnapshot(const VDisk *vdisk)
{
    char path[VUX_PATH_MAX];
    if (vdisk_path(path, vdisk->parentuuid) < 0)
        return -1;
    log_debug("%s/VDisk/%s [STAT]", cfg_work_directory, vdisk->parentuuid);
    struct stat st;
    if (lstat(path, &st) < 0) {
        if (errno == ENOENT)
            return 0; // the parent is not known yet
        log_err("lstat(%s): %s", path, strerror(errno));
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        log_err("%s not a directory!", path);
        return -1;
    }
    Fd fd(dir_open(path));
    if (fd.fd < 0)
        return -1;
    // write_new_vdisk makes snapshots/ only for a VDisk that is not itself a snapshot, so a parent
    // without that directory ends in an error here.
    Fd sfd(subdir_open(fd.fd, "snapshots"));
    if (sfd.fd < 0)
        return -1;
    int have = entry_exists(sfd.fd, vdisk->vdiskuuid);
    if (have < 0) {
        log_err("lstat(%s/snapshots/%s): %s", path, vdisk->vdiskuuid, strerror(errno));
        return -1;
    }
    if (have)
        return 0;
    log_info("Update VDisk %s ref Snapshot %s", vdisk->parentuuid, vdisk->vdiskuuid);
    char target[kLinkMax];
    // From VDisk/<parent>/snapshots three steps up lead to the work directory, as with the links
    // made by link_vdisk_in.
    snprintf(target, sizeof(target), "../../../VDisk/%s", vdisk->vdiskuuid);
    if (symlinkat(target, sfd.fd, vdisk->vdiskuuid) < 0) {
        log_err("symlink(%s/snapshots/%s, %s): %s", path, vdisk->vdiskuuid, target,
                strerror(errno));
        return -1;
    }
    return 0;
}

int ParentUpdate_UnrefSnapshot(const VDisk *vdisk)
{
    char link[VUX_PATH_MAX];
    if (path_fmt(link, "%s/VDisk/%s/snapshots/%s", cfg_work_directory, vdisk->parentuuid,
                 vdisk->vdiskuuid) < 0)
        return -1;
    log_info("Update VDisk %s unref Snapshot %s", vdisk->parentuuid, vdisk->vdiskuuid);
    // ENOENT is no error: the link may not have been made if the parent was unknown, or an earlier
    // removal took it away.
    if (unlink(link) < 0 && errno != ENOENT) {
        log_err("unlink(%s): %s", link, strerror(errno));
        return -1;
    }
    return 0;
}
