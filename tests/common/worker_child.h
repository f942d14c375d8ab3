// A worker under this process as its supervisor: a fault on the paths a test drives may make
// the worker tell its supervisor to stop everything (SIGTERM to its parent), so the test body
// runs in a child process and the SIGTERMs that reach this process are counted.
#ifndef KELVOR_TESTS_WORKER_CHILD_H
#define KELVOR_TESTS_WORKER_CHILD_H

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>

namespace worker_child {

// SIGTERMs received: by the supervisor in this process, by the worker in the child.
inline volatile sig_atomic_t sigterms = 0;

inline void count_sigterm(int)
{
    sigterms = sigterms + 1;
}

// Runs body in a child process, which inherits the counting handler: returns the child's
// exit status (1 when body failed) and counts the SIGTERMs this process received from it.
inline int run_as_worker(const std::function<void()> &body, int *supervisor_sigterms)
{
    struct sigaction sa {}, old {};
    sa.sa_handler = count_sigterm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, &old);
    sigterms = 0;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        sigterms = 0;
        body();
        fflush(nullptr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = -1;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    *supervisor_sigterms = sigterms;
    sigaction(SIGTERM, &old, nullptr);
    return status;
}

} // namespace worker_child

#endif
