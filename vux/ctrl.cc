// CTRL connections: accept, line reading, and the three announcement commands.
#include "ctrl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <strings.h>
#include <sys/select.h>
#include <unistd.h>

#include "announce.h"
#include "controller.h"
#include "io.h"
#include "records.h"
#include "syslog.h"
#include "vdisk.h"

namespace {

// Turns text lines from TCP clients into UDP announcements. ctrl_accept puts a new connection on
// the caller's list, ctrl_read appends what arrives to that connection's buffer, and run_lines
// hands each complete line to handle_ctrl_cmd, which picks the command by its leading word. A
// command looks up a local node, refreshes it from disk, builds a datagram in the caller's msgbuf
// and sends it with xmit_msg. The one msgbuf serves every datagram in turn, so each must be sent
// before the next is built.
constexpr char kSingle[] = "single_vdisk_ping";
constexpr char kDsPing[] = "ds_ping";
constexpr char kDeleted[] = "vdisk_deleted";

// Compares only the leading characters and ignores case, so arguments may follow the word:
// `DS_PING 7' matches ds_ping.
bool is_cmd(const std::string &line, const char *word)
{
    return strncasecmp(line.c_str(), word, strlen(word)) == 0;
}

// <node> and <vdisk> of a two-argument command: the text between the first and second
// blank, and everything after the second.
int two_args(const std::string &line, const char *cmd, std::string &node, std::string &vdisk)
{
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos) {
        vux_log(LOG_ERR, "handle_ctrl_cmd", "Missing Node UUID for CTRL %s", cmd);
        return -1;
    }
    // For `single_vdisk_ping 7 abc' the blanks are at 17 and 19, which gives node `7' and vdisk
    // `abc'. Two blanks in a row give an empty node.
    size_t b2 = line.find(' ', b1 + 1);
    if (b2 == std::string::npos) {
        vux_log(LOG_ERR, "handle_ctrl_cmd", "Missing VDisk UUID for CTRL %s", cmd);
        return -1;
    }
    node = line.substr(b1 + 1, b2 - b1 - 1);
    vdisk = line.substr(b2 + 1);
    return 0;
}

// Only a missing argument is malformed (-1). An unknown node or VDisk, or a failed load, ends the
// command with 0 and sends nothing.
int cmd_single_vdisk_ping(CtrlConn *c, const std::string &line, int so, unsigned char *msgbuf)
{
    const char *F = "handle_ctrl_cmd";
    std::string node, vdisk;
    if (two_args(line, kSingle, node, vdisk) < 0)
        return -1;
    vux_log(LOG_NOTICE, F, "MSG from CTRL client %s:%d: SINGLE_VDISK_PING Node=%s VDisk=%s",
            c->addr, c->port, node.c_str(), vdisk.c_str());
    // The size test bounds the copy into the search key below to UUID_LEN characters and the
    // terminating zero.
    Node *np = local_node_find_text(node.c_str());
    if (np == nullptr || vdisk.size() > UUID_LEN)
        return 0;
    if (local_node_reload(np, true) < 0)
        return 0;
    // The tree search needs a whole VDisk as its key; only the identifier is filled in and the
    // rest stays zero. The search follows the reload, so it sees the tree as the reload left it.
    VDisk key = {};
    memcpy(key.vdiskuuid, vdisk.c_str(), vdisk.size() + 1);
    VDisk *v = VDiskTree_RB_FIND(&np->vdisks, &key);
    if (v == nullptr || local_vdisk_load(np, v) < 0)
        return 0;
    ssize_t len = build_single_vdisk_ping(np, v, msgbuf);
    if (len < 0) {
        vux_log(LOG_ERR, F, "Oversized SINGLE_VDISK_PING from Node %s VDisk %s", np->nodeuuid,
                v->vdiskuuid);
        return 0;
    }
    vux_log(LOG_INFO, F, "Send SINGLE_VDISK_PING %zdB from Node %s VDisk %s", len,
            np->nodeuuid, v->vdiskuuid);
    // Must go out before send_aux_ping, which is given the same msgbuf.
    xmit_msg(msgbuf, (size_t)len, so, STAT_SV_PING);
    send_aux_ping(np, so, msgbuf, F);
    return 0;
}

int cmd_ds_ping(CtrlConn *c, const std::string &line, int so, unsigned char *msgbuf)
{
    const char *F = "handle_ctrl_cmd";
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos) {
        vux_log(LOG_ERR, F, "Missing Node UUID for CTRL ds_ping");
        return -1;
    }
    // Everything after the first blank is the node, further blanks included, since this command
    // takes a single argument.
    std::string node = line.substr(b1 + 1);
    vux_log(LOG_NOTICE, F, "MSG from CTRL client %s:%d: DS_PING Node=%s", c->addr, c->port,
            node.c_str());
    Node *np = local_node_find_text(node.c_str());
    if (np == nullptr || local_node_reload(np, false) < 0 || local_node_datastore(np) < 0)
        return 0;
    size_t len = build_ds_ping(np, msgbuf);
    vux_log(LOG_INFO, F, "Send DS_PING %zuB from Node %s Datastore %s", len, np->nodeuuid,
            np->dsuuid);
    xmit_msg(msgbuf, len, so, STAT_DS_PING);
    return 0;
}

int cmd_vdisk_deleted(CtrlConn *c, const std::string &line, int so, unsigned char *msgbuf)
{
    const char *F = "handle_ctrl_cmd";
    std::string node, vdisk;
    if (two_args(line, kDeleted, node, vdisk) < 0)
        return -1;
    vux_log(LOG_NOTICE, F, "MSG from CTRL client %s:%d: VDISK_DELETED Node=%s VDisk=%s",
            c->addr, c->port, node.c_str(), vdisk.c_str());
    Node *np = local_node_find_text(node.c_str());
    if (np == nullptr || local_node_load(np) < 0)
        return 0;
    // The VDisk is not looked up in the node's tree, so one that is already gone locally can still
    // be announced. Nothing is sent until the length and the identifier have both been checked.
    ssize_t len = build_vdisk_deleted(np, vdisk.c_str(), msgbuf);
    if (len < 0) {
        vux_log(LOG_ERR, F, "Oversized VDISK_DELETED from Node %s VDisk %s", np->nodeuuid,
                vdisk.c_str());
        return 0;
    }
    // Every receiver turns the identifier into a path and a lock name: refuse here what
    // they would have to refuse.
    if (ident_check_text(vdisk.c_str()) < 0) {
        vux_log(LOG_ERR, F, "Invalid VDisk identifier `%s' for CTRL vdisk_deleted",
                vdisk.c_str());
        return 0;
    }
    vux_log(LOG_INFO, F, "Send VDISK_DELETED %zdB from Node %s VDisk %s", len, np->nodeuuid,
            vdisk.c_str());
    xmit_msg(msgbuf, (size_t)len, so, STAT_VDISK_DEL);
    send_aux_ping(np, so, msgbuf, F);
    return 0;
}

// Runs every complete line in the connection's buffer and keeps the unfinished rest.
void run_lines(CtrlConn *c, int so, unsigned char *msgbuf)
{
    // start is the offset of the first byte not yet handled. With `ds_ping 7\nds_' in the buffer
    // (13 bytes), one command runs, start becomes 10, and the 3 bytes left move to the front.
    size_t start = 0;
    for (;;) {
        char *nl = (char *)memchr(c->buf + start, '\n', c->len - start);
        if (nl == nullptr)
            break;
        size_t end = (size_t)(nl - c->buf) + 1;
        if (!c->discard)
            handle_ctrl_cmd(c, c->buf + start, end - start, so, msgbuf);
        // This newline ends an overlong line, so its tail was skipped and the next line counts as
        // a command again.
        c->discard = false;
        start = end;
    }
    // The two ranges may overlap, which memcpy does not allow.
    memmove(c->buf, c->buf + start, c->len - start);
    c->len -= start;
    // A line that does not fit the buffer is no command: reject it and skip to its end.
    if (c->len == CTRL_BUF - 1) {
        // An overlong line is logged once, with its first piece; later full buffers of the same
        // line are dropped silently.
        if (!c->discard) {
            c->buf[c->len] = '\0';
            vux_log(LOG_ERR, "handle_ctrl_cmd", "Malformed CTRL MSG %s", c->buf);
        }
        c->discard = true;
        // Emptying the buffer also guarantees that ctrl_read has room for at least one byte at its
        // next call.
        c->len = 0;
    }
}

} // namespace

// The parentheses in the allocation zero the plain fields, so a new connection starts with an
// empty buffer and discard off. The -1 in so tells CtrlConnFree that there is no socket to close
// yet.
int CtrlConnAlloc(CtrlConn **cp)
{
    CtrlConn *c = new (std::nothrow) CtrlConn();
    if (c == nullptr) {
        log_err("calloc(1, %zu): %s", sizeof(CtrlConn), strerror(ENOMEM));
        return -1;
    }
    c->so = -1;
    *cp = c;
    return 0;
}

// Does not unlink the connection: one that is on a list must be removed from it first.
void CtrlConnFree(CtrlConn *c)
{
    if (c->so >= 0) {
        log_notice("Closing CTRL connection from %s:%d", c->addr, c->port);
        fd_close(c->so);
    }
    delete c;
}

int ctrl_accept(int lso, CtrlConnList *list)
{
    CtrlConn *c = nullptr;
    if (CtrlConnAlloc(&c) < 0)
        return -1;
    int so = tcp_accept(lso, c->addr, &c->port);
    if (so < 0) {
        CtrlConnFree(c);
        return -1;
    }
    // select can only watch descriptors below FD_SETSIZE; one above would corrupt the set.
    if (so >= FD_SETSIZE) {
        log_err("CTRL connection from %s:%d refused: descriptor %d beyond select limit %d",
                c->addr, c->port, so, FD_SETSIZE);
        // c->so is still -1 here, so the descriptor is closed directly and CtrlConnFree will not
        // close it a second time.
        fd_close(so);
        CtrlConnFree(c);
        return -1;
    }
    // From here on the connection owns the descriptor, and CtrlConnFree closes it on failure.
    c->so = so;
    // Without this a read with nothing to deliver would halt the daemon's single loop.
    if (fd_blocking(so, 0) < 0) {
        CtrlConnFree(c);
        return -1;
    }
    // Listed only once every step has succeeded, so the failure paths above can free it without
    // unlinking.
    TAILQ_INSERT_TAIL(list, c, link);
    log_notice("Accepted CTRL connection from %s:%d", c->addr, c->port);
    return 0;
}

// Does one read per call. The last buffer byte is kept free for the terminator that the log calls
// need, and run_lines never leaves the other 1023 full, so the read size is at least 1 and a
// result of 0 can only mean end of stream.
int ctrl_read(CtrlConn *c, int so, unsigned char *msgbuf)
{
    ssize_t n;
    do
        n = read(c->so, c->buf + c->len, CTRL_BUF - 1 - c->len);
    while (n < 0 && errno == EINTR);
    if (n > 0) {
        c->len += (size_t)n;
        run_lines(c, so, msgbuf);
        return 0;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return 0;
    if (n == 0) {
        // Text without its newline is never run as a command, even when the client closes in an
        // orderly way.
        if (c->len > 0 && !c->discard) {
            c->buf[c->len] = '\0';
            log_err("Malformed CTRL MSG %s", c->buf);
        }
        log_notice("EOF from CTRL client %s:%d", c->addr, c->port);
    } else {
        log_err("read(%s:%d): %s", c->addr, c->port, strerror(errno));
    }
    return -1;
}

int handle_ctrl_cmd(CtrlConn *c, const char *text, size_t len, int so, unsigned char *msgbuf)
{
    const char *nl = (const char *)memchr(text, '\n', len);
    // A zero byte inside the line is refused because the handlers pass the text on as C strings,
    // which would end there.
    if (nl == nullptr || memchr(text, '\0', (size_t)(nl - text)) != nullptr) {
        log_err("Malformed CTRL MSG %.*s", (int)len, text);
        return -1;
    }
    std::string line(text, (size_t)(nl - text));
    // Accepts clients that end lines with CR LF; otherwise the CR would become part of the last
    // argument.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    if (is_cmd(line, kSingle))
        return cmd_single_vdisk_ping(c, line, so, msgbuf);
    if (is_cmd(line, kDsPing))
        return cmd_ds_ping(c, line, so, msgbuf);
    if (is_cmd(line, kDeleted))
        return cmd_vdisk_deleted(c, line, so, msgbuf);
    log_notice("MSG (ignored) from CTRL client %s:%d: %s", c->addr, c->port, line.c_str());
    return 0;
}
