// The bandwidth history's steps at a given time, for the module's tests,
// benchmarks and fuzz harness. Main thread only.
#pragma once

#include <ctime>

struct or_state_t;

// bwhist_init with NOW as the current time.
void bwhist_init_at(time_t now);
// bwhist_load_state with NOW as the current time.
int bwhist_load_state_at(or_state_t *state, time_t now, char **err);
