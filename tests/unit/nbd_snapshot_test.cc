// Snapshots at the storage level: a model of point-in-time images under overlapping writes
// whose I/O lands in an adversarial order, the space limit, the catalogue file, reopening,
// closing with I/O in flight, and failed or refused I/O.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "aio_fake.h"
#include "loop_fs.h"
#include "nbd_snapshot.h"
#include "nbd_view.h"
#include "sector_model.h"
#include "snapshot_catalogue.h"
#include "stderr_capture.h"
#include "storage_harness.h"

using namespace storage_harness;
using sector_model::check_and_adopt;
using sector_model::check_snapshot_read;
using sector_model::fill_pattern;
using sector_model::random_burst;
using sector_model::sector_tag;
using snapshot_catalogue::catalogue;
using snapshot_catalogue::catalogued;

namespace {

constexpr guint64 BS = 4096;
constexpr guint64 NB = 16;
constexpr guint64 SPB = BS / 512;  // sectors per block

struct op_result {
    int calls = 0;
    gint res = 0;
};

void write_cb(struct nbd_storage *, gint res, gpointer ud, gboolean)
{
    auto *r = static_cast<op_result *>(ud);
    r->calls++;
    r->res = res;
}

void read_cb(struct nbd_storage *, gint res, guint8 *, gpointer ud, gboolean)
{
    write_cb(nullptr, res, ud, FALSE);
}

// A snapshot's paths, as the storage names them.
std::string path_in(gboolean (*path_of)(const gchar *, gchar *, gsize), const std::string &dir)
{
    gchar buf[NBD_PATH_MAX];
    EXPECT_TRUE(path_of(dir.c_str(), buf, sizeof(buf))) << dir;
    return buf;
}

std::string snap_dir(store &st, const std::string &name)
{
    gchar buf[NBD_PATH_MAX];
    EXPECT_TRUE(nbd_snapshot_dir_path(st.data_dir().c_str(), name.c_str(), buf, sizeof(buf)));
    return buf;
}

std::string snap_data(const std::string &dir)
{
    return path_in(nbd_snapshot_data_path, dir);
}

std::string snap_map(const std::string &dir)
{
    return path_in(nbd_snapshot_map_path, dir);
}

std::string marker(store &st, const std::string &name)
{
    gchar buf[NBD_PATH_MAX];
    EXPECT_TRUE(nbd_snapshot_marker_path(st.data_dir().c_str(), name.c_str(), buf, sizeof(buf)));
    return buf;
}

std::string base_name(const std::string &path)
{
    return path.substr(path.rfind('/') + 1);
}

bool exists(const std::string &path)
{
    struct stat sb;
    return stat(path.c_str(), &sb) == 0;
}

class Snapshots : public ::testing::Test {
protected:
    std::unique_ptr<loopfs::scratch_fs> fs;
    struct event_base *base = nullptr;
    std::unique_ptr<store> st;
    aio_fake::kernel k;
    std::unique_ptr<aio_fake::install> fake;
    nbd_memory_account mem{};
    GArray *vec = nullptr;

    void SetUp() override
    {
        fs = std::make_unique<loopfs::scratch_fs>("ext4");
        ASSERT_TRUE(fs->ok()) << fs->error;
        base = event_base_new();
        st = std::make_unique<store>(fs->mnt, base);
        ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
        fake = std::make_unique<aio_fake::install>(k);
        vec = g_array_new(FALSE, TRUE, sizeof(struct aiovec));
    }
    void TearDown() override
    {
        k.refuse = nullptr;
        k.fail = nullptr;
        k.settle(base);
        st.reset();
        fake.reset();
        g_array_free(vec, TRUE);
        event_base_free(base);
        fs.reset();
    }

    // Made and referenced as the worker's listener would.
    struct nbd_snapshot *make(const std::string &name)
    {
        struct nbd_snapshot *snap = nullptr;
        if (!nbd_storage_make_snapshot(st->s, name.c_str(), &snap, 0)) {
            return nullptr;
        }
        nbd_snapshot_ref(snap);
        return snap;
    }
    // stop_snap: the last reference removes it.
    void stop(struct nbd_snapshot *snap)
    {
        snap->need_remove = TRUE;
        nbd_snapshot_unref(st->s, snap);
    }

    bool main_write(guint64 blk, guint64 off, guint8 *p, guint64 len, op_result *r)
    {
        return nbd_write_storage_block(st->s, blk, p, len, off, write_cb, r, vec, &mem);
    }
    void flush_vec()
    {
        if (vec->len > 0) {
            kelvor_aio_process_vector(st->s->data_fd, vec, st->s->aio);
            g_array_set_size(vec, 0);
        }
    }
    gint settled(op_result &r)
    {
        flush_vec();
        k.settle(base);
        return r.calls == 1 ? r.res : -2000 - r.calls;
    }
    gint write_block(guint64 blk, guint32 tag, guint64 nblocks = 1)
    {
        abuf b(nblocks * BS);
        fill_pattern(b.p, blk * SPB, nblocks * SPB, tag);
        op_result r;
        if (!main_write(blk, 0, b.p, nblocks * BS, &r)) {
            return -1000;
        }
        return settled(r);
    }
    std::vector<guint8> read_main()
    {
        std::vector<guint8> out(NB * BS);
        abuf b(NB * BS);
        op_result r;
        EXPECT_TRUE(nbd_read_storage_block(st->s, 0, b.p, NB * BS, 0, read_cb, &r, vec));
        EXPECT_GT(settled(r), 0);
        memcpy(out.data(), b.p, out.size());
        return out;
    }
    std::vector<guint8> read_snap(struct nbd_snapshot *snap, guint64 blk = 0, guint64 n = NB)
    {
        std::vector<guint8> out(n * BS);
        abuf b(n * BS, 0xee);
        op_result r;
        EXPECT_TRUE(nbd_read_storage_block_snapshot(st->s, snap, blk, b.p, n * BS, 0, read_cb, &r));
        EXPECT_GT(settled(r), 0);
        memcpy(out.data(), b.p, out.size());
        return out;
    }
    // Nothing of any request is left in the engine.
    void expect_idle(const std::vector<struct nbd_snapshot *> &snaps, gint ref = 1)
    {
        EXPECT_EQ(st->s->req_inflight, 0u);
        EXPECT_TRUE(k.pending.empty());
        EXPECT_EQ(mem.bytes, 0);
        for (auto *s : snaps) {
            EXPECT_EQ(g_hash_table_size(s->cow_blocks), 0u) << s->name;
            EXPECT_EQ(g_hash_table_size(s->main_reads), 0u) << s->name;
            EXPECT_EQ(g_queue_get_length(s->write_requests_locked), 0u) << s->name;
            EXPECT_EQ(s->ref, ref) << s->name;
        }
    }
};

// A view of the storage, closed when it goes.
std::shared_ptr<struct nbd_view> open_view(struct nbd_storage *storage, struct nbd_snapshot *snap,
                                           struct nbd_memory_account *mem)
{
    std::shared_ptr<struct nbd_view> view(new nbd_view{}, [](struct nbd_view *v) {
        nbd_view_close(v);
        delete v;
    });
    if (snap != nullptr) {
        nbd_view_open_snapshot(view.get(), storage, snap, mem, "[model]");
    } else {
        nbd_view_open_main(view.get(), storage, mem, "[model]");
    }
    return view;
}

struct snap_model {
    std::string name;
    struct nbd_snapshot *snap;
    std::vector<guint8> image;
    std::shared_ptr<struct nbd_view> view;
};

TEST_F(Snapshots, PointInTimeImagesSurviveAdversarialBursts)
{
    const unsigned long seed = sector_model::seed_from_env(20261217);
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    k.rng.seed(seed * 7 + 1);
    k.queue_full = 0.15;
    auto pick = [&](guint64 n) { return (guint64)(rng() % n); };
    const sector_model::burst_shape shape{NB, SPB, {0, NB - 1, 7, 8}, 3};

    // The bursts go through the views of the main disk and the snapshots, as a session's do.
    auto main_view = open_view(st->s, nullptr, &mem);
    std::vector<guint8> main_img(NB * BS, 0);
    std::vector<snap_model> snaps;
    guint32 tag = 1;
    int made = 0;
    constexpr int ROUNDS = 25;
    constexpr int BURSTS = 12;

    for (int round = 0; round < ROUNDS; round++) {
        // The set of snapshots changes only while nothing is in flight.
        if (!snaps.empty() && (snaps.size() == 3 || pick(3) == 0)) {
            size_t i = pick(snaps.size());
            std::string dir = snap_dir(*st, snaps[i].name);
            snaps[i].view.reset();
            stop(snaps[i].snap);
            EXPECT_FALSE(exists(dir));
            snaps.erase(snaps.begin() + (long)i);
        }
        for (guint64 n = 1 + pick(3 - snaps.size()); n > 0 && snaps.size() < 3; n--) {
            std::string name = "s" + std::to_string(made++);
            struct nbd_snapshot *snap = make(name);
            ASSERT_NE(snap, nullptr);
            snaps.push_back({name, snap, main_img, open_view(st->s, snap, &mem)});
        }

        for (int burst = 0; burst < BURSTS; burst++) {
            SCOPED_TRACE("round " + std::to_string(round) + " burst " + std::to_string(burst));
            auto b = random_burst(pick, 3 + pick(8), shape, snaps.size(), tag);
            std::vector<std::unique_ptr<abuf>> bufs;
            std::vector<op_result> results(b.ops.size());

            // Everything is submitted before anything is released.
            std::vector<struct nbd_view_io> ios(b.ops.size());
            for (size_t i = 0; i < b.ops.size(); i++) {
                const auto &o = b.ops[i];
                guint64 len = o.nsect * 512;
                bufs.push_back(std::make_unique<abuf>(len, 0xee));
                guint8 *p = bufs.back()->p;
                guint64 blk = o.sector / SPB;
                guint64 off = (o.sector % SPB) * 512;
                if (o.write) {
                    fill_pattern(p, o.sector, o.nsect, o.tag);
                }
                struct nbd_view *view = o.target < 0 ? main_view.get() : snaps[o.target].view.get();
                GError *err = nullptr;
                const enum nbd_view_status status =
                    o.write ? nbd_view_write(view, &ios[i], blk, p, len, off, write_cb, nullptr,
                                             &results[i], &err)
                            : nbd_view_read(view, blk, p, len, off, read_cb, &results[i], &err);
                ASSERT_EQ(status, NBD_VIEW_SUBMITTED) << (err != nullptr ? err->message : "");
                if (o.target < 0 && pick(3) == 0) {
                    nbd_view_batch_close(main_view.get(), __LINE__);
                }
            }
            nbd_view_batch_close(main_view.get(), __LINE__);
            k.settle(base);

            for (size_t i = 0; i < b.ops.size(); i++) {
                auto &o = b.ops[i];
                ASSERT_EQ(results[i].calls, 1) << "op tag " << o.tag;
                if (!o.write) {
                    ASSERT_GT(results[i].res, 0);
                    o.buf.assign(bufs[i]->p, bufs[i]->p + bufs[i]->len);
                    check_snapshot_read(o, snaps[o.target].name, snaps[o.target].image);
                    ASSERT_FALSE(HasFatalFailure());
                } else {
                    ASSERT_EQ(results[i].res, 1);
                }
            }
            std::vector<struct nbd_snapshot *> open;
            for (auto &m : snaps) {
                open.push_back(m.snap);
                ASSERT_FALSE(m.snap->corrupted) << m.name;
            }
            expect_idle(open);
            check_and_adopt("main disk", main_img, read_main(), b.main_writers);
            for (size_t i = 0; i < snaps.size(); i++) {
                check_and_adopt(snaps[i].name, snaps[i].image, read_snap(snaps[i].snap),
                                b.snap_writers[i]);
            }
        }
    }
}

TEST_F(Snapshots, SpaceLimitTable)
{
    struct limit_case {
        const char *name;
        guint64 limit_above;              // limit = space held + this
        std::vector<guint64> main_blocks;  // a main write over these
        guint64 snap_write_block;         // or, when not NB, a write into T
        bool s_corrupted, t_corrupted;
        unsigned long copy_reads;
    };
    const limit_case cases[] = {
        {"under the limit: the copy is made", 4 * BS, {3}, NB, false, false, 1},
        {"at the limit, every block held: straight to the data file", 0, {1}, NB, false, false, 0},
        {"at the limit, one block lacking: that snapshot is corrupted", 0, {1, 2}, NB, true,
         false, 0},
        {"a snapshot write at the limit: refused, every snapshot corrupted", 0, {}, 5, true, true,
         0},
    };
    // Removed files go into the trash, named after the file, its directory and the time.
    const std::string trash = st->data_dir() + "/deleted";
    ASSERT_EQ(mkdir(trash.c_str(), 0755), 0);
    auto trashed = [&](const std::string &prefix) {
        int n = 0;
        GDir *d = g_dir_open(trash.c_str(), 0, nullptr);
        while (const gchar *e = g_dir_read_name(d)) {
            n += g_str_has_prefix(e, prefix.c_str());
        }
        g_dir_close(d);
        return n;
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string sn = "s" + std::to_string(row), tn = "t" + std::to_string(row++);
        // T holds blocks 1 and 2, S only block 1.
        ASSERT_EQ(write_block(1, 0x100), 1);
        ASSERT_EQ(write_block(2, 0x200), 1);
        struct nbd_snapshot *t = make(tn);
        ASSERT_EQ(write_block(2, 0x201), 1);
        struct nbd_snapshot *s = make(sn);
        ASSERT_EQ(write_block(1, 0x101), 1);
        for (auto *x : {s, t}) {
            guint32 port = 0;
            ASSERT_TRUE(nbd_save_snapshot_data(st->s, x, &port, sizeof(port)));
        }
        ASSERT_EQ(st->s->cur_snap_space, 3 * BS);
        const auto t_before = read_snap(t);
        st->s->snap_limit = st->s->cur_snap_space + c.limit_above;

        const unsigned long reads = k.reads;
        if (!c.main_blocks.empty()) {
            guint64 first = c.main_blocks.front();
            ASSERT_EQ(write_block(first, 0x300, c.main_blocks.size()), 1);
        } else {
            abuf b(BS, 0x44);
            op_result r;
            EXPECT_FALSE(nbd_write_storage_block_snapshot(st->s, t, c.snap_write_block, b.p, BS, 0,
                                                          write_cb, &r, &mem));
            EXPECT_EQ(r.calls, 0);
        }
        EXPECT_EQ(k.reads - reads, c.copy_reads) << "reads of old contents";
        EXPECT_EQ(s->corrupted, c.s_corrupted);
        EXPECT_EQ(t->corrupted, c.t_corrupted);
        EXPECT_EQ(exists(marker(*st, sn)), c.s_corrupted);
        EXPECT_EQ(exists(marker(*st, tn)), c.t_corrupted);
        EXPECT_EQ(catalogue(st->s),
                  std::vector<catalogued>({{sn, c.s_corrupted, std::string(4, '\0')},
                                           {tn, c.t_corrupted, std::string(4, '\0')}}));
        if (!c.t_corrupted) {
            EXPECT_EQ(read_snap(t), t_before) << "an intact snapshot keeps its image";
        }
        expect_idle({s, t});
        stop(s);
        stop(t);
        EXPECT_EQ(st->s->cur_snap_space, 0u);
        EXPECT_FALSE(exists(marker(*st, sn)));
        EXPECT_TRUE(catalogue(st->s).empty());
        const std::string dir = snap_dir(*st, sn);
        EXPECT_EQ(trashed(base_name(snap_data(dir)) + "_" + base_name(dir) + "_"), 1);
        EXPECT_EQ(trashed(base_name(snap_map(dir)) + "_" + base_name(dir) + "_"), 1);
        EXPECT_EQ(trashed(base_name(marker(*st, sn)) + "_" + base_name(st->data_dir()) + "_"),
                  c.s_corrupted ? 1 : 0);
        st->s->snap_limit = 0;
    }
}

int tmp_files_in(const std::string &dir)
{
    int n = 0;
    GDir *d = g_dir_open(dir.c_str(), 0, nullptr);
    while (const gchar *e = g_dir_read_name(d)) {
        n += g_str_has_suffix(e, ".tmp");
    }
    g_dir_close(d);
    return n;
}

// Raw catalogue pieces: a record with any header, or bytes that end the file.
std::string raw_record(const std::string &name, guint32 datalen, guint8 corrupted, gsize data)
{
    nbd_snapshot_saved_data hdr = {};
    memcpy(hdr.name, name.data(), std::min(name.size(), sizeof(hdr.name)));
    hdr.datalen = GUINT32_TO_LE(datalen);
    hdr.corrupted = corrupted;
    std::string out(reinterpret_cast<const char *>(&hdr), sizeof(hdr));
    out += std::string(data, 'd');
    return out;
}

std::string record(const std::string &name, guint8 corrupted = 0)
{
    return raw_record(name, 4, corrupted, 4);
}

TEST_F(Snapshots, CatalogueTable)
{
    struct piece {
        std::string bytes;
        enum { VALID, INVALID, TAIL } kind;
    };
    struct cat_case {
        const char *name;
        std::vector<piece> file;
        std::vector<catalogued> walk;
    };
    const std::string d4(4, 'd');
    const cat_case cases[] = {
        {"records in file order, flags reported", {{record("a"), piece::VALID},
                                                    {record("b", 1), piece::VALID}},
         {{"a", false, d4}, {"b", true, d4}}},
        {"a length of 1 inside the file is skipped by it",
         {{raw_record("x", 1, 0, 1), piece::INVALID}, {record("a"), piece::VALID}},
         {{"a", false, d4}}},
        {"a length above 1 MiB inside the file is skipped by it",
         {{raw_record("x", NBD_SNAPSHOT_DATA_MAX + 1, 0, NBD_SNAPSHOT_DATA_MAX + 1), piece::INVALID},
          {record("a"), piece::VALID}},
         {{"a", false, d4}}},
        {"names that are not one path component are never acted on",
         {{record(std::string(128, 'n')), piece::INVALID}, {record("../a"), piece::INVALID},
          {record(""), piece::INVALID}, {record("a/b"), piece::INVALID}, {record(".."), piece::INVALID},
          {record("a"), piece::VALID}},
         {{"a", false, d4}}},
        {"a length that leaves the file ends the walk",
         {{record("a"), piece::VALID}, {raw_record("b", 100, 0, 10), piece::TAIL}},
         {{"a", false, d4}}},
        {"a cut header ends the walk",
         {{record("a"), piece::VALID}, {record("b").substr(0, 50), piece::TAIL}},
         {{"a", false, d4}}},
        {"an empty catalogue", {}, {}},
    };
    const std::string path = path_in(nbd_snapshot_catalogue_path, st->index_dir());
    nbd_snapshot z = {};
    z.name = const_cast<gchar *>("z");
    nbd_snapshot a = {};
    a.name = const_cast<gchar *>("a");
    const guint32 zport = 0x01020304;
    const std::string zdata(reinterpret_cast<const char *>(&zport), 4);

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string file;
        for (const auto &p : c.file) {
            file += p.bytes;
        }
        ASSERT_TRUE(g_file_set_contents(path.c_str(), file.data(), (gssize)file.size(), nullptr));
        EXPECT_EQ(catalogue(st->s), c.walk);

        // An append first drops a record cut short, so the new one is found.
        ASSERT_TRUE(nbd_save_snapshot_data(st->s, &z, zdata.data(), zdata.size()));
        auto want = c.walk;
        want.push_back({"z", false, zdata});
        EXPECT_EQ(catalogue(st->s), want);

        // The mark flags every record of the name in place, and only those.
        nbd_snapshot_mark_corrupted(st->s, &a);
        for (auto &w : want) {
            w.corrupted = w.corrupted || w.name == "a";
        }
        EXPECT_EQ(catalogue(st->s), want);
        EXPECT_TRUE(exists(marker(*st, "a")));
        unlink(marker(*st, "a").c_str());

        // A rewrite keeps every other record byte for byte, invalid ones included.
        ASSERT_TRUE(nbd_remove_snapshot_data(st->s, &a));
        std::erase_if(want, [](const catalogued &w) { return w.name == "a"; });
        EXPECT_EQ(catalogue(st->s), want);
        std::string expect_bytes;
        for (const auto &p : c.file) {
            // A record's bytes start with its NUL-terminated name.
            if (p.kind == piece::INVALID ||
                (p.kind == piece::VALID && std::string(p.bytes.c_str()) != "a")) {
                expect_bytes += p.bytes;
            }
        }
        expect_bytes += raw_record("z", 4, 0, 0) + zdata;
        auto bytes = file_bytes(path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expect_bytes);
        EXPECT_EQ(tmp_files_in(st->index_dir()), 0);
    }
}

// Runs f while files of this process cannot grow past max bytes (writes beyond fail with
// EFBIG instead of raising SIGXFSZ).
template <typename F> auto with_file_size_limit(rlim_t max, F f)
{
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    struct sigaction ign = {}, prev;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &prev);
    struct rlimit lim = {max, old.rlim_max};
    setrlimit(RLIMIT_FSIZE, &lim);
    auto r = f();
    setrlimit(RLIMIT_FSIZE, &old);
    sigaction(SIGXFSZ, &prev, nullptr);
    return r;
}

// Catalogue writes that the file system cuts short leave the catalogue as it was.
TEST_F(Snapshots, CatalogueWritesCutShortLeaveItAsItWas)
{
    const std::string path = path_in(nbd_snapshot_catalogue_path, st->index_dir());
    nbd_snapshot a = {}, b = {};
    a.name = const_cast<gchar *>("a");
    b.name = const_cast<gchar *>("b");
    guint32 port = 7;
    ASSERT_TRUE(nbd_save_snapshot_data(st->s, &a, &port, sizeof(port)));
    ASSERT_TRUE(nbd_save_snapshot_data(st->s, &b, &port, sizeof(port)));
    const auto before = file_bytes(path);

    // The append's record is cut after 60 bytes.
    EXPECT_FALSE(with_file_size_limit(before.size() + 60, [&] {
        return nbd_save_snapshot_data(st->s, &a, &port, sizeof(port));
    }));
    EXPECT_EQ(file_bytes(path), before);
    // The rewrite fails copying the first record into its new file.
    EXPECT_FALSE(with_file_size_limit(100, [&] { return nbd_remove_snapshot_data(st->s, &b); }));
    EXPECT_EQ(file_bytes(path), before);
    EXPECT_EQ(tmp_files_in(st->index_dir()), 0);
}

TEST_F(Snapshots, NamesAndExistingDirectories)
{
    const std::string invalid[] = {"", ".", "..", "a/b", "/a", std::string(128, 'n')};
    for (const auto &name : invalid) {
        SCOPED_TRACE("name \"" + name + "\"");
        EXPECT_EQ(make(name), nullptr);
        EXPECT_FALSE(exists(snap_dir(*st, name)));
        EXPECT_FALSE(nbd_storage_open_snapshot(st->s, name.c_str(), nullptr, 0));
    }
    struct nbd_snapshot *longest = make(std::string(127, 'n'));
    ASSERT_NE(longest, nullptr);
    EXPECT_EQ(make(std::string(127, 'n')), nullptr) << "a name that is open already";
    guint32 port = 1;
    ASSERT_TRUE(nbd_save_snapshot_data(st->s, longest, &port, sizeof(port)));
    EXPECT_EQ(catalogue(st->s)[0].name, std::string(127, 'n'));

    // A directory of the name that is already there is refused and left as it is, with the
    // files in it and the catalogue record of the name.
    const std::string dir = snap_dir(*st, "x");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(g_file_set_contents(snap_data(dir).c_str(), "keep", 4, nullptr));
    nbd_snapshot x = {};
    x.name = const_cast<gchar *>("x");
    ASSERT_TRUE(nbd_save_snapshot_data(st->s, &x, &port, sizeof(port)));
    EXPECT_EQ(make("x"), nullptr);
    EXPECT_EQ(file_bytes(snap_data(dir)), std::vector<guint8>({'k', 'e', 'e', 'p'}));
    EXPECT_EQ(catalogue(st->s).size(), 2u);
    EXPECT_EQ(nbd_storage_find_snapshot(st->s, "x"), nullptr);
    stop(longest);
}

// A name whose directory went away behind the catalogue's back: making it again clears the
// old record and the corruption marker, so the new snapshot is catalogued once and sound.
TEST_F(Snapshots, MakeClearsTheLeftoversOfANameWhoseDirectoryIsGone)
{
    nbd_snapshot y = {};
    y.name = const_cast<gchar *>("y");
    guint32 port = 1;
    ASSERT_TRUE(nbd_save_snapshot_data(st->s, &y, &port, sizeof(port)));
    nbd_snapshot_mark_corrupted_by_name(st->s, "y");
    ASSERT_TRUE(exists(marker(*st, "y")));
    ASSERT_FALSE(exists(snap_dir(*st, "y")));

    struct nbd_snapshot *snap = make("y");
    ASSERT_NE(snap, nullptr);
    EXPECT_FALSE(snap->corrupted);
    EXPECT_FALSE(exists(marker(*st, "y")));
    EXPECT_TRUE(catalogue(st->s).empty());
    ASSERT_TRUE(nbd_save_snapshot_data(st->s, snap, &port, sizeof(port)));
    EXPECT_EQ(catalogue(st->s), std::vector<catalogued>({{"y", false, std::string(
                                                              reinterpret_cast<char *>(&port),
                                                              sizeof(port))}}));
    stop(snap);
}

TEST_F(Snapshots, ReopenBringsBackThreeSnapshotsBitsAndMarks)
{
    const char *names[] = {"a", "b", "c"};
    const guint32 ports[] = {0, 5555, 0};
    std::vector<struct nbd_snapshot *> snaps;
    ASSERT_EQ(write_block(0, 1, NB), 1);
    for (int i = 0; i < 3; i++) {
        snaps.push_back(make(names[i]));
        ASSERT_NE(snaps.back(), nullptr);
        ASSERT_TRUE(nbd_save_snapshot_data(st->s, snaps.back(), &ports[i], 4));
        ASSERT_EQ(write_block(2 * i, 10 + i, 3), 1);
    }
    // b's copies fail: it is marked corrupted and gets no more copies.
    const gint bfd = snaps[1]->fd;
    k.fail = [bfd](const struct iocb *cb) { return (gint)cb->aio_fildes == bfd ? EIO : 0; };
    ASSERT_EQ(write_block(NB - 1, 20), 1);
    k.fail = nullptr;
    ASSERT_TRUE(snaps[1]->corrupted);
    ASSERT_EQ(write_block(NB - 2, 21), 1);

    std::vector<std::vector<guint8>> images, maps;
    for (auto *s : snaps) {
        images.push_back(read_snap(s));
        maps.push_back(file_bytes(snap_map(s->path)));
    }
    EXPECT_NE(maps[0], maps[2]);
    st->close();
    ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();

    const std::string d[] = {std::string("\0\0\0\0", 4), std::string("\xb3\x15\0\0", 4),
                             std::string("\0\0\0\0", 4)};
    ASSERT_EQ(catalogue(st->s), std::vector<catalogued>({{"a", false, d[0]},
                                                         {"b", true, d[1]},
                                                         {"c", false, d[2]}}));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(names[i]);
        struct nbd_snapshot *s = nullptr;
        ASSERT_TRUE(nbd_storage_open_snapshot(st->s, names[i], &s, 0));
        nbd_snapshot_ref(s);
        EXPECT_EQ(s->corrupted, i == 1);
        EXPECT_EQ(file_bytes(snap_map(s->path)), maps[i]);
        if (i != 1) {
            EXPECT_EQ(read_snap(s), images[i]);
        }
    }

    // After the disk grew a snapshot's bitmap no longer fits: it does not open, keeps its
    // files, and the worker marks it corrupted by name.
    st->close();
    ASSERT_TRUE(st->open((NB + 8) * BS, BS)) << st->error();
    EXPECT_FALSE(nbd_storage_open_snapshot(st->s, "a", nullptr, 0));
    EXPECT_TRUE(exists(snap_map(snap_dir(*st, "a"))));
    nbd_snapshot_mark_corrupted_by_name(st->s, "a");
    EXPECT_TRUE(catalogue(st->s)[0].corrupted);
    EXPECT_TRUE(exists(marker(*st, "a")));
}

// After a restart each reopened snapshot counts the data it holds, as much as it counted
// while it was written, on file systems without XFS's extent map (ext4, tmpfs) as on XFS, and
// the limit on the snapshots' space bounds them as before the restart: at the limit, a write
// to a block they lack makes no copy and corrupts them.
TEST_F(Snapshots, ReopenedSnapshotsCountWhatTheyHold)
{
    for (const std::string type : {"ext4", "tmpfs", "xfs"}) {
        SCOPED_TRACE(type);
        std::unique_ptr<loopfs::scratch_fs> other;  // the fixture's store is on ext4
        if (type != "ext4") {
            other = std::make_unique<loopfs::scratch_fs>(type);
            ASSERT_TRUE(other->ok()) << other->error;
            st = std::make_unique<store>(other->mnt, base);
            ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
        }
        ASSERT_EQ(write_block(0, 1, NB), 1);
        // a: blocks 0-5 and 14-15; b: 2-5 and 14-15; c: 14-15.
        std::map<std::string, guint64> held;
        const char *names[] = {"a", "b", "c"};
        const std::pair<guint64, guint64> writes[] = {{0, 4}, {2, 4}, {NB - 2, 2}};
        for (int i = 0; i < 3; i++) {
            ASSERT_NE(make(names[i]), nullptr);
            ASSERT_EQ(write_block(writes[i].first, 10 + i, writes[i].second), 1);
        }
        struct nbd_snapshot *s;
        TAILQ_FOREACH(s, &st->s->snapshots, next) {
            held[s->name] = s->occupied;
        }
        ASSERT_EQ(held, (std::map<std::string, guint64>{{"a", 8 * BS}, {"b", 6 * BS}, {"c", 2 * BS}}));
        ASSERT_EQ(st->s->cur_snap_space, 16 * BS);

        st->close();
        ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
        std::vector<struct nbd_snapshot *> snaps;
        for (const char *name : names) {
            SCOPED_TRACE(name);
            struct nbd_snapshot *r = nullptr;
            ASSERT_TRUE(nbd_storage_open_snapshot(st->s, name, &r, 0));
            nbd_snapshot_ref(r);
            EXPECT_EQ(r->occupied, held[name]);
            snaps.push_back(r);
        }
        EXPECT_EQ(st->s->cur_snap_space, 16 * BS);

        st->s->snap_limit = st->s->cur_snap_space;
        const unsigned long reads = k.reads;
        ASSERT_EQ(write_block(8, 20), 1);
        EXPECT_EQ(k.reads, reads) << "a copy was made past the limit";
        for (auto *r : snaps) {
            EXPECT_TRUE(r->corrupted) << r->name;
        }
        st->s->snap_limit = 0;
        st->close();
    }
}

// A snapshot's files hold the disk's old contents, no other local user's: its data file and
// bitmap are made mode 0600, as the catalogue, whatever the umask lets through. A data file
// that others may read keeps its mode and is warned of when the snapshot opens.
TEST_F(Snapshots, FilesAreTheOwnersAndAReadableDataFileIsWarnedOf)
{
    auto mode_of = [](const std::string &f) {
        struct stat sb;
        return stat(f.c_str(), &sb) == 0 ? (unsigned)(sb.st_mode & 07777) : 07777u;
    };
    const std::string dir = snap_dir(*st, "m");
    {
        struct umask_guard {
            mode_t saved = umask(0);
            ~umask_guard() { umask(saved); }
        } open_umask;
        ASSERT_NE(make("m"), nullptr);
        const guint32 port = 0;
        ASSERT_TRUE(nbd_save_snapshot_data(st->s, nbd_storage_find_snapshot(st->s, "m"), &port,
                                           sizeof(port)));
        ASSERT_EQ(write_block(3, 7), 1);
    }
    for (const std::string &f :
         {snap_data(dir), snap_map(dir), path_in(nbd_snapshot_catalogue_path, st->index_dir())}) {
        EXPECT_EQ(mode_of(f), 0600u) << f;
    }
    st->close();
    ASSERT_EQ(chmod(snap_data(dir).c_str(), 0644), 0);
    ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
    stderr_capture log;
    struct nbd_snapshot *again = nullptr;
    ASSERT_TRUE(nbd_storage_open_snapshot(st->s, "m", &again, 0));
    nbd_snapshot_ref(again);
    EXPECT_EQ(log.count("the data file " + snap_data(dir) + " is mode 0644: any local user can "
                        "read the snapshot (chmod o-r keeps it to its owner)"),
              1u)
        << log.text();
    EXPECT_EQ(mode_of(snap_data(dir)), 0644u);
    stop(again);
}

// Opening checks a snapshot against the disk: a bitmap of another length than the disk's
// does not open (its files stay, the worker marks it by name); a data file that ends before a
// block the bitmap holds opens corrupted (marker and catalogue flag), so it is listed and
// never served; a short data file whose missing part holds no block is sound.
TEST_F(Snapshots, OpeningChecksTheBitmapAndTheDataFileAgainstTheDisk)
{
    const struct {
        const char *name;
        bool copies;              // blocks 2 to 5 are copied into the snapshot
        gboolean (*file)(const gchar *, gchar *, gsize);  // its bitmap or its data file
        long long len;            // its new length in bytes
        bool opens;
        bool corrupted;
    } cases[] = {
        {"bitmap one byte too long", true, nbd_snapshot_map_path, (NB + 7) / 8 + 1, false, false},
        {"bitmap one byte too short", true, nbd_snapshot_map_path, (NB + 7) / 8 - 1, false, false},
        {"data file cut before a held block", true, nbd_snapshot_data_path, 4 * BS, true, true},
        {"data file cut inside the last held block", true, nbd_snapshot_data_path, 6 * BS - 512,
         true, true},
        {"data file cut after the last held block", true, nbd_snapshot_data_path, 6 * BS, true,
         false},
        {"empty data file, no held block", false, nbd_snapshot_data_path, 0, true, false},
    };
    ASSERT_EQ(write_block(0, 1, NB), 1);
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = "o" + std::to_string(row++);
        struct nbd_snapshot *s = make(name);
        ASSERT_NE(s, nullptr);
        const guint32 port = 0;
        ASSERT_TRUE(nbd_save_snapshot_data(st->s, s, &port, sizeof(port)));
        if (c.copies) {
            ASSERT_EQ(write_block(2, 0x100 + row, 4), 1);
        }
        const std::vector<guint8> image = read_snap(s);
        const std::vector<guint8> map = file_bytes(snap_map(snap_dir(*st, name)));
        st->close();
        const std::string file = path_in(c.file, snap_dir(*st, name));
        ASSERT_EQ(truncate(file.c_str(), (off_t)c.len), 0);
        ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();

        struct nbd_snapshot *again = nullptr;
        ASSERT_EQ(nbd_storage_open_snapshot(st->s, name.c_str(), &again, 0), c.opens);
        EXPECT_EQ(file_size(file), c.len) << "opening changed the file";
        if (!c.opens) {
            EXPECT_EQ(nbd_storage_find_snapshot(st->s, name.c_str()), nullptr);
            EXPECT_FALSE(exists(marker(*st, name)));
            continue;
        }
        nbd_snapshot_ref(again);
        EXPECT_EQ(file_bytes(snap_map(snap_dir(*st, name))), map) << "opening changed the bitmap";
        EXPECT_EQ(again->corrupted, c.corrupted);
        EXPECT_EQ(exists(marker(*st, name)), c.corrupted);
        bool flagged = false;
        for (const auto &rec : catalogue(st->s)) {
            flagged = flagged || (rec.name == name && rec.corrupted);
        }
        EXPECT_EQ(flagged, c.corrupted);
        if (!c.corrupted) {
            EXPECT_EQ(read_snap(again), image);
            // A copy past the end of the short file extends it.
            ASSERT_EQ(write_block(NB - 1, 0x200 + row), 1);
            EXPECT_TRUE(nbd_snapshot_block_is_set(again, NB - 1));
            EXPECT_EQ(read_snap(again), image);
        }
        stop(again);
    }
}

TEST_F(Snapshots, StopWithAReadInFlight)
{
    ASSERT_EQ(write_block(3, 0x33), 1);
    struct nbd_snapshot *s = make("r");
    ASSERT_NE(s, nullptr);
    abuf rb(BS, 0xee);
    op_result rr;
    ASSERT_TRUE(nbd_read_storage_block_snapshot(st->s, s, 3, rb.p, BS, 0, read_cb, &rr));
    ASSERT_EQ(k.pending.size(), 1u);

    // The read holds the snapshot: it stays until the read is answered.
    stop(s);
    ASSERT_EQ(nbd_storage_find_snapshot(st->s, "r"), s);
    EXPECT_TRUE(exists(snap_dir(*st, "r")));

    // A main write of the block copies it, but is not submitted while the read is held, so
    // the newest-first order cannot let it overtake the read.
    abuf wb(BS);
    fill_pattern(wb.p, 3 * SPB, SPB, 0x34);
    op_result wr;
    ASSERT_TRUE(main_write(3, 0, wb.p, BS, &wr));
    flush_vec();
    while (k.pending.size() > 1 || !k.done.empty()) {
        k.complete(k.pending.size() - 1);
        k.collect(base);
    }
    ASSERT_EQ(k.pending.size(), 1u);
    EXPECT_EQ((gint)k.pending[0]->aio_fildes, st->s->data_fd);
    EXPECT_EQ(k.pending[0]->aio_lio_opcode, IOCB_CMD_PREAD);
    EXPECT_EQ(wr.calls, 0);

    k.settle(base);
    EXPECT_EQ(rr.calls, 1);
    EXPECT_GT(rr.res, 0);
    EXPECT_EQ(sector_tag(rb.p, 3 * SPB), 0x33u);
    EXPECT_EQ(wr.calls, 1);
    EXPECT_EQ(wr.res, 1);
    EXPECT_EQ(nbd_storage_find_snapshot(st->s, "r"), nullptr);
    EXPECT_FALSE(exists(snap_dir(*st, "r")));
    expect_idle({});
}

TEST_F(Snapshots, StopWithACopyInFlight)
{
    ASSERT_EQ(write_block(4, 0x44), 1);
    struct nbd_snapshot *s = make("c");
    struct nbd_snapshot *t = make("keep");
    abuf w1(BS), w2(BS);
    fill_pattern(w1.p, 4 * SPB, SPB, 0x45);
    fill_pattern(w2.p, 4 * SPB, SPB, 0x46);
    op_result r1, r2;
    ASSERT_TRUE(main_write(4, 0, w1.p, BS, &r1));
    ASSERT_EQ(k.pending.size(), 1u) << "the read of the old contents";
    // The second write waits for the first one's copies.
    ASSERT_TRUE(main_write(4, 0, w2.p, BS, &r2));
    ASSERT_EQ(k.pending.size(), 1u);
    stop(s);
    ASSERT_EQ(nbd_storage_find_snapshot(st->s, "c"), s) << "held by the chains";

    k.settle(base);
    EXPECT_EQ(r1.calls, 1);
    EXPECT_EQ(r1.res, 1);
    EXPECT_EQ(r2.calls, 1);
    EXPECT_EQ(r2.res, 1);
    EXPECT_EQ(nbd_storage_find_snapshot(st->s, "c"), nullptr);
    EXPECT_FALSE(exists(snap_dir(*st, "c")));
    EXPECT_EQ(sector_tag(read_snap(t, 4, 1).data(), 4 * SPB), 0x44u);
    expect_idle({t});
}

// Closing the storage while a copy is in flight: the chain still finishes (without a
// callback), then the storage and its snapshots close, and the copy is there at reopening.
TEST_F(Snapshots, StorageCloseWithACopyInFlight)
{
    ASSERT_EQ(write_block(5, 0x55), 1);
    struct nbd_snapshot *s = make("kept");
    abuf w(BS);
    fill_pattern(w.p, 5 * SPB, SPB, 0x56);
    op_result r;
    ASSERT_TRUE(main_write(5, 0, w.p, BS, &r));
    ASSERT_EQ(k.pending.size(), 1u);
    const int fds = process_resources().first;
    nbd_close_storage(st->s, nullptr);
    st->s = nullptr;
    EXPECT_NE(s->fd, -1);
    k.settle(base);
    EXPECT_EQ(r.calls, 0);
    EXPECT_LT(process_resources().first, fds);

    ASSERT_TRUE(st->open(NB * BS, BS)) << st->error();
    struct nbd_snapshot *again = nullptr;
    ASSERT_TRUE(nbd_storage_open_snapshot(st->s, "kept", &again, 0));
    nbd_snapshot_ref(again);
    EXPECT_TRUE(nbd_snapshot_block_is_set(again, 5));
    EXPECT_EQ(sector_tag(read_snap(again, 5, 1).data(), 5 * SPB), 0x55u);
    EXPECT_EQ(sector_tag(read_main().data() + 5 * BS, 5 * SPB), 0x56u);
}

TEST_F(Snapshots, FailedOldContentsReadCorruptsInsteadOfCopying)
{
    ASSERT_EQ(write_block(6, 0x66), 1);
    struct nbd_snapshot *s = make("s");
    struct nbd_snapshot *t = make("t");
    const gint dfd = st->s->data_fd;
    k.fail = [dfd](const struct iocb *cb) {
        return (gint)cb->aio_fildes == dfd && cb->aio_lio_opcode == IOCB_CMD_PREAD ? EIO : 0;
    };
    const unsigned long writes = k.writes;
    ASSERT_EQ(write_block(6, 0x67), 1);
    k.fail = nullptr;
    EXPECT_EQ(k.writes - writes, 1u) << "only the main write, no copy of an unread buffer";
    for (auto *x : {s, t}) {
        EXPECT_TRUE(x->corrupted);
        EXPECT_FALSE(nbd_snapshot_block_is_set(x, 6));
        EXPECT_TRUE(exists(marker(*st, x->name)));
    }
    EXPECT_EQ(sector_tag(read_main().data() + 6 * BS, 6 * SPB), 0x67u);
    expect_idle({s, t});
}

// A submission the AIO layer refuses completes its request once, with an error where the
// request's own data could not be moved, and leaves nothing in progress: a later write of
// the same block completes. A request that only the snapshot's own file failed says so
// (NBD_SNAPSHOT_FAULT, the snapshot corrupted), one the main data file failed gives its errno.
TEST_F(Snapshots, RefusedSubmissionsCompleteOnce)
{
    struct refuse_case {
        const char *name;
        bool refuse_read;   // else a write
        int fd_kind;        // 0 data file, 1 the snapshot's file
        int request;        // 0 main write, 1 snapshot read, 2 snapshot write
        bool held;          // the snapshot holds the block before the request
        gint res;           // what the request reports; 1: success
        bool corrupts;
    };
    const refuse_case cases[] = {
        {"the read of the old contents", true, 0, 0, false, 1, true},
        {"a copy write", false, 1, 0, false, 1, true},
        {"the main write after its copies", false, 0, 0, false, -EINVAL, false},
        {"a snapshot read of its copy", true, 1, 1, true, NBD_SNAPSHOT_FAULT, true},
        {"a snapshot read from the main disk", true, 0, 1, false, -EINVAL, false},
        {"a snapshot write into a held block", false, 1, 2, true, NBD_SNAPSHOT_FAULT, true},
        {"the copy of a snapshot write", false, 1, 2, false, NBD_SNAPSHOT_FAULT, true},
        {"the old contents of a snapshot write", true, 0, 2, false, NBD_SNAPSHOT_FAULT, true},
    };
    int row = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const guint64 blk = 2 + row;
        ASSERT_EQ(write_block(blk, 0x700 + row), 1);
        struct nbd_snapshot *s = make("r" + std::to_string(row++));
        if (c.held) {
            ASSERT_EQ(write_block(blk, 0x800), 1);  // now s holds blk
        }
        const gint fd = c.fd_kind == 0 ? st->s->data_fd : s->fd;
        const int op = c.refuse_read ? IOCB_CMD_PREAD : IOCB_CMD_PWRITE;
        k.refuse = [fd, op](const struct iocb *cb) {
            return (gint)cb->aio_fildes == fd && cb->aio_lio_opcode == op ? EINVAL : 0;
        };
        abuf b(BS);
        fill_pattern(b.p, blk * SPB, SPB, 0x900);
        op_result r;
        if (c.request == 0) {
            ASSERT_TRUE(main_write(blk, 0, b.p, BS, &r));
        } else if (c.request == 1) {
            ASSERT_TRUE(nbd_read_storage_block_snapshot(st->s, s, blk, b.p, BS, 0, read_cb, &r));
        } else {
            ASSERT_TRUE(nbd_write_storage_block_snapshot(st->s, s, blk, b.p, BS, 0, write_cb, &r,
                                                         &mem));
        }
        flush_vec();
        k.settle(base);
        k.refuse = nullptr;
        EXPECT_EQ(r.calls, 1);
        if (c.res > 0) {
            EXPECT_GT(r.res, 0);
        } else {
            EXPECT_EQ(r.res, c.res);
        }
        EXPECT_EQ(s->corrupted, c.corrupts);
        EXPECT_EQ(exists(marker(*st, s->name)), c.corrupts);
        expect_idle({s});
        EXPECT_EQ(write_block(blk, 0xa00), 1);
        stop(s);
    }
}

// A FLUSH made on a thread covers what a snapshot's copies changed: its data file and its
// bitmap, which is only mapped (no descriptor stays open for it).
TEST_F(Snapshots, FlushFilesCoverEverySnapshotsDataAndBitmap)
{
    struct nbd_snapshot *a = make("a");
    struct nbd_snapshot *b = make("b");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    GArray *fds = nbd_storage_flush_files(st->s);
    std::set<std::string> files;
    for (guint i = 0; i < fds->len; i++) {
        const auto &f = g_array_index(fds, struct nbd_flush_file, i);
        EXPECT_EQ((bool)f.snapshot, i > 2)
            << "the data file, the bitmap and the counter come first, then the snapshots'";
        std::string target = fd_target(f.fd);
        ASSERT_FALSE(target.empty());
        files.insert(target);
        // A snapshot's bitmap is made in full: only its pages are written back; its data
        // file is sparse, so a copy into it may allocate blocks: synced in full.
        if (f.snapshot) {
            EXPECT_EQ((bool)f.writeback, target == snap_map(target.substr(0, target.rfind('/'))))
                << target;
        }
    }
    for (auto *s : {a, b}) {
        EXPECT_EQ(files.count(snap_data(s->path)), 1u) << s->name;
        EXPECT_EQ(files.count(snap_map(s->path)), 1u) << s->name;
    }
    EXPECT_EQ(nbd_storage_flush_run(st->s, fds, nullptr), 0);
    stop(a);
    stop(b);
}

// Snapshots' files change only through writes into their data files: a flush syncs them when
// a copy into a snapshot or a write to a snapshot's port completed (or a snapshot was opened)
// since the last flush that finished began, and leaves them alone otherwise.
TEST_F(Snapshots, FlushSyncsSnapshotFilesOnlyWhenWrittenSince)
{
    struct nbd_snapshot *a = make("a");
    ASSERT_NE(a, nullptr);
    auto snapshot_files = [&]() {
        GArray *fds = nbd_storage_flush_files(st->s);
        guint n = 0;
        for (guint i = 0; i < fds->len; i++) {
            n += g_array_index(fds, struct nbd_flush_file, i).snapshot ? 1 : 0;
        }
        EXPECT_EQ(nbd_storage_flush_run(st->s, fds, nullptr), 0);
        return n;
    };
    auto snap_write = [&](guint64 blk) {
        abuf b(BS);
        fill_pattern(b.p, blk * SPB, SPB, 0x5e);
        op_result r;
        EXPECT_TRUE(nbd_write_storage_block_snapshot(st->s, a, blk, b.p, BS, 0, write_cb, &r,
                                                     &mem));
        return settled(r);
    };
    const struct {
        const char *step;
        std::function<gint()> act;   // 1 when it did its write
        guint files;                 // the snapshot's files the next flush takes
    } steps[] = {
        {"the snapshot is new", [] { return 1; }, 2},
        {"nothing was written", [] { return 1; }, 0},
        {"a main write copied a block into the snapshot", [&] { return write_block(5, 0x51); }, 2},
        {"a main write to a block the snapshot holds", [&] { return write_block(5, 0x52); }, 0},
        {"a write to the snapshot's port", [&] { return snap_write(9); }, 2},
        {"a write to a block of the snapshot's own", [&] { return snap_write(9); }, 2},
        {"a flush after the one that covered it", [] { return 1; }, 0},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.step);
        ASSERT_EQ(s.act(), 1);
        EXPECT_EQ(snapshot_files(), s.files);
    }
    stop(a);
}

} // namespace
