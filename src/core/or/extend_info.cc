/*
 * Builds, copies and queries the record that tells a circuit which relay to extend to and how. A
 * record starts zeroed, with each address slot marked unspecified, and that mark is what the add
 * and lookup functions read as a free slot. Keys and capability flags are copied in at creation,
 * so later queries read the record alone, apart from the checks that also consult the current
 * options. Lookups return pointers into the record, which stay valid only until it is freed.
 */
#include "core/or/extend_info.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/congestion_control_common.h"
#include "core/or/extend_info_st.h"
#include "core/or/protover_summary.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

bool slot_is_empty(const vek_addr_port_t *ap) {
  return vek_addr_family(&ap->addr) == AF_UNSPEC;
}

// Capabilities combine what the relay advertises with what this process uses.
// congestion_control_enabled expects the main thread, so a record given protocol flags should be
// built there.
void set_capabilities(extend_info_t *info,
                      const protover_summary_flags_t *pv) {
  info->supports_ntor_v3 = pv->supports_ntor_v3;
  info->exit_supports_congestion_control =
      pv->supports_congestion_control && congestion_control_enabled();
  // Reads the flag set just above, so the order matters: a relay with
  // supports_relay_v5_v6_flowctrl still gets enable_cgo false while congestion control is off
  // here.
  info->enable_cgo = info->exit_supports_congestion_control &&
                     pv->supports_relay_v5_v6_flowctrl;
}

}  // namespace

// Each pointer may be null, which leaves its part of the record unset. The caller owns the result
// and releases it with extend_info_free_.
extend_info_t *extend_info_new(const char *nickname,
                               const uint8_t *rsa_id_digest,
                               const ed25519_public_key_t *ed_id,
                               const curve25519_public_key_t *ntor_key,
                               const vek_addr_t *addr, uint16_t port,
                               const protover_summary_flags_t *pv) {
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
  // This must come before the add below, which takes the first unspecified slot.
  for (vek_addr_port_t &ap : info->orports) vek_addr_make_unspec(&ap.addr);
  if (addr) extend_info_add_orport(info, addr, port);
  if (pv) set_capabilities(info, pv);
  return info;
}

extend_info_t *extend_info_from_node(const node_t *, bool, bool) {
  return nullptr;  // no node has a descriptor yet
}

extend_info_t *extend_info_dup(const extend_info_t *info) {
  vek_assert(info);
  auto *copy = static_cast<extend_info_t *>(vek_malloc_(sizeof(extend_info_t)));
  *copy = *info;
  return copy;
}

void extend_info_free_(extend_info_t *info) { vek_free(info); }

// Fills the first free slot, so slots keep insertion order; returns -1 with the record unchanged
// when all are taken. Duplicates are not detected and use a slot each.
int extend_info_add_orport(extend_info_t *info, const vek_addr_t *addr,
                           uint16_t port) {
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
    if (!slot_is_empty(&ap) && vek_addr_family(&ap.addr) == family)
      return &ap;
  }
  return nullptr;
}

// Relays choose at random among the addresses they can reach; others get the first slot as it
// stands, without a check that it is filled.
const vek_addr_port_t *extend_info_pick_orport(const extend_info_t *info) {
  IF_BUG_ONCE(!info) { return nullptr; }
  const or_options_t *options = get_options();
  if (!server_mode(options)) return &info->orports[0];
  const bool ipv6_ok = router_can_extend_over_ipv6(options);
  const vek_addr_port_t *candidates[EXTEND_INFO_MAX_ORPORTS];
  unsigned n = 0;
  for (const vek_addr_port_t &ap : info->orports) {
    const int family = vek_addr_family(&ap.addr);
    // Empty slots drop out here too, since their family is neither of these.
    if (family == AF_INET || (family == AF_INET6 && ipv6_ok))
      candidates[n++] = &ap;
  }
  if (n == 0) return nullptr;
  // The draw is below n: with two candidates it gives 0 or 1. The check above keeps n from being
  // zero.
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

// The key has no separate presence flag: all zero bytes mean that none was given.
bool extend_info_supports_ntor(const extend_info_t *ei) {
  vek_assert(ei);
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
  if (vek_addr_is_internal(addr, 0) || vek_addr_is_multicast(addr))
    return get_options()->ExtendAllowPrivateAddresses != 0;
  return true;
}

// One internal address among several is enough, and ExtendAllowPrivateAddresses plays no part
// here.
bool extend_info_any_orport_addr_is_internal(const extend_info_t *info) {
  IF_BUG_ONCE(!info) { return false; }
  for (const vek_addr_port_t &ap : info->orports) {
    if (!slot_is_empty(&ap) && vek_addr_is_internal(&ap.addr, 0)) return true;
  }
  return false;
}
