// The relay's listeners: ORPort, DirPort and ExtORPort lines parsed with
// the common port grammar (core/or/policy/port_cfg.h), duplicate ORPorts pruned,
// the combination checked, and the "is set" flags of the options derived
// from the result. Main thread only.
#pragma once

#include <cstdint>

struct or_options_t;
struct smartlist_t;
struct vek_addr_port_t;

// Parses the relay port lines of OPTIONS (nothing under ClientOnly) and
// appends the records to PORTS_OUT. *HAVE_LOW_PORTS_OUT, when still
// negative, becomes 1 when a listening OR or Dir port is below 1024, else
// 0. Returns 0, or -1 with a new message in *MSG.
int port_parse_ports_relay(or_options_t *options, char **msg,
                           smartlist_t *ports_out, int *have_low_ports_out);
// Sets ORPort_set, DirPort_set and ExtORPort_set of OPTIONS from PORTS
// (unless ClientOnly).
void port_update_port_set_relay(or_options_t *options,
                                const smartlist_t *ports);
// Warns about each extended OR listener in PORTS on a public address.
void port_warn_nonlocal_ext_orports(const smartlist_t *ports,
                                    const char *portname);

// The port an open listener of LISTENER_TYPE and FAMILY (not marked for
// close) is bound to, 0 when none.
int router_get_active_listener_port_by_type_af(int listener_type,
                                               int family);

// The ORPort of FAMILY (AF_INET or AF_INET6) the relay advertises: the
// first advertised OR listener of that family (ports.h), an "auto" port
// as bound; 0 when none. OPTIONS are those the ports were configured from.
uint16_t routerconf_find_or_port(const or_options_t *options, int family);
// The advertised IPv6 ORPort address and port (an "auto" port as bound) in
// *IPV6_AP_OUT: true when there is one. Otherwise false with the null IPv6
// address and port 0, also when the address is internal while the
// default directory authorities are in use (with a warning).
bool routerconf_find_ipv6_or_ap(const or_options_t *options,
                                vek_addr_port_t *ipv6_ap_out);
// Whether an advertised IPv6 ORPort is configured whose address and port
// (an "auto" port as bound) may be listened on.
bool routerconf_has_ipv6_orport(const or_options_t *options);
// The IPv4 DirPort the relay advertises likewise, or DIRPORT when none is
// configured.
uint16_t routerconf_find_dir_port(const or_options_t *options,
                                  uint16_t dirport);
