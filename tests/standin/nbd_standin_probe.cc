// Drives a slave device the way the storage engine does, for the stand-in's tests: opens
// the device once and runs the operations given on the command line in order, printing one
// line per operation (flushed at once, so a test can follow it while the probe waits).
//
//   nbd_standin_probe [-d] DEVICE OP...
//     -d                      open with O_DIRECT (otherwise buffered)
//     write:OFF:LEN:SEED      pwrite LEN pattern bytes at OFF
//     aiowrite:OFF:LEN:SEED   the same through native AIO (io_submit, then wait)
//     hash:BLK:BSIZE          NBD_QUERY_HASH of one block
//     hashb:BLK:BSIZE:COUNT   NBD_QUERY_HASHB of COUNT blocks
//     cmd:TEXT                NBD_SERVER_CMD with TEXT (the rest of the argument)
//     size                    BLKGETSIZE64
//     wait:PATH               prints "wait start", waits until PATH exists (at most 30
//                             seconds), then prints "wait done" (or "wait timeout")
//
// The pattern is byte i = SEED + 7 i + (i >> 9), as the end-to-end tests build it.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "nbd_proto.h"

namespace {

constexpr unsigned long PROBE_QUERY_HASH = _IOWR(0xab, 12, nbd_query_blkhash_t);
constexpr unsigned long PROBE_SERVER_CMD = _IOWR(0xab, 14, nbd_server_cmd_t);
constexpr unsigned long PROBE_QUERY_HASHB = _IOWR(0xab, 15, nbd_query_blkhashbat_t);

void *pattern(size_t len, unsigned seed)
{
    void *buf = nullptr;
    if (posix_memalign(&buf, 4096, len) != 0) {
        perror("posix_memalign");
        exit(2);
    }
    auto *p = static_cast<unsigned char *>(buf);
    for (size_t i = 0; i < len; i++)
        p[i] = static_cast<unsigned char>(seed + i * 7 + (i >> 9));
    return buf;
}

int aio_write(int fd, void *buf, size_t len, off_t off)
{
    aio_context_t ctx = 0;
    if (syscall(SYS_io_setup, 1, &ctx) != 0)
        return -1;
    struct iocb cb = {};
    cb.aio_fildes = static_cast<uint32_t>(fd);
    cb.aio_lio_opcode = IOCB_CMD_PWRITE;
    cb.aio_buf = reinterpret_cast<uint64_t>(buf);
    cb.aio_nbytes = len;
    cb.aio_offset = off;
    struct iocb *list[1] = {&cb};
    long rc = syscall(SYS_io_submit, ctx, 1, list);
    if (rc == 1) {
        struct io_event ev = {};
        rc = syscall(SYS_io_getevents, ctx, 1, 1, &ev, nullptr);
        if (rc == 1 && ev.res < 0) {
            errno = static_cast<int>(-ev.res);
            rc = -1;
        }
    }
    int err = errno;
    syscall(SYS_io_destroy, ctx);
    errno = err;
    return rc == 1 ? 0 : -1;
}

void print_hashes(const guint8 (*hashes)[NBD_QHASH_HASH_SIZE], unsigned count)
{
    printf(" hashes=");
    for (unsigned i = 0; i < count; i++) {
        for (size_t k = 0; k < NBD_QHASH_HASH_SIZE; k++)
            printf("%02x", hashes[i][k]);
        printf(i + 1 < count ? "," : "");
    }
}

template <typename Record>
void query(int fd, unsigned long request, const char *name, guint64 blk, guint32 bsize,
           unsigned count)
{
    Record rec;
    memset(&rec, 0, sizeof(rec));
    rec.blkaddr = blk;
    rec.blksize = bsize;
    rec.blkcount = static_cast<guint16>(count);
    rec.hash_type = NBD_QHASH_TYPE_SHA256;
    rec.hash_len = NBD_QHASH_HASH_SIZE;
    int rc = ioctl(fd, request, &rec);
    int err = rc == 0 ? 0 : errno;
    printf("%s rc=%d errno=%d blkaddr=%" PRIu64 " blksize=%u blkcount=%u hash_type=%u "
           "hash_len=%u error=%u blkmap=0x%016" PRIx64,
           name, rc, err, static_cast<uint64_t>(rec.blkaddr), rec.blksize, rec.blkcount,
           rec.hash_type, rec.hash_len, rec.error, static_cast<uint64_t>(rec.blkmap));
    print_hashes(rec.blkhash, count < NBD_QHASHB_MAX_BLOCKS ? count : NBD_QHASHB_MAX_BLOCKS);
    printf("\n");
}

bool wait_for(const char *path)
{
    for (int i = 0; i < 3000; i++) {
        if (access(path, F_OK) == 0)
            return true;
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int first = 1;
    int flags = O_RDWR;
    if (argc > 1 && strcmp(argv[1], "-d") == 0) {
        flags |= O_DIRECT;
        first = 2;
    }
    if (argc < first + 1) {
        fprintf(stderr, "usage: %s [-d] DEVICE OP...\n", argv[0]);
        return 2;
    }
    int fd = open(argv[first], flags);
    if (fd < 0) {
        fprintf(stderr, "open %s: %s\n", argv[first], strerror(errno));
        return 1;
    }
    for (int i = first + 1; i < argc; i++) {
        std::string op = argv[i];
        unsigned long long a = 0, b = 0, c = 0;
        if (op.rfind("cmd:", 0) == 0) {
            nbd_server_cmd_t rec;
            memset(&rec, 0, sizeof(rec));
            snprintf(rec.cmdbytes, sizeof(rec.cmdbytes), "%s", op.c_str() + 4);
            int rc = ioctl(fd, PROBE_SERVER_CMD, &rec);
            int err = rc == 0 ? 0 : errno;
            printf("cmd rc=%d errno=%d connected=%u err_code=%u text=%.*s\n", rc, err,
                   rec.connected, rec.err_code, static_cast<int>(sizeof(rec.cmdbytes)),
                   rec.cmdbytes);
        } else if (sscanf(op.c_str(), "hashb:%llu:%llu:%llu", &a, &b, &c) == 3) {
            query<nbd_query_blkhashbat_t>(fd, PROBE_QUERY_HASHB, "hashb", a,
                                          static_cast<guint32>(b), static_cast<unsigned>(c));
        } else if (sscanf(op.c_str(), "hash:%llu:%llu", &a, &b) == 2) {
            query<nbd_query_blkhash_t>(fd, PROBE_QUERY_HASH, "hash", a, static_cast<guint32>(b), 1);
        } else if (sscanf(op.c_str(), "write:%llu:%llu:%llu", &a, &b, &c) == 3 ||
                   sscanf(op.c_str(), "aiowrite:%llu:%llu:%llu", &a, &b, &c) == 3) {
            bool aio = op[0] == 'a';
            void *buf = pattern(b, static_cast<unsigned>(c));
            int rc = aio ? aio_write(fd, buf, b, static_cast<off_t>(a))
                         : (pwrite(fd, buf, b, static_cast<off_t>(a)) == static_cast<ssize_t>(b)
                                ? 0 : -1);
            printf("%s rc=%d errno=%d\n", aio ? "aiowrite" : "write", rc, rc == 0 ? 0 : errno);
            free(buf);
        } else if (op == "size") {
            uint64_t bytes = 0;
            int rc = ioctl(fd, BLKGETSIZE64, &bytes);
            printf("size rc=%d errno=%d bytes=%" PRIu64 "\n", rc, rc == 0 ? 0 : errno, bytes);
        } else if (op.rfind("wait:", 0) == 0) {
            printf("wait start\n");
            printf("wait %s\n", wait_for(op.c_str() + 5) ? "done" : "timeout");
        } else {
            fprintf(stderr, "unknown operation: %s\n", op.c_str());
            return 2;
        }
    }
    close(fd);
    return 0;
}
