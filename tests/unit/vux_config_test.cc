// The configuration file grammar, key by key, and the settings line of the start-up.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <climits>
#include <string>
#include <syslog.h>

#include "config.h"
#include "syslog.h"
#include "vux_testlib.h"

using vuxtest::VuxTest;

namespace {

// Checks the configuration parser by writing small files into a scratch directory, running
// config_load() on them and comparing the global cfg_ settings with expected values. Accepted
// files are loaded in the test process, so their settings can be read afterwards through
// setting(). Rejected files end the process, so they run in a child whose exit status and standard
// error are compared instead. The settings are shared global state, so they must be reset before
// each case that relies on the defaults. The last tests cover names and log lines, which depend on
// the syslog writer rather than on a file.
class VuxConfig : public VuxTest {
protected:
    // Must outlive every config_load() of the test and stay unmodified, since opt_config borrows
    // its character buffer.
    std::string path;

    void SetUp() override
    {
        VuxTest::SetUp();
        // Start each case from the defaults.
        config_module_teardown();
        config_module_setup();
        path = root + "/vux.conf";
        opt_config = path.c_str();
    }

    void TearDown() override
    {
        // Back to a string literal, because path is destroyed with the fixture and a test may have
        // pointed opt_config at a local string of its own.
        opt_config = "/brastovane/etc/vux.conf";
        VuxTest::TearDown();
    }

    // Only for text that should be accepted, as a rejected file would end the whole test program.
    // Settings are not reset here: a test that loads twice and wants defaults in between has to
    // reset the module itself.
    void load(const std::string &text)
    {
        vuxtest::write_file(path, text);
        config_load();
    }
};

// One accepted file. A non-null text selects a string comparison, even when it is empty; a null
// text means that number is compared.
struct good_case {
    const char *line;
    const char *key; // the setting checked
    const char *text;
    long number;
};

// Gives any setting as text, so that one comparison serves strings and integers alike. An unknown
// key yields a marker that matches no expected value, so a misspelt row fails instead of passing
// unnoticed.
std::string setting(const char *key)
{
    // Holds the addresses of the settings, not their values, so each call sees what the latest
    // load left. Exactly one of the two pointers is set in each row, and the lookup relies on
    // that.
    struct {
        const char *key;
        char **text;
        int *num;
    } const table[] = {
        {"syslog_ident", &cfg_syslog_ident, nullptr},
        {"syslog_facility", nullptr, &cfg_syslog_facility},
        {"syslog_priority", nullptr, &cfg_syslog_priority},
        {"pid_file", &cfg_pid_file, nullptr},
        {"local_nodes", &cfg_local_nodes, nullptr},
        {"unicast_mode", nullptr, &cfg_unicast_mode},
        {"unicast_hosts", &cfg_unicast_hosts, nullptr},
        {"bind_interface", &cfg_bind_interface, nullptr},
        {"bind_port", nullptr, &cfg_bind_port},
        {"ctrl_address", &cfg_ctrl_address, nullptr},
        {"ctrl_port", nullptr, &cfg_ctrl_port},
        {"multicast_address", &cfg_multicast_address, nullptr},
        {"node_lock_timeout_ms", nullptr, &cfg_node_lock_timeout_ms},
        {"datastore_lock_timeout_ms", nullptr, &cfg_datastore_lock_timeout_ms},
        {"vdisk_lock_timeout_ms", nullptr, &cfg_vdisk_lock_timeout_ms},
        {"fence_check", &cfg_fence_check, nullptr},
        {"ping_interval", nullptr, &cfg_ping_interval},
        {"heartbeat_interval", nullptr, &cfg_heartbeat_interval},
        {"stats_interval", nullptr, &cfg_stats_interval},
    };
    for (auto &t : table)
        if (std::string(t.key) == key)
            return t.text ? std::string(*t.text) : std::to_string(*t.num);
    return "<no such key>";
}

TEST_F(VuxConfig, DefaultsBeforeAnyLine)
{
    // An empty file is valid and leaves each default in place.
    load("");
    EXPECT_EQ(setting("syslog_ident"), "vux");
    EXPECT_EQ(cfg_syslog_facility, LOG_DAEMON);
    EXPECT_EQ(cfg_syslog_priority, LOG_INFO);
    EXPECT_EQ(setting("pid_file"), "/var/run/vux.pid");
    EXPECT_EQ(setting("bind_port"), "8000");
    EXPECT_EQ(setting("ctrl_port"), "31337");
    EXPECT_EQ(setting("multicast_address"), "224.123.123.123");
    EXPECT_EQ(setting("node_lock_timeout_ms"), "750");
    EXPECT_EQ(setting("fence_check"), "/usr/morvatheldrisken/fencecheck");
    EXPECT_EQ(setting("ping_interval"), "90");
    EXPECT_EQ(setting("heartbeat_interval"), "30");
    EXPECT_EQ(setting("stats_interval"), "60");
}

TEST_F(VuxConfig, AcceptedLines)
{
    // Rows worth knowing before changing the parser: a number ends at its first non-digit, so
    // 8000x gives 8000, and abc gives 0, which passes only where 0 is in range. Only the outer
    // pair of quotes is removed, so "a"b" keeps its inner quote, and blanks within quotes survive.
    // Facility and priority names ignore case. When a key is repeated, the last line wins.
    const good_case cases[] = {
        {"bind_port = 9000\n", "bind_port", nullptr, 9000},
        {"bind_port=1\n", "bind_port", nullptr, 1},
        {"bind_port = 65535\n", "bind_port", nullptr, 65535},
        {"bind_port = 8000x\n", "bind_port", nullptr, 8000},
        {"\t ctrl_port\t=\t 4000 \t\n", "ctrl_port", nullptr, 4000},
        {"ctrl_port = +77\n", "ctrl_port", nullptr, 77},
        {"unicast_mode = abc\n", "unicast_mode", nullptr, 0},
        {"unicast_mode = 5\n", "unicast_mode", nullptr, 5},
        {"node_lock_timeout_ms = 0\n", "node_lock_timeout_ms", nullptr, 0},
        {"vdisk_lock_timeout_ms = 60000\n", "vdisk_lock_timeout_ms", nullptr, 60000},
        {"stats_interval = 86400\n", "stats_interval", nullptr, 86400},
        {"ping_interval = 3600\n", "ping_interval", nullptr, 3600},
        {"pid_file = /run/x.pid\n", "pid_file", "/run/x.pid", 0},
        {"fence_check = \"/opt/fence check\"\n", "fence_check", "/opt/fence check", 0},
        {"fence_check = \"\"\n", "fence_check", "", 0},
        {"fence_check = \"a\"b\"\n", "fence_check", "a\"b", 0},
        {"ctrl_address = \"  spaced  \"  \n", "ctrl_address", "  spaced  ", 0},
        {"multicast_address = \"224.1.1.1, 224.2.2.2\"\n", "multicast_address",
         "224.1.1.1, 224.2.2.2", 0},
        {"bind_interface = abcdefghijklmno\n", "bind_interface", "abcdefghijklmno", 0},
        {"syslog_ident = vux-test\n", "syslog_ident", "vux-test", 0},
        {"syslog_facility = LOCAL3\n", "syslog_facility", nullptr, LOG_LOCAL3},
        {"syslog_facility = security\n", "syslog_facility", nullptr, LOG_AUTH},
        {"syslog_priority = Warning\n", "syslog_priority", nullptr, LOG_WARNING},
        {"syslog_priority = none\n", "syslog_priority", nullptr, 0x10},
        {"# bind_port = 1\nbind_port = 2\n", "bind_port", nullptr, 2},
        {";comment\n   \n\t\nbind_port = 3\n", "bind_port", nullptr, 3},
        {"bind_port = 4\nbind_port = 5\n", "bind_port", nullptr, 5},
    };
    for (const good_case &c : cases) {
        SCOPED_TRACE(c.line);
        // SetUp() runs once for the whole table, so each row resets the settings itself. Otherwise
        // the 3 that one row stores in bind_port would still be there when the next row starts.
        config_module_teardown();
        config_module_setup();
        load(c.line);
        if (c.text)
            EXPECT_EQ(setting(c.key), c.text);
        else
            EXPECT_EQ(setting(c.key), std::to_string(c.number));
    }
}

TEST_F(VuxConfig, LongestLineFits)
{
    // 1022 characters and the newline fill the 1024-byte buffer exactly.
    std::string line = "fence_check = " + std::string(1022 - 14, 'x');
    load(line + "\n");
    // The key, the equals sign and the blanks around it take 14 characters, which leaves 1008 for
    // the value; a shorter result would mean it was cut.
    EXPECT_EQ(strlen(cfg_fence_check), 1022u - 14);
}

struct bad_case {
    // Written exactly as given. Rows bring their own newline, because a last line without one is
    // itself a rejected case.
    std::string text;
    std::string message; // standard error, whole
};

TEST_F(VuxConfig, RejectedFilesExitWithStatusOne)
{
    const std::string e = "error: config_load(): ";
    // The newline counts towards the line limit: 1023 characters before it are one too many. A
    // comment sign counts only in the first column, keys are case-sensitive, and a carriage return
    // is not a blank. Numbers are range-checked before being narrowed to int: -4294935959 plus
    // 2^32 is 31337, a valid port if it wrapped. Values beyond long are reported as LONG_MAX. In
    // the last row a good first line does not save the file.
    const bad_case cases[] = {
        {"bind_port = 8000", e + "Config line too long\n"},
        {"fence_check = " + std::string(1023 - 14, 'x') + "\n", e + "Config line too long\n"},
        {"  # not a comment\n", e + "Broken config line `  # not a comment'\n"},
        {"ctrl_address = two words\n", e + "Broken config line `ctrl_address = two words'\n"},
        {"= 5\n", e + "Broken config line `= 5'\n"},
        {"bind_port 5\n", e + "Broken config line `bind_port 5'\n"},
        {"bind_port = 5\r\n", e + "Broken config line `bind_port = 5\r'\n"},
        {"Bind_Port = 5\n", e + "Unknown config option `Bind_Port'\n"},
        {"bogus = 1\n", e + "Unknown config option `bogus'\n"},
        {"bind_port = 0\n", e + "Incorrect bind_port value: 0\n"},
        {"bind_port = 65536\n", e + "Incorrect bind_port value: 65536\n"},
        {"bind_port = -1\n", e + "Incorrect bind_port value: -1\n"},
        {"ctrl_port = 70000\n", e + "Incorrect ctrl_port value: 70000\n"},
        // Would wrap to 8000 in 32 bits.
        {"bind_port = 4294975296\n", e + "Incorrect bind_port value: 4294975296\n"},
        {"ctrl_port = -4294935959\n", e + "Incorrect ctrl_port value: -4294935959\n"},
        {"unicast_mode = 2147483648\n", e + "Incorrect unicast_mode value: 2147483648\n"},
        {"unicast_mode = 99999999999999999999\n",
         e + "Incorrect unicast_mode value: " + std::to_string(LONG_MAX) + "\n"},
        {"unicast_mode = -1\n", e + "Incorrect unicast_mode value: -1\n"},
        {"ping_interval = -5\n", e + "Incorrect ping_interval value: -5\n"},
        {"heartbeat_interval = 3601\n", e + "Incorrect heartbeat_interval value: 3601\n"},
        {"stats_interval = 86401\n", e + "Incorrect stats_interval value: 86401\n"},
        {"node_lock_timeout_ms = 60001\n", e + "Incorrect node_lock_timeout_ms value: 60001\n"},
        {"datastore_lock_timeout_ms = -1\n",
         e + "Incorrect datastore_lock_timeout_ms value: -1\n"},
        {"syslog_facility = local8\n", e + "Incorrect syslog_facility value: `local8'\n"},
        {"syslog_priority = loud\n", e + "Incorrect syslog_priority value: `loud'\n"},
        {"bind_interface = abcdefghijklmnop\n",
         e + "Incorrect bind_interface value: `abcdefghijklmnop'\n"},
        {"bind_port = 1\nbogus\n", e + "Broken config line `bogus'\n"},
    };
    for (const bad_case &c : cases) {
        // Shortened, since one row is over a thousand characters long.
        SCOPED_TRACE(c.text.substr(0, 60));
        vuxtest::write_file(path, c.text);
        // The child process does the parsing and exits, so the settings here stay untouched and
        // rows need no reset. Eq() demands the whole of standard error; a plain string would be
        // taken as a pattern that may match just a part.
        EXPECT_EXIT(config_load(), ::testing::ExitedWithCode(1), ::testing::Eq(c.message));
    }
}

TEST_F(VuxConfig, MissingFileExitsWithoutFallback)
{
    std::string missing = root + "/none.conf";
    opt_config = missing.c_str();
    // The error has to name the path that was asked for, which shows that no other file was tried
    // in its place.
    EXPECT_EXIT(config_load(), ::testing::ExitedWithCode(1),
                ::testing::Eq("error: config_load(): fopen(" + missing +
                              "): No such file or directory\n"));
}

TEST_F(VuxConfig, UnreadableFileIsAReadError)
{
    // A directory opens for reading but fails at the first read.
    opt_config = db.c_str();
    // A failed read must not pass for the end of the file: an empty file is valid, so the program
    // would carry on with defaults.
    EXPECT_EXIT(config_load(), ::testing::ExitedWithCode(1),
                ::testing::Eq("error: config_load(): Error reading config\n"));
}

TEST_F(VuxConfig, DumpNamesEverySetting)
{
    // Loads the aliases security and error, which the dump has to print as auth and err.
    // work_directory has no row in setting(), so it is checked here.
    load("syslog_facility = security\nsyslog_priority = error\nbind_port = 8001\n"
         "work_directory = /srv/db\n");
    // Drops whatever was logged so far, so that the count below covers config_dump() alone.
    vuxtest::captured().clear();
    config_dump();
    // Fatal on failure, because the next lines index the first entry.
    ASSERT_EQ(vuxtest::captured().size(), 1u);
    EXPECT_EQ(vuxtest::captured()[0].first, LOG_INFO);
    EXPECT_EQ(vuxtest::captured()[0].second,
              "syslog_ident=vux syslog_facility=auth syslog_priority=err "
              "pid_file=/var/run/vux.pid work_directory=/srv/db "
              "local_nodes=/brastovane/local_nodes unicast_mode=0 "
              "unicast_hosts=/brastovane/unicast_hosts bind_interface=eth0 bind_port=8001 "
              "ctrl_address=127.0.0.1 ctrl_port=31337 multicast_address=224.123.123.123 "
              "node_lock_timeout_ms=750 datastore_lock_timeout_ms=750 "
              "vdisk_lock_timeout_ms=750 fence_check=/usr/morvatheldrisken/fencecheck "
              "ping_interval=90 heartbeat_interval=30 stats_interval=60");
}

TEST(VuxConfigNames, FirstNameOfTheTable)
{
    // A null name skips that lookup. Where several names share a value the first in the table is
    // expected, so LOG_AUTH gives auth and not security. LOG_EMERG is 0, which is also the kernel
    // facility, so one row checks both tables. Facility codes sit above three priority bits, hence
    // the shift by 3 for the value just past the last regular facility.
    const struct {
        int value;
        const char *facility;
        const char *priority;
    } cases[] = {
        {LOG_AUTH, "auth", nullptr},        {LOG_LOCAL3, "local3", nullptr},
        {LOG_DAEMON, "daemon", nullptr},    {LOG_ERR, nullptr, "err"},
        {LOG_WARNING, nullptr, "warn"},     {LOG_EMERG, "kern", "emerg"},
        {0x10, nullptr, "none"},            {LOG_NFACILITIES << 3, "mark", nullptr},
    };
    for (auto &c : cases) {
        if (c.facility) {
            EXPECT_STREQ(config_facility_name(c.value), c.facility);
        }
        if (c.priority) {
            EXPECT_STREQ(config_priority_name(c.value), c.priority);
        }
    }
}

TEST_F(VuxConfig, LogLineForm)
{
    vux_log(LOG_ERR, "NodeLoad", "Failed to load %s/memavail: %d", "/db/Node/7", -1);
    // The log_ macros take the name of the calling function, and the body of a gtest case is a
    // method called TestBody. vux_log() is given the name explicitly.
    log_notice("Exit...");
    log_debug("x=%u", 5u);
    ASSERT_EQ(vuxtest::captured().size(), 3u);
    EXPECT_EQ(vuxtest::captured()[0],
              std::make_pair(LOG_ERR, std::string("error: NodeLoad(): Failed to load "
                                                  "/db/Node/7/memavail: -1")));
    EXPECT_EQ(vuxtest::captured()[1],
              std::make_pair(LOG_NOTICE, std::string("notice: TestBody(): Exit...")));
    EXPECT_EQ(vuxtest::captured()[2].second, "debug: TestBody(): x=5");
}

TEST(VuxSyslogBeforeSetup, LinesGoToStandardError)
{
    // An earlier test in the same process may have left the module set up. Tearing it down must
    // bring back the default writer, which the next assertion confirms before anything is logged.
    if (syslog_module_initialized)
        syslog_module_teardown();
    ASSERT_EQ(syslog_writer, syslog_default_writer);
    // Capturing has to begin before the call, as the line is written straight to standard error.
    testing::internal::CaptureStderr();
    vux_log(LOG_WARNING, "config_load", "early %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "warn: config_load(): early 1\n");
}

} // namespace
