// The configuration dump: its text, and a full configuration that reads back the same.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "cfg_testlib.h"
#include "config.h"

using namespace cfg_testlib;

namespace {

// Checks the configuration dump by writing loaded configurations with xml_dump_config and looking
// at the result in two ways. One test dumps a full file, loads the dump into a second
// configuration and compares the two field by field; another compares pieces of the dump with
// exact expected text. The last test dumps nothing and only checks that the example configuration
// loads with the expected values. The helpers flatten GLib tables and lists into standard
// containers, so that hash order and section order do not affect a comparison.
const std::string full_fixture = std::string(TEST_FIXTURES_DIR) + "/cfg/full.xml";
const std::string example_config = std::string(TEST_SOURCE_DIR) + "/examples/kelvor.xml";

// Post-loading runs only when the read succeeded, and a failure of either step makes the load
// fail.
bool load_file(config &c, const std::string &path)
{
    return read_xml_config(c.cfg, path.c_str()) && post_load_config(c.cfg);
}

// Building a std::string from a null pointer is undefined, so null gets a visible text. Two unset
// fields then compare equal, while unset and empty stay different.
std::string str(const gchar *s)
{
    return s != nullptr ? s : "<null>";
}

// What the dump carries of a worker section, comparable across reads.
std::string worker_summary(const struct worker_conf *w)
{
    std::string s = str(w->worker != nullptr ? w->worker->name : nullptr) + "|" +
                    str(w->bind_host) + "|" + std::to_string(w->bind_family) + "|" +
                    std::to_string(w->bind_port) + "|" + std::to_string(w->count) + "|" +
                    std::to_string(w->rlimit_nofile) + "|" + std::to_string(w->rlimit_maxcore);
    // A hash table is walked in no fixed order. Sorting by key first gives two equal tables the
    // same summary.
    std::map<std::string, std::string> params;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, w->params);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        auto *p = static_cast<struct wrk_param *>(v);
        std::string vals;
        // is_list tells which member of d holds the value. List values are bracketed in list
        // order: "ab" and "c" give [ab][c], which cannot be mistaken for "a" and "bc", and a
        // changed order shows as a difference.
        if (!p->is_list) {
            vals = p->d.param;
        } else {
            for (GList *cur = p->d.list; cur != nullptr; cur = cur->next) {
                vals += std::string("[") + static_cast<const gchar *>(cur->data) + "]";
            }
        }
        params[static_cast<const gchar *>(k)] = vals;
    }
    for (const auto &p : params) {
        s += "|" + p.first + "=" + p.second;
    }
    return s;
}

// The dump writes the later section first, so a reread list may be ordered differently. A multiset
// ignores the order but still counts two identical sections twice.
std::multiset<std::string> workers_of(const config &c)
{
    std::multiset<std::string> res;
    for (GList *cur = c->workers; cur != nullptr; cur = cur->next) {
        res.insert(worker_summary(static_cast<struct worker_conf *>(cur->data)));
    }
    return res;
}

std::map<std::string, std::string> table_of(GHashTable *t)
{
    std::map<std::string, std::string> res;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, t);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        res[static_cast<const gchar *>(k)] = static_cast<const gchar *>(v);
    }
    return res;
}

// Each table value is a list of options for the module named by the key. Option o with value 1 in
// module m becomes "m.o=1", and a repeated option is counted each time.
std::multiset<std::string> module_options_of(const config &c)
{
    std::multiset<std::string> res;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, c->modules_opts);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        for (GList *cur = static_cast<GList *>(v); cur != nullptr; cur = cur->next) {
            auto *o = static_cast<struct module_opt *>(cur->data);
            res.insert(std::string(static_cast<const gchar *>(k)) + "." + o->param + "=" +
                       o->value);
        }
    }
    return res;
}

TEST(CfgDump, FullConfigurationReadsBackTheSame)
{
    temp_dir dir;
    log_capture log;
    config first;
    ASSERT_TRUE(load_file(first, full_fixture)) << log.all();

    // What the fixture holds, as read.
    EXPECT_STREQ(first->pid_file, "/run/kelvor & co.pid");
    EXPECT_EQ(first->log.log_type, KELVOR_LOG_SYSLOG);
    // 24 is 3 << 3, the syslog code of LOG_DAEMON. The dump has to turn the number back into that
    // name.
    EXPECT_EQ(first->log.log_facility, 24);
    EXPECT_EQ(first->max_statfile_size, 64u * 1024 * 1024);
    // Times are held in milliseconds, so 2000 is two seconds and 120000 below is two minutes.
    EXPECT_EQ(first->dns_timeout, 2000u);
    EXPECT_EQ(first->statfile_sync_interval, 120000u);
    // The parentheses come from variable substitution, which wraps each replaced reference. The
    // dump carries this expanded text, so reading it again finds no reference to wrap a second
    // time.
    EXPECT_EQ(table_of(first->variables)["disk"], "(/srv/kelvor)/disk&1");
    ASSERT_EQ(g_list_length(first->workers), 2u);

    std::string dumped = dir.path + "/dump.xml";
    ASSERT_TRUE(xml_dump_config(first.cfg, dumped.c_str()));
    std::string text = slurp(dumped);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kelvor>\n", 0), 0u);
    EXPECT_NE(text.find("<pidfile>/run/kelvor &amp; co.pid</pidfile>\n"), std::string::npos);
    EXPECT_NE(text.find(" <type facility=\"LOG_DAEMON\">syslog</type>\n"), std::string::npos);
    EXPECT_NE(text.find("<variable name=\"disk\">(/srv/kelvor)/disk&amp;1</variable>\n"),
              std::string::npos);
    // 64 * 1024 * 1024 is 67108864: the size is dumped in plain bytes, without a suffix.
    EXPECT_NE(text.find("<statfile_pool_size>67108864</statfile_pool_size>\n"),
              std::string::npos);
    // A parameter with several values is written as one line per value, in their order.
    EXPECT_NE(text.find("    <param name=\"engine\">first</param>\n"
                        "    <param name=\"engine\">second</param>\n"),
              std::string::npos)
        << text;
    // The later section first.
    EXPECT_LT(text.find("*:10810"), text.find("127.0.0.1:10809"));
    EXPECT_TRUE(g_str_has_suffix(text.c_str(), "</kelvor>\n"));

    config second;
    ASSERT_TRUE(load_file(second, dumped)) << log.all() << text;

    EXPECT_EQ(str(second->pid_file), str(first->pid_file));
    EXPECT_EQ(str(second->temp_dir), str(first->temp_dir));
    EXPECT_EQ(str(second->filters_str), str(first->filters_str));
    EXPECT_EQ(second->max_statfile_size, first->max_statfile_size);
    EXPECT_EQ(second->raw_mode, first->raw_mode);
    EXPECT_EQ(second->log.log_level, first->log.log_level);
    EXPECT_EQ(second->log_urls, first->log_urls);
    EXPECT_EQ(second->log.log_buf_size, first->log.log_buf_size);
    EXPECT_EQ(str(second->log.debug_ip_map), str(first->log.debug_ip_map));
    EXPECT_EQ(second->log.log_type, first->log.log_type);
    EXPECT_EQ(second->log.log_facility, first->log.log_facility);
    EXPECT_EQ(table_of(second->variables), table_of(first->variables));
    EXPECT_EQ(workers_of(second), workers_of(first));
    EXPECT_EQ(module_options_of(second), module_options_of(first));
    EXPECT_EQ(g_list_length(second->filters), g_list_length(first->filters));
}

TEST(CfgDump, SectionTexts)
{
    temp_dir dir;
    log_capture log;
    config c;
    ASSERT_TRUE(load_text(c, dir,
                          "<kelvor><logging><type filename=\"/var/log/a&amp;b.log\">file</type>"
                          "<level>error</level><log_buffer>0</log_buffer></logging>"
                          "<worker><bind_socket>127.0.0.1:1</bind_socket></worker>"
                          "<worker><type>nbd</type><bind_socket>127.0.0.1:2</bind_socket></worker>"
                          "</kelvor>"))
        << log.all();
    // A section without bind_socket and type: the reader's checks pass it (no type), the
    // dump writes neither line.
    struct worker_conf *bare = check_worker_conf(c.cfg, nullptr);
    // Prepending makes this section the head of the list, and the dump follows list order, so it
    // is written first.
    c->workers = g_list_prepend(c->workers, bare);

    std::string out = dir.path + "/out.xml";
    ASSERT_TRUE(xml_dump_config(c.cfg, out.c_str()));
    std::string text = slurp(out);
    EXPECT_NE(text.find(" <type filename=\"/var/log/a&amp;b.log\">file</type>\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" <level>error</level>\n <log_urls>no</log_urls>\n"), std::string::npos);
    // A buffer size of 0 leaves the whole line out of the dump.
    EXPECT_EQ(text.find("<log_buffer>"), std::string::npos);
    EXPECT_NE(text.find("<raw_mode>no</raw_mode>\n<!-- End of main section -->\n\n"),
              std::string::npos);
    EXPECT_NE(text.find("<!-- Composites section -->\n<!-- End of composites section -->\n\n"),
              std::string::npos);
    // Type and bind_socket are written before count, so count directly after the opening tag
    // identifies the bare section.
    EXPECT_NE(text.find("<worker>\n  <count>"), std::string::npos) << text;
    // Sections in reverse file order: the hand-made one, then type nbd, then the typeless one.
    size_t bare_pos = text.find("<worker>\n  <count>");
    size_t nbd_pos = text.find("  <type>nbd</type>\n  <bind_socket>127.0.0.1:2</bind_socket>\n");
    size_t typeless_pos = text.find("<worker>\n  <bind_socket>127.0.0.1:1</bind_socket>\n");
    // npos is the largest size_t, so without these checks a missing section could still pass the
    // order comparisons below.
    ASSERT_NE(nbd_pos, std::string::npos) << text;
    ASSERT_NE(typeless_pos, std::string::npos) << text;
    EXPECT_LT(bare_pos, nbd_pos);
    EXPECT_LT(nbd_pos, typeless_pos);
    // No section sets these three values, so the numbers are defaults. The heading for other
    // parameters appears even when there are none.
    EXPECT_NE(text.find("  <count>1</count>\n  <maxfiles>2048</maxfiles>\n  <maxcore>0</maxcore>\n"
                        "<!-- Other params -->\n</worker>\n"),
              std::string::npos);
    EXPECT_NE(text.find("<!-- Modules section -->\n<modules>\n</modules>\n"
                        "<!-- End of modules section -->\n\n</kelvor>\n"),
              std::string::npos);

    // The dump does not create missing directories; it returns false and logs the system's reason.
    EXPECT_FALSE(xml_dump_config(c.cfg, (dir.path + "/no/dir/out.xml").c_str()));
    EXPECT_TRUE(log.has("cannot open file '" + dir.path + "/no/dir/out.xml': No such file or directory"))
        << log.all();
}

TEST(CfgDump, ExampleConfigurationLoads)
{
    log_capture log;
    config c;
    ASSERT_TRUE(load_file(c, example_config)) << log.all();
    EXPECT_FALSE(log.has("unregistered")) << log.all();
    EXPECT_STREQ(c->pid_file, "./data/kelvor.pid");
    EXPECT_EQ(c->log.log_type, KELVOR_LOG_CONSOLE);
    ASSERT_EQ(g_list_length(c->workers), 1u);
    auto *w = static_cast<struct worker_conf *>(c->workers->data);
    // The section must point at the nbd_worker object itself, not merely at one with the same
    // name.
    EXPECT_EQ(w->worker, &nbd_worker);
    EXPECT_EQ(w->count, 1);
    EXPECT_EQ(w->bind_family, AF_INET);
    EXPECT_EQ(w->bind_port, 10809);
    EXPECT_NE(w->ctx, nullptr);
    auto *ctl = static_cast<struct wrk_param *>(g_hash_table_lookup(w->params, "control_socket"));
    // The lookup gives null for an absent key, so the test stops here before reading through the
    // pointer.
    ASSERT_NE(ctl, nullptr);
    EXPECT_STREQ(ctl->d.param, "./data/kelvor.ctl");
}

} // namespace
