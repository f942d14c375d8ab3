// The XML reader: grammar, nesting, names, values, sections, worker sections and the
// worker parameter registry.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>
#include <string>

#include "cfg_testlib.h"
#include "cfg_utils.h"
#include "config.h"

using namespace cfg_testlib;

namespace {

// The newlines put around body become character data of the root element, so cases built with this
// also rely on the reader passing over blank text there. Text that is not blank is refused, as the
// case with "stray" shows.
std::string kelvor(const std::string &body)
{
    return "<?xml version=\"1.0\"?>\n<kelvor>\n" + body + "\n</kelvor>\n";
}

// A worker section of type nbd that passes every check.
std::string nbd_worker_xml(const std::string &extra = "")
{
    // The extra elements follow type and bind_socket inside the same worker element, so a case can
    // add one option or one fault to a section that would otherwise load.
    return "<worker><type>nbd</type><bind_socket>127.0.0.1:10809</bind_socket>" + extra +
           "</worker>";
}

// One document with the expected result of load_text. The messages are parts of log text that must
// all be found, in no particular order. They are checked for accepted documents too, since some of
// those still log a complaint, and an empty list means the log is not looked at, not that it is
// silent.
struct reader_case {
    const char *name;
    std::string xml;
    bool ok;
    std::vector<const char *> messages;
};

// Each row breaks or bends one rule, so a failure points at that rule. Where a handler turns a
// value down, two messages are expected: the handler's own reason and then the reader's line with
// the tag and the text, as in "unknown log level: loud" followed by "cannot parse tag 'level'
// data: loud".
TEST(CfgReader, AcceptsAndRefuses)
{
    // The section number in "could not find handler" is 0 for the root, 1 for options and 2 for
    // logging. An unknown key with no text passes, while the same key with text fails. An unknown
    // worker parameter differs again: it is kept and merely logged, so that row expects success
    // together with a message.
    const reader_case cases[] = {
        {"other root", "<other><pidfile>/p</pidfile></other>", false,
         {"start element is missing"}},
        {"root in any case", "<KeLvOr><PIDFILE>/p</PIDFILE></KeLvOr>", true, {}},
        {"empty root", "<kelvor/>", true, {}},
        {"unknown root key", kelvor("<foo>bar</foo>"), false,
         {"could not find handler for tag foo at section 0", "cannot parse tag 'foo' data: bar"}},
        {"unknown root key, empty", kelvor("<foo></foo><bar/>"), true, {}},
        {"unknown options key", kelvor("<options><foo>1</foo></options>"), false,
         {"could not find handler for tag foo at section 1"}},
        {"unknown logging key", kelvor("<logging><foo>1</foo></logging>"), false,
         {"could not find handler for tag foo at section 2"}},
        {"element inside a key", kelvor("<pidfile><x>1</x></pidfile>"), false,
         {"element x is unexpected in this state read value"}},
        {"mismatched end", kelvor("<pidfile>/p</tempdir>"), false, {"xml parser error"}},
        {"if around keys and sections",
         kelvor("<if condition=\"x\"><pidfile>/p</pidfile><logging><if condition=\"y\">"
                "<level>debug</level></if></logging></if>"),
         true, {}},
        {"if without condition", kelvor("<if><pidfile>/p</pidfile></if>"), false,
         {"unknown condition attribute for if tag", "param 'condition' is required for tag 'if'"}},
        {"if around the root", "<if condition=\"c\"><kelvor/></if>", false,
         {"element if is umatched"}},
        {"if left open", "<kelvor/><if condition=\"c\">", false,
         {"unexpected nesting for if arguments"}},
        {"metric without name", kelvor("<metric><required_score>1</required_score></metric>"),
         false, {"metric attribute \"name\" is required but missing"}},
        {"module without name", kelvor("<module><a>1</a></module>"), false,
         {"param 'name' is required for tag 'module'"}},
        {"variable without name", kelvor("<variable>1</variable>"), false,
         {"'name' attribute is required for tag 'variable'"}},
        {"variables in a cycle",
         kelvor("<variable name=\"a\">${b}</variable><variable name=\"b\">${a}</variable>"),
         false, {"refers to itself through a cycle of references"}},
        {"text directly in the root", kelvor("stray"), false,
         {"is unexpected in this state read param"}},
        {"text before a section's first key", kelvor("<logging>stray<level>info</level></logging>"),
         false, {"text 'stray' is unexpected in this state read logging section"}},
        {"cut off before the root closes", "<kelvor><pidfile>/p</pidfile><logging></logging>",
         false, {"xml parser error"}},
        {"bad log level", kelvor("<logging><level>loud</level></logging>"), false,
         {"unknown log level: loud", "cannot parse tag 'level' data: loud"}},
        {"count with a trailing blank", kelvor(nbd_worker_xml("<maxfiles>4 </maxfiles>")), false,
         {"invalid number: 4 ", "cannot parse tag 'maxfiles' data: 4 "}},
        {"unknown worker type", kelvor("<worker><type>smtp</type></worker>"), false,
         {"unknown worker type: smtp"}},
        {"worker parameter rejected by its handler", kelvor(nbd_worker_xml("<xfs>on</xfs>")),
         false, {"bad boolean: on", "cannot parse tag 'xfs' data: on"}},
        {"nbd worker with more than one process", kelvor(nbd_worker_xml("<count>3</count>")),
         false, {"worker nbd runs one process per storage, count 3 is refused"}},
        {"nbd worker without bind_socket", kelvor("<worker><type>nbd</type></worker>"), false,
         {"param 'bind_socket' is required for worker nbd"}},
        {"bad bind_socket", kelvor("<worker><type>nbd</type><bind_socket>1.2.3.4:x</bind_socket>"
                                   "</worker>"),
         false, {"cannot parse port: x, at symbol x", "cannot parse bind_socket: 1.2.3.4:x"}},
        {"unregistered worker parameter", kelvor(nbd_worker_xml("<colour>red</colour>")), true,
         {"unregistered worker attribute 'colour' for worker nbd"}},
        {"worker without type",
         kelvor("<worker><bind_socket>127.0.0.1:1</bind_socket><size>1g</size></worker>"), true,
         {"unregistered worker attribute 'size' for worker (no type)",
          "worker section without type is kept but will not be started"}},
        {"param without name", kelvor(nbd_worker_xml("<param>1</param>")), false,
         {"worker param tag must have \"name\" attribute"}},
        {"CDATA value", kelvor("<pidfile><![CDATA[/p<1>]]></pidfile>"), true, {}},
    };
    // Config, directory and log are created anew for each row, because a value or message left
    // from an earlier row could make a later one pass. The checks are EXPECT ones, so one bad row
    // does not hide the others.
    for (const auto &rc : cases) {
        config c;
        temp_dir dir;
        log_capture log;
        EXPECT_EQ(load_text(c, dir, rc.xml), rc.ok) << rc.name << "\n" << log.all();
        for (const char *m : rc.messages) {
            EXPECT_TRUE(log.has(m)) << rc.name << ": expected \"" << m << "\" in\n" << log.all();
        }
    }
}

// These cases are about the path and not the text, so read_xml_config is called directly. One log
// collects the lines of all three calls; the expected messages contain the path, so a line from
// one call cannot satisfy the check of another.
TEST(CfgReader, FileErrors)
{
    temp_dir dir;
    config c;
    log_capture log;
    EXPECT_FALSE(read_xml_config(c.cfg, (dir.path + "/missing.xml").c_str()));
    EXPECT_TRUE(log.has("cannot stat " + dir.path + "/missing.xml: No such file or directory"))
        << log.all();
    // An empty file gets as far as the mapping step and is reported there, not as a parser error:
    // mmap does not accept a length of zero.
    std::string empty = dir.file("empty.xml", "");
    EXPECT_FALSE(read_xml_config(c.cfg, empty.c_str()));
    EXPECT_TRUE(log.has("cannot mmap " + empty)) << log.all();
    // A FIFO at the path would block the supervisor forever.
    std::string fifo = dir.path + "/fifo.xml";
    // Nobody opens the writing end, so an ordinary blocking open for reading would hang the test
    // rather than fail it. Mode 0600 lets the owner read, which leaves the file type as the reason
    // for the refusal. The ASSERT matters because without the FIFO the call would fail merely for
    // a missing file.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(read_xml_config(c.cfg, fifo.c_str()));
    EXPECT_TRUE(log.has("cannot open " + fifo + ": not a regular file")) << log.all();
}

// Besides the blanks, the document mixes the case of element names (TempDir, MAX_DIFF, LEVEL) and
// of the value FILE, so it also shows that these are matched without regard to case.
TEST(CfgReader, ValuesKeepTrailingBlanksAndDropLeadingOnes)
{
    config c;
    temp_dir dir;
    log_capture log;
    ASSERT_TRUE(load_text(c, dir,
                          kelvor("<pidfile>\n   /run/k.pid  </pidfile>\n"
                                 "<TempDir>/t</TempDir>\n"
                                 "<options><MAX_DIFF>\n 2k</MAX_DIFF></options>\n"
                                 "<logging><type filename=\"/l &amp; x\">FILE</type>"
                                 "<LEVEL>debug</LEVEL></logging>\n"
                                 "<dns_timeout>1.5</dns_timeout>"
                                 "<statfile_pool_size>1m</statfile_pool_size>")))
        << log.all();
    // The newline and three blanks in front are gone and the two blanks behind are still there. A
    // path written with a blank before its end tag therefore names a different file.
    EXPECT_STREQ(c->pid_file, "/run/k.pid  ");
    EXPECT_STREQ(c->temp_dir, "/t");
    // The newline and blank before "2k" have to go before the size is parsed, since the parser
    // expects a digit first. Then 2 * 1024 gives 2048.
    EXPECT_EQ(c->max_diff, 2048u);
    EXPECT_EQ(c->log.log_type, KELVOR_LOG_FILE);
    // The attribute was written with an entity; the handler receives it already decoded to a plain
    // ampersand.
    EXPECT_STREQ(c->log.log_file, "/l & x");
    EXPECT_EQ(c->log.log_level, 128);
    // A time without a suffix is taken as seconds here and stored in milliseconds, so 1.5 becomes
    // 1500.
    EXPECT_EQ(c->dns_timeout, 1500u);
    EXPECT_EQ(c->max_statfile_size, 1048576u);
}

// An empty root is a complete configuration, so what is checked below comes from the defaults
// alone. Changing a default means changing the number here as well.
TEST(CfgReader, DefaultsWithoutKeys)
{
    config c;
    temp_dir dir;
    log_capture log;
    ASSERT_TRUE(load_text(c, dir, "<kelvor/>"));
    // Sizes are held in bytes: 52428800 is 50 * 1048576 and 20480 is 20 * 1024, which a file would
    // write as 50m and 20k.
    EXPECT_EQ(c->max_statfile_size, 52428800u);
    EXPECT_EQ(c->max_diff, 20480u);
    EXPECT_EQ(c->dns_timeout, 1000u);
    EXPECT_EQ(c->dns_retransmits, 5u);
    EXPECT_EQ(c->dns_throttling_errors, 20u);
    EXPECT_EQ(c->dns_throttling_time, 10000u);
    EXPECT_EQ(c->statfile_sync_interval, 60000u);
    EXPECT_EQ(c->statfile_sync_timeout, 20000u);
    EXPECT_EQ(c->memcached_protocol, TCP_TEXT);
    EXPECT_TRUE(c->log.log_extended);
    EXPECT_EQ(c->log.log_type, KELVOR_LOG_CONSOLE);
    // Without a metric section there is still the metric "default".
    ASSERT_NE(c->default_metric, nullptr);
    EXPECT_STREQ(c->default_metric->name, "default");
    EXPECT_EQ(c->default_metric->required_score, 10.0);
    EXPECT_EQ(c->default_metric->reject_score, 999.0);
    EXPECT_EQ(g_list_length(c->metrics_list), 1u);
    EXPECT_EQ(g_hash_table_size(c->cfg_params), 4u);
    auto *scalar =
        static_cast<struct config_scalar *>(g_hash_table_lookup(c->cfg_params, "pid_file"));
    ASSERT_NE(scalar, nullptr);
    // The entry holds the address of the field inside this config, not a copy of its value.
    // Writing through it changes c->pid_file, and the entry is of no use once the config is gone.
    // Its key is the field name pid_file, whereas the XML element is called pidfile.
    EXPECT_EQ(scalar->pointer, &c->pid_file);
    EXPECT_GE(c->clock_res, 0);
    EXPECT_LE(c->clock_res, 3);
}

// One document covers the list-like sections, because they differ in order: filters, metrics and
// module options come out newest first, name servers as written. Code that walks these lists has
// to know which kind it holds.
TEST(CfgReader, SectionsFillTheModel)
{
    config c;
    temp_dir dir;
    log_capture log;
    // The variable v is defined after the module that uses it, so references can be resolved only
    // once the whole file has been read. The module shows both spellings of an option: an element
    // named after it, and an option element with a name attribute.
    ASSERT_TRUE(load_text(c, dir,
                          kelvor("<filters> one ,two</filters>"
                                 "<options><dns_nameserver>192.0.2.1</dns_nameserver>"
                                 "<dns_nameserver>192.0.2.2</dns_nameserver></options>"
                                 "<metric><name>m</name><symbol weight=\"2\">S</symbol>"
                                 "<symbol description=\"d\">T</symbol></metric>"
                                 "<metric><name>m</name><reject_score>5</reject_score></metric>"
                                 "<module name=\"mod\"><a>1</a><option name=\"b\" lua=\"YES\">"
                                 "${v}</option></module>"
                                 "<variable name=\"v\">val</variable>")))
        << log.all();

    // The filters, as written around the comma, the second first.
    ASSERT_EQ(g_list_length(c->filters), 2u);
    // The blank before "one" was dropped as the leading blank of the value, but the one before the
    // comma stays, since the pieces are not trimmed after the cut. The name is therefore "one "
    // with a blank at its end.
    EXPECT_STREQ(static_cast<struct filter *>(c->filters->data)->func_name, "two");
    EXPECT_STREQ(static_cast<struct filter *>(c->filters->next->data)->func_name, "one ");
    EXPECT_EQ(static_cast<struct filter *>(c->filters->data)->type, PERL_FILTER);

    // Name servers in the order written.
    ASSERT_EQ(g_list_length(c->nameservers), 2u);
    EXPECT_STREQ(static_cast<const gchar *>(c->nameservers->data), "192.0.2.1");
    EXPECT_STREQ(static_cast<const gchar *>(c->nameservers->next->data), "192.0.2.2");

    // Two metrics of one name: the later one is found by name, both are listed, and a
    // "default" is added.
    auto *m = static_cast<struct metric *>(g_hash_table_lookup(c->metrics, "m"));
    ASSERT_NE(m, nullptr);
    // The score of 5 was written in the second section, so finding it shows that the table now
    // leads to the later metric and no longer to the earlier one.
    EXPECT_EQ(m->reject_score, 5.0);
    EXPECT_EQ(g_list_length(c->metrics_list), 3u);
    // With the newest in front, the metric of the first section is the last of the three. It has
    // to be fetched from the list, because looking up "m" gives the other one.
    auto *first = static_cast<struct metric *>(c->metrics_list->next->next->data);
    // S has its weight from the attribute. T has a description but no weight, so it gets 1.0 and
    // the log mentions the assumption.
    EXPECT_EQ(*static_cast<double *>(g_hash_table_lookup(first->symbols, "S")), 2.0);
    EXPECT_EQ(*static_cast<double *>(g_hash_table_lookup(first->symbols, "T")), 1.0);
    EXPECT_STREQ(static_cast<const gchar *>(g_hash_table_lookup(first->descriptions, "T")), "d");
    EXPECT_TRUE(log.has("symbol tag should have \"weight\" attribute, assume weight 1.0"));
    // S was written in one of the two sections named m, so its list has one entry even though that
    // metric was later replaced in the name table.
    EXPECT_EQ(g_list_length(static_cast<GList *>(g_hash_table_lookup(c->metrics_symbols, "S"))),
              1u);

    // Module options newest first, values substituted.
    auto *opts = static_cast<GList *>(g_hash_table_lookup(c->modules_opts, "mod"));
    ASSERT_EQ(g_list_length(opts), 2u);
    auto *b = static_cast<struct module_opt *>(opts->data);
    EXPECT_STREQ(b->param, "b");
    // The parentheses are not in the file; substitution puts them around what it inserts, so ${v}
    // with v set to val becomes (val).
    EXPECT_STREQ(b->value, "(val)");
    EXPECT_TRUE(b->is_lua);
    EXPECT_STREQ(static_cast<struct module_opt *>(opts->next->data)->param, "a");

    // No module registers options, so any module section fails the module check.
    EXPECT_FALSE(check_modules_config(c.cfg));
    EXPECT_TRUE(log.has("module mod has not registered any options but is presented in "
                        "configuration"));
}

// A path ending in a slash stands for the .lua files of that directory, which is why c.txt must
// not show up. A path to a file is taken as it is.
TEST(CfgReader, ModulePaths)
{
    temp_dir dir;
    dir.file("a.lua", "");
    dir.file("b.lua", "");
    dir.file("c.txt", "");
    // This file is reached twice, through its directory and through its own path. Nothing removes
    // duplicates, so the expected list contains it two times.
    std::string single = dir.file("single.lua", "");
    config c;
    log_capture log;
    ASSERT_TRUE(load_text(c, dir,
                          kelvor("<modules><path>" + dir.path + "/</path><path>" + single +
                                 "</path></modules>")))
        << log.all();
    std::vector<std::string> paths;
    for (GList *cur = c->script_modules; cur != nullptr; cur = cur->next) {
        paths.emplace_back(static_cast<struct script_module *>(cur->data)->path);
    }
    // Sorting makes the comparison independent of the order in which paths were found and added.
    // The two equal entries end up side by side.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{dir.path + "/a.lua", dir.path + "/b.lua",
                                               dir.path + "/single.lua", single}));

    config bad;
    EXPECT_FALSE(load_text(bad, dir, kelvor("<modules><path>" + dir.path + "/none</path></modules>")));
    EXPECT_TRUE(log.has("cannot stat path " + dir.path + "/none, No such file or directory"));
    temp_dir empty;
    config nomatch;
    // A directory that exists but has no .lua file is an error too, not an empty list of modules.
    // The file names used above live in dir, so nothing in the directory called empty can match.
    EXPECT_FALSE(load_text(nomatch, dir, kelvor("<modules><path>" + empty.path + "/</path></modules>")));
    EXPECT_TRUE(log.has("glob failed")) << log.all();
}

// The three sections differ on purpose: the first repeats a parameter, the second sets count and
// both limits and writes TYPE in capitals, the third gives count as 1. Checking them side by side
// shows that a value from one does not leak into another.
TEST(CfgReader, WorkerSections)
{
    config c;
    temp_dir dir;
    log_capture log;
    ASSERT_TRUE(load_text(c, dir,
                          kelvor(nbd_worker_xml("<size>1g</size><Engine>a</Engine>"
                                                "<engine>b</engine><param name=\"ENGINE\">c</param>") +
                                 "<worker><TYPE>nbd</TYPE>"
                                 "<bind_socket>\n *:10810</bind_socket><count>0</count>"
                                 "<maxfiles>100</maxfiles><maxcore>5</maxcore></worker>" +
                                 nbd_worker_xml("<count>1</count>"))))
        << log.all();

    // The length must be right before going on, since g_list_nth_data returns null past the end
    // and the checks below read through the results.
    ASSERT_EQ(g_list_length(c->workers), 3u);
    auto *last = static_cast<struct worker_conf *>(g_list_nth_data(c->workers, 0));
    auto *second = static_cast<struct worker_conf *>(g_list_nth_data(c->workers, 1));
    auto *first = static_cast<struct worker_conf *>(g_list_nth_data(c->workers, 2));

    // The later section first; each section has a context of its own.
    EXPECT_EQ(first->worker, &nbd_worker);
    EXPECT_EQ(first->type, g_quark_from_string("nbd"));
    EXPECT_NE(first->ctx, nullptr);
    EXPECT_NE(first->ctx, second->ctx);
    EXPECT_NE(second->ctx, last->ctx);

    // One process per storage: count defaults to 1; 0 and 1 are taken as given.
    EXPECT_EQ(first->count, 1);
    EXPECT_EQ(second->count, 0);
    EXPECT_EQ(last->count, 1);

    EXPECT_EQ(first->bind_family, AF_INET);
    // The port is kept in host byte order and compared as a plain number, while the address is in
    // network order and needs htonl. Code that fills a socket address has to convert the port but
    // not the address.
    EXPECT_EQ(first->bind_port, 10809);
    EXPECT_EQ(first->bind_addr.s_addr, htonl(INADDR_LOOPBACK));
    // bind_host keeps the whole text of the element, port included, so it cannot be passed on as a
    // bare host name.
    EXPECT_STREQ(first->bind_host, "127.0.0.1:10809");
    // Neither limit was written in the first section, so 2048 and 0 are the defaults; the second
    // section overrides both.
    EXPECT_EQ(first->rlimit_nofile, 2048u);
    EXPECT_EQ(first->rlimit_maxcore, 0u);
    // A star in place of the host means all local addresses. The newline and blank in front of it
    // were dropped before the text was parsed.
    EXPECT_EQ(second->bind_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_EQ(second->bind_port, 10810);
    EXPECT_EQ(second->rlimit_nofile, 100u);
    EXPECT_EQ(second->rlimit_maxcore, 5u);

    // A parameter given three times, however its name is written, is a list in file order.
    auto *engine = static_cast<struct wrk_param *>(g_hash_table_lookup(first->params, "engine"));
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(engine->is_list);
    std::vector<std::string> values;
    for (GList *cur = engine->d.list; cur != nullptr; cur = cur->next) {
        values.emplace_back(static_cast<const gchar *>(cur->data));
    }
    EXPECT_EQ(values, (std::vector<std::string>{"a", "b", "c"}));
    auto *size = static_cast<struct wrk_param *>(g_hash_table_lookup(first->params, "size"));
    ASSERT_NE(size, nullptr);
    // A parameter given once stays a plain string in d.param and is not a list of one entry, so
    // readers must handle both forms.
    EXPECT_FALSE(size->is_list);
    EXPECT_STREQ(size->d.param, "1g");
}

// Registry and dispatch, with a record standing in for a worker context.
struct test_ctx {
    GList *names;
    guint32 number;
    guint64 size;
};

// Storing and converting are two steps: worker_handle_param keeps the text in the section's
// params, and worker_foreach_callback later runs the registered handler on it, writing at the
// registered offset into the context of the section.
TEST(CfgRegistry, DispatchGoesToTheSectionsContext)
{
    config c;
    log_capture log;
    GQuark type = g_quark_from_static_string("registry-test");
    // This is the address given at registration. It must still be all zero at the end, because
    // just the offset counts at dispatch and the base comes from the section's ctx. Otherwise two
    // sections of one type would write to the same place.
    test_ctx registered_dest = {};
    register_worker_opt(type, "names", xml_handle_list, &registered_dest,
                        static_cast<gint>(offsetof(test_ctx, names)));
    register_worker_opt(type, "number", xml_handle_uint32, &registered_dest,
                        static_cast<gint>(offsetof(test_ctx, number)));
    // The first registration of a name wins.
    register_worker_opt(type, "number", xml_handle_size_64, &registered_dest,
                        static_cast<gint>(offsetof(test_ctx, size)));

    test_ctx ctx = {};
    // With a null pointer this supplies a new worker record. The type is then set by hand, as no
    // XML is read here. Messages below still say "(no type)", so the name they print does not come
    // from this quark.
    struct worker_conf *wrk = check_worker_conf(c.cfg, nullptr);
    wrk->type = type;
    wrk->ctx = &ctx;
    gchar tag[] = "names";
    for (const char *v : {"x", "y", "z"}) {
        gchar *value = g_strdup(v);
        ASSERT_TRUE(worker_handle_param(c.cfg, nullptr, tag, nullptr, value, nullptr, wrk, 0));
        // The text is freed while the parameter is still waiting to be dispatched, so
        // worker_handle_param has to keep a copy of its own.
        g_free(value);
    }
    // Registered as "number" but given in capitals, so the lookup of the registration has to
    // ignore case.
    gchar num_tag[] = "NUMBER";
    gchar num[] = "77";
    ASSERT_TRUE(worker_handle_param(c.cfg, nullptr, num_tag, nullptr, num, nullptr, wrk, 0));
    gchar other_tag[] = "other";
    ASSERT_TRUE(worker_handle_param(c.cfg, nullptr, other_tag, nullptr, num, nullptr, wrk, 0));

    struct wrk_cbdata cb = {wrk, c.cfg, nullptr, nullptr, nullptr};
    g_hash_table_foreach(wrk->params, worker_foreach_callback, &cb);
    EXPECT_EQ(cb.failed_name, nullptr);
    EXPECT_EQ(ctx.number, 77u);
    // If the second registration of "number" had replaced the first, 77 would have been written
    // here as a size and ctx.number would still be 0.
    EXPECT_EQ(ctx.size, 0u);
    EXPECT_EQ(registered_dest.names, nullptr);
    EXPECT_EQ(registered_dest.number, 0u);
    // Handed over in file order: the list handler puts each value in front.
    std::vector<std::string> names;
    for (GList *cur = ctx.names; cur != nullptr; cur = cur->next) {
        names.emplace_back(static_cast<const gchar *>(cur->data));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"z", "y", "x"}));
    EXPECT_TRUE(log.has("unregistered worker attribute 'other' for worker (no type)"))
        << log.all();
    // This releases the list cells but not the strings they point to.
    g_list_free(ctx.names);

    // A rejected value is reported back to the reader; a missing context is never written.
    gchar bad[] = "12x";
    struct worker_conf *wrk2 = check_worker_conf(c.cfg, nullptr);
    wrk2->type = type;
    wrk2->ctx = &ctx;
    // The bad text is accepted at this point because it is merely stored. The refusal appears when
    // the callback runs the number handler.
    ASSERT_TRUE(worker_handle_param(c.cfg, nullptr, num_tag, nullptr, bad, nullptr, wrk2, 0));
    struct wrk_cbdata cb2 = {wrk2, c.cfg, nullptr, nullptr, nullptr};
    g_hash_table_foreach(wrk2->params, worker_foreach_callback, &cb2);
    // The name is reported as the section wrote it, in capitals, not as it was registered, so the
    // user can find it in the file.
    EXPECT_STREQ(cb2.failed_name, "NUMBER");
    EXPECT_STREQ(cb2.failed_value, "12x");
    wrk2->ctx = nullptr;
    struct wrk_cbdata cb3 = {wrk2, c.cfg, nullptr, nullptr, nullptr};
    g_hash_table_foreach(wrk2->params, worker_foreach_callback, &cb3);
    EXPECT_TRUE(log.has("Bad error detected: worker (no type) has not initialized its context"));
}

TEST(CfgRegistry, WorkerTypeTable)
{
    set_worker_types(workers);
    // The table ends with a null entry, which is what lets a loop over it stop. Adding a worker
    // type moves that entry and changes the two checks here.
    ASSERT_NE(workers[0], nullptr);
    EXPECT_EQ(workers[1], nullptr);
    const worker_t *w = workers[0];
    EXPECT_STREQ(w->name, "nbd");
    EXPECT_EQ(w->worker_init_func, init_nbd_worker);
    EXPECT_EQ(w->worker_start_func, start_nbd_worker);
    EXPECT_TRUE(w->has_socket);
    EXPECT_FALSE(w->unique);
    EXPECT_FALSE(w->threaded);
    EXPECT_FALSE(w->killable);
    EXPECT_EQ(w->waitsecs, 60);
    EXPECT_EQ(get_worker_by_type(g_quark_from_string("nbd")), &nbd_worker);
    // Asking for the quark of an unknown name creates it, so this looks up a valid quark that
    // belongs to no worker, and the answer has to be null.
    EXPECT_EQ(get_worker_by_type(g_quark_from_string("not-a-type")), nullptr);
}

TEST(CfgReader, StateTexts)
{
    // Setting the state alone is enough to get the text. These texts end up in messages such as
    // "is unexpected in this state read param", so rewording one also affects the refusal cases.
    struct kelvor_xml_userdata ud = {};
    ud.state = XML_READ_WORKER;
    EXPECT_STREQ(xml_state_to_string(&ud), "read worker section");
    ud.state = XML_END;
    EXPECT_STREQ(xml_state_to_string(&ud), "read final tag");
    // Equal strings give the same quark within a process, so comparing the two numbers compares
    // the names.
    EXPECT_EQ(xml_error_quark(), g_quark_from_string("xml-error-quark"));
}

} // namespace
