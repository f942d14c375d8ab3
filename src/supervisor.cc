// The supervisor: forks the workers of every section on shared listening sockets, replaces
// the ones that fail, reloads the configuration, passes log reopens on, and shuts down.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <string>
#include <unordered_map>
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
// keeps its socket. One with no worker left behind it is closed and removed (see
// close_idle_listen_sockets); a reload that forks a worker for it again makes a new one.
struct listen_socket {
    gint fd;
    std::string name; // the bind text, for the log
};
std::unordered_map<uintptr_t, listen_socket> listen_sockets;

// Section copies whose worker is forked at the next alarm, the most recently delayed first.
GList *workers_pending = nullptr;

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
    if (WIFSIGNALED(status)) {
        msg_warn("%s process %P terminated abnormally by signal: %d", worker_type_name(w), pid,
                 WTERMSIG(status));
    }
    else {
        msg_warn("%s process %P terminated abnormally", worker_type_name(w), pid);
    }
    if (w->is_dying) {
        // A worker told to wind down by a reload: a complete new set was forked in its
        // place, and its section copy may point into a configuration already freed.
        free_worker(main, w);
        return;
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

void kill_old_workers(struct kelvor_main_s *main)
{
    send_to_workers(main, SIGUSR2, TRUE, TRUE);
}

void reopen_log_handler(struct kelvor_main_s *main)
{
    send_to_workers(main, SIGUSR1, FALSE, FALSE);
}

// Sections still waiting for their delayed fork belong to the configuration being replaced;
// the reload forks a complete set of its own.
void drop_pending_workers()
{
    for (GList *cur = workers_pending; cur != nullptr; cur = cur->next) {
        g_free(cur->data);
    }
    g_list_free(workers_pending);
    workers_pending = nullptr;
}

// Whether a worker that accepts on fd runs, or is to be forked. A worker winding down after
// a reload accepts no more.
gboolean listen_socket_in_use(struct kelvor_main_s *main, gint fd)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (!w->is_dying && w->cf != nullptr && w->cf->listen_sock == fd) {
            return TRUE;
        }
    }
    for (GList *cur = workers_pending; cur != nullptr; cur = cur->next) {
        if (static_cast<struct worker_conf *>(cur->data)->listen_sock == fd) {
            return TRUE;
        }
    }
    return FALSE;
}

// A listening socket that nobody accepts on would let clients connect and hang in the
// handshake: it is closed, so that they are refused, until a reload forks a worker for it.
void close_idle_listen_sockets(struct kelvor_main_s *main)
{
    for (auto it = listen_sockets.begin(); it != listen_sockets.end();) {
        if (listen_socket_in_use(main, it->second.fd)) {
            ++it;
            continue;
        }
        msg_warn("no worker is left to serve %s and none is to be started: its listening "
                 "socket is closed until a reload starts one",
                 it->second.name.c_str());
        close(it->second.fd);
        it = listen_sockets.erase(it);
    }
}

void do_reload(struct kelvor_main_s *main)
{
    reopen_log_priv(main->logger, main->workers_uid, main->workers_gid);
    msg_info("kelvor " KELVOR_VERSION " is restarting");
    kill_old_workers(main);
    drop_pending_workers();
    // The logger registers its map again when the new configuration sets it up.
    remove_all_maps();
    reread_config(main);
    spawn_workers(main);
    // The locks kept for what no worker of the configuration now in force claims are given
    // back: the workers winding down hold theirs until they end.
    holds_prune(main);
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
            msg_info("got SIGCHLD from child: %P; reason: '%s'", inf->si_pid, chldsigcode(inf->si_code));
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

kelvor_worker *fork_worker(struct kelvor_main_s *main, struct worker_conf *cf)
{
    auto w = static_cast<kelvor_worker *>(g_malloc0(sizeof(kelvor_worker)));
    w->srv = main;
    w->type = cf->type;
    // Read by the worker: its parent may be gone (and getppid() another process) by the time
    // it asks.
    w->supervisor = getpid();
    if (cf->worker != nullptr && cf->worker->worker_claims_func != nullptr) {
        cf->worker->worker_claims_func(cf->ctx, &w->claims);
    }
    struct holds_ends ends;
    if (!holds_make_ends(w, &ends)) {
        msg_err("cannot make the descriptors that hand a worker's store and control socket "
                "over: %s",
                strerror(errno));
        // Out of descriptors: tried again after the delay, as a worker that failed.
        kelvor_claims_clear(&w->claims);
        g_free(w);
        delay_fork(static_cast<struct worker_conf *>(g_memdup2(cf, sizeof(*cf))));
        return nullptr;
    }

    pid_t pid = fork();
    if (pid == -1) {
        gint serrno = errno;
        msg_err("cannot fork main process. %s", strerror(serrno));
        kelvor_pidfile_remove(main->pfh);
        main->pfh = nullptr;
        errno = serrno;
        kelvor_exit_errno();
    }

    w->cf = static_cast<struct worker_conf *>(g_memdup2(cf, sizeof(*cf)));
    w->pending = FALSE;
    w->ctx = cf->ctx;

    if (pid > 0) {
        w->pid = pid;
        // The supervisor keeps the read ends and its end of the channel.
        holds_take_ends(w, &ends, FALSE);
        g_hash_table_insert(main->workers, GINT_TO_POINTER(pid), w);
        return w;
    }

    // The worker process. Other sections' listening sockets are not its to hold: a socket
    // the supervisor closes must really close.
    for (const auto &[key, ls] : listen_sockets) {
        if (ls.fd != cf->listen_sock) {
            close(ls.fd);
        }
    }
    // Nor are the supervisor's locks and channels: the channel of a worker must end with the
    // supervisor alone. The other workers' pipes stay: this worker waits on them for what it
    // claims.
    holds_close_in_child(main);
    holds_take_ends(w, &ends, TRUE);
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
    msg_info("starting %s process %P", tname, getpid());
    cf->worker->worker_start_func(w);
    msg_err("%s process %P: start function returned", tname, getpid());
    exit(EXIT_FAILURE);
}

void spawn_workers(struct kelvor_main_s *main)
{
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
            uintptr_t key = make_listen_key(&cf->bind_addr, cf->bind_port, cf->bind_family,
                                            cf->bind_host);
            auto found = listen_sockets.find(key);
            if (found != listen_sockets.end()) {
                cf->listen_sock = found->second.fd;
            }
            else {
                gint fd = create_listen_socket(&cf->bind_addr, cf->bind_port, cf->bind_family,
                                               cf->bind_host);
                if (fd == -1) {
                    kelvor_exit_errno();
                }
                listen_sockets.emplace(key, listen_socket{fd, cf->bind_host != nullptr ? cf->bind_host : ""});
                cf->listen_sock = fd;
            }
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

void reread_config(struct kelvor_main_s *main)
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
        msg_err("cannot parse new config file, revert to old one");
        free_config(tmp_cfg);
        g_free(tmp_cfg);
        return;
    }
    // Checked before anything is replaced: a cache that cannot be used keeps the running
    // configuration, as a file that cannot be parsed does.
    tmp_cfg->cache = new_symbols_cache(tmp_cfg);
    if (!init_cfg_cache(tmp_cfg)) {
        msg_err("cannot init symbols cache of new config, revert to old one");
        free_config(tmp_cfg);
        g_free(tmp_cfg);
        return;
    }

    debug_print("replacing config");
    close_log(main->logger);
    main->cfg = tmp_cfg;
    if (kelvor_opts.is_debug) {
        tmp_cfg->log.log_level = G_LOG_LEVEL_DEBUG;
    }
    // The logger reads the configuration on every message: it moves to the new one
    // before the old one is freed.
    config_logger(main, main->type, FALSE);
    free_config(old);
    g_free(old);
    msg_info("config rereaded successfully");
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
