// Bandwidth history: bytes read and written per interval, kept across
// restarts in the state file's "BWHistory..." lines. Main thread only.
//
// So far only the state hooks exist: nothing is counted, and the lines
// read from the state are kept as they are.
#pragma once

struct or_state_t;

// Starts empty histories at start-up (frees any existing ones). Now:
// nothing to start.
void bwhist_init(void);
// Frees the histories at exit. Now: nothing to free.
void bwhist_free_all(void);

// Writes the history into STATE's BWHistory variables.
void bwhist_update_state(or_state_t *state);
// Reads the history from STATE. 0, or -1 with a new error text in *ERR.
int bwhist_load_state(or_state_t *state, char **err);
