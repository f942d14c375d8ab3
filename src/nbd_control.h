// The worker's control socket: local management software connects to the UNIX stream socket
// at control_socket and sends one command per line; each line gets one reply of one or more
// lines ending in "\r\n". Everything runs on the worker's event-loop thread.
#ifndef KELVOR_NBD_CONTROL_H
#define KELVOR_NBD_CONTROL_H

#include <glib.h>

#include <array>

#include "buffer.h"
#include "fstring.h"

struct kelvor_nbd_ctx;
struct nbd_storage;

enum nbd_cmd_t {
    NBD_CONTROL_CMD_UNKNOWN = 0,
    NBD_CONTROL_CMD_SNAP = 1,
    NBD_CONTROL_CMD_STOP_SNAP = 2,
    NBD_CONTROL_CMD_LIST_SNAP = 3,
    NBD_CONTROL_CMD_MIRROR_START = 4,
    NBD_CONTROL_CMD_MIRROR_STATUS = 5,
    NBD_CONTROL_CMD_MIRROR_BREAK = 6,
    NBD_CONTROL_CMD_MIRROR_CHECK = 7,
    NBD_CONTROL_CMD_GET_STATUS = 8,
    NBD_CONTROL_CMD_MEM_STAT = 9,
    NBD_CONTROL_CMD_PRINT_DEBUG = 10,
    NBD_CONTROL_CMD_RMIRROR_CMD = 11,
    NBD_CONTROL_CMD_SET_OPTION = 12,
    MAX_CMDS = 13,
};

// One row of the command table. nargs 0: nothing may follow the keyword; otherwise
// arguments follow, and for rmirror_cmd nargs is how many are required.
struct nbd_cmd_info_t {
    nbd_cmd_t cmd;
    gint keylen;
    gchar keyw[18];
    gint nargs;
};

// The command table, ended by a zero row.
extern const nbd_cmd_info_t nbd_control_commands[MAX_CMDS];

// One accepted control connection.
struct kelvor_nbd_control_session {
    kelvor_io_dispatcher_t *d;
    struct kelvor_nbd_ctx *ctx;
    gint fd;
};

// Longest argument kept; longer ones are cut to this many bytes.
constexpr gsize NBD_CONTROL_MAX_ARG = 127;
// Largest port a snap line may name.
constexpr guint NBD_CONTROL_MAX_PORT = 65534;
// Size of the list, status and memory reply buffers.
constexpr gsize NBD_CONTROL_REPLY_SIZE = 8192;
// Slave devices are device nodes below this directory.
constexpr const gchar *NBD_CONTROL_DEVICE_DIR = "/dev/";

struct nbd_control_arg {
    gchar text[NBD_CONTROL_MAX_ARG + 1];   // NUL-terminated, cut to NBD_CONTROL_MAX_ARG
    gsize len;                             // bytes kept
    gsize full_len;                        // bytes the line carried
};

// One parsed command line.
struct nbd_control_cmd {
    const nbd_cmd_info_t *info;
    std::array<nbd_control_arg, 3> args;
    gint nargs;
    guint port;      // the optional number after a one-argument command, 0 when missing
    guint64 value;   // set_option's value
    // Its digits make a number past 64 bits (value is then G_MAXUINT64).
    gboolean value_past_64_bits;
};

enum nbd_control_parse_t {
    NBD_CONTROL_PARSE_OK = 0,
    NBD_CONTROL_PARSE_BAD,         // a byte that the grammar does not allow
    NBD_CONTROL_PARSE_INCOMPLETE,  // the line ended in the middle of the command
};

// Parses one line (without its line end); logs the cut of over-long arguments.
nbd_control_parse_t nbd_control_parse_line(const gchar *line, gsize len, struct nbd_control_cmd *cmd);

// A reply: either a constant text (handed to the dispatcher without copying) or text
// formatted into buf.
struct nbd_control_reply {
    const gchar *text;
    gsize len;
    gboolean is_const;
    std::array<gchar, NBD_CONTROL_REPLY_SIZE> buf;
};

// Runs one line against the worker context and storage and leaves its reply in *reply. A
// draining worker (ctx->draining) answers "FAIL" to snap, stop_snap, mirror_start,
// rmirror_cmd start and set_option.
void nbd_control_execute(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage, const f_str_t *line,
                         struct nbd_control_reply *reply);

// Argument checks. A snapshot name is one path component below the storage path; a slave
// device path names a node below NBD_CONTROL_DEVICE_DIR without "." or ".." components.
gboolean nbd_control_check_snapshot_name(const struct nbd_control_arg *name);
gboolean nbd_control_check_device_path(const struct nbd_control_arg *path);

// Accept callback of the control socket's listening descriptor; arg is the kelvor_worker.
void nbd_accept_control_socket(gint fd, short what, gpointer arg);
// Serves an accepted connection: one line dispatcher on the context's event base.
struct kelvor_nbd_control_session *nbd_control_session_new(struct kelvor_nbd_ctx *ctx, gint fd);
// The dispatcher's callbacks; arg is the control session.
gboolean nbd_read_control_socket(f_str_t *in, void *arg);
void nbd_err_control_socket(GError *err, void *arg);

// Applies one tuning option; TRUE answers "OK\r\n", FALSE "FAIL\r\n".
gboolean nbd_set_option_control(struct kelvor_nbd_ctx *ctx, struct nbd_storage *storage,
                                const gchar *optionkey, guint64 value);

#endif
