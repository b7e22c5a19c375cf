// The stream calls made after an options change and at exit, and the
// stream handlers of the connection code; the streams they act on arrive
// with the stream code.
#include "core/or/connection_edge.h"
#include "core/or/origin_circuit_st.h"

#include "core/mainloop/connection.h"
#include "core/or/circuit_st.h"
#include "core/or/conn_type.h"
#include "core/or/connection_edge_frontend.h"
#include "core/or/edge_connection_st.h"
#include "core/or/relay.h"
#include "core/or/relay_msg_st.h"
#include "core/or/socks_request_st.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

// Routes buffered client requests to the SOCKS, NATD or HTTP CONNECT reader that fits the stream's
// state, and marks a stream for close at end of file. An accepted request is parked in circuit
// wait, a state in which the input handler reads nothing. The calls that would attach waiting
// streams are empty, so nothing here moves a stream on from there, and the calls that would send a
// request on report failure.
void connection_edge_free_all(void) {}

void connection_ap_expire_beginning(void) {}

// The client front ends read the requests; other input stays queued.
int connection_edge_process_inbuf(edge_connection_t *conn, int) {
  // The type test comes before TO_ENTRY_CONN, so the conversion is reached only with a client
  // stream. Other streams return 0 with their input unread.
  if (conn->base_.type != CONN_TYPE_AP)
    return 0;
  entry_connection_t *entry = TO_ENTRY_CONN(&conn->base_);
  switch (conn->base_.state) {
    case AP_CONN_STATE_SOCKS_WAIT:
      return connection_ap_handshake_process_socks(entry);
    case AP_CONN_STATE_NATD_WAIT:
      return connection_ap_process_natd(entry);
    case AP_CONN_STATE_HTTP_CONNECT_WAIT:
      return connection_ap_process_http_connect(entry);
    // A stream already waiting for a circuit lands here: later bytes stay buffered, and 0 keeps
    // this from counting as an error.
    default:
      return 0;
  }
}
int connection_edge_flushed_some(edge_connection_t *) { return 0; }
int connection_edge_finished_flushing(edge_connection_t *) { return 0; }

int connection_edge_reached_eof(edge_connection_t *conn) {
  connection_mark_for_close(&conn->base_);
  return 0;
}

void connection_ap_about_to_close(entry_connection_t *) {}

void connection_ap_warn_and_unmark_if_pending_circ(entry_connection_t *,
                                                   const char *) {}

bool connection_ap_can_use_exit(const entry_connection_t *, const node_t *) {
  return false;
}

void connection_ap_fail_onehop(const char *, cpath_build_state_t *) {}

int connection_ap_handshake_send_begin(entry_connection_t *) { return -1; }

int connection_ap_handshake_send_resolve(entry_connection_t *) { return -1; }

void connection_ap_mark_as_waiting_for_renddesc(entry_connection_t *) {}

void connection_ap_retry_pending(void) {}

void connection_ap_attach_pending(int) {}

void connection_ap_rescan_and_attach_pending(void) {}

bool connection_edge_compatible_with_circuit(const entry_connection_t *,
                                             const origin_circuit_t *circ) {
  // Isolation values are not compared: a circuit that has none set fits any stream, and one that
  // has them set fits no stream.
  return !circ->isolation_values_set;
}

int connection_edge_destroy(uint32_t, edge_connection_t *) { return 0; }

int connection_edge_update_circuit_isolation(const entry_connection_t *,
                                             origin_circuit_t *, int) {
  // Fails without touching the circuit, so isolation_values_set keeps the value that the
  // compatibility test reads.
  return -1;
}


void circuit_clear_isolation(origin_circuit_t *) {}

void circuit_discard_optional_exit_enclaves(extend_info_t *) {}

// ---- Client requests ----
int connection_ap_rewrite_and_attach_if_allowed(entry_connection_t *conn,
                                                origin_circuit_t *,
                                                crypt_path_t *) {
  // The circuit and hop arguments are ignored. The state changes even if a caller names a circuit,
  // and 0 means parked, not attached.
  ENTRY_TO_CONN(conn)->state = AP_CONN_STATE_CIRCUIT_WAIT;
  return 0;
}

// ---- Least forms of calls the client stream modules complete ----

void connection_ap_mark_as_pending_circuit_(entry_connection_t *,
                                            const char *, int) {}
