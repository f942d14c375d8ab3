// Supervisor start-up pieces: the command line, the workers' identity, the configured logger,
// loading a configuration, and the test and dump modes.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <arpa/inet.h>
#include <initializer_list>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "cfg_file.h"
#include "cfg_utils.h"
#include "cfg_xml.h"
#include "logger.h"
#include "main.h"
#include "mem_pool.h"
#include "symbols_cache.h"
#include "util_proc.h"

struct kelvor_options kelvor_opts = {};

namespace {

constexpr const gchar *DEFAULT_CONFIG_PATH = "/usr/local/etc/kelvor.xml";

const GOptionEntry cmd_entries[] = {
    {"config-test", 't', 0, G_OPTION_ARG_NONE, &kelvor_opts.config_test,
     "Do config test and exit", nullptr},
    {"no-fork", 'f', 0, G_OPTION_ARG_NONE, &kelvor_opts.no_fork, "Do not daemonize main process",
     nullptr},
    {"config", 'c', 0, G_OPTION_ARG_FILENAME_ARRAY, &kelvor_opts.cfg_names,
     "Specify config file(s)", nullptr},
    {"user", 'u', 0, G_OPTION_ARG_STRING, &kelvor_opts.kelvor_user, "User to run kelvor as",
     nullptr},
    {"group", 'g', 0, G_OPTION_ARG_STRING, &kelvor_opts.kelvor_group, "Group to run kelvor as",
     nullptr},
    {"pid", 'p', 0, G_OPTION_ARG_STRING, &kelvor_opts.kelvor_pidfile, "Path to pidfile", nullptr},
    {"procinfo", 'P', 0, G_OPTION_ARG_STRING, &kelvor_opts.kelvor_procinfo,
     "User-provided string for process identification", nullptr},
    {"dump-vars", 'V', 0, G_OPTION_ARG_NONE, &kelvor_opts.dump_vars,
     "Print all kelvor variables and exit", nullptr},
    {"dump-cache", 'C', 0, G_OPTION_ARG_NONE, &kelvor_opts.dump_cache,
     "Dump symbols cache stats and exit", nullptr},
    {"debug", 'd', 0, G_OPTION_ARG_NONE, &kelvor_opts.is_debug, "Force debug output", nullptr},
    {"insecure", 'i', 0, G_OPTION_ARG_NONE, &kelvor_opts.is_insecure,
     "Ignore running workers as privileged users (insecure)", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
};

// The daemon changes to "/" when it daemonises and re-reads its file at every SIGHUP, so a
// name given relative to the starting directory is made absolute before anything else.
gchar *absolute_config_name(memory_pool_t *pool, const gchar *name)
{
    gchar *abs = g_canonicalize_filename(name, nullptr);
    gchar *res = memory_pool_strdup(pool, abs);
    g_free(abs);
    return res;
}

const gchar *errno_text(gint err)
{
    return err != 0 ? strerror(err) : "no such entry";
}

void print_rule()
{
    for (gint i = 0; i < 65; i++) {
        putchar('-');
    }
    putchar('\n');
}

// Where a UNIX socket path binds, however it is spelled: its directory resolved, links
// included (the text as written where the directory cannot be resolved).
std::string unix_bind_place(const gchar *path)
{
    g_autofree gchar *dir = g_path_get_dirname(path);
    g_autofree gchar *base = g_path_get_basename(path);
    g_autofree gchar *real = realpath(dir, nullptr);
    if (real == nullptr) {
        return path;
    }
    return std::string(real) + "/" + base;
}

// Two sections that listen on one address and port would share one listening socket, so that
// each connection reaches either disk: a fault of the configuration, refused as any other. A
// wildcard address (0.0.0.0, "*") listens on its port of every address, and so shares it with
// any other section on that port; a UNIX socket is one path however the sections spell it.
gboolean check_bind_clashes(const struct config_file *cfg)
{
    struct bound {
        guint number; // the section's place among the worker sections of the file, from 1
        const struct worker_conf *cf;
    };
    std::vector<const struct worker_conf *> sections;
    for (GList *cur = cfg->workers; cur != nullptr; cur = cur->next) {
        sections.push_back(static_cast<const struct worker_conf *>(cur->data));
    }
    // The list holds the last section first.
    std::reverse(sections.begin(), sections.end());
    std::unordered_map<guint16, std::vector<bound>> by_port;
    std::unordered_map<std::string, bound> by_path;
    gboolean ok = TRUE;
    for (guint i = 0; i < sections.size(); i++) {
        const struct worker_conf *cf = sections[i];
        if (cf->worker == nullptr || !cf->worker->has_socket || cf->bind_host == nullptr) {
            continue;
        }
        const bound me{i + 1, cf};
        if (cf->bind_family == AF_UNIX) {
            const std::string place = unix_bind_place(cf->bind_host);
            auto [at, fresh] = by_path.emplace(place, me);
            if (!fresh) {
                msg_err("worker sections %ud and %ud both bind the UNIX socket %s (%s and %s): "
                        "they would share its connections, each reaching either disk; give "
                        "every section an address and port of its own",
                        at->second.number, me.number, place.c_str(), at->second.cf->bind_host,
                        cf->bind_host);
                ok = FALSE;
            }
            continue;
        }
        if (cf->bind_family != AF_INET) {
            continue;
        }
        std::vector<bound> &same_port = by_port[cf->bind_port];
        for (const bound &other : same_port) {
            const in_addr_t a = other.cf->bind_addr.s_addr;
            const in_addr_t b = cf->bind_addr.s_addr;
            if (a != b && a != htonl(INADDR_ANY) && b != htonl(INADDR_ANY)) {
                continue;
            }
            if (a == b) {
                msg_err("worker sections %ud and %ud both bind %s%s%s: they would share its "
                        "connections, each reaching either disk; give every section an address "
                        "and port of its own",
                        other.number, me.number, other.cf->bind_host,
                        strcmp(other.cf->bind_host, cf->bind_host) != 0 ? " as " : "",
                        strcmp(other.cf->bind_host, cf->bind_host) != 0 ? cf->bind_host : "");
            }
            else {
                msg_err("worker sections %ud and %ud bind %s and %s: the wildcard address "
                        "listens on port %ud of every address, so the two would share its "
                        "connections; give every section an address and port of its own",
                        other.number, me.number, other.cf->bind_host, cf->bind_host,
                        (guint)cf->bind_port);
            }
            ok = FALSE;
            break;
        }
        same_port.push_back(me);
    }
    return ok;
}

} // namespace

void kelvor_exit_errno(void)
{
    // A failed step that left errno at 0 must still end with a failure status.
    exit(errno != 0 ? -errno : EXIT_FAILURE);
}

void read_cmd_line(gint argc, gchar **argv, struct config_file *cfg)
{
    GError *error = nullptr;
    GOptionContext *context = g_option_context_new("- run kelvor daemon");
    g_option_context_set_summary(context,
                                 "Summary:\n  Kelvor daemon version " KELVOR_VERSION
                                 "\n  Release id: " KELVOR_RELEASE_ID);
    g_option_context_add_main_entries(context, cmd_entries, nullptr);
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "option parsing failed: %s\n", error->message);
        g_error_free(error);
        g_option_context_free(context);
        exit(EXIT_FAILURE);
    }
    g_option_context_free(context);

    cfg->no_fork = kelvor_opts.no_fork;
    cfg->config_test = kelvor_opts.config_test;
    cfg->kelvor_user = kelvor_opts.kelvor_user;
    cfg->kelvor_group = kelvor_opts.kelvor_group;

    if (kelvor_opts.cfg_names == nullptr || kelvor_opts.cfg_names[0] == nullptr) {
        cfg->cfg_name = absolute_config_name(cfg->cfg_pool, DEFAULT_CONFIG_PATH);
    }
    else {
        cfg->cfg_name = absolute_config_name(cfg->cfg_pool, kelvor_opts.cfg_names[0]);
        // Each further file gets a supervisor of its own in a new session.
        for (gint i = 1; kelvor_opts.cfg_names[i] != nullptr; i++) {
            pid_t r = fork();
            if (r == 0) {
                // The siblings forked before this one are not this supervisor's children.
                g_array_set_size(kelvor_opts.other_workers, 0);
                setsid();
                cfg->cfg_name = absolute_config_name(cfg->cfg_pool, kelvor_opts.cfg_names[i]);
                break;
            }
            else if (r > 0) {
                g_array_append_val(kelvor_opts.other_workers, r);
            }
            else {
                fprintf(stderr, "fork failed while spawning process for %s configuration file: %s\n",
                        kelvor_opts.cfg_names[i], strerror(errno));
            }
        }
    }

    // Like the configuration, a pid file named on the command line is relative to the
    // directory kelvor was started in, not to "/" where the daemon lives.
    if (kelvor_opts.kelvor_pidfile != nullptr) {
        cfg->pid_file = absolute_config_name(cfg->cfg_pool, kelvor_opts.kelvor_pidfile);
    }
}

void detect_priv(struct kelvor_main_s *main)
{
    if (geteuid() != 0) {
        main->is_privilleged = FALSE;
        main->workers_uid = (uid_t)-1;
        main->workers_gid = (gid_t)-1;
        return;
    }
    if (kelvor_opts.kelvor_user == nullptr) {
        if (!kelvor_opts.is_insecure) {
            msg_err("cannot run kelvor workers as root user, please add -u and -g options to "
                    "select a proper unprivilleged user or specify --insecure flag");
            exit(EXIT_FAILURE);
        }
        main->is_privilleged = TRUE;
        main->workers_uid = 0;
        main->workers_gid = 0;
        return;
    }

    main->is_privilleged = TRUE;
    errno = 0;
    struct passwd *pwd = getpwnam(kelvor_opts.kelvor_user);
    if (pwd == nullptr) {
        msg_err("user specified does not exists (%s), aborting", errno_text(errno));
        kelvor_exit_errno();
    }
    main->workers_uid = pwd->pw_uid;
    if (kelvor_opts.kelvor_group != nullptr) {
        errno = 0;
        struct group *grp = getgrnam(kelvor_opts.kelvor_group);
        if (grp == nullptr) {
            msg_err("group specified does not exists (%s), aborting", errno_text(errno));
            kelvor_exit_errno();
        }
        main->workers_gid = grp->gr_gid;
    }
    else {
        // Without a group the workers keep the user's own primary group; an unset group
        // would make every worker fail its setgid and be forked again forever.
        main->workers_gid = pwd->pw_gid;
    }
}

void drop_priv(struct kelvor_main_s *main)
{
    if (!main->is_privilleged) {
        return;
    }
    if (setgid(main->workers_gid) == -1) {
        msg_err("cannot setgid to %d (%s), aborting", (gint)main->workers_gid, strerror(errno));
        kelvor_exit_errno();
    }
    if (main->cfg->kelvor_user != nullptr) {
        // Supplementary groups come before setuid: afterwards there is no right to set them.
        if (initgroups(main->cfg->kelvor_user, main->workers_gid) == -1) {
            msg_err("initgroups failed (%s), aborting", strerror(errno));
            kelvor_exit_errno();
        }
    }
    if (setuid(main->workers_uid) == -1) {
        msg_err("cannot setuid to %d (%s), aborting", (gint)main->workers_uid, strerror(errno));
        kelvor_exit_errno();
    }
}

void config_logger(struct kelvor_main_s *main, GQuark type, gboolean is_fatal)
{
    main->logger = kelvor_set_logger(main->cfg->log.log_type, type, &main->cfg->log);
    if (open_log_priv(main->logger, main->workers_uid, main->workers_gid) == -1) {
        if (is_fatal) {
            fprintf(stderr, "Fatal error, cannot open logfile, exiting\n");
            exit(EXIT_FAILURE);
        }
        msg_err("cannot log to file, logfile unaccessable");
    }
}

gboolean load_kelvor_config(struct config_file *cfg, gboolean init_modules)
{
    if (!read_xml_config(cfg, cfg->cfg_name)) {
        return FALSE;
    }
    if (cfg->temp_dir == nullptr) {
        msg_warn("tempdir is not set, trying to use $TMPDIR");
        const gchar *tmp = getenv("TMPDIR");
        if (tmp == nullptr) {
            msg_warn("$TMPDIR is empty too, using /tmp as default");
            tmp = "/tmp";
        }
        cfg->temp_dir = memory_pool_strdup(cfg->cfg_pool, tmp);
    }
    if (!post_load_config(cfg) || !check_bind_clashes(cfg)) {
        return FALSE;
    }
    // No module is built in, so there is none to initialise whatever init_modules says.
    return TRUE;
}

gint write_pid(struct kelvor_main_s *main)
{
    if (main->cfg == nullptr || main->cfg->pid_file == nullptr) {
        msg_err("cannot write pid file (NULL): none is configured");
        errno = ENOENT;
        return -1;
    }
    pid_t pid = -1;
    main->pfh = kelvor_pidfile_open(main->cfg->pid_file, 0644, &pid);
    if (main->pfh == nullptr) {
        gint err = errno;
        if (err == EEXIST && pid > 0) {
            msg_err("cannot write pid file %s: its lock is held by process %P",
                    main->cfg->pid_file, pid);
        }
        else if (err == EEXIST) {
            msg_err("cannot write pid file %s: its lock is held by another process, which "
                    "neither /proc/locks nor the file names", main->cfg->pid_file);
        }
        else {
            msg_err("cannot write pid file %s: %s", main->cfg->pid_file, strerror(err));
        }
        errno = err;
        return -1;
    }
    if (main->is_privilleged) {
        if (fchown(main->pfh->pf_fd, 0, 0) == -1) {
            msg_err("cannot chown of pidfile %s to 0:0 user", main->cfg->pid_file);
        }
    }
    // A pid file that does not hold our pid is worse than none: the write removes it.
    if (kelvor_pidfile_write(main->pfh) == -1) {
        gint err = errno;
        msg_err("cannot write pid file %s: %s", main->cfg->pid_file, strerror(err));
        g_free(main->pfh);
        main->pfh = nullptr;
        errno = err;
        return -1;
    }
    return 0;
}

gboolean init_cfg_cache(struct config_file *cfg)
{
    return init_symbols_cache(cfg->cfg_pool, cfg->cache, cfg, cfg->cache_filename, FALSE);
}

void print_symbols_cache(struct config_file *cfg)
{
    // A listing reads whatever figures the file holds, for whichever names it was written.
    if (!init_symbols_cache(cfg->cfg_pool, cfg->cache, cfg, cfg->cache_filename, TRUE)) {
        exit(EXIT_FAILURE);
    }
    printf("Symbols cache\n");
    print_rule();
    printf("| Pri  | Symbol                | Weight | Frequency | Avg. time |\n");
    gint i = 0;
    for (GList *l : {cfg->cache->negative_items, cfg->cache->static_items}) {
        for (GList *cur = l; cur != nullptr; cur = cur->next, i++) {
            auto *item = static_cast<struct cache_item *>(cur->data);
            if (item->is_callback) {
                continue;
            }
            print_rule();
            printf("| %3d | %22s | %6.1f | %9d | %9.3f |\n", i, item->s->symbol, item->s->weight,
                   (gint)item->s->frequency, item->s->avg_time);
        }
    }
    print_rule();
}

void dump_cfg_vars(struct config_file *cfg)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, cfg->variables);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        printf("$%s = \"%s\"\n", static_cast<const gchar *>(key), static_cast<const gchar *>(value));
    }
}

void run_test_mode(struct kelvor_main_s *main)
{
    struct config_file *cfg = main->cfg;
    event_init();
    gboolean res = TRUE;
    if (!check_modules_config(cfg)) {
        res = FALSE;
    }
    if (!validate_cache(cfg->cache, cfg, FALSE)) {
        res = FALSE;
    }
    if (kelvor_opts.dump_vars) {
        dump_cfg_vars(cfg);
    }
    if (kelvor_opts.dump_cache) {
        print_symbols_cache(cfg);
        exit(EXIT_SUCCESS);
    }
    fprintf(stderr, "syntax %s\n", res ? "OK" : "BAD");
    exit(res ? EXIT_SUCCESS : EXIT_FAILURE);
}
