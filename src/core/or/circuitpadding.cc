// No padding machine is built yet, so there is nothing to keep or free.
#include "core/or/circuitpadding.h"

#include "core/or/relay_msg_st.h"

void circpad_machines_init(void) {}

void circpad_new_consensus_params(const networkstatus_t *) {}

void circpad_machines_free(void) {}

void circpad_free_all(void) {}

// The event hooks read neither the circuit nor their other arguments, so calling them changes no
// state, whatever the order.
void circpad_machine_event_circ_added_hop(origin_circuit_t *) {}

void circpad_machine_event_circ_built(origin_circuit_t *) {}

void circpad_machine_event_circ_purpose_changed(origin_circuit_t *) {}

void circpad_machine_event_circ_has_streams(origin_circuit_t *) {}

void circpad_machine_event_circ_has_no_streams(origin_circuit_t *) {}

// REASON plays no part: with no machine running, nothing holds a circuit open and the close goes
// ahead.
bool circpad_marked_circuit_for_padding(circuit_t *, int) { return false; }

void circpad_circuit_free_all_machineinfos(circuit_t *) {}

void circpad_deliver_unrecognized_cell_events(circuit_t *, cell_direction_t) {}

void circpad_deliver_sent_relay_cell_events(circuit_t *, uint8_t) {}

void circpad_deliver_recognized_relay_cell_events(circuit_t *, uint8_t,
                                                  crypt_path_t *) {}

void circpad_machine_event_circ_has_no_relay_early(origin_circuit_t *) {}

// Neither the circuit nor the layer hint is looked at, so the result depends on the command alone:
// a DROP gives 0 whichever hop it came from.
int circpad_check_received_cell(const relay_msg_t *msg, circuit_t *,
                                crypt_path_t *) {
  // Returning 0 for the padding commands keeps them from the relay dispatcher.
  switch (msg->command) {
    case RELAY_COMMAND_DROP:
    case RELAY_COMMAND_PADDING_NEGOTIATE:
    case RELAY_COMMAND_PADDING_NEGOTIATED:
      return 0;
    default:
      return 1;
  }
}
