// Parts of the state module shared between its files and its tests.
#pragma once

struct or_state_t;

// Moves the broken state file FNAME aside to the first free "FNAME.N"
// (N < 100), or deletes it when all are taken.
void or_state_save_broken(const char *fname);
// Warns about TransportProxy lines that cannot be used; never fails.
void validate_transports_in_state(const or_state_t *state);
