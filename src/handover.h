// How what a worker owns (a store, a control socket's paths) passes from one worker of the
// daemon to the next, through descriptors that the kernel holds for living processes and
// never through a name, which anyone can change:
//
// - A claim is a kind and keys: the paths, as configured, that name what the worker will own.
//   Two workers whose claims of one kind share a key own the same thing. (Two spellings of one
//   file are found by the file itself, when a worker asks for its lock.)
// - Per kind it claims, a worker holds the write end of a pipe of its own; the supervisor
//   keeps the read end, and every worker forked later inherits it. End-of-file on it says no
//   process holds that worker's claim any more: it gave it up (closed its end) or ended,
//   however it ended and whatever was done to the files.
// - A worker has a channel to its supervisor, a SOCK_SEQPACKET socketpair. On it the worker
//   hands over the lock it took on what it owns (HOLD), which the supervisor keeps open for
//   as long as its workers may claim it, so that no other process takes the lock between two
//   workers; and a worker about to take a lock asks for the supervisor's (ASK), answered by
//   GIVE with the descriptor, or without one. End-of-file on the channel says the supervisor
//   is gone.
#ifndef KELVOR_HANDOVER_H
#define KELVOR_HANDOVER_H

#include <glib.h>
#include <sys/types.h>

#include <cstddef>

enum kelvor_claim_kind : guint8 { KELVOR_CLAIM_CONTROL = 0, KELVOR_CLAIM_STORE = 1 };
constexpr gint KELVOR_CLAIM_KINDS = 2;

struct kelvor_claims {
    GPtrArray *keys[KELVOR_CLAIM_KINDS]; // gchar *, owned; NULL: no claim of the kind
};

// Adds path to the claim of kind in its canonical form: relative paths taken from the current
// directory, "." and ".." and repeated slashes folded. Nothing is looked up in the file system
// (the supervisor computes claims, and a store on a hung mount must not hold it).
void kelvor_claims_add(struct kelvor_claims *claims, kelvor_claim_kind kind, const gchar *path);
gboolean kelvor_claims_has(const struct kelvor_claims *claims, gint kind);
// Whether a and b claim, with kind, something under a common key.
gboolean kelvor_claims_share(const struct kelvor_claims *a, const struct kelvor_claims *b,
                             gint kind);
void kelvor_claims_clear(struct kelvor_claims *claims);

enum kelvor_handover_type : guint8 {
    KELVOR_HANDOVER_HOLD = 1, // worker -> supervisor, with the lock's descriptor
    KELVOR_HANDOVER_ASK = 2,  // worker -> supervisor: dev, ino of the file at the path now
    KELVOR_HANDOVER_GIVE = 3, // supervisor -> worker, with a descriptor where found is set
};

constexpr guint32 KELVOR_HANDOVER_MAGIC = 0x6b68616eu;

struct kelvor_handover_msg {
    guint32 magic;
    guint8 type;
    guint8 kind;
    guint8 found; // GIVE: 1 the lock of the asker's claim, 2 of the file under another, 0 none
    guint8 pad;
    guint64 dev;
    guint64 ino;
};
static_assert(sizeof(kelvor_handover_msg) == 24);
static_assert(offsetof(kelvor_handover_msg, type) == 4);
static_assert(offsetof(kelvor_handover_msg, kind) == 5);
static_assert(offsetof(kelvor_handover_msg, found) == 6);
static_assert(offsetof(kelvor_handover_msg, dev) == 8);
static_assert(offsetof(kelvor_handover_msg, ino) == 16);

// Sends msg, with pass_fd (-1: none); never blocks. FALSE with errno on failure.
gboolean kelvor_handover_send(gint fd, const struct kelvor_handover_msg *msg, gint pass_fd);
// One message without waiting: 1 (*got_fd the descriptor that came with it, close-on-exec,
// or -1), 0 at end-of-file, -1 when none is there (errno EAGAIN) or on failure. A message
// that is not one of ours is dropped (its descriptors closed) and the next one read.
gint kelvor_handover_recv(gint fd, struct kelvor_handover_msg *msg, gint *got_fd);

#endif
