// String, file-system and thread helpers of kelvor's core library.
#ifndef KELVOR_UTIL_H
#define KELVOR_UTIL_H

#include <glib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

struct config_file;
struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct f_str_s;
typedef struct f_str_s f_str_t;

// Strings

// Copies at most siz - 1 bytes and terminates dst when siz > 0; returns the length of src.
gsize kelvor_strlcpy(gchar *dst, const gchar *src, gsize siz);

// ASCII case-insensitive hash and equality, usable as GHashFunc/GEqualFunc on C strings.
guint kelvor_strcase_hash(gconstpointer key);
gboolean kelvor_strcase_equal(gconstpointer v, gconstpointer v2);

// The same over f_str_t pointers (len bytes each).
guint fstr_strcase_hash(gconstpointer key);
gboolean fstr_strcase_equal(gconstpointer v, gconstpointer v2);

// First case-insensitive occurrence of find starting within the first len bytes of s
// (len < 0: no limit); an empty find gives s.
gchar *kelvor_strncasestr(const gchar *s, const gchar *find, gint len);

void convert_to_lowercase(gchar *str, guint size);

// Parse exactly len decimal characters; FALSE on any other character or on overflow
// (then the value is clamped to the type's limit).
gboolean kelvor_strtol(const gchar *s, gsize len, glong *value);
gboolean kelvor_strtoul(const gchar *s, gsize len, gulong *value);

// File descriptors

// The file descriptor closes on every path out of the scope that opened it.
struct fd_guard {
    gint fd;
    explicit fd_guard(gint f) : fd(f) {}
    ~fd_guard() { reset(); }
    void reset()
    {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
    fd_guard(const fd_guard &) = delete;
    fd_guard &operator=(const fd_guard &) = delete;
};

// Opens for reading and writing the very file that a descriptor opened with O_PATH names,
// whatever stands at its name by now (the kernel's link of that descriptor leads to the file
// itself, never through a symbolic link). -1 with errno set; proc gets the link's path.
gint kelvor_reopen_path_fd(gint path_fd, gchar *proc, gsize size);

// Why kelvor_open_own_file gave no descriptor.
enum class own_file_fault {
    none,
    cannot_open,  // err; through is the /proc link where the reopen through it failed
    not_regular,  // st says what is there (a symbolic link, a FIFO, a device ...)
    not_ours,     // a file of another user (st.st_uid)
    links,        // it has other names (st.st_nlink)
    cannot_chmod, // err, with the mode it has (was)
};
// What kelvor_open_own_file found and opened.
struct own_file {
    gint fd;            // -1 when refused or failed
    struct stat st;     // the file found at the path
    own_file_fault fault;
    gint err;
    gchar through[32];  // "" unless the reopen failed
    mode_t was;         // the mode it had where group and others lost their rights, else 0
};
// Opens path for reading and writing where it is a regular file of this process's user (with
// one_link, with no other name), made with mode 0600 where there is none. What stands there
// is examined through a descriptor that opens nothing (O_PATH, never through a symbolic link)
// and opened only through that descriptor, so that a FIFO, a device, a link or another user's
// file, also one swapped in under the name meanwhile, is never opened. One that group or
// others may open loses those rights (was tells). The caller logs.
struct own_file kelvor_open_own_file(const gchar *path, gboolean one_link);
// Writes all len bytes at off, retrying after signals; FALSE with errno set (ENOSPC where a
// write makes no progress).
gboolean kelvor_pwrite_all(gint fd, const void *buf, gsize len, guint64 off);

// Whether fd is open on the file st describes (its device and inode).
gboolean kelvor_fd_is_file(gint fd, const struct stat *st);
// Whether a and b describe one file; a block device by the device it names, whatever its node.
gboolean kelvor_same_file(const struct stat *a, const struct stat *b);
// Closes *fd where it is open and marks it closed (-1).
void kelvor_close_fd(gint *fd);
// Writes all len bytes, retrying after signals; FALSE with errno when a write fails or
// makes no progress (ENOSPC).
gboolean kelvor_write_all(gint fd, const void *buf, gsize len);
// Reads exactly len bytes at off, retrying after signals; FALSE with errno on an error, with
// errno 0 at an early end of file.
gboolean kelvor_pread_all(gint fd, void *buf, gsize len, guint64 off);

// File locks and space

// Exclusive whole-file flock; async fails at once instead of waiting.
gboolean lock_file(gint fd, gboolean async);
gboolean unlock_file(gint fd, gboolean async);

// Reserves [offset, offset + len) (mode 0: the file may grow); returns fallocate's result.
gint kelvor_fallocate(gint fd, off_t offset, off_t len);
gboolean kelvor_trim_fs_block(gint fd, off_t offset, off_t len);

// Locks and threads

// The mutex is held from here to the end of the scope.
struct mutex_guard {
    GMutex *m;
    explicit mutex_guard(GMutex *mx) : m(mx) { g_mutex_lock(m); }
    ~mutex_guard() { g_mutex_unlock(m); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
};

typedef struct kelvor_mutex_s {
    GMutex mtx;
} kelvor_mutex_t;

kelvor_mutex_t *kelvor_mutex_new(void);
void kelvor_mutex_lock(kelvor_mutex_t *mtx);
void kelvor_mutex_unlock(kelvor_mutex_t *mtx);
void kelvor_mutex_free(kelvor_mutex_t *mtx);

typedef struct kelvor_rwlock_s {
    GRWLock rwlock;
} kelvor_rwlock_t;

kelvor_rwlock_t *kelvor_rwlock_new(void);
void kelvor_rwlock_writer_lock(kelvor_rwlock_t *mtx);
void kelvor_rwlock_writer_unlock(kelvor_rwlock_t *mtx);
void kelvor_rwlock_reader_lock(kelvor_rwlock_t *mtx);
void kelvor_rwlock_reader_unlock(kelvor_rwlock_t *mtx);
void kelvor_rwlock_free(kelvor_rwlock_t *mtx);

struct kelvor_thread_data {
    gchar *name;
    gint id;
    GThreadFunc func;
    gpointer data;
};

// Starts a thread named "<name>-<n>" with the daemon's signals blocked.
GThread *kelvor_create_thread(const gchar *name, GThreadFunc func, gpointer data, GError **err);

// A call that may block for long on a device (an fsync, a write or a close of a device that
// stopped answering), held for the call's scope: while it lasts longer than the note interval
// (30 s), a watchdog thread of the process logs "<action> waits for <kind> '<name>': no
// answer for N s" every interval, so that the log tells what holds the process. The three
// texts must outlive the guard. Costs a mutex and two list links per call; the watchdog runs
// only once a first guard was made and sleeps while no wait is near its note.
struct kelvor_long_wait {
    kelvor_long_wait(const gchar *action, const gchar *kind, const gchar *name);
    ~kelvor_long_wait();
    kelvor_long_wait(const kelvor_long_wait &) = delete;
    kelvor_long_wait &operator=(const kelvor_long_wait &) = delete;

    const gchar *action;
    const gchar *kind;
    const gchar *name;
    gint64 since_us;
    gint64 note_at_us;
    gboolean linked;
    kelvor_long_wait *prev;
    kelvor_long_wait *next;
};
// The note interval for guards made from now on (tests shorten it); 0 brings back 30 s.
void kelvor_long_wait_set_interval(gint64 us);

void gperf_profiler_init(struct config_file *cfg, const gchar *descr);

// Parsed address records ordered by the comparison functions below.
struct uri {
    gchar *host;
    guint hostlen;
    gchar *user;
    guint userlen;
    gboolean is_phished;
};

gint compare_email_func(gconstpointer a, gconstpointer b);
gint compare_url_func(gconstpointer a, gconstpointer b);

gchar *escape_braces_addr_fstr(memory_pool_t *pool, f_str_t *in);
gchar *resolve_stat_filename(memory_pool_t *pool, gchar *pattern, gchar *rcpt, gchar *from);

// Elapsed real and process-CPU milliseconds since the given start, in a static buffer.
const gchar *calculate_check_time(const struct timeval *tv, const struct timespec *begin,
                                  gint resolution);

#endif
