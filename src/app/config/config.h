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

// What options_dump writes.
inline constexpr int OPTIONS_DUMP_MINIMAL = 1;  // values unlike the defaults
inline constexpr int OPTIONS_DUMP_ALL = 2;      // every value
// OPTIONS as configuration text (a new string), or null for an unknown HOW.
char *options_dump(const or_options_t *options, int how_to_dump);

// Frees the installed options, the defaults, the manager and the
// one-time state (shutdown).
void config_free_all(void);

// Caps *VALUE at 2147483647 bytes: 2 GB is taken as one byte less; a
// larger value gives -1 with *MSG "<NAME> (<value>) must be at most
// 2147483647" (new). Else 0.
int config_ensure_bandwidth_cap(uint64_t *value, const char *desc,
                                char **msg);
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

// Reads the command line and the files and installs the options:
// 0 success, 1 an informational command was answered (the process should
// exit), -1 failure. This build answers "--list-vekrc-options",
// "--list-deprecated-options" and "--dbg-dump-subsystem-list", and cannot
// read configuration files yet.
int options_init_from_vekrc(int argc, char **argv);

// The severity of log lines about peers' protocol violations. Any thread.
int get_protocol_warning_severity_level(void);
// Sets it to warn (start-up).
void init_protocol_warning_severity_level(void);
