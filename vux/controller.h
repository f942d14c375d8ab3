// The controller: the daemon's one loop of timers, datagrams and CTRL connections.
#pragma once

#include <csignal>

// Set by the SIGINT and SIGTERM handlers; the loop ends at its next turn.
extern volatile sig_atomic_t do_exit;
extern int controller_module_initialized;

int controller_module_setup(void);
// Runs until SIGINT or SIGTERM: 0 after an orderly end, -1 when its start fails.
int controller_thread_loop(void);
void controller_module_teardown(void);
