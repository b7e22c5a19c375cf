// Circuit padding machines: the built-in machines that shape traffic on
// onion-service circuits, their registry and their consensus parameters.
// The module owns the machine lists. Main thread only.
//
// Not built yet: no machine is built or registered and no circuit is
// padded; the machines arrive with circuit padding. Padding messages that
// arrive are consumed without an answer.
#pragma once

#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct origin_circuit_t;
struct relay_msg_t;
enum cell_direction_t : int;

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

// Relay-cell events for the machines: a cell passed on without being read
// (DIRECTION as it travels), a relay message of RELAY_COMMAND sent, one
// received for this node from LAYER_HINT (null on a relay circuit), and
// an origin circuit that spent its last RELAY_EARLY cell. Now: no machine
// runs.
void circpad_deliver_unrecognized_cell_events(circuit_t *circ,
                                              cell_direction_t direction);
void circpad_deliver_sent_relay_cell_events(circuit_t *circ,
                                            uint8_t relay_command);
void circpad_deliver_recognized_relay_cell_events(circuit_t *circ,
                                                  uint8_t relay_command,
                                                  crypt_path_t *layer_hint);
void circpad_machine_event_circ_has_no_relay_early(origin_circuit_t *circ);
// Offers MSG, received on CIRC from LAYER_HINT (null on a relay circuit),
// to the padding machines: 0 when they consumed it, 1 when the relay
// dispatcher goes on. Now: DROP, PADDING_NEGOTIATE and PADDING_NEGOTIATED
// are consumed without an answer; 1 for every other command.
int circpad_check_received_cell(const relay_msg_t *msg, circuit_t *circ,
                                crypt_path_t *layer_hint);
