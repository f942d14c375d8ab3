// Byte-exact conversion of the datagram records, the receive size checks and the dumps.
#include "records.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "syslog.h"

#define ASSERT_AT(type, field, off) \
    static_assert(offsetof(type, field) == (off), #type "." #field " offset")

static_assert(sizeof(Hdr) == HDR_SIZE);
ASSERT_AT(Hdr, major, 0);
ASSERT_AT(Hdr, minor, 1);
ASSERT_AT(Hdr, type, 2);
ASSERT_AT(Hdr, nodestatus, 3);
ASSERT_AT(Hdr, uid, 4);
ASSERT_AT(Hdr, vendor, 8);
ASSERT_AT(Hdr, model, 40);
ASSERT_AT(Hdr, revision.freespace, 72);
ASSERT_AT(Hdr, revision.utilization, 76);
ASSERT_AT(Hdr, revision.rev, 80);
ASSERT_AT(Hdr, serial, 104);
ASSERT_AT(Hdr, hbtl, 168);
ASSERT_AT(Hdr, size, 200);
ASSERT_AT(Hdr, performance, 204);
ASSERT_AT(Hdr, hostid, 205);

static_assert(sizeof(DatastoreEntry) == DSE_SIZE);
ASSERT_AT(DatastoreEntry, uuid, 0);
ASSERT_AT(DatastoreEntry, name, 14);
ASSERT_AT(DatastoreEntry, description, 46);
ASSERT_AT(DatastoreEntry, sector_size, 78);
ASSERT_AT(DatastoreEntry, replicas, 82);
ASSERT_AT(DatastoreEntry, stripes, 84);
ASSERT_AT(DatastoreEntry, overcommit, 86);

static_assert(sizeof(AuxPingData) == AUX_SIZE);
ASSERT_AT(AuxPingData, length, 0);
ASSERT_AT(AuxPingData, allocatedspace, 4);
ASSERT_AT(AuxPingData, curvdisks, 8);
ASSERT_AT(AuxPingData, curvdisksforctrl, 12);
ASSERT_AT(AuxPingData, maxvdisksforctrl, 16);
ASSERT_AT(AuxPingData, memtotal, 20);
ASSERT_AT(AuxPingData, memavail, 24);

static_assert(sizeof(VDiskEntry) == VDE_SIZE);
ASSERT_AT(VDiskEntry, transaction_id, 0);
ASSERT_AT(VDiskEntry, uuid, 4);
ASSERT_AT(VDiskEntry, name.old_mshipgencnt, 18);
ASSERT_AT(VDiskEntry, name.name, 20);
ASSERT_AT(VDiskEntry, name.mshipgencnt, 48);
ASSERT_AT(VDiskEntry, sector_size, 50);
ASSERT_AT(VDiskEntry, numkeys, 54);
ASSERT_AT(VDiskEntry, sectors, 62);
ASSERT_AT(VDiskEntry, seqno, 70);
ASSERT_AT(VDiskEntry, description.snap.y, 78);
ASSERT_AT(VDiskEntry, description.snap.m, 79);
ASSERT_AT(VDiskEntry, description.snap.d, 80);
ASSERT_AT(VDiskEntry, description.snap.H, 82);
ASSERT_AT(VDiskEntry, description.snap.M, 83);
ASSERT_AT(VDiskEntry, description.snap.S, 84);
ASSERT_AT(VDiskEntry, description.snap.parent, 85);
ASSERT_AT(VDiskEntry, description.descr, 78);
ASSERT_AT(VDiskEntry, status, 110);
ASSERT_AT(VDiskEntry, port, 111);
ASSERT_AT(VDiskEntry, replicas, 113);
ASSERT_AT(VDiskEntry, st_mem, 115);
ASSERT_AT(VDiskEntry, st_mems, 116);
ASSERT_AT(VDiskEntry, st_size, 117);
ASSERT_AT(VDiskEntry, snapshot, 119);
ASSERT_AT(VDiskEntry, members, 121);
ASSERT_AT(VDiskEntry, frontends, 123);

static_assert(sizeof(VDiskDeleteEntry) == VDDE_SIZE);
ASSERT_AT(VDiskDeleteEntry, node, 0);
ASSERT_AT(VDiskDeleteEntry, uuid, 4);
static_assert(sizeof(MemberEntry) == MBE_SIZE);
static_assert(sizeof(FrontendEntry) == FEE_SIZE);

namespace {

// The only place where wire byte order is handled.
uint16_t get_le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t get_le32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
uint64_t get_le64(const unsigned char *p)
{
    return (uint64_t)get_le32(p) | (uint64_t)get_le32(p + 4) << 32;
}
uint16_t get_be16(const unsigned char *p) { return (uint16_t)(p[0] << 8 | p[1]); }
void put_le16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}
void put_le32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}
void put_le64(unsigned char *p, uint64_t v)
{
    put_le32(p, (uint32_t)v);
    put_le32(p + 4, (uint32_t)(v >> 32));
}
void put_be16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)(v >> 8);
    p[1] = (unsigned char)v;
}

// Copies a fixed-width text field in either direction.
template <size_t N> void get_text(char (&dst)[N], const unsigned char *p) { memcpy(dst, p, N); }
template <size_t N> void put_text(unsigned char *p, const char (&src)[N]) { memcpy(p, src, N); }

// An identifier for a log line: bounded, and control bytes shown as '?'.
const char *printable(const char *field, size_t width, char (&out)[UUID_LEN + 1])
{
    size_t i = 0;
    for (; i < width && i < UUID_LEN && field[i] != '\0'; i++)
        out[i] = (field[i] >= 0x20 && field[i] < 0x7f) ? field[i] : '?';
    out[i] = '\0';
    return out;
}

const char *const Msg_Types[36] = {
    "READ_REQ",           "WRITE_REQ",
    "READ_RSP",           "WRITE_RSP",
    "PING",               "INFO_REQ",
    "INFO_RSP",           "HASH_BROADCAST",
    "CREATE_REQ",         "ACTIVATE_REQ",
    "DEACTIVATE_REQ",     "DELETE_REQ",
    "SNAPSHOT_REQ",       "SESSION_PING",
    "ACTIVATE_HEAD_REQ",  "DEACTIVATE_HEAD_REQ",
    "DS_PING",            "DSCREATE_REQ",
    "DSDELETE_REQ",       "UPDATE_REQ",
    "START_VDISK_TXN_REQ", "END_VDISK_TXN_REQ",
    "FAIL_VDISK_TXN_REQ", "GET_VDISK_INFO_REQ",
    "ENABLE_VDISK_SYNC_MASTER", "ENABLE_VDISK_SYNC_SLAVE",
    "DISABLE_VDISK_SYNC", "PAUSE_VDISK_HEAD_REQ",
    "UNPAUSE_VDISK_HEAD_REQ", "SET_SEQNO",
    "SET_NODEMEMS",       "SET_VDISK_SIZE",
    "HEARTBEAT",          "SINGLE_VDISK_PING",
    "VDISK_DELETED",      "UNKNOWN",
};

} // namespace

void hdr_decode(const unsigned char *p, Hdr *h)
{
    h->major = p[0];
    h->minor = p[1];
    h->type = p[2];
    h->nodestatus = p[3];
    h->uid = get_le32(p + 4);
    get_text(h->vendor, p + 8);
    get_text(h->model, p + 40);
    h->revision.freespace = get_le32(p + 72);
    h->revision.utilization = get_le32(p + 76);
    get_text(h->revision.rev, p + 80);
    get_text(h->serial, p + 104);
    get_text(h->hbtl, p + 168);
    h->size = get_le32(p + 200);
    h->performance = p[204];
    h->hostid = get_le16(p + 205);
}

void hdr_encode(const Hdr *h, unsigned char *p)
{
    p[0] = h->major;
    p[1] = h->minor;
    p[2] = h->type;
    p[3] = h->nodestatus;
    put_le32(p + 4, h->uid);
    put_text(p + 8, h->vendor);
    put_text(p + 40, h->model);
    put_le32(p + 72, h->revision.freespace);
    put_le32(p + 76, h->revision.utilization);
    put_text(p + 80, h->revision.rev);
    put_text(p + 104, h->serial);
    put_text(p + 168, h->hbtl);
    put_le32(p + 200, h->size);
    p[204] = h->performance;
    put_le16(p + 205, h->hostid);
}

void dse_decode(const unsigned char *p, DatastoreEntry *d)
{
    get_text(d->uuid, p);
    get_text(d->name, p + 14);
    get_text(d->description, p + 46);
    d->sector_size = get_le32(p + 78);
    d->replicas = get_le16(p + 82);
    d->stripes = get_le16(p + 84);
    d->overcommit = p[86];
}

void dse_encode(const DatastoreEntry *d, unsigned char *p)
{
    put_text(p, d->uuid);
    put_text(p + 14, d->name);
    put_text(p + 46, d->description);
    put_le32(p + 78, d->sector_size);
    put_le16(p + 82, d->replicas);
    put_le16(p + 84, d->stripes);
    p[86] = d->overcommit;
}

void aux_decode(const unsigned char *p, AuxPingData *a)
{
    a->length = get_le32(p);
    a->allocatedspace = get_le32(p + 4);
    a->curvdisks = get_le32(p + 8);
    a->curvdisksforctrl = get_le32(p + 12);
    a->maxvdisksforctrl = get_le32(p + 16);
    a->memtotal = get_le32(p + 20);
    a->memavail = get_le32(p + 24);
}

void aux_encode(const AuxPingData *a, unsigned char *p)
{
    put_le32(p, a->length);
    put_le32(p + 4, a->allocatedspace);
    put_le32(p + 8, a->curvdisks);
    put_le32(p + 12, a->curvdisksforctrl);
    put_le32(p + 16, a->maxvdisksforctrl);
    put_le32(p + 20, a->memtotal);
    put_le32(p + 24, a->memavail);
}

void vde_decode(const unsigned char *p, VDiskEntry *v)
{
    v->transaction_id = get_le32(p);
    get_text(v->uuid, p + 4);
    get_text(v->name.old_mshipgencnt, p + 18);
    get_text(v->name.name, p + 20);
    v->name.mshipgencnt = get_be16(p + 48);
    v->sector_size = get_le32(p + 50);
    v->numkeys = get_le64(p + 54);
    v->sectors = get_le64(p + 62);
    v->seqno = get_le64(p + 70);
    // The union is decoded both ways; the snapshot flag below says which view holds.
    get_text(v->description.descr, p + 78);
    v->description.snap.d = get_le16(p + 80);
    v->status = p[110];
    v->port = get_le16(p + 111);
    v->replicas = get_le16(p + 113);
    v->st_mem = p[115];
    v->st_mems = p[116];
    v->st_size = get_le16(p + 117);
    v->snapshot = get_le16(p + 119);
    v->members = get_le16(p + 121);
    v->frontends = get_le16(p + 123);
}

void vde_encode(const VDiskEntry *v, unsigned char *p)
{
    put_le32(p, v->transaction_id);
    put_text(p + 4, v->uuid);
    put_text(p + 18, v->name.old_mshipgencnt);
    put_text(p + 20, v->name.name);
    put_be16(p + 48, v->name.mshipgencnt);
    put_le32(p + 50, v->sector_size);
    put_le64(p + 54, v->numkeys);
    put_le64(p + 62, v->sectors);
    put_le64(p + 70, v->seqno);
    if (v->snapshot) {
        const VDiskSnap &s = v->description.snap;
        memset(p + 78, 0, sizeof(v->description));
        p[78] = s.y;
        p[79] = s.m;
        put_le16(p + 80, s.d);
        p[82] = s.H;
        p[83] = s.M;
        p[84] = s.S;
        put_text(p + 85, s.parent);
    } else {
        put_text(p + 78, v->description.descr);
    }
    p[110] = v->status;
    put_le16(p + 111, v->port);
    put_le16(p + 113, v->replicas);
    p[115] = v->st_mem;
    p[116] = v->st_mems;
    put_le16(p + 117, v->st_size);
    put_le16(p + 119, v->snapshot);
    put_le16(p + 121, v->members);
    put_le16(p + 123, v->frontends);
}

void vdde_decode(const unsigned char *p, VDiskDeleteEntry *e)
{
    e->node = get_le32(p);
    get_text(e->uuid, p + 4);
}

void vdde_encode(const VDiskDeleteEntry *e, unsigned char *p)
{
    put_le32(p, e->node);
    put_text(p + 4, e->uuid);
}

void mbe_decode(const unsigned char *p, MemberEntry *m) { m->node = get_le32(p); }
void mbe_encode(const MemberEntry *m, unsigned char *p) { put_le32(p, m->node); }
void fee_decode(const unsigned char *p, FrontendEntry *f) { f->node = get_le32(p); }
void fee_encode(const FrontendEntry *f, unsigned char *p) { put_le32(p, f->node); }

int ident_check(const char *field, size_t width)
{
    size_t len = strnlen(field, width);
    if (len == 0 || memchr(field, '/', len) != nullptr)
        return -1;
    if ((len == 1 && field[0] == '.') || (len == 2 && field[0] == '.' && field[1] == '.'))
        return -1;
    return (int)len;
}

int ident_check_text(const char *text)
{
    if (strnlen(text, UUID_LEN + 1) > UUID_LEN)
        return -1;
    return ident_check(text, UUID_LEN) < 0 ? -1 : 0;
}

int msg_hdr(const unsigned char *buf, size_t len, Hdr *hdr)
{
    if (len < HDR_SIZE) {
        log_err("Malformed packet? #1");
        return -1;
    }
    hdr_decode(buf, hdr);
    return 0;
}

int msg_vdisk_block(const unsigned char *buf, size_t len, size_t *off, VDiskBlock *blk)
{
    size_t at = *off;
    if (at + VDE_SIZE > len)
        return 0;
    vde_decode(buf + at, &blk->vde);
    at += VDE_SIZE;
    size_t members = blk->vde.members, frontends = blk->vde.frontends;
    if (at + members * MBE_SIZE > len) {
        log_err("Malformed packet? #2");
        return -1;
    }
    blk->members = buf + at;
    at += members * MBE_SIZE;
    if (at + frontends * FEE_SIZE > len) {
        log_err("Malformed packet? #3");
        return -1;
    }
    blk->frontends = buf + at;
    at += frontends * FEE_SIZE;

    char shown[UUID_LEN + 1];
    if (ident_check(blk->vde.uuid, UUID_LEN) < 0) {
        log_err("Invalid VDisk identifier `%s'",
                printable(blk->vde.uuid, UUID_LEN, shown));
        return -1;
    }
    if (blk->vde.snapshot &&
        ident_check(blk->vde.description.snap.parent, UUID_LEN) < 0) {
        log_err("Invalid parent identifier `%s' of snapshot %.*s",
                printable(blk->vde.description.snap.parent, UUID_LEN, shown), (int)UUID_LEN,
                blk->vde.uuid);
        return -1;
    }
    // Removing a snapshot takes its parent's lock while holding its own: a snapshot that
    // names itself would wait on its own lock and be left half removed.
    if (blk->vde.snapshot &&
        strncmp(blk->vde.description.snap.parent, blk->vde.uuid, UUID_LEN) == 0) {
        log_err("Snapshot %s names itself as parent", printable(blk->vde.uuid, UUID_LEN, shown));
        return -1;
    }
    *off = at;
    return 1;
}

int msg_ds_entry(const unsigned char *buf, size_t len, DatastoreEntry *dse)
{
    if (len < DS_PING_LEN)
        return 0;
    dse_decode(buf + HDR_SIZE, dse);
    if (ident_check(dse->uuid, UUID_LEN) < 0) {
        char shown[UUID_LEN + 1];
        log_err("Invalid Datastore identifier `%s'", printable(dse->uuid, UUID_LEN, shown));
        return -1;
    }
    return 1;
}

int msg_vdisk_deleted(const unsigned char *buf, size_t len, const Hdr *hdr,
                      VDiskDeleteEntry *vdde)
{
    if (len < VDISK_DELETED_LEN) {
        log_err("Malformed packet? #4");
        return -1;
    }
    vdde_decode(buf + HDR_SIZE, vdde);
    if (vdde->node != hdr->uid) {
        log_err("HASHREQ_VDISK_DELETED %u != %u, using %u", hdr->uid, vdde->node, hdr->uid);
        vdde->node = hdr->uid;
    }
    if (ident_check(vdde->uuid, UUID_LEN) < 0) {
        char shown[UUID_LEN + 1];
        log_err("Invalid deleted VDisk identifier `%s'", printable(vdde->uuid, UUID_LEN, shown));
        return -1;
    }
    return 0;
}

int msg_aux_ping(const unsigned char *buf, size_t len, AuxPingData *aux)
{
    if (len < AUX_PING_LEN) {
        log_err("Malformed Node Ping?");
        return -1;
    }
    aux_decode(buf + AUX_PING_DATA_OFF, aux);
    return 0;
}

bool proto_has_gencnt(unsigned major, unsigned minor)
{
    return major > 1 || (major == 1 && minor >= 8);
}

void vde_gencnt_compat(const Hdr *hdr, VDiskEntry *vde)
{
    if (proto_has_gencnt(hdr->major, hdr->minor))
        return;
    // No digit check: old senders always wrote two digits, the bytes are taken as signed.
    const signed char *d = (const signed char *)vde->name.old_mshipgencnt;
    vde->name.mshipgencnt = (uint16_t)(10 * (d[0] - '0') + (d[1] - '0'));
}

void vde_set_gencnt(VDiskEntry *vde, unsigned count, unsigned major, unsigned minor)
{
    vde->name.old_mshipgencnt[0] = (char)('0' + count % 100 / 10);
    vde->name.old_mshipgencnt[1] = (char)('0' + count % 10);
    if (proto_has_gencnt(major, minor))
        vde->name.mshipgencnt = (uint16_t)count;
}

const char *msg_type(const Hdr *hdr)
{
    return hdr->type < std::size(Msg_Types) ? Msg_Types[hdr->type] : "UNKNOWN";
}

void hdr_dump(const Hdr *h)
{
    log_debug("major=%u", h->major);
    log_debug("minor=%u", h->minor);
    log_debug("type=%u [%s]", h->type, msg_type(h));
    log_debug("nodestatus=%u", h->nodestatus);
    log_debug("uid=%u", h->uid);
    log_debug("vendor=%.*s", 32, h->vendor);
    log_debug("model=%.*s", 32, h->model);
    log_debug("revision.freespace=%u", h->revision.freespace);
    log_debug("revision.utilization=%u", h->revision.utilization);
    log_debug("revision.rev=%.*s", 24, h->revision.rev);
    log_debug("serial=%.*s", 64, h->serial);
    log_debug("hbtl=%.*s", 32, h->hbtl);
    log_debug("size=%u", h->size);
    log_debug("performance=%u", h->performance);
    log_debug("hostid=%u", h->hostid);
}

void dse_dump(const DatastoreEntry *d)
{
    log_debug("uuid=%.*s", 14, d->uuid);
    log_debug("name=%.*s", 32, d->name);
    log_debug("description=%.*s", 32, d->description);
    log_debug("sector_size=%d", (int)d->sector_size);
    log_debug("replicas=%u", d->replicas);
    log_debug("stripes=%u", d->stripes);
    log_debug("overcommit=%u", d->overcommit);
}

void vde_dump(const VDiskEntry *v)
{
    log_debug("transaction_id=%u", v->transaction_id);
    log_debug("uuid=%.*s", 14, v->uuid);
    log_debug("membership_gen_count=%u", v->name.mshipgencnt);
    log_debug("name=%.*s", 28, v->name.name);
    log_debug("sector_size=%u", v->sector_size);
    log_debug("numkeys=%llu", (unsigned long long)v->numkeys);
    log_debug("sectors=%llu", (unsigned long long)v->sectors);
    log_debug("seqno=%llu", (unsigned long long)v->seqno);
    log_debug("snapshot=%u", v->snapshot);
    if (v->snapshot) {
        const VDiskSnap &s = v->description.snap;
        log_debug("parent=%.*s", 14, s.parent);
        log_debug("snaptime=%02d-%02d-%02d_%02d.%02d.%02d", s.y, s.m, s.d, s.H, s.M, s.S);
    } else {
        log_debug("description=%.*s", 32, v->description.descr);
    }
    log_debug("status=%u", v->status);
    log_debug("port=%u", v->port);
    log_debug("replicas=%u", v->replicas);
    log_debug("st_mem=%u", v->st_mem);
    log_debug("st_mems=%u", v->st_mems);
    log_debug("st_size=%u", v->st_size);
    log_debug("members=%u", v->members);
    log_debug("frontends=%u", v->frontends);
}

void mbe_dump(const MemberEntry *m)
{
    log_debug("node=%u", m->node);
}

void fee_dump(const FrontendEntry *f)
{
    struct in_addr in;
    in.s_addr = htonl(f->node);
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr) {
        log_err("inet_ntop(): %s", strerror(errno));
        return;
    }
    log_debug("node=%s", text);
}
