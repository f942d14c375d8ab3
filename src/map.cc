// Map registry, readers of file and HTTP maps, the list parsers, and the debug address list.
#include "map.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "logger.h"
#include "radix.h"
#include "util.h"
#include "util_net.h"

// Keeps lists loaded from files and HTTP servers and swaps a fresh copy into the owner's pointer.
// add_map registers a definition; start_map_watch reads the registered maps synchronously and arms
// their timers, from which later rereads run, HTTP ones without blocking. Both sources push text
// through feed_text into the map's reader, which builds a new structure in cur_data; install then
// publishes it, and discard drops a half-built one. The registry and its pool are shared by the
// process without a lock, and an HTTP map has one set of buffers, so it runs one fetch at a time.
GList *maps = nullptr;
// The value stored for entries of lists that have keys alone. It is not null, so a lookup can tell
// a present key from a missing one, and it is static, so no table may free it.
const gchar hash_fill[] = "1";

namespace {

// Holds the map records and their parsed definitions. It is created by the first add_map and
// deleted by remove_all_maps; what a reader allocates for a map belongs in that map's own pool.
memory_pool_t *map_pool = nullptr;

constexpr glong HTTP_CONNECT_TIMEOUT_S = 2;
constexpr glong HTTP_READ_TIMEOUT_S = 10;
// Limits one wait for data, not the whole reply: a server that keeps sending small pieces may take
// longer in total.
constexpr gint HTTP_SYNC_READ_TIMEOUT_MS = 10000;
// A chunk-size line is a few hex digits and perhaps an extension; anything longer is junk.
constexpr gsize CHUNK_LINE_MAX = 1024;
// A reply's header block (status line, header lines, the empty line) is kept in memory until
// it ends; map servers send a dozen lines, so these bounds only stop a runaway reply.
constexpr guint HTTP_HEADER_LINES_MAX = 100;
constexpr gsize HTTP_HEADER_BYTES_MAX = 64 * 1024;

// Tells the caller what to do after a step: wait for more bytes, or end the fetch through
// finish_fetch with success or failure.
enum http_result {
    HTTP_MORE, // the reply goes on
    HTTP_DONE, // a complete 200 reply, or 304
    HTTP_FAIL, // error status, broken or cut reply, read failure
};

gboolean is_line_end(gchar c)
{
    return c == '\r' || c == '\n';
}

void set_rand_interval(struct kelvor_map *map)
{
    // Gives 10 to 19 whole seconds, as g_random_double stays below 1: a draw of 0.57 makes 5.7,
    // cut to 5, so the timer runs 15 seconds. The spread keeps the maps from being checked all at
    // the same moment.
    map->tv.tv_sec = 10 + (time_t)(10.0 * g_random_double());
    map->tv.tv_usec = 0;
}

// Passes the buffered text to the reader and keeps what it left unconsumed.
void pass_to_reader(struct kelvor_map *map, struct map_cb_data *cbd, struct map_line_buf *lb)
{
    gchar *end = lb->buf + lb->len;
    gchar *tail = map->read_callback(map->pool, lb->buf, (gint)lb->len, cbd);
    // A reader that returns null or a pointer outside the text is taken to have consumed
    // everything. Without this the length below could wrap round and memmove would run past the
    // buffer.
    if (tail == nullptr || tail < lb->buf || tail > end) {
        tail = end;
    }
    gsize keep = (gsize)(end - tail);
    // The tail may overlap its new place at the start of the buffer, hence memmove.
    memmove(lb->buf, tail, keep);
    lb->len = keep;
    lb->buf[keep] = '\0';
}

// Appends bytes behind the kept tail, never past the buffer: two bytes stay free for the
// terminating NUL and for the line end that finish_text may add. FALSE when one line alone
// fills the buffer.
gboolean feed_text(struct kelvor_map *map, struct map_cb_data *cbd, struct map_line_buf *lb,
                   const gchar *data, gsize n)
{
    while (n > 0) {
        // Cannot wrap below zero, because len never grows past size minus 2 here. With a kept tail
        // of 10 bytes the room is size minus 12.
        gsize room = sizeof(lb->buf) - 2 - lb->len;
        if (room == 0) {
            msg_err("map line is longer than %uz bytes", sizeof(lb->buf) - 2);
            return FALSE;
        }
        gsize take = MIN(room, n);
        memcpy(lb->buf + lb->len, data, take);
        lb->len += take;
        lb->buf[lb->len] = '\0';
        // Runs after each portion, so complete lines leave the buffer and make room for the next
        // portion. If the reader consumes nothing from a full buffer, the next round finds no room
        // and fails.
        pass_to_reader(map, cbd, lb);
        data += take;
        n -= take;
    }
    return TRUE;
}

// The data is complete: a last line without a line end is an entry too.
void finish_text(struct kelvor_map *map, struct map_cb_data *cbd, struct map_line_buf *lb)
{
    // With nothing left over the reader is not called, so for wholly empty data cur_data stays
    // null. The callers decide what that means.
    if (lb->len > 0) {
        lb->buf[lb->len++] = '\n';
        lb->buf[lb->len] = '\0';
        pass_to_reader(map, cbd, lb);
    }
    lb->len = 0;
}

void install(struct kelvor_map *map, struct map_cb_data *cbd)
{
    // The finaliser sees the old structure in prev_data and frees it while the owner's pointer
    // still names it, so it must not reach the list through that pointer.
    map->fin_callback(map->pool, cbd);
    *map->user_data = cbd->cur_data;
}

// A failed read: the finaliser frees its prev_data, so the half-built structure goes that way
// and the owner keeps its own.
void discard(struct kelvor_map *map, struct map_cb_data *cbd)
{
    if (cbd->cur_data != nullptr) {
        struct map_cb_data d = {0, cbd->cur_data, nullptr};
        map->fin_callback(map->pool, &d);
        // Makes a second call harmless: the structure is finalised once.
        cbd->cur_data = nullptr;
    }
}

gint connect_http(struct http_map_data *data, gboolean is_async)
{
    // With is_async the socket may come back while the connection is still being made;
    // http_async_callback learns the outcome once the socket becomes writable. Without it, a valid
    // descriptor means a connected one.
    gint fd = make_tcp_socket(&data->addr, data->port, FALSE, is_async);
    if (fd == -1) {
        msg_info("cannot connect to http server %s: %d, %s", data->host, errno, strerror(errno));
    }
    return fd;
}

// host[:port]/path; the port, when given, is 1 to 5 digits and ends at the path's '/'.
gboolean parse_http_definition(const gchar *def, struct http_map_data *data)
{
    const gchar *slash = strchr(def, '/');
    const gchar *colon = strchr(def, ':');
    // A colon counts as the port separator only before the first slash, so in "maps/a:b" it
    // belongs to the path and the port stays 80.
    if (colon != nullptr && (slash == nullptr || colon < slash)) {
        const gchar *p = colon + 1;
        guint port = 0;
        gint digits = 0;
        while (digits < 5 && g_ascii_isdigit(*p)) {
            port = port * 10 + (guint)(*p - '0');
            p++;
            digits++;
        }
        // Five digits reach at most 99999, which fits the integer, and the range check then
        // refuses values such as 70000. A sixth digit is caught because the character after the
        // fifth is not a slash.
        if (digits == 0 || *p != '/' || port > 65535) {
            msg_info("bad http map definition: %s", def);
            return FALSE;
        }
        data->port = (guint16)port;
        // The extra byte is for the terminator: for "maps:8080/list" the colon is at offset 4, so
        // 5 bytes hold the host, and slash moves on to "/list".
        data->host = static_cast<gchar *>(memory_pool_alloc(map_pool, (gsize)(colon - def) + 1));
        kelvor_strlcpy(data->host, def, (gsize)(colon - def) + 1);
        slash = p;
    }
    else {
        if (slash == nullptr) {
            msg_info("bad http map definition: %s", def);
            return FALSE;
        }
        data->port = 80;
        data->host = static_cast<gchar *>(memory_pool_alloc(map_pool, (gsize)(slash - def) + 1));
        kelvor_strlcpy(data->host, def, (gsize)(slash - def) + 1);
    }
    data->path = memory_pool_strdup(map_pool, slash);
    data->rlen = 0;
    return TRUE;
}

// Trims ASCII white space off both ends of [*b, *e).
void trim(const gchar **b, const gchar **e)
{
    // Each loop stops where the other end stands, so a range of nothing but white space comes out
    // empty with the two ends equal, never crossed.
    while (*b < *e && g_ascii_isspace(**b)) {
        (*b)++;
    }
    while (*e > *b && g_ascii_isspace((*e)[-1])) {
        (*e)--;
    }
}

// Calls fn(line_begin, line_end) for every complete line of the chunk and returns the start
// of the unfinished one. Any run of CR and LF ends one line.
template <typename Fn> gchar *for_each_line(gchar *chunk, gint len, Fn fn)
{
    gchar *p = chunk;
    gchar *end = chunk + len;
    for (;;) {
        gchar *eol = p;
        while (eol < end && !is_line_end(*eol)) {
            eol++;
        }
        // The line may continue in the next read, so it is left to the caller. For "a\r\nb" the
        // function is called for "a" and the pointer to "b" is returned.
        if (eol == end) {
            return p;
        }
        // The range can be empty when the chunk begins with a line end, as happens when CR ends
        // one read and LF starts the next. The list parsers therefore skip empty entries.
        fn(static_cast<const gchar *>(p), static_cast<const gchar *>(eol));
        p = eol;
        while (p < end && is_line_end(*p)) {
            p++;
        }
    }
}

void host_insert(gpointer st, gconstpointer key, gconstpointer value)
{
    // The key is copied because the parser frees its entry after the call. The value pointer is
    // stored as it stands, which suits hash_fill. A repeated key keeps the first copy, and the
    // table frees the new one.
    g_hash_table_insert(static_cast<GHashTable *>(st), g_strdup(static_cast<const gchar *>(key)),
                        const_cast<gpointer>(value));
}

void kv_insert(gpointer st, gconstpointer key, gconstpointer value)
{
    debug_print("insert kv pair: %s -> %s", static_cast<const gchar *>(key),
                static_cast<const gchar *>(value));
    // Key and value are both copied, as the parser frees its own. When a key occurs twice the last
    // value wins, and the table's destructors free the old value and the surplus key.
    g_hash_table_insert(static_cast<GHashTable *>(st), g_strdup(static_cast<const gchar *>(key)),
                        g_strdup(static_cast<const gchar *>(value)));
}

// HTTP

void reset_fetch_state(struct http_map_data *data)
{
    data->rlen = 0;
    data->read_buf[0] = '\0';
    data->chunk = 0;
    data->chunk_remain = 0;
    data->chunked = 0;
    data->content_length = -1;
    data->body_received = 0;
    data->body.len = 0;
}

struct http_reply *new_http_reply()
{
    auto *reply = g_new0(struct http_reply, 1);
    // A placeholder that is neither 200 nor 304, so a reply whose status line has not been parsed
    // cannot pass for a usable one.
    reply->code = 404;
    // Header names are matched without regard to case, and the table owns its keys and values, so
    // both must be handed over as heap strings.
    reply->headers = g_hash_table_new_full(kelvor_strcase_hash, kelvor_strcase_equal, g_free, g_free);
    reply->parser_state = 0;
    return reply;
}

void free_http_reply(struct http_reply *reply)
{
    if (reply != nullptr) {
        g_hash_table_destroy(reply->headers);
        g_free(reply->cur_header);
        g_free(reply);
    }
}

gboolean write_http_request(struct http_map_data *data, gint fd)
{
    gchar buf[MAP_BUF_SIZE];
    gint r = g_snprintf(buf, sizeof(buf), "GET %s%s HTTP/1.1\r\nConnection: close\r\nHost: %s\r\n",
                        data->path[0] == '/' ? "" : "/", data->path, data->host);
    // g_snprintf returns the length the text would have needed, even if it was cut. The
    // comparisons with the buffer size below keep the remaining size from wrapping, and the last
    // one catches a cut at whichever step it occurred.
    gsize len = (gsize)r;
    // Zero means no fetch has finished yet, so the first request is unconditional. Later ones let
    // the server answer 304 without a body.
    if (data->last_checked != 0 && len < sizeof(buf)) {
        struct tm tm;
        gmtime_r(&data->last_checked, &tm);
        gchar date[64];
        // The time is in UTC and in the asctime layout that HTTP also knows. Day and month names
        // follow the locale, which has to be C for the server to understand them.
        strftime(date, sizeof(date), "%a %b %e %H:%M:%S %Y", &tm);
        len += (gsize)g_snprintf(buf + len, sizeof(buf) - len, "If-Modified-Since: %s\r\n", date);
    }
    if (len < sizeof(buf)) {
        len += (gsize)g_snprintf(buf + len, sizeof(buf) - len, "\r\n");
    }
    if (len >= sizeof(buf)) {
        msg_err("failed to write request: %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
        return FALSE;
    }
    ssize_t w = write(fd, buf, len);
    if (w != (ssize_t)len) {
        // A short write sets no errno, so it is reported as EIO. The rest is not sent later; the
        // fetch simply fails.
        gint err = w < 0 ? errno : EIO;
        msg_err("failed to write request: %d, %s", err, strerror(err));
        return FALSE;
    }
    return TRUE;
}

gboolean parse_status_line(const gchar *p, const gchar *end, struct http_reply *reply)
{
    // In "HTTP/1.1 200 OK" the first space is at offset 8 and the code begins behind it. The text
    // before the space is not checked.
    const gchar *sp = static_cast<const gchar *>(memchr(p, ' ', (gsize)(end - p)));
    if (sp == nullptr) {
        msg_info("error while reading HTTP status code: %*s", (gint)(end - p), p);
        return FALSE;
    }
    const gchar *q = sp + 1;
    gint code = 0;
    gint digits = 0;
    // Nine digits at most keep the code within an int; with a tenth the next character is not a
    // space and the line is refused. The space after the code is required even when no reason text
    // follows.
    while (q < end && g_ascii_isdigit(*q) && digits < 9) {
        code = code * 10 + (*q - '0');
        q++;
        digits++;
    }
    if (digits == 0 || q >= end || *q != ' ') {
        msg_info("error while reading HTTP status code: %*s", (gint)(end - sp - 1), sp + 1);
        return FALSE;
    }
    reply->code = code;
    return TRUE;
}

// Parses the status line and the header lines, each once it is complete, and returns where
// the unparsed text begins (the body once parser_state is 6). A header block past its bounds
// stops the parse with parser_state -2 before anything of the offending line is stored.
gchar *parse_http_reply(gchar *chunk, gint len, struct http_reply *reply)
{
    gchar *p = chunk;
    gchar *end = chunk + len;
    // State 0 waits for the status line, 2 takes header lines, and 6 means the empty line was
    // seen. The negative states are final: -1 for a bad status line, -2 for a block past its
    // bounds.
    while (reply->parser_state >= 0 && reply->parser_state != 6) {
        auto *eol = static_cast<gchar *>(memchr(p, '\n', (gsize)(end - p)));
        if (eol == nullptr) {
            return p;
        }
        const gchar *line_end = eol > p && eol[-1] == '\r' ? eol - 1 : eol;
        // Counted as lines complete, across calls, so the bound covers the block as a whole and
        // not merely what is in the buffer now.
        reply->header_bytes += (gsize)(eol + 1 - p);
        // The status line and the closing empty line are not counted. With the limit of 100, the
        // hundredth header line still passes and the next one stops the parse.
        if (reply->parser_state != 0 && line_end != p) {
            reply->header_lines++;
        }
        if (reply->header_lines > HTTP_HEADER_LINES_MAX || reply->header_bytes > HTTP_HEADER_BYTES_MAX) {
            reply->parser_state = -2;
            return p;
        }
        if (reply->parser_state == 0) {
            if (!parse_status_line(p, line_end, reply)) {
                reply->parser_state = -1;
                return p;
            }
            reply->parser_state = 2;
        }
        else if (line_end == p) {
            reply->parser_state = 6;
        }
        else {
            auto *colon = static_cast<const gchar *>(memchr(p, ':', (gsize)(line_end - p)));
            // A line without a colon is skipped and does not fail the reply. When a header occurs
            // twice the later value replaces the earlier one.
            if (colon != nullptr) {
                const gchar *nb = p, *ne = colon, *vb = colon + 1, *ve = line_end;
                trim(&nb, &ne);
                trim(&vb, &ve);
                g_hash_table_replace(reply->headers, g_strndup(nb, (gsize)(ne - nb)),
                                     g_strndup(vb, (gsize)(ve - vb)));
            }
        }
        p = eol + 1;
    }
    return p;
}

void compact_read_buf(struct http_map_data *data, const gchar *from)
{
    // from must point into the filled part of read_buf or just behind it. With 300 bytes read and
    // from at offset 280, 20 bytes move to the front and the next read appends behind them.
    gsize keep = (gsize)(data->read_buf + data->rlen - from);
    memmove(data->read_buf, from, keep);
    data->rlen = (guint32)keep;
    data->read_buf[keep] = '\0';
}

// Reads the headers' framing fields once they are complete.
gboolean start_body(struct http_map_data *data, struct http_reply *reply)
{
    auto *te = static_cast<const gchar *>(g_hash_table_lookup(reply->headers, "Transfer-Encoding"));
    // Only the single value chunked, in either case, selects chunked decoding; the result is 1 for
    // chunked or -1 for a plain body. From here on 0 no longer occurs.
    data->chunked = te != nullptr && g_ascii_strcasecmp(te, "chunked") == 0 ? 1 : -1;
    auto *cl = static_cast<const gchar *>(g_hash_table_lookup(reply->headers, "Content-Length"));
    data->content_length = -1;
    // Chunked framing takes precedence, so a length sent along with it is ignored.
    if (data->chunked == -1 && cl != nullptr) {
        gchar *endp = nullptr;
        // The conversion sets errno on overflow but does not clear it, so an old value would look
        // like a failure.
        errno = 0;
        gint64 v = g_ascii_strtoll(cl, &endp, 10);
        if (errno != 0 || endp == cl || *endp != '\0' || v < 0) {
            msg_info("invalid content length from %s: %s", data->host, cl);
            return FALSE;
        }
        data->content_length = v;
    }
    return TRUE;
}

// Decodes the chunked body in read_buf; what is left is a chunk-size line not complete yet.
enum http_result decode_chunked(struct kelvor_map *map, struct http_map_data *data,
                                struct map_cb_data *cbd, gchar *p)
{
    gchar *end = data->read_buf + data->rlen;
    // State 1 expects a size line, 2 takes data, 3 expects the line end after the data, and 4 its
    // LF. For "5\r\nhello\r\n0\r\n" the size is 5, "hello" goes to the reader, CR and LF lead
    // through 4 back to 1, and the size 0 ends the reply. The state is kept in data, so a read may
    // end at any byte.
    while (p < end) {
        if (data->chunked == 1) {
            auto *eol = static_cast<gchar *>(memchr(p, '\n', (gsize)(end - p)));
            if (eol == nullptr) {
                if ((gsize)(end - p) > CHUNK_LINE_MAX) {
                    msg_info("invalid chunked reply: %*s", (gint)CHUNK_LINE_MAX, p);
                    return HTTP_FAIL;
                }
                // The size line is still incomplete; it is moved to the front below and completed
                // by the next read.
                break;
            }
            guint64 size = 0;
            gint digits = 0;
            // Parsing stops at the first character that is not a hex digit, so an extension is
            // ignored: "1a;x" gives 26.
            for (const gchar *q = p; q < eol && g_ascii_isxdigit(*q) && digits < 31; q++, digits++) {
                size = size * 16 + (guint64)g_ascii_xdigit_value(*q);
                // Checked after each digit, long before the 64-bit value could wrap. Clearing
                // digits sends an oversized chunk into the same failure as a line with no number.
                if (size > G_MAXUINT32) {
                    digits = 0;
                    break;
                }
            }
            if (digits == 0) {
                msg_info("invalid chunked reply: %*s", (gint)(eol - p), p);
                return HTTP_FAIL;
            }
            p = eol + 1;
            if (size == 0) {
                // Trailer lines after the last chunk are not read; the connection is closed after
                // the fetch anyway.
                return HTTP_DONE;
            }
            data->chunk = (guint32)size;
            data->chunk_remain = (guint32)size;
            data->chunked = 2;
        }
        else if (data->chunked == 2) {
            // A chunk can span several reads. With 1000 bytes remaining and 300 in the buffer, 300
            // are passed on and 700 stay expected.
            gsize take = MIN((gsize)data->chunk_remain, (gsize)(end - p));
            if (!feed_text(map, cbd, &data->body, p, take)) {
                return HTTP_FAIL;
            }
            data->chunk_remain -= (guint32)take;
            p += take;
            if (data->chunk_remain == 0) {
                data->chunked = 3;
            }
        }
        else if (data->chunked == 3 && *p == '\r') {
            data->chunked = 4;
            p++;
        }
        else if (*p == '\n') {
            data->chunked = 1;
            p++;
        }
        else {
            msg_info("invalid chunked reply: %*s", (gint)MIN((gsize)(end - p), CHUNK_LINE_MAX), p);
            return HTTP_FAIL;
        }
    }
    compact_read_buf(data, p);
    return HTTP_MORE;
}

enum http_result process_reply_bytes(struct kelvor_map *map, struct http_map_data *data,
                                     struct http_reply *reply, struct map_cb_data *cbd)
{
    gchar *p = data->read_buf;
    if (reply->parser_state != 6) {
        p = parse_http_reply(data->read_buf, (gint)data->rlen, reply);
        if (reply->parser_state == -1) {
            return HTTP_FAIL;
        }
        if (reply->parser_state == -2) {
            msg_info("too large header block in reply from %s: more than %ud lines or %uz bytes",
                     data->host, HTTP_HEADER_LINES_MAX, HTTP_HEADER_BYTES_MAX);
            return HTTP_FAIL;
        }
        if (reply->parser_state != 6) {
            compact_read_buf(data, p);
            // Tested after compaction, so a full buffer means one unfinished line fills it. Going
            // on would call read with no room, and its result 0 would be mistaken for a closed
            // connection.
            if (data->rlen >= sizeof(data->read_buf) - 1) {
                msg_info("too long header line in reply from %s", data->host);
                return HTTP_FAIL;
            }
            return HTTP_MORE;
        }
        if (reply->code != 200 && reply->code != 304) {
            msg_err("got error reply from server %s, %d", data->host, reply->code);
            return HTTP_FAIL;
        }
        // This answer has no body, so the fetch ends without waiting for the connection to close.
        if (reply->code == 304) {
            return HTTP_DONE;
        }
        if (!start_body(data, reply)) {
            return HTTP_FAIL;
        }
    }

    if (data->chunked != -1) {
        return decode_chunked(map, data, cbd, p);
    }
    gsize n = (gsize)(data->read_buf + data->rlen - p);
    if (data->content_length >= 0) {
        // Bytes beyond the announced length are dropped: with a length of 100, 90 received and 25
        // in the buffer, 10 are taken. A length of 0 takes none and completes at once.
        n = (gsize)MIN((gint64)n, data->content_length - data->body_received);
    }
    if (!feed_text(map, cbd, &data->body, p, n)) {
        return HTTP_FAIL;
    }
    data->body_received += (gint64)n;
    // feed_text has moved the whole portion into the body buffer, which keeps any unfinished line
    // itself, so read_buf can start empty.
    data->rlen = 0;
    if (data->content_length >= 0 && data->body_received >= data->content_length) {
        return HTTP_DONE;
    }
    return HTTP_MORE;
}

// The server closed the connection: complete only for a plain body without a length.
enum http_result end_of_reply(struct http_map_data *data, struct http_reply *reply)
{
    if (reply->parser_state == 6 && data->chunked == -1 && data->content_length < 0) {
        return HTTP_DONE;
    }
    msg_info("reply from http server %s ended before it was complete", data->host);
    return HTTP_FAIL;
}

enum http_result read_http_common(struct kelvor_map *map, struct http_map_data *data,
                                  struct http_reply *reply, struct map_cb_data *cbd, gint fd)
{
    // One byte is held back for the terminator written after the read.
    gsize room = sizeof(data->read_buf) - 1 - data->rlen;
    ssize_t r = read(fd, data->read_buf + data->rlen, room);
    if (r < 0) {
        // No bytes were taken and the state is unchanged, so the caller just waits for readiness
        // again.
        if (errno == EAGAIN || errno == EINTR) {
            return HTTP_MORE;
        }
        msg_info("cannot read reply from http server %s: %s", data->host, strerror(errno));
        return HTTP_FAIL;
    }
    if (r == 0) {
        return end_of_reply(data, reply);
    }
    data->rlen += (guint32)r;
    data->read_buf[data->rlen] = '\0';
    return process_reply_bytes(map, data, reply, cbd);
}

// Installs the result of a finished fetch, or keeps the owner's structure.
void finish_fetch(struct kelvor_map *map, struct http_map_data *data, struct http_reply *reply,
                  struct map_cb_data *cbd, enum http_result res)
{
    if (res == HTTP_DONE && reply->code == 304) {
        data->last_checked = time(nullptr);
        msg_info("data is not modified for server %s", data->host);
        return;
    }
    // last_checked is left alone on failure, so the next request asks for changes since the last
    // fetch that succeeded.
    if (res != HTTP_DONE) {
        discard(map, cbd);
        return;
    }
    // Must come before install, or a last line without a line end would be missing from the
    // published list.
    finish_text(map, cbd, &data->body);
    // An empty body leaves cur_data null and the owner keeps the list it has, unlike an empty map
    // file, which installs NULL.
    if (cbd->cur_data != nullptr) {
        install(map, cbd);
    }
    data->last_checked = time(nullptr);
}

// Ends an asynchronous fetch on success and failure alike. The structure in cbdata is not freed
// here, so it has to be installed or discarded first. reply may still be null when the connection
// never came up.
void free_http_cbdata(struct http_callback_data *cbd)
{
    free_http_reply(cbd->reply);
    // The event goes before the descriptor is closed; otherwise the event loop would still watch a
    // number that the next opened file could receive.
    event_del(&cbd->ev);
    close(cbd->fd);
    // Clearing the mark lets the next timer start a new fetch.
    if (cbd->data->fetch == cbd) {
        cbd->data->fetch = nullptr;
    }
    g_free(cbd);
}

// Drives one fetch through its states: 0 while connecting, 1 after the request is sent, 2 once
// part of the reply has been read without completing it. Each path that ends the fetch calls
// free_http_cbdata, after which cbd must not be touched.
void http_async_callback(gint fd, short what, void *ud)
{
    auto *cbd = static_cast<struct http_callback_data *>(ud);
    struct http_map_data *data = cbd->data;
    struct kelvor_map *map = cbd->map;

    if (what == EV_WRITE) {
        if (cbd->state != 0) {
            msg_err("bad state when got write readiness");
            discard(map, &cbd->cbdata);
            free_http_cbdata(cbd);
            return;
        }
        gint err = 0;
        socklen_t elen = sizeof(err);
        // A socket also becomes writable when its connection fails, so writability alone proves
        // nothing; SO_ERROR holds the actual result.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == -1) {
            err = errno;
        }
        if (err != 0) {
            msg_info("cannot connect to http server %s: %d, %s", data->host, err, strerror(err));
            free_http_cbdata(cbd);
            return;
        }
        if (!write_http_request(data, fd)) {
            free_http_cbdata(cbd);
            return;
        }
        // The same event structure is reused for reading, and it must not be pending while
        // event_set initialises it again.
        event_del(&cbd->ev);
        event_set(&cbd->ev, fd, EV_READ | EV_PERSIST, http_async_callback, cbd);
        event_base_set(cbd->ev_base, &cbd->ev);
        cbd->tv.tv_sec = HTTP_READ_TIMEOUT_S;
        cbd->tv.tv_usec = 0;
        event_add(&cbd->ev, &cbd->tv);
        cbd->state = 1;
        cbd->reply = new_http_reply();
        // Remembers the owner's structure as the one to be finalised when the new list is
        // installed, so nothing else may replace or free it while the fetch runs.
        cbd->cbdata = {0, *map->user_data, nullptr};
        reset_fetch_state(data);
        return;
    }
    if (what == EV_READ) {
        if (cbd->state == 0) {
            return;
        }
        enum http_result res = read_http_common(map, data, cbd->reply, &cbd->cbdata, fd);
        if (res == HTTP_MORE) {
            if (cbd->state == 1) {
                msg_info("rereading map data from %s", data->host);
            }
            cbd->state = 2;
            return;
        }
        // A reply that arrives whole in one read never passed through the HTTP_MORE branch, so the
        // reread is announced here. A 304 in one read is not announced as a reread.
        if (res == HTTP_DONE && cbd->reply->code == 200 && cbd->state == 1) {
            msg_info("rereading map data from %s", data->host);
        }
        finish_fetch(map, data, cbd->reply, &cbd->cbdata, res);
        free_http_cbdata(cbd);
        return;
    }
    // Reached when a timeout expires, in either phase. While still connecting cbdata is all zero,
    // so discard has nothing to do.
    msg_err("connection with http server terminated incorrectly");
    discard(map, &cbd->cbdata);
    free_http_cbdata(cbd);
}

void file_callback(gint fd, short what, void *ud)
{
    auto *map = static_cast<struct kelvor_map *>(ud);
    auto *data = static_cast<struct file_map_data *>(map->map_data);
    // The timer fires once per arming, so it is set again before anything can return. A file that
    // is missing now is looked at again at the next tick.
    evtimer_del(&map->ev);
    set_rand_interval(map);
    evtimer_add(&map->ev, &map->tv);

    struct stat st;
    if (stat(data->filename, &st) == -1) {
        return;
    }
    if (st.st_mtime > data->st.st_mtime) {
        // Stored before the read, so a read that fails is not repeated at each tick but waits for
        // the next change of the file.
        data->st = st;
        msg_info("rereading map file %s", data->filename);
        read_map_file(map, data);
    }
}

void http_callback(gint fd, short what, void *ud)
{
    auto *map = static_cast<struct kelvor_map *>(ud);
    auto *data = static_cast<struct http_map_data *>(map->map_data);
    evtimer_del(&map->ev);
    set_rand_interval(map);
    evtimer_add(&map->ev, &map->tv);

    // A slow server may still be sending the previous reply; it shares this map's buffers.
    if (data->fetch != nullptr) {
        return;
    }
    gint sock = connect_http(data, TRUE);
    // The timer is already armed, so a server that is down is simply tried again later.
    if (sock == -1) {
        return;
    }
    auto *cbd = g_new0(struct http_callback_data, 1);
    cbd->ev_base = map->ev_base;
    cbd->map = map;
    cbd->data = data;
    cbd->fd = sock;
    cbd->state = 0;
    // Without EV_PERSIST this fires once, for the connection's result or its timeout.
    event_set(&cbd->ev, sock, EV_WRITE, http_async_callback, cbd);
    event_base_set(cbd->ev_base, &cbd->ev);
    cbd->tv.tv_sec = HTTP_CONNECT_TIMEOUT_S;
    cbd->tv.tv_usec = 0;
    event_add(&cbd->ev, &cbd->tv);
    // Marks the map as busy until free_http_cbdata clears it; http_callback and read_http_sync
    // both check it.
    data->fetch = cbd;
}

} // namespace

gboolean check_map_proto(const gchar *map_line, gint *res, const gchar **pos)
{
    gint proto;
    if (g_ascii_strncasecmp(map_line, "http://", 7) == 0) {
        proto = PROTO_HTTP;
    }
    else if (g_ascii_strncasecmp(map_line, "file://", 7) == 0) {
        proto = PROTO_FILE;
    }
    else {
        msg_warn("invalid map fetching protocol: %s", map_line);
        return FALSE;
    }
    if (res != nullptr && pos != nullptr) {
        *res = proto;
        *pos = map_line + 7;
    }
    return TRUE;
}

// Checks a source and registers it without reading its content; that waits for start_map_watch.
// user_data must stay valid as long as the map is registered, because results are written through
// it. On FALSE nothing is registered, and what was taken from map_pool stays there until
// remove_all_maps.
gboolean add_map(const gchar *map_line, map_cb_t read_callback, map_fin_cb_t fin_callback,
                 void **user_data)
{
    gint proto;
    const gchar *def;
    if (!check_map_proto(map_line, &proto, &def)) {
        return FALSE;
    }
    if (map_pool == nullptr) {
        map_pool = memory_pool_new(memory_pool_get_size());
    }
    auto *map = static_cast<struct kelvor_map *>(memory_pool_alloc0(map_pool, sizeof(struct kelvor_map)));
    map->read_callback = read_callback;
    map->fin_callback = fin_callback;
    map->user_data = user_data;
    map->protocol = static_cast<enum fetch_proto>(proto);

    if (proto == PROTO_FILE) {
        gint fd = open(def, O_RDONLY | O_CLOEXEC);
        if (fd == -1) {
            msg_warn("cannot open file '%s': %s", def, strerror(errno));
            return FALSE;
        }
        auto *fdata = static_cast<struct file_map_data *>(
            memory_pool_alloc0(map_pool, sizeof(struct file_map_data)));
        fdata->filename = memory_pool_strdup(map_pool, def);
        // Records the modification time before the content is first read, so a change made between
        // registration and that read is still seen as newer by the timer.
        fstat(fd, &fdata->st);
        close(fd);
        map->map_data = fdata;
    }
    else {
        auto *hdata = static_cast<struct http_map_data *>(
            memory_pool_alloc0(map_pool, sizeof(struct http_map_data)));
        if (!parse_http_definition(def, hdata)) {
            return FALSE;
        }
        // The name is resolved once, here; later fetches connect to the stored address.
        if (!kelvor_resolve_ipv4(hdata->host, &hdata->addr)) {
            msg_info("cannot resolve: %s", hdata->host);
            return FALSE;
        }
        // A server that cannot be reached now is not registered.
        gint fd = connect_http(hdata, FALSE);
        if (fd == -1) {
            return FALSE;
        }
        close(fd);
        map->map_data = hdata;
    }

    // Created after the last check that can fail, so a refused map leaves no pool behind.
    map->pool = memory_pool_new(memory_pool_get_size());
    // Prepending makes start_map_watch visit the maps in reverse order of registration.
    maps = g_list_prepend(maps, map);
    return TRUE;
}

void read_map_file(struct kelvor_map *map, struct file_map_data *data)
{
    if (map->read_callback == nullptr || map->fin_callback == nullptr) {
        msg_err("bad callback for reading map file");
        return;
    }
    gint fd = open(data->filename, O_RDONLY | O_CLOEXEC);
    if (fd == -1) {
        msg_warn("cannot open file '%s': %s", data->filename, strerror(errno));
        return;
    }
    // Starts with no new structure and the owner's current one as previous; the reader creates
    // cur_data at its first call.
    struct map_cb_data cbd = {0, *map->user_data, nullptr};
    auto lb = std::make_unique<struct map_line_buf>();
    lb->len = 0;
    gchar chunk[MAP_BUF_SIZE];
    gboolean ok = TRUE;
    for (;;) {
        ssize_t r = read(fd, chunk, sizeof(chunk));
        if (r == 0) {
            break;
        }
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            msg_warn("cannot read file '%s': %s", data->filename, strerror(errno));
            ok = FALSE;
            break;
        }
        if (!feed_text(map, &cbd, lb.get(), chunk, (gsize)r)) {
            ok = FALSE;
            break;
        }
    }
    close(fd);
    if (!ok) {
        // The owner keeps its old list whole; a partly read file is never installed.
        discard(map, &cbd);
        return;
    }
    finish_text(map, &cbd, lb.get());
    // An empty file installs an empty list (NULL).
    install(map, &cbd);
}

void read_http_sync(struct kelvor_map *map, struct http_map_data *data)
{
    if (map->read_callback == nullptr || map->fin_callback == nullptr) {
        msg_err("bad callback for reading map file");
        return;
    }
    // A running asynchronous fetch uses the same read and body buffers, and resetting them here
    // would destroy its state.
    if (data->fetch != nullptr) {
        return;
    }
    gint fd = connect_http(data, FALSE);
    if (fd == -1) {
        return;
    }
    if (!write_http_request(data, fd)) {
        close(fd);
        return;
    }
    reset_fetch_state(data);
    struct http_reply *reply = new_http_reply();
    struct map_cb_data cbd = {0, *map->user_data, nullptr};
    enum http_result res;
    do {
        // Bounded like the asynchronous fetch: a server that stops sending ends the read.
        if (poll_sync_socket(fd, HTTP_SYNC_READ_TIMEOUT_MS, POLLIN) <= 0) {
            msg_err("connection with http server terminated incorrectly");
            res = HTTP_FAIL;
            break;
        }
        res = read_http_common(map, data, reply, &cbd, fd);
    } while (res == HTTP_MORE);
    close(fd);
    finish_fetch(map, data, reply, &cbd, res);
    free_http_reply(reply);
}

// Reads synchronously first, so the lists are filled on return where their sources answer, at the
// cost of waiting for slow servers. The timer is armed even if that read failed, so the map can
// recover later.
void start_map_watch(struct event_base *ev_base)
{
    for (GList *cur = maps; cur != nullptr; cur = cur->next) {
        auto *map = static_cast<struct kelvor_map *>(cur->data);
        // A base that is set also tells remove_all_maps that the map's timer has been initialised.
        map->ev_base = ev_base;
        if (map->protocol == PROTO_FILE) {
            evtimer_set(&map->ev, file_callback, map);
            // Has to follow evtimer_set, which assigns the default base and would undo this
            // choice.
            event_base_set(ev_base, &map->ev);
            read_map_file(map, static_cast<struct file_map_data *>(map->map_data));
        }
        else {
            evtimer_set(&map->ev, http_callback, map);
            event_base_set(ev_base, &map->ev);
            read_http_sync(map, static_cast<struct http_map_data *>(map->map_data));
        }
        set_rand_interval(map);
        evtimer_add(&map->ev, &map->tv);
    }
}

void remove_all_maps(void)
{
    for (GList *cur = maps; cur != nullptr; cur = cur->next) {
        auto *map = static_cast<struct kelvor_map *>(cur->data);
        if (map->ev_base != nullptr) {
            evtimer_del(&map->ev);
        }
        if (map->protocol == PROTO_HTTP) {
            auto *data = static_cast<struct http_map_data *>(map->map_data);
            if (data->fetch != nullptr) {
                // The half-built structure is finalised while the map's pool still exists, and
                // before the fetch record that refers to it is freed.
                discard(map, &data->fetch->cbdata);
                free_http_cbdata(data->fetch);
            }
        }
        memory_pool_delete(map->pool);
    }
    // Frees the list nodes alone; the map records lie in map_pool and go with it. Structures
    // already installed remain with their owners.
    g_list_free(maps);
    maps = nullptr;
    if (map_pool != nullptr) {
        memory_pool_delete(map_pool);
        map_pool = nullptr;
    }
}

// List parsers and readers

gchar *abstract_parse_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data,
                           insert_func func)
{
    return for_each_line(chunk, len, [&](const gchar *b, const gchar *e) {
        // A # anywhere in the line starts a comment: "  mail  # relay" is cut and then trimmed to
        // "mail". A line holding just a comment becomes empty and is skipped.
        auto *hash = static_cast<const gchar *>(memchr(b, '#', (gsize)(e - b)));
        if (hash != nullptr) {
            e = hash;
        }
        trim(&b, &e);
        if (b == e) {
            return;
        }
        // The copy is freed when the line is done, so func has to copy what it keeps.
        g_autofree gchar *entry = g_strndup(b, (gsize)(e - b));
        func(data->cur_data, entry, hash_fill);
    });
}

gchar *abstract_parse_kv_list(memory_pool_t *pool, gchar *chunk, gint len,
                              struct map_cb_data *data, insert_func func)
{
    return for_each_line(chunk, len, [&](const gchar *b, const gchar *e) {
        auto *hash = static_cast<const gchar *>(memchr(b, '#', (gsize)(e - b)));
        if (hash != nullptr) {
            e = hash;
        }
        trim(&b, &e);
        if (b == e) {
            return;
        }
        // The key ends at the first white space and the rest is the value, inner spaces included:
        // "user  John Smith # x" gives "user" and "John Smith". A key alone gets an empty string
        // as its value, not null.
        const gchar *ke = b;
        while (ke < e && !g_ascii_isspace(*ke)) {
            ke++;
        }
        const gchar *vb = ke;
        trim(&vb, &e);
        g_autofree gchar *key = g_strndup(b, (gsize)(ke - b));
        g_autofree gchar *value = g_strndup(vb, (gsize)(e - vb));
        func(data->cur_data, key, value);
    });
}

void radix_tree_insert_helper(gpointer st, gconstpointer key, gconstpointer value)
{
    auto *tree = static_cast<radix_tree_t *>(st);
    // One entry may hold several addresses. The split works on copies, so the slash can be
    // overwritten below, and neighbouring separators yield empty tokens that are skipped.
    gchar **tokens = g_strsplit_set(static_cast<const gchar *>(key), " ,;", -1);
    for (gchar **t = tokens; *t != nullptr; t++) {
        gchar *tok = *t;
        if (*tok == '\0') {
            continue;
        }
        gint bits = 32;
        gchar *slash = strchr(tok, '/');
        if (slash != nullptr) {
            *slash = '\0';
            const gchar *btext = slash + 1;
            gchar *endp = nullptr;
            // Cleared so that the test below sees only an overflow from this conversion.
            errno = 0;
            glong k = strtol(btext, &endp, 10);
            if (endp == btext || *endp != '\0' || errno != 0) {
                msg_warn("invalid netmask, error detected on symbol: %s, erorr: %s", endp, strerror(errno));
                // A bad mask is logged and replaced by 32, so the entry narrows to the single
                // address and is not dropped.
                k = 32;
            }
            else if (k > 32 || k < 0) {
                msg_warn("invalid netmask value: %d", (gint)CLAMP(k, G_MININT, G_MAXINT));
                k = 32;
            }
            bits = (gint)k;
        }
        struct in_addr ina;
        if (inet_pton(AF_INET, tok, &ina) != 1) {
            msg_err("invalid ip address: %s", tok);
            // A bad address ends this entry: the tokens before it stay in the tree, and those
            // behind it are not looked at. Other lines are unaffected.
            break;
        }
        guint32 mask = radix_netmask((guint)bits);
        // Keys are kept in host byte order, so lookups have to convert in the same way. The value
        // 1 merely marks the address as present.
        gint r = radix32tree_insert(tree, ntohl(ina.s_addr), mask, 1);
        if (r == -1) {
            msg_warn("cannot insert ip to tree: %s, mask %XD", tok, mask);
        }
        else if (r == 1) {
            msg_warn("ip %s, mask %XD, value already exists", tok, mask);
        }
    }
    g_strfreev(tokens);
}

gchar *read_radix_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data)
{
    // The tree is made on the first call of a read and filled by the following ones, since a
    // source may arrive in many pieces.
    if (data->cur_data == nullptr) {
        data->cur_data = radix_tree_create();
    }
    return abstract_parse_list(pool, chunk, len, data, radix_tree_insert_helper);
}

void fin_radix_list(memory_pool_t *pool, struct map_cb_data *data)
{
    // The previous structure is null at the first load. After a failed read, discard passes the
    // half-built tree here instead.
    if (data->prev_data != nullptr) {
        radix_tree_free(static_cast<radix_tree_t *>(data->prev_data));
    }
}

gchar *read_host_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data)
{
    if (data->cur_data == nullptr) {
        // Keys are compared without regard to case. There is no destructor for values because each
        // of them is the static hash_fill.
        data->cur_data = g_hash_table_new_full(kelvor_strcase_hash, kelvor_strcase_equal, g_free, nullptr);
    }
    return abstract_parse_list(pool, chunk, len, data, host_insert);
}

void fin_host_list(memory_pool_t *pool, struct map_cb_data *data)
{
    if (data->prev_data != nullptr) {
        g_hash_table_destroy(static_cast<GHashTable *>(data->prev_data));
    }
}

gchar *read_kv_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data)
{
    if (data->cur_data == nullptr) {
        // Differs from the host list in owning its values too, as kv_insert stores copies.
        data->cur_data = g_hash_table_new_full(kelvor_strcase_hash, kelvor_strcase_equal, g_free, g_free);
    }
    return abstract_parse_kv_list(pool, chunk, len, data, kv_insert);
}

void fin_kv_list(memory_pool_t *pool, struct map_cb_data *data)
{
    if (data->prev_data != nullptr) {
        g_hash_table_destroy(static_cast<GHashTable *>(data->prev_data));
    }
}

// Debug address list

void kelvor_debug_ip_setup(struct kelvor_logger_s *logger, const gchar *debug_ip_map)
{
    if (logger->debug_ip != nullptr) {
        radix_tree_free(logger->debug_ip);
        logger->debug_ip = nullptr;
    }
    if (debug_ip_map == nullptr) {
        return;
    }
    // Starts with an empty tree. If the text names a map, that tree covers nothing until the map
    // is read, and the first install then frees it as the previous structure.
    logger->debug_ip = radix_tree_create();
    // Without a known scheme, or when the source cannot be used, this fails and the text is read
    // as a list of addresses itself.
    if (add_map(debug_ip_map, read_radix_list, fin_radix_list, reinterpret_cast<void **>(&logger->debug_ip))) {
        return;
    }

    gchar **items = g_strsplit_set(debug_ip_map, ",; ", -1);
    for (gchar **it = items; *it != nullptr; it++) {
        gchar *item = g_strstrip(*it);
        if (*item == '\0') {
            continue;
        }
        gint bits = 32;
        gchar *slash = strchr(item, '/');
        if (slash != nullptr) {
            *slash = '\0';
            gchar *endp = nullptr;
            errno = 0;
            glong k = strtol(slash + 1, &endp, 10);
            if (endp == slash + 1 || *endp != '\0' || errno != 0 || k < 0 || k > 32) {
                // Here an item with a bad mask is skipped without a message, unlike in
                // radix_tree_insert_helper, which falls back to 32.
                continue;
            }
            bits = (gint)k;
        }
        struct in_addr ina;
        if (inet_pton(AF_INET, item, &ina) != 1) {
            continue;
        }
        radix32tree_insert(logger->debug_ip, ntohl(ina.s_addr), radix_netmask((guint)bits), 1);
    }
    g_strfreev(items);
}

gboolean kelvor_debug_ip_check(struct kelvor_logger_s *logger, guint32 addr)
{
    // The address comes in network order and is converted to match the keys stored by the inserts.
    // Without a tree the answer is FALSE for any address.
    return logger->debug_ip != nullptr && radix32tree_find(logger->debug_ip, ntohl(addr)) != RADIX_NO_VALUE;
}
