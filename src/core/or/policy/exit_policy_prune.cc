// Pruning exit policies and the general-exit test.
#include <array>

#include "app/config/config.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/policies.h"
#include "core/or/policy/policy_map_internal.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

addr_policy_t *at(const smartlist_t *l, int i) {
  return static_cast<addr_policy_t *>(smartlist_get(l, i));
}

// Prefix length 0 spans one family, that of the entry's address, not both.
bool covers_all(const addr_policy_t *p) {
  return p->maskbits == 0 && addr_policy_all_ports(p);
}

bool same_family(const addr_policy_t *a, const addr_policy_t *b) {
  return vek_addr_family(&a->addr) == vek_addr_family(&b->addr);
}

// Whether INNER's addresses and ports all lie inside OUTER's.
bool contained_in(const addr_policy_t *inner, const addr_policy_t *outer) {
  return same_family(inner, outer) && inner->maskbits >= outer->maskbits &&
         vek_addr_compare_masked(&inner->addr, &outer->addr, outer->maskbits,
                                 CMP_EXACT) == 0 &&
         inner->prt_min >= outer->prt_min && inner->prt_max <= outer->prt_max;
}

// Two prefixes share addresses exactly when they agree on the bits of the shorter one. Port ranges
// are inclusive, so 20-23 and 23-25 overlap at 23.
bool overlaps(const addr_policy_t *a, const addr_policy_t *b) {
  const maskbits_t shorter = a->maskbits < b->maskbits ? a->maskbits
                                                       : b->maskbits;
  return same_family(a, b) &&
         vek_addr_compare_masked(&a->addr, &b->addr, shorter, CMP_EXACT) ==
             0 &&
         a->prt_min <= b->prt_max && b->prt_min <= a->prt_max;
}

// Gives up the list's reference, then closes the gap in order, because the order decides which
// entry matches first. Pointers to the entry must not be used afterwards.
void remove_at(smartlist_t *l, int i) {
  addr_policy_free_(at(l, i));
  smartlist_del_keeporder(l, i);
}

// Entries after one that decides every address of their family.
void remove_after_covering(smartlist_t *dest) {
  bool seen4 = false, seen6 = false;
  for (int i = 0; i < smartlist_len(dest);) {
    const addr_policy_t *p = at(dest, i);
    const sa_family_t f = vek_addr_family(&p->addr);
    // Tested before covers_all, so the covering entry itself stays and just the later ones of its
    // family go.
    if ((f == AF_INET && seen4) || (f == AF_INET6 && seen6)) {
      // The next entry slides into slot i, so the index must not advance.
      remove_at(dest, i);
      continue;
    }
    if (covers_all(p)) {
      seen4 = seen4 || f == AF_INET;
      seen6 = seen6 || f == AF_INET6;
    }
    ++i;
  }
}

// Entries wholly inside an earlier one, whatever either's kind.
void remove_shadowed(smartlist_t *dest) {
  for (int i = 0; i < smartlist_len(dest); ++i) {
    for (int j = i + 1; j < smartlist_len(dest);) {
      // Whatever entry j matches, entry i matches first. After "reject *4:1-100", an "accept
      // *4:80" can never decide.
      if (!contained_in(at(dest, j), at(dest, i))) {
        ++j;
        continue;
      }
      // Both texts are written before the removal, which may free entry j.
      char p1[POLICY_BUF_LEN], p2[POLICY_BUF_LEN];
      policy_write_item(p1, sizeof(p1), at(dest, j), 0);
      policy_write_item(p2, sizeof(p2), at(dest, i), 0);
      log_debug(LD_CONFIG,
                "Removing exit policy %s (%d).  It is made redundant by %s "
                "(%d).",
                p1, j, p2, i);
      remove_at(dest, j);
    }
  }
}

// Whether a later entry of the same kind covers entry I before any entry
// of the other kind overlaps it.
int later_cover_of(const smartlist_t *dest, int i) {
  const addr_policy_t *p = at(dest, i);
  for (int j = i + 1; j < smartlist_len(dest); ++j) {
    const addr_policy_t *q = at(dest, j);
    if (q->policy_type != p->policy_type) {
      if (overlaps(p, q))
        return -1;
    } else if (contained_in(p, q)) {
      return j;
    }
  }
  return -1;
}

void remove_covered_later(smartlist_t *dest) {
  for (int i = 0; i < smartlist_len(dest);) {
    const int j = later_cover_of(dest, i);
    if (j < 0) {
      ++i;
      continue;
    }
    char p1[POLICY_BUF_LEN], p2[POLICY_BUF_LEN];
    policy_write_item(p1, sizeof(p1), at(dest, i), 0);
    policy_write_item(p2, sizeof(p2), at(dest, j), 0);
    log_debug(LD_CONFIG, "Removing exit policy %s.  It is already covered by %s.",
              p1, p2);
    // j is stale after this, as every later entry moves down one; the next round searches again
    // from the same i.
    remove_at(dest, i);
  }
}

// Walks the policy in match order and marks each IPv4 /8 that a reject for PORT touches. The first
// accept of a /8 or wider that still includes an unmarked, eligible /8 gives true; IPv6 entries
// play no part.
bool port_generally_allowed(const smartlist_t *policy, uint16_t port,
                            bool allow_private) {
  std::array<bool, 256> decided{};
  for (int i = 0; i < smartlist_len(policy); ++i) {
    const addr_policy_t *p = at(policy, i);
    if (vek_addr_family(&p->addr) != AF_INET || port < p->prt_min ||
        port > p->prt_max)
      continue;
    vek_assert(p->maskbits <= 32);
    // Prefix length 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    const uint32_t mask = p->maskbits ? ~0u << (32 - p->maskbits) : 0;
    const uint32_t base = vek_addr_to_ipv4h(&p->addr) & mask;
    const uint32_t first = base >> 24, last = (base | ~mask) >> 24;
    for (uint32_t net = first; net <= last; ++net) {
      if (decided[net])
        continue;
      vek_addr_t net_addr;
      vek_addr_from_ipv4h(&net_addr, net << 24);
      if (!allow_private && vek_addr_is_internal(&net_addr, 0))
        continue;
      if (p->policy_type == POLICY_TYPE_REJECT)
        decided[net] = true;
      else if (p->maskbits <= 8)
        return true;
    }
  }
  return false;
}

}  // namespace

// Each pass leaves the first-match result of every address and port as it was, and works on the
// list in place. A null list has nothing to prune.
void exit_policy_remove_redundancies(smartlist_t *dest) {
  if (!dest)
    return;
  remove_after_covering(dest);
  remove_shadowed(dest);
  remove_covered_later(dest);
}

bool exit_policy_is_general_exit(const smartlist_t *policy) {
  if (!policy)
    return false;
  const bool allow_private = get_options()->DirAllowPrivateAddresses;
  // Both ports must pass, though not necessarily through the same /8.
  return port_generally_allowed(policy, 80, allow_private) &&
         port_generally_allowed(policy, 443, allow_private);
}
