/*
 * Accepts rendezvous requests on a relay in two steps that meet in the relay-side circuit map. The
 * first handler answers the client, moves its circuit from the plain relay purpose to waiting and
 * registers it under the cookie. The second looks that cookie up from another circuit, passes the
 * remaining bytes to the waiting one and links the pair. Both handlers check the circuit before
 * they read the request, and change purposes, map and links only after their send succeeds, so a
 * failed step leaves no half-made join.
 */
#include "feature/hs/hs_rendpoint.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/dos/dos.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_ident.h"
#include "feature/relay/relay_metrics.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Returns -1 so that a handler can close the circuit and report failure in one return statement.
int close_for_protocol(or_circuit_t *circ) {
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
  return -1;
}

// A pending nonce counts too: a circuit still being linked into a conflux set is refused like one
// already linked.
bool is_multipath(const or_circuit_t *circ) {
  return circ->base_.conflux || circ->base_.conflux_pending_nonce;
}

// The first four cookie bytes in hex, for the logs.
const char *cookie_for_log(const uint8_t *cookie) {
  // Reads four bytes unchecked and yields eight hex digits, so call it only after the length
  // check. The shortened form keeps the full cookie, which is all a circuit needs to join, out of
  // the logs.
  return hex_str(cookie, 4);
}

}  // namespace

int rend_mid_establish_rendezvous(or_circuit_t *circ, const uint8_t *request,
                                  size_t request_len) {
  vek_assert(circ);
  vek_assert(request || request_len == 0);
  log_info(LD_REND, "Received an ESTABLISH_RENDEZVOUS request on circuit %u",
           circ->p_circ_id);
  // Success below changes the purpose, so a second request on the same circuit is refused here and
  // one circuit never waits under two cookies.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_OR_RELAY) {
    relay_increment_est_rend_action(EST_REND_UNSUITABLE_CIRCUIT);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Tried to establish rendezvous on non-OR circuit with purpose %s",
           circuit_purpose_to_string(circ->base_.purpose));
    return close_for_protocol(circ);
  }
  if (circ->p_chan && channel_is_client(circ->p_chan) &&
      dos_should_refuse_single_hop_client()) {
    // No answer: the client has to time out.
    relay_increment_est_rend_action(EST_REND_SINGLE_HOP);
    dos_note_refuse_single_hop_client();
    return 0;
  }
  // A next channel means the circuit was extended past this relay, but the rendezvous point has to
  // be its last hop.
  if (circ->base_.n_chan) {
    relay_increment_est_rend_action(EST_REND_UNSUITABLE_CIRCUIT);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Tried to establish rendezvous on non-edge circuit");
    return close_for_protocol(circ);
  }
  if (is_multipath(circ)) {
    relay_increment_est_rend_action(EST_REND_UNSUITABLE_CIRCUIT);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Tried to establish rendezvous on a conflux circuit");
    return close_for_protocol(circ);
  }
  // The length must match exactly here, since the request is the cookie and nothing else.
  if (request_len != HS_REND_COOKIE_LEN) {
    relay_increment_est_rend_action(EST_REND_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Invalid length on ESTABLISH_RENDEZVOUS.");
    return close_for_protocol(circ);
  }
  // The circuit already waiting keeps its cookie; just the newcomer is closed.
  if (hs_circuitmap_get_rend_circ_relay_side(request)) {
    relay_increment_est_rend_action(EST_REND_DUPLICATE_COOKIE);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Duplicate rendezvous cookie in ESTABLISH_RENDEZVOUS.");
    return close_for_protocol(circ);
  }
  // Stream 0 marks a message for the circuit itself. Sending comes before registering, so a
  // circuit that could not be answered never enters the map.
  if (relay_send_command_from_edge(0, &circ->base_,
                                   RELAY_COMMAND_RENDEZVOUS_ESTABLISHED, "", 0,
                                   nullptr) < 0) {
    relay_increment_est_rend_action(EST_REND_CIRCUIT_DEAD);
    log_warn(LD_PROTOCOL, "Couldn't send RENDEZVOUS_ESTABLISHED cell.");
    return -1;
  }
  relay_increment_est_rend_action(EST_REND_SUCCESS);
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_REND_POINT_WAITING);
  hs_circuitmap_register_rend_circ_relay_side(circ, request);
  log_info(LD_REND, "Established rendezvous point on circuit %u for cookie %s",
           circ->p_circ_id, cookie_for_log(request));
  return 0;
}

int rend_mid_rendezvous(or_circuit_t *circ, const uint8_t *request,
                        size_t request_len) {
  vek_assert(circ);
  vek_assert(request || request_len == 0);
  // Requiring the plain relay purpose also stops a circuit that is itself waiting, or already
  // joined, from completing a rendezvous.
  if (circ->base_.purpose != CIRCUIT_PURPOSE_OR_RELAY || circ->base_.n_chan) {
    relay_increment_rend1_action(REND1_UNSUITABLE_CIRCUIT);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Tried to complete rendezvous on non-OR or non-edge circuit %u.",
           circ->p_circ_id);
    return close_for_protocol(circ);
  }
  if (is_multipath(circ)) {
    relay_increment_rend1_action(REND1_UNSUITABLE_CIRCUIT);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Tried to complete rendezvous on conflux circuit %u.",
           circ->p_circ_id);
    return close_for_protocol(circ);
  }
  // Only a minimum is required, because handshake data follows the cookie. The check also keeps
  // the subtraction in the send below from wrapping around.
  if (request_len < HS_REND_COOKIE_LEN) {
    relay_increment_rend1_action(REND1_MALFORMED);
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Rejecting RENDEZVOUS1 cell with bad length (%d) on circuit %u.",
           int(request_len), circ->p_circ_id);
    return close_for_protocol(circ);
  }
  log_info(LD_REND, "Got request for rendezvous from circuit %u to cookie %s.",
           circ->p_circ_id, cookie_for_log(request));
  or_circuit_t *client = hs_circuitmap_get_rend_circ_relay_side(request);
  if (!client) {
    // The client may simply have given up.
    relay_increment_rend1_action(REND1_UNKNOWN_COOKIE);
    log_debug(LD_PROTOCOL, "Rejecting RENDEZVOUS1 cell with unrecognized "
              "rendezvous cookie %s.", cookie_for_log(request));
    return close_for_protocol(circ);
  }
  if (get_options()->HiddenServiceStatistics_) {
    circ->counts_for_hs_stats = 1;
    client->counts_for_hs_stats = 1;
  }
  // The cookie is stripped and the rest forwarded unread: with a 20-byte cookie, an 84-byte
  // request passes on 64 bytes, and a 20-byte one passes on none.
  if (relay_send_command_from_edge(
          0, &client->base_, RELAY_COMMAND_RENDEZVOUS2,
          reinterpret_cast<const char *>(request + HS_REND_COOKIE_LEN),
          request_len - HS_REND_COOKIE_LEN, nullptr) < 0) {
    relay_increment_rend1_action(REND1_CIRCUIT_DEAD);
    log_warn(LD_GENERAL, "Unable to send RENDEZVOUS2 cell to client on "
             "circuit %u.", client->p_circ_id);
    return -1;
  }
  relay_increment_rend1_action(REND1_SUCCESS);
  log_info(LD_REND, "Completing rendezvous: circuit %u joins circuit %u "
           "(cookie %s)", circ->p_circ_id, client->p_circ_id,
           cookie_for_log(request));
  circuit_change_purpose(&circ->base_, CIRCUIT_PURPOSE_REND_POINT_JOINED);
  circuit_change_purpose(&client->base_, CIRCUIT_PURPOSE_REND_POINT_JOINED);
  // Frees the cookie once used: another request naming it finds no client and is refused as
  // unknown.
  hs_circuitmap_remove_circuit(&client->base_);
  // The link is mutual, so each circuit can reach its partner directly now that the map no longer
  // leads to the client.
  circ->rend_splice = client;
  client->rend_splice = circ;
  return 0;
}
