// Path-bias accounting: per-guard counts of circuits attempted, built,
// closed cleanly, collapsed, timed out, used and used successfully, which
// expose a guard that fails suspiciously many circuits (steering the
// client onto paths it likes). Rates below the tunables are noticed,
// warned about and, with PathBiasDropGuards, disable the guard. A circuit
// closing before its stream succeeded is first probed with a test stream,
// to tell a broken exit from a lying guard. The counters are stored in the
// guards' state lines. Every time is approx_time(). Main thread only.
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

// Whether a circuit is counted (origin_circuit_t::pb_count_status).
inline constexpr unsigned PATHBIAS_COUNT_UNDECIDED = 0;
inline constexpr unsigned PATHBIAS_COUNT_IGNORED = 1;
inline constexpr unsigned PATHBIAS_COUNT_COUNTED = 2;

// The name of path-bias state STATE ("unknown" outside the enum).
const char *pathbias_state_to_string(uint8_t state);

// ---- Circuit hooks ----
// The second hop of CIRC is about to get its keys: counts a build attempt
// against its guard. 0, or -1 when that guard is disabled for path bias
// (the caller abandons CIRC).
int pathbias_count_build_attempt(origin_circuit_t *circ);
// CIRC is fully built: counts a success (once per circuit).
void pathbias_count_build_success(origin_circuit_t *circ);
// CIRC's build timed out: counts a timeout unless it was used successfully.
void pathbias_count_timeout(origin_circuit_t *circ);
// A stream (or onion-service use) was attached to the built CIRC.
void pathbias_count_use_attempt(origin_circuit_t *circ);
// A stream on CIRC succeeded; counts the use attempt first when that was
// skipped. The guard's count follows when CIRC closes.
void pathbias_mark_use_success(origin_circuit_t *circ);
// A stream was detached from CIRC for a retry: "use succeeded" goes back
// to "use attempted".
void pathbias_mark_use_rollback(origin_circuit_t *circ);
// CIRC is about to close with REASON: counts its outcome. 0, or -1 when
// a probe was sent instead and CIRC must stay open until it is answered.
int pathbias_check_close(origin_circuit_t *circ, int reason);
// MSG arrived on the probing circuit CIRC (purpose path-bias testing;
// both must be given): 0 when it answers the probe (use success, CIRC
// closed), else -1.
int pathbias_check_probe_response(circuit_t *circ, const relay_msg_t *msg);
// Counts MSG, a late message for a half-closed stream of CIRC, as valid
// data when that stream still accepts it (TRUNCATED is processed too).
void pathbias_count_valid_cells(circuit_t *circ, const relay_msg_t *msg);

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
// open circuits that got that far.
double pathbias_get_close_success_count(const entry_guard_t *guard);
double pathbias_get_use_success_count(const entry_guard_t *guard);
