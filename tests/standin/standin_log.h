// The stand-ins' trace of what they were asked: one formatted line appended to the file the
// environment names, so a test can read what its program did through the stand-in.
#ifndef KELVOR_STANDIN_LOG_H
#define KELVOR_STANDIN_LOG_H

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Nothing when the variable env is unset; a log that cannot be opened is reported on stderr
// under the stand-in's name who.
inline void standin_vlog(const char *env, const char *who, const char *fmt, va_list ap)
{
    const char *path = getenv(env);
    if (path == nullptr)
        return;
    FILE *f = fopen(path, "a");
    if (f == nullptr) {
        fprintf(stderr, "%s: cannot open log %s: %s\n", who, path, strerror(errno));
        return;
    }
    vfprintf(f, fmt, ap);
    fclose(f);
}

#endif
