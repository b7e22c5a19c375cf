// The consensus parameters of the build-time model, each read within its
// range, and the switches that turn learning off.
#include "core/or/circuit/circuitstats.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/log/log.h"
#include "lib/math/fp.h"

namespace {

// Describes each consensus parameter by name, default and range, and reads them all through
// read_param, which leaves the clamping to the consensus lookup. Two values also depend on another
// parameter: the close quantile and the initial timeout are raised by raised_to when they fall
// below the timeout quantile and the minimum timeout. Nothing is cached, so a new consensus takes
// effect at the next call.
struct cbt_param_t {
  const char *name;
  int32_t default_val;
  int32_t min_val;
  int32_t max_val;
};

constexpr cbt_param_t CBT_DISABLED{"cbtdisabled", 0, 0, 1};
constexpr cbt_param_t CBT_NUM_MODES{"cbtnummodes", 10, 1, 20};
constexpr cbt_param_t CBT_RECENT_COUNT{"cbtrecentcount", 20, 3, 1000};
// This may exceed the length of the window that cbtrecentcount sets. The threshold then cannot be
// reached and a change of network speed is never reported.
constexpr cbt_param_t CBT_MAX_TIMEOUTS{"cbtmaxtimeouts", 18, 3, 10000};
constexpr cbt_param_t CBT_MIN_CIRCS{"cbtmincircs", 100, 1, 10000};
constexpr cbt_param_t CBT_QUANTILE{"cbtquantile", 80, 10, 99};
// Has the same range as cbtquantile, so raising it to that value keeps it at 99 or less and the
// quantile below 1.
constexpr cbt_param_t CBT_CLOSE_QUANTILE{"cbtclosequantile", 99, 10, 99};
constexpr cbt_param_t CBT_TEST_FREQ{"cbttestfreq", 10, 1, INT32_MAX};
constexpr cbt_param_t CBT_MIN_TIMEOUT{"cbtmintimeout", 10, 10, INT32_MAX};
constexpr cbt_param_t CBT_INITIAL_TIMEOUT{"cbtinitialtimeout", 60000, 10,
                                          INT32_MAX};
constexpr cbt_param_t CBT_MAX_OPEN_CIRCS{"cbtmaxopencircs", 10, 0, 14};
constexpr cbt_param_t CBT_LEARN_TIMEOUT{"cbtlearntimeout", 180, 10, 60000};

// The parameter P of NS (null: the current consensus). With learning
// switched off by option, a caller still asking is worth a debug line.
int32_t read_param(const cbt_param_t &p, const char *getter,
                   const networkstatus_t *ns = nullptr) {
  // Gives the default when the consensus does not set the parameter, and otherwise its value
  // clamped to the range.
  const int32_t v = networkstatus_get_param(ns, p.name, p.default_val,
                                            p.min_val, p.max_val);
  if (!get_options()->LearnCircuitBuildTimeout)
    log_debug(LD_BUG, "%s() called, %s is %d", getter, p.name, v);
  return v;
}

// VALUE, or MIN with a warning when a consensus set the parameter NAME
// below what the other parameters allow.
int32_t raised_to(int32_t value, int32_t min, const char *name) {
  if (value >= min)
    return value;
  log_warn(LD_DIR, "Consensus parameter %s is too small, raising to %d",
           name, min);
  return min;
}

}  // namespace

bool circuit_build_times_disabled_(const or_options_t *options,
                                   int ignore_consensus) {
  // Any one condition is enough. The consensus is skipped on request, so a caller can learn
  // whether this side alone switches learning off.
  return did_last_state_file_write_fail() || authdir_mode(options) ||
         (!ignore_consensus && read_param(CBT_DISABLED, __func__) != 0) ||
         hs_service_non_anonymous_mode_enabled(options) ||
         !options->LearnCircuitBuildTimeout;
}

bool circuit_build_times_disabled(const or_options_t *options) {
  return circuit_build_times_disabled_(options, 0);
}

double circuit_build_times_quantile_cutoff(void) {
  // Divides by a double; whole-number division would turn 80 into 0 instead of 0.8.
  return read_param(CBT_QUANTILE, __func__) / 100.0;
}

// The cutoff comes as a fraction and is rounded back to percent, because 0.29 * 100 lands just
// below 29 and a plain cast would give 28. With cbtclosequantile 50 and cbtquantile 80 the result
// is 80.
int32_t circuit_build_times_close_quantile(void) {
  // The close time is never shorter than the timeout.
  return raised_to(
      read_param(CBT_CLOSE_QUANTILE, __func__),
      int32_t(vek_lround(circuit_build_times_quantile_cutoff() * 100)),
      CBT_CLOSE_QUANTILE.name);
}

int32_t circuit_build_times_num_modes(void) {
  return read_param(CBT_NUM_MODES, __func__);
}

// Takes a consensus so that the window can be sized for the one passed in; the other getters read
// the current one.
int32_t circuit_build_times_recent_count(const networkstatus_t *ns) {
  return read_param(CBT_RECENT_COUNT, __func__, ns);
}

int32_t circuit_build_times_max_timeouts(void) {
  return read_param(CBT_MAX_TIMEOUTS, __func__);
}

int32_t circuit_build_times_min_circs(void) {
  return read_param(CBT_MIN_CIRCS, __func__);
}

int32_t circuit_build_times_test_frequency(void) {
  return read_param(CBT_TEST_FREQ, __func__);
}

int32_t circuit_build_times_min_timeout(void) {
  return read_param(CBT_MIN_TIMEOUT, __func__);
}

int32_t circuit_build_times_max_open_circs(void) {
  return read_param(CBT_MAX_OPEN_CIRCS, __func__);
}

int32_t circuit_build_times_learning_idle_timeout(void) {
  return read_param(CBT_LEARN_TIMEOUT, __func__);
}

// With cbtmintimeout at 100000 and the default of 60000, the result is 100000, so learning does
// not start below the minimum.
int32_t circuit_build_times_initial_timeout(void) {
  const int32_t min = circuit_build_times_min_timeout();
  return raised_to(read_param(CBT_INITIAL_TIMEOUT, __func__), min,
                   CBT_INITIAL_TIMEOUT.name);
}
