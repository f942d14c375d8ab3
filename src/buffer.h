// Buffered I/O dispatcher: line, chunk or free-form reading and queued writing over one
// non-blocking descriptor on a libevent event base. Failures reach the owner's error
// callback as GErrors of the "g-dispatcher-error-quark" domain.
#ifndef KELVOR_BUFFER_H
#define KELVOR_BUFFER_H

#include <glib.h>
#include <event.h>
#include <sys/time.h>
#include <sys/types.h>

#include "fstring.h"
#include "mem_pool.h"

enum io_policy {
    BUFFER_LINE = 0,      // one piece per line
    BUFFER_CHARACTER = 1, // pieces of exactly nchars bytes
    BUFFER_ANY = 2,       // everything buffered, as one piece
};

// Capacity of the line and free-form input buffer, and the chunk size that 0 stands for.
constexpr size_t BUFFER_DEFAULT_WATERMARK = 8192;

// Error codes besides errno values.
constexpr gint DISPATCHER_ERR_EOF = -1;
constexpr gint DISPATCHER_ERR_OVERFLOW = 7;
constexpr gint DISPATCHER_ERR_TIMEOUT = 110;

// Input: data->begin .. +data->len is received, not yet delivered; pos is where the next
// read stores. Output: data->begin .. +data->size is to be sent; pos is the next byte.
typedef struct kelvor_buffer_s {
    f_str_t *data;
    gchar *pos;
} kelvor_buffer_t;

// in is valid only during the call. Return FALSE only after removing the dispatcher.
typedef gboolean (*dispatcher_read_callback_t)(f_str_t *in, void *user_data);
// FALSE: the owner wants the connection to end.
typedef gboolean (*dispatcher_write_callback_t)(void *user_data);
// The callback owns err; it normally removes the dispatcher and closes the descriptor.
typedef void (*dispatcher_err_callback_t)(GError *err, void *user_data);

typedef struct kelvor_io_dispatcher_s {
    kelvor_buffer_t *in_buf;
    GQueue *out_buffers;          // pushed at the head, written from the tail
    struct timeval *tv;
    struct event *ev;
    memory_pool_t *pool;
    enum io_policy policy;
    size_t nchars;
    gint fd;                      // never closed by the dispatcher
    guint32 peer_addr;
    gboolean wanna_die;
    dispatcher_read_callback_t read_callback;
    dispatcher_write_callback_t write_callback;
    dispatcher_err_callback_t err_callback;
    void *user_data;
    off_t offset;
    size_t file_size;
    gint sendfile_fd;
    gboolean in_sendfile;
    gboolean strip_eol;
    gboolean is_restored;
    gboolean half_closed;
    gboolean want_read;
    struct event_base *ev_base;
} kelvor_io_dispatcher_t;

GQuark dispatcher_error_quark(void);

kelvor_io_dispatcher_t *kelvor_create_dispatcher(struct event_base *base, gint fd,
                                                 enum io_policy policy,
                                                 dispatcher_read_callback_t read_cb,
                                                 dispatcher_write_callback_t write_cb,
                                                 dispatcher_err_callback_t err_cb,
                                                 struct timeval *tv, void *user_data);
void kelvor_remove_dispatcher(kelvor_io_dispatcher_t *d);

// len 0 means strlen(data). With allocated the caller keeps data unchanged until it has
// been written; otherwise it is copied. FALSE when writing failed (the error callback, if
// any, has run and may have removed d) or the write callback asked to end.
gboolean kelvor_dispatcher_write(kelvor_io_dispatcher_t *d, const void *data, size_t len,
                                 gboolean delayed, gboolean allocated);
void kelvor_set_dispatcher_policy(kelvor_io_dispatcher_t *d, enum io_policy policy,
                                  size_t nchars);
gboolean kelvor_dispatcher_sendfile(kelvor_io_dispatcher_t *d, gint fd, size_t len);
void kelvor_dispatcher_pause(kelvor_io_dispatcher_t *d);
void kelvor_dispatcher_restore(kelvor_io_dispatcher_t *d);
void kelvor_dispacther_cleanup(kelvor_io_dispatcher_t *d);

// Bytes held by output buffers that are queued and not yet completely written.
gsize kelvor_dispatcher_queued_bytes(const kelvor_io_dispatcher_t *d);

#endif
