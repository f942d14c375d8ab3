// XML configuration reader: state machine over GLib's markup parser, the grammar of sections
// and keys, the value handlers and variable substitution; and the configuration dump.
#ifndef KELVOR_CFG_XML_H
#define KELVOR_CFG_XML_H

#include <glib.h>

#include "cfg_file.h"

enum xml_read_state {
    XML_READ_START = 0,
    XML_READ_PARAM = 1,
    XML_READ_MODULE = 2,
    XML_READ_MODULES = 3,
    XML_READ_CLASSIFIER = 4,
    XML_READ_STATFILE = 5,
    XML_READ_METRIC = 6,
    XML_READ_WORKER = 7,
    XML_READ_VIEW = 8,
    XML_READ_LOGGING = 9,
    XML_READ_OPTIONS = 10,
    XML_READ_VALUE = 11,
    XML_SKIP_ELEMENTS = 12,
    XML_ERROR = 13,
    XML_SUBPARSER = 14,
    XML_END = 15,
};

enum xml_config_section {
    XML_SECTION_MAIN = 0,
    XML_SECTION_OPTIONS = 1,
    XML_SECTION_LOGGING = 2,
    XML_SECTION_WORKER = 3,
    XML_SECTION_METRIC = 4,
    XML_SECTION_MODULE = 5,
    XML_SECTION_MODULES = 6,
};

// Error codes of the reader's GError domain "xml-error-quark".
enum {
    XML_ERR_START_MISSING = 1,
    XML_ERR_PARAM_REQUIRED = 2,
    XML_ERR_UNEXPECTED = 3,
    XML_ERR_UNEXPECTED_EXPECTED = 4,
};

#define XML_SECTION_NAME_LEN 8192

// Reader state of one read_xml_config call.
struct kelvor_xml_userdata {
    enum xml_read_state state;
    struct config_file *cfg;
    gchar section_name[XML_SECTION_NAME_LEN]; // key whose text is awaited
    gpointer section_pointer;                 // worker_conf, metric, or module option list
    gchar *parent_pointer;                    // name of the open module section
    GHashTable *cur_attrs;                    // attributes of the last opened element
    GQueue *if_stack;                         // states saved by open "if" elements
    gboolean count_given;                     // the open worker section has a count key
};

typedef gboolean (*element_handler_func)(struct config_file *cfg, struct kelvor_xml_userdata *ctx,
                                         GHashTable *attrs, gchar *data, gpointer user_data,
                                         gpointer dest_struct, gint offset);
typedef gboolean (*element_default_handler_func)(struct config_file *cfg,
                                                 struct kelvor_xml_userdata *ctx, const gchar *tag,
                                                 GHashTable *attrs, gchar *data, gpointer user_data,
                                                 gpointer dest_struct, gint offset);

struct xml_config_param {
    const gchar *name;
    element_handler_func handler;
    gint offset;
    gpointer user_data;
};

// Reader entry points.
gboolean read_xml_config(struct config_file *cfg, const gchar *filename);
GQuark xml_error_quark(void);
const gchar *xml_state_to_string(struct kelvor_xml_userdata *ud);
gboolean call_param_handler(struct kelvor_xml_userdata *ctx, const gchar *name, gchar *value,
                            gpointer dest_struct, enum xml_config_section section);

// Writes cfg back as XML that read_xml_config accepts.
gboolean xml_dump_config(struct config_file *cfg, const gchar *filename);

// Classifier option names per classifier type; registered at start-up, read by nothing.
void register_classifier_opt(const gchar *ctype, const gchar *optname);

// Text parsers behind the handlers.
enum time_type {
    TIME_SECONDS = 0,
    TIME_MILLISECONDS = 1,
    TIME_MINUTES = 2,
    TIME_HOURS = 3,
};

guint64 parse_limit(const gchar *limit, guint len);
guint cfg_parse_time(const gchar *t, enum time_type default_type);
gchar parse_flag(const gchar *str);

// Generic handlers: convert the text and store it at dest_struct + offset.
#define KELVOR_XML_HANDLER(name)                                                           \
    gboolean name(struct config_file *cfg, struct kelvor_xml_userdata *ctx, GHashTable *attrs, \
                  gchar *data, gpointer user_data, gpointer dest_struct, gint offset)

KELVOR_XML_HANDLER(xml_handle_string);
KELVOR_XML_HANDLER(xml_handle_string_list);
KELVOR_XML_HANDLER(xml_handle_list);
KELVOR_XML_HANDLER(xml_handle_size);
KELVOR_XML_HANDLER(xml_handle_size_64);
KELVOR_XML_HANDLER(xml_handle_seconds);
KELVOR_XML_HANDLER(xml_handle_boolean);
KELVOR_XML_HANDLER(xml_handle_double);
KELVOR_XML_HANDLER(xml_handle_int);
KELVOR_XML_HANDLER(xml_handle_uint32);
KELVOR_XML_HANDLER(xml_handle_uint16);

// Section handlers of the grammar.
KELVOR_XML_HANDLER(handle_log_type);
KELVOR_XML_HANDLER(handle_log_level);
KELVOR_XML_HANDLER(options_handle_nameserver);
KELVOR_XML_HANDLER(handle_variable);
KELVOR_XML_HANDLER(handle_composite);
KELVOR_XML_HANDLER(handle_metric_action);
KELVOR_XML_HANDLER(handle_metric_symbol);
KELVOR_XML_HANDLER(worker_handle_type);
KELVOR_XML_HANDLER(worker_handle_bind);
KELVOR_XML_HANDLER(worker_handle_count);
KELVOR_XML_HANDLER(handle_module_path);

gboolean worker_handle_param(struct config_file *cfg, struct kelvor_xml_userdata *ctx,
                             const gchar *tag, GHashTable *attrs, gchar *data, gpointer user_data,
                             gpointer dest_struct, gint offset);
gboolean handle_module_opt(struct config_file *cfg, struct kelvor_xml_userdata *ctx,
                           const gchar *tag, GHashTable *attrs, gchar *data, gpointer user_data,
                           gpointer dest_struct, gint offset);

// Variable references "${name}". NULL when the text is NULL, the references form a cycle,
// more than 1000 levels of variables lie below it, or a text would grow beyond 1 MiB or all
// texts together beyond 16 MiB (logged); with recursive set, referenced variables are
// substituted first. The work is iterative: no chain of references can exhaust the stack.
gchar *substitute_variable(struct config_file *cfg, const gchar *name, gchar *str,
                           guchar recursive);
// Substitutes every variable and every module option value; FALSE on any of the failures
// above.
gboolean substitute_all_variables_and_options(struct config_file *cfg);

#endif
