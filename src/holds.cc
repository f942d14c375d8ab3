// Who has what the supervisor's workers claim, the locks it keeps for them, and their
// channels.
#include "holds.h"

#include <fcntl.h>
#include <sys/epoll.h>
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
#include "util_proc.h"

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
    gboolean given[KELVOR_CLAIM_KINDS];                   // it was given or handed one over
};

std::list<thing> things;
// Every key and file of a thing leads to it.
std::unordered_map<std::string, thing *> by_key[KELVOR_CLAIM_KINDS];
std::unordered_map<kelvor_claim_id, thing *, id_hash, id_equal> by_id[KELVOR_CLAIM_KINDS];
std::unordered_map<const kelvor_worker *, hand> hands;
// The living workers by the keys of their claims and by the files their asks named; those
// whose claim of a kind has not named its files yet.
std::unordered_map<std::string, std::vector<kelvor_worker *>> workers_by_key[KELVOR_CLAIM_KINDS];
std::unordered_map<kelvor_claim_id, std::vector<kelvor_worker *>, id_hash, id_equal>
    workers_by_id[KELVOR_CLAIM_KINDS];
std::unordered_set<kelvor_worker *> unnamed[KELVOR_CLAIM_KINDS];
// The workers whose ask waits, and those among them asked since the last answers.
std::unordered_set<kelvor_worker *> waiters;
std::unordered_set<kelvor_worker *> fresh;
// The things given back or left since the last answers: the asks that name them are looked
// at again; every ask after a reload.
std::unordered_set<thing *> touched;
gboolean all_touched;
guint64 forks;
// Files that things were known by until a change: the asks that named them are looked at
// again with the things touched.
std::vector<kelvor_claim_id> dropped_ids[KELVOR_CLAIM_KINDS];
// The claims of the configuration's sections, made once per configuration, and their keys.
std::vector<struct kelvor_claims> section_claims;
gboolean section_claims_made;
std::unordered_set<std::string> section_keys[KELVOR_CLAIM_KINDS];
// The channels with a message to read; once it fails, every channel is read instead.
gint ready_fd = -1;
gboolean ready_failed;
// A kept lock that nothing configured may claim waits for the asks of the workers that have
// not named their files yet: they may name its files under another spelling.
gboolean prune_due;
// A reload is forking its workers (holds_reload_begin to holds_prune).
gboolean reload_forking;

const gchar *kind_name(gint kind)
{
    return kind == KELVOR_CLAIM_STORE  ? "the store"
           : kind == KELVOR_CLAIM_DATA ? "the store's data"
                                       : "control socket";
}

// The role of a lock's file of kind among the files that asks name.
kelvor_claim_role lock_role(gint kind)
{
    return kind == KELVOR_CLAIM_DATA ? KELVOR_ROLE_DATA : KELVOR_ROLE_LOCK;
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

// The files t is known by, made again from what holds them now: the locks kept for it (open,
// so that their files cannot be reused meanwhile) and the latest ask of the living worker that
// has it. Nothing else: a file that was t's once may be another's by now.
void refresh_ids(thing &t)
{
    auto &index = by_id[t.kind];
    std::vector<kelvor_claim_id> now;
    auto add = [&now](const kelvor_claim_id &id) {
        for (const auto &x : now) {
            if (kelvor_claim_id_same(x, id)) {
                return;
            }
        }
        now.push_back(id);
    };
    for (const kept_lock &l : t.locks) {
        add(l.id);
    }
    if (t.holder != nullptr) {
        auto h = hands.find(t.holder);
        for (const auto &id : h != hands.end() ? h->second.ids[t.kind]
                                               : std::vector<kelvor_claim_id>{}) {
            add(id);
        }
    }
    for (const auto &id : t.ids) {
        auto at = index.find(id);
        if (at != index.end() && at->second == &t) {
            index.erase(at);
        }
        if (std::none_of(now.begin(), now.end(),
                         [&id](const kelvor_claim_id &x) { return kelvor_claim_id_same(x, id); })) {
            dropped_ids[t.kind].push_back(id);
        }
    }
    t.ids = now;
    for (const auto &id : t.ids) {
        index[id] = &t;
    }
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
        kelvor_supervisor_fd_remove(l.fd);
        close(l.fd);
    }
    t.locks.clear();
    refresh_ids(t);
}

void forget(thing *t)
{
    for (const auto &id : t->ids) {
        dropped_ids[t->kind].push_back(id);
    }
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
    touched.erase(t);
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
    refresh_ids(into);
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
            refresh_ids(*t);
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
    t->holder = w;
    refresh_ids(*t);
    // The lock of the file at the asker's path now, else the one kept for the thing: the
    // asker tells a replaced file by it.
    const kept_lock *give = t->locks.empty() ? nullptr : &t->locks.front();
    for (const kept_lock &l : t->locks) {
        for (const auto &id : h.ids[kind]) {
            if (kelvor_claim_id_same(id, l.id)) {
                give = &l;
            }
        }
    }
    struct kelvor_handover_msg msg = kelvor_handover_make(KELVOR_HANDOVER_GIVE, kind);
    msg.found = give != nullptr ? 1 : 0;
    send_to(w, msg, give != nullptr ? give->fd : -1);
    h.waiting[kind] = FALSE;
    h.told[kind] = 0;
    h.given[kind] = TRUE;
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
    auto consider = [&order](kelvor_worker *w, gint k) {
        hand &h = hands[w];
        if (h.waiting[k] && w->is_dying) {
            h.waiting[k] = FALSE;
        }
        if (h.waiting[k]) {
            order.push_back({w, k, successor(w, k), h.seq});
        }
    };
    if (all_touched) {
        for (kelvor_worker *w : waiters) {
            for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
                consider(w, k);
            }
        }
    }
    else {
        // The asks that came, and those that name a thing touched (by a spelling or a file):
        // no other answer can have changed.
        for (kelvor_worker *w : fresh) {
            for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
                consider(w, k);
            }
        }
        for (const thing *t : touched) {
            auto look = [&](const std::vector<kelvor_worker *> &ws) {
                for (kelvor_worker *w : ws) {
                    if (waiters.count(w) > 0) {
                        consider(w, t->kind);
                    }
                }
            };
            for (const auto &key : t->keys) {
                auto at = workers_by_key[t->kind].find(key);
                if (at != workers_by_key[t->kind].end()) {
                    look(at->second);
                }
            }
            for (const auto &id : t->ids) {
                auto at = workers_by_id[t->kind].find(id);
                if (at != workers_by_id[t->kind].end()) {
                    look(at->second);
                }
            }
        }
        // The asks that found a thing by a file it is no longer known by.
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            for (const auto &id : dropped_ids[k]) {
                auto at = workers_by_id[k].find(id);
                for (kelvor_worker *w : at != workers_by_id[k].end()
                                            ? at->second
                                            : std::vector<kelvor_worker *>{}) {
                    if (waiters.count(w) > 0) {
                        consider(w, k);
                    }
                }
            }
        }
    }
    all_touched = FALSE;
    touched.clear();
    fresh.clear();
    for (auto &d : dropped_ids) {
        d.clear();
    }
    std::sort(order.begin(), order.end(), [](const waiter &a, const waiter &b) {
        if (a.first != b.first) {
            return a.first > b.first;
        }
        return a.seq != b.seq ? a.seq < b.seq : a.kind < b.kind;
    });
    // One ask may be found by several things, and be fresh as well.
    order.erase(std::unique(order.begin(), order.end(),
                            [](const waiter &a, const waiter &b) {
                                return a.w == b.w && a.kind == b.kind;
                            }),
                order.end());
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

void index_worker_ids(kelvor_worker *w, gint kind, const std::vector<kelvor_claim_id> &ids,
                      gboolean add)
{
    for (const auto &id : ids) {
        auto &v = workers_by_id[kind][id];
        v.erase(std::remove(v.begin(), v.end(), w), v.end());
        if (add) {
            v.push_back(w);
        }
        if (v.empty()) {
            workers_by_id[kind].erase(id);
        }
    }
}

// The claims of the configuration in force, made again after a reload.
void make_section_claims(struct kelvor_main_s *main)
{
    if (section_claims_made) {
        return;
    }
    for (auto &c : section_claims) {
        kelvor_claims_clear(&c);
    }
    section_claims.clear();
    for (GList *cur = main->cfg != nullptr ? main->cfg->workers : nullptr; cur != nullptr;
         cur = cur->next) {
        auto cf = static_cast<struct worker_conf *>(cur->data);
        if (cf->worker != nullptr && cf->worker->worker_claims_func != nullptr) {
            struct kelvor_claims c = {};
            cf->worker->worker_claims_func(cf->ctx, &c);
            section_claims.push_back(c);
        }
    }
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        section_keys[k].clear();
    }
    for (const auto &c : section_claims) {
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            for (guint i = 0; kelvor_claims_has(&c, k) && i < c.keys[k]->len; i++) {
                section_keys[k].insert(key_of(&c, k, i));
            }
        }
    }
    section_claims_made = TRUE;
}

gboolean any_serving(const std::vector<kelvor_worker *> &ws)
{
    return std::any_of(ws.begin(), ws.end(), [](const kelvor_worker *w) { return !w->is_dying; });
}

// Whether a section of the configuration in force (by its keys: those of every worker t was
// given to are t's, a worker that failed and waits to be forked again included) or a living
// worker that serves claims t, by a key or by the files its latest ask named.
gboolean is_wanted(struct kelvor_main_s *main, const thing &t)
{
    make_section_claims(main);
    for (const auto &k : t.keys) {
        if (section_keys[t.kind].count(k) > 0) {
            return TRUE;
        }
        auto at = workers_by_key[t.kind].find(k);
        if (at != workers_by_key[t.kind].end() && any_serving(at->second)) {
            return TRUE;
        }
    }
    for (const auto &id : t.ids) {
        auto at = workers_by_id[t.kind].find(id);
        if (at != workers_by_id[t.kind].end() && any_serving(at->second)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Whether a worker that serves has not named its files of kind yet: they may be any thing's.
gboolean undecided(gint kind)
{
    return std::any_of(unnamed[kind].begin(), unnamed[kind].end(),
                       [](const kelvor_worker *w) { return !w->is_dying; });
}

// Closes t's locks where nothing configured claims it (once every claim named its files);
// late: the worker that a reload replaced handed it over only now. Whether t is wanted.
gboolean keep_if_wanted(struct kelvor_main_s *main, thing &t, const kelvor_worker *late)
{
    if (is_wanted(main, t)) {
        return TRUE;
    }
    if (t.locks.empty()) {
        return FALSE;
    }
    if (undecided(t.kind)) {
        prune_due = TRUE;
        return FALSE;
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
    return FALSE;
}

// Closes the locks kept for what nothing configured claims, and forgets what nobody has and
// nothing keeps: of the things given (each once), else of all.
void prune(struct kelvor_main_s *main, const std::vector<thing *> *some = nullptr)
{
    std::vector<thing *> all;
    if (some == nullptr) {
        prune_due = FALSE;
        for (thing &t : things) {
            all.push_back(&t);
        }
    }
    std::vector<thing *> gone;
    for (thing *t : some != nullptr ? *some : all) {
        if (!keep_if_wanted(main, *t, nullptr) && t->holder == nullptr && t->locks.empty()) {
            gone.push_back(t);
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
    hands[w].given[kind] = TRUE;
    if (t == nullptr) {
        // Handed over without an ask: kept for the worker's claim.
        things.push_back(thing{kind, {}, {}, {}, w, {}, nullptr});
        t = &things.back();
        add_claim_keys(*t, &w->claims);
    }
    // The lock the worker holds now replaces every one kept for the thing: their files are no
    // longer at its path, or it is the same open file.
    close_locks(*t);
    const struct kelvor_claim_id id = kelvor_claim_id_of(lock_role(kind), st);
    t->locks.push_back({fd, id});
    kelvor_supervisor_fd_add(fd);
    refresh_ids(*t);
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
        refresh_ids(*t);
        touched.insert(t);
    }
}

// w's channel joins the set of those read when a message comes; without the set (it could not
// be made) every channel is read.
void watch(kelvor_worker *w)
{
    if (ready_failed) {
        return;
    }
    if (ready_fd < 0) {
        ready_fd = epoll_create1(EPOLL_CLOEXEC);
        if (ready_fd < 0) {
            ready_failed = TRUE;
            msg_warn("cannot make the set of the workers' channels: %s; every channel is read "
                     "for each message",
                     strerror(errno));
            return;
        }
        kelvor_supervisor_fd_add(ready_fd);
    }
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = w;
    if (epoll_ctl(ready_fd, EPOLL_CTL_ADD, w->channel, &ev) == -1) {
        msg_warn("cannot watch the channel of worker %P: %s; every channel is read for each "
                 "message",
                 w->pid, strerror(errno));
        kelvor_supervisor_fd_remove(ready_fd);
        close(ready_fd);
        ready_fd = -1;
        ready_failed = TRUE;
    }
}

void unwatch(kelvor_worker *w)
{
    if (ready_fd >= 0 && w->channel >= 0) {
        epoll_ctl(ready_fd, EPOLL_CTL_DEL, w->channel, nullptr);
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
            unnamed[msg.kind].erase(w);
            index_worker_ids(w, msg.kind, h.ids[msg.kind], FALSE);
            h.ids[msg.kind].assign(msg.ids, msg.ids + msg.nids);
            index_worker_ids(w, msg.kind, h.ids[msg.kind], TRUE);
            // What it has is known by the files it names now.
            if (thing *t = h.given[msg.kind] ? held_by(w, msg.kind) : nullptr) {
                refresh_ids(*t);
            }
            if (msg.type == KELVOR_HANDOVER_ASK) {
                h.waiting[msg.kind] = TRUE;
                waiters.insert(w);
                fresh.insert(w);
            }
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
        kelvor_supervisor_fd_add(w->channel);
        hands[w] = hand{++forks,
                        w->cf != nullptr && w->cf->bind_host != nullptr ? w->cf->bind_host : "",
                        {}, {}, {}, {}, {}};
        for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
            if (kelvor_claims_has(&w->claims, k)) {
                unnamed[k].insert(w);
            }
            for (guint i = 0; kelvor_claims_has(&w->claims, k) && i < w->claims.keys[k]->len; i++) {
                workers_by_key[k][key_of(&w->claims, k, i)].push_back(w);
            }
        }
        watch(w);
    }
}

void holds_serve(struct kelvor_main_s *main)
{
    gboolean read = FALSE;
    for (gboolean more = TRUE; more;) {
        more = FALSE;
        if (ready_fd < 0) {
            GHashTableIter it;
            gpointer key, value;
            g_hash_table_iter_init(&it, main->workers);
            while (g_hash_table_iter_next(&it, &key, &value)) {
                read_channel(main, static_cast<kelvor_worker *>(value), &more);
            }
        }
        else {
            // Only the channels with something to read: a supervisor of hundreds of disks
            // would read every one for each message.
            struct epoll_event evs[64];
            gint n;
            while ((n = epoll_wait(ready_fd, evs, G_N_ELEMENTS(evs), 0)) > 0) {
                for (gint i = 0; i < n; i++) {
                    auto w = static_cast<kelvor_worker *>(evs[i].data.ptr);
                    read_channel(main, w, &more);
                    if (w->channel_done) {
                        unwatch(w);
                    }
                }
            }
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
    unwatch(w);
    kelvor_supervisor_fd_remove(w->channel);
    kelvor_close_fd(&w->channel);
    // What it had, and what it claimed (it may have been the worker a thing went to next):
    // their asks are looked at again, and what nobody claims now is let go.
    std::vector<thing *> its;
    auto add = [&its](thing *t) {
        if (std::find(its.begin(), its.end(), t) == its.end()) {
            its.push_back(t);
        }
    };
    for (thing &t : things) {
        if (t.holder == w) {
            t.holder = nullptr;
            set_last(t, w);
            refresh_ids(t);
            add(&t);
        }
        if (t.last_holder == w) {
            t.last_holder = nullptr;
        }
    }
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        for (thing *t : named_by(w, k)) {
            add(t);
        }
    }
    touched.insert(its.begin(), its.end());
    auto h = hands.find(w);
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        if (h != hands.end()) {
            index_worker_ids(w, k, h->second.ids[k], FALSE);
        }
        unnamed[k].erase(w);
        for (guint i = 0; kelvor_claims_has(&w->claims, k) && i < w->claims.keys[k]->len; i++) {
            auto at = workers_by_key[k].find(key_of(&w->claims, k, i));
            if (at != workers_by_key[k].end()) {
                auto &v = at->second;
                v.erase(std::remove(v.begin(), v.end(), w), v.end());
                if (v.empty()) {
                    workers_by_key[k].erase(at);
                }
            }
        }
    }
    hands.erase(w);
    waiters.erase(w);
    fresh.erase(w);
    kelvor_claims_clear(&w->claims);
    // Pruned first: a thing let go is one no living worker claims, so no ask waits for it.
    prune(main, &its);
    answer_waiting();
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
    all_touched = TRUE;
    answer_waiting();
    prune(main);
}

guint holds_count(void)
{
    guint n = 0;
    for (const thing &t : things) {
        n += static_cast<guint>(t.locks.size());
    }
    return n;
}
