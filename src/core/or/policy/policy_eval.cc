// Evaluating an address and port against a policy: one linear walk, no
// allocation. An unknown address or port walks for the entries that could
// decide and reports how likely the answer is.
#include "core/or/policy/policies.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Decides whether a policy accepts an address and port. The entry point sorts queries by what is
// known: with both known, the first entry matching both decides; with one unknown, a shared
// template considers the entries that match the known part and remembers those that might apply
// until one that surely applies settles the answer. The permit wrapper folds the four outcomes
// into yes or no, and a separate check asks whether one address family is rejected outright. No
// state is kept between calls.
void warn_if_unspec(const addr_policy_t *p) {
  if (vek_addr_family(&p->addr) == AF_UNSPEC)
    log_warn(LD_BUG,
             "Policy contains an AF_UNSPEC address, which only matches other "
             "AF_UNSPEC addresses.");
}

// A both-family wildcard would not match an IPv4 or IPv6 address here, so wildcards must be split
// into the two families before a policy is evaluated.
bool addr_matches(const vek_addr_t *addr, const addr_policy_t *p) {
  return vek_addr_compare_masked(addr, &p->addr, p->maskbits, CMP_EXACT) == 0;
}

bool port_matches(uint16_t port, const addr_policy_t *p) {
  return p->prt_min <= port && port <= p->prt_max;
}

addr_policy_result_t compare_known(const vek_addr_t *addr, uint16_t port,
                                   const smartlist_t *policy) {
  for (auto *p : smartlist_items<addr_policy_t>(policy)) {
    warn_if_unspec(p);
    if (port_matches(port, p) && addr_matches(addr, p))
      return p->policy_type == POLICY_TYPE_ACCEPT ? POLICY_ACCEPTED
                                                  : POLICY_REJECTED;
  }
  // No match means accept, so a list that should refuse by default needs a closing reject.
  return POLICY_ACCEPTED;
}

// The walk shared by the two unknown forms: DECIDES says whether a
// considered entry settles the answer, CONSIDER whether it is looked at.
template <class Consider, class Decides>
addr_policy_result_t compare_partial(const smartlist_t *policy,
                                     Consider consider, Decides decides) {
  bool maybe_accept = false, maybe_reject = false;
  for (auto *p : smartlist_items<addr_policy_t>(policy)) {
    warn_if_unspec(p);
    if (!consider(p))
      continue;
    const bool accept = p->policy_type == POLICY_TYPE_ACCEPT;
    if (decides(p)) {
      if (accept)
        return maybe_reject ? POLICY_PROBABLY_ACCEPTED : POLICY_ACCEPTED;
      return maybe_accept ? POLICY_PROBABLY_REJECTED : POLICY_REJECTED;
    }
    (accept ? maybe_accept : maybe_reject) = true;
  }
  // Running off the end is an implied accept, weakened only by an earlier reject that might have
  // applied.
  return maybe_reject ? POLICY_PROBABLY_ACCEPTED : POLICY_ACCEPTED;
}

}  // namespace

addr_policy_result_t compare_vek_addr_to_addr_policy(
    const vek_addr_t *addr, uint16_t port, const smartlist_t *policy) {
  // Tested first, so a null policy accepts even a query with neither address nor port; a non-null
  // list, even an empty one, rejects that query below.
  if (!policy)
    return POLICY_ACCEPTED;
  if (!addr || vek_addr_is_null(addr)) {
    if (port == 0) {
      log_info(LD_BUG, "Rejecting null address with 0 port (family %d)",
               addr ? int(vek_addr_family(addr)) : -1);
      return POLICY_REJECTED;
    }
    return compare_partial(
        policy, [port](const addr_policy_t *p) { return port_matches(port, p); },
        [](const addr_policy_t *p) { return p->maskbits == 0; });
  }
  if (port == 0)
    return compare_partial(
        policy, [addr](const addr_policy_t *p) { return addr_matches(addr, p); },
        addr_policy_all_ports);
  return compare_known(addr, port, policy);
}

int addr_policy_permits_vek_addr(const vek_addr_t *addr, uint16_t port,
                                 const smartlist_t *policy) {
  const addr_policy_result_t r =
      compare_vek_addr_to_addr_policy(addr, port, policy);
  switch (r) {
    case POLICY_ACCEPTED:
    case POLICY_PROBABLY_ACCEPTED:
      return 1;
    case POLICY_REJECTED:
    case POLICY_PROBABLY_REJECTED:
      return 0;
  }
  log_warn(LD_BUG, "Unexpected result: %d", int(r));
  return 0;
}

int policy_is_reject_star(const smartlist_t *policy, sa_family_t family,
                          int default_reject) {
  if (!policy)
    return default_reject;
  for (auto *p : smartlist_items<addr_policy_t>(policy)) {
    const sa_family_t f = vek_addr_family(&p->addr);
    if (f != family && f != AF_UNSPEC)
      continue;
    if (p->policy_type == POLICY_TYPE_ACCEPT)
      return 0;
    if (p->maskbits == 0 && addr_policy_all_ports(p))
      return 1;
  }
  return default_reject;
}
