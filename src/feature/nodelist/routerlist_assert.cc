// The invariants of the router list's lists and maps, each a fatal
// assertion.
#include <cstring>

#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "lib/container/map.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Calls CHECK(key, value) for every entry of MAP.
template <class T, class F>
void each_entry(digestmap_t *map, F check) {
  // CHECK must not add or remove entries, since the iterator is still walking the map. T must be
  // the type the map's values were stored as.
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *key;
    void *val;
    digestmap_iter_get(it, &key, &val);
    check(key, static_cast<T *>(val));
  }
}

void assert_routers(const routerlist_t *rl) {
  for (int i = 0; i < smartlist_len(rl->routers); ++i) {
    auto *ri = static_cast<routerinfo_t *>(smartlist_get(rl->routers, i));
    const signed_descriptor_t *sd = &ri->cache_info;
    // Compares addresses, not contents: the map must lead to this very object, and desc_digest_map
    // to the cache_info embedded in it.
    vek_assert(digestmap_get(rl->identity_map, sd->identity_digest) == ri);
    vek_assert(digestmap_get(rl->desc_digest_map,
                             sd->signed_descriptor_digest) == sd);
    vek_assert(sd->routerlist_index == i);
  }
}

void assert_old_routers(const routerlist_t *rl) {
  for (int i = 0; i < smartlist_len(rl->old_routers); ++i) {
    auto *sd =
        static_cast<signed_descriptor_t *>(smartlist_get(rl->old_routers, i));
    const routerinfo_t *current = static_cast<routerinfo_t *>(
        digestmap_get(rl->identity_map, sd->identity_digest));
    // An old descriptor may share its identity with a current one, or outlive it so that current
    // is null, but it may not be the current one's own embedded descriptor.
    vek_assert(!current || &current->cache_info != sd);
    // Both lists are checked against this one map, which holds one value for each digest, so no
    // two descriptors in them can share a digest.
    vek_assert(digestmap_get(rl->desc_digest_map,
                             sd->signed_descriptor_digest) == sd);
    vek_assert(sd->routerlist_index == i);
  }
}

}  // namespace

void routerlist_assert_ok(const routerlist_t *rl) {
  // A list that was never created passes.
  if (!rl)
    return;
  assert_routers(rl);
  assert_old_routers(rl);
  // From here the check runs from map to document: each key must equal the digest stored in its
  // value, which exposes entries filed under a wrong or changed digest.
  each_entry<routerinfo_t>(rl->identity_map, [](const char *k, auto *ri) {
    vek_assert(!memcmp(k, ri->cache_info.identity_digest, DIGEST_LEN));
  });
  each_entry<signed_descriptor_t>(
      rl->desc_digest_map, [](const char *k, auto *sd) {
        vek_assert(!memcmp(k, sd->signed_descriptor_digest, DIGEST_LEN));
      });
  each_entry<signed_descriptor_t>(
      rl->desc_by_eid_map, [](const char *k, auto *sd) {
        // Descriptors with an all-zero digest would all compete for a single entry, so such a key
        // is barred.
        vek_assert(!safe_mem_is_zero(k, DIGEST_LEN));
        vek_assert(!memcmp(k, sd->extra_info_digest, DIGEST_LEN));
      });
  each_entry<extrainfo_t>(rl->extra_info_map, [rl](const char *k, auto *ei) {
    vek_assert(
        !memcmp(k, ei->cache_info.signed_descriptor_digest, DIGEST_LEN));
    auto *sd = static_cast<signed_descriptor_t *>(
        digestmap_get(rl->desc_by_eid_map, k));
    // An extra-info document may be held without a descriptor that names it; when there is one,
    // the two digests must agree.
    vek_assert(!sd || !memcmp(sd->extra_info_digest,
                              ei->cache_info.signed_descriptor_digest,
                              DIGEST_LEN));
  });
}
