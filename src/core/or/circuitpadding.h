// Circuit padding machines: the built-in machines that shape traffic on
// onion-service circuits, their registry and their consensus parameters.
// The module owns the machine lists. Main thread only.
//
// Not built yet: no machine is built or registered and no circuit is
// padded; the machines arrive with circuit padding.
#pragma once

struct circuit_t;
struct origin_circuit_t;

struct networkstatus_t;

// Builds the built-in machines at start-up. Now: none are built.
void circpad_machines_init(void);
// Installs the padding parameters of CONSENSUS (defaults when null). Now:
// nothing reads them, so nothing is stored.
void circpad_new_consensus_params(const networkstatus_t *consensus);
// Frees the machine lists at exit. Now: there are none.
void circpad_machines_free(void);
// Frees whatever circuit-padding state is left at exit. Now: none.
void circpad_free_all(void);

// Events of an origin circuit that may set up, start or stop its padding
// machines: a hop was added, it is built, its purpose changed, it got its
// first stream, it lost its last one. Now: no machine runs.
void circpad_machine_event_circ_added_hop(origin_circuit_t *circ);
void circpad_machine_event_circ_built(origin_circuit_t *circ);
void circpad_machine_event_circ_purpose_changed(origin_circuit_t *circ);
void circpad_machine_event_circ_has_streams(origin_circuit_t *circ);
void circpad_machine_event_circ_has_no_streams(origin_circuit_t *circ);
// True when a padding machine keeps CIRC open instead of closing it with
// REASON. Now: false.
bool circpad_marked_circuit_for_padding(circuit_t *circ, int reason);
// Frees CIRC's machine runtimes.
void circpad_circuit_free_all_machineinfos(circuit_t *circ);
