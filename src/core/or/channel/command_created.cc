// CREATED, CREATED_FAST and CREATED2: the next hop answered a CREATE we
// sent, either for our own circuit or for one we extend for a client.
#include "app/config/config.h"
#include "core/mainloop/cell_stats.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/channel/command_internal.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "lib/err/vekerr.h"
#include "lib/log/log.h"

namespace {

// Our own circuit: finish the hop and go on to the next.
void finish_origin_hop(origin_circuit_t *circ, const created_cell_t *reply) {
  log_debug(LD_OR, "at OP. Finishing handshake.");
  int r = circuit_finish_handshake(circ, reply);
  if (r < 0) {
    // The callees return a negated close reason, so a result of -5 closes the circuit with reason
    // 5. Anything they return below zero must therefore stay a valid reason once its sign is
    // flipped.
    circuit_mark_for_close(&circ->base_, -r);
    return;
  }
  log_debug(LD_OR, "Moving to next skin.");
  // This must follow the finished handshake, because the request for the next hop travels through
  // the hops built so far.
  r = circuit_send_next_onion_skin(circ);
  if (r < 0) {
    log_info(LD_OR, "circuit_send_next_onion_skin failed.");
    circuit_mark_for_close(&circ->base_, -r);
  }
}

// A circuit we extend for a client: the answer goes back as EXTENDED2
// (or EXTENDED for the older reply forms).
void relay_extended_back(circuit_t *circ, const created_cell_t *reply) {
  log_debug(LD_OR, "Converting created cell to extended relay cell, sending.");
  extended_cell_t extended;
  extended.cell_type = reply->cell_type == CELL_CREATED2
                           ? RELAY_COMMAND_EXTENDED2
                           : RELAY_COMMAND_EXTENDED;
  extended.created_cell = *reply;
  uint8_t command = 0;
  uint16_t len = 0;
  uint8_t payload[RELAY_BODY_MAX_LEN];
  const int severity = get_protocol_warning_severity_level();
  // The formatter picks the relay command and sets the length along with the body, so command and
  // len mean something only once this check has passed.
  if (extended_cell_format(&command, &len, payload, &extended) < 0) {
    log_fn(severity, LD_OR, "Can't format extended cell.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  // A body that fits the local buffer can still exceed what this circuit carries for this command.
  // A length equal to the limit is sent; one byte more closes the circuit.
  if (len > circuit_max_relay_payload(circ, nullptr, command)) {
    log_fn(severity, LD_OR, "Created cell too big to package.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  // Stream 0 addresses the circuit itself rather than one of its streams. The layer is null
  // because a relay answering toward the client holds no crypt path to choose a hop from.
  relay_send_command_from_edge_(0, circ, command,
                                reinterpret_cast<const char *>(payload), len,
                                nullptr, VEK_SHORT_FILE_, __LINE__);
}

}  // namespace

// Finds the circuit, checks that the cell came from its next-hop side, parses the reply and passes
// it to one of the two finishers above. An unknown circuit only costs the cell; a failure after
// the lookup closes the circuit.
void command_process_created_cell(cell_t *cell, channel_t *chan) {
  ++stats_n_created_cells_processed;
  circuit_t *circ = circuit_get_by_circid_channel(cell->circ_id, chan);
  if (!circ) {
    log_info(LD_OR,
             "(circID %u) unknown circ (probably got a destroy earlier). "
             "Dropping.",
             unsigned(cell->circ_id));
    return;
  }
  // The lookup can also find a relay circuit through its client side, where no CREATED may arrive.
  // Both the id and the channel are compared, since the same id may be in use on another channel.
  if (circ->n_circ_id != cell->circ_id || circ->n_chan != chan) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "got created cell from Vek client? Closing.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  created_cell_t reply;
  // Parsing comes before the split so that both finishers get a filled reply; after a failure here
  // its contents must not be used.
  if (created_cell_parse(&reply, cell) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_OR,
           "Unparseable created cell.");
    circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  if (CIRCUIT_IS_ORIGIN(circ))
    finish_origin_hop(TO_ORIGIN_CIRCUIT(circ), &reply);
  else
    relay_extended_back(circ, &reply);
}
