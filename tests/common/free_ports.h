// Free TCP ports for tests that start listeners of their own.
#ifndef KELVOR_TESTS_FREE_PORTS_H
#define KELVOR_TESTS_FREE_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace free_ports_detail {

constexpr int FIRST = 12000;
constexpr int BLOCK = 32;
constexpr int BLOCKS = 18000 / BLOCK;

// A port the kernel picks for an outgoing connection: only when no block could be had.
inline int ephemeral_tcp_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = 0;
    bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&sin), &len);
    close(fd);
    return ntohs(sin.sin_port);
}

inline bool bindable(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0;
    close(fd);
    return ok;
}

// Takes block b for this process: a lock on a file of its own, kept until the process ends.
inline bool take(int b)
{
    const char *dir = "/tmp/kelvor-test-ports";
    mkdir(dir, 0700);
    std::string path = std::string(dir) + "/" + std::to_string(b);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd == -1) {
        return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    return true; // fd stays open: the block is this process's until it ends
}

inline std::mutex &lock()
{
    static std::mutex m;
    return m;
}

// The first port of a block newly taken by this process whose first count ports were free,
// -1 when none could be had. Caller holds lock().
inline int new_block(int count)
{
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u);
    static std::set<int> held;
    for (int attempt = 0; attempt < 2 * BLOCKS; attempt++) {
        int b = static_cast<int>(rng() % BLOCKS);
        if (held.count(b) != 0 || !take(b)) {
            continue;
        }
        held.insert(b);
        int base = FIRST + b * BLOCK;
        bool all = true;
        for (int p = base; p < base + count && all; p++) {
            all = bindable(p);
        }
        if (all) {
            return base;
        }
    }
    return -1;
}

} // namespace free_ports_detail

// Ports for listeners are taken below the ephemeral range, so that no outgoing connection
// (of this test or one running beside it) takes them between the pick and the bind. Test
// processes run side by side: each block of 32 ports is held by one process at a time, so
// two tests never get ports of one block.

// A TCP port that was free on every address a moment ago.
inline int free_tcp_port()
{
    using namespace free_ports_detail;
    std::lock_guard<std::mutex> guard(lock());
    static int base = -1;
    static int next = BLOCK;
    for (int tries = 0; tries < 4 * BLOCK; tries++) {
        if (next == BLOCK) {
            base = new_block(0);
            next = 0;
            if (base == -1) {
                break;
            }
        }
        int port = base + next++;
        if (bindable(port)) {
            return port;
        }
    }
    return ephemeral_tcp_port();
}

// The first of count (at most 32) consecutive ports that were free on every address a moment
// ago.
inline int free_tcp_port_run(int count)
{
    using namespace free_ports_detail;
    if (count <= BLOCK) {
        std::lock_guard<std::mutex> guard(lock());
        int base = new_block(count);
        if (base != -1) {
            return base;
        }
    }
    return ephemeral_tcp_port();
}

// A plain listening socket on every local address: another program holding a port. Not
// inherited by programs a test starts, so the port is free once released.
struct port_holder {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bound = false;
    explicit port_holder(int port)
    {
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        bound = bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
                listen(fd, 4) == 0;
    }
    ~port_holder() { release(); }
    port_holder(const port_holder &) = delete;
    port_holder &operator=(const port_holder &) = delete;
    void release()
    {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
};

#endif
