// Network-status documents: the consensus this process uses, its cached
// files and the schedule of its downloads. Main thread only.
//
// Consensus handling is not built yet: there is never a consensus, and the
// loads, schedules and resets have nothing to act on.
// Not built yet: consensus parameters; without a consensus every parameter
// is its default, unless a test stands in for a consensus's parameters.
#pragma once

#include <cstdint>
#include <ctime>

struct networkstatus_t;  // opaque: a parsed consensus

// The newest consensus, or null. Now: always null.
networkstatus_t *networkstatus_get_latest_consensus(void);
// The consensus method that CONSENSUS was made with. Now: 0 (there is
// never a consensus to ask).
int networkstatus_get_consensus_method(const networkstatus_t *consensus);
// Loads the cached and unverified consensus files of each flavour. 0 or
// -1. Now: 0.
int router_reload_consensus_networkstatus(void);
// Launches the consensus downloads that are due at NOW. Now: nothing.
void update_networkstatus_downloads(time_t now);
// Reschedules the next consensus fetch from NOW after the fetch options
// changed. Now: nothing to schedule.
void update_consensus_networkstatus_fetch_time(time_t now);
// Forgets consensus download failures. Now: nothing.
void router_reset_status_download_failures(void);
// Frees every consensus (exit). Now: nothing.
void networkstatus_free_all(void);

// The integer parameter NAME of consensus NS (null: the current one),
// clamped to [MIN_VAL, MAX_VAL]; DEFAULT_VAL unchanged when there is no
// consensus or it lacks the parameter. Now: the value a test installed,
// clamped, else DEFAULT_VAL.
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val);
// Tests: make the current consensus carry NAME=VALUE, or carry nothing.
void networkstatus_set_param_for_testing(const char *name, int32_t value);
void networkstatus_clear_params_for_testing(void);
