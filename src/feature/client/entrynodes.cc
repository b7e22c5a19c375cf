// Until guard selection exists there is no list of our own: the lines read
// from the state are accepted and left where they are, so that a state
// written by a later build keeps its guards.
#include "feature/client/entrynodes.h"

int entry_guards_parse_state(or_state_t *state, int set, char **msg) {
  (void)state;
  (void)set;
  (void)msg;
  return 0;
}

void entry_guards_update_state(or_state_t *state) { (void)state; }

int guards_update_all(void) { return 0; }

void entry_guards_free_all(void) {}

void purge_vanguards_lite(void) {}

void entry_guard_cancel(circuit_guard_state_t **) {}
void circuit_guard_state_free_(circuit_guard_state_t *) {}
