/*
 * Keeps four arrays of outcome counts, one for each kind of onion-service cell, indexed by the
 * action's enum value. Incrementing and reading both reach a counter through one bounds-checked
 * helper, with the array size deduced as a template argument. An unknown action is reported as a
 * bug and then counts nothing or reads 0.
 */
#include "feature/relay/relay_metrics.h"

#include "lib/err/util_bug.h"

namespace {

uint64_t est_intro_counts[EST_INTRO_ACTION_COUNT_];
uint64_t est_rend_counts[EST_REND_ACTION_COUNT_];
uint64_t intro1_counts[INTRO1_ACTION_COUNT_];
uint64_t rend1_counts[REND1_ACTION_COUNT_];

// The counter of ACTION in COUNTS, or null (bug) for an unknown one.
template <size_t N>
uint64_t *action_counter(uint64_t (&counts)[N], int action) {
  // The enum's closing count value is out of range too: est_intro_counts has 4 slots, so 0 to 3
  // pass and 4 is refused.
  if (BUG(action < 0 || size_t(action) >= N)) return nullptr;
  return &counts[action];
}

template <size_t N>
void increment(uint64_t (&counts)[N], int action) {
  if (uint64_t *c = action_counter(counts, action))
    ++*c;
}

template <size_t N>
uint64_t get(uint64_t (&counts)[N], int action) {
  const uint64_t *c = action_counter(counts, action);
  return c ? *c : 0;
}

}  // namespace

void relay_increment_est_intro_action(relay_est_intro_action_t action) {
  increment(est_intro_counts, action);
}
void relay_increment_est_rend_action(relay_est_rend_action_t action) {
  increment(est_rend_counts, action);
}
void relay_increment_intro1_action(relay_intro1_action_t action) {
  increment(intro1_counts, action);
}
void relay_increment_rend1_action(relay_rend1_action_t action) {
  increment(rend1_counts, action);
}

uint64_t relay_get_est_intro_action(relay_est_intro_action_t action) {
  return get(est_intro_counts, action);
}
uint64_t relay_get_est_rend_action(relay_est_rend_action_t action) {
  return get(est_rend_counts, action);
}
uint64_t relay_get_intro1_action(relay_intro1_action_t action) {
  return get(intro1_counts, action);
}
uint64_t relay_get_rend1_action(relay_rend1_action_t action) {
  return get(rend1_counts, action);
}
