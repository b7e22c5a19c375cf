// The multipath (conflux) settings: cached copies of the consensus
// parameters that tune multipath circuit sets, the share of exits that
// support them, and the one question every multipath path asks first,
// whether multipath is enabled. Main thread only.
#pragma once

#include <cstdint>

struct circuit_t;
struct networkstatus_t;

// Re-reads every multipath parameter from consensus NS (null: defaults or
// the current one) and, when NS has entries, recounts the share of usable
// exits that support multipath. Called on every new consensus.
void conflux_params_new_consensus(const networkstatus_t *ns);

// Whether multipath may be used at all (CIRC null) or on CIRC: congestion
// control on, on CIRC's last hop (origin) or on CIRC itself (relay), and
// the ConfluxEnabled option (auto follows "cfx_enabled"). A relay with the
// option at 0 warns hourly.
bool conflux_is_enabled(const circuit_t *circ);

// Cached parameter values (see the consensus parameter of the same name).
uint8_t conflux_params_get_max_linked_set(void);       // cfx_max_linked_set
uint8_t conflux_params_get_max_unlinked_leg_retry(void);
uint8_t conflux_params_get_num_legs_set(void);         // cfx_num_legs_set
uint8_t conflux_params_get_max_legs_set(void);         // at least 3
uint32_t conflux_params_get_max_oooq(void);            // cfx_max_oooq_bytes
// Sets a client keeps ready: 0 while no exit supports multipath, 1 while
// fewer than cfx_low_exit_threshold of them do, else cfx_max_prebuilt_set.
uint8_t conflux_params_get_max_prebuilt(void);
