// Extra-info documents in the router list, and sorting descriptors by
// identity.
#include <cstring>

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/smartlist.h"

namespace {

int compare_routerinfo_by_id_digest(const void **a, const void **b) {
  auto *ra = static_cast<const routerinfo_t *>(*a);
  auto *rb = static_cast<const routerinfo_t *>(*b);
  return memcmp(ra->cache_info.identity_digest, rb->cache_info.identity_digest,
                DIGEST_LEN);
}

}  // namespace

void routers_sort_by_identity(smartlist_t *routers) {
  smartlist_sort(routers, compare_routerinfo_by_id_digest);
}

router_add_result_t router_add_extrainfo_to_routerlist(extrainfo_t *ei,
                                                       const char **,
                                                       int) {
  extrainfo_free_(ei);
  return ROUTER_NOT_IN_CONSENSUS;
}

void router_load_extrainfo_from_string(const char *, const char *,
                                       saved_location_t, smartlist_t *,
                                       int) {}
