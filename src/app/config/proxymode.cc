/*
 * Scans the configured listeners in list order and stops at the first one whose type is one of
 * four application-facing kinds, so an empty list gives false; the options argument is not read.
 */
#include "app/config/proxymode.h"

#include "app/config/ports.h"
#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg_st.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

constexpr bool is_proxy_listener_type(int type) {
  return type == CONN_TYPE_AP_LISTENER ||
         type == CONN_TYPE_AP_TRANS_LISTENER ||
         type == CONN_TYPE_AP_NATD_LISTENER ||
         type == CONN_TYPE_AP_DNS_LISTENER;
}

}  // namespace

bool proxy_mode(const or_options_t *) {
  const smartlist_t *ports = get_configured_ports();
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const auto *port = static_cast<const port_cfg_t *>(smartlist_get(ports, i));
    if (is_proxy_listener_type(port->type))
      return true;
  }
  return false;
}
