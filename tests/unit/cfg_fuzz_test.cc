// The configuration reader, its value handlers and the dump under seeded mutations of real
// configuration files: a bad file is refused with a logged cause, a good one loads, dumps and
// loads back from the dump; nothing crashes, hangs, leaks or writes beyond a field.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "cfg_testlib.h"
#include "cfg_utils.h"
#include "config.h"

using namespace cfg_testlib;

// Host lookups stay inside the test: mutated bind lines name arbitrary hosts, and a test must
// neither wait on nor send to a name server. "localhost" resolves, nothing else does.
extern "C" int getaddrinfo(const char *node, const char *, const struct addrinfo *,
                           struct addrinfo **res)
{
    if (node == nullptr || strcmp(node, "localhost") != 0) {
        return EAI_NONAME;
    }
    auto *ai = static_cast<struct addrinfo *>(calloc(1, sizeof(struct addrinfo)));
    auto *sin = static_cast<struct sockaddr_in *>(calloc(1, sizeof(struct sockaddr_in)));
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ai->ai_family = AF_INET;
    ai->ai_addr = reinterpret_cast<struct sockaddr *>(sin);
    ai->ai_addrlen = sizeof(*sin);
    *res = ai;
    return 0;
}

extern "C" void freeaddrinfo(struct addrinfo *res)
{
    while (res != nullptr) {
        struct addrinfo *next = res->ai_next;
        free(res->ai_addr);
        free(res);
        res = next;
    }
}

namespace {

// GList cells come from GLib's slice allocator, whose caches keep a leaked cell reachable and
// hide it from the leak checker. GLib reads its G_SLICE setting in its own constructor, before
// any code of this test runs, so the test starts itself again with cells from plain malloc.
const bool slices_from_malloc = [] {
    if (getenv("G_SLICE") != nullptr) {
        return true;
    }
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<char *> argv;
    for (gsize p = 0; p < all.size(); p = all.find('\0', p) + 1) {
        argv.push_back(&all[p]);
    }
    argv.push_back(nullptr);
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv.data());
    return false; // not restarted: leaked list cells go unseen, nothing else changes
}();

const std::string full_fixture = std::string(TEST_FIXTURES_DIR) + "/cfg/full.xml";
const std::string example_config = std::string(TEST_SOURCE_DIR) + "/examples/kelvor.xml";

// What one load did.
struct outcome {
    bool ok = false;
    bool reloaded = false; // the dump of a good load read back
    std::string log;
};

// Loads the text as the supervisor does; a good configuration is then dumped and the dump
// must load again. A refused one must have said why.
outcome load(const temp_dir &dir, const std::string &xml)
{
    outcome res;
    log_capture log;
    {
        config c;
        res.ok = load_text(c, dir, xml);
        if (res.ok) {
            std::string dump = dir.path + "/dump.xml";
            EXPECT_TRUE(xml_dump_config(c.cfg, dump.c_str()));
            config again;
            res.reloaded = read_xml_config(again.cfg, dump.c_str()) && post_load_config(again.cfg);
            if (!res.reloaded) {
                res.log = log.all() + "--- dump:\n" + slurp(dump);
                return res;
            }
        }
    }
    res.log = log.all();
    return res;
}

// Long texts are cut in failure messages.
std::string shown(const std::string &s)
{
    return s.size() <= 3000 ? s : s.substr(0, 1500) + "\n[...]\n" + s.substr(s.size() - 1500);
}

// Every load of a mutant: refused with a cause, or loaded and read back from its dump.
void expect_sound(const outcome &o, const std::string &xml)
{
    if (o.ok) {
        EXPECT_TRUE(o.reloaded) << "dump of a good configuration does not load:\n"
                                << shown(xml) << "\n--- log:\n" << shown(o.log);
    } else {
        EXPECT_FALSE(o.log.empty()) << "configuration refused without a cause:\n" << shown(xml);
    }
}

// Seeds: the full fixture and the example configuration, with paths moved into the test's
// directory so that bind and module paths point at nothing of the host's.
std::vector<std::string> seeds(const temp_dir &dir)
{
    std::vector<std::string> res;
    for (const auto &p : {full_fixture, example_config}) {
        std::string s = slurp(p);
        EXPECT_FALSE(s.empty()) << p;
        res.push_back(s);
    }
    // Both seeds must load as they are, or the mutants test nothing.
    for (const auto &s : res) {
        outcome o = load(dir, s);
        EXPECT_TRUE(o.ok && o.reloaded) << o.log;
    }
    return res;
}

// Bytes that make a mutant interesting to a markup parser and the value handlers.
constexpr char interesting[] = "<>/&\"'=${}0123456789kKmMgGsShHdD.-+ \n\txX;,";

std::string mutate_bytes(std::mt19937 &rng, std::string s)
{
    gint n = 1 + (gint)(rng() % 3);
    for (gint i = 0; i < n && !s.empty(); i++) {
        gsize pos = rng() % s.size();
        switch (rng() % 4) {
        case 0:
            s[pos] = (char)(rng() % 256);
            break;
        case 1:
            s[pos] ^= (char)(1 << (rng() % 8));
            break;
        case 2:
            s.insert(pos, 1, interesting[rng() % (sizeof(interesting) - 1)]);
            break;
        default:
            s.erase(pos, 1 + rng() % 4);
            break;
        }
    }
    return s;
}

std::vector<std::string> split_lines(const std::string &s)
{
    std::vector<std::string> lines;
    gsize start = 0;
    while (start < s.size()) {
        gsize nl = s.find('\n', start);
        if (nl == std::string::npos) {
            nl = s.size() - 1;
        }
        lines.push_back(s.substr(start, nl - start + 1));
        start = nl + 1;
    }
    return lines;
}

std::string join(const std::vector<std::string> &lines)
{
    std::string s;
    for (const auto &l : lines) {
        s += l;
    }
    return s;
}

// Values no handler expects: huge numbers, every suffix, references, markup, long text.
const std::vector<std::string> &odd_values()
{
    static const std::vector<std::string> v = {
        "", " ", "0", "-1", "+5", "4294967295", "4294967296", "65536", "18446744073709551615",
        "18446744073709551616", "99999999999999999999999999", "17179869184g", "17179869183G",
        "1k", "1K", "1m", "1M", "1g", "1G", "1kb", "1 k", "1x", "k", "5s", "5ms", "5m", "5min",
        "2h", "1d", "1.5", "1.5s", "0.25m", ".5", "1.", "1e400", "1.5e400", "nan", "inf",
        "4294967.296s", "49.8d", "1193h", "1194h", "y", "N", "yes ", "TRUE", "false", "2",
        "${base}", "${undefined}", "${", "}", "${}", "${${base}}", "$${base}}", "a;b,,c", ";",
        "&amp;&lt;&gt;&quot;", "<![CDATA[x<y]]>", "\xc3\xa9\xe2\x82\xac", "%s%n%d", "/", ".",
        "./", "*", "*:0", "*:65535", "*:65536", "*:1x", "localhost:80:5", "127.0.0.1:",
        ":80", "0.0.0.0", "256.1.1.1", "file", "syslog", "console", "debug", "LOG_LOCAL9",
        std::string(300, '9'), std::string(9000, 'v'),
    };
    return v;
}

// Replaces the text of one element of the file with an odd value.
std::string mutate_value(std::mt19937 &rng, std::string s)
{
    std::vector<gsize> starts;
    for (gsize p = s.find('>'); p != std::string::npos; p = s.find('>', p + 1)) {
        if (p + 1 < s.size() && s[p + 1] != '\n' && s[p + 1] != '<') {
            starts.push_back(p + 1);
        }
    }
    if (starts.empty()) {
        return s;
    }
    gsize b = starts[rng() % starts.size()];
    gsize e = s.find('<', b);
    if (e == std::string::npos) {
        return s;
    }
    const auto &vals = odd_values();
    return s.substr(0, b) + vals[rng() % vals.size()] + s.substr(e);
}

// Line-level edits: duplicated, dropped, swapped or unclosed elements.
std::string mutate_structure(std::mt19937 &rng, const std::string &s)
{
    std::vector<std::string> lines = split_lines(s);
    if (lines.size() < 2) {
        return s;
    }
    gsize a = rng() % lines.size(), b = rng() % lines.size();
    static const char *const openers[] = {
        "<worker>\n", "<module name=\"m\">\n", "<if condition=\"c\">\n", "<logging>\n",
        "<metric>\n", "<options>\n", "<modules>\n", "<kelvor>\n", "</if>\n", "</worker>\n",
        "<variable name=\"v\">${v}</variable>\n", "<param>x</param>\n", "<type>nbd</type>\n",
        "<bind_socket>*:1</bind_socket>\n", "<count>2</count>\n", "<module>\n",
    };
    switch (rng() % 5) {
    case 0:
        lines.insert(lines.begin() + (long)b, lines[a]);
        break;
    case 1:
        lines.erase(lines.begin() + (long)a);
        break;
    case 2:
        std::swap(lines[a], lines[b]);
        break;
    case 3:
        lines.insert(lines.begin() + (long)a, openers[rng() % G_N_ELEMENTS(openers)]);
        break;
    default: {
        // A run of lines copied elsewhere: whole sections appear twice or inside others.
        gsize from = std::min(a, b), to = std::max(a, b);
        std::vector<std::string> run(lines.begin() + (long)from,
                                     lines.begin() + (long)std::min(to + 1, from + 12));
        lines.insert(lines.begin() + (long)(rng() % lines.size()), run.begin(), run.end());
        break;
    }
    }
    return join(lines);
}

class CfgFuzz : public ::testing::Test {
  protected:
    temp_dir dir;
};

TEST_F(CfgFuzz, SeededMutantsOfRealFiles)
{
    std::vector<std::string> base = seeds(dir);
    ASSERT_FALSE(HasFailure());
    std::mt19937 rng(0xC0F1);
    gint loaded = 0, refused = 0;
    for (gint iter = 0; iter < 1500; iter++) {
        std::string xml = base[(gsize)iter % base.size()];
        gint rounds = 1 + (gint)(rng() % 2);
        for (gint r = 0; r < rounds; r++) {
            switch (rng() % 3) {
            case 0:
                xml = mutate_bytes(rng, xml);
                break;
            case 1:
                xml = mutate_value(rng, xml);
                break;
            default:
                xml = mutate_structure(rng, xml);
                break;
            }
        }
        outcome o = load(dir, xml);
        expect_sound(o, xml);
        (o.ok ? loaded : refused)++;
        if (HasFailure()) {
            return;
        }
    }
    // Both outcomes must have had their share, or the mutations miss the reader.
    EXPECT_GT(loaded, 200);
    EXPECT_GT(refused, 200);
}

TEST_F(CfgFuzz, TruncatedAtEveryByte)
{
    std::vector<std::string> base = seeds(dir);
    ASSERT_FALSE(HasFailure());
    const std::string &example = base[1];
    for (gsize len = 0; len < example.size(); len++) {
        std::string xml = example.substr(0, len);
        outcome o = load(dir, xml);
        // Only the whole file, or one cut in the blanks after its root, is a configuration.
        gsize root_end = example.rfind("</kelvor>") + strlen("</kelvor>");
        EXPECT_EQ(o.ok, len >= root_end) << "cut at " << len << "\n" << o.log;
        expect_sound(o, xml);
        if (HasFailure()) {
            return;
        }
    }
}

std::string kelvor(const std::string &body)
{
    return "<?xml version=\"1.0\"?>\n<kelvor>\n" + body + "\n</kelvor>\n";
}

std::string worker(const std::string &extra)
{
    return "<worker><type>nbd</type><bind_socket>127.0.0.1:10809</bind_socket>" + extra +
           "</worker>";
}

std::string repeat(const std::string &s, gint n)
{
    std::string r;
    for (gint i = 0; i < n; i++) {
        r += s;
    }
    return r;
}

// Every value-carrying key with every odd value: each is taken or refused with a cause.
TEST_F(CfgFuzz, EveryKeyWithEveryOddValue)
{
    const std::vector<std::pair<std::string, std::function<std::string(const std::string &)>>>
        places = {
            {"root", [](const std::string &k) { return k; }},
            {"options", [](const std::string &k) { return "<options>" + k + "</options>"; }},
            {"logging", [](const std::string &k) { return "<logging>" + k + "</logging>"; }},
            {"worker", [](const std::string &k) { return worker(k); }},
            {"metric",
             [](const std::string &k) { return "<metric><name>m</name>" + k + "</metric>"; }},
            {"module", [](const std::string &k) { return "<module name=\"m\">" + k + "</module>"; }},
            {"modules", [](const std::string &k) { return "<modules>" + k + "</modules>"; }},
        };
    const std::map<std::string, std::vector<std::string>> keys = {
        {"root",
         {"pidfile", "raw_mode", "check_attachements", "tempdir", "checksum", "statfile_pool_size",
          "filters", "variable name=\"v\"", "variable", "composite", "cache_file", "dns_timeout",
          "dns_retransmits", "dns_throttling_errors", "dns_throttling_time"}},
        {"options",
         {"statfile_pool_size", "dns_nameserver", "one_shot", "sync_interval", "sync_timeout",
          "max_diff", "dns_retransmits"}},
        {"logging",
         {"type", "type filename=\"/dev/null\"", "type facility=\"x\"", "level", "log_urls",
          "log_buffer", "debug_ip", "debug_symbols", "log_color"}},
        {"worker",
         {"count", "maxfiles", "maxcore", "bind_socket", "type", "size", "blocksize",
          "extentsize", "snap_limit", "storage_path", "xfs", "keepalive_idle", "keepalive_count",
          "tcp_ndelay", "param name=\"size\"", "param", "dev_flags"}},
        {"metric",
         {"grow_factor", "required_score", "reject_score", "subject", "symbol",
          "symbol weight=\"x\"", "symbol weight=\"\"", "action", "name"}},
        {"module", {"opt", "option name=\"o\"", "option", "param lua=\"yes\" name=\"p\""}},
        {"modules", {"path"}},
    };
    const std::string base_var = "<variable name=\"base\">/b</variable>";
    gsize turn = 0;
    for (const auto &place : places) {
        for (const auto &key : keys.at(place.first)) {
            std::string name = key.substr(0, key.find(' '));
            // Half of the values per key, a different half for the next key: every pair of
            // key and value kind is met across the table while the test stays short.
            const auto &values = odd_values();
            for (gsize i = (++turn) % 2; i < values.size(); i += 2) {
                const std::string &value = values[i];
                std::string xml =
                    kelvor(base_var + place.second("<" + key + ">" + value + "</" + name + ">"));
                outcome o = load(dir, xml);
                expect_sound(o, xml);
                if (HasFailure()) {
                    return;
                }
            }
        }
    }
}

TEST_F(CfgFuzz, DeepNestingAndRepetition)
{
    const gint depth = 20000;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"if blocks",
         kelvor(repeat("<if condition=\"c\">", depth) + "<pidfile>/p</pidfile>" +
                repeat("</if>", depth))},
        {"keys inside keys of a worker",
         kelvor(worker(repeat("<deep>", depth) + "1" + repeat("</deep>", depth)))},
        {"keys inside keys of the logging section",
         kelvor("<logging>" + repeat("<level>", depth) + "info" + repeat("</level>", depth) +
                "</logging>")},
        {"elements inside a root key",
         kelvor("<pidfile>" + repeat("<x>", depth) + repeat("</x>", depth) + "</pidfile>")},
        {"unclosed if blocks", kelvor(repeat("<if condition=\"c\">", depth))},
        {"unclosed module sections", kelvor(repeat("<module name=\"m\"><o>1</o>", 50))},
        {"many module sections of one name",
         kelvor(repeat("<module name=\"m\"><o>1</o><o>2</o></module>", 2000))},
        {"many worker sections without type", kelvor(repeat("<worker><p>1</p></worker>", 2000))},
        {"one parameter many times", kelvor(worker(repeat("<size>1k</size>", 5000)))},
        {"many metrics and symbols",
         kelvor(repeat("<metric><name>m</name><symbol weight=\"2\">S</symbol></metric>", 2000))},
        {"long element name", kelvor("<" + std::string(10000, 'k') + ">v</" +
                                     std::string(10000, 'k') + ">")},
        {"long worker parameter name",
         kelvor(worker("<" + std::string(10000, 'p') + ">v</" + std::string(10000, 'p') + ">"))},
        {"many attributes",
         kelvor("<logging><type filename=\"/f\"" + [] {
             std::string a;
             for (gint i = 0; i < 2000; i++) {
                 a += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
             }
             return a;
         }() + ">file</type></logging>")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        outcome o = load(dir, c.second);
        expect_sound(o, c.second);
    }
}

// Variables whose values refer to variables: a chain resolves, a cycle of any length is
// refused, and nothing recurses without end.
TEST_F(CfgFuzz, VariablesReferringToVariables)
{
    auto var = [](const std::string &n, const std::string &v) {
        return "<variable name=\"" + n + "\">" + v + "</variable>";
    };
    std::string chain, cycle;
    const gint n = 500;
    for (gint i = 0; i < n; i++) {
        chain += var("c" + std::to_string(i), i + 1 < n ? "${c" + std::to_string(i + 1) + "}" : "end");
        cycle += var("y" + std::to_string(i), "${y" + std::to_string((i + 1) % n) + "}");
    }
    std::string wide = var("w", "x");
    for (gint i = 0; i < 200; i++) {
        wide += var("w" + std::to_string(i), repeat("${w}", 50));
    }
    const struct {
        const char *name;
        std::string xml;
        bool ok;
    } cases[] = {
        {"chain", kelvor(chain), true},
        {"cycle through every variable", kelvor(cycle), false},
        {"self reference", kelvor(var("s", "a${s}b")), false},
        {"two in a cycle beside good ones",
         kelvor(var("a", "${b}") + var("b", "${a}") + var("g", "ok")), false},
        {"module option into a cycle",
         kelvor(var("a", "${a}") + "<module name=\"m\"><o>${a}</o></module>"), false},
        {"module option through a chain", kelvor(chain + "<module name=\"m\"><o>${c0}</o></module>"),
         true},
        {"many references to one", kelvor(wide), true},
        {"undefined and unterminated", kelvor(var("u", "${nope}${${}${") + var("z", "}${u}")), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        outcome o = load(dir, c.xml);
        EXPECT_EQ(o.ok, c.ok) << o.log.substr(0, 2000);
        expect_sound(o, c.xml);
    }
}

// Substitution against a plain recursive statement of it, over random variable tables.
std::string ref_expand(const std::map<std::string, std::string> &vars, const std::string &text,
                       std::vector<std::string> &active, bool &cycle)
{
    std::string out;
    for (gsize i = 0; i < text.size();) {
        if (text.compare(i, 2, "${") == 0) {
            gsize close = text.find('}', i + 2);
            std::string name = text.substr(i + 2, close - i - 2);
            auto it = vars.find(name);
            if (it != vars.end()) {
                if (std::find(active.begin(), active.end(), name) != active.end()) {
                    cycle = true;
                    return "";
                }
                active.push_back(name);
                std::string v = ref_expand(vars, it->second, active, cycle);
                active.pop_back();
                if (cycle) {
                    return "";
                }
                out += "(" + v + ")";
                i = close + 1;
                continue;
            }
            out += text.substr(i, close + 1 - i);
            i = close + 1;
            continue;
        }
        out += text[i++];
    }
    return out;
}

TEST_F(CfgFuzz, SubstitutionMatchesItsStatement)
{
    std::mt19937 rng(9);
    static const char *const tokens[] = {"x", "y", "${a}", "${b}", "${c}", "${d}", "${u}"};
    auto random_text = [&] {
        std::string t;
        gint len = (gint)(rng() % 5);
        for (gint i = 0; i < len; i++) {
            t += tokens[rng() % G_N_ELEMENTS(tokens)];
        }
        return t;
    };
    for (gint iter = 0; iter < 3000; iter++) {
        std::map<std::string, std::string> vars;
        for (const char *name : {"a", "b", "c", "d"}) {
            if (rng() % 4 != 0) {
                vars[name] = random_text();
            }
        }
        std::string text = random_text();

        log_capture log;
        config c;
        for (const auto &v : vars) {
            g_hash_table_insert(c->variables, memory_pool_strdup(c->cfg_pool, v.first.c_str()),
                                memory_pool_strdup(c->cfg_pool, v.second.c_str()));
        }
        gchar *in = memory_pool_strdup(c->cfg_pool, text.c_str());
        gchar *got = substitute_variable(c.cfg, nullptr, in, 1);

        std::vector<std::string> active;
        bool cycle = false;
        std::string want = ref_expand(vars, text, active, cycle);
        if (cycle) {
            ASSERT_EQ(got, nullptr) << text;
            ASSERT_TRUE(log.has("cycle")) << log.all();
        } else {
            ASSERT_NE(got, nullptr) << text << "\n" << log.all();
            ASSERT_EQ(std::string(got), want) << "text " << text;
        }
    }
}

// The generic handlers write their own width at the offset, and not one byte more.
TEST_F(CfgFuzz, HandlersWriteOnlyTheirField)
{
    struct handler_case {
        const char *name;
        element_handler_func handler;
        gsize width;
    };
    const handler_case handlers[] = {
        {"string", xml_handle_string, sizeof(gchar *)},
        {"string list", xml_handle_string_list, sizeof(GList *)},
        {"list", xml_handle_list, sizeof(GList *)},
        {"size", xml_handle_size, 8},
        {"size 64", xml_handle_size_64, 8},
        {"seconds", xml_handle_seconds, 4},
        {"boolean", xml_handle_boolean, sizeof(gboolean)},
        {"double", xml_handle_double, 8},
        {"int", xml_handle_int, 4},
        {"uint32", xml_handle_uint32, 4},
        {"uint16", xml_handle_uint16, 2},
    };
    std::mt19937 rng(16);
    log_capture log;
    config c;
    constexpr gint offset = 24;
    for (const auto &h : handlers) {
        for (gint iter = 0; iter < 400; iter++) {
            std::string text = iter < (gint)odd_values().size() ? odd_values()[(gsize)iter] : "";
            for (gsize i = 0, n = rng() % 12; i < n && iter >= (gint)odd_values().size(); i++) {
                text += interesting[rng() % (sizeof(interesting) - 1)];
            }
            if (text.empty()) {
                continue; // the reader calls no handler for empty text
            }
            guint8 dest[64];
            memset(dest, 0xEE, sizeof(dest));
            if (h.handler == xml_handle_list) {
                memset(dest + offset, 0, sizeof(GList *));
            }
            gchar *data = memory_pool_strdup(c->cfg_pool, text.c_str());
            h.handler(c.cfg, nullptr, nullptr, data, nullptr, dest, offset);
            for (gsize i = 0; i < sizeof(dest); i++) {
                if (i < (gsize)offset || i >= offset + h.width) {
                    ASSERT_EQ(dest[i], 0xEE) << h.name << " wrote byte " << i << " for '" << text
                                             << "'";
                }
            }
            if (h.handler == xml_handle_list) {
                GList *l;
                memcpy(&l, dest + offset, sizeof(l));
                g_list_free(l);
            }
        }
    }
}

// Text parsers against a plain statement of their rules for whole numbers.
TEST_F(CfgFuzz, SizeAndTimeParsersMatchTheirRules)
{
    std::mt19937_64 rng(17);
    log_capture log;
    static const char sizes[] = "kKmMgGx ";
    static const char *const times[] = {"", "s", "ms", "m", "min", "h", "d", "x", "S", "MS"};
    for (gint iter = 0; iter < 20000; iter++) {
        guint64 n = rng() % 3 == 0 ? rng() : rng() % 100000;
        std::string digits = std::to_string(n);

        gchar suffix = rng() % 3 == 0 ? '\0' : sizes[rng() % (sizeof(sizes) - 1)];
        std::string text = digits + (suffix != '\0' ? std::string(1, suffix) : "");
        unsigned __int128 mult = 1;
        bool bad = false;
        switch (suffix) {
        case 'k': case 'K': mult = 1024; break;
        case 'm': case 'M': mult = 1 << 20; break;
        case 'g': case 'G': mult = 1 << 30; break;
        case '\0': break;
        default: bad = true; break;
        }
        unsigned __int128 want = bad ? 0 : (unsigned __int128)n * mult;
        if (want > G_MAXUINT64) {
            want = 0; // refused with a warning rather than wrapped
        }
        ASSERT_EQ(parse_limit(text.c_str(), (guint)-1), (guint64)want) << text;

        guint32 t32 = rng() % 2 ? (guint32)rng() : (guint32)(rng() % 100000);
        const char *ts = times[rng() % G_N_ELEMENTS(times)];
        std::string ttext = std::to_string(t32) + ts;
        unsigned __int128 tm = 1000;
        std::string lower = ts;
        for (auto &ch : lower) {
            ch = g_ascii_tolower(ch);
        }
        bool tbad = false;
        if (lower == "" || lower == "s") {
            tm = 1000;
        } else if (lower == "ms") {
            tm = 1;
        } else if (lower == "m" || lower == "min") {
            tm = 60000;
        } else if (lower == "h") {
            tm = 3600000;
        } else if (lower == "d") {
            tm = 86400000;
        } else {
            tbad = true;
        }
        unsigned __int128 twant = tbad ? 0 : (unsigned __int128)t32 * tm;
        if (twant > G_MAXUINT32) {
            twant = 0;
        }
        ASSERT_EQ(cfg_parse_time(ttext.c_str(), TIME_SECONDS), (guint)twant) << ttext;
    }
}

TEST_F(CfgFuzz, BindLinesNeverCrash)
{
    std::mt19937 rng(18);
    log_capture log;
    config c;
    static const char *const parts[] = {"127.0.0.1", "*", "localhost", "nohost", ":", "80",
                                        "65536", "x", "/", ".", "0", "::", "-1", " "};
    for (gint iter = 0; iter < 3000; iter++) {
        std::string s;
        // The reader calls no handler for an empty text.
        for (gsize i = 0, n = 1 + rng() % 4; i < n; i++) {
            s += parts[rng() % G_N_ELEMENTS(parts)];
        }
        struct worker_conf *w = check_worker_conf(c.cfg, nullptr);
        gchar *text = memory_pool_strdup(c->cfg_pool, s.c_str());
        errno = 1234;
        gint ok = parse_bind_line(c.cfg, w, text);
        // Host lookups keep the caller's errno; UNIX paths are checked with stat.
        if (s.empty() || (s[0] != '/' && s[0] != '.')) {
            ASSERT_EQ(errno, 1234) << s;
        }
        if (ok) {
            ASSERT_NE(w->bind_host, nullptr);
            ASSERT_TRUE(w->bind_family == AF_INET || w->bind_family == AF_UNIX) << s;
        } else {
            ASSERT_FALSE(log.lines.empty()) << "bind line '" << s << "' refused without a cause";
        }
        log.clear();
    }
}

} // namespace

namespace {

// Inputs that once went wrong. The leak shows in the sanitizer build, which checks for leaks
// when the test ends.
TEST_F(CfgFuzz, FoundFaults)
{
    const std::string long_value(9000, 'v');
    const struct {
        const char *name;
        std::string xml;
        bool ok;
    } loads[] = {
        // The option list of a module section that never closed was never freed.
        {"module section left open", "<kelvor><module name=\"m\"><o>1</o><p>2</p>", false},
        {"module section cut by a syntax error",
         kelvor("<module name=\"m\"><o>1</o><o>2</o></modulex>"), false},
        {"module option without name", kelvor("<module name=\"m\"><o>1</o><option>2</option>"
                                              "</module>"),
         false},
        // The dump formatted each line in 8 KiB: a longer value lost its closing tag.
        {"long root value", kelvor("<pidfile>" + long_value + "</pidfile>"), true},
        {"long variable", kelvor("<variable name=\"v\">" + long_value + "</variable>"), true},
        {"long worker parameter", kelvor(worker("<storage_path>" + long_value + "&amp;</storage_path>")),
         true},
        {"long module option", kelvor("<module name=\"m\"><o>" + long_value + "</o></module>"),
         true},
        // Each variable using the previous one twice doubled the text up to gigabytes.
        {"variables doubling their text", kelvor([] {
             std::string v = "<variable name=\"v0\">xx</variable>";
             for (gint i = 1; i <= 40; i++) {
                 std::string prev = "${v" + std::to_string(i - 1) + "}";
                 v += "<variable name=\"v" + std::to_string(i) + "\">" + prev + prev +
                      "</variable>";
             }
             return v;
         }()),
         false},
        // An empty weight read as the number 0.
        {"empty symbol weight",
         kelvor("<metric><name>m</name><symbol weight=\"\">S</symbol></metric>"), false},
        // An empty port read as port 0, which binds to any free port.
        {"empty port", kelvor("<worker><type>nbd</type><bind_socket>127.0.0.1:</bind_socket>"
                              "</worker>"),
         false},
        // Every replacement copied the whole text once more.
        {"a value of many references", kelvor("<variable name=\"e\">z</variable>"
                                               "<variable name=\"m\">" +
                                               repeat("${e}", 20000) + "</variable>"),
         true},
    };
    for (const auto &c : loads) {
        SCOPED_TRACE(c.name);
        outcome o = load(dir, c.xml);
        EXPECT_EQ(o.ok, c.ok) << shown(o.log);
        expect_sound(o, c.xml);
    }

    // The long values come back whole from the dump.
    log_capture log;
    config c;
    ASSERT_TRUE(load_text(c, dir,
                          kelvor("<pidfile>" + long_value + "</pidfile><variable name=\"v\">" +
                                 long_value + "</variable>" +
                                 worker("<storage_path>" + long_value + "</storage_path>"))));
    std::string dump = dir.path + "/long.xml";
    ASSERT_TRUE(xml_dump_config(c.cfg, dump.c_str()));
    config back;
    ASSERT_TRUE(read_xml_config(back.cfg, dump.c_str())) << shown(log.all());
    EXPECT_EQ(std::string(back->pid_file), long_value);
    EXPECT_EQ(std::string(static_cast<const gchar *>(g_hash_table_lookup(back->variables, "v"))),
              long_value);
    ASSERT_NE(back->workers, nullptr);
    auto *w = static_cast<struct worker_conf *>(back->workers->data);
    auto *param = static_cast<struct wrk_param *>(g_hash_table_lookup(w->params, "storage_path"));
    ASSERT_NE(param, nullptr);
    EXPECT_EQ(std::string(param->d.param), long_value);
}

} // namespace
