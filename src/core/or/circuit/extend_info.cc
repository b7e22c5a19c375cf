/*
 * Builds and queries flat records that describe a relay to extend to: identities, ntor key,
 * address slots and capability flags. A record made from a node goes through the same constructor
 * as one made from loose values, and that constructor fills its address through the slot function.
 * An address slot is empty while its family is AF_UNSPEC, and most slot queries rely on that mark.
 * Nothing in a record is owned separately, so copying is one assignment and freeing is one call.
 */
#include "core/or/circuit/extend_info.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/versions/protover_summary.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

bool slot_is_empty(const vek_addr_port_t *ap) {
  return vek_addr_family(&ap->addr) == AF_UNSPEC;
}

void set_capabilities(extend_info_t *info,
                      const protover_summary_flags_t *pv) {
  info->supports_ntor_v3 = pv->supports_ntor_v3;
  // Depends on our own setting as well as the relay's: with congestion control disabled here, the
  // flag stays off whatever the relay supports.
  info->exit_supports_congestion_control =
      pv->supports_congestion_control && congestion_control_enabled();
  // Builds on the flag just set, so it cannot be on without congestion control.
  info->enable_cgo = info->exit_supports_congestion_control &&
                     pv->supports_relay_v5_v6_flowctrl;
}

}  // namespace

extend_info_t *extend_info_new(const char *nickname,
                               const uint8_t *rsa_id_digest,
                               const ed25519_public_key_t *ed_id,
                               const curve25519_public_key_t *ntor_key,
                               const vek_addr_t *addr, uint16_t port,
                               const protover_summary_flags_t *pv) {
  // Zeroed memory stands for absent values: arguments that are null simply leave their fields
  // untouched.
  auto *info = static_cast<extend_info_t *>(vek_calloc_(1, sizeof(extend_info_t)));
  if (rsa_id_digest)
    memcpy(info->identity_digest, rsa_id_digest, DIGEST_LEN);
  if (ed_id && !fast_mem_is_zero(reinterpret_cast<const char *>(ed_id->pubkey),
                                 sizeof(ed_id->pubkey)))
    info->ed_identity = *ed_id;
  if (nickname)  // the record is zeroed, so the copy stays terminated
    memcpy(info->nickname, nickname,
           strnlen(nickname, sizeof(info->nickname) - 1));
  if (ntor_key) info->curve25519_onion_key = *ntor_key;
  // Must come before the address is added, because the search for a free slot goes by the family.
  for (vek_addr_port_t &ap : info->orports) vek_addr_make_unspec(&ap.addr);
  if (addr) extend_info_add_orport(info, addr, port);
  if (pv) set_capabilities(info, pv);
  return info;
}

// Gathers address, keys and capabilities from the node and returns null if a required part is
// missing. The last parameter is unnamed because it is not used.
extend_info_t *extend_info_from_node(const node_t *node,
                                     bool for_direct_connect, bool) {
  if (!node || !node_has_preferred_descriptor(node, for_direct_connect))
    return nullptr;
  vek_addr_port_t ap;
  vek_addr_make_unspec(&ap.addr);
  ap.port = 0;
  // A direct connection takes an address that we ourselves can reach; otherwise another relay
  // makes the connection, so the node's primary ORPort serves.
  if (for_direct_connect)
    reachable_addr_choose_from_node(node, FIREWALL_CONN_OR, 0, &ap);
  else
    node_get_prim_orport(node, &ap);
  const bool valid_addr = !vek_addr_is_null(&ap.addr) && ap.port != 0;
  if (valid_addr)
    log_debug(LD_CIRC, "using %s for %s", fmt_addrport(&ap.addr, ap.port),
              node_get_nickname(node) ? node_get_nickname(node) : "<null>");
  else
    log_warn(LD_CIRC, "Could not choose valid address for %s",
             node_get_nickname(node) ? node_get_nickname(node) : "<null>");
  if (!node_has_curve25519_onion_key(node)) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Attempted to create extend_info for a node that does not "
           "support ntor: %s",
           node_describe(node));
    return nullptr;
  }
  const ed25519_public_key_t *ed_id = nullptr;
  // The Ed25519 identity is passed on only if the relay can prove it on a link; otherwise ed_id
  // stays null and the record goes without one.
  if (node_supports_ed25519_link_authentication(node, false)) {
    log_info(LD_CIRC, "Including Ed25519 ID for %s", node_describe(node));
    ed_id = node_get_ed25519_id(node);
  } else if (node_get_ed25519_id(node)) {
    log_info(LD_CIRC,
             "Not including the ed25519 ID for %s, since it won't be able "
             "to authenticate it.",
             node_describe(node));
  }
  const curve25519_public_key_t *onion_key =
      node_get_curve25519_onion_key(node);
  // Tested only here, so a node lacking both an address and an ntor key gets both log messages.
  if (!valid_addr) return nullptr;
  const char *nickname;
  const protover_summary_flags_t *pv;
  // A full router descriptor is preferred. Otherwise the nickname and capabilities come from the
  // routerstatus, and a microdescriptor must be present too.
  if (node->ri) {
    nickname = node->ri->nickname;
    pv = &node->ri->pv;
  } else if (node->rs && node->md) {
    nickname = node->rs->nickname;
    pv = &node->rs->pv;
  } else {
    return nullptr;
  }
  return extend_info_new(nickname,
                         reinterpret_cast<const uint8_t *>(node->identity),
                         ed_id, onion_key, &ap.addr, ap.port, pv);
}

// A plain assignment is enough while the record holds no owning pointers; adding one would require
// changes here and in the free function.
extend_info_t *extend_info_dup(const extend_info_t *info) {
  vek_assert(info);
  auto *copy = static_cast<extend_info_t *>(vek_malloc_(sizeof(extend_info_t)));
  *copy = *info;
  return copy;
}

void extend_info_free_(extend_info_t *info) { vek_free(info); }

int extend_info_add_orport(extend_info_t *info, const vek_addr_t *addr,
                           uint16_t port) {
  // Slots fill in order, so the first address added is the one a client later connects to.
  // Duplicates are not detected: the same address added twice takes two slots.
  for (vek_addr_port_t &ap : info->orports) {
    if (!slot_is_empty(&ap)) continue;
    ap.addr = *addr;
    ap.port = port;
    return 0;
  }
  return -1;
}

const vek_addr_port_t *extend_info_get_orport(const extend_info_t *info,
                                              int family) {
  for (const vek_addr_port_t &ap : info->orports) {
    // The test for an empty slot makes a request for AF_UNSPEC return null instead of an unused
    // slot.
    if (!slot_is_empty(&ap) && vek_addr_family(&ap.addr) == family)
      return &ap;
  }
  return nullptr;
}

const vek_addr_port_t *extend_info_pick_orport(const extend_info_t *info) {
  IF_BUG_ONCE(!info) { return nullptr; }
  const or_options_t *options = get_options();
  // A client gets the first slot as it stands, without a check that it is filled.
  if (!server_mode(options)) return &info->orports[0];
  const bool ipv6_ok = router_can_extend_over_ipv6(options);
  const vek_addr_port_t *candidates[EXTEND_INFO_MAX_ORPORTS];
  unsigned n = 0;
  for (const vek_addr_port_t &ap : info->orports) {
    const int family = vek_addr_family(&ap.addr);
    // Empty slots match neither family and drop out here. An IPv6 slot counts only if this relay
    // can extend over IPv6.
    if (family == AF_INET || (family == AF_INET6 && ipv6_ok))
      candidates[n++] = &ap;
  }
  // Returns before the random draw, which needs a nonzero bound.
  if (n == 0) return nullptr;
  // Each usable slot is equally likely: with one IPv4 and one IPv6 candidate n is 2, and the draw
  // gives index 0 or 1.
  return candidates[crypto_fast_rng_get_uint(get_thread_fast_rng(), n)];
}

bool extend_info_has_orport(const extend_info_t *info, const vek_addr_t *addr,
                            uint16_t port) {
  IF_BUG_ONCE(!info) { return false; }
  for (const vek_addr_port_t &ap : info->orports) {
    if (ap.port == port && vek_addr_compare(&ap.addr, addr, CMP_EXACT) == 0)
      return true;
  }
  return false;
}

bool extend_info_supports_ntor(const extend_info_t *ei) {
  vek_assert(ei);
  // A record built without an ntor key keeps the zero bytes of its allocation, and these are read
  // as no key.
  return !fast_mem_is_zero(
      reinterpret_cast<const char *>(ei->curve25519_onion_key.public_key),
      sizeof(ei->curve25519_onion_key.public_key));
}

bool extend_info_has_preferred_onion_key(const extend_info_t *ei) {
  return extend_info_supports_ntor(ei);
}

bool extend_info_supports_ntor_v3(const extend_info_t *ei) {
  vek_assert(ei);
  return ei->supports_ntor_v3;
}

bool extend_info_addr_is_allowed(const vek_addr_t *addr) {
  vek_assert(addr);
  // The option matters only for internal and multicast addresses; others are accepted without
  // consulting it.
  if (vek_addr_is_internal(addr, 0) || vek_addr_is_multicast(addr))
    return get_options()->ExtendAllowPrivateAddresses != 0;
  return true;
}

bool extend_info_any_orport_addr_is_internal(const extend_info_t *info) {
  IF_BUG_ONCE(!info) { return false; }
  for (const vek_addr_port_t &ap : info->orports) {
    // Empty slots are skipped first, so an unset address cannot decide the answer. One internal
    // address is enough, even next to a public one.
    if (!slot_is_empty(&ap) && vek_addr_is_internal(&ap.addr, 0)) return true;
  }
  return false;
}
