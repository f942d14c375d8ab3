// The hand-over of claims between the workers of a daemon.
#include "handover.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util.h"

namespace {

// Keeps sets of claimed paths, compares file identities and carries the hand-over messages across
// a socket. Paths are stored in canonical form, without duplicates, in one array per kind that
// owns its strings, so sharing a claim comes down to comparing strings. Identities are matched by
// role, device and inode instead. A message travels as one fixed-size packet, with at most one
// descriptor attached by the sender; the receiver discards packets that fail its checks and gives
// the caller ownership of the descriptor it returns.
void add_key(GPtrArray *keys, gchar *key)
{
    for (guint i = 0; i < keys->len; i++) {
        if (strcmp(static_cast<const gchar *>(g_ptr_array_index(keys, i)), key) == 0) {
            // The function takes ownership of key, so a duplicate has to be freed here.
            g_free(key);
            return;
        }
    }
    g_ptr_array_add(keys, key);
}

} // namespace

void kelvor_claims_add(struct kelvor_claims *claims, kelvor_claim_kind kind, const gchar *path)
{
    if (path == nullptr || *path == '\0') {
        return;
    }
    // The array is created with the first usable path, so a kind that was never given one stays
    // NULL, which means no claim.
    if (claims->keys[kind] == nullptr) {
        claims->keys[kind] = g_ptr_array_new_with_free_func(g_free);
    }
    add_key(claims->keys[kind], g_canonicalize_filename(path, nullptr));
}

gboolean kelvor_claims_has(const struct kelvor_claims *claims, gint kind)
{
    return claims->keys[kind] != nullptr && claims->keys[kind]->len > 0;
}

gboolean kelvor_claims_share(const struct kelvor_claims *a, const struct kelvor_claims *b,
                             gint kind)
{
    if (!kelvor_claims_has(a, kind) || !kelvor_claims_has(b, kind)) {
        return FALSE;
    }
    for (guint i = 0; i < a->keys[kind]->len; i++) {
        for (guint j = 0; j < b->keys[kind]->len; j++) {
            if (strcmp(static_cast<const gchar *>(g_ptr_array_index(a->keys[kind], i)),
                       static_cast<const gchar *>(g_ptr_array_index(b->keys[kind], j))) == 0) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

// Dropping the array frees its strings. Resetting the slot to NULL lets the set be cleared again
// or filled anew.
void kelvor_claims_clear(struct kelvor_claims *claims)
{
    for (auto &k : claims->keys) {
        if (k != nullptr) {
            g_ptr_array_unref(k);
            k = nullptr;
        }
    }
}

struct kelvor_claim_id kelvor_claim_id_of(kelvor_claim_role role, const struct stat &st)
{
    struct kelvor_claim_id id = {};
    id.role = role;
    // For a block device, st_rdev is the device the node names, while st_dev is merely where the
    // node lives. Leaving ino at 0 makes two nodes for one device compare equal, whatever role was
    // passed in.
    if (S_ISBLK(st.st_mode)) {
        id.role = KELVOR_ROLE_DEVICE;
        id.dev = st.st_rdev;
        return id;
    }
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    return id;
}

// Unused entries are zeroed and so have KELVOR_ROLE_NONE; excluding that role keeps two of them
// from matching.
gboolean kelvor_claim_id_same(const struct kelvor_claim_id &a, const struct kelvor_claim_id &b)
{
    return a.role != KELVOR_ROLE_NONE && a.role == b.role && a.dev == b.dev && a.ino == b.ino;
}

struct kelvor_handover_msg kelvor_handover_make(kelvor_handover_type type, gint kind)
{
    struct kelvor_handover_msg msg = {};
    msg.magic = KELVOR_HANDOVER_MAGIC;
    msg.type = type;
    msg.kind = static_cast<guint8>(kind);
    return msg;
}

gboolean kelvor_handover_send(gint fd, const struct kelvor_handover_msg *msg, gint pass_fd)
{
    struct iovec iov = {const_cast<kelvor_handover_msg *>(msg), sizeof(*msg)};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    // The cmsghdr member is there to give the byte buffer the alignment that the CMSG macros need.
    union {
        struct cmsghdr align;
        gchar buf[CMSG_SPACE(sizeof(gint))];
    } control;
    if (pass_fd >= 0) {
        memset(&control, 0, sizeof(control));
        mh.msg_control = control.buf;
        mh.msg_controllen = sizeof(control.buf);
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        // SCM_RIGHTS gives the receiver its own descriptor for the same open file; pass_fd stays
        // open here and remains the caller's to close.
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(gint));
        memcpy(CMSG_DATA(c), &pass_fd, sizeof(gint));
    }
    for (;;) {
        // A full socket fails with EAGAIN instead of waiting, and a closed peer with EPIPE instead
        // of raising SIGPIPE.
        const ssize_t n = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == (ssize_t)sizeof(*msg)) {
            return TRUE;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        // A short send does not set errno, so it is set here to keep the promise that FALSE comes
        // with an error.
        if (n >= 0) {
            errno = EMSGSIZE;
        }
        return FALSE;
    }
}

gint kelvor_handover_recv(gint fd, struct kelvor_handover_msg *msg, gint *got_fd, gboolean *cut)
{
    *got_fd = -1;
    *cut = FALSE;
    for (;;) {
        // Built afresh on each turn, because recvmsg overwrites the control length and flags.
        struct iovec iov = {msg, sizeof(*msg)};
        struct msghdr mh = {};
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        union {
            struct cmsghdr align;
            gchar buf[CMSG_SPACE(4 * sizeof(gint))];
        } control;
        mh.msg_control = control.buf;
        mh.msg_controllen = sizeof(control.buf);
        const ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return n == 0 ? 0 : -1;
        }
        gint passed = -1;
        for (struct cmsghdr *c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            // The payload size tells how many descriptors came: 8 bytes after the header are two
            // of 4 bytes.
            const gsize count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(gint);
            for (gsize i = 0; i < count; i++) {
                gint one;
                memcpy(&one, CMSG_DATA(c) + i * sizeof(gint), sizeof(gint));
                // The first descriptor is kept and further ones are closed, as they would
                // otherwise stay open in this process with no owner.
                if (passed == -1) {
                    passed = one;
                }
                else {
                    close(one);
                }
            }
        }
        // The bounds let callers index by kind and loop over ids up to nids: kind 3 is dropped,
        // nids 4 is accepted. A dropped packet has already overwritten *msg, so its content counts
        // only when 1 is returned.
        const gboolean ours = n == (ssize_t)sizeof(*msg) && (mh.msg_flags & MSG_TRUNC) == 0 &&
                              msg->magic == KELVOR_HANDOVER_MAGIC &&
                              msg->kind < KELVOR_CLAIM_KINDS &&
                              msg->nids <= (guint32)KELVOR_HANDOVER_IDS;
        if (!ours) {
            if (passed != -1) {
                close(passed);
            }
            continue;
        }
        // The kernel drops the descriptors it cannot install (this process at its limit of
        // open files) and says so only here.
        *cut = passed == -1 && (mh.msg_flags & MSG_CTRUNC) != 0;
        // The sender may have filled all 64 bytes; the last is given up so that section can be
        // read as a C string.
        msg->section[KELVOR_HANDOVER_SECTION - 1] = '\0';
        *got_fd = passed;
        return 1;
    }
}
