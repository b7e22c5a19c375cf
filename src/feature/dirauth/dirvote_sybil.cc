#include "feature/dirauth/dirvote_sybil.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

const vek_addr_t *addr_of(const routerinfo_t *ri, int family) {
  return family == AF_INET ? &ri->ipv4_addr : &ri->ipv6_addr;
}

bool reached_over(const routerinfo_t *ri, int family) {
  if (router_is_me(ri))
    return true;
  const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
  if (!node)
    return false;
  return family == AF_INET ? node->ipv4_reached : node->ipv6_reached;
}

bool is_running(const routerinfo_t *ri) {
  const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
  return node && node->is_running;
}

// Within one address: authorities, then running relays, then higher
// bandwidth, then the smaller identity first.
bool more_useful(const routerinfo_t *a, const routerinfo_t *b) {
  const bool auth_a = router_digest_is_trusted_dir_type(
      a->cache_info.identity_digest, NO_DIRINFO);
  const bool auth_b = router_digest_is_trusted_dir_type(
      b->cache_info.identity_digest, NO_DIRINFO);
  if (auth_a != auth_b)
    return auth_a;
  const bool run_a = is_running(a), run_b = is_running(b);
  if (run_a != run_b)
    return run_a;
  const uint32_t bw_a = dirserv_get_bandwidth_for_router_kb(a);
  const uint32_t bw_b = dirserv_get_bandwidth_for_router_kb(b);
  if (bw_a != bw_b)
    return bw_a > bw_b;
  return memcmp(a->cache_info.identity_digest, b->cache_info.identity_digest,
                DIGEST_LEN) < 0;
}

void add_sybils_of_family(const smartlist_t *routers, int family,
                          int max_per_addr, digestmap_t *out) {
  std::vector<const routerinfo_t *> candidates;
  for (const routerinfo_t *ri : smartlist_items<const routerinfo_t>(routers))
    if (vek_addr_family(addr_of(ri, family)) == family &&
        reached_over(ri, family))
      candidates.push_back(ri);
  std::sort(candidates.begin(), candidates.end(),
            [family](const routerinfo_t *a, const routerinfo_t *b) {
              const int c = vek_addr_compare(addr_of(a, family),
                                             addr_of(b, family), CMP_EXACT);
              return c ? c < 0 : more_useful(a, b);
            });
  const vek_addr_t *last = nullptr;
  int on_addr = 0;
  for (const routerinfo_t *ri : candidates) {
    const vek_addr_t *addr = addr_of(ri, family);
    if (last && !vek_addr_compare(last, addr, CMP_EXACT)) {
      ++on_addr;
    } else {
      last = addr;
      on_addr = 1;
    }
    if (on_addr > max_per_addr)
      digestmap_set(out, ri->cache_info.identity_digest,
                    const_cast<routerinfo_t *>(ri));
  }
}

}  // namespace

digestmap_t *dirvote_find_sybils(const smartlist_t *routers) {
  digestmap_t *out = digestmap_new();
  const dirauth_options_t *d = dirauth_get_options();
  const int max = d->AuthDirMaxServersPerAddr;
  if (max <= 0 || !d->AuthDirTestReachability)
    return out;
  add_sybils_of_family(routers, AF_INET, max, out);
  if (d->AuthDirHasIPv6Connectivity)
    add_sybils_of_family(routers, AF_INET6, max, out);
  return out;
}
