// Connecting exit streams: the relay's own rules before the socket is
// opened, the CONNECTED answer once it is, tunnels to the directory
// server, and the bookkeeping when an exit stream closes.
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/or/be_fields.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_exit_internal.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Why this relay refuses to connect CONN, as an END reason, or 0. Onion
// service streams go where their service says.
uint8_t connect_refusal(edge_connection_t *edge) {
  // This test comes first so that a service's local target is never measured against the relay's
  // exit policy or the reentry list.
  if (connection_edge_is_rendezvous_stream(edge))
    return 0;
  const connection_t *conn = &edge->base_;
  const char *describe = connection_describe(conn);
  if (router_compare_to_my_exit_policy(&conn->addr, conn->port)) {
    log_info(LD_EDGE, "%s failed exit policy%s. Closing.", describe, "");
    return END_STREAM_REASON_EXITPOLICY;
  }
  // A separate check from the policy: an IPv6 address the policy accepts is still refused while
  // IPv6Exit is off.
  if (vek_addr_family(&conn->addr) == AF_INET6 && !get_options()->IPv6Exit) {
    log_info(LD_EDGE, "%s failed exit policy%s. Closing.", describe,
             " (IPv6 address without IPv6Exit configured)");
    return END_STREAM_REASON_EXITPOLICY;
  }
  // Connecting back into the network is refused by default; the consensus parameter can lift this
  // by being 1. The client sees the same reason as for a refused connection.
  if (!networkstatus_get_param(nullptr, "allow-network-reentry", 0, 0, 1) &&
      nodelist_reentry_contains(&conn->addr, conn->port)) {
    log_info(LD_EDGE,
             "%s tried to connect back to a known relay address. Closing.",
             describe);
    return END_STREAM_REASON_CONNECTREFUSED;
  }
  return 0;
}

// CONN is connected: it reads, writes what waits, and says CONNECTED.
void exit_stream_opened(edge_connection_t *edge) {
  connection_t *conn = &edge->base_;
  conn->state = EXIT_CONN_STATE_OPEN;
  // Write events are asked for only when bytes already wait, such as the PROXY header queued
  // before the connect.
  connection_watch_events(conn, connection_wants_to_flush(conn)
                                    ? short(READ_EVENT | WRITE_EVENT)
                                    : READ_EVENT);
  // Only -1, an address that cannot be encoded, ends the stream here. With -2 the circuit is gone,
  // so an END would have nowhere to go.
  if (connection_exit_send_connected(edge) == -1) {
    connection_edge_end(edge, END_STREAM_REASON_INTERNAL);
    connection_exit_detach_and_free(edge);
  }
}

}  // namespace

int connected_cell_format_payload(uint8_t out[CONNECTED_BODY_MAX],
                                  const edge_connection_t *conn) {
  const vek_addr_t *addr = &conn->base_.addr;
  switch (vek_addr_family(addr)) {
    case AF_INET:
      put_u32_be(out, vek_addr_to_ipv4h(addr));
      put_u32_be(out + 4, conn->answer_ttl);
      return 8;
    case AF_INET6:
      // Four zero bytes where an IPv4 address would stand mark the longer form. Then come type 6
      // at offset 4, the 16 address bytes from 5 to 20 and the TTL at 21, making 25 bytes.
      memset(out, 0, 4);
      out[4] = 6;
      memcpy(out + 5, vek_addr_to_in6_addr8(addr), 16);
      put_u32_be(out + 21, conn->answer_ttl);
      return 25;
    default:
      return -1;
  }
}

int connection_exit_send_connected(edge_connection_t *conn) {
  uint8_t body[CONNECTED_BODY_MAX];
  int len = 0;
  // A rendezvous stream keeps len at 0, so the client learns nothing of the address the service
  // connected to.
  if (!connection_edge_is_rendezvous_stream(conn)) {
    len = connected_cell_format_payload(body, conn);
    if (len < 0)
      return -1;
  }
  if (connection_edge_send_command(conn, RELAY_COMMAND_CONNECTED,
                                   reinterpret_cast<const char *>(body),
                                   size_t(len)) < 0)
    return -2;
  return 0;
}

void connection_exit_detach_and_free(edge_connection_t *conn) {
  // Detaching comes before the free, so that the circuit's lists are not left pointing at released
  // memory.
  if (circuit_t *circ = circuit_get_by_edge_conn(conn))
    circuit_detach_stream(circ, conn);
  // A connection in the array cannot be freed on the spot and is marked for close instead, once
  // only. One that never got there is freed at once; either way the caller must not use it again.
  if (conn->base_.conn_array_index >= 0) {
    if (!conn->base_.marked_for_close)
      connection_mark_for_close(&conn->base_);
    return;
  }
  connection_t *base = &conn->base_;
  connection_free(base);
}

// Ends in one of three ways: open with CONNECTED sent, waiting for the socket, or ended and
// detached. In the last case the stream may already be freed on return, so callers must not use
// it.
void connection_exit_connect(edge_connection_t *edge) {
  connection_t *conn = &edge->base_;
  // Checked before any socket is opened. The END goes out before the detach, while the stream
  // still has its circuit.
  if (const uint8_t reason = connect_refusal(edge)) {
    rep_hist_note_conn_rejected(conn->type, conn->sock_family);
    connection_edge_end(edge, reason);
    connection_exit_detach_and_free(edge);
    return;
  }
  rep_hist_note_exit_stream(RELAY_COMMAND_BEGIN);
  int socket_error = 0;
  int result;
  // For a Unix socket the address text is the path to connect to, so it must not be empty.
  if (conn->sock_family == AF_UNIX) {
    vek_assert(conn->address && *conn->address);
    log_debug(LD_EDGE, "about to try connecting");
    result = connection_connect_unix(conn, conn->address, &socket_error);
  } else {
    // Exit connections are created as AF_INET, so the family has to be switched before an IPv6
    // socket is opened.
    if (vek_addr_family(&conn->addr) == AF_INET6)
      conn->sock_family = AF_INET6;
    log_debug(LD_EDGE, "about to try connecting");
    result = connection_connect(conn, conn->address, &conn->addr, conn->port,
                                &socket_error);
  }
  if (result < 0) {
    connection_edge_end(edge,
                        uint8_t(errno_to_stream_end_reason(socket_error)));
    connection_exit_detach_and_free(edge);
    return;
  }
  // 0 means the connect is still in progress. The state set here is the one
  // connection_edge_finished_connecting asserts when the socket completes; a positive result is
  // connected already.
  if (result == 0) {
    conn->state = EXIT_CONN_STATE_CONNECTING;
    connection_watch_events(conn, short(READ_EVENT | WRITE_EVENT));
    return;
  }
  exit_stream_opened(edge);
}

int connection_edge_finished_connecting(edge_connection_t *edge) {
  connection_t *conn = &edge->base_;
  vek_assert(conn->type == CONN_TYPE_EXIT);
  vek_assert(conn->state == EXIT_CONN_STATE_CONNECTING);
  log_info(LD_EDGE, "%s established.", connection_describe(conn));
  rep_hist_note_exit_stream_opened(conn->port);
  conn->state = EXIT_CONN_STATE_OPEN;
  connection_watch_events(conn, READ_EVENT);
  if (connection_wants_to_flush(conn))
    connection_start_writing(conn);
  const int sent = connection_exit_send_connected(edge);
  // -1 is passed on to the caller with no END sent here. When the circuit is gone the result is 0
  // and the input buffer is left alone.
  if (sent == -1)
    return -1;
  if (sent < 0)
    return 0;  // the circuit is gone
  // The window must be open before input is packaged into cells.
  vek_assert(edge->package_window > 0);
  return connection_edge_process_inbuf(edge, 1);
}

// No socket is opened: the exit stream and a new directory connection are linked in memory, and
// each feeds the other. Both must end up in the connection array, and the cleanup after a failure
// depends on how many already are. The result is 0 even on failure.
int connection_exit_connect_dir(edge_connection_t *exitconn) {
  or_circuit_t *circ = TO_OR_CIRCUIT(exitconn->on_circuit);
  log_info(LD_EDGE, "Opening local connection for anonymized directory exit");
  rep_hist_note_exit_stream(RELAY_COMMAND_BEGIN_DIR);
  exitconn->base_.state = EXIT_CONN_STATE_OPEN;
  dir_connection_t *dirconn = dir_connection_new(exitconn->base_.sock_family);
  dirconn->base_.addr = exitconn->base_.addr;
  dirconn->base_.port = 0;
  // Each connection owns its address text, so the string is duplicated rather than shared.
  dirconn->base_.address = vek_strdup(exitconn->base_.address);
  dirconn->base_.purpose = DIR_PURPOSE_SERVER;
  dirconn->base_.state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
  dirconn->dirreq_id = exitconn->dirreq_id;
  connection_link_connections(&dirconn->base_, &exitconn->base_);
  connection_t *dir_base = &dirconn->base_;
  // Neither connection is in the array yet and the stream is not on the circuit's list, so both
  // can be freed directly, after the END.
  if (connection_add(&exitconn->base_) < 0) {
    connection_edge_end(exitconn, END_STREAM_REASON_RESOURCELIMIT);
    connection_t *exit_base = &exitconn->base_;
    connection_free(exit_base);
    connection_free(dir_base);
    return 0;
  }
  exitconn->next_stream = circ->n_streams;
  circ->n_streams = exitconn;
  // check_begindir refuses circuits that belong to a multipath set, so this branch is not expected
  // to run.
  if (circ->base_.conflux) {
    vek_assert_nonfatal_unreached();
    conflux_update_n_streams(circ, exitconn);
  }
  // The exit stream is in the array by now and has to be closed and marked, while the directory
  // connection never got in and is freed directly.
  if (connection_add(dir_base) < 0) {
    connection_edge_end(exitconn, END_STREAM_REASON_RESOURCELIMIT);
    connection_close_immediate(&exitconn->base_);
    connection_mark_for_close(&exitconn->base_);
    connection_free(dir_base);
    return 0;
  }
  connection_start_reading(dir_base);
  connection_start_reading(&exitconn->base_);
  // The CONNECTED body is empty, since there is no remote address to report. On failure both
  // connections are in the array, so both are marked.
  if (connection_edge_send_command(exitconn, RELAY_COMMAND_CONNECTED, "",
                                   0) < 0) {
    connection_mark_for_close(&exitconn->base_);
    connection_mark_for_close(dir_base);
  }
  return 0;
}

void connection_exit_about_to_close(edge_connection_t *edge) {
  connection_t *conn = &edge->base_;
  // A missing END is only logged, and nothing is sent here. Under memory pressure streams may be
  // closed without one, so the warning is skipped.
  if (!edge->edge_has_sent_end && !have_been_under_memory_pressure()) {
    IF_BUG_ONCE(true) {
      log_warn(LD_BUG,
               "(Harmless.) Edge connection (marked at %s:%d) hasn't sent "
               "end yet?",
               conn->mark_file, int(conn->marked_for_close));
    }
  }
  if (circuit_t *circ = circuit_get_by_edge_conn(edge))
    circuit_detach_stream(circ, edge);
  // A stream closed while its lookup is pending must also leave the resolver, or the answer would
  // arrive for a connection that no longer exists.
  if (conn->state == EXIT_CONN_STATE_RESOLVING)
    connection_dns_remove(edge);
}

bool connection_edge_is_rendezvous_stream(const edge_connection_t *conn) {
  vek_assert(conn);
  // handle_hs_exit_conn sets hs_ident before it connects the stream, so the answer is already
  // right when the exit rules are checked.
  return conn->hs_ident != nullptr;
}
