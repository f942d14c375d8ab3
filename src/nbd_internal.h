// The steps of the NBD worker, for the worker's own files only: one section per file that
// defines them. What the rest of kelvor and the storage engine see is in nbd_worker.h,
// nbd_session.h and nbd_request.h.
//
// Errors: a step whose caller reports the reason returns gboolean and fills a GError **
// (domain nbd_server_quark()); the I/O callbacks take and give 0 or a positive count on
// success and a negative errno on failure, as the storage callbacks do. A failure is logged
// once, where it is detected: a caller that receives a GError logs its message (or hands it
// to nbd_err_socket, which does) and does not log the same text again.
#ifndef KELVOR_NBD_INTERNAL_H
#define KELVOR_NBD_INTERNAL_H

#include <glib.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger.h"
#include "nbd_proto.h"
#include "nbd_request.h"
#include "nbd_session.h"
#include "nbd_worker.h"

struct nbd_storage;

// Stopping on a fault. KILL_ME: the worker ends (exit status 0, not forked again).
// KILLALL: the supervisor is told to stop every worker and end.
#define KILL_ME()                                                  \
    do {                                                           \
        msg_err("KILL_ME called @ line %d", (gint)__LINE__);       \
        kill(getpid(), SIGTERM);                                   \
    } while (0)
#define KILLALL()                                                  \
    do {                                                           \
        msg_err("KILLALL called @ line %d", (gint)__LINE__);       \
        kill(getppid(), SIGTERM);                                  \
    } while (0)

// nbd_worker.cc

// Buffers for temporary socket names and the like.
constexpr gsize NBD_TEMP_PATH_SIZE = 256;
// Extra time the old worker keeps serving after SIGUSR2.
constexpr gint NBD_SHUTDOWN_PENDING_SECS = 10;
// A stale path is removed at most this often before the worker gives up.
constexpr gint NBD_UNLINK_ATTEMPTS = 5;
// The loop polls for this long after its last event before it sleeps: longer than a client
// takes to send its next request after a reply.
constexpr gint64 NBD_POLL_WINDOW_US = 500;
// The O_DIRECT bit as the storage's open flags carry it.
constexpr gint NBD_DEV_FLAG_DIRECT = 0x4000;

// TRUE when the parameters are usable (rounded where they may be); the control socket's
// paths are claimed afterwards, with the store (nbd_owner_claim).
gboolean config_nbd_worker(struct kelvor_nbd_ctx *ctx);
gboolean get_temp_control_path_name(const gchar *control_path, gchar *tmp_control_path,
                                    gsize tsize);
void nbd_printerr_func(const gchar *msg);
void storage_flush_log(gint fd, short what, gpointer arg);
// Parses a dev_flags value into open flags (O_DIRECT or 0) and logs which of them apply.
gint nbd_parse_dev_flags(const gchar *value);

// nbd_owner.cc

// What this worker will own (the control socket's paths, the store) and how it passes from
// the worker before it, the rule told in full at the top of nbd_owner.cc.
// Takes the worker's channel to its supervisor over from its record and watches it; NULL: a
// worker on its own, which nobody hands anything to (tests, tools). Every claim below needs
// it first.
void nbd_owner_init(struct kelvor_nbd_ctx *ctx, kelvor_worker *worker);
void nbd_owner_free(struct kelvor_nbd_ctx *ctx);
enum class nbd_claim_end {
    held,       // the paths are this worker's, their temporary socket listens, and the store
                // is its to open with *store_lock_fd and *data_lock_fd (-1 where the file
                // system has no locks, or where only readers hold the data's)
    stand_down, // a reload or a stop came first, or the supervisor is gone: the worker ends
    failed,     // the store's index directory or lock cannot be used: *err says why
    refused,    // another process holds or stands at the control socket's paths (logged)
};
// Waits on the loop (its signals answered meanwhile) for the control socket's paths, then
// for the store: its index, then its data.
nbd_claim_end nbd_owner_claim(struct kelvor_nbd_ctx *ctx, gint *store_lock_fd,
                              gint *data_lock_fd, GError **err);
// The control socket's paths alone (a worker with no store, tests): held, stand_down or
// refused.
nbd_claim_end nbd_owner_claim_control(struct kelvor_nbd_ctx *ctx);
// Once the store is open: says where it was made anew although this daemon served one at its
// paths before, and checks every second that its files are still what their paths name.
void nbd_owner_store_opened(struct kelvor_nbd_ctx *ctx);
// Before the store closes: checks its files a last time, so a worker that ends within a
// second of a change still says so.
void nbd_owner_store_closing(struct kelvor_nbd_ctx *ctx);
// This worker gives the claim of kind back, its lock closed: the supervisor may give it to the
// next worker of the daemon. Only the control socket's paths are given back while the worker
// lives; the store passes once the worker has ended.
void nbd_owner_give_up(struct kelvor_nbd_ctx *ctx, gint kind);
// "worker <pid> of this daemon" or "the supervisor <pid> of this daemon" into buf; FALSE
// when pid is neither. The one place that tells a worker of this daemon from another process.
gboolean nbd_owner_name(const struct kelvor_nbd_ctx *ctx, pid_t pid, gchar *buf, gsize size);
// While the store is open, its files are checked this often.
constexpr gint64 NBD_OWNER_CHECK_US = G_USEC_PER_SEC;

// nbd_control_path.cc

// A worker changes the control socket's paths only while it holds their lock (the file
// control_path + ".lock"); the rule is told at the top of nbd_control_path.cc.
// Buffers of NBD_TEMP_PATH_SIZE.
gboolean nbd_control_lock_path_name(const gchar *control_path, gchar *lock_path, gsize size);
// The lock file opened for the lock, made when missing; *st is the file opened. -1 after a
// line that names it where it is not a regular file of this worker's user with one name, or
// cannot be opened; rights of group and others on it are taken away (logged). Nothing is
// locked.
gint nbd_control_lock_open(const gchar *lock_path, struct stat *st);
// With the lock held: its file gets this worker's pid, for the operator; a failed write (a
// full file system) is logged and changes nothing.
void nbd_control_lock_note_holder(struct kelvor_nbd_ctx *ctx);
// With the lock held: this worker's socket listens at the temporary path, and nothing but a
// stale socket (removed) stood at either path. FALSE when anything else stands there or the
// lock path names another file (logged); done once, a further call makes the socket again
// where it is not this worker's any more.
gboolean nbd_control_path_prepare(struct kelvor_nbd_ctx *ctx);
gboolean nbd_control_path_activate(struct kelvor_nbd_ctx *ctx);
// Stops accepting on the control socket, removes its path while it still is this worker's
// socket, and gives the lock back: this worker changes the paths no more. which tells the
// caller in the line of a failed unlink.
void remove_control_socket(struct kelvor_nbd_ctx *ctx, gint which);
// Whether path is the socket file this worker made. Asked while the worker's listening
// descriptor is open: that keeps the file's inode from being reused by another socket.
gboolean control_socket_is_ours(const struct kelvor_nbd_ctx *ctx, const gchar *path);
// TRUE when nothing (or nothing any more) is at path. Only a stale UNIX socket (nobody
// listens on it) is ever removed. A live one is left alone: FALSE with errno EADDRINUSE and
// *listener (when given) the pid that listens there, 0 when unknown, nothing logged; anything
// else at the path is left alone and refused (logged). Called only by the holder of the
// path's lock: the probe connects to a socket that then is no other worker's of this daemon.
gboolean check_unlink_existing_path(const gchar *path, const gchar *pathdesc, pid_t *listener);
// A listening UNIX socket at path that only this user can connect to; -1 after logging
// "cannot open <open_what> <path>: ..." or "cannot listen on <listen_what> <path>: ...",
// except for EADDRINUSE (something stands at path): the caller looks at it again.
gint nbd_listen_owner_only(const gchar *path, const gchar *open_what, const gchar *listen_what);

// nbd_session.cc

gboolean nbd_set_tcp_options(gint fd, struct kelvor_nbd_ctx *ctx);
// The addresses of a connection accepted from ss on listener fd: the text and port of both
// ends of a TCP connection (buffers of NBD_ADDR_TEXT_SIZE); a UNIX one is logged and left
// without.
void nbd_accepted_addrs(gint fd, const struct sockaddr_storage *ss, gchar *local, guint16 *lport,
                        gchar *remote, guint16 *rport);
// The socket event of a session (arg): the read side, then the write side.
void nbd_handle_socket(gint fd, short what, gpointer arg);
void nbd_handle_socket_read(struct kelvor_nbd_session *session);
// Ends the session when it is marked to close, nothing is in flight and none of its
// callbacks is running.
gboolean nbd_session_maybe_destroy(struct kelvor_nbd_session *session);
// Runs the read side later from the loop (an admitted request, or buffered requests, after a
// resume).
void nbd_session_kick_read(struct kelvor_nbd_session *session);
// The read state machine is the session's: nbd_session.cc alone changes read_state,
// read_pos and cur_write_reply. What the others tell it: the parked write of cur_write_reply
// has been issued (or answered), so the read side goes on with headers; the write side has
// nothing left to send (a read side that has read nothing yet now waits for headers).
void nbd_session_write_issued(struct kelvor_nbd_session *session);
void nbd_session_write_idle(struct kelvor_nbd_session *session);
// Reads up to want bytes into dst, from the read-ahead first; like read(2): bytes, 0 at end
// of file, -1 with errno.
gssize nbd_session_read(struct kelvor_nbd_session *session, guint8 *dst, gsize want);
// FALSE when the connection failed (logged here, errno kept).
gboolean nbd_fill_sockin_buf(struct nbd_reply_queue *reply);
// Mark the session to close after a fault or after an orderly end; both log the error's
// message once and free it.
void nbd_err_socket(GError *err, gpointer arg);
void nbd_close_socket(GError *err, gpointer arg);
// The asynchronous session's finaliser and cleanup (the cleanup tears the session down).
gboolean nbd_fin_session(gpointer arg);
void nbd_free_session(gpointer arg);
// The session's rings of the last requests and replies, to the log.
void dump_last_requests(const gchar *location, const gchar *func,
                        struct kelvor_nbd_session *session);
void nbd_record_request(struct kelvor_nbd_session *session);
void nbd_record_reply(struct kelvor_nbd_session *session, const struct nbd_reply_queue *reply);
void nbd_log_sessions(struct kelvor_nbd_ctx *ctx, gint line);
// "true" or "false": whether the session serves a snapshot, for debug lines.
const gchar *nbd_session_snap_text(const struct kelvor_nbd_session *session);

// nbd_reply.cc

// The write side's socket calls, replaceable by tests that cut sends short.
struct nbd_socket_calls {
    gssize (*send)(gint fd, const void *buf, gsize len, gint flags);
    gssize (*sendmsg)(gint fd, const struct msghdr *msg, gint flags);
};
extern struct nbd_socket_calls nbd_sock_sys;

void nbd_handle_socket_write(struct kelvor_nbd_session *session);
void nbd_handle_socket_greeting(struct kelvor_nbd_session *session);
// FALSE when the socket failed; have_more has no effect.
gboolean nbd_write_io_buf(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                          gboolean have_more);
// 1: the header-only reply is complete (an error reply's consequences taken by
// nbd_after_error_reply); -1: bytes are still unsent; 0: the socket failed.
gint nbd_finalize_request(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                          gboolean has_more);
// The one place that decides what follows an error reply, once its header has gone out
// (sent) or its connection failed before (the session is being closed for that): a failed
// query or command, or a request its snapshot's own files failed (snap_fault), ends its
// session only; any other stops the daemon once its header is out (KILLALL, the session
// marked to close), and a failed WRITE or FLUSH ends this worker as well (KILL_ME), sent or
// not.
void nbd_after_error_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec,
                           gboolean sent);
// Walks the reply queue and sends every ready reply in request order; FALSE on failure.
gboolean nbd_process_queue(struct kelvor_nbd_session *session);
// Push or queue: the ready reply becomes the current one when the write side is idle.
// what names the request kind in the debug lines.
void nbd_push_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                    const gchar *what);
gboolean nbd_write_side_busy(const struct kelvor_nbd_session *session);
void nbd_send_ready_cb(gint fd, short what, gpointer arg);

// nbd_request.cc

// Error field of a reply, in host order.
guint32 nbd_reply_error(const struct nbd_reply_queue *elt);
// The reply's handle as stored (the client's bytes).
guint64 nbd_reply_handle(const struct nbd_reply_queue *elt);
// Whether the reply carries data or an answer record behind its header.
gboolean nbd_reply_has_data(const struct nbd_reply_queue *elt);
// Request memory: a request holds what nbd_request_memory says, in its session's account
// (and so in the worker's), from its admission on, and a WRITE its room for copies (in the
// worker's account, and in its session's copy_rooms); its WRITE payload and that room go back
// when the write has ended, the rest when the record is released. The admission itself is the
// throttling's (nbd_memory_admit).
//
// What a request of this kind and header length holds at most: its record and every buffer
// it will have (READ data, WRITE payload, query or command answer, a batch's work item), at
// their allocated sizes.
gint64 nbd_request_memory(nbd_req_type_t type, guint32 len);
// What a record's admission counts: its request's memory, and a WRITE's room for the
// copy-on-write buffers it may make (taken in its view's account and its session's
// copy_rooms, given back with its payload).
gint64 nbd_record_need(const struct nbd_reply_queue *rec);
// The record is admitted: it takes all its request's memory and its room for copies, from
// the reserve of the sessions well under their share when reserve is set (nbd_throttle.cc).
void nbd_record_take_memory(struct nbd_reply_queue *rec, gboolean reserve);
// What the record holds now.
gsize nbd_record_memory_held(const struct nbd_reply_queue *rec);
// The answer records of queries and commands (64 to 2080 bytes), 512-byte aligned and
// rounded up to 512 bytes only, so that each takes about what it holds; any thread.
guint8 *nbd_alloc_answer_buf(gsize len);
void nbd_free_answer_buf(guint8 *buf);
gsize nbd_answer_buf_size(gsize len);
// What the read side does once the request engine has taken on a request (or the payload of
// one): the engine says it, and the session alone changes its read state accordingly.
enum nbd_next_step {
    NBD_NEXT_HEADER,        // read the next request header
    NBD_NEXT_PAYLOAD,       // read the payload into the record given back, then hand it on
    NBD_NEXT_PARKED,        // read nothing: the write waits for its block range, and the view
                            // issues it later (the session then reads on)
    NBD_NEXT_WAIT_MEMORY,   // read nothing: the request waits for memory (the session's
                            // admit_rec): to be admitted, or for its buffer to be made;
                            // reading is suspended until then
    NBD_NEXT_DISCONNECT,    // the client asked for the end: the session closes once its flush
                            // has come back
    NBD_NEXT_CLOSE,         // the session ends, for the reason in *err
    NBD_NEXT_STOP_WORKER,   // a failure of the worker's own (an allocation): the session ends
                            // for the reason in *err, and the worker stops
};
// A complete request header, recorded in the ring and checked by the read side (req is it
// decoded): its record, its admission, what it does; *payload is set for NBD_NEXT_PAYLOAD.
// With req NULL, the request of the session's admit_rec, which waited for memory, is taken on
// once it is admitted. A READ or WRITE opens the batch of the read pass in the session's
// view.
nbd_next_step nbd_process_received_request(struct kelvor_nbd_session *session,
                                           const nbd_request *req,
                                           struct nbd_reply_queue **payload, GError **err);
gboolean nbd_allocate_sockin_buf(struct nbd_reply_queue *reply);
// Hands the write of cur_write_reply, its payload complete, to the session's view:
// NBD_NEXT_HEADER when it was issued (or answered: refused, or skipped as zeros),
// NBD_NEXT_PARKED when it waits for its block range, NBD_NEXT_CLOSE when the view closed.
nbd_next_step nbd_sockin_done_issue_write(struct kelvor_nbd_session *session, GError **err);
// The error field of the reply of a request that failed, the one place that chooses it:
// result is the storage's (a negative errno), 0 for a failure that carries none (a storage
// result of 0, a request the view refused) or NBD_SNAPSHOT_FAULT (a snapshot's own files
// failed: its session ends alone). READ, WRITE and FLUSH carry the errno, EIO when there is
// none or for a snapshot's fault: a failure never reads as success. A failed query or
// command carries NBD_PEER_REQUEST_FAILED.
void nbd_reply_fail(struct nbd_reply_queue *rec, gint result);
// Adds the record to the session's reply queue unless it is in it.
void nbd_queue_reply(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply);
// Takes the record out of its session's queue (when in it) and frees it with its buffers.
void nbd_free_reply_element(struct nbd_reply_queue *elt);

// nbd_databuf.cc

// 4 KiB aligned data buffers of READ data and WRITE payloads, recycled per size class; event
// loop only. nbd_alloc_data_buf gives one at once, NULL with errno when none can be had.
guint8 *nbd_alloc_data_buf(gsize len);
void nbd_free_data_buf(guint8 *buf, gsize len);
// What a buffer of len bytes takes from the heap, its alignment included (as much again as
// the buffer for the smallest ones).
gsize nbd_data_buf_size(gsize len);
// Gives a buffer back: recycled, or unmapped by the worker's buffer thread when it is large.
void nbd_release_data_buf(struct kelvor_nbd_ctx *ctx, guint8 *buf, gsize len);
// TRUE when the worker's buffer thread makes rec's data buffer (a READ's), its pages faulted
// in: a large one that no recycled buffer stands in for. It comes back as rec->made_buf, and the
// session is resumed (nbd_throttling_resume); meanwhile nbd_record_buf_pending is TRUE.
gboolean nbd_data_buf_ask(struct nbd_reply_queue *rec);
gboolean nbd_record_buf_pending(const struct nbd_reply_queue *rec);
// A record that goes: its buffer still being made is released once it is there, and one
// made for it now.
void nbd_data_buf_forget(struct nbd_reply_queue *rec);
// Stops the buffer thread once the worker's sessions have ended; buffers still asked for are
// not made.
void nbd_data_buf_stop(struct kelvor_nbd_ctx *ctx);

// nbd_throttle.cc

// TRUE when the session must stop reading before its next header (the batch of the pass
// counts).
gboolean nbd_throttling_should_suspend(struct kelvor_nbd_session *session);
// The bound of the worker's request memory: memory_limit (NBD_MEMORY_LIMIT_MAX at most), or
// NBD_WORKER_MEMORY_CEILING while that is not positive.
gint64 nbd_memory_bound(const struct kelvor_nbd_ctx *ctx);
// Admission of a request whose header was read, before it takes any buffer: TRUE when it
// now holds its memory; FALSE when it waits (it becomes the session's admit_rec, in the
// worker's queue, which nbd_throttling_wake admits as memory comes back: the first waiting
// request, and in their own order those of sessions well under their share).
gboolean nbd_memory_admit(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec);
// What the session holds has changed (nbd_session_memory_held): it holds memory now, or none
// any more.
void nbd_throttling_count_holder(struct kelvor_nbd_session *session);
void nbd_throttling_suspend(struct kelvor_nbd_session *session);
// A suspended session reads again (its admitted request's buffer has come).
void nbd_throttling_resume(struct kelvor_nbd_session *session);
void nbd_throttling_timer_cb(gint fd, short what, gpointer arg);
// Admits waiting requests as far as memory allows, and resumes the suspended sessions that
// may read again: called whenever a completion or a released record has given back an AIO
// slot or memory.
void nbd_throttling_wake(struct kelvor_nbd_ctx *ctx);
// Takes a session that goes away out of the worker's lists of suspended, waiting and holding
// sessions.
void nbd_throttling_forget(struct kelvor_nbd_session *session);
// Re-arm interval of the throttling timer in microseconds for free AIO slots.
glong nbd_throttling_interval_us(gint free_slots);

// nbd_flush.cc

// Hands a FLUSH (rec) or a DISC (rec NULL) to the flush thread; it counts as the session's
// request in flight until it has come back on the loop, where a FLUSH's reply is queued.
// FALSE when the thread cannot be started.
gboolean nbd_flush_start(struct kelvor_nbd_session *session, struct nbd_reply_queue *rec);
// Whether a flush is asked for, running, or done and not yet back on the loop.
gboolean nbd_flush_busy(struct kelvor_nbd_ctx *ctx);
// Waits for the flushes asked for, completes them on their sessions and ends the thread.
void nbd_flush_stop(struct kelvor_nbd_ctx *ctx);

// nbd_snapserver.cc

// The snapshot side of a session's teardown: it leaves its listener's list and drops its
// reference on the snapshot.
void nbd_snapshot_session_end(struct kelvor_nbd_session *session);

// nbd_peer.cc

// States of a work item.
enum work_item_state_t {
    WORK_PENDING = 0,
    WORK_IN_PROGRESS = 1,
    WORK_DONE_OK = 2,
    WORK_DONE_FAIL = 3,
    WORK_DONE_SEND_REPLY = 4,
};

// One piece of work for a session's work thread (a slice). item_exec_func runs on the
// work thread, item_reply_func on the event loop once the item came back; an item with a
// reply record comes back when done, its record untouched by anyone else meanwhile.
struct work_queue_item {
    void *priv_data;  // owned by the item (g_malloc), freed with it
    struct kelvor_nbd_session *session;
    struct nbd_reply_queue *reply;
    work_item_state_t state;
    gboolean (*item_exec_func)(void *item);
    gboolean (*item_reply_func)(void *item);
    gchar err_message[48];  // not used
    TAILQ_ENTRY(work_queue_item) next;
};

// Error field of a failed query's or a malformed command's reply (no answer record follows).
constexpr guint32 NBD_PEER_REQUEST_FAILED = 1;
// A work thread waiting for room for a token looks this often whether its session stops.
constexpr gint NBD_WORKQ_CHECK_MS = 500;
// A batch answered on the event loop hashes at most this many blocks, and no more than
// NBD_QHASH_SLICE_BYTES of them (at least one), per turn of the loop. The benchmark's build
// without slices (KELVOR_BENCH_WHOLE_BATCHES) takes a whole batch per turn.
#ifndef KELVOR_BENCH_WHOLE_BATCHES
constexpr guint NBD_QHASH_SLICE_BLOCKS = 4;
constexpr guint64 NBD_QHASH_SLICE_BYTES = 16 * 1024;
#else
constexpr guint NBD_QHASH_SLICE_BLOCKS = 64;
constexpr guint64 NBD_QHASH_SLICE_BYTES = G_MAXUINT64;
#endif
// A session reads no further requests while this many of its batches wait for the event
// loop: a client that sends them faster than they are answered holds back only itself.
constexpr guint NBD_QHASH_SLICED_MAX = 8;

// Hand-over of the system's own request types once their payload is complete; the reply
// is queued by the handler, now or later.
gboolean nbd_exec_query_hash_req(struct kelvor_nbd_session *session,
                                 struct nbd_reply_queue *reply);
// The answer record of the session's query into the reply's output buffer; on failure an
// error reply without record. Event loop.
gboolean nbd_get_block_hashes(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply);
// The answer to query (its 20 bytes as received) into out (64 bytes for a single query,
// 2080 for a batch); FALSE after logging why not. Reads the main disk only: any thread.
gboolean nbd_compute_block_hashes(struct nbd_storage *storage, const guint8 *query,
                                  gboolean batched, guint8 *out);
gboolean nbd_finalize_query_hash_req(struct kelvor_nbd_session *session,
                                     struct nbd_reply_queue *reply);
gboolean nbd_async_exec_query_hash_req(void *item);
gboolean nbd_async_reply_query_hash_req(void *item);
gboolean nbd_add_work_queue_item(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply,
                                 void *priv_data, gboolean (*exec_function)(void *),
                                 gboolean (*reply_function)(void *));
// Start and stop of a main-port session's work thread. init is the socketpair, then the
// thread; FALSE after logging why, errno telling it (EMFILE or ENFILE: out of descriptors).
gboolean nbd_workqueue_init(struct kelvor_nbd_session *session);
gboolean nbd_workqueue_open_socket(struct kelvor_nbd_session *session);
gboolean nbd_workqueue_start_thread(struct kelvor_nbd_session *session);
void nbd_workqueue_destroy(struct kelvor_nbd_session *session);
void work_queue_runner(gpointer data, gpointer user_data);
// Read event of the loop's end of the work thread's socketpair: one token, one item back.
void nbd_workq_event_cb(gint fd, short what, gpointer arg);
// Batches answered on the event loop: set up with the session, the next slice of the first
// waiting batch, whether the session must stop reading for them, and their end with the
// session (their requests stay unanswered).
void nbd_qhash_slices_init(struct kelvor_nbd_session *session);
void nbd_qhash_slice_cb(gint fd, short what, gpointer arg);
gboolean nbd_qhash_slices_full(const struct kelvor_nbd_session *session);
void nbd_qhash_slices_drop(struct kelvor_nbd_session *session);
// What a batch holds beside its record and answer while it waits: its item with a copy of the
// query (work thread) or with the query and the answer so far (event loop), the larger.
gsize nbd_qhash_batch_state_size(void);

gboolean nbd_exec_finalize_server_cmd_req(struct kelvor_nbd_session *session,
                                          struct nbd_reply_queue *reply);
gboolean nbd_exec_server_cmd(struct kelvor_nbd_session *session, struct nbd_reply_queue *reply);
// Splits and runs a command text; the reply text goes to cmd_response. The result code.
gint server_cmd_dispatcher(struct kelvor_nbd_session *session, const gchar *cmdbytes,
                           gchar *cmd_response, gint cmd_response_maxlen);
// Words of cmdstring into cmdarg (at most max_depth words shorter than max_arg_name): their
// number, 0 when the text cannot be split.
gint server_cmd_parse(const gchar *cmdstring, gchar cmdarg[][32], gint max_depth,
                      gint max_arg_name);

#endif
