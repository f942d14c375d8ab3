// The hand-over of claims between the workers of a daemon, and who holds a lock.
#include "handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "util.h"

namespace {

void add_key(GPtrArray *keys, gchar *key)
{
    for (guint i = 0; i < keys->len; i++) {
        if (strcmp(static_cast<const gchar *>(g_ptr_array_index(keys, i)), key) == 0) {
            g_free(key);
            return;
        }
    }
    g_ptr_array_add(keys, key);
}

// "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF" (a waiter's line has "->" after the
// number): the pid of a flock line on the file, 0 for any other line.
pid_t flock_line_pid(const gchar *line, const gchar *file)
{
    gchar id[32], kind[32], mode[32], rw[32], dev[64];
    glong pid = 0;
    if (sscanf(line, "%31s %31s %31s %31s %ld %63s", id, kind, mode, rw, &pid, dev) != 6 ||
        strcmp(kind, "FLOCK") != 0 || strcmp(dev, file) != 0 || pid <= 0) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

void file_key(dev_t dev, ino_t ino, gchar *buf, gsize size)
{
    g_snprintf(buf, size, "%02x:%02x:%lu", major(dev), minor(dev), (gulong)ino);
}

// Whether descriptor fd of process pid is the open file that holds the flock on file.
gboolean fd_holds_flock(const gchar *pid, const gchar *fd, const gchar *file)
{
    gchar path[64];
    g_snprintf(path, sizeof(path), "/proc/%s/fdinfo/%s", pid, fd);
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
        return FALSE;
    }
    for (gchar *line = text; line != nullptr && *line != '\0';) {
        gchar *next = strchr(line, '\n');
        if (next != nullptr) {
            *next++ = '\0';
        }
        if (g_str_has_prefix(line, "lock:") && flock_line_pid(line + 5, file) != 0) {
            return TRUE;
        }
        line = next;
    }
    return FALSE;
}

gboolean is_number(const gchar *s)
{
    if (*s == '\0') {
        return FALSE;
    }
    for (; *s != '\0'; s++) {
        if (*s < '0' || *s > '9') {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace

void kelvor_claims_add(struct kelvor_claims *claims, kelvor_claim_kind kind, const gchar *path)
{
    if (path == nullptr || *path == '\0') {
        return;
    }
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

void kelvor_claims_clear(struct kelvor_claims *claims)
{
    for (auto &k : claims->keys) {
        if (k != nullptr) {
            g_ptr_array_unref(k);
            k = nullptr;
        }
    }
}

gboolean kelvor_handover_send(gint fd, const struct kelvor_handover_msg *msg, gint pass_fd)
{
    struct iovec iov = {const_cast<kelvor_handover_msg *>(msg), sizeof(*msg)};
    struct msghdr mh = {};
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    union {
        struct cmsghdr align;
        gchar buf[CMSG_SPACE(sizeof(gint))];
    } control;
    if (pass_fd >= 0) {
        memset(&control, 0, sizeof(control));
        mh.msg_control = control.buf;
        mh.msg_controllen = sizeof(control.buf);
        struct cmsghdr *c = CMSG_FIRSTHDR(&mh);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(gint));
        memcpy(CMSG_DATA(c), &pass_fd, sizeof(gint));
    }
    for (;;) {
        const ssize_t n = sendmsg(fd, &mh, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == (ssize_t)sizeof(*msg)) {
            return TRUE;
        }
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n >= 0) {
            errno = EMSGSIZE;
        }
        return FALSE;
    }
}

gint kelvor_handover_recv(gint fd, struct kelvor_handover_msg *msg, gint *got_fd)
{
    *got_fd = -1;
    for (;;) {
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
            const gsize count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(gint);
            for (gsize i = 0; i < count; i++) {
                gint one;
                memcpy(&one, CMSG_DATA(c) + i * sizeof(gint), sizeof(gint));
                if (passed == -1) {
                    passed = one;
                }
                else {
                    close(one);
                }
            }
        }
        const gboolean ours = n == (ssize_t)sizeof(*msg) && (mh.msg_flags & MSG_TRUNC) == 0 &&
                              msg->magic == KELVOR_HANDOVER_MAGIC &&
                              msg->kind < KELVOR_CLAIM_KINDS;
        if (!ours) {
            if (passed != -1) {
                close(passed);
            }
            continue;
        }
        *got_fd = passed;
        return 1;
    }
}

void kelvor_flock_holders(dev_t dev, ino_t ino, GArray *pids, pid_t *listed)
{
    gchar file[64];
    file_key(dev, ino, file, sizeof(file));
    *listed = 0;
    g_autofree gchar *locks = nullptr;
    if (g_file_get_contents("/proc/locks", &locks, nullptr, nullptr)) {
        for (gchar *line = locks; line != nullptr && *line != '\0' && *listed == 0;) {
            gchar *next = strchr(line, '\n');
            if (next != nullptr) {
                *next++ = '\0';
            }
            if (strstr(line, "->") == nullptr) {
                *listed = flock_line_pid(line, file);
            }
            line = next;
        }
    }
    if (*listed == 0) {
        return;
    }
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return;
    }
    for (struct dirent *p; (p = readdir(proc)) != nullptr;) {
        if (!is_number(p->d_name)) {
            continue;
        }
        gchar dir[64];
        g_snprintf(dir, sizeof(dir), "/proc/%s/fd", p->d_name);
        DIR *fds = opendir(dir);
        if (fds == nullptr) {
            continue;
        }
        for (struct dirent *f; (f = readdir(fds)) != nullptr;) {
            if (!is_number(f->d_name)) {
                continue;
            }
            gchar path[96];
            struct stat st;
            g_snprintf(path, sizeof(path), "%s/%s", dir, f->d_name);
            if (stat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino &&
                fd_holds_flock(p->d_name, f->d_name, file)) {
                const pid_t pid = static_cast<pid_t>(atol(p->d_name));
                g_array_append_val(pids, pid);
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
}

void kelvor_process_title(pid_t pid, gchar *buf, gsize size)
{
    gchar path[64];
    g_snprintf(path, sizeof(path), "/proc/%d/cmdline", (gint)pid);
    g_autofree gchar *text = nullptr;
    gsize len = 0;
    buf[0] = '\0';
    if (g_file_get_contents(path, &text, &len, nullptr) && len > 0) {
        // A title set over argv runs on past the first NUL as spaces.
        kelvor_strlcpy(buf, text, size);
        g_strstrip(buf);
    }
}

void kelvor_describe_flock_holders(dev_t dev, ino_t ino, gchar *buf, gsize size,
                                   gboolean (*name)(pid_t, gchar *, gsize, gpointer),
                                   gpointer arg)
{
    GArray *pids = g_array_new(FALSE, FALSE, sizeof(pid_t));
    pid_t listed = 0;
    kelvor_flock_holders(dev, ino, pids, &listed);
    auto one = [&](pid_t pid, gchar *out, gsize out_size) {
        if (name != nullptr && name(pid, out, out_size, arg)) {
            return;
        }
        gchar title[64];
        kelvor_process_title(pid, title, sizeof(title));
        if (title[0] != '\0') {
            g_snprintf(out, out_size, "process %d (%s)", (gint)pid, title);
        }
        else {
            g_snprintf(out, out_size, "process %d", (gint)pid);
        }
    };
    if (pids->len > 0) {
        GString *s = g_string_new(nullptr);
        for (guint i = 0; i < pids->len; i++) {
            gchar part[160];
            one(g_array_index(pids, pid_t, i), part, sizeof(part));
            g_string_append_printf(s, "%s%s", i > 0 ? ", " : "", part);
        }
        kelvor_strlcpy(buf, s->str, size);
        g_string_free(s, TRUE);
    }
    else if (listed > 0 && (kill(listed, 0) == 0 || errno == EPERM)) {
        one(listed, buf, size);
    }
    else if (listed > 0) {
        g_snprintf(buf, size, "a process that cannot be named from here (the lock was taken by "
                   "process %d, which has ended; a descriptor of it lives on in another process)",
                   (gint)listed);
    }
    else {
        kelvor_strlcpy(buf, "a process that has given it up since", size);
    }
    g_array_free(pids, TRUE);
}
