// The hops of an origin circuit one at a time: the first CREATE, each
// EXTEND2 through the hops already open, each hop's reply, and the end of
// the build.
#include <sys/time.h>

#include <cstring>

#include "app/config/config.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "feature/client/circpathbias.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/vek_gettimeofday.h"

namespace {

// Room for the onion skin handed to the handshake code.
constexpr size_t ONIONSKIN_ROOM = 505;
// Room for the key material a client handshake derives.
constexpr size_t CLIENT_KEYS_ROOM = 224;

// Guard-layer answers.
constexpr int GUARD_USABLE_NEVER = -1;
constexpr int GUARD_MAYBE_USABLE_LATER = 0;
constexpr int GUARD_USABLE_NOW = 1;

// A circuit without a build state counts as not one-hop.
bool is_onehop(const origin_circuit_t *circ) {
  return circ->build_state && circ->build_state->onehop_tunnel;
}

// CREATE_FAST exactly when the hop has no ntor onion key.
bool should_use_create_fast_for_circuit(const origin_circuit_t *circ) {
  return !extend_info_supports_ntor(circ->cpath->extend_info);
}

// The CREATE2 handshake for EI: ntor v3 when the hop offers congestion
// control (CGO comes with it), else ntor.
uint16_t create2_handshake_type(const extend_info_t *ei) {
  return ei->exit_supports_congestion_control ? ONION_HANDSHAKE_TYPE_NTOR_V3
                                              : ONION_HANDSHAKE_TYPE_NTOR;
}

// Starts the handshake with the first hop over CIRC's n_chan, which must already be set. Unlike
// later hops, this one gets its create cell directly on the channel and not inside a relay cell. A
// failure comes back as a negative close reason, and the hop then stays CLOSED.
int circuit_send_first_onion_skin(origin_circuit_t *circ) {
  log_debug(LD_CIRC, "First skin; sending create cell.");
  if (is_onehop(circ)) {
    control_event_bootstrap(BOOTSTRAP_STATUS_ONEHOP_CREATE, 0);
  } else {
    control_event_bootstrap(BOOTSTRAP_STATUS_CIRCUIT_CREATE, 0);
    // Only this one usage value is raised; one-hop circuits leave the channel's usage as it is.
    if (circ->base_.n_chan->channel_usage == CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS)
      circ->base_.n_chan->channel_usage = CHANNEL_USED_FOR_FULL_CIRCS;
  }
  vek_assert(circ->cpath);
  vek_assert(circ->cpath->extend_info);
  crypt_path_t *hop = circ->cpath;
  uint8_t cell_type;
  uint16_t handshake_type;
  // Only the first hop may lack an ntor key and fall back to CREATE_FAST;
  // circuit_send_intermediate_onion_skin() uses CREATE2 throughout.
  if (should_use_create_fast_for_circuit(circ)) {
    cell_type = CELL_CREATE_FAST;
    handshake_type = ONION_HANDSHAKE_TYPE_FAST;
  } else {
    cell_type = CELL_CREATE2;
    handshake_type = create2_handshake_type(hop->extend_info);
  }
  uint8_t onionskin[ONIONSKIN_ROOM];
  // Our side of the handshake stays in the hop's handshake_state, where circuit_finish_handshake()
  // needs it to derive keys from the reply.
  const int len = onion_skin_create(handshake_type, hop->extend_info,
                                    &hop->handshake_state, onionskin,
                                    sizeof(onionskin));
  if (len < 0) {
    log_warn(LD_CIRC, "onion_skin_create (first hop) failed.");
    return -END_CIRC_REASON_INTERNAL;
  }
  create_cell_t cell;
  create_cell_init(&cell, cell_type, handshake_type, uint16_t(len), onionskin);
  // Must run before the hop's state changes: the delivery code recognises a first hop by its
  // CLOSED state and then restarts the build clock.
  if (circuit_deliver_create_cell(&circ->base_, &cell, 0) < 0) {
    connection_ap_fail_onehop(hop->extend_info->identity_digest,
                              circ->build_state);
    return -END_CIRC_REASON_RESOURCELIMIT;
  }
  // Remembers how many first hops had completed on this channel when the create cell was queued.
  // circuit_finish_handshake() raises the channel's counter, so if 7 is stored here and the
  // channel later shows 9, two handshakes finished there in the meantime.
  circ->first_hops_at_create = circ->base_.n_chan->n_first_hops_completed;
  hop->state = CPATH_STATE_AWAITING_KEYS;
  circuit_set_state(&circ->base_, CIRCUIT_STATE_BUILDING);
  const node_t *node = node_get_by_id(hop->extend_info->identity_digest);
  log_info(LD_CIRC, "First hop: finished sending %s cell to '%s'",
           handshake_type == ONION_HANDSHAKE_TYPE_FAST ? "CREATE_FAST"
                                                       : "CREATE",
           node ? node_describe(node) : "<unnamed>");
  return 0;
}

// Extends CIRC to HOP by way of the hop before it. That last open hop receives an EXTEND2 with
// HOP's addresses, identities and onion skin, and delivers the skin as a CREATE2. Returns 0 or a
// negative close reason.
int circuit_send_intermediate_onion_skin(origin_circuit_t *circ,
                                         crypt_path_t *hop) {
  log_debug(LD_CIRC, "starting to send subsequent skin.");
  extend_cell_t ec;
  memset(&ec, 0, sizeof(ec));
  ec.cell_type = RELAY_COMMAND_EXTEND2;
  const extend_info_t *ei = hop->extend_info;
  if (const vek_addr_port_t *v4 = extend_info_get_orport(ei, AF_INET))
    ec.orport_ipv4 = *v4;
  // The IPv6 address is added only when we run as a relay. As a client, a hop known only by an
  // IPv6 ORPort therefore ends in the error below, which relies on addresses not filled in staying
  // null from the memset.
  if (server_mode(get_options())) {
    if (const vek_addr_port_t *v6 = extend_info_get_orport(ei, AF_INET6))
      ec.orport_ipv6 = *v6;
  }
  if (vek_addr_is_null(&ec.orport_ipv4.addr) &&
      vek_addr_is_null(&ec.orport_ipv6.addr)) {
    log_warn(LD_BUG, "No supported address family found in extend_info.");
    return -END_CIRC_REASON_INTERNAL;
  }
  memcpy(ec.node_id, ei->identity_digest, DIGEST_LEN);
  memcpy(ec.ed_pubkey, ei->ed_identity.pubkey, sizeof(ec.ed_pubkey));
  const uint16_t handshake_type = create2_handshake_type(ei);
  uint8_t onionskin[ONIONSKIN_ROOM];
  const int len = onion_skin_create(handshake_type, ei, &hop->handshake_state,
                                    onionskin, sizeof(onionskin));
  if (len < 0) {
    log_warn(LD_CIRC, "onion_skin_create failed.");
    return -END_CIRC_REASON_INTERNAL;
  }
  create_cell_init(&ec.create_cell, CELL_CREATE2, handshake_type,
                   uint16_t(len), onionskin);
  log_info(LD_CIRC, "Sending extend relay cell.");
  uint8_t command = 0;
  uint16_t payload_len = 0;
  uint8_t payload[RELAY_BODY_MAX_LEN];
  if (extend_cell_format(&command, &payload_len, payload, &ec) < 0) {
    log_warn(LD_CIRC, "Couldn't format extend cell");
    return -END_CIRC_REASON_INTERNAL;
  }
  // Fitting the local array is not enough: the room for a payload depends on the hop that receives
  // the cell and on the command, so the formatted length is checked against that hop's limit.
  if (payload_len > circuit_max_relay_payload(&circ->base_, hop->prev,
                                              command)) {
    log_warn(LD_BUG, "Generated a too-long extend cell");
    return -END_CIRC_REASON_INTERNAL;
  }
  // A failed send has already closed the circuit.
  if (relay_send_command_from_edge_(
          0, &circ->base_, command, reinterpret_cast<const char *>(payload),
          payload_len, hop->prev, VEK_SHORT_FILE_, __LINE__) < 0)
    return 0;
  // Reached only when the cell was sent. circuit_finish_handshake() asserts this state when the
  // reply arrives.
  hop->state = CPATH_STATE_AWAITING_KEYS;
  // Once three hops are open, the build clock of a service's rendezvous circuit restarts at each
  // further extend, so the earlier hops are not counted. With five planned hops it restarts when
  // extending to hop 4 and again for hop 5. A circuit that was open before keeps its clock.
  if (!circ->opened_once &&
      circ->base_.purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT &&
      circuit_get_cpath_opened_len(circ) >= 3)
    vek_gettimeofday(&circ->base_.build_began_at);
  return 0;
}

// The first circuit this process ever completed: tell the user.
void note_first_completed_circuit(void) {
  // Sets what have_completed_a_circuit() reports, which keeps the caller from coming here again
  // for the next circuit.
  note_that_we_completed_a_circuit();
  log_info(LD_GENERAL,
           "Vek has successfully opened a circuit. Looks like client "
           "functionality is working.");
  control_event_bootstrap(BOOTSTRAP_STATUS_DONE, 0);
  control_event_client_status(LOG_NOTICE, "CIRCUIT_ESTABLISHED");
  clear_broken_connection_map(1);
  const or_options_t *options = get_options();
  // A relay whose IPv4 ORPort is not yet known to be reachable starts its self-test now that
  // circuits work.
  if (server_mode(options) && !router_orport_seems_reachable(options, AF_INET))
    router_do_reachability_checks();
}

// Ends the build once all hops are open. The guard layer decides whether the circuit becomes OPEN,
// waits in GUARD_WAIT or is refused with a negative close reason. Without a guard claim it goes
// straight to OPEN.
int circuit_build_no_more_hops(origin_circuit_t *circ) {
  circpad_machine_event_circ_built(circ);
  uint8_t new_state = CIRCUIT_STATE_OPEN;
  if (circ->guard_state) {
    const int r = entry_guard_succeeded(&circ->guard_state);
    if (r == GUARD_MAYBE_USABLE_LATER) {
      // The circuit is complete but held back: circuit_has_opened() is skipped below, and
      // circuit_upgrade_circuits_from_guard_wait() may release it later.
      new_state = CIRCUIT_STATE_GUARD_WAIT;
    } else if (r == GUARD_USABLE_NEVER) {
      return -END_CIRC_REASON_INTERNAL;
    } else if (r != GUARD_USABLE_NOW) {
      vek_assert_nonfatal(r == GUARD_USABLE_NEVER);
      return -END_CIRC_REASON_INTERNAL;
    }
  } else {
    const int len = circuit_get_cpath_len(circ);
    const uint8_t purpose = circ->base_.purpose;
    // Missing guard claims are expected for one-hop paths, hops picked by a controller, timeout
    // measurements, tests, and when guards are switched off. In other cases this only logs, and
    // the circuit still opens.
    if (len > 1 && !circ->any_hop_from_controller &&
        purpose != CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT &&
        purpose != CIRCUIT_PURPOSE_TESTING && get_options()->UseEntryGuards_)
      log_warn(LD_BUG, "%d-hop circuit %p with purpose %d has no guard state",
               len, static_cast<void *>(circ), int(purpose));
  }
  const bool usable = new_state == CIRCUIT_STATE_OPEN;
  // The state is set before circuit_has_opened() runs, so code reached from there finds the
  // circuit already open.
  circuit_set_state(&circ->base_, new_state);
  log_info(LD_CIRC, "circuit built!");
  circuit_reset_failure_count(0);
  if (is_onehop(circ) || circ->opened_once)
    control_event_bootstrap(BOOTSTRAP_STATUS_REQUESTING_STATUS, 0);
  pathbias_count_build_success(circ);
  if (usable)
    circuit_has_opened(circ);
  // One-hop circuits do not count as proof that the client works. A longer circuit does, even
  // while it waits for a better guard.
  if (!have_completed_a_circuit() && !is_onehop(circ))
    note_first_completed_circuit();
  // A measurement circuit has served its purpose once its build is complete. It is only marked for
  // close, and the result is still 0 because the build succeeded.
  if (circ->base_.purpose == CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT)
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
  return 0;
}

// The congestion-control path type of HOP_NUM (1-based) of CIRC.
cc_path_t cc_path_for_hop(const origin_circuit_t *circ, int hop_num) {
  const int len = circuit_get_cpath_len(circ);
  if (len == 3 && hop_num == 3)
    return CC_PATH_EXIT;
  if (len == 2 && hop_num == 2)
    return CC_PATH_SBWS;
  log_info(LD_CIRC, "Unexpected path length %d for exit circuit %d, purpose %d",
           len, int(circ->global_identifier), int(circ->base_.purpose));
  return len > 3 ? CC_PATH_EXIT : CC_PATH_SBWS;
}

// HOP's position in CIRC, from 1.
int hop_number(const origin_circuit_t *circ, const crypt_path_t *hop) {
  // HOP must be on CIRC's path, since meeting it is the walk's only stop. The first hop gives 1,
  // the third 3.
  int n = 1;
  for (const crypt_path_t *cp = circ->cpath; cp != hop; cp = cp->next)
    ++n;
  return n;
}

// Keys HOP from the handshake's KEYS and PARAMS. 0 or -1.
int install_hop_keys(origin_circuit_t *circ, crypt_path_t *hop,
                     const uint8_t *keys, size_t keys_len,
                     const circuit_params_t &params) {
  // Released before the keys are installed, so the handshake secrets are gone whether or not that
  // succeeds. The caller must be done with them by now.
  onion_handshake_state_release(&hop->handshake_state);
  if (cpath_init_circuit_crypto(int(params.crypto_alg), hop, keys, keys_len) <
      0)
    return -1;
  // Format and congestion control follow what the handshake negotiated for this hop, so hops of
  // one circuit can differ. ccontrol is created only when congestion control was agreed.
  hop->relay_cell_format = relay_cell_fmt_t(params.cell_format);
  if (params.cc_enabled)
    hop->ccontrol =
        congestion_control_new(&params, cc_path_for_hop(circ, hop_number(circ, hop)));
  return 0;
}

}  // namespace

// Moves the build on by one step, chosen from the hops' states, and is meant to be called again
// after each hop opens. For three hops: all closed sends the CREATE, one open extends to hop 2,
// two open extends to hop 3, and all open finishes the circuit.
int circuit_send_next_onion_skin(origin_circuit_t *circ) {
  vek_assert(circ);
  if (circ->cpath->state == CPATH_STATE_CLOSED)
    return circuit_send_first_onion_skin(circ);
  vek_assert(circ->base_.state == CIRCUIT_STATE_BUILDING);
  vek_assert(circ->cpath->state == CPATH_STATE_OPEN);
  // Both notifications come before the search for the next hop, so they also happen for the last
  // one.
  circuit_build_times_handle_completed_hop(circ);
  circpad_machine_event_circ_added_hop(circ);
  crypt_path_t *hop = cpath_get_next_non_open_hop(circ->cpath);
  if (hop)
    return circuit_send_intermediate_onion_skin(circ, hop);
  return circuit_build_no_more_hops(circ);
}

// Turns the reply into keys for the waiting hop and opens it. It does not contact the next hop;
// that takes a separate call to circuit_send_next_onion_skin().
int circuit_finish_handshake(origin_circuit_t *circ,
                             const created_cell_t *reply) {
  const int pb = pathbias_count_build_attempt(circ);
  if (pb < 0) {
    log_warn(LD_CIRC, "pathbias_count_build_attempt failed: %d", pb);
    return pb;
  }
  crypt_path_t *hop = nullptr;
  // Hops are built strictly in order, so the one waiting is either the first or the first not yet
  // open after it. Finding none means the reply came for a finished circuit, which is a protocol
  // error.
  if (circ->cpath)
    hop = circ->cpath->state == CPATH_STATE_AWAITING_KEYS
              ? circ->cpath
              : cpath_get_next_non_open_hop(circ->cpath);
  if (!hop) {
    log_warn(LD_PROTOCOL, "got extended when circ already built? Closing.");
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  vek_assert(hop->state == CPATH_STATE_AWAITING_KEYS);
  uint8_t keys[CLIENT_KEYS_ROOM];
  // Holds the buffer's capacity going in and is passed by address so the handshake can set the
  // length it derived.
  size_t keys_len = sizeof(keys);
  circuit_params_t params;
  // Starting from zero, a feature counts as not negotiated unless the handshake sets it.
  memset(&params, 0, sizeof(params));
  const char *msg = nullptr;
  if (onion_skin_client_handshake(hop->handshake_state.tag,
                                  &hop->handshake_state, reply->reply,
                                  reply->handshake_len, keys, &keys_len,
                                  hop->rend_circ_nonce, &params, &msg) < 0) {
    if (msg)
      log_warn(LD_CIRC, "onion_skin_client_handshake failed: %s", msg);
    memwipe(keys, 0, sizeof(keys));
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  const int r = install_hop_keys(circ, hop, keys, keys_len, params);
  // Wiped before the result is looked at, so a failed installation leaves no key material on the
  // stack either.
  memwipe(keys, 0, sizeof(keys));
  if (r < 0)
    return -END_CIRC_REASON_VEKPROTOCOL;
  // Only the first hop counts here. This is the counter that circuit_send_first_onion_skin()
  // copies into first_hops_at_create.
  if (hop == circ->cpath && circ->base_.n_chan)
    ++circ->base_.n_chan->n_first_hops_completed;
  // Opened only after its keys are in place, because open hops are used to carry the next EXTEND2.
  hop->state = CPATH_STATE_OPEN;
  log_info(LD_CIRC, "Finished building circuit hop:");
  circuit_log_path(LOG_INFO, LD_CIRC, circ);
  circuit_event_status(circ, CIRC_EVENT_EXTENDED, 0);
  return 0;
}
