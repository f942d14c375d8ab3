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
#include <random>
#include <set>
#include <string>

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_tcp_port()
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

// The first of count (at most 32) consecutive ports that were free on every address a moment
// ago, below the ephemeral range (so outgoing connections do not take them meanwhile). Test
// processes run side by side: each block of 32 ports is held by one process at a time, with a
// lock on a file of its own that this process keeps until it ends, so two tests never get
// ports of one block.
inline int free_tcp_port_run(int count)
{
    constexpr int first = 12000;
    constexpr int block = 32;
    constexpr int blocks = 18000 / block;
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u);
    static std::set<int> held;
    auto bindable = [](int port) {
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
    };
    auto take = [](int b) {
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
    };
    if (count <= block) {
        for (int attempt = 0; attempt < 2 * blocks; attempt++) {
            int b = static_cast<int>(rng() % blocks);
            if (held.count(b) != 0 || !take(b)) {
                continue;
            }
            held.insert(b);
            int base = first + b * block;
            bool all = true;
            for (int p = base; p < base + count && all; p++) {
                all = bindable(p);
            }
            if (all) {
                return base;
            }
        }
    }
    return free_tcp_port();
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
