// Circuit padding: machines that send padding cells (DROP messages) on a
// circuit and react to its traffic, their registry, the negotiation that
// starts and stops a relay's machine, and their consensus parameters.
// The module owns the machine lists; a circuit owns the runtimes in its
// padding_info slots and borrows the definitions in padding_machine.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/padding/circuitpadding_machine_st.h"

struct circuit_t;
struct crypt_path_t;
struct origin_circuit_t;
struct relay_msg_t;
enum cell_direction_t : int;

struct networkstatus_t;

// Creates the machine lists and registers the built-in machines.
void circpad_machines_init(void);
// Rereads the padding parameters of CONSENSUS (defaults when null).
void circpad_new_consensus_params(const networkstatus_t *consensus);
// Frees both machine lists and their definitions; a second call finds
// nothing.
void circpad_machines_free(void);
void circpad_free_all(void);

// Events of an origin circuit that may set up, start or stop its padding
// machines: a hop was added, it is built, its purpose changed, it got its
// first stream, it lost its last one. Each but the first shuts down the
// machines that no longer match; each then adds the matching ones.
void circpad_machine_event_circ_added_hop(origin_circuit_t *circ);
void circpad_machine_event_circ_built(origin_circuit_t *circ);
void circpad_machine_event_circ_purpose_changed(origin_circuit_t *circ);
void circpad_machine_event_circ_has_streams(origin_circuit_t *circ);
void circpad_machine_event_circ_has_no_streams(origin_circuit_t *circ);
// True when a padding machine keeps CIRC open instead of closing it with
// REASON: the circuit then takes purpose 15 instead of being marked.
bool circpad_marked_circuit_for_padding(circuit_t *circ, int reason);
// Frees CIRC's machine runtimes.
void circpad_circuit_free_all_machineinfos(circuit_t *circ);

// Relay-cell events for the machines: a cell passed on without being read
// (DIRECTION as it travels), a relay message of RELAY_COMMAND sent, one
// received for this node from LAYER_HINT (null on a relay circuit), and
// an origin circuit that spent its last RELAY_EARLY cell.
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
// dispatcher goes on. DROP and both negotiation messages are consumed
// (the negotiation answered where it is due); any other message on a
// circuit kept open for padding is dropped.
int circpad_check_received_cell(const relay_msg_t *msg, circuit_t *circ,
                                crypt_path_t *layer_hint);

// ---- Registry --------------------------------------------------------------

// Gives MACHINE an owned, zeroed array of NUM_STATES states (clamped to
// CIRCPAD_MAX_MACHINE_STATES) whose transitions are all "ignore".
void circpad_machine_states_init(circpad_machine_spec_t *machine,
                                 circpad_statenum_t num_states);
// Appends MACHINE (owned by the list from now on) to the origin list when
// ORIGIN, else to the relay list: 0. An invalid definition is refused with
// a warning and stays the caller's: -1.
int circpad_register_padding_machine(circpad_machine_spec_t *machine,
                                     bool origin);
// The registered definitions: count and entry I (null past the end).
int circpad_machine_list_len(bool origin);
const circpad_machine_spec_t *circpad_machine_list_get(bool origin, int i);
// The purpose's bit in the purpose masks: 1 << (purpose - 5); an OR-side
// purpose gives 0 and one above 37 every bit (both bugs).
uint32_t circpad_circ_purpose_to_mask(uint8_t circ_purpose);

// ---- Machines on a circuit -------------------------------------------------

// Sets MACHINE up in its slot of CIRC with a new counter; -1 (logged) when
// the side is wrong or the slot is taken.
int circpad_setup_machine_on_circ(circuit_t *circ,
                                  const circpad_machine_spec_t *machine);
// Adds every origin machine whose conditions hold to CIRC's free slots,
// negotiating each with its target hop.
void circpad_add_matching_machines(origin_circuit_t *on_circ);
// Frees the runtime in slot IDX of CIRC (its timer too); the definition
// stays in the slot.
void circpad_circuit_machineinfo_free_idx(circuit_t *circ, int idx);
// Frees the machines numbered MACHINE_NUM (with counter MACHINE_CTR unless
// 0) and empties their slots; whether any was freed.
bool free_circ_machineinfos_with_machine_num(circuit_t *circ,
                                             int machine_num,
                                             uint32_t machine_ctr);

// ---- Negotiation -----------------------------------------------------------

inline constexpr uint8_t CIRCPAD_COMMAND_STOP = 1;
inline constexpr uint8_t CIRCPAD_COMMAND_START = 2;
inline constexpr uint8_t CIRCPAD_RESPONSE_OK = 1;
inline constexpr uint8_t CIRCPAD_RESPONSE_ERR = 2;

// Client: asks hop TARGET_HOPNUM of CIRC to start or stop (COMMAND)
// machine MACHINE_NUM with MACHINE_CTR. 0, or -1 when the hop is not open
// or lacks the capability, or the message cannot be sent.
int circpad_negotiate_padding(origin_circuit_t *circ,
                              circpad_machine_num_t machine_num,
                              uint8_t target_hopnum, uint8_t command,
                              uint32_t machine_ctr);
// Relay: answers toward the client; whether it was sent.
bool circpad_padding_negotiated(circuit_t *circ,
                                circpad_machine_num_t machine_num,
                                uint8_t command, uint8_t response,
                                uint32_t machine_ctr);
// Handlers of a received request (relay) and answer (client): 0, or -1
// when the message is refused (logged at protocol-warning level).
int circpad_handle_padding_negotiate(circuit_t *circ,
                                     const relay_msg_t *msg);
int circpad_handle_padding_negotiated(circuit_t *circ,
                                      const relay_msg_t *msg,
                                      crypt_path_t *layer_hint);
// Sends RELAY_COMMAND with BODY to hop TARGET_HOPNUM of CIRC: 0, or -1
// when that hop does not exist or is not open.
int circpad_send_command_to_hop(origin_circuit_t *circ, uint8_t hopnum,
                                uint8_t relay_command, const uint8_t *payload,
                                size_t payload_len);

// ---- Runtime ---------------------------------------------------------------

// Runs EVENT on MI: 1 when the state changed, else 0. MI may be freed
// when the machine ends; callers do not touch it after a change.
int circpad_machine_spec_transition(circpad_machine_runtime_t *mi,
                                    circpad_event_t event);
// Schedules the next padding cell of MI: 1 when that changed the state.
int circpad_machine_schedule_padding(circpad_machine_runtime_t *mi);
// Sends one padding cell for MI now: 1 when that changed or ended it.
int circpad_send_padding_cell_for_callback(circpad_machine_runtime_t *mi);
// A delay drawn from MI's current state; CIRCPAD_DELAY_INFINITE for none.
circpad_delay_t circpad_machine_sample_delay(circpad_machine_runtime_t *mi);
// The bin of MI's current state that holds USEC.
circpad_hist_index_t circpad_histogram_usec_to_bin(
    const circpad_machine_runtime_t *mi, circpad_delay_t usec);
// The internal events; each returns 1 when the state changed.
int circpad_internal_event_infinity(circpad_machine_runtime_t *mi);
int circpad_internal_event_bins_empty(circpad_machine_runtime_t *mi);
int circpad_internal_event_state_length_up(circpad_machine_runtime_t *mi);
// The state MI is in, or null in the end state or a state that does not
// exist (a bug).
const circpad_state_t *circpad_machine_current_state(
    const circpad_machine_runtime_t *mi);

// ---- Cell events -----------------------------------------------------------

void circpad_cell_event_nonpadding_sent(circuit_t *on_circ);
void circpad_cell_event_nonpadding_received(circuit_t *on_circ);
void circpad_cell_event_padding_sent(circuit_t *on_circ);
void circpad_cell_event_padding_received(circuit_t *on_circ);
// Whether HOP is the target hop of a machine of origin circuit CIRC.
bool circpad_padding_is_from_expected_hop(circuit_t *circ, crypt_path_t *hop);
// Applies one token removal to MI for a non-padding cell sent now.
void circpad_machine_remove_token(circpad_machine_runtime_t *mi);

// ---- Module-wide state -----------------------------------------------------

// Whether padding is switched off, or reduced, by consensus or option.
bool circpad_is_padding_disabled(void);
bool circpad_is_padding_reduced(void);
// Cells sent by all machines since start, and the limit on queued cells.
uint64_t circpad_global_padding_sent(void);
uint64_t circpad_global_nonpadding_sent(void);
void circpad_note_global_padding_sent(void);
void circpad_note_global_nonpadding_sent(void);
bool circpad_global_limit_reached(void);
int circpad_max_circ_queued_cells(void);
// Test hook: zeroes the global counts.
void circpad_reset_global_counts_for_testing(void);
