// The exit policy this relay applies to its own streams, as its descriptor
// will state it: "reject *:*" while the resolver failed to configure or
// seems useless, else the policy built from the options with the relay's
// own addresses. Kept until the descriptor is marked dirty (an option,
// address or resolver change) or the resolver's health changes.
#include "app/config/config.h"
#include "app/config/resolve_addr.h"
#include "core/or/exit_policy.h"
#include "core/or/policies.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/router_keys_internal.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"

namespace {

smartlist_t *my_exit_policy = nullptr;
bool my_exit_policy_built = false;
// Whether the resolver was unusable when the policy was built.
bool built_with_broken_dns = false;

bool dns_is_unusable(void) {
  return has_dns_init_failed() || dns_seems_to_be_broken();
}

void forget_my_exit_policy(void) {
  addr_policy_list_free(my_exit_policy);
  my_exit_policy_built = false;
}

// The policy, rebuilt when needed; null when it cannot be built.
const smartlist_t *my_current_exit_policy(void) {
  if (my_exit_policy_built && built_with_broken_dns == dns_is_unusable())
    return my_exit_policy;
  forget_my_exit_policy();
  built_with_broken_dns = dns_is_unusable();
  if (built_with_broken_dns) {
    policies_exit_policy_append_reject_star(&my_exit_policy);
  } else {
    vek_addr_t ipv4, ipv6;
    resolved_addr_get_last(AF_INET, &ipv4);
    resolved_addr_get_last(AF_INET6, &ipv6);
    if (policies_parse_exit_policy_from_options(get_options(), &ipv4, &ipv6,
                                                &my_exit_policy) < 0) {
      forget_my_exit_policy();
      return nullptr;
    }
  }
  my_exit_policy_built = true;
  return my_exit_policy;
}

}  // namespace

int router_compare_to_my_exit_policy(const vek_addr_t *addr, uint16_t port) {
  if (!server_mode(get_options()) || !addr || vek_addr_is_null(addr))
    return -1;
  const sa_family_t family = vek_addr_family(addr);
  if (family != AF_INET && family != AF_INET6)
    return -1;
  const smartlist_t *policy = my_current_exit_policy();
  if (!policy)
    return -1;
  return compare_vek_addr_to_addr_policy(addr, port, policy) ==
                 POLICY_ACCEPTED
             ? 0
             : 1;
}

int router_my_exit_policy_is_reject_star(void) {
  if (!server_mode(get_options()))
    return -1;
  const smartlist_t *policy = my_current_exit_policy();
  if (!policy)
    return -1;
  return policy_is_reject_star(policy, AF_INET, 1) &&
         policy_is_reject_star(policy, AF_INET6, 1);
}

void mark_my_descriptor_dirty(const char *reason) {
  log_info(LD_OR, "Decided to publish new relay descriptor: %s", reason);
  forget_my_exit_policy();
}

void router_exit_policy_free_all(void) { forget_my_exit_policy(); }
