// The fence check: an external program run, and waited for, when the membership
// generation count of a known VDisk rises.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "syslog.h"
#include "vdisk.h"

namespace {

constexpr size_t kArgMax = 32; // each argument text holds at most 31 characters

// Marks every descriptor from 3 up close-on-exec, so that the program inherits none of the
// daemon's sockets, lock or attribute files, while the child can still log an exec failure.
void cloexec_from_3(void)
{
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // Kernels before 5.11: walk the open descriptors instead.
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        for (int fd = 3, max = (int)sysconf(_SC_OPEN_MAX); fd < max; fd++)
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        return;
    }
    struct dirent *de;
    while ((de = readdir(d)) != nullptr) {
        int fd = atoi(de->d_name);
        if (fd >= 3 && fd != dirfd(d))
            fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    closedir(d);
}

// Standard streams on /dev/null: the program starts with no descriptor of the daemon's,
// and whatever it opens first does not land on 0, 1 or 2.
void null_stdio(void)
{
    int null = open("/dev/null", O_RDWR);
    if (null < 0)
        return;
    for (int fd = 0; fd <= 2; fd++)
        if (null != fd)
            dup2(null, fd);
    if (null > 2)
        close(null);
}

// The daemon ignores SIGPIPE and may hold signals blocked; an ignored disposition and the
// mask both survive execve, so the program gets the defaults back here.
void default_signals(void)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &sa, nullptr); // SIGKILL, SIGSTOP and the reserved ones refuse
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void run_child(const char *prog, char *const argv[])
{
    default_signals();
    null_stdio();
    cloexec_from_3();
    char *const envp[] = {nullptr};
    execve(prog, argv, envp);
    vux_log(LOG_ERR, "fence_check", "execve(%s): %s", prog, strerror(errno));
    // Not exit(): the daemon's atexit handlers and stdio buffers are not the child's.
    _exit(1);
}

} // namespace

int fence_check(const char *vdiskuuid, const char *nodeuuid)
{
    char uuid_arg[kArgMax], member_arg[kArgMax];
    snprintf(uuid_arg, sizeof(uuid_arg), "uuid=%s", vdiskuuid);
    snprintf(member_arg, sizeof(member_arg), "member=%s", nodeuuid);
    const char *prog = cfg_fence_check;
    log_info("Call %s %s %s", prog, uuid_arg, member_arg);
    char *const argv[] = {const_cast<char *>(prog), uuid_arg, member_arg, nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        log_err("fork(): %s", strerror(errno));
        return -1;
    }
    if (pid == 0)
        run_child(prog, argv);
    int status;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid)
            break;
        if (errno == EINTR)
            continue;
        log_err("waitpid(%d): %s", (int)pid, strerror(errno));
        return -1;
    }
    log_info("Return %s %s %s", prog, uuid_arg, member_arg);
    return 0;
}
