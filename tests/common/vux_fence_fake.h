// A fake fence-check program built into the test binary that includes this header.
//
// A test links a path ending in "fencecheck-fake" to the test binary itself and names it
// as vux's fence_check. When the binary starts under that name, a constructor records what
// the daemon handed over (arguments, environment, open descriptors with their targets, the
// SIGPIPE disposition and the blocked signals) into "fence.log" beside the link, one
// "key=value" per line and a "---" line per call, then exits 0 before any test code runs.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

extern char **environ;

namespace vuxtest {

constexpr const char *kFenceFakeName = "fencecheck-fake";

inline std::string fence_fake_argv0(std::string &args)
{
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0)
        return "";
    buf[n] = '\0';
    std::string argv0 = buf;
    for (size_t at = argv0.size() + 1; at < (size_t)n; at += strlen(buf + at) + 1)
        args += std::string("arg=") + (buf + at) + "\n";
    return argv0;
}

__attribute__((constructor)) inline void fence_fake_main()
{
    std::string args;
    std::string argv0 = fence_fake_argv0(args);
    size_t slash = argv0.rfind('/');
    if (slash == std::string::npos || argv0.compare(slash + 1, std::string::npos, kFenceFakeName))
        return;
    std::string out = args;
    for (char **e = environ; e && *e; e++)
        out += std::string("env=") + *e + "\n";
    DIR *d = opendir("/proc/self/fd");
    if (d != nullptr) {
        struct dirent *de;
        while ((de = readdir(d)) != nullptr) {
            if (de->d_name[0] == '.' || atoi(de->d_name) == dirfd(d))
                continue;
            char target[256] = {};
            std::string link = std::string("/proc/self/fd/") + de->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            out += std::string("fd=") + de->d_name + " " + (n > 0 ? target : "?") + "\n";
        }
        closedir(d);
    }
    struct sigaction sa;
    sigaction(SIGPIPE, nullptr, &sa);
    out += std::string("sigpipe=") + (sa.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    int blocked = 0;
    for (int s = 1; s < NSIG; s++)
        blocked += sigismember(&mask, s) == 1;
    out += "blocked=" + std::to_string(blocked) + "\n---\n";
    std::string log = argv0.substr(0, slash) + "/fence.log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        [[maybe_unused]] ssize_t w = write(fd, out.data(), out.size());
        close(fd);
    }
    _exit(0);
}

} // namespace vuxtest
