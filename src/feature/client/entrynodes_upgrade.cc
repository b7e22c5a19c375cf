// Circuits built through non-primary guards wait until every primary guard
// is known to be down; then the best of them become usable.
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Whether guard A outranks guard B.
bool entry_guard_has_higher_priority(const entry_guard_t *a,
                                     const entry_guard_t *b) {
  // A guard does not outrank itself, which lets several circuits on the same guard be upgraded
  // together.
  if (a == b)
    return false;
  const bool a_confirmed = a->confirmed_idx >= 0;
  const bool b_confirmed = b->confirmed_idx >= 0;
  // Confirmed beats unconfirmed, and of two confirmed guards the lower index wins: index 0
  // outranks index 3, which outranks index -1.
  if (a_confirmed || b_confirmed) {
    if (a_confirmed && b_confirmed)
      return a->confirmed_idx < b->confirmed_idx;
    return a_confirmed;
  }
  // Of two unconfirmed guards, both pending, the one tried earlier wins. If neither is pending the
  // answer is false both ways, which is a tie.
  if (a->is_pending && b->is_pending)
    return a->last_attempt_at < b->last_attempt_at;
  return a->is_pending && !b->is_pending;
}

circuit_guard_state_t *state_of(origin_circuit_t *circ) {
  return origin_circuit_get_guard_state(circ);
}

// An empty primary list also gives true. The walk stops at the first guard that is not down.
bool all_primary_guards_down(guard_selection_t *gs) {
  for (entry_guard_t *guard :
       smartlist_items<entry_guard_t>(gs->primary_entry_guards)) {
    // Must come before the test: a guard whose retry is due may leave REACH_NO here, and then it
    // holds the waiting circuits back.
    entry_guard_consider_retry(guard);
    if (guard->reachability != REACH_NO)
      return false;
  }
  return true;
}

// The circuits of ALL that hold a live claim on a guard of GS.
smartlist_t *circuits_with_guards_of(guard_selection_t *gs,
                                     const smartlist_t *all) {
  // The list borrows its circuits, so the caller frees the list and not the elements. Each circuit
  // in it has a guard state, which is why the helpers below use state_of without a null test.
  smartlist_t *out = smartlist_new();
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(all)) {
    const circuit_guard_state_t *state = state_of(circ);
    if (!state || circ->base_.marked_for_close)
      continue;
    const entry_guard_t *guard = entry_guard_handle_get(state->guard);
    if (guard && guard->in_selection == gs)
      smartlist_add(out, circ);
  }
  return out;
}

int count_in_state(const smartlist_t *circs, uint8_t state) {
  int n = 0;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(circs))
    n += state_of(circ)->state == state;
  return n;
}

// The first circuit of CIRCS in STATE (younger than SINCE when non-zero)
// that outranks BEST under RST; null when none does.
origin_circuit_t *outranking_circuit(const smartlist_t *circs, uint8_t state,
                                     time_t since,
                                     const entry_guard_restriction_t *rst,
                                     origin_circuit_t *best, int *count) {
  origin_circuit_t *found = nullptr;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(circs)) {
    const circuit_guard_state_t *cs = state_of(circ);
    // A zero SINCE turns the age test off. With SINCE 985, a circuit that entered its state at 985
    // is skipped and one from 986 counts.
    if (cs->state != state || (since && cs->state_since <= since))
      continue;
    if (circ_state_has_higher_priority(circ, rst, best)) {
      // The count is added to and not reset, so the caller starts it at 0. The loop goes on after
      // the first find to complete it.
      ++*count;
      if (!found)
        found = circ;
    }
  }
  return found;
}

// Null when no circuit waits. Only a strictly higher circuit replaces the best so far, so among
// equals the first in the list stays.
origin_circuit_t *best_waiting_circuit(const smartlist_t *circs) {
  origin_circuit_t *best = nullptr;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(circs)) {
    if (state_of(circ)->state != CGS_WAITING_FOR_BETTER_GUARD)
      continue;
    if (!best || circ_state_has_higher_priority(circ, nullptr, best))
      best = circ;
  }
  return best;
}

}  // namespace

// Both circuits must have a guard state. If A's guard is gone the answer is false, even when B's
// is gone too. If only B's is gone it is true, before RST is looked at. RST is tested on A's guard
// alone.
bool circ_state_has_higher_priority(origin_circuit_t *a,
                                    const entry_guard_restriction_t *rst,
                                    origin_circuit_t *b) {
  const circuit_guard_state_t *state_a = state_of(a);
  const circuit_guard_state_t *state_b = state_of(b);
  vek_assert(state_a && state_b);
  const entry_guard_t *guard_a = entry_guard_handle_get(state_a->guard);
  const entry_guard_t *guard_b = entry_guard_handle_get(state_b->guard);
  if (!guard_a)
    return false;
  if (!guard_b)
    return true;
  if (rst && !entry_guard_obeys_restriction(guard_a, rst))
    return false;
  return entry_guard_has_higher_priority(guard_a, guard_b);
}

// Waiting circuits are upgraded when the primary guards are all down and neither a complete
// circuit nor a recent pending one outranks the best of them. Upgraded circuits are appended to
// NEWLY_COMPLETE and the result is true; otherwise no circuit changes state and the result is
// false.
bool entry_guards_upgrade_waiting_circuits(guard_selection_t *gs,
                                           const smartlist_t *all_circuits,
                                           smartlist_t *newly_complete) {
  vek_assert(gs && all_circuits && newly_complete);
  // The check below walks the primary list, so the list must be current first.
  if (!gs->primary_up_to_date)
    entry_guards_update_primary(gs);
  if (!all_primary_guards_down(gs)) {
    log_debug(LD_GUARD,
              "Considered upgrading guard-stalled circuits, but not all "
              "primary guards were definitely down.");
    return false;
  }
  smartlist_t *circs = circuits_with_guards_of(gs, all_circuits);
  origin_circuit_t *best = best_waiting_circuit(circs);
  if (!best) {
    log_debug(LD_GUARD, "Considered upgrading guard-stalled circuits, but "
              "didn't find any.");
    smartlist_free(circs);
    return false;
  }
  // May be null. A rival whose guard breaks this restriction could not take the place of the best
  // circuit, so it does not block it.
  const entry_guard_restriction_t *rst = state_of(best)->restriction;
  const int n_waiting = count_in_state(circs, CGS_WAITING_FOR_BETTER_GUARD);
  const int n_complete = count_in_state(circs, CGS_COMPLETE);
  int n_better = 0;
  if (outranking_circuit(circs, CGS_COMPLETE, 0, rst, best, &n_better)) {
    log_debug(LD_GUARD,
              "Considered upgrading guard-stalled circuits: found %d complete "
              "and %d guard-stalled. At least one complete circuit had higher "
              "priority, so not upgrading.",
              n_complete, n_waiting);
    smartlist_free(circs);
    return false;
  }
  const time_t now = approx_time();
  // A pending circuit blocks only while it is recent. At time 1000 with a timeout of 15, those
  // that entered the state after 985 still block.
  const time_t young = now - get_nonprimary_guard_connect_timeout();
  int n_blockers = 0;
  if (outranking_circuit(circs, CGS_USABLE_IF_NO_BETTER_GUARD, young, rst,
                         best, &n_blockers)) {
    log_debug(LD_GUARD,
              "Considered upgrading guard-stalled circuits: found %d "
              "guard-stalled, but %d pending circuit(s) had higher guard "
              "priority, so not upgrading.",
              n_waiting, n_blockers);
    smartlist_free(circs);
    return false;
  }
  int n_upgraded = 0;
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(circs)) {
    circuit_guard_state_t *state = state_of(circ);
    if (state->state != CGS_WAITING_FOR_BETTER_GUARD)
      continue;
    // Without a restriction, equals of the best circuit go too: with waiting circuits on confirmed
    // guards 3, 3 and 5, both on 3 are upgraded. With a restriction only the best one goes, since
    // the checks above were made under its restriction alone.
    if (rst ? circ != best : circ_state_has_higher_priority(best, nullptr, circ))
      continue;
    state->state = CGS_COMPLETE;
    state->state_since = now;
    smartlist_add(newly_complete, circ);
    ++n_upgraded;
  }
  // At least one circuit was upgraded, because the best one is waiting and does not outrank
  // itself. The BUG test below holds the loop to that.
  log_info(LD_GUARD,
           "Considered upgrading guard-stalled circuits: found %d "
           "guard-stalled, %d complete. %d of the guard-stalled circuit(s) "
           "had high enough priority to upgrade.",
           n_waiting, n_complete, n_upgraded);
  (void)BUG(n_upgraded < 1);
  smartlist_free(circs);
  return true;
}
