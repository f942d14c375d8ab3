// Syslog set-up and the one formatter every vux log line passes through.
#include "syslog.h"

#include <cassert>
#include <cstdio>
#include <cstring>

#include "config.h"

int syslog_module_initialized = 0;
syslog_writer_fn syslog_writer = syslog_default_writer;

namespace {

constexpr size_t kLineMax = 4096;

const char *level_word(int priority)
{
    switch (LOG_PRI(priority)) {
    case LOG_EMERG:
    case LOG_ALERT:
    case LOG_CRIT:
    case LOG_ERR:
        return "error";
    case LOG_WARNING:
        return "warn";
    case LOG_NOTICE:
        return "notice";
    case LOG_INFO:
        return "info";
    default:
        return "debug";
    }
}

void emit(int priority, const char *line)
{
    // Before openlog there is nowhere else to put it; the same text goes to standard error.
    if (!syslog_module_initialized && syslog_writer == syslog_default_writer) {
        fprintf(stderr, "%s\n", line);
        return;
    }
    syslog_writer(priority, line);
}

} // namespace

void syslog_default_writer(int priority, const char *line)
{
    syslog(priority, "%s", line);
}

void syslog_module_setup(void)
{
    // The configuration reader runs this again after each syslog_* line: reopen in place.
    if (syslog_module_initialized)
        closelog();
    int options = LOG_PID | LOG_NDELAY;
    if (opt_debug > 0)
        options |= LOG_PERROR;
    openlog(cfg_syslog_ident, options, cfg_syslog_facility);
    // -d twice keeps every priority; otherwise the configured one and the more urgent.
    if (opt_debug < 2)
        setlogmask(LOG_UPTO(cfg_syslog_priority % 8));
    else
        setlogmask(LOG_UPTO(LOG_DEBUG));
    syslog_module_initialized = 1;
}

void syslog_module_teardown(void)
{
    assert(syslog_module_initialized);
    closelog();
    syslog_module_initialized = 0;
}

void vux_vlog(int priority, const char *func, const char *fmt, va_list ap)
{
    char line[kLineMax];
    int n = snprintf(line, sizeof(line), "%s: %s(): ", level_word(priority), func);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(line))
        vsnprintf(line + n, sizeof(line) - (size_t)n, fmt, ap);
    emit(priority, line);
}

void vux_log(int priority, const char *func, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vux_vlog(priority, func, fmt, ap);
    va_end(ap);
}

void vux_log_raw(int priority, const char *fmt, ...)
{
    char line[kLineMax];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof(line), fmt, ap);
    va_end(ap);
    emit(priority, line);
}
