// The object tree of vux: in-memory records of nodes and virtual disks, and the Node and
// Datastore directories under the work directory.
//
// Callers take each object's lock (NodeLock, DatastoreLock, VDiskLock ...) around every
// operation on its directory; the operations themselves take no lock, except where a VDisk
// operation touches a node or datastore (at most one lock per object kind at a time, a
// VDisk lock outermost).
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <sys/queue.h>

#include "records.h"

// Identifier texts: up to 15 characters and a terminator.
constexpr size_t UUID_TEXT = 16;

struct Member {
    MemberEntry mbe;
    char uuid[UUID_TEXT]; // node id in decimal
    TAILQ_ENTRY(Member) link;
};
TAILQ_HEAD(MemberList, Member);

struct Frontend {
    FrontendEntry fee;
    char ipaddr[UUID_TEXT]; // dotted IPv4 text
    TAILQ_ENTRY(Frontend) link;
};
TAILQ_HEAD(FrontendList, Frontend);

struct VDisk {
    VDiskEntry vde;
    char vdiskuuid[UUID_TEXT];
    char parentuuid[UUID_TEXT]; // empty unless a snapshot
    MemberList members;
    int members_count;
    FrontendList frontends;
    int frontends_count;
};

// Byte-wise identifier order (strcmp of vdiskuuid).
int VDiskCompare(const VDisk *a, const VDisk *b);
struct VDiskLess {
    bool operator()(const VDisk *a, const VDisk *b) const { return VDiskCompare(a, b) < 0; }
};

// Ordered set of VDisks with the operations of the BSD RB interface; the set does the
// balancing. A tree owns its elements.
struct VDiskTree {
    std::set<VDisk *, VDiskLess> rbh;
};
VDisk *VDiskTree_RB_INSERT(VDiskTree *t, VDisk *v); // the element already there, or NULL
VDisk *VDiskTree_RB_FIND(VDiskTree *t, const VDisk *key);
VDisk *VDiskTree_RB_NFIND(VDiskTree *t, const VDisk *key);
VDisk *VDiskTree_RB_NEXT(VDiskTree *t, const VDisk *v);
VDisk *VDiskTree_RB_PREV(VDiskTree *t, const VDisk *v);
VDisk *VDiskTree_RB_MINMAX(VDiskTree *t, int val); // val < 0: minimum, > 0: maximum
VDisk *VDiskTree_RB_REMOVE(VDiskTree *t, VDisk *v);
bool VDiskTree_RB_EMPTY(const VDiskTree *t);
void VDiskTreeFlush(VDiskTree *t);
int VDiskTreeAlloc(VDiskTree **tp);
void VDiskTreeFree(VDiskTree *t);

int VDiskAlloc(VDisk **vp);
// Copies vde when given, then sets vdiskuuid (and parentuuid of a snapshot) from the entry
// already in the record. -1 when an identifier is not a valid path component.
int VDiskInit(VDisk *v, const VDiskEntry *vde);
void VDiskFree(VDisk *v);

int MemberAlloc(Member **mp);
void MemberInit(Member *m, const MemberEntry *mbe);
void MemberFree(Member *m);
Member *MemberLookup(MemberList *list, uint32_t nodeid);
void MemberListFlush(MemberList *list);
int FrontendAlloc(Frontend **fp);
void FrontendFree(Frontend *f);
void FrontendListFlush(FrontendList *list);

struct Node {
    Hdr hdr;
    DatastoreEntry dse;
    AuxPingData aux;
    char nodeuuid[UUID_TEXT];
    char dsuuid[UUID_TEXT]; // empty when the node belongs to no datastore
    uint32_t nodeid;
    TAILQ_ENTRY(Node) link;
    VDiskTree vdisks;
};
TAILQ_HEAD(NodeList, Node);

int NodeAlloc(Node **np);
void NodeFree(Node *np);
int NodeListAlloc(NodeList **lp);
void NodeListFlush(NodeList *list);
void NodeListFree(NodeList *list);

// Node directory Node/<id>/.
int NodeCreate(const Hdr *hdr, const char *ipaddr);
int NodeUpdate_HEARTBEAT(const Hdr *hdr);
int NodeUpdate_AuxPing(const Hdr *hdr, const AuxPingData *aux);
int NodeUpdate_RefDatastore(const Hdr *hdr, const DatastoreEntry *dse);
int NodeUpdate_UnrefDatastore(const Hdr *hdr);
int NodeLoad(Node *np);
int NodeLoad_DSMember(const char *nodeuuid, char *dsuuid, size_t ds_len);
// The same for a node that may belong to no datastore: 0 with dsuuid set, or cleared when
// the node has no datastoremember file; -1 when the file exists but cannot be read.
int node_dsmember(const char *nodeuuid, char *dsuuid, size_t ds_len);
int NodeLoad_VDisks(uint32_t nodeid, VDiskTree *vdtp);

// Datastore directory Datastore/<ds>/.
int DatastoreCreate(const Hdr *hdr, const DatastoreEntry *dse);
int DatastoreUpdate_UnrefNode(const char *dsuuid, const char *nodeuuid);
int DatastoreLoad(const char *dsuuid, DatastoreEntry *dse);

// Per-object locks: PathLock's result, or -1 when the name is too long or the identifier
// is not a valid path component. Unlocks build the same name.
int NodeLock(uint32_t nodeid);
void NodeUnlock(uint32_t nodeid);
int NodeLockStr(const char *nodeuuid);
void NodeUnlockStr(const char *nodeuuid);
int DatastoreLock(const DatastoreEntry *dse);
void DatastoreUnlock(const DatastoreEntry *dse);
int DatastoreLockStr(const char *dsuuid);
void DatastoreUnlockStr(const char *dsuuid);
int VDiskLock(const VDisk *v);
void VDiskUnlock(const VDisk *v);
int ParentLock(const VDisk *v); // v must be a snapshot
void ParentUnlock(const VDisk *v);

// Opens a directory of the tree without following a link at its name.
int dir_open(const char *path);
// mkdir that accepts an existing directory; 0, or -1 with errno set (nothing logged).
int dir_make(const char *path);
int dir_makeat(int dirfd, const char *name);
