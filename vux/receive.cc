// Receive dispatch: one datagram from another host applied to the object tree.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "announce.h"
#include "config.h"
#include "controller.h"
#include "records.h"
#include "syslog.h"
#include "vdisk.h"

namespace {

const char *const F = "receive_datagram";

int node_create(const Hdr *hdr, const char *ipaddr)
{
    if (NodeLock(hdr->uid) < 0)
        return -1;
    int rc = NodeCreate(hdr, ipaddr);
    NodeUnlock(hdr->uid);
    return rc;
}

// A VDisk with its members and frontends from one received block; NULL after logging.
VDisk *make_vdisk(const VDiskBlock *blk)
{
    VDisk *v;
    if (VDiskAlloc(&v) < 0)
        return nullptr;
    if (VDiskInit(v, &blk->vde) < 0) {
        VDiskFree(v);
        return nullptr;
    }
    for (unsigned i = 0; i < blk->vde.members; i++) {
        MemberEntry mbe;
        mbe_decode(blk->members + i * MBE_SIZE, &mbe);
        mbe_dump(&mbe);
        Member *m;
        if (MemberAlloc(&m) < 0) {
            VDiskFree(v);
            return nullptr;
        }
        MemberInit(m, &mbe);
        TAILQ_INSERT_TAIL(&v->members, m, link);
        v->members_count++;
    }
    for (unsigned i = 0; i < blk->vde.frontends; i++) {
        FrontendEntry fee;
        fee_decode(blk->frontends + i * FEE_SIZE, &fee);
        fee_dump(&fee);
        Frontend *f;
        if (FrontendAlloc(&f) < 0) {
            VDiskFree(v);
            return nullptr;
        }
        f->fee = fee;
        struct in_addr in;
        in.s_addr = htonl(fee.node);
        if (inet_ntop(AF_INET, &in, f->ipaddr, sizeof(f->ipaddr)) == nullptr) {
            vux_log(LOG_ERR, F, "inet_ntop(): %s", strerror(errno));
            vux_log(LOG_ERR, F, "Malformed packet? #3");
            FrontendFree(f);
            VDiskFree(v);
            return nullptr;
        }
        TAILQ_INSERT_TAIL(&v->frontends, f, link);
        v->frontends_count++;
    }
    return v;
}

// Applies one block: 0, or -1 when it counts as a failure of the datagram.
int apply_vdisk(const Hdr *hdr, VDisk *v, VDiskTree *tree)
{
    int rc = VDiskLock(v);
    if (rc == 0) {
        rc = VDiskCreate(hdr, v);
        VDiskUnlock(v);
    }
    // The parent's lock only after the snapshot's own is released.
    if (rc == 0 && v->vde.snapshot && v->vde.transaction_id == 0) {
        rc = ParentLock(v);
        if (rc == 0) {
            rc = ParentUpdate_RefSnapshot(v);
            ParentUnlock(v);
        }
    }
    if (rc == 0 && VDiskTree_RB_INSERT(tree, v) != nullptr) {
        vux_log(LOG_ERR, F, "Duplicate VDisk Entry %s", v->vdiskuuid);
        rc = -1;
    }
    if (rc < 0) {
        VDiskFree(v);
        return -1;
    }
    return 0;
}

// Removes member hdr->uid from one VDisk, under the VDisk's lock.
void vdisk_gone(const Hdr *hdr, VDisk *v)
{
    if (VDiskLock(v) < 0)
        return;
    if (VDiskLoad(nullptr, v) == 0)
        VDiskGone(hdr, v);
    VDiskUnlock(v);
}

// Every VDisk linked to the sender that its PING no longer mentions loses that member.
void prune_stale(const Hdr *hdr, VDiskTree *tree)
{
    VDiskTree linked;
    if (NodeLock(hdr->uid) < 0)
        return;
    int rc = NodeLoad_VDisks(hdr->uid, &linked);
    NodeUnlock(hdr->uid);
    if (rc < 0)
        return;
    for (VDisk *v : linked.rbh) {
        if (VDiskTree_RB_FIND(tree, v) != nullptr)
            continue;
        vux_log(LOG_NOTICE, F, "Stale VDisk %s of member %u", v->vdiskuuid, hdr->uid);
        vdisk_gone(hdr, v);
    }
    VDiskTreeFlush(&linked);
}

void on_vdisk_ping(const Hdr *hdr, const unsigned char *buf, size_t len, const char *ipaddr,
                   VDiskTree *tree)
{
    if (node_create(hdr, ipaddr) < 0)
        return;
    bool failed = false;
    size_t off = HDR_SIZE;
    for (;;) {
        VDiskBlock blk;
        int got = msg_vdisk_block(buf, len, &off, &blk);
        if (got == 0)
            break;
        if (got > 0)
            vde_dump(&blk.vde);
        VDisk *v = got > 0 ? make_vdisk(&blk) : nullptr;
        if (v == nullptr) {
            // The rest of the datagram cannot be trusted, nor its silence about VDisks.
            VDiskTreeFlush(tree);
            return;
        }
        if (apply_vdisk(hdr, v, tree) < 0)
            failed = true;
    }
    if (hdr->type == MSG_PING && !failed)
        prune_stale(hdr, tree);
    VDiskTreeFlush(tree);
}

void on_ds_ping(const Hdr *hdr, const unsigned char *buf, size_t len, const char *ipaddr)
{
    if (node_create(hdr, ipaddr) < 0)
        return;
    DatastoreEntry dse;
    int got = msg_ds_entry(buf, len, &dse);
    if (got < 0)
        return;
    if (got > 0) {
        dse_dump(&dse);
        if (DatastoreLock(&dse) < 0)
            return;
        int rc = DatastoreCreate(hdr, &dse);
        DatastoreUnlock(&dse);
        if (rc < 0 || NodeLock(hdr->uid) < 0)
            return;
        NodeUpdate_RefDatastore(hdr, &dse);
        NodeUnlock(hdr->uid);
        return;
    }
    char nodeuuid[UUID_TEXT], ds[UUID_TEXT];
    snprintf(nodeuuid, sizeof(nodeuuid), "%u", hdr->uid);
    if (NodeLock(hdr->uid) < 0)
        return;
    int rc = NodeLoad_DSMember(nodeuuid, ds, sizeof(ds));
    NodeUnlock(hdr->uid);
    if (rc < 0)
        return;
    if (ds[0] != '\0') {
        if (DatastoreLockStr(ds) < 0)
            return;
        rc = DatastoreUpdate_UnrefNode(ds, nodeuuid);
        DatastoreUnlockStr(ds);
        if (rc < 0)
            return;
    }
    if (NodeLock(hdr->uid) < 0)
        return;
    NodeUpdate_UnrefDatastore(hdr);
    NodeUnlock(hdr->uid);
}

void on_heartbeat(const Hdr *hdr)
{
    if (NodeLock(hdr->uid) < 0)
        return;
    NodeUpdate_HEARTBEAT(hdr);
    NodeUnlock(hdr->uid);
}

void on_vdisk_deleted(const Hdr *hdr, const unsigned char *buf, size_t len, const char *ipaddr)
{
    if (node_create(hdr, ipaddr) < 0)
        return;
    VDiskDeleteEntry e;
    if (msg_vdisk_deleted(buf, len, hdr, &e) < 0)
        return;
    VDisk *v;
    if (VDiskAlloc(&v) < 0)
        return;
    memcpy(v->vde.uuid, e.uuid, UUID_LEN);
    if (VDiskInit(v, nullptr) == 0)
        vdisk_gone(hdr, v);
    VDiskFree(v);
}

void on_aux_ping(const Hdr *hdr, const unsigned char *buf, size_t len, const char *ipaddr)
{
    AuxPingData aux;
    if (msg_aux_ping(buf, len, &aux) < 0)
        return;
    if (NodeLock(hdr->uid) < 0)
        return;
    if (NodeCreate(hdr, ipaddr) == 0)
        NodeUpdate_AuxPing(hdr, &aux);
    NodeUnlock(hdr->uid);
}

// A datagram that names a local node as its sender did not come from this daemon (it
// does not hear its own multicast): applying it would rewrite or delete local state.
// In unicast mode only the listed hosts are peers.
bool sender_refused(const Hdr *hdr, const struct sockaddr_in &src, const char *ipaddr)
{
    if (local_node_find(hdr->uid) != nullptr) {
        vux_log(LOG_WARNING, F, "Dropped datagram of type %u from %s:%d naming local Node %u",
                hdr->type, ipaddr, ntohs(src.sin_port), hdr->uid);
        return true;
    }
    if (cfg_unicast_mode != 0 && !unicast_host_known(src.sin_addr)) {
        vux_log(LOG_WARNING, F, "Dropped datagram of type %u from %s:%d: not a unicast host",
                hdr->type, ipaddr, ntohs(src.sin_port));
        return true;
    }
    return false;
}

} // namespace

int receive_datagram(int so, unsigned char *buf, VDiskTree *tree)
{
    struct sockaddr_in src;
    ssize_t n;
    for (;;) {
        socklen_t slen = sizeof(src);
        n = recvfrom(so, buf, MSG_MAX, 0, (struct sockaddr *)&src, &slen);
        if (n >= 0)
            break;
        if (errno != EINTR) {
            vux_log(LOG_ERR, F, "recvfrom(): %s", strerror(errno));
            return -1;
        }
    }
    size_t len = (size_t)n;
    Hdr hdr;
    if (msg_hdr(buf, len, &hdr) < 0)
        return 0;
    char ipaddr[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &src.sin_addr, ipaddr, sizeof(ipaddr)) == nullptr) {
        vux_log(LOG_ERR, F, "inet_ntop(): %s", strerror(errno));
        return 0;
    }
    vux_log(LOG_DEBUG, F, "recvfrom(%s:%d): %zd", ipaddr, ntohs(src.sin_port), n);
    if (sender_refused(&hdr, src, ipaddr))
        return 0;
    count_rx(STAT_ALL);
    switch (hdr.type) {
    case MSG_PING:
        count_rx(STAT_PING);
        on_vdisk_ping(&hdr, buf, len, ipaddr, tree);
        break;
    case MSG_SINGLE_VDISK_PING:
        count_rx(STAT_SV_PING);
        on_vdisk_ping(&hdr, buf, len, ipaddr, tree);
        break;
    case MSG_DS_PING:
        count_rx(STAT_DS_PING);
        on_ds_ping(&hdr, buf, len, ipaddr);
        break;
    case MSG_HEARTBEAT:
        count_rx(STAT_HEARTBEAT);
        on_heartbeat(&hdr);
        break;
    case MSG_VDISK_DELETED:
        count_rx(STAT_VDISK_DEL);
        on_vdisk_deleted(&hdr, buf, len, ipaddr);
        break;
    case MSG_AUX_PING:
        count_rx(STAT_AUX_PING);
        on_aux_ping(&hdr, buf, len, ipaddr);
        break;
    default:
        count_rx(STAT_UNKNOWN);
        vux_log(LOG_ERR, F, "Received unknown header type %u", hdr.type);
        hdr_dump(&hdr);
        break;
    }
    return 0;
}
