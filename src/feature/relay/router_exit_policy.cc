// The exit policy this relay holds its own streams to: the one its
// current descriptor states. Without a descriptor every stream is
// refused.
#include "app/config/config.h"
#include "core/or/policy/policies.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"

int router_compare_to_my_exit_policy(const vek_addr_t *addr, uint16_t port) {
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me || !addr || vek_addr_is_null(addr))
    return -1;
  const sa_family_t family = vek_addr_family(addr);
  if (family != AF_INET && family != AF_INET6)
    return -1;
  return compare_vek_addr_to_addr_policy(addr, port, me->exit_policy) ==
                 POLICY_ACCEPTED
             ? 0
             : 1;
}

int router_my_exit_policy_is_reject_star(void) {
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return -1;
  return me->policy_is_reject_star;
}
