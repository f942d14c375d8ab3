// Configuration value handlers, the size/time/flag parsers behind them, and variable
// substitution.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <sys/stat.h>
#include <vector>

#include "cfg_utils.h"
#include "cfg_xml.h"
#include "config.h"
#include "logger.h"
#include "mem_pool.h"
#include "util.h"

namespace {

// Handlers are given a structure and a byte offset instead of a typed pointer. T must be the
// field's real type, because nothing here checks it and a wider T would overwrite the neighbouring
// field.
template <typename T> T *field_at(gpointer dest_struct, gint offset)
{
    return reinterpret_cast<T *>(static_cast<guint8 *>(dest_struct) + offset);
}

// Returns NULL both without an attribute table and for an absent attribute, so callers need one
// test. The text still belongs to the table; handlers that keep it copy it into the pool.
const gchar *attr_value(GHashTable *attrs, const gchar *name)
{
    if (attrs == nullptr) {
        return nullptr;
    }
    return static_cast<const gchar *>(g_hash_table_lookup(attrs, name));
}

// A number conversion failed when it set errno, read no digits at all (an empty attribute)
// or stopped before the end of the text.
gboolean number_ok(const gchar *data, const gchar *end)
{
    // The caller must clear errno before converting, since the strto functions leave it alone on
    // success and an old error would be taken for a new one. For "12x", end points at the x and
    // the number is refused.
    if (errno != 0 || end == data || *end != '\0') {
        msg_err("invalid number: %s, %s", data, strerror(errno));
        return FALSE;
    }
    return TRUE;
}

// One facility with the two spellings the configuration may use for it.
struct facility_name {
    const gchar *log_name;
    const gchar *short_name;
    gint value;
};

// These values are repeated in facility_name in cfg_dump.cc, which turns them back into names.
// Lookup is by prefix and the first hit wins, so an entry whose name begins with an existing name
// has to stand before that one.
constexpr facility_name facilities[] = {
    {"LOG_AUTH", "auth", 32},      {"LOG_CRON", "cron", 72},      {"LOG_DAEMON", "daemon", 24},
    {"LOG_MAIL", "mail", 16},      {"LOG_USER", "user", 8},       {"LOG_LOCAL0", "local0", 128},
    {"LOG_LOCAL1", "local1", 136}, {"LOG_LOCAL2", "local2", 144}, {"LOG_LOCAL3", "local3", 152},
    {"LOG_LOCAL4", "local4", 160}, {"LOG_LOCAL5", "local5", 168}, {"LOG_LOCAL6", "local6", 176},
    {"LOG_LOCAL7", "local7", 184},
};

// Compares just the length of word, so text may go on after it: "mail.info" matches "mail". A text
// shorter than word does not match.
gboolean starts_with_nocase(const gchar *text, const gchar *word)
{
    return g_ascii_strncasecmp(text, word, strlen(word)) == 0;
}

} // namespace

// Text parsers

guint64 parse_limit(const gchar *limit, guint len)
{
    // The result 0 stands for an empty or invalid limit as well as for a written zero; the caller
    // cannot tell them apart.
    if (limit == nullptr || *limit == '\0' || len == 0) {
        return 0;
    }

    guint64 result = 0;
    const gchar *p = limit;
    for (; g_ascii_isdigit(*p); p++) {
        guint digit = (guint)(*p - '0');
        // Tests before multiplying, because the product itself could wrap. With result
        // 1844674407370955161, a final digit 5 gives exactly the 64-bit maximum and passes, while
        // a 6 is refused.
        if (result > (G_MAXUINT64 - digit) / 10) {
            msg_warn("limit value '%s' is too large", limit);
            return 0;
        }
        result = result * 10 + digit;
    }

    // The suffixes are powers of 1024, so "10k" gives 10240. Whatever follows the suffix letter is
    // not looked at.
    guint64 mult;
    switch (*p) {
    case '\0':
        return result;
    case 'k':
    case 'K':
        mult = 1024ULL;
        break;
    case 'm':
    case 'M':
        mult = 1024ULL * 1024;
        break;
    case 'g':
    case 'G':
        mult = 1024ULL * 1024 * 1024;
        break;
    default:
        // A foreign character is accepted just where the caller's length ends: "512;" with len 3
        // gives 512. The size handlers pass the largest guint as the length, so for them such a
        // character is an error.
        if ((guint)(p - limit) == len) {
            return result;
        }
        msg_warn("invalid limit value '%s' at position '%s'", limit, p);
        return 0;
    }
    // Dividing the maximum avoids a product that wraps. With the g suffix, 17179869183 is the
    // largest number that passes.
    if (result > G_MAXUINT64 / mult) {
        msg_warn("limit value '%s' is too large", limit);
        return 0;
    }
    return result * mult;
}

guint cfg_parse_time(const gchar *t, enum time_type default_type)
{
    // The result is in milliseconds, and 0 also stands for empty or refused text. With
    // TIME_SECONDS, "30" gives 30000; "1.5m" gives 90000 whatever the default.
    if (t == nullptr || *t == '\0') {
        return 0;
    }

    guint64 whole = 0;
    const gchar *p = t;
    for (; g_ascii_isdigit(*p); p++) {
        whole = whole * 10 + (guint64)(*p - '0');
        // A number above 32 bits could not fit the result even in milliseconds. Stopping here also
        // keeps the next multiplication by ten far below the 64-bit limit.
        if (whole > G_MAXUINT32) {
            msg_warn("time value '%s' is too large", t);
            return 0;
        }
    }

    gboolean is_float = FALSE;
    double fraction = 0;
    if (*p == '.') {
        gchar *end = nullptr;
        // Parsing restarts at t, not at the point, so fraction holds the complete number, 1.5 for
        // "1.5m", and whole goes unused. g_ascii_strtod expects a point in every locale.
        fraction = g_ascii_strtod(t, &end);
        p = end;
        is_float = TRUE;
    }

    double mult;
    switch (g_ascii_tolower(*p)) {
    case 's':
        mult = 1000;
        break;
    case 'm':
        // An m means minutes unless an s follows, so "5ms" is 5 and "5min" is 300000. Text behind
        // the recognised unit is ignored.
        mult = g_ascii_tolower(p[1]) == 's' ? 1 : 60000;
        break;
    case 'h':
        mult = 3600000;
        break;
    case 'd':
        mult = 86400000;
        break;
    case '\0':
        // A number without a unit takes the caller's default, and an unlisted default counts as
        // milliseconds.
        switch (default_type) {
        case TIME_SECONDS:
            mult = 1000;
            break;
        case TIME_MINUTES:
            mult = 60000;
            break;
        case TIME_HOURS:
            mult = 3600000;
            break;
        case TIME_MILLISECONDS:
        default:
            mult = 1;
            break;
        }
        break;
    default:
        msg_warn("invalid time value '%s' at position '%s'", t, p);
        return 0;
    }

    // Rounds halves to the even neighbour (the default rounding mode).
    double ms = is_float ? std::nearbyint(fraction * mult) : (double)whole * mult;
    // The negated test also catches NaN, which fails every comparison. The range has to be checked
    // before the cast, as converting an out-of-range double is undefined: "49d" is 4233600000 and
    // fits, "50d" is 4320000000 and is refused.
    if (!(ms >= 0) || ms > (double)G_MAXUINT32) {
        msg_warn("time value '%s' is too large", t);
        return 0;
    }
    return (guint)ms;
}

// Gives 1 or 0 for a recognised word in either case and -1 for anything else, NULL included.
// Switching on the length means a word is compared just with the spellings of that length; "on"
// and "off" are not among them.
gchar parse_flag(const gchar *str)
{
    if (str == nullptr) {
        return -1;
    }
    switch (strlen(str)) {
    case 1: {
        gchar c = g_ascii_tolower(str[0]);
        if (c == '0' || c == 'n') {
            return 0;
        }
        if (c == '1' || c == 'y') {
            return 1;
        }
        break;
    }
    case 2:
        if (g_ascii_strcasecmp(str, "no") == 0) {
            return 0;
        }
        break;
    case 3:
        if (g_ascii_strcasecmp(str, "yes") == 0) {
            return 1;
        }
        break;
    case 4:
        if (g_ascii_strcasecmp(str, "true") == 0) {
            return 1;
        }
        break;
    case 5:
        if (g_ascii_strcasecmp(str, "false") == 0) {
            return 0;
        }
        break;
    default:
        break;
    }
    return -1;
}

// Generic handlers

KELVOR_XML_HANDLER(xml_handle_string)
{
    *field_at<gchar *>(dest_struct, offset) = memory_pool_strdup(cfg->cfg_pool, data);
    return TRUE;
}

// Replaces the field with the pieces of one text, in reverse order: "a;b" becomes b, a.
// Neighbouring separators give an empty piece, so "a;;b" has three entries.
KELVOR_XML_HANDLER(xml_handle_string_list)
{
    GList **dest = field_at<GList *>(dest_struct, offset);
    *dest = nullptr;

    gchar **pieces = g_strsplit_set(data, ";,", -1);
    for (gchar **p = pieces; *p != nullptr; p++) {
        *dest = g_list_prepend(*dest, memory_pool_strdup(cfg->cfg_pool, *p));
    }
    g_strfreev(pieces);
    // g_strsplit_set returns no pieces only for an empty text.
    if (*dest == nullptr) {
        msg_err("empty list: %s", data);
        return FALSE;
    }
    // Registered after the loop, because prepending changes the head and the pool must be given
    // the final one. The strings already live in the pool; the list nodes do not.
    cfg_pool_free_list(cfg, *dest);
    return TRUE;
}

// Adds one entry per call, so a repeated element builds up a list with the last one first. The
// field must hold NULL or a valid list before the first call.
KELVOR_XML_HANDLER(xml_handle_list)
{
    GList **dest = field_at<GList *>(dest_struct, offset);
    *dest = g_list_prepend(*dest, memory_pool_strdup(cfg->cfg_pool, data));
    return TRUE;
}

// A malformed size does not stop the load: parse_limit logs it, 0 is stored and the handler still
// succeeds.
KELVOR_XML_HANDLER(xml_handle_size)
{
    *field_at<guint64>(dest_struct, offset) = parse_limit(data, (guint)-1);
    return TRUE;
}

KELVOR_XML_HANDLER(xml_handle_size_64)
{
    *field_at<guint64>(dest_struct, offset) = parse_limit(data, (guint)-1);
    return TRUE;
}

// Seconds are the unit assumed for a bare number, not the unit stored. "30" is kept as 30000 and
// "500ms" as 500.
KELVOR_XML_HANDLER(xml_handle_seconds)
{
    *field_at<guint32>(dest_struct, offset) = cfg_parse_time(data, TIME_SECONDS);
    return TRUE;
}

KELVOR_XML_HANDLER(xml_handle_boolean)
{
    // The field is set before the check, so after a bad word it holds -1 while the handler returns
    // FALSE.
    gboolean *dest = field_at<gboolean>(dest_struct, offset);
    *dest = parse_flag(data);
    if (*dest == -1) {
        msg_err("bad boolean: %s", data);
        return FALSE;
    }
    return TRUE;
}

KELVOR_XML_HANDLER(xml_handle_double)
{
    gchar *end = nullptr;
    errno = 0;
    *field_at<double>(dest_struct, offset) = strtod(data, &end);
    return number_ok(data, end);
}

// The base is fixed at ten: "010" is read as 10, and "0x10" is refused because the conversion
// stops at the x.
KELVOR_XML_HANDLER(xml_handle_int)
{
    gchar *end = nullptr;
    errno = 0;
    *field_at<gint32>(dest_struct, offset) = (gint32)strtol(data, &end, 10);
    return number_ok(data, end);
}

KELVOR_XML_HANDLER(xml_handle_uint32)
{
    gchar *end = nullptr;
    errno = 0;
    *field_at<guint32>(dest_struct, offset) = (guint32)strtoul(data, &end, 10);
    return number_ok(data, end);
}

KELVOR_XML_HANDLER(xml_handle_uint16)
{
    gchar *end = nullptr;
    errno = 0;
    *field_at<guint16>(dest_struct, offset) = (guint16)strtoul(data, &end, 10);
    return number_ok(data, end);
}

// Section handlers

KELVOR_XML_HANDLER(handle_log_type)
{
    if (g_ascii_strcasecmp(data, "file") == 0) {
        // The filename is checked before log_type changes, so a refused file type leaves the
        // earlier logging settings as they were.
        const gchar *filename = attr_value(attrs, "filename");
        if (filename == nullptr) {
            msg_err("cannot log to file that is not specified");
            return FALSE;
        }
        cfg->log.log_type = KELVOR_LOG_FILE;
        cfg->log.log_file = memory_pool_strdup(cfg->cfg_pool, filename);
        return TRUE;
    }
    if (g_ascii_strcasecmp(data, "console") == 0) {
        cfg->log.log_type = KELVOR_LOG_CONSOLE;
        return TRUE;
    }
    if (g_ascii_strcasecmp(data, "syslog") == 0) {
        cfg->log.log_type = KELVOR_LOG_SYSLOG;
        const gchar *facility = attr_value(attrs, "facility");
        if (facility == nullptr) {
            msg_err("cannot log to syslog when facility is not specified");
            return FALSE;
        }
        for (const auto &f : facilities) {
            // Either spelling selects the entry: "LOG_MAIL" and "mail" both store 16.
            if (starts_with_nocase(facility, f.log_name) ||
                starts_with_nocase(facility, f.short_name)) {
                cfg->log.log_facility = f.value;
                return TRUE;
            }
        }
        msg_err("invalid logging facility: %s", facility);
        return FALSE;
    }
    msg_err("invalid logging type: %s", data);
    return FALSE;
}

// Stores GLib level bits whose numbers grow from error to debug. xml_dump_logging relies on that
// growth, since it picks the name by comparing against thresholds.
KELVOR_XML_HANDLER(handle_log_level)
{
    static constexpr struct {
        const gchar *name;
        gint level;
    } levels[] = {
        {"error", G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL},
        {"warning", G_LOG_LEVEL_WARNING},
        {"info", G_LOG_LEVEL_INFO | G_LOG_LEVEL_MESSAGE},
        {"debug", G_LOG_LEVEL_DEBUG},
    };
    for (const auto &l : levels) {
        if (g_ascii_strcasecmp(data, l.name) == 0) {
            cfg->log.log_level = l.level;
            return TRUE;
        }
    }
    msg_err("unknown log level: %s", data);
    return FALSE;
}

KELVOR_XML_HANDLER(options_handle_nameserver)
{
    // The resolver tries them in this order and gives ties to the first: keep the file's order.
    cfg->nameservers = g_list_append(cfg->nameservers, memory_pool_strdup(cfg->cfg_pool, data));
    return TRUE;
}

KELVOR_XML_HANDLER(handle_variable)
{
    const gchar *name = attr_value(attrs, "name");
    if (name == nullptr) {
        msg_err("'name' attribute is required for tag 'variable'");
        return FALSE;
    }
    // The value is stored as written; references in it are replaced later by
    // substitute_all_variables_and_options. When a name is repeated, the last value wins.
    g_hash_table_insert(cfg->variables, memory_pool_strdup(cfg->cfg_pool, name),
                        memory_pool_strdup(cfg->cfg_pool, data));
    return TRUE;
}

KELVOR_XML_HANDLER(handle_composite)
{
    return TRUE;
}

KELVOR_XML_HANDLER(handle_metric_action)
{
    return TRUE;
}

// Enters one symbol into the metric's weights, optionally into its descriptions, and into the
// configuration-wide map from symbols to metrics. A malformed weight is refused before any of
// these tables changes.
KELVOR_XML_HANDLER(handle_metric_symbol)
{
    auto *metric = static_cast<struct metric *>(dest_struct);
    double weight = 1.0;

    const gchar *wtext = attr_value(attrs, "weight");
    if (wtext != nullptr) {
        gchar *end = nullptr;
        errno = 0;
        weight = strtod(wtext, &end);
        if (!number_ok(wtext, end)) {
            return FALSE;
        }
    } else {
        msg_info("symbol tag should have \"weight\" attribute, assume weight 1.0");
    }

    // This one pool copy is the key in all three tables, so it lives as long as the pool.
    gchar *symbol = memory_pool_strdup(cfg->cfg_pool, data);
    const gchar *desc = attr_value(attrs, "description");
    if (desc != nullptr) {
        g_hash_table_insert(metric->descriptions, symbol, memory_pool_strdup(cfg->cfg_pool, desc));
    }
    // The symbols table stores pointers, so the weight needs memory of its own that outlasts this
    // call.
    auto *value = static_cast<double *>(memory_pool_alloc(cfg->cfg_pool, sizeof(double)));
    *value = weight;
    g_hash_table_insert(metric->symbols, symbol, value);

    auto *list = static_cast<GList *>(g_hash_table_lookup(cfg->metrics_symbols, symbol));
    // The first metric using the symbol creates the list, which is registered with the pool and
    // put in the table once. Later metrics join behind the same head, so neither step is repeated.
    // The same symbol given again in one metric changes its weight without listing the metric
    // twice.
    if (list == nullptr) {
        list = g_list_prepend(nullptr, metric);
        cfg_pool_free_list(cfg, list);
        g_hash_table_insert(cfg->metrics_symbols, symbol, list);
    } else if (g_list_find(list, metric) == nullptr) {
        // Appending keeps the head that the pool frees.
        list = g_list_append(list, metric);
    }
    return TRUE;
}

KELVOR_XML_HANDLER(worker_handle_type)
{
    auto *wrk = static_cast<struct worker_conf *>(dest_struct);
    // Looks the name up without registering it. A string that is not yet a quark gives 0, and an
    // unknown type name adds nothing to the process-wide quark table.
    GQuark type = g_quark_try_string(data);
    worker_t *wt = type != 0 ? get_worker_by_type(type) : nullptr;

    if (wt == nullptr) {
        msg_err("unknown worker type: %s", data);
        return FALSE;
    }
    wrk->worker = wt;
    wrk->type = type;
    if (wt->worker_init_func != nullptr) {
        wrk->ctx = wt->worker_init_func();
        if (wrk->ctx == nullptr) {
            // The init function logged its cause.
            return FALSE;
        }
        // Forked workers keep their own copy; the supervisor's goes with the configuration,
        // so reloads and refused sections leave nothing behind.
        memory_pool_add_destructor(cfg->cfg_pool, g_free, wrk->ctx);
    }
    return TRUE;
}

KELVOR_XML_HANDLER(worker_handle_bind)
{
    auto *wrk = static_cast<struct worker_conf *>(dest_struct);
    if (!parse_bind_line(cfg, wrk, data)) {
        msg_err("cannot parse bind_socket: %s", data);
        return FALSE;
    }
    return TRUE;
}

KELVOR_XML_HANDLER(worker_handle_count)
{
    // The stored number alone could not show whether the section had a count of its own, so that
    // fact is recorded separately.
    ctx->count_given = TRUE;
    return xml_handle_uint16(cfg, ctx, attrs, data, user_data, dest_struct, offset);
}

// "option" and "param" elements name their parameter in a name attribute.
static const gchar *param_name(const gchar *tag, GHashTable *attrs)
{
    if (g_ascii_strcasecmp(tag, "option") == 0 || g_ascii_strcasecmp(tag, "param") == 0) {
        const gchar *name = attr_value(attrs, "name");
        if (name == nullptr) {
            msg_err("worker param tag must have \"name\" attribute");
        }
        return name;
    }
    // Any other element is named after its parameter. NULL is returned just for a missing name
    // attribute, which has been logged by then.
    return tag;
}

// Keeps the raw text of a worker parameter. The first value is stored directly, the second turns
// the entry into a list, and further ones are appended: a, b and c end up as a list in that order.
gboolean worker_handle_param(struct config_file *cfg, struct kelvor_xml_userdata *ctx,
                             const gchar *tag, GHashTable *attrs, gchar *data, gpointer user_data,
                             gpointer dest_struct, gint offset)
{
    auto *wrk = static_cast<struct worker_conf *>(dest_struct);
    const gchar *name = param_name(tag, attrs);
    if (name == nullptr) {
        return FALSE;
    }
    gchar *value = memory_pool_strdup(cfg->cfg_pool, data);
    auto *param = static_cast<struct wrk_param *>(g_hash_table_lookup(wrk->params, name));

    if (param == nullptr) {
        param = static_cast<struct wrk_param *>(
            memory_pool_alloc0(cfg->cfg_pool, sizeof(struct wrk_param)));
        param->is_list = FALSE;
        param->d.param = value;
        g_hash_table_insert(wrk->params, memory_pool_strdup(cfg->cfg_pool, name), param);
    } else if (!param->is_list) {
        // The first value must be taken out before d.list is set, because both share the union's
        // storage. The list is registered with the pool once, here, since later appends keep its
        // head.
        GList *list = g_list_append(nullptr, param->d.param);
        list = g_list_append(list, value);
        cfg_pool_free_list(cfg, list);
        param->is_list = TRUE;
        param->d.list = list;
    } else {
        param->d.list = g_list_append(param->d.list, value);
    }
    return TRUE;
}

gboolean handle_module_opt(struct config_file *cfg, struct kelvor_xml_userdata *ctx,
                           const gchar *tag, GHashTable *attrs, gchar *data, gpointer user_data,
                           gpointer dest_struct, gint offset)
{
    // dest_struct is the address of the list head, not the list, because prepending moves the head
    // and the caller has to see the new one.
    auto **opts = static_cast<GList **>(dest_struct);
    const gchar *name = param_name(tag, attrs);
    if (name == nullptr) {
        return FALSE;
    }
    auto *opt = static_cast<struct module_opt *>(
        memory_pool_alloc0(cfg->cfg_pool, sizeof(struct module_opt)));
    opt->param = memory_pool_strdup(cfg->cfg_pool, name);
    opt->value = memory_pool_strdup(cfg->cfg_pool, data);
    const gchar *lua = attr_value(attrs, "lua");
    // Just the word "yes", in either case, marks the option as Lua; a missing attribute or another
    // word leaves it unmarked.
    opt->is_lua = lua != nullptr && g_ascii_strcasecmp(lua, "yes") == 0;
    *opts = g_list_prepend(*opts, opt);
    return TRUE;
}

static void add_script_module(struct config_file *cfg, const gchar *path)
{
    auto *mod = static_cast<struct script_module *>(
        memory_pool_alloc0(cfg->cfg_pool, sizeof(struct script_module)));
    mod->path = memory_pool_strdup(cfg->cfg_pool, path);
    cfg->script_modules = g_list_prepend(cfg->script_modules, mod);
}

KELVOR_XML_HANDLER(handle_module_path)
{
    struct stat st;
    // The path must exist when the configuration is read. stat follows symbolic links, so a link
    // to a directory is expanded like the directory itself.
    if (stat(data, &st) == -1) {
        msg_err("cannot stat path %s, %s", data, strerror(errno));
        return FALSE;
    }
    // Anything but a directory is added as given, whatever its extension.
    if (!S_ISDIR(st.st_mode)) {
        add_script_module(cfg, data);
        return TRUE;
    }

    // The path is written with its trailing "/": the pattern is joined without one.
    gchar *pattern = g_strconcat(data, "*.lua", nullptr);
    glob_t globbuf = {};
    // The zeroed globbuf sets gl_offs to 0, so GLOB_DOOFFS reserves no leading slots and the paths
    // start at index 0. A directory without a match also returns non-zero and is refused.
    gint rc = glob(pattern, GLOB_DOOFFS, nullptr, &globbuf);
    g_free(pattern);
    if (rc != 0) {
        msg_err("glob failed: %s", strerror(errno));
        globfree(&globbuf);
        return FALSE;
    }
    for (size_t i = 0; i < globbuf.gl_pathc; i++) {
        // add_script_module copies the path into the pool, so globfree can release the originals
        // afterwards.
        add_script_module(cfg, globbuf.gl_pathv[i]);
    }
    globfree(&globbuf);
    return TRUE;
}

// Variables

namespace {

// Longest text a substitution may build. Each reference can double a text, so a few dozen
// variables that each use the previous one twice would otherwise need gigabytes.
constexpr gsize MAX_SUBSTITUTED_LEN = 1024 * 1024;
// All substituted texts of one configuration together: every value is kept in the
// configuration's pool, so a long chain of variables, each a little longer than the one it
// uses, would otherwise grow with the square of its length.
constexpr gsize MAX_SUBSTITUTED_TOTAL = 16 * 1024 * 1024;
// Variables that use variables that use variables...: more levels than any configuration
// needs, few enough to tell a runaway chain at once.
constexpr guint MAX_VARIABLE_DEPTH = 1000;

// One text being substituted: a variable's value (name set) or a plain text.
struct subst_frame {
    // Borrowed, and also used as a key in the active and done tables, so it must outlive the
    // substitution state.
    const gchar *name;
    gchar *str;
    const gchar *str_end;
    const gchar *pos;   // where the search for the next reference goes on
    GString *out;       // the text up to pos, references replaced
    // While this stays FALSE the original str is the result, and no pool memory is spent on a
    // copy.
    gboolean replaced;
    guint depth;        // longest chain of variables below this text so far
};

// State shared by every substitution of one configuration. Work is kept on a stack of its
// own, not the call stack, so no chain of references can overflow it.
struct substitution {
    struct config_file *cfg;
    GHashTable *done;    // variable name -> its depth + 1, once its value is final
    GHashTable *active;  // names of the frames on the stack: meeting one again is a cycle
    std::vector<subst_frame> stack;
    gsize total;         // bytes of the texts built so far
};

void push_frame(substitution &s, const gchar *name, gchar *str)
{
    // The frame owns its GString but is a plain record without a destructor: finish_frame or
    // drop_frames has to free it. push_back may also move the stack, so references to frames taken
    // earlier are no longer valid.
    s.stack.push_back({name, str, str + strlen(str), str, g_string_new(nullptr), FALSE, 0});
    if (name != nullptr) {
        g_hash_table_add(s.active, const_cast<gchar *>(name));
    }
}

// Failure path: releases the unfinished texts and unmarks their names. Variables already finished
// keep their new values in the table.
void drop_frames(substitution &s)
{
    for (auto &f : s.stack) {
        g_string_free(f.out, TRUE);
        if (f.name != nullptr) {
            g_hash_table_remove(s.active, f.name);
        }
    }
    s.stack.clear();
}

// The top frame's text is complete: it becomes the variable's value. NULL on failure.
gchar *finish_frame(substitution &s)
{
    // Copied out because pop_back destroys the element that a reference would point to.
    subst_frame f = s.stack.back();
    s.stack.pop_back();
    gchar *result = f.str;
    if (f.replaced) {
        g_string_append(f.out, f.pos);
        s.total += f.out->len;
        // Checked before the copy into the pool, so the text that crosses the limit is not stored
        // there. This frame has left the stack already and must clean up after itself; drop_frames
        // handles the rest.
        if (s.total > MAX_SUBSTITUTED_TOTAL) {
            msg_err("variables expand beyond %uz bytes in total", MAX_SUBSTITUTED_TOTAL);
            g_string_free(f.out, TRUE);
            if (f.name != nullptr) {
                g_hash_table_remove(s.active, f.name);
            }
            return nullptr;
        }
        result = memory_pool_strdup(s.cfg->cfg_pool, f.out->str);
    }
    g_string_free(f.out, TRUE);
    if (f.name != nullptr) {
        g_hash_table_remove(s.active, f.name);
        if (f.replaced) {
            g_hash_table_insert(s.cfg->variables, const_cast<gchar *>(f.name), result);
        }
        // The added one keeps the entry distinct from the NULL of a missing key. With a plain
        // variable a, b using a, and c using b, the stored numbers are 1, 2 and 3.
        g_hash_table_insert(s.done, const_cast<gchar *>(f.name), GUINT_TO_POINTER(f.depth + 1));
    }
    return result;
}

// Returns str itself when nothing was replaced, a pool string otherwise, and NULL on failure. With
// a = "1" and b = "${a}+2", b becomes "(1)+2", and a text "${b}" becomes "((1)+2)". Without
// recursive, values are inserted as they stand and references inside them remain.
gchar *substitute(substitution &s, const gchar *name, gchar *str, guchar recursive)
{
    struct config_file *cfg = s.cfg;

    if (str == nullptr) {
        msg_warn("trying to substitute variable in NULL string");
        return nullptr;
    }
    if (recursive && name != nullptr && g_hash_table_contains(s.done, name)) {
        return static_cast<gchar *>(g_hash_table_lookup(cfg->variables, name));
    }

    // Each frame's text is built piece by piece: searching goes on behind an inserted value,
    // which is final, so a value that itself holds a reference is not expanded again and
    // again, and the text is not copied once per reference. A reference to a variable whose
    // value is not final yet puts that variable on the stack; its frame's search resumes at
    // the same reference once the value is.
    push_frame(s, name, str);
    for (;;) {
        // Fetched anew in each round, since pushing or popping may have changed which frame is on
        // top and where it lies in memory.
        subst_frame &f = s.stack.back();
        const gchar *begin = strstr(f.pos, "${");
        // Without a "}" behind it no later reference is closed either.
        const gchar *end = begin != nullptr ? strchr(begin + 2, '}') : nullptr;
        if (end == nullptr) {
            gchar *result = finish_frame(s);
            if (result == nullptr) {
                drop_frames(s);
                return nullptr;
            }
            // An empty stack means the text the caller asked for is finished. Otherwise the frame
            // below resumes at its reference, whose variable is now in done.
            if (s.stack.empty()) {
                return result;
            }
            continue;
        }

        gchar *var = g_strndup(begin + 2, (gsize)(end - begin - 2));
        gpointer orig_key = nullptr;
        gpointer value_ptr = nullptr;
        if (!g_hash_table_lookup_extended(cfg->variables, var, &orig_key, &value_ptr)) {
            msg_warn("variable %s is not defined", var);
            g_free(var);
            // An undefined reference is copied literally, braces included, without setting
            // replaced. A text with no other references therefore keeps its original string.
            g_string_append_len(f.out, f.pos, end + 1 - f.pos);
            f.pos = end + 1;
            continue;
        }
        auto *value = static_cast<gchar *>(value_ptr);
        guint depth = 0;
        if (recursive) {
            gpointer d = g_hash_table_lookup(s.done, var);
            if (d == nullptr) {
                // Not final yet but already on the stack: with a = "${b}" and b = "${a}", the
                // frame of b meets a here.
                if (g_hash_table_contains(s.active, var)) {
                    msg_err("variable %s refers to itself through a cycle of references", var);
                    g_free(var);
                    drop_frames(s);
                    return nullptr;
                }
                if (s.stack.size() > MAX_VARIABLE_DEPTH) {
                    // The bottom frame may be a plain text without a name. The frames above it are
                    // variables, and the size just tested guarantees that the second one exists.
                    const gchar *outer = s.stack[0].name != nullptr ? s.stack[0].name
                                                                    : s.stack[1].name;
                    msg_err("variable %s refers too deeply: more than %d levels of variables",
                            outer, (gint)MAX_VARIABLE_DEPTH);
                    g_free(var);
                    drop_frames(s);
                    return nullptr;
                }
                g_free(var);
                // The frame gets the table's own key, because var has just been freed. f must not
                // be used after this call; pos was left at the reference, so the next look at this
                // frame finds it again.
                push_frame(s, static_cast<const gchar *>(orig_key), value);
                continue;
            }
            depth = GPOINTER_TO_UINT(d);
        }
        // Covers chains whose lower part was finished earlier and no longer shows on the stack.
        // Where v0 is plain and each further variable uses the one before, v1000 passes and v1001
        // is refused, whichever end is substituted first.
        if (depth > MAX_VARIABLE_DEPTH) {
            msg_err("variable %s refers too deeply: more than %d levels of variables",
                    f.name != nullptr ? f.name : var, (gint)MAX_VARIABLE_DEPTH);
            g_free(var);
            drop_frames(s);
            return nullptr;
        }
        gsize vlen = strlen(value);
        // Adds up the text built so far, the part before the reference, the value, two parentheses
        // and the remaining tail. For "ab${x}cd" with x = "123" that is 0 + 2 + 3 + 2 + 2 = 9, the
        // length of "ab(123)cd". References in the tail count unexpanded and are tested when their
        // turn comes.
        if (f.out->len + (gsize)(begin - f.pos) + vlen + 2 + (gsize)(f.str_end - end - 1) >
            MAX_SUBSTITUTED_LEN) {
            msg_err("variable %s expands beyond %uz bytes", var, MAX_SUBSTITUTED_LEN);
            g_free(var);
            drop_frames(s);
            return nullptr;
        }
        g_free(var);
        f.depth = MAX(f.depth, depth);
        g_string_append_len(f.out, f.pos, begin - f.pos);
        // The parentheses keep an inserted expression together: with x = "a|b", "${x}&c" becomes
        // "(a|b)&c".
        g_string_append_c(f.out, '(');
        g_string_append_len(f.out, value, (gssize)vlen);
        g_string_append_c(f.out, ')');
        f.replaced = TRUE;
        f.pos = end + 1;
    }
}

// Ties the two tables to a scope so that every return path releases them. They borrow their keys
// and have no destroy functions, so the names survive. The stack needs no cleanup here, as
// substitute leaves it empty on success and on failure.
struct substitution_guard {
    substitution s;
    explicit substitution_guard(struct config_file *cfg)
        : s{cfg, g_hash_table_new(g_str_hash, g_str_equal),
            g_hash_table_new(g_str_hash, g_str_equal), {}, 0}
    {
    }
    ~substitution_guard()
    {
        g_hash_table_destroy(s.done);
        g_hash_table_destroy(s.active);
    }
    // A copy would destroy the same tables a second time.
    substitution_guard(const substitution_guard &) = delete;
    substitution_guard &operator=(const substitution_guard &) = delete;
};

} // namespace

gchar *substitute_variable(struct config_file *cfg, const gchar *name, gchar *str,
                           guchar recursive)
{
    // The state lasts for one call, so finished variables are not remembered between calls and the
    // total size starts again from zero.
    substitution_guard g(cfg);
    return substitute(g.s, name, str, recursive);
}

gboolean substitute_all_variables_and_options(struct config_file *cfg)
{
    // One state for the whole configuration: a value made final once is not substituted
    // again, and the total size counts every text.
    substitution_guard g(cfg);
    gboolean ok = TRUE;

    // Substitution stores values back into the table: walk a copy of its keys.
    GList *names = g_hash_table_get_keys(cfg->variables);
    for (GList *cur = names; cur != nullptr && ok; cur = cur->next) {
        auto *name = static_cast<const gchar *>(cur->data);
        // Looked up at this point because an earlier round may have finished this variable and
        // stored a new value. In that case substitute returns it straight from the table.
        auto *value = static_cast<gchar *>(g_hash_table_lookup(cfg->variables, name));
        ok = substitute(g.s, name, value, 1) != nullptr;
    }
    g_list_free(names);

    GHashTableIter it;
    gpointer key, list;
    g_hash_table_iter_init(&it, cfg->modules_opts);
    // Iterating over the live table works here because substitution inserts into cfg->variables
    // alone, not into modules_opts.
    while (ok && g_hash_table_iter_next(&it, &key, &list)) {
        for (GList *cur = static_cast<GList *>(list); cur != nullptr && ok; cur = cur->next) {
            auto *opt = static_cast<struct module_opt *>(cur->data);
            // An option has no variable name, so its text is not entered in active or done. On
            // failure the option keeps its old value and both loops stop.
            gchar *value = substitute(g.s, nullptr, opt->value, 1);
            if (value == nullptr) {
                ok = FALSE;
            } else {
                opt->value = value;
            }
        }
    }
    return ok;
}
