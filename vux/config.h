// Command line state and the key = value settings of vux.
#pragma once

extern const char *opt_config; // -C; default "/brastovane/etc/vux.conf"
extern int opt_debug;          // number of -d

// One variable per key; text settings are heap strings owned here.
extern char *cfg_syslog_ident;
extern int cfg_syslog_facility;
extern int cfg_syslog_priority;
extern char *cfg_pid_file;
extern char *cfg_work_directory;
extern char *cfg_local_nodes;
extern int cfg_unicast_mode;
extern char *cfg_unicast_hosts;
extern char *cfg_bind_interface;
extern int cfg_bind_port;
extern char *cfg_ctrl_address;
extern int cfg_ctrl_port;
extern char *cfg_multicast_address;
extern int cfg_node_lock_timeout_ms;
extern int cfg_datastore_lock_timeout_ms;
extern int cfg_vdisk_lock_timeout_ms;
extern char *cfg_fence_check;
extern int cfg_ping_interval;
extern int cfg_heartbeat_interval;
extern int cfg_stats_interval;

extern int config_module_initialized;

void config_module_setup(void);
void config_load(void);
void config_dump(void);
void config_module_teardown(void);

// Replaces a text setting with a copy of value (the old string is freed).
void config_set_text(char **dst, const char *value);

// Name of a syslog facility or priority value as the dump prints it (first name in the
// standard table), or NULL when the value has no name.
const char *config_facility_name(int value);
const char *config_priority_name(int value);
