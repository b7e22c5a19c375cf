// The configured listeners: every port option of the options (client,
// control, metrics and relay ports) parsed into one list of port_cfg_t,
// which the connection code opens, and the questions other modules ask of
// that list. The list is replaced whole when new options are acted on and
// owns its records. Main thread only.
#pragma once

#include <cstdint>

struct or_options_t;
struct port_cfg_t;
struct smartlist_t;
struct vek_addr_t;

// Parses every port option of OPTIONS into a new list and sets the
// options' *Port_set flags from it. *N_PORTS_OUT gets the number of
// records; *WORLD_WRITABLE_CONTROL_OUT (may be null) whether a control
// socket is world-writable. When not VALIDATE_ONLY the list becomes the
// configured list (the old one is freed); otherwise it is dropped.
// Returns 0, or -1 with a new message in *MSG.
int parse_listener_ports(or_options_t *options, int validate_only,
                         char **msg, int *n_ports_out,
                         int *world_writable_control_out);

// The configured list (of port_cfg_t, borrowed), empty until ports are
// parsed for real.
const smartlist_t *get_configured_ports(void);
// Whether the relay ports include a listening one below 1024: -1 until the
// ports were first parsed, then 0 or 1 (0 under ClientOnly).
int ports_have_low_ports(void);
// Frees the configured list (shutdown).
void config_ports_free_all(void);

// "ADDRESS:PORT" (new) of the first configured listener of LISTENER_TYPE
// with an address family; a wildcard address is given as its loopback.
// Null when there is none, or when its "auto" port is not bound yet.
char *get_first_listener_addrport_string(int listener_type);
// Port (0 if none) / address (null if none) of the first advertised
// listener of LISTENER_TYPE that binds ADDRESS_FAMILY (AF_INET or
// AF_INET6); one that names its address wins over one that does not.
int portconf_get_first_advertised_port(int listener_type, int address_family);
const vek_addr_t *portconf_get_first_advertised_addr(int listener_type,
                                                     int address_family);
// Whether a configured listener of LISTENER_TYPE has ADDR and PORT. With
// CHECK_WILDCARD, PORT -1 matches any port and a listener on the all-zero
// address of a family matches any address of that family (and an
// unspecified one).
bool port_exists_by_type_addr_port(int listener_type, const vek_addr_t *addr,
                                   int port, int check_wildcard);
bool port_exists_by_type_addr32h_port(int listener_type, uint32_t addr_ipv4h,
                                      int port, int check_wildcard);
