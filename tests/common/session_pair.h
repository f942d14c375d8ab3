// One worker context serving a store in a scratch directory, and sessions of it on
// socketpairs: for unit tests that drive the NBD worker's session paths from the client's end.
#ifndef KELVOR_TESTS_SESSION_PAIR_H
#define KELVOR_TESTS_SESSION_PAIR_H

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "events.h"
#include "nbd_internal.h"
#include "nbd_storage.h"
#include "poll_until.h"
#include "temp_dir.h"

namespace session_pair {

// Opens a store of size bytes in blocks of bs under dir (data, index and dedup directories)
// and makes ctx a worker context on base that serves it. No O_DIRECT: the scratch directory
// may be on any file system. A store that does not open (a full AIO pool, a full disk) fails
// the test with the reason and throws, so that no test goes on with a null store.
inline struct nbd_storage *serve_new_store(struct kelvor_nbd_ctx *ctx, struct event_base *base,
                                           const std::string &dir, guint64 size, guint64 bs)
{
    nbd_ctx_init(ctx);
    GError *err = nullptr;
    struct nbd_storage *storage =
        nbd_init_storage((dir + "/data").c_str(), (dir + "/index").c_str(),
                         (dir + "/dedup").c_str(), size, bs, bs, 0, 0, nullptr, base, &err);
    if (storage == nullptr) {
        const std::string why = err != nullptr ? err->message : "unknown error";
        g_clear_error(&err);
        ADD_FAILURE() << "the scratch store under " << dir << " does not open: " << why;
        throw std::runtime_error("the scratch store does not open: " + why);
    }
    ctx->ev_base = base;
    ctx->size = size;
    ctx->blocksize = bs;
    ctx->global_storage = storage;
    return storage;
}

// A session of ctx on one end of a new socketpair; the client's end, non-blocking like the
// session's, goes to *client.
inline struct kelvor_nbd_session *socketpair_session(struct kelvor_nbd_ctx *ctx, gint *client)
{
    gint sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    *client = sv[1];
    return nbd_session_new(ctx, sv[0], "", 0, "", 0, nullptr);
}

// A new store served by a worker context, and one session of it whose client end the test
// holds. The store is open once constructed, so the test can fill it before open_session().
// The teardown is the worker's: the client goes away, the session gets the chance to see it,
// the flush thread stops, what is left is destroyed, the buffer thread stops and the store is
// closed.
struct one_session {
    TempDir dir;
    struct event_base *base = event_base_new();
    struct nbd_storage *storage = nullptr;
    struct kelvor_nbd_ctx ctx;
    struct kelvor_nbd_session *session = nullptr;
    gint client = -1;
    std::string received;   // what the session sent
    bool eof = false;       // the session closed its end
    gulong pass_rest_us = 0;  // a rest after each pass, for threads the session waits on

    one_session(const char *tag, guint64 size, guint64 bs) : dir(tag)
    {
        storage = serve_new_store(&ctx, base, dir.path, size, bs);
    }
    ~one_session()
    {
        if (client != -1) {
            close(client);
            client = -1;
        }
        pump([&] { return !session_alive(); });
        nbd_flush_stop(&ctx);
        while (!TAILQ_EMPTY(&ctx.nsessions)) {
            destroy_session(TAILQ_FIRST(&ctx.nsessions)->s);
        }
        nbd_data_buf_stop(&ctx);
        nbd_close_storage(storage, nullptr);
        event_base_free(base);
    }
    one_session(const one_session &) = delete;
    one_session &operator=(const one_session &) = delete;

    void open_session() { session = socketpair_session(&ctx, &client); }

    void drain_client()
    {
        gchar buf[65536];
        gssize r = -1;
        while (client != -1 && (r = read(client, buf, sizeof(buf))) > 0) {
            received.append(buf, (gsize)r);
        }
        eof = eof || r == 0;
    }

    // One pass of the loop (AIO completions, socket events), then the client's input.
    void pump_once()
    {
        event_base_loop(base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        drain_client();
        if (pass_rest_us > 0) {
            g_usleep(pass_rest_us);
        }
    }

    bool pump(const std::function<bool()> &done, gint ms = WORK_DEADLINE_MS)
    {
        return poll_until(done, [&] { pump_once(); }, ms);
    }

    bool session_alive() const { return !TAILQ_EMPTY(&ctx.nsessions); }
};

} // namespace session_pair

#endif
