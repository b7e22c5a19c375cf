// The sampled guard set of a context and the lists built from it: growing
// the sample, the filter flags, keeping the sample in step with each
// consensus, the confirmed list and the primary list.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/bloomfilt/bloomfilt.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/version/vek_version.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The comparator receives pointers to list slots, hence the double dereference. Subtracting two
// comparisons yields -1, 0 or 1 and cannot overflow as subtracting the indexes could: for 3 and 7
// it gives 0 - 1 = -1.
int compare_guards_by_sampled_idx(const void **a, const void **b) {
  const auto *ga = static_cast<const entry_guard_t *>(*a);
  const auto *gb = static_cast<const entry_guard_t *>(*b);
  return (ga->sampled_idx > gb->sampled_idx) -
         (ga->sampled_idx < gb->sampled_idx);
}

// Serves only the renumbering in update_confirmed, where guards with a negative index have already
// been left out. The stored order of the confirmed list is by sampled_idx instead.
int compare_guards_by_confirmed_idx(const void **a, const void **b) {
  const auto *ga = static_cast<const entry_guard_t *>(*a);
  const auto *gb = static_cast<const entry_guard_t *>(*b);
  return (ga->confirmed_idx > gb->confirmed_idx) -
         (ga->confirmed_idx < gb->confirmed_idx);
}

// Bridges come from the bridge list and not from a consensus, so a bridge selection can proceed
// without one.
bool have_live_consensus_for(const guard_selection_t *gs) {
  return gs->type == GS_TYPE_BRIDGE || guard_live_consensus() != nullptr;
}

int num_reachable_filtered_guards(guard_selection_t *gs,
                                  const entry_guard_restriction_t *rst) {
  int n = 0;
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards)) {
    // The retry check runs before usable_filtered is read, so a guard whose state it changes is
    // counted by its new state.
    entry_guard_consider_retry(guard);
    if (guard->usable_filtered && entry_guard_obeys_restriction(guard, rst))
      ++n;
  }
  return n;
}

entry_guard_t *add_node_to_sample(guard_selection_t *gs, const node_t *node) {
  log_info(LD_GUARD, "Adding %s to the entry guard sample set.",
           node_describe(node));
  return entry_guard_add_to_sample_impl(gs, node->identity,
                                        node_get_nickname(node), nullptr);
}

entry_guard_t *add_bridge_to_sample(guard_selection_t *gs,
                                    const bridge_info_t *bridge) {
  return entry_guard_add_to_sample_impl(gs, bridge_get_rsa_id_digest(bridge),
                                        nullptr, bridge_get_addr_port(bridge));
}

// The items the sample may grow by, in *ELIGIBLE (node_t or
// bridge_info_t); returns how many exist in all, sampled or not.
int list_eligible_items(guard_selection_t *gs, smartlist_t *eligible) {
  // The bridge branch looks for an existing guard bridge by bridge, while the node branch below
  // uses a set of identities, which avoids walking the sample for each node in the list.
  if (gs->type == GS_TYPE_BRIDGE) {
    const smartlist_t *bridges = bridge_list_get();
    for (const bridge_info_t *bridge : smartlist_items<const bridge_info_t>(bridges))
      if (!get_sampled_guard_for_bridge(gs, bridge))
        smartlist_add(eligible, const_cast<bridge_info_t *>(bridge));
    return smartlist_len(bridges);
  }
  // This is a Bloom filter, so it can give false positives but no false negatives. A node already
  // sampled is never offered again, while an unsampled one may occasionally be left out of
  // ELIGIBLE.
  digestset_t *sampled = digestset_new(smartlist_len(gs->sampled_guards));
  for (const entry_guard_t *guard :
       smartlist_items<const entry_guard_t>(gs->sampled_guards))
    digestset_add(sampled, guard->identity);
  const or_options_t *options = get_options();
  int n = 0;
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
    if (!node_is_possible_guard(node))
      continue;
    // In a constrained selection, nodes that fail the filter are dropped before counting, so they
    // do not raise the size limit either. Other node selections may sample them, and the filter
    // then shows up only in the guard's flags.
    if (gs->type == GS_TYPE_CONSTRAINED &&
        !node_passes_guard_filter(options, node))
      continue;
    // Counted before the sampled check on purpose: the total feeds max_sample_size, and counting
    // only the unsampled nodes would shrink the limit as the sample grew.
    ++n;
    if (!digestset_probably_contains(sampled, node->identity))
      smartlist_add(eligible, const_cast<node_t *>(node));
  }
  digestset_free(sampled);
  return n;
}

// The largest sample that may be grown to, given N eligible items.
int max_sample_size(const guard_selection_t *gs, int n) {
  if (gs->type == GS_TYPE_BRIDGE)
    return INT_MAX;
  // The 64-bit product keeps a large N from overflowing int. As an example, with 20 percent, an
  // absolute cap of 60 and a floor of 20, N = 2000 gives 400, cut to 60, while N = 50 gives 10,
  // raised to 20.
  const int64_t by_percent =
      int64_t(n) * get_max_sample_threshold_percent() / 100;
  int64_t max = std::min<int64_t>(get_max_sample_size_absolute(), by_percent);
  // The floor is applied last, so it wins over both caps; otherwise a small network could never
  // reach the filtered size that entry_guards_expand_sample aims for.
  return int(std::max<int64_t>(max, get_min_filtered_sample_size()));
}

}  // namespace

void sort_guards_by_sampled_idx(smartlist_t *guards) {
  smartlist_sort(guards, compare_guards_by_sampled_idx);
}

// Builds a guard from an identity, a bridge address or both, at least one being required. Returns
// nullptr, with the sample untouched, if the identity or the address already belongs to a sampled
// guard. The new guard is owned by gs->sampled_guards; the returned pointer is borrowed.
entry_guard_t *entry_guard_add_to_sample_impl(
    guard_selection_t *gs, const char *rsa_id, const char *nickname,
    const vek_addr_port_t *bridge_addrport) {
  if (BUG(!rsa_id && !bridge_addrport))
    return nullptr;
  if (rsa_id &&
      BUG(entry_guard_get_by_id_digest_for_guard_selection(gs, rsa_id)))
    return nullptr;
  if (bridge_addrport) {
    for (const entry_guard_t *g :
         smartlist_items<const entry_guard_t>(gs->sampled_guards))
      if (g->bridge_addr && BUG(vek_addr_port_eq(g->bridge_addr.get(),
                                                 bridge_addrport)))
        return nullptr;
  }
  entry_guard_t *guard = entry_guard_new();
  // A bridge known only by its address starts out non-persistent;
  // entry_guard_learned_bridge_identity turns this on once the identity is known.
  guard->is_persistent = rsa_id != nullptr;
  guard->selection_name = gs->name;
  guard->in_selection = gs;
  if (rsa_id)
    std::memcpy(guard->identity, rsa_id, DIGEST_LEN);
  if (nickname)
    std::snprintf(guard->nickname, sizeof(guard->nickname), "%s", nickname);
  // The date is blurred by a tenth of the guard lifetime, so with a 120-day lifetime the window is
  // 12 days.
  guard->sampled_on = randomize_time(approx_time(), get_guard_lifetime() / 10);
  guard->sampled_by = get_version();
  guard->listed = true;
  // Indexes are handed out in rising order and the guard is appended below, so additions keep the
  // sample list in sampled_idx order.
  guard->sampled_idx = gs->sample_counter++;
  // A negative index is what marks a guard as not confirmed throughout the list building.
  guard->confirmed_idx = -1;
  guard->reachability = REACH_MAYBE;
  if (bridge_addrport)
    guard->bridge_addr = std::make_unique<vek_addr_port_t>(*bridge_addrport);
  smartlist_add(gs->sampled_guards, guard);
  // Must follow the field setup above: the flags depend on listed and reachability, and the node
  // or bridge lookup works from the guard itself.
  entry_guard_set_filtered_flags(get_options(), gs, guard);
  entry_guards_changed_for_guard_selection(gs);
  control_event_guard(guard->nickname, guard->identity, "NEW");
  return guard;
}

// Adds guards until enough of them are usable, the size limit is reached or the candidates run
// out. Returns the last guard added, or nullptr if there was none; that guard may itself fail the
// filter.
entry_guard_t *entry_guards_expand_sample(guard_selection_t *gs) {
  if (!have_live_consensus_for(gs)) {
    log_info(LD_GUARD,
             "Not expanding the sample guard set; we have no reasonably live "
             "consensus.");
    return nullptr;
  }
  // No restriction is applied here, since the sample is shared by requests with different
  // restrictions.
  int n_usable = num_reachable_filtered_guards(gs, nullptr);
  smartlist_t *eligible = smartlist_new();
  // Taken once before the loop, so the limit stays fixed while guards are added.
  const int n_eligible = list_eligible_items(gs, eligible);
  const int max = max_sample_size(gs, n_eligible);
  const int min_filtered = get_min_filtered_sample_size();
  log_info(LD_GUARD,
           "Expanding the sample guard set. We have %d guards in the sample, "
           "and %d eligible guards to extend it with.",
           smartlist_len(gs->sampled_guards), smartlist_len(eligible));
  entry_guard_t *added = nullptr;
  // The loop counts usable guards but the limit counts all sampled ones. With 18 usable and 20
  // wanted, three additions are needed if one of them fails the filter, and that one still takes
  // up a place in the sample.
  while (n_usable < min_filtered) {
    if (smartlist_len(gs->sampled_guards) >= max) {
      log_info(LD_GUARD,
               "Not expanding the guard sample any further; just hit the "
               "maximum sample threshold of %d",
               max);
      break;
    }
    if (smartlist_len(eligible) == 0) {
      log_info(LD_GUARD,
               "Not expanding the guard sample any further; just ran out of "
               "eligible guards");
      break;
    }
    entry_guard_t *guard = nullptr;
    if (gs->type == GS_TYPE_BRIDGE) {
      // Bridges are picked uniformly, while nodes below are weighted by bandwidth for the guard
      // position.
      const int pick = crypto_rand_int(unsigned(smartlist_len(eligible)));
      auto *bridge = static_cast<bridge_info_t *>(smartlist_get(eligible, pick));
      smartlist_del_keeporder(eligible, pick);
      guard = add_bridge_to_sample(gs, bridge);
    } else {
      const node_t *node = node_sl_choose_by_bandwidth(eligible, WEIGHT_FOR_GUARD);
      if (!node)
        break;
      // Each pick leaves the candidate list before it is sampled; drawing it again would trip the
      // duplicate check in entry_guard_add_to_sample_impl.
      smartlist_remove_keeporder(eligible, node);
      guard = add_node_to_sample(gs, node);
    }
    if (!guard)
      break;
    added = guard;
    if (guard->usable_filtered)
      ++n_usable;
  }
  // Frees only the list; the nodes and bridges in it are borrowed from the node list and the
  // bridge list.
  smartlist_free(eligible);
  return added;
}

// Recomputes both flags from scratch. usable_filtered implies filtered: a guard that passes the
// filter but was found unreachable is filtered only, and so can still be a primary guard without
// being picked as a reachable one.
void entry_guard_set_filtered_flags(const or_options_t *options,
                                    guard_selection_t *gs,
                                    entry_guard_t *guard) {
  const bool was_filtered = guard->filtered;
  guard->filtered = false;
  guard->usable_filtered = false;
  bool passes = false;
  // An unlisted guard or one disabled by path bias fails without a lookup. One whose node or
  // bridge cannot be found fails as well.
  if (guard->listed && !guard->pb.pb_disabled) {
    if (gs->type == GS_TYPE_BRIDGE) {
      const bridge_info_t *bridge = get_bridge_info_for_guard(guard);
      passes = bridge && bridge_passes_guard_filter(options, bridge);
    } else {
      const node_t *node = entry_guard_find_node(guard);
      passes = node && node_passes_guard_filter(options, node);
    }
  }
  if (passes) {
    guard->filtered = true;
    guard->usable_filtered = guard->reachability != REACH_NO;
    entry_guard_consider_retry(guard);
  }
  log_debug(LD_GUARD, "Updated sampled guard %s: filtered=%d; "
            "reachable_filtered=%d.", entry_guard_describe(guard),
            guard->filtered, guard->usable_filtered);
  // Primary guards are chosen by the filtered flag, so a change in it makes that list stale. A
  // change in usable_filtered alone does not.
  if (was_filtered != guard->filtered)
    gs->primary_up_to_date = false;
}

namespace {

void update_filtered_sets(guard_selection_t *gs) {
  const or_options_t *options = get_options();
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    entry_guard_set_filtered_flags(options, gs, guard);
}

bool guard_in_network(const guard_selection_t *gs, const entry_guard_t *guard) {
  if (gs->type == GS_TYPE_BRIDGE) {
    // A state file may name a bridge guard without its address: no bridge
    // can match it.
    return guard->bridge_addr && get_bridge_info_for_guard(guard);
  }
  const node_t *node = entry_guard_find_node(guard);
  return node && node_is_possible_guard(node);
}

// Brings GUARD's listed mark in step with the network; true on a change.
bool update_listed(const guard_selection_t *gs, entry_guard_t *guard,
                   time_t now, int unlisted_window) {
  const bool is_listed = guard_in_network(gs, guard);
  bool changed = false;
  if (is_listed && !guard->listed) {
    changed = true;
    guard->listed = true;
    guard->unlisted_since_date = 0;
    log_info(LD_GUARD, "Sampled guard %s is now listed again.",
             entry_guard_describe(guard));
  } else if (!is_listed && guard->listed) {
    changed = true;
    guard->listed = false;
    // The date is blurred within the caller's window, so it need not be the moment the guard was
    // seen to vanish.
    guard->unlisted_since_date = randomize_time(now, unlisted_window);
    log_info(LD_GUARD, "Sampled guard %s is now unlisted.",
             entry_guard_describe(guard));
  } else {
    log_debug(LD_GUARD, "Sampled guard %s is still %s.",
              entry_guard_describe(guard), is_listed ? "listed" : "unlisted");
  }
  // A state file written by hand may hold either inconsistency: plain
  // warnings, not bug reports.
  if (guard->listed && guard->unlisted_since_date) {
    changed = true;
    log_warn(LD_GUARD,
             "Sampled guard %s was listed, but with unlisted_since_date set. "
             "Fixing.",
             entry_guard_describe(guard));
    guard->unlisted_since_date = 0;
  } else if (!guard->listed && !guard->unlisted_since_date) {
    changed = true;
    log_warn(LD_GUARD,
             "Sampled guard %s was unlisted, but with unlisted_since_date "
             "unset. Fixing.",
             entry_guard_describe(guard));
    guard->unlisted_since_date = randomize_time(now, unlisted_window);
  }
  return changed;
}

// Takes GUARD out of GS's lists (the caller frees it).
void remove_guard_from_lists(guard_selection_t *gs, entry_guard_t *guard) {
  // Keeping the order matters because first_reachable_filtered_entry_guard takes the first match
  // in this list as its preferred guard.
  smartlist_remove_keeporder(gs->sampled_guards, guard);
  if (smartlist_contains(gs->primary_entry_guards, guard)) {
    (void)BUG(!guard->is_primary);
    smartlist_remove_keeporder(gs->primary_entry_guards, guard);
  }
  guard->is_primary = false;
  if (smartlist_contains(gs->confirmed_entry_guards, guard)) {
    (void)BUG(guard->confirmed_idx < 0);
    smartlist_remove_keeporder(gs->confirmed_entry_guards, guard);
    // This can leave a gap in the confirmed indexes, which update_confirmed closes when it
    // renumbers them.
    guard->confirmed_idx = -1;
    guard->confirmed_on = 0;
  }
}

// Whether GUARD is due for removal at NOW (logged).
bool guard_should_be_pruned(const entry_guard_t *guard, time_t now) {
  const int unlisted_days = get_remove_unlisted_guards_after_days();
  const int lifetime = get_guard_lifetime();
  const int confirmed_lifetime = get_guard_confirmed_min_lifetime();
  // The comparison is strict: with a limit of 20 days, a guard whose date lies exactly 20 days
  // back stays, and one second more removes it.
  if (!guard->listed && guard->unlisted_since_date <
                            now - time_t(unlisted_days) * GUARD_DAY_SECONDS) {
    log_info(LD_GUARD,
             "Removing sampled guard %s: it has been unlisted for over %d "
             "days",
             entry_guard_describe(guard), unlisted_days);
    return true;
  }
  if (guard->confirmed_on) {
    if (guard->confirmed_on >= now - confirmed_lifetime)
      return false;
    log_info(LD_GUARD,
             "Removing sampled guard %s: it was sampled over %d days ago, and "
             "confirmed over %d days ago.",
             entry_guard_describe(guard), lifetime / GUARD_DAY_SECONDS,
             confirmed_lifetime / GUARD_DAY_SECONDS);
    return true;
  }
  // Reached only by guards that were never confirmed, for which the sampling date alone decides.
  // One exactly a lifetime old is still kept.
  if (guard->sampled_on >= now - lifetime)
    return false;
  log_info(LD_GUARD,
           "Removing sampled guard %s: it was sampled over %d days ago, but "
           "never confirmed.",
           entry_guard_describe(guard), lifetime / GUARD_DAY_SECONDS);
  return true;
}

// Without a live consensus nothing is touched, so a client that has been offline does not mark its
// guards unlisted or drop them on outdated information.
void update_from_consensus(guard_selection_t *gs) {
  if (!have_live_consensus_for(gs)) {
    log_info(LD_GUARD,
             "Not updating the sample guard set; we have no reasonably live "
             "consensus.");
    return;
  }
  log_info(LD_GUARD,
           "Updating sampled guard status based on received consensus.");
  const time_t now = approx_time();
  // A fifth of the removal period, in seconds: a 20-day period gives a 4-day window.
  const int unlisted_window =
      get_remove_unlisted_guards_after_days() * GUARD_DAY_SECONDS / 5;
  int n_changes = 0;
  // Listed marks are refreshed for the whole sample before pruning, so a guard that has just
  // returned to the network is not removed for its old unlisted date.
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    if (update_listed(gs, guard, now, unlisted_window))
      ++n_changes;

  // Guards due for removal are gathered first, because removing them while walking sampled_guards
  // would upset the iteration.
  smartlist_t *doomed = smartlist_new();
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    if (guard_should_be_pruned(guard, now))
      smartlist_add(doomed, guard);
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(doomed)) {
    // The guard must leave all three lists before it is freed, or they would hold dangling
    // pointers.
    remove_guard_from_lists(gs, guard);
    entry_guard_free_(guard);
    ++n_changes;
  }
  smartlist_free(doomed);

  if (n_changes) {
    // Set explicitly because a removed guard cannot trigger it through its filter flag, yet it may
    // have been a primary one.
    gs->primary_up_to_date = false;
    update_filtered_sets(gs);
    entry_guards_changed_for_guard_selection(gs);
  }
}

// Rebuilds the confirmed list from the sample, with confirmed_idx as the source of truth, and
// makes the indexes run from 0 without gaps.
void update_confirmed(guard_selection_t *gs) {
  smartlist_clear(gs->confirmed_entry_guards);
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    if (guard->confirmed_idx >= 0)
      smartlist_add(gs->confirmed_entry_guards, guard);
  smartlist_sort(gs->confirmed_entry_guards, compare_guards_by_confirmed_idx);
  bool any_changed = false;
  int idx = 0;
  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->confirmed_entry_guards)) {
    // Indexes 0, 2 and 5 become 0, 1 and 2, and confirm_counter ends at 3, the next free index. If
    // nothing moved, no change is reported.
    if (guard->confirmed_idx != idx) {
      any_changed = true;
      guard->confirmed_idx = idx;
    }
    ++idx;
  }
  gs->confirm_counter = idx;
  // The confirmed order served only the renumbering. The list is kept in sampling order, which is
  // the order in which entry_guards_update_primary considers it.
  sort_guards_by_sampled_idx(gs->confirmed_entry_guards);
  if (any_changed)
    entry_guards_changed_for_guard_selection(gs);
}

void log_primary_list(const smartlist_t *primary) {
  log_info(LD_GUARD,
           "Primary entry guards have changed. New primary guard list is: ");
  const int n = smartlist_len(primary);
  int i = 0;
  for (const entry_guard_t *guard : smartlist_items<const entry_guard_t>(primary))
    log_info(LD_GUARD, "  %d/%d: %s%s%s", ++i, n, entry_guard_describe(guard),
             guard->confirmed_idx >= 0 ? " (confirmed)" : "",
             guard->filtered ? "" : " (excluded by filter)");
}

}  // namespace

// Each step uses the results of the one before: pruning settles the sample, the flags decide who
// is filtered, and the primary list draws on both the flags and the confirmed list.
int entry_guards_update_all(guard_selection_t *gs) {
  update_from_consensus(gs);
  // Repeated even if the consensus step already did it, since that step may return early or find
  // no change while the options behind the filter differ.
  update_filtered_sets(gs);
  update_confirmed(gs);
  entry_guards_update_primary(gs);
  return 0;
}

// Fills the primary list in order of preference: filtered confirmed guards, then old primary
// guards that still pass the filter, then new picks from the sample. It may end up shorter than
// wanted if the candidates run out.
void entry_guards_update_primary(guard_selection_t *gs) {
  static bool running = false;
  // Picking guards below calls first_reachable_filtered_entry_guard, which can itself start a
  // primary update. SAMPLE_NO_UPDATE_PRIMARY prevents that, and this assertion catches a nested
  // call.
  vek_assert(!running);
  running = true;
  const int n_primary = get_n_primary_guards();
  gs->primary_up_to_date = true;
  smartlist_t *new_primary = smartlist_new();
  smartlist_t *old_primary = smartlist_new();
  // Works on a copy, leaving the current list intact for the comparison further down.
  smartlist_add_all(old_primary, gs->primary_entry_guards);

  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->confirmed_entry_guards)) {
    if (smartlist_len(new_primary) >= n_primary)
      break;
    if (guard->filtered) {
      guard->is_primary = true;
      smartlist_add(new_primary, guard);
    }
  }
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(old_primary)) {
    if (smartlist_contains(new_primary, guard))
      continue;
    if (smartlist_len(new_primary) < n_primary && guard->filtered) {
      guard->is_primary = true;
      smartlist_add(new_primary, guard);
    } else {
      // Demoted guards must lose the flag before the next loop, which skips anything still marked
      // primary.
      guard->is_primary = false;
    }
  }
  while (smartlist_len(new_primary) < n_primary) {
    entry_guard_t *guard = first_reachable_filtered_entry_guard(
        gs, nullptr,
        SAMPLE_EXCLUDE_CONFIRMED | SAMPLE_EXCLUDE_PRIMARY |
            SAMPLE_NO_UPDATE_PRIMARY);
    if (!guard)
      break;
    // The flag has to be set inside the loop: SAMPLE_EXCLUDE_PRIMARY tests it, and without it the
    // same guard would be returned again.
    guard->is_primary = true;
    smartlist_add(new_primary, guard);
  }
  // Cross-checks that is_primary agrees with list membership for the whole sample.
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    (void)BUG(guard->is_primary != bool(smartlist_contains(new_primary, guard)));

  if (!smartlist_ptrs_eq(gs->primary_entry_guards, new_primary)) {
    // Logged before sorting, so the log shows the guards in the order they were chosen.
    log_primary_list(new_primary);
    sort_guards_by_sampled_idx(new_primary);
  }
  smartlist_free(old_primary);
  // Only the list goes; the guards in it remain owned by the sample.
  smartlist_free(gs->primary_entry_guards);
  gs->primary_entry_guards = new_primary;
  // Set again because picks above may have expanded the sample, and a newly added guard that
  // passes the filter clears the mark.
  gs->primary_up_to_date = true;
  running = false;
}

// Returns the earliest sampled guard that is usable, obeys RST and survives the exclusions in
// FLAGS, or nullptr. It may grow the sample and refresh the primary list on the way.
entry_guard_t *first_reachable_filtered_entry_guard(
    guard_selection_t *gs, const entry_guard_restriction_t *rst,
    unsigned flags) {
  const int n_reachable = num_reachable_filtered_guards(gs, rst);
  log_info(LD_GUARD,
           "Trying to sample a reachable guard: We know of %d in the "
           "USABLE_FILTERED set.",
           n_reachable);
  if (n_reachable < get_min_filtered_sample_size()) {
    log_info(LD_GUARD, "  (That isn't enough. Trying to expand the sample.)");
    // This count honours RST while the expansion counts without it. With 20 wanted, 21 usable and
    // 3 ruled out by RST, 18 triggers the call but nothing is added.
    entry_guards_expand_sample(gs);
  }
  // Done after the expansion, so that is_primary reflects any guards just added before it is used
  // to exclude candidates.
  if ((flags & SAMPLE_EXCLUDE_PRIMARY) && !(flags & SAMPLE_NO_UPDATE_PRIMARY) &&
      !gs->primary_up_to_date)
    entry_guards_update_primary(gs);

  smartlist_t *candidates = smartlist_new();
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards)) {
    entry_guard_consider_retry(guard);
    if (!entry_guard_obeys_restriction(guard, rst) || !guard->usable_filtered)
      continue;
    if ((flags & SAMPLE_EXCLUDE_CONFIRMED) && guard->confirmed_idx >= 0)
      continue;
    if ((flags & SAMPLE_EXCLUDE_PRIMARY) && guard->is_primary)
      continue;
    if ((flags & SAMPLE_EXCLUDE_PENDING) && guard->is_pending)
      continue;
    if ((flags & SAMPLE_EXCLUDE_NO_DESCRIPTOR) && !guard_has_descriptor(guard))
      continue;
    smartlist_add(candidates, guard);
  }
  log_info(LD_GUARD, "  (After filters [%x], we have %d guards to consider.)",
           flags, smartlist_len(candidates));
  entry_guard_t *result = nullptr;
  if (smartlist_len(candidates)) {
    // Candidates were gathered in list order, so the first one is the longest standing in the
    // sample and the choice stays stable between calls.
    result = static_cast<entry_guard_t *>(smartlist_get(candidates, 0));
    log_info(LD_GUARD, "  (Selected %s.)", entry_guard_describe(result));
  }
  smartlist_free(candidates);
  return result;
}

void make_guard_confirmed(guard_selection_t *gs, entry_guard_t *guard) {
  if (BUG(smartlist_contains(gs->confirmed_entry_guards, guard)))
    return;
  guard->confirmed_on = randomize_time(approx_time(), get_guard_lifetime() / 10);
  log_info(LD_GUARD, "Marking %s as a confirmed guard (index %d)",
           entry_guard_describe(guard), gs->confirm_counter);
  // Takes the next free index and advances the counter; update_confirmed later resets the counter
  // to the length of the list.
  guard->confirmed_idx = gs->confirm_counter++;
  smartlist_add(gs->confirmed_entry_guards, guard);
  sort_guards_by_sampled_idx(gs->confirmed_entry_guards);
  // Confirmed guards come first when the primary list is built, so this one may displace a current
  // primary guard.
  gs->primary_up_to_date = false;
  entry_guards_changed_for_guard_selection(gs);
}

// Matches by address first, then by identity if the bridge has one configured. A bridge without an
// identity matches on its address alone.
entry_guard_t *get_sampled_guard_for_bridge(guard_selection_t *gs,
                                            const bridge_info_t *bridge) {
  const vek_addr_port_t *addrport = bridge_get_addr_port(bridge);
  if (BUG(!addrport))
    return nullptr;
  const char *id = bridge_get_rsa_id_digest(bridge);
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards)) {
    if (!guard->bridge_addr || !vek_addr_port_eq(guard->bridge_addr.get(), addrport))
      continue;
    if (!id || !std::memcmp(id, guard->identity, DIGEST_LEN))
      return guard;
    // The search ends at the first address match, since entry_guard_add_to_sample_impl refuses a
    // second guard with the same address.
    return nullptr;
  }
  return nullptr;
}

// Records the identity of a bridge sampled by address only. Nothing happens if there is no bridge
// selection or no guard with that address; RSA_ID must point to DIGEST_LEN bytes.
void entry_guard_learned_bridge_identity(const vek_addr_port_t *addrport,
                                         const char *rsa_id) {
  guard_selection_t *gs =
      get_guard_selection_by_name("bridges", GS_TYPE_BRIDGE, false);
  if (!gs || BUG(!addrport))
    return;
  entry_guard_t *guard = nullptr;
  for (entry_guard_t *g : smartlist_items<entry_guard_t>(gs->sampled_guards))
    if (g->bridge_addr && vek_addr_port_eq(g->bridge_addr.get(), addrport)) {
      guard = g;
      break;
    }
  if (!guard)
    return;
  if (!guard_identity_is_known(guard)) {
    // Falls through to the end, where the guard becomes persistent and the change is reported.
    std::memcpy(guard->identity, rsa_id, DIGEST_LEN);
  } else if (std::memcmp(guard->identity, rsa_id, DIGEST_LEN)) {
    char learned[HEX_DIGEST_LEN + 1], known[HEX_DIGEST_LEN + 1];
    base16_encode(learned, sizeof(learned), rsa_id, DIGEST_LEN);
    base16_encode(known, sizeof(known), guard->identity, DIGEST_LEN);
    log_warn(LD_BUG,
             "We 'learned' an identity %s for a bridge at %s:%d, but we "
             "already knew a different one (%s). Ignoring the new info as "
             "possibly bogus.",
             learned, fmt_addr(&addrport->addr), int(addrport->port), known);
    // The identity already on record wins, and the guard is left unchanged.
    return;
  } else if (guard->is_persistent) {
    return;
  } else {
    (void)BUG(true);  // a matching identity on a guard never written
  }
  guard->is_persistent = true;
  entry_guards_changed_for_guard_selection(gs);
}

// Counts the sampled bridges that pass the filter, are not known to be unreachable, and have both
// a known identity and a router descriptor. With USE_MAYBE_REACHABLE false, bridges of undecided
// reachability are left out as well.
int num_bridges_usable(bool use_maybe_reachable) {
  const guard_selection_t *gs = get_guard_selection_info();
  if (BUG(!get_options()->UseBridges) || BUG(gs->type != GS_TYPE_BRIDGE))
    return 0;
  int n = 0;
  for (const entry_guard_t *guard :
       smartlist_items<const entry_guard_t>(gs->sampled_guards)) {
    if (!guard->filtered || guard->reachability == REACH_NO)
      continue;
    if (!use_maybe_reachable && guard->reachability == REACH_MAYBE)
      continue;
    // The node lookup below needs an identity, which a bridge known only by its address does not
    // have yet.
    if (!guard_identity_is_known(guard))
      continue;
    const node_t *node = entry_guard_find_node(guard);
    if (node && node->ri)
      ++n;
  }
  return n;
}
