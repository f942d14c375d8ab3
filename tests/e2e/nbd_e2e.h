// Shared pieces of the NBD server's end-to-end tests: a kelvor with one nbd worker whose
// store is created on start, a raw oldstyle client for what real clients never send, and
// small wrappers around libnbd and the control socket.
#ifndef KELVOR_E2E_NBD_E2E_H
#define KELVOR_E2E_NBD_E2E_H

#include <arpa/inet.h>
#include <libnbd.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "helpers/kelvor_proc.h"

namespace nbde2e {

using namespace e2e;

constexpr uint32_t REQ_MAGIC = 0x25609513;
constexpr uint32_t REPLY_MAGIC = 0x67446698;
enum : uint32_t { CMD_READ = 0, CMD_WRITE = 1, CMD_DISC = 2, CMD_FLUSH = 3, CMD_TRIM = 4 };

inline void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (24 - 8 * i));
}
inline void put_be64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (56 - 8 * i));
}
inline uint32_t get_be32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint64_t get_be64(const uint8_t *p)
{
    return uint64_t(get_be32(p)) << 32 | get_be32(p + 4);
}

// A socket's receive deadline: a blocking receive fails with EAGAIN once it has passed.
inline void set_receive_deadline(int fd, std::chrono::milliseconds t)
{
    struct timeval tv = {time_t(t.count() / 1000), suseconds_t(t.count() % 1000 * 1000)};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

inline std::vector<uint8_t> header(uint32_t type, uint64_t handle, uint64_t from, uint32_t len,
                                   uint32_t magic = REQ_MAGIC)
{
    std::vector<uint8_t> h(28);
    put_be32(&h[0], magic);
    put_be32(&h[4], type);
    put_be64(&h[8], handle);
    put_be64(&h[16], from);
    put_be32(&h[24], len);
    return h;
}

// A blocking oldstyle client with a receive deadline (REPLY_DEADLINE; a call that expects
// silence sets a short one of its own); src_port, when given, is the port it connects from.
class RawClient {
  public:
    explicit RawClient(int port, int rcvbuf = 0, int src_port = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        if (rcvbuf > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        }
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        set_receive_deadline(fd_, REPLY_DEADLINE);
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (src_port > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
            sin.sin_port = htons(uint16_t(src_port));
            if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
                return;
            }
        }
        sin.sin_port = htons(uint16_t(port));
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0;
    }
    ~RawClient()
    {
        if (fd_ >= 0) close(fd_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool ok() const { return connected_; }
    int fd() const { return fd_; }

    bool send_all(const std::vector<uint8_t> &b) { return send_all(b.data(), b.size()); }
    bool send_all(const uint8_t *p, size_t n)
    {
        while (n > 0) {
            ssize_t r = send(fd_, p, n, MSG_NOSIGNAL);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    // Exactly n bytes, or fewer when the server closed (or the deadline passed).
    std::vector<uint8_t> recv_n(size_t n)
    {
        std::vector<uint8_t> b(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = recv(fd_, b.data() + got, n - got, 0);
            if (r <= 0) break;
            got += size_t(r);
        }
        b.resize(got);
        return b;
    }
    std::vector<uint8_t> greeting() { return recv_n(152); }
    // True when the server closed the connection without sending anything more.
    bool closed_silently()
    {
        uint8_t c;
        ssize_t r = recv(fd_, &c, 1, 0);
        return r == 0 || (r < 0 && errno == ECONNRESET);
    }
    struct Reply {
        bool ok = false;
        uint32_t error = 0;
        uint64_t handle = 0;
    };
    Reply reply()
    {
        Reply r;
        auto b = recv_n(16);
        if (b.size() != 16 || get_be32(&b[0]) != REPLY_MAGIC) return r;
        r.ok = true;
        r.error = get_be32(&b[4]);
        r.handle = get_be64(&b[8]);
        return r;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// kelvor with one nbd worker; its store lives in <dir>/data/disk, created on start.
// For tests that measure the worker's resident size: a sanitizer build keeps freed memory in
// quarantine, which would look like growth, so kelvor is started without one (the inherited
// options kept). The release build ignores it.
inline std::vector<std::string> no_quarantine_env()
{
    const char *asan = getenv("ASAN_OPTIONS");
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    return {"ASAN_OPTIONS=" + options + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"};
}

// kelvor's further environment where a stand-in library is preloaded into it, with more
// entries: a sanitizer build refuses to start where its runtime does not come first.
inline std::vector<std::string> preload_env(const std::string &lib,
                                            std::vector<std::string> more = {})
{
    const char *asan = getenv("ASAN_OPTIONS");
    const std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    more.push_back("LD_PRELOAD=" + lib);
    more.push_back("ASAN_OPTIONS=" + options + "verify_asan_link_order=0");
    return more;
}

struct NbdServer {
    std::unique_ptr<KelvorSupervisor> sup;
    int port = 0;
    std::string disk;

    explicit NbdServer(const std::string &size = "16m",
                       std::function<void(KelvorConfig &, TempDir &)> more = nullptr,
                       const std::vector<std::string> &env = {})
    {
        sup = std::make_unique<KelvorSupervisor>([&](KelvorConfig &c, TempDir &d) {
            c.workers[0].data_dir = d.file("data/disk");
            c.workers[0].size = size;
            if (more) more(c, d);
        }, std::vector<std::string>{"-i"}, env);
        port = sup->cfg.workers[0].port;
        disk = sup->cfg.workers[0].data_dir;
    }
    // Waits until n workers in all have announced themselves ready (after a reload, the new
    // worker once the one it replaces has ended).
    bool ready(int n = 1) const
    {
        if (sup->proc->wait_err("activating pid", START_DEADLINE, n)) {
            return true;
        }
        fprintf(stderr, "kelvor did not start in time; its log:\n%s\n", log().c_str());
        return false;
    }
    std::string log() const { return sup->log(); }
    std::string control() const { return sup->cfg.workers[0].control_socket; }
    std::string file(const std::string &name) const { return sup->dir.file(name); }
};

// SIGTERM: the daemon ends in order, with status 0.
inline void stop_server(NbdServer &srv)
{
    srv.sup->proc->signal(SIGTERM);
    auto st = srv.sup->proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value()) << srv.log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st;
}

// kelvor on a store that is not created in its own directory (a block device or a file on
// another file system, with its bitmap elsewhere), started once the test has set it up.
struct CustomServer {
    TempDir dir;
    int port = free_tcp_port();
    std::string control = dir.file("control.sock");
    std::unique_ptr<Process> proc;

    // An orderly stop, as KelvorSupervisor's.
    ~CustomServer()
    {
        if (proc) {
            proc->stop_in_order();
        }
    }

    // dev_flags empty: no dev_flags key.
    void start(const std::string &storage, const std::string &index, const std::string &size,
               const std::string &dev_flags = "")
    {
        KelvorConfig cfg;
        cfg.pid_file = dir.file("kelvor.pid");
        NbdSection w;
        w.port = port;
        w.storage_path = storage;
        w.data_dir = index;
        w.size = size;
        w.dev_flags = dev_flags;
        w.control_socket = control;
        cfg.workers.push_back(w);
        proc = std::make_unique<Process>(
            kelvor_args({"-f", "-i", "-c", write_config(dir, "kelvor.xml", cfg)}), dir.path());
    }
    bool ready(int n = 1) const
    {
        return proc->wait_err("activating pid", START_DEADLINE, n);
    }
};

// A connection to the control socket (receive deadline REPLY_DEADLINE) that has sent one
// line; -1 when nothing listens.
inline int control_send(const std::string &path, const std::string &line)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un un {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&un), sizeof(un)) != 0) {
        close(fd);
        return -1;
    }
    set_receive_deadline(fd, REPLY_DEADLINE);
    std::string l = line + "\r\n";
    (void)!write(fd, l.data(), l.size());
    return fd;
}

// One line to the control socket and the reply's first line.
inline std::string control_cmd(const std::string &path, const std::string &line)
{
    int fd = control_send(path, line);
    if (fd == -1) {
        return "";
    }
    std::string out;
    char c;
    while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
        if (c != '\r') out += c;
    }
    close(fd);
    return out;
}

// One line to the control socket and the first `lines` lines of its reply, line ends kept.
inline std::string control_reply(const std::string &path, const std::string &line, size_t lines)
{
    int fd = control_send(path, line);
    if (fd == -1) {
        return "";
    }
    std::string out;
    char c;
    while (lines > 0 && recv(fd, &c, 1, 0) == 1) {
        out += c;
        lines -= c == '\n' ? 1 : 0;
    }
    close(fd);
    return out;
}

// libnbd handle connected to 127.0.0.1:port, closed on destruction.
struct Nbd {
    struct nbd_handle *h = nullptr;
    explicit Nbd(int port)
    {
        h = nbd_create();
        if (h != nullptr && nbd_connect_tcp(h, "127.0.0.1", std::to_string(port).c_str()) != 0) {
            ADD_FAILURE() << "nbd_connect_tcp " << port << ": " << nbd_get_error();
            nbd_close(h);
            h = nullptr;
        }
    }
    ~Nbd()
    {
        if (h != nullptr) {
            nbd_shutdown(h, 0);
            nbd_close(h);
        }
    }
    Nbd(const Nbd &) = delete;
    Nbd &operator=(const Nbd &) = delete;
    bool ok() const { return h != nullptr; }
    bool pwrite(const std::vector<uint8_t> &b, uint64_t off)
    {
        return nbd_pwrite(h, b.data(), b.size(), off, 0) == 0;
    }
    std::vector<uint8_t> pread(size_t n, uint64_t off)
    {
        std::vector<uint8_t> b(n);
        if (nbd_pread(h, b.data(), n, off, 0) != 0) b.clear();
        return b;
    }
    bool flush() { return nbd_flush(h, 0) == 0; }
};

// A receive timestamp (SO_TIMESTAMPNS) says when data reached this host's TCP: over loopback,
// when the server sent it. The order of the server's replies on several connections then
// does not depend on when the clients' threads get to run.
inline void stamp_receives(int fd)
{
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
}

inline int64_t realtime_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The receive timestamp of the data that waits first on fd, in ns, left there for whoever
// reads it; 0 when none came (the wait bounded by the socket's receive deadline), -1 when the
// data carries no timestamp.
inline int64_t peek_stamp(int fd)
{
    char byte;
    struct iovec iov = {&byte, 1};
    alignas(struct cmsghdr) char ctl[CMSG_SPACE(sizeof(struct timespec))];
    struct msghdr m {};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl;
    m.msg_controllen = sizeof(ctl);
    if (recvmsg(fd, &m, MSG_PEEK) != 1) return 0;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            struct timespec ts;
            memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
        }
    }
    return -1;
}

// One read through libnbd on a connection whose receives are stamped: when it was sent, by
// this host's real-time clock, and when its reply arrived (the stamp of its first bytes,
// peeked before libnbd takes them). False when it failed or its reply had no stamp.
inline bool stamped_read(Nbd &c, std::vector<uint8_t> &buf, uint64_t off, int64_t *sent,
                         int64_t *replied)
{
    *replied = 0;
    *sent = realtime_ns();
    int64_t cookie = nbd_aio_pread(c.h, buf.data(), buf.size(), off, NBD_NULL_COMPLETION, 0);
    if (cookie < 0) return false;
    const int fd = nbd_aio_get_fd(c.h);
    for (;;) {
        int done = nbd_aio_command_completed(c.h, cookie);
        if (done != 0) return done == 1 && *replied > 0;
        unsigned dir = nbd_aio_get_direction(c.h);
        struct pollfd p = {fd, short(((dir & LIBNBD_AIO_DIRECTION_READ) ? POLLIN : 0) |
                                     ((dir & LIBNBD_AIO_DIRECTION_WRITE) ? POLLOUT : 0)), 0};
        if (poll(&p, 1, int(std::chrono::milliseconds(REPLY_DEADLINE).count())) != 1) return false;
        if ((p.revents & POLLIN) != 0) {
            if (*replied == 0) *replied = peek_stamp(fd);
            if (nbd_aio_notify_read(c.h) != 0) return false;
        }
        else if ((p.revents & POLLOUT) != 0 && nbd_aio_notify_write(c.h) != 0) {
            return false;
        }
        else if ((p.revents & (POLLERR | POLLHUP)) != 0) {
            return false;
        }
    }
}

// Whether an NBD client connecting to port is greeted within timeout: a port that accepts
// and never greets would hang a plain connect.
inline bool greets(int port, std::chrono::milliseconds timeout)
{
    struct nbd_handle *nbd = nbd_create();
    if (nbd == nullptr ||
        nbd_aio_connect_tcp(nbd, "127.0.0.1", std::to_string(port).c_str()) == -1) {
        nbd_close(nbd);
        return false;
    }
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (nbd_aio_is_ready(nbd) != 1 && nbd_aio_is_dead(nbd) != 1 &&
           std::chrono::steady_clock::now() < until) {
        nbd_poll(nbd, 100);
    }
    const bool ready = nbd_aio_is_ready(nbd) == 1;
    nbd_close(nbd);
    return ready;
}

// The URI of 127.0.0.1:port for command-line clients (nbdcopy, fio's nbd engine).
inline std::string uri(int port)
{
    return "nbd://127.0.0.1:" + std::to_string(port);
}

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 7 + (i >> 9));
    return b;
}

inline bool sh(const std::string &cmd)
{
    return system(cmd.c_str()) == 0;
}

} // namespace nbde2e

#endif
