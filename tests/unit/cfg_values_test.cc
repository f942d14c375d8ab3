// Value parsers and handlers of the configuration: sizes, times, flags, numbers, log
// types and levels, lists, variables.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "cfg_xml.h"

using namespace cfg_testlib;

namespace {

// Zero alone does not tell good input from bad: an empty text gives 0 silently, "10x" gives 0 with
// a warning. So each case also states whether anything is logged.
struct size_case {
    const char *text;
    guint64 expect;
    bool warns;
};

TEST(CfgParseLimit, SuffixesAndBadInput)
{
    // Suffixes are powers of 1024. The largest accepted row is 16384 * 1073741824 =
    // 17592186044416, or 2^44. In the last row 2^34 * 2^30 is 2^64, one more than 64 bits can
    // hold. In "10 k" the blank ends the digits and is itself no suffix, so the k is not reached.
    const size_case cases[] = {
        {"10", 10, false},
        {"10k", 10240, false},
        {"10K", 10240, false},
        {"2M", 2097152, false},
        {"2m", 2097152, false},
        {"1g", 1073741824, false},
        {"1G", 1073741824, false},
        {"10kb", 10240, false},         // only the first letter after the digits counts
        {"16384g", 17592186044416ULL, false},
        {"10x", 0, true},
        {"10 k", 0, true},
        {"abc", 0, true},
        {"", 0, false},
        {"99999999999999999999", 0, true},  // more than 64 bits
        {"17179869184g", 0, true},          // the product leaves 64 bits
    };
    for (const auto &c : cases) {
        log_capture log;
        // The second argument is the longest length to read. The largest guint means that the end
        // of the string decides.
        EXPECT_EQ(parse_limit(c.text, (guint)-1), c.expect) << c.text;
        EXPECT_EQ(!log.lines.empty(), c.warns) << c.text << ": " << log.all();
    }
    EXPECT_EQ(parse_limit(nullptr, (guint)-1), 0u);
    EXPECT_EQ(parse_limit("10", 0), 0u);
    // A stray character exactly len characters in ends the number without a warning.
    log_capture log;
    // With a length of 2 the x lies just outside, so 12 is a complete number. The same kind of
    // text read without that bound is refused further down, and the result is then 0 and not the
    // digits read so far.
    EXPECT_EQ(parse_limit("12x", 2), 12u);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(parse_limit("10x", (guint)-1), 0u);
    EXPECT_TRUE(log.has("invalid limit value '10x' at position 'x'")) << log.all();
}

// The unit applies to a number without a suffix; a suffix overrides it, which is why "5ms" gives 5
// although the unit is seconds. As with sizes, 0 can mean either an empty text or a refused one,
// and the log tells them apart.
struct time_case {
    const char *text;
    enum time_type unit;
    guint expect;
    bool warns;
};

TEST(CfgParseTime, UnitsFractionsAndBadInput)
{
    // Results are in milliseconds: 0.25m is 0.25 * 60 * 1000 = 15000. The upper bound is
    // 4294967295, the largest guint, and one more is refused. 50d would be 50 * 86400000 =
    // 4320000000, which is past it, so it gives 0 rather than a wrapped value.
    const time_case cases[] = {
        {"5", TIME_SECONDS, 5000, false},
        {"5s", TIME_SECONDS, 5000, false},
        {"5S", TIME_SECONDS, 5000, false},
        {"5ms", TIME_SECONDS, 5, false},
        {"5MS", TIME_SECONDS, 5, false},
        {"5m", TIME_SECONDS, 300000, false},
        {"5min", TIME_SECONDS, 300000, false},
        {"2h", TIME_SECONDS, 7200000, false},
        {"1d", TIME_SECONDS, 86400000, false},
        {"1.5", TIME_SECONDS, 1500, false},
        {"1.5s", TIME_SECONDS, 1500, false},
        {"0.25m", TIME_SECONDS, 15000, false},
        {"2.5", TIME_MILLISECONDS, 2, false}, // halves round to the even neighbour
        {"3.5", TIME_MILLISECONDS, 4, false},
        {"7", TIME_MILLISECONDS, 7, false},
        {"2", TIME_MINUTES, 120000, false},
        {"1", TIME_HOURS, 3600000, false},
        {"1.5", TIME_MINUTES, 90000, false},
        {"4294967295ms", TIME_SECONDS, 4294967295u, false},
        {"5x", TIME_SECONDS, 0, true},
        {"x", TIME_SECONDS, 0, true},
        {"50d", TIME_SECONDS, 0, true},            // beyond 32 bits of milliseconds
        {"4294967296ms", TIME_SECONDS, 0, true},
        {"", TIME_SECONDS, 0, false},
    };
    for (const auto &c : cases) {
        log_capture log;
        EXPECT_EQ(cfg_parse_time(c.text, c.unit), c.expect) << c.text;
        EXPECT_EQ(!log.lines.empty(), c.warns) << c.text << ": " << log.all();
    }
    EXPECT_EQ(cfg_parse_time(nullptr, TIME_SECONDS), 0u);
    log_capture log;
    cfg_parse_time("5x", TIME_SECONDS);
    EXPECT_TRUE(log.has("invalid time value '5x' at position 'x'")) << log.all();
}

TEST(CfgParseFlag, Words)
{
    // The result has three values, so it cannot be used directly as a truth value: -1 for an
    // unknown word is not zero. Words have to match in full, hence the refusals of "ye", "truth"
    // and "yes " with a blank. The words on and off are not among those accepted.
    const struct {
        const char *text;
        int expect;
    } cases[] = {
        {"Y", 1},     {"y", 1},     {"1", 1},   {"yes", 1},  {"YES", 1}, {"TRUE", 1},
        {"true", 1},  {"n", 0},     {"N", 0},   {"0", 0},    {"No", 0},  {"false", 0},
        {"FALSE", 0}, {"on", -1},   {"2", -1},  {"yes ", -1}, {"", -1},  {"off", -1},
        {"ye", -1},   {"truth", -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(parse_flag(c.text), c.expect) << "'" << c.text << "'";
    }
}

// A record with one field per handler width.
struct dest_record {
    guint16 u16;
    guint32 u32;
    gint32 i32;
    double d;
    gboolean b;
    guint64 size;
    guint32 ms;
    gchar *str;
    GList *list;
};

// Handlers take the address of a record and a gint offset, and write with a width of their own
// choosing. The field named here must have that width, or neighbouring fields would be
// overwritten; the compiler cannot check this.
#define DEST(f) static_cast<gint>(offsetof(dest_record, f))

struct handler_case {
    element_handler_func handler;
    gint offset;
    const char *text;
    bool ok;
    const char *message; // expected log line, when it fails
};

TEST(CfgHandlers, GenericConversions)
{
    config c;
    // A number past 64 bits is refused, one past the width of the field is not. In "4 " the digits
    // convert without an error and the blank left over causes the refusal, which is why the
    // message ends in "Success". The size handler accepts "bad" because the parser below it
    // reports trouble through the log and returns 0.
    const handler_case cases[] = {
        {xml_handle_uint16, DEST(u16), "4", true, nullptr},
        {xml_handle_uint16, DEST(u16), "70000", true, nullptr},   // truncated, no error
        {xml_handle_uint16, DEST(u16), "4 ", false, "invalid number: 4 , Success"},
        {xml_handle_uint16, DEST(u16), "12a", false, "invalid number: 12a"},
        {xml_handle_uint32, DEST(u32), "4000000000", true, nullptr},
        {xml_handle_uint32, DEST(u32), "99999999999999999999", false, "invalid number"},
        {xml_handle_uint32, DEST(u32), "ten", false, "invalid number: ten"},
        {xml_handle_int, DEST(i32), "-12", true, nullptr},
        {xml_handle_double, DEST(d), "2.5", true, nullptr},
        {xml_handle_double, DEST(d), "2.5x", false, "invalid number: 2.5x"},
        {xml_handle_boolean, DEST(b), "yes", true, nullptr},
        {xml_handle_boolean, DEST(b), "on", false, "bad boolean: on"},
        {xml_handle_size, DEST(size), "3k", true, nullptr},
        {xml_handle_size_64, DEST(size), "bad", true, nullptr}, // warns, stores 0
        {xml_handle_seconds, DEST(ms), "2m", true, nullptr},
        {xml_handle_string, DEST(str), "text ", true, nullptr},
    };
    for (const auto &hc : cases) {
        // This loop checks the return values and messages; what is stored is checked afterwards. A
        // zeroed record for each row keeps the rows independent.
        dest_record r = {};
        log_capture log;
        gchar *text = g_strdup(hc.text);
        EXPECT_EQ(hc.handler(c.cfg, nullptr, nullptr, text, nullptr, &r, hc.offset), hc.ok)
            << hc.text;
        if (hc.message != nullptr) {
            EXPECT_TRUE(log.has(hc.message)) << hc.text << ": " << log.all();
        }
        g_free(text);
    }

    dest_record r = {};
    gchar text[] = "70000";
    xml_handle_uint16(c.cfg, nullptr, nullptr, text, nullptr, &r, DEST(u16));
    // The lower 16 bits are what is left: 70000 - 65536 = 4464. A caller that cares about the
    // range has to check it separately.
    EXPECT_EQ(r.u16, 4464);
    gchar neg[] = "-1";
    EXPECT_TRUE(xml_handle_uint32(c.cfg, nullptr, nullptr, neg, nullptr, &r, DEST(u32)));
    // A minus sign is accepted and wraps around, so -1 becomes the largest 32-bit value.
    EXPECT_EQ(r.u32, 0xFFFFFFFFu);
    gchar flag[] = "maybe";
    {
        log_capture log;
        EXPECT_FALSE(xml_handle_boolean(c.cfg, nullptr, nullptr, flag, nullptr, &r, DEST(b)));
    }
    // The field is written even though the handler reports failure. Code that ignores the result
    // would read -1 as true.
    EXPECT_EQ(r.b, -1);
    gchar ms[] = "1.5";
    xml_handle_seconds(c.cfg, nullptr, nullptr, ms, nullptr, &r, DEST(ms));
    EXPECT_EQ(r.ms, 1500u);
    gchar str[] = " keep trailing ";
    xml_handle_string(c.cfg, nullptr, nullptr, str, nullptr, &r, DEST(str));
    // The handler leaves blanks at both ends. Dropping the leading ones is done by the reader
    // before the handler is called, so code calling a handler directly has to do that itself.
    EXPECT_STREQ(r.str, " keep trailing ");
}

TEST(CfgHandlers, StringListIsCutAtSeparatorsNewestFirst)
{
    config c;
    dest_record r = {};
    // Both the semicolon and the comma cut the text, and the two commas in a row give an empty
    // entry that is kept. Each piece goes to the front, so a, b, empty, c is read back as c,
    // empty, b, a.
    gchar text[] = "a;b,,c";
    ASSERT_TRUE(xml_handle_string_list(c.cfg, nullptr, nullptr, text, nullptr, &r, DEST(list)));
    std::vector<std::string> got;
    for (GList *cur = r.list; cur != nullptr; cur = cur->next) {
        got.emplace_back(static_cast<const gchar *>(cur->data));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"c", "", "b", "a"}));

    // A second value replaces the list.
    gchar again[] = "x";
    ASSERT_TRUE(xml_handle_string_list(c.cfg, nullptr, nullptr, again, nullptr, &r, DEST(list)));
    // This differs from xml_handle_list, which adds to the list on each call, as the registry test
    // shows. Choosing between the two handlers decides what a repeated element means.
    ASSERT_EQ(g_list_length(r.list), 1u);
    EXPECT_STREQ(static_cast<const gchar *>(r.list->data), "x");
}

// The table ignores case in its keys and frees keys and values with g_free, so both must be copies
// made by g_strdup and not literals. The caller destroys the table.
GHashTable *attrs_of(std::initializer_list<std::pair<const char *, const char *>> kv)
{
    GHashTable *t = g_hash_table_new_full(kelvor_strcase_hash, kelvor_strcase_equal, g_free, g_free);
    for (const auto &p : kv) {
        g_hash_table_insert(t, g_strdup(p.first), g_strdup(p.second));
    }
    return t;
}

TEST(CfgHandlers, LogTypesAndFacilities)
{
    // Facilities have the values of syslog.h, the code shifted left by three bits: daemon is 3 * 8
    // = 24, local7 is 23 * 8 = 184. The LOG_ prefix is optional, and "daemonic" is accepted
    // because its beginning matches. A refused facility still leaves the type at syslog, whereas a
    // refused file leaves it at console.
    const struct {
        const char *text;
        const char *attr;
        const char *attr_value;
        bool ok;
        enum kelvor_log_type type;
        gint facility;
        const char *message;
    } cases[] = {
        {"console", nullptr, nullptr, true, KELVOR_LOG_CONSOLE, 0, nullptr},
        {"CONSOLE", nullptr, nullptr, true, KELVOR_LOG_CONSOLE, 0, nullptr},
        {"file", "FileName", "/var/log/k.log", true, KELVOR_LOG_FILE, 0, nullptr},
        {"file", nullptr, nullptr, false, KELVOR_LOG_CONSOLE, 0,
         "cannot log to file that is not specified"},
        {"syslog", "facility", "LOG_DAEMON", true, KELVOR_LOG_SYSLOG, 24, nullptr},
        {"syslog", "facility", "daemonic", true, KELVOR_LOG_SYSLOG, 24, nullptr},
        {"syslog", "facility", "log_daemon", true, KELVOR_LOG_SYSLOG, 24, nullptr},
        {"syslog", "facility", "auth", true, KELVOR_LOG_SYSLOG, 32, nullptr},
        {"syslog", "facility", "cron", true, KELVOR_LOG_SYSLOG, 72, nullptr},
        {"syslog", "facility", "mail", true, KELVOR_LOG_SYSLOG, 16, nullptr},
        {"syslog", "facility", "LOG_USER", true, KELVOR_LOG_SYSLOG, 8, nullptr},
        {"syslog", "facility", "local0", true, KELVOR_LOG_SYSLOG, 128, nullptr},
        {"syslog", "facility", "LOG_LOCAL7", true, KELVOR_LOG_SYSLOG, 184, nullptr},
        {"syslog", "facility", "local8", false, KELVOR_LOG_SYSLOG, 0,
         "invalid logging facility: local8"},
        {"syslog", "facility", "local9", false, KELVOR_LOG_SYSLOG, 0, "invalid logging facility"},
        {"syslog", nullptr, nullptr, false, KELVOR_LOG_SYSLOG, 0,
         "cannot log to syslog when facility is not specified"},
        {"pipe", nullptr, nullptr, false, KELVOR_LOG_CONSOLE, 0, "invalid logging type: pipe"},
    };
    for (const auto &lc : cases) {
        // A new config starts with the console type, which the rows for a missing file name and an
        // unknown type rely on. With a shared one they would see the type set by the row before.
        config c;
        log_capture log;
        // Rows without an attribute pass a null table, so the handler has to cope with an element
        // that has no attributes.
        GHashTable *attrs = lc.attr != nullptr ? attrs_of({{lc.attr, lc.attr_value}}) : nullptr;
        gchar *text = g_strdup(lc.text);
        // The config is passed twice, as the configuration and as the record to write to. The log
        // settings are found in it without an offset, so that is 0.
        EXPECT_EQ(handle_log_type(c.cfg, nullptr, attrs, text, nullptr, c.cfg, 0), lc.ok)
            << lc.text << " " << (lc.attr_value ? lc.attr_value : "");
        EXPECT_EQ(c->log.log_type, lc.type) << lc.text;
        if (lc.ok) {
            EXPECT_EQ(c->log.log_facility, lc.facility) << lc.attr_value;
        } else {
            EXPECT_TRUE(log.has(lc.message)) << log.all();
        }
        if (lc.type == KELVOR_LOG_FILE) {
            EXPECT_STREQ(c->log.log_file, lc.attr_value);
        }
        g_free(text);
        if (attrs != nullptr) {
            g_hash_table_destroy(attrs);
        }
    }
}

TEST(CfgHandlers, LogLevels)
{
    // Levels are matched without regard to case. A refused word ends with 16, the same number as
    // for WARNING, so the level alone does not reveal the failure and the return value has to be
    // checked.
    const struct {
        const char *text;
        bool ok;
        gint level;
    } cases[] = {
        {"error", true, 12}, {"WARNING", true, 16}, {"info", true, 96},
        {"Debug", true, 128}, {"loud", false, 16},
    };
    for (const auto &lc : cases) {
        config c;
        log_capture log;
        gchar *text = g_strdup(lc.text);
        EXPECT_EQ(handle_log_level(c.cfg, nullptr, nullptr, text, nullptr, c.cfg, 0), lc.ok);
        EXPECT_EQ(c->log.log_level, lc.level) << lc.text;
        if (!lc.ok) {
            EXPECT_TRUE(log.has("unknown log level: loud")) << log.all();
        }
        g_free(text);
    }
}

// Variables: parentheses around each substituted value, undefined names kept, cycles refused.
TEST(CfgVariables, Substitution)
{
    config c;
    // Names and values are copied into the pool of the config, so they live as long as the config
    // and nobody has to free them one by one.
    auto set = [&](const char *name, const char *value) {
        g_hash_table_insert(c->variables, memory_pool_strdup(c->cfg_pool, name),
                            memory_pool_strdup(c->cfg_pool, value));
    };
    // Use this only for names that were set. For others the lookup returns null, and building a
    // std::string from a null pointer is not allowed.
    auto get = [&](const char *name) {
        return std::string(static_cast<const gchar *>(g_hash_table_lookup(c->variables, name)));
    };
    set("a", "x");
    set("b", "${a}y");
    set("c", "${b}-${a}-${undefined}");
    set("d", "no ${ closing");
    set("e", "${a}${a}");

    log_capture log;
    ASSERT_TRUE(substitute_all_variables_and_options(c.cfg)) << log.all();
    EXPECT_EQ(get("a"), "x");
    EXPECT_EQ(get("b"), "(x)y");
    // Here b has to be finished before c. It becomes (x)y, and inserting that adds another pair of
    // parentheses: ((x)y). The undefined reference stays as written and is logged, but does not
    // make the call fail.
    EXPECT_EQ(get("c"), "((x)y)-(x)-${undefined}");
    // Without a closing brace this is ordinary text and not a reference, so it is kept unchanged
    // and is no error.
    EXPECT_EQ(get("d"), "no ${ closing");
    EXPECT_EQ(get("e"), "(x)(x)");
    EXPECT_TRUE(log.has("variable undefined is not defined")) << log.all();

    // A value that holds a reference to a variable is inserted as it is, not expanded again.
    gchar text[] = "<${a}>";
    EXPECT_STREQ(substitute_variable(c.cfg, nullptr, text, 0), "<(x)>");
    EXPECT_EQ(substitute_variable(c.cfg, nullptr, nullptr, 1), nullptr);
    EXPECT_TRUE(log.has("trying to substitute variable in NULL string"));
}

TEST(CfgVariables, CyclesAreErrors)
{
    // The cycles have one, two and three members, so a check for direct references to oneself
    // would not be enough. In the last set "free" is fine by itself, but the whole call still
    // fails.
    const std::vector<std::vector<std::pair<const char *, const char *>>> cycles = {
        {{"self", "a${self}b"}},
        {{"p", "${q}"}, {"q", "${p}"}},
        {{"one", "${two}"}, {"two", "${three}"}, {"three", "x${one}"}, {"free", "ok"}},
    };
    for (const auto &vars : cycles) {
        config c;
        for (const auto &v : vars) {
            g_hash_table_insert(c->variables, memory_pool_strdup(c->cfg_pool, v.first),
                                memory_pool_strdup(c->cfg_pool, v.second));
        }
        log_capture log;
        EXPECT_FALSE(substitute_all_variables_and_options(c.cfg)) << vars[0].first;
        EXPECT_TRUE(log.has("refers to itself through a cycle of references")) << log.all();
    }

    // A reference reached twice without a cycle is fine.
    config c;
    // These are string literals put straight into the table, so neither the table nor the
    // substitution may free them or write to them. New values have to be stored as new strings.
    g_hash_table_insert(c->variables, (gpointer) "base", (gpointer) "v");
    g_hash_table_insert(c->variables, (gpointer) "l", (gpointer) "${base}");
    g_hash_table_insert(c->variables, (gpointer) "r", (gpointer) "${base}");
    g_hash_table_insert(c->variables, (gpointer) "top", (gpointer) "${l}${r}");
    log_capture log;
    EXPECT_TRUE(substitute_all_variables_and_options(c.cfg)) << log.all();
    // Each level adds a pair of parentheses: l and r become (v), and top inserts both as ((v)). A
    // check that treated every second visit to base as a cycle would wrongly fail here.
    EXPECT_STREQ(static_cast<const gchar *>(g_hash_table_lookup(c->variables, "top")),
                 "((v))((v))");
}

// Runaway variables are refused quickly with a reason; nothing recurses on the call stack,
// so a chain far longer than any stack could hold is an error, not a crash.
TEST(CfgVariables, BoundedInDepthAndSize)
{
    using vars = std::vector<std::pair<std::string, std::string>>;
    // Builds n variables, v0 to v(n-1). v0 is x, and in the others each @ of the pattern becomes a
    // reference to the variable before. So chain(1001, "@") ends in v1000, with 1000 levels below
    // it.
    auto chain = [](int n, const std::string &each) {
        vars v{{"v0", "x"}};
        for (int i = 1; i < n; i++) {
            std::string ref = "${v" + std::to_string(i - 1) + "}";
            std::string val = each;
            // The search starts from the beginning each time. It ends because the inserted
            // reference has no @ in it.
            for (size_t at; (at = val.find('@')) != std::string::npos;) {
                val.replace(at, 1, ref);
            }
            v.push_back({"v" + std::to_string(i), val});
        }
        return v;
    };
    // All variables here refer to one base, so the depth stays at one level and the amount of text
    // is the only thing that grows. This is how the limit on the total is tested apart from the
    // other two.
    auto fanout = [](int n, size_t base_len) {
        vars v{{"base", std::string(base_len, 'b')}};
        for (int i = 0; i < n; i++) {
            v.push_back({"use" + std::to_string(i), "${base}"});
        }
        return v;
    };
    // With "@@" a value of length L grows to 2 * (L + 2), parentheses included: 1, 6, 16 and so
    // on. v17 has 655356 bytes and v18 would have 1310716, past the limit for one value, long
    // before the depth matters. For the copies, 40 * 524288 is about 20 million bytes and over the
    // total, 8 * 524288 is about 4 million and under it.
    const struct {
        const char *name;
        vars variables;
        bool ok;
        const char *message;
    } cases[] = {
        {"1000 levels below the last variable", chain(1001, "@"), true, nullptr},
        {"1001 levels", chain(1002, "@"), false,
         "refers too deeply: more than 1000 levels of variables"},
        {"a chain of 70000", chain(70000, "@"), false, "refers too deeply"},
        {"each level doubles the text", chain(30, "@@"), false, "expands beyond 1048576 bytes"},
        {"many copies of a large value", fanout(40, 512 * 1024), false,
         "variables expand beyond 16777216 bytes in total"},
        {"a few copies of a large value", fanout(8, 512 * 1024), true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        config cf;
        for (const auto &[name, value] : c.variables) {
            g_hash_table_insert(cf->variables, memory_pool_strdup(cf->cfg_pool, name.c_str()),
                                memory_pool_strdup(cf->cfg_pool, value.c_str()));
        }
        log_capture log;
        // The result is a gboolean, which is an int, so it is cast before being compared with a
        // bool. The log is cut to 500 characters because it could otherwise flood the output on a
        // failure.
        EXPECT_EQ((bool)substitute_all_variables_and_options(cf.cfg), c.ok) << log.all().substr(0, 500);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.has(c.message)) << log.all().substr(0, 500);
        }
    }

    // Whatever order the table is walked in, the deepest variable of a chain holds every
    // level, and a value used many times is substituted once.
    config cf;
    // The pattern has marks around the reference, so each level leaves a trace in the result. With
    // a plain "@" a value missing its marks could not be told from a wrong order of inserting.
    for (const auto &[name, value] : chain(1001, "<@>")) {
        g_hash_table_insert(cf->variables, memory_pool_strdup(cf->cfg_pool, name.c_str()),
                            memory_pool_strdup(cf->cfg_pool, value.c_str()));
    }
    log_capture log;
    ASSERT_TRUE(substitute_all_variables_and_options(cf.cfg)) << log.all();
    std::string last = static_cast<const gchar *>(g_hash_table_lookup(cf->variables, "v1000"));
    std::string want = "x";
    // The expected text is built from the inside out: x, then <(x)>, then <(<(x)>)>. Each level
    // adds four characters, so v1000 has 4001 and stays far below the limit for one value.
    for (int i = 0; i < 1000; i++) {
        want = "<(" + want + ")>";
    }
    EXPECT_EQ(last, want);
}

} // namespace
