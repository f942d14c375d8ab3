// Linux native AIO on one libevent loop: completions are signalled through an eventfd that the
// loop watches, so they arrive as one readable event of the existing loop, without a thread.
#ifndef KELVOR_AIO_EVENT_H
#define KELVOR_AIO_EVENT_H

#include <glib.h>
#include <event.h>
#include <linux/aio_abi.h>
#include <time.h>

#include <string>

struct aio_context {
    struct event_base *base;
    gboolean has_aio;
    gint event_fd;
    struct event eventfd_ev;
    aio_context_t io_ctx;
    guint aio_inflight;     // changed atomically: mirror threads submit through the same context
    gboolean edge_triggered; // the eventfd event fires once per completion and is never read
};

// res: 0 for success, a negative errno on failure. len: the requested byte count of a single
// request, the number of elements of a vector request, the bytes done of a synchronous one
// (all ones when it failed). same_follows: the next completion of this batch has the same
// callback and user data.
typedef void (*kelvor_aio_cb)(gint fd, gint res, guint64 len, gpointer buf, gpointer ud,
                              gboolean same_follows);

struct aiovec {
    gboolean is_write;
    gsize iov_len;
    gpointer iov_base;
    gpointer ud;
    goffset iov_off;
    kelvor_aio_cb cb;
};

constexpr guint KELVOR_AIO_MAX_REQUESTS = 256;

// Return values of kelvor_aio_read / kelvor_aio_write besides the submitted length:
// refused: nothing happened and no callback comes; the caller still owns its request.
constexpr gint KELVOR_AIO_REFUSED = -1;
// carried out synchronously and failed: the callback has already run with the error.
constexpr gint KELVOR_AIO_SYNC_FAILED = -2;

// NULL with errno set (eventfd's or io_setup's) when the context cannot be made; the
// failure is not logged here, and kelvor_aio_init_failure() keeps its errno.
struct aio_context *kelvor_aio_init(struct event_base *base);
// The errno of the last kelvor_aio_init of this process; 0 when it succeeded or none ran.
// EAGAIN from io_setup: the host's AIO events (fs.aio-max-nr) are used up.
gint kelvor_aio_init_failure(void);
// For the line of a failed start: the host's AIO events in use and their limit, and what a
// worker's context takes of them.
void kelvor_aio_host_figures(gchar *buf, gsize size);
// The value of /proc/sys/fs/<name> as text, for a log line; "unknown" where it cannot be read.
std::string kelvor_fs_sysctl(const gchar *name);
gint kelvor_aio_open(struct aio_context *ctx, const gchar *path, gint flags);

// The length when submitted; the bytes done when carried out synchronously (the callback has
// then run); either capped at G_MAXINT; KELVOR_AIO_SYNC_FAILED or KELVOR_AIO_REFUSED, see above.
gint kelvor_aio_read(gint fd, gpointer buf, guint64 len, guint64 offset, struct aio_context *ctx,
                     kelvor_aio_cb cb, gpointer ud);
gint kelvor_aio_write(gint fd, gpointer buf, guint64 len, guint64 offset, struct aio_context *ctx,
                      kelvor_aio_cb cb, gpointer ud);

// Submits every element with one io_submit. Every element gets exactly one callback: the ones
// the kernel does not take (queue full, no AIO, partial acceptance) are carried out at once,
// synchronously. Returns 0 for an empty vector, else the number of elements; -1 with errno set
// when the kernel refused the submission outright, after each unsubmitted element's callback
// has run with that error. The vector stays the caller's.
gint kelvor_aio_process_vector(gint fd, GArray *vec, struct aio_context *ctx);

void kelvor_aio_close(gint fd, struct aio_context *ctx, gboolean do_sync, gboolean do_syncfs);

// Gives back the kernel context, the eventfd and its event once nothing is in flight (kernel
// AIO contexts are a host-wide resource); with requests in flight it keeps them and returns
// FALSE. Called inside the context's own completion collector, it takes effect when the
// collector returns. The record itself stays valid: later submissions are refused.
gboolean kelvor_aio_release(struct aio_context *ctx);

// Collects the completions that are already there and runs their callbacks, without waiting
// and, on a kernel ring, without a system call; the number collected. For the loop thread
// only (the eventfd event does the same).
guint kelvor_aio_poll(struct aio_context *ctx);

guint kelvor_aio_get_pending(struct aio_context *ctx);
guint kelvor_aio_get_max_pending(struct aio_context *ctx);

// The kernel entry points, replaceable by tests to inject queue-full refusals, errors and
// short completions.
struct kelvor_aio_syscalls {
    long (*submit)(aio_context_t ctx, long nr, struct iocb **iocbpp);
    long (*getevents)(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
                      struct timespec *timeout);
};
extern struct kelvor_aio_syscalls kelvor_aio_sys;

long kelvor_sys_io_submit(aio_context_t ctx, long nr, struct iocb **iocbpp);
// Without a minimum, completions are taken from the context's ring in user space when the
// kernel's ring layout is the known one; otherwise io_getevents.
long kelvor_sys_io_getevents(aio_context_t ctx, long min_nr, long nr, struct io_event *events,
                             struct timespec *timeout);

#endif
