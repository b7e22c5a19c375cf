/*
 * Turns the port options into one list of port records and answers questions about it.
 * parse_listener_ports fills a fresh list in a fixed order (client, metrics, control, relay), sets
 * the Port_set flags from it and, unless only validating, installs it in place of the old one. The
 * lookups work on that installed list from its start, so parsing order decides which of several
 * equally good ports is found first. Pointers into the list last until the next install or
 * config_ports_free_all.
 */
#include "app/config/ports.h"

#include "app/config/or_options_st.h"
#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "feature/metrics/metrics.h"
#include "feature/relay/relay_ports.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

smartlist_t *configured_port_list = nullptr;  // owned, with its records
// -1 means no parse has settled it yet; parse_listener_ports turns a remaining -1 into 0.
int have_low_ports = -1;

port_cfg_t *port_at(const smartlist_t *sl, int i) {
  return static_cast<port_cfg_t *>(smartlist_get(sl, i));
}

bool has_control_auth(const or_options_t *options) {
  return options->HashedControlPassword ||
         options->HashedControlSessionPassword ||
         options->CookieAuthentication;
}

// Client and control port options, in the order they are parsed.
int parse_client_and_control_ports(or_options_t *options, int validate_only,
                                   smartlist_t *ports, char **msg) {
  const unsigned warn = PORTCFG_WARN_EXPOSED;
  // A validate-only pass leaves out the exposure warning for Socks and HTTP Tunnel ports; the DNS,
  // Trans, NATD and control rows ask for it on both kinds of pass.
  const unsigned socks_like =
      PORTCFG_TRAFFIC_WORDS | (validate_only ? 0 : warn) |
      (options->UnixSocksGroupWritable ? PORTCFG_GROUP_WRITABLE_DEFAULT : 0);
  // With no password or cookie set, PORTCFG_DROP_EXPOSED_CONTROL is added; a single one of the
  // three methods is enough to leave it out.
  const unsigned control =
      PORTCFG_NO_STREAM_WORDS | warn |
      (has_control_auth(options) ? 0 : PORTCFG_DROP_EXPOSED_CONTROL) |
      (options->ControlSocketsGroupWritable ? PORTCFG_GROUP_WRITABLE_DEFAULT
                                            : 0);
  struct row_t {
    const config_line_t *lines;
    const char *name;
    int type;
    const char *defaultaddr;
    int defaultport;
    unsigned flags;
    const char *failure;
  };
  const row_t client_rows[] = {
      {options->SocksPort_lines, "Socks", CONN_TYPE_AP_LISTENER, "127.0.0.1",
       9050, socks_like, "Invalid SocksPort configuration"},
      {options->DNSPort_lines, "DNS", CONN_TYPE_AP_DNS_LISTENER, "127.0.0.1",
       0, PORTCFG_TRAFFIC_WORDS | warn, "Invalid DNSPort configuration"},
      {options->TransPort_lines, "Trans", CONN_TYPE_AP_TRANS_LISTENER,
       "127.0.0.1", 0, warn, "Invalid TransPort configuration"},
      {options->NATDPort_lines, "NATD", CONN_TYPE_AP_NATD_LISTENER,
       "127.0.0.1", 0, warn, "Invalid NatdPort configuration"},
      {options->HTTPTunnelPort_lines, "HTTP Tunnel",
       CONN_TYPE_AP_HTTP_CONNECT_LISTENER, "127.0.0.1", 0, socks_like,
       "Invalid HTTPTunnelPort configuration"},
  };
  // Both rows make control listeners; ControlSocket has no default address and its values are
  // taken as paths (PORTCFG_UNIX_PATHS).
  const row_t control_rows[] = {
      {options->ControlPort_lines, "Control", CONN_TYPE_CONTROL_LISTENER,
       "127.0.0.1", 0, control, "Invalid ControlPort configuration"},
      {options->ControlSocket, "ControlSocket", CONN_TYPE_CONTROL_LISTENER,
       nullptr, 0, control | PORTCFG_UNIX_PATHS,
       "Invalid ControlSocket configuration"},
  };
  auto parse_rows = [&](const auto &rows) {
    for (const row_t &row : rows) {
      // The first bad row stops the parse. Records already added stay in PORTS, and
      // parse_listener_ports frees them with the list.
      if (port_parse_config(ports, row.lines, row.name, row.type,
                            row.defaultaddr, row.defaultport, row.flags) < 0) {
        *msg = vek_strdup(row.failure);
        return -1;
      }
    }
    return 0;
  };
  if (parse_rows(client_rows) < 0)
    return -1;
  if (metrics_parse_ports(options, ports, msg) < 0)
    return -1;
  return parse_rows(control_rows);
}

bool has_listener(const smartlist_t *ports, int type) {
  return port_count_real_listeners(ports, type, 1) > 0;
}

// This writes to OPTIONS even on a validate-only pass, so a candidate object carries its own flags
// before its ports are installed.
void update_port_set_flags(or_options_t *options, const smartlist_t *ports) {
  port_update_port_set_relay(options, ports);
  options->SocksPort_set = has_listener(ports, CONN_TYPE_AP_LISTENER);
  options->TransPort_set = has_listener(ports, CONN_TYPE_AP_TRANS_LISTENER);
  options->NATDPort_set = has_listener(ports, CONN_TYPE_AP_NATD_LISTENER);
  options->HTTPTunnelPort_set =
      has_listener(ports, CONN_TYPE_AP_HTTP_CONNECT_LISTENER);
  options->DNSPort_set = has_listener(ports, CONN_TYPE_AP_DNS_LISTENER);
  options->ControlPort_set =
      port_count_real_listeners(ports, CONN_TYPE_CONTROL_LISTENER, 0) > 0;
}

bool has_world_writable_control_socket(const smartlist_t *ports) {
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const port_cfg_t *p = port_at(ports, i);
    if (p->type == CONN_TYPE_CONTROL_LISTENER && p->is_unix_socket &&
        p->world_writable)
      return true;
  }
  return false;
}

// A port whose record names an address beats an earlier one that does not. With 9001 (no address
// named) before 9002 (address named), both advertised and of the right type and family, first is
// 9001, first_named is 9002, and 9002 is returned.
const port_cfg_t *portconf_get_first_advertised(int listener_type,
                                                int address_family) {
  if (!configured_port_list ||
      (address_family != AF_INET && address_family != AF_INET6))
    return nullptr;
  const port_cfg_t *first = nullptr;
  const port_cfg_t *first_named = nullptr;
  for (int i = 0; i < smartlist_len(configured_port_list); ++i) {
    const port_cfg_t *p = port_at(configured_port_list, i);
    if (p->type != listener_type || p->no_advertise)
      continue;
    const bool binds = address_family == AF_INET ? port_binds_ipv4(p)
                                                 : port_binds_ipv6(p);
    if (!binds)
      continue;
    // A second named port falls to the else branch and may land in first, which changes nothing
    // because first_named wins.
    if (p->names_address && !first_named)
      first_named = p;
    else if (!first)
      first = p;
  }
  return first_named ? first_named : first;
}

}  // namespace

int parse_listener_ports(or_options_t *options, int validate_only,
                         char **msg, int *n_ports_out,
                         int *world_writable_control_out) {
  // The parse works on a separate list: a failure frees only this one, and the configured ports
  // stay as they were.
  smartlist_t *ports = smartlist_new();
  if (parse_client_and_control_ports(options, validate_only, ports, msg) <
          0 ||
      port_parse_ports_relay(options, msg, ports, &have_low_ports) < 0) {
    port_cfg_list_free(ports);
    return -1;
  }
  // Without relay ports (ClientOnly) the relay parser leaves the
  // indicator alone: there are no low ports to keep.
  if (have_low_ports < 0)
    have_low_ports = 0;
  *n_ports_out = smartlist_len(ports);
  update_port_set_flags(options, ports);
  if (world_writable_control_out)
    *world_writable_control_out = has_world_writable_control_socket(ports);
  // PORTS is either freed after validation or handed over to configured_port_list, which then owns
  // it.
  if (validate_only) {
    port_cfg_list_free(ports);
  } else {
    port_cfg_list_free(configured_port_list);
    configured_port_list = ports;
  }
  return 0;
}

const smartlist_t *get_configured_ports(void) {
  // An empty list stands in before the first install, so callers can loop without a null check.
  if (!configured_port_list)
    configured_port_list = smartlist_new();
  return configured_port_list;
}

int ports_have_low_ports(void) { return have_low_ports; }

void config_ports_free_all(void) {
  port_cfg_list_free(configured_port_list);
  have_low_ports = -1;
}

char *get_first_listener_addrport_string(int listener_type) {
  const smartlist_t *ports = get_configured_ports();
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const port_cfg_t *p = port_at(ports, i);
    const int family = vek_addr_family(&p->addr);
    if (p->type != listener_type || p->no_listen ||
        (family != AF_INET && family != AF_INET6))
      continue;
    const char *address = fmt_and_decorate_addr(&p->addr);
    if (vek_addr_is_null(&p->addr))
      address = family == AF_INET ? "127.0.0.1" : "[::1]";
    int port = p->port;
    // The real number of an automatic port has to come from the active listener. Without one the
    // search ends with null, and later ports are not tried.
    if (port == AUTO_PORT) {
      port = router_get_active_listener_port_by_type_af(listener_type, family);
      if (!port)
        return nullptr;
    }
    char *out = nullptr;
    vek_asprintf(&out, "%s:%u", address, unsigned(port));
    return out;
  }
  return nullptr;
}

// Gives the configured number as stored: an AUTO_PORT entry is not looked up here, unlike in
// get_first_listener_addrport_string. 0 also stands for no match.
int portconf_get_first_advertised_port(int listener_type,
                                       int address_family) {
  const port_cfg_t *p =
      portconf_get_first_advertised(listener_type, address_family);
  return p ? p->port : 0;
}

const vek_addr_t *portconf_get_first_advertised_addr(int listener_type,
                                                     int address_family) {
  const port_cfg_t *p =
      portconf_get_first_advertised(listener_type, address_family);
  return p ? &p->addr : nullptr;
}

bool port_exists_by_type_addr_port(int listener_type, const vek_addr_t *addr,
                                   int port, int check_wildcard) {
  if (!configured_port_list || !addr)
    return false;
  const int asked = vek_addr_family(addr);
  for (int i = 0; i < smartlist_len(configured_port_list); ++i) {
    const port_cfg_t *p = port_at(configured_port_list, i);
    if (p->type != listener_type)
      continue;
    // Port -1 matches every port, but only with CHECK_WILDCARD; otherwise it is compared as an
    // ordinary number.
    if (p->port != port && !(check_wildcard && port == -1))
      continue;
    if (check_wildcard && vek_addr_is_null(&p->addr)) {
      const int family = vek_addr_family(&p->addr);
      if (family == AF_INET && (asked == AF_INET || asked == AF_UNSPEC))
        return true;
      if (family == AF_INET6 && (asked == AF_INET6 || asked == AF_UNSPEC))
        return true;
    }
    // Without CHECK_WILDCARD a wildcard record matches only a question about that same wildcard
    // address.
    if (vek_addr_compare(&p->addr, addr, CMP_EXACT) == 0)
      return true;
  }
  return false;
}

// The address is in host byte order: 0x7f000001 asks about 127.0.0.1.
bool port_exists_by_type_addr32h_port(int listener_type, uint32_t addr_ipv4h,
                                      int port, int check_wildcard) {
  vek_addr_t addr;
  vek_addr_from_ipv4h(&addr, addr_ipv4h);
  return port_exists_by_type_addr_port(listener_type, &addr, port,
                                       check_wildcard);
}
