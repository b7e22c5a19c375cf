// Ageing the router list: descriptors nobody lists any more go, old
// descriptors of one identity are trimmed to the few worth serving, and
// bridge descriptors are dropped on request.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "app/config/config.h"
#include "feature/dircache/dirserv.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/routerstore.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Shrinks the router list in a single pass led by routerlist_remove_old_routers. The pass collects
// the digests named by the latest consensus, then removes aged, unlisted current descriptors, then
// old ones, and trims each identity's old descriptors when these are at least as many as the
// current ones. Current descriptors go first because removing one may turn it into an old
// descriptor, which the later steps then see. A descriptor still listed as valid, or whose digest
// is in the collected set, survives every step. Dropping bridge descriptors is a separate
// operation that needs no consensus.
constexpr time_t ROUTER_MAX_AGE = 60 * 60 * 24 * 2;

const signed_descriptor_t *old_at(const routerlist_t *rl, int i) {
  return static_cast<const signed_descriptor_t *>(
      smartlist_get(rl->old_routers, i));
}

bool unlisted(const signed_descriptor_t *sd, time_t now,
              const digestset_t *retain) {
  // Both conditions must hold, and a validity ending exactly now still counts as listed. The
  // digest set is probabilistic: a false match merely keeps a descriptor longer, while a digest
  // that was added is always found.
  return sd->last_listed_as_valid_until < now &&
         !digestset_probably_contains(retain, sd->signed_descriptor_digest);
}

// Identity digest first, then publication time.
int compare_old_routers_by_identity(const void **a, const void **b) {
  auto *sa = static_cast<const signed_descriptor_t *>(*a);
  auto *sb = static_cast<const signed_descriptor_t *>(*b);
  if (int r = memcmp(sa->identity_digest, sb->identity_digest, DIGEST_LEN))
    return r;
  // Compares instead of subtracting, since a time_t difference might not fit the int result.
  return sa->published_on < sb->published_on
             ? -1
             : sa->published_on > sb->published_on;
}

// The caller owns the set and must free it.
digestset_t *build_retain_set(const networkstatus_t *consensus) {
  digestset_t *retain =
      digestset_new(smartlist_len(consensus->routerstatus_list));
  for (auto *rs :
       smartlist_items<const routerstatus_t>(consensus->routerstatus_list))
    digestset_add(retain, rs->descriptor_digest);
  return retain;
}

void remove_unlisted_current(routerlist_t *rl, time_t now,
                             const digestset_t *retain) {
  // Counts down so that a removal does not disturb the indices still to be visited.
  for (int i = smartlist_len(rl->routers) - 1; i >= 0; --i) {
    auto *ri = static_cast<routerinfo_t *>(smartlist_get(rl->routers, i));
    // The limit is 172800 seconds and inclusive: with now at 1000000, a descriptor published at
    // 827200 qualifies and one from 827201 stays.
    if (ri->cache_info.published_on <= now - ROUTER_MAX_AGE &&
        unlisted(&ri->cache_info, now, retain)) {
      log_info(LD_DIR, "Forgetting obsolete (too old) routerinfo for router %s",
               router_describe(ri));
      // Asks for the descriptor to be kept as old, so on a directory cache a general one moves to
      // old_routers instead of being freed.
      routerlist_remove(rl, ri, 1, now);
    }
  }
}

void remove_unlisted_old(routerlist_t *rl, time_t now,
                         const digestset_t *retain) {
  for (int i = smartlist_len(rl->old_routers) - 1; i >= 0; --i) {
    auto *sd = const_cast<signed_descriptor_t *>(old_at(rl, i));
    if (sd->published_on <= now - OLD_ROUTER_DESC_MAX_AGE &&
        unlisted(sd, now, retain))
      routerlist_remove_old(rl, sd, i);
  }
}

// Sorts old_routers by identity and publication, then trims each run of
// one identity, walking from the end so that removals never disturb the
// runs still to come.
void trim_old_routers(routerlist_t *rl, time_t now,
                      const digestset_t *retain) {
  smartlist_sort(rl->old_routers, compare_old_routers_by_identity);
  int idx = 0;
  // Sorting moved the members, so their stored indices are rewritten before any removal;
  // routerlist_assert_ok requires each to equal the position.
  for (auto *sd : smartlist_items<signed_descriptor_t>(rl->old_routers))
    sd->routerlist_index = idx++;
  int hi = smartlist_len(rl->old_routers) - 1;
  for (int i = hi; i >= 0; --i) {
    // A run starts at i when its predecessor has another identity. For identities A A B B B, i = 2
    // closes the run 2 to 4, hi becomes 1, and i = 0 closes the run 0 to 1. Testing i == 0 first
    // avoids reading index -1.
    if (i == 0 || memcmp(old_at(rl, i - 1)->identity_digest,
                         old_at(rl, hi)->identity_digest, DIGEST_LEN)) {
      routerlist_remove_old_cached_routers_with_id(now, i, hi, retain);
      hi = i - 1;
    }
  }
}

}  // namespace

// LO to HI, both inclusive, must be one identity's whole run, sorted by publication time. Surplus
// entries are marked in two rounds and removed at the end. Protected ones are never marked, so
// more than n_max may remain.
void routerlist_remove_old_cached_routers_with_id(time_t now, int lo, int hi,
                                                 const digestset_t *retain) {
  routerlist_t *rl = router_get_routerlist();
  const int n = hi - lo + 1;
  const int n_max = directory_caches_dir_info(get_options()) ? 2 : 1;
  if (n <= n_max)
    return;
  const int n_extra = n - n_max;

  struct candidate {
    int idx;
    time_t lifespan;
    bool protect;
    bool marked;
  };
  std::vector<candidate> run;
  for (int i = lo; i <= hi; ++i) {
    const signed_descriptor_t *sd = old_at(rl, i);
    // The newest entry has no successor to end its lifespan, so it gets the largest value and is
    // chosen last in the second round.
    time_t lifespan = INT_MAX;
    if (i < hi) {
      const time_t next = old_at(rl, i + 1)->published_on;
      vek_assert(next >= sd->published_on);
      lifespan = next - sd->published_on;
    }
    run.push_back({i, lifespan, !unlisted(sd, now, retain), false});
  }

  int n_rmv = 0;
  for (candidate &c : run) {  // oldest first
    // First round: surplus entries past the age limit go, oldest first, whatever their lifespan.
    if (n_rmv < n_extra && !c.protect &&
        old_at(rl, c.idx)->published_on < now - OLD_ROUTER_DESC_MAX_AGE) {
      c.marked = true;
      ++n_rmv;
    }
  }
  // Second round: the descriptors that were current for the shortest time go next. On a cache,
  // publications at 100, 110, 200 and 205 give lifespans 10, 90, 5 and the maximum; with two to
  // remove and none protected or over age, 200 and 100 go, leaving 110 and 205.
  if (n_rmv < n_extra) {
    std::vector<candidate *> by_lifespan;
    // Pointers into run stay valid because nothing is added to it after this point.
    for (candidate &c : run)
      by_lifespan.push_back(&c);
    // Stable, so among equal lifespans the older descriptor is removed first.
    std::stable_sort(by_lifespan.begin(), by_lifespan.end(),
                     [](const candidate *a, const candidate *b) {
                       return a->lifespan < b->lifespan;
                     });
    for (candidate *c : by_lifespan) {
      if (n_rmv < n_extra && !c->protect && !c->marked) {
        c->marked = true;
        ++n_rmv;
      }
    }
  }
  // Removes from the highest index down, which keeps the lower indices recorded in run correct.
  for (auto c = run.rbegin(); c != run.rend(); ++c) {
    if (c->marked)
      routerlist_remove_old(
          rl, const_cast<signed_descriptor_t *>(old_at(rl, c->idx)), c->idx);
  }
}

void routerlist_remove_old_routers(void) {
  const time_t now = approx_time();
  // Done before the early return, so old certificates go even without a router list or consensus.
  trusted_dirs_remove_old_certs();
  routerlist_t *rl = routerlist_if_exists();
  const networkstatus_t *consensus = networkstatus_get_latest_consensus();
  // Without a consensus there is no telling which descriptors are still listed, so none are
  // removed.
  if (!rl || !consensus)
    return;

  digestset_t *retain = build_retain_set(consensus);
  remove_unlisted_current(rl, now, retain);
  remove_unlisted_old(rl, now, retain);
  log_info(LD_DIR, "We have %d live routers and %d old router descriptors.",
           smartlist_len(rl->routers), smartlist_len(rl->old_routers));
  // With both lists empty this also holds, and trimming then does nothing.
  if (smartlist_len(rl->old_routers) >= smartlist_len(rl->routers))
    trim_old_routers(rl, now, retain);
  digestset_free(retain);

  // Follows the removals, so both stores are considered against the list as this pass leaves it.
  router_rebuild_store(RRS_DONT_REMOVE_OLD, &rl->desc_store);
  router_rebuild_store(RRS_DONT_REMOVE_OLD, &rl->extrainfo_store);
}

void routerlist_drop_bridge_descriptors(void) {
  routerlist_t *rl = routerlist_if_exists();
  if (!rl)
    return;
  for (int i = smartlist_len(rl->routers) - 1; i >= 0; --i) {
    auto *ri = static_cast<routerinfo_t *>(smartlist_get(rl->routers, i));
    if (ri->purpose == ROUTER_PURPOSE_BRIDGE) {
      log_notice(LD_DIR, "Dropping existing bridge descriptor for %s",
                 router_describe(ri));
      // Passes 0 for make_old, so the descriptor is freed; that is why it is described in the log
      // first.
      routerlist_remove(rl, ri, 0, approx_time());
    }
  }
}
