// Path-bias accounting: per-guard counts of circuits attempted, built and
// used, which expose a guard that fails suspiciously many circuits. Main
// thread only.
//
// Not built yet: no circuit is counted.
#pragma once

#include <cstdint>

struct circuit_t;
struct entry_guard_t;
struct or_options_t;
struct origin_circuit_t;
struct relay_msg_t;

// Where an origin circuit stands in path-bias accounting.
enum path_state_t : uint8_t {
  PATH_STATE_NEW_CIRC = 0,
  PATH_STATE_BUILD_ATTEMPTED = 1,
  PATH_STATE_BUILD_SUCCEEDED = 2,
  PATH_STATE_USE_ATTEMPTED = 3,
  PATH_STATE_USE_SUCCEEDED = 4,
  PATH_STATE_USE_FAILED = 5,
  PATH_STATE_ALREADY_COUNTED = 6,
};

// The name of path-bias state STATE ("unknown" outside the enum).
const char *pathbias_state_to_string(uint8_t state);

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
// Whether MSG on the path-bias probe circuit CIRC answers its probe: 0
// (CIRC is then closed), else -1. Now: no probe is sent; -1.
int pathbias_check_probe_response(circuit_t *circ, const relay_msg_t *msg);
// Records that CIRC carried a stream successfully / takes that back when
// the stream is retried elsewhere. Now: nothing is counted.
void pathbias_mark_use_success(origin_circuit_t *circ);
void pathbias_mark_use_rollback(origin_circuit_t *circ);
// Counts MSG, which a half-closed stream accepted, as valid data on CIRC.
// Now: not counted.
void pathbias_count_valid_cells(circuit_t *circ, const relay_msg_t *msg);

// ---- Client streams ----
// Records that a stream on CIRC succeeded (or failed in a way that says
// nothing about the path). Now: not counted.
void pathbias_mark_use_success(origin_circuit_t *circ);

// ---- Tunables and per-guard counts ----
// The close-success rate below which a guard fails an extreme amount of
// circuits: PathBiasExtremeRate when set, else pb_extremepct / 100.
double pathbias_get_extreme_rate(const or_options_t *options);
// The same for stream use: PathBiasExtremeUseRate, else
// pb_extremeusepct / 100.
double pathbias_get_extreme_use_rate(const or_options_t *options);
// Whether guards failing at the extreme rates are disabled:
// PathBiasDropGuards unless "auto", else pb_dropguards.
bool pathbias_get_dropguards(const or_options_t *options);
// GUARD's circuits closed after success / used successfully, counting its
// open circuits that got that far. Now: no circuit is counted, so only
// the stored counts.
double pathbias_get_close_success_count(const entry_guard_t *guard);
double pathbias_get_use_success_count(const entry_guard_t *guard);
