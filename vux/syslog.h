// Log lines of vux: "<level>: <function>(): <message>" through syslog.
#pragma once

#include <cstdarg>
#include <syslog.h>

extern int syslog_module_initialized;

// Where finished log lines go. The default hands them to syslog(3); tests install their own
// writer to see the lines, since a test host has no /dev/log.
typedef void (*syslog_writer_fn)(int priority, const char *line);
extern syslog_writer_fn syslog_writer;
void syslog_default_writer(int priority, const char *line);

void syslog_module_setup(void);
void syslog_module_teardown(void);

// One log line at the given priority, prefixed with the level word and the function name.
void vux_log(int priority, const char *func, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void vux_vlog(int priority, const char *func, const char *fmt, va_list ap)
    __attribute__((format(printf, 3, 0)));
// A line without the level prefix (the start-up settings line).
void vux_log_raw(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

#define log_err(...) vux_log(LOG_ERR, __func__, __VA_ARGS__)
#define log_warn(...) vux_log(LOG_WARNING, __func__, __VA_ARGS__)
#define log_notice(...) vux_log(LOG_NOTICE, __func__, __VA_ARGS__)
#define log_info(...) vux_log(LOG_INFO, __func__, __VA_ARGS__)
#define log_debug(...) vux_log(LOG_DEBUG, __func__, __VA_ARGS__)
