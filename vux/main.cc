// Entry point of vux: command line, configuration, work directory, daemon, pid file,
// then the controller loop until SIGINT or SIGTERM.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "controller.h"
#include "io.h"
#include "syslog.h"

static void usage(const char *prog)
{
    fprintf(stderr, "Usage: %s [-dh] [-C config]\n", prog);
    exit(1);
}

static void parse_args(int argc, char **argv)
{
    int c;
    while ((c = getopt(argc, argv, "dC:h")) != -1) {
        switch (c) {
        case 'C':
            opt_config = optarg;
            break;
        case 'd':
            opt_debug++;
            break;
        default:
            usage(argv[0]);
        }
    }
}

static void enter_work_directory(void)
{
    if (mkdir(cfg_work_directory, 0777) < 0 && errno != EEXIST) {
        fprintf(stderr, "error: mkdir(%s): %s\n", cfg_work_directory, strerror(errno));
        exit(1);
    }
    if (chdir(cfg_work_directory) < 0) {
        fprintf(stderr, "error: chdir(%s): %s\n", cfg_work_directory, strerror(errno));
        exit(1);
    }
    // Object paths are built from the work directory; once inside it a relative one would
    // point below itself.
    if (cfg_work_directory[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) {
            fprintf(stderr, "error: getcwd(%s): %s\n", cfg_work_directory, strerror(errno));
            exit(1);
        }
        config_set_text(&cfg_work_directory, cwd);
        free(cwd);
    }
}

static int write_pid_file(void)
{
    char text[16];
    int len = snprintf(text, sizeof(text), "%d\n", (int)getpid());
    int fd = fd_open(cfg_pid_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return -1;
    int rc = 0;
    if (buf_tx(fd, text, (size_t)len, 1) != len) {
        rc = -1;
    } else if (fsync(fd) < 0) {
        log_err("fsync(%s): %s", cfg_pid_file, strerror(errno));
        rc = -1;
    }
    if (fd_close(fd) < 0)
        rc = -1;
    return rc;
}

int main(int argc, char **argv)
{
    parse_args(argc, argv);
    config_module_setup();
    syslog_module_setup();
    config_load();
    umask(022);
    enter_work_directory();
    if (opt_debug == 0 && daemon(1, 0) < 0) {
        fprintf(stderr, "error: daemon(): %s\n", strerror(errno));
        exit(1);
    }
    config_dump();
    if (write_pid_file() < 0)
        exit(1);
    if (controller_module_setup() < 0)
        exit(1);
    int rc = controller_thread_loop();
    // A loop that could not start leaves at once; one whose datagram socket failed has run
    // and shuts down in order, but the failure shows in the exit status.
    if (rc == -1)
        exit(1);
    controller_module_teardown();
    config_module_teardown();
    syslog_module_teardown();
    return rc < 0 ? 1 : 0;
}
