// The process's logger: level filter, console/file output with repeat suppression, buffering
// and write-error handling, syslog output, and the routing of GLib's own messages.
#include "logger.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include "printf.h"

// The logger reaches syslog only through this table, so replacing its members redirects opening,
// logging and closing together.
struct kelvor_syslog_ops kelvor_syslog = {openlog, syslog, closelog};

namespace {

constexpr gsize LOG_BUF_SIZE = 8192;
constexpr guint32 DEFAULT_IO_BUF_SIZE = 8192;
// Repetitions from the first to the last of these are held back and summarised later.
constexpr guint32 REPEAT_HOLD_FIRST = 4;
// Counted from the first repeat, not the first line: of a run of equal lines the first four are
// written (repeats 0 to 3), the next 297 are held (repeats 4 to 300), and the one after that
// brings the summary.
constexpr guint32 REPEAT_HOLD_LAST = 300;
// A write error that reopens the log is retried this often before the line is given up.
constexpr guint WRITE_RETRIES = 3;

const gchar COLOR_INFO[] = "\033[1;37m";
const gchar COLOR_WARNING[] = "\033[2;32m";
const gchar COLOR_CRITICAL[] = "\033[1;31m";
const gchar COLOR_RESET[] = "\033[0m";

// The message buffers of the two entry points are shared by all threads, under the mutex.
gchar log_buf[LOG_BUF_SIZE];
gchar escaped_log_buf[LOG_BUF_SIZE];
gchar debug_buf[LOG_BUF_SIZE];
gchar escaped_debug_buf[LOG_BUF_SIZE];
gchar glib_buf[LOG_BUF_SIZE];

// The reopen after a write error, and GLib or the printf engine complaining from inside the
// logger, run on a thread that already holds the mutex; they must not wait for it again.
thread_local gboolean log_lock_held = FALSE;

// Null until kelvor_set_logger or kelvor_use_logger sets it; until then the message entry points
// print to standard error instead.
kelvor_logger_t *process_logger = nullptr;

kelvor_debug_ip_setup_t debug_ip_setup = nullptr;
kelvor_debug_ip_test_t debug_ip_test = nullptr;

// Takes the mutex only if this thread does not hold it yet, and remembers that in owned_. A nested
// guard therefore neither blocks nor unlocks, and the mutex stays held until the outermost guard
// goes.
class LogLock {
public:
    explicit LogLock(kelvor_logger_t *logger) : logger_(logger), owned_(!log_lock_held)
    {
        if (owned_) {
            g_mutex_lock(&logger_->mtx);
            log_lock_held = TRUE;
        }
    }
    ~LogLock()
    {
        if (owned_) {
            log_lock_held = FALSE;
            g_mutex_unlock(&logger_->mtx);
        }
    }
    LogLock(const LogLock &) = delete;
    LogLock &operator=(const LogLock &) = delete;

private:
    kelvor_logger_t *logger_;
    bool owned_;
};

kelvor_logger_t *current_logger()
{
    return process_logger;
}

// Every thread tests the level before it takes the lock, while the event loop may change it
// (glob_set_log_level): an atomic load, the old or the new level.
gint configured_level(const kelvor_logger_t *logger)
{
    // GLib's levels grow as they get less severe, and a message passes when its value is not above
    // this one. Without settings, critical (8) and error (4) pass while warning (16) and beyond
    // are dropped.
    if (logger->settings == nullptr) {
        return G_LOG_LEVEL_CRITICAL;
    }
    return __atomic_load_n(&logger->settings->log_level, __ATOMIC_RELAXED);
}

// Standard error without a logger: escaped like any log line, one line per message.
void stderr_line(const gchar *text)
{
    gchar esc[LOG_BUF_SIZE];
    // The limit of two below the buffer size leaves room for the newline, which overwrites the end
    // the escaper returned; the length is then counted from that pointer, so no terminator is
    // needed.
    gchar *p = kelvor_escape_string(esc, text, sizeof(esc) - 2);
    *p++ = '\n';
    [[maybe_unused]] ssize_t r = write(STDERR_FILENO, esc, (size_t)(p - esc));
}

void stderr_vprint(const gchar *fmt, va_list args)
{
    // Uses its own stack buffers because it also runs when this thread is already inside the
    // logger, where the shared buffers may hold the line being written.
    gchar raw[LOG_BUF_SIZE];
    gchar *p = kelvor_vsnprintf(raw, sizeof(raw) - 1, fmt, args);
    *p = '\0';
    stderr_line(raw);
}

// Multiplies, then xors in each byte, wrapping at 32 bits. An empty message gives 0 and "a" gives
// 97; "ab" gives 97 * 16777619 xor 98, which is 0x610098D1. The order of the bytes matters, so
// rearranged texts normally differ.
guint32 kelvor_log_calculate_cksum(const gchar *message, gsize len)
{
    guint32 cksum = 0;
    for (gsize i = 0; i < len; i++) {
        cksum *= 16777619u;
        // The byte taken as signed: bytes of 128 and above set all upper bits.
        cksum ^= (guint32)(gint32)(gint8)message[i];
    }
    return cksum;
}

// The functions ending in _locked expect the caller to hold the mutex. They are declared ahead
// because they form a cycle: a failed write reopens the log, the reopen closes it, and the close
// flushes through the write again.
gint open_log_locked(kelvor_logger_t *logger, uid_t uid, gid_t gid);
void close_log_locked(kelvor_logger_t *logger);
gint reopen_log_locked(kelvor_logger_t *logger, uid_t uid, gid_t gid);
void flush_log_locked(kelvor_logger_t *logger);

// Writes to the descriptor at once, past the buffer. The meaning of count depends on is_iov: the
// number of iovec entries when TRUE, the number of bytes when FALSE.
void direct_write_log_line(kelvor_logger_t *logger, const void *data, gsize count, gboolean is_iov)
{
    for (guint attempt = 0;; attempt++) {
        // Tested on every round, not just on entry, since a failed round may have gone through a
        // close and an open that changed it.
        if (!logger->enabled) {
            return;
        }
        ssize_t r = is_iov ? writev(logger->fd, static_cast<const struct iovec *>(data), (int)count)
                           : write(logger->fd, data, count);
        if (r != -1) {
            // A write that gets through ends the once-a-second throttling that a full disk or a
            // similar error began.
            logger->throttling = FALSE;
            return;
        }
        gint err = errno;
        switch (err) {
        case EIO:
        case EINTR: {
            // Retries are bounded; a failure inside the reopen itself is not retried at all.
            if (logger->reopening || attempt >= WRITE_RETRIES) {
                return;
            }
            // The flag must be up before the reopen starts. It keeps the nested close from
            // flushing or refilling the buffer, whose bytes may be the very data this call is
            // about to retry, and it stops a nested write failure from starting another reopen.
            logger->reopening = TRUE;
            // Both ids are -1, so the file's owner is left as it is. With WRITE_RETRIES at 3, a
            // line gets at most four writes with three reopens between them.
            gint rc = reopen_log_locked(logger, (uid_t)-1, (gid_t)-1);
            logger->reopening = FALSE;
            if (rc == -1 || !logger->enabled) {
                return;
            }
            gchar note[128];
            gint len = kelvor_snprintf(note, sizeof(note) - 1, "direct_write_log_line: cannot write log line: %s",
                                       g_strerror(err));
            // The formatter was given one byte less than the buffer holds, so the newline fits.
            // The note goes straight to the new descriptor and leaves the repeat counters alone.
            note[len++] = '\n';
            if (write(logger->fd, note, (size_t)len) == -1) {
                return;
            }
            break;
        }
        case EFAULT:
        case EINVAL:
        case EFBIG:
        case ENOSPC:
            // The line is dropped without a retry, as trying again at once would most likely fail
            // the same way. file_log_function reads these two fields and lets one line through per
            // new second until a write succeeds.
            logger->throttling = TRUE;
            logger->throttling_time = time(nullptr);
            return;
        case EPIPE:
        case EBADF:
            // The descriptor itself is unusable, so every later line is refused early until
            // open_log_locked enables the logger again.
            logger->enabled = FALSE;
            return;
        default:
            return;
        }
    }
}

// Does no bounds check: the caller must have made sure that all the pieces together fit behind
// io_buf.used.
void fill_buffer(kelvor_logger_t *logger, const struct iovec *iov, gint iovcnt)
{
    for (gint i = 0; i < iovcnt; i++) {
        memcpy(logger->io_buf.buf + logger->io_buf.used, iov[i].iov_base, iov[i].iov_len);
        logger->io_buf.used += (guint32)iov[i].iov_len;
    }
}

void file_log_helper(kelvor_logger_t *logger, const struct iovec *iov, gint iovcnt)
{
    // While a write error reopens the log the buffer may be in flight: write around it.
    if (!logger->is_buffered || logger->io_buf.buf == nullptr || logger->reopening) {
        direct_write_log_line(logger, iov, (gsize)iovcnt, TRUE);
        return;
    }
    gsize len = 0;
    for (gint i = 0; i < iovcnt; i++) {
        len += iov[i].iov_len;
    }
    // A line larger than the whole buffer can never be stored. What is buffered goes out first, so
    // that the lines keep their order, and then the line is written directly.
    if (len > logger->io_buf.size) {
        flush_log_locked(logger);
        direct_write_log_line(logger, iov, (gsize)iovcnt, TRUE);
    } else if (logger->io_buf.used + len >= logger->io_buf.size) {
        // With a size of 8192 and 8000 bytes used, a line of 200 bytes flushes first and leaves
        // 200 used. A line of 192 that would fill the buffer exactly flushes too. The line fits
        // afterwards because its length was checked against the whole size above.
        flush_log_locked(logger);
        fill_buffer(logger, iov, iovcnt);
    } else {
        fill_buffer(logger, iov, iovcnt);
    }
}

void file_log_function(const gchar *log_domain, const gchar *function, GLogLevelFlags level,
                       const gchar *message, gboolean forced, gpointer arg);

void write_repeat_summary(kelvor_logger_t *logger, GLogLevelFlags level, gboolean forced)
{
    gchar summary[64];
    kelvor_snprintf(summary, sizeof(summary), "Last message repeated %ud times", logger->repeats);
    // The count is formatted first and then zeroed before the nested calls: these come back
    // through file_log_function, which would otherwise see a count in the held range and hold the
    // lines or summarise again.
    logger->repeats = 0;
    if (logger->saved_message != nullptr) {
        // The held line is written once more before the summary so that the reader sees what was
        // repeated. Five equal lines followed by X give the line four times, then the line again,
        // "repeated 4 times", and X.
        file_log_function(nullptr, logger->saved_function, level, logger->saved_message, forced, logger);
    }
    file_log_function(nullptr, "file_log_function", level, summary, forced, logger);
}

void forget_saved_line(kelvor_logger_t *logger)
{
    g_free(logger->saved_message);
    g_free(logger->saved_function);
    // Cleared so that the next run of repeats copies its own text; file_log_function saves a line
    // only when this is null.
    logger->saved_message = nullptr;
    logger->saved_function = nullptr;
}

void file_log_function(const gchar *log_domain, const gchar *function, GLogLevelFlags level,
                       const gchar *message, gboolean forced, gpointer arg)
{
    auto logger = static_cast<kelvor_logger_t *>(arg);
    const struct kelvor_log_settings *settings = logger->settings;

    // The forced flag passes the level filter but not a disabled logger.
    if (!logger->enabled || (!forced && (gint)level > configured_level(logger))) {
        return;
    }

    time_t now;
    if (logger->throttling) {
        now = time(nullptr);
        // While throttled, further lines within the same second are dropped unseen and do not
        // count as repeats. The first line of a new second goes on and serves as the probe that
        // may end the throttling.
        if (now == logger->throttling_time) {
            return;
        }
        logger->throttling_time = now;
    } else {
        now = time(nullptr);
    }

    guint32 cksum = kelvor_log_calculate_cksum(message, strlen(message));
    // Only the checksum of the last line is kept for this comparison, not its text. The function
    // and the level take no part, so the same text from two places counts as one run.
    if (cksum == logger->last_line_cksum) {
        logger->repeats++;
        if (logger->repeats >= REPEAT_HOLD_FIRST && logger->repeats <= REPEAT_HOLD_LAST) {
            if (logger->saved_message == nullptr) {
                logger->saved_message = g_strdup(message);
                logger->saved_function = g_strdup(function);
            }
            return;
        }
        if (logger->repeats > REPEAT_HOLD_LAST) {
            // The saved copy stays for the summaries still to come.
            write_repeat_summary(logger, level, forced);
            // The summary was the last line written, so its checksum now stands in last_line_cksum
            // and this call treats the message as new and writes it.
            file_log_function(log_domain, function, level, message, forced, logger);
            // Puts the run back in the held state, so the message just written does not earn three
            // more free copies. The next summary comes after 297 further repeats, when the count
            // passes from 4 to 301.
            logger->repeats = REPEAT_HOLD_FIRST;
            return;
        }
    } else {
        logger->last_line_cksum = cksum;
        if (logger->repeats >= REPEAT_HOLD_FIRST) {
            write_repeat_summary(logger, level, forced);
            forget_saved_line(logger);
            // Starts over rather than falling through, because the summary has overwritten
            // last_line_cksum. The nested call finds repeats at 0, stores this line's checksum
            // again and writes the line.
            file_log_function(log_domain, function, level, message, forced, logger);
            return;
        }
        logger->repeats = 0;
    }

    gboolean color = settings != nullptr && settings->log_color;
    // Without settings the lines carry the time, process and function prefix but no colour.
    gboolean extended = settings == nullptr || settings->log_extended;
    // Room for the four possible pieces: prefix, message, newline and colour reset.
    struct iovec iov[4];
    gint n = 0;
    gchar prefix[256];

    if (extended) {
        gsize plen = 0;
        gint lvl = (gint)(level & G_LOG_LEVEL_MASK);
        if (color) {
            // Compared by size, so levels without a colour of their own take that of the next more
            // severe one: debug is shown like info, and GLib's message level (32) like warning
            // (16).
            const gchar *seq = lvl >= G_LOG_LEVEL_INFO      ? COLOR_INFO
                               : lvl >= G_LOG_LEVEL_WARNING  ? COLOR_WARNING
                               : lvl >= G_LOG_LEVEL_CRITICAL ? COLOR_CRITICAL
                                                             : "";
            plen = strlen(seq);
            memcpy(prefix, seq, plen);
        }
        struct tm tm;
        gchar timebuf[64];
        localtime_r(&now, &tm);
        strftime(timebuf, sizeof(timebuf), "%F %H:%M:%S", &tm);
        const gchar *ptype = g_quark_to_string(logger->process_type);
        if (function != nullptr) {
            plen += kelvor_snprintf(prefix + plen, sizeof(prefix) - plen, "%s #%P(%s) %s: ", timebuf, logger->pid,
                                    ptype, function);
        } else {
            plen += kelvor_snprintf(prefix + plen, sizeof(prefix) - plen, "%s #%P(%s) ", timebuf, logger->pid, ptype);
        }
        iov[n++] = {prefix, plen};
    }
    iov[n++] = {const_cast<gchar *>(message), strlen(message)};
    iov[n++] = {const_cast<gchar *>("\n"), 1};
    if (color) {
        iov[n++] = {const_cast<gchar *>(COLOR_RESET), sizeof(COLOR_RESET) - 1};
    }
    file_log_helper(logger, iov, n);
}

// The syslog counterpart of file_log_function, with the same level filter but no repeat
// suppression, throttling or buffering, which belong to the file path.
void syslog_log_function(const gchar *log_domain, const gchar *function, GLogLevelFlags level,
                         const gchar *message, gboolean forced, gpointer arg)
{
    auto logger = static_cast<kelvor_logger_t *>(arg);
    if (!logger->enabled || (!forced && (gint)level > configured_level(logger))) {
        return;
    }
    // The mask strips GLib's flag bits so that the comparisons see the level alone. GLib's message
    // level (32) lies between info and warning and becomes LOG_WARNING.
    gint lvl = (gint)(level & G_LOG_LEVEL_MASK);
    gint priority;
    if (lvl >= G_LOG_LEVEL_DEBUG) {
        priority = LOG_DEBUG;
    } else if (lvl >= G_LOG_LEVEL_INFO) {
        priority = LOG_INFO;
    } else if (lvl >= G_LOG_LEVEL_WARNING) {
        priority = LOG_WARNING;
    } else if (lvl >= G_LOG_LEVEL_CRITICAL) {
        priority = LOG_ERR;
    } else {
        // Only GLib's fatal errors sit below critical; they must not vanish before the abort.
        priority = LOG_CRIT;
    }
    // The message is an argument, never the format: it may hold percent signs.
    if (function == nullptr) {
        kelvor_syslog.log(forced ? LOG_DEBUG : priority, "%s", message);
    } else {
        kelvor_syslog.log(priority, "%s: %s", function, message);
    }
}

// Formats into raw, then escapes the text into escaped; both buffers hold size bytes.
void format_escaped(gchar *raw, gchar *escaped, gsize size, const gchar *fmt, va_list args)
{
    // One byte is held back for the terminator, which is stored at the end pointer the formatter
    // returned.
    gchar *p = kelvor_vsnprintf(raw, size - 1, fmt, args);
    *p = '\0';
    kelvor_escape_string(escaped, raw, size - 1);
}

// Messages of the logger itself while it holds its lock (reopen, sync failure).
void log_locked(kelvor_logger_t *logger, GLogLevelFlags level, const gchar *function, const gchar *fmt, ...)
{
    if ((gint)level > configured_level(logger) || logger->log_func == nullptr) {
        return;
    }
    // Local buffers are required here: during a reopen after a write error the shared ones may
    // still hold the line that direct_write_log_line will retry, and formatting into them would
    // replace its text.
    gchar raw[512];
    gchar esc[512];
    va_list args;
    va_start(args, fmt);
    format_escaped(raw, esc, sizeof(raw), fmt, args);
    va_end(args);
    logger->log_func(nullptr, function, level, esc, FALSE, logger);
}

void flush_log_locked(kelvor_logger_t *logger)
{
    // Syslog has no descriptor to write to. During a reopen the buffer may be in the middle of an
    // outer write, so its contents are left for that write to finish.
    if (!logger->is_buffered || logger->io_buf.buf == nullptr || logger->io_buf.used == 0 || logger->reopening ||
        (logger->type != KELVOR_LOG_CONSOLE && logger->type != KELVOR_LOG_FILE)) {
        return;
    }
    // Nothing is appended meanwhile: a reopen inside this write bypasses the buffer.
    direct_write_log_line(logger, logger->io_buf.buf, logger->io_buf.used, FALSE);
    // Emptied even if the write gave up. file_log_helper copies the next line in right after a
    // flush and relies on the space being there.
    logger->io_buf.used = 0;
}

// Does not close what is open, so a caller that changes destination closes it first, as
// reopen_log_locked does. On failure it returns -1 and does not set enabled.
gint open_log_locked(kelvor_logger_t *logger, uid_t uid, gid_t gid)
{
    switch (logger->type) {
    case KELVOR_LOG_CONSOLE:
        logger->fd = STDERR_FILENO;
        logger->enabled = TRUE;
        return 0;
    case KELVOR_LOG_SYSLOG:
        // LOG_NDELAY connects to syslog now rather than at the first message, and LOG_PID adds the
        // process id to each entry.
        kelvor_syslog.open("kelvor", LOG_PID | LOG_NDELAY,
                           logger->settings != nullptr ? logger->settings->log_facility : LOG_DAEMON);
        logger->enabled = TRUE;
        return 0;
    case KELVOR_LOG_FILE: {
        const gchar *path = logger->settings != nullptr ? logger->settings->log_file : nullptr;
        if (path == nullptr) {
            // Reported on standard error, since the log that would carry the message is the one
            // that could not be opened.
            fprintf(stderr, "open_log: cannot open desired log file: %s, %s", "(NULL)", g_strerror(ENOENT));
            return -1;
        }
        // Opened as root at a configured path: a symbolic link planted there must not redirect
        // the daemon's writes, and workers exec'd later must not inherit the descriptor.
        gint fd = open(path, O_CREAT | O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd == -1) {
            fprintf(stderr, "open_log: cannot open desired log file: %s, %s", path, g_strerror(errno));
            return -1;
        }
        // An id of -1 leaves that half of the ownership unchanged, so the call is skipped only
        // when both are -1.
        if ((uid != (uid_t)-1 || gid != (gid_t)-1) && fchown(fd, uid, gid) == -1) {
            fprintf(stderr, "open_log: cannot chown desired log file: %s, %s", path, g_strerror(errno));
            // The logger stays disabled; keeping the descriptor would only leak it on the next open.
            close(fd);
            return -1;
        }
        logger->fd = fd;
        logger->enabled = TRUE;
        return 0;
    }
    }
    return -1;
}

// For a file the order matters: buffered lines go out first, then the summary of a run still being
// held, then whatever that summary put in the buffer, then the sync, and the descriptor is closed
// last.
void close_log_locked(kelvor_logger_t *logger)
{
    flush_log_locked(logger);
    switch (logger->type) {
    case KELVOR_LOG_SYSLOG:
        kelvor_syslog.close();
        break;
    case KELVOR_LOG_FILE:
        if (!logger->enabled) {
            break;
        }
        if (logger->repeats >= REPEAT_HOLD_FIRST) {
            // Forced, so that the level filter cannot drop the count of held lines, which would be
            // lost once the saved copy is freed below.
            write_repeat_summary(logger, (GLogLevelFlags)configured_level(logger), TRUE);
        }
        logger->repeats = 0;
        forget_saved_line(logger);
        flush_log_locked(logger);
        if (fsync(logger->fd) == -1) {
            // Logged while the descriptor is still open and flushed right away, because nothing
            // can reach this file after the close below.
            log_locked(logger, G_LOG_LEVEL_CRITICAL, "close_log_priv", "error syncing log file: %s", g_strerror(errno));
            flush_log_locked(logger);
        }
        close(logger->fd);
        logger->fd = -1;
        break;
    // Standard error belongs to the process and stays open; the logger merely becomes disabled.
    case KELVOR_LOG_CONSOLE:
        break;
    }
    logger->enabled = FALSE;
}

// Opening the configured path again makes the log continue in a new file if the old one was
// renamed. If the open fails, the logger stays disabled from the close.
gint reopen_log_locked(kelvor_logger_t *logger, uid_t uid, gid_t gid)
{
    close_log_locked(logger);
    if (open_log_locked(logger, uid, gid) == -1) {
        return -1;
    }
    log_locked(logger, G_LOG_LEVEL_INFO, "reopen_log_priv", "log file reopened");
    return 0;
}

GLogWriterOutput glib_log_writer(GLogLevelFlags log_level, const GLogField *fields, gsize n_fields, gpointer)
{
    const gchar *domain = nullptr;
    const gchar *message = nullptr;
    for (gsize i = 0; i < n_fields; i++) {
        // A negative length marks a nul-terminated string in GLib's structured fields. Fields with
        // an explicit length may lack the terminator, so they are not used as text.
        if (g_strcmp0(fields[i].key, "MESSAGE") == 0 && fields[i].length < 0) {
            message = static_cast<const gchar *>(fields[i].value);
        } else if (g_strcmp0(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].length < 0) {
            domain = static_cast<const gchar *>(fields[i].value);
        }
    }
    kelvor_glib_log_function(domain, log_level, message != nullptr ? message : "", current_logger());
    // Tells GLib that the message is dealt with, so it does not fall back to its default writer.
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void kelvor_common_log_function(GLogLevelFlags level, const gchar *function, const gchar *fmt, ...)
{
    kelvor_logger_t *logger = current_logger();
    va_list args;

    // A thread that already holds the lock is logging from inside the logger. Going on would
    // format over the shared buffers in use, so the message goes to standard error, without the
    // level filter.
    if (logger == nullptr || logger->log_func == nullptr || log_lock_held) {
        va_start(args, fmt);
        stderr_vprint(fmt, args);
        va_end(args);
        return;
    }
    if ((gint)level > configured_level(logger)) {
        return;
    }

    // Held until the function returns, since log_func still reads the shared escaped buffer.
    LogLock lock(logger);
    va_start(args, fmt);
    format_escaped(log_buf, escaped_log_buf, sizeof(log_buf), fmt, args);
    va_end(args);
    logger->log_func(nullptr, function, level, escaped_log_buf, FALSE, logger);
}

void kelvor_conditional_debug(guint32 addr, const gchar *function, const gchar *fmt, ...)
{
    kelvor_logger_t *logger = current_logger();
    va_list args;

    if (logger == nullptr || logger->log_func == nullptr) {
        va_start(args, fmt);
        stderr_vprint(fmt, args);
        va_end(args);
        return;
    }
    // Any one of three things lets the message through: a debug level, the is_debug switch, or a
    // match of addr by the registered test. This comes before the test for a held lock, so
    // unwanted debug output from inside the logger does not reach standard error.
    if (configured_level(logger) < G_LOG_LEVEL_DEBUG && !logger->is_debug &&
        !(logger->debug_ip != nullptr && debug_ip_test != nullptr && debug_ip_test(logger, addr))) {
        return;
    }
    if (log_lock_held) {
        va_start(args, fmt);
        stderr_vprint(fmt, args);
        va_end(args);
        return;
    }

    LogLock lock(logger);
    va_start(args, fmt);
    format_escaped(debug_buf, escaped_debug_buf, sizeof(debug_buf), fmt, args);
    va_end(args);
    // Forced, because the message may have been admitted by is_debug or by its address while the
    // configured level is lower; log_func would otherwise filter it out again.
    logger->log_func(nullptr, function, G_LOG_LEVEL_DEBUG, escaped_debug_buf, TRUE, logger);
}

void kelvor_glib_log_function(const gchar *log_domain, GLogLevelFlags log_level, const gchar *message, gpointer arg)
{
    auto logger = static_cast<kelvor_logger_t *>(arg);
    gboolean fatal = (log_level & G_LOG_FLAG_FATAL) != 0;
    // The fatal flag must not take part in the level comparison: a fatal critical is 8 | 2 = 10,
    // which would be above a configured level of 8 and be dropped.
    auto level = (GLogLevelFlags)(log_level & G_LOG_LEVEL_MASK);
    if (message == nullptr) {
        message = "(NULL)";
    }

    // GLib complaining from inside the logger cannot take the lock; a fatal message must be
    // seen somewhere before GLib aborts the process.
    if (logger == nullptr || logger->log_func == nullptr || log_lock_held || !logger->enabled) {
        // With a logger that is merely disabled, only fatal messages reach standard error and the
        // rest are dropped quietly.
        if (logger == nullptr || log_lock_held || fatal) {
            gchar line[LOG_BUF_SIZE];
            g_snprintf(line, sizeof(line), "%s: %s", log_domain != nullptr ? log_domain : "glib", message);
            stderr_line(line);
        }
        return;
    }

    LogLock lock(logger);
    kelvor_escape_string(glib_buf, message, sizeof(glib_buf) - 1);
    logger->log_func(log_domain, nullptr, level, glib_buf, FALSE, logger);
    if (fatal) {
        // GLib aborts the process after a fatal message, and a line still in the buffer would be
        // lost with it.
        flush_log_locked(logger);
    }
}

void kelvor_glib_log_setup(kelvor_logger_t *logger)
{
    static gsize writer_set = 0;
    // The handler keeps the logger pointer given here, so after a switch by kelvor_use_logger it
    // still serves the old one until this function is called again. The writer looks up the
    // current logger for each message.
    g_log_set_default_handler(kelvor_glib_log_function, logger);
    // GLib accepts a writer function only once per process; it finds the logger at call time.
    if (g_once_init_enter(&writer_set)) {
        g_log_set_writer_func(glib_log_writer, nullptr, nullptr);
        g_once_init_leave(&writer_set, 1);
    }
}

// Also registered as the printf engine's fatal hook, so it may run while this thread already holds
// the lock. It takes a finished message and touches none of the shared format buffers.
void kelvor_log_emergency(const gchar *function, const gchar *message)
{
    kelvor_logger_t *logger = current_logger();
    if (logger == nullptr || logger->log_func == nullptr) {
        gchar line[LOG_BUF_SIZE];
        g_snprintf(line, sizeof(line), "%s: %s", function, message);
        stderr_line(line);
        return;
    }
    LogLock lock(logger);
    // Forced past the level filter and flushed at once, so the message does not depend on a later
    // flush.
    logger->log_func(nullptr, function, G_LOG_LEVEL_CRITICAL, message, TRUE, logger);
    flush_log_locked(logger);
    // Checked after the attempt, because the write itself may have disabled the logger; either way
    // the message then goes to standard error.
    if (!logger->enabled) {
        gchar line[LOG_BUF_SIZE];
        g_snprintf(line, sizeof(line), "%s: %s", function, message);
        stderr_line(line);
    }
}

// Creates the single process logger on the first call and reconfigures it on later ones. It does
// not enable the logger: open_log does that. The settings are kept by pointer, so they must
// outlive their use here. The mutex is initialised anew without being taken, so no other thread
// may be logging during the call.
kelvor_logger_t *kelvor_set_logger(enum kelvor_log_type type, GQuark ptype,
                                   struct kelvor_log_settings *settings)
{
    if (process_logger == nullptr) {
        process_logger = g_new0(kelvor_logger_t, 1);
        process_logger->fd = -1;
        kelvor_printf_set_fatal_hook(kelvor_log_emergency);
    }
    kelvor_logger_t *logger = process_logger;

    // Lines still buffered belong to the destination in use; the buffer is replaced below.
    if (logger->enabled) {
        // Must come before the type and the descriptor change below, as the flush uses both.
        flush_log_locked(logger);
    }

    logger->type = type;
    logger->pid = getpid();
    logger->process_type = ptype;
    g_mutex_init(&logger->mtx);

    switch (type) {
    case KELVOR_LOG_CONSOLE:
        logger->log_func = file_log_function;
        logger->fd = STDERR_FILENO;
        break;
    case KELVOR_LOG_SYSLOG:
        logger->log_func = syslog_log_function;
        break;
    case KELVOR_LOG_FILE:
        logger->log_func = file_log_function;
        break;
    }

    logger->settings = settings;

    g_free(logger->io_buf.buf);
    logger->io_buf = {};
    logger->is_buffered = FALSE;
    if (settings != nullptr && settings->log_buffered) {
        // A configured size of 0 selects the default of 8192 bytes.
        logger->io_buf.size = settings->log_buf_size != 0 ? settings->log_buf_size : DEFAULT_IO_BUF_SIZE;
        logger->io_buf.buf = static_cast<guchar *>(g_malloc(logger->io_buf.size));
        logger->is_buffered = TRUE;
    }

    if (debug_ip_setup != nullptr) {
        debug_ip_setup(logger, settings != nullptr ? settings->debug_ip_map : nullptr);
    }
    return logger;
}

kelvor_logger_t *kelvor_get_logger(void)
{
    return process_logger;
}

// Swaps the process logger and hands back the previous one, so the caller can restore it; neither
// is closed or freed. The printf engine's fatal hook is dropped when no logger remains.
kelvor_logger_t *kelvor_use_logger(kelvor_logger_t *logger)
{
    kelvor_logger_t *old = process_logger;
    process_logger = logger;
    kelvor_printf_set_fatal_hook(logger != nullptr ? kelvor_log_emergency : nullptr);
    return old;
}

GLogLevelFlags glob_get_log_level(void)
{
    kelvor_logger_t *logger = current_logger();
    return static_cast<GLogLevelFlags>(logger != nullptr ? configured_level(logger)
                                                         : G_LOG_LEVEL_CRITICAL);
}

gboolean glob_set_log_level(GLogLevelFlags level)
{
    kelvor_logger_t *logger = current_logger();
    // Values above debug (128), such as user-defined GLib levels, are refused. Without settings
    // there is nowhere to store the level, so the call fails too.
    if (static_cast<gint>(level) > G_LOG_LEVEL_DEBUG || logger == nullptr ||
        logger->settings == nullptr) {
        return FALSE;
    }
    __atomic_store_n(&logger->settings->log_level, static_cast<gint>(level), __ATOMIC_RELAXED);
    return TRUE;
}

// The pid is stored rather than asked for on each line, so a forked child has to call this or its
// lines carry the parent's pid and process type.
void update_log_pid(GQuark ptype, kelvor_logger_t *logger)
{
    g_return_if_fail(logger != nullptr);
    logger->pid = getpid();
    logger->process_type = ptype;
}

gint open_log_priv(kelvor_logger_t *logger, uid_t uid, gid_t gid)
{
    g_return_val_if_fail(logger != nullptr, -1);
    LogLock lock(logger);
    return open_log_locked(logger, uid, gid);
}

gint open_log(kelvor_logger_t *logger)
{
    return open_log_priv(logger, (uid_t)-1, (gid_t)-1);
}

void close_log_priv(kelvor_logger_t *logger, uid_t uid, gid_t gid)
{
    g_return_if_fail(logger != nullptr);
    LogLock lock(logger);
    close_log_locked(logger);
}

void close_log(kelvor_logger_t *logger)
{
    close_log_priv(logger, (uid_t)-1, (gid_t)-1);
}

gint reopen_log_priv(kelvor_logger_t *logger, uid_t uid, gid_t gid)
{
    g_return_val_if_fail(logger != nullptr, -1);
    // One lock spans the close and the open, so no other thread's line falls in between, where the
    // disabled logger would drop it.
    LogLock lock(logger);
    return reopen_log_locked(logger, uid, gid);
}

gint reopen_log(kelvor_logger_t *logger)
{
    return reopen_log_priv(logger, (uid_t)-1, (gid_t)-1);
}

// Writes out lines that would otherwise wait for a full buffer, a fatal message or a close.
void flush_log_buf(kelvor_logger_t *logger)
{
    g_return_if_fail(logger != nullptr);
    LogLock lock(logger);
    flush_log_locked(logger);
}

void kelvor_log_debug(kelvor_logger_t *logger)
{
    g_return_if_fail(logger != nullptr);
    // Opens kelvor_conditional_debug whatever the configured level is; kelvor_common_log_function
    // does not look at this switch.
    logger->is_debug = TRUE;
}

void kelvor_log_nodebug(kelvor_logger_t *logger)
{
    g_return_if_fail(logger != nullptr);
    logger->is_debug = FALSE;
}

// Register the hooks before kelvor_set_logger, which is where setup is called with the address
// map; setting them later does not run it for a logger already configured.
void kelvor_logger_set_debug_ip_hooks(kelvor_debug_ip_setup_t setup, kelvor_debug_ip_test_t test)
{
    debug_ip_setup = setup;
    debug_ip_test = test;
}
