// VDisk directories VDisk/<vdisk>/ of the object tree: created and updated from received
// VDisk blocks, read back for announcements, and removed with their last member.
//
// The caller holds the VDisk's lock (VDiskLock) around every operation here. Inside it the
// operations take, one after the other and never two at once, the node lock, the datastore
// lock or the parent VDisk's lock where they touch those objects.
#pragma once

#include "object.h"

// Applies one received VDisk block of node hdr->uid: creates the VDisk or updates it.
// A known VDisk whose membership generation count rises gets the fence check.
int VDiskCreate(const Hdr *hdr, VDisk *vdisk);
// Fills vdisk (identifier only) from its directory; with a node also that node's member
// view, the member list and the node's frontends. The node's version must be loaded.
int VDiskLoad(const Node *node, VDisk *vdisk);
// Removes member hdr->uid; deletes the VDisk when no member is left. The VDisk-level
// files must have been loaded first (VDiskLoad without a node).
int VDiskGone(const Hdr *hdr, VDisk *vdisk);

int MemberinfoCreate(const VDisk *vdisk, const char *vdiskpath, int vdiskfd,
                     const char *nodeuuid, int mbfd);
int MemberinfoDelete(const VDisk *vdisk, const char *nodeuuid);
// Reads the membership file into an empty list; count may be NULL.
int MembershipLoad(MemberList *members, int *count, const char *vdiskpath, int vdiskfd);
int MembershipStore(const VDisk *vdisk, const char *vdiskpath, int vdiskfd);

// The snapshot's link in its parent's snapshots/; the caller holds ParentLock.
int ParentUpdate_RefSnapshot(const VDisk *vdisk);
int ParentUpdate_UnrefSnapshot(const VDisk *vdisk);

// Runs the fence-check program with "uuid=<vdisk>" and "member=<node>" and waits for it.
// 0 once it has ended (its status is not examined), -1 when it could not be run or reaped.
int fence_check(const char *vdiskuuid, const char *nodeuuid);
