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
#include <list>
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
    const kelvor_worker *last_holder;   // that worker while it lives
};

struct id_hash {
    gsize operator()(const kelvor_claim_id &id) const
    {
        return std::hash<guint64>()(id.dev * 1000003u ^ id.ino) ^ id.role;
    }
};
struct id_equal {
    gboolean operator()(const kelvor_claim_id &a, const kelvor_claim_id &b) const
    {
        return kelvor_claim_id_same(a, b);
    }
};

// What the supervisor knows of a worker's asks.
struct hand {
    guint64 seq;         // fork order
    std::string section; // its section's bind text, copied: a reload frees the section
    gboolean named[KELVOR_CLAIM_KINDS];                   // it has told its files
    std::vector<kelvor_claim_id> ids[KELVOR_CLAIM_KINDS]; // the files it told last
    gboolean waiting[KELVOR_CLAIM_KINDS];                 // its ask is not answered GIVE yet
    pid_t told[KELVOR_CLAIM_KINDS];                       // who its last WAIT named
    gboolean told_dying[KELVOR_CLAIM_KINDS];              // and whether it was winding down
};

// What the configuration in force and the workers that serve it claim, by key and by file,
// and whether a claim of the kind has not named its files yet.
struct wanted {
    std::unordered_set<std::string> keys[KELVOR_CLAIM_KINDS];
    std::unordered_set<kelvor_claim_id, id_hash, id_equal> ids[KELVOR_CLAIM_KINDS];
    gboolean undecided[KELVOR_CLAIM_KINDS];
};

std::list<thing> things;
// Every key and file of a thing leads to it.
std::unordered_map<std::string, thing *> by_key[KELVOR_CLAIM_KINDS];
std::unordered_map<kelvor_claim_id, thing *, id_hash, id_equal> by_id[KELVOR_CLAIM_KINDS];
std::unordered_map<const kelvor_worker *, hand> hands;
// The living workers by the keys of their claims.
std::unordered_map<std::string, std::vector<kelvor_worker *>> workers_by_key[KELVOR_CLAIM_KINDS];
// The workers whose ask waits, and those among them asked since the last answers.
std::unordered_set<kelvor_worker *> waiters;
std::unordered_set<kelvor_worker *> fresh;
// Something was given back: every waiting ask is looked at again.
gboolean changed;
guint64 forks;
// The files that the asks of a section's workers named, by the section's context: a section
// whose worker failed is still matched by them while it waits to be forked again.
std::unordered_map<gconstpointer, std::vector<kelvor_claim_id>> section_ids[KELVOR_CLAIM_KINDS];
// The claims of the configuration's sections, made once per configuration.
std::vector<std::pair<gconstpointer, struct kelvor_claims>> section_claims;
gboolean section_claims_made;
wanted want;
gboolean want_made;
// A kept lock that nothing configured may claim waits for the asks of the workers that have
// not named their files yet: they may name its files under another spelling.
gboolean prune_due;
// A reload is forking its workers (holds_reload_begin to holds_prune).
gboolean reload_forking;

const gchar *kind_name(gint kind)
{
    return kind == KELVOR_CLAIM_STORE ? "the store" : "control socket";
}

const gchar *first_key(const thing &t)
{
    return t.keys.empty() ? "(unnamed)" : t.keys.front().c_str();
}

const gchar *key_of(const struct kelvor_claims *c, gint kind, guint i)
{
    return static_cast<const gchar *>(g_ptr_array_index(c->keys[kind], i));
}

gboolean keys_meet(const std::vector<std::string> &keys, const struct kelvor_claims *c, gint kind)
{
    for (guint i = 0; kelvor_claims_has(c, kind) && i < c->keys[kind]->len; i++) {
        if (std::find(keys.begin(), keys.end(), key_of(c, kind, i)) != keys.end()) {
            return TRUE;
        }
    }
    return FALSE;
}

void add_key(thing &t, const std::string &k)
{
    if (std::find(t.keys.begin(), t.keys.end(), k) == t.keys.end()) {
        t.keys.push_back(k);
    }
    by_key[t.kind][k] = &t;
}

void add_id(thing &t, const kelvor_claim_id &id)
{
    for (const auto &x : t.ids) {
        if (kelvor_claim_id_same(x, id)) {
            by_id[t.kind][id] = &t;
            return;
        }
    }
    t.ids.push_back(id);
    by_id[t.kind][id] = &t;
}

void add_claim_keys(thing &t, const struct kelvor_claims *c)
{
    for (guint i = 0; kelvor_claims_has(c, t.kind) && i < c->keys[t.kind]->len; i++) {
        add_key(t, key_of(c, t.kind, i));
    }
}

void set_last(thing &t, const kelvor_worker *w)
{
    const struct kelvor_claims *c = &w->claims;
    t.last_holder = w;
    t.last_keys.clear();
    for (guint i = 0; kelvor_claims_has(c, t.kind) && i < c->keys[t.kind]->len; i++) {
        t.last_keys.push_back(key_of(c, t.kind, i));
    }
}

void close_locks(thing &t)
{
    for (kept_lock &l : t.locks) {
        close(l.fd);
    }
    t.locks.clear();
}

void forget(thing *t)
{
    for (const auto &k : t->keys) {
        auto at = by_key[t->kind].find(k);
        if (at != by_key[t->kind].end() && at->second == t) {
            by_key[t->kind].erase(at);
        }
    }
    for (const auto &id : t->ids) {
        auto at = by_id[t->kind].find(id);
        if (at != by_id[t->kind].end() && at->second == t) {
            by_id[t->kind].erase(at);
        }
    }
    things.remove_if([t](const thing &x) { return &x == t; });
}

// The things that w's claim of kind names, by a key or by a file of its last ask.
std::vector<thing *> named_by(const kelvor_worker *w, gint kind)
{
    std::vector<thing *> out;
    auto add = [&out](thing *t) {
        if (std::find(out.begin(), out.end(), t) == out.end()) {
            out.push_back(t);
        }
    };
    for (guint i = 0; kelvor_claims_has(&w->claims, kind) && i < w->claims.keys[kind]->len; i++) {
        auto at = by_key[kind].find(key_of(&w->claims, kind, i));
        if (at != by_key[kind].end()) {
            add(at->second);
        }
    }
    auto h = hands.find(w);
    for (const auto &id : h != hands.end() ? h->second.ids[kind] : std::vector<kelvor_claim_id>{}) {
        auto at = by_id[kind].find(id);
        if (at != by_id[kind].end()) {
            add(at->second);
        }
    }
    return out;
}

// Folds thing from into thing into (same kind): both name one thing.
void fold(thing &into, thing *from)
{
    for (const auto &k : from->keys) {
        add_key(into, k);
    }
    for (const auto &id : from->ids) {
        add_id(into, id);
    }
    into.locks.insert(into.locks.end(), from->locks.begin(), from->locks.end());
    from->locks.clear();
    if (into.holder == nullptr) {
        into.holder = from->holder;
    }
    for (const auto &k : from->last_keys) {
        if (std::find(into.last_keys.begin(), into.last_keys.end(), k) == into.last_keys.end()) {
            into.last_keys.push_back(k);
        }
    }
    forget(from);
}

// The things that w's claim of kind names, folded into one where no third worker has them:
// the one that another living worker has (*other that worker), or else the one now w's to
// have; NULL where none is known yet.
thing *gather(const kelvor_worker *w, gint kind, kelvor_worker **other)
{
    *other = nullptr;
    const std::vector<thing *> named = named_by(w, kind);
    thing *into = named.empty() ? nullptr : named.front();
    for (thing *t : named) {
        if (t->holder != nullptr && t->holder != w) {
            *other = t->holder;
            into = t;
            break;
        }
    }
    for (thing *t : named) {
        if (t == into || (t->holder != nullptr && t->holder != w && t->holder != *other)) {
            continue;
        }
        // w waits where another has it: what it had of the thing is no longer its own.
        if (t->holder == w && *other != nullptr) {
            t->holder = nullptr;
        }
        fold(*into, t);
    }
    return into;
}

void send_to(kelvor_worker *w, const struct kelvor_handover_msg &msg, gint fd)
{
    // A worker gone meanwhile asks no more.
    if (w->channel >= 0 && !kelvor_handover_send(w->channel, &msg, fd) && errno != EPIPE &&
        errno != ECONNRESET) {
        msg_err("cannot answer worker %P on its channel: %s", w->pid, strerror(errno));
    }
}

// A living worker, other than w, that a reload did not replace, of the spelling of the worker
// that had t last: the new worker of that section, which t goes to first, asked or not yet.
kelvor_worker *successor_of(const thing &t, const kelvor_worker *w)
{
    for (const auto &k : t.last_keys) {
        auto at = workers_by_key[t.kind].find(k);
        for (kelvor_worker *v : at != workers_by_key[t.kind].end() ? at->second
                                                                   : std::vector<kelvor_worker *>{}) {
            if (v != w && v != t.last_holder && !v->is_dying) {
                return v;
            }
        }
    }
    return nullptr;
}

// Answers w's ask of kind where it can be: GIVE where no other living worker has the thing,
// WAIT (once per holder) where one has, or where it goes to another's successor.
void answer(kelvor_worker *w, gint kind)
{
    hand &h = hands[w];
    kelvor_worker *other = nullptr;
    thing *t = gather(w, kind, &other);
    if (other == nullptr && t != nullptr && t->holder == nullptr &&
        !keys_meet(t->last_keys, &w->claims, kind)) {
        other = successor_of(*t, w);
    }
    if (other != nullptr) {
        // While a reload forks, a holder still serving may yet be one it replaces: the asker
        // is told whom it waits for once that is known.
        if (reload_forking && !other->is_dying) {
            return;
        }
        if (h.told[kind] != other->pid || h.told_dying[kind] != other->is_dying) {
            h.told[kind] = other->pid;
            h.told_dying[kind] = other->is_dying;
            struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_WAIT, kind);
            msg.pid = other->pid;
            msg.dying = other->is_dying ? 1 : 0;
            kelvor_strlcpy(msg.section, hands[other].section.c_str(), sizeof(msg.section));
            send_to(w, msg, -1);
        }
        return;
    }
    if (t == nullptr) {
        things.push_back(thing{kind, {}, {}, {}, nullptr, {}, nullptr});
        t = &things.back();
    }
    add_claim_keys(*t, &w->claims);
    for (const auto &id : h.ids[kind]) {
        add_id(*t, id);
    }
    t->holder = w;
    // The lock of the file at the asker's path now, else the one kept for the thing: the
    // asker tells a replaced file by it.
    const kept_lock *give = t->locks.empty() ? nullptr : &t->locks.front();
    for (const kept_lock &l : t->locks) {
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
}

// Whether w's ask of kind would be given what a worker of its spelling had last.
gboolean successor(const kelvor_worker *w, gint kind)
{
    for (const thing *t : named_by(w, kind)) {
        if (t->holder == nullptr && keys_meet(t->last_keys, &w->claims, kind)) {
            return TRUE;
        }
    }
    return FALSE;
}

// The asks that wait, looked at in their order: after something was given back all of them,
// else those that came since. A worker that a reload replaces stands down: it is given
// nothing more.
void answer_waiting()
{
    struct waiter {
        kelvor_worker *w;
        gint kind;
        gboolean first;
        guint64 seq;
    };
    std::vector<waiter> order;
    for (kelvor_worker *w : changed ? waiters : fresh) {
        hand &h = hands[w];
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            if (h.waiting[k] && w->is_dying) {
                h.waiting[k] = FALSE;
            }
            if (h.waiting[k]) {
                order.push_back({w, k, successor(w, k), h.seq});
            }
        }
    }
    changed = FALSE;
    fresh.clear();
    std::sort(order.begin(), order.end(), [](const waiter &a, const waiter &b) {
        return a.first != b.first ? a.first : a.seq < b.seq;
    });
    for (const waiter &x : order) {
        answer(x.w, x.kind);
    }
    for (auto it = waiters.begin(); it != waiters.end();) {
        const hand &h = hands[*it];
        gboolean still = FALSE;
        for (gboolean waiting : h.waiting) {
            still = still || waiting;
        }
        it = still ? std::next(it) : waiters.erase(it);
    }
}

// A section claims its keys and the files its workers named; one whose worker has not named
// them yet is decided by its running worker (below).
void want_section(wanted &out, gconstpointer ctx, const struct kelvor_claims &c)
{
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        for (guint i = 0; kelvor_claims_has(&c, k) && i < c.keys[k]->len; i++) {
            out.keys[k].insert(key_of(&c, k, i));
        }
        auto s = section_ids[k].find(ctx);
        if (s != section_ids[k].end()) {
            out.ids[k].insert(s->second.begin(), s->second.end());
        }
    }
}

// The sections of the configuration in force (their workers' asks, those of a worker that
// failed included), and the workers that serve it.
const wanted &what_is_wanted(struct kelvor_main_s *main)
{
    if (want_made) {
        return want;
    }
    if (!section_claims_made) {
        for (auto &s : section_claims) {
            kelvor_claims_clear(&s.second);
        }
        section_claims.clear();
        for (GList *cur = main->cfg != nullptr ? main->cfg->workers : nullptr; cur != nullptr;
             cur = cur->next) {
            auto cf = static_cast<struct worker_conf *>(cur->data);
            if (cf->worker != nullptr && cf->worker->worker_claims_func != nullptr) {
                struct kelvor_claims c = {};
                cf->worker->worker_claims_func(cf->ctx, &c);
                section_claims.emplace_back(cf->ctx, c);
            }
        }
        // The files of sections no longer configured match nothing any more.
        for (auto &per_kind : section_ids) {
            for (auto s = per_kind.begin(); s != per_kind.end();) {
                gboolean configured = FALSE;
                for (const auto &c : section_claims) {
                    configured = configured || c.first == s->first;
                }
                s = configured ? std::next(s) : per_kind.erase(s);
            }
        }
        section_claims_made = TRUE;
    }
    want = wanted{};
    for (const auto &s : section_claims) {
        want_section(want, s.first, s.second);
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
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            if (!kelvor_claims_has(&w->claims, k)) {
                continue;
            }
            for (guint i = 0; i < w->claims.keys[k]->len; i++) {
                want.keys[k].insert(key_of(&w->claims, k, i));
            }
            if (!h->second.named[k]) {
                want.undecided[k] = TRUE;
            }
            want.ids[k].insert(h->second.ids[k].begin(), h->second.ids[k].end());
        }
    }
    want_made = TRUE;
    return want;
}

gboolean is_wanted(const wanted &wnt, const thing &t)
{
    for (const auto &k : t.keys) {
        if (wnt.keys[t.kind].count(k) > 0) {
            return TRUE;
        }
    }
    for (const auto &id : t.ids) {
        if (wnt.ids[t.kind].count(id) > 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Closes t's locks where nothing configured claims it (once every claim named its files);
// late: the worker that a reload replaced handed it over only now.
void keep_if_wanted(struct kelvor_main_s *main, thing &t, const kelvor_worker *late)
{
    const wanted &wnt = what_is_wanted(main);
    if (t.locks.empty() || is_wanted(wnt, t)) {
        return;
    }
    if (wnt.undecided[t.kind]) {
        prune_due = TRUE;
        return;
    }
    if (late != nullptr) {
        msg_info("the lock of %s %s that worker %P handed over is claimed by no section of the "
                 "configuration any more: closed",
                 kind_name(t.kind), first_key(t), late->pid);
    }
    else {
        msg_info("the supervisor gives up the lock it kept for %s %s: no section of the "
                 "configuration claims it any more",
                 kind_name(t.kind), first_key(t));
    }
    close_locks(t);
}

// Closes the locks kept for what nothing configured claims, and forgets what nobody has and
// nothing keeps.
void prune(struct kelvor_main_s *main)
{
    prune_due = FALSE;
    std::vector<thing *> gone;
    for (thing &t : things) {
        keep_if_wanted(main, t, nullptr);
        if (t.holder == nullptr && t.locks.empty() && !is_wanted(what_is_wanted(main), t)) {
            gone.push_back(&t);
        }
    }
    for (thing *t : gone) {
        forget(t);
    }
}

// The thing that w has of kind, NULL where it has none.
thing *held_by(const kelvor_worker *w, gint kind)
{
    for (thing *t : named_by(w, kind)) {
        if (t->holder == w) {
            return t;
        }
    }
    return nullptr;
}

void keep(struct kelvor_main_s *main, kelvor_worker *w, gint kind, gint fd, gboolean cut)
{
    thing *t = held_by(w, kind);
    const gchar *what = t != nullptr                        ? first_key(*t)
                        : kelvor_claims_has(&w->claims, kind) ? key_of(&w->claims, kind, 0)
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
        things.push_back(thing{kind, {}, {}, {}, w, {}, nullptr});
        t = &things.back();
        add_claim_keys(*t, &w->claims);
    }
    // The lock the worker holds now replaces every one kept for the thing: their files are no
    // longer at its path, or it is the same open file.
    close_locks(*t);
    const struct kelvor_claim_id id = kelvor_claim_id_of(KELVOR_ROLE_LOCK, st);
    t->locks.push_back({fd, id});
    add_id(*t, id);
    // A worker that a reload replaced hands over late: kept only where the configuration in
    // force claims it.
    if (w->is_dying) {
        keep_if_wanted(main, *t, w);
    }
}

void release(kelvor_worker *w, gint kind)
{
    thing *t = held_by(w, kind);
    if (t != nullptr) {
        t->holder = nullptr;
        set_last(*t, w);
        changed = TRUE;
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
        else if ((msg.type == KELVOR_HANDOVER_ASK || msg.type == KELVOR_HANDOVER_NAME) &&
                 read != nullptr) {
            hand &h = hands[w];
            h.named[msg.kind] = TRUE;
            h.ids[msg.kind].assign(msg.ids, msg.ids + msg.nids);
            if (w->ctx != nullptr && !w->is_dying) {
                section_ids[msg.kind][w->ctx] = h.ids[msg.kind];
            }
            if (msg.type == KELVOR_HANDOVER_ASK) {
                h.waiting[msg.kind] = TRUE;
                waiters.insert(w);
                fresh.insert(w);
            }
            // What is wanted now includes these files.
            want_made = FALSE;
        }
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
        hands[w] = hand{++forks,
                        w->cf != nullptr && w->cf->bind_host != nullptr ? w->cf->bind_host : "",
                        {}, {}, {}, {}};
        want_made = FALSE;
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            for (guint i = 0; kelvor_claims_has(&w->claims, k) && i < w->claims.keys[k]->len; i++) {
                workers_by_key[k][key_of(&w->claims, k, i)].push_back(w);
            }
        }
    }
}

void holds_serve(struct kelvor_main_s *main)
{
    gboolean read = FALSE;
    for (gboolean more = TRUE; more;) {
        more = FALSE;
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, main->workers);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            read_channel(main, static_cast<kelvor_worker *>(value), &more);
        }
        read = read || more;
    }
    if (!read) {
        return;
    }
    answer_waiting();
    if (prune_due) {
        prune(main);
    }
}

void holds_worker_gone(struct kelvor_main_s *main, kelvor_worker *w)
{
    // Its last messages may still wait there: a lock it handed over is kept all the same.
    read_channel(main, w, nullptr);
    kelvor_close_fd(&w->channel);
    for (thing &t : things) {
        if (t.holder == w) {
            t.holder = nullptr;
            set_last(t, w);
            changed = TRUE;
        }
        if (t.last_holder == w) {
            t.last_holder = nullptr;
        }
    }
    hands.erase(w);
    waiters.erase(w);
    fresh.erase(w);
    want_made = FALSE;
    for (auto &per_kind : workers_by_key) {
        for (auto at = per_kind.begin(); at != per_kind.end();) {
            auto &v = at->second;
            v.erase(std::remove(v.begin(), v.end(), w), v.end());
            at = v.empty() ? per_kind.erase(at) : std::next(at);
        }
    }
    kelvor_claims_clear(&w->claims);
    answer_waiting();
    prune(main);
}

void holds_reload_begin(void)
{
    reload_forking = TRUE;
}

void holds_prune(struct kelvor_main_s *main)
{
    reload_forking = FALSE;
    // A new configuration: its sections' claims are made again.
    section_claims_made = FALSE;
    want_made = FALSE;
    changed = TRUE;
    answer_waiting();
    prune(main);
}

void holds_close_in_child(struct kelvor_main_s *main)
{
    // Only the descriptors go: the records stay as they are, unwritten, so that a fork from a
    // supervisor of hundreds of disks copies none of their pages. The child never reads them.
    for (const thing &t : things) {
        for (const kept_lock &l : t.locks) {
            close(l.fd);
        }
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        const gint fd = static_cast<kelvor_worker *>(value)->channel;
        if (fd != -1) {
            close(fd);
        }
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
