// What a stream that is not open yet makes of the first reply to it: at a
// client, END before CONNECTED (with a retry on another circuit where one
// may help) and CONNECTED; at an exit, an END for a stream still
// connecting.
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "app/config/config.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/or/be_fields.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay.h"
#include "core/or/relay/relay_handle_internal.h"
#include "core/or/relay/relay_not_open.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/addressmap.h"
#include "feature/client/circpathbias.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Failures to resolve or connect to one address after which a client stops
// retrying it.
constexpr int MAX_RESOLVE_FAILURES = 3;

// Takes the address through the client's safe-logging option, with null in place of explicit
// options. The log calls in this file that print the requested address go through here.
const char *safe_str(const char *address) {
  return safe_str_client_opts(nullptr, address);
}

// A TTL from the wire: values of 2^31 and more mean none.
int ttl_from_wire(const uint8_t *p) {
  // Read as unsigned and compared before the cast, so the int result cannot overflow: 0x7fffffff
  // is kept, 0x80000000 becomes -1.
  const uint32_t ttl = get_u32_be(p);
  return ttl < (1u << 31) ? int(ttl) : -1;
}

// Every family other than AF_INET6 is judged by the IPv4 flag, so an AF_UNSPEC address must be
// sorted out by the caller first, as connected_not_open does.
bool family_allowed(const entry_connection_t *conn, const vek_addr_t *addr) {
  return vek_addr_family(addr) == AF_INET6 ? conn->entry_cfg.ipv6_traffic
                                           : conn->entry_cfg.ipv4_traffic;
}

// Internal addresses are refused only while the option is on; with it off they are mapped and used
// like others.
bool rejected_as_internal(const vek_addr_t *addr) {
  return get_options()->ClientDNSRejectInternalAddresses &&
         vek_addr_is_internal(addr, 0);
}

// The pointer is cleared with the string because adjust_exit_policy_from_exitpolicy_failure and
// the address map calls read it later, and null there means that no exit was asked for.
void forget_chosen_exit(entry_connection_t *conn) {
  vek_free(conn->chosen_exit_name);
  conn->chosen_exit_name = nullptr;
}

// Reasons for which another circuit may give another result. Each one accepted here must have a
// suitable branch in try_retry, whose default treats it as a resolve failure.
bool is_retriable(uint8_t reason) {
  switch (reason) {
    case END_STREAM_REASON_MISC:
    case END_STREAM_REASON_RESOLVEFAILED:
    case END_STREAM_REASON_EXITPOLICY:
    case END_STREAM_REASON_NOROUTE:
    case END_STREAM_REASON_HIBERNATING:
    case END_STREAM_REASON_RESOURCELIMIT:
      return true;
    default:
      return false;
  }
}

// The address an EXITPOLICY END names, and its TTL (-1 when absent).
// False for a body whose length fits no address.
bool end_policy_address(const relay_msg_t *msg, vek_addr_t *addr, int *ttl) {
  *ttl = -1;
  // Skips the reason byte, which the lengths below include: 5 is 1 + 4 for IPv4, 17 is 1 + 16 for
  // IPv6, and 9 and 21 add a four-byte TTL.
  const uint8_t *body = msg->body + 1;
  switch (msg->length) {
    case 5:
    case 9:
      vek_addr_from_ipv4h(addr, get_u32_be(body));
      if (msg->length == 9)
        *ttl = ttl_from_wire(body + 4);
      return true;
    case 17:
    case 21:
      vek_addr_from_ipv6_bytes(addr, body);
      if (msg->length == 21)
        *ttl = ttl_from_wire(body + 16);
      return true;
    default:
      return false;
  }
}

// Closes CONN after an exit answered with an unusable address.
int close_for_bad_answer(entry_connection_t *conn) {
  // The 0 returned after this tells callers that the stream has been dealt with, so they neither
  // close it again nor fail the circuit.
  connection_mark_unattached_ap(conn, END_STREAM_REASON_VEKPROTOCOL);
  return 0;
}

// Retry decisions, by the exit's reason. 0 when the stream was detached
// for a retry or closed here; -1 when no retry happened.
int retry_after_exitpolicy(const relay_msg_t *msg, origin_circuit_t *circ,
                           entry_connection_t *conn, node_t *exit_node,
                           int close_reason) {
  // Points into the request itself, so its text changes once connection_ap_remap_address has run.
  const char *socks_address = conn->socks_request->address;
  vek_addr_t addr;
  int ttl = -1;
  bool have_addr = false;
  // Bodies of 1 to 4 bytes count as naming no address and still allow a retry. From 5 on an
  // address is required, so a length of 6, which fits none, closes the stream.
  if (msg->length >= 5) {
    have_addr = end_policy_address(msg, &addr, &ttl);
    if (!have_addr || vek_addr_is_null(&addr)) {
      log_info(LD_APP, "Address '%s' resolved to 0.0.0.0. Closing,",
               safe_str(socks_address));
      return close_for_bad_answer(conn);
    }
    // The stream may not use this family, so another circuit could not help with this address.
    if (!family_allowed(conn, &addr)) {
      log_fn(get_protocol_warning_severity_level(), LD_APP,
             "Got an EXITPOLICY failure on a connection with a mismatched "
             "family. Closing.");
      return close_for_bad_answer(conn);
    }
    if (rejected_as_internal(&addr)) {
      log_info(LD_APP, "Address '%s' resolved to internal. Closing,",
               safe_str(socks_address));
      return close_for_bad_answer(conn);
    }
    // Must come before the remap: socks_address still holds the name the application asked for,
    // and the remap overwrites that buffer with the numeric address.
    client_dns_set_addressmap(conn, socks_address, &addr,
                              conn->chosen_exit_name, ttl);
    const char *text = fmt_addr(&addr);
    // A request that already names this address needs no rewriting, and controllers then get no
    // REMAP event that changes nothing.
    if (strcasecmp(text, socks_address))
      connection_ap_remap_address(conn, text, REMAP_STREAM_SOURCE_CACHE);
  }
  // Runs after the remap, so when the END named an address the request now holds it in numeric
  // form and passes the literal test there. It also runs before the chosen exit is forgotten,
  // since that function spares an exit the stream had asked for by name.
  adjust_exit_policy_from_exitpolicy_failure(circ, conn, exit_node,
                                             have_addr ? &addr : nullptr);
  // Either an optional choice or remaining retries lets the stream give up its exit, because this
  // exit has just refused the destination. A choice with neither flag stays in force for the
  // retry.
  if (conn->chosen_exit_optional || conn->chosen_exit_retries) {
    conn->chosen_exit_optional = 0;
    conn->chosen_exit_retries = 0;
    forget_chosen_exit(conn);
  }
  return connection_ap_detach_retriable(conn, circ, close_reason);
}

// Counts failures per address, not per stream or circuit, so streams asking for the same address
// share one limit.
int retry_after_resolve_failure(origin_circuit_t *circ,
                                entry_connection_t *conn, int close_reason) {
  const char *socks_address = conn->socks_request->address;
  // The count includes this failure: the first and second lead to a retry, the third gives up.
  if (client_dns_incr_failures(socks_address) >= MAX_RESOLVE_FAILURES) {
    log_notice(LD_APP,
               "Have tried resolving or connecting to address '%s' at %d "
               "different places. Giving up.",
               safe_str(socks_address), MAX_RESOLVE_FAILURES);
    // Resets the count so that a later request for the address gets its full number of tries. The
    // -1 then makes connection_ap_process_end_not_open close the stream.
    client_dns_clear_failures(socks_address);
    return -1;
  }
  circuit_log_path(LOG_INFO, LD_APP, circ);
  // Done before the detach, so that the stream waiting for a circuit again is not handed this one.
  mark_circuit_unusable_for_new_conns(circ);
  // Only an optional exit is dropped. A required one is kept, and the retry then looks for another
  // circuit to the same exit.
  if (conn->chosen_exit_optional) {
    conn->chosen_exit_optional = 0;
    forget_chosen_exit(conn);
  }
  return connection_ap_detach_retriable(conn, circ, close_reason);
}

// For an exit that is short of resources or hibernating. The trouble lies with the exit and not
// with the address, so no failure is counted against the address.
int retry_elsewhere(origin_circuit_t *circ, entry_connection_t *conn,
                    node_t *exit_node, int close_reason) {
  // Rejecting everything turns other streams away from this exit too, not just the one being
  // retried.
  if (exit_node)
    policies_set_node_exitpolicy_to_reject_all(exit_node);
  if (conn->chosen_exit_optional) {
    conn->chosen_exit_optional = 0;
    forget_chosen_exit(conn);
  }
  return connection_ap_detach_retriable(conn, circ, close_reason);
}

// Null when the circuit has no build state or no chosen exit, or when the node lookup finds
// nothing; the retry functions accept null and then leave node policies alone.
node_t *chosen_exit_node(const origin_circuit_t *circ) {
  if (!circ->build_state || !circ->build_state->chosen_exit)
    return nullptr;
  return node_get_mutable_by_id(circ->build_state->chosen_exit->identity_digest);
}

// Expects a reason that is_retriable accepted. The default branch therefore serves MISC,
// RESOLVEFAILED and NOROUTE.
int try_retry(const relay_msg_t *msg, origin_circuit_t *circ,
              entry_connection_t *conn, uint8_t reason, int close_reason) {
  log_info(LD_APP, "Address '%s' refused due to '%s'. Considering retrying.",
           safe_str(conn->socks_request->address),
           stream_end_reason_to_string(reason));
  node_t *exit_node = chosen_exit_node(circ);
  switch (reason) {
    case END_STREAM_REASON_EXITPOLICY:
      return retry_after_exitpolicy(msg, circ, conn, exit_node, close_reason);
    case END_STREAM_REASON_HIBERNATING:
    case END_STREAM_REASON_RESOURCELIMIT:
      return retry_elsewhere(circ, conn, exit_node, close_reason);
    default:
      return retry_after_resolve_failure(circ, conn, close_reason);
  }
}

// CONNECTED's body: no address (true, AF_UNSPEC), an address with its TTL
// (-1 when absent), or false for a malformed body.
bool connected_cell_parse(const relay_msg_t *msg, vek_addr_t *addr,
                          int *ttl) {
  // Set before any length check, so an empty body returns true with AF_UNSPEC, which the caller
  // takes as success without an address.
  vek_addr_make_null(addr, AF_UNSPEC);
  *ttl = -1;
  const uint8_t *body = msg->body;
  if (msg->length == 0)
    return true;
  if (msg->length < 4)
    return false;
  if (const uint32_t ipv4 = get_u32_be(body)) {
    vek_addr_from_ipv4h(addr, ipv4);
    // The TTL is read only if all four of its bytes are there; lengths 4 to 7 give the address
    // with a TTL of -1.
    if (msg->length >= 8)
      *ttl = ttl_from_wire(body + 4);
    return true;
  }
  // The IPv6 form needs 25 bytes: 4 zero, 1 for the type (6), 16 of address and 4 of TTL. Bytes
  // beyond that are ignored.
  if (msg->length < 25 || body[4] != 6)
    return false;
  vek_addr_from_ipv6_bytes(addr, body + 5);
  *ttl = ttl_from_wire(body + 21);
  return true;
}

// A directory request tunnelled through CONN just got its stream: the
// bootstrap moves on to loading what that request fetches.
void report_directory_tunnel_progress(const entry_connection_t *conn) {
  // Only a stream linked to a directory connection inside this process matters; one serving an
  // outside application has no such link and reports nothing.
  const connection_t *linked = conn->edge_.base_.linked_conn;
  log_debug(LD_APP, "considering");
  if (!linked || linked->type != CONN_TYPE_DIR)
    return;
  const dir_connection_t *dir = CONST_TO_DIR_CONN(linked);
  log_debug(LD_APP, "it is! %d", int(linked->purpose));
  switch (linked->purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_MICRODESC:
      // Descriptors fetched for another router purpose do not move the bootstrap status.
      if (dir->router_purpose == ROUTER_PURPOSE_GENERAL)
        control_event_boot_dir(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS,
                               count_loading_descriptors_progress());
      break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
      control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 0);
      break;
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      // Certificates count as a bootstrap step only while a consensus is held up for want of them.
      if (consensus_is_waiting_for_certs())
        control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_KEYS, 0);
      break;
    default:
      break;
  }
}

// Refuses the stream after a CONNECTED it cannot use.
int refuse_connected(entry_connection_t *conn) {
  // The exit believes the stream is open, so it is sent an END before the local side closes. The
  // EXITPOLICY paths skip this because the exit has already ended the stream.
  connection_edge_end(&conn->edge_, END_STREAM_REASON_VEKPROTOCOL);
  return close_for_bad_answer(conn);
}

// Returns 0 on every path, so a bad CONNECTED costs the stream but not the circuit.
int connected_not_open(const relay_msg_t *msg, circuit_t *circ,
                       entry_connection_t *conn) {
  vek_assert(CIRCUIT_IS_ORIGIN(circ));
  edge_connection_t *edge = &conn->edge_;
  // Covers a second CONNECTED as well: the first has moved the stream out of this state, and the
  // repeat is dropped without touching it.
  if (edge->base_.state != AP_CONN_STATE_CONNECT_WAIT) {
    log_fn(get_protocol_warning_severity_level(), LD_APP,
           "Got 'connected' while not in state connect_wait. Dropping.");
    return 0;
  }
  // Leaving the pending list is what attaching does: a stream still on it
  // would be attached a second time.
  if (connection_ap_is_pending_circuit(conn)) {
    log_warn(LD_BUG, "At %s:%d: %p was unexpectedly in circuit_wait.",
             VEK_SHORT_FILE_, __LINE__, static_cast<void *>(conn));
    connection_ap_mark_as_non_pending_circuit(conn);
  }
  // Must precede the packaging at the end: take_data keeps copies for a retry as long as the state
  // is not open, and an open stream is not retried.
  edge->base_.state = AP_CONN_STATE_OPEN;
  log_info(LD_APP,
           "'connected' received for circid %u streamid %d after %d seconds.",
           unsigned(circ->n_circ_id), int(edge->stream_id),
           int(time(nullptr) - edge->base_.last_read_allowed_at));
  vek_addr_t addr;
  int ttl;
  if (!connected_cell_parse(msg, &addr, &ttl)) {
    log_fn(get_protocol_warning_severity_level(), LD_APP,
           "Got a badly formatted connected cell. Closing.");
    return refuse_connected(conn);
  }
  // AF_UNSPEC means that the exit gave no address; the request then keeps its name and nothing is
  // mapped.
  if (vek_addr_family(&addr) != AF_UNSPEC) {
    if (vek_addr_is_null(&addr) || rejected_as_internal(&addr)) {
      log_info(LD_APP, "...but it claims the IP address was %s. Closing.",
               fmt_addr(&addr));
      return refuse_connected(conn);
    }
    if (!family_allowed(conn, &addr)) {
      log_fn(get_protocol_warning_severity_level(), LD_APP,
             "Got a connected cell to %s with unsupported address family. "
             "Closing.",
             fmt_addr(&addr));
      return refuse_connected(conn);
    }
    // As with an EXITPOLICY answer, the mapping is stored under the requested name before the
    // remap replaces that name in the request.
    client_dns_set_addressmap(conn, conn->socks_request->address, &addr,
                              conn->chosen_exit_name, ttl);
    connection_ap_remap_address(conn, fmt_addr(&addr), REMAP_STREAM_SOURCE_EXIT);
  }
  circuit_log_path(LOG_INFO, LD_APP, TO_ORIGIN_CIRCUIT(circ));
  vek_assert(conn->socks_request);
  // A request that already has its reply must not get a second one in the middle of its data.
  if (!conn->socks_request->has_finished)
    connection_ap_handshake_socks_reply(conn, nullptr, 0, 0);
  report_directory_tunnel_progress(conn);
  // The exit has accepted the stream, so the copy of early data kept for another circuit is no
  // longer needed.
  buf_free(conn->pending_optimistic_data);
  relay_count_valid(circ, msg);
  // Sends what the application wrote while the stream was connecting. The 1 allows a partly filled
  // cell, so a short request does not wait for more input. A negative result means that the
  // circuit is gone, and the stream is marked here because the callee does not do it.
  if (connection_edge_package_raw_inbuf(edge, 1, nullptr) < 0)
    connection_mark_for_close(&edge->base_);
  return 0;
}

}  // namespace

// Text too long for the request's fixed buffer is cut off but still terminated. ADDRESS must not
// point into that buffer, since snprintf does not allow overlap.
void connection_ap_remap_address(entry_connection_t *conn,
                                 const char *address, int source) {
  snprintf(conn->socks_request->address,
           sizeof(conn->socks_request->address), "%s", address);
  control_event_stream_status(conn, STREAM_EVENT_REMAP, source);
}

void adjust_exit_policy_from_exitpolicy_failure(origin_circuit_t *circ,
                                                entry_connection_t *conn,
                                                node_t *exit_node,
                                                const vek_addr_t *addr) {
  if (exit_node) {
    vek_addr_t literal;
    const bool is_literal =
        vek_addr_parse(&literal, conn->socks_request->address) >= 0;
    // Without an address the refusal counts as exact. With one, it counts only if the policy known
    // for that family is exact, because a summary may differ from the exit's real policy without
    // the exit being at fault.
    const bool exact =
        !addr || node_exit_policy_is_exact(exit_node, vek_addr_family(addr));
    // All three conditions are needed: a host name may have resolved to an address the exit
    // rightly refuses, and an exit that the stream asked for by name stays usable.
    if (exact && is_literal && !conn->chosen_exit_name) {
      log_info(LD_APP,
               "Exitrouter %s seems to be more restrictive than its exit "
               "policy. Not using this router as exit for now.",
               node_describe(exit_node));
      policies_set_node_exitpolicy_to_reject_all(exit_node);
    }
  }
  // Independent of the verdict on the exit: even if the node stays usable, this circuit is no
  // longer picked for the address.
  if (addr)
    addr_policy_append_reject_addr(&circ->prepend_policy, addr);
}

int connection_ap_process_end_not_open(const relay_msg_t *msg,
                                       origin_circuit_t *circ,
                                       entry_connection_t *conn,
                                       crypt_path_t *) {
  circuit_t *base = &circ->base_;
  const uint8_t reason = msg->body[0];
  // These reasons speak against the circuit and not the destination, so no retry is tried. The
  // path is recorded as failed in use, and the negative reason tells the caller to close the
  // circuit.
  if (reason == END_STREAM_REASON_DESTROY ||
      reason == END_STREAM_REASON_VEKPROTOCOL) {
    circ->path_state = PATH_STATE_USE_FAILED;
    return -END_CIRC_REASON_VEKPROTOCOL;
  }
  int close_reason;
  // INTERNAL does not show whether the path worked, so it is not marked as a success, and the
  // stream closes without a retry.
  if (reason == END_STREAM_REASON_INTERNAL) {
    relay_count_valid(base, msg);
    close_reason = END_STREAM_REASON_INTERNAL | END_STREAM_REASON_FLAG_REMOTE;
  } else {
    // Any other reason is a meaningful reply from the far end, which shows that the path carried
    // the request even though the stream failed.
    pathbias_mark_use_success(circ);
    relay_count_valid(base, msg);
    // A zero reason is reported as MISC, and the flag records that the far side ended the stream.
    close_reason = (reason ? reason : END_STREAM_REASON_MISC) |
                   END_STREAM_REASON_FLAG_REMOTE;
    // Directory streams to the relay itself and rendezvous streams are bound to the end of their
    // circuit, so choosing another exit cannot help them.
    if (is_retriable(reason) && !conn->use_begindir &&
        !connection_edge_is_rendezvous_stream(&conn->edge_)) {
      if (try_retry(msg, circ, conn, reason, close_reason) == 0)
        return 0;
      log_info(LD_APP, "Giving up on retrying; conn can't be handled.");
    }
  }
  log_info(LD_APP, "Edge got end (%s) before we're connected. Marking for close.",
           stream_end_reason_to_string(reason));
  circuit_log_path(LOG_INFO, LD_APP, circ);
  // A retry that failed may have closed the stream already, and it must not be marked twice.
  if (!conn->edge_.base_.marked_for_close)
    connection_mark_unattached_ap(conn, close_reason);
  return 0;
}

// A negative result is a circuit close reason with its sign changed; 0 keeps the circuit, also
// when the stream was closed or the cell dropped.
int connection_edge_process_relay_cell_not_open(const relay_msg_t *msg,
                                                circuit_t *circ,
                                                edge_connection_t *conn,
                                                crypt_path_t *layer_hint) {
  const bool client = conn->base_.type == CONN_TYPE_AP;
  if (msg->command == RELAY_COMMAND_END) {
    // Both END branches below read the first body byte as the reason, so an empty body has to stop
    // here.
    if (msg->length == 0)
      return -END_CIRC_REASON_VEKPROTOCOL;
    if (client && CIRCUIT_IS_ORIGIN(circ))
      return connection_ap_process_end_not_open(
          msg, TO_ORIGIN_CIRCUIT(circ), TO_ENTRY_CONN(&conn->base_),
          layer_hint);
    // The other side has ended the stream, so closing it must not send an END in return.
    conn->edge_has_sent_end = 1;
    conn->end_reason =
        uint16_t(msg->body[0] | END_STREAM_REASON_FLAG_REMOTE);
    connection_mark_for_close(&conn->base_);
    return 0;
  }
  if (client && msg->command == RELAY_COMMAND_CONNECTED)
    return connected_not_open(msg, circ, TO_ENTRY_CONN(&conn->base_));
  if (client && msg->command == RELAY_COMMAND_RESOLVED)
    return connection_edge_process_resolved_cell(conn, msg);
  // Reached also by CONNECTED or RESOLVED for an exit stream, since the tests above demand a
  // client stream.
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Got an unexpected relay command %d, in state %d (%s). Dropping.",
         int(msg->command), int(conn->base_.state),
         conn_state_to_string(conn->base_.type, conn->base_.state));
  return 0;
}
