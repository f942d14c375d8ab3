// Announcements of the local nodes: the message builders and the ping and heartbeat
// senders run by the loop's timers.
#include "announce.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "config.h"
#include "controller.h"
#include "misc.h"
#include "records.h"
#include "syslog.h"
#include "vdisk.h"

namespace {

// Header of a message: the node's loaded header with only the type changed. The buffer
// is cleared first, so unused text bytes and padding go out as zeros.
size_t put_header(const Node *np, uint8_t type, unsigned char *buf)
{
    memset(buf, 0, MSG_MAX);
    // A copy, because the same loaded header serves several messages of different types.
    Hdr h = np->hdr;
    h.type = type;
    hdr_encode(&h, buf);
    return HDR_SIZE;
}

// One VDisk block at off: entry, members, frontends. The new offset, or 0 when a record
// would end beyond the buffer.
size_t put_vdisk(const VDisk *v, unsigned char *buf, size_t off, const char *func,
                 const char *kind)
{
    // A record may end exactly at MSG_MAX. Since records always follow a header, a valid offset is
    // never 0, which leaves 0 free to signal failure.
    if (off + VDE_SIZE > MSG_MAX)
        return 0;
    // The counts come from the lists and not from the loaded entry, so they match the records that
    // follow it.
    VDiskEntry e = v->vde;
    e.members = (uint16_t)v->members_count;
    e.frontends = (uint16_t)v->frontends_count;
    vde_encode(&e, buf + off);
    vux_log(LOG_DEBUG, func, "APPEND %s VDisk entry %zu bytes", kind, VDE_SIZE);
    off += VDE_SIZE;
    const Member *m;
    TAILQ_FOREACH(m, &v->members, link) {
        // The buffer is partly filled at this point; the builders turn the 0 into -1 and the
        // message is not sent.
        if (off + MBE_SIZE > MSG_MAX)
            return 0;
        mbe_encode(&m->mbe, buf + off);
        vux_log(LOG_DEBUG, func, "APPEND %s Member entry %zu bytes", kind, MBE_SIZE);
        off += MBE_SIZE;
    }
    const Frontend *f;
    TAILQ_FOREACH(f, &v->frontends, link) {
        if (off + FEE_SIZE > MSG_MAX)
            return 0;
        fee_encode(&f->fee, buf + off);
        vux_log(LOG_DEBUG, func, "APPEND %s Frontend entry %zu bytes", kind, FEE_SIZE);
        off += FEE_SIZE;
    }
    return off;
}

// Node structures stay in local_nodes between timer runs, so the previous run's data is dropped
// before each load. nodeid and nodeuuid are kept, because the reload needs them to find the node.
void clear_node(Node *np)
{
    memset(&np->hdr, 0, sizeof(np->hdr));
    memset(&np->dse, 0, sizeof(np->dse));
    memset(&np->aux, 0, sizeof(np->aux));
    memset(np->dsuuid, 0, sizeof(np->dsuuid));
    VDiskTreeFlush(&np->vdisks);
}

// Loads every VDisk of the node's tree; the first that cannot be locked or loaded stops
// the node's PING for this cycle.
int load_node_vdisks(Node *np)
{
    // The argument -1 asks for the smallest element, so loading goes in ascending order.
    for (VDisk *v = VDiskTree_RB_MINMAX(&np->vdisks, -1); v != nullptr;
         v = VDiskTree_RB_NEXT(&np->vdisks, v)) {
        if (local_vdisk_load(np, v) < 0) {
            vux_log(LOG_ERR, "send_pings", "PING from Node %s not sent due to VDisk %s error",
                    np->nodeuuid, v->vdiskuuid);
            return -1;
        }
    }
    return 0;
}

} // namespace

// Fills np->dsuuid; an empty string there means that the node belongs to no datastore.
int local_node_dsmember(Node *np)
{
    return node_dsmember(np->nodeuuid, np->dsuuid, sizeof(np->dsuuid));
}

// Enough for a heartbeat. Because of the clearing, dsuuid and the VDisk tree are empty afterwards,
// so this is no basis for a DS_PING entry or a PING.
int local_node_load(Node *np)
{
    clear_node(np);
    if (NodeLock(np->nodeid) < 0)
        return -1;
    int rc = NodeLoad(np);
    NodeUnlock(np->nodeid);
    return rc;
}

// Expects dsuuid to be filled already. Having no datastore counts as success, and the DS_PING then
// consists of the header alone.
int local_node_datastore(Node *np)
{
    if (np->dsuuid[0] == '\0')
        return 0;
    int rc = DatastoreLockStr(np->dsuuid);
    if (rc == 0) {
        rc = DatastoreLoad(np->dsuuid, &np->dse);
        // Released whether or not the load worked, but only if the lock was obtained.
        DatastoreUnlockStr(np->dsuuid);
    }
    return rc < 0 ? -1 : 0;
}

int local_vdisk_load(Node *np, VDisk *v)
{
    int rc = VDiskLock(v);
    if (rc == 0) {
        rc = VDiskLoad(np, v);
        VDiskUnlock(v);
    }
    return rc < 0 ? -1 : 0;
}

// Sends what was last loaded into np and overwrites buf, so any earlier message must have been
// sent by then.
void send_aux_ping(const Node *np, int so, unsigned char *buf, const char *func)
{
    size_t len = build_aux_ping(np, buf);
    vux_log(LOG_INFO, func, "Send AUX_PING %zuB from Node %s", len, np->nodeuuid);
    xmit_msg(buf, len, so, STAT_AUX_PING);
}

// All reads happen under one node lock, so they describe the same state. On failure np may be
// partly filled and must not be announced. The contents of the VDisks are loaded later, each under
// its own lock.
int local_node_reload(Node *np, bool vdisks)
{
    clear_node(np);
    if (NodeLock(np->nodeid) < 0)
        return -1;
    int rc = NodeLoad(np);
    if (rc == 0 && local_node_dsmember(np) < 0)
        rc = -1;
    if (rc == 0 && vdisks)
        rc = NodeLoad_VDisks(np->nodeid, &np->vdisks);
    NodeUnlock(np->nodeid);
    return rc;
}

size_t build_ds_ping(const Node *np, unsigned char *buf)
{
    size_t len = put_header(np, MSG_DS_PING, buf);
    log_debug("APPEND Datastore Ping header %zu bytes", len);
    if (np->dsuuid[0] != '\0') {
        dse_encode(&np->dse, buf + len);
        len += DSE_SIZE;
        log_debug("APPEND Datastore Ping entry %zu bytes", DSE_SIZE);
    }
    return len;
}

size_t build_aux_ping(const Node *np, unsigned char *buf)
{
    // The returned length is not used, as the data goes to the fixed offset AUX_PING_DATA_OFF;
    // bytes not written stay zero from the clearing.
    put_header(np, MSG_AUX_PING, buf);
    log_debug("APPEND Node Ping header %zu bytes", AUX_PING_DATA_OFF);
    AuxPingData a = np->aux;
    a.length = AUX_SIZE;
    aux_encode(&a, buf + AUX_PING_DATA_OFF);
    log_debug("APPEND Node Ping data %zu bytes", AUX_SIZE);
    return AUX_PING_LEN;
}

ssize_t build_vdisk_ping(const Node *np, unsigned char *buf)
{
    size_t off = put_header(np, MSG_PING, buf);
    log_debug("APPEND VDisk Ping header %zu bytes", off);
    // Plain VDisks first, then snapshots, each in ascending identifier order.
    for (int pass = 0; pass < 2; pass++) {
        // The snapshot flag decides the pass, so the VDisks must be loaded before this. With
        // snapshot a, plain b and snapshot c, the order sent is b, a, c.
        const VDiskTree *t = &np->vdisks;
        for (VDisk *v : t->rbh) {
            if ((v->vde.snapshot != 0) != (pass == 1))
                continue;
            off = put_vdisk(v, buf, off, __func__, pass ? "Snapshot" : "Plain");
            // One VDisk that does not fit rejects the whole message; a shortened list is never
            // returned as valid.
            if (off == 0)
                return -1;
        }
    }
    return (ssize_t)off;
}

size_t build_heartbeat(const Node *np, unsigned char *buf)
{
    size_t len = put_header(np, MSG_HEARTBEAT, buf);
    log_debug("APPEND Node Heartbeat header %zu bytes", len);
    return len;
}

// The VDisk is passed in separately and is not looked up in the node's tree. Returns -1 if it does
// not fit into one message.
ssize_t build_single_vdisk_ping(const Node *np, const VDisk *vdisk, unsigned char *buf)
{
    size_t off = put_header(np, MSG_SINGLE_VDISK_PING, buf);
    log_debug("APPEND Single VDisk Ping header %zu bytes", off);
    const char *kind = vdisk->vde.snapshot ? "Snapshot" : "Plain";
    log_debug("APPEND Single %s VDisk entry %zu bytes", kind, VDE_SIZE);
    off = put_vdisk(vdisk, buf, off, __func__, kind);
    return off == 0 ? -1 : (ssize_t)off;
}

ssize_t build_vdisk_deleted(const Node *np, const char *vdiskuuid, unsigned char *buf)
{
    size_t len = put_header(np, MSG_VDISK_DELETED, buf);
    log_debug("APPEND VDisk Deleted header %zu bytes", len);
    size_t idlen = strlen(vdiskuuid);
    // Exactly UUID_LEN characters still fit, since the field needs no terminator; a longer
    // identifier is refused, not cut. Shorter ones are padded with zeros by the initializer below.
    if (idlen > UUID_LEN)
        return -1;
    VDiskDeleteEntry e = {};
    e.node = np->nodeid;
    memcpy(e.uuid, vdiskuuid, idlen);
    vdde_encode(&e, buf + len);
    log_debug("APPEND VDisk Deleted entry %zu bytes", VDDE_SIZE);
    return (ssize_t)(len + VDDE_SIZE);
}

// One buffer serves all messages, so each is sent before the next is built. A node that fails is
// skipped and the others still get their turn.
void send_pings(int so, unsigned char *buf)
{
    Node *np;
    TAILQ_FOREACH(np, local_nodes, link) {
        if (local_node_reload(np, true) < 0)
            continue;
        // Only reported; the node's messages are sent all the same.
        if (np->dsuuid[0] == '\0' && !VDiskTree_RB_EMPTY(&np->vdisks))
            log_err("Local node %s not part of any data store but references vdisks!?",
                    np->nodeuuid);
        // A datastore that cannot be read costs only the DS_PING.
        if (local_node_datastore(np) == 0) {
            size_t len = build_ds_ping(np, buf);
            log_info("Send DS_PING %zuB from Node %s Datastore %s", len, np->nodeuuid,
                     np->dsuuid);
            xmit_msg(buf, len, so, STAT_DS_PING);
        }
        // Goes out before the VDisks are loaded, so one unreadable VDisk holds back the PING but
        // not this message.
        send_aux_ping(np, so, buf, __func__);
        if (load_node_vdisks(np) < 0)
            continue;
        ssize_t len = build_vdisk_ping(np, buf);
        if (len < 0) {
            log_err("Oversized PING from Node %s", np->nodeuuid);
            continue;
        }
        log_info("Send PING %zdB from Node %s", len, np->nodeuuid);
        xmit_msg(buf, (size_t)len, so, STAT_PING);
    }
}

void send_heartbeats(int so, unsigned char *buf)
{
    Node *np;
    TAILQ_FOREACH(np, local_nodes, link) {
        // This also empties the node's VDisk tree, which send_pings fills again on its next run.
        if (local_node_load(np) < 0)
            continue;
        size_t len = build_heartbeat(np, buf);
        log_info("Send HEARTBEAT %zuB from Node %s", len, np->nodeuuid);
        xmit_msg(buf, len, so, STAT_HEARTBEAT);
    }
}
