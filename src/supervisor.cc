// The supervisor: forks the workers of every section on shared listening sockets, replaces
// the ones that fail, reloads the configuration, passes log reopens on, and shuts down.
#include <cerrno>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cfg_file.h"
#include "config.h"
#include "holds.h"
#include "logger.h"
#include "main.h"
#include "map.h"
#include "mem_pool.h"
#include "nbd_worker.h"
#include "symbols_cache.h"
#include "util.h"
#include "util_net.h"
#include "util_proc.h"

worker_t nbd_worker = {
    "nbd",            // name
    init_nbd_worker,  // worker_init_func
    start_nbd_worker, // worker_start_func
    TRUE,             // has_socket
    FALSE,            // unique
    FALSE,            // threaded
    FALSE,            // killable
    60,               // waitsecs
    TRUE,             // one_process: one storage per process
    nbd_worker_claims, // the control socket's paths and the store
};

worker_t *workers[] = {&nbd_worker, nullptr};

namespace {

// Listening descriptors by listen key, made on first use, so an address that a reload keeps
// keeps its socket. One of the configuration with no worker left behind it stops listening,
// so that clients are refused, but stays bound, so that no other program takes its port
// meanwhile; a reload that forks a worker for it listens on it again. One no section names
// any more is closed (see close_idle_listen_sockets).
struct listen_socket {
    gint fd;
    std::string name;   // the bind text, for the log
    gint family;
    gboolean listening; // FALSE: bound and refusing connections
};
std::unordered_map<uintptr_t, listen_socket> listen_sockets;

// The configurations the supervisor has run, counted: a worker of an older one ends once a
// worker of the current one that claims what it owns has been forked, and is forked again
// only from a kept section (below).
guint config_generation = 0;

// A section of a replaced configuration whose worker serves on because the section that
// replaces it could not bind its new port: its record and context, made again from its
// parameters in a pool of its own, outlive that configuration, so that the worker is forked
// again as it was, on its old port, until a reload binds the new one. Found by the copy's
// context, which the records of its workers and delayed forks share.
struct kept_section {
    memory_pool_t *pool;
    struct worker_conf *cf; // in pool
    guint generation;       // the configuration it was forked from
};
std::unordered_map<gconstpointer, kept_section> kept_sections;

const kept_section *kept_of(const struct worker_conf *cf)
{
    if (cf == nullptr || cf->ctx == nullptr || kept_sections.empty()) {
        return nullptr;
    }
    auto found = kept_sections.find(cf->ctx);
    return found != kept_sections.end() ? &found->second : nullptr;
}

// Section copies whose worker is forked at the next alarm, the most recently delayed first.
GList *workers_pending = nullptr;

// A descriptor kept in reserve for reading a reload's configuration: forks that are tried
// again, and the locks workers hand over, may take every other one where the limit of open
// files is short, and a configuration with fewer disks must still be read.
gint reserve_fd = -1;

void take_reserve()
{
    if (reserve_fd == -1) {
        reserve_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
}

volatile sig_atomic_t do_terminate = 0;
volatile sig_atomic_t child_dead = 0;
volatile sig_atomic_t do_restart = 0;
volatile sig_atomic_t do_reopen_log = 0;
volatile sig_atomic_t got_alarm = 0;

// Copies of the signal information records received, in the order they came. The handler
// fills them without allocating: during the shutdown the signals stay unblocked and it may
// interrupt any work, an allocation too. They are read and emptied only while the handled
// signals are blocked; records past the capacity are not kept (each wake-up brings at most
// one of each of the handled signals, and the shutdown reads none). SIGIO, which only says
// that a channel has a message, is not kept.
struct signal_records {
    siginfo_t rec[64];
    volatile sig_atomic_t count;
};
signal_records signals_info;

constexpr guint FORK_DELAY_SECS = 2;
constexpr guint SHUTDOWN_SOFT_SECS = 10;
volatile sig_atomic_t got_io = 0;
// A worker that cannot start for a want that can pass is forked again every FORK_DELAY_SECS;
// its failure is logged at the first attempt and then once in this period.
constexpr gint64 RETRY_NOTE_US = 30 * G_USEC_PER_SEC;

// The descriptors the supervisor holds per disk: the listening socket, the worker's channel,
// the three locks it keeps for the worker (control socket, store, data) and, during a reload,
// the channel of the worker that replaces it. What the hard limit of open files must leave room
// for, with the supervisor's own besides (standard streams, log, pid file, event base, the
// configuration a reload reads, the directories a worker's fork walks).
constexpr guint SUPERVISOR_FDS_PER_DISK = 6;
constexpr guint SUPERVISOR_FDS_OWN = 16;
// A start or a reload that forks many workers reads their channels after every so many forks.
constexpr guint SERVE_EVERY_FORKS = 16;

// Async-signal-safe: the handled signals are blocked while it runs, so it never runs twice at
// once, and it only copies the record and sets a flag.
void sig_handler(gint signo, siginfo_t *info, void *unused)
{
    if (signo == SIGIO) {
        got_io = 1;
        return;
    }
    const sig_atomic_t n = signals_info.count;
    if (n < (sig_atomic_t)G_N_ELEMENTS(signals_info.rec)) {
        memcpy(&signals_info.rec[n], info, sizeof(siginfo_t));
        signals_info.count = n + 1;
    }

    switch (signo) {
    case SIGHUP:
        do_restart = 1;
        break;
    case SIGINT:
    case SIGTERM:
        do_terminate = 1;
        break;
    case SIGUSR1:
        do_reopen_log = 1;
        break;
    case SIGALRM:
        got_alarm = 1;
        break;
    case SIGCHLD:
        child_dead = 1;
        break;
    default:
        break;
    }
}

void free_worker(struct kelvor_main_s *main, kelvor_worker *w)
{
    holds_worker_gone(main, w);
    g_free(w->cf);
    g_free(w);
}

const gchar *worker_type_name(kelvor_worker *w)
{
    return g_quark_to_string(w->type);
}

gboolean remove_related_process(pid_t pid)
{
    if (kelvor_opts.other_workers == nullptr) {
        return FALSE;
    }
    for (guint i = 0; i < kelvor_opts.other_workers->len; i++) {
        if (g_array_index(kelvor_opts.other_workers, pid_t, i) == pid) {
            g_array_remove_index(kelvor_opts.other_workers, i);
            return TRUE;
        }
    }
    return FALSE;
}

// An attempt of cf failed for a want that can pass: counted, and its line noted when it was
// logged.
void retry_failed(struct worker_conf *cf, gint64 now)
{
    if (cf->retry.since == 0) {
        cf->retry.since = now;
    }
    cf->retry.attempts++;
    if (cf->retry.note_due) {
        cf->retry.noted = now;
    }
}

void handle_dead_child(struct kelvor_main_s *main, pid_t pid, gint status)
{
    auto w = static_cast<kelvor_worker *>(g_hash_table_lookup(main->workers, GINT_TO_POINTER(pid)));
    if (w == nullptr) {
        if (remove_related_process(pid)) {
            msg_info("related process %P terminated", pid);
        }
        return;
    }
    g_hash_table_remove(main->workers, GINT_TO_POINTER(pid));

    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        msg_info("%s process %P terminated normally", worker_type_name(w), pid);
        free_worker(main, w);
        return;
    }
    const gboolean can_pass = WIFEXITED(status) && WEXITSTATUS(status) == KELVOR_WORKER_EXIT_RETRY;
    if (can_pass) {
        // The worker's own line says what it lacks, when it is due.
        if (w->cf->retry.note_due) {
            msg_info("%s process %P could not start yet: it is forked again every %ud s",
                     worker_type_name(w), pid, FORK_DELAY_SECS);
        }
    }
    else if (WIFSIGNALED(status)) {
        msg_warn("%s process %P terminated abnormally by signal: %d", worker_type_name(w), pid,
                 WTERMSIG(status));
    }
    else {
        msg_warn("%s process %P terminated abnormally", worker_type_name(w), pid);
    }
    if (w->is_dying) {
        free_worker(main, w);
        return;
    }
    if (w->generation != config_generation) {
        if (kept_of(w->cf) == nullptr) {
            // It served only until the worker of its section in the configuration in force
            // is forked (that fork is delayed), and that one serves the disk.
            free_worker(main, w);
            return;
        }
        msg_info("%s process %P served %s for a section whose new port cannot be bound: it is "
                 "forked again there until a reload binds that port",
                 worker_type_name(w), pid, w->cf->bind_host != nullptr ? w->cf->bind_host : "");
    }
    if (can_pass) {
        retry_failed(w->cf, g_get_monotonic_time());
    }
    else {
        w->cf->retry = {};
    }
    delay_fork(w->cf);
    w->cf = nullptr;
    free_worker(main, w);
}

// Collects every child that has ended: one SIGCHLD may stand for several, and a stopped or
// continued child must not make the loop wait.
void collect_children(struct kelvor_main_s *main)
{
    debug_print("catch SIGCHLD signal, finding terminated worker");
    for (;;) {
        gint status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            break;
        }
        handle_dead_child(main, pid, status);
    }
}

void send_to_workers(struct kelvor_main_s *main, gint signo, gboolean log_each, gboolean mark_dying)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (log_each) {
            msg_info("send signal to worker %P", w->pid);
        }
        if (mark_dying) {
            w->is_dying = TRUE;
        }
        if (kill(w->pid, signo) == -1) {
            msg_err("kill failed for pid %P: %s", w->pid, strerror(errno));
        }
    }
}

void reopen_log_handler(struct kelvor_main_s *main)
{
    send_to_workers(main, SIGUSR1, FALSE, FALSE);
}

// Sections still waiting for their delayed fork belong to the configuration being replaced;
// the reload forks a complete set of its own. Those of kept sections stay where keep_kept is
// set: the reload sees to them once it knows which ports it could bind.
void drop_pending_workers(gboolean keep_kept = FALSE)
{
    for (GList *cur = workers_pending; cur != nullptr;) {
        GList *next = cur->next;
        auto cf = static_cast<struct worker_conf *>(cur->data);
        if (!keep_kept || kept_of(cf) == nullptr) {
            g_free(cf);
            workers_pending = g_list_delete_link(workers_pending, cur);
        }
        cur = next;
    }
}

// Frees the kept sections that no worker and no delayed fork is made from any more (all of
// them at the shutdown, once the workers and the delayed forks are gone).
void release_kept_sections(struct kelvor_main_s *main)
{
    if (kept_sections.empty()) {
        return;
    }
    std::unordered_set<gconstpointer> used;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (w->cf != nullptr) {
            used.insert(w->cf->ctx);
        }
    }
    for (GList *cur = workers_pending; cur != nullptr; cur = cur->next) {
        used.insert(static_cast<struct worker_conf *>(cur->data)->ctx);
    }
    for (auto k = kept_sections.begin(); k != kept_sections.end();) {
        if (used.count(k->first) != 0) {
            ++k;
            continue;
        }
        memory_pool_delete(k->second.pool);
        k = kept_sections.erase(k);
    }
}

// The listening descriptors that the workers hold, into held (a worker winding down after a
// reload holds the one it inherited until it ends), and those that a worker accepts on, or
// one to be forked will, into accepting.
void listen_sockets_in_use(struct kelvor_main_s *main, std::unordered_set<gint> &held,
                           std::unordered_set<gint> &accepting)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (w->cf == nullptr) {
            continue;
        }
        held.insert(w->cf->listen_sock);
        if (!w->is_dying) {
            accepting.insert(w->cf->listen_sock);
        }
    }
    for (GList *cur = workers_pending; cur != nullptr; cur = cur->next) {
        accepting.insert(static_cast<struct worker_conf *>(cur->data)->listen_sock);
    }
}

// The listening descriptors of the sections of the configuration in force.
std::unordered_set<gint> listen_sockets_configured(struct kelvor_main_s *main)
{
    std::unordered_set<gint> fds;
    for (GList *cur = main->cfg->workers; cur != nullptr; cur = cur->next) {
        auto cf = static_cast<struct worker_conf *>(cur->data);
        if (cf->worker != nullptr && cf->worker->has_socket && cf->bind_family != 0) {
            fds.insert(cf->listen_sock);
        }
    }
    return fds;
}

// A TCP socket stops listening but keeps its address: shutdown of a listening socket resets
// the connections that wait in its backlog and leaves it bound, and without SO_REUSEADDR no
// other socket may bind the port meanwhile. FALSE where that cannot be done.
gboolean stop_listening(listen_socket &ls)
{
    gint off = 0;
    if (ls.family != AF_INET || shutdown(ls.fd, SHUT_RD) == -1 ||
        setsockopt(ls.fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof(off)) == -1) {
        return FALSE;
    }
    ls.listening = FALSE;
    return TRUE;
}

// A listening socket that nobody accepts on would let clients connect and hang in the
// handshake: it stops listening, so that they are refused, until a reload forks a worker for
// it; the port stays the daemon's. One that no section names any more is closed once no
// worker holds it either: a worker winding down keeps the port bound, and a reload that
// names the address again before it has ended listens on this socket again, where a new one
// could not be bound.
void close_idle_listen_sockets(struct kelvor_main_s *main)
{
    std::unordered_set<gint> held, accepting;
    listen_sockets_in_use(main, held, accepting);
    const auto configured = listen_sockets_configured(main);
    for (auto it = listen_sockets.begin(); it != listen_sockets.end();) {
        listen_socket &ls = it->second;
        if (accepting.count(ls.fd) != 0) {
            ++it;
            continue;
        }
        const gboolean named = configured.count(ls.fd) != 0;
        if (!named && held.count(ls.fd) != 0) {
            // Kept for the worker that still holds it; refusing connections meanwhile.
            if (ls.listening) {
                stop_listening(ls);
            }
            ++it;
            continue;
        }
        if (!named) {
            msg_info("%s is no longer configured: its listening socket is closed", ls.name.c_str());
        }
        else if (!ls.listening) {
            ++it;
            continue;
        }
        else if (stop_listening(ls)) {
            msg_warn("no worker is left to serve %s and none is to be started: its port "
                     "refuses connections, and stays this daemon's, until a reload starts one",
                     ls.name.c_str());
            ++it;
            continue;
        }
        else {
            msg_warn("no worker is left to serve %s and none is to be started: its listening "
                     "socket is closed until a reload starts one",
                     ls.name.c_str());
        }
        kelvor_supervisor_fd_remove(ls.fd);
        close(ls.fd);
        it = listen_sockets.erase(it);
    }
}

// The claims of a section's worker (what it will own), into *claims; FALSE when it has none.
gboolean section_claims(const struct worker_conf *cf, struct kelvor_claims *claims)
{
    *claims = {};
    if (cf->worker == nullptr || cf->worker->worker_claims_func == nullptr) {
        return FALSE;
    }
    cf->worker->worker_claims_func(cf->ctx, claims);
    return TRUE;
}

gboolean claims_meet(const struct kelvor_claims *a, const struct kelvor_claims *b)
{
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        if (kelvor_claims_share(a, b, k)) {
            return TRUE;
        }
    }
    return FALSE;
}

// Whether claims meet what section cf's worker will own.
gboolean meets_section(const struct kelvor_claims *claims, const struct worker_conf *cf)
{
    struct kelvor_claims c;
    if (!section_claims(cf, &c)) {
        return FALSE;
    }
    const gboolean meet = claims_meet(claims, &c);
    kelvor_claims_clear(&c);
    return meet;
}

// Tells a worker of a replaced configuration to wind down: it takes no more connections,
// serves those it has for its grace, and hands over to the worker that replaces it.
void retire(kelvor_worker *w)
{
    msg_info("send signal to worker %P", w->pid);
    w->is_dying = TRUE;
    if (kill(w->pid, SIGUSR2) == -1) {
        msg_err("kill failed for pid %P: %s", w->pid, strerror(errno));
    }
}

// The workers of replaced configurations by the keys of their claims (kind, then the key), as
// they were at the last reload: found by the key, not by a walk over every worker, for each
// fork of hundreds. A pid that has ended since is no longer in the table of workers.
std::unordered_map<std::string, std::vector<pid_t>> older_owners;

std::string owner_key(gint kind, const gchar *key)
{
    return std::to_string(kind) + ":" + key;
}

void index_older_owners(struct kelvor_main_s *main)
{
    older_owners.clear();
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        for (gint k = 0; k < KELVOR_CLAIM_KINDS && !w->is_dying; k++) {
            for (guint i = 0; kelvor_claims_has(&w->claims, k) && i < w->claims.keys[k]->len; i++) {
                const auto *path = static_cast<const gchar *>(g_ptr_array_index(w->claims.keys[k], i));
                older_owners[owner_key(k, path)].push_back(w->pid);
            }
        }
    }
}

// The worker just forked for the configuration in force replaces the workers of older ones
// that own what it claims: they wind down now, not before, so that a disk whose new worker
// cannot be forked yet is served by the old one until it is.
void retire_replaced_by(struct kelvor_main_s *main, const kelvor_worker *nw)
{
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        for (guint i = 0; kelvor_claims_has(&nw->claims, k) && i < nw->claims.keys[k]->len; i++) {
            const auto *path = static_cast<const gchar *>(g_ptr_array_index(nw->claims.keys[k], i));
            auto found = older_owners.find(owner_key(k, path));
            if (found == older_owners.end()) {
                continue;
            }
            for (pid_t pid : found->second) {
                auto w = static_cast<kelvor_worker *>(
                    g_hash_table_lookup(main->workers, GINT_TO_POINTER(pid)));
                if (w != nullptr && !w->is_dying && w->generation != config_generation) {
                    retire(w);
                }
            }
        }
    }
}

// A copy of section cf in pool that lives as long as the pool: the record, its bind text,
// and a context of its own, into which the section's parameters are read again as the reader
// read them (its strings go into the pool). NULL, logged, where that fails.
struct worker_conf *copy_section(const struct worker_conf *cf, memory_pool_t *pool)
{
    if (cf->worker == nullptr || cf->worker->worker_init_func == nullptr ||
        cf->params == nullptr) {
        return nullptr;
    }
    auto copy =
        static_cast<struct worker_conf *>(memory_pool_alloc0(pool, sizeof(struct worker_conf)));
    *copy = *cf;
    copy->bind_host = cf->bind_host != nullptr ? memory_pool_strdup(pool, cf->bind_host) : nullptr;
    // Only the reader used these.
    copy->params = nullptr;
    copy->active_workers = nullptr;
    copy->retry = {};
    copy->ctx = cf->worker->worker_init_func();
    if (copy->ctx == nullptr) {
        return nullptr;
    }
    memory_pool_add_destructor(pool, g_free, copy->ctx);
    struct config_file reader = {};
    reader.cfg_pool = pool;
    struct wrk_cbdata cb = {copy, &reader, nullptr, nullptr, nullptr};
    g_hash_table_foreach(cf->params, worker_foreach_callback, &cb);
    if (cb.failed_name != nullptr) {
        msg_err("cannot copy the section of %s: its parameter %s (%s) is refused now",
                copy->bind_host != nullptr ? copy->bind_host : "(no socket)", cb.failed_name,
                cb.failed_value);
        return nullptr;
    }
    return copy;
}

// Worker w of the configuration just replaced serves on for a section whose new port could
// not be bound: its section is kept (copied), so that it is forked again as it was where it
// ends, on its old port. Only while that configuration is not freed yet: one of an older one
// served on only for a delayed fork, and its section is gone.
void keep_section_of(kelvor_worker *w)
{
    if (w->cf == nullptr || kept_of(w->cf) != nullptr || w->generation + 1 != config_generation) {
        return;
    }
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    struct worker_conf *copy = copy_section(w->cf, pool);
    if (copy == nullptr) {
        memory_pool_delete(pool);
        msg_warn("%s process %P serves %s on, but is not forked again should it end",
                 worker_type_name(w), w->pid, w->cf->bind_host != nullptr ? w->cf->bind_host : "");
        return;
    }
    kept_sections.emplace(copy->ctx, kept_section{pool, copy, w->generation});
    g_free(w->cf);
    w->cf = static_cast<struct worker_conf *>(g_memdup2(copy, sizeof(*copy)));
    w->ctx = copy->ctx;
}

// After a reload's forks: every worker of an older configuration winds down, but those that
// own what a section of the new one claims whose worker is still to be forked: a delayed
// fork's, which replaces it when it is forked, and one in unbound, whose port could not be
// bound: that worker serves on, its section kept, until a reload binds the port.
void retire_unclaimed(struct kelvor_main_s *main, const GPtrArray *unbound)
{
    std::vector<struct kelvor_claims> wanted_unbound, wanted_pending;
    auto want = [](std::vector<struct kelvor_claims> &into, const struct worker_conf *cf) {
        struct kelvor_claims c;
        if (section_claims(cf, &c)) {
            into.push_back(c);
        }
    };
    for (guint i = 0; i < unbound->len; i++) {
        want(wanted_unbound,
             static_cast<const struct worker_conf *>(g_ptr_array_index(unbound, i)));
    }
    for (GList *cur = workers_pending; cur != nullptr; cur = cur->next) {
        want(wanted_pending, static_cast<struct worker_conf *>(cur->data));
    }
    auto meets = [](const kelvor_worker *w, const std::vector<struct kelvor_claims> &wanted) {
        return std::any_of(wanted.begin(), wanted.end(), [w](const struct kelvor_claims &c) {
            return claims_meet(&w->claims, &c);
        });
    };
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (w->is_dying || w->generation == config_generation) {
            continue;
        }
        if (meets(w, wanted_unbound)) {
            keep_section_of(w);
        }
        else if (!meets(w, wanted_pending)) {
            retire(w);
        }
    }
    for (auto *wanted : {&wanted_unbound, &wanted_pending}) {
        for (auto &c : *wanted) {
            kelvor_claims_clear(&c);
        }
    }
}

// The delayed forks of kept sections after a reload's binds: those whose disk's section in
// the configuration now in force could not bind its port either go on, unless that
// configuration gives their old port to a section (another disk's); the others are dropped
// (that section's worker serves the disk).
void prune_kept_pending(struct kelvor_main_s *main, const GPtrArray *unbound)
{
    const auto configured = listen_sockets_configured(main);
    for (GList *cur = workers_pending; cur != nullptr;) {
        GList *next = cur->next;
        auto cf = static_cast<struct worker_conf *>(cur->data);
        struct kelvor_claims mine;
        if (kept_of(cf) == nullptr || !section_claims(cf, &mine)) {
            cur = next;
            continue;
        }
        gboolean unbound_too = FALSE;
        for (guint i = 0; i < unbound->len && !unbound_too; i++) {
            unbound_too = meets_section(
                &mine, static_cast<const struct worker_conf *>(g_ptr_array_index(unbound, i)));
        }
        kelvor_claims_clear(&mine);
        if (!unbound_too || configured.count(cf->listen_sock) != 0) {
            g_free(cf);
            workers_pending = g_list_delete_link(workers_pending, cur);
        }
        cur = next;
    }
}

// The configured disks (worker processes) of cfg and the descriptors the supervisor needs for
// them.
guint configured_disks(const struct config_file *cfg)
{
    guint n = 0;
    for (GList *cur = cfg->workers; cur != nullptr; cur = cur->next) {
        auto cf = static_cast<const struct worker_conf *>(cur->data);
        if (cf->worker != nullptr) {
            n += (cf->worker->unique || cf->worker->threaded) ? 1 : cf->count;
        }
    }
    return n;
}

guint64 descriptors_needed(guint disks)
{
    return SUPERVISOR_FDS_OWN + static_cast<guint64>(SUPERVISOR_FDS_PER_DISK) * disks;
}

void do_reload(struct kelvor_main_s *main)
{
    reopen_log_priv(main->logger, main->workers_uid, main->workers_gid);
    msg_info("kelvor " KELVOR_VERSION " is restarting");
    // Read and checked while every worker serves: a configuration that cannot be read or used
    // leaves them all serving, and the delayed forks of the one in force pending.
    kelvor_close_fd(&reserve_fd);
    struct config_file *cfg = read_new_config(main);
    take_reserve();
    if (cfg == nullptr) {
        return;
    }
    check_files_limit(cfg, "the new configuration");
    drop_pending_workers(TRUE);
    // The logger registers its map again when the new configuration sets it up.
    remove_all_maps();
    // The replaced configuration is freed once the sections of the workers that serve on
    // without a successor are copied.
    struct config_file *replaced = install_config(main, cfg);
    config_generation++;
    index_older_owners(main);
    holds_reload_begin();
    g_autoptr(GPtrArray) unbound = g_ptr_array_new();
    spawn_workers(main, unbound);
    prune_kept_pending(main, unbound);
    retire_unclaimed(main, unbound);
    free_config(replaced);
    g_free(replaced);
    // The locks kept for what no worker of the configuration now in force claims are given
    // back: the workers winding down hold theirs until they end.
    holds_prune(main);
    close_idle_listen_sockets(main);
    release_kept_sections(main);
}

void do_log_reopen(struct kelvor_main_s *main)
{
    reopen_log_priv(main->logger, main->workers_uid, main->workers_gid);
    reopen_log_handler(main);
}

// Waits for one worker at shutdown; the alarm interrupts the wait once a second after the
// soft period and counts the type's grace down.
void wait_for_worker(kelvor_worker *w)
{
    worker_t *type = get_worker_by_type(w->type);
    gboolean killed = FALSE;
    for (;;) {
        if (got_alarm) {
            got_alarm = 0;
            set_alarm(1);
        }
        gint status;
        pid_t r = waitpid(w->pid, &status, 0);
        if (r == -1 && errno == EINTR) {
            got_alarm = 1;
            if (type == nullptr || type->killable) {
                msg_info("terminate worker %P with SIGKILL", w->pid);
                kill(w->pid, SIGKILL);
                killed = TRUE;
                break;
            }
            msg_info("waiting for workers to sync [timeout in %d secs]", type->waitsecs);
            if (type->waitsecs > 0) {
                type->waitsecs--;
                if (type->waitsecs == 0) {
                    type->killable = TRUE;
                    msg_info("terminating worker %P with SIGKILL", w->pid);
                    kill(w->pid, SIGKILL);
                    killed = TRUE;
                }
            }
            continue;
        }
        break;
    }
    // The alarm flag alone misses the worker killed at the end of the grace: the next
    // pass clears the flag before the wait that sees it die.
    msg_info("%s process %P terminated %s", worker_type_name(w), w->pid,
             (got_alarm || killed) ? "hardly" : "softly");
}

void free_signals_info()
{
    signals_info.count = 0;
}

// The worker that asked the supervisor to stop, by sending SIGTERM or SIGINT itself, or 0
// when the stop came from outside. A worker asks only after a fault it cannot serve past (a
// storage request that failed), so the daemon then ends with a failure status that a service
// manager or monitor can tell from an operator's stop.
pid_t stop_asked_by_worker(struct kelvor_main_s *main)
{
    for (sig_atomic_t i = signals_info.count - 1; i >= 0; i--) {
        const siginfo_t *inf = &signals_info.rec[i];
        if ((inf->si_signo == SIGTERM || inf->si_signo == SIGINT) && inf->si_code == SI_USER &&
            inf->si_pid > 0 &&
            g_hash_table_contains(main->workers, GINT_TO_POINTER(inf->si_pid))) {
            return inf->si_pid;
        }
    }
    return 0;
}

G_GNUC_NORETURN void do_shutdown(struct kelvor_main_s *main, pid_t asked_by)
{
    gint status = EXIT_SUCCESS;
    if (asked_by > 0) {
        auto w = static_cast<kelvor_worker *>(
            g_hash_table_lookup(main->workers, GINT_TO_POINTER(asked_by)));
        status = EXIT_FAILURE;
        msg_err("%s process %P stopped the daemon after a fatal error (see its log lines); "
                "kelvor exits with status %d",
                w != nullptr ? worker_type_name(w) : "worker", asked_by, status);
    }
    msg_info("catch termination signal, waiting for children");
    pass_signal_worker(main->workers, SIGTERM);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGALRM);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaddset(&sa.sa_mask, SIGINT);
    sa.sa_sigaction = sig_handler;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGALRM, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigprocmask(SIG_UNBLOCK, &sa.sa_mask, nullptr);

    // An alarm of a delayed fork caught in the same wake-up must not shorten the soft period.
    got_alarm = 0;
    set_alarm(SHUTDOWN_SOFT_SECS);

    // Table order, on a snapshot: records leave the table as their workers end.
    std::vector<pid_t> pids;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        pids.push_back(GPOINTER_TO_INT(key));
    }
    for (pid_t pid : pids) {
        auto w = static_cast<kelvor_worker *>(g_hash_table_lookup(main->workers, GINT_TO_POINTER(pid)));
        if (w == nullptr) {
            continue;
        }
        wait_for_worker(w);
        g_hash_table_remove(main->workers, GINT_TO_POINTER(pid));
        free_worker(main, w);
    }

    msg_info("terminating...");
    close_log(main->logger);
    free_signals_info();
    drop_pending_workers();
    release_kept_sections(main);
    free_config(main->cfg);
    g_free(main->cfg);
    main->cfg = nullptr;
    kelvor_leak_check();
    // The pid file stays: its lock ends with this process.
    exit(status);
}

} // namespace

void supervisor_install_signals(struct sigaction *sa)
{
    init_signals(sa, sig_handler);
}

void supervisor_init(void)
{
    set_worker_types(workers);
}

const gchar *chldsigcode(gint code)
{
    switch (code) {
    case CLD_EXITED:
        return "Child exited normally";
    case CLD_KILLED:
        return "Child has terminated abnormally but did not create a core file";
    case CLD_DUMPED:
        return "Child has terminated abnormally and created a core file";
    case CLD_TRAPPED:
        return "Traced child has trapped";
    default:
        return "Unknown reason";
    }
}

void print_signals_info(void)
{
    for (sig_atomic_t i = signals_info.count - 1; i >= 0; i--) {
        const siginfo_t *inf = &signals_info.rec[i];
        if (inf->si_signo == SIGCHLD) {
            // A worker that could not start yet: its own line and the supervisor's say so, at
            // their pace.
            const gboolean retry = inf->si_code == CLD_EXITED &&
                                   inf->si_status == KELVOR_WORKER_EXIT_RETRY;
            msg_info_unless(retry, "got SIGCHLD from child: %P; reason: '%s'", inf->si_pid,
                            chldsigcode(inf->si_code));
        }
        else if (inf->si_signo == SIGALRM && inf->si_pid == 0) {
            // The supervisor's own timer of delayed forks.
            debug_print("got signal: '%s'", strsignal(inf->si_signo));
        }
        else {
            msg_info("got signal: '%s'; received from pid: %P; uid: %ul", strsignal(inf->si_signo),
                     inf->si_pid, (gulong)inf->si_uid);
        }
    }
    free_signals_info();
}

uintptr_t make_listen_key(struct in_addr *addr, gint port, gint family, gchar *path)
{
    uintptr_t h = 0;
    auto mix = [&h](const guchar *bytes, gsize len) {
        for (gsize i = 0; i < len; i++) {
            // Bytes count as signed, sign-extended to the width of the hash.
            h = (h ^ static_cast<uintptr_t>(static_cast<gint64>(static_cast<gint8>(bytes[i])))) *
                16777619;
        }
    };
    if (family == AF_INET) {
        guchar buf[8];
        memcpy(buf, &addr->s_addr, 4);
        guint32 p = static_cast<guint32>(port);
        for (gint i = 0; i < 4; i++) {
            buf[4 + i] = static_cast<guchar>(p >> (8 * i));
        }
        mix(buf, sizeof(buf));
    }
    else if (path != nullptr) {
        mix(reinterpret_cast<const guchar *>(path), strlen(path));
    }
    return h;
}

gint create_listen_socket(struct in_addr *addr, gint port, gint family, gchar *path)
{
    gint fd;
    if (family == AF_INET) {
        fd = make_tcp_socket(addr, port, TRUE, TRUE);
        if (fd == -1) {
            msg_err("cannot create tcp listen socket. %s", strerror(errno));
            return -1;
        }
    }
    else {
        // A socket left by an earlier run is removed only now, right before the bind.
        if (path == nullptr || !kelvor_unlink_stale_socket(path)) {
            if (errno == 0) {
                errno = EINVAL;
            }
            msg_err("cannot create unix listen socket. %s", strerror(errno));
            return -1;
        }
        struct sockaddr_un un;
        fd = make_unix_socket(path, &un, TRUE, TRUE);
        if (fd == -1) {
            msg_err("cannot create unix listen socket. %s", strerror(errno));
            return -1;
        }
    }
    if (listen(fd, -1) == -1) {
        gint serrno = errno;
        msg_err("cannot listen on socket. %s", strerror(serrno));
        close(fd);
        errno = serrno;
        return -1;
    }
    return fd;
}

void set_worker_limits(struct worker_conf *cf)
{
    struct rlimit rlmt;
    if (cf->rlimit_nofile != 0) {
        rlmt.rlim_cur = rlmt.rlim_max = cf->rlimit_nofile;
        if (setrlimit(RLIMIT_NOFILE, &rlmt) == -1) {
            msg_warn("cannot set files rlimit: %d, %s", (gint)cf->rlimit_nofile, strerror(errno));
        }
    }
    if (cf->rlimit_maxcore != 0) {
        rlmt.rlim_cur = rlmt.rlim_max = cf->rlimit_maxcore;
        if (setrlimit(RLIMIT_CORE, &rlmt) == -1) {
            msg_warn("cannot set max core rlimit: %d, %s", (gint)cf->rlimit_maxcore, strerror(errno));
        }
    }
}

void set_alarm(guint seconds)
{
    struct itimerval itv;
    memset(&itv, 0, sizeof(itv));
    itv.it_value.tv_sec = seconds;
    setitimer(ITIMER_REAL, &itv, nullptr);
}

void delay_fork(struct worker_conf *cf)
{
    workers_pending = g_list_prepend(workers_pending, cf);
    set_alarm(FORK_DELAY_SECS);
}

void fork_delayed(struct kelvor_main_s *main)
{
    GList *pending = workers_pending;
    workers_pending = nullptr;
    for (GList *cur = pending; cur != nullptr; cur = cur->next) {
        auto cf = static_cast<struct worker_conf *>(cur->data);
        fork_worker(main, cf);
        g_free(cf);
    }
    g_list_free(pending);
}

namespace {

// What is short when a fork for a worker fails with err, and what to raise.
std::string fork_want(struct kelvor_main_s *main, gint err)
{
    switch (err) {
    case EMFILE: {
        struct rlimit lim = {};
        getrlimit(RLIMIT_NOFILE, &lim);
        const guint disks = configured_disks(main->cfg);
        return "the supervisor's open files are used up (its limit is " +
               std::to_string(lim.rlim_cur) + "; " + std::to_string(disks) +
               " configured disks need " + std::to_string(descriptors_needed(disks)) +
               "): raise the hard limit of open files";
    }
    case ENFILE:
        return "the host's open files are used up: raise fs.file-max";
    case EAGAIN:
        return "processes or threads are used up (the user's process limit, kernel.pid_max, "
               "kernel.threads-max) or memory is short";
    case ENOMEM:
        return "memory is short";
    default:
        return "see the reason";
    }
}

// A fork for cf's worker failed with err before any process was made: it is tried again
// after the delay, as a worker that could not start, and said at the first failure and then
// once in RETRY_NOTE_US.
void fork_failed(struct kelvor_main_s *main, struct worker_conf *cf, const gchar *what, gint err)
{
    const gchar *tname = g_quark_to_string(cf->type);
    const gchar *where = cf->bind_host != nullptr ? cf->bind_host : "(no socket)";
    if (cf->retry.note_due) {
        msg_err("%s for the %s worker of %s: %s; %s; it is forked again every %ud s", what, tname,
                where, strerror(err), fork_want(main, err).c_str(), FORK_DELAY_SECS);
    }
    else {
        debug_print("%s for the %s worker of %s: %s", what, tname, where, strerror(err));
    }
    auto copy = static_cast<struct worker_conf *>(g_memdup2(cf, sizeof(*cf)));
    retry_failed(copy, g_get_monotonic_time());
    delay_fork(copy);
}

// Binds the listening socket of a section that has one, or finds it bound, into its
// listen_sock. A socket that cannot be made (another program listens on the port) fails the
// section alone, at a start as at a reload, with its line: it goes into unbound, errno says
// why, and it is tried again at the next reload, while every other disk is served.
gboolean bind_section(struct worker_conf *cf, GPtrArray *unbound)
{
    const gchar *name = cf->bind_host != nullptr ? cf->bind_host : "";
    uintptr_t key = make_listen_key(&cf->bind_addr, cf->bind_port, cf->bind_family, cf->bind_host);
    auto fail = [&](const gchar *again) {
        const gint err = errno;
        msg_err("cannot listen on %s%s for the %s worker of its section: %s; the section is not "
                "served, and is tried again at the next reload (every other disk is served)",
                name, again, cf->worker->name, strerror(err));
        cf->listen_sock = -1;
        g_ptr_array_add(unbound, cf);
        errno = err;
        return FALSE;
    };
    auto found = listen_sockets.find(key);
    if (found != listen_sockets.end()) {
        listen_socket &ls = found->second;
        gint on = 1;
        if (!ls.listening && (setsockopt(ls.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == -1 ||
                              listen(ls.fd, -1) == -1)) {
            return fail(" again");
        }
        ls.listening = TRUE;
        cf->listen_sock = ls.fd;
        return TRUE;
    }
    gint fd = create_listen_socket(&cf->bind_addr, cf->bind_port, cf->bind_family, cf->bind_host);
    if (fd == -1) {
        return fail("");
    }
    listen_sockets.emplace(key, listen_socket{fd, name, cf->bind_family, TRUE});
    kelvor_supervisor_fd_add(fd);
    cf->listen_sock = fd;
    return TRUE;
}

// A worker of a replaced configuration that accepts on a socket which a section of the
// configuration in force names for another disk would take that disk's connections: it winds
// down now, before that section's worker is forked. One of the same disk serves on until its
// successor is forked, as every replaced worker does.
void retire_port_sharers(struct kelvor_main_s *main,
                         const std::vector<struct worker_conf *> &ready)
{
    std::unordered_map<gint, std::vector<const struct worker_conf *>> by_socket;
    for (const struct worker_conf *cf : ready) {
        if (cf->worker->has_socket) {
            by_socket[cf->listen_sock].push_back(cf);
        }
    }
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (w->is_dying || w->generation == config_generation || w->cf == nullptr) {
            continue;
        }
        auto found = by_socket.find(w->cf->listen_sock);
        if (found == by_socket.end()) {
            continue;
        }
        const gboolean same_disk =
            std::any_of(found->second.begin(), found->second.end(),
                        [w](const struct worker_conf *cf) { return meets_section(&w->claims, cf); });
        if (!same_disk) {
            msg_info("%s process %P of a replaced configuration listens on %s, which the "
                     "configuration in force gives to another disk: it winds down before that "
                     "disk's worker is forked",
                     worker_type_name(w), w->pid, found->second.front()->bind_host);
            retire(w);
        }
    }
}

} // namespace

kelvor_worker *fork_worker(struct kelvor_main_s *main, struct worker_conf *cf)
{
    const gint64 now = g_get_monotonic_time();
    cf->retry.note_due = cf->retry.since == 0 || now - cf->retry.noted >= RETRY_NOTE_US;
    auto w = static_cast<kelvor_worker *>(g_malloc0(sizeof(kelvor_worker)));
    w->srv = main;
    w->type = cf->type;
    // A worker forked again from a kept section is still one of the configuration it was
    // first forked from, and replaces nothing.
    const kept_section *kept = kept_of(cf);
    w->generation = kept != nullptr ? kept->generation : config_generation;
    // Read by the worker: its parent may be gone (and getppid() another process) by the time
    // it asks.
    w->supervisor = getpid();
    if (cf->worker != nullptr && cf->worker->worker_claims_func != nullptr) {
        cf->worker->worker_claims_func(cf->ctx, &w->claims);
    }
    struct holds_ends ends;
    if (!holds_make_ends(w, &ends)) {
        const gint err = errno;
        kelvor_claims_clear(&w->claims);
        g_free(w);
        fork_failed(main, cf,
                    "cannot make the descriptors that hand a worker's store and control socket "
                    "over",
                    err);
        return nullptr;
    }

    pid_t pid = fork();
    if (pid == -1) {
        // No process was made: the ends go as a gone worker's do.
        const gint err = errno;
        holds_take_ends(w, &ends, FALSE);
        holds_worker_gone(main, w);
        g_free(w);
        fork_failed(main, cf, "cannot fork", err);
        return nullptr;
    }

    w->cf = static_cast<struct worker_conf *>(g_memdup2(cf, sizeof(*cf)));
    w->pending = FALSE;
    w->ctx = cf->ctx;

    if (pid > 0) {
        w->pid = pid;
        // The supervisor keeps the read ends and its end of the channel.
        holds_take_ends(w, &ends, FALSE);
        g_hash_table_insert(main->workers, GINT_TO_POINTER(pid), w);
        if (kept == nullptr) {
            retire_replaced_by(main, w);
        }
        return w;
    }

    // The worker process. Other sections' listening sockets are not its to hold: a socket
    // the supervisor closes must really close. Nor are the supervisor's locks (a lock lives
    // as long as any process holds its descriptor) and its ends of the channels: the channel
    // of a worker must end with the supervisor alone.
    kelvor_supervisor_fds_close(cf->listen_sock);
    holds_take_ends(w, &ends, TRUE);
    kelvor_close_fd(&reserve_fd);
    // The supervisor's event base is not the worker's either: the worker makes its own, and
    // the copy would stay behind with the descriptor it holds.
    if (main->ev_base != nullptr) {
        event_base_free(main->ev_base);
        main->ev_base = nullptr;
    }
    main->pid = getpid();
    const gchar *tname = g_quark_to_string(cf->type);
    update_log_pid(cf->type, main->logger);
    drop_priv(main);
    set_worker_limits(cf);
    if (kelvor_opts.kelvor_procinfo != nullptr) {
        setproctitle("%s process [%s]", tname, kelvor_opts.kelvor_procinfo);
    }
    else {
        setproctitle("%s process", tname);
    }
    // The supervisor's lock stays: it lives on the supervisor's own descriptor.
    if (main->pfh != nullptr) {
        kelvor_pidfile_close(main->pfh);
        main->pfh = nullptr;
    }
    close_log(main->logger);
    open_log(main->logger);
    // A fork tried again whose want's line is not due says nothing of its own.
    msg_info_unless(cf->retry.attempts > 0 && !cf->retry.note_due, "starting %s process %P",
                    tname, getpid());
    cf->worker->worker_start_func(w);
    msg_err("%s process %P: start function returned", tname, getpid());
    exit(EXIT_FAILURE);
}

void spawn_workers(struct kelvor_main_s *main, GPtrArray *unbound)
{
    take_reserve();
    const gboolean start = unbound == nullptr;
    g_autoptr(GPtrArray) unbound_at_start = start ? g_ptr_array_new() : nullptr;
    if (start) {
        unbound = unbound_at_start;
    }
    gint bind_err = 0;
    guint bound = 0;
    // Every port first: the forks that follow may use the descriptors up, and a worker that
    // cannot be forked yet is tried again, on the socket already bound for it.
    std::vector<struct worker_conf *> ready;
    for (GList *cur = main->cfg->workers; cur != nullptr; cur = cur->next) {
        auto cf = static_cast<struct worker_conf *>(cur->data);
        if (cf->worker == nullptr) {
            msg_err("type of worker is unspecified, skip spawning");
            continue;
        }
        if (cf->worker->has_socket) {
            if (cf->bind_family == 0) {
                msg_err("%s worker has no bind_socket to listen on, skip spawning", cf->worker->name);
                continue;
            }
            if (!bind_section(cf, unbound)) {
                bind_err = bind_err != 0 ? bind_err : errno;
                continue;
            }
            bound++;
        }
        ready.push_back(cf);
    }
    if (start && bound == 0 && unbound->len > 0) {
        msg_err("no section's port can be bound: there is nothing to serve, kelvor exits");
        errno = bind_err;
        kelvor_exit_errno();
    }
    retire_port_sharers(main, ready);
    guint forked = 0;
    for (struct worker_conf *cf : ready) {
        // The workers forked first ask for their locks while hundreds more are forked: their
        // channels are served on the way, so that each disk serves as soon as it can.
        // The workers it replaces end meanwhile, and what they had goes on at once.
        if (++forked % SERVE_EVERY_FORKS == 0) {
            collect_children(main);
            holds_serve(main);
        }
        if (cf->worker->unique) {
            if (cf->count > 1) {
                msg_err("cannot spawn more than 1 %s worker, so spawn one", cf->worker->name);
            }
            fork_worker(main, cf);
        }
        else if (cf->worker->threaded) {
            fork_worker(main, cf);
        }
        else {
            for (guint16 i = 0; i < cf->count; i++) {
                fork_worker(main, cf);
            }
        }
    }
    // A section that forks no process (count 0) leaves nobody behind its socket.
    close_idle_listen_sockets(main);
}

struct config_file *read_new_config(struct kelvor_main_s *main)
{
    struct config_file *old = main->cfg;
    auto tmp_cfg = static_cast<struct config_file *>(g_malloc0(sizeof(struct config_file)));
    tmp_cfg->cfg_pool = memory_pool_new(memory_pool_get_size());
    init_defaults(tmp_cfg);
    tmp_cfg->cfg_name = memory_pool_strdup(tmp_cfg->cfg_pool, old->cfg_name);
    tmp_cfg->kelvor_user = old->kelvor_user;
    tmp_cfg->kelvor_group = old->kelvor_group;
    // The command line's pid file names the file this supervisor holds locked.
    tmp_cfg->pid_file = old->pid_file ? memory_pool_strdup(tmp_cfg->cfg_pool, old->pid_file) : nullptr;
    tmp_cfg->no_fork = old->no_fork;
    tmp_cfg->config_test = old->config_test;

    if (!load_kelvor_config(tmp_cfg, FALSE)) {
        msg_err("cannot parse new config file, revert to old one: every worker keeps serving");
        free_config(tmp_cfg);
        g_free(tmp_cfg);
        return nullptr;
    }
    // A cache that cannot be used keeps the running configuration, as a file that cannot be
    // parsed does.
    tmp_cfg->cache = new_symbols_cache(tmp_cfg);
    if (!init_cfg_cache(tmp_cfg)) {
        msg_err("cannot init symbols cache of new config, revert to old one: every worker keeps "
                "serving");
        free_config(tmp_cfg);
        g_free(tmp_cfg);
        return nullptr;
    }
    return tmp_cfg;
}

struct config_file *install_config(struct kelvor_main_s *main, struct config_file *cfg)
{
    struct config_file *old = main->cfg;
    debug_print("replacing config");
    close_log(main->logger);
    main->cfg = cfg;
    if (kelvor_opts.is_debug) {
        cfg->log.log_level = G_LOG_LEVEL_DEBUG;
    }
    // The logger reads the configuration on every message: it moves to the new one
    // before the old one is freed.
    config_logger(main, main->type, FALSE);
    msg_info("config rereaded successfully");
    return old;
}

void raise_files_limit(void)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        const rlim_t was = lim.rlim_cur;
        lim.rlim_cur = lim.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &lim) == -1) {
            msg_warn("cannot raise the limit of open files from %uL to its hard limit %uL: %s",
                     (guint64)was, (guint64)lim.rlim_max, strerror(errno));
        }
    }
}

void check_files_limit(const struct config_file *cfg, const gchar *which)
{
    struct rlimit lim;
    if (getrlimit(RLIMIT_NOFILE, &lim) == -1 || lim.rlim_max == RLIM_INFINITY) {
        return;
    }
    const guint disks = configured_disks(cfg);
    const guint64 need = descriptors_needed(disks);
    if (lim.rlim_max < need) {
        msg_err("the hard limit of open files, %uL, is below what the %ud disks of %s need: "
                "%uL (%ud per disk, a reload's included, and %ud of the supervisor's own); "
                "workers that cannot be forked are tried again every %ud s: raise the hard "
                "limit (ulimit -Hn, LimitNOFILE= of a systemd unit)",
                (guint64)lim.rlim_max, disks, which, need, SUPERVISOR_FDS_PER_DISK,
                SUPERVISOR_FDS_OWN, FORK_DELAY_SECS);
    }
}

void supervisor_main_loop(struct kelvor_main_s *main)
{
    sigset_t empty;
    sigemptyset(&empty);
    for (;;) {
        // The handled signals are unblocked only while it waits, so the handler runs nowhere
        // else; a message on a worker's channel comes as SIGIO.
        debug_print("calling sigsuspend");
        sigsuspend(&empty);
        if (got_io) {
            got_io = 0;
            holds_serve(main);
        }
        pid_t asked_by = stop_asked_by_worker(main);
        print_signals_info();

        if (do_terminate) {
            do_terminate = 0;
            do_shutdown(main, asked_by);
        }
        if (child_dead) {
            child_dead = 0;
            collect_children(main);
            close_idle_listen_sockets(main);
            release_kept_sections(main);
        }
        if (do_restart) {
            do_restart = 0;
            do_reload(main);
        }
        if (do_reopen_log) {
            do_reopen_log = 0;
            do_log_reopen(main);
        }
        if (got_alarm) {
            got_alarm = 0;
            fork_delayed(main);
        }
    }
}
