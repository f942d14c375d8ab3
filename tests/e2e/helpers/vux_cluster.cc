// Network and mount namespaces for multi-host vux tests.
#include "helpers/vux_cluster.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "helpers/kelvor_proc.h"

#ifndef VUX_BIN
// Builds a small bridged network out of ip commands and runs vux processes inside it. Net::up()
// makes the bridge's namespace first, because link() plugs the host and probe namespaces into it;
// Net::down() works from the recorded names, so it also clears a network that was only partly
// built. Proc::start() forks a child that enters a host namespace, covers /tmp with a directory of
// its own and executes vux. Proc::stop() reaps that child and searches its log for sanitizer
// reports.
#define VUX_BIN "vux"
#endif

namespace vuxcluster {

// An empty VUX_E2E_BIN counts as unset. The result is opened as a path, without a PATH search, so
// a bare name is relative to the current directory.
std::string vux_bin()
{
    const char *other = getenv("VUX_E2E_BIN");
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(VUX_BIN);
}

const char *const kProbeAddr = "10.77.0.100";
const char *const kProbeAlias = "10.77.0.101";

std::string host_addr(int i)
{
    // Host 0 is 10.77.0.1. Indexes must stay below 99, which would give the probe's address.
    return "10.77.0." + std::to_string(i + 1);
}

bool sh(const std::string &cmd)
{
    // The redirection binds to the last command only if cmd holds several.
    std::string quiet = cmd + " >/dev/null 2>&1";
    int rc = system(quiet.c_str());
    // Death by a signal and a failure to start the shell both count as false.
    return rc != -1 && WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
}

// Interface n of the bridge: "eth0" inside ns, its peer enslaved to the bridge.
bool Net::link(const std::string &ns, int n, const std::string &addr)
{
    // Both ends first appear in the caller's namespace, so tag and number keep them apart there.
    // Linux allows 15 characters in an interface name; with "v99" appended, tag can have at most
    // 12.
    std::string v = tag_ + "v" + std::to_string(n), p = tag_ + "p" + std::to_string(n);
    // The rename to eth0 waits until the interface is inside ns, where the name is free. The route
    // comes after eth0 is up, since the kernel refuses one over a device that is down.
    return sh("ip link add " + v + " type veth peer name " + p) &&
           sh("ip link set " + v + " netns " + ns) && sh("ip link set " + p + " netns " + bridge_) &&
           sh("ip -n " + ns + " link set " + v + " name eth0") &&
           sh("ip -n " + ns + " addr add " + addr + "/24 dev eth0") &&
           sh("ip -n " + ns + " link set lo up") && sh("ip -n " + ns + " link set eth0 up") &&
           // Multicast leaves through eth0; there is no default route in the namespace.
           sh("ip -n " + ns + " route add 224.0.0.0/4 dev eth0") &&
           sh("ip -n " + bridge_ + " link set " + p + " master br0") &&
           sh("ip -n " + bridge_ + " link set " + p + " up");
}

// On failure the namespaces made so far stay until down(), which the destructor calls as well.
bool Net::up(const std::string &tag, int hosts)
{
    tag_ = tag;
    bridge_ = tag + "-br";
    if (!sh("ip netns add " + bridge_))
        return false;
    // Without snooping the bridge floods multicast to its ports, so delivery does not hang on
    // learned group membership.
    if (!sh("ip -n " + bridge_ + " link add br0 type bridge mcast_snooping 0") ||
        !sh("ip -n " + bridge_ + " link set br0 up"))
        return false;
    for (int i = 0; i < hosts; i++) {
        std::string ns = tag + "-h" + std::to_string(i);
        if (!sh("ip netns add " + ns))
            return false;
        // Recorded before link(), so that down() removes the namespace even if the linking fails.
        hosts_.push_back(ns);
        if (!link(ns, i, host_addr(i)))
            return false;
    }
    probe_ = tag + "-probe";
    if (!sh("ip netns add " + probe_))
        return false;
    // Number 99 keeps the probe's interface names clear of the hosts', which count from 0.
    return link(probe_, 99, kProbeAddr) &&
           sh("ip -n " + probe_ + " addr add " + std::string(kProbeAlias) + "/24 dev eth0");
}

void Net::down()
{
    // Deleting a namespace takes its end of every veth pair, and the pair with it.
    for (auto &ns : hosts_)
        sh("ip netns delete " + ns);
    // Clearing the names makes a second down(), such as the destructor's, do nothing.
    hosts_.clear();
    if (!probe_.empty())
        sh("ip netns delete " + probe_);
    probe_.clear();
    if (!bridge_.empty())
        sh("ip netns delete " + bridge_);
    bridge_.clear();
}

int Net::socket_in(const std::string &ns, int type)
{
    int result = -1;
    // setns changes only the calling thread's namespace: do it on a thread of its own.
    std::thread t([&] {
        int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (nsfd < 0)
            return;
        if (setns(nsfd, CLONE_NEWNET) == 0)
            result = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        close(nsfd);
    });
    // The join makes result readable here. It is -1 if any step failed, but errno belongs to the
    // ended thread and does not reach the caller. The caller owns the socket.
    t.join();
    return result;
}

bool Proc::start(const std::string &ns, const std::string &conf, const std::string &tmpdir,
                 const std::string &logfile)
{
    int nsfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsfd < 0)
        return false;
    // Opened before the host's own /tmp hides a build tree that lives under /tmp.
    int exe = open(vux_bin().c_str(), O_RDONLY | O_CLOEXEC);
    if (exe < 0) {
        close(nsfd);
        return false;
    }
    pid = fork();
    if (pid < 0) {
        close(nsfd);
        close(exe);
        return false;
    }
    if (pid == 0) {
        // Propagation is made private before the bind mount; on a shared root, the new /tmp would
        // otherwise spread to the host. Exit code 126 means failed set-up and 127 a failed exec;
        // start() has returned true regardless, so they show up only in the status from stop().
        if (setns(nsfd, CLONE_NEWNET) < 0 || unshare(CLONE_NEWNS) < 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0 ||
            mount(tmpdir.c_str(), "/tmp", nullptr, MS_BIND, nullptr) < 0)
            _exit(126);
        // Appending keeps the output of earlier runs with the same logfile, and stop() searches
        // all of it.
        int log = open(logfile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int null = open("/dev/null", O_RDWR);
        if (log < 0 || null < 0)
            _exit(126);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        // Twice -d: in the foreground, and every debug line copied to standard error.
        char *const args[] = {(char *)"vux", (char *)"-d", (char *)"-d", (char *)"-C",
                              (char *)conf.c_str(), nullptr};
        // Executes by descriptor because the path may be hidden by now. The descriptor is
        // close-on-exec, so the binary cannot be a "#!" script: its interpreter could not open it.
        fexecve(exe, args, environ);
        _exit(127);
    }
    close(nsfd);
    close(exe);
    log_path = logfile;
    return true;
}

int Proc::stop(std::chrono::milliseconds grace)
{
    // Nothing is running: return the last status, or -1 if there was none.
    if (pid <= 0)
        return status;
    kill(pid, SIGTERM);
    const long grace_ms = long(grace.count());
    // Polls in steps of 20 ms: a grace of 50 ms is checked at 0, 20, 40 and 60, and SIGKILL
    // follows at 60.
    for (long waited = 0;; waited += 20) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (waited >= grace_ms) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec ts = {0, 20 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    // Forgets the reaped pid, so that a later stop() cannot signal a process that reuses it.
    pid = -1;
    std::string text = e2e::read_file(log_path);
    EXPECT_FALSE(e2e::sanitizer_report(text)) << log_path << ":\n" << text;
    // This is the raw wait status, to be decoded with WIFEXITED and its kin.
    return status;
}

} // namespace vuxcluster
