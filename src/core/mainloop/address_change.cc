// A client notices that the machine moved to another network by the local
// addresses of its completed outbound connects: a local address not seen
// before makes it ask the system for the interface address again, and a
// different interface address than last time means the address changed.
#include <cerrno>
#include <cstring>

#include "app/config/resolve_addr.h"
#include "core/mainloop/address_change_internal.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/mainloop.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/netif.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Local addresses (vek_addr_t, owned) used since the last change.
smartlist_t *outgoing_addrs = nullptr;
// The last interface address of each family; null until learnt.
vek_addr_t last_interface_ipv4;
vek_addr_t last_interface_ipv6;
interface_address_fn_t interface_address_fn = get_interface_address6;

bool seen_before(const vek_addr_t *addr) {
  for (const vek_addr_t *a : smartlist_items<vek_addr_t>(outgoing_addrs)) {
    if (!vek_addr_compare(a, addr, CMP_EXACT))
      return true;
  }
  return false;
}

void remember(const vek_addr_t *addr) {
  auto *copy = static_cast<vek_addr_t *>(vek_malloc(sizeof(vek_addr_t)));
  vek_addr_copy(copy, addr);
  smartlist_add(outgoing_addrs, copy);
}

void forget_all(void) {
  for (vek_addr_t *a : smartlist_items<vek_addr_t>(outgoing_addrs))
    vek_free(a);
  smartlist_clear(outgoing_addrs);
}

}  // namespace

void client_check_address_changed(int sock) {
  if (!outgoing_addrs)
    outgoing_addrs = smartlist_new();
  vek_addr_t out_addr;
  if (vek_addr_from_getsockname(&out_addr, sock) < 0) {
    log_warn(LD_NET, "getsockname() to check for address change failed: %s",
             strerror(errno));
    return;
  }
  const int family = vek_addr_family(&out_addr);
  vek_addr_t *last_iface = family == AF_INET    ? &last_interface_ipv4
                           : family == AF_INET6 ? &last_interface_ipv6
                                                : nullptr;
  if (!last_iface)
    return;
  if (vek_addr_is_null(last_iface) &&
      interface_address_fn(LOG_INFO, sa_family_t(family), last_iface) < 0)
    vek_addr_make_null(last_iface, sa_family_t(family));
  if (seen_before(&out_addr))
    return;
  vek_addr_t iface_addr;
  if (interface_address_fn(LOG_INFO, sa_family_t(family), &iface_addr) < 0)
    return;
  // An interface address learnt only now is the first one: no change.
  if (vek_addr_is_null(last_iface) ||
      !vek_addr_compare(&iface_addr, last_iface, CMP_EXACT)) {
    vek_addr_copy(last_iface, &iface_addr);
    remember(&out_addr);
    return;
  }
  log_notice(LD_NET, "Our IP address has changed.  Rotating keys...");
  vek_addr_copy(last_iface, &iface_addr);
  forget_all();
  remember(&out_addr);
  resolved_addr_reset_last(AF_INET);
  ip_address_changed(1);
}

void client_address_change_free_all(void) {
  if (outgoing_addrs) {
    forget_all();
    smartlist_free(outgoing_addrs);
  }
  vek_addr_make_null(&last_interface_ipv4, AF_INET);
  vek_addr_make_null(&last_interface_ipv6, AF_INET6);
}

void client_address_set_interface_fn(interface_address_fn_t fn) {
  interface_address_fn = fn ? fn : get_interface_address6;
}
