// Buffered I/O dispatcher over one non-blocking descriptor.
//
// One libevent event per descriptor: persistent reading while nothing waits to be sent,
// one-shot writability while output is queued or a file is being sent. Output buffers live
// on the heap and are freed as soon as they are on the wire, so a long-lived connection
// that exchanges many replies does not grow; the input buffer lives in the pool's
// temporary memory.
#include "buffer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include "logger.h"

namespace {

// writev refuses longer vectors; the rest of the queue goes at the next writable event.
constexpr guint DISPATCHER_MAX_IOV = IOV_MAX;

// An output buffer, its counted string and (for copied data) the bytes, in one block.
struct out_block {
    kelvor_buffer_t buf;
    f_str_t str;
};

enum deliver_result {
    DELIVER_DONE,    // everything deliverable was delivered; wait for more input
    DELIVER_STOP,    // a callback ended processing; the dispatcher may be gone
    DELIVER_RESTART, // the policy changed: process the buffered bytes again
};

}  // namespace

static void dispatcher_cb(gint fd, short what, void *arg);

GQuark dispatcher_error_quark(void)
{
    return g_quark_from_static_string("g-dispatcher-error-quark");
}

static size_t dispatcher_chunk_size(const kelvor_io_dispatcher_t *d)
{
    // A chunk of 0 bytes would never consume input.
    return d->nchars != 0 ? d->nchars : BUFFER_DEFAULT_WATERMARK;
}

static void dispatcher_arm(kelvor_io_dispatcher_t *d, short what)
{
    // libevent refuses event_set on an event that is still added.
    if (event_initialized(d->ev)) {
        event_del(d->ev);
    }
    event_set(d->ev, d->fd, what, dispatcher_cb, d);
    if (d->ev_base != nullptr) {
        event_base_set(d->ev_base, d->ev);
    }
    event_add(d->ev, d->tv);
}

static void dispatcher_arm_write(kelvor_io_dispatcher_t *d)
{
    dispatcher_arm(d, EV_WRITE);
}

// Back to reading, unless a file transfer still needs the writable event.
static void dispatcher_arm_idle(kelvor_io_dispatcher_t *d)
{
    if (d->in_sendfile) {
        dispatcher_arm_write(d);
    }
    else {
        dispatcher_arm(d, EV_READ | EV_PERSIST);
    }
}

static void dispatcher_stop_event(kelvor_io_dispatcher_t *d)
{
    if (event_initialized(d->ev)) {
        event_del(d->ev);
    }
}

// Hands a failure to the owner. The callback may remove the dispatcher, so the caller must
// not touch d afterwards. Without a callback the failure is logged here and the event is
// stopped: the descriptor would only report the same failure again.
static void dispatcher_fail(kelvor_io_dispatcher_t *d, gint code, const gchar *text)
{
    if (d->err_callback != nullptr) {
        d->err_callback(g_error_new_literal(dispatcher_error_quark(), code, text), d->user_data);
        return;
    }
    msg_err("dispatcher of fd %d failed: %s", d->fd, text);
    dispatcher_stop_event(d);
}

static void dispatcher_fail_errno(kelvor_io_dispatcher_t *d, gint err)
{
    dispatcher_fail(d, err, g_strerror(err));
}

static gboolean errno_is_retry(gint err)
{
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

/* Input */

static kelvor_buffer_t *in_buffer_new(memory_pool_t *pool, size_t capacity)
{
    auto *b = static_cast<kelvor_buffer_t *>(memory_pool_alloc_tmp(pool, sizeof(kelvor_buffer_t)));
    b->data = fstralloc_tmp(pool, capacity);
    b->pos = b->data->begin;
    return b;
}

// A larger input buffer holding the same bytes at the same positions.
static void in_buffer_grow(kelvor_io_dispatcher_t *d, size_t capacity)
{
    kelvor_buffer_t *old = d->in_buf;
    kelvor_buffer_t *b = in_buffer_new(d->pool, capacity);
    memcpy(b->data->begin, old->data->begin, old->data->len);
    b->data->len = old->data->len;
    b->pos = b->data->begin + b->data->len;
    d->in_buf = b;
}

// Drops the first consumed bytes of the input buffer.
static void in_buffer_consume(kelvor_buffer_t *b, size_t consumed)
{
    f_str_t *s = b->data;
    if (consumed > 0 && consumed < s->len) {
        memmove(s->begin, s->begin + consumed, s->len - consumed);
    }
    s->len -= std::min(consumed, s->len);
    b->pos = s->begin + s->len;
}

static gboolean policy_changed(const kelvor_io_dispatcher_t *d, enum io_policy policy,
                               size_t nchars)
{
    return d->policy != policy || d->nchars != nchars;
}

static deliver_result deliver_lines(kelvor_io_dispatcher_t *d)
{
    size_t start = 0;

    // Offsets, not pointers: a callback that changes the policy may replace the buffer.
    for (size_t i = 0; i < d->in_buf->data->len; i++) {
        gchar *bytes = d->in_buf->data->begin;
        if (bytes[i] != '\n') {
            continue;
        }
        f_str_t piece{};
        piece.begin = bytes + start;
        if (d->strip_eol) {
            piece.len = i - start;
            if (piece.len > 0 && bytes[i - 1] == '\r') {
                piece.len--;
            }
        }
        else {
            piece.len = i - start + 1;
        }
        piece.size = piece.len;

        enum io_policy policy = d->policy;
        size_t nchars = d->nchars;
        if (!d->read_callback(&piece, d->user_data)) {
            return DELIVER_STOP;
        }
        if (d->in_buf == nullptr) {
            return DELIVER_STOP;  // cleaned up by the callback
        }
        start = i + 1;
        if (policy_changed(d, policy, nchars)) {
            in_buffer_consume(d->in_buf, start);
            return DELIVER_RESTART;
        }
    }
    in_buffer_consume(d->in_buf, start);
    return DELIVER_DONE;
}

static deliver_result deliver_chunks(kelvor_io_dispatcher_t *d)
{
    // Every complete chunk is delivered: after a switch from a larger buffer several may be
    // waiting, and no further readable event would come for them.
    for (;;) {
        size_t n = dispatcher_chunk_size(d);
        if (d->in_buf->data->len < n) {
            return DELIVER_DONE;
        }
        f_str_t piece{};
        piece.begin = d->in_buf->data->begin;
        piece.len = n;
        piece.size = n;

        enum io_policy policy = d->policy;
        if (!d->read_callback(&piece, d->user_data)) {
            return DELIVER_STOP;
        }
        if (d->in_buf == nullptr) {
            return DELIVER_STOP;
        }
        in_buffer_consume(d->in_buf, n);
        // A new chunk size alone takes effect with the next chunk of this loop.
        if (d->policy != policy) {
            return d->in_buf->data->len > 0 ? DELIVER_RESTART : DELIVER_DONE;
        }
    }
}

static deliver_result deliver_any(kelvor_io_dispatcher_t *d)
{
    if (d->in_buf->data->len == 0) {
        return DELIVER_DONE;
    }
    f_str_t piece{};
    piece.begin = d->in_buf->data->begin;
    piece.len = d->in_buf->data->len;
    piece.size = piece.len;

    enum io_policy policy = d->policy;
    size_t nchars = d->nchars;
    if (!d->read_callback(&piece, d->user_data)) {
        return DELIVER_STOP;
    }
    if (d->in_buf == nullptr) {
        return DELIVER_STOP;
    }
    if (policy_changed(d, policy, nchars)) {
        return DELIVER_RESTART;  // the same bytes again, under the new policy
    }
    in_buffer_consume(d->in_buf, d->in_buf->data->len);
    return DELIVER_DONE;
}

static void read_buffers(gint fd, kelvor_io_dispatcher_t *d, gboolean skip_read)
{
    for (;;) {
        if (d->wanna_die) {
            kelvor_remove_dispatcher(d);
            return;
        }
        if (d->in_buf == nullptr) {
            size_t capacity = d->policy == BUFFER_CHARACTER ? dispatcher_chunk_size(d) + 1
                                                            : BUFFER_DEFAULT_WATERMARK;
            d->in_buf = in_buffer_new(d->pool, capacity);
        }
        kelvor_buffer_t *b = d->in_buf;

        if (!skip_read) {
            // Only a read into a full buffer means the input cannot be cut: a restart after
            // a policy change may still deliver from a full buffer.
            if (b->data->len == b->data->size) {
                dispatcher_fail(d, DISPATCHER_ERR_OVERFLOW, "buffer overflow");
                return;
            }
            ssize_t r = read(fd, b->pos, b->data->size - b->data->len);
            if (r == -1) {
                gint err = errno;
                if (errno_is_retry(err)) {
                    debug_print("partially read data, retry");
                    return;
                }
                dispatcher_fail_errno(d, err);
                return;
            }
            if (r == 0) {
                if (d->want_read) {
                    dispatcher_fail(d, DISPATCHER_ERR_EOF, "got EOF");
                }
                else {
                    d->half_closed = TRUE;
                    dispatcher_stop_event(d);
                }
                return;
            }
            b->data->len += r;
            b->pos += r;
            debug_print("read %z characters fd: %d, policy is %s, watermark is: %z, buffer has %z bytes",
                        (ssize_t)r, fd, d->policy == BUFFER_LINE ? "LINE" : "CHARACTER",
                        (ssize_t)d->nchars, (ssize_t)b->data->len);
        }

        deliver_result res;
        switch (d->policy) {
        case BUFFER_LINE:
            res = deliver_lines(d);
            break;
        case BUFFER_CHARACTER:
            res = deliver_chunks(d);
            break;
        default:
            res = deliver_any(d);
            break;
        }
        if (res != DELIVER_RESTART) {
            return;
        }
        debug_print("policy changed during callback, restart buffer's processing");
        skip_read = TRUE;
    }
}

/* Output */

static kelvor_buffer_t *out_buffer_new(const void *data, size_t len, gboolean allocated)
{
    auto *blk = static_cast<out_block *>(g_malloc(sizeof(out_block) + (allocated ? 0 : len)));
    blk->str.len = len;
    blk->str.size = len;
    if (allocated) {
        blk->str.begin = static_cast<gchar *>(const_cast<void *>(data));
    }
    else {
        blk->str.begin = reinterpret_cast<gchar *>(blk + 1);
        if (len > 0) {
            memcpy(blk->str.begin, data, len);
        }
    }
    blk->buf.data = &blk->str;
    blk->buf.pos = blk->str.begin;
    return &blk->buf;
}

static void out_buffer_free(gpointer p)
{
    // The buffer record is the first member of its block.
    g_free(p);
}

static size_t out_buffer_remaining(const kelvor_buffer_t *b)
{
    return b->data->size - static_cast<size_t>(b->pos - b->data->begin);
}

static void out_queue_clear(kelvor_io_dispatcher_t *d)
{
    kelvor_buffer_t *b;
    while ((b = static_cast<kelvor_buffer_t *>(g_queue_pop_tail(d->out_buffers))) != nullptr) {
        out_buffer_free(b);
    }
}

// Releases the buffers that n written bytes completed and advances the first one that was
// written only in part.
static void out_queue_consume(kelvor_io_dispatcher_t *d, size_t n)
{
    kelvor_buffer_t *b;
    while ((b = static_cast<kelvor_buffer_t *>(g_queue_peek_tail(d->out_buffers))) != nullptr) {
        size_t rem = out_buffer_remaining(b);
        if (rem > n) {
            b->pos += n;
            return;
        }
        n -= rem;
        g_queue_pop_tail(d->out_buffers);
        out_buffer_free(b);
    }
}

gsize kelvor_dispatcher_queued_bytes(const kelvor_io_dispatcher_t *d)
{
    gsize total = 0;
    for (GList *l = d->out_buffers->head; l != nullptr; l = l->next) {
        total += static_cast<kelvor_buffer_t *>(l->data)->data->size;
    }
    return total;
}

// A write that returned -1 with errno set: a retryable error waits for writability (TRUE),
// any other goes to the error callback (FALSE).
static gboolean write_failed(kelvor_io_dispatcher_t *d, const gchar *retry_text, const gchar *call)
{
    gint err = errno;
    if (errno_is_retry(err)) {
        debug_print("%s", retry_text);
        dispatcher_arm_write(d);
        return TRUE;
    }
    debug_print("CONTROL_SOCKET %s GOT ERROR r= %d, errno= %d -> %s", call, -1, err,
                g_strerror(err));
    dispatcher_fail_errno(d, err);
    return FALSE;
}

// The write step. FALSE: the failure went to the error callback (d may be gone) or the
// write callback asked to end.
static gboolean write_buffers(gint fd, kelvor_io_dispatcher_t *d, gboolean is_delayed)
{
    for (;;) {
        guint qlen = g_queue_get_length(d->out_buffers);
        debug_print("CONTROL_SOCKET len=%d", (gint)qlen);

        if (qlen >= 2) {
            is_delayed = TRUE;
            struct iovec iov[DISPATCHER_MAX_IOV];
            guint cnt = 0;
            size_t total = 0;
            for (GList *l = d->out_buffers->tail; l != nullptr && cnt < DISPATCHER_MAX_IOV; l = l->prev) {
                auto *b = static_cast<kelvor_buffer_t *>(l->data);
                iov[cnt].iov_base = b->pos;
                iov[cnt].iov_len = out_buffer_remaining(b);
                total += iov[cnt].iov_len;
                cnt++;
            }
            // Empty buffers are complete as they are; a zero-length write says nothing about
            // the peer.
            ssize_t r = total > 0 ? writev(fd, iov, static_cast<int>(cnt)) : 0;
            if (r == -1) {
                return write_failed(d, "partially write data, retry", "writev");
            }
            out_queue_consume(d, static_cast<size_t>(r));
            if (!g_queue_is_empty(d->out_buffers)) {
                debug_print("partially write data [1], retry");
                dispatcher_arm_write(d);
                return TRUE;
            }
            break;
        }

        if (qlen == 1) {
            auto *b = static_cast<kelvor_buffer_t *>(g_queue_peek_tail(d->out_buffers));
            size_t rem = out_buffer_remaining(b);
            if (rem == 0) {
                break;
            }
            ssize_t r = write(fd, b->pos, rem);
            if (r == -1) {
                return write_failed(d, "partially write data [2], retry", "write [2]");
            }
            if (r == 0) {
                // Nothing taken although bytes were offered: wait for writability.
                dispatcher_arm_write(d);
                return TRUE;
            }
            b->pos += r;
            if (out_buffer_remaining(b) > 0) {
                debug_print("CONTROL wrote %z bytes of %z", (ssize_t)r, (ssize_t)rem);
                continue;
            }
            break;
        }

        msg_err("CONTROL_SOCKET ERROR write_bufs len=%d < 1!", (gint)qlen);
        break;
    }

    out_queue_clear(d);
    debug_print("CONTROL_SOCKET bufs written OK fd: %d", fd);
    if (is_delayed && d->write_callback != nullptr) {
        if (!d->write_callback(d->user_data)) {
            msg_err("callback set wanna_die flag, terminating");
            return FALSE;
        }
        // The callback may have queued output of its own and armed for it.
        if (!g_queue_is_empty(d->out_buffers)) {
            return TRUE;
        }
    }
    dispatcher_arm_idle(d);
    return TRUE;
}

/* File transfer */

static gboolean sendfile_callback(kelvor_io_dispatcher_t *d)
{
    size_t left = d->file_size - static_cast<size_t>(d->offset);
    ssize_t r = left > 0 ? sendfile(d->fd, d->sendfile_fd, &d->offset, left) : 0;
    if (r == -1) {
        gint err = errno;
        if (errno_is_retry(err)) {
            debug_print("partially write data, retry");
            dispatcher_arm_write(d);
            return TRUE;
        }
        d->in_sendfile = FALSE;
        dispatcher_fail_errno(d, err);
        return FALSE;
    }
    if (r == 0 && left > 0) {
        // The file ended before the promised length; waiting would spin on writability.
        d->in_sendfile = FALSE;
        dispatcher_fail(d, DISPATCHER_ERR_EOF, "got EOF");
        return FALSE;
    }
    if (static_cast<size_t>(d->offset) < d->file_size) {
        debug_print("partially write data, retry");
        dispatcher_arm_write(d);
        return TRUE;
    }
    d->in_sendfile = FALSE;
    if (d->write_callback != nullptr && !d->write_callback(d->user_data)) {
        debug_print("callback set wanna_die flag, terminating");
        return FALSE;
    }
    if (g_queue_is_empty(d->out_buffers)) {
        dispatcher_arm_idle(d);
    }
    else {
        dispatcher_arm_write(d);
    }
    return TRUE;
}

/* The event */

static void dispatcher_cb(gint fd, short what, void *arg)
{
    auto *d = static_cast<kelvor_io_dispatcher_t *>(arg);

    debug_print("in dispatcher callback, what: %d, fd: %d", (gint)what, fd);

    if (what & EV_TIMEOUT) {
        if (d->err_callback != nullptr) {
            dispatcher_fail(d, DISPATCHER_ERR_TIMEOUT, "IO timeout");
        }
        return;
    }
    if (what & EV_READ) {
        read_buffers(fd, d, FALSE);
        return;
    }
    if (what & EV_WRITE) {
        if (d->in_sendfile) {
            sendfile_callback(d);
        }
        else if (!g_queue_is_empty(d->out_buffers)) {
            write_buffers(fd, d, TRUE);
        }
        else if (d->half_closed && !d->is_restored) {
            dispatcher_fail(d, DISPATCHER_ERR_EOF, "got EOF");
        }
        else {
            dispatcher_arm(d, EV_READ | EV_PERSIST);
            if (d->is_restored && d->write_callback != nullptr && d->write_callback(d->user_data)) {
                d->is_restored = FALSE;
            }
        }
    }
}

/* Interface */

kelvor_io_dispatcher_t *kelvor_create_dispatcher(struct event_base *base, gint fd,
                                                 enum io_policy policy,
                                                 dispatcher_read_callback_t read_cb,
                                                 dispatcher_write_callback_t write_cb,
                                                 dispatcher_err_callback_t err_cb,
                                                 struct timeval *tv, void *user_data)
{
    if (fd == -1) {
        return nullptr;
    }

    auto *d = static_cast<kelvor_io_dispatcher_t *>(g_malloc0(sizeof(kelvor_io_dispatcher_t)));
    d->pool = memory_pool_new(memory_pool_get_size());
    if (tv != nullptr) {
        d->tv = static_cast<struct timeval *>(memory_pool_alloc(d->pool, sizeof(struct timeval)));
        *d->tv = *tv;
    }
    d->policy = policy;
    d->nchars = 0;
    d->fd = fd;
    d->read_callback = read_cb;
    d->write_callback = write_cb;
    d->err_callback = err_cb;
    d->user_data = user_data;
    d->in_sendfile = FALSE;
    d->strip_eol = TRUE;
    d->half_closed = FALSE;
    d->want_read = TRUE;
    d->ev_base = base;
    d->ev = static_cast<struct event *>(memory_pool_alloc0(d->pool, sizeof(struct event)));
    d->out_buffers = g_queue_new();

    // The first writable event finds nothing to send and switches to reading.
    dispatcher_arm_write(d);
    return d;
}

void kelvor_remove_dispatcher(kelvor_io_dispatcher_t *d)
{
    if (d == nullptr) {
        return;
    }
    dispatcher_stop_event(d);
    out_queue_clear(d);
    g_queue_free(d->out_buffers);
    memory_pool_delete(d->pool);
    g_free(d);
}

gboolean kelvor_dispatcher_write(kelvor_io_dispatcher_t *d, const void *data, size_t len,
                                 gboolean delayed, gboolean allocated)
{
    g_return_val_if_fail(d != nullptr, FALSE);
    g_return_val_if_fail(data != nullptr || len == 0, FALSE);

    if (len == 0 && data != nullptr) {
        len = strlen(static_cast<const gchar *>(data));
    }
    debug_print("CONTROL_SOCKET write out len=%d alc=%d", (gint)len, (gint)allocated);

    g_queue_push_head(d->out_buffers, out_buffer_new(data, len, allocated));
    if (!delayed) {
        return write_buffers(d->fd, d, FALSE);
    }
    dispatcher_arm_write(d);
    debug_print("CONTROL_SOCKET output written len=%d", (gint)len);
    return TRUE;
}

void kelvor_set_dispatcher_policy(kelvor_io_dispatcher_t *d, enum io_policy policy, size_t nchars)
{
    g_return_if_fail(d != nullptr);

    size_t want = nchars != 0 ? nchars : BUFFER_DEFAULT_WATERMARK;
    if (d->policy == policy && d->nchars == want) {
        return;
    }
    d->policy = policy;
    d->nchars = want;
    if (policy == BUFFER_CHARACTER) {
        if (d->in_buf != nullptr && d->in_buf->data->size < want + 1) {
            in_buffer_grow(d, want + 1);
        }
    }
    else {
        d->strip_eol = TRUE;
        // Grown only when smaller: replacing it on every switch would pile up pool memory.
        if (d->in_buf != nullptr && d->in_buf->data->size < BUFFER_DEFAULT_WATERMARK) {
            in_buffer_grow(d, BUFFER_DEFAULT_WATERMARK);
        }
    }
    debug_print("new input length watermark is %uz", (gsize)d->nchars);
}

gboolean kelvor_dispatcher_sendfile(kelvor_io_dispatcher_t *d, gint fd, size_t len)
{
    g_return_val_if_fail(d != nullptr, FALSE);

    if (lseek(fd, 0, SEEK_SET) == -1) {
        msg_warn("lseek failed: %s", g_strerror(errno));
        return FALSE;
    }
    d->offset = 0;
    d->in_sendfile = TRUE;
    d->sendfile_fd = fd;
    d->file_size = len;
    return sendfile_callback(d);
}

void kelvor_dispatcher_pause(kelvor_io_dispatcher_t *d)
{
    g_return_if_fail(d != nullptr);
    debug_print("paused dispatcher");
    dispatcher_stop_event(d);
    d->is_restored = FALSE;
}

void kelvor_dispatcher_restore(kelvor_io_dispatcher_t *d)
{
    g_return_if_fail(d != nullptr);
    if (d->is_restored) {
        return;
    }
    debug_print("restored dispatcher");
    dispatcher_arm_write(d);
    d->is_restored = TRUE;
}

void kelvor_dispacther_cleanup(kelvor_io_dispatcher_t *d)
{
    g_return_if_fail(d != nullptr);
    out_queue_clear(d);
    memory_pool_cleanup_tmp(d->pool);
    d->in_buf = nullptr;
}
