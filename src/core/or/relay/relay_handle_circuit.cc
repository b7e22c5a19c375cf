// The circuit-level relay commands: extending a circuit, the report of an
// extension, and truncating a circuit.
#include <cstdint>

#include "app/config/config.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_handle_internal.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/circuitbuild_relay.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

relay_extend_counts_t extend_counts;

}  // namespace

// Returns a copy, so a reader gets a snapshot and cannot alter the counters.
relay_extend_counts_t relay_extend_counts() { return extend_counts; }

// Does nothing on a relay's circuit, so a handler may call it without first testing which kind of
// circuit it has.
void relay_count_valid(circuit_t *circ, const relay_msg_t *msg) {
  if (CIRCUIT_IS_ORIGIN(circ))
    circuit_read_valid_data(TO_ORIGIN_CIRCUIT(circ), msg->length);
}

// A request to extend this relay's circuit to a further hop.
int relay_handle_extend(const relay_msg_t *msg, circuit_t *circ,
                        log_domain_mask_t domain) {
  // Static, so one limit covers the refusals on all circuits together.
  static ratelim_t early_limit = ratelim_init(3600);
  // Counted before any check, so messages dropped for their stream ID are included, and the
  // division below cannot have a zero divisor.
  ++extend_counts.seen;
  if (msg->stream_id) {
    log_fn(get_protocol_warning_severity_level(), domain,
           "'extend' cell received for non-zero stream. Dropping.");
    return 0;
  }
  // The parameter defaults to 0 and is bounded to 0 and 1, so a message outside RELAY_EARLY is
  // refused unless the network sets it to 1. It is looked up only when the message was not early.
  if (!msg->is_relay_early &&
      !networkstatus_get_param(nullptr, "AllowNonearlyExtend", 0, 0, 1)) {
    // Kept outside the rate limit so that the percentage also covers refusals that were not
    // logged: 3 refused of 200 seen prints 1.50%.
    ++extend_counts.refused_not_early;
    // Null while the limit holds, which skips both lines. Otherwise the string belongs to this
    // function and is freed after use.
    if (char *suppressed = rate_limit_log(&early_limit, approx_time())) {
      const int severity = get_protocol_warning_severity_level();
      log_fn(severity, domain,
             "EXTEND cell received, but not via RELAY_EARLY. Dropping.%s",
             suppressed);
      log_fn(severity, domain,
             "  (We have dropped %.02f%% of all EXTEND cells for this "
             "reason)",
             100.0 * double(extend_counts.refused_not_early) /
                 double(extend_counts.seen));
      vek_free(suppressed);
    }
    return 0;
  }
  return circuit_extend(msg, circ);
}

// The reply of the hop our last EXTEND or EXTEND2 reached.
int relay_handle_extended(const relay_msg_t *msg, circuit_t *circ,
                          crypt_path_t *layer_hint, log_domain_mask_t domain) {
  if (!layer_hint) {
    log_fn(get_protocol_warning_severity_level(), domain,
           "'extended' unsupported at non-origin. Dropping.");
    return 0;
  }
  log_debug(domain, "Got an extended cell! Yay.");
  extended_cell_t extended;
  if (extended_cell_parse(&extended, msg->command, msg->body,
                          msg->length) < 0) {
    log_warn(domain, "Can't parse EXTENDED cell; killing circuit.");
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
  const int finished =
      circuit_finish_handshake(origin, &extended.created_cell);
  // The circuit is marked here with the reason turned positive, and 0 is returned so that the
  // caller does not close it again. A failure of the next step is instead returned for the caller
  // to act on.
  if (finished < 0) {
    circuit_mark_for_close(circ, -finished);
    return 0;
  }
  // Must follow the handshake, since the hop that has just answered needs its keys before the
  // circuit can be built on through it.
  const int sent = circuit_send_next_onion_skin(origin);
  if (sent < 0) {
    log_info(domain, "circuit_send_next_onion_skin() failed.");
    return sent;
  }
  // Reached only when the reply parsed, the handshake finished and the next step succeeded, so a
  // failed extension adds nothing to the valid data.
  relay_count_valid(circ, msg);
  return 0;
}

// The client asks this relay to tear down the circuit beyond it.
int relay_handle_truncate(const relay_msg_t *msg, circuit_t *circ,
                          crypt_path_t *layer_hint, log_domain_mask_t domain) {
  if (layer_hint) {
    log_fn(get_protocol_warning_severity_level(), domain,
           "'truncate' unsupported at origin. Dropping.");
    return 0;
  }
  // A set n_hop is an extension still waiting for its channel. The wanted hop and the stored
  // create cell are dropped, and the circuit goes back to open as if no extension had been asked
  // for.
  if (circ->n_hop) {
    if (circ->n_chan)
      log_warn(LD_BUG, "n_chan and n_hop set on the same circuit!");
    extend_info_free(circ->n_hop);
    vek_free(circ->n_chan_create_cell);
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
  }
  if (circ->n_chan) {
    // The first body byte is passed on as the destroy reason, so an empty body must be refused
    // before it is read. With no next channel the body is not looked at.
    if (msg->length == 0)
      return -END_CIRC_REASON_VEKPROTOCOL;
    circuit_synchronize_written_or_bandwidth(circ, 0);
    // The order matters: cells queued for the next hop go first, then the destroy is sent using
    // the circuit ID and channel, and only then are those two detached from the circuit.
    circuit_clear_cell_queue(circ, circ->n_chan);
    channel_send_destroy(circ->n_circ_id, circ->n_chan, msg->body[0]);
    circuit_set_n_circid_chan(circ, 0, nullptr);
  }
  log_debug(domain, "Processed 'truncate', replying.");
  const char reason = char(END_CIRC_REASON_REQUESTED);
  // Sent even when there was nothing beyond this relay to tear down. Stream 0 makes it a
  // circuit-level message, and the hop is null because a relay is replying.
  relay_send_command_from_edge(0, circ, RELAY_COMMAND_TRUNCATED, &reason, 1,
                               nullptr);
  return 0;
}

// A hop beyond the one that answers has gone: the circuit cannot be used.
int relay_handle_truncated(const relay_msg_t *msg, circuit_t *circ,
                           crypt_path_t *layer_hint, log_domain_mask_t domain) {
  if (!layer_hint) {
    log_fn(get_protocol_warning_severity_level(), domain,
           "'truncated' unsupported at non-origin. Dropping.");
    return 0;
  }
  relay_count_valid(circ, msg);
  // Guards the read of the reason byte below. An empty message has already been counted by then,
  // but with a length of 0.
  if (msg->length == 0)
    return -END_CIRC_REASON_VEKPROTOCOL;
  circuit_truncated(TO_ORIGIN_CIRCUIT(circ), msg->body[0]);
  return 0;
}

