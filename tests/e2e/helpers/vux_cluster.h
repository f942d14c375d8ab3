// Several vux hosts on one machine: each host a network namespace with an "eth0" on a
// shared bridge (multicast snooping off) and its own mount namespace in which /tmp (the
// lock directory) is a directory of its own; plus a probe namespace on the same bridge
// from which tests send and capture raw datagrams.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

#include "helpers/kelvor_proc.h"

namespace vuxcluster {

// The bridge network, private to the test's namespaces: host i is 10.77.0.(i + 1).
std::string host_addr(int i);
extern const char *const kProbeAddr;  // the probe's address, 10.77.0.100
extern const char *const kProbeAlias; // a second probe address, 10.77.0.101

class Net {
public:
    // Namespaces named after tag (unique per run) for hosts host namespaces and a probe.
    bool up(const std::string &tag, int hosts);
    void down();
    ~Net() { down(); }

    const std::string &host_ns(int i) const { return hosts_[(size_t)i]; }
    const std::string &probe_ns() const { return probe_; }

    // A socket created inside namespace ns (a socket keeps the namespace it was made in).
    static int socket_in(const std::string &ns, int type);

private:
    std::string tag_, bridge_, probe_;
    std::vector<std::string> hosts_;
    bool link(const std::string &ns, int n, const std::string &addr);
};

// The vux binary the tests start: VUX_E2E_BIN when set (another build of it, e.g. with
// sanitizers), else this tree's.
std::string vux_bin();

// One vux process started in a host namespace with a private /tmp (tmpdir bind-mounted),
// in the foreground with every log line copied to logfile.
struct Proc {
    pid_t pid = -1;
    int status = -1;
    std::string log_path;
    bool start(const std::string &ns, const std::string &conf, const std::string &tmpdir,
               const std::string &logfile);
    // SIGTERM, then SIGKILL after the grace; the exit status is kept in status. A sanitizer
    // report in the log (a sanitizer build of vux) fails the test.
    int stop(std::chrono::milliseconds grace = e2e::END_DEADLINE);
    ~Proc() { stop(); }
};

// Runs a command line through the shell; true when it exited 0.
bool sh(const std::string &cmd);

} // namespace vuxcluster
