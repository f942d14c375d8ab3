// Shared end-to-end helpers (see kelvor_proc.h).
#include "helpers/kelvor_proc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace e2e {

// mkdtemp writes the generated name over the X's, so it gets a writable, NUL-terminated copy of
// the template.
TempDir::TempDir(const std::string &prefix)
{
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()> &pred, std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    // The predicate is looked at before the clock, so it runs at least once even with a zero
    // timeout, and once more after the last sleep. A call may therefore overrun its deadline by
    // one 20 ms sleep and the time pred itself takes.
    for (;;) {
        if (pred()) {
            return true;
        }
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

int bind_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the bind succeed while old connections of the same port linger in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(uint16_t(port));
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_loopback(int port)
{
    int fd = bind_loopback(port);
    // A successful bind does not settle it: with SO_REUSEADDR two sockets can be bound to one
    // port, and the second to listen is refused.
    if (fd >= 0 && listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Makes a real connection and closes it at once, so the program under test sees a client that
// comes and goes.
bool tcp_port_accepts(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(port);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0;
    close(fd);
    return ok;
}

// A file that cannot be opened reads as "", the same as an empty one. The /proc helpers below rely
// on this: a process that is gone yields no text, which they take as their "not there" case.
// Reading to the end of the stream also suits /proc files, whose reported size is 0.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &data)
{
    // The stream's destructor flushes and closes the file, so the data can be read back once this
    // returns.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

bool path_exists(const std::string &path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

pid_t read_pid_file(const std::string &path)
{
    std::string s = read_file(path);
    // Nothing but digits is accepted: "1234" gives 1234, while "1234\n" or a missing file gives
    // -1. The check also keeps std::stol from throwing on text that is no number.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) {
        return -1;
    }
    return static_cast<pid_t>(std::stol(s));
}

std::vector<pid_t> child_pids(pid_t ppid)
{
    std::vector<pid_t> res;
    DIR *d = opendir("/proc");
    if (d == nullptr) {
        return res;
    }
    while (struct dirent *de = readdir(d)) {
        // Process directories have numeric names; the rest of /proc is skipped.
        if (de->d_name[0] < '0' || de->d_name[0] > '9') {
            continue;
        }
        std::string stat = read_file(std::string("/proc/") + de->d_name + "/stat");
        // pid (comm) state ppid ...; comm may hold spaces and parentheses.
        size_t close_paren = stat.rfind(')');
        // The process may have ended since readdir returned its name; its stat then reads as
        // empty.
        if (close_paren == std::string::npos) {
            continue;
        }
        // Skips the parenthesis and the blank after it. "12 (a) b) S 7 ..." becomes "S 7 ...", so
        // state is S and parent is 7; searching from the right is what copes with the parenthesis
        // inside the name.
        std::istringstream rest(stat.substr(close_paren + 2));
        char state;
        pid_t parent;
        rest >> state >> parent;
        if (parent == ppid && state != 'Z' && state != 'X') {
            res.push_back(static_cast<pid_t>(std::stol(de->d_name)));
        }
    }
    closedir(d);
    return res;
}

bool process_alive(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    // The second condition makes sure that a state character follows the parenthesis and the
    // blank.
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size()) {
        return false;
    }
    char state = stat[close_paren + 2];
    return state != 'Z' && state != 'X';
}

int hold_store(const std::string &dir)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // O_CREAT without O_TRUNC keeps the content of an existing map. O_CLOEXEC matters for the
    // lock: a flock belongs to the open file, so a program started with an inherited descriptor
    // would keep it held after the caller closed its own.
    int fd = open((dir + "/map").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until the present holder, if there is one, lets go.
    if (fd != -1 && flock(fd, LOCK_EX) == -1) {
        close(fd);
        fd = -1;
    }
    return fd;
}

namespace {

// The file at path as /proc names it in a lock line ("08:02:5678"); empty where it is gone.
std::string lock_file_name(const std::string &path, struct stat *st)
{
    // Also fills st for the caller, who compares device and inode with it; st is not meaningful
    // when the result is empty.
    if (stat(path.c_str(), st) != 0) {
        return "";
    }
    char file[64];
    // The device numbers are hexadecimal with at least two digits, the inode decimal, to match the
    // kernel's text exactly: device 253:1 with inode 42 gives "fd:01:42".
    snprintf(file, sizeof(file), "%02x:%02x:%lu", major(st->st_dev), minor(st->st_dev),
             (unsigned long)st->st_ino);
    return file;
}

// The open file that holds a lock shows it in the fdinfo of every descriptor of it:
// "lock:\t1: FLOCK  ADVISORY  WRITE 1234 08:02:5678 0 EOF", whichever process took it.
bool pid_holds_flock(pid_t pid, const struct stat &st, const std::string &file)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    // If the process is gone or its descriptors may not be listed, the loop has no entries and the
    // answer is false.
    for (const auto &f : std::filesystem::directory_iterator(dir + "/fd", ec)) {
        struct stat fs;
        // stat follows the /proc link to the open file, so this drops descriptors of other files
        // before their fdinfo is read. A descriptor from a separate open of the same file passes
        // here, but shows no lock line of its own.
        if (stat(f.path().c_str(), &fs) != 0 || fs.st_dev != st.st_dev || fs.st_ino != st.st_ino) {
            continue;
        }
        std::istringstream in(read_file(dir + "/fdinfo/" + f.path().filename().string()));
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("lock:", 0) != 0) {
                continue;
            }
            // Cutting the five characters of "lock:" leaves the fields in order: id "1:", kind
            // "FLOCK", mode "ADVISORY", rw "WRITE", then the pid and the file. The pid is read
            // just to reach the file; it names the process that took the lock, which need not be
            // the one examined here.
            std::istringstream fl(line.substr(5));
            std::string id, kind, mode, rw, holder, dev;
            fl >> id >> kind >> mode >> rw >> holder >> dev;
            if (kind == "FLOCK" && dev == file) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool holds_flock(pid_t pid, const std::string &path)
{
    struct stat st;
    const std::string file = lock_file_name(path, &st);
    // The test for an empty name comes first because st is unset when the file is missing.
    return !file.empty() && pid_holds_flock(pid, st, file);
}

std::vector<pid_t> flock_holders(const std::string &path)
{
    std::vector<pid_t> res;
    struct stat st;
    const std::string file = lock_file_name(path, &st);
    if (file.empty()) {
        return res;
    }
    std::error_code ec;
    for (const auto &p : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = p.path().filename();
        // The name must be all digits, which also makes the std::stol below succeed.
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid_holds_flock(pid, st, file)) {
            res.push_back(pid);
        }
    }
    // Directory iteration promises no order, and callers are promised ascending pids.
    std::sort(res.begin(), res.end());
    return res;
}

std::string process_title(pid_t pid)
{
    std::string cmd = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    size_t nul = cmd.find('\0');
    // The arguments in cmdline are separated by NUL bytes, so the part before the first one is
    // argv[0], or whatever title the process wrote over it. Zombies have an empty cmdline and give
    // "".
    return nul == std::string::npos ? cmd : cmd.substr(0, nul);
}

std::string proc_status_field(pid_t pid, const std::string &field)
{
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        // The colon is part of the match, so that a field does not match a longer name that begins
        // with it: "Sig" does not find "SigPnd:".
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            // For "Uid:\t1000\t1000" and the field "Uid" the search starts at index 4, after the
            // colon, and the value returned is "1000\t1000". Separators inside the value stay.
            size_t start = line.find_first_not_of(" \t", field.size() + 1);
            return start == std::string::npos ? "" : line.substr(start);
        }
    }
    return "";
}

long cpu_ticks(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto close_paren = stat.rfind(')');
    if (close_paren == std::string::npos) return -1;
    std::istringstream in(stat.substr(close_paren + 2));
    std::string field;
    long utime = 0, stime = 0;
    // The count follows the field numbers of /proc/<pid>/stat: pid and comm are 1 and 2, so the
    // first word after the parenthesis, the state, is 3. User time is field 14 and system time
    // field 15.
    for (int i = 3; i <= 15 && in >> field; i++) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

bool supervisor_idle(pid_t pid)
{
    // Pending first: a signal taken after this look is taken on the way out of a sigsuspend,
    // so that the sigsuspend seen below is a later one.
    for (const char *field : {"ShdPnd", "SigPnd"}) {
        // ShdPnd holds signals pending for the whole process, SigPnd those for its main thread.
        // Both are hexadecimal masks with signal n at bit n-1, so a pending SIGTERM (15) shows as
        // 4000. No mask at all means the process is gone, which is not idle.
        const std::string mask = proc_status_field(pid, field);
        if (mask.empty() || std::stoull(mask, nullptr, 16) != 0) {
            return false;
        }
    }
    // A task blocked in a system call shows its number first, one that runs "running".
    std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    // The word "running" fails the numeric read and gives false. A task blocked outside a system
    // call shows -1, which does not match either. The number compared is that of the ABI this
    // helper is built for, so the supervisor must use the same one.
    long nr = -1;
    return bool(call >> nr) && nr == SYS_rt_sigsuspend;
}

// Values go in as they are, without escaping, so they must already be valid XML text; the extra
// strings depend on this to add whole elements. Variables come out sorted by name, as the map
// keeps them.
std::string KelvorConfig::xml() const
{
    std::ostringstream x;
    x << "<?xml version=\"1.0\"?>\n<kelvor>\n";
    if (!pid_file.empty()) {
        x << "  <pidfile>" << pid_file << "</pidfile>\n";
    }
    for (const auto &[name, value] : variables) {
        x << "  <variable name=\"" << name << "\">" << value << "</variable>\n";
    }
    x << extra_root;
    x << "  <logging>\n";
    if (log_file.empty()) {
        x << "    <type>console</type>\n";
    }
    else {
        x << "    <type filename=\"" << log_file << "\">file</type>\n";
    }
    x << "    <level>" << level << "</level>\n" << extra_logging << "  </logging>\n";
    for (const auto &w : workers) {
        x << "  <worker>\n    <type>nbd</type>\n";
        x << "    <bind_socket>" << (w.bind.empty() ? "127.0.0.1:" + std::to_string(w.port) : w.bind)
          << "</bind_socket>\n";
        x << "    <count>" << w.count << "</count>\n";
        x << "    <storage_path>" << (w.storage_path.empty() ? w.data_dir : w.storage_path)
          << "</storage_path>\n";
        x << "    <index_path>" << w.data_dir << "</index_path>\n";
        x << "    <dedup_path>" << w.data_dir << "</dedup_path>\n";
        x << "    <size>" << w.size << "</size>\n";
        if (!w.dev_flags.empty()) {
            x << "    <dev_flags>" << w.dev_flags << "</dev_flags>\n";
        }
        x << "    <control_socket>" << w.control_socket << "</control_socket>\n";
        x << w.extra << "  </worker>\n";
    }
    x << "</kelvor>\n";
    return x.str();
}

NbdSection worker_in(const TempDir &dir, const std::string &sub, NbdSection base)
{
    // base is a copy. Its port, data directory and control socket are overwritten whatever they
    // held; the size, flags, count and the other settings carry over. One base can thus serve for
    // several workers.
    base.port = free_tcp_port();
    // The result is not checked, so a directory that already exists is fine. The "disk" directory
    // below it is not made here.
    mkdir(dir.file(sub).c_str(), 0755);
    base.data_dir = dir.file(sub + "/disk");
    base.control_socket = dir.file(sub + "/control.sock");
    return base;
}

KelvorConfig KelvorConfig::single(const TempDir &dir)
{
    KelvorConfig c;
    c.pid_file = dir.file("kelvor.pid");
    c.workers.push_back(worker_in(dir, "data"));
    return c;
}

// The inherited environment with the entries of env replacing those of the same name.
static std::vector<std::string> merged_environment(const std::vector<std::string> &env)
{
    std::vector<std::string> out;
    // An entry without "=" is a name as a whole, since find then returns npos and substr takes the
    // full string.
    auto name_of = [](const std::string &e) { return e.substr(0, e.find('=')); };
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool replaced = false;
        for (const auto &x : env) {
            // With env {"LANG=C"}, an inherited "LANG=de_DE" is left out here and "LANG=C" is
            // appended after the loop, so the program sees one value for the name.
            replaced = replaced || name_of(x) == name_of(entry);
        }
        if (!replaced) {
            out.push_back(entry);
        }
    }
    out.insert(out.end(), env.begin(), env.end());
    return out;
}

Process::Process(const std::vector<std::string> &argv, const std::string &out_dir,
                 const std::string &cwd, const std::vector<std::string> &env)
{
    static int seq = 0;
    // The test's pid separates test programs that share an output directory, the counter the
    // processes of one test: pid 4321 gives stdout.4321.1, then stdout.4321.2.
    std::string tag = std::to_string(getpid()) + "." + std::to_string(++seq);
    out_path_ = out_dir + "/stdout." + tag;
    err_path_ = out_dir + "/stderr." + tag;
    // Built before the fork: the child only calls what is safe there.
    std::vector<std::string> envs = merged_environment(env);
    std::vector<char *> envp;
    for (auto &e : envs) {
        // These pointers lead into the strings of envs, which must stay alive and unchanged until
        // the child has called execve.
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::vector<char *> args;
    for (const auto &a : argv) {
        // execve takes pointers to non-const but does not write to the strings.
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // A group of its own: cleanup kills the program and every worker it forked.
        setpgid(0, 0);
        int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        int nul = open("/dev/null", O_RDONLY);
        dup2(nul, STDIN_FILENO);
        // The test runner may block signals; the program must start as from a shell.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Comes after the output files are opened, so a relative out_dir is resolved against the
        // test's directory, not against cwd. A relative argv[0], in contrast, is resolved against
        // cwd.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) {
            _exit(126);
        }
        // No PATH search takes place: argv[0] has to be the path of the program.
        execve(args[0], args.data(), envp.data());
        // Reached when execve failed. _exit keeps the child from running the test runner's exit
        // handlers and flushing its copied stdio buffers. The parent sees exit status 127, or 126
        // from a failed chdir above, as a shell would report them.
        _exit(127);
    }
    if (pid_ > 0) {
        // Parent and child both set the group, so it exists whichever runs first. Without this
        // call, a kill of the group right after the constructor could find none. If the child has
        // already called execve this fails, but then the child has set the group itself.
        setpgid(pid_, pid_);
    }
}

bool sanitizer_report(const std::string &text)
{
    // Looks for the fixed phrases of the reports; the runtime error form is the one UBSan prints
    // after a source position.
    return text.find("ERROR: AddressSanitizer") != std::string::npos ||
           text.find("ERROR: LeakSanitizer") != std::string::npos ||
           text.find(": runtime error: ") != std::string::npos ||
           text.find("WARNING: ThreadSanitizer") != std::string::npos;
}

std::string sanitizer_log_option(const std::string &dir)
{
    const char *asan = getenv("ASAN_OPTIONS");
    // Inherited options stay in front, joined by a colon: "a=1" becomes
    // "ASAN_OPTIONS=a=1:log_path=<dir>/sanitizer". The whole entry can be passed in a Process's
    // env, where it replaces the inherited one.
    std::string options = asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "";
    return "ASAN_OPTIONS=" + options + "log_path=" + dir + "/sanitizer";
}

std::string sanitizer_logs(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        // The runtime appends "." and the pid to log_path, hence the dot in the prefix. An
        // unreadable directory gives "".
        if (e.path().filename().string().rfind("sanitizer.", 0) == 0) {
            all += read_file(e.path().string());
        }
    }
    return all;
}

Process::~Process()
{
    if (pid_ > 0) {
        // The negative pid addresses the group. This is done even when the program itself was
        // reaped, because workers it forked may outlive it. It comes before waitpid, which would
        // otherwise wait for a program that has no reason to end.
        kill(-pid_, SIGKILL);
        if (!reaped_) {
            waitpid(pid_, nullptr, 0);
        }
        // Read after the kill, so that what the program wrote up to its end is included.
        std::string text = err();
        EXPECT_FALSE(sanitizer_report(text)) << err_path_ << ":\n" << text;
    }
}

void Process::signal(int sig) const
{
    kill(pid_, sig);
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout)
{
    // A wait status can be collected just once, so after a successful call further ones return
    // nothing at once.
    if (reaped_) {
        return std::nullopt;
    }
    int status = 0;
    // WNOHANG makes waitpid return 0 while the process runs, which keeps the polling going. After
    // a timeout the process is still unreaped, and the call may be repeated.
    bool done = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
    if (!done) {
        return std::nullopt;
    }
    reaped_ = true;
    return status;
}

void Process::stop_in_order(std::chrono::milliseconds timeout)
{
    if (running()) {
        signal(SIGTERM);
        // The result is dropped: a program that outlasts the timeout is left to the destructor's
        // SIGKILL.
        wait_exit(timeout);
    }
}

bool Process::running()
{
    // A program that has ended but was not waited for is a zombie, and process_alive counts that
    // as not running.
    return !reaped_ && process_alive(pid_);
}

std::string Process::out() const
{
    return read_file(out_path_);
}

std::string Process::err() const
{
    return read_file(err_path_);
}

bool Process::wait_err(const std::string &text, std::chrono::milliseconds timeout, int count) const
{
    // Reads the whole file again at each poll and counts from the program's start, not from this
    // call. To wait for a repeated message, pass the total expected so far: 2 for the second one.
    return wait_until([&] { return count_of(err(), text) >= static_cast<size_t>(count); }, timeout);
}

// Matches do not overlap: "aaaa" holds "aa" twice. The needle must not be empty, since the search
// moves on by its length.
size_t count_of(const std::string &haystack, const std::string &needle)
{
    size_t n = 0;
    for (size_t pos = haystack.find(needle); pos != std::string::npos;
         pos = haystack.find(needle, pos + needle.size())) {
        n++;
    }
    return n;
}

std::string kelvor_bin()
{
    const char *other = getenv("KELVOR_E2E_BIN");
    // A variable that is set but empty counts as unset.
    return other != nullptr && *other != '\0' ? std::string(other) : std::string(KELVOR_BIN);
}

std::vector<std::string> kelvor_args(std::initializer_list<std::string> args)
{
    std::vector<std::string> v{kelvor_bin()};
    v.insert(v.end(), args);
    return v;
}

std::string write_config(const TempDir &dir, const std::string &name, const KelvorConfig &cfg)
{
    std::string path = dir.file(name);
    write_file(path, cfg.xml());
    return path;
}

// The order of the members matters. dir is declared before cfg, whose initializer already needs
// the directory. proc is declared last and so destroyed first, while the error output it checks in
// dir still exists.
KelvorSupervisor::KelvorSupervisor(std::function<void(KelvorConfig &, TempDir &)> adjust,
                                   std::vector<std::string> extra,
                                   const std::vector<std::string> &env)
    : cfg(KelvorConfig::single(dir))
{
    // Runs between the defaults and the writing of the file, so it can change whatever single()
    // has set. Later changes to cfg do not reach kelvor unless the file is written again.
    if (adjust) {
        adjust(cfg, dir);
    }
    cfg_path = write_config(dir, "kelvor.xml", cfg);
    std::vector<std::string> argv = kelvor_args({"-f", "-c", cfg_path});
    // The extra arguments follow the configuration path, so they can add options to the fixed
    // ones.
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc = std::make_unique<Process>(argv, dir.path(), "", env);
}

KelvorSupervisor::~KelvorSupervisor()
{
    // Process's end checks kelvor's standard error, its log, for sanitizer reports.
    if (proc) {
        // After this the Process destructor kills what is left of the group, and then the
        // directory goes.
        proc->stop_in_order();
    }
}

bool KelvorSupervisor::wait_workers(size_t n, std::chrono::milliseconds timeout)
{
    // The log counts starts since the beginning, including workers that have ended, so after a
    // restart of one worker n is 2. The second wait is needed because a logged start does not
    // prove that a worker is alive now. Both waits get the full timeout, so the call can take
    // twice as long.
    return proc->wait_err("starting nbd process", timeout, static_cast<int>(n)) &&
           wait_until([&] { return !workers().empty(); }, timeout);
}

pid_t KelvorSupervisor::only_worker() const
{
    // Taken once, so that the size and the pid come from the same look at /proc.
    auto w = workers();
    return w.size() == 1 ? w[0] : -1;
}

} // namespace e2e
