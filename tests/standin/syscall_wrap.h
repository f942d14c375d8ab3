// For a stand-in preloaded in place of syscall(): the system's own, and the six arguments a
// call may carry, read from the variadic list (the kernel takes every one as a long).
#ifndef KELVOR_STANDIN_SYSCALL_WRAP_H
#define KELVOR_STANDIN_SYSCALL_WRAP_H

#include <dlfcn.h>

#include <cstdarg>

#include <cerrno>

struct syscall_args {
    long a[6];
};

// The call made by the system's syscall(), ENOSYS where there is none.
inline long system_syscall(long number, const syscall_args &s)
{
    using syscall_fn = long (*)(long, ...);
    static syscall_fn real = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(number, s.a[0], s.a[1], s.a[2], s.a[3], s.a[4], s.a[5]);
}

#define KELVOR_SYSCALL_ARGS(last, out)                                                            \
    do {                                                                                          \
        va_list ap_;                                                                              \
        va_start(ap_, last);                                                                      \
        for (long &x_ : (out).a) {                                                                \
            x_ = va_arg(ap_, long);                                                               \
        }                                                                                         \
        va_end(ap_);                                                                              \
    } while (0)

#endif
