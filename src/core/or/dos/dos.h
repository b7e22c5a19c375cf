// DoS mitigation on relays: what one client address, or one relayed
// circuit, may demand. Six defences share one set of parameters (consensus
// parameters, each overridable by an option of the "dos" block,
// dos_options.h) and one set of counters:
//   circuit creation: a bucket of CREATE cells per client address; an
//     address that empties it while holding enough connections is marked
//     and its CREATE cells are refused;
//   connections: a limit on concurrent connections per address, and a
//     bucket of new connections whose exhaustion marks the address;
//   streams and BEGIN_DIR: buckets per relayed circuit, and at most one
//     BEGIN_DIR on a circuit another relay extended to us;
//   single-hop rendezvous: refusing ESTABLISH_RENDEZVOUS from clients
//     connected directly;
//   queue overflow: an address whose circuits keep filling their outbound
//     queue is marked as for circuit creation.
// No defence closes anything itself: each answers, and the dispatcher,
// listener, exit and rendezvous code act on the answer. Per-address state
// lives in the client history entries (geoip_stats.h), per-circuit state
// in or_circuit_t. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "lib/evloop/token_bucket.h"

struct channel_t;
struct clientmap_entry_t;
struct networkstatus_t;
struct or_circuit_t;
struct or_connection_t;
struct vek_addr_t;

// Per-address state, zeroed with its client history entry.
struct dos_client_stats_t {
  uint32_t concurrent_count;  // open tracked connections from the address
  // New connections, refilled on the coarse monotonic clock in seconds.
  token_bucket_ctr_t connect_bucket;
  time_t connect_marked_until;  // wall clock; 0: not marked
  uint32_t circuit_bucket;       // CREATE tokens left
  time_t last_circuit_refill;    // approx_time; 0: never
  // Until when CREATE cells are refused; 0: never marked. Never reset.
  time_t circuit_marked_until;
  uint32_t max_outq_count;  // queue overflows since the last marking
};

// Answers of the circuit-creation defence.
inline constexpr int DOS_CC_DEFENSE_NONE = 1;
inline constexpr int DOS_CC_DEFENSE_REFUSE_CELL = 2;  // DESTROY, RESOURCELIMIT
// Answers of the connection defence.
inline constexpr int DOS_CONN_DEFENSE_NONE = 1;
inline constexpr int DOS_CONN_DEFENSE_CLOSE = 2;  // close at accept
// Answers of the stream and BEGIN_DIR defences.
inline constexpr int DOS_STREAM_DEFENSE_NONE = 1;
// END reason MISC for BEGIN and BEGIN_DIR; RESOLVED type 240 for RESOLVE.
inline constexpr int DOS_STREAM_DEFENSE_REFUSE_STREAM = 2;
// Close the circuit with RESOURCELIMIT.
inline constexpr int DOS_STREAM_DEFENSE_CLOSE_CIRCUIT = 3;

// ---- Starting and stopping ---------------------------------------------------

// A public relay: loads every parameter from the current consensus and
// the options.
void dos_init(void);
// Another server: loads the BEGIN_DIR parameters only.
void dos_bridge_init(void);
// Turns the circuit-creation and connection defences off.
void dos_free_all(void);
// A new consensus NS: a public relay turns off what NS turns off, then
// loads every parameter from it; another server loads the BEGIN_DIR
// parameters; a client nothing.
void dos_consensus_has_changed(const networkstatus_t *ns);
// True when the circuit-creation or the connection defence is on (the
// client history then records connecting clients).
bool dos_enabled(void);

// ---- Circuit creation and queue overflow ---------------------------------------

// Charges a CREATE-family cell on CHAN to its client address, marking the
// address when its bucket is empty and it holds enough connections.
void dos_cc_new_create_cell(channel_t *chan);
// DOS_CC_DEFENSE_NONE, or the defence type while CHAN's client address is
// marked (counting the refusal).
int dos_cc_get_defense_type(channel_t *chan);
// A relayed circuit from CHAN (the previous hop) filled its outbound queue;
// enough of them mark the address.
void dos_note_circ_max_outq(const channel_t *chan);

// ---- Connections ----------------------------------------------------------------

// DOS_CONN_DEFENSE_NONE, or the defence type when ADDR is marked or holds
// too many connections (counting the refusal); asked at accept.
int dos_conn_addr_get_defense_type(const vek_addr_t *addr);
// Counts a new client OR connection (TRANSPORT_NAME: its pluggable
// transport, or null) and marks it tracked.
void dos_new_client_conn(or_connection_t *or_conn,
                         const char *transport_name);
// Forgets a closing tracked connection in its address's count.
void dos_close_client_conn(const or_connection_t *or_conn);
// Hooks of the client history: a new entry gets its connect bucket; an
// entry about to be freed untracks the connections it still counts.
void dos_geoip_entry_init(clientmap_entry_t *entry);
void dos_geoip_entry_about_to_free(const clientmap_entry_t *entry);

// ---- Streams, BEGIN_DIR and rendezvous --------------------------------------

// Starts CIRC's stream and BEGIN_DIR buckets with the parameters in force
// (later changes leave them alone).
void dos_stream_init_circ_tbf(or_circuit_t *circ);
void dos_begindir_init_circ_tbf(or_circuit_t *circ);
// A BEGIN or RESOLVE on CIRC (may be null): DOS_STREAM_DEFENSE_NONE, or
// the stream defence type when the circuit's bucket is empty.
int dos_stream_new_request(or_circuit_t *circ);
// The same for a BEGIN_DIR and the BEGIN_DIR rate.
int dos_begindir_new_request(or_circuit_t *circ);
// A BEGIN_DIR that passed the rate: true when it is a repeat on a circuit
// another relay extended to us and repeats are refused.
bool dos_begindir_should_refuse(or_circuit_t *circ);
// Whether a public relay refuses ESTABLISH_RENDEZVOUS from clients
// connected directly; the refusal is counted by the caller's note.
bool dos_should_refuse_single_hop_client(void);
void dos_note_refuse_single_hop_client(void);
// An onion-service directory request refused on its circuit.
void dos_note_begindir_hsdir_rejected(void);

// ---- Counters -------------------------------------------------------------------

uint64_t dos_get_num_cc_rejected(void);
uint32_t dos_get_num_cc_marked_addr(void);
uint32_t dos_get_num_cc_marked_addr_maxq(void);
uint64_t dos_get_num_conn_addr_rejected(void);
uint64_t dos_get_num_conn_addr_connect_rejected(void);
uint64_t dos_get_num_single_hop_refused(void);
uint64_t dos_get_num_stream_rejected(void);
uint64_t dos_get_num_begindir_rejected(void);
uint64_t dos_get_num_begindir_rate_rejected(void);
uint64_t dos_get_num_begindir_hsdir_rejected(void);
// The heartbeat's DoS line (notice, HEARTBEAT).
void dos_log_heartbeat(void);
