// Datastore directories Datastore/<ds>/: written from DS_PING entries, read to announce.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "io.h"
#include "misc.h"
#include "object.h"
#include "syslog.h"

namespace {

// Keeps one directory per datastore, with an attribute file for each property, a vdisks directory,
// and a members directory holding one link per node that uses the datastore. DatastoreCreate fills
// it from a received entry and adds the sender as a member; DatastoreLoad reads the attributes
// back into an entry. The members links act as the reference count: DatastoreUpdate_UnrefNode
// takes one away and deletes the whole directory when none is left. Identifiers become path
// components, so each of the three checks them before it touches the disk.
constexpr size_t kLinkMax = 64; // link targets stay shorter than this

// The text fields have a fixed width and may lack a terminating zero, so the precision stops each
// read at the field's end. The first failure ends the chain, and files written before it stay.
int write_attrs(int fd, const char *path, const DatastoreEntry *dse)
{
    const char *F = "DatastoreCreate";
    if (attr_put(F, fd, path, "uuid", "%.*s", (int)UUID_LEN, dse->uuid) < 0 ||
        attr_put(F, fd, path, "name", "%.*s", 32, dse->name) < 0 ||
        attr_put(F, fd, path, "description", "%.*s", 32, dse->description) < 0 ||
        attr_put(F, fd, path, "sector_size", "%u", dse->sector_size) < 0 ||
        attr_put(F, fd, path, "replicas", "%u", dse->replicas) < 0 ||
        attr_put(F, fd, path, "stripes", "%u", dse->stripes) < 0 ||
        attr_put(F, fd, path, "overcommit", "%u", dse->overcommit) < 0)
        return -1;
    return 0;
}

// Links the sending node into members/ unless it is there already.
int link_member(int fd, const char *path, const DatastoreEntry *dse, uint32_t uid)
{
    // O_NOFOLLOW refuses a members that is itself a link, so nothing gets created in some other
    // directory.
    int mfd = fd_openat(fd, "members", O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
    if (mfd < 0)
        return -1;
    char node[UUID_TEXT];
    snprintf(node, sizeof(node), "%u", uid);
    int rc = 0;
    struct stat st;
    // Looks at the link itself, so a member counts even while its Node directory does not exist.
    if (fstatat(mfd, node, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Already a member.
    } else if (errno != ENOENT) {
        vux_log(LOG_ERR, "DatastoreCreate", "lstat(%s/members/%s): %s", path, node,
                strerror(errno));
        rc = -1;
    } else {
        vux_log(LOG_INFO, "DatastoreCreate", "Update Datastore %.*s ref Node %s", (int)UUID_LEN,
                dse->uuid, node);
        char target[kLinkMax];
        // Relative to members, three levels up is the work directory: for uid 7 the target
        // ../../../Node/7 means Node/7 there, and it stays right if the whole tree is moved.
        snprintf(target, sizeof(target), "../../../Node/%s", node);
        if (symlinkat(target, mfd, node) < 0) {
            vux_log(LOG_ERR, "DatastoreCreate", "symlink(%s/members/%s, %s): %s", path, node,
                    target, strerror(errno));
            rc = -1;
        }
    }
    fd_close(mfd);
    return rc;
}

} // namespace

// The entry describes the datastore, while the member to link is the sender, taken from the
// header's uid.
int DatastoreCreate(const Hdr *hdr, const DatastoreEntry *dse)
{
    log_info("Create Datastore %.*s", (int)UUID_LEN, dse->uuid);
    if (ident_check(dse->uuid, UUID_LEN) < 0) {
        log_err("Invalid Datastore identifier %.*s", (int)UUID_LEN, dse->uuid);
        return -1;
    }
    char base[VUX_PATH_MAX], path[VUX_PATH_MAX];
    if (path_fmt(base, "%s/Datastore", cfg_work_directory) < 0 ||
        path_fmt(path, "%s/Datastore/%.*s", cfg_work_directory, (int)UUID_LEN, dse->uuid) < 0) {
        log_err("Path %s/Datastore/%.*s too long", cfg_work_directory, (int)UUID_LEN,
                dse->uuid);
        return -1;
    }
    // The parent comes first, because mkdir creates only one level.
    for (const char *dir : {base, path}) {
        if (dir_make(dir) < 0) {
            log_err("mkdir(%s): %s", dir, strerror(errno));
            return -1;
        }
    }
    int fd = dir_open(path);
    if (fd < 0)
        return -1;
    // Files are created relative to fd; path serves only the log texts. After a failure the
    // remaining steps are skipped, but the sync and the close below still happen.
    int rc = write_attrs(fd, path, dse);
    if (rc == 0 && dir_makeat(fd, "vdisks") < 0) {
        log_err("mkdir(%s/vdisks): %s", path, strerror(errno));
        rc = -1;
    }
    if (rc == 0 && dir_makeat(fd, "members") < 0) {
        log_err("mkdir(%s/members): %s", path, strerror(errno));
        rc = -1;
    }
    if (rc == 0)
        rc = link_member(fd, path, dse, hdr->uid);
    // Flushes the new directory entries. A failure is only logged and does not change the result.
    if (fsync(fd) < 0)
        log_warn("fsync(%d): %s", fd, strerror(errno));
    fd_close(fd);
    return rc;
}

// With members 7 and 9, removing 7 leaves the directory in place; removing 9 then empties members,
// and the datastore is deleted.
int DatastoreUpdate_UnrefNode(const char *dsuuid, const char *nodeuuid)
{
    log_info("Update Datastore %s unref Node %s", dsuuid, nodeuuid);
    // Both texts were read back from files other programs may write; they name what is
    // about to be removed.
    if (ident_check_text(dsuuid) < 0 || ident_check_text(nodeuuid) < 0) {
        log_err("Invalid identifier: Datastore `%s' Node `%s'", dsuuid, nodeuuid);
        return -1;
    }
    char path[VUX_PATH_MAX], members[VUX_PATH_MAX], link[VUX_PATH_MAX];
    if (path_fmt(path, "%s/Datastore/%s", cfg_work_directory, dsuuid) < 0 ||
        path_fmt(members, "%s/members", path) < 0 ||
        path_fmt(link, "%s/members/%s", path, nodeuuid) < 0) {
        log_err("Path %s/Datastore/%s too long", cfg_work_directory, dsuuid);
        return -1;
    }
    // A link that is already gone is no failure, so a repeated call can still finish the clean-up.
    if (unlink(link) < 0 && errno != ENOENT) {
        log_err("unlink(%s): %s", link, strerror(errno));
        return -1;
    }
    // rmdir succeeds only on an empty directory, so it tests for remaining members and removes in
    // one step, with no gap between counting and deleting.
    if (rmdir(members) < 0) {
        if (errno == ENOTEMPTY || errno == EEXIST)
            return 0; // other members remain
        // A missing members directory means no references either, so the deletion goes on.
        if (errno != ENOENT) {
            log_err("rmdir(%s): %s", members, strerror(errno));
            return -1;
        }
    }
    log_info("Delete Datastore %s", dsuuid);
    if (rm_fr(path) != 0) {
        log_err("Could not remove %s", path);
        return -1;
    }
    return 0;
}

// On failure the entry may be partly filled: texts read before the fault stay, while the numbers
// remain zero.
int DatastoreLoad(const char *dsuuid, DatastoreEntry *dse)
{
    memset(dse, 0, sizeof(*dse));
    log_info("Load Datastore %s", dsuuid);
    char path[VUX_PATH_MAX];
    if (path_fmt(path, "%s/Datastore/%s", cfg_work_directory, dsuuid) < 0)
        return -1;
    if (ident_check_text(dsuuid) < 0) {
        log_err("Invalid Datastore identifier `%s'", dsuuid);
        return -1;
    }
    log_debug("%s [OPEN]", path);
    int fd = dir_open(path);
    if (fd < 0)
        return -1;
    // attr_get_u stores a full unsigned, wider than some of the entry's fields, so the values pass
    // through locals and are copied only when all have loaded.
    unsigned sector_size = 0, replicas = 0, stripes = 0, overcommit = 0;
    int rc = -1;
    const char *F = __func__;
    // Texts return their length, and 0 for an empty one is valid, hence >= 0; numbers return 0 on
    // success. An empty text leaves the field untouched, so the zeros from the memset stand.
    if (attr_get_s(F, fd, path, "uuid", dse->uuid, sizeof(dse->uuid)) >= 0 &&
        attr_get_s(F, fd, path, "name", dse->name, sizeof(dse->name)) >= 0 &&
        attr_get_s(F, fd, path, "description", dse->description, sizeof(dse->description)) >= 0 &&
        attr_get_u(F, fd, path, "sector_size", &sector_size) == 0 &&
        attr_get_u(F, fd, path, "replicas", &replicas) == 0 &&
        attr_get_u(F, fd, path, "stripes", &stripes) == 0 &&
        attr_get_u(F, fd, path, "overcommit", &overcommit) == 0) {
        dse->sector_size = sector_size;
        dse->replicas = (uint16_t)replicas;
        dse->stripes = (uint16_t)stripes;
        dse->overcommit = (uint8_t)overcommit;
        rc = 0;
    }
    fd_close(fd);
    return rc;
}
