// A kernel AIO ring of our own behind the kelvor_aio_sys seam: submissions are held and only
// carried out (pread/pwrite on the submitted descriptor) when the test releases them, in an
// order it picks, so requests that are in flight together really do land in any order. It
// can also answer a submission "queue full" (the AIO layer then runs it at once, before the
// submitting call returns), refuse it outright, or complete a request with an error.
#ifndef KELVOR_TESTS_AIO_FAKE_H
#define KELVOR_TESTS_AIO_FAKE_H

#include <event.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "aio_event.h"

namespace aio_fake {

struct kernel {
    std::vector<struct iocb *> pending;  // submitted, not carried out yet
    std::deque<struct io_event> done;    // carried out, not collected yet
    std::mt19937_64 rng{1};
    double queue_full = 0;               // chance of answering a submission EAGAIN
    // errno to refuse a submission with (0: take it)
    std::function<int(const struct iocb *)> refuse;
    // errno to complete a request with instead of carrying it out (0: carry it out)
    std::function<int(const struct iocb *)> fail;
    unsigned long reads = 0, writes = 0;  // carried out or failed, inline ones excluded

    bool coin(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    long submit(long nr, struct iocb **list)
    {
        if (refuse) {
            if (int e = refuse(list[0])) {
                errno = e;
                return -1;
            }
        }
        if (queue_full > 0 && coin(queue_full)) {
            // Sometimes the kernel takes a part of a vector: the rest then runs at once.
            long taken = nr > 1 && coin(0.5) ? (long)(rng() % (unsigned long)nr) : 0;
            for (long i = 0; i < taken; i++) {
                pending.push_back(list[i]);
            }
            if (taken > 0) {
                return taken;
            }
            errno = EAGAIN;
            return -1;
        }
        for (long i = 0; i < nr; i++) {
            pending.push_back(list[i]);
        }
        return nr;
    }

    long getevents(long nr, struct io_event *events)
    {
        long n = 0;
        while (n < nr && !done.empty()) {
            events[n++] = done.front();
            done.pop_front();
        }
        return n;
    }

    // Carries out pending request i and signals its completion on its eventfd.
    void complete(size_t i)
    {
        struct iocb *cb = pending[i];
        pending.erase(pending.begin() + (long)i);
        const bool is_write = cb->aio_lio_opcode == IOCB_CMD_PWRITE;
        (is_write ? writes : reads)++;
        struct io_event ev = {};
        ev.data = cb->aio_data;
        ev.obj = (guint64)(guintptr)cb;
        int e = fail ? fail(cb) : 0;
        if (e != 0) {
            ev.res = -e;
        } else {
            void *buf = (void *)(guintptr)cb->aio_buf;
            ssize_t r = is_write ? pwrite((int)cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset)
                                 : pread((int)cb->aio_fildes, buf, cb->aio_nbytes, cb->aio_offset);
            ev.res = r < 0 ? -errno : r;
        }
        done.push_back(ev);
        guint64 one = 1;
        if (write((int)cb->aio_resfd, &one, sizeof(one)) != (ssize_t)sizeof(one)) {
            abort();
        }
    }

    // One request in an adversarial order: the newest, the oldest or any.
    void complete_one()
    {
        size_t n = pending.size();
        unsigned pick = (unsigned)(rng() % 4);
        complete(pick == 0 ? n - 1 : pick == 1 ? 0 : (size_t)(rng() % n));
    }

    // Releases requests a few at a time, letting the loop collect them and issue what follows,
    // until nothing is held or waiting any more.
    void settle(struct event_base *base)
    {
        for (;;) {
            event_base_loop(base, EVLOOP_NONBLOCK);
            if (pending.empty() && done.empty()) {
                event_base_loop(base, EVLOOP_NONBLOCK);
                if (pending.empty() && done.empty()) {
                    return;
                }
                continue;
            }
            size_t burst = 1 + (size_t)(rng() % 3);
            for (size_t i = 0; i < burst && !pending.empty(); i++) {
                complete_one();
            }
        }
    }

    // Collects what was completed without releasing anything more.
    void collect(struct event_base *base)
    {
        while (!done.empty()) {
            event_base_loop(base, EVLOOP_NONBLOCK);
        }
    }
};

inline kernel *current = nullptr;

inline long fake_submit(aio_context_t, long nr, struct iocb **list)
{
    return current->submit(nr, list);
}

inline long fake_getevents(aio_context_t, long, long nr, struct io_event *events,
                           struct timespec *)
{
    return current->getevents(nr, events);
}

// Routes the AIO layer to k while in scope.
struct install {
    explicit install(kernel &k)
    {
        current = &k;
        kelvor_aio_sys.submit = fake_submit;
        kelvor_aio_sys.getevents = fake_getevents;
    }
    ~install()
    {
        kelvor_aio_sys.submit = kelvor_sys_io_submit;
        kelvor_aio_sys.getevents = kelvor_sys_io_getevents;
        current = nullptr;
    }
    install(const install &) = delete;
    install &operator=(const install &) = delete;
};

} // namespace aio_fake

#endif
