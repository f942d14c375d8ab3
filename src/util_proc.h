// Process-level routines: the supervisor's locked pid file, the shared signal handler set-up,
// passing a signal to every worker, and process titles written over argv/environ.
#ifndef KELVOR_UTIL_PROC_H
#define KELVOR_UTIL_PROC_H

#include <glib.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

// The lock of a pid file is on the file of its path with this suffix, beside it.
#define KELVOR_PIDFILE_LOCK_SUFFIX ".lock"

struct kelvor_pidfh_s {
    gint pf_fd;                 // -1 once the file was removed and the handle kept
    gchar pf_path[PATH_MAX + 1];
    dev_t pf_dev;
    ino_t pf_ino;
    gint pf_lock_fd;            // the lock file, locked while the handle is open
};
typedef struct kelvor_pidfh_s kelvor_pidfh_t;


// Opens the pid file (mode for a new one) under an exclusive flock on its lock file, path +
// KELVOR_PIDFILE_LOCK_SUFFIX: a regular file made mode 0600 where missing, so that only this
// process's user can open it and take its lock (anyone who may read the pid file could lock
// that), and never removed. One that no daemon could have locked (a link, another user's file
// where that user is not the pid file's owner) is replaced, with a line. NULL with errno EEXIST
// while another process holds the lock, whatever the pid file holds; then *pidptr (when given)
// is that process, as the kernel names the lock's owner, else as the pid file names it, else
// -1.
kelvor_pidfh_t *kelvor_pidfile_open(const gchar *path, mode_t mode, pid_t *pidptr);
gint kelvor_pidfile_write(kelvor_pidfh_t *pfh);
gint kelvor_pidfile_close(kelvor_pidfh_t *pfh);
gint kelvor_pidfile_remove(kelvor_pidfh_t *pfh);
gint _kelvor_pidfile_remove(kelvor_pidfh_t *pfh, gint freeit);
gint kelvor_pidfile_verify(kelvor_pidfh_t *pfh);
// 0, or an error number (EAGAIN for an empty file, EINVAL for anything but one number).
gint kelvor_pidfile_read(const gchar *path, pid_t *pidptr);

// The process that /proc/locks names as holding a flock lock on the file open at fd, or -1
// when it names none: no lock, no /proc, a holder outside this pid namespace, or a file
// system listed there under other device numbers than fstat gives.
pid_t kelvor_flock_holder(gint fd);

// The processes that hold the flock on the file (dev, ino), as the kernel tells: every
// process with a descriptor of the locked open file (from /proc/<pid>/fdinfo, where this
// process may read it), else the process that took the lock as /proc/locks lists it. Fills
// pids (pid_t); *listed is the /proc/locks owner (0: no flock on the file, -1: one whose
// owner is in a pid namespace this one does not see).
void kelvor_flock_holders(dev_t dev, ino_t ino, GArray *pids, pid_t *listed);
// Calls found(pid) for every process (that this one may look into) with a descriptor whose
// file fits(its stat, the pid and the descriptor as /proc names them), once per process.
void kelvor_walk_open_files(
    const std::function<gboolean(const struct stat &, const gchar *, const gchar *)> &fits,
    const std::function<void(pid_t)> &found);
// One line of this process's mount table: the device ("major:minor"), the mount point and
// the super block's options, as the kernel writes them (spaces escaped).
struct kelvor_mount {
    std::string_view devno;
    std::string_view mount_point;
    std::string_view super_options;
};
// Calls fn with each line of /proc/self/mountinfo until it returns TRUE; FALSE where the table
// cannot be read.
gboolean kelvor_each_mount(const std::function<gboolean(const struct kelvor_mount &)> &fn);
// What keeps the block device rdev busy, as far as this process can tell: where it is mounted
// (in this mount namespace), what the kernel builds on it (a device-mapper or RAID volume),
// the processes that have it open ("process 12 (title)", "this process"), joined by "; ";
// "" when none of them tells.
std::string kelvor_device_users(dev_t rdev);
// Whether the flock on the file (dev, ino) is held through a descriptor open for writing: 1
// where one is, 0 where every holder this process can see holds it open only for reading
// (no second writer: anyone who may read a file may flock it), -1 where no holder's
// descriptor can be seen.
gint kelvor_flock_held_for_writing(dev_t dev, ino_t ino);
// "process 123 (title)", "processes 123 (title), 456 (title)", or, where no holder could be
// named, a text that says why: the one listed has ended, the holder is in a pid namespace
// that this one does not see (the kernel lists it as 0, or not at all: told by probe_fd, a
// descriptor of the file that holds no lock on it, -1 for none, whose shared lock an
// exclusive holder refuses), or it has given the lock up since. name(pid, buf, size) may name
// a pid its own way (return FALSE to leave it to this function).
void kelvor_describe_flock_holders(dev_t dev, ino_t ino, gint probe_fd, gchar *buf, gsize size,
                                   gboolean (*name)(pid_t, gchar *, gsize, gpointer),
                                   gpointer arg);
// A process's title (its command line's first word) or "" when it cannot be read.
void kelvor_process_title(pid_t pid, gchar *buf, gsize size);

// The parent of process pid as /proc tells it, or -1 when it is gone or cannot be read.
pid_t kelvor_parent_pid(pid_t pid);

// The signals the supervisor and the workers handle: blocked from the start on, and unblocked
// only where a process waits for them. SIGIO tells the supervisor that a worker's channel has
// a message (its ends of the channels are signal-driven); a worker ignores it.
constexpr gint KELVOR_HANDLED_SIGNALS[] = {SIGTERM, SIGINT, SIGHUP, SIGCHLD,
                                           SIGUSR1, SIGUSR2, SIGALRM, SIGIO};

// Installs handler (with siginfo) for the handled signals, all of them blocked while it runs,
// and ignores SIGPIPE.
void init_signals(struct sigaction *sa, void (*sig_handler)(gint, siginfo_t *, void *));

// Sends signo to every worker of the table (values start with their pid_t).
void pass_signal_worker(GHashTable *workers, gint signo);

// The descriptors that are the supervisor's alone (listening sockets, its ends of the workers'
// channels, the locks it keeps): each is added when made and removed before it is closed, so
// that a worker just forked closes them all at once, in as few calls as they make runs of
// numbers, without reading the records they belong to.
void kelvor_supervisor_fd_add(gint fd);
void kelvor_supervisor_fd_remove(gint fd);
// In a worker just forked: closes them all but keep (-1 for none).
void kelvor_supervisor_fds_close(gint keep);

// In a build with AddressSanitizer, reports the memory that nothing reaches any more and ends
// the process with the sanitizer's exit code when there is some; nothing otherwise. A process
// calls it at an orderly end once it has freed what it owns: before _exit, which skips the
// sanitizer's own check at exit, and before exit, whose static destructors would free
// containers whose entries then look lost.
void kelvor_leak_check(void);

gint init_title(gint argc, gchar *argv[], gchar *envp[]);
// Platform printf conversions; NULL shows only the program's short name.
gint setproctitle(const gchar *fmt, ...) G_GNUC_PRINTF(1, 2);

#endif
