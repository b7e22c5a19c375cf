// Launching an origin circuit: the plan, the first hop's channel, and the
// circuits that wait for a channel or for a better guard.
#include "core/or/circuit/circuitbuild.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/channel/command.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/client/bridges.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/describe.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Tells the stream layer that one-hop attempts to CIRC's first hop failed.
void fail_onehop_streams(origin_circuit_t *circ) {
  // A circuit whose path is not planned yet has no first hop to name, so nothing is reported.
  if (circ->cpath && circ->cpath->extend_info)
    connection_ap_fail_onehop(circ->cpath->extend_info->identity_digest,
                              circ->build_state);
}

// CHAN now serves CIRC: keep its connection and tell the subscribers.
void note_first_hop_channel(origin_circuit_t *circ, channel_t *chan) {
  channel_mark_as_used_for_origin_circuit(chan);
  // The record is handed over by the publish below, so it is not freed here; onehop stays false
  // for a circuit without a build state.
  auto *msg =
      static_cast<ocirc_chan_msg_t *>(vek_calloc(1, sizeof(ocirc_chan_msg_t)));
  msg->gid = circ->global_identifier;
  msg->chan = chan->global_identifier;
  msg->onehop = circ->build_state && circ->build_state->onehop_tunnel;
  ocirc_chan_publish(msg);
}

// An all-zero key counts as "no Ed25519 identity". The result points into EI and must not outlive
// it.
const ed25519_public_key_t *ed_id_or_null(const extend_info_t *ei) {
  return fast_mem_is_zero(reinterpret_cast<const char *>(ei->ed_identity.pubkey),
                          sizeof(ei->ed_identity.pubkey))
             ? nullptr
             : &ei->ed_identity;
}

// The address slot of FAMILY in EI, or null when it has none.
const vek_addr_t *orport_addr(const extend_info_t *ei, int family) {
  const vek_addr_port_t *ap = extend_info_get_orport(ei, family);
  return ap ? &ap->addr : nullptr;
}

// Whether the circuit waiting in CIRC may use CHAN for its next hop.
bool pending_circ_matches(circuit_t *circ, channel_t *chan) {
  // With neither identity known, only the channel's match with the hop's extend info can decide.
  // Otherwise the known identities must match first, an unknown one being passed as null.
  extend_info_t *hop = circ->n_hop;
  const ed25519_public_key_t *ed_id = ed_id_or_null(hop);
  if (vek_digest_is_zero(hop->identity_digest) && !ed_id)
    return channel_matches_extend_info(chan, hop);
  const char *rsa_id =
      vek_digest_is_zero(hop->identity_digest) ? nullptr : hop->identity_digest;
  if (!channel_remote_identity_matches(chan, rsa_id, ed_id))
    return false;
  // The right identity is not enough for a channel that is not canonical: it must also match the
  // hop's extend info.
  return chan->is_canonical || channel_matches_extend_info(chan, hop);
}

// CIRC's channel opened: it sends the create cell it waited with.
void pending_circ_go_on(circuit_t *circ, channel_t *chan) {
  log_debug(LD_CIRC, "Found circ, sending create cell.");
  // From here circuit_n_chan_done no longer counts the circuit as waiting, since it skips circuits
  // that have an n_chan. The hop was only needed to find the channel.
  circ->n_chan = chan;
  extend_info_free(circ->n_hop);
  if (!CIRCUIT_IS_ORIGIN(circ)) {
    // A relay circuit passes on the create cell it stored while waiting; without one there is
    // nothing to send.
    vek_assert(circ->n_chan_create_cell);
    if (circuit_deliver_create_cell(circ, circ->n_chan_create_cell, 1) < 0) {
      // The stored cell is not freed on this path and stays with the circuit being closed.
      circuit_mark_for_close(circ, END_CIRC_REASON_RESOURCELIMIT);
      return;
    }
    vek_free_(circ->n_chan_create_cell);
    // Cleared so that the circuit does not keep a pointer to freed memory.
    circ->n_chan_create_cell = nullptr;
    circuit_set_state(circ, CIRCUIT_STATE_OPEN);
    return;
  }
  const int r = circuit_send_next_onion_skin(TO_ORIGIN_CIRCUIT(circ));
  if (r < 0) {
    log_info(LD_CIRC,
             "send_next_onion_skin failed; circuit marked for closing.");
    // A negative result is a negated close reason: -5 would mark the circuit with reason 5.
    circuit_mark_for_close(circ, -r);
  }
}

}  // namespace

origin_circuit_t *circuit_establish_circuit(uint8_t purpose,
                                            extend_info_t *exit_ei,
                                            int launch_flags) {
  return circuit_establish_circuit_with_guard(purpose, exit_ei, launch_flags,
                                              nullptr);
}

namespace {

// Plans CIRC and starts its first hop. False when it was marked for close.
bool plan_and_start(origin_circuit_t *circ, extend_info_t *exit_ei,
                    circuit_guard_state_t *guard_state) {
  // The exit is chosen first and the rest of the path filled in after it; if the choice fails, the
  // second call does not run. Either failure closes the circuit before a LAUNCHED event is sent.
  if (onion_pick_cpath_exit(circ, exit_ei) < 0 ||
      onion_populate_cpath(circ) < 0) {
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_NOPATH);
    return false;
  }
  circuit_event_status(circ, CIRC_EVENT_LAUNCHED, 0);
  const int r = circuit_handle_first_hop_with_guard(circ, guard_state);
  if (r < 0) {
    circuit_mark_for_close(&circ->base_, -r);
    return false;
  }
  return true;
}

}  // namespace

origin_circuit_t *circuit_establish_circuit_with_guard(
    uint8_t purpose, extend_info_t *exit_ei, int launch_flags,
    circuit_guard_state_t *guard_state) {
  origin_circuit_t *circ = origin_circuit_init(purpose, launch_flags);
  // On failure the circuit is already marked for close, so the caller gets null and has nothing to
  // clean up.
  return plan_and_start(circ, exit_ei, guard_state) ? circ : nullptr;
}

origin_circuit_t *circuit_establish_circuit_conflux(const uint8_t *nonce,
                                                    uint8_t purpose,
                                                    extend_info_t *exit_ei,
                                                    int launch_flags) {
  vek_assert(purpose == CIRCUIT_PURPOSE_CONFLUX_UNLINKED);
  origin_circuit_t *circ = origin_circuit_init(purpose, launch_flags);
  // Set before the start, because plan_and_start may already send the first onion skin. NONCE must
  // hold DIGEST256_LEN bytes.
  circ->base_.conflux_pending_nonce =
      static_cast<uint8_t *>(vek_memdup(nonce, DIGEST256_LEN));
  // The start can report success and still leave the circuit marked, so the mark is checked too
  // and the caller does not receive a closing leg.
  if (!plan_and_start(circ, exit_ei, nullptr) || circ->base_.marked_for_close)
    return nullptr;
  return circ;
}

int circuit_handle_first_hop(origin_circuit_t *circ) {
  return circuit_handle_first_hop_with_guard(circ, nullptr);
}

int circuit_handle_first_hop_with_guard(origin_circuit_t *circ,
                                        circuit_guard_state_t *guard_state) {
  // The path must already be planned: a missing hop, or one without extend info, is fatal.
  // Failures below return a negated close reason and leave the marking to the caller.
  crypt_path_t *firsthop = cpath_get_next_non_open_hop(circ->cpath);
  vek_assert(firsthop);
  vek_assert(firsthop->extend_info);
  const extend_info_t *ei = firsthop->extend_info;
  // An internal address is refused only if the hop is not a configured bridge and the option does
  // not allow private addresses; either exception lets it through.
  if (extend_info_any_orport_addr_is_internal(ei) &&
      !extend_info_is_a_configured_bridge(ei) &&
      !get_options()->ExtendAllowPrivateAddresses) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "Client asked me to connect directly to a private address");
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  const char *msg = nullptr;
  int should_launch = 0;
  channel_t *chan = channel_get_for_extend(
      ei->identity_digest, &ei->ed_identity, orport_addr(ei, AF_INET),
      orport_addr(ei, AF_INET6), true, &msg, &should_launch);
  if (!chan) {
    log_info(LD_CIRC, "Next router is %s: %s", extend_info_describe(ei),
             msg ? msg : "???");
    // Stored before connecting, since circuit_n_chan_done passes over circuits without an n_hop.
    // The copy lets the circuit wait independently of the path's own record.
    circ->base_.n_hop = extend_info_dup(ei);
    // When should_launch is 0, no connection is started and the circuit simply waits. A guard
    // state given by the caller takes precedence over the circuit's own.
    if (should_launch) {
      chan = channel_connect_for_circuit(
          ei, guard_state ? guard_state : circ->guard_state, 1);
      if (!chan) {
        log_info(LD_CIRC, "connect to firsthop failed. Closing.");
        // No channel will come back to report this failure, so the streams are told here, before
        // the caller marks the circuit.
        fail_onehop_streams(circ);
        return -END_CIRC_REASON_CONNECTFAILED;
      }
      note_first_hop_channel(circ, chan);
    }
    log_debug(LD_CIRC, "connecting in progress (or finished). Good.");
    return 0;
  }
  // A usable channel exists, so the circuit must not also be recorded as waiting for one.
  vek_assert(!circ->base_.n_hop);
  circ->base_.n_chan = chan;
  note_first_hop_channel(circ, chan);
  log_debug(LD_CIRC, "Conn open for %s. Delivering first onion skin.",
            safe_str_client_opts(nullptr, extend_info_describe(ei)));
  const int r = circuit_send_next_onion_skin(circ);
  if (r < 0) {
    log_info(LD_CIRC, "circuit_send_next_onion_skin failed.");
    // Undoes the attachment made above, so the caller closes a circuit that no longer points to
    // this channel.
    circ->base_.n_chan = nullptr;
    return r;
  }
  return 0;
}

channel_t *channel_connect_for_circuit(const extend_info_t *ei,
                                       circuit_guard_state_t *guard_state,
                                       int for_origin) {
  // Null means either that no ORPort could be picked or that the connect failed; callers treat
  // both alike. Only a channel that was really made gets its command handlers.
  const vek_addr_port_t *orport = extend_info_pick_orport(ei);
  if (!orport)
    return nullptr;
  channel_t *chan =
      channel_connect(&orport->addr, orport->port, ei->identity_digest,
                      ed_id_or_null(ei), guard_state, for_origin);
  if (chan)
    command_setup_channel(chan);
  return chan;
}

circuit_guard_state_t *origin_circuit_get_guard_state(origin_circuit_t *circ) {
  return circ->guard_state;
}

void circuit_n_chan_done(channel_t *chan, int status) {
  vek_assert(chan);
  log_debug(LD_CIRC, "chan to %s, status=%d", channel_describe_peer(chan),
            status);
  // The candidates go into a list of their own, because the loop closes circuits and takes them
  // out of the waiting state as it runs.
  smartlist_t *pending = smartlist_new();
  circuit_get_all_pending_on_channel(pending, chan);
  for (circuit_t *circ : smartlist_items<circuit_t>(pending)) {
    // Checked again for each circuit, as handling an earlier one may have changed it. Only an
    // unmarked circuit that still has a hop, no channel and the waiting state goes on.
    if (circ->marked_for_close || circ->n_chan || !circ->n_hop ||
        circ->state != CIRCUIT_STATE_CHAN_WAIT)
      continue;
    if (!pending_circ_matches(circ, chan))
      continue;
    if (!status) {
      log_info(LD_CIRC, "Channel failed; closing circ.");
      if (CIRCUIT_IS_ORIGIN(circ)) {
        origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
        // One-hop streams are failed only while the first hop is still closed, that is, before any
        // handshake with it began.
        if (origin->cpath && origin->cpath->state == CPATH_STATE_CLOSED)
          fail_onehop_streams(origin);
      }
      circuit_mark_for_close(circ, END_CIRC_REASON_CHANNEL_CLOSED);
      continue;
    }
    pending_circ_go_on(circ, chan);
  }
  // Frees only the list; the circuits belong to the global circuit list.
  smartlist_free(pending);
}

int circuit_truncated(origin_circuit_t *circ, int reason) {
  vek_assert(circ);
  // The flag marks the reason as coming from the remote side while keeping the reason itself.
  circuit_mark_for_close(&circ->base_, reason | END_CIRC_REASON_FLAG_REMOTE);
  return 0;
}

int circuit_extend_to_new_exit(origin_circuit_t *circ,
                               extend_info_t *exit_ei) {
  warn_if_last_router_excluded(circ, exit_ei);
  // The build clock restarts for the extension, and the circuit goes back to BUILDING with its new
  // hop in place before the onion skin is sent.
  vek_gettimeofday(&circ->base_.build_began_at);
  circuit_append_new_exit(circ, exit_ei);
  circuit_set_state(&circ->base_, CIRCUIT_STATE_BUILDING);
  const int r = circuit_send_next_onion_skin(circ);
  if (r < 0) {
    log_warn(LD_CIRC, "Couldn't extend circuit to new point %s.",
             extend_info_describe(exit_ei));
    // The caller gets only -1; the actual reason goes into the mark.
    circuit_mark_for_close(&circ->base_, -r);
    return -1;
  }
  return 0;
}

// Looks at the first hop only, and needs a planned path: a missing hop is fatal, not false.
bool circuit_has_usable_onion_key(const origin_circuit_t *circ) {
  vek_assert(circ);
  vek_assert(circ->cpath);
  vek_assert(circ->cpath->extend_info);
  return extend_info_supports_ntor(circ->cpath->extend_info);
}

void circuit_upgrade_circuits_from_guard_wait(void) {
  // Null means nothing is ready to upgrade, so there is no list to free.
  smartlist_t *to_upgrade = circuit_find_circuits_to_upgrade_from_guard_wait();
  if (!to_upgrade)
    return;
  log_info(LD_GUARD,
           "Upgrading %d circuits from 'waiting for better guard' to 'open'.",
           smartlist_len(to_upgrade));
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(to_upgrade)) {
    // The state changes first, so that circuit_has_opened works on a circuit that is already open.
    circuit_set_state(&circ->base_, CIRCUIT_STATE_OPEN);
    circuit_has_opened(circ);
  }
  smartlist_free(to_upgrade);
}
