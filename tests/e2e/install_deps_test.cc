// scripts/install-deps.sh while another package manager holds apt's locks: stand-ins for
// apt-get and dpkg-query first in PATH play a machine where every package is missing and the
// locks are held for a number of tries.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/kelvor_proc.h"

using namespace e2e;

namespace {

// apt-get fails with apt's own words for a held lock for the first tries of each subcommand
// that <dir>/<subcommand>.fails counts, then succeeds; every call goes to <dir>/calls as a
// line of the time it began (seconds) and its arguments. dpkg-query knows no package.
void make_standins(const TempDir &dir)
{
    write_file(dir.file("apt-get"), R"SH(#!/bin/bash
d=$(dirname "$0")
echo "$EPOCHREALTIME $*" >>"$d/calls"
sub=""
while [ $# -gt 0 ]; do
  case $1 in -o) shift 2 ;; -*) shift ;; *) sub=$1; break ;; esac
done
n=$(($(cat "$d/$sub.count" 2>/dev/null || echo 0) + 1))
echo "$n" >"$d/$sub.count"
if [ "$n" -le "$(cat "$d/$sub.fails" 2>/dev/null || echo 0)" ]; then
  if [ "$sub" = update ]; then
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  else
    echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (unattended-upgr)" >&2
  fi
  exit 100
fi
)SH");
    write_file(dir.file("dpkg-query"), "#!/bin/sh\nexit 1\n");
    // Without root the script goes through sudo, which here only runs the command.
    write_file(dir.file("sudo"), "#!/bin/sh\nexec \"$@\"\n");
    for (const char *f : {"apt-get", "dpkg-query", "sudo"}) {
        chmod(dir.file(f).c_str(), 0755);
    }
}

// One call of apt-get: when it began (seconds), and the lock timeout it was given (-1: none).
struct apt_call {
    double at;
    long lock_timeout;
};

std::vector<apt_call> apt_calls(const std::string &calls)
{
    std::vector<apt_call> out;
    std::istringstream lines(calls);
    const std::string key = "DPkg::Lock::Timeout=";
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        apt_call c{0, -1};
        in >> c.at;
        for (std::string word; in >> word;) {
            if (word.rfind(key, 0) == 0) {
                c.lock_timeout = std::stol(word.substr(key.size()));
            }
        }
        out.push_back(c);
    }
    return out;
}

} // namespace

// The update and then the install meet a held lock: the script waits once, says so once, and
// the install's wait counts on from the update's, never from a deadline of its own.
TEST(InstallDeps, LocksMetTwiceAreOneWaitSaidOnce)
{
    const struct {
        const char *name;
        int update_fails;
        int install_fails;
        int lock_wait; // seconds
        bool installs;
    } cases[] = {
        // Both locks let go in time: the packages are installed.
        {"both locks are given up", 2, 2, 600, true},
        // The install's lock stays held past the one deadline that began at the update, whose
        // four failed tries take 8 s of pauses: a deadline of the install's own would come at
        // least 8 s after the one.
        {"the install's lock outlasts the deadline", 4, 1000, 12, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kelvor_deps");
        make_standins(dir);
        write_file(dir.file("update.fails"), std::to_string(c.update_fails));
        write_file(dir.file("install.fails"), std::to_string(c.install_fails));
        const char *path = getenv("PATH");
        Process script({"/bin/bash", std::string(TEST_SOURCE_DIR) + "/scripts/install-deps.sh"},
                       dir.path(), "",
                       {"PATH=" + dir.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                        "KELVOR_DEPS_LOCK_WAIT=" + std::to_string(c.lock_wait)});
        // Bounds a hang only: the slowest case waits about 12 s.
        auto st = script.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value()) << script.err();
        const double ended =
            std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        EXPECT_EQ(WIFEXITED(*st) && WEXITSTATUS(*st) == 0, c.installs) << *st << script.err();
        EXPECT_EQ(count_of(script.err(), "install-deps: waiting"), 1u) << script.err();
        EXPECT_NE(script.err().find("held by process 4242 (apt-get)"), std::string::npos)
            << script.err();
        EXPECT_EQ(count_of(script.err(), "gave up waiting"), c.installs ? 0u : 1u)
            << script.err();
        const std::string log = read_file(dir.file("calls"));
        const auto calls = apt_calls(log);
        ASSERT_FALSE(calls.empty()) << log;
        // One deadline: each timeout handed to apt is what is left of it, so none is longer
        // than the one before.
        std::vector<long> timeouts;
        for (const auto &call : calls) {
            if (call.lock_timeout >= 0) {
                timeouts.push_back(call.lock_timeout);
            }
        }
        ASSERT_FALSE(timeouts.empty()) << log;
        for (size_t i = 1; i < timeouts.size(); i++) {
            EXPECT_LE(timeouts[i], timeouts[i - 1]) << log;
        }
        // The wait is timed from the first lock met, the first call, not from the script's
        // start (its checks of the installed packages take seconds on busy cores): a call's
        // start plus its timeout is the deadline, lock_wait seconds after the first call, up
        // to 1 s early (the shell counts whole seconds) and late by the few programs started
        // between the reckoning and the call, which 4 s bounds far above; a deadline of the
        // install's own would be 8 s late. A timeout of 0 says the deadline has come: one such
        // try, then the script gives up.
        const double first = calls[0].at;
        int past_deadline = 0;
        for (const auto &call : calls) {
            if (call.lock_timeout < 0) {
                continue;
            }
            const double deadline = call.at + (double)call.lock_timeout - first;
            EXPECT_GE(deadline, c.lock_wait - 1) << log;
            if (call.lock_timeout > 0) {
                EXPECT_LE(deadline, c.lock_wait + 4) << log;
            }
            past_deadline += call.lock_timeout == 0;
        }
        EXPECT_LE(past_deadline, 1) << "tried on past the deadline\n" << log;
        if (!c.installs) {
            EXPECT_GE(ended - first, c.lock_wait - 1) << "gave up before the deadline\n" << log;
        }
    }
}
