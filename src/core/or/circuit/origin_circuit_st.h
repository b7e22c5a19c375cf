// The circuit this node built as a client: the base record followed by the
// hops' path, the streams and the client's bookkeeping. Owned by the global
// circuit list. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/circuit/circuit_st.h"
#include "lib/net/address.h"

struct circuit_guard_state_t;
struct cpath_build_state_t;
struct crypto_pk_t;
struct edge_connection_t;
struct hs_ident_circuit_t;

struct origin_circuit_t {
  circuit_t base_;
  edge_connection_t *p_streams;  // client streams, linked by next_stream
  smartlist_t *half_streams;     // owned half_edge_t records; may be null
  // Byte counters of the controller's circuit-bandwidth events.
  uint32_t n_read_circ_bw;
  uint32_t n_written_circ_bw;
  uint32_t n_delivered_read_circ_bw;
  uint32_t n_delivered_written_circ_bw;
  uint32_t n_overhead_read_circ_bw;
  uint32_t n_overhead_written_circ_bw;
  cpath_build_state_t *build_state;  // owned; the path plan
  crypt_path_t *cpath;  // owned; first hop of the circular hop list
  uint64_t first_hops_at_create;
  hs_ident_circuit_t *hs_ident;  // owned; may be null
  // A service's rendezvous circuit answering an introduction that carried
  // a proof of work: its effort; 0 when none.
  uint32_t hs_pow_effort;
  circuit_guard_state_t *guard_state;  // owned; may be null
  int origin_list_index;  // position in the origin list, -1 when out
  unsigned relay_early_left : 4;  // RELAY_EARLY cells it may still send
  // The relay commands sent in RELAY_EARLY cells, for the warning when an
  // extension finds the budget spent.
  uint8_t relay_early_commands[8];
  int relay_early_cells_sent;
  unsigned path_state : 3;  // path_state_t
  // Path-bias accounting: 0 undecided, 1 ignored, 2 counted; and the
  // outstanding probe's stream (0: none) and nonce (low 24 bits used).
  unsigned pb_count_status : 2;
  uint16_t probe_stream_id;
  uint32_t probe_nonce;
  unsigned any_hop_from_controller : 1;  // a controller chose some hop
  unsigned opened_once : 1;
  unsigned unusable_for_new_streams : 1;
  // The notice about a clean circuit kept unusually long was logged.
  unsigned warned_ancient : 1;
  // A hop refused a padding machine, or one could not be negotiated: no
  // padding machine is added to this circuit again.
  unsigned padding_negotiation_failed : 1;
  uint16_t build_measurement_flags;
  uint16_t next_stream_id;
  crypto_pk_t *intro_key;  // owned reference; may be null
  uint32_t global_identifier;  // id shown to controllers
  // Stream isolation: the values recorded from the first stream.
  unsigned isolation_values_set : 1;
  unsigned isolation_used : 1;  // a stream attached since they were recorded
  uint8_t iso_fields_mixed;     // ISO_* kinds whose values differed
  uint8_t client_protocol;      // CONN_TYPE_* of the first stream's port
  uint8_t client_socks_version;
  uint16_t dest_port;
  vek_addr_t client_addr;
  int session_group;  // -1 when unset
  uint32_t nym_epoch;
  uint64_t isolating_stream_id;  // global id of that stream; 0 when none
  char *dest_addr;  // owned
  char *socks_username;  // owned; wiped when freed
  size_t socks_username_len;
  char *socks_password;  // owned; wiped when freed
  size_t socks_password_len;
  smartlist_t *prepend_policy;  // owned addr_policy_t list; may be null
  int idle_timeout;  // seconds after which an unused open circuit expires
};
