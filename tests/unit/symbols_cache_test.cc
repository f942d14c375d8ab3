// Symbol cache: the cache file created, kept when its digest matches, recreated when short,
// mismatched or the wrong size, refused through a symbolic link, at a non-regular file or
// when another user may change it;
// registration into the two lists, the mapped records, validation and the runner's order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "symbols_cache.h"
#include "temp_dir.h"

using cfg_testlib::log_capture;
using cfg_testlib::slurp;

namespace {

// Runs the symbol cache against real files in a temporary directory and compares its return value,
// the captured log and the bytes on disk with values built here. The layout under test is an array
// of saved_cache_item records followed by the 20-byte SHA-1 of the symbol names joined together,
// so a cache with no symbols is just the digest of "". Symbols are registered first and
// init_symbols_cache comes after, since it places the registered records in the mapped file. A
// cache_owner stands for one run of a configuration, and a second owner on the same path plays the
// restart that has to find the first one's data.
std::string sha1_bin(const std::string &data)
{
    GChecksum *cs = g_checksum_new(G_CHECKSUM_SHA1);
    g_checksum_update(cs, reinterpret_cast<const guchar *>(data.data()), (gssize)data.size());
    guint8 d[20];
    gsize len = sizeof(d);
    // len goes in as the buffer size and comes back as the digest length, 20 for SHA-1. Reading
    // the digest closes the checksum, so no further update may follow.
    g_checksum_get_digest(cs, d, &len);
    g_checksum_free(cs);
    return std::string(reinterpret_cast<char *>(d), len);
}

// Truncation keeps the inode of an existing file, and with it the owner and mode; only a new path
// gets fresh ones.
void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A failed stat gives -1, which cannot be mistaken for the 1000000000 the caller expects.
time_t mtime_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

// One configuration's pool with its cache, freed together as the supervisor frees them.
struct cache_owner {
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    struct symbols_cache_s *cache = new_symbols_cache(nullptr);
    // Runs at the end of the enclosing scope. Tests that need the first run finished before they
    // go on put the owner in a block of its own.
    ~cache_owner() { memory_pool_delete(pool); }
    gboolean init(const std::string &path, gboolean ignore = FALSE)
    {
        return init_symbols_cache(pool, cache, nullptr, path.c_str(), ignore);
    }
};

TEST(SymbolsCache, EmptyCacheFileIsCreatedThenKept)
{
    log_capture log;
    TempDir dir("kelvor-symcache");
    std::string path = dir.file("symbols.cache");
    {
        cache_owner o;
        ASSERT_TRUE(o.init(path)) << log.all();
    }
    // No symbol was registered, so there are zero records before the digest and the file is
    // exactly 20 bytes long.
    EXPECT_EQ(slurp(path), sha1_bin("")) << "only the digest of no names";
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Both runs may fall within the same second, so an unchanged mtime alone would prove nothing.
    // Backdating the file makes a rewrite visible, because it would bring the time back to the
    // present.
    struct utimbuf old = {1000000000, 1000000000};
    ASSERT_EQ(utime(path.c_str(), &old), 0);
    log.clear();
    {
        cache_owner o;
        ASSERT_TRUE(o.init(path));
    }
    EXPECT_EQ(mtime_of(path), 1000000000) << "a matching file is not rewritten";
    EXPECT_FALSE(log.has("recreate")) << log.all();

    // Without a file name nothing is read or written.
    cache_owner none;
    EXPECT_TRUE(init_symbols_cache(none.pool, none.cache, nullptr, nullptr, FALSE));
    // The cache argument, unlike the file name, is required: null fails even though the path is a
    // usable one.
    EXPECT_FALSE(init_symbols_cache(none.pool, nullptr, nullptr, path.c_str(), FALSE));
}

TEST(SymbolsCache, ShortMismatchedOrMissizedFilesAreRewritten)
{
    log_capture log;
    TempDir dir("kelvor-symcache");
    std::string path = dir.file("symbols.cache");
    // The message shows which check caught the file. Twenty 'x' bytes have the right size for zero
    // symbols, so only the digest differs and a mismatch is logged. The 5-byte, empty and 152 + 20
    // = 172-byte files have the wrong size; the last ends in the correct digest, so comparing
    // digests alone would accept it.
    struct Case {
        std::string content;
        const char *message;
        const char *why;
    } cases[] = {
        {"short", "recreate cache file", "fewer than 20 bytes"},
        {"", "recreate cache file", "empty"},
        {std::string(20, 'x'), "checksum mismatch, recreating file", "another set of names"},
        {std::string(152, '\0') + sha1_bin(""), "recreate cache file", "the digest matches, the size does not"},
    };
    for (const auto &c : cases) {
        spit(path, c.content);
        log.clear();
        cache_owner o;
        ASSERT_TRUE(o.init(path)) << c.why << "\n" << log.all();
        EXPECT_TRUE(log.has(c.message)) << c.why << "\n" << log.all();
        // Read while the owner is still alive: the new content must be in the file by the time
        // init returns, not only after the pool is deleted.
        EXPECT_EQ(slurp(path), sha1_bin("")) << c.why;
    }
}

TEST(SymbolsCache, UnusablePathsFailWithoutTouchingAnything)
{
    log_capture log;
    TempDir dir("kelvor-symcache");
    std::string target = dir.file("precious");
    spit(target, "do not overwrite");
    std::string link = dir.file("link.cache");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    std::string dangling = dir.file("dangling.cache");
    // The link's target does not exist. A plain creating open would follow the link and make that
    // file, which the access() check below would notice.
    ASSERT_EQ(symlink(dir.file("created-through-link").c_str(), dangling.c_str()), 0);
    std::string fifo = dir.file("fifo.cache");
    // A blocking open of a FIFO for reading or writing alone waits for the other end, so a
    // regression in this case can show up as a hang instead of a failed check.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const std::string paths[] = {link, dangling, fifo, dir.path, dir.file("no/such/dir/cache")};
    for (const auto &p : paths) {
        cache_owner o;
        EXPECT_FALSE(o.init(p)) << p;
    }
    EXPECT_EQ(slurp(target), "do not overwrite");
    EXPECT_EQ(access(dir.file("created-through-link").c_str(), F_OK), -1);
    EXPECT_TRUE(log.has("cannot create file " + dir.file("no/such/dir/cache"))) << log.all();
}

// A cache file that another user owns or that group or others may write is refused with the
// reason, and left as it was (not rewritten, mode kept), whether its digest matches or not.
TEST(SymbolsCache, FilesOthersMayChangeAreRefused)
{
    log_capture log;
    TempDir dir("kelvor-symcache");
    std::string path = dir.file("symbols.cache");
    // Any uid but the test's own will do; the second value is for a run that already has uid
    // 65534.
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    const struct {
        const char *why;
        uid_t owner;
        mode_t mode;
        std::string message; // empty: accepted
    } cases[] = {
        {"own file, 0600", geteuid(), 0600, ""},
        {"own file, 0644: others may only read", geteuid(), 0644, ""},
        {"another user's file", other, 0600, "owned by uid " + std::to_string(other) + ", not by uid " + std::to_string(geteuid())},
        {"group-writable", geteuid(), 0620, "group or others may write it"},
        {"other-writable", geteuid(), 0602, "group or others may write it"},
        {"mode 666", geteuid(), 0666, "group or others may write it"},
    };
    for (const auto &c : cases) {
        // The matching digest would normally be kept and the 8-byte "mismatch" rewritten. Trying
        // both shows that the refusal comes before either outcome.
        for (const std::string &content : {sha1_bin(""), std::string("mismatch")}) {
            SCOPED_TRACE(std::string(c.why) + (content.size() == 20 ? ", digest matches" : ", short"));
            spit(path, content);
            // Set explicitly because the umask limits the mode of a new file, and before chown
            // because an unprivileged process cannot change the mode of a file it has given away.
            ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
            // A group of -1 leaves the group alone. Handing a file to another uid needs privilege,
            // so that row can only get past this line when the test has it.
            ASSERT_EQ(chown(path.c_str(), c.owner, (gid_t)-1), 0) << strerror(errno);
            log.clear();
            {
                cache_owner o;
                EXPECT_EQ(o.init(path), c.message.empty()) << log.all();
                EXPECT_EQ(o.init(path, TRUE), c.message.empty()) << "also when dumping\n" << log.all();
            }
            struct stat st;
            ASSERT_EQ(stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, c.mode) << "the mode is the owner's to change";
            if (!c.message.empty()) {
                EXPECT_TRUE(log.has("cannot use cache file " + path + ": " + c.message)) << log.all();
                EXPECT_EQ(slurp(path), content) << "nothing written";
            } else {
                // Both contents end up the same: the matching file was kept, the short one
                // replaced.
                EXPECT_EQ(slurp(path), sha1_bin(""));
            }
            // The next round must create the file anew; truncating this one would carry over its
            // owner and mode.
            ASSERT_EQ(unlink(path.c_str()), 0);
        }
    }
}

TEST(SymbolsCache, RegisteredSymbolsAreMappedAndPersist)
{
    log_capture log;
    TempDir dir("kelvor-symcache");
    std::string path = dir.file("symbols.cache");
    std::string long_name(200, 'n');
    // Shared by both runs so that names and registration order are identical, without which the
    // second run's digest could differ. It takes a pointer to the cache pointer because the
    // register functions do.
    auto fill = [&](struct symbols_cache_s **c) {
        register_symbol(c, "a", 2.0, nullptr, nullptr);
        register_symbol(c, "b", -1.0, nullptr, nullptr);
        register_virtual_symbol(c, long_name.c_str(), 0.5);
    };
    {
        cache_owner o;
        fill(&o.cache);
        // "b" goes to the negative list for its weight of -1; "a" and the virtual symbol share the
        // static list, giving 1 + 2 = 3 items.
        EXPECT_EQ(o.cache->used_items, 3u);
        EXPECT_EQ(g_list_length(o.cache->static_items), 2u);
        ASSERT_EQ(g_list_length(o.cache->negative_items), 1u);
        auto *b = static_cast<struct cache_item *>(o.cache->negative_items->data);
        EXPECT_STREQ(b->s->symbol, "b");
        // Until this call there is no mapping and b->s is an ordinary record. Afterwards the item
        // has to point at its record in the file, so b is fetched again below.
        ASSERT_TRUE(o.init(path)) << log.all();
        // Records live in the mapping: a change there reaches the file.
        b = static_cast<struct cache_item *>(o.cache->negative_items->data);
        EXPECT_GE(reinterpret_cast<guint8 *>(b->s), static_cast<guint8 *>(o.cache->map));
        b->s->frequency = 42;
    }
    std::string file = slurp(path);
    ASSERT_EQ(file.size(), 3 * sizeof(struct saved_cache_item) + 20);
    struct saved_cache_item rec[3];
    // Copied out because the string's buffer is only bytes and need not be aligned for the struct.
    memcpy(rec, file.data(), sizeof(rec));
    EXPECT_STREQ(rec[0].symbol, "b") << "negative items first";
    EXPECT_EQ(rec[0].weight, -1.0);
    EXPECT_EQ(rec[0].frequency, 42u);
    // The order of the two static items is not part of the check, so a set accepts either.
    std::set<std::string> statics = {rec[1].symbol, rec[2].symbol};
    EXPECT_EQ(statics, (std::set<std::string>{"a", long_name.substr(0, 127)})) << "cut to 127 characters";
    // The digest covers the names as stored, cut and in file order, with no separators or
    // terminators: "b", "a" and 127 times 'n' make 129 bytes.
    std::string names = std::string(rec[0].symbol) + rec[1].symbol + rec[2].symbol;
    EXPECT_EQ(file.substr(3 * sizeof(struct saved_cache_item)), sha1_bin(names));

    // The next configuration with the same names maps the file again and keeps its figures.
    log.clear();
    cache_owner again;
    fill(&again.cache);
    ASSERT_TRUE(again.init(path));
    // The shortened word matches both "recreate" and "recreating", the two log texts for a
    // replaced file.
    EXPECT_FALSE(log.has("recreat")) << log.all();
    auto *b = static_cast<struct cache_item *>(again.cache->negative_items->data);
    EXPECT_EQ(b->s->frequency, 42u);
}

TEST(SymbolsCache, ValidationAgainstMetricSymbols)
{
    log_capture log;
    cfg_testlib::config c;
    static double w = 1.0;
    g_hash_table_insert(c->metrics_symbols, const_cast<gchar *>("IN_METRIC"), g_list_prepend(nullptr, &w));
    // Starts as null: the first register_symbol call creates the cache and stores it here.
    struct symbols_cache_s *cache = nullptr;
    register_symbol(&cache, "IN_METRIC", 1.0, nullptr, nullptr);
    register_symbol(&cache, "NOT_IN_METRIC", 1.0, nullptr, nullptr);
    register_callback_symbol(&cache, "CALLBACK", 1.0, nullptr, nullptr);
    g_hash_table_insert(c->metrics_symbols, const_cast<gchar *>("MISSING"), g_list_prepend(nullptr, &w));

    // The last argument decides what a discrepancy means. With FALSE it is logged and the cache
    // still passes; with TRUE the same cache fails.
    EXPECT_TRUE(validate_cache(cache, c.cfg, FALSE));
    EXPECT_TRUE(log.has("no weight registered for symbol NOT_IN_METRIC")) << log.all();
    EXPECT_FALSE(log.has("symbol CALLBACK")) << "callback items need no weight";
    EXPECT_TRUE(log.has("symbol 'MISSING' is registered in metric but not found in cache")) << log.all();
    EXPECT_FALSE(validate_cache(cache, c.cfg, TRUE));
    EXPECT_FALSE(validate_cache(nullptr, c.cfg, FALSE));
    EXPECT_TRUE(log.has("empty cache is invalid"));

    // The metric lists are the configuration's; free the ones made here before it goes.
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, c->metrics_symbols);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        // Frees the list nodes only; their data points at the static w, which must not be freed.
        g_list_free(static_cast<GList *>(v));
    }
    memory_pool_t *pool = memory_pool_new(memory_pool_get_size());
    // No cache_owner exists here, so the cache is given to a pool just for the deletion below to
    // release it. The null file name keeps this from touching the disk.
    init_symbols_cache(pool, cache, nullptr, nullptr, FALSE);
    memory_pool_delete(pool);
}

// The callback's only own argument is the symbol name, so the list it appends to is reached
// through this global. It points at a local vector of the runner test and is reset before that
// vector goes away.
std::vector<std::string> *ran = nullptr;
void record(gpointer, gpointer ud)
{
    ran->push_back(static_cast<const char *>(ud));
}

TEST(SymbolsCache, RunnerWalksNegativeThenStaticItemsAndSkipsVirtualOnes)
{
    log_capture log;
    std::vector<std::string> calls;
    ran = &calls;
    cache_owner o;
    register_callback_symbol_priority(&o.cache, "S_LOW", 1.0, 1, record, const_cast<char *>("S_LOW"));
    register_callback_symbol_priority(&o.cache, "S_HIGH", 1.0, 5, record, const_cast<char *>("S_HIGH"));
    // The weight is positive; the priority of -3 alone puts this item ahead of the static ones.
    // S_LOW is registered before S_HIGH, so the expected order can only come from sorting.
    register_callback_symbol_priority(&o.cache, "NEG", 1.0, -3, record, const_cast<char *>("NEG"));
    register_virtual_symbol(&o.cache, "VIRTUAL", 1.0);
    ASSERT_TRUE(init_symbols_cache(o.pool, o.cache, nullptr, nullptr, FALSE));

    // The cursor of one walk. Null starts at the first item, and it is null again when the walk
    // ends, so the same variable can begin the next walk.
    struct symbol_callback_data *save = nullptr;
    while (call_symbol_callback(nullptr, o.cache, &save)) {
    }
    EXPECT_EQ(save, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"NEG", "S_HIGH", "S_LOW"})) << "highest priority first";

    // Every 101st task re-sorts the cache.
    for (int i = 0; i < 100; i++) {
        while (call_symbol_callback(nullptr, o.cache, &save)) {
        }
    }
    EXPECT_TRUE(log.has("resort symbols cache")) << log.all();
    // One walk above and 100 here make 101, and the re-sort sets the counter back to zero.
    EXPECT_EQ(o.cache->uses, 0u);
    ran = nullptr;
}

} // namespace
