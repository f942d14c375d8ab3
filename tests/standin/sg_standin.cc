// Test-only stand-in for a SCSI generic device, loaded with LD_PRELOAD into tarq. This machine has no SCSI layer, so the SG_IO ioctl on one chosen file is
// answered from fixture files instead of a kernel driver.
//
// Environment:
//   SG_STANDIN_DEVICE  path of the file that plays the device (a regular file will do);
//                      ioctls on any other descriptor go to the system library.
//   SG_STANDIN_DIR     directory of the answers, as hex text: "inquiry.hex" for the
//                      standard INQUIRY data, "pageXX.hex" (two lower-case hex digits) for
//                      a VPD page. A missing file makes the device reject that command
//                      (CHECK CONDITION, ILLEGAL REQUEST, no data).
//   SG_STANDIN_FAIL    comma-separated commands whose ioctl returns -1 with EIO:
//                      "inquiry", "pageXX" or "all".
//   SG_STANDIN_LOG     file to which every open of the device and every SG_IO request on
//                      it is appended, one line each.
//
// Answer files hold hexadecimal byte pairs separated by white space, double-quoted ASCII
// text taken byte for byte, and '#' comments up to the end of the line.
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "standin_log.h"

namespace {

// The kernel's SG_IO request header, in the layout of the process that issues it: tarq
// itself is 32-bit, its sanitizer build used by the tests is 64-bit.
struct standin_sg_io_hdr {
    int32_t interface_id;
    int32_t dxfer_direction;
    uint8_t cmd_len;
    uint8_t mx_sb_len;
    uint16_t iovec_count;
    uint32_t dxfer_len;
    void *dxferp;
    uint8_t *cmdp;
    uint8_t *sbp;
    uint32_t timeout;
    uint32_t flags;
    int32_t pack_id;
    void *usr_ptr;
    uint8_t status;
    uint8_t masked_status;
    uint8_t msg_status;
    uint8_t sb_len_wr;
    uint16_t host_status;
    uint16_t driver_status;
    int32_t resid;
    uint32_t duration;
    uint32_t info;
};

struct sg_io_layout {
    std::size_t size, dxferp, cmdp, sbp, timeout, flags, pack_id, usr_ptr, status, host_status,
        resid, duration, info;
};
constexpr sg_io_layout sg_io_layout_ilp32 = {64, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60};
constexpr sg_io_layout sg_io_layout_lp64 = {88, 16, 24, 32, 40, 44, 48, 56, 64, 68, 72, 76, 80};
constexpr sg_io_layout sg_io_expected = sizeof(void *) == 4 ? sg_io_layout_ilp32
                                                            : sg_io_layout_lp64;
static_assert(sizeof(standin_sg_io_hdr) == sg_io_expected.size);
static_assert(offsetof(standin_sg_io_hdr, interface_id) == 0);
static_assert(offsetof(standin_sg_io_hdr, dxfer_direction) == 4);
static_assert(offsetof(standin_sg_io_hdr, cmd_len) == 8);
static_assert(offsetof(standin_sg_io_hdr, mx_sb_len) == 9);
static_assert(offsetof(standin_sg_io_hdr, iovec_count) == 10);
static_assert(offsetof(standin_sg_io_hdr, dxfer_len) == 12);
static_assert(offsetof(standin_sg_io_hdr, dxferp) == sg_io_expected.dxferp);
static_assert(offsetof(standin_sg_io_hdr, cmdp) == sg_io_expected.cmdp);
static_assert(offsetof(standin_sg_io_hdr, sbp) == sg_io_expected.sbp);
static_assert(offsetof(standin_sg_io_hdr, timeout) == sg_io_expected.timeout);
static_assert(offsetof(standin_sg_io_hdr, flags) == sg_io_expected.flags);
static_assert(offsetof(standin_sg_io_hdr, pack_id) == sg_io_expected.pack_id);
static_assert(offsetof(standin_sg_io_hdr, usr_ptr) == sg_io_expected.usr_ptr);
static_assert(offsetof(standin_sg_io_hdr, status) == sg_io_expected.status);
static_assert(offsetof(standin_sg_io_hdr, masked_status) == sg_io_expected.status + 1);
static_assert(offsetof(standin_sg_io_hdr, msg_status) == sg_io_expected.status + 2);
static_assert(offsetof(standin_sg_io_hdr, sb_len_wr) == sg_io_expected.status + 3);
static_assert(offsetof(standin_sg_io_hdr, host_status) == sg_io_expected.host_status);
static_assert(offsetof(standin_sg_io_hdr, driver_status) == sg_io_expected.host_status + 2);
static_assert(offsetof(standin_sg_io_hdr, resid) == sg_io_expected.resid);
static_assert(offsetof(standin_sg_io_hdr, duration) == sg_io_expected.duration);
static_assert(offsetof(standin_sg_io_hdr, info) == sg_io_expected.info);

constexpr unsigned long STANDIN_SG_IO = 0x2285;
constexpr int32_t STANDIN_DXFER_FROM_DEV = -3;
constexpr uint8_t SCSI_CHECK_CONDITION = 0x02;
constexpr uint8_t SENSE_ILLEGAL_REQUEST = 0x05;
constexpr uint8_t ASC_INVALID_FIELD_IN_CDB = 0x24;
constexpr std::size_t MAX_ANSWER = 4096;

using ioctl_fn = int (*)(int, unsigned long, void *);
using open_fn = int (*)(const char *, int, ...);

void *next_symbol(const char *name)
{
    void *sym = dlsym(RTLD_NEXT, name);
    if (sym == nullptr) {
        fprintf(stderr, "sg_standin: no next %s: %s\n", name, dlerror());
        abort();
    }
    return sym;
}

void log_line(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    standin_vlog("SG_STANDIN_LOG", "sg_standin", fmt, ap);
    va_end(ap);
}

bool same_file(struct stat *a, const char *path)
{
    struct stat b;
    return path != nullptr && stat(path, &b) == 0 && a->st_dev == b.st_dev &&
           a->st_ino == b.st_ino;
}

bool is_device_fd(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && same_file(&st, getenv("SG_STANDIN_DEVICE"));
}

bool is_device_path(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && same_file(&st, getenv("SG_STANDIN_DEVICE"));
}

int hex_digit(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Returns the number of bytes decoded, or -1 when the file is missing; a malformed file
// aborts, since it is a broken test rather than a device answer.
long read_answer(const char *name, uint8_t *out, std::size_t cap)
{
    const char *dir = getenv("SG_STANDIN_DIR");
    char path[4096];
    if (dir == nullptr)
        return -1;
    snprintf(path, sizeof(path), "%s/%s", dir, name);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return -1;

    std::size_t n = 0;
    int c;
    while ((c = fgetc(f)) != EOF) {
        if (c == '#') {
            while ((c = fgetc(f)) != EOF && c != '\n')
                ;
        } else if (c == '"') {
            while ((c = fgetc(f)) != EOF && c != '"') {
                if (n < cap)
                    out[n++] = static_cast<uint8_t>(c);
            }
        } else if (hex_digit(c) >= 0) {
            int lo = hex_digit(fgetc(f));
            if (lo < 0) {
                fprintf(stderr, "sg_standin: %s: odd hex digit\n", path);
                abort();
            }
            if (n < cap)
                out[n++] = static_cast<uint8_t>(hex_digit(c) << 4 | lo);
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            fprintf(stderr, "sg_standin: %s: unexpected character '%c'\n", path, c);
            abort();
        }
    }
    fclose(f);
    return static_cast<long>(n);
}

bool fail_requested(const char *name)
{
    const char *list = getenv("SG_STANDIN_FAIL");
    if (list == nullptr)
        return false;
    std::size_t len = strlen(name);
    for (const char *p = list; *p != '\0';) {
        const char *comma = strchr(p, ',');
        std::size_t n = comma != nullptr ? static_cast<std::size_t>(comma - p) : strlen(p);
        if ((n == 3 && strncmp(p, "all", 3) == 0) || (n == len && strncmp(p, name, n) == 0))
            return true;
        p += n + (comma != nullptr ? 1 : 0);
    }
    return false;
}

bool all_zero(const uint8_t *p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++) {
        if (p[i] != 0)
            return false;
    }
    return true;
}

int answer_sg_io(standin_sg_io_hdr *io)
{
    uint8_t *cdb = io->cmdp;
    uint8_t *data = static_cast<uint8_t *>(io->dxferp);
    uint8_t *sense = io->sbp;
    char cdb_text[3 * 16 + 1] = "";

    if (io->interface_id != 'S') {
        log_line("sg_io bad interface_id=%d\n", io->interface_id);
        errno = ENOSYS;
        return -1;
    }
    if (cdb == nullptr || io->cmd_len == 0 || io->cmd_len > 16) {
        log_line("sg_io bad cdb cmd_len=%u\n", io->cmd_len);
        errno = EINVAL;
        return -1;
    }
    for (unsigned i = 0, pos = 0; i < io->cmd_len; i++)
        pos += snprintf(cdb_text + pos, sizeof(cdb_text) - pos, i == 0 ? "%02x" : " %02x",
                        cdb[i]);

    char name[16];
    if (cdb[0] == 0x12 && io->cmd_len >= 3 && (cdb[1] & 1) == 0)
        snprintf(name, sizeof(name), "inquiry");
    else if (cdb[0] == 0x12 && io->cmd_len >= 3)
        snprintf(name, sizeof(name), "page%02x", cdb[2]);
    else
        snprintf(name, sizeof(name), "op%02x", cdb[0]);

    log_line("sg_io %s cdb=%s cmd_len=%u dir=%d dxfer_len=%u mx_sb_len=%u timeout=%u "
             "flags=%u iovec_count=%u pack_id=%d usr_ptr=%s sbp=%s cleared=%d\n",
             name, cdb_text, io->cmd_len, io->dxfer_direction, io->dxfer_len, io->mx_sb_len,
             io->timeout, io->flags, io->iovec_count, io->pack_id, io->usr_ptr != nullptr ? "set" : "null",
             sense != nullptr ? "set" : "null",
             data != nullptr ? static_cast<int>(all_zero(data, io->dxfer_len)) : -1);

    if (fail_requested(name)) {
        errno = EIO;
        return -1;
    }

    io->status = 0;
    io->masked_status = 0;
    io->host_status = 0;
    io->driver_status = 0;
    io->sb_len_wr = 0;
    io->resid = static_cast<int32_t>(io->dxfer_len);
    io->duration = 1;

    static uint8_t answer[MAX_ANSWER];
    char file[32];
    snprintf(file, sizeof(file), "%s.hex", name);
    long n = cdb[0] == 0x12 ? read_answer(file, answer, sizeof(answer)) : -1;
    if (n < 0) {
        // Rejected: fixed-format sense data, ILLEGAL REQUEST / INVALID FIELD IN CDB.
        uint8_t fixed[18] = {0x70, 0, SENSE_ILLEGAL_REQUEST, 0, 0, 0, 0, 10,
                             0,    0, 0, 0, ASC_INVALID_FIELD_IN_CDB};
        io->status = SCSI_CHECK_CONDITION;
        io->masked_status = SCSI_CHECK_CONDITION >> 1;
        if (sense != nullptr) {
            std::size_t k = io->mx_sb_len < sizeof(fixed) ? io->mx_sb_len : sizeof(fixed);
            memcpy(sense, fixed, k);
            io->sb_len_wr = static_cast<uint8_t>(k);
        }
        log_line("sg_io %s rejected\n", name);
        return 0;
    }

    // A device sends no more than the allocation length and the buffer allow.
    std::size_t len = static_cast<std::size_t>(n);
    std::size_t alloc = io->cmd_len >= 5 ? cdb[4] : 0;
    if (io->cmd_len >= 5 && cdb[0] == 0x12)
        alloc |= static_cast<std::size_t>(cdb[3]) << 8;
    if (len > alloc)
        len = alloc;
    if (len > io->dxfer_len)
        len = io->dxfer_len;
    if (io->dxfer_direction == STANDIN_DXFER_FROM_DEV && data != nullptr)
        memcpy(data, answer, len);
    else
        len = 0;
    io->resid = static_cast<int32_t>(io->dxfer_len - len);
    log_line("sg_io %s returned=%zu\n", name, len);
    return 0;
}

int open_common(const char *name, const char *path, int flags, mode_t mode)
{
    static open_fn next_open;
    static open_fn next_open64;
    open_fn *slot = strcmp(name, "open") == 0 ? &next_open : &next_open64;
    if (*slot == nullptr)
        *slot = reinterpret_cast<open_fn>(next_symbol(name));
    int fd = (*slot)(path, flags, mode);
    if (fd >= 0 && is_device_path(path))
        log_line("open path=%s flags=%#x\n", path, static_cast<unsigned>(flags));
    return fd;
}

} // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...)
{
    static ioctl_fn next_ioctl;
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (request == STANDIN_SG_IO && is_device_fd(fd))
        return answer_sg_io(static_cast<standin_sg_io_hdr *>(arg));
    if (next_ioctl == nullptr)
        next_ioctl = reinterpret_cast<ioctl_fn>(next_symbol("ioctl"));
    return next_ioctl(fd, request, arg);
}

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common("open", path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    return open_common("open64", path, flags, mode);
}
}
