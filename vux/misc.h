// Small helpers of vux: tree removal, signal-safe sleep, bounded object paths.
#pragma once

#include <cstddef>

// Object paths and lock names stay below this many bytes (terminator included).
constexpr size_t VUX_PATH_MAX = 256;

// Formats an object path into buf (VUX_PATH_MAX bytes): 0, or -1 when it would not fit.
int path_fmt(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Removes the tree at dirpath without following symbolic links: 0 when it is gone (or was
// never there), -1 when it cannot be examined, -2 when it is not a directory, otherwise
// the walk's result.
int rm_fr(const char *dirpath);

// Sleeps ms milliseconds with SIGINT, SIGTERM and SIGHUP held back until it is over:
// 0, or the negated error number of the sleep.
int msleep(int ms);
