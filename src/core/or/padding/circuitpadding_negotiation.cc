// The exchange that starts and stops a relay's padding machine: the
// client's PADDING_NEGOTIATE request, the relay's PADDING_NEGOTIATED
// answer, and the handling of both when they arrive.
#include <memory>

#include "app/config/config.h"
#include "core/or/channel/cell_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/padding/circuitpadding_internal.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/log/log.h"
#include "quenlet/circpad_negotiation.h"

namespace {

// Lets unique_ptr release a request through the codec's own free function instead of delete, so
// early returns need no cleanup code.
struct negotiate_deleter {
  void operator()(circpad_negotiate_t *p) const { circpad_negotiate_free_(p); }
};
struct negotiated_deleter {
  void operator()(circpad_negotiated_t *p) const {
    circpad_negotiated_free_(p);
  }
};
using negotiate_ptr = std::unique_ptr<circpad_negotiate_t, negotiate_deleter>;
using negotiated_ptr =
    std::unique_ptr<circpad_negotiated_t, negotiated_deleter>;

// Whether HOP's relay is known and advertises circuit padding.
bool hop_supports_padding(const crypt_path_t *hop) {
  // The lookup reads hop->extend_info without a check, so callers must test that pointer first. A
  // relay without a node or routerstatus entry counts as unsupported, because its protocol support
  // is then unknown.
  const node_t *node = node_get_by_id(hop->extend_info->identity_digest);
  if (!node || !node->rs) {
    log_info(LD_CIRC, "Empty routerstatus in padding check");
    return false;
  }
  const bool supported = node->rs->pv.supports_circuit_padding;
  log_info(LD_CIRC, "Checking padding: %s",
           supported ? "supported" : "unsupported");
  return supported;
}

// Relay side of a START: finds the machine by number, sets it up if its slot is free, and answers
// the client. The answer echoes the client's counter unchanged, since the client uses it to find
// the machine instance that is meant. Returns -1 only when the number names no relay machine.
int handle_negotiate_start(circuit_t *circ, const circpad_negotiate_t *req) {
  const uint8_t machine_type = circpad_negotiate_get_machine_type(req);
  const uint32_t machine_ctr = circpad_negotiate_get_machine_ctr(req);
  const circpad_machine_spec_t *machine =
      circpad_relay_machine_by_num(machine_type);
  if (!machine) {
    // The ERR answer makes the client drop its half of the pair; without it the client would keep
    // a machine that has no partner here.
    circpad_padding_negotiated(circ, machine_type, CIRCPAD_COMMAND_START,
                               CIRCPAD_RESPONSE_ERR, machine_ctr);
    return -1;
  }
  const int idx = machine->machine_index;
  if (circ->padding_machine[idx] || circ->padding_info[idx]) {
    // The client asked twice without stopping: keep what runs.
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Padding start for machine %u, but slot %d already has a "
           "machine.",
           unsigned(machine_type), idx);
  } else {
    circpad_setup_machine_on_circ(circ, machine);
  }
  // Each side raises its counter once for each machine it sets up, so from equal starting values
  // both stay in step: the first START carries 1, and this circuit's counter has just gone from 0
  // to 1. A difference is only logged, and a counter of 0 skips the comparison.
  if (machine_ctr && machine_ctr != circ->padding_machine_counter) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Client and relay have different counts for padding machines: "
           "%u vs %u",
           circ->padding_machine_counter, machine_ctr);
  }
  // The request is reported as a non-padding cell only after the setup, so that a machine just put
  // in its slot is there for the event.
  circpad_cell_event_nonpadding_received(circ);
  circpad_padding_negotiated(circ, machine_type, CIRCPAD_COMMAND_START,
                             CIRCPAD_RESPONSE_OK, machine_ctr);
  return 0;
}

// Relay side of a STOP. A matching instance is removed and confirmed with OK, which lets the
// client clear the definition it left in its slot. When nothing matches, the counter decides
// between a late stop and an unknown one.
int handle_negotiate_stop(circuit_t *circ, const circpad_negotiate_t *req) {
  const uint8_t machine_type = circpad_negotiate_get_machine_type(req);
  const uint32_t machine_ctr = circpad_negotiate_get_machine_ctr(req);
  if (free_circ_machineinfos_with_machine_num(circ, machine_type,
                                              machine_ctr)) {
    log_info(LD_CIRC, "Received STOP command for machine %u, ctr %u",
             unsigned(machine_type), machine_ctr);
    circpad_padding_negotiated(circ, machine_type, CIRCPAD_COMMAND_STOP,
                               CIRCPAD_RESPONSE_OK, machine_ctr);
    return 0;
  }
  // A counter no greater than this circuit's own is taken to belong to a machine that has already
  // gone. With the counter at 3, a STOP for 2 returns 0, while a STOP for 4 falls through to the
  // warning and -1.
  if (machine_ctr <= circ->padding_machine_counter) {
    log_info(LD_CIRC, "Received STOP command for old machine %u, ctr %u",
             unsigned(machine_type), machine_ctr);
    return 0;
  }
  log_fn(get_protocol_warning_severity_level(), LD_CIRC,
         "Received circuit padding stop command for unknown machine.");
  return -1;
}

}  // namespace

// Sends one relay command to hop HOPNUM of an origin circuit; both negotiation requests and the
// origin's DROP cells go through here. Returns -1 without sending when the path has no such hop or
// the hop is not open yet.
int circpad_send_command_to_hop(origin_circuit_t *circ, uint8_t hopnum,
                                uint8_t relay_command, const uint8_t *payload,
                                size_t payload_len) {
  crypt_path_t *hop = circuit_get_cpath_hop(circ, hopnum);
  if (!hop) {
    log_warn(LD_BUG, "Padding circuit %u has %d hops, not %d",
             circ->global_identifier, circuit_get_cpath_len(circ),
             int(hopnum));
    return -1;
  }
  if (hop->state != CPATH_STATE_OPEN) {
    log_warn(LD_CIRC, "Padding circuit %u has %d hops, not %d",
             circ->global_identifier, circuit_get_cpath_opened_len(circ),
             int(hopnum));
    return -1;
  }
  return relay_send_command_from_edge(
      0, &circ->base_, relay_command,
      reinterpret_cast<const char *>(payload), payload_len, hop);
}

// Builds and sends a START or STOP for relay machine MACHINE_NUM; setting up or freeing the
// client's own half is left to the caller. add_machine_to_slot relies on a nonzero result to take
// its machine off the circuit again.
int circpad_negotiate_padding(origin_circuit_t *circ,
                              circpad_machine_num_t machine_num,
                              uint8_t target_hopnum, uint8_t command,
                              uint32_t machine_ctr) {
  const crypt_path_t *hop = circuit_get_cpath_hop(circ, target_hopnum);
  // The order matters: each pointer is tested before a later test reads through it.
  if (!hop || hop->state != CPATH_STATE_OPEN || !hop->extend_info ||
      !hop_supports_padding(hop))
    return -1;
  negotiate_ptr req(circpad_negotiate_new());
  circpad_negotiate_set_version(req.get(), 0);
  circpad_negotiate_set_command(req.get(), command);
  circpad_negotiate_set_machine_type(req.get(), machine_num);
  circpad_negotiate_set_echo_request(req.get(), 0);
  circpad_negotiate_set_machine_ctr(req.get(), machine_ctr);
  uint8_t body[CELL_PAYLOAD_SIZE];
  const ssize_t len = circpad_negotiate_encode(body, sizeof(body), req.get());
  // An encoding error is negative and must be caught while len is signed, because the conversion
  // to size_t would turn it into a huge length.
  if (len < 0)
    return -1;
  log_info(LD_CIRC,
           "Negotiating padding on circuit %u (%d), command %d, for ctr %u",
           circ->global_identifier, circ->base_.purpose, int(command),
           machine_ctr);
  return circpad_send_command_to_hop(circ, target_hopnum,
                                     RELAY_COMMAND_PADDING_NEGOTIATE, body,
                                     size_t(len));
}

// Sends a relay's answer towards the client. Besides replying to a START or STOP, it carries the
// unrequested STOP that transitioned_to_end sends when a relay machine ends by itself.
bool circpad_padding_negotiated(circuit_t *circ,
                                circpad_machine_num_t machine_num,
                                uint8_t command, uint8_t response,
                                uint32_t machine_ctr) {
  negotiated_ptr answer(circpad_negotiated_new());
  circpad_negotiated_set_version(answer.get(), 0);
  circpad_negotiated_set_command(answer.get(), command);
  circpad_negotiated_set_response(answer.get(), response);
  circpad_negotiated_set_machine_type(answer.get(), machine_num);
  circpad_negotiated_set_machine_ctr(answer.get(), machine_ctr);
  uint8_t body[CELL_PAYLOAD_SIZE];
  const ssize_t len =
      circpad_negotiated_encode(body, sizeof(body), answer.get());
  if (len < 0)
    return false;
  return relay_send_command_from_edge(
             0, circ, RELAY_COMMAND_PADDING_NEGOTIATED,
             reinterpret_cast<const char *>(body), size_t(len),
             nullptr) == 0;
}

// Clears the slots of CIRC that hold machine MACHINE_NUM and returns whether any was cleared. The
// relay uses it for a STOP, the client for the answers. A MACHINE_CTR of 0 matches any instance.
// Only the pointer to the definition is dropped, since the registry's list owns the definition.
bool free_circ_machineinfos_with_machine_num(circuit_t *circ,
                                             int machine_num,
                                             uint32_t machine_ctr) {
  bool found = false;
  for (int i = 0; i < CIRCPAD_MAX_MACHINES; ++i) {
    const circpad_machine_spec_t *machine = circ->padding_machine[i];
    if (!machine || machine->machine_num != machine_num)
      continue;
    const circpad_machine_runtime_t *mi = circ->padding_info[i];
    // Protects a successor. If the client stops instance 1 and refills the slot with the same
    // machine as instance 2, the late answer for 1 does not match 2, and the new one stays. A slot
    // whose runtime part is already freed has no counter to compare and is cleared on the number
    // alone.
    if (machine_ctr && mi && mi->machine_ctr != machine_ctr) {
      log_info(LD_CIRC, "Padding shutdown for wrong (old?) machine ctr: "
               "%u vs %u", machine_ctr, mi->machine_ctr);
      continue;
    }
    circpad_circuit_machineinfo_free_idx(circ, i);
    circ->padding_machine[i] = nullptr;
    found = true;
  }
  return found;
}

// Entry point for a request arriving at a relay. An origin circuit refuses it, so machines on a
// client are started only by the client itself.
int circpad_handle_padding_negotiate(circuit_t *circ,
                                     const relay_msg_t *msg) {
  if (CIRCUIT_IS_ORIGIN(circ)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Padding negotiate cell unsupported at origin (circuit %u)",
           TO_ORIGIN_CIRCUIT(circ)->global_identifier);
    return -1;
  }
  circpad_negotiate_t *parsed = nullptr;
  if (circpad_negotiate_parse(&parsed, msg->body, msg->length) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Received malformed PADDING_NEGOTIATE cell; dropping.");
    return -1;
  }
  const negotiate_ptr req(parsed);
  if (circpad_negotiate_get_command(req.get()) == CIRCPAD_COMMAND_START)
    return handle_negotiate_start(circ, req.get());
  return handle_negotiate_stop(circ, req.get());
}

// Entry point for a relay's answer at the client. It returns 0 even when the answer matches no
// slot; -1 is for a circuit that is not an origin, a wrong hop or a malformed body.
int circpad_handle_padding_negotiated(circuit_t *circ,
                                      const relay_msg_t *msg,
                                      crypt_path_t *layer_hint) {
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Padding negotiated cell unsupported at non-origin.");
    return -1;
  }
  origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
  // The sender is checked before the body is parsed, so an answer from an unexpected hop cannot
  // touch the slots.
  if (!circpad_padding_is_from_expected_hop(circ, layer_hint)) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Padding negotiated cell from wrong hop on circuit %u",
           origin->global_identifier);
    return -1;
  }
  circpad_negotiated_t *parsed = nullptr;
  if (circpad_negotiated_parse(&parsed, msg->body, msg->length) < 0) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Received malformed PADDING_NEGOTIATED cell on circuit %u; "
           "dropping.",
           origin->global_identifier);
    return -1;
  }
  const negotiated_ptr answer(parsed);
  const uint8_t command = circpad_negotiated_get_command(answer.get());
  const uint8_t machine_type = circpad_negotiated_get_machine_type(answer.get());
  const uint32_t machine_ctr = circpad_negotiated_get_machine_ctr(answer.get());
  if (command == CIRCPAD_COMMAND_START &&
      circpad_negotiated_get_response(answer.get()) == CIRCPAD_RESPONSE_ERR) {
    // The flag is set only if a machine was really removed, so a late refusal for an older
    // instance leaves the circuit able to negotiate. Once it is set, circpad_add_matching_machines
    // adds nothing more to this circuit.
    if (free_circ_machineinfos_with_machine_num(circ, machine_type,
                                                machine_ctr)) {
      origin->padding_negotiation_failed = 1;
      log_fn(get_protocol_warning_severity_level(), LD_CIRC,
             "Middle node did not accept our padding request on circuit "
             "%u (%d)",
             origin->global_identifier, circ->purpose);
    }
  } else if (command == CIRCPAD_COMMAND_STOP) {
    log_info(LD_CIRC, "Received STOP command on PADDING_NEGOTIATED for "
             "circuit %u", origin->global_identifier);
    // Finishes a stop. If the client asked for it, the runtime part is already freed and only the
    // definition is left to clear; if the relay's machine ended by itself, the client's half may
    // still be running and is freed here.
    free_circ_machineinfos_with_machine_num(circ, machine_type, machine_ctr);
  }
  return 0;
}

// Sorts out the cells that belong to padding: 0 means the cell is dealt with here, 1 that it is
// left to the caller. Failures of the handlers do not show in the result.
int circpad_check_received_cell(const relay_msg_t *msg, circuit_t *circ,
                                crypt_path_t *layer_hint) {
  switch (msg->command) {
    case RELAY_COMMAND_DROP:
      return 0;
    case RELAY_COMMAND_PADDING_NEGOTIATE:
      circpad_handle_padding_negotiate(circ, msg);
      return 0;
    case RELAY_COMMAND_PADDING_NEGOTIATED:
      // The handler returns 0 only for an origin circuit, which makes the downcast valid. The
      // length of a refused answer is not counted as valid data.
      if (circpad_handle_padding_negotiated(circ, msg, layer_hint) == 0)
        circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), msg->length);
      return 0;
    default:
      break;
  }
  if (circ->purpose == CIRCUIT_PURPOSE_C_CIRCUIT_PADDING) {
    log_fn(get_protocol_warning_severity_level(), LD_CIRC,
           "Ignored cell (%d) that arrived in padding circuit  %u.",
           int(msg->command), circpad_circuit_global_id(circ));
    return 0;
  }
  return 1;
}
