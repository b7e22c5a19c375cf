// The build-time model: the ring of samples, the Pareto fit and the two
// timeouts it yields, the restart of learning from an unusable history,
// and the liveness array's size.
#include "core/or/circuit/circuitstats.h"

#include <algorithm>
#include <cmath>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats_histogram.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/math/fp.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The one model the program runs on. recover_unusable compares against its address, so that
// handling some other model neither flags live circuits nor picks up the global state file by
// itself.
circuit_build_times_t circ_times;

// The state file is marked dirty once every this many new samples.
constexpr int CBT_SAVE_STATE_EVERY = 10;

// Zero marks an empty slot and CBT_ABANDONED_TIME a circuit given up on; neither is a measured
// duration.
bool is_usable(uint32_t ms) { return ms != 0 && ms != CBT_ABANDONED_TIME; }

// Wipes the contents but keeps the size. With a size of 0 nothing is written, so an unallocated
// array is fine.
void clear_liveness_array(network_liveness_t *l) {
  std::fill_n(l->timeouts_after_firsthop.get(), l->num_recent_circs, 0);
  l->firsthop_idx = 0;
}

// Steps 4 to 10 of a recompute: the fit and both timeouts, capped by what
// was observed. False when there is nothing to fit.
bool fit_timeouts(circuit_build_times_t *cbt) {
  // Xm has to come first: the alpha step takes its logarithm and the timeout step asserts that it
  // is above 0.
  cbt->Xm = circuit_build_times_get_xm(cbt);
  if (cbt->Xm == 0)
    return false;
  circuit_build_times_update_alpha(cbt);
  // The close quantile is a percentage, so 95 becomes 0.95, while the cutoff is passed on as it
  // comes.
  cbt->timeout_ms = circuit_build_times_calculate_timeout(
      cbt, circuit_build_times_quantile_cutoff());
  cbt->close_ms = circuit_build_times_calculate_timeout(
      cbt, circuit_build_times_close_quantile() / 100.0);

  // Extrapolating the curve can run past all experience: with a slowest sample of 8000 ms, a
  // fitted timeout of 9500 ms is cut to 8000.
  const uint32_t max_time = circuit_build_times_max(cbt);
  if (cbt->timeout_ms > max_time) {
    log_info(LD_CIRC,
             "Circuit build timeout of %dms is beyond the maximum build time "
             "we have ever observed. Capping it to %dms.",
             int(cbt->timeout_ms), int(max_time));
    cbt->timeout_ms = max_time;
  }
  // The close time may reach twice the slowest sample, so 20000 ms is cut to 16000 when that
  // sample is 8000. The first test keeps the doubled value within an int.
  if (max_time <= INT32_MAX / 2 - 1 && cbt->close_ms > 2.0 * max_time) {
    log_info(LD_CIRC,
             "Circuit build measurement period of %dms is more than twice "
             "the maximum build time we have ever observed. Capping it to "
             "%dms.",
             int(cbt->close_ms), int(2 * max_time));
    cbt->close_ms = 2.0 * max_time;
  }
  const double initial = circuit_build_times_initial_timeout();
  // Applied after the cap, so the initial timeout wins: a close time capped to 16000 ms rises to
  // 60000 if that is the initial value.
  cbt->close_ms = std::max(cbt->close_ms, initial);
  cbt->timeout_computed = 1;

  const int32_t min_timeout = circuit_build_times_min_timeout();
  if (cbt->timeout_ms < min_timeout) {
    log_notice(LD_CIRC, "Set buildtimeout to low value %fms. Setting to %dms",
               cbt->timeout_ms, min_timeout);
    cbt->timeout_ms = min_timeout;
    if (cbt->timeout_ms > cbt->close_ms)
      cbt->close_ms = initial;
  }
  return true;
}

// Compares whole rounded seconds, so a move from 1200 to 1400 ms counts as unchanged and gets only
// the data line.
void log_new_timeout(const circuit_build_times_t *cbt, long prev_s) {
  const long now_s = vek_lround(cbt->timeout_ms / 1000);
  const long timeout = vek_lround(cbt->timeout_ms);
  const double rate = circuit_build_times_timeout_rate(cbt);
  if (now_s == prev_s) {
    log_info(LD_CIRC,
             "Set circuit build timeout to %ldms (%fms, %fms, Xm: %d, a: %f, "
             "r: %f) based on %d circuit times",
             timeout, cbt->timeout_ms, cbt->close_ms, int(cbt->Xm), cbt->alpha,
             rate, cbt->total_build_times);
    return;
  }
  if (now_s < prev_s) {
    log_info(LD_CIRC,
             "Based on %d circuit times, it looks like we don't need to wait "
             "so long for circuits to finish. We will now assume a circuit is "
             "too slow to use after waiting %ld milliseconds.",
             cbt->total_build_times, timeout);
  } else {
    log_info(LD_CIRC,
             "Based on %d circuit times, it looks like we need to wait longer "
             "for circuits to finish. We will now assume a circuit is too "
             "slow to use after waiting %ld milliseconds.",
             cbt->total_build_times, timeout);
  }
  log_info(LD_CIRC, "Circuit timeout data: %fms, %fms, Xm: %d, a: %f, r: %f",
           cbt->timeout_ms, cbt->close_ms, int(cbt->Xm), cbt->alpha, rate);
}

}  // namespace

const circuit_build_times_t *get_circuit_build_times(void) {
  return &circ_times;
}

circuit_build_times_t *get_circuit_build_times_mutable(void) {
  return &circ_times;
}


double get_circuit_build_timeout_ms(void) { return circ_times.timeout_ms; }

double get_circuit_build_close_time_ms(void) { return circ_times.close_ms; }

// The option is in seconds and the result in milliseconds: 5 becomes 5000. Zero means not
// configured.
double circuit_build_times_get_initial_timeout(void) {
  const or_options_t *options = get_options();
  if (!options->CircuitBuildTimeout)
    return circuit_build_times_initial_timeout();
  const double configured = options->CircuitBuildTimeout * 1000.0;
  const int32_t min_timeout = circuit_build_times_min_timeout();
  // The floor applies only while timeouts are being learned; with learning disabled the configured
  // value stands as it is.
  if (!circuit_build_times_disabled(options) && configured < min_timeout) {
    log_warn(LD_CIRC, "Config CircuitBuildTimeout too low. Setting to %ds",
             min_timeout / 1000);
    return min_timeout;
  }
  return configured;
}

// Assigning a fresh object also releases any liveness array the old one owned.
void circuit_build_times_init(circuit_build_times_t *cbt) {
  *cbt = circuit_build_times_t{};
  if (!circuit_build_times_disabled(get_options())) {
    network_liveness_t &l = cbt->liveness;
    l.num_recent_circs = circuit_build_times_recent_count(nullptr);
    // make_unique zeroes the array, so no slot starts out as a timeout.
    l.timeouts_after_firsthop =
        std::make_unique<int8_t[]>(size_t(l.num_recent_circs));
  }
  cbt->timeout_ms = cbt->close_ms = circuit_build_times_get_initial_timeout();
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
}

// The size must drop to 0 along with the array, since circuit_build_times_new_consensus_params
// takes 0 to mean that there is nothing to copy and detection is being re-enabled.
void circuit_build_times_free_timeouts(circuit_build_times_t *cbt) {
  cbt->liveness.timeouts_after_firsthop.reset();
  cbt->liveness.num_recent_circs = 0;
}

// Clears the samples and counters only. Xm, alpha, both timeouts and the liveness array stay as
// they are, so a caller that wants them gone must see to it.
void circuit_build_times_reset(circuit_build_times_t *cbt) {
  std::fill(std::begin(cbt->build_times), std::end(cbt->build_times), 0);
  cbt->next_slot = 0;
  cbt->total_build_times = 0;
  cbt->timeout_computed = 0;
  cbt->succeeded_count = 0;
  cbt->timeout_count = 0;
  cbt->closed_count = 0;
}

void circuit_build_times_new_consensus_params(circuit_build_times_t *cbt,
                                              const networkstatus_t *ns) {
  network_liveness_t &l = cbt->liveness;
  if (circuit_build_times_disabled(get_options())) {
    circuit_build_times_free_timeouts(cbt);
    return;
  }
  const int n = circuit_build_times_recent_count(ns);
  const int old = l.num_recent_circs;
  if (n == old)
    return;
  if (old == 0) {
    log_notice(LD_CIRC, "Upon receiving a consensus directory, re-enabling "
               "circuit-based network failure detection.");
  } else {
    log_notice(LD_CIRC,
               "The Vek Directory Consensus has changed how many circuits we "
               "must track to detect network failures from %d to %d.",
               old, n);
  }
  vek_assert(old == 0 || l.timeouts_after_firsthop);
  // New slots start at zero: growing from 20 to 30 keeps the 20 old entries and adds 10 empty
  // ones, while shrinking keeps the front of the array.
  auto resized = std::make_unique<int8_t[]>(size_t(n));
  if (old > 0)
    std::copy_n(l.timeouts_after_firsthop.get(), std::min(old, n),
                resized.get());
  // Keeps the index inside the smaller array: at 15 with a new size of 10, it becomes 9.
  if (n < old)
    l.firsthop_idx = std::min(l.firsthop_idx, n - 1);
  l.timeouts_after_firsthop = std::move(resized);
  l.num_recent_circs = n;
}

// Restarts the waiting period that circuit_build_times_needs_circuits_now measures.
void circuit_build_times_update_last_circ(circuit_build_times_t *cbt) {
  cbt->last_launch_at = approx_time();
}

int circuit_build_times_add_time(circuit_build_times_t *cbt, uint32_t ms) {
  // Zero is refused because it would read as an empty slot. A refused sample leaves the ring
  // untouched.
  if (ms == 0 || ms > uint32_t(INT32_MAX)) {
    log_warn(LD_BUG,
             "Circuit build time is too large (%u).This is probably a bug.",
             ms);
    vek_assert_nonfatal_once(ms > 0 && ms <= uint32_t(INT32_MAX));
    return -1;
  }
  log_debug(LD_CIRC, "Adding circuit build time %u", ms);
  cbt->build_times[cbt->next_slot] = ms;
  // The slot wraps around, so a full ring overwrites its oldest sample while the total stays at
  // the ring's size.
  cbt->next_slot = (cbt->next_slot + 1) % CBT_NCIRCUITS_TO_OBSERVE;
  if (cbt->total_build_times < CBT_NCIRCUITS_TO_OBSERVE)
    cbt->total_build_times++;
  // The state is fetched only after it is known to be loaded, so the order of these tests matters.
  if (cbt->total_build_times % CBT_SAVE_STATE_EVERY == 0 &&
      !get_options()->AvoidDiskWrites && or_state_loaded())
    or_state_mark_dirty(get_or_state(), 0);
  return 0;
}

// Only occupied bins are returned, in ascending order. If the bin width were 10, samples of 23, 27
// and 41 ms would give bin 2 with a count of 2 and bin 4 with a count of 1.
std::vector<cbt_bin_t> circuit_build_times_histogram(
    const circuit_build_times_t *cbt) {
  std::vector<uint32_t> bins;
  for (uint32_t ms : cbt->build_times) {
    if (is_usable(ms))
      bins.push_back(ms / CBT_BIN_WIDTH);
  }
  // Sorting puts equal bins side by side, so the loop below only has to look at the last entry.
  std::sort(bins.begin(), bins.end());
  std::vector<cbt_bin_t> hist;
  for (uint32_t b : bins) {
    if (hist.empty() || hist.back().bin != b)
      hist.push_back({b, 0});
    hist.back().count++;
  }
  return hist;
}

// Abandoned circuits are left out because their marker is not a duration. The result is 0 when
// there is no real sample.
uint32_t circuit_build_times_max(const circuit_build_times_t *cbt) {
  uint32_t max_time = 0;
  for (uint32_t ms : cbt->build_times) {
    if (ms != CBT_ABANDONED_TIME)
      max_time = std::max(max_time, ms);
  }
  return max_time;
}

int circuit_build_times_count_abandoned(const circuit_build_times_t *cbt) {
  return int(std::count(std::begin(cbt->build_times),
                        std::end(cbt->build_times), CBT_ABANDONED_TIME));
}

// Xm is the average of the fullest bins, weighted by their counts: if a bin at 500 ms holds 6
// samples and one at 800 ms holds 3, two modes give 5400 / 9 = 600.
uint32_t circuit_build_times_get_xm(const circuit_build_times_t *cbt) {
  std::vector<cbt_bin_t> hist = circuit_build_times_histogram(cbt);
  const int modes = circuit_build_times_num_modes();
  uint64_t n = 0;
  uint64_t weighted = 0;
  for (int i = 0; i < modes && !hist.empty(); ++i) {
    // The first bin with the largest count: ties go to the faster bin.
    auto mode = std::max_element(
        hist.begin(), hist.end(),
        [](const cbt_bin_t &a, const cbt_bin_t &b) { return a.count < b.count; });
    n += mode->count;
    weighted += uint64_t(mode->count) * cbt_bin_to_ms(mode->bin);
    // Takes this bin out of the running so that the next round finds the next fullest. When there
    // are fewer bins than modes, the extra rounds add nothing.
    mode->count = 0;
  }
  if (n == 0) {
    log_warn(LD_CIRC,
             "No valid circuit build time data out of %d times, %u modes, "
             "have_timeout=%d, %lfms",
             cbt->total_build_times, unsigned(modes), cbt->timeout_computed,
             cbt->timeout_ms);
    // Zero tells fit_timeouts that there is nothing to fit.
    return 0;
  }
  return uint32_t(weighted / n);
}

// The maximum likelihood estimate of a Pareto shape: the number of samples divided by the sum of
// ln(sample / Xm). With Xm at 100 and samples of 100, 200 and 400 the sum is about 2.08, so alpha
// is about 1.44. Abandoned circuits stay out of both parts.
void circuit_build_times_update_alpha(circuit_build_times_t *cbt) {
  const double log_xm = std::log(double(cbt->Xm));
  double a = 0;
  int n = 0;
  int abandoned_count = 0;
  for (uint32_t ms : cbt->build_times) {
    if (ms == 0)
      continue;
    // Xm is an average, so real samples can lie below it. They count as Xm and add nothing to the
    // spread, where their true logarithm would pull the sum down.
    if (ms < cbt->Xm) {
      a += log_xm;
      n++;
    } else if (ms == CBT_ABANDONED_TIME) {
      abandoned_count++;
    } else {
      a += std::log(double(ms));
      n++;
    }
  }
  // The ring and its counter must agree. A mismatch is reported, but the fit goes on with the n
  // counted here.
  if (n != cbt->total_build_times - abandoned_count) {
    log_err(LD_CIRC, "Discrepancy in build times count: %d vs %d", n,
            cbt->total_build_times);
    vek_assert_nonfatal(n==cbt->total_build_times-abandoned_count);
  }
  // Subtracting n times ln Xm once replaces a subtraction for each sample.
  a -= n * log_xm;
  // Every sample equal to Xm leaves no spread: an infinitely steep shape.
  cbt->alpha = a > 0 ? n / a : INFINITY;
}

// Inverts the Pareto distribution: the time within which the given share of circuits finishes is
// Xm / (1 - quantile)^(1 / alpha). With Xm at 1000, alpha at 2 and a quantile of 0.75, the divisor
// is 0.5 and the result 2000 ms.
double circuit_build_times_calculate_timeout(const circuit_build_times_t *cbt,
                                             double quantile) {
  vek_assert(quantile >= 0 && quantile < 1);
  vek_assert(cbt->Xm > 0);
  // The ceiling is the answer when alpha is not positive or the power underflows to 0. An infinite
  // alpha needs no special case: the power is 1 and the result is Xm.
  double ret = CBT_BUILD_TIME_MAX;
  if (cbt->alpha > 0) {
    const double p = std::pow(1.0 - quantile, 1.0 / cbt->alpha);
    if (p > 0)
      ret = cbt->Xm / p;
  }
  ret = std::min(ret, CBT_BUILD_TIME_MAX);
  vek_assert(ret > 0);
  return ret;
}

// Abandoned circuits count towards the total as well, so passing this test does not promise a
// usable sample.
bool circuit_build_times_enough_to_compute(const circuit_build_times_t *cbt) {
  return cbt->total_build_times >= circuit_build_times_min_circs();
}

double circuit_build_times_timeout_rate(const circuit_build_times_t *cbt) {
  if (cbt->total_build_times == 0)
    return 0;
  // Empty slots are skipped explicitly, although the division is by the number of filled ones: 20
  // slow samples out of 100 give 0.2.
  const auto timeouts = std::count_if(
      std::begin(cbt->build_times), std::end(cbt->build_times),
      [cbt](uint32_t ms) { return ms != 0 && ms >= cbt->timeout_ms; });
  return double(timeouts) / cbt->total_build_times;
}

double circuit_build_times_close_rate(const circuit_build_times_t *cbt) {
  if (cbt->total_build_times == 0)
    return 0;
  return double(circuit_build_times_count_abandoned(cbt)) /
         cbt->total_build_times;
}

void circuit_build_times_set_timeout(circuit_build_times_t *cbt) {
  // When the recovery resets the history it has already set both timeouts and sent its event, so
  // there is nothing left to compute.
  if (circuit_build_times_disabled(get_options()) ||
      circuit_build_times_recover_unusable(cbt, nullptr))
    return;
  // Must be read before fit_timeouts overwrites the timeout, as the log compares old with new.
  const long prev_s = vek_lround(cbt->timeout_ms / 1000);
  if (!circuit_build_times_enough_to_compute(cbt) || !fit_timeouts(cbt))
    return;
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_COMPUTED);
  log_new_timeout(cbt, prev_s);
}

// Returns 1 only when the history was reset. A null state is allowed; for the global model the
// loaded state is then used.
int circuit_build_times_recover_unusable(circuit_build_times_t *cbt,
                                         or_state_t *state) {
  if (cbt->total_build_times == 0 ||
      circuit_build_times_disabled(get_options()))
    return 0;
  const int abandoned = circuit_build_times_count_abandoned(cbt);
  // If the ring held 1000 samples and the fit needed 100, then 40 usable ones in a full ring would
  // cause a reset, but 40 among 500 would not, since more may still arrive.
  const auto usable = int(std::count_if(std::begin(cbt->build_times),
                                        std::end(cbt->build_times), is_usable));
  // The ring and its counter disagree, so the history is left alone instead of being judged on
  // unreliable counts.
  if (abandoned + usable != cbt->total_build_times)
    return 0;
  // Reset only a history without a single usable sample, or a full ring
  // that still holds too few of them to fit.
  if (usable > 0 && (abandoned + usable < CBT_NCIRCUITS_TO_OBSERVE ||
                     usable >= circuit_build_times_min_circs()))
    return 0;

  // Saved because both fields are overwritten below, while the log line and the new values still
  // need the old ones.
  const double old_timeout = cbt->timeout_ms;
  const double old_close = cbt->close_ms;
  const double base =
      std::max(circuit_build_times_get_initial_timeout(),
               double(circuit_build_times_initial_timeout()));
  circuit_build_times_reset(cbt);
  cbt->Xm = 0;
  cbt->alpha = 0;
  clear_liveness_array(&cbt->liveness);
  // Circuits already building were timed against the old history: they
  // give no sample to the new one.
  if (cbt == &circ_times) {
    for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
             circuit_get_global_origin_circuit_list()))
      circ->build_measurement_flags |= CBT_FLAG_PREDATES_RESET;
  }

  // The timeout never drops below where learning starts.
  auto sane = [base](double ms) {
    // A NaN, infinite or negative timeout from the old history is replaced by the base before it
    // can enter the comparisons.
    return std::isfinite(ms) && ms >= 0 ? ms : base;
  };
  // With a base of 60000 ms, an old timeout of 20000 rises to 60000 and one of 90000 is kept.
  cbt->timeout_ms = std::min(std::max(sane(old_timeout), base),
                             CBT_BUILD_TIME_MAX);
  // The close time is built on the new timeout, so it can never end up below it.
  cbt->close_ms = std::min(std::max(cbt->timeout_ms, sane(old_close)),
                           CBT_BUILD_TIME_MAX);

  if (cbt == &circ_times && !state && or_state_loaded())
    state = get_or_state();
  if (state) {
    // With AvoidDiskWrites set, the write is put off by an hour.
    or_state_mark_dirty(state, get_options()->AvoidDiskWrites
                                   ? approx_time() + 3600
                                   : 0);
  }
  cbt_control_event_buildtimeout_set(cbt, BUILDTIMEOUT_SET_EVENT_RESET);
  static ratelim_t restart_limit = ratelim_init(300);
  log_fn_ratelim(&restart_limit, LOG_NOTICE, LD_CIRC,
                 "CBT history has %s completed observations; restarting "
                 "conservative learning. samples=%d abandoned=%d usable=%d "
                 "soft_ms=%.0f->%.0f close_ms=%.0f->%.0f",
                 usable == 0 ? "no" : "insufficient", abandoned + usable,
                 abandoned, usable, old_timeout, cbt->timeout_ms, old_close,
                 cbt->close_ms);
  return 1;
}

// The exact opposite of circuit_build_times_enough_to_compute, using the same threshold.
bool circuit_build_times_needs_circuits(const circuit_build_times_t *cbt) {
  return cbt->total_build_times < circuit_build_times_min_circs();
}

// Spaces out the test circuits: samples must be lacking, and more than the test interval must have
// passed since the last launch.
bool circuit_build_times_needs_circuits_now(const circuit_build_times_t *cbt) {
  return circuit_build_times_needs_circuits(cbt) &&
         approx_time() - cbt->last_launch_at >
             circuit_build_times_test_frequency();
}
