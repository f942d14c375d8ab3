// The configuration file: one "key = value" per line, read once at start.
#include "config.h"

#include <cassert>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <regex.h>
#include <strings.h>
#include <syslog.h>

#include "syslog.h"

// Holds the process settings as plain globals and fills them from a text file. config_module_setup
// must run first: it gives each setting its default and compiles the patterns config_load needs to
// take lines apart. config_load then passes each line to apply_line, which finds the key in a
// table, and on to apply, which checks the value by its kind and stores it through the table's
// pointer. A key missing from the file keeps its default, while any error ends the process. After
// config_module_teardown, setup may run again.
const char *opt_config = "/brastovane/etc/vux.conf";
int opt_debug = 0;

char *cfg_syslog_ident;
int cfg_syslog_facility;
int cfg_syslog_priority;
char *cfg_pid_file;
char *cfg_work_directory;
char *cfg_local_nodes;
int cfg_unicast_mode;
char *cfg_unicast_hosts;
char *cfg_bind_interface;
int cfg_bind_port;
char *cfg_ctrl_address;
int cfg_ctrl_port;
char *cfg_multicast_address;
int cfg_node_lock_timeout_ms;
int cfg_datastore_lock_timeout_ms;
int cfg_vdisk_lock_timeout_ms;
char *cfg_fence_check;
int cfg_ping_interval;
int cfg_heartbeat_interval;
int cfg_stats_interval;

int config_module_initialized = 0;

static regex_t preg_comment;
static regex_t preg_keyval;
static regex_t preg_quoted;

namespace {

// A # or ; starts a comment only in the first column; an indented one falls through to the other
// patterns and is refused as a broken line. Empty and blank lines match the second half.
const char kComment[] = "^(#|;)|^[[:blank:]]*$";
const char kQuoted[] =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*\"([[:print:]]*)\"[[:blank:]]*$";
const char kKeyval[] =
    "^[[:blank:]]*([[:alnum:]_.]+)[[:blank:]]*=[[:blank:]]*([[:graph:]]+)[[:blank:]]*$";

constexpr size_t kLineBuf = 1024;
constexpr size_t kIfNameMax = 15; // IFNAMSIZ less the terminator

struct syslog_code {
    const char *name;
    int value;
};

// The standard syslog name tables, in their usual order: the dump prints the first name
// that carries a value ("auth" rather than "security", "err" rather than "error").
constexpr syslog_code facility_names[] = {
    {"auth", LOG_AUTH},     {"authpriv", LOG_AUTHPRIV}, {"cron", LOG_CRON},
    {"daemon", LOG_DAEMON}, {"ftp", LOG_FTP},           {"kern", LOG_KERN},
    {"lpr", LOG_LPR},       {"mail", LOG_MAIL},         {"mark", LOG_NFACILITIES << 3},
    {"news", LOG_NEWS},     {"security", LOG_AUTH},     {"syslog", LOG_SYSLOG},
    {"user", LOG_USER},     {"uucp", LOG_UUCP},         {"local0", LOG_LOCAL0},
    {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},     {"local3", LOG_LOCAL3},
    {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},     {"local6", LOG_LOCAL6},
    {"local7", LOG_LOCAL7},
};

constexpr syslog_code priority_names[] = {
    {"alert", LOG_ALERT}, {"crit", LOG_CRIT},     {"debug", LOG_DEBUG},
    {"emerg", LOG_EMERG}, {"err", LOG_ERR},       {"error", LOG_ERR},
    {"info", LOG_INFO},   {"none", 0x10},         {"notice", LOG_NOTICE},
    {"panic", LOG_EMERG}, {"warn", LOG_WARNING},  {"warning", LOG_WARNING},
};

enum class kind { text, ifname, facility, priority, number };

// One row per key. Just one of text and num is set, and it must fit the kind, because apply uses
// it without a null check; min and max count for kind::number alone.
struct cfg_key {
    const char *key;
    kind k;
    char **text;
    int *num;
    long min;
    long max;
};

// A new setting needs a row here, a default in config_module_setup, a place in config_dump and, if
// it is text, one in the teardown list.
const cfg_key cfg_keys[] = {
    {"syslog_ident", kind::text, &cfg_syslog_ident, nullptr, 0, 0},
    {"syslog_facility", kind::facility, nullptr, &cfg_syslog_facility, 0, 0},
    {"syslog_priority", kind::priority, nullptr, &cfg_syslog_priority, 0, 0},
    {"pid_file", kind::text, &cfg_pid_file, nullptr, 0, 0},
    {"work_directory", kind::text, &cfg_work_directory, nullptr, 0, 0},
    {"local_nodes", kind::text, &cfg_local_nodes, nullptr, 0, 0},
    {"unicast_mode", kind::number, nullptr, &cfg_unicast_mode, 0, INT_MAX},
    {"unicast_hosts", kind::text, &cfg_unicast_hosts, nullptr, 0, 0},
    {"bind_interface", kind::ifname, &cfg_bind_interface, nullptr, 0, 0},
    {"bind_port", kind::number, nullptr, &cfg_bind_port, 1, 65535},
    {"ctrl_address", kind::text, &cfg_ctrl_address, nullptr, 0, 0},
    {"ctrl_port", kind::number, nullptr, &cfg_ctrl_port, 1, 65535},
    {"multicast_address", kind::text, &cfg_multicast_address, nullptr, 0, 0},
    {"node_lock_timeout_ms", kind::number, nullptr, &cfg_node_lock_timeout_ms, 0, 60000},
    {"datastore_lock_timeout_ms", kind::number, nullptr, &cfg_datastore_lock_timeout_ms, 0,
     60000},
    {"vdisk_lock_timeout_ms", kind::number, nullptr, &cfg_vdisk_lock_timeout_ms, 0, 60000},
    {"fence_check", kind::text, &cfg_fence_check, nullptr, 0, 0},
    {"ping_interval", kind::number, nullptr, &cfg_ping_interval, 0, 3600},
    {"heartbeat_interval", kind::number, nullptr, &cfg_heartbeat_interval, 0, 3600},
    {"stats_interval", kind::number, nullptr, &cfg_stats_interval, 0, 86400},
};

const char kFunc[] = "config_load";

[[noreturn]] void config_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The prefix names config_load even when apply or apply_line fails, as both run under it. Since
// exit ends the process, callers have no failure path of their own.
void config_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "error: %s(): ", kFunc);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// Case is ignored, so "LOCAL0" and "local0" give the same code. *value is written only on a match,
// so an unknown name leaves the setting as it was.
int lookup_code(const syslog_code *table, size_t n, const char *name, int *value)
{
    for (size_t i = 0; i < n; i++) {
        if (strcasecmp(table[i].name, name) == 0) {
            *value = table[i].value;
            return 0;
        }
    }
    return -1;
}

const char *code_name(const syslog_code *table, size_t n, int value)
{
    for (size_t i = 0; i < n; i++)
        if (table[i].value == value)
            return table[i].name;
    return nullptr;
}

void compile(regex_t *preg, const char *pattern, int flags)
{
    int rc = regcomp(preg, pattern, flags);
    if (rc != 0) {
        char err[256];
        regerror(rc, preg, err, sizeof(err));
        fprintf(stderr, "regcomp(%s): %s\n", pattern, err);
        exit(1);
    }
}

void apply(const cfg_key *k, const char *value)
{
    switch (k->k) {
    case kind::ifname:
        if (strlen(value) > kIfNameMax)
            config_fail("Incorrect %s value: `%s'\n", k->key, value);
        config_set_text(k->text, value);
        break;
    case kind::text:
        config_set_text(k->text, value);
        break;
    case kind::facility:
        if (lookup_code(facility_names, std::size(facility_names), value, k->num) < 0)
            config_fail("Incorrect %s value: `%s'\n", k->key, value);
        break;
    case kind::priority:
        if (lookup_code(priority_names, std::size(priority_names), value, k->num) < 0)
            config_fail("Incorrect %s value: `%s'\n", k->key, value);
        break;
    case kind::number: {
        // Range-check the full strtol result: narrowing first would let 4294975296 pass
        // as port 8000.
        long n = strtol(value, nullptr, 10);
        // Both bounds are inclusive: bind_port takes 1 and 65535 but not 0 or 65536. A value too
        // large for long comes back from strtol as LONG_MAX, which is also above that limit.
        if (n < k->min || n > k->max)
            config_fail("Incorrect %s value: %ld\n", k->key, n);
        *k->num = (int)n;
        break;
    }
    }
    // The row's pointers identify the three syslog keys. The call follows each of them, so a file
    // that sets all three makes it three times, the earlier ones with the later keys still at
    // their previous values.
    if (k->num == &cfg_syslog_facility || k->num == &cfg_syslog_priority ||
        k->text == &cfg_syslog_ident)
        syslog_module_setup();
}

// The line is cut up in place, so it must be writable, and the caller has already taken off the
// newline. A key that occurs twice is applied twice, and the last value stays.
void apply_line(char *line)
{
    regmatch_t m[3];
    if (regexec(&preg_comment, line, 0, nullptr, 0) == 0)
        return;
    // The quoted form has to be tried first: a quote is a printable character too, so kKeyval
    // would match "vux" with its quotes and store them as part of the value.
    if (regexec(&preg_quoted, line, 3, m, 0) != 0 && regexec(&preg_keyval, line, 3, m, 0) != 0)
        config_fail("Broken config line `%s'\n", line);
    // m[1] is the key and m[2] the value. For "bind_port = 8000" they span 0 to 9 and 12 to 16, so
    // the terminators land on the blank after the key and on the end of the line; with quotes the
    // second one replaces the closing quote.
    line[m[1].rm_eo] = '\0';
    line[m[2].rm_eo] = '\0';
    const char *key = line + m[1].rm_so;
    const char *value = line + m[2].rm_so;
    for (const cfg_key &k : cfg_keys) {
        if (strcmp(k.key, key) == 0) {
            apply(&k, value);
            return;
        }
    }
    config_fail("Unknown config option `%s'\n", key);
}

} // namespace

void config_set_text(char **dst, const char *value)
{
    // Copying before freeing lets value point at the old string itself. On the first call *dst is
    // null, which free accepts.
    char *copy = strdup(value);
    assert(copy != nullptr);
    free(*dst);
    *dst = copy;
}

const char *config_facility_name(int value)
{
    return code_name(facility_names, std::size(facility_names), value);
}

const char *config_priority_name(int value)
{
    return code_name(priority_names, std::size(priority_names), value);
}

void config_module_setup(void)
{
    assert(!config_module_initialized);
    config_set_text(&cfg_syslog_ident, "vux");
    cfg_syslog_facility = LOG_DAEMON;
    cfg_syslog_priority = LOG_INFO;
    config_set_text(&cfg_pid_file, "/var/run/vux.pid");
    config_set_text(&cfg_work_directory, "/brastovane/DB");
    config_set_text(&cfg_local_nodes, "/brastovane/local_nodes");
    cfg_unicast_mode = 0;
    config_set_text(&cfg_unicast_hosts, "/brastovane/unicast_hosts");
    config_set_text(&cfg_bind_interface, "eth0");
    cfg_bind_port = 8000;
    config_set_text(&cfg_ctrl_address, "127.0.0.1");
    cfg_ctrl_port = 31337;
    config_set_text(&cfg_multicast_address, "224.123.123.123");
    cfg_node_lock_timeout_ms = 750;
    cfg_datastore_lock_timeout_ms = 750;
    cfg_vdisk_lock_timeout_ms = 750;
    config_set_text(&cfg_fence_check, "/usr/morvatheldrisken/fencecheck");
    cfg_ping_interval = 90;
    cfg_heartbeat_interval = 30;
    cfg_stats_interval = 60;
    compile(&preg_comment, kComment, REG_EXTENDED | REG_NOSUB);
    compile(&preg_keyval, kKeyval, REG_EXTENDED);
    compile(&preg_quoted, kQuoted, REG_EXTENDED);
    config_module_initialized = 1;
}

// Needs config_module_setup before it, for the patterns as well as the defaults. It returns only
// when the whole file was applied; settings change line by line as it reads.
void config_load(void)
{
    FILE *fp = fopen(opt_config, "r");
    if (fp == nullptr)
        config_fail("fopen(%s): %s\n", opt_config, strerror(errno));
    char line[kLineBuf];
    for (;;) {
        if (fgets(line, sizeof(line), fp) == nullptr) {
            // fgets returns null for both end of file and a read error; the error flag has to be
            // read before fclose, after which the stream may not be used.
            bool failed = ferror(fp);
            fclose(fp);
            if (failed)
                config_fail("Error reading config\n");
            return;
        }
        size_t len = strlen(line);
        // Without a newline the line was cut off by the buffer or is a last line left
        // unterminated, and both are refused.
        if (len == 0 || line[len - 1] != '\n') {
            fclose(fp);
            config_fail("Config line too long\n");
        }
        line[len - 1] = '\0';
        apply_line(line);
    }
}

void config_dump(void)
{
    // Either name is null when the value is in no table; "?" is printed then, since %s must not
    // get a null pointer.
    const char *facility = config_facility_name(cfg_syslog_facility);
    const char *priority = config_priority_name(cfg_syslog_priority);
    vux_log_raw(LOG_INFO,
                "syslog_ident=%s syslog_facility=%s syslog_priority=%s pid_file=%s "
                "work_directory=%s local_nodes=%s unicast_mode=%d unicast_hosts=%s "
                "bind_interface=%s bind_port=%d ctrl_address=%s ctrl_port=%d "
                "multicast_address=%s node_lock_timeout_ms=%d datastore_lock_timeout_ms=%d "
                "vdisk_lock_timeout_ms=%d fence_check=%s ping_interval=%d "
                "heartbeat_interval=%d stats_interval=%d",
                cfg_syslog_ident, facility ? facility : "?", priority ? priority : "?",
                cfg_pid_file, cfg_work_directory, cfg_local_nodes, cfg_unicast_mode,
                cfg_unicast_hosts, cfg_bind_interface, cfg_bind_port, cfg_ctrl_address,
                cfg_ctrl_port, cfg_multicast_address, cfg_node_lock_timeout_ms,
                cfg_datastore_lock_timeout_ms, cfg_vdisk_lock_timeout_ms, cfg_fence_check,
                cfg_ping_interval, cfg_heartbeat_interval, cfg_stats_interval);
}

void config_module_teardown(void)
{
    assert(config_module_initialized);
    // Pointers are set to null so that a later setup, whose config_set_text frees the old value,
    // does not free these strings again.
    for (char **p : {&cfg_syslog_ident, &cfg_pid_file, &cfg_work_directory, &cfg_local_nodes,
                     &cfg_unicast_hosts, &cfg_bind_interface, &cfg_ctrl_address,
                     &cfg_multicast_address, &cfg_fence_check}) {
        free(*p);
        *p = nullptr;
    }
    regfree(&preg_comment);
    regfree(&preg_keyval);
    regfree(&preg_quoted);
    config_module_initialized = 0;
}
