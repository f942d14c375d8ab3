// NBD sessions: one client connection each, its record and how a session is made. The steps
// that drive it (read side, write side, requests, throttling) are in nbd_internal.h.
#ifndef KELVOR_NBD_SESSION_H
#define KELVOR_NBD_SESSION_H

#include <glib.h>
#include <event.h>
#include <sys/queue.h>

#include "nbd_proto.h"
#include "nbd_request.h"
#include "nbd_view.h"

struct kelvor_nbd_ctx;
struct kelvor_async_session;
struct nbd_storage;
struct nbd_snapshot;
struct nbd_snapshot_server;
struct memory_pool_s;
typedef struct memory_pool_s memory_pool_t;
struct work_queue_item;

TAILQ_HEAD(work_queue_list, work_queue_item);

// Room for what the log lines name a work thread's channel by, "socketpair <fd>/<fd>".
constexpr gsize NBD_WORKQ_PATH_SIZE = 64;

enum nbd_state_t {
    NBD_STATE_GREETING = 0,
    NBD_STATE_READ_CMD = 1,
    NBD_STATE_READ_CMD_PARTIAL = 2,
    NBD_STATE_READ_DATA = 3,
    NBD_STATE_WRITE_DATA = 4,
    NBD_STATE_PROCESS_QUEUE = 5,
    NBD_STATE_FINALIZE_REQUEST = 6,
};

constexpr gint MAX_LAST_ITEMS = 8;
constexpr gsize NBD_ADDR_TEXT_SIZE = 16;
constexpr gsize NBD_SESSION_TAG_SIZE = 96;
// Read-ahead of request headers and small payloads: one read takes many requests.
constexpr gsize NBD_INBUF_SIZE = 64 * 1024;

struct kelvor_nbd_session {
    nbd_state_t read_state;
    nbd_state_t write_state;
    struct kelvor_nbd_ctx *ctx;
    gpointer d;
    struct event io_ev;
    struct event throttling_timer;
    struct kelvor_async_session *s;
    gint fd;
    memory_pool_t *pool;
    gchar local_addr[NBD_ADDR_TEXT_SIZE];
    guint16 local_port;
    gchar remote_addr[NBD_ADDR_TEXT_SIZE];
    guint16 remote_port;
    guint8 cur_request[NBD_REQUEST_SIZE];       // wire order
    struct nbd_reply_queue *cur_read_reply;
    struct nbd_reply_queue *cur_write_reply;
    struct nbd_reply_queue *cur_write_reply_ready;
    gboolean first_block;
    gboolean throttling;
    struct nbd_storage *storage;
    struct nbd_snapshot *snap;
    guint8 *qhreq;
    guint8 *scmdreq;
    gint aio_requests_pending;
    guint max_rate_out_mbps;
    guint max_rate_out_rqps;
    gsize read_pos;
    gsize write_pos;
    gboolean wanna_die;
    struct nbd_reply_list replies;
    struct nbd_snapshot_server *snap_srv;   // the listener that accepted it
    // The work thread of a main-port session (batched hash queries) and the socketpair on
    // which it hands finished items back: made before the thread starts, it has no name in
    // the file system, so nothing outside the process can reach, block or read it. The
    // queues, worq_thread_pool and workq_up are guarded by worq_mutex; everything else here is
    // the event loop's.
    GCond work_queued;
    GMutex worq_mutex;
    struct work_queue_list work_queue;
    struct work_queue_list work_reply_queue;
    GThreadPool *worq_thread_pool;  // from the start of the thread until the session ends
    struct event workq_event;       // read event on the event loop's end
    gint worq_fd;                   // the work thread's end (it writes tokens), or -1
    gint worq_reply_fd;             // the event loop's end (it reads tokens), or -1
    gchar worq_sock_path[NBD_WORKQ_PATH_SIZE];  // the channel's name in log lines; empty: no
                                                // work thread
    gboolean workq_up;              // the thread takes work; cleared at stop or when it fails
    gboolean workq_event_set;
    gsize workq_token_fill;         // bytes of a token that arrived in part
    // Batched hash queries answered on the event loop (a session without a work thread), in
    // arrival order, a few blocks per turn of the loop so that other sessions are served
    // between slices. Event loop only.
    struct work_queue_list sliced_batches;
    guint sliced_count;
    struct event slice_ev;          // zero timeout: the next slice, after one loop turn
    TAILQ_ENTRY(kelvor_nbd_session) next;
    gint last_req_cnt;
    gint last_rep_cnt;
    gint req_list_wrap;
    gint rep_list_wrap;
    guint8 last_requests[MAX_LAST_ITEMS][NBD_REQUEST_SIZE];
    guint8 last_replies[MAX_LAST_ITEMS][NBD_REPLY_SIZE];

    // Not in the session's protocol state: its event and buffer bookkeeping.
    // The socket is watched by two persistent events, one per direction, so arming costs a
    // system call only when a direction's interest really changes.
    struct event wr_ev;
    short io_interest;             // EV_READ / EV_WRITE of the armed events
    struct event send_ev;          // activated to send the replies made ready meanwhile
    gboolean send_scheduled;
    gboolean in_drained;           // the last read took all the socket had
    gint in_handler;               // nesting of the session's own callbacks
    gchar tag[NBD_SESSION_TAG_SIZE];   // "[session %p FROM %s:%d TO %s:%d]"
    guint8 *inbuf;                 // read-ahead bytes [in_start, in_end)
    gsize in_start;
    gsize in_end;
    gboolean in_eof;               // the peer closed after the buffered bytes
    // The disk as the session sees it (the main disk, or the snapshot of its listener), and
    // the batch of its read pass.
    struct nbd_view view;
    // What its records and their buffers hold; counts inside the worker's memory_used.
    struct nbd_memory_account memory_used;
    // The rooms for copy-on-write buffers that its admitted WRITEs hold. They count in the
    // worker's account (through the view), not in memory_used: the engine counts the buffers
    // there, and they may outlive the session. The rules per session read them beside
    // memory_used (nbd_session_memory_held).
    gint64 copy_rooms;
    // A request whose header was read and which waits for memory (its session is suspended
    // meanwhile, in the worker's queue of waiting sessions); it holds its memory once
    // admitted, until its read side takes it on.
    struct nbd_reply_queue *admit_rec;
    gboolean in_throttled;         // in the context's list of suspended sessions
    TAILQ_ENTRY(kelvor_nbd_session) throttled_next;
    gboolean in_mem_waiters;       // in the context's queue of requests waiting for memory
    TAILQ_ENTRY(kelvor_nbd_session) mem_wait_next;
    gboolean in_well_under_waiters;     // and in its list of those well under their share
    TAILQ_ENTRY(kelvor_nbd_session) well_under_wait_next;
    gboolean in_holders;           // in the context's list of sessions that hold memory
    TAILQ_ENTRY(kelvor_nbd_session) holder_next;
    // How fast its client moves the bytes the session waits on: the bytes read from and sent
    // to the client; the last send found the socket full; where the current observation of a
    // session that holds memory while others wait began (0: none yet), and the bytes read and
    // taken by the client then.
    guint64 bytes_in;
    guint64 bytes_out;
    gboolean send_blocked;
    gint64 stall_mark_us;
    guint64 stall_mark_in;
    guint64 stall_mark_out;
};

// What the session holds as the admission's rules per session count it (its share, well under
// it, what a slow client must move): its records and their buffers, and its WRITEs' rooms
// for copies.
inline gint64 nbd_session_memory_held(const struct kelvor_nbd_session *session)
{
    return session->memory_used.bytes + session->copy_rooms;
}

// A session stops reading requests while its own records hold more than this (replies its
// client has not read yet, payloads in flight): a few of the longest requests.
constexpr gint64 NBD_SESSION_MEMORY_BOUND = 3 * (gint64)NBD_MAX_REQUEST_LEN;
// The bound of the worker's request memory while memory_limit is not positive: what clients
// make the worker buffer never grows without bound.
constexpr gint64 NBD_WORKER_MEMORY_CEILING = G_GINT64_CONSTANT(1) << 30;
// The highest memory_limit: more than a worker's address space holds (128 TiB on x86-64), and
// far enough below the largest 64-bit number for every sum the admission makes.
constexpr gint64 NBD_MEMORY_LIMIT_MAX = G_GINT64_CONSTANT(1) << 47;

// Accept callback of the main port's listening socket; arg is the kelvor_worker.
void nbd_accept_socket(gint fd, short what, gpointer arg);

// Sets up a session on an accepted connection and adds it to the context's session list;
// NULL after logging why not (the descriptor is then closed). Used by the main port's accept
// (snap NULL: it serves the main disk) and by snapshot listeners (it serves snap; the caller
// takes the session's reference on it).
struct kelvor_nbd_session *nbd_session_new(struct kelvor_nbd_ctx *ctx, gint fd,
                                           const gchar *local_addr, guint16 local_port,
                                           const gchar *remote_addr, guint16 remote_port,
                                           struct nbd_snapshot *snap);
// Arms the socket events with the smallest interest the session's state needs.
void nbd_session_update_events(struct kelvor_nbd_session *session);

#endif
