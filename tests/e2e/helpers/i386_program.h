// How a 32-bit x86 program (tarq) runs on this machine: natively where the kernel runs such
// programs, otherwise under qemu-i386 user-mode emulation (scripts/install-deps.sh installs
// it). KELVOR_TEST_FORCE_QEMU_I386=1 takes the emulation path even where the kernel could run
// the program, so that a machine of either kind tests both paths.
#ifndef KELVOR_E2E_I386_PROGRAM_H
#define KELVOR_E2E_I386_PROGRAM_H

#include <string>
#include <vector>

namespace e2e {

struct I386Command {
    std::vector<std::string> argv; // argv[0] is an absolute path
    std::vector<std::string> env;  // "NAME=VALUE" entries to add to the inherited environment
};

// The command that runs program with args. preload, when not empty, is a 32-bit library
// preloaded into the program alone: under emulation it is handed to the emulated program,
// since the emulator itself is a 64-bit program.
I386Command i386_command(const std::string &program, const std::vector<std::string> &args,
                         const std::string &preload = "");

// Whether i386_command runs programs natively. The first call probes the kernel by running
// the built tarq once without arguments (it then only exits with status 1); a probe that
// fails for another reason than ENOEXEC fails the calling test.
bool i386_runs_natively();

} // namespace e2e

#endif
