/*
 * Turns the ORPort, ExtORPort and DirPort lines into port records, checks them as a set and
 * answers which ports the relay advertises. port_parse_ports_relay() works on a private list: it
 * parses, drops duplicate ORPorts, checks, and only then moves the records to the caller's list,
 * so a failure leaves that list as it was. port_update_port_set_relay() derives option flags from
 * a port list. The routerconf functions read the advertised ports and replace "auto" by the port
 * of an open listener, so their answers can change once listeners open.
 */
#include "feature/relay/relay_ports.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "app/config/config.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/setuid.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"

namespace {

port_cfg_t *port_at(const smartlist_t *sl, int i) {
  return static_cast<port_cfg_t *>(smartlist_get(sl, i));
}

bool port_cfg_eq(const port_cfg_t *a, const port_cfg_t *b) {
  // Records are zero-filled when made, so equal settings are equal bytes.
  return !memcmp(a, b, sizeof(port_cfg_t)) &&
         !strcmp(a->unix_path, b->unix_path);
}

// "ORPort 1.2.3.4:9001", "ORPort 9001", "DirPort auto".
std::string describe_relay_port(const port_cfg_t *port) {
  const char *kind = port->type == CONN_TYPE_OR_LISTENER       ? "OR"
                     : port->type == CONN_TYPE_EXT_OR_LISTENER ? "ExtOR"
                     : port->type == CONN_TYPE_DIR_LISTENER    ? "Dir"
                                                               : "";
  std::string s = std::string(kind) + "Port ";
  // The address is shown only if the configuration line named one, so the warning reads like the
  // line the user wrote.
  if (port->names_address)
    s += std::string(fmt_and_decorate_addr(&port->addr)) + ":";
  s += port->port == AUTO_PORT ? std::string("auto")
                               : std::to_string(port->port);
  return s;
}

// Whether NEXT, compared with the kept CURRENT, is superseded by it.
bool superseded_by(const port_cfg_t *current, const port_cfg_t *next) {
  if (vek_addr_family(&current->addr) != vek_addr_family(&next->addr) ||
      current->port != next->port)
    return false;
  if (vek_addr_compare(&current->addr, &next->addr, CMP_EXACT) != 0 &&
      current->names_address && next->names_address)
    return false;
  return !(!current->names_address && next->names_address);
}

// Drops ORPorts that another ORPort line covers (an explicit address wins
// over the implicit default; between equals the earlier line wins).
void remove_duplicate_orports(smartlist_t *ports) {
  const int n = smartlist_len(ports);
  std::vector<bool> removing(size_t(n), false);
  for (int i = 0; i < n; ++i) {
    const port_cfg_t *current = port_at(ports, i);
    if (removing[size_t(i)] || current->type != CONN_TYPE_OR_LISTENER)
      continue;
    for (int j = 0; j < n; ++j) {
      const port_cfg_t *next = port_at(ports, j);
      if (i == j || removing[size_t(j)] ||
          next->type != CONN_TYPE_OR_LISTENER)
        continue;
      // Exact copies go without a warning: the ORPort lines are parsed once per address family, so
      // a single line can yield the same record twice.
      if (port_cfg_eq(current, next)) {
        removing[size_t(j)] = true;
        continue;
      }
      if (!superseded_by(current, next))
        continue;
      removing[size_t(j)] = true;
      log_warn(LD_CONFIG, "Configuration port %s superseded by %s",
               describe_relay_port(next).c_str(),
               describe_relay_port(current).c_str());
    }
  }
  // Goes backwards so that a deletion shifts only entries already handled and removing[i] still
  // matches index i.
  for (int i = n - 1; i >= 0; --i) {
    if (removing[size_t(i)]) {
      port_cfg_free_(port_at(ports, i));
      smartlist_del_keeporder(ports, i);
    }
  }
}

// Advertising and listening are counted apart, so a record with neither no_advertise nor no_listen
// counts in both. Low ports are pooled over OR and Dir.
struct server_port_counts_t {
  int or_advertised = 0, or_advertised_ipv4 = 0, or_listeners = 0;
  int dir_advertised = 0, dir_listeners = 0, dir_listeners_ipv4 = 0;
  int low_ports = 0;
};

server_port_counts_t count_server_ports(const smartlist_t *ports) {
  server_port_counts_t c;
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const port_cfg_t *p = port_at(ports, i);
    if (p->type == CONN_TYPE_OR_LISTENER) {
      c.or_advertised += !p->no_advertise;
      c.or_advertised_ipv4 += !p->no_advertise && port_binds_ipv4(p);
      c.or_listeners += !p->no_listen;
    } else if (p->type == CONN_TYPE_DIR_LISTENER) {
      c.dir_advertised += !p->no_advertise;
      c.dir_listeners += !p->no_listen;
      c.dir_listeners_ipv4 += !p->no_listen && port_binds_ipv4(p);
    } else {
      // ExtORPorts stay out of all counts, low ports included.
      continue;
    }
    // Only ports the process opens itself matter. An advertised 443 with no_listen, forwarded to
    // 9001 by a firewall, needs no privilege here.
    if (!p->no_listen && !p->is_unix_socket && p->port < 1024)
      ++c.low_ports;
  }
  return c;
}

// Binding a low port again after hibernation can need a privilege given up at start. There is
// nothing to warn about if the platform can keep that capability and KeepBindCapabilities is not
// 0.
void warn_low_ports_and_hibernation(const or_options_t *options) {
  if (!options->AccountingMax)
    return;
  const bool can_keep = have_capability_support();
  if (can_keep && options->KeepBindCapabilities != 0)
    return;
  log_warn(LD_CONFIG,
           "You have set AccountingMax to use hibernation. You have also "
           "chosen a low DirPort or OrPort%s.This combination can make Vek "
           "stop working when it tries to re-attach the port after a period "
           "of hibernation. Please choose a different port or turn off "
           "hibernation unless you know this combination will work on your "
           "platform.",
           can_keep ? ", and you have disabled KeepBindCapabilities." : "");
}

// The combination of relay ports must make sense. 0 or -1 (warned).
int check_server_ports(const smartlist_t *ports, const or_options_t *options,
                       int *n_low_ports_out) {
  // All checks run even after one has failed, so the user sees every mistake at once. The low-port
  // warning does not affect the result.
  const server_port_counts_t c = count_server_ports(ports);
  int r = 0;
  if (c.or_advertised && !c.or_listeners) {
    log_warn(LD_CONFIG, "We are advertising an ORPort, but not actually "
                        "listening on one.");
    r = -1;
  }
  if (c.or_listeners && !c.or_advertised) {
    log_warn(LD_CONFIG,
             "We are listening on an ORPort, but not advertising any "
             "ORPorts. This will keep us from building a %s descriptor, and "
             "make us impossible to use.",
             options->BridgeRelay ? "bridge" : "router");
    r = -1;
  }
  if (c.dir_advertised && !c.dir_listeners) {
    log_warn(LD_CONFIG, "We are advertising a DirPort, but not actually "
                        "listening on one.");
    r = -1;
  }
  if (c.dir_advertised > 1) {
    log_warn(LD_CONFIG, "Can't advertise more than one DirPort.");
    r = -1;
  }
  // Bridges are exempt and may advertise IPv6 alone.
  if (c.or_advertised && !c.or_advertised_ipv4 && !options->BridgeRelay) {
    log_warn(LD_CONFIG,
             "Configured public relay to listen only on an IPv6 address. "
             "Vek needs to listen on an IPv4 address too.");
    r = -1;
  }
  if (c.dir_advertised && !c.dir_listeners_ipv4) {
    log_warn(LD_CONFIG,
             "We are listening on a non-IPv4 DirPort. This is not allowed. "
             "Consider either setting an IPv4 address or simply removing it "
             "because it is not used anymore.");
    r = -1;
  }
  if (c.low_ports)
    warn_low_ports_and_hibernation(options);
  *n_low_ports_out = c.low_ports;
  return r;
}

// The relay port lines into PORTS, or -1 with *MSG set.
int parse_relay_port_lines(const or_options_t *options, smartlist_t *ports,
                           char **msg) {
  struct {
    const config_line_t *lines;
    const char *name;
    int type;
    const char *defaultaddr;
    unsigned extra_flags;
    const char *failure;
  } const rows[] = {
      {options->ORPort_lines, "OR", CONN_TYPE_OR_LISTENER, "0.0.0.0", 0,
       "Invalid ORPort configuration"},
      {options->ORPort_lines, "OR", CONN_TYPE_OR_LISTENER, "[::]", 0,
       "Invalid ORPort configuration"},
      {options->ExtORPort_lines, "ExtOR", CONN_TYPE_EXT_OR_LISTENER,
       "127.0.0.1", PORTCFG_WARN_EXPOSED, "Invalid ExtORPort configuration"},
      {options->DirPort_lines, "Dir", CONN_TYPE_DIR_LISTENER, "0.0.0.0", 0,
       "Invalid DirPort configuration"},
  };
  for (const auto &row : rows) {
    if (port_parse_config(ports, row.lines, row.name, row.type,
                          row.defaultaddr, 0,
                          PORTCFG_RELAY_WORDS | row.extra_flags) < 0) {
      *msg = vek_strdup(row.failure);
      return -1;
    }
    // The list already holds the OR records from earlier rows; the check skips them by type.
    if (row.extra_flags & PORTCFG_WARN_EXPOSED)
      port_warn_nonlocal_ext_orports(ports, row.name);
  }
  return 0;
}

}  // namespace

// Returns 0 on success, and also for ClientOnly, where none of the outputs is touched. On failure
// it returns -1 with a heap-allocated *MSG for the caller to free, except when an argument is
// null. New records are added to what PORTS_OUT already holds.
int port_parse_ports_relay(or_options_t *options, char **msg,
                           smartlist_t *ports_out, int *have_low_ports_out) {
  if (BUG(!options) || BUG(!msg) || BUG(!ports_out) ||
      BUG(!have_low_ports_out))
    return -1;
  if (options->ClientOnly)
    return 0;
  smartlist_t *ports = smartlist_new();
  int n_low_ports = 0;
  int r = parse_relay_port_lines(options, ports, msg);
  if (r == 0) {
    // Has to come before the checks, which count records: a superseded low port, for example, must
    // not count as one that will be opened.
    remove_duplicate_orports(ports);
    if (check_server_ports(ports, options, &n_low_ports) < 0) {
      *msg = vek_strdup("Misconfigured server ports");
      r = -1;
    }
  }
  if (r == 0) {
    // A negative value means undecided; an answer the caller already has is kept.
    if (*have_low_ports_out < 0)
      *have_low_ports_out = n_low_ports > 0;
    // Only pointers are copied, so the records now belong to PORTS_OUT and just the list itself is
    // freed. The failure path below frees the records as well.
    smartlist_add_all(ports_out, ports);
    smartlist_free(ports);
    return 0;
  }
  port_cfg_list_free(ports);
  return -1;
}

// Leaves the flags as they are for ClientOnly; otherwise all three are overwritten, so a port type
// that has gone from the list is reset to false.
void port_update_port_set_relay(or_options_t *options,
                                const smartlist_t *ports) {
  if (options->ClientOnly)
    return;
  options->ORPort_set =
      port_count_real_listeners(ports, CONN_TYPE_OR_LISTENER, 0) > 0;
  options->DirPort_set =
      port_count_real_listeners(ports, CONN_TYPE_DIR_LISTENER, 0) > 0;
  options->ExtORPort_set =
      port_count_real_listeners(ports, CONN_TYPE_EXT_OR_LISTENER, 0) > 0;
}

void port_warn_nonlocal_ext_orports(const smartlist_t *ports,
                                    const char *portname) {
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const port_cfg_t *p = port_at(ports, i);
    // A unix socket has no network address that could be exposed.
    if (p->type != CONN_TYPE_EXT_OR_LISTENER || p->is_unix_socket)
      continue;
    if (vek_addr_is_internal(&p->addr, 1))
      continue;
    log_warn(LD_CONFIG,
             "You specified a public address '%s' for %sPort. This is not "
             "advised; this address is supposed to only be exposed on "
             "localhost so that your pluggable transport proxies can "
             "connect to it.",
             fmt_addrport(&p->addr, uint16_t(p->port)), portname);
  }
}

// Returns the first match, or 0 if there is none. Listeners marked for closing are passed over, so
// a listener being replaced does not report its old port.
int router_get_active_listener_port_by_type_af(int listener_type,
                                               int family) {
  for (const connection_t *conn :
       smartlist_items<connection_t>(get_connection_array())) {
    if (conn->type == listener_type && conn->sock_family == family &&
        !conn->marked_for_close)
      return conn->port;
  }
  return 0;
}

namespace {

// A configured port number with "auto" replaced by the port the open
// listener of TYPE and FAMILY is bound to (0 before it is).
int resolve_auto_port(int port, int listener_type, int family) {
  // A plain 0 passes through, so callers cannot tell "no port configured" from "auto, not bound
  // yet".
  if (port == AUTO_PORT)
    return router_get_active_listener_port_by_type_af(listener_type, family);
  return port;
}

}  // namespace

// publishable() reads 0 as having no IPv4 ORPort. The value stays an int until AUTO_PORT has been
// replaced and is narrowed to 16 bits only then.
uint16_t routerconf_find_or_port(const or_options_t *, int family) {
  const int port = portconf_get_first_advertised_port(CONN_TYPE_OR_LISTENER,
                                                      family);
  return uint16_t(resolve_auto_port(port, CONN_TYPE_OR_LISTENER, family));
}

// The output is cleared first, so a false result leaves a null IPv6 address and port 0, not stale
// values.
bool routerconf_find_ipv6_or_ap(const or_options_t *options,
                                vek_addr_port_t *ipv6_ap_out) {
  vek_assert(ipv6_ap_out);
  vek_addr_make_null(&ipv6_ap_out->addr, AF_INET6);
  ipv6_ap_out->port = 0;
  const vek_addr_t *addr =
      portconf_get_first_advertised_addr(CONN_TYPE_OR_LISTENER, AF_INET6);
  const int port = resolve_auto_port(
      portconf_get_first_advertised_port(CONN_TYPE_OR_LISTENER, AF_INET6),
      CONN_TYPE_OR_LISTENER, AF_INET6);
  if (!addr || !port) {
    log_debug(LD_CONFIG, "There is no advertised IPv6 ORPort.");
    return false;
  }
  // Internal addresses are refused only with the default authorities; a network with its own
  // authorities can run on private addresses.
  if (vek_addr_is_internal(addr, 0) &&
      using_default_dir_authorities(options)) {
    log_warn(LD_CONFIG,
             "Unable to use configured IPv6 ORPort \"%s\" in a descriptor. "
             "Skipping it. Try specifying a globally reachable address "
             "explicitly.",
             fmt_addrport(addr, uint16_t(port)));
    return false;
  }
  vek_addr_copy(&ipv6_ap_out->addr, addr);
  ipv6_ap_out->port = uint16_t(port);
  return true;
}

// Does not apply the internal-address test of routerconf_find_ipv6_or_ap(), so true here does not
// promise that a descriptor can carry the address.
bool routerconf_has_ipv6_orport(const or_options_t *) {
  const vek_addr_t *addr =
      portconf_get_first_advertised_addr(CONN_TYPE_OR_LISTENER, AF_INET6);
  if (!addr)
    return false;
  const int port = resolve_auto_port(
      portconf_get_first_advertised_port(CONN_TYPE_OR_LISTENER, AF_INET6),
      CONN_TYPE_OR_LISTENER, AF_INET6);
  return vek_addr_is_valid(addr, 1) && vek_port_is_valid(uint16_t(port), 1);
}

// DIRPORT is the fallback only when no DirPort is advertised. With "DirPort auto" and no open IPv4
// listener the result is 0, not DIRPORT.
uint16_t routerconf_find_dir_port(const or_options_t *, uint16_t dirport) {
  const int port = portconf_get_first_advertised_port(CONN_TYPE_DIR_LISTENER,
                                                      AF_INET);
  if (!port)
    return dirport;
  return uint16_t(resolve_auto_port(port, CONN_TYPE_DIR_LISTENER, AF_INET));
}
