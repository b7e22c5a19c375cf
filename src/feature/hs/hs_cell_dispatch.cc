// Hands each onion-service relay message to its handler: the relay side
// (introduction and rendezvous points) for relayed circuits, the client
// and service sides for origin circuits.
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_intropoint.h"
#include "feature/hs/hs_rendpoint.h"
#include "feature/hs/hs_service.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// What was done with one message: its handler's result, or not handled.
struct dispatch_t {
  // Separate from result because 0 is both a handler's success and the filler for a command that
  // no case matched. The result means something only when this is true.
  bool handled;
  int result;
};

// The two switches sort by the kind of circuit as well as the command: an origin-side command such
// as INTRODUCE2 falls to the default here and comes back unhandled, so the caller drops it.
// Handlers take the body before the length, the reverse of this function's own order.
dispatch_t dispatch_relayed(or_circuit_t *circ, int command, size_t length,
                            const uint8_t *body) {
  switch (command) {
    case RELAY_COMMAND_ESTABLISH_INTRO:
      return {true, hs_intro_received_establish_intro(circ, body, length)};
    case RELAY_COMMAND_ESTABLISH_RENDEZVOUS:
      return {true, rend_mid_establish_rendezvous(circ, body, length)};
    case RELAY_COMMAND_INTRODUCE1:
      return {true, hs_intro_received_introduce1(circ, body, length)};
    case RELAY_COMMAND_RENDEZVOUS1:
      return {true, rend_mid_rendezvous(circ, body, length)};
    default:
      return {false, 0};
  }
}

dispatch_t dispatch_origin(origin_circuit_t *circ, int command, size_t length,
                           const uint8_t *body) {
  switch (command) {
    case RELAY_COMMAND_INTRODUCE2:
      return {true, hs_service_receive_introduce2(circ, body, length)};
    case RELAY_COMMAND_RENDEZVOUS2:
      return {true, hs_client_receive_rendezvous2(circ, body, length)};
    case RELAY_COMMAND_INTRO_ESTABLISHED:
      return {true, hs_service_receive_intro_established(circ, body, length)};
    case RELAY_COMMAND_RENDEZVOUS_ESTABLISHED:
      return {true, hs_client_receive_rendezvous_acked(circ, body, length)};
    case RELAY_COMMAND_INTRODUCE_ACK:
      return {true, hs_client_receive_introduce_ack(circ, body, length)};
    default:
      return {false, 0};
  }
}

// Mirrors the cases of dispatch_relayed. A command added to that switch must be added here too, or
// the caller reports a bug even though a handler takes the message.
bool is_relay_side_command(int command) {
  return command == RELAY_COMMAND_ESTABLISH_INTRO ||
         command == RELAY_COMMAND_ESTABLISH_RENDEZVOUS ||
         command == RELAY_COMMAND_INTRODUCE1 ||
         command == RELAY_COMMAND_RENDEZVOUS1;
}

bool is_origin_side_command(int command) {
  return command == RELAY_COMMAND_INTRODUCE2 ||
         command == RELAY_COMMAND_RENDEZVOUS2 ||
         command == RELAY_COMMAND_INTRO_ESTABLISHED ||
         command == RELAY_COMMAND_RENDEZVOUS_ESTABLISHED ||
         command == RELAY_COMMAND_INTRODUCE_ACK;
}

}  // namespace

// At most one of or_circ and origin_circ gets set. An origin circuit that fails its checks leaves
// both null, so no handler sees the message and it ends in the drop branch at the bottom.
void rend_process_relay_cell(circuit_t *circ, const crypt_path_t *layer_hint,
                             int command, size_t length,
                             const uint8_t *body) {
  vek_assert(circ);
  or_circuit_t *or_circ = nullptr;
  origin_circuit_t *origin_circ = nullptr;
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    or_circ = TO_OR_CIRCUIT(circ);
  } else {
    origin_circuit_t *oc = TO_ORIGIN_CIRCUIT(circ);
    if (!oc->hs_ident) {
      // Any hop of any circuit can send these commands: a peer's doing,
      // not ours.
      log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
             "Onion-service cell (type %d) on a circuit without an "
             "onion-service identity. Closing it.", command);
      circuit_mark_for_close(circ, END_CIRC_REASON_INTERNAL);
    } else if (!layer_hint || !oc->cpath || layer_hint != oc->cpath->prev) {
      log_fn(get_protocol_warning_severity_level(), LD_APP,
             "Relay cell (rend purpose %d) from wrong hop on origin circ",
             int(circ->purpose));
    } else {
      // The path is a ring, so prev of its first hop is the last hop. With hops A, B and C only a
      // message from C gets here; one from A or B is logged and goes to no handler.
      origin_circ = oc;
    }
  }

  // Tests the command against both sets whatever the circuit's kind, so INTRODUCE2 on a relayed
  // circuit is an ordinary drop and not a bug report. The static flag limits the report to one per
  // process.
  if (!is_relay_side_command(command) && !is_origin_side_command(command)) {
    static bool reported = false;
    if (!reported) {
      reported = true;
      (void)BUG(true);
    }
  }
  dispatch_t d{false, 0};
  if (or_circ)
    d = dispatch_relayed(or_circ, command, length, body);
  else if (origin_circ)
    d = dispatch_origin(origin_circ, command, length, body);

  // Only an origin circuit whose handler returned 0 has its bytes counted as valid; a failed or
  // dropped message adds nothing. The count takes 16 bits, which is ample for a relay body.
  if (origin_circ && d.handled && d.result == 0)
    circuit_read_valid_data(origin_circ, uint16_t(length));
  // A handler's -2 is treated like having no handler at all. Other failures, such as -1, add no
  // log line here.
  if (!d.handled || d.result == -2)
    log_info(LD_PROTOCOL, "Dropping cell (type %d) for wrong circuit type.",
             command);
}
