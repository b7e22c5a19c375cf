// No multiplexer exists yet: channels run without one.
#include "core/or/circuitmux.h"

// None of the functions below reads its arguments, so each can be called with the null returned
// here.
circuitmux_t *circuitmux_alloc(void) { return nullptr; }
void circuitmux_free_(circuitmux_t *) {}
void circuitmux_set_policy(circuitmux_t *, const circuitmux_policy_t *) {}
void circuitmux_detach_all_circuits(circuitmux_t *, smartlist_t *) {}
void circuitmux_mark_destroyed_circids_usable(circuitmux_t *, channel_t *) {}
unsigned circuitmux_num_active_circuits(const circuitmux_t *) { return 0; }
unsigned circuitmux_num_circuits(const circuitmux_t *) { return 0; }
unsigned circuitmux_num_cells(const circuitmux_t *) { return 0; }
// Null even after circuitmux_set_policy, which stores nothing.
const circuitmux_policy_t *circuitmux_get_policy(const circuitmux_t *) {
  return nullptr;
}
// 0 gives no preference, so a caller that sorts by this sees all multiplexers as equal.
int circuitmux_compare_muxes(circuitmux_t *, circuitmux_t *) { return 0; }
