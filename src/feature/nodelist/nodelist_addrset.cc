// The node list's two address sets: a keyed Bloom filter of every relay
// and authority address, and the exact set of their address-and-port
// pairs that circuits must not re-enter.
#include <sys/socket.h>

#include <cstring>

#include "feature/nodelist/address_set.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_internal.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/err/util_bug.h"

namespace {

// Stands for "present": lookups only test it against null, so nothing may dereference or free it.
void *const kReentryMarker = reinterpret_cast<void *>(1);

// The re-entry item: 16 address bytes (IPv4 in the first four, network
// order), the port in network order, two zero bytes.
void reentry_key(const vek_addr_t *addr, uint16_t port,
                 char key[DIGESTMAP_KEY_LEN]) {
  // Clearing first fixes the unused bytes, so the same pair gives the same key whether it is being
  // stored or looked up. Port 9001 (0x2329) puts 0x23 in byte 16 and 0x29 in byte 17.
  memset(key, 0, DIGESTMAP_KEY_LEN);
  if (vek_addr_family(addr) == AF_INET) {
    const uint32_t v4 = vek_addr_to_ipv4n(addr);
    memcpy(key, &v4, 4);
  } else {
    memcpy(key, vek_addr_to_in6_addr8(addr), 16);
  }
  key[16] = char(port >> 8);
  key[17] = char(port & 0xff);
}

// Passes 0 as the directory port, which the adding loop skips, so a relay's DirPort does not enter
// the re-entry set from here.
void add_addr_port(const vek_addr_t *addr, uint16_t port) {
  if (!vek_addr_is_null(addr))
    nodelist_add_addr_to_address_set(addr, port, 0);
}

}  // namespace

// Leaves both sets empty, so the caller has to add the addresses again. A Bloom filter cannot drop
// single entries; a departed relay's address goes only with such a reset.
void nodelist_reset_address_sets(nodelist_t *nl, int n_addresses) {
  nodelist_free_address_sets(nl);
  nl->node_addrs = address_set_new(n_addresses);
  nl->reentry_set = digestmap_new();
}

void nodelist_free_address_sets(nodelist_t *nl) {
  address_set_free(nl->node_addrs);
  // No value destructor, because the stored values are all the marker and own no memory.
  digestmap_free(nl->reentry_set, nullptr);
}

// Adds the addresses of every document the node has, since they may differ; repeated pairs do no
// harm in a set.
void node_add_to_address_set(const node_t *node) {
  if (const routerstatus_t *rs = node->rs) {
    add_addr_port(&rs->ipv4_addr, rs->ipv4_orport);
    add_addr_port(&rs->ipv6_addr, rs->ipv6_orport);
  }
  if (const routerinfo_t *ri = node->ri) {
    add_addr_port(&ri->ipv4_addr, ri->ipv4_orport);
    add_addr_port(&ri->ipv6_addr, ri->ipv6_orport);
  }
  if (const microdesc_t *md = node->md)
    add_addr_port(&md->ipv6_addr, md->ipv6_orport);
}

void nodelist_add_addr_to_address_set(const vek_addr_t *addr,
                                      uint16_t or_port, uint16_t dir_port) {
  nodelist_t *nl = nodelist_get();
  if (!addr || vek_addr_is_null(addr) || !nl || !nl->node_addrs ||
      !nl->reentry_set)
    return;
  const sa_family_t family = vek_addr_family(addr);
  if (family != AF_INET && family != AF_INET6)
    return;
  // The address enters the filter even when both ports are 0; only the exact set needs a port.
  address_set_add(nl->node_addrs, addr);
  char key[DIGESTMAP_KEY_LEN];
  for (uint16_t port : {or_port, dir_port}) {
    if (!port)
      continue;
    reentry_key(addr, port, key);
    digestmap_set(nl->reentry_set, key, kReentryMarker);
  }
}

bool nodelist_probably_contains_address(const vek_addr_t *addr) {
  if (BUG(!addr))
    return false;
  const nodelist_t *nl = nodelist_get();
  if (!nl || !nl->node_addrs)
    return false;
  return address_set_probably_contains(nl->node_addrs, addr);
}

bool nodelist_reentry_contains(const vek_addr_t *addr, uint16_t port) {
  if (BUG(!addr) || BUG(!port))
    return false;
  const nodelist_t *nl = nodelist_get();
  if (!nl || !nl->reentry_set)
    return false;
  char key[DIGESTMAP_KEY_LEN];
  reentry_key(addr, port, key);
  return digestmap_get(nl->reentry_set, key) != nullptr;
}

// Each document read above gives at most one IPv4 and one IPv6 address.
int get_estimated_address_per_node(void) { return 2; }
