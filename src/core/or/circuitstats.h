// The circuit build-time model: the global build-time state, its lines in
// the state file, and whether learning is switched off for a set of
// options. Main thread only.
#pragma once

#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/hs/hs_service.h"

struct circuit_build_times_t;
struct or_state_t;

// The global build-time state.
const circuit_build_times_t *get_circuit_build_times(void);
circuit_build_times_t *get_circuit_build_times_mutable(void);

// Reads the histogram lines of STATE into CBT; negative on failure.
int circuit_build_times_parse_state(circuit_build_times_t *cbt,
                                    or_state_t *state);
// Writes TotalBuildTimes, CircuitBuildAbandonedCount and the
// CircuitBuildTimeBin lines of CBT into STATE.
void circuit_build_times_update_state(const circuit_build_times_t *cbt,
                                      or_state_t *state);

// True when build-time learning is off for OPTIONS: on authorities, for
// non-anonymous onion services, or with LearnCircuitBuildTimeout 0. With
// IGNORE_CONSENSUS the consensus switch is not consulted; without it the
// answer is the same here, because consensus parameters are not built
// yet. A failed state-file write, which also disables learning, is not
// consulted either until the state file reports it. Pure function of the
// options, inline so that option validation can ask it.
inline bool circuit_build_times_disabled_(const or_options_t *options,
                                          int ignore_consensus) {
  (void)ignore_consensus;
  return authdir_mode(options) ||
         hs_service_non_anonymous_mode_enabled(options) ||
         !options->LearnCircuitBuildTimeout;
}
