// Datagram records of vux, the message catalogue, and the checked readers of a datagram.
//
// The structs are packed to the wire layout (sizes and offsets are asserted in
// records.cc) but hold host-order values: every record crosses the wire through its
// *_decode / *_encode pair, which converts byte order field by field. All integers are
// little-endian on the wire except VDiskEntry.name.mshipgencnt, which is big-endian.
// Text fields are NUL-padded and not necessarily terminated; read them bounded by width.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t MSG_MAX = 65536;

constexpr size_t HDR_SIZE = 207;
constexpr size_t DSE_SIZE = 87;
constexpr size_t AUX_SIZE = 28;
constexpr size_t VDE_SIZE = 125;
constexpr size_t VDDE_SIZE = 18;
constexpr size_t MBE_SIZE = 4;
constexpr size_t FEE_SIZE = 4;

constexpr size_t UUID_LEN = 14;       // width of every object identifier field
constexpr size_t DS_PING_LEN = HDR_SIZE + DSE_SIZE;            // 294
constexpr size_t VDISK_DELETED_LEN = HDR_SIZE + VDDE_SIZE;     // 225
constexpr size_t AUX_PING_DATA_OFF = HDR_SIZE + 1;             // a zero byte sits between
constexpr size_t AUX_PING_LEN = AUX_PING_DATA_OFF + AUX_SIZE;  // 236

enum MsgType : uint8_t {
    MSG_PING = 4,
    MSG_DS_PING = 16,
    MSG_HEARTBEAT = 32,
    MSG_SINGLE_VDISK_PING = 33,
    MSG_VDISK_DELETED = 34,
    MSG_AUX_PING = 35,
};

struct __attribute__((packed)) Hdr {
    uint8_t major;
    uint8_t minor;
    uint8_t type;
    uint8_t nodestatus; // 1: size carries the backup-channel IPv4 address
    uint32_t uid;
    char vendor[32];
    char model[32];
    struct __attribute__((packed)) {
        uint32_t freespace;
        uint32_t utilization;
        char rev[24];
    } revision;
    char serial[64];
    char hbtl[32];
    uint32_t size;
    uint8_t performance;
    uint16_t hostid;
};

struct __attribute__((packed)) DatastoreEntry {
    char uuid[UUID_LEN];
    char name[32];
    char description[32];
    uint32_t sector_size;
    uint16_t replicas;
    uint16_t stripes;
    uint8_t overcommit;
};

struct __attribute__((packed)) AuxPingData {
    uint32_t length; // always AUX_SIZE
    uint32_t allocatedspace;
    uint32_t curvdisks;
    uint32_t curvdisksforctrl;
    uint32_t maxvdisksforctrl;
    uint32_t memtotal;
    uint32_t memavail;
};

struct __attribute__((packed)) VDiskSnap {
    uint8_t y;
    uint8_t m;
    uint16_t d;
    uint8_t H;
    uint8_t M;
    uint8_t S;
    char parent[UUID_LEN];
};

struct __attribute__((packed)) VDiskEntry {
    uint32_t transaction_id;
    char uuid[UUID_LEN];
    struct __attribute__((packed)) {
        char old_mshipgencnt[2]; // count modulo 100, two ASCII digits (protocol up to 1.7)
        char name[28];
        uint16_t mshipgencnt; // big-endian on the wire; host order here
    } name;
    uint32_t sector_size;
    uint64_t numkeys;
    uint64_t sectors;
    uint64_t seqno;
    union __attribute__((packed)) {
        VDiskSnap snap; // snapshot != 0
        char descr[32];
    } description;
    uint8_t status;
    uint16_t port;
    uint16_t replicas;
    uint8_t st_mem;
    uint8_t st_mems;
    uint16_t st_size;
    uint16_t snapshot;
    uint16_t members;
    uint16_t frontends;
};

struct __attribute__((packed)) VDiskDeleteEntry {
    uint32_t node;
    char uuid[UUID_LEN];
};

struct __attribute__((packed)) MemberEntry {
    uint32_t node;
};

struct __attribute__((packed)) FrontendEntry {
    uint32_t node; // IPv4 address as a number, 10.1.2.3 is 0x0A010203
};

// Raw record conversion; p must hold the record's full size.
void hdr_decode(const unsigned char *p, Hdr *hdr);
void hdr_encode(const Hdr *hdr, unsigned char *p);
void dse_decode(const unsigned char *p, DatastoreEntry *dse);
void dse_encode(const DatastoreEntry *dse, unsigned char *p);
void aux_decode(const unsigned char *p, AuxPingData *aux);
void aux_encode(const AuxPingData *aux, unsigned char *p);
void vde_decode(const unsigned char *p, VDiskEntry *vde);
void vde_encode(const VDiskEntry *vde, unsigned char *p);
void vdde_decode(const unsigned char *p, VDiskDeleteEntry *vdde);
void vdde_encode(const VDiskDeleteEntry *vdde, unsigned char *p);
void mbe_decode(const unsigned char *p, MemberEntry *mbe);
void mbe_encode(const MemberEntry *mbe, unsigned char *p);
void fee_decode(const unsigned char *p, FrontendEntry *fee);
void fee_encode(const FrontendEntry *fee, unsigned char *p);

// Identifier check for texts that become path components and lock names: 1 to width
// characters up to the first NUL, not "." or "..", no '/'. Returns the length or -1.
int ident_check(const char *field, size_t width);
// The same check for a terminated text (at most UUID_LEN characters): 0 or -1.
int ident_check_text(const char *text);

// Checked readers of a received datagram of len bytes. Each logs what it rejects.
// Header: -1 for a datagram shorter than a header ("Malformed packet? #1").
int msg_hdr(const unsigned char *buf, size_t len, Hdr *hdr);

// One VDisk block of a PING or SINGLE_VDISK_PING, read at *off: 1 with the block in blk
// and *off moved past it, 0 when no further VDiskEntry fits, -1 for a block that ends the
// datagram (a missing member or frontend record, a bad identifier).
struct VDiskBlock {
    VDiskEntry vde;
    const unsigned char *members;   // vde.members records of MBE_SIZE
    const unsigned char *frontends; // vde.frontends records of FEE_SIZE
};
int msg_vdisk_block(const unsigned char *buf, size_t len, size_t *off, VDiskBlock *blk);

// DS_PING entry: 1 with dse filled, 0 for a DS_PING without datastore, -1 for an entry with
// a bad identifier (to be dropped; the header is still applied).
int msg_ds_entry(const unsigned char *buf, size_t len, DatastoreEntry *dse);

// VDISK_DELETED entry: 0 with vdde filled (its node forced to the header's), -1 when short
// or its identifier is bad.
int msg_vdisk_deleted(const unsigned char *buf, size_t len, const Hdr *hdr,
                      VDiskDeleteEntry *vdde);

// AUX_PING data at offset 208: 0, or -1 when short.
int msg_aux_ping(const unsigned char *buf, size_t len, AuxPingData *aux);

// Senders of protocol 1.8 and later fill mshipgencnt; older ones only the two digits.
bool proto_has_gencnt(unsigned major, unsigned minor);
// Receiver: for an old sender, the count comes from old_mshipgencnt.
void vde_gencnt_compat(const Hdr *hdr, VDiskEntry *vde);
// Sender: both count fields as a node of version major.minor writes them.
void vde_set_gencnt(VDiskEntry *vde, unsigned count, unsigned major, unsigned minor);

const char *msg_type(const Hdr *hdr);
void hdr_dump(const Hdr *hdr);
void dse_dump(const DatastoreEntry *dse);
void vde_dump(const VDiskEntry *vde);
void mbe_dump(const MemberEntry *mbe);
void fee_dump(const FrontendEntry *fee);
