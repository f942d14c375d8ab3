// Node directories Node/<id>/: written from received headers, read for announcements.
#include <arpa/inet.h>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "io.h"
#include "misc.h"
#include "object.h"
#include "syslog.h"

namespace {

// NodeLoad's readers: each value read is logged.
int load_u(int fd, const char *dir, const char *key, unsigned *v)
{
    if (attr_get_u("NodeLoad", fd, dir, key, v) < 0)
        return -1;
    vux_log(LOG_DEBUG, "NodeLoad", "%s/%s=%u", dir, key, *v);
    return 0;
}

int load_s(int fd, const char *dir, const char *key, char *dst, size_t width)
{
    // The returned length is the precision in the log call, so printing does not depend on a
    // terminator after a text that fills its field.
    int rc = attr_get_s("NodeLoad", fd, dir, key, dst, width);
    if (rc < 0)
        return -1;
    vux_log(LOG_DEBUG, "NodeLoad", "%s/%s=%.*s (%d)", dir, key, rc, dst, rc);
    return 0;
}

// Syncing the directory asks the kernel to make the names created in it durable, not just the
// contents of the files. A failure is only a warning: callers return the result of their writes.
void dir_sync_close(int fd)
{
    if (fsync(fd) < 0)
        log_warn("fsync(%d): %s", fd, strerror(errno));
    fd_close(fd);
}

int node_path(char *path, uint32_t uid)
{
    if (path_fmt(path, "%s/Node/%u", cfg_work_directory, uid) < 0) {
        log_err("Path %s/Node/%u too long", cfg_work_directory, uid);
        return -1;
    }
    return 0;
}

// Opens an existing node directory: -1 without a log line when it does not exist.
int node_open_existing(const char *path)
{
    // Only an interrupted open is repeated. Heartbeats and auxiliary pings come through here, so
    // they never create a node: NodeCreate must have made the directory first.
    for (;;) {
        // A symbolic link or a plain file in place of the node directory is refused, so no
        // attribute is written through it.
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0)
            return fd;
        if (errno == EINTR)
            continue;
        if (errno != ENOENT)
            log_err("open(%s): %s", path, strerror(errno));
        return -1;
    }
}

int dotted(uint32_t addr, char (&text)[INET_ADDRSTRLEN])
{
    struct in_addr in;
    in.s_addr = htonl(addr);
    if (inet_ntop(AF_INET, &in, text, sizeof(text)) == nullptr) {
        log_err("inet_ntop(): %s", strerror(errno));
        return -1;
    }
    return 0;
}

int node_write(int fd, const char *path, const Hdr *hdr, const char *ipaddr)
{
    const char *F = "NodeCreate";
    char backup[INET_ADDRSTRLEN];
    uint32_t size = hdr->size;
    if (hdr->nodestatus == 1) {
        if (dotted(hdr->size, backup) < 0)
            return -1;
        size = 0;
    } else if (dotted(0, backup) < 0) {
        return -1;
    }
    // The chain stops at the first failed write, so attributes before it keep their new values and
    // later ones their old. The precisions limit how far each header text is read, since a full
    // field need not end in a zero byte. lastping comes last, so an incomplete update does not
    // refresh it.
    if (attr_put(F, fd, path, "version", "v%u.%u", hdr->major, hdr->minor) < 0 ||
        attr_put(F, fd, path, "uuid", "%u", hdr->uid) < 0 ||
        attr_put(F, fd, path, "status", "%d", 1) < 0 ||
        attr_put(F, fd, path, "nodestatus", "%u", hdr->nodestatus) < 0 ||
        attr_put(F, fd, path, "vendor", "%.*s", 32, hdr->vendor) < 0 ||
        attr_put(F, fd, path, "model", "%.*s", 32, hdr->model) < 0 ||
        attr_put(F, fd, path, "freespace", "%u", hdr->revision.freespace) < 0 ||
        attr_put(F, fd, path, "utilization", "%u", hdr->revision.utilization) < 0 ||
        attr_put(F, fd, path, "revision", "%.*s", 24, hdr->revision.rev) < 0 ||
        attr_put(F, fd, path, "serial", "%.*s", 64, hdr->serial) < 0 ||
        attr_put(F, fd, path, "hbtl", "%.*s", 32, hdr->hbtl) < 0 ||
        attr_put(F, fd, path, "performance", "%u", hdr->performance) < 0 ||
        attr_put(F, fd, path, "hostid", "%u", hdr->hostid) < 0 ||
        attr_put(F, fd, path, "size", "%u", size) < 0 ||
        attr_put(F, fd, path, "backupchannel", "%s", backup) < 0 ||
        attr_put(F, fd, path, "ipaddr", "%s", ipaddr) < 0 ||
        attr_put(F, fd, path, "lastping", "%lu", (unsigned long)time(nullptr)) < 0)
        return -1;
    return 0;
}

} // namespace

// Creates the directories from the top down, one level at a time, then writes the attributes. An
// error does not undo the earlier steps, so a failed call can leave a partly filled node
// directory.
int NodeCreate(const Hdr *hdr, const char *ipaddr)
{
    switch (hdr->type) {
    case MSG_PING:
    case MSG_DS_PING:
    case MSG_SINGLE_VDISK_PING:
    case MSG_VDISK_DELETED:
    case MSG_AUX_PING:
        break;
    default:
        abort(); // the dispatcher never passes another type
    }
    log_info("Create Node %u", hdr->uid);
    char base[VUX_PATH_MAX], path[VUX_PATH_MAX];
    if (node_path(path, hdr->uid) < 0)
        return -1;
    path_fmt(base, "%s/Node", cfg_work_directory); // shorter than path
    log_debug("%s/Node [MKDIR]", cfg_work_directory);
    if (dir_make(base) < 0) {
        log_err("mkdir(%s): %s", base, strerror(errno));
        return -1;
    }
    log_debug("%s/Node/%u [MKDIR]", cfg_work_directory, hdr->uid);
    if (dir_make(path) < 0) {
        log_err("mkdir(%s): %s", path, strerror(errno));
        return -1;
    }
    int fd = dir_open(path);
    if (fd < 0)
        return -1;
    int rc = 0;
    // NodeLoad_VDisks opens this subdirectory, so it is made before any attribute is written, and
    // the attributes are skipped if it cannot be made.
    if (dir_makeat(fd, "vdisks") < 0) {
        log_err("mkdir(%s/vdisks): %s", path, strerror(errno));
        rc = -1;
    } else {
        rc = node_write(fd, path, hdr, ipaddr);
    }
    dir_sync_close(fd);
    return rc;
}

// Touches only lastping. For a node without a directory it returns -1 with no error line, because
// node_open_existing treats that case as ordinary.
int NodeUpdate_HEARTBEAT(const Hdr *hdr)
{
    const char *F = __func__;
    unsigned long now = (unsigned long)time(nullptr);
    log_info("Update Node %u set lastping=%lu", hdr->uid, now);
    char path[VUX_PATH_MAX];
    if (node_path(path, hdr->uid) < 0)
        return -1;
    int fd = node_open_existing(path);
    if (fd < 0)
        return -1;
    int rc = attr_put(F, fd, path, "lastping", "%lu", now);
    dir_sync_close(fd);
    return rc;
}

// NodeCreate does not write these six attributes, yet NodeLoad needs all of them, so a new node
// cannot be loaded until one such update has succeeded.
int NodeUpdate_AuxPing(const Hdr *hdr, const AuxPingData *aux)
{
    const char *F = __func__;
    assert(hdr->type == MSG_AUX_PING);
    log_info("Update Node %u", hdr->uid);
    char path[VUX_PATH_MAX];
    if (node_path(path, hdr->uid) < 0)
        return -1;
    int fd = node_open_existing(path);
    if (fd < 0)
        return -1;
    int rc = 0;
    if (attr_put(F, fd, path, "allocatedspace", "%u", aux->allocatedspace) < 0 ||
        attr_put(F, fd, path, "curvdisks", "%u", aux->curvdisks) < 0 ||
        attr_put(F, fd, path, "curvdisksforctrl", "%u", aux->curvdisksforctrl) < 0 ||
        attr_put(F, fd, path, "maxvdisksforctrl", "%u", aux->maxvdisksforctrl) < 0 ||
        attr_put(F, fd, path, "memtotal", "%u", aux->memtotal) < 0 ||
        attr_put(F, fd, path, "memavail", "%u", aux->memavail) < 0)
        rc = -1;
    dir_sync_close(fd);
    return rc;
}

int NodeUpdate_RefDatastore(const Hdr *hdr, const DatastoreEntry *dse)
{
    const char *F = __func__;
    assert(hdr->type == MSG_DS_PING);
    log_info("Update Node %u set datastoremember=%.*s", hdr->uid, (int)UUID_LEN, dse->uuid);
    // The stored identifier later names a directory, so it is checked before it reaches the file.
    // The length is passed explicitly here and in the prints, so no terminator is needed in the
    // received field.
    if (ident_check(dse->uuid, UUID_LEN) < 0) {
        log_err("Invalid Datastore identifier %.*s", (int)UUID_LEN, dse->uuid);
        return -1;
    }
    char path[VUX_PATH_MAX];
    if (node_path(path, hdr->uid) < 0)
        return -1;
    int fd = dir_open(path);
    if (fd < 0)
        return -1;
    int rc = attr_put(F, fd, path, "datastoremember", "%.*s", (int)UUID_LEN, dse->uuid);
    dir_sync_close(fd);
    return rc;
}

// Having no datastore is expressed by the absence of the file, which is what node_dsmember tests.
// A missing file therefore counts as success, and repeating the call does no harm.
int NodeUpdate_UnrefDatastore(const Hdr *hdr)
{
    assert(hdr->type == MSG_DS_PING);
    log_info("Update Node %u remove datastoremember", hdr->uid);
    char path[VUX_PATH_MAX];
    if (path_fmt(path, "%s/Node/%u/datastoremember", cfg_work_directory, hdr->uid) < 0) {
        log_err("Path %s/Node/%u/datastoremember too long", cfg_work_directory, hdr->uid);
        return -1;
    }
    log_debug("%s [UNLINK]", path);
    if (unlink(path) < 0 && errno != ENOENT) {
        log_err("unlink(%s): %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

// The caller sets np->nodeid; hdr and aux are filled from the files. Every failed step breaks out
// to the single fd_close with rc still -1. By then hdr has been cleared and may be partly filled,
// while aux is assigned only after all reads have succeeded, so it keeps its old contents.
int NodeLoad(Node *np)
{
    log_info("Load Node %u", np->nodeid);
    char path[VUX_PATH_MAX];
    if (node_path(path, np->nodeid) < 0)
        return -1;
    int fd = dir_open(path);
    if (fd < 0)
        return -1;

    Hdr &h = np->hdr;
    AuxPingData &a = np->aux;
    // Header fields that have no attribute file stay 0, and texts shorter than their field are
    // followed by zero bytes.
    memset(&h, 0, sizeof(h));
    char version[8] = {};
    char backup[UUID_TEXT] = {};
    // The reader stores through an unsigned pointer, so values for narrower header fields pass
    // through these locals and are cast afterwards.
    unsigned nodestatus = 0, freespace = 0, utilization = 0, size = 0, performance = 0,
             hostid = 0;
    unsigned load[6] = {};
    int major = 0, minor = 0;
    int rc = -1;

    do {
        // Reading at most 7 bytes into the zeroed array of 8 leaves a terminator for sscanf. The
        // backupchannel read below keeps one byte back for the same reason.
        if (load_s(fd, path, "version", version, 7) < 0)
            break;
        // Both numbers must be converted: "v2.10" gives major 2 and minor 10, while "v2" converts
        // only one and is rejected.
        if (sscanf(version, "v%d.%d", &major, &minor) != 2) {
            log_err("Malformed %s/version: %s", path, version);
            break;
        }
        log_debug("%s/version=v%d.%d", path, major, minor);
        h.major = (uint8_t)major;
        h.minor = (uint8_t)minor;
        if (load_u(fd, path, "nodestatus", &nodestatus) < 0)
            break;
        h.nodestatus = (uint8_t)nodestatus;
        h.uid = np->nodeid;
        if (load_s(fd, path, "vendor", h.vendor, sizeof(h.vendor)) < 0 ||
            load_s(fd, path, "model", h.model, sizeof(h.model)) < 0 ||
            load_u(fd, path, "freespace", &freespace) < 0 ||
            load_u(fd, path, "utilization", &utilization) < 0 ||
            load_s(fd, path, "revision", h.revision.rev, sizeof(h.revision.rev)) < 0 ||
            load_s(fd, path, "serial", h.serial, sizeof(h.serial)) < 0 ||
            load_s(fd, path, "hbtl", h.hbtl, sizeof(h.hbtl)) < 0 ||
            load_u(fd, path, "size", &size) < 0 ||
            load_s(fd, path, "backupchannel", backup, sizeof(backup) - 1) < 0)
            break;
        h.revision.freespace = freespace;
        h.revision.utilization = utilization;
        h.size = size;
        if (h.nodestatus == 1) {
            struct in_addr in;
            int pt = inet_pton(AF_INET, backup, &in);
            if (pt != 1) {
                log_err("inet_pton(%s): %d", backup, pt);
                break;
            }
            h.size = ntohl(in.s_addr);
        }
        if (load_u(fd, path, "performance", &performance) < 0 ||
            load_u(fd, path, "hostid", &hostid) < 0)
            break;
        h.performance = (uint8_t)performance;
        h.hostid = (uint16_t)hostid;
        // The order of the keys must match the assignments from load[0] to load[5] below.
        static const char *const aux_keys[6] = {"allocatedspace", "curvdisks",
                                                "curvdisksforctrl", "maxvdisksforctrl",
                                                "memtotal", "memavail"};
        int i = 0;
        for (; i < 6; i++)
            if (load_u(fd, path, aux_keys[i], &load[i]) < 0)
                break;
        // The break above leaves only the for loop, so an index short of 6 is what reveals a
        // failed read.
        if (i < 6)
            break;
        a.allocatedspace = load[0];
        a.curvdisks = load[1];
        a.curvdisksforctrl = load[2];
        a.maxvdisksforctrl = load[3];
        a.memtotal = load[4];
        a.memavail = load[5];
        rc = 0;
    } while (false);

    fd_close(fd);
    return rc;
}

// Returns 0 with the identifier in dsuuid, or -1. A missing attribute is also -1, but without an
// error line; callers that must tell it from a real failure use node_dsmember. An empty value
// skips the identifier check and counts as loaded.
int NodeLoad_DSMember(const char *nodeuuid, char *dsuuid, size_t ds_len)
{
    char path[VUX_PATH_MAX];
    if (path_fmt(path, "%s/Node/%s", cfg_work_directory, nodeuuid) < 0) {
        log_err("Path %s/Node/%s too long", cfg_work_directory, nodeuuid);
        return -1;
    }
    int fd = dir_open(path);
    if (fd < 0)
        return -1;
    int rc = -1;
    struct stat st;
    if (fstatat(fd, "datastoremember", &st, AT_SYMLINK_NOFOLLOW) < 0) {
        if (errno != ENOENT)
            log_err("lstat(%s/datastoremember): %s", path, strerror(errno));
    } else {
        // Clearing the buffer and reading one byte less than its size keeps it terminated, so
        // ds_len must be at least 1.
        memset(dsuuid, 0, ds_len);
        int len = StringLoad(fd, "datastoremember", dsuuid, ds_len - 1);
        if (len < 0) {
            log_err("Failed to load %s/datastoremember: %d", path, len);
        } else if (len > 0 && ident_check_text(dsuuid) < 0) {
            // The identifier names a directory that may be removed: check it again.
            log_err("Malformed %s/datastoremember: %s", path, dsuuid);
            // The rejected text is wiped so that a caller ignoring the result does not find a
            // usable name.
            memset(dsuuid, 0, ds_len);
        } else {
            log_debug("%s/datastoremember=%s", path, dsuuid);
            log_info("Load Node %s datastoremember=%s", nodeuuid, dsuuid);
            rc = 0;
        }
    }
    fd_close(fd);
    return rc;
}

// Separates "no datastore", which is 0 with dsuuid empty, from a failed load, which is -1. A
// missing node directory also gives ENOENT and so counts as no datastore.
int node_dsmember(const char *nodeuuid, char *dsuuid, size_t ds_len)
{
    memset(dsuuid, 0, ds_len);
    char path[VUX_PATH_MAX];
    if (path_fmt(path, "%s/Node/%s/datastoremember", cfg_work_directory, nodeuuid) < 0)
        return -1;
    struct stat st;
    // Any other lstat error falls through to NodeLoad_DSMember, which meets the path again and
    // does the logging.
    if (lstat(path, &st) < 0 && errno == ENOENT)
        return 0; // the node belongs to no datastore
    return NodeLoad_DSMember(nodeuuid, dsuuid, ds_len);
}

int NodeLoad_VDisks(uint32_t nodeid, VDiskTree *vdtp)
{
    // A failed scan flushes the whole tree, so entries from before the call would be lost with it.
    assert(VDiskTree_RB_EMPTY(vdtp));
    char path[VUX_PATH_MAX];
    if (path_fmt(path, "%s/Node/%u/vdisks", cfg_work_directory, nodeid) < 0) {
        log_err("Path %s/Node/%u/vdisks too long", cfg_work_directory, nodeid);
        return -1;
    }
    int fd = dir_open(path);
    // On success the stream owns the descriptor and closedir closes it; only when fdopendir fails
    // must it be closed separately.
    DIR *dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
        if (fd >= 0) {
            log_err("opendir(%s): %s", path, strerror(errno));
            fd_close(fd);
        }
        return -1;
    }
    int rc = 0;
    for (;;) {
        // readdir returns nullptr both at the end and on an error and leaves errno alone at the
        // end, so it must be 0 before each call.
        errno = 0;
        struct dirent *de = readdir(dir);
        if (de == nullptr) {
            // A list cut short would make the node's announcement drop VDisks, and the
            // other hosts would then prune them: a failed scan yields nothing.
            if (errno != 0) {
                log_err("readdir(%s): %s", path, strerror(errno));
                rc = -1;
            }
            break;
        }
        struct stat st;
        if (fstatat(dirfd(dir), de->d_name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
            log_err("lstat(%s/%s): %s", path, de->d_name, strerror(errno));
            rc = -1;
            break;
        }
        // Each attached VDisk is a symbolic link named by its identifier. This test also drops "."
        // and "..", which are directories. The link's target is never read.
        if (!S_ISLNK(st.st_mode))
            continue;
        if (ident_check_text(de->d_name) < 0) {
            log_err("Malformed symlink %s/%s", path, de->d_name);
            continue;
        }
        VDisk *v;
        if (VDiskAlloc(&v) < 0) {
            rc = -1;
            break;
        }
        // The copy takes its length from the name and has no bound of its own, so the identifier
        // check must stay ahead of it.
        memcpy(v->vde.uuid, de->d_name, strlen(de->d_name));
        if (VDiskInit(v, nullptr) < 0) {
            VDiskFree(v);
            continue;
        }
        // The insert returns the entry already holding that key, or nullptr when v was added.
        // After a clash the tree does not hold v, so it is freed here; otherwise it now belongs to
        // the tree.
        if (VDiskTree_RB_INSERT(vdtp, v) != nullptr) {
            log_err("Duplicate VDisk Link %s", de->d_name);
            VDiskFree(v);
            continue;
        }
        log_info("Load Node %u attach VDisk %s", nodeid, v->vdiskuuid);
    }
    closedir(dir);
    // Entries gathered before the failure are released, so the caller gets either the complete
    // list or an empty tree.
    if (rc < 0)
        VDiskTreeFlush(vdtp);
    return rc;
}
