// Pid file, signal set-up, signal passing to workers, process titles, and who holds a lock.
#include "util_proc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "logger.h"
#include "printf.h"
#include "util.h"

#if defined(__SANITIZE_ADDRESS__)
#define KELVOR_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVOR_LEAK_CHECK 1
#endif
#endif
#ifdef KELVOR_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

extern char **environ;

namespace {

// The pid file holds at most a 15-digit decimal pid; readers take no more than that.
constexpr gsize PIDFILE_READ_MAX = 15;
constexpr gint PIDFILE_READ_TRIES = 4;
constexpr gulong PIDFILE_READ_PAUSE_US = 5000;

// The memory behind argv and environ that titles are written over.
struct title_area {
    gchar *start = nullptr;
    gsize size = 0; // from start to the last terminator, which is ours too
    gchar *full_name = nullptr;
    gchar *short_name = nullptr;
};
title_area title;

// Extends [start, end) over each string that begins right behind the current end.
void title_walk(gchar **strings, gchar *&start, gchar *&end)
{
    if (strings == nullptr) {
        return;
    }
    for (gsize i = 0; strings[i] != nullptr; i++) {
        if (start == nullptr) {
            start = strings[i];
            end = strings[i] + strlen(strings[i]);
        }
        else if (strings[i] == end + 1) {
            end = strings[i] + strlen(strings[i]);
        }
    }
}

gchar **copy_environment(gchar **envp)
{
    gsize n = 0;
    while (envp != nullptr && envp[n] != nullptr) {
        n++;
    }
    auto copy = static_cast<gchar **>(malloc((n + 1) * sizeof(gchar *)));
    if (copy == nullptr) {
        return nullptr;
    }
    for (gsize i = 0; i < n; i++) {
        copy[i] = strdup(envp[i]);
        if (copy[i] == nullptr) {
            for (gsize j = 0; j < i; j++) {
                free(copy[j]);
            }
            free(copy);
            return nullptr;
        }
    }
    copy[n] = nullptr;
    return copy;
}

// "1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF" (a waiter's line has "->" after the
// number): the pid of a flock line on the file, -1 for one whose taker is in a pid namespace
// this one does not see (the kernel lists it as 0), 0 for any other line.
pid_t flock_line_pid(const gchar *line, const gchar *file)
{
    gchar id[32], kind[32], mode[32], rw[32], dev[64];
    glong pid = 0;
    if (sscanf(line, "%31s %31s %31s %31s %ld %63s", id, kind, mode, rw, &pid, dev) != 6 ||
        strcmp(kind, "FLOCK") != 0 || strcmp(dev, file) != 0 || pid < 0) {
        return 0;
    }
    return pid == 0 ? -1 : static_cast<pid_t>(pid);
}

void file_key(dev_t dev, ino_t ino, gchar *buf, gsize size)
{
    g_snprintf(buf, size, "%02x:%02x:%lu", major(dev), minor(dev), (gulong)ino);
}

// Whether descriptor fd of process pid is the open file that holds the flock on file; *flags
// its open flags (fdinfo's "flags:", octal).
gboolean fd_holds_flock(const gchar *pid, const gchar *fd, const gchar *file, glong *flags)
{
    gchar path[64];
    g_snprintf(path, sizeof(path), "/proc/%s/fdinfo/%s", pid, fd);
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
        return FALSE;
    }
    gboolean holds = FALSE;
    *flags = 0;
    for (gchar *line = text; line != nullptr && *line != '\0';) {
        gchar *next = strchr(line, '\n');
        if (next != nullptr) {
            *next++ = '\0';
        }
        if (g_str_has_prefix(line, "flags:")) {
            *flags = strtol(line + 6, nullptr, 8);
        }
        if (g_str_has_prefix(line, "lock:") && flock_line_pid(line + 5, file) > 0) {
            holds = TRUE;
        }
        line = next;
    }
    return holds;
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

// The process that /proc/locks lists as the taker of the flock on file (file_key): its pid,
// -1 when it is in a pid namespace this one does not see, 0 when none is listed.
pid_t flock_listed(const gchar *file)
{
    g_autofree gchar *locks = nullptr;
    if (!g_file_get_contents("/proc/locks", &locks, nullptr, nullptr)) {
        return 0;
    }
    pid_t unseen = 0;
    for (gchar *line = locks; line != nullptr && *line != '\0';) {
        gchar *next = strchr(line, '\n');
        if (next != nullptr) {
            *next++ = '\0';
        }
        const pid_t pid = strstr(line, "->") == nullptr ? flock_line_pid(line, file) : 0;
        if (pid > 0) {
            return pid;
        }
        unseen = pid < 0 ? pid : unseen;
        line = next;
    }
    return unseen;
}


// Who holds the pid file's lock, on the lock file open at fd: the kernel's word first, since
// anyone who may write the pid file can change its text; the text where the kernel names
// nobody.
pid_t pidfile_holder(gint fd, const gchar *path)
{
    pid_t pid = kelvor_flock_holder(fd);
    if (pid > 0) {
        return pid;
    }
    // A holder that has just taken the lock writes its pid a moment later.
    for (gint tries = 0; tries < PIDFILE_READ_TRIES; tries++) {
        gint err = kelvor_pidfile_read(path, &pid);
        if (err == 0) {
            return pid;
        }
        if (err != EAGAIN) {
            break;
        }
        g_usleep(PIDFILE_READ_PAUSE_US);
    }
    return -1;
}

// What stands at a lock file's path that no daemon could have locked there, as a phrase;
// NULL for a regular file of this process's user, of root, or of the pid file's owner (a
// user who may write the pid file: a lock of its counts).
const gchar *foreign_lock_file(const struct stat &st, const gchar *pid_path)
{
    if (!S_ISREG(st.st_mode)) {
        return S_ISLNK(st.st_mode) ? "is a symbolic link" : "is not a regular file";
    }
    struct stat pid_st;
    if (st.st_uid == geteuid() || st.st_uid == 0 ||
        (lstat(pid_path, &pid_st) == 0 && pid_st.st_uid == st.st_uid)) {
        return nullptr;
    }
    return "belongs to another user, who may not write the pid file";
}

// The lock file at path, open for reading and writing: made when missing, mode 0600, so that
// no other user may open it, and never removed. Where something else stands there (another
// user's file, a link, a FIFO), no daemon's lock can be on it: it is replaced by a file of
// this process's user, with a line that says so. -1 with errno where that fails.
gint open_pidfile_lock(const gchar *path, const gchar *pid_path)
{
    constexpr gint flags = O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    gint fd = open(path, flags, 0600);
    struct stat st;
    if (fd == -1) {
        const gint err = errno;
        if ((err != ELOOP && err != EACCES && err != EPERM && err != ENXIO) ||
            lstat(path, &st) == -1 || foreign_lock_file(st, pid_path) == nullptr) {
            errno = err;
            return -1;
        }
    }
    else if (fstat(fd, &st) == -1) {
        const gint err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    const gchar *why = foreign_lock_file(st, pid_path);
    if (why == nullptr) {
        if (st.st_uid == geteuid() && (st.st_mode & 077) != 0) {
            // Made so by hand: whoever opened it meanwhile may hold its lock until it closes.
            msg_warn("the pid file's lock file %s was open to other users (mode %04o): it "
                     "loses those rights",
                     path, (guint)(st.st_mode & 07777));
            fchmod(fd, 0600);
        }
        return fd;
    }
    kelvor_close_fd(&fd);
    gchar tmp[PATH_MAX + 16];
    if (g_snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path) >= (gint)sizeof(tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    fd = mkostemp(tmp, O_CLOEXEC);
    if (fd == -1) {
        return -1;
    }
    if (rename(tmp, path) == -1) {
        const gint err = errno;
        unlink(tmp);
        close(fd);
        errno = err;
        return -1;
    }
    msg_warn("the pid file's lock file %s %s: no daemon locks such a file, so it is replaced "
             "by one that only this daemon's user may open",
             path, why);
    return fd;
}

} // namespace

pid_t kelvor_flock_holder(gint fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        return -1;
    }
    gchar file[64];
    file_key(st.st_dev, st.st_ino, file, sizeof(file));
    const pid_t pid = flock_listed(file);
    return pid > 0 ? pid : -1;
}

void kelvor_walk_open_files(
    const std::function<gboolean(const struct stat &, const gchar *, const gchar *)> &fits,
    const std::function<void(pid_t)> &found)
{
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
            if (stat(path, &st) == 0 && fits(st, p->d_name, f->d_name)) {
                found(static_cast<pid_t>(atol(p->d_name)));
                break;
            }
        }
        closedir(fds);
    }
    closedir(proc);
}

namespace {

// Calls each(pid, flags) for every process with a descriptor of the open file that holds the
// flock on file (dev, ino), once per process, with that descriptor's open flags.
template <typename F> void walk_flock_holders(dev_t dev, ino_t ino, const gchar *file, F each)
{
    glong flags = 0;
    kelvor_walk_open_files(
        [&](const struct stat &st, const gchar *pid, const gchar *fd) -> gboolean {
            return st.st_dev == dev && st.st_ino == ino && fd_holds_flock(pid, fd, file, &flags);
        },
        [&](pid_t pid) { each(pid, flags); });
}

// "process 12 (title)", or "process 12" where its title cannot be read.
void process_named(pid_t pid, gchar *out, gsize size)
{
    gchar t[64];
    kelvor_process_title(pid, t, sizeof(t));
    if (t[0] != '\0') {
        g_snprintf(out, size, "process %d (%s)", (gint)pid, t);
    }
    else {
        g_snprintf(out, size, "process %d", (gint)pid);
    }
}

// The processes that have the block device dev open: "process 12 (title), this process".
std::string device_openers(dev_t dev)
{
    std::string out;
    kelvor_walk_open_files(
        [dev](const struct stat &st, const gchar *, const gchar *) -> gboolean {
            return S_ISBLK(st.st_mode) && st.st_rdev == dev;
        },
        [&out](pid_t pid) {
            gchar named[160];
            process_named(pid, named, sizeof(named));
            out += out.empty() ? "" : ", ";
            out += pid == getpid() ? "this process" : named;
        });
    return out;
}

} // namespace

gboolean kelvor_each_mount(const std::function<gboolean(const struct kelvor_mount &)> &fn)
{
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents("/proc/self/mountinfo", &text, nullptr, nullptr)) {
        return FALSE;
    }
    // Read in place: "id parent major:minor root mount-point options [tags] - fstype source
    // super-options".
    auto field = [](std::string_view *rest) {
        const size_t sp = rest->find(' ');
        const std::string_view f = rest->substr(0, sp);
        *rest = sp == std::string_view::npos ? std::string_view() : rest->substr(sp + 1);
        return f;
    };
    for (std::string_view rest(text); !rest.empty();) {
        const size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        const size_t sep = line.find(" - ");
        if (sep == std::string_view::npos) {
            continue;
        }
        std::string_view tail = line.substr(sep + 3);
        struct kelvor_mount m;
        field(&line);
        field(&line);
        m.devno = field(&line);
        field(&line);
        m.mount_point = field(&line);
        field(&tail);
        field(&tail);
        m.super_options = field(&tail);
        if (fn(m)) {
            break;
        }
    }
    return TRUE;
}

std::string kelvor_device_users(dev_t rdev)
{
    std::string out;
    auto add = [&](const std::string &part) { out += (out.empty() ? "" : "; ") + part; };
    gchar key[32];
    g_snprintf(key, sizeof(key), "%u:%u", major(rdev), minor(rdev));
    kelvor_each_mount([&](const struct kelvor_mount &m) {
        if (m.devno == key) {
            add("mounted at " + std::string(m.mount_point));
        }
        return FALSE;
    });
    gchar holders[64];
    g_snprintf(holders, sizeof(holders), "/sys/dev/block/%s/holders", key);
    if (GDir *d = g_dir_open(holders, 0, nullptr)) {
        while (const gchar *e = g_dir_read_name(d)) {
            add(std::string("held by ") + e);
        }
        g_dir_close(d);
    }
    const std::string openers = device_openers(rdev);
    if (!openers.empty()) {
        add("held open by " + openers);
    }
    return out;
}

void kelvor_flock_holders(dev_t dev, ino_t ino, GArray *pids, pid_t *listed)
{
    gchar file[64];
    file_key(dev, ino, file, sizeof(file));
    *listed = flock_listed(file);
    if (*listed <= 0) {
        return;
    }
    walk_flock_holders(dev, ino, file, [pids](pid_t pid, glong) { g_array_append_val(pids, pid); });
}

gint kelvor_flock_held_for_writing(dev_t dev, ino_t ino)
{
    gchar file[64];
    file_key(dev, ino, file, sizeof(file));
    if (flock_listed(file) <= 0) {
        return -1;
    }
    gint found = -1;
    walk_flock_holders(dev, ino, file, [&found](pid_t, glong flags) {
        if ((flags & O_ACCMODE) != O_RDONLY) {
            found = 1;
        }
        else if (found < 0) {
            found = 0;
        }
    });
    return found;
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

namespace {

// Whether an exclusive flock is still held on fd's file by another open of it: a shared lock
// is refused then, and given back at once where it is not.
gboolean still_locked(gint fd)
{
    while (flock(fd, LOCK_SH | LOCK_NB) == -1) {
        if (errno != EINTR) {
            return errno == EWOULDBLOCK;
        }
    }
    flock(fd, LOCK_UN);
    return FALSE;
}

} // namespace

void kelvor_describe_flock_holders(dev_t dev, ino_t ino, gint probe_fd, gchar *buf, gsize size,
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
        process_named(pid, out, out_size);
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
    else if (listed < 0 || (probe_fd >= 0 && still_locked(probe_fd))) {
        kelvor_strlcpy(buf, "a process that is not visible from here (in another pid namespace)",
                       size);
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

kelvor_pidfh_t *kelvor_pidfile_open(const gchar *path, mode_t mode, pid_t *pidptr)
{
    auto pfh = static_cast<kelvor_pidfh_t *>(g_malloc0(sizeof(kelvor_pidfh_t)));
    pfh->pf_fd = pfh->pf_lock_fd = -1;
    gint len;
    if (path == nullptr) {
        len = g_snprintf(pfh->pf_path, sizeof(pfh->pf_path), "/var/run/%s.pid",
                         program_invocation_short_name);
    }
    else {
        len = g_snprintf(pfh->pf_path, sizeof(pfh->pf_path), "%s", path);
    }
    gchar lock_path[sizeof(pfh->pf_path) + 8];
    if (len < 0 || static_cast<gsize>(len) >= sizeof(pfh->pf_path) ||
        g_snprintf(lock_path, sizeof(lock_path), "%s" KELVOR_PIDFILE_LOCK_SUFFIX, pfh->pf_path) >=
            (gint)sizeof(lock_path)) {
        g_free(pfh);
        errno = ENAMETOOLONG;
        return nullptr;
    }
    auto fail = [pfh]() {
        const gint err = errno;
        kelvor_close_fd(&pfh->pf_lock_fd);
        kelvor_close_fd(&pfh->pf_fd);
        g_free(pfh);
        errno = err;
        return nullptr;
    };

    // The lock is taken on a file beside the pid file that only the daemon's user may open:
    // anyone who may read the pid file could take a lock on the pid file itself.
    for (;;) {
        pfh->pf_lock_fd = open_pidfile_lock(lock_path, pfh->pf_path);
        if (pfh->pf_lock_fd == -1) {
            return fail();
        }
        if (!lock_file(pfh->pf_lock_fd, TRUE)) {
            if (errno == EWOULDBLOCK) {
                // A held lock is one case, whatever the pid file holds: its holder may not
                // have written it yet, or someone emptied or changed it since.
                if (pidptr != nullptr) {
                    *pidptr = pidfile_holder(pfh->pf_lock_fd, pfh->pf_path);
                }
                errno = EEXIST;
            }
            return fail();
        }
        // The lock is on the file the path names, unless another start replaced it meanwhile.
        struct stat named;
        if (lstat(lock_path, &named) == 0 && kelvor_fd_is_file(pfh->pf_lock_fd, &named)) {
            break;
        }
        kelvor_close_fd(&pfh->pf_lock_fd);
    }

    // Never follow a link here: as root that would truncate whatever file it points to. The
    // contents are touched only under the lock, so a running supervisor keeps its file.
    pfh->pf_fd = open(pfh->pf_path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode);
    if (pfh->pf_fd == -1) {
        return fail();
    }
    struct stat st;
    if (fstat(pfh->pf_fd, &st) == -1) {
        const gint err = errno;
        unlink(pfh->pf_path);
        errno = err;
        return fail();
    }
    pfh->pf_dev = st.st_dev;
    pfh->pf_ino = st.st_ino;
    return pfh;
}

gint kelvor_pidfile_verify(kelvor_pidfh_t *pfh)
{
    if (pfh == nullptr || pfh->pf_fd == -1) {
        return EINVAL;
    }
    struct stat st;
    if (fstat(pfh->pf_fd, &st) == -1) {
        return errno;
    }
    if (st.st_dev != pfh->pf_dev || st.st_ino != pfh->pf_ino) {
        return EINVAL;
    }
    return 0;
}

gint kelvor_pidfile_write(kelvor_pidfh_t *pfh)
{
    gint err = kelvor_pidfile_verify(pfh);
    if (err != 0) {
        errno = err;
        return -1;
    }
    gint fd = pfh->pf_fd;
    if (ftruncate(fd, 0) == -1) {
        err = errno;
        _kelvor_pidfile_remove(pfh, FALSE);
        errno = err;
        return -1;
    }
    gchar pidstr[16];
    kelvor_snprintf(pidstr, sizeof(pidstr), "%P", getpid());
    gsize len = strlen(pidstr);
    ssize_t w = pwrite(fd, pidstr, len, 0);
    if (w < 0 || static_cast<gsize>(w) != len) {
        err = (w < 0) ? errno : EIO;
        _kelvor_pidfile_remove(pfh, FALSE);
        errno = err;
        return -1;
    }
    return 0;
}

gint kelvor_pidfile_close(kelvor_pidfh_t *pfh)
{
    gint err = kelvor_pidfile_verify(pfh);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (close(pfh->pf_fd) == -1) {
        err = errno;
    }
    kelvor_close_fd(&pfh->pf_lock_fd);
    g_free(pfh);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

gint _kelvor_pidfile_remove(kelvor_pidfh_t *pfh, gint freeit)
{
    gint err = kelvor_pidfile_verify(pfh);
    if (err != 0) {
        errno = err;
        return -1;
    }
    if (unlink(pfh->pf_path) == -1) {
        err = errno;
    }
    // The lock file stays: a start that finds it takes its lock again.
    if (pfh->pf_lock_fd != -1 && !unlock_file(pfh->pf_lock_fd, FALSE) && err == 0) {
        err = errno;
    }
    kelvor_close_fd(&pfh->pf_lock_fd);
    if (close(pfh->pf_fd) == -1 && err == 0) {
        err = errno;
    }
    if (freeit) {
        g_free(pfh);
    }
    else {
        pfh->pf_fd = -1;
    }
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}

gint kelvor_pidfile_remove(kelvor_pidfh_t *pfh)
{
    return _kelvor_pidfile_remove(pfh, TRUE);
}

gint kelvor_pidfile_read(const gchar *path, pid_t *pidptr)
{
    gint fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        return errno;
    }
    gchar buf[PIDFILE_READ_MAX + 1];
    ssize_t n = read(fd, buf, PIDFILE_READ_MAX);
    gint err = errno;
    close(fd);
    if (n == -1) {
        return err;
    }
    if (n == 0) {
        return EAGAIN;
    }
    buf[n] = '\0';
    gchar *endptr = nullptr;
    errno = 0;
    glong v = strtol(buf, &endptr, 10);
    if (errno != 0 || endptr != buf + n || buf[0] < '0' || buf[0] > '9' ||
        v > G_MAXINT32) {
        return EINVAL;
    }
    *pidptr = static_cast<pid_t>(v);
    return 0;
}

pid_t kelvor_parent_pid(pid_t pid)
{
    if (pid <= 0) {
        return -1;
    }
    gchar path[64];
    g_snprintf(path, sizeof(path), "/proc/%d/stat", (gint)pid);
    gchar *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr)) {
        return -1;
    }
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    pid_t ppid = -1;
    const gchar *end = strrchr(text, ')');
    gchar state;
    gint parent;
    if (end != nullptr && sscanf(end + 1, " %c %d", &state, &parent) == 2 && state != 'Z' &&
        state != 'X') {
        ppid = (pid_t)parent;
    }
    g_free(text);
    return ppid;
}

void init_signals(struct sigaction *sa, void (*sig_handler)(gint, siginfo_t *, void *))
{
    memset(sa, 0, sizeof(*sa));
    sigemptyset(&sa->sa_mask);
    for (gint sig : KELVOR_HANDLED_SIGNALS) {
        sigaddset(&sa->sa_mask, sig);
    }
    sa->sa_sigaction = sig_handler;
    sa->sa_flags = SA_SIGINFO;
    for (gint sig : KELVOR_HANDLED_SIGNALS) {
        sigaction(sig, sa, nullptr);
    }

    struct sigaction ign;
    memset(&ign, 0, sizeof(ign));
    sigemptyset(&ign.sa_mask);
    sigaddset(&ign.sa_mask, SIGPIPE);
    ign.sa_handler = SIG_IGN;
    ign.sa_flags = 0;
    sigaction(SIGPIPE, &ign, nullptr);
}

void pass_signal_worker(GHashTable *workers, gint signo)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        pid_t pid = *static_cast<pid_t *>(value);
        if (kill(pid, signo) == -1) {
            msg_err("kill failed for pid %P: %s", pid, strerror(errno));
        }
    }
}

void kelvor_leak_check(void)
{
#ifdef KELVOR_LEAK_CHECK
    // Does nothing when ASAN_OPTIONS turns leak detection off; runs once per process.
    __lsan_do_leak_check();
#endif
}

gint init_title(gint argc, gchar *argv[], gchar *envp[])
{
    gchar *start = nullptr;
    gchar *end = nullptr;
    if (argc > 0) {
        title_walk(argv, start, end);
    }
    title_walk(envp, start, end);
    if (start == nullptr) {
        return 0;
    }

    if (envp != nullptr) {
        gchar **env_copy = copy_environment(envp);
        if (env_copy == nullptr) {
            return 0;
        }
        environ = env_copy;
    }

    const gchar *progname = (argc > 0 && argv[0] != nullptr) ? argv[0] : "kelvor";
    title.full_name = g_strdup(progname);
    const gchar *slash = strrchr(title.full_name, '/');
    title.short_name = g_strdup(slash ? slash + 1 : title.full_name);
    program_invocation_name = title.full_name;
    program_invocation_short_name = title.short_name;

    title.start = start;
    title.size = end - start;
    return 0;
}

gint setproctitle(const gchar *fmt, ...)
{
    if (title.start == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    // The last terminator of the area is ours too: the title may use size bytes plus it.
    gsize avail = title.size + 1;
    memset(title.start, 0, avail);

    gint n;
    if (fmt == nullptr) {
        n = g_snprintf(title.start, avail, "%s", title.short_name);
    }
    else {
        n = g_snprintf(title.start, avail, "%s: ", title.short_name);
    }
    if (n < 0 || static_cast<gsize>(n) >= avail) {
        return -1;
    }
    if (fmt != nullptr) {
        va_list ap;
        va_start(ap, fmt);
        gint m = g_vsnprintf(title.start + n, avail - n, fmt, ap);
        va_end(ap);
        if (m < 0 || static_cast<gsize>(m) >= avail - n) {
            return -1;
        }
        n += m;
    }
    memset(title.start + n, 0, avail - n);
    return 0;
}

namespace {
// Sorted, so that a run of numbers goes in one call.
std::vector<gint> supervisor_fds;
} // namespace

void kelvor_supervisor_fd_add(gint fd)
{
    auto at = std::lower_bound(supervisor_fds.begin(), supervisor_fds.end(), fd);
    if (fd >= 0 && (at == supervisor_fds.end() || *at != fd)) {
        supervisor_fds.insert(at, fd);
    }
}

void kelvor_supervisor_fd_remove(gint fd)
{
    auto at = std::lower_bound(supervisor_fds.begin(), supervisor_fds.end(), fd);
    if (at != supervisor_fds.end() && *at == fd) {
        supervisor_fds.erase(at);
    }
}

void kelvor_supervisor_fds_close(gint keep)
{
    const auto close_run = [](guint lo, guint hi) {
        if (close_range(lo, hi, 0) == -1) {
            for (guint fd = lo; fd <= hi; fd++) {
                close(static_cast<gint>(fd));
            }
        }
    };
    for (size_t i = 0; i < supervisor_fds.size();) {
        if (supervisor_fds[i] == keep) {
            i++;
            continue;
        }
        size_t j = i;
        while (j + 1 < supervisor_fds.size() && supervisor_fds[j + 1] == supervisor_fds[j] + 1 &&
               supervisor_fds[j + 1] != keep) {
            j++;
        }
        close_run(static_cast<guint>(supervisor_fds[i]), static_cast<guint>(supervisor_fds[j]));
        i = j + 1;
    }
}
