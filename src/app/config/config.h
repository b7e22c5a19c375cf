// The options object as the rest of the daemon sees it: the installed
// options, new objects set to their defaults, dumps, the small derived
// answers every module asks of the options, the least command line that
// reads nothing but the informational commands, and the option value that
// other threads read.
//
// The installed object is replaced whole on every change and never
// modified in place outside validation and the acts; the options module
// owns it. Main thread only, except where noted.
#pragma once

#include <cstdint>

#include "app/config/or_options_st.h"
#include "feature/client/addressmap.h"

// The installed options, read-only / for the acts. Reading them before any
// options are installed is fatal; reading them while a new object is
// validated is reported as a bug (and still answered).
const or_options_t *get_options(void);
or_options_t *get_options_mutable(void);

// A new object of the options manager, all zero, command CMD_RUN; free with
// or_options_free.
or_options_t *options_new(void);
void or_options_free_(or_options_t *options);  // accepts null
inline void or_options_free(or_options_t *&options) {
  or_options_free_(options);
  options = nullptr;
}
// Sets every option to its default, and then, once the testing-network
// defaults are in force, to the testing-network values. A default that
// cannot be assigned is fatal.
void options_init(or_options_t *options);

// __OwningControllerFD when no owning controller's socket was given.
inline constexpr int NO_OWNING_CONTROLLER_FD = -1;

// What options_dump writes.
inline constexpr int OPTIONS_DUMP_MINIMAL = 1;  // values unlike the defaults
inline constexpr int OPTIONS_DUMP_ALL = 2;      // every value
// OPTIONS as configuration text (a new string), or null for an unknown HOW.
char *options_dump(const or_options_t *options, int how_to_dump);

// Frees the installed options, the defaults, the manager and the
// one-time state (shutdown).
void config_free_all(void);

// NumCPUs, or the detected processor count when it is 0; at least 1.
int get_num_cpus(const or_options_t *options);
// True when no DirAuthority nor AlternateDirAuthority lines are set.
bool using_default_dir_authorities(const or_options_t *options);
// True when a Socks, Trans, NATD, DNS or HTTPTunnel port is configured.
bool options_any_client_port_set(const or_options_t *options);
// True when GeoIP data is needed: router-set options that name countries,
// or recording bridge users by country. *REASON_OUT (may be null) gets a
// static text saying why.
bool options_need_geoip_info(const or_options_t *options,
                             const char **reason_out);

// From now on options_init also applies the testing-network values; the
// flag stays for the life of the process.
void options_use_testing_network_defaults(void);

// The informational commands that list the option namespace: one name per
// line on standard output, every settable variable of all registered
// formats / every deprecated option.
void list_vekrc_options(void);
void list_deprecated_options(void);

// Reads the command line (parsed once per process: later calls, such as a
// reload, pass no arguments and reuse it), answers the informational
// commands, reads the defaults and main files and installs the options:
// 0 success, 1 an informational command was answered (the process should
// exit), -1 failure (logged), -2 another process holds the data
// directory's lock (logged; only at start-up, the lock is held for life).
int options_init_from_vekrc(int argc, char **argv);
// Builds new options from the texts (either may be null) and the command
// line's configuration lines, then options_check_and_install. 0, or -1
// unknown option, -2 bad value or invalid, -3 change not allowed while
// running, -4 acting failed; *MSG (required) then holds "Failed to
// parse/validate config: ..." when there is something to say.
int options_init_from_string(const char *cf_defaults, const char *cf,
                             int command, const char *command_arg,
                             char **msg);
// What the command line asks for, read before the configuration without
// reporting errors: its quiet level (0 normal, 1 warnings only, 2 silent)
// and its command; 0 and CMD_RUN when it cannot be read.
struct cmdline_preview_t {
  int quiet_level;
  vek_cmdline_mode_t command;
};
cmdline_preview_t config_cmdline_preview(int argc, char **argv);

// The severity of log lines about peers' protocol violations. Any thread.
int get_protocol_warning_severity_level(void);
// Sets it to warn (start-up).
void init_protocol_warning_severity_level(void);

// The configuration file in use (DEFAULTS_FILE: the defaults file), else
// the default path of that kind. Valid until the next load.
const char *get_vekrc_fname(int defaults_file);
// Writes OPTIONS (the values unlike the defaults) over FNAME behind a
// two-line header. A file not written this way is first renamed to
// "<FNAME>.orig.1". 0 or -1 (logged).
int write_configuration_file(const char *fname, const or_options_t *options);
// write_configuration_file of the installed options over the main file.
int options_save_current(void);

// ---- Acting on options ----------------------------------------------------

// Installs NEW_VAL (validated) as the options and acts on it: first the
// reversible acts (undone on failure: -1 with a new *MSG, the old options
// stay), then the subsystems' hooks and the irreversible acts (a failure
// there starts a shutdown with exit status 1 and returns -1). On any
// failure NEW_VAL stays the caller's; on success it is owned here and the
// replaced object is freed.
int set_options(or_options_t *new_val, char **msg);
// Validates NEW_OPTIONS against OLD_OPTIONS (may be null) and installs
// them with set_options; takes NEW_OPTIONS in every case. 0, -2 (invalid),
// -3 (a change not allowed while running) or -4 (acting failed), with a
// new *MSG on failure when there is something to say.
int options_check_and_install(const or_options_t *old_options,
                              or_options_t *new_options, char **msg);
// Checks DIRECTORY as a private directory owned by OWNER (null: us),
// creating it when CREATE is set and accepting its absence otherwise;
// mode 0750 when GROUP_READABLE. 0, or -1 with a new *MSG_OUT.
int check_and_create_data_directory(int create, const char *directory,
                                    int group_readable, const char *owner,
                                    char **msg_out);
// The installed options, or null before the first install (no checks).
const or_options_t *options_get_global_or_null(void);
// Frees the command line and the file names kept for reloads (exit).
void config_load_free_all(void);
// Makes NEW_VAL the installed object (may be null) and returns the one it
// replaced, without acting on anything.
or_options_t *options_swap_global(or_options_t *new_val);
// A copy of the options as the defaults file left them (null before any
// load); the minimal dump leaves out what equals them.
or_options_t *options_dup_defaults(void);
// Replaces them with DEFAULTS (owned from now on; may be null).
void options_set_defaults(or_options_t *defaults);
// Sets the protocol-warning severity (set_options, from ProtocolWarnings).
void set_protocol_warning_severity_level(int severity);
// Forgets the once-per-process acts (config_free_all).
void options_act_free_all(void);

// ---- Configured address mappings -------------------------------------------

// Replaces the mappings from the configuration by OPTIONS' MapAddress
// lines; bad lines are warned about and skipped.
void config_register_addressmaps(const or_options_t *options);
// Maps FROM to TO after the checks MapAddress lines get (wildcards "*."
// on both sides or on FROM only, no "*" alone, a valid destination). 0, or
// -1 with *MSG (static text, may be null) saying why.
int addressmap_register_auto(const char *from, const char *to,
                             time_t expires,
                             addressmap_entry_source_t addrmap_source,
                             const char **msg);
