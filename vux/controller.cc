// Controller entry points. For now the loop only waits for SIGINT or SIGTERM: the timers,
// sockets and announcements are built on top of these same three entries.
#include "controller.h"

#include <cassert>
#include <cstring>

#include "syslog.h"

volatile sig_atomic_t do_exit = 0;
int controller_module_initialized = 0;

static void sigint(int)
{
    do_exit = 1;
}

int controller_module_setup(void)
{
    assert(!controller_module_initialized);
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = SIG_IGN;
    int rc = sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = sigint;
    rc |= sigaction(SIGINT, &sa, nullptr);
    rc |= sigaction(SIGTERM, &sa, nullptr);
    assert(rc == 0);
    (void)rc;
    controller_module_initialized = 1;
    return 0;
}

int controller_thread_loop(void)
{
    // Hold the stop signals between the flag test and the wait, so none is lost.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old);
    while (!do_exit)
        sigsuspend(&old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    log_notice("Exit...");
    return 0;
}

void controller_module_teardown(void)
{
    assert(controller_module_initialized);
    log_notice("Starting shutdown sequence...");
    log_notice("Shutdown sequence finished!");
    controller_module_initialized = 0;
}
