// Parts of the state module shared between its files and its tests.
#pragma once

#include <ctime>

struct or_state_t;

// Parses CONTENTS (the text of a state file) into a new state: the state,
// or null when the lines could not be split (*SPLIT_FAILED set) or could
// not be assigned or validated (a broken file).
or_state_t *or_state_parse(const char *contents, bool *split_failed);
// The text of the state file for STATE written at NOW: the header, then
// every value that differs from the defaults and every unknown line, each
// written so that it reads back the same. A new string.
char *or_state_text(const or_state_t *state, time_t now);

// Moves the broken state file FNAME aside to the first free "FNAME.N"
// (N < 100), or deletes it when all are taken.
void or_state_save_broken(const char *fname);
// Warns about TransportProxy lines that cannot be used; never fails.
void validate_transports_in_state(const or_state_t *state);
