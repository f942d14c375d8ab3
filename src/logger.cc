// Temporary: writes the raw format to standard error until the logger lands.
#include "logger.h"

#include <cstdio>

void kelvor_common_log_function(GLogLevelFlags level, const gchar *function, const gchar *fmt, ...)
{
    fprintf(stderr, "%s: %s\n", function ? function : "", fmt);
}

void kelvor_conditional_debug(guint32 addr, const gchar *function, const gchar *fmt, ...)
{
}
