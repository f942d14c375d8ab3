// Shared end-to-end helpers: temp directories, free ports, kelvor configurations, and
// processes started from the built programs, waited on with deadlines and signalled.
#ifndef KELVOR_E2E_KELVOR_PROC_H
#define KELVOR_E2E_KELVOR_PROC_H

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "free_ports.h"
#include "unix_listener.h"

namespace e2e {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Deadlines of the waits for what the programs do on purpose on their event loops and
// threads. They bound a hang, not the speed: a sanitizer build on two loaded cores takes many
// times a release build's time for the same work. A time that is itself the behaviour under
// test (a grace period, the supervisor's fork delay, a timeout the daemon enforces) keeps a
// bound of its own where it is tested, and so does a check that something does not happen.
//
// A program, a worker, a reload's new set or a mount up: its log line, pid file, socket, port.
inline constexpr std::chrono::seconds START_DEADLINE = 60s;
// A reply on a socket, NBD or control; a control reply may wait for work on the worker's
// loop (a mirror check hashes the whole disk there).
inline constexpr std::chrono::seconds REPLY_DEADLINE = 120s;
// Work done on a loop or a thread: a copy, a check, a flush, a session's or a thread's end, a
// snapshot's removal, memory given back, and the log lines that tell of them.
inline constexpr std::chrono::seconds WORK_DEADLINE = 120s;
// A program ending, after a signal or by itself, its leak checks included.
inline constexpr std::chrono::seconds END_DEADLINE = 60s;
// Not a deadline but the daemon's own time: a worker drains for this long after a reload or
// SIGUSR2 before it ends; a wait for such an end allows for it and END_DEADLINE.
inline constexpr std::chrono::seconds DRAIN_GRACE = 10s;

// A directory made with mkdtemp, removed with everything below it.
class TempDir {
  public:
    explicit TempDir(const std::string &prefix = "kelvor_e2e");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Polls pred every few milliseconds until it holds or the deadline passes.
bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout);

using ::free_tcp_port;
using ::free_tcp_port_run;

// A TCP socket bound to 127.0.0.1:port with SO_REUSEADDR, as servers bind theirs; -1 when the
// port cannot be bound.
int bind_loopback(int port);
// The same, listening: another program holding the port (the test), or -1.
int listen_loopback(int port);
// Whether something listens on 127.0.0.1:port.
bool tcp_port_accepts(int port);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);
bool path_exists(const std::string &path);
// The number in a pid file, or -1.
pid_t read_pid_file(const std::string &path);

// Live processes whose parent is ppid.
std::vector<pid_t> child_pids(pid_t ppid);
bool process_alive(pid_t pid); // false for zombies too
std::string process_title(pid_t pid);
// The processes that hold the flock on the file at path, in ascending order: every process
// with a descriptor of the open file that took it (none while nobody holds it).
std::vector<pid_t> flock_holders(const std::string &path);
// Whether process pid is one of them.
bool holds_flock(pid_t pid, const std::string &path);
// Holds the store of index directory dir the way a worker does (its bitmap, made empty where
// there is none, locked exclusively), until the descriptor returned is closed; -1 on failure.
int hold_store(const std::string &dir);
// A field of /proc/<pid>/status ("Uid", "Gid", "Groups", "ShdPnd", ...), or "".
std::string proc_status_field(pid_t pid, const std::string &field);
// User and system CPU time of a process, in clock ticks; -1 when it is gone.
long cpu_ticks(pid_t pid);
// Whether kelvor's supervisor pid has acted on every signal sent to it before the call: none
// is pending, and it sleeps in sigsuspend, which it enters again only once its loop has done
// what the signals it took ask for (a reload's forks and the signals it sends included).
bool supervisor_idle(pid_t pid);

// One "nbd" worker section that the real worker accepts: storage and control socket under
// the directory, listening on 127.0.0.1:port.
struct NbdSection {
    int port = 0;
    std::string data_dir;       // storage_path, index_path, dedup_path
    std::string control_socket;
    std::string bind;           // overrides "127.0.0.1:<port>" when set
    std::string size = "16m";
    std::string dev_flags = "none"; // empty: no dev_flags key
    std::string storage_path;       // overrides data_dir for storage_path when set
    int count = 1;
    std::string extra;              // raw XML placed inside <worker>
};

// A worker section like base on a free port, its store and control socket in dir/sub (the
// directory is created; the worker creates a new store only where it does not exist yet).
NbdSection worker_in(const TempDir &dir, const std::string &sub, NbdSection base = NbdSection());

struct KelvorConfig {
    std::string pid_file;       // empty: no pidfile key
    std::string log_file;       // empty: console
    std::string level = "info";
    std::vector<NbdSection> workers;
    std::map<std::string, std::string> variables;
    std::string extra_root;     // raw XML placed directly inside <kelvor>
    std::string extra_logging;  // raw XML placed inside <logging>

    std::string xml() const;
    // A configuration with one worker in dir (data in dir/data, created).
    static KelvorConfig single(const TempDir &dir);
};

// Whether text holds a report of AddressSanitizer, LeakSanitizer, UBSan or ThreadSanitizer.
bool sanitizer_report(const std::string &text);
// For a program whose standard error goes nowhere (a daemon): the ASAN_OPTIONS entry, the
// inherited options included, that sends a sanitizer build's reports to files
// <dir>/sanitizer.<pid>; and what those files hold.
std::string sanitizer_log_option(const std::string &dir);
std::string sanitizer_logs(const std::string &dir);

// A program started with fork/exec in a process group of its own, its output in files;
// the whole group (the program and the workers it forked) is killed on destruction, and a
// sanitizer report on its standard error (a sanitizer build of it, or of a worker it forked)
// then fails the test. env holds "NAME=VALUE" entries that replace or extend the inherited
// environment.
class Process {
  public:
    Process(const std::vector<std::string> &argv, const std::string &out_dir,
            const std::string &cwd = "", const std::vector<std::string> &env = {});
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    void signal(int sig) const;
    // The wait status once the process ended within the timeout.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout);
    bool running();
    // SIGTERM, then a wait of up to timeout for the program to end, when it still runs. The
    // bound leaves a sanitizer build's workers time for their leak checks on a loaded machine.
    void stop_in_order(std::chrono::milliseconds timeout = END_DEADLINE);

    std::string out() const;
    std::string err() const;
    // Waits until stderr holds text (count times); returns whether it did.
    bool wait_err(const std::string &text, std::chrono::milliseconds timeout, int count = 1) const;

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    std::string out_path_;
    std::string err_path_;
};

size_t count_of(const std::string &haystack, const std::string &needle);

// The kelvor binary the tests start: KELVOR_E2E_BIN when set (another build of it, e.g.
// with sanitizers), else this tree's.
std::string kelvor_bin();
// The argv for the built kelvor.
std::vector<std::string> kelvor_args(std::initializer_list<std::string> args);

// Writes cfg as dir/name and returns the path.
std::string write_config(const TempDir &dir, const std::string &name, const KelvorConfig &cfg);

// kelvor started in the foreground ("-f -c <dir>/kelvor.xml" plus extra arguments) with its
// log on stderr, in a temp directory of its own; adjust edits the configuration first.
struct KelvorSupervisor {
    TempDir dir;
    KelvorConfig cfg;
    std::string cfg_path;
    std::unique_ptr<Process> proc;

    explicit KelvorSupervisor(std::function<void(KelvorConfig &, TempDir &)> adjust = nullptr,
                              std::vector<std::string> extra = {"-i"},
                              const std::vector<std::string> &env = {});
    // Stops kelvor as an operator would (SIGTERM), so that its workers end their sessions
    // and remove their control sockets; the process group is killed when that takes long
    // (Process::stop_in_order). A sanitizer report in its log fails the test.
    ~KelvorSupervisor();
    KelvorSupervisor(const KelvorSupervisor &) = delete;
    KelvorSupervisor &operator=(const KelvorSupervisor &) = delete;
    // Waits until n workers have been started in all and one is running.
    bool wait_workers(size_t n, std::chrono::milliseconds timeout = START_DEADLINE);
    std::vector<pid_t> workers() const { return child_pids(proc->pid()); }
    pid_t only_worker() const; // -1 unless exactly one worker runs
    std::string log() const { return proc->err(); }
};

} // namespace e2e

#endif
