// Entry guards: the guard list the client keeps across restarts in the
// state file's "Guard" lines. Main thread only.
//
// Not built yet: guard selection. Only the state hooks exist, and no
// guard is ever selected: the guard lines are kept as the state file
// holds them, and no circuit or connection holds a guard claim.
#pragma once

struct circuit_guard_state_t;
struct or_state_t;

// Parses the guard lines of STATE; with SET, the result becomes the guard
// list. 0, or -1 with a new error text in *MSG.
int entry_guards_parse_state(or_state_t *state, int set, char **msg);
// Writes the current guard list into STATE's guard lines.
void entry_guards_update_state(or_state_t *state);

// Re-evaluates every guard selection after new options or directory
// information: non-zero when the guard context changed, so that circuits
// built under the old one are abandoned. Now: no guard selection exists,
// nothing changes, 0.
int guards_update_all(void);
// Frees every guard selection (exit). Now: nothing to free.
void entry_guards_free_all(void);
// Forgets the second-layer (vanguard-lite) guards so that new ones are
// chosen (NEWNYM). Now: none are kept.
void purge_vanguards_lite(void);

// A circuit's or connection's claim on an entry guard: cancelling gives
// it up (and clears *STATE's pointer to nothing else); freeing releases
// the record. Both accept null. Now: no claim is ever made.
void entry_guard_cancel(circuit_guard_state_t **state);
void circuit_guard_state_free_(circuit_guard_state_t *state);
