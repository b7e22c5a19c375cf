// The relay's listeners: ORPort, DirPort and ExtORPort lines parsed with
// the common port grammar (core/or/port_cfg.h), duplicate ORPorts pruned,
// the combination checked, and the "is set" flags of the options derived
// from the result. Main thread only.
#pragma once

#include <cstdint>

struct or_options_t;
struct smartlist_t;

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

// The port an open listener of LISTENER_TYPE and FAMILY is bound to, 0 when
// none. No listener is opened by this build yet: always 0.
int router_get_active_listener_port_by_type_af(int listener_type,
                                               int family);

// The ORPort of FAMILY (AF_INET or AF_INET6) the relay advertises: the
// first configured OR listener of that family without NoAdvertise (an
// "auto" port as bound); 0 when none. OPTIONS are those the ports were
// configured from.
uint16_t routerconf_find_or_port(const or_options_t *options, int family);
// The IPv4 DirPort the relay advertises likewise, or DIRPORT when none is
// configured.
uint16_t routerconf_find_dir_port(const or_options_t *options,
                                  uint16_t dirport);
