// Free TCP ports for tests that start listeners of their own.
#ifndef KELVOR_TESTS_FREE_PORTS_H
#define KELVOR_TESTS_FREE_PORTS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <random>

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

// The first of count consecutive ports that were free on every address a moment ago, below
// the ephemeral range (so outgoing connections do not take them meanwhile).
inline int free_tcp_port_run(int count)
{
    static std::mt19937 rng(static_cast<unsigned>(getpid()) * 2654435761u);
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
    for (int attempt = 0; attempt < 500; attempt++) {
        int base = 12000 + static_cast<int>(rng() % 18000);
        bool all = true;
        for (int p = base; p < base + count && all; p++) {
            all = bindable(p);
        }
        if (all) {
            return base;
        }
    }
    return free_tcp_port();
}

#endif
