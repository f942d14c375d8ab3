// Announcements of the local nodes and the receive dispatch of other hosts' datagrams.
// Every datagram is built in, or received into, the loop's MSG_MAX-byte buffer.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "object.h"

// DS_PING, AUX_PING and PING for every local node; HEARTBEAT for every local node.
void send_pings(int so, unsigned char *buf);
void send_heartbeats(int so, unsigned char *buf);

// Builders: one message of a loaded local node into buf, giving its length; -1 when the
// message would not fit (logged by the caller, which names the message).
size_t build_ds_ping(const Node *np, unsigned char *buf);
size_t build_aux_ping(const Node *np, unsigned char *buf);
ssize_t build_vdisk_ping(const Node *np, unsigned char *buf);
size_t build_heartbeat(const Node *np, unsigned char *buf);
ssize_t build_single_vdisk_ping(const Node *np, const VDisk *vdisk, unsigned char *buf);
ssize_t build_vdisk_deleted(const Node *np, const char *vdiskuuid, unsigned char *buf);

// Reloads a local node from the tree under its lock: header and load figures, the
// datastore text, and (with vdisks) its VDisk links. -1 when it cannot be announced.
int local_node_reload(Node *np, bool vdisks);
// The header and load figures alone, under the node's lock; -1 when they cannot be read.
int local_node_load(Node *np);
// The node's datastore entry under the datastore's lock: 0 when loaded or when the node
// belongs to none, -1 when its DS_PING cannot be sent.
int local_node_datastore(Node *np);
// One VDisk of the node's tree under the VDisk's lock, for announcing: 0 or -1.
int local_vdisk_load(Node *np, VDisk *v);
// AUX_PING of a loaded local node, logged under func.
void send_aux_ping(const Node *np, int so, unsigned char *buf, const char *func);
// The datastore text of a local node: 0 with np->dsuuid set or left empty when the node
// belongs to none, -1 when its datastoremember file exists but cannot be read.
int local_node_dsmember(Node *np);

// Receives one datagram on so and applies it; tree is the loop's (empty) block tree.
// 0 when the datagram was handled or dropped, -1 when the socket failed.
int receive_datagram(int so, unsigned char *buf, VDiskTree *tree);
