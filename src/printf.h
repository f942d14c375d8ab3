// kelvor's own printf engine. Its conversion letters name the argument's type and
// modifiers stand in front of the letter: "%d" gint, "%ud" guint, "%L" gint64, "%uL" guint64,
// "%z" ssize_t, "%uz" gsize, "%O" off_t, "%T" time_t, "%P" pid_t, "%p" pointer, "%s" string,
// "%S" escaped string, "%V" f_str_t*, "%v" GString*, "%xd" hex, "%f"/"%.2f" double, "%%".
// Never mix these format strings with the platform's printf.
#ifndef KELVOR_PRINTF_H
#define KELVOR_PRINTF_H

#include <glib.h>
#include <cstdarg>
#include <cstdio>

gchar *kelvor_vsnprintf(gchar *buf, glong max, const gchar *fmt, va_list args);
gint kelvor_snprintf(gchar *buf, glong max, const gchar *fmt, ...);
gint kelvor_sprintf(gchar *buf, const gchar *fmt, ...);
gint kelvor_fprintf(FILE *f, const gchar *fmt, ...);
gint kelvor_log_fprintf(FILE *f, const gchar *fmt, ...);
gchar *kelvor_escape_string(gchar *dst, const gchar *src, glong len);

// A negative "*" length is a programming error: the engine reports it through this hook
// (function name and message; the logger installs one) or on standard error, then aborts.
typedef void (*kelvor_printf_fatal_hook_t)(const gchar *function, const gchar *message);
void kelvor_printf_set_fatal_hook(kelvor_printf_fatal_hook_t hook);

#endif
