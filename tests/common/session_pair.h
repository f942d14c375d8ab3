// One worker context serving a store in a scratch directory, and sessions of it on
// socketpairs: for unit tests that drive the NBD worker's session paths from the client's end.
#ifndef KELVOR_TESTS_SESSION_PAIR_H
#define KELVOR_TESTS_SESSION_PAIR_H

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <string>

#include "nbd_internal.h"
#include "nbd_storage.h"

namespace session_pair {

// Opens a store of size bytes in blocks of bs under dir (data, index and dedup directories)
// and makes ctx a worker context on base that serves it. No O_DIRECT: the scratch directory
// may be on any file system. nullptr (a test failure) when the store does not open.
inline struct nbd_storage *serve_new_store(struct kelvor_nbd_ctx *ctx, struct event_base *base,
                                           const std::string &dir, guint64 size, guint64 bs)
{
    nbd_ctx_init(ctx);
    GError *err = nullptr;
    struct nbd_storage *storage =
        nbd_init_storage((dir + "/data").c_str(), (dir + "/index").c_str(),
                         (dir + "/dedup").c_str(), size, bs, bs, 0, 0, nullptr, base, &err);
    EXPECT_NE(storage, nullptr) << (err != nullptr ? err->message : "");
    g_clear_error(&err);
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
    return nbd_session_new(ctx, sv[0], "", 0, "", 0);
}

} // namespace session_pair

#endif
