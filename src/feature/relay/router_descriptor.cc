// The questions asked of the relay's own descriptor before descriptors
// are built: every answer says there is none.
#include "app/config/config.h"
#include "feature/relay/router.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/routermode.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

const routerinfo_t *router_get_my_routerinfo_with_err(int *err) {
  *err = server_mode(get_options()) ? VEK_ROUTERINFO_ERROR_CANNOT_GENERATE
                                    : VEK_ROUTERINFO_ERROR_NOT_A_SERVER;
  return nullptr;
}

const char *routerinfo_err_to_string(int err) {
  switch (err) {
    case VEK_ROUTERINFO_ERROR_NO_EXT_ADDR:
      return "No known exit address yet";
    case VEK_ROUTERINFO_ERROR_CANNOT_PARSE:
      return "Cannot parse descriptor";
    case VEK_ROUTERINFO_ERROR_NOT_A_SERVER:
      return "Not running in server mode";
    case VEK_ROUTERINFO_ERROR_DIGEST_FAILED:
      return "Key digest failed";
    case VEK_ROUTERINFO_ERROR_CANNOT_GENERATE:
      return "Cannot generate descriptor";
    case VEK_ROUTERINFO_ERROR_DESC_REBUILDING:
      return "Descriptor still rebuilding - not ready yet";
    case VEK_ROUTERINFO_ERROR_BUG:
      return "Internal bug, see logs for details";
  }
  log_warn(LD_BUG, "unknown routerinfo error %d - shouldn't happen", err);
  vek_assert_unreached();
}

bool router_addr_is_my_published_addr(const vek_addr_t *addr) {
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return false;
  return vek_addr_compare(&me->ipv4_addr, addr, CMP_EXACT) == 0 ||
         vek_addr_compare(&me->ipv6_addr, addr, CMP_EXACT) == 0;
}

bool routerinfo_err_is_transient(int err) {
  return err != VEK_ROUTERINFO_ERROR_NOT_A_SERVER;
}

char *router_dump_exit_policy_to_string(const routerinfo_t *router,
                                        int include_ipv4, int include_ipv6) {
  (void)router;
  (void)include_ipv4;
  (void)include_ipv6;
  return vek_strdup("reject *:*");
}
