// The connection code's handlers of edge connections: input by state,
// flushing, end of file, the circuit going away, closing, and closing
// client streams that have no circuit.
#include "core/or/stream/connection_edge.h"

#include "core/mainloop/connection.h"
#include "core/mainloop/netstatus.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/relay/relay.h"
#include "core/or/flow/sendme.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/dnsserv.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Yields null for anything but a client stream, so callers use the result both as the type test
// and as the pointer; the cast runs only once the type matches.
entry_connection_t *entry_of(edge_connection_t *conn) {
  return conn->base_.type == CONN_TYPE_AP ? TO_ENTRY_CONN(&conn->base_)
                                          : nullptr;
}

// Whether a stream still waiting for CONNECTED may send its input now.
bool may_send_optimistically(edge_connection_t *conn) {
  const entry_connection_t *entry = entry_of(conn);
  const circuit_t *circ = conn->on_circuit;
  // The null tests come first because an exit stream has no entry, and a stream has no circuit
  // before it is attached or after connection_edge_destroy cleared the pointer.
  return entry && circ && circ->state == CIRCUIT_STATE_OPEN &&
         entry->optimistic_data_allowed &&
         circuit_purpose_allows_optimistic_data(circ->purpose);
}

// Both the open and the optimistic path end here. On -1 the stream is already marked, so callers
// only pass the result on.
int package_input(edge_connection_t *conn, int package_partial) {
  if (connection_edge_package_raw_inbuf(conn, package_partial, nullptr) < 0) {
    // The END went out already where it could.
    connection_mark_for_close(&conn->base_);
    return -1;
  }
  return 0;
}

const char *state_name(const edge_connection_t *conn) {
  return conn_state_to_string(conn->base_.type, conn->base_.state);
}

}  // namespace

// Client and exit states share this one switch, so their values must stay distinct. The type is
// not checked: the state alone decides whether the cast to an entry connection is made.
int connection_edge_process_inbuf(edge_connection_t *conn,
                                  int package_partial) {
  connection_t *base = &conn->base_;
  switch (base->state) {
    case AP_CONN_STATE_SOCKS_WAIT:
      return connection_ap_handshake_process_socks(TO_ENTRY_CONN(base));
    case AP_CONN_STATE_NATD_WAIT:
      return connection_ap_process_natd(TO_ENTRY_CONN(base));
    case AP_CONN_STATE_HTTP_CONNECT_WAIT:
      return connection_ap_process_http_connect(TO_ENTRY_CONN(base));
    case AP_CONN_STATE_OPEN:
      // A linked stream serves one of our own connections, such as a directory fetch, so its input
      // must not count as the user being active.
      if (!base->linked)
        note_user_activity(approx_time());
      return package_input(conn, package_partial);
    case EXIT_CONN_STATE_OPEN:
      return package_input(conn, package_partial);
    case AP_CONN_STATE_CONNECT_WAIT:
      // When early sending is not allowed, control falls into the waiting states below and the
      // input stays queued.
      if (may_send_optimistically(conn)) {
        log_info(LD_EDGE,
                 "data from edge while in '%s' state. Sending it anyway. "
                 "package_partial=%d, buflen=%ld",
                 state_name(conn), package_partial,
                 long(connection_get_inbuf_len(base)));
        return package_input(conn, package_partial);
      }
      [[fallthrough]];
    case EXIT_CONN_STATE_CONNECTING:
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
    case AP_CONN_STATE_RESOLVE_WAIT:
      log_info(LD_EDGE,
               "data from edge while in '%s' state. Leaving it on buffer.",
               state_name(conn));
      // Nothing was consumed, so the next call sees the same bytes again, followed by whatever
      // arrived since.
      return 0;
    default:
      log_warn(LD_BUG, "Got unexpected state %d. Closing.", int(base->state));
      vek_assert_nonfatal_once(false);
      // Ending comes before marking, so that the stream has an end reason by the time
      // connection_ap_about_to_close checks for one.
      connection_edge_end(conn, END_STREAM_REASON_INTERNAL);
      connection_mark_for_close(base);
      return -1;
  }
}

int connection_edge_reached_eof(edge_connection_t *conn) {
  connection_t *base = &conn->base_;
  // An open stream with input left is not marked here; this function closes it only in a later
  // call that finds the buffer empty. In other states leftover input does not delay the close.
  if (connection_get_inbuf_len(base) && connection_state_is_open(base))
    return 0;  // what is left is processed first
  log_info(LD_EDGE, "conn (fd %d) reached eof. Closing.", base->s);
  if (!base->marked_for_close) {
    connection_edge_end(conn, END_STREAM_REASON_DONE);
    // The application has hung up, so no reply is owed; setting has_finished keeps
    // connection_ap_about_to_close from warning about a missing one.
    if (entry_connection_t *entry = entry_of(conn);
        entry && entry->socks_request)
      entry->socks_request->has_finished = 1;
    connection_mark_for_close(base);
  }
  return 0;
}

int connection_edge_flushed_some(edge_connection_t *conn) {
  const uint8_t state = conn->base_.state;
  // Flushing made room in the output buffer, so a SENDME held back while it was full may now be
  // due.
  if (state == EXIT_CONN_STATE_OPEN || state == AP_CONN_STATE_OPEN)
    sendme_connection_edge_consider_sending(conn);
  if (state == AP_CONN_STATE_OPEN && !conn->base_.linked) {
    note_user_activity(approx_time());
    // This stamp is what connection_ap_write_may_wait measures from. With a 20 ms interval and a
    // write at 1000, new output at 1012 may wait for the tick, while output at 1020 is written at
    // once.
    connection_ap_note_app_write(TO_ENTRY_CONN(&conn->base_));
  }
  return 0;
}

int connection_edge_finished_flushing(edge_connection_t *conn) {
  const uint8_t state = conn->base_.state;
  if (state == EXIT_CONN_STATE_OPEN || state == AP_CONN_STATE_OPEN) {
    sendme_connection_edge_consider_sending(conn);
    return 0;
  }
  // A front end's reply can finish flushing before the stream opens, which is no error. The range
  // test depends on the numeric order of the states: one added between the two ends is accepted
  // silently.
  if ((state >= AP_CONN_STATE_SOCKS_WAIT &&
       state <= AP_CONN_STATE_RESOLVE_WAIT) ||
      state == AP_CONN_STATE_NATD_WAIT ||
      state == AP_CONN_STATE_HTTP_CONNECT_WAIT)
    return 0;
  log_warn(LD_BUG, "Called in unexpected state %d.", int(state));
  vek_assert_nonfatal_once(false);
  return -1;
}

int connection_edge_destroy(uint32_t circ_id, edge_connection_t *conn) {
  connection_t *base = &conn->base_;
  // A stream already marked keeps its reason and gets no second event; only its circuit pointers
  // are cleared below.
  if (!base->marked_for_close) {
    log_info(LD_EDGE, "CircID %u: At an edge. Marking connection for close.",
             unsigned(circ_id));
    if (entry_connection_t *entry = entry_of(conn)) {
      connection_mark_unattached_ap(entry, END_STREAM_REASON_DESTROY);
      control_event_stream_bandwidth(conn);
      control_event_stream_status(entry, STREAM_EVENT_CLOSED,
                                  END_STREAM_REASON_DESTROY);
      // Added with |= after the marking stored DESTROY, so the reason survives. The flag then
      // reaches the CLOSED event that connection_ap_about_to_close issues from end_reason.
      conn->end_reason |= END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
    } else {
      // The circuit is gone: nobody to send END to.
      conn->edge_has_sent_end = 1;
      conn->end_reason = END_STREAM_REASON_DESTROY |
                         END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED;
      connection_mark_for_close(base);
      // Bytes already queued for the destination should still go out before the socket closes.
      base->hold_open_until_flushed = 1;
    }
  }
  // Cleared for marked streams too, since the circuit is going away and a later close must not
  // follow a stale pointer.
  conn->cpath_layer = nullptr;
  conn->on_circuit = nullptr;
  return 0;
}

void connection_ap_about_to_close(entry_connection_t *conn) {
  edge_connection_t *edge = &conn->edge_;
  connection_t *base = ENTRY_TO_CONN(conn);
  const char *file = base->mark_file ? base->mark_file : "<NULL>";
  // marked_for_close doubles as the line that marked the stream, so the warnings below can name
  // the place.
  const int line = base->marked_for_close;
  if (!edge->edge_has_sent_end && !have_been_under_memory_pressure()) {
    log_warn(LD_BUG,
             "(Harmless.) Edge connection (marked at %s:%d) hasn't sent end "
             "yet?",
             file, line);
    vek_assert_nonfatal_once(false);
  }
  if (conn->socks_request && !conn->socks_request->has_finished) {
    log_warn(LD_BUG,
             "Closing stream (marked at %s:%d) without sending back a socks "
             "reply.",
             file, line);
  }
  if (!edge->end_reason) {
    log_warn(LD_BUG,
             "Closing stream (marked at %s:%d) without having set "
             "end_reason.",
             file, line);
  }
  if (conn->dns_port_request) {
    log_warn(LD_APP,
             "Closing stream (marked at %s:%d) without having replied to DNS "
             "request.",
             file, line);
    dnsserv_reject_request(conn);
  }
  // Being on the pending list is expected only in this state; in others it is reported. Either way
  // the stream must leave the list, or an attach pass could meet a closed one.
  if (base->state == AP_CONN_STATE_CIRCUIT_WAIT)
    connection_ap_mark_as_non_pending_circuit(conn);
  else
    connection_ap_warn_and_unmark_if_pending_circ(conn, "about_to_close");
  // The last byte counts are reported before CLOSED, the same order as in connection_edge_destroy.
  control_event_stream_bandwidth(edge);
  control_event_stream_status(conn, STREAM_EVENT_CLOSED, edge->end_reason);
  // There may be no circuit, as for a stream that was never attached. Otherwise the circuit must
  // drop the stream before it is freed.
  if (circuit_t *circ = circuit_get_by_edge_conn(edge))
    circuit_detach_stream(circ, edge);
}
