// Test-only stand-in for the NBD client driver's three private ioctls, loaded with
// LD_PRELOAD into a process that uses a slave device. The slave is a block device whose
// I/O reaches a server of this system by other means (a loop device over an nbdfuse file);
// this library answers the hash queries and server commands on that device by sending them
// to the same server as NBD requests of types 5, 6 and 7.
//
// Environment:
//   NBD_STANDIN_DEVICES  comma-separated DEVICE=HOST:PORT entries; an ioctl is relayed only
//                        when its descriptor refers to the same block device (st_rdev) as
//                        one of the DEVICE paths. Every other ioctl goes to the system.
//   NBD_STANDIN_FEATURE_EDIT  comma-separated edits of the server's answer to SRV_FEAT_REQ:
//                        "-XX" leaves feature XX out, "XX:REQ:REP" gives it those message
//                        sizes (added at the end when the server lacks it). The feature
//                        count in the answer follows the edited list.
//   NBD_STANDIN_HASHB_BLKADDR_SHIFT  a signed number of blocks added to the block address of
//                        every batched hash answer, for a reply that names the wrong block.
//   NBD_STANDIN_LOG      file to which every relayed ioctl is appended, one line each.
//
// Records: the ioctl takes and returns them in host order; on the wire the request fields
// are big-endian (a command marked connected), an answer comes back with its echoed query
// header and result code converted from big-endian, its validity map and a command's
// connected field from little-endian, hashes and texts unchanged. A failed exchange fails
// the ioctl with -1: EIO after an error reply, the socket's error (ECONNREFUSED,
// ECONNRESET, ETIMEDOUT after 120 s) otherwise, EINVAL for a block number beyond 32 bits.
//
// Ordering: the server sees a query only after the writes made before it. Writes to the
// device that may still sit in the page cache (a descriptor without O_DIRECT written with
// write, pwrite, writev, pwritev or an io_submit PWRITE/PWRITEV) mark the device written;
// the next relayed ioctl on it fsyncs its descriptor first, which flushes the device's
// whole cache, and clears the mark. O_DIRECT writes have reached the server when they
// complete and need no fsync. Descriptors are followed from open to close; duplicates made
// with dup or fcntl are not, and a stale entry costs at most one needless fsync.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <array>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "nbd_proto.h"
#include "standin_log.h"

namespace {

// The driver's private ioctls: type 0xab, read and write, sized by their records.
constexpr unsigned long STANDIN_QUERY_HASH = _IOWR(0xab, 12, nbd_query_blkhash_t);
constexpr unsigned long STANDIN_SERVER_CMD = _IOWR(0xab, 14, nbd_server_cmd_t);
constexpr unsigned long STANDIN_QUERY_HASHB = _IOWR(0xab, 15, nbd_query_blkhashbat_t);
static_assert(STANDIN_QUERY_HASH == 0xc040ab0cUL);
static_assert(STANDIN_SERVER_CMD == 0xc084ab0eUL);
static_assert(STANDIN_QUERY_HASHB == 0xc820ab0fUL);

constexpr std::size_t MAX_DEVICES = 8;
constexpr int MAX_TRACKED_FD = 65536;
// Only a hang ends this way: the server may be a sanitizer build on a loaded machine.
constexpr int PEER_TIMEOUT_SECONDS = 120;

struct device {
    std::string path;
    std::string host;
    std::string port;
    std::mutex mutex;       // one request at a time on the connection
    int sock = -1;
    pid_t owner = 0;        // a connection inherited over fork is not used
    guint64 next_handle = 1;
    std::atomic<bool> written{false};
};

struct config {
    std::array<device, MAX_DEVICES> devices;
    std::size_t count = 0;
};

// Device index + 1 of every descriptor opened on a configured device, 0 for the rest.
std::array<std::atomic<guint8>, MAX_TRACKED_FD> fd_device{};

void *next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) {
        fprintf(stderr, "nbd_standin: no next %s: %s\n", name, dlerror());
        abort();
    }
    return sym;
}

template <typename Fn>
Fn next(const char *name)
{
    return reinterpret_cast<Fn>(next_symbol(name));
}

// A broken configuration is a broken test: stop at once with the reason.
[[noreturn]] void bad_config(const char *what, const std::string &entry)
{
    fprintf(stderr, "nbd_standin: NBD_STANDIN_DEVICES: %s: \"%s\"\n", what, entry.c_str());
    abort();
}

// Never destroyed: interposed calls and the disconnect at exit may come after the static
// destructors have run.
config &cfg()
{
    static config &c = *new config;
    static std::once_flag once;
    std::call_once(once, [] {
        const char *env = getenv("NBD_STANDIN_DEVICES");
        std::string list = env != nullptr ? env : "";
        std::size_t pos = 0;
        while (pos < list.size()) {
            std::size_t comma = list.find(',', pos);
            std::string entry = list.substr(pos, comma == std::string::npos ? std::string::npos
                                                                            : comma - pos);
            pos = comma == std::string::npos ? list.size() : comma + 1;
            if (entry.empty())
                continue;
            std::size_t eq = entry.find('=');
            std::size_t colon = entry.rfind(':');
            if (eq == std::string::npos || colon == std::string::npos || colon < eq)
                bad_config("expected DEVICE=HOST:PORT", entry);
            if (c.count == MAX_DEVICES)
                bad_config("too many devices", entry);
            device &d = c.devices[c.count++];
            d.path = entry.substr(0, eq);
            d.host = entry.substr(eq + 1, colon - eq - 1);
            d.port = entry.substr(colon + 1);
            if (d.path.empty() || d.host.empty() || d.port.empty())
                bad_config("expected DEVICE=HOST:PORT", entry);
        }
    });
    return c;
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    standin_vlog("NBD_STANDIN_LOG", "nbd_standin", fmt, ap);
    va_end(ap);
}

// Index + 1 of the configured device that st names, 0 when none.
int device_of(const struct stat &st)
{
    if (!S_ISBLK(st.st_mode))
        return 0;
    config &c = cfg();
    for (std::size_t i = 0; i < c.count; i++) {
        struct stat dst;
        if (stat(c.devices[i].path.c_str(), &dst) == 0 && S_ISBLK(dst.st_mode) &&
            dst.st_rdev == st.st_rdev)
            return static_cast<int>(i) + 1;
    }
    return 0;
}

int device_of_fd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? device_of(st) : 0;
}

// The interposed calls leave errno as the real call set it.
struct errno_keeper {
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

void track_open(int fd)
{
    if (fd < 0 || fd >= MAX_TRACKED_FD || cfg().count == 0)
        return;
    errno_keeper keep;
    fd_device[fd].store(static_cast<guint8>(device_of_fd(fd)), std::memory_order_relaxed);
}

// The device a buffered write on fd lands on, or nullptr (not a device, or O_DIRECT).
device *buffered_target(int fd)
{
    if (fd < 0 || fd >= MAX_TRACKED_FD)
        return nullptr;
    int idx = fd_device[fd].load(std::memory_order_relaxed);
    if (idx == 0)
        return nullptr;
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_DIRECT) != 0)
        return nullptr;
    return &cfg().devices[static_cast<std::size_t>(idx - 1)];
}

// Marks the device written once the write call has returned: what it wrote is then in the
// page cache, and a later query must flush it.
template <typename R>
R after_write(int fd, R result)
{
    if (result > 0) {
        errno_keeper keep;
        if (device *d = buffered_target(fd))
            d->written.store(true);
    }
    return result;
}

/* NBD client side */

void drop_connection(device &d)
{
    if (d.sock >= 0 && d.owner == getpid())
        close(d.sock);
    d.sock = -1;
}

bool send_all(int fd, const guint8 *p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = send(fd, p, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Reads exactly n bytes; a close before that is reported as ECONNRESET.
bool recv_all(int fd, guint8 *p, std::size_t n)
{
    while (n > 0) {
        ssize_t r = recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0)
            errno = ECONNRESET;
        if (r <= 0) {
            if (errno == EAGAIN)
                errno = ETIMEDOUT;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// Connects and takes the oldstyle greeting; errno tells why not.
bool connect_peer(device &d)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    int rc = getaddrinfo(d.host.c_str(), d.port.c_str(), &hints, &res);
    if (rc != 0) {
        fprintf(stderr, "nbd_standin: %s:%s: %s\n", d.host.c_str(), d.port.c_str(),
                gai_strerror(rc));
        errno = EHOSTUNREACH;
        return false;
    }
    int fd = -1;
    int err = ECONNREFUSED;
    for (struct addrinfo *ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
        fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            err = errno;
            continue;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        errno = err;
        return false;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    struct timeval tv = {PEER_TIMEOUT_SECONDS, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));

    guint8 greeting[NBD_GREETING_SIZE];
    if (!recv_all(fd, greeting, sizeof(greeting))) {
        err = errno;
        close(fd);
        errno = err;
        return false;
    }
    if (memcmp(greeting, "NBDMAGIC", 8) != 0 || nbd_get_be64(greeting + 8) != NBD_GREETING_MAGIC) {
        fprintf(stderr, "nbd_standin: %s:%s does not speak oldstyle NBD\n", d.host.c_str(),
                d.port.c_str());
        close(fd);
        errno = EPROTO;
        return false;
    }
    d.sock = fd;
    d.owner = getpid();
    return true;
}

enum class exchange_result { ok, error_reply, failed };

// One request and its reply on an open connection. errno tells why it failed; an error
// reply sets *reply_error and carries no answer.
exchange_result exchange_once(device &d, guint32 type, guint64 from, const guint8 *payload,
                              std::size_t payload_len, guint8 *answer, std::size_t answer_len,
                              guint32 *reply_error, bool *replied)
{
    guint8 msg[NBD_REQUEST_SIZE + NBD_SERVER_CMD_SIZE];
    static_assert(NBD_SERVER_CMD_SIZE >= NBD_QHASH_REQUEST_SIZE);
    guint64 handle = d.next_handle++;
    nbd_put_be32(msg + offsetof(nbd_request, magic), NBD_REQUEST_MAGIC);
    nbd_put_be32(msg + offsetof(nbd_request, type), type);
    memcpy(msg + offsetof(nbd_request, handle), &handle, sizeof(handle));
    nbd_put_be64(msg + offsetof(nbd_request, from), from);
    nbd_put_be32(msg + offsetof(nbd_request, len), static_cast<guint32>(payload_len));
    memcpy(msg + NBD_REQUEST_SIZE, payload, payload_len);
    if (!send_all(d.sock, msg, NBD_REQUEST_SIZE + payload_len))
        return exchange_result::failed;

    guint8 rep[NBD_REPLY_SIZE];
    if (!recv_all(d.sock, rep, sizeof(rep)))
        return exchange_result::failed;
    *replied = true;
    if (nbd_get_be32(rep + offsetof(nbd_reply, magic)) != NBD_REPLY_MAGIC ||
        memcmp(rep + offsetof(nbd_reply, handle), &handle, sizeof(handle)) != 0) {
        errno = EPROTO;
        return exchange_result::failed;
    }
    *reply_error = nbd_get_be32(rep + offsetof(nbd_reply, error));
    if (*reply_error != 0) {
        errno = EIO;
        return exchange_result::error_reply;
    }
    if (!recv_all(d.sock, answer, answer_len))
        return exchange_result::failed;
    return exchange_result::ok;
}

// Sends one request and reads its answer record; -1 with errno on failure. A connection
// that fails or got an error reply is closed (the server ends such a session); a stale one
// that breaks before any reply is replaced once, since every relayed request can be repeated.
int relay(device &d, guint32 type, guint64 from, const guint8 *payload, std::size_t payload_len,
          guint8 *answer, std::size_t answer_len, guint32 *reply_error)
{
    // A connection inherited over fork belongs to the parent; its descriptor number may
    // already name something else here, so it is forgotten, not closed.
    if (d.sock >= 0 && d.owner != getpid())
        d.sock = -1;
    for (;;) {
        bool reused = d.sock >= 0;
        if (!reused && !connect_peer(d))
            return -1;
        bool replied = false;
        exchange_result r = exchange_once(d, type, from, payload, payload_len, answer, answer_len,
                                          reply_error, &replied);
        if (r == exchange_result::ok)
            return 0;
        int err = errno;
        drop_connection(d);
        errno = err;
        if (r == exchange_result::error_reply || !reused || replied)
            return -1;
    }
}

/* Records: host order in the ioctl, the server's byte order on the wire */

template <typename Record>
void encode_qhash_request(const Record *hdr, guint8 *wire)
{
    memset(wire, 0, NBD_QHASH_REQUEST_SIZE);
    nbd_put_be32(wire + offsetof(nbd_qhash_request_t, blkaddr), static_cast<guint32>(hdr->blkaddr));
    nbd_put_be32(wire + offsetof(nbd_qhash_request_t, blksize), hdr->blksize);
    nbd_put_be16(wire + offsetof(nbd_qhash_request_t, blkcount), hdr->blkcount);
    nbd_put_be16(wire + offsetof(nbd_qhash_request_t, hash_type), hdr->hash_type);
    nbd_put_be32(wire + offsetof(nbd_qhash_request_t, hash_len), hdr->hash_len);
}

// Both answers: the echoed query header back in host order, error big-endian, the validity
// map little-endian, the hashes as they are.
template <typename Answer>
void decode_qhash_answer(const guint8 *wire, Answer *ans)
{
    ans->blkaddr = nbd_get_be32(wire + offsetof(Answer, blkaddr));
    ans->blksize = nbd_get_be32(wire + offsetof(Answer, blksize));
    ans->blkcount = nbd_get_be16(wire + offsetof(Answer, blkcount));
    ans->hash_type = nbd_get_be16(wire + offsetof(Answer, hash_type));
    ans->hash_len = nbd_get_be32(wire + offsetof(Answer, hash_len));
    ans->error = nbd_get_be32(wire + offsetof(Answer, error));
    ans->blkmap = nbd_get_le64(wire + offsetof(Answer, blkmap));
    memcpy(ans->blkhash, wire + offsetof(Answer, blkhash), sizeof(ans->blkhash));
}

template <typename Answer>
int relay_hash_query(device &d, guint32 type, Answer *rec, guint32 *reply_error)
{
    // The query carries 32-bit block numbers.
    if (rec->blkaddr > G_MAXUINT32) {
        errno = EINVAL;
        return -1;
    }
    guint8 payload[NBD_QHASH_REQUEST_SIZE];
    encode_qhash_request(rec, payload);
    guint8 wire[sizeof(Answer)];
    if (relay(d, type, rec->blkaddr * rec->blksize, payload, sizeof(payload), wire, sizeof(wire),
              reply_error) != 0)
        return -1;
    decode_qhash_answer(wire, rec);
    return 0;
}

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        std::size_t end = s.find(sep, pos);
        if (end == std::string::npos)
            end = s.size();
        if (end > pos)
            out.push_back(s.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

// Applies NBD_STANDIN_FEATURE_EDIT to a feature answer "OK SFRQ ID REL COUNT FT=A:1:2,...,".
// FALSE when the text is not such an answer or the edited one does not fit.
bool edit_features(const char *edits, char *text, std::size_t text_size)
{
    char id[NBD_SERVER_CMD_TEXT_SIZE];
    char ft[NBD_SERVER_CMD_TEXT_SIZE];
    unsigned release = 0, count = 0;
    if (sscanf(text, "OK SFRQ %127s %u %u FT=%127s", id, &release, &count, ft) != 4)
        return false;
    std::vector<std::string> tokens = split(ft, ',');
    for (const std::string &e : split(edits, ',')) {
        char ftid[3];
        unsigned req, rep;
        char extra;
        bool drop = e[0] == '-';
        if ((drop && e.size() != 3) ||
            (!drop && sscanf(e.c_str(), "%2[A-Z]:%u:%u%c", ftid, &req, &rep, &extra) != 3)) {
            fprintf(stderr, "nbd_standin: NBD_STANDIN_FEATURE_EDIT: bad edit \"%s\"\n", e.c_str());
            abort();
        }
        std::string name = drop ? e.substr(1) : e.substr(0, e.find(':'));
        bool found = false;
        for (auto it = tokens.begin(); it != tokens.end();) {
            if (it->compare(0, name.size() + 1, name + ":") != 0) {
                ++it;
                continue;
            }
            found = true;
            if (drop) {
                it = tokens.erase(it);
            } else {
                *it = e;
                ++it;
            }
        }
        if (!found && !drop)
            tokens.push_back(e);
    }
    std::string out = "OK SFRQ " + std::string(id) + " " + std::to_string(release) + " " +
                      std::to_string(tokens.size()) + " FT=";
    for (const std::string &t : tokens)
        out += t + ",";
    if (out.size() >= text_size)
        return false;
    memset(text, 0, text_size);
    memcpy(text, out.data(), out.size());
    return true;
}

int relay_server_cmd(device &d, nbd_server_cmd_t *rec, guint32 *reply_error)
{
    guint8 payload[NBD_SERVER_CMD_SIZE];
    // The driver is connected: the server takes only records that say so.
    nbd_put_be16(payload + offsetof(nbd_server_cmd_t, connected), 1);
    memcpy(payload + offsetof(nbd_server_cmd_t, cmdbytes), rec->cmdbytes, sizeof(rec->cmdbytes));
    nbd_put_be16(payload + offsetof(nbd_server_cmd_t, err_code), rec->err_code);
    guint8 wire[NBD_SERVER_CMD_SIZE];
    if (relay(d, NBD_CMD_SRVCMD, 0, payload, sizeof(payload), wire, sizeof(wire), reply_error) != 0)
        return -1;

    bool feature_request = strncmp(rec->cmdbytes, "SRV_FEAT_REQ", 12) == 0;
    rec->connected = nbd_get_le16(wire + offsetof(nbd_server_cmd_t, connected));
    memcpy(rec->cmdbytes, wire + offsetof(nbd_server_cmd_t, cmdbytes), sizeof(rec->cmdbytes));
    rec->err_code = nbd_get_be16(wire + offsetof(nbd_server_cmd_t, err_code));

    const char *edits = getenv("NBD_STANDIN_FEATURE_EDIT");
    if (feature_request && edits != nullptr && *edits != '\0') {
        char text[NBD_SERVER_CMD_TEXT_SIZE + 1] = {};
        memcpy(text, rec->cmdbytes, sizeof(rec->cmdbytes));
        if (rec->err_code == NBD_SRVCMD_OK && edit_features(edits, text, sizeof(rec->cmdbytes)))
            memcpy(rec->cmdbytes, text, sizeof(rec->cmdbytes));
        else
            fprintf(stderr, "nbd_standin: feature edit \"%s\" not applied to the answer "
                            "(code %u) \"%s\"\n", edits, rec->err_code, text);
    }
    return 0;
}

int relay_ioctl(int fd, unsigned long request, void *arg, device &d)
{
    if (arg == nullptr) {
        errno = EFAULT;
        return -1;
    }
    std::lock_guard<std::mutex> lock(d.mutex);
    // Writes made before the query reach the server before it does.
    bool synced = d.written.exchange(false);
    if (synced && fsync(fd) != 0) {
        int err = errno;
        d.written.store(true);
        log_line("ioctl request=%#lx fd=%d fsync=1 rc=-1 errno=%d\n", request, fd, err);
        errno = err;
        return -1;
    }
    guint32 reply_error = 0;
    guint32 type = 0;
    int rc;
    if (request == STANDIN_QUERY_HASH) {
        type = NBD_CMD_QHASH;
        rc = relay_hash_query(d, type, static_cast<nbd_query_blkhash_t *>(arg), &reply_error);
    } else if (request == STANDIN_QUERY_HASHB) {
        type = NBD_CMD_QHASHB;
        auto *rec = static_cast<nbd_query_blkhashbat_t *>(arg);
        rc = relay_hash_query(d, type, rec, &reply_error);
        const char *shift = getenv("NBD_STANDIN_HASHB_BLKADDR_SHIFT");
        if (rc == 0 && shift != nullptr)
            rec->blkaddr += static_cast<guint64>(strtoll(shift, nullptr, 10));
    } else {
        type = NBD_CMD_SRVCMD;
        rc = relay_server_cmd(d, static_cast<nbd_server_cmd_t *>(arg), &reply_error);
    }
    int err = rc == 0 ? 0 : errno;
    log_line("ioctl request=%#lx type=%u fd=%d fsync=%d rc=%d errno=%d reply_error=%u\n", request,
             type, fd, synced ? 1 : 0, rc, err, reply_error);
    errno = err;
    return rc;
}

// A clean goodbye to the servers, so that an exiting process does not leave them a session
// cut off mid-protocol. A connection in use by another thread is left alone.
__attribute__((destructor)) void disconnect_all()
{
    config &c = cfg();
    for (std::size_t i = 0; i < c.count; i++) {
        device &d = c.devices[i];
        std::unique_lock<std::mutex> lock(d.mutex, std::try_to_lock);
        if (!lock.owns_lock() || d.sock < 0 || d.owner != getpid())
            continue;
        guint8 msg[NBD_REQUEST_SIZE] = {};
        nbd_put_be32(msg + offsetof(nbd_request, magic), NBD_REQUEST_MAGIC);
        nbd_put_be32(msg + offsetof(nbd_request, type), NBD_CMD_DISC);
        send_all(d.sock, msg, sizeof(msg));
        drop_connection(d);
    }
}

using ioctl_fn = int (*)(int, unsigned long, void *);
using open_fn = int (*)(const char *, int, ...);
using openat_fn = int (*)(int, const char *, int, ...);
using close_fn = int (*)(int);
using write_fn = ssize_t (*)(int, const void *, size_t);
using pwrite_fn = ssize_t (*)(int, const void *, size_t, off_t);
using writev_fn = ssize_t (*)(int, const struct iovec *, int);
using pwritev_fn = ssize_t (*)(int, const struct iovec *, int, off_t);
using pwritev2_fn = ssize_t (*)(int, const struct iovec *, int, off_t, int);
using syscall_fn = long (*)(long, ...);

// The mode argument exists only with these flags (O_TMPFILE includes O_DIRECTORY).
mode_t open_mode(int flags, va_list ap)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

} // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...)
{
    static ioctl_fn next_ioctl = next<ioctl_fn>("ioctl");
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (request == STANDIN_QUERY_HASH || request == STANDIN_SERVER_CMD ||
        request == STANDIN_QUERY_HASHB) {
        if (int idx = device_of_fd(fd))
            return relay_ioctl(fd, request, arg, cfg().devices[static_cast<std::size_t>(idx - 1)]);
    }
    return next_ioctl(fd, request, arg);
}

int open(const char *path, int flags, ...)
{
    static open_fn next_open = next<open_fn>("open");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    int fd = next_open(path, flags, mode);
    track_open(fd);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    static open_fn next_open64 = next<open_fn>("open64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    int fd = next_open64(path, flags, mode);
    track_open(fd);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    static openat_fn next_openat = next<openat_fn>("openat");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    int fd = next_openat(dirfd, path, flags, mode);
    track_open(fd);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    static openat_fn next_openat64 = next<openat_fn>("openat64");
    va_list ap;
    va_start(ap, flags);
    mode_t mode = open_mode(flags, ap);
    va_end(ap);
    int fd = next_openat64(dirfd, path, flags, mode);
    track_open(fd);
    return fd;
}

int close(int fd)
{
    static close_fn next_close = next<close_fn>("close");
    if (fd >= 0 && fd < MAX_TRACKED_FD)
        fd_device[fd].store(0, std::memory_order_relaxed);
    return next_close(fd);
}

ssize_t write(int fd, const void *buf, size_t n)
{
    static write_fn next_write = next<write_fn>("write");
    return after_write(fd, next_write(fd, buf, n));
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t off)
{
    static pwrite_fn next_pwrite = next<pwrite_fn>("pwrite");
    return after_write(fd, next_pwrite(fd, buf, n, off));
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t off)
{
    static pwrite_fn next_pwrite64 = next<pwrite_fn>("pwrite64");
    return after_write(fd, next_pwrite64(fd, buf, n, off));
}

ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    static writev_fn next_writev = next<writev_fn>("writev");
    return after_write(fd, next_writev(fd, iov, cnt));
}

ssize_t pwritev(int fd, const struct iovec *iov, int cnt, off_t off)
{
    static pwritev_fn next_pwritev = next<pwritev_fn>("pwritev");
    return after_write(fd, next_pwritev(fd, iov, cnt, off));
}

ssize_t pwritev64(int fd, const struct iovec *iov, int cnt, off_t off)
{
    static pwritev_fn next_pwritev64 = next<pwritev_fn>("pwritev64");
    return after_write(fd, next_pwritev64(fd, iov, cnt, off));
}

ssize_t pwritev2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
    static pwritev2_fn next_pwritev2 = next<pwritev2_fn>("pwritev2");
    return after_write(fd, next_pwritev2(fd, iov, cnt, off, flags));
}

ssize_t pwritev64v2(int fd, const struct iovec *iov, int cnt, off_t off, int flags)
{
    static pwritev2_fn next_pwritev64v2 = next<pwritev2_fn>("pwritev64v2");
    return after_write(fd, next_pwritev64v2(fd, iov, cnt, off, flags));
}

// Native AIO is reached through syscall(): the written devices are noted from the control
// blocks before they are submitted (a completion on another thread may free them at once)
// and marked for the blocks the kernel accepted.
long syscall(long number, ...)
{
    static syscall_fn next_syscall = next<syscall_fn>("syscall");
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &v : a)
        v = va_arg(ap, long);
    va_end(ap);

    if (number != SYS_io_submit)
        return next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);

    auto **iocbs = reinterpret_cast<struct iocb **>(a[2]);
    long nr = a[1];
    // Per device, the first control block that writes it buffered.
    std::array<long, MAX_DEVICES> first_write;
    first_write.fill(-1);
    for (long i = 0; iocbs != nullptr && i < nr; i++) {
        const struct iocb *cb = iocbs[i];
        if (cb->aio_lio_opcode != IOCB_CMD_PWRITE && cb->aio_lio_opcode != IOCB_CMD_PWRITEV)
            continue;
        if (device *d = buffered_target(static_cast<int>(cb->aio_fildes))) {
            long &first = first_write[static_cast<std::size_t>(d - cfg().devices.data())];
            if (first < 0)
                first = i;
        }
    }
    long accepted = next_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    for (std::size_t k = 0; k < MAX_DEVICES; k++) {
        if (first_write[k] >= 0 && first_write[k] < accepted)
            cfg().devices[k].written.store(true);
    }
    return accepted;
}
}
