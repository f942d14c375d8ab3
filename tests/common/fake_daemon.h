// The supervisor's side of the hand-over between workers, played by the test process: the
// workers it forks get the channel a supervisor gives them, with the claims of a worker of a
// control socket's path and a store, and a thread of the test answers their channels with
// the supervisor's own steps (holds.cc). The test process is the
// workers' supervisor; its locks are those that holds.cc keeps, so one FakeDaemon at a time.
#ifndef KELVOR_TESTS_FAKE_DAEMON_H
#define KELVOR_TESTS_FAKE_DAEMON_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "holds.h"
#include "util_proc.h"
#include "nbd_worker.h"

class FakeDaemon {
  public:
    FakeDaemon()
    {
        // The channels' ends raise SIGIO, as in the supervisor; the thread below polls them.
        signal(SIGIO, SIG_IGN);
        main_.workers = g_hash_table_new(nullptr, nullptr);
        if (pipe2(stop_, O_CLOEXEC) != 0 || pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
            stop_[0] = stop_[1] = -1;
        }
        thread_ = std::thread([this] { serve(); });
        current_ = this;
    }
    ~FakeDaemon()
    {
        current_ = nullptr;
        (void)!write(stop_[1], "x", 1);
        thread_.join();
        for (int fd : {stop_[0], stop_[1], wake_[0], wake_[1]}) {
            close(fd);
        }
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, main_.workers);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            auto *w = static_cast<kelvor_worker *>(value);
            holds_worker_gone(&main_, w);
            g_free(w);
        }
        g_hash_table_remove_all(main_.workers);
        holds_prune(&main_);
        g_hash_table_destroy(main_.workers);
    }
    FakeDaemon(const FakeDaemon &) = delete;
    FakeDaemon &operator=(const FakeDaemon &) = delete;

    // Forks a worker whose claims are those of a worker with control path ctl and store dir
    // (either may be empty); the child runs body with its record, as the worker type's start
    // function receives it, and ends. The pid, or -1.
    pid_t fork_worker(const std::string &ctl, const std::string &dir,
                      const std::function<void(kelvor_worker *)> &body)
    {
        std::lock_guard<std::mutex> l(m_);
        auto *w = static_cast<kelvor_worker *>(g_malloc0(sizeof(kelvor_worker)));
        w->srv = &main_;
        w->supervisor = getpid();
        kelvor_nbd_ctx ctx{};
        ctx.control_path = ctl.empty() ? nullptr : const_cast<gchar *>(ctl.c_str());
        ctx.storage_path = dir.empty() ? nullptr : const_cast<gchar *>(dir.c_str());
        ctx.index_path = ctx.storage_path;
        nbd_worker_claims(&ctx, &w->claims);
        struct holds_ends ends;
        if (!holds_make_ends(w, &ends)) {
            return -1;
        }
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            kelvor_supervisor_fds_close(-1);
            holds_take_ends(w, &ends, TRUE);
            body(w);
            _exit(0);
        }
        holds_take_ends(w, &ends, FALSE);
        w->pid = pid;
        g_hash_table_insert(main_.workers, GINT_TO_POINTER(pid), w);
        // Its channel joins the next wait, as the supervisor's loop takes it after a fork.
        (void)!write(wake_[1], "w", 1);
        return pid;
    }

    // The worker pid has been reaped: forgotten, its channel closed and what it had given to
    // the workers that wait for it, as the supervisor does at a child's death.
    void reaped(pid_t pid)
    {
        std::lock_guard<std::mutex> l(m_);
        auto *w = static_cast<kelvor_worker *>(
            g_hash_table_lookup(main_.workers, GINT_TO_POINTER(pid)));
        if (w != nullptr) {
            g_hash_table_remove(main_.workers, GINT_TO_POINTER(pid));
            holds_worker_gone(&main_, w);
            g_free(w);
        }
    }

    // A reload replaces the worker pid (without its signal): it is given nothing more, and
    // what it has goes to the others once it gives it back or is reaped.
    void replace(pid_t pid)
    {
        std::lock_guard<std::mutex> l(m_);
        auto *w = static_cast<kelvor_worker *>(
            g_hash_table_lookup(main_.workers, GINT_TO_POINTER(pid)));
        if (w != nullptr) {
            w->is_dying = TRUE;
            holds_prune(&main_);
        }
    }

    // The supervisor is gone, as far as its workers can tell: its ends of their channels are
    // closed, and it answers nothing any more.
    void vanish()
    {
        std::lock_guard<std::mutex> l(m_);
        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, main_.workers);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            auto *w = static_cast<kelvor_worker *>(value);
            if (w->channel >= 0) {
                close(w->channel);
                w->channel = -1;
            }
        }
    }

    // fork() for a process of this test that is none of the daemon's workers: while the daemon's
    // thread is out of its work, which may hold a lock of the allocator (the sanitizers' too)
    // that the child would wait for for ever.
    static pid_t fork_quietly()
    {
        fflush(nullptr);
        if (current_ == nullptr) {
            return fork();
        }
        std::lock_guard<std::mutex> l(current_->m_);
        return fork();
    }

    // The locks it keeps for its workers.
    unsigned kept()
    {
        std::lock_guard<std::mutex> l(m_);
        return holds_count();
    }

  private:
    void serve()
    {
        std::vector<struct pollfd> fds;
        for (;;) {
            {
                // Everything that may allocate is done under the lock (see fork_quietly).
                std::lock_guard<std::mutex> l(m_);
                fds.clear();
                GHashTableIter it;
                gpointer key, value;
                g_hash_table_iter_init(&it, main_.workers);
                while (g_hash_table_iter_next(&it, &key, &value)) {
                    auto *w = static_cast<kelvor_worker *>(value);
                    if (w->channel >= 0 && !w->channel_done) {
                        fds.push_back({w->channel, POLLIN, 0});
                    }
                }
                fds.push_back({wake_[0], POLLIN, 0});
                fds.push_back({stop_[0], POLLIN, 0});
            }
            if (poll(fds.data(), fds.size(), 100) > 0 && (fds.back().revents & POLLIN)) {
                return;
            }
            char drain[64];
            while (read(wake_[0], drain, sizeof(drain)) > 0) {
            }
            std::lock_guard<std::mutex> l(m_);
            holds_serve(&main_);
        }
    }

    static inline FakeDaemon *current_ = nullptr;
    struct kelvor_main_s main_ {};
    std::mutex m_;
    int stop_[2] = {-1, -1};
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

#endif
