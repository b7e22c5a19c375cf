// The relay-message handlers by command family, shared by the dispatcher
// (relay_handle.cc) and the files that hold each family. Each handler
// returns 0, or a negative circuit close reason for the caller to close
// the circuit with. LAYER_HINT is the hop of an origin circuit the message
// came from, null on a relay's circuit; DOMAIN is the log domain (APP at
// an origin, EDGE elsewhere). Main thread only.
#pragma once

#include <cstdint>

#include "lib/log/log.h"

struct circuit_t;
struct crypt_path_t;
struct edge_connection_t;
struct relay_msg_t;

// EXTEND and EXTEND2 messages seen since start, and those refused for not
// arriving in RELAY_EARLY.
struct relay_extend_counts_t {
  uint64_t seen = 0;
  uint64_t refused_not_early = 0;
};
relay_extend_counts_t relay_extend_counts();

// Counts MSG's body as valid delivered data when CIRC is an origin circuit.
void relay_count_valid(circuit_t *circ, const relay_msg_t *msg);

// Circuit-level commands (relay_handle_circuit.cc).
int relay_handle_extend(const relay_msg_t *msg, circuit_t *circ,
                        log_domain_mask_t domain);
int relay_handle_extended(const relay_msg_t *msg, circuit_t *circ,
                          crypt_path_t *layer_hint, log_domain_mask_t domain);
int relay_handle_truncate(const relay_msg_t *msg, circuit_t *circ,
                          crypt_path_t *layer_hint, log_domain_mask_t domain);
int relay_handle_truncated(const relay_msg_t *msg, circuit_t *circ,
                           crypt_path_t *layer_hint, log_domain_mask_t domain);

// Stream commands (relay_handle_stream.cc). CONN is the stream found for
// the message, or null. OPTIMISTIC: DATA that reached an exit stream
// before it opened.
int relay_handle_begin(const relay_msg_t *msg, circuit_t *circ,
                       edge_connection_t *conn, crypt_path_t *layer_hint,
                       log_domain_mask_t domain);
int relay_handle_data(const relay_msg_t *msg, circuit_t *circ,
                      edge_connection_t *conn, crypt_path_t *layer_hint,
                      bool optimistic, log_domain_mask_t domain);
int relay_handle_end(const relay_msg_t *msg, circuit_t *circ,
                     edge_connection_t *conn, crypt_path_t *layer_hint,
                     log_domain_mask_t domain);
int relay_handle_connected(const relay_msg_t *msg, circuit_t *circ,
                           edge_connection_t *conn, log_domain_mask_t domain);
int relay_handle_resolve(const relay_msg_t *msg, circuit_t *circ,
                         edge_connection_t *conn, crypt_path_t *layer_hint,
                         log_domain_mask_t domain);
int relay_handle_resolved(const relay_msg_t *msg, circuit_t *circ,
                          edge_connection_t *conn, crypt_path_t *layer_hint,
                          log_domain_mask_t domain);
// XOFF and XON: stream flow control.
int relay_handle_flow_control(const relay_msg_t *msg, circuit_t *circ,
                              edge_connection_t *conn,
                              crypt_path_t *layer_hint);

// Windows (relay_handle_window.cc): circuit- and stream-level SENDME.
int relay_handle_sendme(const relay_msg_t *msg, circuit_t *circ,
                        edge_connection_t *conn, crypt_path_t *layer_hint,
                        log_domain_mask_t domain);
