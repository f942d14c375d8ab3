// The process's logger: every message of kelvor goes through it.
#ifndef KELVOR_LOGGER_H
#define KELVOR_LOGGER_H

#include <glib.h>
#include <sys/types.h>

#include "cfg_file.h"

struct kelvor_main_s;
struct kelvor_logger_s;
typedef struct kelvor_logger_s kelvor_logger_t;

// Format strings are those of the own printf engine (printf.h), not the platform's.
void kelvor_common_log_function(GLogLevelFlags level, const gchar *function, const gchar *fmt, ...);
void kelvor_conditional_debug(guint32 addr, const gchar *function, const gchar *fmt, ...);

#define msg_err(...) kelvor_common_log_function(G_LOG_LEVEL_CRITICAL, G_STRFUNC, __VA_ARGS__)
#define msg_warn(...) kelvor_common_log_function(G_LOG_LEVEL_WARNING, G_STRFUNC, __VA_ARGS__)
#define msg_info(...) kelvor_common_log_function(G_LOG_LEVEL_INFO, G_STRFUNC, __VA_ARGS__)
#define debug_print(...) kelvor_conditional_debug(0xFFFFFFFF, G_STRFUNC, __VA_ARGS__)

#endif
