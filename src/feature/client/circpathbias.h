// Path-bias accounting: per-guard counts of circuits attempted, built and
// used, which expose a guard that fails suspiciously many circuits. Main
// thread only.
//
// Not built yet: no circuit is counted.
#pragma once

struct origin_circuit_t;

// Counts a build attempt against CIRC's guard. 0, or -1 when that guard
// is disabled for path bias. Now: 0.
int pathbias_count_build_attempt(origin_circuit_t *circ);
// Counts a successful build against CIRC's guard (once per circuit).
void pathbias_count_build_success(origin_circuit_t *circ);
// Counts a build time-out against the guard of CIRC, which reached its
// first hop.
void pathbias_count_timeout(origin_circuit_t *circ);
// Notes that the built CIRC is used for a stream (once per circuit).
void pathbias_count_use_attempt(origin_circuit_t *circ);
// Accounting when CIRC closes with REASON. 0, or -1 when CIRC is kept
// open to be probed first. Now: 0.
int pathbias_check_close(origin_circuit_t *circ, int reason);
