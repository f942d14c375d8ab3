// String, file-system and thread helpers.
#include "util.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fstring.h"
#include "logger.h"
#include "mem_pool.h"

// Compares and parses text, moves file data through signals and partial transfers, wraps locks and
// threads, and reports calls that block for long. Most helpers stand alone; the slow-call watchdog
// has the main shared state. A kelvor_long_wait guard links itself into a list under one mutex,
// and a background thread sleeps until the earliest note time in that list, logs what is due and
// plans its next wake. The first guard of a process starts the thread, and fork handlers reset the
// state in a child. Strings built by the address and file-name helpers lie in the caller's pool.
gsize kelvor_strlcpy(gchar *dst, const gchar *src, gsize siz)
{
    gsize srclen = strlen(src);

    if (siz == 0) {
        return srclen;
    }
    gsize n = MIN(srclen, siz - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return srclen;
}

// Each step is h * 31 plus the lowered byte, so "Ab" and "aB" both give 97 * 31 + 98 = 3105. The
// folding must stay the same as in kelvor_strcase_equal, since a hash table needs equal hashes for
// equal keys.
guint kelvor_strcase_hash(gconstpointer key)
{
    guint h = 0;

    for (auto *p = static_cast<const guchar *>(key); *p != '\0'; p++) {
        h = h * 31 + g_ascii_tolower(*p);
    }
    return h;
}

gboolean kelvor_strcase_equal(gconstpointer v, gconstpointer v2)
{
    return g_ascii_strcasecmp(static_cast<const gchar *>(v), static_cast<const gchar *>(v2)) == 0;
}

// The arithmetic of kelvor_strcase_hash, but bounded by len, so the bytes need no terminator.
guint fstr_strcase_hash(gconstpointer key)
{
    auto *f = static_cast<const f_str_t *>(key);
    guint h = 0;

    for (size_t i = 0; i < f->len; i++) {
        h = h * 31 + g_ascii_tolower(static_cast<guchar>(f->begin[i]));
    }
    return h;
}

gboolean fstr_strcase_equal(gconstpointer v, gconstpointer v2)
{
    auto *f1 = static_cast<const f_str_t *>(v);
    auto *f2 = static_cast<const f_str_t *>(v2);

    // After this test one length serves both strings, and the comparison below cannot run past
    // either.
    if (f1->len != f2->len) {
        return FALSE;
    }
    // An empty string matches without a look at begin, which may then be null.
    return f1->len == 0 || g_ascii_strncasecmp(f1->begin, f2->begin, f1->len) == 0;
}

// len limits where a match may start, not where it ends: with s "abcdef", find "CD" and len 3, the
// match at index 2 counts although its second letter is at index 3.
gchar *kelvor_strncasestr(const gchar *s, const gchar *find, gint len)
{
    gsize flen = strlen(find);

    if (flen == 0) {
        return const_cast<gchar *>(s);
    }
    // s[i] is read before i is compared with len, so s must be terminated even when len is given.
    for (gint i = 0; s[i] != '\0' && (len < 0 || i < len); i++) {
        if (g_ascii_strncasecmp(s + i, find, flen) == 0) {
            return const_cast<gchar *>(s + i);
        }
    }
    return nullptr;
}

// Works in place. Bytes outside A-Z stay as they are, so UTF-8 sequences survive.
void convert_to_lowercase(gchar *str, guint size)
{
    for (guint i = 0; i < size; i++) {
        str[i] = g_ascii_tolower(str[i]);
    }
}

// Collects the digits as an unsigned magnitude and applies the sign last, because the magnitude of
// G_MINLONG does not fit a positive glong. Empty input gives 0 and TRUE; a non-digit leaves *value
// unwritten.
gboolean kelvor_strtol(const gchar *s, gsize len, glong *value)
{
    gboolean neg = FALSE;
    gsize i = 0;
    gulong v = 0;

    if (len > 0 && s[0] == '-') {
        neg = TRUE;
        i = 1;
    }
    // A negative number may reach one past G_MAXLONG in magnitude.
    const gulong max = neg ? static_cast<gulong>(G_MAXLONG) + 1 : static_cast<gulong>(G_MAXLONG);
    for (; i < len; i++) {
        if (!g_ascii_isdigit(s[i])) {
            return FALSE;
        }
        gulong d = static_cast<gulong>(s[i] - '0');
        // Tested before the multiplication, so v cannot wrap. If max were 127, v = 12 with d = 7
        // would pass, as (127 - 7) / 10 = 12, while d = 8 gives 119 / 10 = 11 and stops.
        if (v > (max - d) / 10) {
            *value = neg ? G_MINLONG : G_MAXLONG;
            return FALSE;
        }
        v = v * 10 + d;
    }
    // The magnitude G_MAXLONG + 1 is mapped to G_MINLONG directly, since it cannot be cast to
    // glong and then negated.
    if (neg) {
        *value = v == static_cast<gulong>(G_MAXLONG) + 1 ? G_MINLONG : -static_cast<glong>(v);
    } else {
        *value = static_cast<glong>(v);
    }
    return TRUE;
}

// The same scheme as kelvor_strtol without a sign: a leading '-' or '+' is a non-digit and fails
// with *value unwritten.
gboolean kelvor_strtoul(const gchar *s, gsize len, gulong *value)
{
    gulong v = 0;

    for (gsize i = 0; i < len; i++) {
        if (!g_ascii_isdigit(s[i])) {
            return FALSE;
        }
        gulong d = static_cast<gulong>(s[i] - '0');
        if (v > (G_MAXULONG - d) / 10) {
            *value = G_MAXULONG;
            return FALSE;
        }
        v = v * 10 + d;
    }
    *value = v;
    return TRUE;
}

// An flock lock belongs to the open file description, so duplicates of fd and copies inherited
// through fork share it.
static gboolean flock_fd(gint fd, gint op, gboolean async)
{
    if (async) {
        op |= LOCK_NB;
    }
    // Only an interrupted call goes round again; any other failure leaves through the return at
    // the end of the body.
    while (flock(fd, op) == -1) {
        if (errno == EINTR) {
            continue;
        }
        // A non-blocking attempt that meets another holder is an answer, not a fault.
        if (!(async && errno == EWOULDBLOCK)) {
            msg_warn("lock on file failed: %s", strerror(errno));
        }
        return FALSE;
    }
    return TRUE;
}

gboolean kelvor_pread_all(gint fd, void *buf, gsize len, guint64 off)
{
    auto *p = static_cast<guint8 *>(buf);
    gsize done = 0;
    while (done < len) {
        // A short read is continued at the advanced offset. pread leaves the descriptor's own
        // position alone, so other users of fd are not disturbed.
        gssize r = pread(fd, p + done, len - done, (off_t)(off + done));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FALSE;
        }
        if (r == 0) {
            // End of file sets no errno, so a stale value is cleared to let the caller tell it
            // from a read error.
            errno = 0;
            return FALSE;
        }
        done += (gsize)r;
    }
    return TRUE;
}

// An O_PATH descriptor can be neither read nor written, hence the second open. The longest path
// takes 14 + 10 + 1 = 25 bytes, and proc is filled even when the open fails.
gint kelvor_reopen_path_fd(gint path_fd, gchar *proc, gsize size)
{
    g_snprintf(proc, size, "/proc/self/fd/%d", path_fd);
    return open(proc, O_RDWR | O_CLOEXEC);
}

// Control goes from the name to an O_PATH descriptor, from there to checks on its fstat data, and
// only then to a real open. f.fd is set in the last step of each successful path, so a refusal
// carries -1.
struct own_file kelvor_open_own_file(const gchar *path, gboolean one_link)
{
    struct own_file f {};
    f.fd = -1;
    // Returns a copy of f as filled so far, so a refusal also carries st, and through or was where
    // they were set.
    auto fail = [&f](own_file_fault fault, gint e) {
        f.fault = fault;
        f.err = e;
        return f;
    };
    fd_guard at(open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    // Only a missing name leads to creation; any other failure of the open is reported by the
    // check further down.
    if (at.fd == -1 && errno == ENOENT) {
        // One made here is regular, ours and 0600. Another process may make it first: that
        // one is examined like any other.
        const gint made = open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (made != -1) {
            // close may change errno, so the cause is saved first.
            if (fstat(made, &f.st) == -1) {
                const gint e = errno;
                close(made);
                return fail(own_file_fault::cannot_open, e);
            }
            f.fd = made;
            return f;
        }
        if (errno != EEXIST) {
            return fail(own_file_fault::cannot_open, errno);
        }
        // Tried once more only: if the file has vanished again, the caller gets cannot_open with
        // ENOENT.
        at.fd = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (at.fd == -1 || fstat(at.fd, &f.st) == -1) {
        return fail(own_file_fault::cannot_open, errno);
    }
    // O_PATH with O_NOFOLLOW yields a descriptor of a symbolic link itself, so a link is turned
    // away here and not by the open.
    if (!S_ISREG(f.st.st_mode)) {
        return fail(own_file_fault::not_regular, 0);
    }
    if (f.st.st_uid != geteuid()) {
        return fail(own_file_fault::not_ours, 0);
    }
    if (one_link && f.st.st_nlink != 1) {
        return fail(own_file_fault::links, 0);
    }
    // at still refers to the inode that was checked, so a rename at path in between does not
    // change what is opened.
    fd_guard fd(kelvor_reopen_path_fd(at.fd, f.through, sizeof(f.through)));
    if (fd.fd == -1) {
        return fail(own_file_fault::cannot_open, errno);
    }
    f.through[0] = '\0';
    constexpr mode_t others = S_IRWXG | S_IRWXO;
    // For a file of mode 0644, 0644 & 077 is 044: was becomes 0644 and the file 0600. st keeps the
    // mode seen before the change.
    if ((f.st.st_mode & others) != 0) {
        f.was = f.st.st_mode & 07777;
        if (fchmod(fd.fd, f.was & ~others) == -1) {
            return fail(own_file_fault::cannot_chmod, errno);
        }
    }
    // Ownership passes to the caller; without the -1 the guard would close the descriptor that is
    // being returned.
    f.fd = fd.fd;
    fd.fd = -1;
    return f;
}

// A partial write moves p, len and off together, and the next pass sends the rest. On failure,
// part of the data may already be in the file.
gboolean kelvor_pwrite_all(gint fd, const void *buf, gsize len, guint64 off)
{
    auto *p = static_cast<const guint8 *>(buf);
    while (len > 0) {
        const gssize w = pwrite(fd, p, len, (off_t)off);
        if (w == -1 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            // A write of 0 bytes sets no errno, so a cause is supplied for the caller.
            errno = w == 0 ? ENOSPC : errno;
            return FALSE;
        }
        p += w;
        len -= (gsize)w;
        off += (guint64)w;
    }
    return TRUE;
}

// Inode numbers repeat across file systems, so the device must match too. A negative or closed fd
// gives FALSE.
gboolean kelvor_fd_is_file(gint fd, const struct stat *st)
{
    struct stat held;
    return fd >= 0 && fstat(fd, &held) == 0 && held.st_dev == st->st_dev &&
           held.st_ino == st->st_ino;
}

// Two nodes for one block device can differ in inode, so st_rdev decides there. A block device and
// a file of another type are never the same.
gboolean kelvor_same_file(const struct stat *a, const struct stat *b)
{
    if (S_ISBLK(a->st_mode) || S_ISBLK(b->st_mode)) {
        return S_ISBLK(a->st_mode) && S_ISBLK(b->st_mode) && a->st_rdev == b->st_rdev;
    }
    return a->st_dev == b->st_dev && a->st_ino == b->st_ino;
}

// The -1 turns a second call into a no-op; otherwise it could close a number that has since been
// given to another file.
void kelvor_close_fd(gint *fd)
{
    if (*fd >= 0) {
        close(*fd);
        *fd = -1;
    }
}

// Writes at the descriptor's current position, so unlike kelvor_pwrite_all it also suits pipes and
// sockets.
gboolean kelvor_write_all(gint fd, const void *buf, gsize len)
{
    const auto *p = static_cast<const guint8 *>(buf);
    gsize done = 0;
    while (done < len) {
        gssize r = write(fd, p + done, len - done);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            return FALSE;
        }
        if (r == 0) {
            errno = ENOSPC;
            return FALSE;
        }
        done += (gsize)r;
    }
    return TRUE;
}

gboolean lock_file(gint fd, gboolean async)
{
    return flock_fd(fd, LOCK_EX, async);
}

gboolean unlock_file(gint fd, gboolean async)
{
    return flock_fd(fd, LOCK_UN, async);
}

gint kelvor_fallocate(gint fd, off_t offset, off_t len)
{
    gint r = fallocate(fd, 0, offset, len);

    if (r == -1) {
        // Logging may change errno, so it is saved for the message and put back for the caller.
        gint err = errno;
        msg_err("fallocate( %d, %uL - %uL) returned error %d: %s", fd,
                static_cast<guint64>(offset), static_cast<guint64>(len), err, strerror(err));
        errno = err;
    } else {
        debug_print("fallocate( %d, %uL - %uL) - OK", fd, static_cast<guint64>(offset),
                    static_cast<guint64>(len));
    }
    return r;
}

gboolean kelvor_trim_fs_block(gint fd, off_t offset, off_t len)
{
    if (fallocate(fd, 0, offset, len) == -1) {
        gint err = errno;
        msg_err("fallocate( off=%uL, len=%uL) returned error %d: %s",
                static_cast<guint64>(offset), static_cast<guint64>(len), err, strerror(err));
        return FALSE;
    }
    return TRUE;
}

// The memory comes from the slice allocator and must go back through kelvor_mutex_free, not
// g_free.
kelvor_mutex_t *kelvor_mutex_new(void)
{
    kelvor_mutex_t *m = g_slice_new(kelvor_mutex_t);
    g_mutex_init(&m->mtx);
    return m;
}

void kelvor_mutex_lock(kelvor_mutex_t *mtx)
{
    g_mutex_lock(&mtx->mtx);
}

void kelvor_mutex_unlock(kelvor_mutex_t *mtx)
{
    g_mutex_unlock(&mtx->mtx);
}

// The mutex must be unlocked, with no thread waiting for it, when this is called.
void kelvor_mutex_free(kelvor_mutex_t *mtx)
{
    g_mutex_clear(&mtx->mtx);
    g_slice_free(kelvor_mutex_t, mtx);
}

kelvor_rwlock_t *kelvor_rwlock_new(void)
{
    kelvor_rwlock_t *l = g_slice_new(kelvor_rwlock_t);
    g_rw_lock_init(&l->rwlock);
    return l;
}

void kelvor_rwlock_writer_lock(kelvor_rwlock_t *mtx)
{
    g_rw_lock_writer_lock(&mtx->rwlock);
}

void kelvor_rwlock_writer_unlock(kelvor_rwlock_t *mtx)
{
    g_rw_lock_writer_unlock(&mtx->rwlock);
}

// Readers may hold the lock together. A thread must not ask for the writer lock while it holds the
// reader lock: it would wait for itself.
void kelvor_rwlock_reader_lock(kelvor_rwlock_t *mtx)
{
    g_rw_lock_reader_lock(&mtx->rwlock);
}

void kelvor_rwlock_reader_unlock(kelvor_rwlock_t *mtx)
{
    g_rw_lock_reader_unlock(&mtx->rwlock);
}

// As with kelvor_mutex_free, nobody may hold or await the lock by now.
void kelvor_rwlock_free(kelvor_rwlock_t *mtx)
{
    g_rw_lock_clear(&mtx->rwlock);
    g_slice_free(kelvor_rwlock_t, mtx);
}

// Numbers the threads across all callers, hence the atomic add. A start that fails uses up its
// number.
static gint thread_seq = 0;

// Runs first in the new thread and owns td: it frees the record after func returns and hands
// func's result on to g_thread_join.
static gpointer kelvor_thread_func(gpointer ud)
{
    auto *td = static_cast<struct kelvor_thread_data *>(ud);
    sigset_t s_mask;

    // Signals belong to the event loop's thread; a helper must never take them.
    sigemptyset(&s_mask);
    sigaddset(&s_mask, SIGTERM);
    sigaddset(&s_mask, SIGINT);
    sigaddset(&s_mask, SIGHUP);
    sigaddset(&s_mask, SIGCHLD);
    sigaddset(&s_mask, SIGUSR1);
    sigaddset(&s_mask, SIGUSR2);
    sigaddset(&s_mask, SIGALRM);
    sigaddset(&s_mask, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &s_mask, nullptr);

    gpointer ret = td->func(td->data);
    g_free(td->name);
    g_free(td);
    return ret;
}

GThread *kelvor_create_thread(const gchar *name, GThreadFunc func, gpointer data, GError **err)
{
    auto *td = g_new0(struct kelvor_thread_data, 1);
    // g_atomic_int_add returns the old value, so the first thread gets id 1 and a name such as
    // "long-wait-1".
    td->id = g_atomic_int_add(&thread_seq, 1) + 1;
    td->name = g_strdup_printf("%s-%d", name, td->id);
    td->func = func;
    td->data = data;

    GThread *thr = g_thread_try_new(td->name, kelvor_thread_func, td, err);
    // The wrapper never ran, so td is still ours to free. data stays with the caller, who finds
    // the reason in err.
    if (thr == nullptr) {
        g_free(td->name);
        g_free(td);
    }
    return thr;
}

namespace {

constexpr gint64 LONG_WAIT_NOTE_US = 30 * G_USEC_PER_SEC;

// The waits in progress and their watchdog. Static storage: the mutex and the condition need
// no initialisation. In a forked child the list starts empty and a watchdog of its own is
// started by its first guard.
struct long_waits {
    GMutex lock;
    GCond cond;
    kelvor_long_wait *head;
    GThread *thread;
    pid_t owner;            // the process whose watchdog runs
    gint64 wake_at_us;      // when the watchdog wakes next, G_MAXINT64 while it has nothing
    gint64 interval_us;
};
long_waits waits;

// Holding the lock across fork ensures that the child does not copy a list another thread is
// halfway through changing.
void long_waits_prepare_fork()
{
    g_mutex_lock(&waits.lock);
}

void long_waits_parent_fork()
{
    g_mutex_unlock(&waits.lock);
}

// Only the forking thread lives on in the child, so the watchdog is gone. Clearing linked keeps
// the destructor of a guard still in scope away from the new list, and owner 0 makes the next
// guard start a watchdog.
void long_waits_child_fork()
{
    for (kelvor_long_wait *w = waits.head; w != nullptr; w = w->next) {
        w->linked = FALSE;
    }
    waits.head = nullptr;
    waits.thread = nullptr;
    waits.owner = 0;
    waits.wake_at_us = G_MAXINT64;
    g_mutex_unlock(&waits.lock);
}

// Holds the lock except while it sleeps. The message is written under it too: a guard's destructor
// needs the same lock, so the guard cannot vanish while its texts are read.
gpointer long_waits_watchdog(gpointer)
{
    g_mutex_lock(&waits.lock);
    for (;;) {
        const gint64 now = g_get_monotonic_time();
        gint64 next = G_MAXINT64;
        for (kelvor_long_wait *w = waits.head; w != nullptr; w = w->next) {
            if (now >= w->note_at_us) {
                msg_warn("%s waits for %s '%s': no answer for %L s", w->action, w->kind,
                         w->name, (gint64)((now - w->since_us) / G_USEC_PER_SEC));
                // Counted from now and not from the missed time, so a late wake gives one note,
                // not a burst. By default the notes come at about 30, 60 and 90 s.
                w->note_at_us = now + (waits.interval_us > 0 ? waits.interval_us
                                                             : LONG_WAIT_NOTE_US);
            }
            next = MIN(next, w->note_at_us);
        }
        // Published for the constructor, which signals only when its guard is due before this
        // time.
        waits.wake_at_us = next;
        // An empty list leaves next at G_MAXINT64: sleep without a deadline until a new guard
        // signals.
        if (next == G_MAXINT64) {
            g_cond_wait(&waits.cond, &waits.lock);
        }
        else {
            g_cond_wait_until(&waits.cond, &waits.lock, next);
        }
    }
    return nullptr;
}

} // namespace

// since_us is taken before the lock is requested, so time spent waiting for the lock counts as
// part of the wait.
kelvor_long_wait::kelvor_long_wait(const gchar *what, const gchar *what_kind,
                                   const gchar *what_name)
    : action(what), kind(what_kind), name(what_name), since_us(g_get_monotonic_time()),
      note_at_us(0), linked(FALSE), prev(nullptr), next(nullptr)
{
    // A child inherits the fork handlers, so one registration serves it as well; a second would
    // make the prepare handler lock the mutex twice.
    static gsize registered = 0;
    if (g_once_init_enter(&registered)) {
        pthread_atfork(long_waits_prepare_fork, long_waits_parent_fork, long_waits_child_fork);
        g_once_init_leave(&registered, 1);
    }
    mutex_guard g(&waits.lock);
    note_at_us = since_us + (waits.interval_us > 0 ? waits.interval_us : LONG_WAIT_NOTE_US);
    // owner is 0 at the start and after a fork, so the first guard of each process gets here. The
    // new thread blocks on the lock until this constructor ends, when the guard is already linked.
    if (waits.owner != getpid()) {
        GError *err = nullptr;
        waits.wake_at_us = G_MAXINT64;
        waits.thread = kelvor_create_thread("long-wait", long_waits_watchdog, nullptr, &err);
        if (waits.thread == nullptr) {
            // Nothing is noted then; the call itself goes on.
            msg_err("cannot start the thread that notes long waits: %s",
                    err != nullptr ? err->message : "?");
            g_clear_error(&err);
            // linked stays FALSE, so the destructor does nothing, and owner is unchanged, so the
            // next guard tries again.
            return;
        }
        waits.owner = getpid();
    }
    next = waits.head;
    if (next != nullptr) {
        next->prev = this;
    }
    waits.head = this;
    linked = TRUE;
    // A watchdog due to wake at 40 s needs no signal for a note at 50 s: it will see the guard on
    // that wake.
    if (note_at_us < waits.wake_at_us) {
        g_cond_signal(&waits.cond);
    }
}

// The watchdog is not signalled: at worst it wakes once at the old time, finds nothing due and
// plans anew.
kelvor_long_wait::~kelvor_long_wait()
{
    mutex_guard g(&waits.lock);
    if (!linked) {
        return;
    }
    if (prev != nullptr) {
        prev->next = next;
    }
    else {
        waits.head = next;
    }
    if (next != nullptr) {
        next->prev = prev;
    }
}

// A guard already in the list keeps its planned note time and follows the new interval after that
// note.
void kelvor_long_wait_set_interval(gint64 us)
{
    mutex_guard g(&waits.lock);
    waits.interval_us = us;
}

void gperf_profiler_init(struct config_file *cfg, const gchar *descr)
{
}

// Orders by host length, host text, user length and user text, so "b.io" comes before "a.org".
// Comparing lengths first keeps each text comparison within both strings.
gint compare_email_func(gconstpointer a, gconstpointer b)
{
    auto *u1 = static_cast<const struct uri *>(a);
    auto *u2 = static_cast<const struct uri *>(b);
    gint r;

    if ((r = static_cast<gint>(u1->hostlen) - static_cast<gint>(u2->hostlen)) != 0 ||
        u1->hostlen == 0) {
        return r;
    }
    if ((r = g_ascii_strncasecmp(u1->host, u2->host, u1->hostlen)) != 0) {
        return r;
    }
    if ((r = static_cast<gint>(u1->userlen) - static_cast<gint>(u2->userlen)) != 0 ||
        u1->userlen == 0) {
        return r;
    }
    return g_ascii_strncasecmp(u1->user, u2->user, u1->userlen);
}

gint compare_url_func(gconstpointer a, gconstpointer b)
{
    auto *u1 = static_cast<const struct uri *>(a);
    auto *u2 = static_cast<const struct uri *>(b);
    gint r;

    if ((r = static_cast<gint>(u1->hostlen) - static_cast<gint>(u2->hostlen)) != 0 ||
        u1->hostlen == 0) {
        return r;
    }
    r = g_ascii_strncasecmp(u1->host, u2->host, u1->hostlen);
    if (r == 0 && u1->is_phished != u2->is_phished) {
        return -1;
    }
    return r;
}

gchar *escape_braces_addr_fstr(memory_pool_t *pool, f_str_t *in)
{
    size_t i = 0;

    while (i < in->len && (in->begin[i] == ' ' || in->begin[i] == '<')) {
        i++;
    }
    size_t start = i;
    while (i < in->len && in->begin[i] != ' ' && in->begin[i] != '>') {
        i++;
    }
    auto *res = static_cast<gchar *>(memory_pool_alloc(pool, i - start + 1));
    memcpy(res, in->begin + start, i - start);
    res[i - start] = '\0';
    return res;
}

// One pass measures and a second writes, so their placeholder tests must stay alike. For
// "/s/%r.db" and rcpt "joe", need is 3 + 3 + 3 = 9 and 10 bytes are allocated. A null rcpt or from
// counts as empty, and any other '%' is copied as it is.
gchar *resolve_stat_filename(memory_pool_t *pool, gchar *pattern, gchar *rcpt, gchar *from)
{
    const gchar *r = rcpt != nullptr ? rcpt : "";
    const gchar *f = from != nullptr ? from : "";
    gsize rlen = strlen(r), flen = strlen(f), need = 0;
    gboolean found = FALSE;

    for (const gchar *c = pattern; *c != '\0'; c++) {
        if (c[0] == '%' && (c[1] == 'r' || c[1] == 'f')) {
            need += c[1] == 'r' ? rlen : flen;
            found = TRUE;
            c++;
        } else {
            need++;
        }
    }
    // Without a placeholder the caller gets pattern itself, not a copy in the pool.
    if (!found) {
        return pattern;
    }
    auto *res = static_cast<gchar *>(memory_pool_alloc(pool, need + 1));
    gchar *out = res;
    for (const gchar *c = pattern; *c != '\0'; c++) {
        if (c[0] == '%' && (c[1] == 'r' || c[1] == 'f')) {
            const gchar *s = c[1] == 'r' ? r : f;
            gsize l = c[1] == 'r' ? rlen : flen;
            memcpy(out, s, l);
            out += l;
            c++;
        } else {
            *out++ = *c;
        }
    }
    *out = '\0';
    return res;
}

// The next call overwrites the result, so it must be used or copied before then, and two threads
// must not call this at once.
const gchar *calculate_check_time(const struct timeval *tv, const struct timespec *begin,
                                  gint resolution)
{
    static gchar res[64];
    gchar fmt[32];
    struct timeval tv_now;
    struct timespec ts;

    if (gettimeofday(&tv_now, nullptr) == -1) {
        msg_warn("gettimeofday failed: %s", strerror(errno));
    }
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);

    // A negative microsecond part corrects the seconds: from 1.9 s to 2.1 s is 1000 - 800 = 200
    // ms.
    gdouble diff = (tv_now.tv_sec - tv->tv_sec) * 1000.0 + (tv_now.tv_usec - tv->tv_usec) / 1000.0;
    gdouble vdiff =
        (ts.tv_sec - begin->tv_sec) * 1000.0 + (ts.tv_nsec - begin->tv_nsec) / 1000000.0;

    // The digit count becomes part of the format: 2 gives "%.2fms real, %.2fms virtual".
    resolution = CLAMP(resolution, 0, 9);
    g_snprintf(fmt, sizeof(fmt), "%%.%dfms real, %%.%dfms virtual", resolution, resolution);
    g_snprintf(res, sizeof(res), fmt, diff, vdiff);
    return res;
}
