// The worker's control socket: connections, the line grammar, the commands and their
// replies, and the tuning options of set_option.
//
// Each accepted connection gets one line dispatcher; every line is parsed against the one
// command table, executed at once on the event-loop thread and answered with one write.
#include "nbd_control.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "logger.h"
#include "nbd_resynch.h"
#include "nbd_session.h"
#include "nbd_snapserver.h"
#include "nbd_snapshot.h"
#include "nbd_storage.h"
#include "nbd_worker.h"
#include "printf.h"
#include "util_net.h"

const nbd_cmd_info_t nbd_control_commands[MAX_CMDS] = {
    {NBD_CONTROL_CMD_SNAP, 4, "snap", 2},
    {NBD_CONTROL_CMD_STOP_SNAP, 9, "stop_snap", 1},
    {NBD_CONTROL_CMD_LIST_SNAP, 9, "list_snap", 0},
    {NBD_CONTROL_CMD_MIRROR_START, 12, "mirror_start", 1},
    {NBD_CONTROL_CMD_MIRROR_STATUS, 13, "mirror_status", 1},
    {NBD_CONTROL_CMD_MIRROR_BREAK, 12, "mirror_break", 1},
    {NBD_CONTROL_CMD_MIRROR_CHECK, 12, "mirror_check", 1},
    {NBD_CONTROL_CMD_GET_STATUS, 10, "get_status", 0},
    {NBD_CONTROL_CMD_MEM_STAT, 8, "mem_stat", 0},
    {NBD_CONTROL_CMD_PRINT_DEBUG, 11, "print_debug", 1},
    {NBD_CONTROL_CMD_RMIRROR_CMD, 11, "rmirror_cmd", 3},
    {NBD_CONTROL_CMD_SET_OPTION, 10, "set_option", 2},
    {NBD_CONTROL_CMD_UNKNOWN, 0, "", 0},
};

namespace {

constexpr const gchar REPLY_OK[] = "OK\r\n";
constexpr const gchar REPLY_FAIL[] = "FAIL\r\n";
constexpr const gchar REPLY_BAD[] = "BAD COMMAND\r\n";
constexpr const gchar REPLY_ABORTED[] = "ABORTED\r\n";
constexpr const gchar REPLY_OK_COMPLETE[] = "OK_COMPLETE\r\n";
constexpr const gchar REPLY_OK_ABORT[] = "OK_ABORT\r\n";

// The status texts of the mirror engine are formatted into buffers of these sizes.
constexpr gsize MIRROR_STAT_INFO_SIZE = 256;
constexpr gsize MIRROR_STATUS_REPLY_SIZE = 280;

constexpr gsize STATUS_DATE_SIZE = 64;

// Keyword lengths in the table: 4, and 8 to 13.
constexpr gsize KEYWORD_SHORT = 4;
constexpr gsize KEYWORD_MIN = 8;
constexpr gsize KEYWORD_MAX = 13;

// set_option ranges.
constexpr guint64 HASH_BATCH_MIN = 1;
constexpr guint64 HASH_BATCH_MAX = 64;
constexpr guint64 AIO_MAXREQS_MIN = 2;
constexpr guint64 AIO_MAXREQS_MAX = 65536;
constexpr guint64 AIO_MAXMEM_MIN = 1048576;
constexpr guint64 AIO_MAXMEM_MAX = 1073741824;
constexpr guint64 SNAP_LIMIT_MIN = 1048576;

}  // namespace

// The level print_debug switches to next; it then holds the level it switched from.
static gint next_log_level = G_LOG_LEVEL_DEBUG;

/* Line grammar */

static gboolean control_is_space(gchar c)
{
    // The C locale's white space without the vertical tab.
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

static gboolean control_is_digit(gchar c)
{
    return c >= '0' && c <= '9';
}

static const nbd_cmd_info_t *control_lookup(const gchar *word, gsize len)
{
    if (len != KEYWORD_SHORT && (len < KEYWORD_MIN || len > KEYWORD_MAX)) {
        return nullptr;
    }
    for (const nbd_cmd_info_t *row = nbd_control_commands; row->cmd != NBD_CONTROL_CMD_UNKNOWN; row++) {
        if (static_cast<gsize>(row->keylen) == len && g_ascii_strncasecmp(word, row->keyw, len) == 0) {
            return row;
        }
    }
    return nullptr;
}

namespace {

// A cursor over one line.
struct line_cursor {
    const gchar *line;
    gsize len;
    gsize pos;

    gboolean at_end() const { return pos == len; }

    gboolean skip_space()
    {
        gsize start = pos;
        while (pos < len && control_is_space(line[pos])) {
            pos++;
        }
        return pos > start;
    }

    void take_word(nbd_control_arg *arg)
    {
        gsize start = pos;
        while (pos < len && !control_is_space(line[pos])) {
            pos++;
        }
        arg->full_len = pos - start;
        arg->len = arg->full_len;
        if (arg->len > NBD_CONTROL_MAX_ARG) {
            msg_err("name too long: %ud, would be stripped to 127 chars", (guint)arg->full_len);
            arg->len = NBD_CONTROL_MAX_ARG;
        }
        memcpy(arg->text, line + start, arg->len);
        arg->text[arg->len] = '\0';
    }

    // A run of digits as an unsigned 64-bit number; larger numbers read as the largest one,
    // and *past_64_bits (when given) says so. FALSE when no digit is here.
    gboolean take_number(guint64 *value, gboolean *past_64_bits = nullptr)
    {
        gsize start = pos;
        guint64 v = 0;
        gboolean past = FALSE;
        while (pos < len && control_is_digit(line[pos])) {
            guint d = static_cast<guint>(line[pos] - '0');
            past = past || v > (G_MAXUINT64 - d) / 10;
            v = past ? G_MAXUINT64 : v * 10 + d;
            pos++;
        }
        *value = v;
        if (past_64_bits != nullptr) {
            *past_64_bits = past;
        }
        return pos > start;
    }

    // White space, then the next argument.
    nbd_control_parse_t next_arg(nbd_control_arg *arg)
    {
        if (at_end()) {
            return NBD_CONTROL_PARSE_INCOMPLETE;
        }
        skip_space();
        if (at_end()) {
            return NBD_CONTROL_PARSE_INCOMPLETE;
        }
        take_word(arg);
        return NBD_CONTROL_PARSE_OK;
    }
};

}  // namespace

nbd_control_parse_t nbd_control_parse_line(const gchar *line, gsize len, struct nbd_control_cmd *cmd)
{
    *cmd = nbd_control_cmd{};
    line_cursor c{line, len, 0};

    while (c.pos < len && !control_is_space(line[c.pos])) {
        c.pos++;
    }
    cmd->info = control_lookup(line, c.pos);
    if (cmd->info == nullptr) {
        return NBD_CONTROL_PARSE_BAD;
    }
    if (cmd->info->nargs == 0) {
        return c.at_end() ? NBD_CONTROL_PARSE_OK : NBD_CONTROL_PARSE_BAD;
    }

    nbd_control_parse_t r = c.next_arg(&cmd->args[0]);
    if (r != NBD_CONTROL_PARSE_OK) {
        return r;
    }
    cmd->nargs = 1;

    switch (cmd->info->cmd) {
    case NBD_CONTROL_CMD_SET_OPTION:
        if (c.at_end()) {
            return NBD_CONTROL_PARSE_INCOMPLETE;
        }
        c.skip_space();
        if (c.at_end()) {
            return NBD_CONTROL_PARSE_INCOMPLETE;
        }
        if (!c.take_number(&cmd->value, &cmd->value_past_64_bits) || !c.at_end()) {
            return NBD_CONTROL_PARSE_BAD;
        }
        return NBD_CONTROL_PARSE_OK;

    case NBD_CONTROL_CMD_RMIRROR_CMD:
        for (gint i = 1; i < cmd->info->nargs; i++) {
            r = c.next_arg(&cmd->args[i]);
            if (r != NBD_CONTROL_PARSE_OK) {
                return r;
            }
            cmd->nargs++;
        }
        return c.at_end() ? NBD_CONTROL_PARSE_OK : NBD_CONTROL_PARSE_BAD;

    default: {
        if (c.at_end()) {
            return NBD_CONTROL_PARSE_OK;
        }
        c.skip_space();
        if (c.at_end()) {
            return NBD_CONTROL_PARSE_INCOMPLETE;
        }
        guint64 port = 0;
        if (!c.take_number(&port) || port > NBD_CONTROL_MAX_PORT || !c.at_end()) {
            return NBD_CONTROL_PARSE_BAD;
        }
        cmd->port = static_cast<guint>(port);
        return NBD_CONTROL_PARSE_OK;
    }
    }
}

/* Argument checks */

static gboolean control_arg_has_nul(const nbd_control_arg *arg)
{
    return memchr(arg->text, '\0', arg->len) != nullptr;
}

gboolean nbd_control_check_snapshot_name(const struct nbd_control_arg *name)
{
    // The name becomes the directory "snap-<name>" and the marker "snapshot_<name>_deprecated"
    // below the storage path: one component, and all of it (a NUL would cut it short).
    if (name->len == 0 || control_arg_has_nul(name) || strchr(name->text, '/') != nullptr ||
        strcmp(name->text, ".") == 0 || strcmp(name->text, "..") == 0) {
        msg_warn("CONTROL_SOCKET: invalid snapshot name \"%S\"", name->text);
        return FALSE;
    }
    return TRUE;
}

gboolean nbd_control_check_device_path(const struct nbd_control_arg *path)
{
    // A cut path would name another file, and the mirror writes onto what it names.
    if (path->full_len > NBD_CONTROL_MAX_ARG || control_arg_has_nul(path)) {
        msg_warn("CONTROL_SOCKET: invalid slave device path \"%S\"", path->text);
        return FALSE;
    }
    gsize dirlen = strlen(NBD_CONTROL_DEVICE_DIR);
    gboolean ok = path->len > dirlen && strncmp(path->text, NBD_CONTROL_DEVICE_DIR, dirlen) == 0;
    if (ok) {
        gchar **parts = g_strsplit(path->text + dirlen, "/", -1);
        gboolean named = FALSE;
        for (gchar **p = parts; *p != nullptr && ok; p++) {
            if (strcmp(*p, ".") == 0 || strcmp(*p, "..") == 0) {
                ok = FALSE;
            }
            named = named || **p != '\0';
        }
        g_strfreev(parts);
        ok = ok && named;
    }
    if (!ok) {
        msg_warn("CONTROL_SOCKET: slave device path \"%S\" is not a device below %s", path->text,
                 NBD_CONTROL_DEVICE_DIR);
    }
    return ok;
}

/* Replies */

static void reply_const(nbd_control_reply *reply, const gchar *text)
{
    reply->text = text;
    reply->len = strlen(text);
    reply->is_const = TRUE;
}

static void reply_formatted(nbd_control_reply *reply, gsize len)
{
    reply->text = reply->buf.data();
    reply->len = len;
    reply->is_const = FALSE;
}

/* Commands */

// After a reload the worker being replaced only finishes its sessions, and the new worker
// takes the store over once it has ended: this worker's snapshot ports are closed already, so
// a snapshot made here would not be served by it, a job started here would end with it, and
// an option set here would never reach the worker that serves the disk next. So the commands
// that change something are refused, logged once each, and a client learns to ask the new
// worker; reading ones, and the break and check of this worker's own jobs, still work.
static gboolean refused_while_draining(const struct kelvor_nbd_ctx *ctx, const gchar *what,
                                       nbd_control_reply *reply)
{
    if (!ctx->draining) {
        return FALSE;
    }
    msg_warn("%s refused: this worker is ending after a reload", what);
    reply_const(reply, REPLY_FAIL);
    return TRUE;
}

static void control_snap(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                         const nbd_control_cmd *cmd, nbd_control_reply *reply)
{
    debug_print("CONTROL_SOCKET: snap cmd called");
    if (refused_while_draining(ctx, "snap", reply)) {
        return;
    }
    if (!nbd_control_check_snapshot_name(&cmd->args[0]) || storage == nullptr) {
        reply_const(reply, REPLY_FAIL);
        return;
    }
    const gchar *name = cmd->args[0].text;
    const guint16 port = static_cast<guint16>(cmd->port);
    struct nbd_snapshot *snap = nullptr;
    if (!nbd_storage_make_snapshot(storage, name, &snap, ctx->dev_flags)) {
        reply_const(reply, REPLY_FAIL);
        return;
    }
    // Until it is served and catalogued, what was made here goes again on a failure: a
    // snapshot that is not catalogued would not come back, and its directory would block the
    // name. This command's reference keeps it open meanwhile.
    nbd_snapshot_ref(snap);
    snap->need_remove = TRUE;
    gboolean ok = nbd_create_snapshot_listener(snap, ctx, port);
    if (ok) {
        // The port as given: a chosen one is chosen again at the next start.
        guint32 record = GUINT32_TO_LE(static_cast<guint32>(port));
        ok = nbd_save_snapshot_data(storage, snap, &record, sizeof(record));
        if (!ok) {
            msg_err("CONTROL_SOCKET: snapshot %s cannot be catalogued, removing it", name);
            nbd_destroy_snapshot_listener(ctx, nbd_find_snapshot_listener(ctx, snap));
        }
    }
    if (ok) {
        snap->need_remove = FALSE;
    }
    nbd_snapshot_unref(storage, snap);
    reply_const(reply, ok ? REPLY_OK : REPLY_FAIL);
}

static void control_stop_snap(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                              const nbd_control_cmd *cmd, nbd_control_reply *reply)
{
    debug_print("CONTROL_SOCKET: stop_snap called");
    if (refused_while_draining(ctx, "stop_snap", reply)) {
        return;
    }
    // Only compared with the names of open snapshots; never made into a path.
    const nbd_control_arg &name = cmd->args[0];
    struct nbd_snapshot *snap = nullptr;
    if (storage != nullptr && !control_arg_has_nul(&name)) {
        snap = nbd_storage_find_snapshot(storage, name.text);
    }
    if (snap == nullptr) {
        reply_const(reply, REPLY_FAIL);
        return;
    }
    snap->need_remove = TRUE;
    // The last reference dropped here may free the snapshot: its listeners are collected
    // before the first one goes.
    std::vector<struct nbd_snapshot_server *> listeners;
    struct nbd_snapshot_server *serv;
    TAILQ_FOREACH(serv, &ctx->snap_servers, next) {
        if (serv->snap == snap) {
            listeners.push_back(serv);
        }
    }
    for (struct nbd_snapshot_server *l : listeners) {
        msg_info("STOP SNAP listening on port: %ud - fd: %d", (guint)l->port, l->fd);
        nbd_destroy_snapshot_listener(ctx, l);
    }
    reply_const(reply, REPLY_OK);
}

// The names of the open snapshots in the storage's order, each with its prefix, cut where
// the buffer ends; returns the new length.
static gint append_snapshot_names(struct nbd_storage *storage, gchar *buf, glong max, gint n,
                                  const gchar *first_fmt, const gchar *next_fmt, gint *count)
{
    *count = 0;
    if (storage == nullptr) {
        return n;
    }
    struct nbd_snapshot *snap;
    TAILQ_FOREACH(snap, &storage->snapshots, next) {
        n += kelvor_snprintf(buf + n, max - n, *count == 0 ? first_fmt : next_fmt, snap->name);
        (*count)++;
    }
    return n;
}

static void control_list_snap(struct nbd_storage *storage, nbd_control_reply *reply)
{
    debug_print("CONTROL_SOCKET: list_snap called");
    reply->buf.fill('\0');
    gchar *buf = reply->buf.data();
    glong max = static_cast<glong>(reply->buf.size());
    gint count = 0;
    gint n = append_snapshot_names(storage, buf, max, 0, "%s\r\n", "%s\r\n", &count);
    n += kelvor_snprintf(buf + n, max - n, "OK\r\n");
    reply_formatted(reply, static_cast<gsize>(n));
}

// A status reply: the text of a job's status line fits the buffer whole.
static void reply_status_line(nbd_control_reply *reply, gint n)
{
    reply_formatted(reply, MIN((gsize)MAX(n, 0), MIRROR_STATUS_REPLY_SIZE - 1));
}

static void mirror_start_reply(gboolean ok, const gchar *what, nbd_control_reply *reply)
{
    debug_print("%sResync cmd returned %s!", what, ok ? "TRUE" : "FALSE");
    reply_const(reply, ok ? REPLY_OK : REPLY_FAIL);
}

// what: "" for the local commands, "Remote " for rmirror_cmd (in the debug lines).
static void mirror_status_reply(nbd_resync_status_ret_t r, gint progress, const gchar *stat_info,
                                const gchar *what, nbd_control_reply *reply)
{
    gsize max = MIRROR_STATUS_REPLY_SIZE;
    switch (r) {
    case STATUS_OK_COMPLETE:
        debug_print("Status %sResync cmd is STATUS_OK_COMPLETE!", what);
        reply_status_line(reply, g_snprintf(reply->buf.data(), max, "OK_COMPLETE %s\r\n", stat_info));
        return;
    case STATUS_OK_SYNCING:
        debug_print("Status %sResync cmd is STATUS_OK_SYNCING: %d!", what, progress);
        reply_status_line(reply, g_snprintf(reply->buf.data(), max, "OK_SYNCHING %02d %s\r\n",
                                            progress, stat_info));
        return;
    case STATUS_ABORTED:
        debug_print("Status %sResync cmd is STATUS_ABORTED!", what);
        reply_const(reply, REPLY_ABORTED);
        return;
    case STATUS_FAIL:
        break;
    }
    debug_print("Status %sResync cmd is STATUS_FAIL!", what);
    reply_const(reply, REPLY_FAIL);
}

static void mirror_break_reply(nbd_resync_break_ret_t r, const gchar *what, nbd_control_reply *reply)
{
    switch (r) {
    case BREAK_OK_COMPLETE:
        debug_print("Break %sResync cmd is BREAK_OK_COMPLETE!", what);
        reply_const(reply, REPLY_OK_COMPLETE);
        return;
    case BREAK_OK_PARTIAL:
        debug_print("Break %sResync cmd is BREAK_OK_PARTIAL!", what);
        reply_const(reply, REPLY_OK_ABORT);
        return;
    case BREAK_FAIL:
        break;
    }
    debug_print("Break %sResync cmd is BREAK_FAIL!", what);
    reply_const(reply, REPLY_FAIL);
}

static void mirror_check_reply(nbd_resync_check_ret_t r, nbd_control_reply *reply)
{
    if (r == CHECK_OK) {
        debug_print("Check Resync cmd is CHECK_OK!");
        reply_const(reply, REPLY_OK);
        return;
    }
    debug_print("Check Resync cmd is CHECK_FAIL!");
    reply_const(reply, REPLY_FAIL);
}

static void control_mirror(const struct kelvor_nbd_ctx *ctx, const nbd_control_cmd *cmd,
                           struct nbd_storage *storage, const f_str_t *line,
                           nbd_control_reply *reply)
{
    debug_print("CONTROL_SOCKET: Got resync cmd: %V -> %d", line, (gint)cmd->info->cmd);
    if (cmd->info->cmd == NBD_CONTROL_CMD_MIRROR_START &&
        refused_while_draining(ctx, "mirror_start", reply)) {
        return;
    }
    const gchar *dev = cmd->args[0].text;
    if (!nbd_control_check_device_path(&cmd->args[0]) || storage == nullptr) {
        reply_const(reply, REPLY_FAIL);
        return;
    }
    switch (cmd->info->cmd) {
    case NBD_CONTROL_CMD_MIRROR_START:
        mirror_start_reply(nbd_storage_resync_cmd_start(storage, dev, TRUE, FALSE), "", reply);
        return;
    case NBD_CONTROL_CMD_MIRROR_STATUS: {
        std::array<gchar, MIRROR_STAT_INFO_SIZE> stat_info{};
        gint progress = 0;
        nbd_resync_status_ret_t r = nbd_storage_resync_cmd_status(
            storage, dev, &progress, stat_info.data(), (gint)stat_info.size());
        mirror_status_reply(r, progress, stat_info.data(), "", reply);
        return;
    }
    case NBD_CONTROL_CMD_MIRROR_BREAK:
        mirror_break_reply(nbd_storage_resync_cmd_break(storage, dev), "", reply);
        return;
    case NBD_CONTROL_CMD_MIRROR_CHECK:
        mirror_check_reply(nbd_storage_resync_cmd_check(storage, dev), reply);
        return;
    default:
        msg_err("CONTROL_SOCKET: BAD COMMAND, returning");
        reply_const(reply, REPLY_BAD);
        return;
    }
}

static void control_rmirror(const struct kelvor_nbd_ctx *ctx, const nbd_control_cmd *cmd,
                            struct nbd_storage *storage, nbd_control_reply *reply)
{
    const gchar *sub = cmd->args[0].text;
    const gchar *dev = cmd->args[1].text;
    const gchar *arg2 = cmd->args[2].text;
    enum { START, BREAK, STATUS, CHECK, UNKNOWN } which = UNKNOWN;
    if (g_ascii_strncasecmp(sub, "start", 5) == 0) {
        which = START;
    }
    else if (g_ascii_strncasecmp(sub, "break", 5) == 0) {
        which = BREAK;
    }
    else if (g_ascii_strncasecmp(sub, "status", 6) == 0) {
        which = STATUS;
    }
    else if (g_ascii_strncasecmp(sub, "check", 5) == 0) {
        which = CHECK;
    }
    if (which == UNKNOWN) {
        msg_err("CONTROL_SOCKET: BAD COMMAND, returning");
        reply_const(reply, REPLY_BAD);
        return;
    }
    if (which == START && refused_while_draining(ctx, "rmirror_cmd start", reply)) {
        return;
    }
    if (!nbd_control_check_device_path(&cmd->args[1]) || storage == nullptr) {
        reply_const(reply, REPLY_FAIL);
        return;
    }
    switch (which) {
    case START:
        mirror_start_reply(nbd_storage_remote_sync_cmd_start(storage, dev, arg2), "Remote ", reply);
        return;
    case BREAK:
        mirror_break_reply(nbd_storage_remote_sync_cmd_break(storage, dev, arg2), "Remote ", reply);
        return;
    case STATUS: {
        std::array<gchar, MIRROR_STAT_INFO_SIZE> stat_info{};
        gint progress = 0;
        nbd_resync_status_ret_t r = nbd_storage_remote_sync_cmd_status(
            storage, dev, arg2, &progress, stat_info.data(), (gint)stat_info.size());
        mirror_status_reply(r, progress, stat_info.data(), "Remote ", reply);
        return;
    }
    case CHECK:
        mirror_check_reply(nbd_storage_remote_sync_cmd_check(storage, dev, arg2), reply);
        return;
    case UNKNOWN:
        break;
    }
}

static guint64 control_time_of_day_us()
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) == -1) {
        debug_print("gettimeofday failed: %s", g_strerror(errno));
        return 0;
    }
    return static_cast<guint64>(tv.tv_sec) * G_USEC_PER_SEC + static_cast<guint64>(tv.tv_usec);
}

static void control_get_status(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                               nbd_control_reply *reply)
{
    debug_print("CONTROL_SOCKET: get_status called");

    std::array<gchar, STATUS_DATE_SIZE> date{};
    time_t now = time(nullptr);
    struct tm tm;
    if (localtime_r(&now, &tm) != nullptr) {
        strftime(date.data(), date.size(), "%d_%b_%Y_%T_%z", &tm);
    }

    // Never NULL while the loop serves connections: the storage opens before the loop runs.
    nbd_storage none{};
    const nbd_storage *st = storage != nullptr ? storage : &none;

    reply->buf.fill('\0');
    gchar *buf = reply->buf.data();
    glong max = static_cast<glong>(reply->buf.size());
    gint n = kelvor_snprintf(
        buf, max,
        "pid=%d npid=%d port=%d reads=%uL writes=%uL req_inflight=%d mem_used=%L mem_limit=%L "
        "snap_limit=%uL size=%uL stime=%uL path=\"%s\" date=\"%s\" zds=%d chrs=%d awr=%d waio=%d "
        "mxr=%d mxm=%d rhbs=%d snapshots=",
        (gint)getppid(), (gint)getpid(), (gint)ctx->nbd_port, ctx->read_ops, ctx->write_ops,
        (gint)st->req_inflight, ctx->memory_used.bytes, ctx->memory_limit, ctx->snap_limit,
        ctx->size,
        control_time_of_day_us(), ctx->storage_path, date.data(), st->zero_data_skip ? 1 : 0,
        st->compute_hash_on_resync ? 1 : 0, st->async_writes_on_resync ? 1 : 0,
        st->resync_wait_on_aio ? 1 : 0, (gint)st->resync_aio_maxreqs, (gint)st->resync_aio_memlimit,
        (gint)__atomic_load_n(&st->resync_hash_batch_size, __ATOMIC_RELAXED));
    gint snapcount = 0;
    n = append_snapshot_names(storage, buf, max, n, "%s", ",%s", &snapcount);
    n += kelvor_snprintf(buf + n, max - n, " snapcount=%d\r\n", snapcount);
    reply_formatted(reply, static_cast<gsize>(n));
}

static void control_mem_stat(struct kelvor_nbd_ctx *ctx, nbd_control_reply *reply)
{
    debug_print("CONTROL_SOCKET: mem_stat called");
    gint n = kelvor_snprintf(reply->buf.data(), static_cast<glong>(reply->buf.size()),
                             "memory used: %L\r\nmemory limit: %L\r\nOK\r\n",
                             ctx->memory_used.bytes, ctx->memory_limit);
    reply_formatted(reply, static_cast<gsize>(n));
}

static void control_print_debug(const nbd_control_cmd *cmd, nbd_control_reply *reply)
{
    gint cur = static_cast<gint>(glob_get_log_level());
    debug_print("CONTROL_SOCKET: PRINT_DEBUG called with arg: %s -> CHANGING LOG LEVEL %d -> %d",
                cmd->args[0].text, cur, next_log_level);
    if (!glob_set_log_level(static_cast<GLogLevelFlags>(next_log_level))) {
        reply_const(reply, REPLY_FAIL);
        return;
    }
    next_log_level = cur;
    reply_const(reply, REPLY_OK);
}

static gboolean set_option(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                           const gchar *optionkey, guint64 value, gboolean past_64_bits);

static void control_set_option(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                               const nbd_control_cmd *cmd, nbd_control_reply *reply)
{
    const nbd_control_arg &key = cmd->args[0];
    debug_print("CONTROL_SOCKET: SET_OPTION called with key: \"%s\", value: %uL", key.text,
                cmd->value);
    if (refused_while_draining(ctx, "set_option", reply)) {
        return;
    }
    gboolean ok;
    if (control_arg_has_nul(&key)) {
        // Keys are compared whole; the text before a NUL is not the key that was sent.
        msg_err("Unknown option \"%S\" - Ignored.", key.text);
        ok = FALSE;
    }
    else {
        ok = set_option(ctx, storage, key.text, cmd->value, cmd->value_past_64_bits);
    }
    reply_const(reply, ok ? REPLY_OK : REPLY_FAIL);
}

void nbd_control_execute(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage, const f_str_t *line,
                         struct nbd_control_reply *reply)
{
    nbd_control_cmd cmd;
    nbd_control_parse_t r = nbd_control_parse_line(line->begin, line->len, &cmd);
    if (r != NBD_CONTROL_PARSE_OK) {
        if (r == NBD_CONTROL_PARSE_INCOMPLETE) {
            debug_print("CONTROL_SOCKET: bad data, returning bad command");
        }
        reply_const(reply, REPLY_BAD);
        return;
    }

    switch (cmd.info->cmd) {
    case NBD_CONTROL_CMD_SNAP:
        control_snap(ctx, storage, &cmd, reply);
        break;
    case NBD_CONTROL_CMD_STOP_SNAP:
        control_stop_snap(ctx, storage, &cmd, reply);
        break;
    case NBD_CONTROL_CMD_LIST_SNAP:
        control_list_snap(storage, reply);
        break;
    case NBD_CONTROL_CMD_MIRROR_START:
    case NBD_CONTROL_CMD_MIRROR_STATUS:
    case NBD_CONTROL_CMD_MIRROR_BREAK:
    case NBD_CONTROL_CMD_MIRROR_CHECK:
        control_mirror(ctx, &cmd, storage, line, reply);
        break;
    case NBD_CONTROL_CMD_GET_STATUS:
        control_get_status(ctx, storage, reply);
        break;
    case NBD_CONTROL_CMD_MEM_STAT:
        control_mem_stat(ctx, reply);
        break;
    case NBD_CONTROL_CMD_PRINT_DEBUG:
        control_print_debug(&cmd, reply);
        break;
    case NBD_CONTROL_CMD_RMIRROR_CMD:
        control_rmirror(ctx, &cmd, storage, reply);
        break;
    case NBD_CONTROL_CMD_SET_OPTION:
        control_set_option(ctx, storage, &cmd, reply);
        break;
    default:
        reply_const(reply, REPLY_BAD);
        break;
    }
}

/* Options */

static void control_freeze(guint64 seconds)
{
    // Blocks the event loop on purpose: a debugging aid that shows how managers cope with a
    // worker that does not answer. Signals only shorten one step of the sleep.
    guint64 left = seconds;
    while (left > 0) {
        struct timespec ts{};
        ts.tv_sec = static_cast<time_t>(MIN(left, static_cast<guint64>(G_MAXINT32)));
        struct timespec rem{};
        guint64 step = static_cast<guint64>(ts.tv_sec);
        while (nanosleep(&ts, &rem) == -1 && errno == EINTR) {
            ts = rem;
        }
        left -= step;
    }
}

static gboolean option_in_range(const gchar *key, guint64 value, guint64 lo, guint64 hi,
                                const gchar *range_text)
{
    if (value >= lo && value <= hi) {
        return TRUE;
    }
    msg_err("Setting option %s : ERROR invalid value %uL (must be %s)", key, value, range_text);
    return FALSE;
}

static void option_applied(const gchar *key, guint64 value)
{
    msg_info("Setting option %s = %uL", key, value);
}

gboolean nbd_set_option_control(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                                const gchar *optionkey, guint64 value)
{
    return set_option(ctx, storage, optionkey, value, FALSE);
}

// past_64_bits: the value's digits made a number past 64 bits, read as G_MAXUINT64.
static gboolean set_option(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                           const gchar *optionkey, guint64 value, gboolean past_64_bits)
{
    const gchar *key = optionkey;

    if (strcmp(key, "memory_limit") == 0) {
        // A 64-bit word read signed, as the limit is kept: from 2^63 to 2^64 - 1 a value reads
        // as negative (-1 written unsigned), which means no limit, as at start-up. A number
        // past 64 bits is no such word but more than any: like a positive one above what a
        // worker can hold, it is taken as the highest, which no sum of the admission
        // overflows.
        gint64 limit = static_cast<gint64>(value);
        if (past_64_bits) {
            msg_info("Setting option %s = %L (a number past 64 bits asked for: more than a "
                     "worker can hold)", key, NBD_MEMORY_LIMIT_MAX);
            limit = NBD_MEMORY_LIMIT_MAX;
        }
        else if (limit > NBD_MEMORY_LIMIT_MAX) {
            msg_info("Setting option %s = %L (%uL asked for: more than a worker can hold)", key,
                     NBD_MEMORY_LIMIT_MAX, value);
            limit = NBD_MEMORY_LIMIT_MAX;
        }
        else {
            msg_info("Setting option %s = %L", key, limit);
        }
        ctx->memory_limit = limit;
        return TRUE;
    }
    if (strcmp(key, "freeze_ctlsock") == 0) {
        option_applied(key, value);
        msg_warn("Control Socket will freeze for %d seconds! [DEBUG option enabled]", (gint)value);
        control_freeze(value);
        return TRUE;
    }
    if (strcmp(key, "snap_limit") == 0) {
        if (value != 0 && value < SNAP_LIMIT_MIN) {
            msg_err("Invalid value for option %s = %d", key, (gint)value);
            return FALSE;
        }
        if (storage == nullptr) {
            msg_err("Setting option %s : no storage is open", key);
            return FALSE;
        }
        option_applied(key, value);
        ctx->snap_limit = value;
        storage->snap_limit = value;
        return TRUE;
    }

    static constexpr const gchar *storage_keys[] = {
        "resync_hash", "hash_bat_size", "rsync_aio_maxreqs", "rsync_aio_maxmem",
        "rsync_async_writes", "rsync_aio_wait", "zero_data_skip",
    };
    gboolean is_storage_key = FALSE;
    for (const gchar *k : storage_keys) {
        is_storage_key = is_storage_key || strcmp(key, k) == 0;
    }
    if (!is_storage_key) {
        msg_err("Unknown option \"%s\" - Ignored.", key);
        return FALSE;
    }
    if (storage == nullptr) {
        msg_err("Setting option %s : no storage is open", key);
        return FALSE;
    }

    if (strcmp(key, "resync_hash") == 0) {
        option_applied(key, value);
        __atomic_store_n(&storage->compute_hash_on_resync, (gboolean)(value != 0),
                         __ATOMIC_RELAXED);
    }
    else if (strcmp(key, "hash_bat_size") == 0) {
        // Refused values are logged but still answered OK: managers rely on that reply.
        if (option_in_range(key, value, HASH_BATCH_MIN, HASH_BATCH_MAX, "1...64")) {
            option_applied(key, value);
            __atomic_store_n(&storage->resync_hash_batch_size, static_cast<guint>(value),
                             __ATOMIC_RELAXED);
        }
    }
    else if (strcmp(key, "rsync_aio_maxreqs") == 0) {
        if (option_in_range(key, value, AIO_MAXREQS_MIN, AIO_MAXREQS_MAX, "2...64K")) {
            option_applied(key, value);
            __atomic_store_n(&storage->resync_aio_maxreqs, static_cast<guint>(value),
                             __ATOMIC_RELAXED);
        }
    }
    else if (strcmp(key, "rsync_aio_maxmem") == 0) {
        if (option_in_range(key, value, AIO_MAXMEM_MIN, AIO_MAXMEM_MAX, "1048576 (1MByte)...1GByte")) {
            option_applied(key, value);
            __atomic_store_n(&storage->resync_aio_memlimit, static_cast<guint>(value),
                             __ATOMIC_RELAXED);
        }
    }
    else if (strcmp(key, "rsync_async_writes") == 0) {
        option_applied(key, value);
        storage->async_writes_on_resync = value != 0;
    }
    else if (strcmp(key, "rsync_aio_wait") == 0) {
        option_applied(key, value);
        storage->resync_wait_on_aio = value != 0;
    }
    else {  // zero_data_skip
        // Skipping zero blocks would leave a snapshot's copy of a block unmade.
        if (value != 0 && !TAILQ_EMPTY(&storage->snapshots)) {
            msg_err("Snapshots exist, cannot set option %s = %d", key, (gint)value);
            return FALSE;
        }
        option_applied(key, value);
        storage->zero_data_skip = value != 0;
    }
    return TRUE;
}

/* Connections */

static gboolean control_peer_allowed(gint fd)
{
    // The socket lets its peer write onto devices and stall the worker: only the worker's
    // own user and root may use it, whatever the file's mode lets connect.
    struct ucred cred{};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == -1) {
        msg_warn("CONTROL_SOCKET: cannot read the peer's credentials: %s", g_strerror(errno));
        return FALSE;
    }
    if (cred.uid != 0 && cred.uid != geteuid()) {
        msg_warn("CONTROL_SOCKET: refused connection of uid %d, pid %P", (gint)cred.uid, cred.pid);
        return FALSE;
    }
    return TRUE;
}

struct kelvor_nbd_control_session *nbd_control_session_new(struct kelvor_nbd_ctx *ctx, gint fd)
{
    auto *s = g_slice_new0(struct kelvor_nbd_control_session);
    s->ctx = ctx;
    s->fd = fd;
    debug_print("CONTROL_SOCKET: new socket accepted, creating dispatcher");
    s->d = kelvor_create_dispatcher(ctx->ev_base, fd, BUFFER_LINE, nbd_read_control_socket, nullptr,
                                    nbd_err_control_socket, nullptr, s);
    if (s->d == nullptr) {
        msg_err("CONTROL_SOCKET: cannot create a dispatcher for fd %d", fd);
        g_slice_free(struct kelvor_nbd_control_session, s);
        return nullptr;
    }
    return s;
}

void nbd_accept_control_socket(gint fd, short what, gpointer arg)
{
    auto *worker = static_cast<kelvor_worker *>(arg);
    auto *ctx = static_cast<struct kelvor_nbd_ctx *>(worker->ctx);

    struct sockaddr_un su;
    socklen_t len = sizeof(su);
    // A failed accept is logged where it fails.
    gint nfd = accept_from_socket(fd, reinterpret_cast<struct sockaddr *>(&su), &len);
    kelvor_accept_pause_after(&ctx->control_pause, nfd, errno);
    if (nfd <= 0) {
        return;
    }
    if (!control_peer_allowed(nfd)) {
        close(nfd);
        return;
    }
    if (nbd_control_session_new(ctx, nfd) == nullptr) {
        close(nfd);
    }
}

gboolean nbd_read_control_socket(f_str_t *in, void *arg)
{
    auto *s = static_cast<struct kelvor_nbd_control_session *>(arg);
    debug_print("CONTROL_SOCKET: got data");

    nbd_control_reply reply;
    nbd_control_execute(s->ctx, s->ctx->global_storage, in, &reply);
    // A failed write has ended the connection through the error callback: s is gone then.
    return kelvor_dispatcher_write(s->d, reply.text, reply.len, FALSE, reply.is_const);
}

void nbd_err_control_socket(GError *err, void *arg)
{
    auto *s = static_cast<struct kelvor_nbd_control_session *>(arg);
    debug_print("CONTROL_SOCKET: ERROR, closing socket.. error=%s", g_strerror(errno));
    kelvor_remove_dispatcher(s->d);
    g_error_free(err);
    close(s->fd);
    g_slice_free(struct kelvor_nbd_control_session, s);
}
