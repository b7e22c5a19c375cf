// Whether a re-published descriptor really changed: what clients see
// (addresses, keys, policy, family, rates) against what drifts by itself
// (publication time, uptime, small capacity changes).
#include <strings.h>

#include <cstring>
#include <utility>

#include "core/or/policy/policies.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Published this long apart, two descriptors are never the same.
constexpr time_t kMaxCosmeticAge = 2 * 60 * 60;
// Uptime may drift this much, or 5% of either uptime.
constexpr int64_t kMaxUptimeDrift = 6 * 60 * 60;

bool same_text_ci(const char *a, const char *b) {
  if (!a || !b)
    return a == b;
  return strcasecmp(a, b) == 0;
}

bool same_addr(const vek_addr_t *a, const vek_addr_t *b) {
  return vek_addr_compare(a, b, CMP_EXACT) == 0;
}

bool same_family(const smartlist_t *a, const smartlist_t *b) {
  if (!a || !b)
    return a == b;
  if (smartlist_len(a) != smartlist_len(b))
    return false;
  for (int i = 0; i < smartlist_len(a); ++i) {
    if (!same_text_ci(static_cast<const char *>(smartlist_get(a, i)),
                      static_cast<const char *>(smartlist_get(b, i))))
      return false;
  }
  return true;
}

bool same_onion_key(const routerinfo_t *r1, const routerinfo_t *r2) {
  return r1->onion_pkey_len == r2->onion_pkey_len &&
         (!r1->onion_pkey_len ||
          !memcmp(r1->onion_pkey, r2->onion_pkey, r1->onion_pkey_len));
}

// Everything a client uses to reach or judge the relay.
bool same_substance(const routerinfo_t *r1, const routerinfo_t *r2) {
  return same_addr(&r1->ipv4_addr, &r2->ipv4_addr) &&
         same_text_ci(r1->nickname, r2->nickname) &&
         r1->ipv4_orport == r2->ipv4_orport &&
         same_addr(&r1->ipv6_addr, &r2->ipv6_addr) &&
         r1->ipv6_orport == r2->ipv6_orport &&
         r1->ipv4_dirport == r2->ipv4_dirport &&
         r1->purpose == r2->purpose && same_onion_key(r1, r2) &&
         crypto_pk_eq_keys(r1->identity_pkey, r2->identity_pkey) &&
         same_text_ci(r1->platform, r2->platform) &&
         same_text_ci(r1->contact_info, r2->contact_info) &&
         r1->is_hibernating == r2->is_hibernating &&
         addr_policies_eq(r1->exit_policy, r2->exit_policy) &&
         r1->supports_tunnelled_dir_requests ==
             r2->supports_tunnelled_dir_requests &&
         same_family(r1->declared_family, r2->declared_family);
}

// The uptime R2 reports against what R1's would have grown to. Wide
// arithmetic: uptimes come from the network and may be near the limit.
bool uptime_drift_is_cosmetic(const routerinfo_t *r1, const routerinfo_t *r2) {
  using wide = __int128;
  const wide expected = wide(r1->uptime) + (r2->cache_info.published_on -
                                            r1->cache_info.published_on);
  wide drift = wide(r2->uptime) - expected;
  if (drift < 0)
    drift = -drift;
  return !(drift > kMaxUptimeDrift && 20 * drift > wide(r1->uptime) &&
           20 * drift > wide(r2->uptime));
}

}  // namespace

int router_differences_are_cosmetic(const routerinfo_t *r1,
                                    const routerinfo_t *r2) {
  vek_assert(r1 && r2);
  if (r1->cache_info.published_on > r2->cache_info.published_on)
    std::swap(r1, r2);
  if (!same_substance(r1, r2))
    return 0;
  if (r1->bandwidthcapacity < r2->bandwidthcapacity / 2 ||
      r2->bandwidthcapacity < r1->bandwidthcapacity / 2 ||
      r1->bandwidthrate != r2->bandwidthrate ||
      r1->bandwidthburst != r2->bandwidthburst)
    return 0;
  if (r1->cache_info.published_on + kMaxCosmeticAge <
      r2->cache_info.published_on)
    return 0;
  return uptime_drift_is_cosmetic(r1, r2) ? 1 : 0;
}
