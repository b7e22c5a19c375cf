// Choosing a guard for one circuit or directory fetch, the claims
// (circuit guard states) handed out, what their outcomes do to the guard,
// and the retry schedule of guards that could not be reached.
#include <array>
#include <climits>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// How long an unreachable guard waits before it is tried again, by how
// long it has been failing.
struct retry_delay_t {
  // Upper bound in seconds, inclusive: a guard failing for exactly 21600 seconds still gets the
  // first row.
  time_t failing_for_at_most;
  // Seconds to wait after the last attempt while the guard is on the primary list; other_delay
  // applies otherwise.
  int primary_delay;
  int other_delay;
};
// Rows must stay in ascending order of failing time, because retry_delay takes the first that
// fits. A guard failing for 5 hours waits 600 seconds if primary and 3600 if not; after 5 days it
// is the third row, 4 hours or 18.
constexpr std::array<retry_delay_t, 4> retry_delays = {{
    {6 * 60 * 60, 10 * 60, 60 * 60},
    {4 * 86400, 90 * 60, 4 * 60 * 60},
    {7 * 86400, 4 * 60 * 60, 18 * 60 * 60},
    {INT_MAX, 9 * 60 * 60, 36 * 60 * 60},
}};

int retry_delay(const entry_guard_t *guard, time_t now) {
  // A first failure stamped at or after NOW, as when the clock was set back, counts as no time
  // failing, so the shortest delay applies instead of a negative span.
  const time_t failing =
      guard->first_failure_at < now ? now - guard->first_failure_at : 0;
  for (const retry_delay_t &row : retry_delays)
    if (failing <= row.failing_for_at_most)
      return guard->is_primary ? row.primary_delay : row.other_delay;
  // Reached only when the failing time exceeds INT_MAX seconds; the last row then serves as the
  // catch-all.
  return guard->is_primary ? retry_delays.back().primary_delay
                           : retry_delays.back().other_delay;
}

const char *primary_prefix(const entry_guard_t *guard) {
  return guard->is_primary ? "primary " : "";
}
// A confirmed_idx of 0 is a valid position; a negative one means the guard is not on the confirmed
// list.
const char *confirmed_prefix(const entry_guard_t *guard) {
  return guard->confirmed_idx >= 0 ? "confirmed " : "";
}

// Tells restrictions that come from the circuit's path apart from the one on microdescriptor
// servers. pick_primary_guard charges only the former against its quota of guards.
bool is_path_restriction(const entry_guard_restriction_t *rst) {
  return rst && rst->type != RST_MD_DIRSERVER;
}

// Makes two tests: kinship with the exit, possible only while the exit's node is known, and plain
// identity, which is applied in either case. An exit missing from the node list therefore still
// excludes itself.
bool guard_obeys_exit_restriction(const entry_guard_t *guard,
                                  const entry_guard_restriction_t *rst) {
  vek_assert(rst->type == RST_EXIT_NODE || rst->type == RST_EXCL_LIST);
  if (const node_t *exit = node_get_by_id(rst->excluded_exit)) {
    if (const node_t *node = entry_guard_find_node(guard)) {
      if (nodes_in_same_family(node, exit))
        return false;
    } else if (get_options()->EnforceDistinctSubnets && guard->bridge_addr) {
      // A bridge without a node has no family to look up, so its configured address is compared
      // with the exit's network instead, if the options ask for distinct subnets.
      vek_addr_t exit_addr;
      node_get_addr(exit, &exit_addr);
      if (router_addrs_in_same_network(&exit_addr, &guard->bridge_addr->addr))
        return false;
    }
  }
  return std::memcmp(guard->identity, rst->excluded_exit, DIGEST_LEN) != 0;
}

bool guard_obeys_md_dirserver_restriction(const entry_guard_t *guard) {
  char hexid[HEX_DIGEST_LEN + 1];
  base16_encode(hexid, sizeof(hexid), guard->identity, DIGEST_LEN);
  if (microdesc_relay_is_outdated_dirserver(guard->identity)) {
    log_info(LD_GENERAL, "Skipping %s dirserver: outdated", hexid);
    return false;
  }
  log_debug(LD_GENERAL, "%s dirserver obeys md restrictions", hexid);
  return true;
}

void mark_all_guards_maybe_reachable(guard_selection_t *gs) {
  for (entry_guard_t *guard : smartlist_items<entry_guard_t>(gs->sampled_guards))
    mark_guard_maybe_reachable(guard);
}

// Walks the primary list for up to K usable guards; one of them, or null.
entry_guard_t *pick_primary_guard(guard_selection_t *gs, guard_usage_t usage,
                                  const entry_guard_restriction_t *rst) {
  static ratelim_t path_restriction_lim = ratelim_init(60);
  // K caps how many primary guards are weighed, not how many are walked: guards that are
  // unreachable, lack a needed descriptor or fail the microdescriptor restriction are passed over
  // without using up a place.
  const int k = get_n_primary_guards_to_use(usage);
  const time_t now = approx_time();
  int considered = 0;
  smartlist_t *usable = smartlist_new();
  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->primary_entry_guards)) {
    // Must come before the reachability test below, since it may turn REACH_NO into REACH_MAYBE
    // once the delay has run out.
    entry_guard_consider_retry(guard);
    if (!entry_guard_obeys_restriction(guard, rst)) {
      log_info(LD_GUARD,
               "Entry guard %s doesn't obey restriction, we test the next one",
               entry_guard_describe(guard));
      // An outdated microdescriptor server costs no place in the quota, so the walk simply goes on
      // to the next guard.
      if (!is_path_restriction(rst))
        continue;
      log_info(LD_GUARD,
               "Skipping guard %s due to circuit path restriction. Have %d, "
               "considered: %d, to consider: %d",
               entry_guard_describe(guard), smartlist_len(usable), considered,
               k);
      // A guard refused for the path does use up a place, which keeps such refusals from widening
      // the set of guards in use. With K = 2, one usable guard followed by a refused one ends the
      // walk with just the first. With K = 1 and the first refused, nothing is usable yet, so the
      // walk goes on to one extra guard.
      if (++considered >= k) {
        if (smartlist_len(usable) > 0)
          break;
        log_fn_ratelim(&path_restriction_lim, LOG_NOTICE, LD_GUARD,
                       "All current guards excluded by path restriction "
                       "type %d; using an additional guard.",
                       int(rst->type));
      }
      continue;
    }
    // REACH_MAYBE passes: a guard whose state is unknown is worth trying, and the attempt itself
    // settles it.
    if (guard->reachability == REACH_NO) {
      log_info(LD_GUARD, "Guard %s is not reachable",
               entry_guard_describe(guard));
      continue;
    }
    // Directory fetches skip this test, so a guard without a descriptor can still be used for
    // them.
    if (usage == GUARD_USAGE_CIRCUIT && !guard_has_descriptor(guard)) {
      log_info(LD_GUARD, "Guard %s does not have a descriptor",
               entry_guard_describe(guard));
      continue;
    }
    // Stamped on each guard that enters the draw, not just the one drawn.
    // entry_guard_consider_retry counts its delay from this time.
    guard->last_attempt_at = now;
    smartlist_add(usable, guard);
    if (++considered >= k)
      break;
  }
  entry_guard_t *chosen = nullptr;
  if (smartlist_len(usable) > 0) {
    // A uniform draw over the usable guards; their order in the primary list decides who gets into
    // the draw but gives no weight within it.
    chosen = static_cast<entry_guard_t *>(smartlist_get(
        usable, crypto_rand_int(unsigned(smartlist_len(usable)))));
    log_info(LD_GUARD,
             "Selected primary guard %s for circuit from a list size of %d.",
             entry_guard_describe(chosen), smartlist_len(usable));
    for (const entry_guard_t *guard : smartlist_items<const entry_guard_t>(usable))
      log_info(LD_GUARD, "  %s", entry_guard_describe(guard));
  }
  smartlist_free(usable);
  return chosen;
}

// GUARD, not primary, is tried while better guards may still succeed.
void claim_for_later(entry_guard_t *guard, const char *unavailable,
                     const char *kind) {
  // Keeps the guard from being picked again while this attempt is open, as both non-primary
  // pickers skip pending guards. It is cleared by success, failure or entry_guard_cancel;
  // circuit_guard_state_free_ leaves it set.
  guard->is_pending = true;
  guard->last_attempt_at = approx_time();
  log_info(LD_GUARD,
           "No %s guards available. Selected %sguard %s for circuit. Will try "
           "other guards before using this circuit.",
           unavailable, kind, entry_guard_describe(guard));
}

// Takes the first eligible guard in confirmed-list order, without a random draw, so the order of
// that list is the order of preference.
entry_guard_t *pick_confirmed_guard(guard_selection_t *gs, guard_usage_t usage,
                                    const entry_guard_restriction_t *rst) {
  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->confirmed_entry_guards)) {
    // Primary guards were already weighed and passed over by pick_primary_guard; taking one here
    // would give its claim the wrong state.
    if (guard->is_primary || !entry_guard_obeys_restriction(guard, rst))
      continue;
    // The retry must precede the usable_filtered test, because it is what sets that flag again
    // after a failure.
    entry_guard_consider_retry(guard);
    if (!guard->usable_filtered || guard->is_pending)
      continue;
    if (usage == GUARD_USAGE_CIRCUIT && !guard_has_descriptor(guard))
      continue;
    claim_for_later(guard, "primary", "confirmed ");
    return guard;
  }
  return nullptr;
}

entry_guard_t *pick_filtered_guard(guard_selection_t *gs, guard_usage_t usage,
                                   const entry_guard_restriction_t *rst) {
  // The exclusions leave just the guards that the two earlier pickers do not cover, and none with
  // an attempt still open.
  unsigned flags = SAMPLE_EXCLUDE_CONFIRMED | SAMPLE_EXCLUDE_PRIMARY |
                   SAMPLE_EXCLUDE_PENDING;
  if (usage == GUARD_USAGE_CIRCUIT)
    flags |= SAMPLE_EXCLUDE_NO_DESCRIPTOR;
  entry_guard_t *guard = first_reachable_filtered_entry_guard(gs, rst, flags);
  if (!guard)
    return nullptr;
  claim_for_later(guard, "primary or confirmed", "");
  return guard;
}

// The guard for a circuit of USAGE with *STATE_OUT, or null after marking
// every guard for retry.
entry_guard_t *select_entry_guard_for_circuit(
    guard_selection_t *gs, guard_usage_t usage,
    const entry_guard_restriction_t *rst, uint8_t *state_out) {
  // The pickers below rely on the primary list and on is_primary, so a stale list is rebuilt
  // first.
  if (!gs->primary_up_to_date)
    entry_guards_update_primary(gs);
  // The order of the three attempts is the ranking itself: a confirmed guard is tried only when no
  // primary one will do, and an unconfirmed one last. Only a primary guard yields a claim that is
  // usable as soon as its circuit completes.
  if (entry_guard_t *guard = pick_primary_guard(gs, usage, rst)) {
    *state_out = CGS_USABLE_ON_COMPLETION;
    log_info(LD_GUARD, "Selected primary guard %s for circuit.",
             entry_guard_describe(guard));
    return guard;
  }
  if (entry_guard_t *guard = pick_confirmed_guard(gs, usage, rst)) {
    *state_out = CGS_USABLE_IF_NO_BETTER_GUARD;
    log_info(LD_GUARD, "Selected confirmed guard %s for circuit.",
             entry_guard_describe(guard));
    return guard;
  }
  if (entry_guard_t *guard = pick_filtered_guard(gs, usage, rst)) {
    *state_out = CGS_USABLE_IF_NO_BETTER_GUARD;
    log_info(LD_GUARD, "Selected filtered guard %s for circuit.",
             entry_guard_describe(guard));
    return guard;
  }
  log_info(LD_GUARD,
           "Absolutely no sampled guards were available. Marking all guards "
           "for retry and starting from top again.");
  // Despite the log text the selection is not repeated here: the guards made eligible again
  // benefit the next call, and this one reports no guard.
  mark_all_guards_maybe_reachable(gs);
  return nullptr;
}

// Outcome of a success through GUARD for a claim in OLD_STATE: the claim's
// new state.
uint8_t note_guard_success(guard_selection_t *gs, entry_guard_t *guard,
                           uint8_t old_state) {
  const time_t now = approx_time();
  // The old value is saved before it is overwritten, because the test for a long silence near the
  // end needs the time of the previous contact.
  const time_t last_time_on_network = gs->last_time_on_network;
  gs->last_time_on_network = now;
  // Reported only on a change to reachable, so repeated successes through a working guard cause no
  // further events.
  if (guard->reachability != REACH_YES) {
    control_event_guard(guard->nickname, guard->identity, "UP");
    router_dir_info_changed();
  }
  guard->reachability = REACH_YES;
  // Ends the failing period; the next failure starts again at the shortest retry delay.
  guard->first_failure_at = 0;
  guard->is_pending = false;
  if (guard->filtered)
    guard->usable_filtered = true;
  // First success through this guard. Confirming it may leave the primary list out of date, and
  // the list has to be current before is_primary is read below.
  if (guard->confirmed_idx < 0) {
    make_guard_confirmed(gs, guard);
    if (!gs->primary_up_to_date)
      entry_guards_update_primary(gs);
  }
  // A claim taken on a primary guard completes even if the guard has since left the primary list.
  // A claim in CGS_USABLE_IF_NO_BETTER_GUARD completes only if its guard is primary by now;
  // otherwise it waits.
  uint8_t new_state = CGS_COMPLETE;
  if (old_state != CGS_USABLE_ON_COMPLETION && old_state != CGS_COMPLETE) {
    (void)BUG(old_state != CGS_USABLE_IF_NO_BETTER_GUARD);
    new_state = guard->is_primary ? CGS_COMPLETE : CGS_WAITING_FOR_BETTER_GUARD;
  }
  // After a long silence the primary guards may have failed because the network was down, so they
  // get another chance before a lesser guard is settled on. With an interval of 600 seconds, a
  // last contact at 1000 and success at 1700, 1600 < 1700 and they are marked.
  if (!guard->is_primary &&
      last_time_on_network + get_internet_likely_down_interval() < now)
    mark_primary_guards_maybe_reachable(gs);
  log_info(LD_GUARD, "Recorded success for %s%sguard %s",
           primary_prefix(guard), confirmed_prefix(guard),
           entry_guard_describe(guard));
  return new_state;
}

void note_guard_failure(entry_guard_t *guard) {
  // The filtered flag is left alone, so that a later retry knows whether usable_filtered may be
  // set again.
  guard->usable_filtered = false;
  guard->reachability = REACH_NO;
  guard->is_pending = false;
  // Only the first failure of a run is stamped. Were it moved each time, the failing time would
  // stay near zero and retry_delay would never reach its longer delays.
  if (!guard->first_failure_at)
    guard->first_failure_at = approx_time();
  control_event_guard(guard->nickname, guard->identity, "DOWN");
  log_info(LD_GUARD, "Recorded failure for %s%sguard %s",
           primary_prefix(guard), confirmed_prefix(guard),
           entry_guard_describe(guard));
  // The reachability of primary guards decides which of them are counted when missing descriptors
  // are reported, so that answer may have changed.
  router_dir_info_changed();
}

bool circuit_is_multipath(const origin_circuit_t *circ) {
  const circuit_t *base = &circ->base_;
  // Either field is enough: one stands for a circuit already in a multipath set, the other for one
  // still pending.
  const bool multipath = base->conflux || base->conflux_pending_nonce;
  // Serves only as a cross-check: multipath state under another purpose is reported as a bug,
  // while the reverse is not. The result follows the two fields, not the purpose.
  const bool multipath_purpose =
      base->purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED ||
      base->purpose == CIRCUIT_PURPOSE_CONFLUX_LINKED;
  (void)BUG(multipath != multipath_purpose && multipath);
  return multipath;
}

}  // namespace

// ---- Retries ----

void entry_guard_consider_retry(entry_guard_t *guard) {
  // Only guards marked unreachable have a delay to wait out; the others are left as they are.
  if (guard->reachability != REACH_NO)
    return;
  const time_t now = approx_time();
  const int delay = retry_delay(guard, now);
  // A bridge without its descriptor is not released by the passing of time here. A successful
  // fetch under a claim from get_guard_state_for_bridge_desc_fetch makes it REACH_YES directly.
  if (guard->bridge_addr && !guard_has_descriptor(guard))
    return;
  // A guard failing for 2 hours and last tried at 12:00 is released at 12:10 if primary, at 13:00
  // if not. If no attempt was ever recorded, that is reported as a bug and the guard is released
  // at once.
  if (!BUG(guard->last_attempt_at == 0) &&
      now < guard->last_attempt_at + delay)
    return;
  char when[ISO_TIME_LEN + 1];
  format_local_iso_time(when, guard->last_attempt_at);
  log_info(LD_GUARD,
           "Marked %s%sguard %s for possible retry, since we haven't tried "
           "to use it since %s.",
           primary_prefix(guard), confirmed_prefix(guard),
           entry_guard_describe(guard), when);
  // first_failure_at is kept: should the retry fail too, the delay goes on growing from the first
  // failure.
  guard->reachability = REACH_MAYBE;
  if (guard->filtered)
    guard->usable_filtered = true;
}

// Lifts the unreachable mark at once, without the delay that entry_guard_consider_retry enforces.
// Guards in another state are untouched, so a known REACH_YES is not downgraded.
void mark_guard_maybe_reachable(entry_guard_t *guard) {
  if (guard->reachability != REACH_NO)
    return;
  guard->reachability = REACH_MAYBE;
  if (guard->filtered)
    guard->usable_filtered = true;
}

void mark_primary_guards_maybe_reachable(guard_selection_t *gs) {
  // Without this, the marks could go to guards that no longer belong on the primary list.
  if (!gs->primary_up_to_date)
    entry_guards_update_primary(gs);
  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->primary_entry_guards))
    mark_guard_maybe_reachable(guard);
}

bool guards_retry_optimistic(const or_options_t *options) {
  if (!entry_list_is_constrained(options))
    return false;
  mark_primary_guards_maybe_reachable(get_guard_selection_info());
  return true;
}

// ---- Restrictions ----

bool entry_guard_obeys_restriction(const entry_guard_t *guard,
                                   const entry_guard_restriction_t *rst) {
  if (!rst)
    return true;
  switch (rst->type) {
    case RST_EXIT_NODE:
      return guard_obeys_exit_restriction(guard, rst);
    case RST_EXCL_LIST:
      // The list is searched only once the exit and its family have been cleared; excluded_ids
      // must be set for this type, as guards_choose_guard does.
      return guard_obeys_exit_restriction(guard, rst) &&
             !smartlist_contains_digest(rst->excluded_ids, guard->identity);
    case RST_EXIT_RELAY:
      // Compares identity alone, so a guard in the exit's family or subnet is accepted.
      return std::memcmp(guard->identity, rst->excluded_exit, DIGEST_LEN) != 0;
    case RST_MD_DIRSERVER:
      return guard_obeys_md_dirserver_restriction(guard);
  }
  (void)BUG(true);
  // An unknown type refuses the guard rather than letting a restriction go unenforced.
  return false;
}

entry_guard_restriction_t *guard_create_exit_restriction(const char *exit_id) {
  auto *rst = new entry_guard_restriction_t;
  rst->type = RST_EXIT_NODE;
  // EXIT_ID must point to DIGEST_LEN raw bytes; they are copied, so the caller's buffer may go
  // away.
  std::memcpy(rst->excluded_exit, exit_id, DIGEST_LEN);
  return rst;
}

entry_guard_restriction_t *guard_create_dirserver_md_restriction(void) {
  auto *rst = new entry_guard_restriction_t;
  rst->type = RST_MD_DIRSERVER;
  return rst;
}

void entry_guard_restriction_free_(entry_guard_restriction_t *rst) {
  if (!rst)
    return;
  // The list owns its digests, so they are freed with it. Anything added to it must be a separate
  // allocation.
  if (rst->excluded_ids)
    smartlist_free_all(rst->excluded_ids);
  delete rst;
}

// ---- Claims ----

circuit_guard_state_t *circuit_guard_state_new(entry_guard_t *guard,
                                               uint8_t state,
                                               entry_guard_restriction_t *rst) {
  auto *cgs = new circuit_guard_state_t;
  // The claim does not keep the guard alive. Code that uses the claim later has to fetch the guard
  // through the handle and cope with null.
  cgs->guard = entry_guard_handle_new(guard);
  cgs->state = state;
  cgs->state_since = approx_time();
  // Ownership of the restriction passes to the claim and ends in circuit_guard_state_free_.
  cgs->restriction = rst;
  return cgs;
}

void circuit_guard_state_free_(circuit_guard_state_t *state) {
  if (!state)
    return;
  entry_guard_restriction_free_(state->restriction);
  entry_guard_handle_release(state->guard);
  delete state;
}

int entry_guard_pick_for_circuit(guard_selection_t *gs, guard_usage_t usage,
                                 entry_guard_restriction_t *rst,
                                 const node_t **node_out,
                                 circuit_guard_state_t **state_out) {
  vek_assert(gs);
  vek_assert(node_out);
  vek_assert(state_out);
  *node_out = nullptr;
  *state_out = nullptr;
  uint8_t state = 0;
  entry_guard_t *guard = select_entry_guard_for_circuit(gs, usage, rst, &state);
  const node_t *node = guard ? entry_guard_find_node(guard) : nullptr;
  // A chosen guard is of no use without a node to connect to. For circuits the pickers have
  // already required a descriptor, so lacking one here is reported as a bug.
  if (!node || (usage == GUARD_USAGE_CIRCUIT &&
                BUG(!node_has_preferred_descriptor(node, true)))) {
    // RST was taken over on entry, so it must be freed on failure; on success the new claim holds
    // it.
    entry_guard_restriction_free_(rst);
    return -1;
  }
  *node_out = node;
  *state_out = circuit_guard_state_new(guard, state, rst);
  return 0;
}

const node_t *guards_choose_guard(origin_circuit_t *circ,
                                  cpath_build_state_t *state, int purpose,
                                  circuit_guard_state_t **guard_state_out) {
  entry_guard_restriction_t *rst = nullptr;
  const extend_info_t *exit = state ? state->chosen_exit : nullptr;
  // Tested before the vanguards rule, so a multipath circuit gets the list restriction whatever
  // its PURPOSE. Without a chosen exit, no restriction applies at all.
  if (exit && circ && circuit_is_multipath(circ)) {
    rst = guard_create_exit_restriction(exit->identity_digest);
    rst->type = RST_EXCL_LIST;
    rst->excluded_ids = smartlist_new();
    conflux_add_guards_to_exclude_list(circ, rst->excluded_ids);
    // The exit goes in as a copy because the list frees its entries, while the original belongs to
    // the build state.
    smartlist_add(rst->excluded_ids,
                  vek_memdup(exit->identity_digest, DIGEST_LEN));
  } else if (exit) {
    rst = guard_create_exit_restriction(exit->identity_digest);
    // Onion-service circuits keep their sticky guard even beside the
    // exit's family or subnet, so that the last hop (often chosen by the
    // other side) cannot steer them off it; only the exit relay itself is
    // refused, since a relay that is both ends of a circuit sees it whole.
    if (circuit_should_use_vanguards(uint8_t(purpose)))
      rst->type = RST_EXIT_RELAY;
  }
  const node_t *node = nullptr;
  if (entry_guard_pick_for_circuit(get_guard_selection_info(),
                                   GUARD_USAGE_CIRCUIT, rst, &node,
                                   guard_state_out) < 0) {
    vek_assert(!node);
    return nullptr;
  }
  return node;
}

const node_t *guards_choose_dirguard(uint8_t dir_purpose,
                                     circuit_guard_state_t **guard_state_out) {
  guard_selection_t *gs = get_guard_selection_info();
  entry_guard_restriction_t *rst = nullptr;
  if (dir_purpose == DIR_PURPOSE_FETCH_MICRODESC) {
    int n_usable = 0;
    for (const entry_guard_t *guard :
         smartlist_items<const entry_guard_t>(gs->sampled_guards))
      n_usable += guard->usable_filtered;
    // Among few guards, refusing outdated servers could leave too little choice. With 9 usable
    // guards no restriction is set and an outdated server may be picked; with 10 it is skipped.
    if (n_usable >= 10) {
      rst = guard_create_dirserver_md_restriction();
    } else {
      log_info(LD_GUARD, "Not setting md restriction: only %d usable guards.",
               n_usable);
      log_debug(LD_GUARD, "Not setting md restriction: too few filtered "
                "guards.");
    }
  }
  const node_t *node = nullptr;
  if (entry_guard_pick_for_circuit(gs, GUARD_USAGE_DIRGUARD, rst, &node,
                                   guard_state_out) < 0)
    return nullptr;
  return node;
}

int entry_guard_succeeded(circuit_guard_state_t **guard_state) {
  if (BUG(!guard_state || !*guard_state))
    return -1;
  entry_guard_t *guard = entry_guard_handle_get((*guard_state)->guard);
  // The guard may have been dropped while the attempt was under way. The claim is then left
  // unchanged and still belongs to the caller.
  if (!guard || BUG(!guard->in_selection))
    return -1;
  // The time of the change is stored with the new state below, and for a waiting claim the idle
  // timeout of entry_guard_state_should_expire runs from it.
  const uint8_t new_state =
      note_guard_success(guard->in_selection, guard, (*guard_state)->state);
  (*guard_state)->state = new_state;
  (*guard_state)->state_since = approx_time();
  return new_state == CGS_COMPLETE ? 1 : 0;
}

void entry_guard_cancel(circuit_guard_state_t **guard_state) {
  if (BUG(!guard_state || !*guard_state))
    return;
  // Makes the guard available to the non-primary pickers again. Its reachability stays as it was,
  // since nothing was learned about it.
  if (entry_guard_t *guard = entry_guard_handle_get((*guard_state)->guard))
    guard->is_pending = false;
  circuit_guard_state_free_(*guard_state);
  *guard_state = nullptr;
}

void entry_guard_connection_failed(entry_guard_handle_t *handle) {
  entry_guard_t *guard = entry_guard_handle_get(handle);
  if (!guard || !guard->in_selection)
    return;
  // A bridge that is no longer configured is not marked down, so its failure causes no event and
  // no change of directory state.
  if (guard->bridge_addr && !get_bridge_info_for_guard(guard))
    return;
  note_guard_failure(guard);
}

entry_guard_handle_t *entry_guard_handle_from_state(
    const circuit_guard_state_t *guard_state) {
  if (!guard_state)
    return nullptr;
  entry_guard_t *guard = entry_guard_handle_get(guard_state->guard);
  // The new handle is separate from the claim's own, so it stays valid after the claim is freed
  // and must be released on its own.
  return guard ? entry_guard_handle_new(guard) : nullptr;
}

bool entry_guard_could_succeed(const circuit_guard_state_t *guard_state) {
  // Checked before the null test: with guards switched off, circuits carry no claim and must not
  // be refused for that.
  if (!get_options()->UseEntryGuards_)
    return true;
  if (!guard_state)
    return false;
  const entry_guard_t *guard = entry_guard_handle_get(guard_state->guard);
  if (!guard || BUG(!guard->in_selection))
    return false;
  // Reachability plays no part: a guard marked down still counts as long as it exists and belongs
  // to a context.
  return true;
}

bool entry_guard_state_should_expire(circuit_guard_state_t *guard_state) {
  if (!guard_state || guard_state->state != CGS_WAITING_FOR_BETTER_GUARD)
    return false;
  // The comparison is strict. With a timeout of 600, a claim waiting since 1000 is kept at 1600
  // and expires at 1601.
  return guard_state->state_since <
         approx_time() - get_nonprimary_guard_idle_timeout();
}

void entry_guards_note_internet_connectivity(guard_selection_t *gs) {
  // Moves the start of the silence that note_guard_success measures, so regular traffic keeps a
  // lesser guard's success from reviving the primary guards.
  if (gs)
    gs->last_time_on_network = approx_time();
}

circuit_guard_state_t *get_guard_state_for_bridge_desc_fetch(
    const bridge_info_t *bridge) {
  entry_guard_t *guard =
      get_sampled_guard_for_bridge(get_guard_selection_info(), bridge);
  if (!guard)
    return nullptr;
  guard->last_attempt_at = approx_time();
  // The bridge is given, so the pickers are bypassed and is_pending is not set. The state chosen
  // lets success complete the claim even if the bridge is not a primary guard.
  return circuit_guard_state_new(guard, CGS_USABLE_ON_COMPLETION, nullptr);
}

// ---- Directory information ----

char *guard_selection_get_err_str_if_dir_info_missing(guard_selection_t *gs,
                                                      int using_mds,
                                                      int num_present,
                                                      int num_usable) {
  if (!gs->primary_up_to_date)
    entry_guards_update_primary(gs);
  // Looks one guard further than circuits would use, so a missing descriptor on the next guard in
  // line is noticed too.
  const int n_to_consider = get_n_primary_guards_to_use(GUARD_USAGE_CIRCUIT) + 1;
  int n_considered = 0, n_missing = 0;
  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->primary_entry_guards)) {
    entry_guard_consider_retry(guard);
    // Unreachable guards take no place in the count; the walk moves on to guards that circuits
    // could really use.
    if (guard->reachability == REACH_NO)
      continue;
    ++n_considered;
    if (!guard_has_descriptor(guard))
      ++n_missing;
    if (n_considered >= n_to_consider)
      break;
  }
  if (!n_missing)
    return nullptr;
  char *msg = nullptr;
  // The denominator is the number sought, not the number found. If circuits use 2 guards and the
  // only reachable primary one lacks its descriptor, the text says 1/3. The caller owns the
  // string.
  vek_asprintf(&msg,
               "We're missing descriptors for %d/%d of our primary entry "
               "guards (total %sdescriptors: %d/%d). That's ok. We will try "
               "to fetch missing descriptors soon.",
               n_missing, n_to_consider, using_mds ? "micro" : "", num_present,
               num_usable);
  return msg;
}

char *entry_guards_get_err_str_if_dir_info_missing(int using_mds,
                                                   int num_present,
                                                   int num_usable) {
  return guard_selection_get_err_str_if_dir_info_missing(
      get_guard_selection_info(), using_mds, num_present, num_usable);
}
