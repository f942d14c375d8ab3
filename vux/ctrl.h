// The CTRL port: local software asks for immediate announcements over TCP text lines.
#pragma once

#include <cstddef>
#include <sys/queue.h>

constexpr size_t CTRL_BUF = 1024;

struct CtrlConn {
    TAILQ_ENTRY(CtrlConn) link;
    int so; // -1 until accepted
    int port;
    char addr[16];
    char buf[CTRL_BUF]; // text received and not yet ended by a newline
    size_t len;
    bool discard; // dropping an overlong line up to its newline
};
TAILQ_HEAD(CtrlConnList, CtrlConn);

int CtrlConnAlloc(CtrlConn **cp);
void CtrlConnFree(CtrlConn *c);

// Accepts one connection on the listening socket and appends it: 0, or -1 when nothing
// was accepted (a descriptor that select cannot watch is closed at once).
int ctrl_accept(int lso, CtrlConnList *list);
// Reads what the connection has and runs each complete line: 0 while the connection
// stays, -1 when it ended (the caller removes and frees it).
int ctrl_read(CtrlConn *c, int so, unsigned char *msgbuf);
// One command line (its newline included) of connection c; datagrams are built in msgbuf
// and sent on the UDP socket so. 0 handled or ignored, -1 malformed.
int handle_ctrl_cmd(CtrlConn *c, const char *line, size_t len, int so, unsigned char *msgbuf);
