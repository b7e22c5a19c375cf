// The circuit build-time model: a ring of the last 1000 build times of
// three-hop circuits, fitted to a Pareto distribution whose quantiles give
// the time after which a building circuit is given up for use
// (timeout_ms) and the longer time after which it is closed (close_ms).
// The history survives restarts as a histogram in the state file. One
// process-wide model, owned by this module; callers borrow it through
// get_circuit_build_times*. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

struct networkstatus_t;
struct or_options_t;
struct or_state_t;

// Samples kept in the ring.
inline constexpr int CBT_NCIRCUITS_TO_OBSERVE = 1000;
// Width of a histogram bin, ms.
inline constexpr int CBT_BIN_WIDTH = 10;
// Ring value of a circuit closed before it completed.
inline constexpr uint32_t CBT_ABANDONED_TIME = INT32_MAX - 1;
// Largest computed time, ms.
inline constexpr double CBT_BUILD_TIME_MAX = INT32_MAX;

// Whether the network answers at all, and which recent circuits timed out
// after their first hop.
struct network_liveness_t {
  time_t last_live_at = 0;  // wall-clock second of the last activity seen
  int nonlive_timeout_count = 0;  // timeouts while nothing was seen
  // Owned; num_recent_circs entries: 1 timed out after the first hop, 0
  // succeeded. Null when the length is 0.
  std::unique_ptr<int8_t[]> timeouts_after_firsthop;
  int num_recent_circs = 0;
  int firsthop_idx = 0;  // next slot of timeouts_after_firsthop
};

struct circuit_build_times_t {
  // Build times in ms: 0 empty, CBT_ABANDONED_TIME abandoned.
  uint32_t build_times[CBT_NCIRCUITS_TO_OBSERVE] = {};
  int next_slot = 0;          // where the next sample goes
  int total_build_times = 0;  // samples stored, at most 1000
  network_liveness_t liveness;
  time_t last_launch_at = 0;  // wall clock of the latest origin circuit
  uint32_t Xm = 0;            // Pareto scale, ms
  double alpha = 0;           // Pareto shape
  int timeout_computed = 0;   // a timeout was computed from data
  double timeout_ms = 0;
  double close_ms = 0;
  uint32_t succeeded_count = 0;
  uint32_t timeout_count = 0;
  uint32_t closed_count = 0;
};

// The process-wide model.
const circuit_build_times_t *get_circuit_build_times(void);
circuit_build_times_t *get_circuit_build_times_mutable(void);

// Network activity was seen now: the liveness record starts over; after
// non-live timeouts, recording resumes (with a notice) and a silence of
// more than 180 s asks the relay to re-check its descriptor.
void circuit_build_times_network_is_live(circuit_build_times_t *cbt);
// True while no timeout was counted without network activity.
bool circuit_build_times_network_check_live(const circuit_build_times_t *cbt);

// True when learning is off: the last state-file write failed, we are a
// directory authority, the consensus switches it off ("cbtdisabled"; not
// asked with IGNORE_CONSENSUS), a non-anonymous onion service is
// configured, or LearnCircuitBuildTimeout is 0.
bool circuit_build_times_disabled_(const or_options_t *options,
                                   int ignore_consensus);
bool circuit_build_times_disabled(const or_options_t *options);

// Empties CBT; when learning is on, sizes the liveness array from the
// consensus. Both timeouts start at the starting timeout.
void circuit_build_times_init(circuit_build_times_t *cbt);
// Frees the liveness array (exit).
void circuit_build_times_free_timeouts(circuit_build_times_t *cbt);
// Empties the ring and the counters; fit, timeouts and liveness stay.
void circuit_build_times_reset(circuit_build_times_t *cbt);
// Resizes the liveness array for the consensus NS (null: the current one).
void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns);
// Notes the launch of an origin circuit at the approximate time.
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt);
// Whether the model still needs circuits to learn from.
bool circuit_build_times_needs_circuits(const circuit_build_times_t *cbt);
// Also more than "cbttestfreq" seconds passed since the last launch.
bool circuit_build_times_needs_circuits_now(const circuit_build_times_t *cbt);

// Stores the build time MS (or CBT_ABANDONED_TIME). 0, or -1 for a time
// that is 0 or above INT32_MAX.
int circuit_build_times_add_time(circuit_build_times_t *cbt, uint32_t ms);
// Refits the model and the timeouts from the ring.
void circuit_build_times_set_timeout(circuit_build_times_t *cbt);
// Restarts learning when the history cannot yield a model: only abandoned
// samples, or a full ring with too few usable ones. STATE (may be null)
// is marked dirty. 1 when it reset, else 0.
int circuit_build_times_recover_unusable(circuit_build_times_t *cbt,
                                         or_state_t *state);

// The Pareto scale: weighted midpoint of the most frequent bins; 0 when
// there are no usable samples.
uint32_t circuit_build_times_get_xm(const circuit_build_times_t *cbt);
// Sets alpha, the maximum-likelihood shape for the current Xm.
void circuit_build_times_update_alpha(circuit_build_times_t *cbt);
// The fitted distribution's quantile Q (0 <= Q < 1), ms.
double circuit_build_times_calculate_timeout(const circuit_build_times_t *cbt,
                                             double quantile);

bool circuit_build_times_enough_to_compute(const circuit_build_times_t *cbt);
// Share of ring samples at or over timeout_ms; of abandoned samples.
double circuit_build_times_timeout_rate(const circuit_build_times_t *cbt);
double circuit_build_times_close_rate(const circuit_build_times_t *cbt);

// The consensus timeout before enough data exists, ms.
int32_t circuit_build_times_initial_timeout(void);
// The timeout learning starts from: CircuitBuildTimeout when set, else
// the initial timeout.
double circuit_build_times_get_initial_timeout(void);
double get_circuit_build_timeout_ms(void);
double get_circuit_build_close_time_ms(void);

// Consensus parameters of the model, within their ranges.
double circuit_build_times_quantile_cutoff(void);        // cbtquantile/100
int32_t circuit_build_times_close_quantile(void);        // cbtclosequantile,
                                                         // percent
int32_t circuit_build_times_num_modes(void);             // cbtnummodes
int32_t circuit_build_times_recent_count(const networkstatus_t *ns);
int32_t circuit_build_times_max_timeouts(void);          // cbtmaxtimeouts
int32_t circuit_build_times_min_circs(void);             // cbtmincircs
int32_t circuit_build_times_test_frequency(void);        // cbttestfreq, s
int32_t circuit_build_times_min_timeout(void);           // cbtmintimeout
int32_t circuit_build_times_max_open_circs(void);        // cbtmaxopencircs
int32_t circuit_build_times_learning_idle_timeout(void); // cbtlearntimeout

// The histogram lines of STATE into CBT (the model is reinitialised
// first). 0, or -1 for a broken history, which leaves CBT empty. At most
// 1000 samples are kept, drawn at random in bounded memory whatever the
// counts claim.
int circuit_build_times_parse_state(circuit_build_times_t *cbt,
                                    or_state_t *state);
// Writes TotalBuildTimes, CircuitBuildAbandonedCount and the
// CircuitBuildTimeBin lines of CBT into STATE. While learning is off the
// loaded lines are left as they are.
void circuit_build_times_update_state(const circuit_build_times_t *cbt,
                                      or_state_t *state);

// Measurement of real circuits. Bits of origin_circuit_t's
// build_measurement_flags:
inline constexpr uint16_t CBT_FLAG_TIMEOUT_RELAXED = 0x4;
inline constexpr uint16_t CBT_FLAG_SAMPLE_DONE = 0x8;
inline constexpr uint16_t CBT_FLAG_TIMEOUT_COUNTED = 0x10;
inline constexpr uint16_t CBT_FLAG_PREDATES_RESET = 0x20;
inline constexpr uint16_t CBT_FLAG_TIMEOUT_PENDING = 0x40;
inline constexpr uint16_t CBT_FLAG_WATCH_FIRSTHOP = 0x80;
inline constexpr uint16_t CBT_FLAG_EXPIRY_NOTED = 0x100;
inline constexpr uint16_t CBT_FLAG_EXCLUDED = 0x200;

struct origin_circuit_t;

// A hop of CIRC completed: a late first hop, the sample of a three-hop
// build, or the decision that it is too slow to use.
void circuit_build_times_handle_completed_hop(origin_circuit_t *circ);
// CIRC's build timed out.
void circuit_build_times_count_circ_timeout(origin_circuit_t *circ);
// CIRC is too slow to use; it is kept only to measure how long it takes.
void circuit_build_times_mark_circ_as_measurement_only(origin_circuit_t *circ);
// A timeout of CIRC before its first hop opened counts towards network
// change only if the first hop opens while CIRC is older than the timeout.
void circuit_build_times_qualify_timeout(origin_circuit_t *circ, time_t now);
// Whether CIRC may still give a sample.
bool circuit_build_times_circ_can_record(const origin_circuit_t *circ);

// Counting primitives. count_close returns 1 when it recorded an
// abandoned sample, else 0. START_TIME: wall-clock second of creation.
void circuit_build_times_count_timeout(circuit_build_times_t *cbt,
                                       int did_onehop);
void circuit_build_times_network_circ_success(circuit_build_times_t *cbt);
int circuit_build_times_count_close(circuit_build_times_t *cbt, int did_onehop,
                                    time_t start_time);

// Expiry diagnostics, summarized in the log at most every 300 seconds.
// The origin circuit CIRC was marked for close with REASON.
void circuit_build_times_note_connection_failure(origin_circuit_t *circ,
                                                 int reason);
// CIRC expired while building.
void circuit_build_times_note_expiry(origin_circuit_t *circ);
// A circuit timed out on an open first-hop channel; RETIRED: that channel
// was then marked bad for new circuits.
void circuit_build_times_note_channel_timeout(int retired);
void circuit_build_times_report_diagnostics(time_t now);

// The diagnostic counters, for tests.
struct cbt_expiry_diagnostics_t {
  uint64_t prefix_hops[3];
  uint64_t post_prefix, open_channel, other_channel, late_firsthop,
      completed, abandoned, excluded, connection_failed, channels_retired,
      firsthop_preserved;
  time_t last_report_at;
  bool reported;
};
cbt_expiry_diagnostics_t *circuit_build_times_diagnostics(void);
