// The stream kinds: an exit stream (edge_connection_t, type Exit) and a
// client stream (entry_connection_t, type Socks), which embeds the edge
// record. The connection code allocates and frees them; the stream code
// (core/or/stream/connection_edge.h) drives them. Main thread only.
#pragma once

#include <cstdint>

#include "core/mainloop/connection_st.h"
#include "core/or/policy/port_cfg_st.h"
#include "core/or/reasons.h"
#include "lib/evloop/token_bucket.h"

struct circuit_t;
struct crypt_path_t;
struct hs_ident_edge_conn_t;
struct socks_request_t;
struct evdns_server_request;

// Exit stream states (base_.state) and purposes (base_.purpose).
inline constexpr uint8_t EXIT_CONN_STATE_RESOLVING = 1;
inline constexpr uint8_t EXIT_CONN_STATE_CONNECTING = 2;
inline constexpr uint8_t EXIT_CONN_STATE_OPEN = 3;
inline constexpr uint8_t EXIT_CONN_STATE_RESOLVEFAILED = 4;
inline constexpr uint8_t EXIT_PURPOSE_CONNECT = 1;
inline constexpr uint8_t EXIT_PURPOSE_RESOLVE = 2;

// Client stream states.
inline constexpr uint8_t AP_CONN_STATE_SOCKS_WAIT = 5;
inline constexpr uint8_t AP_CONN_STATE_RENDDESC_WAIT = 6;
inline constexpr uint8_t AP_CONN_STATE_CONTROLLER_WAIT = 7;
inline constexpr uint8_t AP_CONN_STATE_CIRCUIT_WAIT = 8;
inline constexpr uint8_t AP_CONN_STATE_CONNECT_WAIT = 9;
inline constexpr uint8_t AP_CONN_STATE_RESOLVE_WAIT = 10;
inline constexpr uint8_t AP_CONN_STATE_OPEN = 11;
inline constexpr uint8_t AP_CONN_STATE_NATD_WAIT = 12;
inline constexpr uint8_t AP_CONN_STATE_HTTP_CONNECT_WAIT = 13;

struct edge_connection_t {
  connection_t base_;
  token_bucket_rw_t bucket;        // per-stream limits (unlimited until set)
  hs_ident_edge_conn_t *hs_ident;  // owned; onion-service streams only
  uint32_t n_read;     // bytes read from the application, saturating
  uint32_t n_written;  // bytes written to the application, saturating
  edge_connection_t *next_stream;  // next stream of the same circuit
  circuit_t *on_circuit;           // borrowed; the circuit it rides on
  crypt_path_t *cpath_layer;  // borrowed; the hop it talks to (null at exits)
  uint16_t stream_id;         // its id on the circuit; 0 = none
  int32_t package_window;     // DATA cells it may still send
  int32_t deliver_window;     // DATA cells it may still receive
  uint16_t end_reason;             // why the stream ended; 0 while open
  unsigned edge_has_sent_end : 1;  // END sent (or none will be)
  unsigned is_dns_request : 1;     // a DNS-port lookup: no socket, no events
  unsigned xoff_received : 1;      // flow control paused its reading

  uint32_t answer_ttl;  // TTL of the resolved destination (CONNECTED, END)

  // Flow control (core/or/flow/congestion_control_flow.h).
  unsigned xoff_sent : 1;  // we asked the peer to stop; no XON since
  uint64_t xoff_grace_period_start_usec;  // monotonic; 0: not running
  uint64_t drain_start_usec;   // monotonic; 0: no drain measurement
  uint32_t drained_bytes;       // written to the socket since drain start
  uint32_t prev_drained_bytes;  // of the last finished measurement
  uint32_t ewma_drain_rate;     // smoothed drain rate, kilobytes/s
  uint32_t ewma_rate_last_sent;  // the rate our last XON advertised
  uint32_t total_bytes_xmit;    // bytes sent on the stream (scaled down)
  uint8_t num_xoff_recv;        // XOFFs received (scaled down)
  uint8_t num_xon_recv;         // XONs received (scaled down)

  // Exit streams.
  uint64_t dirreq_id;    // its circuit's tunnelled directory request, or 0
  uint32_t begin_flags;  // BEGIN_FLAG_* bits of its BEGIN
  unsigned is_reverse_dns_lookup : 1;  // a RESOLVE of a reverse name
};

struct entry_connection_t {
  edge_connection_t edge_;
  socks_request_t *socks_request;  // owned; the application's request
  char *chosen_exit_name;          // owned; wiped when freed
  unsigned chosen_exit_optional : 1;
  unsigned chosen_exit_retries : 3;
  unsigned want_onehop : 1;   // to be carried over a one-hop circuit
  unsigned use_begindir : 1;  // a tunnelled directory request
  char *original_dest_address;     // owned; wiped when freed
  buf_t *sending_optimistic_data;  // owned; data sent before CONNECTED
  buf_t *pending_optimistic_data;  // owned; data queued before CONNECTED
  // The client settings of the port it arrived on.
  entry_port_cfg_t entry_cfg;
  uint8_t isolation_flags;  // ISO_* bits
  int session_group;        // the listener's (automatic groups negative)
  unsigned nym_epoch;       // the NEWNYM epoch when it was accepted
  unsigned is_transparent_ap : 1;  // arrived on a transparent or NATD port
  // Retries on new circuits after its exit did not answer, stopping at
  // 250.
  uint8_t retry_count;
  // Circuits launched for it so far, stopping at 10.
  unsigned num_circuits_launched : 4;
  // The DNS-port request this stream answers, or null (borrowed).
  evdns_server_request *dns_port_request;
  unsigned optimistic_data_allowed : 1;  // data may go before CONNECTED
  // An onion-service stream whose service asks for a client puzzle: no
  // SocksTimeout while it waits.
  unsigned hs_pow_exempt : 1;
  // Where it last joined the pending list (diagnostics of double adds).
  const char *pending_mark_file;
  int pending_mark_line;
  // When its output last reached the application (coarse monotonic
  // milliseconds; 0: never), and whether it waits for the write batch
  // tick (connection_ap_write_may_wait).
  uint64_t app_write_msec;
  unsigned write_batched : 1;
};

// Checked casts: the edge cast accepts the exit and the entry kind.
inline edge_connection_t *TO_EDGE_CONN(connection_t *c) {
  vek_assert(c->magic == EDGE_CONNECTION_MAGIC ||
             c->magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<edge_connection_t *>(c);
}
inline const edge_connection_t *CONST_TO_EDGE_CONN(const connection_t *c) {
  vek_assert(c->magic == EDGE_CONNECTION_MAGIC ||
             c->magic == ENTRY_CONNECTION_MAGIC);
  return reinterpret_cast<const edge_connection_t *>(c);
}
inline entry_connection_t *TO_ENTRY_CONN(connection_t *c) {
  return checked_connection_cast<entry_connection_t, ENTRY_CONNECTION_MAGIC>(c);
}
inline const entry_connection_t *CONST_TO_ENTRY_CONN(const connection_t *c) {
  return checked_connection_cast<entry_connection_t, ENTRY_CONNECTION_MAGIC>(c);
}
inline connection_t *ENTRY_TO_CONN(entry_connection_t *c) {
  return &c->edge_.base_;
}
