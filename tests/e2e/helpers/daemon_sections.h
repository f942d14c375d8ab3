// A kelvor daemon on sections of a test's choosing (started, reloaded, stopped) and what its log
// and /proc tell about which worker serves or holds what. Header only.
#ifndef KELVOR_E2E_DAEMON_SECTIONS_H
#define KELVOR_E2E_DAEMON_SECTIONS_H

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "nbd_e2e.h"

namespace nbde2e {

// The tail of the line of a worker that waits because another section claims its store or
// control socket and that section's worker holds it.
inline std::string waits_for_section(const NbdSection &holder, pid_t worker)
{
    return "is also claimed by section 127.0.0.1:" + std::to_string(holder.port) +
           ", whose worker " + std::to_string(worker) +
           " of this daemon holds it: this worker waits for as long as that worker runs";
}
inline constexpr const char *WAITS_FOR_A_SECTION = "is also claimed by section ";

// The workers that announced themselves ready on port, in the order logged.
inline std::vector<pid_t> serving(const std::string &log, int port)
{
    std::vector<pid_t> pids;
    const std::string mark = "activating pid ";
    const std::string tail = " port " + std::to_string(port) + " ";
    for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t colon = log.find(':', at + mark.size());
        const size_t space = log.find(' ', colon);
        if (colon != std::string::npos && space != std::string::npos &&
            log.compare(space, tail.size(), tail) == 0) {
            pids.push_back(pid_t(std::atol(log.c_str() + colon + 1)));
        }
    }
    return pids;
}

// Whether each of n sections' workers has served or said that it waits, one at least serving.
inline bool served_or_waiting(const std::string &log, size_t n)
{
    const size_t served = count_of(log, "activating pid");
    return served >= 1 && served + count_of(log, "this worker waits") >= n;
}

// Whether one worker serves and another says that it waits for that one's section.
inline bool one_serves_one_waits_for_it(const std::string &log)
{
    return count_of(log, "activating pid") == 1 &&
           log.find(WAITS_FOR_A_SECTION) != std::string::npos;
}

// Of two sections on one store, the one whose worker served (by the log) and the other.
inline std::pair<const NbdSection &, const NbdSection &>
holder_and_waiter(const std::string &log, const NbdSection &a, const NbdSection &b)
{
    const bool a_serves = !serving(log, a.port).empty();
    return {a_serves ? a : b, a_serves ? b : a};
}

// The lines of log that hold every one of texts.
inline std::vector<std::string> lines_with(const std::string &log,
                                           const std::vector<std::string> &texts)
{
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        bool all = true;
        for (const auto &t : texts) {
            all = all && line.find(t) != std::string::npos;
        }
        if (all) {
            found.push_back(line);
        }
    }
    return found;
}

// The descriptors of process pid open on the file want names (for writing, where writing
// says so).
inline std::vector<int> open_fds(pid_t pid, const struct stat &want, bool writing = false)
{
    std::vector<int> fds;
    std::error_code ec;
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const auto &f : std::filesystem::directory_iterator(proc + "/fd", ec)) {
        struct stat st;
        if (stat(f.path().c_str(), &st) != 0 || st.st_dev != want.st_dev ||
            st.st_ino != want.st_ino) {
            continue;
        }
        const std::string fd = f.path().filename().string();
        if (writing) {
            // "flags:\t0100002": the open's flags in octal.
            const std::string info = read_file(proc + "/fdinfo/" + fd);
            const size_t at = info.find("flags:");
            if (at == std::string::npos ||
                (std::strtol(info.c_str() + at + 6, nullptr, 8) & O_ACCMODE) == O_RDONLY) {
                continue;
            }
        }
        fds.push_back(std::atoi(fd.c_str()));
    }
    return fds;
}

// Those of pids that have the file at path open, by whatever name they opened it.
inline std::vector<pid_t> with_open(const std::vector<pid_t> &pids, const std::string &path)
{
    std::vector<pid_t> res;
    struct stat want;
    if (stat(path.c_str(), &want) != 0) {
        return res;
    }
    for (pid_t pid : pids) {
        if (!open_fds(pid, want).empty()) {
            res.push_back(pid);
        }
    }
    std::sort(res.begin(), res.end());
    return res;
}

// kelvor in the foreground on sections, in the order given; env: its further environment.
inline std::unique_ptr<KelvorSupervisor> daemon_of(const std::vector<NbdSection> &sections,
                                                   const std::vector<std::string> &env = {})
{
    return std::make_unique<KelvorSupervisor>(
        [&](KelvorConfig &c, TempDir &) { c.workers = sections; }, std::vector<std::string>{"-i"},
        env);
}

// Its configuration rewritten to sections, and SIGHUP.
inline void reload(KelvorSupervisor &sup, const std::vector<NbdSection> &sections)
{
    sup.cfg.workers = sections;
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
}

// SIGTERM: the daemon ends in order, with status 0, its waiting workers with it.
inline void stop(KelvorSupervisor &sup)
{
    sup.proc->signal(SIGTERM);
    const auto st = sup.proc->wait_exit(END_DEADLINE);
    ASSERT_TRUE(st.has_value()) << sup.log();
    EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0) << *st << "\n" << sup.log();
}

inline std::string data_file(const NbdSection &s)
{
    return (s.storage_path.empty() ? s.data_dir : s.storage_path) + "/storage";
}

// Makes the store of section s: served once, and stopped.
inline void make_store(const NbdSection &s)
{
    auto sup = daemon_of({s});
    ASSERT_TRUE(sup->proc->wait_err("activating pid", START_DEADLINE)) << sup->log();
    stop(*sup);
}

// A libnbd client connecting to 127.0.0.1:port without waiting for the greeting.
struct Connecting {
    struct nbd_handle *h = nbd_create();

    explicit Connecting(int port)
    {
        if (h != nullptr &&
            nbd_aio_connect_tcp(h, "127.0.0.1", std::to_string(port).c_str()) == -1) {
            nbd_close(h);
            h = nullptr;
        }
    }
    ~Connecting()
    {
        if (h != nullptr) {
            if (nbd_aio_is_ready(h) == 1) {
                nbd_shutdown(h, 0);
            }
            nbd_close(h);
        }
    }
    Connecting(const Connecting &) = delete;
    Connecting &operator=(const Connecting &) = delete;

    // Whether it is greeted before give_up says so.
    bool greeted(const std::function<bool()> &give_up)
    {
        while (h != nullptr && nbd_aio_is_dead(h) != 1) {
            if (nbd_aio_is_ready(h) == 1) {
                return true;
            }
            if (give_up()) {
                return false;
            }
            nbd_poll(h, 100);
        }
        return false;
    }
};

} // namespace nbde2e

#endif
