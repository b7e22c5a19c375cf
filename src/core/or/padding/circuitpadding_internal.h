// Helpers shared by the files of the circuit-padding module (runtime,
// events, registry and negotiation); not for other modules. Main thread
// only.
#pragma once

#include <cstdint>

#include "core/or/padding/circuitpadding_machine_st.h"

struct circuit_t;
struct origin_circuit_t;

// The circuit's global identifier on an origin circuit, else 0 (logs).
uint32_t circpad_circuit_global_id(const circuit_t *circ);
// The definition in MI's slot (null once it was emptied).
const circpad_machine_spec_t *circpad_machine_of(
    const circpad_machine_runtime_t *mi);
// Whether MI holds a running copy of its state's bins.
bool circpad_is_token_removal_supported(const circpad_machine_runtime_t *mi);
// One draw from DIST; 0 (a bug) for an untyped one.
double circpad_distribution_sample(circpad_distribution_t dist);
// The start of bin BIN of MI's state in microseconds, RTT estimate added
// when the state uses it; infinite at or past the last bin.
circpad_delay_t circpad_histogram_bin_to_usec(
    const circpad_machine_runtime_t *mi, int bin);
// Raises bins-empty when the running bins ran out, then the length event
// when the length did: 1 when either changed the state (MI may be freed).
int circpad_check_machine_token_supply(circpad_machine_runtime_t *mi);
// The state bits of CIRC compared with a definition's state masks.
uint32_t circpad_circuit_state(const origin_circuit_t *circ);
// The relay-list definition numbered NUM, or null.
const circpad_machine_spec_t *circpad_relay_machine_by_num(unsigned num);
