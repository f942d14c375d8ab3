// The running daemon's symbol cache file and debug address list: the file made at start-up
// and listed by -C, an unusable cache path (or a file others may write) refused at start and,
// at a reload, kept from taking the service down; conditional debug output switched on by a list that covers every address.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "nbd_e2e.h"

using namespace nbde2e;

namespace {

std::string cache_key(const std::string &path)
{
    return "  <cache_file>" + path + "</cache_file>\n";
}

// SHA-1 of no input: the whole file when no symbol is registered.
const std::string EMPTY_DIGEST("\xda\x39\xa3\xee\x5e\x6b\x4b\x0d\x32\x55\xbf\xef\x95\x60\x18\x90\xaf\xd8\x07\x09", 20);

} // namespace

TEST(SymbolCache, StartCreatesTheFileAndDumpListsIt)
{
    NbdServer srv("16m", [](KelvorConfig &c, TempDir &d) { c.extra_root = cache_key(d.file("symbols.cache")); });
    ASSERT_TRUE(srv.ready()) << srv.log();
    std::string cache = srv.file("symbols.cache");
    EXPECT_EQ(read_file(cache), EMPTY_DIGEST);
    struct stat st;
    ASSERT_EQ(stat(cache.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    Process dump(kelvor_args({"-C", "-i", "-c", srv.sup->cfg_path}), srv.sup->dir.path());
    auto status = dump.wait_exit(END_DEADLINE);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << dump.err();
    std::string rule(65, '-');
    EXPECT_EQ(dump.out(), "Symbols cache\n" + rule + "\n| Pri  | Symbol                | Weight | Frequency | Avg. time |\n" +
                              rule + "\n");
}

TEST(SymbolCache, UnusablePathStopsTheStart)
{
    TempDir dir;
    std::string precious = dir.file("precious");
    write_file(precious, "keep");
    std::string link = dir.file("link.cache");
    ASSERT_EQ(symlink(precious.c_str(), link.c_str()), 0);
    // A file every user may write, whose content would otherwise be taken as it is.
    std::string open_to_all = dir.file("open.cache");
    write_file(open_to_all, EMPTY_DIGEST);
    ASSERT_EQ(chmod(open_to_all.c_str(), 0666), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {dir.file("missing/symbols.cache"), "cannot create file " + dir.file("missing/symbols.cache")},
        {link, "cannot open file " + link},
        {open_to_all, "cannot use cache file " + open_to_all + ": group or others may write it"},
    };
    for (const auto &c : cases) {
        KelvorConfig cfg = KelvorConfig::single(dir);
        cfg.extra_root = cache_key(c.path);
        std::string path = write_config(dir, "kelvor.xml", cfg);
        Process p(kelvor_args({"-f", "-i", "-c", path}), dir.path());
        auto status = p.wait_exit(END_DEADLINE);
        ASSERT_TRUE(status.has_value()) << c.path;
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << p.err();
        EXPECT_NE(p.err().find(c.message), std::string::npos) << p.err();
        EXPECT_EQ(p.err().find("starting nbd process"), std::string::npos) << "no worker before the cache";
    }
    EXPECT_EQ(read_file(precious), "keep");
    EXPECT_EQ(read_file(open_to_all), EMPTY_DIGEST);
    struct stat st;
    ASSERT_EQ(stat(open_to_all.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u) << "the mode is the owner's to change";
}

TEST(SymbolCache, ReloadWithUnusableCacheKeepsServing)
{
    NbdServer srv("16m", [](KelvorConfig &c, TempDir &d) { c.extra_root = cache_key(d.file("symbols.cache")); });
    ASSERT_TRUE(srv.ready()) << srv.log();
    auto data = pattern(4096, 3);
    {
        Nbd nbd(srv.port);
        ASSERT_TRUE(nbd.ok());
        ASSERT_TRUE(nbd.pwrite(data, 8192));
        ASSERT_TRUE(nbd.flush());
    }
    std::string open_to_all = srv.file("open.cache");
    write_file(open_to_all, EMPTY_DIGEST);
    ASSERT_EQ(chmod(open_to_all.c_str(), 0666), 0);
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {srv.file("missing/symbols.cache"), "cannot create file " + srv.file("missing/symbols.cache")},
        {open_to_all, "cannot use cache file " + open_to_all + ": group or others may write it"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        pid_t old = srv.sup->only_worker();
        size_t refused = count_of(srv.log(), "cannot init symbols cache of new config, revert to old one");
        KelvorConfig broken = srv.sup->cfg;
        broken.extra_root = cache_key(c.path);
        broken.level = "debug";
        write_config(srv.sup->dir, "kelvor.xml", broken);
        srv.sup->proc->signal(SIGHUP);
        ASSERT_TRUE(srv.sup->proc->wait_err("cannot init symbols cache of new config, revert to old one",
                                            START_DEADLINE, static_cast<int>(refused) + 1))
            << srv.log();
        EXPECT_NE(srv.log().find(c.message), std::string::npos) << srv.log();
        EXPECT_EQ(srv.log().find("config rereaded successfully"), std::string::npos);

        // The configuration in force keeps its worker, which serves on, untouched.
        EXPECT_EQ(srv.sup->only_worker(), old);
        EXPECT_EQ(count_of(srv.log(), "send signal to worker"), 0u) << srv.log();
        EXPECT_TRUE(srv.sup->proc->running());
        {
            Nbd nbd(srv.port);
            ASSERT_TRUE(nbd.ok());
            EXPECT_EQ(nbd.pread(4096, 8192), data);
        }
        EXPECT_EQ(srv.log().find("calling sigsuspend"), std::string::npos) << "the new level never took effect";
    }
    EXPECT_EQ(read_file(open_to_all), EMPTY_DIGEST);

    // Mended, the next reload goes through.
    write_config(srv.sup->dir, "kelvor.xml", srv.sup->cfg);
    srv.sup->proc->signal(SIGHUP);
    ASSERT_TRUE(srv.sup->proc->wait_err("config rereaded successfully", START_DEADLINE))
        << srv.log();
}

TEST(DebugAddressList, ListCoveringEveryAddressTurnsOnConditionalDebug)
{
    KelvorSupervisor sup([](KelvorConfig &c, TempDir &) { c.extra_logging = "    <debug_ip>10.0.0.0/8; 192.168.0.0/16</debug_ip>\n"; });
    ASSERT_TRUE(sup.wait_workers(1)) << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("activating pid", START_DEADLINE)) << sup.log();
    // The callers pass 255.255.255.255, which these networks do not cover.
    EXPECT_EQ(sup.log().find("calling sigsuspend"), std::string::npos) << sup.log();
    EXPECT_EQ(sup.log().find("dev_flags= "), std::string::npos);

    sup.cfg.extra_logging = "    <debug_ip>0.0.0.0/0</debug_ip>\n";
    write_config(sup.dir, "kelvor.xml", sup.cfg);
    sup.proc->signal(SIGHUP);
    ASSERT_TRUE(sup.proc->wait_err("config rereaded successfully", START_DEADLINE)) << sup.log();
    // The level stays "info"; only the list lets the supervisor's and the new worker's
    // debug lines through.
    ASSERT_TRUE(sup.proc->wait_err("supervisor_main_loop: calling sigsuspend", START_DEADLINE))
        << sup.log();
    ASSERT_TRUE(sup.proc->wait_err("nbd_parse_dev_flags: dev_flags= 0", START_DEADLINE))
        << sup.log();
}
