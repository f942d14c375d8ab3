// How what a worker owns (a store, a control socket's paths) passes from one worker of the
// daemon to the next, through descriptors that the kernel holds for living processes and
// never through a name, which anyone can change:
//
// - A claim is a kind and keys: the paths, as configured, that name what the worker will own.
//   A worker that asks for what it claims also sends the identities of the files its paths
//   name now (device and inode, by role): two claims that share a key or a file are one thing,
//   however the configuration spells it.
// - A worker has a channel to its supervisor, a SOCK_SEQPACKET socketpair. On it the worker
//   asks for what it claims (ASK); the supervisor answers GIVE once no other living worker
//   has it, with the lock it keeps for it where it keeps one, and meanwhile WAIT, naming the
//   worker that has it. The asker has it from the GIVE on, until it gives it back (RELEASE,
//   once it has closed its own lock) or has ended, which the supervisor knows from reaping
//   it: a descriptor handed to a second living process would share the lock, not pass it. The
//   worker hands the lock it took over (HOLD), which the supervisor keeps open for as long as
//   a configured worker claims the thing, so that no other process takes the lock between two
//   workers. A worker names the files of its store first thing (NAME), so that the supervisor
//   tells at once which kept lock it may claim under another spelling. End-of-file on the
//   channel says the supervisor is gone.
#ifndef KELVOR_HANDOVER_H
#define KELVOR_HANDOVER_H

#include <glib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// A store is two claims: its index (the bitmap, whose lock is the store lock) and its data
// (the data file or the block device, with the data lock), taken in that order. Two sections
// whose index folders differ but whose data is one file or device share the data claim.
enum kelvor_claim_kind : guint8 {
    KELVOR_CLAIM_CONTROL = 0,
    KELVOR_CLAIM_STORE = 1,
    KELVOR_CLAIM_DATA = 2,
};
constexpr gint KELVOR_CLAIM_KINDS = 3;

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

// What a file is to a claim. Files of one role are compared: the same file under another role
// (a store's index directory that is another store's data directory) is not the same thing.
enum kelvor_claim_role : guint8 {
    KELVOR_ROLE_NONE = 0,
    KELVOR_ROLE_LOCK = 1,      // the lock's file: the control socket's lock, the store's bitmap
    KELVOR_ROLE_INDEX_DIR = 2, // the store's index directory
    KELVOR_ROLE_DATA_DIR = 3,  // the directory of the store's data file
    KELVOR_ROLE_DATA = 4,      // the data file
    KELVOR_ROLE_DEVICE = 5,    // the block device that holds the data (dev: its number)
};

struct kelvor_claim_id {
    guint64 dev;
    guint64 ino;
    guint8 role;
    guint8 pad[7];
};
static_assert(sizeof(kelvor_claim_id) == 24);
static_assert(offsetof(kelvor_claim_id, ino) == 8);
static_assert(offsetof(kelvor_claim_id, role) == 16);

// The identity of st's file in role: a block device by the device it names, whatever node.
struct kelvor_claim_id kelvor_claim_id_of(kelvor_claim_role role, const struct stat &st);
gboolean kelvor_claim_id_same(const struct kelvor_claim_id &a, const struct kelvor_claim_id &b);

enum kelvor_handover_type : guint8 {
    KELVOR_HANDOVER_HOLD = 1,    // worker -> supervisor, with the lock's descriptor
    KELVOR_HANDOVER_ASK = 2,     // worker -> supervisor: ids, the files its paths name now
    KELVOR_HANDOVER_GIVE = 3,    // supervisor -> worker, with the kept lock where found is 1
    KELVOR_HANDOVER_WAIT = 4,    // supervisor -> worker: pid, dying and section tell who has it
    KELVOR_HANDOVER_RELEASE = 5, // worker -> supervisor: it closed its lock and gives it back
    KELVOR_HANDOVER_NAME = 6,    // worker -> supervisor: ids, before it asks; not answered
};

constexpr guint32 KELVOR_HANDOVER_MAGIC = 0x6b68616eu;
constexpr gint KELVOR_HANDOVER_IDS = 4;
constexpr gsize KELVOR_HANDOVER_SECTION = 64;

struct kelvor_handover_msg {
    guint32 magic;
    guint8 type;
    guint8 kind;
    guint8 found; // GIVE: 1 with the lock the supervisor keeps, 0 none is kept
    guint8 dying; // WAIT: the worker that has it is being replaced by a reload
    gint32 pid;   // WAIT: the worker that has it
    guint32 nids; // ASK: entries of ids in use
    struct kelvor_claim_id ids[KELVOR_HANDOVER_IDS];
    gchar section[KELVOR_HANDOVER_SECTION]; // WAIT: that worker's section (its bind text)
};
static_assert(sizeof(kelvor_handover_msg) == 176);
static_assert(offsetof(kelvor_handover_msg, type) == 4);
static_assert(offsetof(kelvor_handover_msg, kind) == 5);
static_assert(offsetof(kelvor_handover_msg, found) == 6);
static_assert(offsetof(kelvor_handover_msg, dying) == 7);
static_assert(offsetof(kelvor_handover_msg, pid) == 8);
static_assert(offsetof(kelvor_handover_msg, nids) == 12);
static_assert(offsetof(kelvor_handover_msg, ids) == 16);
static_assert(offsetof(kelvor_handover_msg, section) == 112);

// A message of type for kind, everything else zero.
struct kelvor_handover_msg kelvor_handover_make(kelvor_handover_type type, gint kind);

// Sends msg, with pass_fd (-1: none); never blocks. FALSE with errno on failure.
gboolean kelvor_handover_send(gint fd, const struct kelvor_handover_msg *msg, gint pass_fd);
// One message without waiting: 1 (*got_fd the descriptor that came with it, close-on-exec,
// or -1; *cut TRUE where the kernel could not pass a descriptor that was sent with it: this
// process is out of descriptors), 0 at end-of-file, -1 when none is there (errno EAGAIN) or on
// failure. A message that is not one of ours is dropped (its descriptors closed) and the
// next one read.
gint kelvor_handover_recv(gint fd, struct kelvor_handover_msg *msg, gint *got_fd, gboolean *cut);

#endif
