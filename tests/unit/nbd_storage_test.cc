// Opening the store on real ext4 and XFS file systems and on a block device: what the files
// hold afterwards, and what is refused without changing anything; the bitmap check on ext4,
// XFS, tmpfs and ramfs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "loop_fs.h"
#include "stderr_capture.h"
#include "storage_harness.h"
#include "temp_dir.h"

using namespace storage_harness;

namespace {

constexpr guint64 BS = 4096;
constexpr guint64 NB = 64;

// Writes one block through the storage, so its bit and extent are real.
void put_block(store &st, guint64 blk, guint8 fill)
{
    abuf b(BS, fill);
    ASSERT_EQ(st.write_sync(blk, 0, b.p, BS), 1);
}

guint8 block_byte(const std::string &file, guint64 blk)
{
    guint8 c = 0;
    int fd = open(file.c_str(), O_RDONLY);
    if (pread(fd, &c, 1, (off_t)(blk * BS + 17)) != 1) {
        c = 0;
    }
    close(fd);
    return c;
}

// What a try for the store lock of index finds now; a lock it takes is given back at once.
enum nbd_store_lock_state store_lock_state(const std::string &index)
{
    gint fd = -1;
    GError *err = nullptr;
    enum nbd_store_lock_state s = nbd_store_lock_try(index.c_str(), &fd, &err);
    if (fd != -1) {
        close(fd);
    }
    g_clear_error(&err);
    return s;
}

std::vector<guint64> all_blocks(guint64 n)
{
    std::vector<guint64> v;
    for (guint64 i = 0; i < n; i++) {
        v.push_back(i);
    }
    return v;
}

struct saved_files {
    long long data_size;
    std::vector<guint8> map, seq;
    guint8 byte63;
};

saved_files save(store &st)
{
    return {file_size(st.data_file()), file_bytes(st.map_file()), file_bytes(st.seq_file()),
            block_byte(st.data_file(), 63)};
}

void expect_unchanged(store &st, const saved_files &f)
{
    EXPECT_EQ(file_size(st.data_file()), f.data_size);
    EXPECT_EQ(file_bytes(st.map_file()), f.map);
    EXPECT_EQ(file_bytes(st.seq_file()), f.seq);
    EXPECT_EQ(block_byte(st.data_file(), 63), f.byte63);
}

class StorageOpen : public ::testing::TestWithParam<const char *> {
protected:
    struct event_base *base = nullptr;
    void SetUp() override { base = event_base_new(); }
    void TearDown() override { event_base_free(base); }
};

struct open_case {
    const char *name;
    std::function<void(store &)> prepare;  // runs on an empty directory
    guint64 nblocks;                        // disk size of the open under test
    bool opens;
    const char *error;                      // expected error text when it does not open
    std::function<void(store &)> check;
};

TEST_P(StorageOpen, CasesOfExistingFiles)
{
    const std::string fstype = GetParam();
    loopfs::scratch_fs fs(fstype);
    ASSERT_TRUE(fs.ok()) << "cannot mount a scratch " << fstype << ": " << fs.error;
    saved_files before{};

    auto created = [&](store &st, guint64 n, auto &&act) {
        ASSERT_TRUE(st.open(n * BS, BS)) << st.error();
        act(st);
        st.close();
    };

    // A new index beside a data file of which block 5 alone was written: the data file's
    // extents tell the written block, on ext4 as on XFS; the data stays.
    auto index_rebuilt_beside_block5 = [](store &st) {
        EXPECT_EQ(file_size(st.data_file()), (long long)(NB * BS));
        EXPECT_EQ(block_byte(st.data_file(), 5), 0x55);
        EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{5}));
        EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));
    };

    const open_case cases[] = {
        {"new store", [](store &) {}, NB, true, nullptr,
         [](store &st) {
             EXPECT_EQ(file_size(st.data_file()), (long long)(NB * BS));
             struct stat sb;
             ASSERT_EQ(stat(st.data_file().c_str(), &sb), 0);
             EXPECT_EQ(sb.st_blocks, 0) << "data file must be sparse";
             EXPECT_EQ(file_bytes(st.map_file()), std::vector<guint8>(NB / 8, 0));
             EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));
             struct stat db;
             EXPECT_EQ(stat((st.root + "/dedup").c_str(), &db), 0);
         }},
        {"directories made in advance, empty: a new store",
         [](store &st) {
             mkdir(st.data_dir().c_str(), 0755);
             mkdir(st.index_dir().c_str(), 0755);
             mkdir((st.root + "/dedup").c_str(), 0755);
         },
         NB, true, nullptr,
         [](store &st) {
             EXPECT_EQ(file_size(st.data_file()), (long long)(NB * BS));
             EXPECT_EQ(file_bytes(st.map_file()), std::vector<guint8>(NB / 8, 0));
             EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));
         }},
        {"data file missing beside map and seq",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 3, 0x33); });
             unlink(st.data_file().c_str());
             before.map = file_bytes(st.map_file());
             before.seq = file_bytes(st.seq_file());
         },
         NB, false, nullptr,
         [&](store &st) {
             EXPECT_EQ(st.error(), "storage open error: data file " + st.data_file() +
                                       " is missing beside the existing map and seq in " +
                                       st.index_dir() + "; no empty one is made in its place");
             EXPECT_EQ(file_size(st.data_file()), -1) << "an empty data file was made";
             EXPECT_EQ(file_bytes(st.map_file()), before.map);
             EXPECT_EQ(file_bytes(st.seq_file()), before.seq);
         }},
        {"storage directory gone (a file system not mounted), index kept",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 3, 0x33); });
             unlink(st.seq_file().c_str());
             loopfs::run("rm -rf " + st.data_dir());
         },
         NB, false, nullptr,
         [&](store &st) {
             EXPECT_NE(st.error().find("data file " + st.data_file() +
                                       " is missing beside the existing map in"),
                       std::string::npos)
                 << st.error();
             EXPECT_EQ(file_size(st.data_file()), -1);
             EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{3}));
         }},
        {"index directory made in advance, empty, beside the data",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 5, 0x55); });
             unlink(st.map_file().c_str());
             unlink(st.seq_file().c_str());
         },
         NB, true, nullptr,
         index_rebuilt_beside_block5},
        {"seq missing beside data and map",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 7, 0x77); });
             unlink(st.seq_file().c_str());
         },
         NB, true, nullptr,
         [](store &st) {
             EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{7}));
             EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));
             EXPECT_EQ(block_byte(st.data_file(), 7), 0x77);
         }},
        {"map missing",
         [&](store &st) {
             created(st, NB, [](store &s) {
                 put_block(s, 3, 0x33);
                 put_block(s, 40, 0x40);
             });
             // Reserved but never written space is no data.
             int fd = open(st.data_file().c_str(), O_RDWR);
             EXPECT_EQ(fallocate(fd, FALLOC_FL_KEEP_SIZE, 50 * BS, 2 * BS), 0);
             close(fd);
             unlink(st.map_file().c_str());
         },
         NB, true, nullptr,
         [](store &st) {
             auto m = file_bytes(st.map_file());
             ASSERT_EQ(m.size(), NB / 8);
             EXPECT_EQ(set_bits(m), (std::vector<guint64>{3, 40}));
         }},
        {"map shorter: the disk grew",
         [&](store &st) {
             created(st, NB, [](store &s) {
                 put_block(s, 3, 0x33);
                 put_block(s, 63, 0x63);
             });
         },
         2 * NB, true, nullptr,
         [](store &st) {
             EXPECT_EQ(file_size(st.data_file()), (long long)(2 * NB * BS));
             auto m = file_bytes(st.map_file());
             ASSERT_EQ(m.size(), 2 * NB / 8);
             EXPECT_EQ(set_bits(m), (std::vector<guint64>{3, 63}));
             EXPECT_EQ(block_byte(st.data_file(), 63), 0x63);
         }},
        {"disk grown within the bitmap's last byte",
         [&](store &st) {
             created(st, NB - 4, [](store &s) { put_block(s, 3, 0x33); });
         },
         NB - 2, true, nullptr,
         [](store &st) {
             // Blocks past the old end must read as never written, not fail at end of file.
             EXPECT_EQ(file_size(st.data_file()), (long long)((NB - 2) * BS));
             EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{3}));
             ASSERT_TRUE(st.open((NB - 2) * BS, BS)) << st.error();
             abuf b(BS, 0xee);
             EXPECT_GT(st.read_sync(NB - 3, 0, b.p, BS), 0);
             EXPECT_EQ(b.p[BS - 1], 0);
             st.close();
         }},
        {"size smaller than the data file",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 63, 0x63); });
             before = save(st);
         },
         NB / 2, false, "storage open error: data file is larger than the disk size",
         [&](store &st) { expect_unchanged(st, before); }},
        {"map longer than the disk",
         [&](store &st) {
             created(st, NB, [](store &) {});
             EXPECT_EQ(truncate(st.data_file().c_str(), (off_t)(NB / 2 * BS)), 0);
             before = save(st);
         },
         NB / 2, false, "map open error: File too large",
         [&](store &st) {
             EXPECT_EQ(file_bytes(st.map_file()), before.map);
             EXPECT_EQ(file_size(st.data_file()), before.data_size);
         }},
        {"seq of the wrong length",
         [&](store &st) {
             created(st, NB, [](store &) {});
             EXPECT_EQ(truncate(st.seq_file().c_str(), 4), 0);
         },
         NB, false, "seq size mismatch",
         [](store &st) { EXPECT_EQ(file_size(st.seq_file()), 4); }},
        // The store lock makes an empty bitmap where there is none; a start cut short after
        // it leaves one, and every such case goes as with no bitmap at all.
        {"empty map, nothing else: a new store",
         [&](store &st) {
             ASSERT_EQ(mkdir(st.index_dir().c_str(), 0755), 0);
             ASSERT_TRUE(g_file_set_contents(st.map_file().c_str(), "", 0, nullptr));
         },
         NB, true, nullptr,
         [](store &st) {
             EXPECT_EQ(file_size(st.data_file()), (long long)(NB * BS));
             EXPECT_EQ(file_bytes(st.map_file()), std::vector<guint8>(NB / 8, 0));
             EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));
         }},
        {"empty map beside data and seq: a lost bitmap",
         [&](store &st) {
             created(st, NB, [](store &s) {
                 put_block(s, 3, 0x33);
                 put_block(s, 40, 0x40);
             });
             ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0);
         },
         NB, true, nullptr,
         [](store &st) {
             auto m = file_bytes(st.map_file());
             ASSERT_EQ(m.size(), NB / 8);
             EXPECT_EQ(set_bits(m), (std::vector<guint64>{3, 40}));
             EXPECT_EQ(block_byte(st.data_file(), 40), 0x40);
         }},
        {"empty map and no seq beside the data",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 5, 0x55); });
             ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0);
             unlink(st.seq_file().c_str());
         },
         NB, true, nullptr,
         index_rebuilt_beside_block5},
        {"empty map, the disk grew: a lost bitmap of the new size, not a grown one",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 3, 0x33); });
             ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0);
         },
         2 * NB, true, nullptr,
         [](store &st) {
             EXPECT_EQ(file_size(st.data_file()), (long long)(2 * NB * BS));
             auto m = file_bytes(st.map_file());
             ASSERT_EQ(m.size(), 2 * NB / 8);
             EXPECT_EQ(set_bits(m), (std::vector<guint64>{3}));
         }},
        {"empty map beside seq, data file missing: refused naming seq",
         [&](store &st) {
             created(st, NB, [](store &) {});
             unlink(st.data_file().c_str());
             ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0);
         },
         NB, false, nullptr,
         [&](store &st) {
             EXPECT_EQ(st.error(), "storage open error: data file " + st.data_file() +
                                       " is missing beside the existing seq in " +
                                       st.index_dir() + "; no empty one is made in its place");
             EXPECT_EQ(file_size(st.data_file()), -1) << "an empty data file was made";
             EXPECT_EQ(file_size(st.map_file()), 0);
         }},
        {"empty map, size smaller than the data file: refused",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 63, 0x63); });
             ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0);
             before = save(st);
         },
         NB / 2, false, "storage open error: data file is larger than the disk size",
         [&](store &st) { expect_unchanged(st, before); }},
        {"index directory missing keeps the data",
         [&](store &st) {
             created(st, NB, [](store &s) { put_block(s, 5, 0x55); });
             loopfs::run("rm -rf " + st.index_dir());
         },
         NB, true, nullptr,
         index_rebuilt_beside_block5},
    };

    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + fstype);
        std::string dir = fs.mnt + "/case" + std::to_string(i++);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        store st(dir, base);
        c.prepare(st);
        bool opened = st.open(c.nblocks * BS, BS);
        EXPECT_EQ(opened, c.opens) << st.error();
        if (!c.opens && c.error) {
            EXPECT_EQ(st.error(), c.error);
        }
        st.close();
        if (c.check) {
            c.check(st);
        }
    }
}

// A bitmap shorter than the disk needs: either a crash cut it short while it was written (made
// anew beside the data, here cut by hand between two starts), which leaves blocks of data past
// its end, or the disk grew, which leaves only the hole that extending the data file made.
// Every bit it has is kept, every block past it that holds data is marked written, and the
// line says which of the two it was.
TEST_P(StorageOpen, AShortBitmapGrowsByWhatTheDataFileHoldsPastIt)
{
    const std::string fstype = GetParam();
    loopfs::scratch_fs fs(fstype);
    ASSERT_TRUE(fs.ok()) << "cannot mount a scratch " << fstype << ": " << fs.error;
    constexpr guint64 N = 256;  // a bitmap of 32 bytes, cut to 16: 128 blocks

    // Rebuilt beside the data (no index), then cut short as a crash during that write leaves it.
    auto rebuilt_and_cut = [](store &st) {
        loopfs::run("rm -rf " + st.index_dir());
        ASSERT_TRUE(st.open(N * BS, BS)) << st.error();
        st.close();
        ASSERT_EQ(file_size(st.map_file()), (long long)(N / 8));
        ASSERT_EQ(truncate(st.map_file().c_str(), N / 16), 0);
    };
    const struct {
        const char *name;
        std::function<void(store &)> prepare;
        std::vector<guint64> bits;
        std::string line;  // after "storage block map MAP covers "
    } cases[] = {
        {"a disk full of data, its rebuilt bitmap cut short",
         [&](store &st) {
             ASSERT_EQ(mkdir(st.data_dir().c_str(), 0755), 0);
             std::vector<guint8> data(N * BS, 0x5a);
             ASSERT_TRUE(g_file_set_contents(st.data_file().c_str(),
                                             reinterpret_cast<const gchar *>(data.data()),
                                             (gssize)data.size(), nullptr));
             rebuilt_and_cut(st);
         },
         all_blocks(N),
         "128 blocks of 256: the data file holds data in 128 blocks past them, so the bitmap "
         "was cut short (a crash while it was written), and those blocks are marked written"},
        {"a few blocks written, the rebuilt bitmap cut short",
         [&](store &st) {
             ASSERT_TRUE(st.open(N * BS, BS)) << st.error();
             put_block(st, 3, 0x33);
             put_block(st, 200, 0x20);
             put_block(st, 255, 0x25);
             st.close();
             rebuilt_and_cut(st);
         },
         {3, 200, 255},
         "128 blocks of 256: the data file holds data in 2 blocks past them"},
        {"the disk grew",
         [&](store &st) {
             ASSERT_TRUE(st.open(N / 2 * BS, BS)) << st.error();
             put_block(st, 3, 0x33);
             put_block(st, N / 2 - 1, 0x7f);
             st.close();
         },
         {3, N / 2 - 1},
         "128 blocks of 256: the disk grew from 524288 bytes to 1048576, its new blocks "
         "unwritten"},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + fstype);
        std::string dir = fs.mnt + "/grow" + std::to_string(i++);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        store st(dir, base);
        c.prepare(st);
        stderr_capture log;
        ASSERT_TRUE(st.open(N * BS, BS)) << st.error();
        st.close();
        auto m = file_bytes(st.map_file());
        ASSERT_EQ(m.size(), N / 8);
        EXPECT_EQ(set_bits(m), c.bits);
        EXPECT_EQ(file_size(st.data_file()), (long long)(N * BS));
        EXPECT_TRUE(log.has("storage block map " + st.map_file() + " covers " + c.line))
            << log.text();
        // Grown once: the next start finds the whole bitmap and leaves it as it is.
        ASSERT_TRUE(st.open(N * BS, BS)) << st.error();
        st.close();
        EXPECT_EQ(file_bytes(st.map_file()), m);
    }
}

INSTANTIATE_TEST_SUITE_P(Fs, StorageOpen, ::testing::Values("ext4", "xfs"));

// The bitmap check on files laid out by hand: on ext4 and XFS by their extent maps, on tmpfs
// (no FIEMAP) by its data ranges. A block holds data where any byte of it was written, written
// back yet or not; a preallocated block that was never written holds none; a bit set stays set.
class BitmapCheck : public ::testing::TestWithParam<const char *> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(fs.ok()) << "cannot mount a " << GetParam() << ": " << fs.error;
    }
    // A sparse file of blocks blocks laid out by lay, open for reading and writing.
    int laid_file(guint64 blocks, const std::function<void(int)> &lay)
    {
        const std::string path = fs.mnt + "/file" + std::to_string(files++);
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
        EXPECT_EQ(ftruncate(fd, (off_t)(blocks * BS)), 0);
        lay(fd);
        return fd;
    }
    loopfs::scratch_fs fs{GetParam()};
    int files = 0;
};

void put(int fd, guint64 off, size_t len)
{
    std::vector<char> b(len, 0x5a);
    ASSERT_EQ(pwrite(fd, b.data(), len, (off_t)off), (ssize_t)len);
}

void prealloc(int fd, guint64 blk, guint64 n)
{
    ASSERT_EQ(fallocate(fd, 0, (off_t)(blk * BS), (off_t)(n * BS)), 0) << strerror(errno);
}

std::vector<guint64> run_of(guint64 from, guint64 to, std::vector<guint64> more = {})
{
    std::vector<guint64> v;
    for (guint64 b = from; b < to; b++) {
        v.push_back(b);
    }
    v.insert(v.end(), more.begin(), more.end());
    std::sort(v.begin(), v.end());
    return v;
}

TEST_P(BitmapCheck, MarksEveryBlockThatHoldsDataAndNoOther)
{
    constexpr guint64 N = 256;   // the bitmap's 32 bytes: four whole words
    const bool extents = std::string(GetParam()) != "tmpfs";
    const struct {
        const char *name;
        std::function<void(int)> lay;
        std::vector<guint64> preset, bits;
        gint64 occupied;   // bytes of extents on ext4 and XFS, -1: not compared
    } cases[] = {
        {"nothing written", [](int) {}, {}, {}, 0},
        {"whole blocks, written back",
         [](int fd) {
             put(fd, 2 * BS, 2 * BS);
             put(fd, 10 * BS, BS);
             ASSERT_EQ(fdatasync(fd), 0);
         },
         {}, {2, 3, 10}, 3 * BS},
        {"512 bytes inside a block, 1 KiB across the border of two, the last block",
         [](int fd) {
             put(fd, 20 * BS + 1024, 512);
             put(fd, 31 * BS - 512, 1024);
             put(fd, (N - 1) * BS, BS);
             ASSERT_EQ(fdatasync(fd), 0);
         },
         {}, {20, 30, 31, N - 1}, -1},
        {"written, not yet written back (a delayed allocation)",
         [](int fd) { put(fd, 12 * BS, BS); }, {}, {12}, -1},
        {"preallocated, never written", [](int fd) { prealloc(fd, 40, 8); }, {}, {}, 8 * BS},
        {"preallocated, written into: one block written back, one not yet",
         [](int fd) {
             prealloc(fd, 40, 8);
             put(fd, 41 * BS, BS);
             ASSERT_EQ(fdatasync(fd), 0);
             put(fd, 44 * BS, BS);
         },
         {}, {41, 44}, 8 * BS},
        {"bits already set stay set, over holes too", [](int fd) { put(fd, 5 * BS, BS); },
         {1, 5, 63}, {1, 5, 63}, -1},
        {"a run across whole words of the bitmap, over bits set in it",
         [](int fd) {
             put(fd, 70 * BS, 150 * BS);
             ASSERT_EQ(fdatasync(fd), 0);
         },
         {100, 230}, run_of(70, 220, {230}), 150 * BS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " on " + GetParam());
        int fd = laid_file(N, c.lay);
        std::vector<guint8> map(N / 8, 0);
        for (guint64 b : c.preset) {
            map[b / 8] |= (guint8)(1u << (b % 8));
        }
        guint64 occupied = 0;
        const guint64 marked = check_file_bmap(fd, map.data(), map.size(), BS, &occupied);
        EXPECT_EQ(set_bits(map), c.bits);
        guint64 added = 0;
        for (guint64 b : c.bits) {
            added += std::find(c.preset.begin(), c.preset.end(), b) == c.preset.end() ? 1 : 0;
        }
        EXPECT_EQ(marked, added);
        if (extents && c.occupied >= 0) {
            EXPECT_EQ(occupied, (guint64)c.occupied);
        }
        close(fd);
    }
}

// A file of more extents than one call for its extent map returns (every other block written,
// as a disk written at random leaves it): every one of them is marked.
TEST_P(BitmapCheck, AFileOfManyExtentsIsWalkedWhole)
{
    constexpr guint64 N = 10000;
    int fd = laid_file(N, [](int f) {
        for (guint64 b = 0; b < N; b += 2) {
            put(f, b * BS, BS);
        }
        ASSERT_EQ(fdatasync(f), 0);
    });
    std::vector<guint8> map(nbd_map_length(N), 0);
    EXPECT_EQ(check_file_bmap(fd, map.data(), map.size(), BS, nullptr), N / 2);
    std::vector<guint64> even;
    for (guint64 b = 0; b < N; b += 2) {
        even.push_back(b);
    }
    EXPECT_EQ(set_bits(map), even);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Fs, BitmapCheck, ::testing::Values("ext4", "xfs", "tmpfs"));

// A file system that tells nothing of a file's data (ramfs: no extent map, and its lseek calls
// a whole file data, of which one block is allocated). The check leaves the bitmap as it is and
// says so; a lost bitmap counts every block as written, and a short one every block of the
// data file past it, so that a mirror copies them all; the blocks of a disk that grew are the
// hole that extending the file made, unwritten.
TEST(BitmapCheckNothingTells, TheBitmapIsKeptAndWhatIsRebuiltCountsAsWritten)
{
    loopfs::scratch_fs fs("ramfs");
    ASSERT_TRUE(fs.ok()) << fs.error;
    struct event_base *base = event_base_new();
    store st(fs.mnt + "/store", base);
    ASSERT_EQ(mkdir(st.root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(st.data_dir().c_str(), 0755), 0);
    {
        int fd = open(st.data_file().c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)(NB * BS)), 0);
        put(fd, 5 * BS, BS);
        close(fd);
    }
    auto open_and_close = [&](guint64 blocks) {
        stderr_capture log;
        EXPECT_TRUE(st.open(blocks * BS, BS, "", 0)) << st.error();
        st.close();
        return log.text();
    };
    const std::string covers = "storage block map " + st.map_file() + " covers ";

    std::string log = open_and_close(NB);
    EXPECT_EQ(set_bits(file_bytes(st.map_file())), all_blocks(NB));
    EXPECT_NE(log.find("nothing tells which blocks of " + st.data_file() +
                       " hold data: all 64 count as written"), std::string::npos) << log;

    std::vector<guint8> one(NB / 8, 0);
    one[1] = 0x02;   // block 9
    ASSERT_TRUE(g_file_set_contents(st.map_file().c_str(), reinterpret_cast<gchar *>(one.data()),
                                    (gssize)one.size(), nullptr));
    log = open_and_close(NB);
    EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{9}));
    EXPECT_NE(log.find("cannot check bitmap integrity"), std::string::npos) << log;
    EXPECT_EQ(log.find("blocks marked"), std::string::npos) << log;

    ASSERT_EQ(truncate(st.map_file().c_str(), NB / 16), 0);
    log = open_and_close(NB);
    EXPECT_EQ(set_bits(file_bytes(st.map_file())), run_of(32, 64, {9}));
    EXPECT_NE(log.find(covers + "32 blocks of 64: nothing tells which blocks of the data file "
                       "from block 32 on hold data, so 32 blocks past the map count as written"),
              std::string::npos) << log;

    log = open_and_close(2 * NB);
    EXPECT_EQ(set_bits(file_bytes(st.map_file())), run_of(32, 64, {9}));
    EXPECT_NE(log.find(covers + "64 blocks of 128: the disk grew from 262144 bytes to 524288"),
              std::string::npos) << log;
    event_base_free(base);
}

// Workers of one store that start at the same moment (a reload during the first start): each
// finds either no store or a whole one, never a half-made one that it would refuse.
TEST(StorageOpen, SimultaneousOpenersOfANewStoreAllOpenIt)
{
    TempDir tmp("kelvor_store_race");
    ASSERT_FALSE(tmp.path.empty());
    const std::string &root = tmp.path;
    constexpr int ROUNDS = 20;
    constexpr int OPENERS = 4;
    for (int round = 0; round < ROUNDS; round++) {
        std::string dir = root + "/r" + std::to_string(round);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        std::vector<pid_t> kids;
        for (int i = 0; i < OPENERS; i++) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                char c;
                if (read(go[0], &c, 1) != 1) {
                    _exit(3);
                }
                struct event_base *b = event_base_new();
                store st(dir, b);
                bool ok = st.open(NB * BS, BS);
                if (!ok) {
                    fprintf(stderr, "opener %d: %s\n", i, st.error().c_str());
                }
                st.close();
                _exit(ok ? 0 : 1);
            }
            kids.push_back(pid);
        }
        close(go[0]);
        ASSERT_EQ(write(go[1], "gogo", OPENERS), OPENERS);
        close(go[1]);
        for (pid_t k : kids) {
            int status = -1;
            ASSERT_EQ(waitpid(k, &status, 0), k);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
        }
        store st(dir, nullptr);
        EXPECT_EQ(file_size(st.data_file()), (long long)(NB * BS));
        EXPECT_EQ(file_bytes(st.map_file()), std::vector<guint8>(NB / 8, 0));
        EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));
    }
}

// The store lock: taken before anything of the store is opened and given back only once the
// close is complete, also when the close waits for a write in flight; an open that fails
// gives it back, and so does the storage opened with a lock its caller took.
TEST(StorageLock, HeldFromBeforeTheOpenToTheEndOfTheClose)
{
    TempDir tmp("kelvor_store_lock");
    ASSERT_FALSE(tmp.path.empty());
    struct event_base *base = event_base_new();
    store st(tmp.path, base);
    auto lock_state = [&] { return store_lock_state(st.index_dir()); };
    // Free; the index directory is made for it.
    EXPECT_EQ(lock_state(), NBD_STORE_LOCK_TAKEN);
    ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
    EXPECT_EQ(lock_state(), NBD_STORE_LOCK_BUSY);

    abuf b(BS, 0x31);
    result r;
    ASSERT_TRUE(st.write(3, 0, b.p, BS, &r));
    nbd_close_storage(st.s, nullptr);
    st.s = nullptr;
    EXPECT_EQ(lock_state(), NBD_STORE_LOCK_BUSY) << "given back with a write in flight";
    pump_until(base, [&] { return lock_state() == NBD_STORE_LOCK_TAKEN; });
    EXPECT_EQ(lock_state(), NBD_STORE_LOCK_TAKEN);
    EXPECT_EQ(r.calls, 0);

    // Refused: a data file missing beside its index.
    unlink(st.data_file().c_str());
    EXPECT_FALSE(st.open(NB * BS, BS));
    EXPECT_EQ(lock_state(), NBD_STORE_LOCK_TAKEN);

    // The caller's lock: the storage owns it from the call on, also when the open fails.
    for (bool opens : {false, true}) {
        SCOPED_TRACE(opens ? "opened" : "refused");
        if (opens) {
            ASSERT_TRUE(loopfs::run("rm -rf " + tmp.path + "/*"));
        }
        gint fd = -1;
        ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &fd, nullptr), NBD_STORE_LOCK_TAKEN);
        GError *err = nullptr;
        struct nbd_storage *s = nbd_init_storage_locked(
            st.data_dir().c_str(), st.index_dir().c_str(), (tmp.path + "/dedup").c_str(), NB * BS,
            BS, 65536, 0, O_DIRECT, nullptr, base, fd, -1, &err);
        EXPECT_EQ(s != nullptr, opens) << (err != nullptr ? err->message : "");
        g_clear_error(&err);
        EXPECT_EQ(lock_state(), opens ? NBD_STORE_LOCK_BUSY : NBD_STORE_LOCK_TAKEN);
        nbd_close_storage(s, nullptr);
        EXPECT_EQ(lock_state(), NBD_STORE_LOCK_TAKEN);
    }
    event_base_free(base);
}

// The lock's descriptor: the store's bitmap itself open for reading and writing (an exclusive
// lock where flock is a POSIX lock needs that), closed on exec, and exclusive between two
// processes until its holder closes it. The lock changes none of the bitmap's bits, and a file
// named lock (an older version's) is neither needed nor touched.
TEST(StorageLock, ADescriptorOpenForWritingExclusiveBetweenProcesses)
{
    TempDir tmp("kelvor_store_lock_fd");
    ASSERT_FALSE(tmp.path.empty());
    struct event_base *base = event_base_new();
    store st(tmp.path, base);
    ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
    abuf b(BS, 0x42);
    result r;
    ASSERT_TRUE(st.write(5, 0, b.p, BS, &r));
    pump_until(base, [&] { return r.calls == 1; });
    nbd_close_storage(st.s, nullptr);
    st.s = nullptr;
    const std::string old_lock = st.index_dir() + "/lock";
    EXPECT_EQ(access(old_lock.c_str(), F_OK), -1) << "a lock file was made";
    ASSERT_TRUE(g_file_set_contents(old_lock.c_str(), "older", -1, nullptr));
    const std::vector<guint8> map_before = file_bytes(st.map_file());

    gint fd = -1;
    GError *err = nullptr;
    ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &fd, &err), NBD_STORE_LOCK_TAKEN)
        << (err != nullptr ? err->message : "");
    EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat held, named;
    ASSERT_EQ(fstat(fd, &held), 0);
    ASSERT_EQ(stat(st.map_file().c_str(), &named), 0);
    EXPECT_TRUE(S_ISREG(held.st_mode));
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(held.st_mode & 07777, 0600u);
    EXPECT_EQ(file_bytes(st.map_file()), map_before);

    // Another process: busy while this one holds it, its own once this one has let it go.
    int tried[2], released[2];
    ASSERT_EQ(pipe(tried), 0);
    ASSERT_EQ(pipe(released), 0);
    pid_t kid = fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
        // Its copy of the descriptor shares the lock (it is the open file description's).
        close(fd);
        gint k = -1;
        const bool busy = nbd_store_lock_try(st.index_dir().c_str(), &k, nullptr) ==
                          NBD_STORE_LOCK_BUSY && k == -1;
        char c = 'x';
        const bool told = write(tried[1], &c, 1) == 1 && read(released[0], &c, 1) == 1;
        const bool taken = nbd_store_lock_try(st.index_dir().c_str(), &k, nullptr) ==
                           NBD_STORE_LOCK_TAKEN;
        _exit(busy && told && taken ? 0 : 1);
    }
    char c;
    ASSERT_EQ(read(tried[0], &c, 1), 1);
    close(fd);
    ASSERT_EQ(write(released[1], "x", 1), 1);
    int status = -1;
    ASSERT_EQ(waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int p : {tried[0], tried[1], released[0], released[1]}) {
        close(p);
    }

    // The store as it was; the older lock file left as it was.
    ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
    EXPECT_EQ(block_byte(st.data_file(), 5), 0x42);
    nbd_close_storage(st.s, nullptr);
    st.s = nullptr;
    EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{5}));
    gchar *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(old_lock.c_str(), &text, nullptr, nullptr));
    EXPECT_STREQ(text, "older");
    g_free(text);
    event_base_free(base);
}

// The lock stays on the bitmap through everything the storage does with it: growing it
// (closed and opened again), re-making a lost one in place, flushes (whose duplicated
// descriptors are closed) and closing the storage's own descriptors; the storage never
// writes a bitmap other than the one it holds the lock on.
TEST(StorageLock, HeldThroughTheStoragesOwnOpensAndClosesOfTheBitmap)
{
    TempDir tmp("kelvor_store_lock_map");
    ASSERT_FALSE(tmp.path.empty());
    struct event_base *base = event_base_new();
    store st(tmp.path, base);
    auto busy = [&] { return store_lock_state(st.index_dir()) == NBD_STORE_LOCK_BUSY; };
    auto held_ino = [&] {
        struct stat sb;
        return fstat(st.s->lock_fd, &sb) == 0 ? sb.st_ino : 0;
    };
    auto named_ino = [&] {
        struct stat sb;
        return stat(st.map_file().c_str(), &sb) == 0 ? sb.st_ino : 1;
    };
    const struct {
        const char *name;
        guint64 blocks;
        std::function<void()> before;
    } cases[] = {
        {"a new store", NB, [] {}},
        {"the disk grew", 4 * NB, [] {}},
        {"a lost bitmap", 4 * NB, [&] { ASSERT_EQ(unlink(st.map_file().c_str()), 0); }},
        {"an empty bitmap", 4 * NB, [&] { ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        ASSERT_TRUE(st.open(c.blocks * BS, BS)) << st.error();
        EXPECT_TRUE(busy());
        EXPECT_EQ(held_ino(), named_ino());
        put_block(st, c.blocks - 1, 0x11);
        EXPECT_EQ(nbd_storage_flush_run(st.s, nbd_storage_flush_files(st.s), nullptr), 0);
        EXPECT_TRUE(busy()) << "a flush let the lock go";
        // The close gives it back only at its end.
        for (gint *fd : {&st.s->map_flush_fd, &st.s->seq_flush_fd}) {
            close(*fd);
            *fd = -1;
        }
        EXPECT_TRUE(busy()) << "closing the bitmap's other descriptors let the lock go";
        st.close();
        EXPECT_FALSE(busy());
        EXPECT_TRUE(bit(file_bytes(st.map_file()), c.blocks - 1));
    }

    // A bitmap swapped in under the name after the lock was taken is not opened.
    gint fd = -1;
    ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &fd, nullptr), NBD_STORE_LOCK_TAKEN);
    const std::string swapped = st.index_dir() + "/map.new";
    ASSERT_TRUE(loopfs::run("cp -p " + st.map_file() + " " + swapped + " && mv " + swapped + " " +
                            st.map_file()));
    GError *err = nullptr;
    struct nbd_storage *s = nbd_init_storage_locked(
        st.data_dir().c_str(), st.index_dir().c_str(), (tmp.path + "/dedup").c_str(), 4 * NB * BS,
        BS, 65536, 0, O_DIRECT, nullptr, base, fd, -1, &err);
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err->message),
              "map open error: " + st.map_file() + " is no longer the file the store lock holds");
    g_clear_error(&err);
    nbd_close_storage(s, nullptr);
    event_base_free(base);
}

// A file swapped in under the bitmap's name, between the check that the name leads to the
// lock's file and the write, is never written: a bitmap made anew beside the data goes
// through the descriptor that was checked, and one swapped in is refused untouched.
TEST(StorageLock, AFileSwappedInUnderTheBitmapsNameIsNeverWritten)
{
    TempDir tmp("kelvor_store_lock_swapped");
    ASSERT_FALSE(tmp.path.empty());
    struct event_base *base = event_base_new();
    store st(tmp.path, base);
    ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
    put_block(st, 5, 0x55);
    st.close();
    const std::string swapped = st.index_dir() + "/map.new";
    const std::vector<guint8> theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    auto swap_in = [&](const std::vector<guint8> &bytes) {
        ASSERT_TRUE(g_file_set_contents(swapped.c_str(),
                                        reinterpret_cast<const gchar *>(bytes.data()),
                                        (gssize)bytes.size(), nullptr));
        ASSERT_EQ(rename(swapped.c_str(), st.map_file().c_str()), 0);
    };

    // A lost bitmap is made anew beside the data while the open holds the lock on it; an empty
    // file swapped in meanwhile is refused before anything is written into it.
    ASSERT_EQ(truncate(st.map_file().c_str(), 0), 0);
    gint fd = -1;
    ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &fd, nullptr), NBD_STORE_LOCK_TAKEN);
    swap_in({});
    GError *err = nullptr;
    struct nbd_storage *s = nbd_init_storage_locked(
        st.data_dir().c_str(), st.index_dir().c_str(), (tmp.path + "/dedup").c_str(), NB * BS,
        BS, 65536, 0, O_DIRECT, nullptr, base, fd, -1, &err);
    EXPECT_EQ(s, nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(std::string(err->message),
              "map open error: " + st.map_file() + " is no longer the file the store lock holds");
    g_clear_error(&err);
    nbd_close_storage(s, nullptr);
    EXPECT_EQ(file_size(st.map_file()), 0) << "the file swapped in was written";

    // The bitmap the open checked and found empty is written through its descriptor, whatever
    // stands at the name by then.
    ASSERT_EQ(unlink(st.map_file().c_str()), 0);
    ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &fd, nullptr), NBD_STORE_LOCK_TAKEN);
    std::string index = st.index_dir();
    struct nbd_storage checked {};
    checked.index_path = index.data();
    checked.nblocks = NB;
    checked.data_fd = -1;
    checked.map_fd = fd;
    swap_in(theirs);
    EXPECT_TRUE(init_empty_block_map(&checked));
    EXPECT_EQ(file_bytes(st.map_file()), theirs) << "the file swapped in was written";
    struct stat sb;
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_size, (off_t)(NB / 8));
    close(fd);
    event_base_free(base);
}

// What stands at the bitmap's name is examined before anything opens it: a device swapped in
// under the name, however often and whenever, is refused and never opened for writing.
TEST(StorageLock, ADeviceSwappedInUnderTheCarriersNameIsNeverOpened)
{
    TempDir tmp("kelvor_store_lock_device");
    ASSERT_FALSE(tmp.path.empty());
    const std::string index = tmp.path + "/index";
    const std::string map = index + "/map";
    const std::string device = index + "/null", regular = index + "/regular";
    ASSERT_EQ(mkdir(index.c_str(), 0755), 0);
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_TRUE(g_file_set_contents(regular.c_str(), "", 0, nullptr));
    ASSERT_EQ(chmod(regular.c_str(), 0600), 0);
    ASSERT_EQ(link(regular.c_str(), map.c_str()), 0);
    // Every close of the device opened for writing, through any of its names.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, device.c_str(), IN_CLOSE_WRITE), 0);
    auto written = [&] {
        alignas(struct inotify_event) char buf[4096];
        return read(watch, buf, sizeof(buf)) > 0;
    };

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const std::string a = index + "/a", b = index + "/b";
        while (!stop.load()) {
            if (link(device.c_str(), a.c_str()) == 0) {
                rename(a.c_str(), map.c_str());
            }
            if (link(regular.c_str(), b.c_str()) == 0) {
                rename(b.c_str(), map.c_str());
            }
        }
    });
    int taken = 0, refused = 0, opened = 0;
    for (int i = 0; i < 20000 && opened == 0; i++) {
        gint fd = -1;
        GError *err = nullptr;
        switch (nbd_store_lock_try(index.c_str(), &fd, &err)) {
        case NBD_STORE_LOCK_TAKEN:
            taken++;
            close(fd);
            break;
        case NBD_STORE_LOCK_FAILED:
            EXPECT_NE(std::string(err->message).find("is a character device"), std::string::npos)
                << err->message;
            refused++;
            break;
        default:
            ADD_FAILURE() << "neither taken nor refused";
        }
        g_clear_error(&err);
        opened += written() ? 1 : 0;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(opened, 0) << "the device was opened for writing (" << taken << " taken, "
                         << refused << " refused before)";
    EXPECT_GT(taken, 0);
    EXPECT_GT(refused, 0);
    close(watch);
}

// What stands in the bitmap's place and is not a regular file of this user is refused with
// an error that names it, at once (a FIFO is not waited on), and nothing is made or changed
// through it: a link's target is neither created nor locked. A bitmap of this user that group
// or others may open loses those rights, which is logged once.
TEST(StorageLock, OnlyARegularFileOfThisUserCarriesTheLock)
{
    TempDir tmp("kelvor_store_lock_kinds");
    ASSERT_FALSE(tmp.path.empty());
    const std::string index = tmp.path + "/index";
    const std::string map = index + "/map";
    const std::string elsewhere = tmp.path + "/elsewhere";
    const std::string target = elsewhere + "/target";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    int unix_fd = -1;
    const struct {
        const char *name;
        std::function<void()> make;
        std::string error;
    } cases[] = {
        {"a symbolic link to nothing", [&] { ASSERT_EQ(symlink(target.c_str(), map.c_str()), 0); },
         "is a symbolic link, which is never followed, not a regular file"},
        {"a symbolic link to another user's file",
         [&] {
             ASSERT_TRUE(g_file_set_contents(target.c_str(), "theirs", -1, nullptr));
             ASSERT_EQ(chown(target.c_str(), 65534, 65534), 0);
             ASSERT_EQ(symlink(target.c_str(), map.c_str()), 0);
         },
         "is a symbolic link, which is never followed, not a regular file"},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(map.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
        {"a directory", [&] { ASSERT_EQ(mkdir(map.c_str(), 0700), 0); },
         "is a directory, not a regular file"},
        {"a character device", [&] { ASSERT_EQ(mknod(map.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         "is a character device, not a regular file"},
        {"a socket",
         [&] {
             unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
             struct sockaddr_un un {};
             un.sun_family = AF_UNIX;
             snprintf(un.sun_path, sizeof(un.sun_path), "%s", map.c_str());
             ASSERT_EQ(bind(unix_fd, reinterpret_cast<sockaddr *>(&un), sizeof(un)), 0);
         },
         "is a socket, not a regular file"},
        {"another user's file",
         [&] {
             ASSERT_TRUE(g_file_set_contents(map.c_str(), "", -1, nullptr));
             ASSERT_EQ(chmod(map.c_str(), 0600), 0);
             ASSERT_EQ(chown(map.c_str(), 65534, 65534), 0);
         },
         "is owned by uid 65534 (nobody), not by this process's uid " +
             std::to_string(geteuid())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(loopfs::run("rm -rf " + index + " " + target));
        ASSERT_EQ(mkdir(index.c_str(), 0755), 0);
        c.make();
        struct stat before;
        ASSERT_EQ(lstat(map.c_str(), &before), 0);
        const std::string target_before = file_size(target) >= 0 ? "theirs" : "";
        gint fd = -1;
        GError *err = nullptr;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(nbd_store_lock_try(index.c_str(), &fd, &err), NBD_STORE_LOCK_FAILED);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
        EXPECT_EQ(fd, -1);
        ASSERT_NE(err, nullptr);
        EXPECT_EQ(std::string(err->message),
                  "the store's bitmap \"" + map + "\" (its lock) " + c.error +
                      ": the store is not opened");
        g_clear_error(&err);
        struct stat after;
        ASSERT_EQ(lstat(map.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        if (target_before.empty()) {
            EXPECT_EQ(file_size(target), -1) << "the link's target was made";
        }
        else {
            EXPECT_EQ(file_bytes(target), std::vector<guint8>({'t', 'h', 'e', 'i', 'r', 's'}));
            struct stat tb;
            ASSERT_EQ(stat(target.c_str(), &tb), 0);
            EXPECT_EQ(tb.st_uid, 65534u);
            int theirs = open(target.c_str(), O_RDWR);
            EXPECT_EQ(flock(theirs, LOCK_EX | LOCK_NB), 0) << "the link's target was locked";
            close(theirs);
        }
        // The store does not open either.
        struct event_base *base = event_base_new();
        store st(tmp.path, base);
        EXPECT_FALSE(st.open(NB * BS, BS));
        EXPECT_NE(st.error().find(map), std::string::npos) << st.error();
        EXPECT_EQ(file_size(st.data_file()), -1);
        st.close();
        event_base_free(base);
        if (unix_fd != -1) {
            close(unix_fd);
            unix_fd = -1;
        }
    }

    // Ours, but open to group and others: those rights go, said once.
    ASSERT_TRUE(loopfs::run("rm -rf " + index));
    ASSERT_EQ(mkdir(index.c_str(), 0755), 0);
    ASSERT_TRUE(g_file_set_contents(map.c_str(), "", -1, nullptr));
    ASSERT_EQ(chmod(map.c_str(), 0666), 0);
    stderr_capture log;
    for (int i = 0; i < 2; i++) {
        gint fd = -1;
        ASSERT_EQ(nbd_store_lock_try(index.c_str(), &fd, nullptr), NBD_STORE_LOCK_TAKEN);
        close(fd);
    }
    struct stat sb;
    ASSERT_EQ(stat(map.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    EXPECT_EQ(log.count("the store's bitmap " + map + " (its lock) could be opened by group "
                        "or others (mode 0666): now by its owner alone (mode 0600)"),
              1u)
        << log.text();
}

// A disk's contents are no other local user's: a store's data file is made mode 0600, as its
// bitmap and counter, whatever the umask lets through. A data file made beforehand keeps its
// mode; one that others may read is warned of at the open, naming it and its mode.
TEST(StorageModes, NewFilesAreTheOwnersAndAReadableDataFileIsWarnedOf)
{
    TempDir tmp("kelvor_store_modes");
    ASSERT_FALSE(tmp.path.empty());
    struct umask_guard {
        mode_t saved = umask(0);
        ~umask_guard() { umask(saved); }
    } open_umask;
    const struct {
        const char *name;
        int made;       // the mode of a data file made beforehand; -1: none, a new store
        unsigned mode;  // the data file's after the open
        bool warned;
    } cases[] = {
        {"a new store", -1, 0600, false},
        {"an image any local user may read", 0644, 0644, true},
        {"an image its group alone may read, as its owner chose", 0640, 0640, false},
    };
    auto mode_of = [](const std::string &f) {
        struct stat sb;
        return stat(f.c_str(), &sb) == 0 ? (unsigned)(sb.st_mode & 07777) : 07777u;
    };
    struct event_base *base = event_base_new();
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        store st(tmp.path + "/" + std::to_string(row++), base);
        ASSERT_EQ(mkdir(st.root.c_str(), 0755), 0);
        if (c.made >= 0) {
            ASSERT_EQ(mkdir(st.data_dir().c_str(), 0755), 0);
            int fd = open(st.data_file().c_str(), O_RDWR | O_CREAT | O_EXCL, c.made);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(ftruncate(fd, NB * BS), 0);
            close(fd);
        }
        stderr_capture log;
        ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
        st.close();
        EXPECT_EQ(mode_of(st.data_file()), c.mode);
        EXPECT_EQ(mode_of(st.map_file()), 0600u);
        EXPECT_EQ(mode_of(st.seq_file()), 0600u);
        gchar mode[8];
        g_snprintf(mode, sizeof(mode), "%04o", c.mode);
        EXPECT_EQ(log.count("the data file " + st.data_file() + " is mode " + mode +
                            ": any local user can read the disk (chmod o-r keeps it to its "
                            "owner)"),
                  c.warned ? 1u : 0u)
            << log.text();
    }
    event_base_free(base);
}

TEST(StorageXfs, ExtentHintIsSetAndOtherAttributesKept)
{
    loopfs::scratch_fs fs("xfs");
    ASSERT_TRUE(fs.ok()) << fs.error;
    struct event_base *base = event_base_new();
    {
        store st(fs.mnt, base);
        // A data file already there (its index merely missing), with an attribute of its own.
        ASSERT_EQ(mkdir(st.data_dir().c_str(), 0755), 0);
        int fd = open(st.data_file().c_str(), O_RDWR | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        struct fsxattr fa;
        ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &fa), 0);
        fa.fsx_xflags |= FS_XFLAG_NODUMP;
        ASSERT_EQ(ioctl(fd, FS_IOC_FSSETXATTR, &fa), 0);
        close(fd);

        ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
        fd = open(st.data_file().c_str(), O_RDONLY);
        ASSERT_EQ(ioctl(fd, FS_IOC_FSGETXATTR, &fa), 0);
        close(fd);
        EXPECT_TRUE(fa.fsx_xflags & FS_XFLAG_EXTSIZE);
        EXPECT_TRUE(fa.fsx_xflags & FS_XFLAG_NODUMP);
        EXPECT_EQ(fa.fsx_extsize, 262144u);

        // Written blocks inside a larger preallocated extent: only they count as data.
        put_block(st, 1, 0x11);
        put_block(st, 9, 0x99);
        st.close();
        unlink(st.map_file().c_str());
        ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
        st.close();
        EXPECT_EQ(set_bits(file_bytes(st.map_file())), (std::vector<guint64>{1, 9}));
    }
    event_base_free(base);
}

// A flush only writes back the pages of an index file that lies in allocated, written
// extents of its own on ext4 (data not journalled) or XFS: its write-back then changes no
// metadata, and the cache flush of the data file's fdatasync covers it. Every other index
// file is synced in full. A bitmap that grows is written in full, not left with a hole.
TEST(StorageFlush, IndexFilesAreOnlyWrittenBackWhenFullyAllocated)
{
    // Big enough for a bitmap of several file system blocks (64 KiB); the data file is sparse.
    constexpr guint64 BIG = 64 * 1024 * 8 * BS;
    struct event_base *base = event_base_new();
    const struct {
        const char *name;
        const char *fstype;
        const char *options;
        guint64 made;                           // the disk's size when made
        std::function<void(store &)> prepare;   // on the closed store, before it is opened
                                                // with a size of BIG
        bool map_writeback, seq_writeback;
    } cases[] = {
        {"a new store on ext4", "ext4", "", BIG, [](store &) {}, true, true},
        {"a new store on xfs", "xfs", "", BIG, [](store &) {}, true, true},
        {"ext4, the disk grew", "ext4", "", NB * BS, [](store &) {}, true, true},
        {"xfs, the disk grew", "xfs", "", NB * BS, [](store &) {}, true, true},
        {"ext4, a bitmap with a hole (grown by truncation)", "ext4", "", NB * BS,
         [](store &st) {
             int fd = open(st.map_file().c_str(), O_RDWR);
             ASSERT_EQ(ftruncate(fd, (off_t)(BIG / BS / 8)), 0);
             close(fd);
         },
         false, true},
        {"xfs, a bitmap with a hole (grown by truncation)", "xfs", "", NB * BS,
         [](store &st) {
             int fd = open(st.map_file().c_str(), O_RDWR);
             ASSERT_EQ(ftruncate(fd, (off_t)(BIG / BS / 8)), 0);
             close(fd);
         },
         false, true},
        {"ext4, a bitmap with an unwritten extent", "ext4", "", NB * BS,
         [](store &st) {
             int fd = open(st.map_file().c_str(), O_RDWR);
             ASSERT_EQ(ftruncate(fd, (off_t)(BIG / BS / 8)), 0);
             ASSERT_EQ(fallocate(fd, 0, 0, (off_t)(BIG / BS / 8)), 0);
             close(fd);
         },
         false, true},
        {"xfs, a counter in preallocated space", "xfs", "", BIG,
         [](store &st) {
             std::string seq = st.seq_file();
             ASSERT_EQ(unlink(seq.c_str()), 0);
             int fd = open(seq.c_str(), O_RDWR | O_CREAT, 0644);
             ASSERT_EQ(fallocate(fd, 0, 0, 8), 0);
             close(fd);
         },
         true, false},
        {"ext4 journalling data", "ext4", "data=journal", BIG, [](store &) {}, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        loopfs::scratch_fs fs(c.fstype, c.options);
        ASSERT_TRUE(fs.ok()) << fs.error;
        store st(fs.mnt, base);
        const bool grow = strstr(c.name, "grew") != nullptr;
        ASSERT_TRUE(st.open(c.made, BS)) << st.error();
        st.close();
        c.prepare(st);
        ASSERT_TRUE(st.open(BIG, BS)) << st.error();
        EXPECT_EQ((bool)st.s->map_writeback, c.map_writeback);
        EXPECT_EQ((bool)st.s->seq_writeback, c.seq_writeback);
        if (grow) {
            int fd = open(st.map_file().c_str(), O_RDONLY);
            EXPECT_EQ(lseek(fd, 0, SEEK_HOLE), (off_t)(BIG / BS / 8)) << "the grown bitmap has a hole";
            close(fd);
        }
        // Either way a flush makes the bits durable and says so.
        put_block(st, BIG / BS - 1, 0x7f);
        GArray *files = nbd_storage_flush_files(st.s);
        ASSERT_EQ(files->len, 3u);
        EXPECT_EQ((bool)g_array_index(files, struct nbd_flush_file, 1).writeback, c.map_writeback);
        EXPECT_EQ((bool)g_array_index(files, struct nbd_flush_file, 2).writeback, c.seq_writeback);
        EXPECT_EQ(nbd_storage_flush_run(st.s, files, nullptr), 0);
        st.close();
        EXPECT_TRUE(bit(file_bytes(st.map_file()), BIG / BS - 1));
    }
    event_base_free(base);
}

// The index on a file system whose write-back cannot be told to change no metadata (tmpfs):
// its files are synced in full, apart from the data file's device.
TEST(StorageFlush, IndexOnAnotherFileSystemIsSyncedInFull)
{
    loopfs::scratch_fs fs("ext4");
    ASSERT_TRUE(fs.ok()) << fs.error;
    std::string tmpfs = loopfs::make_tmpdir("tmpfs");
    ASSERT_TRUE(loopfs::run("mount -t tmpfs kelvor-test " + tmpfs));
    struct event_base *base = event_base_new();
    {
        store st(tmpfs, base);
        ASSERT_TRUE(st.open(NB * BS, BS, fs.mnt + "/data")) << st.error();
        EXPECT_FALSE(st.s->map_writeback);
        EXPECT_FALSE(st.s->seq_writeback);
        put_block(st, 3, 0x33);
        EXPECT_EQ(nbd_storage_flush_run(st.s, nbd_storage_flush_files(st.s), nullptr), 0);
    }
    event_base_free(base);
    umount2(tmpfs.c_str(), 0);
    loopfs::run("rm -rf " + tmpfs);
}

// A store that is opened and closed again, or that fails to open, gives back its descriptors
// and its kernel AIO context: the contexts are a host-wide resource that runs out.
TEST(StorageResources, OpenAndCloseLeaveNothingBehind)
{
    loopfs::scratch_fs fs("ext4");
    ASSERT_TRUE(fs.ok()) << fs.error;
    struct event_base *base = event_base_new();
    const struct {
        const char *name;
        bool opens, writes;
        std::function<void(store &)> prepare;
    } cases[] = {
        {"a store opened and closed", true, false, [](store &) {}},
        {"a store opened, written and closed", true, true, [](store &) {}},
        {"a refused open", false, false,
         [](store &st) {
             // An index without its data file.
             ASSERT_TRUE(st.open(NB * BS, BS)) << st.error();
             st.close();
             unlink(st.data_file().c_str());
         }},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = fs.mnt + "/res" + std::to_string(i++);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        store st(dir, base);
        c.prepare(st);
        auto before = process_resources();
        for (int round = 0; round < 3; round++) {
            ASSERT_EQ(st.open(NB * BS, BS), c.opens) << st.error();
            if (c.writes) {
                put_block(st, (guint64)round, 0x20);
            }
            st.close();
        }
        EXPECT_EQ(process_resources(), before);
    }
    event_base_free(base);
}

// A loop device of DEV bytes as the data file, the index in a scratch directory.
class StorageBlockDevice : public ::testing::Test {
  protected:
    static constexpr guint64 DEV = 16ull << 20;
    void SetUp() override
    {
        ASSERT_TRUE(dev.ok()) << "cannot set up a loop device: " << dev.error;
    }
    void TearDown() override
    {
        event_base_free(base);
        loopfs::run("rm -rf " + dir);
    }
    loopfs::loop_dev dev{DEV};
    std::string dir = loopfs::make_tmpdir("bdev");
    struct event_base *base = event_base_new();
};

TEST_F(StorageBlockDevice, DeviceIsTheDataFile)
{
    store st(dir, base);
    ASSERT_TRUE(st.open(DEV, BS, dev.dev)) << st.error();
    EXPECT_TRUE(st.s->is_bdev);
    // Nothing tells which blocks of a device hold data: all count as written.
    auto m = file_bytes(st.map_file());
    ASSERT_EQ(m.size(), DEV / BS / 8);
    EXPECT_EQ(set_bits(m).size(), DEV / BS);
    EXPECT_EQ(file_bytes(st.seq_file()), std::vector<guint8>(8, 0));

    abuf w(BS, 0x5a), r(BS);
    ASSERT_EQ(st.write_sync(100, 0, w.p, BS), 1);
    ASSERT_GT(st.read_sync(100, 0, r.p, BS), 0);
    EXPECT_EQ(memcmp(w.p, r.p, BS), 0);
    st.close();
    EXPECT_EQ(file_bytes(st.seq_file())[0], BS / 512);

    // Kept when present; a device cannot grow.
    ASSERT_TRUE(st.open(DEV, BS, dev.dev)) << st.error();
    st.close();
    EXPECT_FALSE(st.open(2 * DEV, BS, dev.dev));
    EXPECT_EQ(st.error(), "storage open error: block device " + dev.dev + " holds " +
                              std::to_string(DEV) + " bytes, less than the disk size " +
                              std::to_string(2 * DEV));
    EXPECT_EQ(file_bytes(st.map_file()).size(), DEV / BS / 8);
}

// A disk larger than its device is refused before anything is written: its last blocks would
// fail every read and write, and a failed request stops the daemon.
TEST_F(StorageBlockDevice, DeviceSmallerThanTheDiskIsRefused)
{
    store st(dir, base);
    const struct {
        guint64 disk;
        bool opens;
    } cases[] = {{DEV + BS, false}, {64 * DEV, false}, {DEV, true}, {DEV - BS, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.disk);
        EXPECT_EQ(st.open(c.disk, BS, dev.dev), c.opens) << st.error();
        if (!c.opens) {
            EXPECT_NE(st.error().find("less than the disk size"), std::string::npos);
            // Nothing but the empty bitmap of the store lock, which counts as none.
            EXPECT_EQ(file_size(st.map_file()), 0) << "a bitmap was written";
            EXPECT_EQ(file_size(st.seq_file()), -1) << "a counter was made";
        }
        st.close();
        loopfs::run("rm -rf " + st.index_dir());
    }
    // A disk that grows within its device keeps its bits, and the device's blocks past them
    // count as written: nothing tells which of them hold data.
    ASSERT_TRUE(st.open(DEV / 2, BS, dev.dev)) << st.error();
    st.close();
    const guint64 half = DEV / 2 / BS;
    std::vector<guint8> kept(half / 8, 0);
    kept[1] = 0x24;
    ASSERT_TRUE(g_file_set_contents(st.map_file().c_str(), reinterpret_cast<gchar *>(kept.data()),
                                    (gssize)kept.size(), nullptr));
    ASSERT_TRUE(st.open(DEV, BS, dev.dev)) << st.error();
    st.close();
    std::vector<guint64> want = {10, 13};
    for (guint64 b = half; b < DEV / BS; b++) {
        want.push_back(b);
    }
    EXPECT_EQ(set_bits(file_bytes(st.map_file())), want);
}

} // namespace

// The data lock: its open makes the data file of a new store (empty, the owner's alone, which
// the store's open counts as no data), refuses to make one beside an existing index, and holds
// the data of an open store against every other opener: a flock on a data file, the
// exclusive open of a device. The store is written only through the data that lock holds.
TEST(StorageDataLock, MadeForANewStoreRefusedBesideAnIndexAndHeldWhileOpen)
{
    TempDir tmp("kelvor_data_lock");
    ASSERT_FALSE(tmp.path.empty());
    struct event_base *base = event_base_new();
    store st(tmp.path, base);
    struct stat sb;
    {
        stderr_capture cap;
        gint fd = nbd_store_data_lock_open(st.data_dir().c_str(), st.index_dir().c_str(), &sb,
                                           nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(sb.st_size, 0);
        EXPECT_EQ(sb.st_mode & 07777, 0600u);
        ASSERT_EQ(nbd_store_data_lock_take(&fd, st.data_dir().c_str()), NBD_STORE_LOCK_TAKEN);
        gint map_fd = -1;
        ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &map_fd, nullptr),
                  NBD_STORE_LOCK_TAKEN);
        GError *err = nullptr;
        st.s = nbd_init_storage_locked(st.data_dir().c_str(), st.index_dir().c_str(),
                                       (tmp.path + "/dedup").c_str(), NB * BS, BS, 65536, 0,
                                       O_DIRECT, nullptr, base, map_fd, fd, &err);
        ASSERT_NE(st.s, nullptr) << err->message;
        // A new store, not data found without its index.
        EXPECT_EQ(cap.text().find("holds data in"), std::string::npos) << cap.text();
        EXPECT_EQ(cap.text().find("sector counter not found"), std::string::npos) << cap.text();
    }
    EXPECT_EQ(file_bytes(st.map_file()), std::vector<guint8>(NB / 8, 0));
    // Another opener of the data, a second process as a second daemon would be, is refused.
    auto other_takes = [&] {
        pid_t pid = fork();
        if (pid == 0) {
            struct stat ost;
            gint fd = nbd_store_data_lock_open(st.data_dir().c_str(), st.index_dir().c_str(),
                                               &ost, nullptr);
            _exit(fd >= 0 ? nbd_store_data_lock_take(&fd, st.data_dir().c_str()) : 99);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(other_takes(), NBD_STORE_LOCK_BUSY);
    st.close();
    EXPECT_EQ(other_takes(), NBD_STORE_LOCK_TAKEN);

    // A data file lost beside its index is not made again by the lock.
    ASSERT_EQ(unlink(st.data_file().c_str()), 0);
    GError *err = nullptr;
    EXPECT_EQ(nbd_store_data_lock_open(st.data_dir().c_str(), st.index_dir().c_str(), &sb, &err),
              -1);
    ASSERT_NE(err, nullptr);
    EXPECT_NE(std::string(err->message).find("is missing beside the existing map and seq"),
              std::string::npos)
        << err->message;
    g_clear_error(&err);
    EXPECT_NE(access(st.data_file().c_str(), F_OK), 0);

    // A data lock of another file than the one at the path: nothing is written.
    ASSERT_TRUE(loopfs::run("rm -rf " + tmp.path + "/index " + tmp.path + "/data"));
    const std::string other = tmp.path + "/other";
    gint fd = open(other.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    gint map_fd = -1;
    ASSERT_EQ(nbd_store_lock_try(st.index_dir().c_str(), &map_fd, nullptr), NBD_STORE_LOCK_TAKEN);
    ASSERT_EQ(mkdir(st.data_dir().c_str(), 0700), 0);
    close(open(st.data_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_EQ(nbd_init_storage_locked(st.data_dir().c_str(), st.index_dir().c_str(),
                                      (tmp.path + "/dedup").c_str(), NB * BS, BS, 65536, 0,
                                      O_DIRECT, nullptr, base, map_fd, fd, &err),
              nullptr);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->code, ESTALE) << err->message;
    g_clear_error(&err);
    event_base_free(base);
}

// A device's data lock is its exclusive open: held from the open of the store to its close,
// refused to another exclusive opener meanwhile (a second daemon, a mirror, a mount), and
// refused to the store while a file system is mounted on the device.
TEST_F(StorageBlockDevice, ItsDataLockIsTheExclusiveOpen)
{
    auto exclusive = [&] {
        int fd = open(dev.dev.c_str(), O_RDWR | O_EXCL | O_CLOEXEC);
        const int e = fd >= 0 ? 0 : errno;
        if (fd >= 0) {
            close(fd);
        }
        return e;
    };
    store st(dir, base);
    ASSERT_TRUE(st.open(DEV, BS, dev.dev)) << st.error();
    EXPECT_EQ(exclusive(), EBUSY);
    st.close();
    EXPECT_EQ(exclusive(), 0);

    ASSERT_TRUE(loopfs::run("mkfs.ext4 -q -F " + dev.dev));
    const std::string mnt = loopfs::make_tmpdir("bdev_mnt");
    ASSERT_EQ(mount(dev.dev.c_str(), mnt.c_str(), "ext4", 0, nullptr), 0);
    struct stat sb;
    gint fd = nbd_store_data_lock_open(dev.dev.c_str(), (dir + "/index").c_str(), &sb, nullptr);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(S_ISBLK(sb.st_mode));
    EXPECT_EQ(nbd_store_data_lock_take(&fd, dev.dev.c_str()), NBD_STORE_LOCK_BUSY);
    close(fd);
    umount(mnt.c_str());
    loopfs::run("rm -rf " + mnt);
}
