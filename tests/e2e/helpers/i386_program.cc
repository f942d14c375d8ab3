/*
 * Builds the command line for a 32-bit program, choosing between direct execution and the
 * emulator. An environment variable can force emulation; otherwise a trial spawn of TARQ_BIN
 * decides, and the answer is kept for the rest of the test process. The preload then travels in
 * the environment or as an emulator option, depending on that answer.
 */
#include "helpers/i386_program.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace e2e {

namespace {

bool emulation_forced()
{
    // Unset, empty and "0" leave the decision to the probe; another value, even "no", forces
    // emulation.
    const char *v = getenv("KELVOR_TEST_FORCE_QEMU_I386");
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

// Whether the kernel runs the built tarq: posix_spawn reports the exec's own error.
bool kernel_runs_i386()
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The probe neither reads the test's input nor mixes its output into the test's.
    for (int fd : {0, 1, 2})
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    char *argv[] = {const_cast<char *>(TARQ_BIN), nullptr};
    pid_t pid;
    int rc = posix_spawn(&pid, TARQ_BIN, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        if (rc != ENOEXEC)
            ADD_FAILURE() << "cannot run " << TARQ_BIN << ": " << std::strerror(rc);
        return false;
    }
    int status;
    // Reaps the probe. Its exit status is not looked at, since having started is the answer.
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    return true;
}

std::string qemu_i386()
{
    const char *path = getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry stands for the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/qemu-i386";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    // The test has failed by now; the fixed path just gives the caller a complete command.
    ADD_FAILURE() << "qemu-i386 is not on PATH (scripts/install-deps.sh installs qemu-user)";
    return "/usr/bin/qemu-i386";
}

} // namespace

bool i386_runs_natively()
{
    static std::once_flag once;
    static bool native = false;
    // The probe runs once, so changing the variable after the first call has no effect.
    std::call_once(once, [] { native = !emulation_forced() && kernel_runs_i386(); });
    return native;
}

I386Command i386_command(const std::string &program, const std::vector<std::string> &args,
                         const std::string &preload)
{
    I386Command c;
    if (i386_runs_natively()) {
        if (!preload.empty())
            c.env.push_back("LD_PRELOAD=" + preload);
    } else {
        c.argv.push_back(qemu_i386());
        if (!preload.empty())
            c.argv.insert(c.argv.end(), {"-E", "LD_PRELOAD=" + preload});
    }
    c.argv.push_back(program);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    return c;
}

} // namespace e2e
