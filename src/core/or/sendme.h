// SENDME windows of circuits, hops and streams. Main thread only.
//
// Not built yet: no SENDME is sent or checked; the windows only count the
// DATA cells sent and received.
#pragma once

#include <cstddef>

struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;

// One DATA cell arrived on CIRC (from LAYER_HINT at an origin): the new
// circuit deliver window.
int sendme_circuit_data_received(circuit_t *circ, crypt_path_t *layer_hint);
// Sends circuit-level SENDMEs while the deliver window allows. Now: none.
void sendme_circuit_consider_sending(circuit_t *circ,
                                     crypt_path_t *layer_hint);
// One DATA cell was packaged on CIRC (to LAYER_HINT at an origin): the
// remaining package window.
int sendme_note_circuit_data_packaged(circuit_t *circ,
                                      crypt_path_t *layer_hint);
// Records the tag of the DATA cell just sent when a SENDME will
// acknowledge it. Now: nothing is recorded.
void sendme_record_cell_digest_on_circ(circuit_t *circ, crypt_path_t *cpath);
// One DATA cell of DATA_LEN bytes was packaged for CONN: its new package
// window.
int sendme_note_stream_data_packaged(edge_connection_t *conn,
                                     size_t data_len);
