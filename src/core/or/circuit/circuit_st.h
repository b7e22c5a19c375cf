// The base record shared by origin and relay circuits, its states and
// purposes, and the checked casts to the two kinds. The global circuit
// list (core/or/circuit/circuitlist.h) owns every circuit. Main thread only.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

#include "core/or/relay/cell_queue_st.h"
#include "lib/container/handles.h"
#include "lib/container/ht.h"

struct channel_t;
struct circpad_machine_runtime_t;
struct circpad_machine_spec_t;
struct conflux_t;
struct congestion_control_t;
struct create_cell_t;
struct crypt_path_t;
struct extend_info_t;
struct hs_token_t;
struct smartlist_t;

inline constexpr uint32_t ORIGIN_CIRCUIT_MAGIC = 0x35315243u;
inline constexpr uint32_t OR_CIRCUIT_MAGIC = 0x98ABC04Fu;
// A freed relay circuit whose memory waits for its worker job's reply.
inline constexpr uint32_t DEAD_CIRCUIT_MAGIC = 0xDEADC14Cu;

// Circuit states.
inline constexpr uint8_t CIRCUIT_STATE_BUILDING = 0;
inline constexpr uint8_t CIRCUIT_STATE_ONIONSKIN_PENDING = 1;  // relay only
inline constexpr uint8_t CIRCUIT_STATE_CHAN_WAIT = 2;
inline constexpr uint8_t CIRCUIT_STATE_GUARD_WAIT = 3;  // origin only
inline constexpr uint8_t CIRCUIT_STATE_OPEN = 4;

// Circuit purposes: 1..4 are relay-side, the rest origin-side.
inline constexpr uint8_t CIRCUIT_PURPOSE_OR_MIN_ = 1;
inline constexpr uint8_t CIRCUIT_PURPOSE_OR_RELAY = 1;
inline constexpr uint8_t CIRCUIT_PURPOSE_INTRO_POINT = 2;
inline constexpr uint8_t CIRCUIT_PURPOSE_REND_POINT_WAITING = 3;
inline constexpr uint8_t CIRCUIT_PURPOSE_REND_POINT_JOINED = 4;
inline constexpr uint8_t CIRCUIT_PURPOSE_OR_MAX_ = 4;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_GENERAL = 5;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_INTRODUCING = 6;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT = 7;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_INTRODUCE_ACKED = 8;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_ESTABLISH_REND = 9;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_REND_READY = 10;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED = 11;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_REND_ACTIVE = 12;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_HSDIR_FETCH = 13;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT = 14;
inline constexpr uint8_t CIRCUIT_PURPOSE_C_CIRCUIT_PADDING = 15;
inline constexpr uint8_t CIRCUIT_PURPOSE_S_ESTABLISH_INTRO = 16;
inline constexpr uint8_t CIRCUIT_PURPOSE_S_INTRO_OPEN = 17;
inline constexpr uint8_t CIRCUIT_PURPOSE_S_CONNECT_REND_POINT = 18;
inline constexpr uint8_t CIRCUIT_PURPOSE_S_REND_ACTIVE = 19;
inline constexpr uint8_t CIRCUIT_PURPOSE_S_HSDIR_UPLOAD = 20;
inline constexpr uint8_t CIRCUIT_PURPOSE_TESTING = 21;
inline constexpr uint8_t CIRCUIT_PURPOSE_CONTROLLER = 22;
inline constexpr uint8_t CIRCUIT_PURPOSE_PATH_BIAS_TESTING = 23;
inline constexpr uint8_t CIRCUIT_PURPOSE_HS_VANGUARDS = 24;
inline constexpr uint8_t CIRCUIT_PURPOSE_CONFLUX_UNLINKED = 25;
inline constexpr uint8_t CIRCUIT_PURPOSE_CONFLUX_LINKED = 26;
inline constexpr uint8_t CIRCUIT_PURPOSE_MAX_ = 26;

// Padding machines a circuit may run at once.
inline constexpr int CIRCPAD_MAX_MACHINES = 2;

struct circuit_t {
  uint32_t magic;  // ORIGIN_CIRCUIT_MAGIC or OR_CIRCUIT_MAGIC
  handle_head_t<circuit_t> *handle_head;  // weak handles; null until one
  channel_t *n_chan;  // next hop (away from the origin); may be null
  uint32_t n_circ_id;  // id on n_chan, 0 for none yet
  cell_queue_t n_chan_cells;  // cells waiting for n_chan
  extend_info_t *n_hop;  // owned; next hop while waiting for its channel
  unsigned blocked_on_n_chan : 1;
  unsigned blocked_on_p_chan : 1;
  unsigned p_destroy_pending : 1;  // DESTROY for (p_chan, p_circ_id) queued
  unsigned n_destroy_pending : 1;  // DESTROY for (n_chan, n_circ_id) queued
  unsigned got_destroy : 1;
  unsigned have_sent_sufficiently_random_cell : 1;
  uint8_t state;
  uint8_t purpose;
  int32_t package_window;
  int32_t deliver_window;
  uint16_t sendme_randomness_countdown;
  smartlist_t *sendme_expected_tags;  // owned 20-byte buffers; may be null
  crypt_path_t *sendme_digest_hop;    // borrowed from the path; may be null
  uint32_t oom_queue_age;  // scratch value of the out-of-memory handler
  uint32_t created_stamp;  // coarse monotonic stamp at creation
  uint32_t queues_emptied_stamp;  // coarse stamp when both queues emptied
  create_cell_t *n_chan_create_cell;  // owned; kept while n_chan opens
  struct timeval build_began_at;
  struct timeval created_at;
  time_t dirty_since;  // first use for a stream; 0 = clean
  uint16_t marked_for_close;  // source line of the mark; 0 = not marked
  const char *mark_file;      // source file of the mark; not owned
  int mark_reason;       // reason sent in DESTROY cells
  int mark_orig_reason;  // reason as given, for controller events
  uint64_t dir_request_id;
  int global_list_index;  // position in the global list, -1 when out
  smartlist_t *cell_stat_entries;  // owned; may be null
  hs_token_t *hs_token;  // onion-service circuit-map key; may be null
  ht_entry<circuit_t> hs_circuitmap_link;
  const circpad_machine_spec_t *padding_machine[CIRCPAD_MAX_MACHINES];
  circpad_machine_runtime_t *padding_info[CIRCPAD_MAX_MACHINES];
  uint32_t padding_machine_counter;
  congestion_control_t *ccontrol;  // owned; may be null
  uint64_t dirreq_id;  // its tunnelled directory request, or 0
  conflux_t *conflux;              // the linked multipath set; may be null
  uint8_t *conflux_pending_nonce;  // unlinked leg's nonce; may be null
};

// The side of a circuit follows from its purpose.
inline bool CIRCUIT_PURPOSE_IS_ORIGIN(uint8_t purpose) {
  return purpose > CIRCUIT_PURPOSE_OR_MAX_;
}
inline bool CIRCUIT_IS_ORIGIN(const circuit_t *c) {
  return CIRCUIT_PURPOSE_IS_ORIGIN(c->purpose);
}

struct or_circuit_t;
struct origin_circuit_t;

// Checked downcasts: a magic that does not match is fatal.
inline or_circuit_t *TO_OR_CIRCUIT(circuit_t *x) {
  vek_assert(x->magic == 0x98ABC04Fu);
  return reinterpret_cast<or_circuit_t *>(x);
}
inline const or_circuit_t *CONST_TO_OR_CIRCUIT(const circuit_t *x) {
  vek_assert(x->magic == 0x98ABC04Fu);
  return reinterpret_cast<const or_circuit_t *>(x);
}
inline origin_circuit_t *TO_ORIGIN_CIRCUIT(circuit_t *x) {
  vek_assert(x->magic == 0x35315243u);
  return reinterpret_cast<origin_circuit_t *>(x);
}
inline const origin_circuit_t *CONST_TO_ORIGIN_CIRCUIT(const circuit_t *x) {
  vek_assert(x->magic == 0x35315243u);
  return reinterpret_cast<const origin_circuit_t *>(x);
}
