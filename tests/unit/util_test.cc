// String, file-lock, space-allocation and thread helpers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fstring.h"
#include "logger.h"
#include "mem_pool.h"
#include "poll_until.h"
#include "temp_dir.h"
#include "util.h"

namespace {

// Runs the string, number, lock, allocation, thread and address helpers against tables of inputs,
// real files, a forked process and threads. PoolGuard lends a memory pool for one scope, so
// strings taken from that pool must be used before the guard goes. shared_log puts itself in place
// as the logger while it lives and gathers lines from other threads too; the long-wait test polls
// and counts them. That test therefore needs its log installed before the first wait starts.
struct PoolGuard {
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    ~PoolGuard() { memory_pool_delete(pool); }
};

} // namespace

TEST(Util, StrlcpyBoundsAndTerminates)
{
    // Size counts the terminator: 8 leaves room for seven characters, so "0123456789" is stored as
    // "0123456". Size 4 is the exact fit for "abc", and size 1 holds the terminator alone.
    struct Case {
        const char *src;
        gsize size;
        const char *stored;
    } cases[] = {
        {"0123456789", 8, "0123456"},
        {"abc", 8, "abc"},
        {"abc", 4, "abc"},
        {"abc", 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.src) + " into " + std::to_string(c.size));
        char buf[16];
        // The filler makes a write past the limit visible: with size 8, buf[8] must still be 'X'.
        memset(buf, 'X', sizeof(buf));
        // The result is the length of the source, not of what was stored, so a caller sees
        // truncation when it is not below the size: 10 for a size of 8.
        EXPECT_EQ(kelvor_strlcpy(buf, c.src, c.size), strlen(c.src));
        EXPECT_STREQ(buf, c.stored);
        EXPECT_EQ(buf[c.size], 'X'); // nothing past the given size
    }
    char untouched = 'X';
    // With size 0 not even a terminator may be written, so a single byte is enough to check it.
    kelvor_strlcpy(&untouched, "abc", 0);
    EXPECT_EQ(untouched, 'X');
}

TEST(Util, CaseInsensitiveHashEqualAndSearch)
{
    EXPECT_EQ(kelvor_strcase_hash("Bind_Socket"), kelvor_strcase_hash("bind_socket"));
    // Pins the formula, a multiplier of 31 over the lower-case characters: 97 * 31 + 98 = 3105.
    EXPECT_EQ(kelvor_strcase_hash("ab"), guint('a') * 31 + 'b');
    EXPECT_TRUE(kelvor_strcase_equal("Bind_Socket", "BIND_SOCKET"));
    EXPECT_FALSE(kelvor_strcase_equal("bind", "binds"));

    gchar a[] = "HeLLo", b[] = "hello", c[] = "hell";
    // The second field is the length in use. fc is a prefix of fa, so the comparison has to look
    // at the lengths and not stop at the end of the shorter string.
    f_str_t fa = {a, 5, 5}, fb = {b, 5, 5}, fc = {c, 4, 4};
    EXPECT_EQ(fstr_strcase_hash(&fa), fstr_strcase_hash(&fb));
    EXPECT_TRUE(fstr_strcase_equal(&fa, &fb));
    EXPECT_FALSE(fstr_strcase_equal(&fa, &fc));

    const char *s = "abc:Port:xyz";
    // len limits where in s a match may start, not the length of find: "Port" begins at offset 4,
    // so 5 finds it although the match runs on to offset 8, and 4 does not. -1 sets no limit.
    struct Case {
        const char *find;
        gint len;
        gint pos; // -1: not found
    } cases[] = {
        {"port", -1, 4}, {"PORT", 5, 4}, {"port", 4, -1}, {"", 0, 0}, {"zz", -1, -1}, {"xyz", -1, 9},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.find);
        gchar *r = kelvor_strncasestr(s, k.find, k.len);
        EXPECT_EQ(r == nullptr ? -1 : gint(r - s), k.pos);
    }

    gchar low[] = "MiXeD";
    // Three characters are converted, "MiX" to "mix"; the final 'D' lies beyond the length and
    // keeps its case.
    convert_to_lowercase(low, 3);
    EXPECT_STREQ(low, "mixeD");
}

TEST(Util, StrictDecimalParsing)
{
    // len says how much of the text is the number, so "12345" with 3 gives 123 and no terminator
    // is needed after the digits.
    struct Case {
        const char *text;
        gsize len;
        gboolean ok;
        glong value;
    } cases[] = {
        {"12345", 5, TRUE, 12345},
        {"12345", 3, TRUE, 123},
        {"-42", 3, TRUE, -42},
        {"12a", 3, FALSE, 0},
        {"9223372036854775807", 19, TRUE, G_MAXLONG},
        {"9223372036854775808", 19, FALSE, G_MAXLONG},
        {"-9223372036854775808", 20, TRUE, G_MINLONG},
        {"-9223372036854775809", 20, FALSE, G_MINLONG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        glong v = 0;
        EXPECT_EQ(kelvor_strtol(c.text, c.len, &v), c.ok);
        // A failed parse has its stored value checked where the case names one: overflow leaves
        // the nearest limit, G_MAXLONG or G_MINLONG, while for "12a" the value is left open.
        if (c.ok || c.value != 0) {
            EXPECT_EQ(v, c.value);
        }
    }
    gulong u = 0;
    EXPECT_TRUE(kelvor_strtoul("18446744073709551615", 20, &u));
    EXPECT_EQ(u, G_MAXULONG);
    EXPECT_FALSE(kelvor_strtoul("18446744073709551616", 20, &u));
    EXPECT_EQ(u, G_MAXULONG);
    // A minus sign is refused, where the C library's strtoul would accept it and wrap around to
    // the largest value.
    EXPECT_FALSE(kelvor_strtoul("-1", 2, &u));
}

TEST(Util, FileLocksBetweenProcesses)
{
    TempDir dir("kelvor-util");
    std::string path = dir.path + "/lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(unlock_file(fd, FALSE)); // not locked: still succeeds
    // TRUE has to mean "do not wait": the child below makes the same call while the parent holds
    // the lock and sits in waitpid, so a waiting call would hang both.
    ASSERT_TRUE(lock_file(fd, TRUE));

    pid_t pid = fork();
    if (pid == 0) {
        // A descriptor of its own, so the lock is not the inherited one.
        int fd2 = open(path.c_str(), O_RDWR | O_CLOEXEC);
        // The exit code is inverted: 0 means that the lock was refused, which is what the parent
        // expects.
        _exit(lock_file(fd2, TRUE) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "second holder got the lock";

    EXPECT_TRUE(unlock_file(fd, TRUE));
    // fd is still open here, so it is the unlock and not a close that lets the new descriptor have
    // the lock.
    int fd3 = open(path.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(lock_file(fd3, TRUE));
    close(fd3);
    close(fd);
    EXPECT_FALSE(lock_file(-1, FALSE)); // a bad descriptor is a logged failure
}

TEST(Util, FallocateGrowsFileAndReportsErrors)
{
    TempDir dir("kelvor-util");
    std::string path = dir.path + "/data";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(kelvor_fallocate(fd, 1 << 20, 4096), 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // The range starts at 1 MiB in an empty file, so the size becomes offset plus length, 1048576
    // + 4096 = 1052672.
    EXPECT_EQ(st.st_size, (1 << 20) + 4096);
    EXPECT_TRUE(kelvor_trim_fs_block(fd, 0, 4096));
    close(fd);

    EXPECT_EQ(kelvor_fallocate(-1, 0, 4096), -1);
    EXPECT_FALSE(kelvor_trim_fs_block(-1, 0, 4096));
}

TEST(Util, MutexRwlockAndThreadsWithSignalsBlocked)
{
    kelvor_mutex_t *m = kelvor_mutex_new();
    kelvor_rwlock_t *rw = kelvor_rwlock_new();
    // counter is changed under m and sigs_blocked under the writer side of rw, so both kinds of
    // lock are put to use.
    struct Shared {
        kelvor_mutex_t *m;
        kelvor_rwlock_t *rw;
        int counter;
        int sigs_blocked;
    } sh = {m, rw, 0, 0};

    // The lambda captures nothing, so that it converts to a plain thread function; it reaches all
    // shared data through p.
    auto body = [](gpointer p) -> gpointer {
        auto *s = static_cast<Shared *>(p);
        sigset_t cur;
        // With a null new set the call changes nothing and just reads this thread's mask.
        pthread_sigmask(SIG_BLOCK, nullptr, &cur);
        bool all = true;
        for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGPIPE}) {
            all = all && sigismember(&cur, sig);
        }
        // Four threads times 10000 rounds must give exactly 40000; without mutual exclusion some
        // increments would be lost.
        for (int i = 0; i < 10000; i++) {
            kelvor_mutex_lock(s->m);
            s->counter++;
            kelvor_mutex_unlock(s->m);
        }
        kelvor_rwlock_writer_lock(s->rw);
        s->sigs_blocked += all ? 1 : 0;
        kelvor_rwlock_writer_unlock(s->rw);
        return GINT_TO_POINTER(7);
    };
    GThread *threads[4];
    for (auto &t : threads) {
        // sh lives on this stack frame, so the threads have to be joined before the test returns.
        t = kelvor_create_thread("worker", body, &sh, nullptr);
        ASSERT_NE(t, nullptr);
    }
    for (auto *t : threads) {
        EXPECT_EQ(g_thread_join(t), GINT_TO_POINTER(7));
    }
    kelvor_rwlock_reader_lock(rw);
    EXPECT_EQ(sh.counter, 40000);
    EXPECT_EQ(sh.sigs_blocked, 4);
    kelvor_rwlock_reader_unlock(rw);
    kelvor_rwlock_free(rw);
    kelvor_mutex_free(m);
    gperf_profiler_init(nullptr, "test");
}

TEST(Util, AddressOrderingsAndSubstitution)
{
    gchar h1[] = "Example.COM", h2[] = "example.com", h3[] = "example.org1";
    gchar u1[] = "Bob", u2[] = "bob", u3[] = "alice";
    // The fields are host, host length, user, user length and the phished flag; a and b differ in
    // letter case alone and must compare equal.
    struct uri a = {h1, 11, u1, 3, FALSE}, b = {h2, 11, u2, 3, FALSE};
    struct uri c = {h3, 12, u1, 3, FALSE}, d = {h2, 11, u3, 5, FALSE};
    EXPECT_EQ(compare_email_func(&a, &b), 0);
    EXPECT_LT(compare_email_func(&a, &c), 0);
    // "alice" sorts before "bob" by letters, so a negative result shows that the lengths, 3
    // against 5, are compared first.
    EXPECT_LT(compare_email_func(&a, &d), 0); // shorter user first
    // URL comparison leaves the user out: a and d share the host and differ in the user.
    EXPECT_EQ(compare_url_func(&a, &d), 0);
    struct uri p = b;
    p.is_phished = TRUE;
    // A phished entry never equals its plain twin. The result is -1 in both directions, so it
    // tells that they differ, not which comes first.
    EXPECT_EQ(compare_url_func(&a, &p), -1);
    EXPECT_EQ(compare_url_func(&p, &a), -1);

    PoolGuard g;
    struct Case {
        // Leading blanks are skipped, then the text between the brackets is taken; without
        // brackets it ends at the first blank. Empty brackets give an empty string, not null.
        const char *in, *out;
    } braces[] = {{"  <user@host> tail", "user@host"}, {"plain rest", "plain"}, {"<>", ""}};
    for (const auto &k : braces) {
        gchar buf[64];
        strcpy(buf, k.in);
        f_str_t f = {buf, strlen(buf), sizeof(buf)};
        EXPECT_STREQ(escape_braces_addr_fstr(g.pool, &f), k.out);
    }

    gchar pat[] = "/var/stat/%r-%f.%x";
    gchar rcpt[] = "to", from[] = "from";
    // %r becomes the recipient and %f the sender; an unknown sequence such as %x is copied as it
    // stands.
    EXPECT_STREQ(resolve_stat_filename(g.pool, pat, rcpt, from), "/var/stat/to-from.%x");
    gchar plain[] = "/var/stat/file";
    // This compares pointers: a pattern with nothing to replace comes back as the caller's own
    // string, not as a copy.
    EXPECT_EQ(resolve_stat_filename(g.pool, plain, rcpt, from), plain);

    struct timeval tv;
    struct timespec ts;
    gettimeofday(&tv, nullptr);
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    std::string text = calculate_check_time(&tv, &ts, 3);
    EXPECT_NE(text.find("ms real, "), std::string::npos) << text;
    EXPECT_NE(text.find("ms virtual"), std::string::npos) << text;
    // The first dot must stand four places before "ms real", one for itself and three for the
    // digits, as in "0.012ms real".
    EXPECT_EQ(text.find('.'), text.find("ms real") - 4) << text; // three fraction digits
}

namespace {

// The lines logged by any thread while alive.
struct shared_log {
    shared_log()
    {
        level.log_level = G_LOG_LEVEL_DEBUG;
        logger.log_func = &shared_log::sink;
        logger.settings = &level;
        logger.enabled = TRUE;
        // Set before the logger is installed, because sink drops lines while there is no current
        // log; the destructor undoes the two steps in reverse order.
        current() = this;
        saved = kelvor_use_logger(&logger);
    }
    ~shared_log()
    {
        kelvor_use_logger(saved);
        current() = nullptr;
    }
    // Counts matching lines, not occurrences, under the mutex because other threads may be adding
    // lines meanwhile.
    size_t count(const std::string &text)
    {
        std::lock_guard<std::mutex> g(m);
        size_t n = 0;
        for (const auto &l : lines) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    }
    // sink is static and makes no use of its last argument, so it finds the log through this
    // pointer. One shared_log may live at a time, as a second would take the pointer over and
    // leave it null.
    static shared_log *&current()
    {
        static shared_log *cur = nullptr;
        return cur;
    }
    static void sink(const gchar *, const gchar *, GLogLevelFlags, const gchar *message, gboolean,
                     gpointer)
    {
        shared_log *l = current();
        if (l != nullptr) {
            std::lock_guard<std::mutex> g(l->m);
            l->lines.emplace_back(message);
        }
    }
    std::mutex m;
    std::vector<std::string> lines;
    struct kelvor_log_settings level = {};
    kelvor_logger_t logger = {};
    kelvor_logger_t *saved = nullptr;
};

} // namespace

// A call that blocks (here a thread that sleeps in its scope) is noted every interval while
// it lasts, naming what waits and for what; a short one, and one that has ended, never.
TEST(Util, LongWaitsAreNotedWhileTheyLast)
{
    shared_log log;
    kelvor_long_wait_set_interval(100 * 1000);
    // The text stops before the duration, which differs from note to note, so that one search
    // counts them all.
    const std::string note = "a flush waits for slave device '/dev/stuck': no answer for";
    { kelvor_long_wait quick("a flush", "slave device", "/dev/quick"); }
    std::atomic<bool> release{false};
    std::thread blocked([&] {
        kelvor_long_wait w("a flush", "slave device", "/dev/stuck");
        while (!release) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // Two notes are awaited, since one alone would not show that the note is repeated.
    EXPECT_TRUE(poll_until([&] { return log.count(note) >= 2; },
                           [] { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }));
    release = true;
    blocked.join();
    // Taken after the join, when the wait object has been destroyed; a higher count after the
    // pause would be a note for a wait already over.
    const size_t noted = log.count(note);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(log.count(note), noted) << "noted after its end";
    EXPECT_EQ(log.count("/dev/quick"), 0u);
    kelvor_long_wait_set_interval(0);
}
