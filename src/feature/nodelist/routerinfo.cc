// One router descriptor: its ORPorts, keys, purpose names and lifetime.
#include "feature/nodelist/routerinfo.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Answers questions from a single descriptor's fields and frees it at the end of its life. The
// ORPort functions share one exact address comparison, or a validity test where an address may be
// unset. Array positions here are the ROUTER_PURPOSE_* values, and both name conversions depend on
// that order, so a new purpose must be added at its matching index.
constexpr const char *kPurposeNames[] = {"general", "controller", "bridge"};

// No relay is believed to advertise more than this, in bytes per second.
constexpr uint32_t kMaxAdvertisedBw = 10000000;

bool addr_eq(const vek_addr_t *a, const vek_addr_t *b) {
  return vek_addr_compare(a, b, CMP_EXACT) == 0;
}

}  // namespace

const char *router_purpose_to_string(uint8_t purpose) {
  vek_assert(purpose < std::size(kPurposeNames));
  return kPurposeNames[purpose];
}

// Case matters: "bridge" gives 2, while "Bridge" gives ROUTER_PURPOSE_UNKNOWN.
uint8_t router_purpose_from_string(const char *text) {
  for (uint8_t i = 0; i < std::size(kPurposeNames); ++i) {
    if (!strcmp(text, kPurposeNames[i]))
      return i;
  }
  return ROUTER_PURPOSE_UNKNOWN;
}

int router_get_orport(const routerinfo_t *ri, vek_addr_port_t *ap_out,
                      int family) {
  vek_assert(ap_out);
  if (family == AF_INET) {
    // IPv4 is copied without a validity test and reported as success, so callers must check the
    // address themselves if it may be unset.
    vek_addr_port_set(ap_out, &ri->ipv4_addr, ri->ipv4_orport);
    return 0;
  }
  if (family == AF_INET6) {
    if (vek_addr_port_is_valid(&ri->ipv6_addr, ri->ipv6_orport, 0)) {
      vek_addr_port_set(ap_out, &ri->ipv6_addr, ri->ipv6_orport);
      return 0;
    }
    // Overwrites the output on failure too, so the caller's earlier address cannot be mistaken for
    // a result.
    vek_addr_make_null(&ap_out->addr, AF_INET6);
    ap_out->port = 0;
    return -1;
  }
  vek_assert_nonfatal_unreached();
  vek_addr_make_null(&ap_out->addr, AF_UNSPEC);
  ap_out->port = 0;
  return -1;
}

bool router_has_orport(const routerinfo_t *ri, const vek_addr_port_t *ap) {
  return (addr_eq(&ap->addr, &ri->ipv4_addr) &&
          ap->port == ri->ipv4_orport) ||
         (addr_eq(&ap->addr, &ri->ipv6_addr) &&
          ap->port == ri->ipv6_orport);
}

// The caller owns both the list and its elements, and must free both.
smartlist_t *router_get_all_orports(const routerinfo_t *ri) {
  smartlist_t *out = smartlist_new();
  if (vek_addr_port_is_valid(&ri->ipv4_addr, ri->ipv4_orport, 0))
    smartlist_add(out, vek_addr_port_new(&ri->ipv4_addr, ri->ipv4_orport));
  if (vek_addr_port_is_valid(&ri->ipv6_addr, ri->ipv6_orport, 0))
    smartlist_add(out, vek_addr_port_new(&ri->ipv6_addr, ri->ipv6_orport));
  return out;
}

// The key lies inside RI's certificate and must not be used after RI is freed. An all-zero key
// counts as absent.
const ed25519_public_key_t *routerinfo_get_ed25519_id(const routerinfo_t *ri) {
  if (BUG(!ri))
    return nullptr;
  const vek_cert_t *cert = ri->cache_info.signing_key_cert;
  if (cert && !ed25519_public_key_is_zero(&cert->signing_key))
    return &cert->signing_key;
  return nullptr;
}

bool routers_have_same_or_addrs(const routerinfo_t *a, const routerinfo_t *b) {
  return addr_eq(&a->ipv4_addr, &b->ipv4_addr) &&
         a->ipv4_orport == b->ipv4_orport &&
         addr_eq(&a->ipv6_addr, &b->ipv6_addr) &&
         a->ipv6_orport == b->ipv6_orport;
}

bool routerinfo_has_curve25519_onion_key(const routerinfo_t *ri) {
  return ri && ri->onion_curve25519_pkey &&
         curve25519_public_key_is_ok(ri->onion_curve25519_pkey);
}

uint32_t router_get_advertised_bandwidth(const routerinfo_t *ri) {
  return std::min(ri->bandwidthrate, ri->bandwidthcapacity);
}

uint32_t router_get_advertised_bandwidth_capped(const routerinfo_t *ri) {
  // With rate 12000000 and capacity 15000000, the lesser is 12000000 and the cap lowers it to
  // 10000000.
  return std::min(router_get_advertised_bandwidth(ri), kMaxAdvertisedBw);
}

bool router_exit_policy_rejects_all(const routerinfo_t *ri) {
  // Reads a stored flag and does not walk the policy, so code that changes the policy must update
  // the flag as well.
  return ri->policy_is_reject_star;
}

// Nodes that still refer to RI must be unlinked first, or their ri pointer dangles. The structure
// itself goes last because the fields are reached through it.
void routerinfo_free_(routerinfo_t *ri) {
  if (!ri)
    return;
  vek_free(ri->cache_info.signed_descriptor_body);
  vek_cert_free(ri->cache_info.signing_key_cert);
  vek_free(ri->nickname);
  vek_free(ri->onion_pkey);
  crypto_pk_free(ri->identity_pkey);
  vek_free(ri->onion_curve25519_pkey);
  vek_free(ri->platform);
  vek_free(ri->protocol_list);
  addr_policy_list_free(ri->exit_policy);
  short_policy_free(ri->ipv6_exit_policy);
  smartlist_free_all(ri->declared_family);
  smartlist_free_all(ri->family_ids);
  vek_free(ri->contact_info);
  vek_free_(ri);
}
