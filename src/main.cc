// Entry point of kelvor: the supervisor's start-up, in order, then its main loop.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "cfg_file.h"
#include "cfg_utils.h"
#include "cfg_xml.h"
#include "config.h"
#include "hash.h"
#include "logger.h"
#include "main.h"
#include "map.h"
#include "mem_pool.h"
#include "symbols_cache.h"
#include "util_proc.h"

namespace {

// Brings the supervisor up in a fixed order and then hands control to its main loop. main builds
// the global state and a default configuration, applies the command line, and opens a console
// logger before the configuration is read, so that reading it can already report errors. The test
// and dump modes leave the process before it changes limits, detaches or writes a pid file.
// Workers are forked last, once the logger, signal mask, event base and symbols cache exist.
constexpr rlim_t STACK_SOFT_LIMIT = 100 * 1024 * 1024;

struct sigaction signals;

void raise_stack_limit()
{
    struct rlimit rlim;
    if (getrlimit(RLIMIT_STACK, &rlim) == 0) {
        // Changes the soft limit alone and hands the hard limit back as it was read. Where the
        // hard limit is below 100 MiB, setrlimit refuses and the old stack limit stays in force.
        rlim.rlim_cur = STACK_SOFT_LIMIT;
        setrlimit(RLIMIT_STACK, &rlim);
    }
}

void block_handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (gint sig : KELVOR_HANDLED_SIGNALS) {
        sigaddset(&set, sig);
    }
    // The mask survives fork, so a worker starts with these signals blocked too, until it changes
    // its own mask.
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

void register_classifier_options()
{
    register_classifier_opt("bayes", "min_tokens");
    register_classifier_opt("winnow", "min_tokens");
    register_classifier_opt("bayes", "max_tokens");
    register_classifier_opt("winnow", "max_tokens");
    register_classifier_opt("winnow", "learn_threshold");
}

} // namespace

int main(int argc, char **argv, char **env)
{
    supervisor_init();
    kelvor_main = static_cast<struct kelvor_main_s *>(g_try_malloc0(sizeof(struct kelvor_main_s)));
    if (kelvor_main != nullptr) {
        kelvor_main->server_pool = memory_pool_new(memory_pool_get_size());
        kelvor_main->cfg = static_cast<struct config_file *>(g_try_malloc0(sizeof(struct config_file)));
    }
    if (kelvor_main == nullptr || kelvor_main->cfg == nullptr) {
        fprintf(stderr, "Cannot allocate memory\n");
        // The status keeps the low eight bits of the negated errno: ENOMEM is 12 on Linux, so the
        // caller sees 244.
        exit(errno != 0 ? -errno : -ENOMEM);
    }
    struct config_file *cfg = kelvor_main->cfg;

    init_title(argc, argv, env);

    // The counters lie in shared memory, so the workers forked later and the supervisor see the
    // same record.
    kelvor_main->stat = static_cast<struct kelvor_stat *>(
        memory_pool_alloc_shared(kelvor_main->server_pool, sizeof(struct kelvor_stat)));
    memset(kelvor_main->stat, 0, sizeof(struct kelvor_stat));

    cfg->cfg_pool = memory_pool_new(memory_pool_get_size());
    init_defaults(cfg);
    kelvor_opts.other_workers = g_array_new(FALSE, FALSE, sizeof(pid_t));

    read_cmd_line(argc, argv, cfg);

    // Has to follow read_cmd_line, which fills kelvor_opts. Without these options nothing below
    // critical is printed until the configuration sets its own level.
    cfg->log.log_level = (kelvor_opts.config_test || kelvor_opts.is_debug) ? G_LOG_LEVEL_DEBUG
                                                                           : G_LOG_LEVEL_CRITICAL;

    kelvor_main->type = g_quark_from_static_string("main");
    setlocale(LC_ALL, "C");
    setlocale(LC_CTYPE, "C");
    setlocale(LC_MESSAGES, "C");
    setlocale(LC_TIME, "C");

    // The debug address list sits above the logger; every set-up of the logger rebuilds it.
    kelvor_logger_set_debug_ip_hooks(kelvor_debug_ip_setup, kelvor_debug_ip_check);
    kelvor_main->logger = kelvor_set_logger(KELVOR_LOG_CONSOLE, kelvor_main->type, &cfg->log);
    open_log(kelvor_main->logger);
    kelvor_glib_log_setup(kelvor_main->logger);

    detect_priv(kelvor_main);

    for (worker_t **w = workers; *w != nullptr; w++) {
        g_quark_from_static_string((*w)->name);
    }

    kelvor_main->counters = kelvor_hash_new_shared(kelvor_main->server_pool, g_str_hash, g_str_equal, 64);
    set_counter_table(kelvor_main->counters);

    register_classifier_options();

    cfg->cache = new_symbols_cache(cfg);

    if (!load_kelvor_config(cfg, TRUE)) {
        exit(EXIT_FAILURE);
    }

    // Loading the configuration may have set another level in the same record, so the debug option
    // is applied again to win over the file.
    if (kelvor_opts.is_debug) {
        cfg->log.log_level = G_LOG_LEVEL_DEBUG;
    }

    if (kelvor_opts.config_test || kelvor_opts.dump_vars || kelvor_opts.dump_cache) {
        run_test_mode(kelvor_main);
    }

    raise_stack_limit();
    raise_files_limit();

    config_logger(kelvor_main, kelvor_main->type, TRUE);

    msg_info("kelvor " KELVOR_VERSION " is starting, build id: " KELVOR_RELEASE_ID);
    check_files_limit(cfg, "the configuration");

    // The copy in the configuration's own pool lives exactly as long as that pool.
    cfg->cfg_name = memory_pool_strdup(cfg->cfg_pool, cfg->cfg_name);

    if (!kelvor_opts.no_fork && daemon(0, 0) == -1) {
        fprintf(stderr, "Cannot daemonize\n");
        kelvor_exit_errno();
    }

    // daemon() continues in a forked child, so the pid is taken after it. Taken earlier, the pid
    // file would name a process that has already ended.
    kelvor_main->pid = getpid();
    kelvor_main->type = g_quark_from_static_string("main");

    supervisor_install_signals(&signals);

    // A pid file locked by another process ends the start with 239 (256 - EEXIST).
    if (write_pid(kelvor_main) == -1) {
        kelvor_exit_errno();
    }

    block_handled_signals();

    if (kelvor_opts.kelvor_procinfo != nullptr) {
        setproctitle("main process [%s]", kelvor_opts.kelvor_procinfo);
    }
    else {
        setproctitle("main process");
    }

    kelvor_main->statfile_pool = nullptr;
    kelvor_main->ev_base = event_init();

    check_modules_config(cfg);

    if (!init_cfg_cache(cfg)) {
        exit(EXIT_FAILURE);
    }
    validate_cache(cfg->cache, cfg, FALSE);
    // Forking copies process memory, so lines still waiting in the log buffer would be carried
    // into the workers as well.
    flush_log_buf(kelvor_main->logger);

    kelvor_main->workers = g_hash_table_new(g_direct_hash, g_direct_equal);
    spawn_workers(kelvor_main);
    supervisor_main_loop(kelvor_main);
}
