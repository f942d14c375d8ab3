// scripts/install-deps.sh while another package manager holds apt's locks: stand-ins for
// apt-get and dpkg-query first in PATH play a machine where every package is missing and the
// locks are held for a number of tries.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/kelvor_proc.h"

using namespace e2e;

namespace {

// apt-get fails with apt's own words for a held lock for the first tries of each subcommand
// that <dir>/<subcommand>.fails counts, then succeeds; every call's arguments go to
// <dir>/calls. dpkg-query knows no package.
void make_standins(const TempDir &dir)
{
    write_file(dir.file("apt-get"), R"SH(#!/bin/bash
d=$(dirname "$0")
echo "$*" >>"$d/calls"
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

// The lock timeouts apt-get was given, in the order of the calls.
std::vector<long> lock_timeouts(const std::string &calls)
{
    std::vector<long> out;
    std::istringstream in(calls);
    std::string word;
    const std::string key = "DPkg::Lock::Timeout=";
    while (in >> word) {
        if (word.rfind(key, 0) == 0) {
            out.push_back(std::stol(word.substr(key.size())));
        }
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
        const char *lock_wait; // seconds
        bool installs;
    } cases[] = {
        // Both locks let go in time: the packages are installed.
        {"both locks are given up", 2, 2, "600", true},
        // The install's lock stays held past the one deadline that began at the update.
        {"the install's lock outlasts the deadline", 3, 1000, "8", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("kelvor_deps");
        make_standins(dir);
        write_file(dir.file("update.fails"), std::to_string(c.update_fails));
        write_file(dir.file("install.fails"), std::to_string(c.install_fails));
        const char *path = getenv("PATH");
        auto started = Clock::now();
        Process script({"/bin/bash", std::string(TEST_SOURCE_DIR) + "/scripts/install-deps.sh"},
                       dir.path(), "",
                       {"PATH=" + dir.path() + ":" + (path != nullptr ? path : "/usr/bin:/bin"),
                        std::string("KELVOR_DEPS_LOCK_WAIT=") + c.lock_wait});
        // Bounds a hang only: the slowest case sleeps about 8 s.
        auto st = script.wait_exit(END_DEADLINE);
        ASSERT_TRUE(st.has_value()) << script.err();
        const auto took = Clock::now() - started;
        EXPECT_EQ(WIFEXITED(*st) && WEXITSTATUS(*st) == 0, c.installs) << *st << script.err();
        EXPECT_EQ(count_of(script.err(), "install-deps: waiting"), 1u) << script.err();
        EXPECT_NE(script.err().find("held by process 4242 (apt-get)"), std::string::npos)
            << script.err();
        EXPECT_EQ(count_of(script.err(), "gave up waiting"), c.installs ? 0u : 1u)
            << script.err();
        // One deadline: each timeout handed to apt is what is left of it, so none is longer
        // than the one before.
        const auto timeouts = lock_timeouts(read_file(dir.file("calls")));
        ASSERT_FALSE(timeouts.empty()) << read_file(dir.file("calls"));
        for (size_t i = 1; i < timeouts.size(); i++) {
            EXPECT_LE(timeouts[i], timeouts[i - 1]) << read_file(dir.file("calls"));
        }
        if (!c.installs) {
            // The deadline itself is the behaviour here: 8 s from the update's first lock,
            // where a second deadline for the install would make it 14 s.
            EXPECT_LT(took, 12s) << script.err();
        }
    }
}
