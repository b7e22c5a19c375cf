// SENDME windows: DATA cells travel under a package window (cells the
// sender may still send) and a deliver window (cells the receiver takes
// before it owes a SENDME), per hop at the origin, per circuit at a relay,
// and per stream. A circuit-level SENDME of version 1 carries the tag of
// the cell it acknowledges, which the sender recorded when it sent that
// cell, so a receiver cannot acknowledge cells it never decrypted. With
// congestion control the circuit package window is the congestion
// window's room and streams use XON/XOFF instead of stream SENDMEs.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;

// Circuit windows start at CIRCWINDOW_START; one circuit SENDME without
// congestion control acknowledges CIRCWINDOW_INCREMENT cells.
inline constexpr int32_t CIRCWINDOW_START = 1000;
inline constexpr int32_t CIRCWINDOW_INCREMENT = 100;
// Stream windows start at STREAMWINDOW_START; one stream SENDME
// acknowledges STREAMWINDOW_INCREMENT cells.
inline constexpr int32_t STREAMWINDOW_START = 500;
inline constexpr int32_t STREAMWINDOW_INCREMENT = 50;
// The highest SENDME version this node understands.
inline constexpr uint8_t SENDME_MAX_SUPPORTED_VERSION = 1;
// A recorded tag is kept in this many bytes (a 16-byte tag zero-padded).
inline constexpr size_t SENDME_TAG_SLOT_LEN = 20;

// One DATA cell arrived on CIRC from hop LAYER_HINT (required at the
// origin, null elsewhere): the new circuit deliver window. The caller
// closes the circuit below 0.
int sendme_circuit_data_received(circuit_t *circ, crypt_path_t *layer_hint);
// One DATA cell arrived for stream CONN: its new deliver window, or with
// flow control whether it must send XOFF.
int sendme_stream_data_received(edge_connection_t *conn);

// Sends the circuit SENDMEs CIRC (toward LAYER_HINT at the origin) owes.
void sendme_circuit_consider_sending(circuit_t *circ,
                                     crypt_path_t *layer_hint);
// Sends the stream SENDMEs CONN owes.
void sendme_connection_edge_consider_sending(edge_connection_t *conn);

// A circuit-level SENDME with BODY (BODY_LEN bytes; may be 0) arrived on
// CIRC from LAYER_HINT: checks it against the recorded tag and reopens
// the package window. 0, or -1 to close CIRC with VEKPROTOCOL.
int sendme_process_circuit_level(crypt_path_t *layer_hint, circuit_t *circ,
                                 const uint8_t *body, uint16_t body_len);
// The window update of a circuit SENDME without congestion control; 0 or
// -1 as above.
int sendme_process_circuit_level_impl(crypt_path_t *layer_hint,
                                      circuit_t *circ);
// A stream-level SENDME with a BODY_LEN-byte body arrived for CONN on
// CIRC; 0 or -1 as above.
int sendme_process_stream_level(edge_connection_t *conn, circuit_t *circ,
                                uint16_t body_len);

// Counts one DATA cell sent on CIRC toward LAYER_HINT (null on a relay
// circuit): the package window left; below 0 the sender closes CIRC.
int sendme_note_circuit_data_packaged(circuit_t *circ,
                                      crypt_path_t *layer_hint);
// Counts one DATA cell of LEN body bytes sent for CONN: its package window
// left, or with flow control 1, or -1 while an XOFF holds it.
int sendme_note_stream_data_packaged(edge_connection_t *conn, size_t len);

// Records the tag of the DATA cell just sent on CIRC toward CPATH (null on
// a relay circuit) when the next SENDME will acknowledge it.
void sendme_record_cell_digest_on_circ(circuit_t *circ, crypt_path_t *cpath);
// Cells one circuit SENDME acknowledges on CIRC toward LAYER_HINT.
int sendme_get_inc_count(const circuit_t *circ,
                         const crypt_path_t *layer_hint);
