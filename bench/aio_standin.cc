// Stands in for the kernel's AIO contexts, preloaded into kelvor by bench_many_disks where the
// host's fs.aio-max-nr cannot hold the disks asked for: io_setup hands out a context of no
// events (nothing of the host's pool is taken), io_submit takes nothing (kelvor then does the
// I/O synchronously, as for a full queue), io_getevents finds nothing and io_destroy succeeds.
// For timing starts and reloads only; every other call goes to the system.
#include <dlfcn.h>
#include <linux/aio_abi.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>

#include "syscall_wrap.h"

extern "C" long syscall(long number, ...)
{
    syscall_args args;
    KELVOR_SYSCALL_ARGS(number, args);
    const long *a = args.a;
    switch (number) {
    case SYS_io_setup: {
        // A zeroed page: no ring kelvor reads completions from in user space.
        void *page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page == MAP_FAILED) {
            return -1;
        }
        *reinterpret_cast<aio_context_t *>(a[1]) = reinterpret_cast<aio_context_t>(page);
        return 0;
    }
    case SYS_io_destroy:
        munmap(reinterpret_cast<void *>(a[0]), 4096);
        return 0;
    case SYS_io_submit:
        errno = EAGAIN;
        return -1;
    case SYS_io_getevents:
        return 0;
    default:
        break;
    }
    return system_syscall(number, args);
}
