// Who has what the supervisor's workers claim, the locks it keeps for them, and their
// channels.
#include "holds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "logger.h"
#include "util.h"

namespace {

struct kept_lock {
    gint fd;
    struct kelvor_claim_id id;
};

// One thing the workers claim (a store, a control socket's paths): the spellings and the
// files it was asked for by, the locks kept for it, and the worker that has it.
struct thing {
    gint kind;
    std::vector<std::string> keys;
    std::vector<kelvor_claim_id> ids;
    std::vector<kept_lock> locks;
    kelvor_worker *holder; // a living worker, from its GIVE until it gave it back or was reaped
    std::vector<std::string> last_keys; // the keys of the worker that had it last
};

// What the supervisor knows of a worker's asks.
struct hand {
    guint64 seq; // fork order
    gboolean asked[KELVOR_CLAIM_KINDS];
    std::vector<kelvor_claim_id> ids[KELVOR_CLAIM_KINDS]; // the files of its last ask
    gboolean waiting[KELVOR_CLAIM_KINDS];                 // its ask is not answered GIVE yet
    pid_t told[KELVOR_CLAIM_KINDS];                       // who its last WAIT named
};

std::vector<thing> things;
std::unordered_map<const kelvor_worker *, hand> hands;
guint64 forks;
// The files that the asks of a section's workers named, by the section's context: a section
// whose worker failed is still matched by them while it waits to be forked again.
std::unordered_map<gconstpointer, std::vector<kelvor_claim_id>> section_ids[KELVOR_CLAIM_KINDS];
// A kept lock no configured worker may claim waits for the asks of the workers that have not
// asked yet: they may name its files under another spelling.
gboolean prune_due;

const gchar *kind_name(gint kind)
{
    return kind == KELVOR_CLAIM_STORE ? "the store" : "control socket";
}

const gchar *first_key(const thing &t)
{
    return t.keys.empty() ? "(unnamed)" : t.keys.front().c_str();
}

gboolean keys_meet(const std::vector<std::string> &keys, const struct kelvor_claims *c, gint kind)
{
    if (!kelvor_claims_has(c, kind)) {
        return FALSE;
    }
    for (guint i = 0; i < c->keys[kind]->len; i++) {
        const gchar *k = static_cast<const gchar *>(g_ptr_array_index(c->keys[kind], i));
        if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
            return TRUE;
        }
    }
    return FALSE;
}

gboolean ids_meet(const std::vector<kelvor_claim_id> &a, const std::vector<kelvor_claim_id> &b)
{
    for (const auto &x : a) {
        for (const auto &y : b) {
            if (kelvor_claim_id_same(x, y)) {
                return TRUE;
            }
        }
    }
    return FALSE;
}

template <typename T, typename Same> void add_unique(std::vector<T> &to, const T &v, Same same)
{
    for (const T &x : to) {
        if (same(x, v)) {
            return;
        }
    }
    to.push_back(v);
}

void add_keys(std::vector<std::string> &to, const struct kelvor_claims *c, gint kind)
{
    if (!kelvor_claims_has(c, kind)) {
        return;
    }
    for (guint i = 0; i < c->keys[kind]->len; i++) {
        std::string k = static_cast<const gchar *>(g_ptr_array_index(c->keys[kind], i));
        add_unique(to, k, [](const std::string &a, const std::string &b) { return a == b; });
    }
}

void add_ids(std::vector<kelvor_claim_id> &to, const std::vector<kelvor_claim_id> &from)
{
    for (const auto &id : from) {
        add_unique(to, id, kelvor_claim_id_same);
    }
}

void close_locks(thing &t)
{
    for (kept_lock &l : t.locks) {
        close(l.fd);
    }
    t.locks.clear();
}

// Whether t is what w's claim of kind names, by a key or by a file of its last ask.
gboolean names(const thing &t, const kelvor_worker *w, gint kind)
{
    if (t.kind != kind) {
        return FALSE;
    }
    if (keys_meet(t.keys, &w->claims, kind)) {
        return TRUE;
    }
    auto h = hands.find(w);
    return h != hands.end() && ids_meet(t.ids, h->second.ids[kind]);
}

// Folds thing from into thing into (same kind): both name one thing.
void fold(thing &into, thing &from)
{
    for (const auto &k : from.keys) {
        add_unique(into.keys, k, [](const std::string &a, const std::string &b) { return a == b; });
    }
    add_ids(into.ids, from.ids);
    into.locks.insert(into.locks.end(), from.locks.begin(), from.locks.end());
    from.locks.clear();
    if (into.holder == nullptr) {
        into.holder = from.holder;
    }
    for (const auto &k : from.last_keys) {
        add_unique(into.last_keys, k,
                   [](const std::string &a, const std::string &b) { return a == b; });
    }
}

// The things that w's claim of kind names, folded into one where no third worker has them: the
// index of the one that another living worker has (*other that worker), or else of the one
// now w's to have; -1 where none is known yet.
gssize gather(const kelvor_worker *w, gint kind, kelvor_worker **other)
{
    *other = nullptr;
    std::vector<gsize> named;
    for (gsize i = 0; i < things.size(); i++) {
        if (names(things[i], w, kind)) {
            named.push_back(i);
            if (*other == nullptr && things[i].holder != nullptr && things[i].holder != w) {
                *other = things[i].holder;
            }
        }
    }
    if (named.empty()) {
        return -1;
    }
    gsize into = named.front();
    for (gsize i : named) {
        if (*other != nullptr ? things[i].holder == *other : true) {
            into = i;
            break;
        }
    }
    // w waits where another has it: what it had of the thing is no longer its own.
    std::vector<gsize> gone;
    for (gsize i : named) {
        thing &t = things[i];
        if (i == into || (t.holder != nullptr && t.holder != w && t.holder != *other)) {
            continue;
        }
        if (t.holder == w && *other != nullptr) {
            t.holder = nullptr;
        }
        fold(things[into], t);
        gone.push_back(i);
    }
    gssize at = static_cast<gssize>(into);
    for (auto it = gone.rbegin(); it != gone.rend(); ++it) {
        things.erase(things.begin() + static_cast<gssize>(*it));
        if (static_cast<gssize>(*it) < at) {
            at--;
        }
    }
    return at;
}

void send_to(kelvor_worker *w, const struct kelvor_handover_msg &msg, gint fd)
{
    // A worker gone meanwhile asks no more.
    if (w->channel >= 0 && !kelvor_handover_send(w->channel, &msg, fd) && errno != EPIPE &&
        errno != ECONNRESET) {
        msg_err("cannot answer worker %P on its channel: %s", w->pid, strerror(errno));
    }
}

const gchar *section_of(const kelvor_worker *w)
{
    return w->cf != nullptr && w->cf->bind_host != nullptr ? w->cf->bind_host : "";
}

// Answers w's ask of kind where it can be: GIVE where no other living worker has the thing,
// WAIT (once per holder) where one has. TRUE once answered GIVE.
gboolean answer(kelvor_worker *w, gint kind)
{
    hand &h = hands[w];
    kelvor_worker *other = nullptr;
    gssize at = gather(w, kind, &other);
    if (other != nullptr) {
        if (h.told[kind] != other->pid) {
            h.told[kind] = other->pid;
            struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_WAIT, kind);
            msg.pid = other->pid;
            msg.dying = other->is_dying ? 1 : 0;
            kelvor_strlcpy(msg.section, section_of(other), sizeof(msg.section));
            send_to(w, msg, -1);
        }
        return FALSE;
    }
    if (at < 0) {
        things.push_back(thing{kind, {}, {}, {}, nullptr, {}});
        at = static_cast<gssize>(things.size()) - 1;
    }
    thing &t = things[static_cast<gsize>(at)];
    add_keys(t.keys, &w->claims, kind);
    add_ids(t.ids, h.ids[kind]);
    t.holder = w;
    // The lock of the file at the asker's path now, else the one kept for the thing: the
    // asker tells a replaced file by it.
    const kept_lock *give = t.locks.empty() ? nullptr : &t.locks.front();
    for (const kept_lock &l : t.locks) {
        for (const auto &id : h.ids[kind]) {
            if (id.role == KELVOR_ROLE_LOCK && kelvor_claim_id_same(id, l.id)) {
                give = &l;
            }
        }
    }
    struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_GIVE, kind);
    msg.found = give != nullptr ? 1 : 0;
    send_to(w, msg, give != nullptr ? give->fd : -1);
    h.waiting[kind] = FALSE;
    h.told[kind] = 0;
    return TRUE;
}

// Whether w's ask of kind would be given what a worker of its spelling had last.
gboolean successor(const kelvor_worker *w, gint kind)
{
    for (const thing &t : things) {
        if (t.holder == nullptr && names(t, w, kind) && keys_meet(t.last_keys, &w->claims, kind)) {
            return TRUE;
        }
    }
    return FALSE;
}

void answer_waiting(struct kelvor_main_s *main)
{
    struct waiter {
        kelvor_worker *w;
        gint kind;
        gboolean first;
        guint64 seq;
    };
    std::vector<waiter> all;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto *w = static_cast<kelvor_worker *>(value);
        auto h = hands.find(w);
        if (h == hands.end()) {
            continue;
        }
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            if (!h->second.waiting[k]) {
                continue;
            }
            // A worker that a reload replaces stands down: it is given nothing more.
            if (w->is_dying) {
                h->second.waiting[k] = FALSE;
                continue;
            }
            all.push_back({w, k, successor(w, k), h->second.seq});
        }
    }
    std::sort(all.begin(), all.end(), [](const waiter &a, const waiter &b) {
        return a.first != b.first ? a.first : a.seq < b.seq;
    });
    for (const waiter &x : all) {
        answer(x.w, x.kind);
    }
}

// What the configuration in force and the workers that serve it claim.
struct wanted {
    std::unordered_set<std::string> keys[KELVOR_CLAIM_KINDS];
    std::vector<kelvor_claim_id> ids[KELVOR_CLAIM_KINDS];
    gboolean undecided[KELVOR_CLAIM_KINDS]; // a claim whose files are not known yet
};

// Adds what c claims: its keys, and per kind the files its asks named (known[k] NULL: no ask
// yet, so any file may be its).
void want_claims(wanted &out, const struct kelvor_claims &c,
                 const std::vector<kelvor_claim_id> *const known[KELVOR_CLAIM_KINDS])
{
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        if (!kelvor_claims_has(&c, k)) {
            continue;
        }
        for (guint i = 0; i < c.keys[k]->len; i++) {
            out.keys[k].insert(static_cast<const gchar *>(g_ptr_array_index(c.keys[k], i)));
        }
        if (known[k] == nullptr) {
            out.undecided[k] = TRUE;
        }
        else {
            add_ids(out.ids[k], *known[k]);
        }
    }
}

// The sections of the configuration in force (their workers' asks, those of a worker that
// failed included), and the workers that serve it.
wanted what_is_wanted(struct kelvor_main_s *main)
{
    wanted out{};
    std::unordered_set<gconstpointer> sections;
    for (GList *cur = main->cfg != nullptr ? main->cfg->workers : nullptr; cur != nullptr;
         cur = cur->next) {
        auto cf = static_cast<struct worker_conf *>(cur->data);
        if (cf->worker == nullptr || cf->worker->worker_claims_func == nullptr) {
            continue;
        }
        sections.insert(cf->ctx);
        struct kelvor_claims c = {};
        cf->worker->worker_claims_func(cf->ctx, &c);
        const std::vector<kelvor_claim_id> *known[KELVOR_CLAIM_KINDS] = {};
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            auto s = section_ids[k].find(cf->ctx);
            known[k] = s != section_ids[k].end() ? &s->second : nullptr;
        }
        want_claims(out, c, known);
        kelvor_claims_clear(&c);
    }
    // The files of sections no longer configured match nothing any more.
    for (auto &per_kind : section_ids) {
        for (auto s = per_kind.begin(); s != per_kind.end();) {
            s = sections.count(s->first) > 0 ? std::next(s) : per_kind.erase(s);
        }
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto *w = static_cast<kelvor_worker *>(value);
        auto h = hands.find(w);
        if (w->is_dying || h == hands.end()) {
            continue;
        }
        const std::vector<kelvor_claim_id> *known[KELVOR_CLAIM_KINDS] = {};
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            known[k] = h->second.asked[k] ? &h->second.ids[k] : nullptr;
        }
        want_claims(out, w->claims, known);
    }
    return out;
}

gboolean is_wanted(const wanted &wnt, const thing &t)
{
    for (const auto &k : t.keys) {
        if (wnt.keys[t.kind].count(k) > 0) {
            return TRUE;
        }
    }
    return ids_meet(t.ids, wnt.ids[t.kind]);
}

// Closes the locks kept for what nothing configured claims (where every claim's files are
// known), and forgets what nobody has and nothing keeps.
void prune(struct kelvor_main_s *main)
{
    const wanted wnt = what_is_wanted(main);
    prune_due = FALSE;
    for (auto t = things.begin(); t != things.end();) {
        const gboolean used = is_wanted(wnt, *t);
        if (!used && !t->locks.empty()) {
            if (wnt.undecided[t->kind]) {
                prune_due = TRUE;
            }
            else {
                msg_info("the supervisor gives up the lock it kept for %s %s: no section of the "
                         "configuration claims it any more",
                         kind_name(t->kind), first_key(*t));
                close_locks(*t);
            }
        }
        t = !used && t->holder == nullptr && t->locks.empty() ? things.erase(t) : t + 1;
    }
}

void keep(struct kelvor_main_s *main, kelvor_worker *w, gint kind, gint fd, gboolean cut)
{
    thing *t = nullptr;
    for (thing &x : things) {
        if (x.kind == kind && x.holder == w) {
            t = &x;
        }
    }
    const gchar *what = t != nullptr ? first_key(*t)
                        : kelvor_claims_has(&w->claims, kind)
                            ? static_cast<const gchar *>(g_ptr_array_index(w->claims.keys[kind], 0))
                            : "(unnamed)";
    if (cut) {
        msg_err("cannot keep the lock of %s %s that worker %P handed over: its descriptor was cut "
                "from the message, the supervisor has too many open files; that worker keeps "
                "its own lock until it ends and the next worker waits for it, but between the "
                "two no lock is held: raise the limit of open files",
                kind_name(kind), what, w->pid);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) == -1) {
        msg_err("cannot examine the lock of %s %s that worker %P handed over: %s",
                kind_name(kind), what, w->pid, strerror(errno));
        close(fd);
        return;
    }
    if (t == nullptr) {
        // Handed over without an ask: kept for the worker's claim.
        things.push_back(thing{kind, {}, {}, {}, w, {}});
        t = &things.back();
        add_keys(t->keys, &w->claims, kind);
    }
    // The lock the worker holds now replaces every one kept for the thing: their files are no
    // longer at its path, or it is the same open file.
    close_locks(*t);
    const struct kelvor_claim_id id = kelvor_claim_id_of(KELVOR_ROLE_LOCK, st);
    t->locks.push_back({fd, id});
    add_unique(t->ids, id, kelvor_claim_id_same);
    // A worker that a reload replaced hands over late: kept only where the configuration in
    // force claims it.
    if (w->is_dying) {
        const wanted wnt = what_is_wanted(main);
        if (!is_wanted(wnt, *t)) {
            if (wnt.undecided[kind]) {
                prune_due = TRUE;
            }
            else {
                msg_info("the lock of %s %s that worker %P handed over is claimed by no section "
                         "of the configuration any more: closed",
                         kind_name(kind), what, w->pid);
                close_locks(*t);
            }
        }
    }
}

void release(kelvor_worker *w, gint kind)
{
    for (thing &t : things) {
        if (t.kind == kind && t.holder == w) {
            t.holder = nullptr;
            t.last_keys.clear();
            add_keys(t.last_keys, &w->claims, kind);
        }
    }
}

// Reads w's channel until nothing is left; *read tells whether a message came (an ask is
// queued only where read is given).
void read_channel(struct kelvor_main_s *main, kelvor_worker *w, gboolean *read)
{
    while (w->channel >= 0 && !w->channel_done) {
        struct kelvor_handover_msg msg;
        gint fd = -1;
        gboolean cut = FALSE;
        const gint r = kelvor_handover_recv(w->channel, &msg, &fd, &cut);
        if (r == 0) {
            w->channel_done = TRUE;
            return;
        }
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                w->channel_done = TRUE;
            }
            return;
        }
        if (read != nullptr) {
            *read = TRUE;
        }
        if (msg.type == KELVOR_HANDOVER_HOLD && (fd >= 0 || cut)) {
            keep(main, w, msg.kind, fd, cut);
            continue;
        }
        if (fd >= 0) {
            close(fd);
        }
        if (msg.type == KELVOR_HANDOVER_RELEASE) {
            release(w, msg.kind);
        }
        else if (msg.type == KELVOR_HANDOVER_ASK && read != nullptr) {
            hand &h = hands[w];
            h.asked[msg.kind] = TRUE;
            h.waiting[msg.kind] = TRUE;
            h.ids[msg.kind].assign(msg.ids, msg.ids + msg.nids);
            if (w->ctx != nullptr) {
                section_ids[msg.kind][w->ctx] = h.ids[msg.kind];
            }
        }
    }
}

void read_all(struct kelvor_main_s *main, gboolean *read)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        read_channel(main, static_cast<kelvor_worker *>(value), read);
    }
}

} // namespace

gboolean holds_make_ends(const kelvor_worker *w, struct holds_ends *e)
{
    e->chan[0] = e->chan[1] = -1;
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, e->chan) == -1) {
        return FALSE;
    }
    // Set before the fork: the worker may send at once.
    if (fcntl(e->chan[0], F_SETOWN, getpid()) == -1 ||
        fcntl(e->chan[0], F_SETFL, fcntl(e->chan[0], F_GETFL) | O_ASYNC | O_NONBLOCK) == -1) {
        const gint saved = errno;
        kelvor_close_fd(&e->chan[0]);
        kelvor_close_fd(&e->chan[1]);
        errno = saved;
        return FALSE;
    }
    return TRUE;
}

void holds_take_ends(kelvor_worker *w, struct holds_ends *e, gboolean in_worker)
{
    const gint mine = in_worker ? 1 : 0;
    kelvor_close_fd(&e->chan[1 - mine]);
    w->channel = e->chan[mine];
    if (!in_worker) {
        hands[w] = hand{++forks, {}, {}, {}, {}};
    }
}

void holds_serve(struct kelvor_main_s *main)
{
    gboolean read = FALSE;
    for (gboolean more = TRUE; more;) {
        more = FALSE;
        read_all(main, &more);
        read = read || more;
    }
    if (!read) {
        return;
    }
    answer_waiting(main);
    if (prune_due) {
        prune(main);
    }
}

void holds_worker_gone(struct kelvor_main_s *main, kelvor_worker *w)
{
    // Its last messages may still wait there: a lock it handed over is kept all the same.
    read_channel(main, w, nullptr);
    kelvor_close_fd(&w->channel);
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        release(w, k);
    }
    hands.erase(w);
    kelvor_claims_clear(&w->claims);
    answer_waiting(main);
    prune(main);
}

void holds_prune(struct kelvor_main_s *main)
{
    answer_waiting(main);
    prune(main);
}

void holds_close_in_child(struct kelvor_main_s *main)
{
    for (thing &t : things) {
        close_locks(t);
    }
    things.clear();
    hands.clear();
    for (auto &s : section_ids) {
        s.clear();
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        kelvor_close_fd(&static_cast<kelvor_worker *>(value)->channel);
    }
}

guint holds_count(void)
{
    guint n = 0;
    for (const thing &t : things) {
        n += static_cast<guint>(t.locks.size());
    }
    return n;
}
