// Writes a loaded configuration back as XML that the reader accepts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cfg_xml.h"
#include "config.h"
#include "logger.h"
#include "printf.h"

namespace {

// Configuration text escaped for XML; freed when it goes out of scope.
struct escaped {
    gchar *text;
    // A NULL value is turned into an empty string first, so text holds a real string that fputs
    // can write and g_free can release. The -1 tells GLib that the string ends at its NUL.
    explicit escaped(const gchar *s) : text(g_markup_escape_text(s != nullptr ? s : "", -1)) {}
    ~escaped() { g_free(text); }
    // Copying is ruled out because two objects holding the same text would both free it.
    escaped(const escaped &) = delete;
    escaped &operator=(const escaped &) = delete;
};

// Writes fmt with each "%s" replaced by the next value, escaped for XML. The values go to the
// stream directly: the printf engine's 8 KiB buffer would cut a long value and leave its
// element unclosed, so the dump could not be read back.
void write_markup(FILE *f, const gchar *fmt, std::initializer_list<const gchar *> values)
{
    auto value = values.begin();
    const gchar *p = fmt;
    // The loop ends when either the placeholders or the values run out. A surplus "%s" is then
    // written literally with the rest of fmt, and a surplus value is dropped.
    for (const gchar *conv = strstr(p, "%s"); conv != nullptr && value != values.end();
         conv = strstr(p, "%s")) {
        // The stretch before the placeholder is markup and goes out unescaped; escaping applies to
        // the values alone.
        fwrite(p, 1, (gsize)(conv - p), f);
        escaped e(*value++);
        fputs(e.text, f);
        // The search resumes in fmt behind the two characters of the placeholder, so a value that
        // itself contains "%s" is not taken for another one.
        p = conv + 2;
    }
    fputs(p, f);
}

void write_escaped(FILE *f, const gchar *fmt, const gchar *value)
{
    write_markup(f, fmt, {value});
}

// Maps a stored facility number back to the name that handle_log_type accepts. The cases mirror
// the facilities table in cfg_handlers.cc and have to change with it: a number without a case
// gives NULL, and the dump then falls back to LOG_USER.
const gchar *facility_name(gint facility)
{
    switch (facility) {
    case 8:
        return "LOG_USER";
    case 16:
        return "LOG_MAIL";
    case 24:
        return "LOG_DAEMON";
    case 32:
        return "LOG_AUTH";
    case 72:
        return "LOG_CRON";
    case 128:
        return "LOG_LOCAL0";
    case 136:
        return "LOG_LOCAL1";
    case 144:
        return "LOG_LOCAL2";
    case 152:
        return "LOG_LOCAL3";
    case 160:
        return "LOG_LOCAL4";
    case 168:
        return "LOG_LOCAL5";
    case 176:
        return "LOG_LOCAL6";
    case 184:
        return "LOG_LOCAL7";
    default:
        return nullptr;
    }
}

} // namespace

// Optional strings are left out when NULL, so that reading the dump does not turn an unset value
// into an empty one. The pool size and raw mode have no unset state and are written in any case.
static gboolean xml_dump_main(struct config_file *cfg, FILE *f)
{
    kelvor_fprintf(f, "<!-- Main section -->\n");
    if (cfg->temp_dir != nullptr) {
        write_escaped(f, "<tempdir>%s</tempdir>\n", cfg->temp_dir);
    }
    if (cfg->pid_file != nullptr) {
        write_escaped(f, "<pidfile>%s</pidfile>\n", cfg->pid_file);
    }
    if (cfg->filters_str != nullptr) {
        write_escaped(f, "<filters>%s</filters>\n", cfg->filters_str);
    }
    if (cfg->user_settings_str != nullptr) {
        write_escaped(f, "<user_settings>%s</user_settings>\n", cfg->user_settings_str);
    }
    if (cfg->domain_settings_str != nullptr) {
        write_escaped(f, "<domain_settings>%s</domain_settings>\n", cfg->domain_settings_str);
    }
    // The size goes out as a bare number without a k, m or g suffix, a form that parse_limit takes
    // unscaled.
    kelvor_fprintf(f, "<statfile_pool_size>%z</statfile_pool_size>\n",
                   (ssize_t)cfg->max_statfile_size);
    if (cfg->checksum != nullptr) {
        write_escaped(f, "<checksum>%s</checksum>\n", cfg->checksum);
    }
    kelvor_fprintf(f, "<raw_mode>%s</raw_mode>\n", cfg->raw_mode ? "yes" : "no");
    kelvor_fprintf(f, "<!-- End of main section -->\n\n");
    return TRUE;
}

static gboolean xml_dump_logging(struct config_file *cfg, FILE *f)
{
    kelvor_fprintf(f, "<!-- Logging section -->\n");
    kelvor_fprintf(f, "<logging>\n");
    // The thresholds separate the GLib bit values that handle_log_level stores: 128 for debug, 96
    // for info, 16 for warning and 12 for error. So 96 fails the first test, passes the second and
    // is written as info. A level added there needs a matching range here.
    if (cfg->log.log_level > 127) {
        kelvor_fprintf(f, " <level>debug</level>\n");
    } else if (cfg->log.log_level > 31) {
        kelvor_fprintf(f, " <level>info</level>\n");
    } else if (cfg->log.log_level > 15) {
        kelvor_fprintf(f, " <level>warning</level>\n");
    } else {
        kelvor_fprintf(f, " <level>error</level>\n");
    }
    kelvor_fprintf(f, " <log_urls>%s</log_urls>\n", cfg->log_urls ? "yes" : "no");
    if (cfg->log.log_buf_size != 0) {
        kelvor_fprintf(f, " <log_buffer>%ud</log_buffer>\n", (guint)cfg->log.log_buf_size);
    }
    if (cfg->log.debug_ip_map != nullptr) {
        write_escaped(f, " <debug_ip>%s</debug_ip>\n", cfg->log.debug_ip_map);
    }
    // A log type without a case here produces no type element.
    switch (cfg->log.log_type) {
    case KELVOR_LOG_FILE:
        // handle_log_type refuses the file type without a filename attribute. The escaping covers
        // quotes too, so a quote in the name cannot end the attribute early.
        write_escaped(f, " <type filename=\"%s\">file</type>\n", cfg->log.log_file);
        break;
    case KELVOR_LOG_CONSOLE:
        kelvor_fprintf(f, " <type>console</type>\n");
        break;
    case KELVOR_LOG_SYSLOG: {
        // Only the reader sets the facility, and only to a known one.
        const gchar *name = facility_name(cfg->log.log_facility);
        // The reader refuses syslog without a facility, so some name has to be written. A stored
        // 24 becomes LOG_DAEMON and is read back as 24.
        kelvor_fprintf(f, " <type facility=\"%s\">syslog</type>\n",
                       name != nullptr ? name : "LOG_USER");
        break;
    }
    }
    kelvor_fprintf(f, "</logging>\n");
    kelvor_fprintf(f, "<!-- End of logging section -->\n\n");
    return TRUE;
}

// Writes what the table holds at the time of the call. Once substitute_all_variables_and_options
// has run, that is the expanded text with its parentheses, not the original references. The
// entries come out in hash order, which does not matter to substitution, since it resolves a
// variable when it is first needed.
static gboolean xml_dump_variables(struct config_file *cfg, FILE *f)
{
    GHashTableIter it;
    gpointer key, value;

    kelvor_fprintf(f, "<!-- Variables section -->\n");
    g_hash_table_iter_init(&it, cfg->variables);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        write_markup(f, "<variable name=\"%s\">%s</variable>\n",
                     {static_cast<const gchar *>(key), static_cast<const gchar *>(value)});
    }
    kelvor_fprintf(f, "<!-- End of variables section -->\n\n");
    return TRUE;
}

static gboolean xml_dump_composites(struct config_file *cfg, FILE *f)
{
    kelvor_fprintf(f, "<!-- Composites section -->\n");
    kelvor_fprintf(f, "<!-- End of composites section -->\n\n");
    return TRUE;
}

static void dump_param_value(FILE *f, const gchar *name, const gchar *value)
{
    write_markup(f, "    <param name=\"%s\">%s</param>\n", {name, value});
}

static gboolean xml_dump_workers(struct config_file *cfg, FILE *f)
{
    kelvor_fprintf(f, "<!-- Workers section -->\n");
    for (GList *cur = cfg->workers; cur != nullptr; cur = cur->next) {
        auto *wrk = static_cast<struct worker_conf *>(cur->data);
        kelvor_fprintf(f, "<worker>\n");
        // A section without a type is kept by the reader; it has no type line to write.
        if (wrk->worker != nullptr) {
            write_escaped(f, "  <type>%s</type>\n", wrk->worker->name);
        }
        // The bind text is written as it was given, not rebuilt from the parsed address, port and
        // family.
        if (wrk->bind_host != nullptr) {
            write_escaped(f, "  <bind_socket>%s</bind_socket>\n", wrk->bind_host);
        }
        kelvor_fprintf(f, "  <count>%ud</count>\n", (guint)wrk->count);
        kelvor_fprintf(f, "  <maxfiles>%ud</maxfiles>\n", (guint)wrk->rlimit_nofile);
        kelvor_fprintf(f, "  <maxcore>%ud</maxcore>\n", (guint)wrk->rlimit_maxcore);
        kelvor_fprintf(f, "<!-- Other params -->\n");

        GHashTableIter it;
        gpointer key, value;
        g_hash_table_iter_init(&it, wrk->params);
        while (g_hash_table_iter_next(&it, &key, &value)) {
            auto *name = static_cast<const gchar *>(key);
            // is_list tells which member of the union d is in use. Reading the other one would
            // take a list node for text, or text for a list node.
            auto *param = static_cast<struct wrk_param *>(value);
            // One line per value: read back, they form the same list in the same order.
            if (!param->is_list) {
                dump_param_value(f, name, param->d.param);
            } else {
                // worker_handle_param appends repeated values, so walking from the head gives them
                // in the order they were read.
                for (GList *v = param->d.list; v != nullptr; v = v->next) {
                    dump_param_value(f, name, static_cast<const gchar *>(v->data));
                }
            }
        }
        kelvor_fprintf(f, "</worker>\n");
    }
    kelvor_fprintf(f, "<!-- End of workers section -->\n\n");
    return TRUE;
}

static gboolean xml_dump_modules(struct config_file *cfg, FILE *f)
{
    GHashTableIter it;
    gpointer key, value;

    kelvor_fprintf(f, "<!-- Modules section -->\n");
    g_hash_table_iter_init(&it, cfg->modules_opts);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        auto *mname = static_cast<const gchar *>(key);
        write_markup(f, "<!-- %s -->\n", {mname});
        write_markup(f, "<module name=\"%s\">\n", {mname});
        // The hash value is the head of the module's option list. A NULL head skips the loop and
        // leaves a module element without options.
        for (GList *cur = static_cast<GList *>(value); cur != nullptr; cur = cur->next) {
            auto *opt = static_cast<struct module_opt *>(cur->data);
            write_markup(f, "  <option name=\"%s\">%s</option>\n", {opt->param, opt->value});
        }
        kelvor_fprintf(f, "</module>\n\n");
    }
    kelvor_fprintf(f, "<!-- End of modules section -->\n\n");
    return TRUE;
}

static gboolean xml_dump_modules_paths(struct config_file *cfg, FILE *f)
{
    kelvor_fprintf(f, "<!-- Modules section -->\n");
    kelvor_fprintf(f, "<modules>\n");
    for (GList *cur = cfg->script_modules; cur != nullptr; cur = cur->next) {
        auto *mod = static_cast<struct script_module *>(cur->data);
        write_escaped(f, " <path>%s</path>\n", mod->path);
    }
    kelvor_fprintf(f, "</modules>\n");
    kelvor_fprintf(f, "<!-- End of modules section -->\n\n");
    return TRUE;
}

gboolean xml_dump_config(struct config_file *cfg, const gchar *filename)
{
    // Mode "w" empties an existing file at once, so a dump that stops later does not leave the
    // previous contents in place.
    FILE *f = fopen(filename, "w");
    if (f == nullptr) {
        msg_err("cannot open file '%s': %s", filename, strerror(errno));
        return FALSE;
    }

    kelvor_fprintf(f, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kelvor>\n");

    using section_writer = gboolean (*)(struct config_file *, FILE *);
    // The table fixes the order of the sections. The writers share one signature and append to the
    // same stream, between the root element's opening above and its closing below.
    static constexpr section_writer writers[] = {
        xml_dump_main,    xml_dump_logging, xml_dump_variables,     xml_dump_composites,
        xml_dump_workers, xml_dump_modules, xml_dump_modules_paths,
    };
    for (section_writer w : writers) {
        // A writer that returns FALSE ends the dump: the stream is closed, and the file stays
        // without its closing root element.
        if (!w(cfg, f)) {
            fclose(f);
            return FALSE;
        }
    }

    kelvor_fprintf(f, "</kelvor>\n");
    fclose(f);
    return TRUE;
}
