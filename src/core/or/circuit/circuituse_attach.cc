// Attaching waiting client streams to circuits (with the two circuits of
// an onion-service stream), linking them into a circuit's stream list,
// and removing them again.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/circpathbias.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Directory purposes whose streams need particular circuits.
constexpr uint8_t kDirPurposeFetchConsensus = 14;
constexpr uint8_t kDirPurposeUploadHsdesc = 20;
constexpr uint8_t kDirPurposeFetchHsdesc = 21;

// The SOCKS credentials of CONN renew its circuit's dirtiness when its
// listener keeps such circuits alive.
bool renews_dirtiness(const entry_connection_t *conn) {
  const socks_request_t *req = conn->socks_request;
  // Both the isolation flag and the listener's keep-alive setting are needed, and the client must
  // have sent a non-empty user name or password. A request without credentials never renews.
  return (conn->isolation_flags & ISO_SOCKSAUTH) &&
         conn->entry_cfg.keep_alive_isolate_socks_auth && req &&
         (req->username_len || req->passwd_len);
}

bool cpath_is_on_circuit(const origin_circuit_t *circ,
                         const crypt_path_t *cpath) {
  // The hops form a ring, so the walk ends on returning to the first hop, not at a null pointer.
  // The test compares pointers: an equal hop of another circuit does not count.
  const crypt_path_t *hop = circ->cpath;
  if (!hop)
    return false;
  do {
    if (hop == cpath)
      return true;
    hop = hop->next;
  } while (hop != circ->cpath);
  return false;
}

// Puts CONN at the head of CIRC's stream list and fixes the hop it exits from. It sends nothing;
// the callers send BEGIN or RESOLVE afterwards, when the edge already knows its circuit and hop.
void link_apconn_to_circ(entry_connection_t *conn, origin_circuit_t *circ,
                         crypt_path_t *cpath) {
  edge_connection_t *edge = &conn->edge_;
  log_debug(LD_APP | LD_CIRC, "attaching new conn to circ. n_circ_id %u.",
            unsigned(circ->base_.n_circ_id));
  // Tested before the list changes, so the padding machines hear only of the step from no streams
  // to one, not of each further stream.
  if (!circ->p_streams)
    circpad_machine_event_circ_has_streams(circ);

  ENTRY_TO_CONN(conn)->last_read_allowed_at = approx_time();
  // The old head must be saved in next_stream before p_streams is overwritten, or the streams
  // already on the circuit would be lost. The multipath code is then given the new head.
  edge->next_stream = circ->p_streams;
  edge->on_circuit = &circ->base_;
  circ->p_streams = edge;
  conflux_update_p_streams(circ, edge);
  if (connection_edge_is_rendezvous_stream(edge))
    hs_client_note_connection_attempt_succeeded(edge);

  if (cpath) {
    vek_assert(cpath_is_on_circuit(circ, cpath));
    edge->cpath_layer = cpath;
  } else {
    // With no hop given the stream exits at the last one. In the ring that is the hop before the
    // first: for hops A, B, C, cpath is A and cpath->prev is C. It must be open, since the
    // stream's messages are addressed to it.
    vek_assert(circ->cpath);
    vek_assert(circ->cpath->prev);
    vek_assert(circ->cpath->prev->state == CPATH_STATE_OPEN);
    edge->cpath_layer = circ->cpath->prev;
  }

  // From here on the isolation belongs to a real stream, which keeps circuit_try_attaching_streams
  // from clearing it.
  circ->isolation_used = 1;
  connection_edge_update_circuit_isolation(conn, circ, 0);

  const uint8_t purpose = circ->base_.purpose;
  conn->optimistic_data_allowed =
      circuit_purpose_allows_optimistic_data(purpose);
  const char *exit_desc = "hidden service";
  // Only these two purposes have the exit looked up by name for the log; the others keep the
  // generic text.
  if (purpose == CIRCUIT_PURPOSE_CONTROLLER ||
      purpose == CIRCUIT_PURPOSE_C_GENERAL) {
    const extend_info_t *ei = edge->cpath_layer->extend_info;
    exit_desc = node_describe(ei ? node_get_by_id(ei->identity_digest)
                                 : nullptr);
  }
  log_info(LD_APP,
           "Looks like completed circuit to %s %s allow optimistic data for "
           "connection to %s",
           exit_desc, conn->optimistic_data_allowed ? "does" : "doesn't",
           safe_str_client_opts(nullptr, conn->socks_request->address));
}

// Remembers the exit CIRC uses for CONN's destination when TrackHostExits
// asks for it.
void consider_recording_trackhost(const entry_connection_t *conn,
                                  const origin_circuit_t *circ) {
  const or_options_t *options = get_options();
  const char *address = conn->socks_request->address;
  // A destination that already has a mapping is not registered again. The build state and chosen
  // exit are checked last, as the fingerprint below is read through them.
  if (!options->TrackHostExits ||
      addressmap_have_mapping(address, options->TrackHostExitsExpire) ||
      !hostname_in_track_host_exits(options, address) ||
      !circ->build_state || !circ->build_state->chosen_exit)
    return;
  char fp[HEX_DIGEST_LEN + 1];
  base16_encode(fp, sizeof(fp), circ->build_state->chosen_exit->identity_digest,
                DIGEST_LEN);
  char *new_address = nullptr;
  vek_asprintf(&new_address, "%s.%s.exit", address, fp);
  addressmap_register(address, new_address,
                      approx_time() + options->TrackHostExitsExpire,
                      ADDRMAPSRC_TRACKEXIT, 0, 0,
                      ENTRY_TO_CONN(const_cast<entry_connection_t *>(conn))
                          ->global_identifier);
}

// A requested exit that is unknown or unusable: an optional one is
// dropped (keep waiting), a mandatory one closes the stream.
int give_up_on_chosen_exit(entry_connection_t *conn, const char *why) {
  // Saved before the field is cleared below. The name is wiped only after the log call has used
  // it, and a mandatory exit returns with both fields untouched.
  const bool optional = conn->chosen_exit_optional;
  log_fn(optional ? LOG_INFO : LOG_WARN, LD_APP,
         "Requested exit point '%s' %s. %s.", conn->chosen_exit_name, why,
         optional ? "Trying others" : "Closing");
  if (!optional)
    return -1;
  conn->chosen_exit_optional = 0;
  vek_str_wipe_and_free(conn->chosen_exit_name);
  return 0;
}

// 0 to go on, else the attach result.
int check_chosen_exit(entry_connection_t *conn) {
  // The results are 0 to go on, -1 to close, and 2 when an optional exit was just dropped. The
  // caller turns 2 into "still waiting", so this attempt ends there and does not go on to pick a
  // circuit.
  if (!conn->chosen_exit_name)
    return 0;
  const node_t *node = node_get_by_nickname(conn->chosen_exit_name, 0);
  // An unknown exit is accepted for a one-hop stream, which may go to a relay that is not in the
  // node list. A node that is known must still pass the exit check, one hop or not.
  if (!node && !conn->want_onehop)
    return give_up_on_chosen_exit(conn, "is not known") < 0 ? -1 : 2;
  if (node && !connection_ap_can_use_exit(conn, node)) {
    return give_up_on_chosen_exit(conn,
                                  "is excluded or would refuse request") < 0
               ? -1
               : 2;
  }
  return 0;
}

unsigned circ_id_of(const origin_circuit_t *circ) {
  // Either onion-service circuit may still be null when a stall is logged; it then shows as 0.
  return circ ? unsigned(circ->base_.n_circ_id) : 0;
}
unsigned origin_global_id_of(const origin_circuit_t *circ) {
  return circ ? unsigned(circ->global_identifier) : 0;
}

// Moves an onion-service stream one step further on each call. It looks for a joined rendezvous
// circuit first and attaches if there is one; otherwise it finds or launches the introduction
// circuit and sends the introduction once both are ready. Between steps it returns 0 and relies on
// being called again while the stream waits.
int attach_onion_service_stream(entry_connection_t *conn, int conn_age) {
  vek_assert(!conn->edge_.cpath_layer);
  origin_circuit_t *rendcirc = nullptr;
  int r = circuit_get_open_circ_or_launch(
      conn, CIRCUIT_PURPOSE_C_REND_ACTIVE, &rendcirc);
  if (r < 0)
    return -1;
  if (r > 0) {
    log_info(LD_REND,
             "rend joined circ %u (id: %u) already here. Attaching. (stream %d "
             "sec old)",
             circ_id_of(rendcirc), origin_global_id_of(rendcirc), conn_age);
    // The dirtiness and the use attempt are recorded before the stream is linked and its BEGIN
    // goes out, so a failed send still counts as a use of the circuit.
    rendcirc->base_.dirty_since = approx_time();
    pathbias_count_use_attempt(rendcirc);
    link_apconn_to_circ(conn, rendcirc, nullptr);
    return connection_ap_handshake_send_begin(conn) < 0 ? 0 : 1;
  }
  // The lookup above can move the stream out of the waiting state, for example to fetch a
  // descriptor again. Going on would launch an introduction circuit for a stream that is not ready
  // for one.
  if (ENTRY_TO_CONN(conn)->state != AP_CONN_STATE_CIRCUIT_WAIT) {
    log_info(LD_REND,
             "This connection is no longer ready to attach; its state "
             "changed.(We probably have to re-fetch its descriptor.)");
    return 0;
  }
  // The introduction has already been acknowledged, so only the service's join is awaited.
  // Returning here avoids looking for another introduction circuit and introducing twice.
  if (rendcirc &&
      rendcirc->base_.purpose == CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED) {
    log_info(LD_REND,
             "pending-join circ %u (id: %u) already here, with intro ack. "
             "Stalling. (stream %d sec old)",
             circ_id_of(rendcirc), origin_global_id_of(rendcirc), conn_age);
    return 0;
  }

  origin_circuit_t *introcirc = nullptr;
  // Asking for the ACK_WAIT purpose gives a positive result only for a circuit whose introduction
  // has been sent. One that has yet to send it, building or open, comes back in introcirc with a
  // result of 0.
  r = circuit_get_open_circ_or_launch(
      conn, CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT, &introcirc);
  if (r < 0)
    return -1;
  // Ties the rendezvous circuit to the introduction point in use by copying its authentication
  // key. This comes before the returns below, so it happens whether the introduction was already
  // sent or is about to be.
  if (rendcirc && introcirc && rendcirc->hs_ident && introcirc->hs_ident) {
    vek_assert_nonfatal(
        !ed25519_public_key_is_zero(&introcirc->hs_ident->intro_auth_pk));
    memcpy(&rendcirc->hs_ident->intro_auth_pk,
           &introcirc->hs_ident->intro_auth_pk,
           sizeof(rendcirc->hs_ident->intro_auth_pk));
  }
  if (r > 0) {
    vek_assert(introcirc);
    log_info(LD_REND,
             "Intro circ %u (id: %u) present and awaiting ACK. Rend circuit "
             "%u (id: %u). Stalling. (stream %d sec old)",
             circ_id_of(introcirc), origin_global_id_of(introcirc),
             circ_id_of(rendcirc), origin_global_id_of(rendcirc), conn_age);
    return 0;
  }
  // C_REND_READY means that the rendezvous point is set up but no introduction has been
  // acknowledged. This is the one state in which an introduction may be sent.
  if (rendcirc && introcirc &&
      rendcirc->base_.purpose == CIRCUIT_PURPOSE_C_REND_READY) {
    log_info(LD_REND,
             "ready rend circ %u (id: %u) already here. Nointro-ack yet on "
             "intro %u (id: %u). (stream %d sec old)",
             circ_id_of(rendcirc), origin_global_id_of(rendcirc),
             circ_id_of(introcirc), origin_global_id_of(introcirc), conn_age);
    vek_assert(introcirc->base_.purpose == CIRCUIT_PURPOSE_C_INTRODUCING);
    // The introduction circuit may still be building; the stream then falls through to the stall
    // at the end and tries again later.
    if (introcirc->base_.state == CIRCUIT_STATE_OPEN) {
      log_info(LD_REND,
               "Found open intro circ %u (id: %u). Rend circuit %u (id: %u); "
               "Considering sending introduction. (stream %d sec old)",
               circ_id_of(introcirc), origin_global_id_of(introcirc),
               circ_id_of(rendcirc), origin_global_id_of(rendcirc), conn_age);
      const int sent = hs_client_send_introduce1(introcirc, rendcirc);
      // -2 closes the stream, and -1 leaves it waiting so that a later call can try with other
      // circuits. Only 0 means that the introduction was sent.
      if (sent == -2)
        return -1;
      if (sent == -1)
        return 0;
      IF_BUG_ONCE(sent != 0) { return -1; }
      // Both circuits get the same stamp and a use attempt each, as the introduction commits the
      // two of them to this stream.
      const time_t now = approx_time();
      rendcirc->base_.dirty_since = now;
      introcirc->base_.dirty_since = now;
      pathbias_count_use_attempt(introcirc);
      pathbias_count_use_attempt(rendcirc);
      assert_circuit_ok(&rendcirc->base_);
      assert_circuit_ok(&introcirc->base_);
      // Success still returns 0: the stream is not attached until the service joins the rendezvous
      // circuit, which a later call finds at the top.
      return 0;
    }
  }
  log_info(LD_REND,
           "Intro %u (id: %u) and rend circuit %u (id: %u) circuits are not "
           "both ready. Stalling conn. (%d sec old)",
           circ_id_of(introcirc), origin_global_id_of(introcirc),
           circ_id_of(rendcirc), origin_global_id_of(rendcirc), conn_age);
  return 0;
}

}  // namespace

int connection_ap_handshake_attach_circuit(entry_connection_t *conn) {
  vek_assert(conn);
  connection_t *base = ENTRY_TO_CONN(conn);
  vek_assert(base->state == AP_CONN_STATE_CIRCUIT_WAIT);
  vek_assert(conn->socks_request);
  const int conn_age = int(approx_time() - base->created_at);

  // The limit is inclusive: with SocksTimeout at 120, a stream aged 120 seconds is given up.
  // Streams flagged hs_pow_exempt are spared and may wait longer.
  if (conn_age >= get_options()->SocksTimeout && !conn->hs_pow_exempt) {
    // A stream with neither a peer address nor a port did not come from a client over the network,
    // so its timeout is logged at the quieter level.
    const bool internal = vek_addr_is_null(&base->addr) && !base->port;
    log_fn(internal ? LOG_INFO : LOG_NOTICE, LD_APP,
           "Tried for %d seconds to get a connection to %s:%d. Giving up.",
           conn_age,
           safe_str_client_opts(nullptr, conn->socks_request->address),
           int(conn->socks_request->port));
    return -1;
  }

  // Onion-service streams leave here, so the consensus and exit checks below apply only to other
  // streams.
  if (connection_edge_is_rendezvous_stream(&conn->edge_))
    return attach_onion_service_stream(conn, conn_age);

  const connection_t *linked = base->linked_conn;
  const bool dir_linked = linked && linked->type == CONN_TYPE_DIR;
  // The test runs on each attempt, so a consensus fetch that was waiting is closed as soon as
  // another connection is downloading the same resource.
  if (dir_linked && linked->purpose == kDirPurposeFetchConsensus &&
      networkstatus_consensus_is_already_downloading(
          CONST_TO_DIR_CONN(linked)->requested_resource)) {
    log_info(LD_DIR,
             "Closing extra consensus fetch (to %s) since one is already "
             "downloading.",
             linked->address ? linked->address : "?");
    return -1;
  }
  if (const int r = check_chosen_exit(conn))
    return r < 0 ? -1 : 0;

  // Descriptor uploads and fetches ask for their own circuit purposes, which keeps them off the
  // general circuits that carry other streams.
  uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL;
  if (dir_linked && linked->purpose == kDirPurposeUploadHsdesc)
    purpose = CIRCUIT_PURPOSE_S_HSDIR_UPLOAD;
  else if (dir_linked && linked->purpose == kDirPurposeFetchHsdesc)
    purpose = CIRCUIT_PURPOSE_C_HSDIR_FETCH;

  origin_circuit_t *circ = nullptr;
  const int r = circuit_get_open_circ_or_launch(conn, purpose, &circ);
  // When the result is 0, circ may point to a circuit that is still being built; it must not be
  // used for attaching, so the stream just waits.
  if (r <= 0)
    return r;
  log_debug(LD_APP | LD_CIRC,
            "Attaching apconn to circ %u (stream %d sec old).",
            unsigned(circ->base_.n_circ_id), conn_age);
  circuit_log_path(LOG_INFO, LD_APP | LD_CIRC, circ);
  return connection_ap_handshake_attach_chosen_circuit(conn, circ, nullptr);
}

int connection_ap_handshake_attach_chosen_circuit(entry_connection_t *conn,
                                                  origin_circuit_t *circ,
                                                  crypt_path_t *cpath) {
  vek_assert(conn);
  connection_t *base = ENTRY_TO_CONN(conn);
  // The second state is for streams whose circuit a controller chooses. Both end up in
  // CIRCUIT_WAIT below, so the sending code starts from one state.
  vek_assert(base->state == AP_CONN_STATE_CIRCUIT_WAIT ||
             base->state == AP_CONN_STATE_CONTROLLER_WAIT);
  vek_assert(conn->socks_request);
  vek_assert(circ);
  vek_assert(circ->base_.state == CIRCUIT_STATE_OPEN);

  base->state = AP_CONN_STATE_CIRCUIT_WAIT;
  // The stamp is normally set by the first stream alone, so a circuit ages from first use however
  // many streams follow. Streams with keep-alive credentials restart it each time, and the other
  // legs of a multipath set are told.
  if (!circ->base_.dirty_since || renews_dirtiness(conn)) {
    circ->base_.dirty_since = approx_time();
    if (circ->base_.conflux)
      conflux_sync_circ_fields(circ->base_.conflux, circ);
  }
  pathbias_count_use_attempt(circ);
  link_apconn_to_circ(conn, circ, cpath);

  if (conn->socks_request->command == SOCKS_COMMAND_CONNECT) {
    // Directory streams tunnelled to the relay itself are not recorded, since their address is not
    // a destination reached through an exit.
    if (!conn->use_begindir)
      consider_recording_trackhost(conn, circ);
    if (connection_ap_handshake_send_begin(conn) < 0)
      return -1;
  } else if (connection_ap_handshake_send_resolve(conn) < 0) {
    return -1;
  }
  return 1;
}

void circuit_detach_stream(circuit_t *circ, edge_connection_t *conn) {
  vek_assert(circ);
  vek_assert(conn);
  bool renew_dirtiness = false;
  // Only client streams have the entry part that holds credentials; other edges never renew the
  // circuit.
  if (conn->base_.type == CONN_TYPE_AP) {
    entry_connection_t *entry = TO_ENTRY_CONN(&conn->base_);
    entry->optimistic_data_allowed = 0;
    renew_dirtiness = renews_dirtiness(entry);
  }
  // Cleared before the search, so CONN stops pointing at the circuit even if no list turns out to
  // hold it. next_stream stays, as the unlinking below still needs it.
  conn->on_circuit = nullptr;
  conn->cpath_layer = nullptr;

  if (CIRCUIT_IS_ORIGIN(circ)) {
    origin_circuit_t *origin = TO_ORIGIN_CIRCUIT(circ);
    bool found = false;
    // Removing the head changes the list's start, so the multipath code must be given the new one.
    // Removal further down leaves the head as it was and needs no update.
    if (origin->p_streams == conn) {
      origin->p_streams = conn->next_stream;
      conflux_update_p_streams(origin, conn->next_stream);
      found = true;
    } else {
      for (edge_connection_t *prev = origin->p_streams; prev;
           prev = prev->next_stream) {
        if (prev->next_stream == conn) {
          prev->next_stream = conn->next_stream;
          found = true;
          break;
        }
      }
    }
    if (found) {
      log_debug(LD_APP, "Removing stream %d from circ %u",
                int(conn->stream_id), unsigned(circ->n_circ_id));
      // Renewing on detach as well makes a keep-alive circuit age from the end of its latest
      // stream, not from that stream's start.
      if (renew_dirtiness)
        circ->dirty_since = approx_time();
      if (circ->purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE)
        hs_dec_rdv_stream_counter(origin);
      // Tested after unlinking, so the padding machines are told only when the last stream has
      // gone, the counterpart of the event in link_apconn_to_circ.
      if (!origin->p_streams)
        circpad_machine_event_circ_has_no_streams(origin);
      return;
    }
  } else {
    or_circuit_t *or_circ = TO_OR_CIRCUIT(circ);
    // On a relay a stream is in one of two lists, open or still resolving, and the search stops at
    // the first match. A pointer to each head lets one loop serve both, with the matching
    // multipath update chosen by which list it was.
    for (edge_connection_t **list :
         {&or_circ->n_streams, &or_circ->resolving_streams}) {
      if (*list == conn) {
        *list = conn->next_stream;
        if (list == &or_circ->n_streams)
          conflux_update_n_streams(or_circ, conn->next_stream);
        else
          conflux_update_resolving_streams(or_circ, conn->next_stream);
        return;
      }
      for (edge_connection_t *prev = *list; prev; prev = prev->next_stream) {
        if (prev->next_stream == conn) {
          prev->next_stream = conn->next_stream;
          return;
        }
      }
    }
  }
  // Reached only when no list of the circuit held CONN, which means that the stream and circuit
  // disagreed about being attached.
  log_warn(LD_BUG, "Edge connection not in circuit's list.");
  vek_assert_nonfatal_once(false);
}

// The first pass tries the streams with the circuit's isolation in place. If one attaches,
// link_apconn_to_circ sets isolation_used and the second pass is skipped. If none does, the
// isolation set for a stream that never came would keep others away, so it is cleared and the
// waiting streams are tried again. Onion-service circuits are left out, as they serve one service
// and must not be opened to other streams.
void circuit_try_attaching_streams(origin_circuit_t *circ) {
  connection_ap_attach_pending(1);
  if (circ->base_.state == CIRCUIT_STATE_OPEN && circ->isolation_values_set &&
      !circ->isolation_used &&
      !circuit_purpose_is_hidden_service(circ->base_.purpose)) {
    circuit_clear_isolation(circ);
    connection_ap_attach_pending(1);
  }
}
