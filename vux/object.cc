// In-memory records of the object tree, the VDisk set, the per-object lock files and the
// directory helpers shared by the Node, Datastore and VDisk operations.
#include "object.h"

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "io.h"
#include "misc.h"
#include "syslog.h"

int VDiskCompare(const VDisk *a, const VDisk *b)
{
    return strcmp(a->vdiskuuid, b->vdiskuuid);
}

VDisk *VDiskTree_RB_INSERT(VDiskTree *t, VDisk *v)
{
    auto [it, inserted] = t->rbh.insert(v);
    return inserted ? nullptr : *it;
}

VDisk *VDiskTree_RB_FIND(VDiskTree *t, const VDisk *key)
{
    auto it = t->rbh.find(const_cast<VDisk *>(key));
    return it == t->rbh.end() ? nullptr : *it;
}

VDisk *VDiskTree_RB_NFIND(VDiskTree *t, const VDisk *key)
{
    auto it = t->rbh.lower_bound(const_cast<VDisk *>(key));
    return it == t->rbh.end() ? nullptr : *it;
}

VDisk *VDiskTree_RB_NEXT(VDiskTree *t, const VDisk *v)
{
    auto it = t->rbh.upper_bound(const_cast<VDisk *>(v));
    return it == t->rbh.end() ? nullptr : *it;
}

VDisk *VDiskTree_RB_PREV(VDiskTree *t, const VDisk *v)
{
    auto it = t->rbh.lower_bound(const_cast<VDisk *>(v));
    return it == t->rbh.begin() ? nullptr : *--it;
}

VDisk *VDiskTree_RB_MINMAX(VDiskTree *t, int val)
{
    if (t->rbh.empty())
        return nullptr;
    return val < 0 ? *t->rbh.begin() : *t->rbh.rbegin();
}

VDisk *VDiskTree_RB_REMOVE(VDiskTree *t, VDisk *v)
{
    return t->rbh.erase(v) ? v : nullptr;
}

bool VDiskTree_RB_EMPTY(const VDiskTree *t)
{
    return t->rbh.empty();
}

void VDiskTreeFlush(VDiskTree *t)
{
    for (VDisk *v : t->rbh)
        VDiskFree(v);
    t->rbh.clear();
}

int VDiskTreeAlloc(VDiskTree **tp)
{
    VDiskTree *t = new (std::nothrow) VDiskTree();
    if (t == nullptr) {
        log_err("malloc(%zu): %s", sizeof(VDiskTree), strerror(ENOMEM));
        return -1;
    }
    *tp = t;
    return 0;
}

void VDiskTreeFree(VDiskTree *t)
{
    VDiskTreeFlush(t);
    delete t;
}

int VDiskAlloc(VDisk **vp)
{
    VDisk *v = new (std::nothrow) VDisk();
    if (v == nullptr) {
        log_err("calloc(1, %zu): %s", sizeof(VDisk), strerror(ENOMEM));
        return -1;
    }
    TAILQ_INIT(&v->members);
    TAILQ_INIT(&v->frontends);
    *vp = v;
    return 0;
}

// Copies a checked identifier field into a terminated text.
static int ident_copy(char *dst, const char *field)
{
    int len = ident_check(field, UUID_LEN);
    if (len < 0)
        return -1;
    memcpy(dst, field, (size_t)len);
    dst[len] = '\0';
    return 0;
}

int VDiskInit(VDisk *v, const VDiskEntry *vde)
{
    if (vde != nullptr)
        v->vde = *vde;
    if (ident_copy(v->vdiskuuid, v->vde.uuid) < 0) {
        log_err("Invalid VDisk identifier %.*s", (int)UUID_LEN, v->vde.uuid);
        return -1;
    }
    if (v->vde.snapshot && ident_copy(v->parentuuid, v->vde.description.snap.parent) < 0) {
        log_err("Invalid parent identifier of VDisk %s", v->vdiskuuid);
        return -1;
    }
    return 0;
}

void VDiskFree(VDisk *v)
{
    FrontendListFlush(&v->frontends);
    MemberListFlush(&v->members);
    delete v;
}

int MemberAlloc(Member **mp)
{
    Member *m = new (std::nothrow) Member();
    if (m == nullptr) {
        log_err("calloc(1, %zu): %s", sizeof(Member), strerror(ENOMEM));
        return -1;
    }
    *mp = m;
    return 0;
}

void MemberInit(Member *m, const MemberEntry *mbe)
{
    if (mbe != nullptr)
        m->mbe = *mbe;
    snprintf(m->uuid, sizeof(m->uuid), "%u", m->mbe.node);
}

void MemberFree(Member *m)
{
    delete m;
}

Member *MemberLookup(MemberList *list, uint32_t nodeid)
{
    Member *m;
    TAILQ_FOREACH(m, list, link)
        if (m->mbe.node == nodeid)
            return m;
    return nullptr;
}

void MemberListFlush(MemberList *list)
{
    Member *m;
    while ((m = TAILQ_FIRST(list)) != nullptr) {
        TAILQ_REMOVE(list, m, link);
        MemberFree(m);
    }
}

int FrontendAlloc(Frontend **fp)
{
    Frontend *f = new (std::nothrow) Frontend();
    if (f == nullptr) {
        log_err("calloc(1, %zu): %s", sizeof(Frontend), strerror(ENOMEM));
        return -1;
    }
    *fp = f;
    return 0;
}

void FrontendFree(Frontend *f)
{
    delete f;
}

void FrontendListFlush(FrontendList *list)
{
    Frontend *f;
    while ((f = TAILQ_FIRST(list)) != nullptr) {
        TAILQ_REMOVE(list, f, link);
        FrontendFree(f);
    }
}

int NodeAlloc(Node **np)
{
    Node *n = new (std::nothrow) Node();
    if (n == nullptr) {
        log_err("calloc(1, %zu): %s", sizeof(Node), strerror(ENOMEM));
        return -1;
    }
    *np = n;
    return 0;
}

void NodeFree(Node *np)
{
    VDiskTreeFlush(&np->vdisks);
    delete np;
}

int NodeListAlloc(NodeList **lp)
{
    NodeList *l = new (std::nothrow) NodeList;
    if (l == nullptr) {
        log_err("malloc(%zu): %s", sizeof(NodeList), strerror(ENOMEM));
        return -1;
    }
    TAILQ_INIT(l);
    *lp = l;
    return 0;
}

void NodeListFlush(NodeList *list)
{
    Node *n;
    while ((n = TAILQ_FIRST(list)) != nullptr) {
        TAILQ_REMOVE(list, n, link);
        NodeFree(n);
    }
}

void NodeListFree(NodeList *list)
{
    NodeListFlush(list);
    delete list;
}

// Lock names carry identifiers that may come from other hosts: only a valid path
// component may become part of a file name in the lock directory.
static int lock_name(char *buf, const char *kind, const char *ident)
{
    if (ident_check_text(ident) < 0) {
        log_err("Invalid %s identifier `%s', not locked", kind, ident);
        return -1;
    }
    return path_fmt(buf, "%s/%s-%s", vux_lock_dir, kind, ident);
}

static int lock_ident(const char *kind, const char *ident, int timeout_ms)
{
    char path[VUX_PATH_MAX];
    if (lock_name(path, kind, ident) < 0)
        return -1;
    return PathLock(path, timeout_ms);
}

static void unlock_ident(const char *kind, const char *ident)
{
    char path[VUX_PATH_MAX];
    if (ident_check_text(ident) < 0) {
        log_err("Invalid %s identifier `%s', not unlocked", kind, ident);
        return;
    }
    [[maybe_unused]] int rc = path_fmt(path, "%s/%s-%s", vux_lock_dir, kind, ident);
    assert(rc == 0);
    PathUnlock(path);
}

// A fixed-width identifier field as a terminated text (bounded, possibly invalid).
static void field_text(char (&dst)[UUID_TEXT], const char *field)
{
    size_t len = strnlen(field, UUID_LEN);
    memcpy(dst, field, len);
    dst[len] = '\0';
}

int NodeLock(uint32_t nodeid)
{
    char id[UUID_TEXT];
    snprintf(id, sizeof(id), "%u", nodeid);
    return lock_ident("NODE", id, cfg_node_lock_timeout_ms);
}

void NodeUnlock(uint32_t nodeid)
{
    char id[UUID_TEXT];
    snprintf(id, sizeof(id), "%u", nodeid);
    unlock_ident("NODE", id);
}

int NodeLockStr(const char *nodeuuid)
{
    return lock_ident("NODE", nodeuuid, cfg_node_lock_timeout_ms);
}

void NodeUnlockStr(const char *nodeuuid)
{
    unlock_ident("NODE", nodeuuid);
}

int DatastoreLock(const DatastoreEntry *dse)
{
    char id[UUID_TEXT];
    field_text(id, dse->uuid);
    return lock_ident("DS", id, cfg_datastore_lock_timeout_ms);
}

void DatastoreUnlock(const DatastoreEntry *dse)
{
    char id[UUID_TEXT];
    field_text(id, dse->uuid);
    unlock_ident("DS", id);
}

int DatastoreLockStr(const char *dsuuid)
{
    return lock_ident("DS", dsuuid, cfg_datastore_lock_timeout_ms);
}

void DatastoreUnlockStr(const char *dsuuid)
{
    unlock_ident("DS", dsuuid);
}

int VDiskLock(const VDisk *v)
{
    return lock_ident("VDISK", v->vdiskuuid, cfg_vdisk_lock_timeout_ms);
}

void VDiskUnlock(const VDisk *v)
{
    unlock_ident("VDISK", v->vdiskuuid);
}

int ParentLock(const VDisk *v)
{
    assert(v->vde.snapshot != 0);
    return lock_ident("VDISK", v->parentuuid, cfg_vdisk_lock_timeout_ms);
}

void ParentUnlock(const VDisk *v)
{
    assert(v->vde.snapshot != 0);
    unlock_ident("VDISK", v->parentuuid);
}

int dir_open(const char *path)
{
    return fd_open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
}

// An existing name only counts as the directory when it is one, not a link to one.
static int dir_check(int dirfd, const char *name)
{
    struct stat st;
    if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) < 0)
        return -1;
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int dir_make(const char *path)
{
    if (mkdir(path, 0777) == 0)
        return 0;
    return errno == EEXIST ? dir_check(AT_FDCWD, path) : -1;
}

int dir_makeat(int dirfd, const char *name)
{
    if (mkdirat(dirfd, name, 0777) == 0)
        return 0;
    return errno == EEXIST ? dir_check(dirfd, name) : -1;
}
