// Stream flow control (XON/XOFF) between the ends of a circuit. Main
// thread only.
//
// Not built yet: no stream exists to control; flow control arrives with
// the relay-cell road.
#pragma once

#include <cstddef>

struct crypt_path_t;
struct edge_connection_t;
struct networkstatus_t;
struct relay_msg_t;

// Installs the flow-control parameters of CONSENSUS (defaults when null).
// Now: nothing reads them, so nothing is stored.
void flow_control_new_consensus_params(const networkstatus_t *consensus);
// Whether CONN's circuit or hop uses congestion control (and so stream
// flow control). Now: false.
bool conn_uses_flow_control(const edge_connection_t *conn);
// After N_WRITTEN bytes of CONN's output drained: decides whether to send
// XON. Now: nothing to decide.
void flow_control_decide_xon(edge_connection_t *conn, size_t n_written);
// One DATA cell arrived for CONN: whether it must send XOFF. Now: no
// stream uses flow control; false.
bool flow_control_decide_xoff(edge_connection_t *conn);
// LEN bytes of CONN's data went out in a DATA cell. Now: not counted.
void flow_control_note_sent_data(edge_connection_t *conn, size_t len);

// ---- exitstreams ----
// An XOFF / XON (MSG) arrived for CONN from LAYER_HINT: whether it was
// legitimate. Now: no stream uses flow control, so none is; false.
bool circuit_process_stream_xoff(edge_connection_t *conn,
                                 const crypt_path_t *layer_hint);
bool circuit_process_stream_xon(edge_connection_t *conn,
                                const crypt_path_t *layer_hint,
                                const relay_msg_t *msg);
