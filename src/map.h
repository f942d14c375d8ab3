// Maps: an outside list named by one configuration line, "file://<path>" or
// "http://<host>[:<port>]/<path>", that a reader callback turns into a structure the owner
// keeps through a pointer slot (a radix tree of networks, a set of host names, a key/value
// table). The registry checks and records such lines; a watcher started on an event loop reads
// every map once and then re-reads it when it changed. The owner's slot is replaced only by a
// complete, successful read; a failed or cut read keeps what the owner had.
//
// Also the logger's debug address list, which is one such radix list (or an inline one).
#ifndef KELVOR_MAP_H
#define KELVOR_MAP_H

#include <glib.h>
#include <event.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "mem_pool.h"

struct kelvor_logger_s;

enum fetch_proto {
    PROTO_FILE = 0,
    PROTO_HTTP = 1,
};

// State of one read, handed to the reader with every chunk.
struct map_cb_data {
    gint state;      // the reader's own, kept from one chunk to the next
    void *prev_data; // the structure installed before this read
    void *cur_data;  // the structure being built; NULL until the reader makes it
};

// Parses one chunk of text (NUL-terminated at chunk + len) and returns where its unconsumed
// tail begins: the start of a line that is not finished yet.
typedef gchar *(*map_cb_t)(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data);
// Called once a read is complete; frees prev_data.
typedef void (*map_fin_cb_t)(memory_pool_t *pool, struct map_cb_data *data);

// Text fed to a reader: the unconsumed tail of the previous chunk followed by new bytes.
constexpr gsize MAP_BUF_SIZE = 8192;
struct map_line_buf {
    gchar buf[MAP_BUF_SIZE];
    gsize len;
};

struct file_map_data {
    gchar *filename;
    struct stat st; // at registration, replaced at each re-read
};

struct http_callback_data;

struct http_map_data {
    struct in_addr addr;
    guint16 port;
    gchar *path;         // starts with '/'
    gchar *host;         // as written
    time_t last_checked; // last completed fetch, 0 = never
    gshort chunked;      // 0 unknown, 1 chunk-size line next, 2 chunk data, 3 and 4 the CRLF
                         // behind the data, -1 not chunked
    gchar read_buf[MAP_BUF_SIZE]; // raw reply bytes not parsed yet
    guint32 rlen;
    guint32 chunk;        // size of the current chunk
    guint32 chunk_remain; // bytes of it not yet passed on
    gint64 content_length; // -1 when the reply gives none
    gint64 body_received;
    struct map_line_buf body; // decoded body text for the reader
    struct http_callback_data *fetch; // the fetch in progress, if any
};

struct kelvor_map {
    memory_pool_t *pool; // the readers allocate what they store from it
    enum fetch_proto protocol;
    map_cb_t read_callback;
    map_fin_cb_t fin_callback;
    void **user_data; // the owner's slot
    struct event ev;  // re-read timer
    struct timeval tv;
    struct event_base *ev_base; // set once the watcher runs
    void *map_data;             // file_map_data or http_map_data
};

struct http_reply {
    gint code; // 404 until a status line is read
    GHashTable *headers; // name -> value, both g_malloc'd, names without regard to case
    gchar *cur_header;
    gint parser_state; // 0 status line, 2 header lines, 6 body, -1 malformed, -2 header block
                       // past its bound
    guint header_lines; // header lines parsed so far
    gsize header_bytes; // bytes of the status and header lines parsed so far
};

struct http_callback_data {
    struct event ev;
    struct event_base *ev_base;
    struct timeval tv;
    struct kelvor_map *map;
    struct http_map_data *data;
    struct http_reply *reply;
    struct map_cb_data cbdata;
    gint state; // 0 connecting, 1 request sent, 2 reply being read
    gint fd;
};

// TRUE for a line starting with "http://" or "file://" (any case); then *res is the protocol
// and *pos points behind the prefix. Otherwise a warning names the line.
gboolean check_map_proto(const gchar *map_line, gint *res, const gchar **pos);
// Registers a map when the line is a map line and its source can be reached (an HTTP server
// is probed with a blocking connect); FALSE registers nothing.
gboolean add_map(const gchar *map_line, map_cb_t read_callback, map_fin_cb_t fin_callback,
                 void **user_data);
// Reads every registered map once and arms its re-read timer on ev_base.
void start_map_watch(struct event_base *ev_base);
// Drops every map (their timers and fetches too) and the registry pool.
void remove_all_maps(void);

// Readers and finalisers of the three kinds of lists.
gchar *read_radix_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data);
void fin_radix_list(memory_pool_t *pool, struct map_cb_data *data);
gchar *read_host_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data);
void fin_host_list(memory_pool_t *pool, struct map_cb_data *data);
gchar *read_kv_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data);
void fin_kv_list(memory_pool_t *pool, struct map_cb_data *data);

// Stores one entry; the entry text is only borrowed for the call.
typedef void (*insert_func)(gpointer st, gconstpointer key, gconstpointer value);
// One entry per line, trimmed; '#' starts a comment; empty entries are skipped.
gchar *abstract_parse_list(memory_pool_t *pool, gchar *chunk, gint len, struct map_cb_data *data,
                           insert_func func);
// One "key value" pair per line; a key alone gets an empty value.
gchar *abstract_parse_kv_list(memory_pool_t *pool, gchar *chunk, gint len,
                              struct map_cb_data *data, insert_func func);
// The entry's addresses and networks ("a.b.c.d[/bits]", split at " ,;") go into the tree.
void radix_tree_insert_helper(gpointer st, gconstpointer key, gconstpointer value);

// One synchronous read of a map (what the watcher does at its start).
void read_map_file(struct kelvor_map *map, struct file_map_data *data);
void read_http_sync(struct kelvor_map *map, struct http_map_data *data);

// The registered maps, newest first.
extern GList *maps;
extern const gchar hash_fill[];

// The logger's debug address list, plugged into the logger with
// kelvor_logger_set_debug_ip_hooks. Setup discards the previous list and builds the new one
// from the configured text: a map line is handed to the map registry (which then owns the
// tree), anything else is an inline list of "a.b.c.d[/bits]" items split at ",", ";" and space.
// The check takes an address in network byte order.
void kelvor_debug_ip_setup(struct kelvor_logger_s *logger, const gchar *debug_ip_map);
gboolean kelvor_debug_ip_check(struct kelvor_logger_s *logger, guint32 addr);

#endif
