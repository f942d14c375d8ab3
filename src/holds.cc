// The locks the supervisor keeps for its workers, and their channels.
#include "holds.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger.h"
#include "util.h"

namespace {

// A lock handed over by a worker: the claim's keys (those of the worker that handed it over)
// and the open file that holds it.
struct hold {
    gint kind;
    struct kelvor_claims claims;
    gint fd;
    dev_t dev;
    ino_t ino;
};

std::vector<hold> holds;

struct ask {
    kelvor_worker *w;
    struct kelvor_handover_msg msg;
};

void copy_keys(struct kelvor_claims *to, const struct kelvor_claims *from, gint kind)
{
    // The copy frees its strings as the original does.
    auto dup = [](gconstpointer key, gpointer) -> gpointer {
        return g_strdup(static_cast<const gchar *>(key));
    };
    to->keys[kind] = from->keys[kind] != nullptr ? g_ptr_array_copy(from->keys[kind], dup, nullptr)
                                                 : nullptr;
}

// The next hold after h.
std::vector<hold>::iterator drop(std::vector<hold>::iterator h)
{
    close(h->fd);
    kelvor_claims_clear(&h->claims);
    return holds.erase(h);
}

// The hold of kind for the claims (*how 1), or else for the file (dev, ino; ino 0: none) under
// another claim (*how 2); NULL (*how 0).
hold *find_hold(gint kind, const struct kelvor_claims *claims, dev_t dev, ino_t ino,
                guint8 *how)
{
    hold *by_file = nullptr;
    for (hold &h : holds) {
        if (h.kind != kind) {
            continue;
        }
        if (kelvor_claims_share(&h.claims, claims, kind)) {
            *how = 1;
            return &h;
        }
        if (by_file == nullptr && ino != 0 && h.dev == dev && h.ino == ino) {
            by_file = &h;
        }
    }
    *how = by_file != nullptr ? 2 : 0;
    return by_file;
}

// The lock replaces every one of its kind that it shares a key or its file with: those were
// held for the same thing, by workers that are gone by now or hold it themselves.
void keep(kelvor_worker *w, gint kind, gint fd)
{
    struct stat st;
    if (fstat(fd, &st) == -1) {
        msg_err("cannot examine the lock handed over by worker %P: %s", w->pid, strerror(errno));
        close(fd);
        return;
    }
    for (auto h = holds.begin(); h != holds.end();) {
        const gboolean replaced =
            h->kind == kind && (kelvor_claims_share(&h->claims, &w->claims, kind) ||
                                (h->dev == st.st_dev && h->ino == st.st_ino));
        h = replaced ? drop(h) : h + 1;
    }
    hold h{kind, {}, fd, st.st_dev, st.st_ino};
    copy_keys(&h.claims, &w->claims, kind);
    holds.push_back(h);
}

void answer(const ask &a)
{
    // By the claim's keys, else by the file at its path now: another spelling of that path,
    // which the worker takes only once every older worker has given its claim up.
    struct kelvor_handover_msg reply = {};
    const hold *found = find_hold(a.msg.kind, &a.w->claims, a.msg.dev, a.msg.ino, &reply.found);
    reply.magic = KELVOR_HANDOVER_MAGIC;
    reply.type = KELVOR_HANDOVER_GIVE;
    reply.kind = a.msg.kind;
    if (found != nullptr) {
        reply.dev = found->dev;
        reply.ino = found->ino;
    }
    // A worker gone meanwhile asks no more.
    if (!kelvor_handover_send(a.w->channel, &reply, found != nullptr ? found->fd : -1) &&
        errno != EPIPE && errno != ECONNRESET) {
        msg_err("cannot answer worker %P on its channel: %s", a.w->pid, strerror(errno));
    }
}

// Reads w's channel until nothing is left; its ASKs are queued.
void read_channel(kelvor_worker *w, std::vector<ask> *asks)
{
    while (w->channel >= 0 && !w->channel_done) {
        struct kelvor_handover_msg msg;
        gint fd = -1;
        const gint r = kelvor_handover_recv(w->channel, &msg, &fd);
        if (r == 0) {
            w->channel_done = TRUE;
            return;
        }
        if (r < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                w->channel_done = TRUE;
            }
            return;
        }
        if (msg.type == KELVOR_HANDOVER_HOLD && fd >= 0) {
            keep(w, msg.kind, fd);
            continue;
        }
        if (fd >= 0) {
            close(fd);
        }
        if (msg.type == KELVOR_HANDOVER_ASK && asks != nullptr) {
            asks->push_back({w, msg});
        }
    }
}

void close_worker_fds(kelvor_worker *w)
{
    kelvor_close_fd(&w->channel);
    for (gint &p : w->claim_pipe) {
        kelvor_close_fd(&p);
    }
}

} // namespace

gboolean holds_make_ends(const kelvor_worker *w, struct holds_ends *e)
{
    for (auto &p : e->pipes) {
        p[0] = p[1] = -1;
    }
    e->chan[0] = e->chan[1] = -1;
    gboolean ok = socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, e->chan) == 0;
    for (gint k = 0; ok && k < KELVOR_CLAIM_KINDS; k++) {
        ok = !kelvor_claims_has(&w->claims, k) || pipe2(e->pipes[k], O_CLOEXEC) == 0;
    }
    if (ok) {
        return TRUE;
    }
    const gint saved = errno;
    for (auto &p : e->pipes) {
        kelvor_close_fd(&p[0]);
        kelvor_close_fd(&p[1]);
    }
    kelvor_close_fd(&e->chan[0]);
    kelvor_close_fd(&e->chan[1]);
    errno = saved;
    return FALSE;
}

void holds_take_ends(kelvor_worker *w, struct holds_ends *e, gboolean in_worker)
{
    const gint mine = in_worker ? 1 : 0;
    for (gint k = 0; k < KELVOR_CLAIM_KINDS; k++) {
        kelvor_close_fd(&e->pipes[k][1 - mine]);
        w->claim_pipe[k] = e->pipes[k][mine];
    }
    kelvor_close_fd(&e->chan[1 - mine]);
    w->channel = e->chan[mine];
}

void holds_poll_set(struct kelvor_main_s *main, std::vector<struct pollfd> &fds)
{
    fds.clear();
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (w->channel >= 0 && !w->channel_done) {
            fds.push_back({w->channel, POLLIN, 0});
        }
    }
}

void holds_serve(struct kelvor_main_s *main)
{
    std::vector<ask> asks;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        read_channel(static_cast<kelvor_worker *>(value), &asks);
    }
    for (const ask &a : asks) {
        answer(a);
    }
}

void holds_worker_gone(struct kelvor_main_s *main, kelvor_worker *w)
{
    // Its last HOLD may still wait there: the lock it names is kept all the same.
    read_channel(w, nullptr);
    close_worker_fds(w);
    kelvor_claims_clear(&w->claims);
}

void holds_prune(struct kelvor_main_s *main, GList *pending)
{
    std::vector<struct kelvor_claims> wanted;
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto w = static_cast<kelvor_worker *>(value);
        if (!w->is_dying) {
            wanted.push_back(w->claims);
        }
    }
    std::vector<struct kelvor_claims> made;
    for (GList *cur = pending; cur != nullptr; cur = cur->next) {
        auto cf = static_cast<struct worker_conf *>(cur->data);
        if (cf->worker != nullptr && cf->worker->worker_claims_func != nullptr) {
            struct kelvor_claims c = {};
            cf->worker->worker_claims_func(cf->ctx, &c);
            made.push_back(c);
            wanted.push_back(c);
        }
    }
    for (auto h = holds.begin(); h != holds.end();) {
        gboolean used = FALSE;
        for (const auto &c : wanted) {
            used = used || kelvor_claims_share(&h->claims, &c, h->kind);
        }
        h = used ? h + 1 : drop(h);
    }
    for (auto &c : made) {
        kelvor_claims_clear(&c);
    }
}

void holds_close_in_child(struct kelvor_main_s *main)
{
    for (hold &h : holds) {
        close(h.fd);
        kelvor_claims_clear(&h.claims);
    }
    holds.clear();
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, main->workers);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        kelvor_close_fd(&static_cast<kelvor_worker *>(value)->channel);
    }
}

guint holds_count(void)
{
    return static_cast<guint>(holds.size());
}
