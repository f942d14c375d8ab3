// Address parsing and the module checks that run on a loaded configuration.
#ifndef KELVOR_CFG_UTILS_H
#define KELVOR_CFG_UTILS_H

#include <glib.h>
#include <netinet/in.h>

#include "cfg_file.h"

// "host[:port[:priority]]": host is dotted IPv4, "*" for any address, or a name resolved
// through the system's host lookup. Missing port or priority pointers skip that field; a
// field absent from the text keeps what the caller stored. errno is kept across the call.
gboolean parse_host_port_priority(const gchar *str, struct in_addr *ina, guint16 *port,
                                  guint *priority);
gboolean parse_host_port(const gchar *str, struct in_addr *ina, guint16 *port);
gboolean parse_host_priority(const gchar *str, struct in_addr *ina, guint *priority);

// FALSE when some "module" section exists: no module registers options.
gboolean check_modules_config(struct config_file *cfg);

// Frees the cells of a completed list (its data lives in the pool) when the pool goes.
void cfg_pool_free_list(struct config_file *cfg, GList *list);

#endif
