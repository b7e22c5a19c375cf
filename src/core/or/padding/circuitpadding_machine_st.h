// Records of circuit padding: a machine definition (states with their
// delay histograms or distributions, lengths and transitions) and the
// runtime a circuit keeps for each machine it runs. Definitions are owned
// by the machine lists of circuitpadding.h and never change while circuits
// use them; a runtime is owned by its circuit's padding_info slot. Main
// thread only.
#pragma once

#include <cstdint>
#include <ctime>

struct circuit_t;
struct vek_timer_t;

using circpad_statenum_t = uint16_t;
using circpad_delay_t = uint32_t;  // microseconds
using circpad_hist_index_t = int8_t;
using circpad_hist_token_t = uint32_t;
using circpad_machine_num_t = uint8_t;

// State numbers: 0 starts a machine, 0xFFFF ends it (it has no entry in
// the state array). In transition tables 0xFFFE means "no transition" and
// 0xFFFD "cancel the pending padding and stay".
inline constexpr circpad_statenum_t CIRCPAD_STATE_START = 0;
inline constexpr circpad_statenum_t CIRCPAD_STATE_END = 0xFFFF;
inline constexpr circpad_statenum_t CIRCPAD_STATE_IGNORE = 0xFFFE;
inline constexpr circpad_statenum_t CIRCPAD_STATE_CANCEL = 0xFFFD;
inline constexpr circpad_statenum_t CIRCPAD_MAX_MACHINE_STATES = 0xFFFC;

// A delay of this many microseconds never fires.
inline constexpr circpad_delay_t CIRCPAD_DELAY_INFINITE = UINT32_MAX;
// Bins of a histogram, the last one being the infinity bin.
inline constexpr int CIRCPAD_MAX_HISTOGRAM_LEN = 100;

// Events, indexing a state's transition table.
enum circpad_event_t : int {
  CIRCPAD_EVENT_NONPADDING_RECV = 0,
  CIRCPAD_EVENT_NONPADDING_SENT = 1,
  CIRCPAD_EVENT_PADDING_SENT = 2,
  CIRCPAD_EVENT_PADDING_RECV = 3,
  CIRCPAD_EVENT_INFINITY = 4,
  CIRCPAD_EVENT_BINS_EMPTY = 5,
  CIRCPAD_EVENT_LENGTH_COUNT = 6,
};
inline constexpr int CIRCPAD_NUM_EVENTS = 7;

// How a real cell sent while padding is pending takes a padding token.
enum circpad_removal_t : uint8_t {
  CIRCPAD_TOKEN_REMOVAL_NONE = 0,
  CIRCPAD_TOKEN_REMOVAL_HIGHER = 1,
  CIRCPAD_TOKEN_REMOVAL_LOWER = 2,
  CIRCPAD_TOKEN_REMOVAL_CLOSEST = 3,
  CIRCPAD_TOKEN_REMOVAL_CLOSEST_USEC = 4,
  CIRCPAD_TOKEN_REMOVAL_EXACT = 5,
};

enum circpad_distribution_type_t : uint32_t {
  CIRCPAD_DIST_NONE = 0,
  CIRCPAD_DIST_UNIFORM = 1,       // between param1 and param2
  CIRCPAD_DIST_LOGISTIC = 2,      // location param1, scale param2
  CIRCPAD_DIST_LOG_LOGISTIC = 3,  // alpha param1, beta param2
  CIRCPAD_DIST_GEOMETRIC = 4,     // success probability param1
  CIRCPAD_DIST_WEIBULL = 5,       // shape k param1, scale lambda param2
  CIRCPAD_DIST_PARETO = 6,        // location 0, scale param1, shape param2
};

struct circpad_distribution_t {
  circpad_distribution_type_t type;
  double param1;
  double param2;
};

// Bits of an origin circuit's state, compared with a definition's state
// masks; one bit of each pair is set.
inline constexpr uint32_t CIRCPAD_CIRC_BUILDING = 0x01;
inline constexpr uint32_t CIRCPAD_CIRC_OPENED = 0x02;
inline constexpr uint32_t CIRCPAD_CIRC_NO_STREAMS = 0x04;
inline constexpr uint32_t CIRCPAD_CIRC_STREAMS = 0x08;
inline constexpr uint32_t CIRCPAD_CIRC_HAS_RELAY_EARLY = 0x10;
inline constexpr uint32_t CIRCPAD_CIRC_HAS_NO_RELAY_EARLY = 0x20;

// One state; zero-initialised, then every transition set to "ignore".
struct circpad_state_t {
  circpad_hist_index_t histogram_len;  // bins, the infinity bin last
  circpad_hist_token_t histogram[CIRCPAD_MAX_HISTOGRAM_LEN];
  circpad_delay_t histogram_edges[CIRCPAD_MAX_HISTOGRAM_LEN + 1];
  uint32_t histogram_total_tokens;  // the sum of the bins
  circpad_distribution_t iat_dist;  // used instead of the bins when typed
  uint32_t dist_max_sample_usec;
  uint32_t dist_added_shift_usec;
  circpad_distribution_t length_dist;
  uint64_t start_length;
  uint64_t max_length;  // 0: no cap
  unsigned length_includes_nonpadding : 1;
  circpad_statenum_t next_state[CIRCPAD_NUM_EVENTS];
  unsigned use_rtt_estimate : 1;
  circpad_removal_t token_removal;
};

struct circpad_machine_spec_t {
  const char *name;  // static text
  circpad_machine_num_t machine_num;  // its index in its list
  unsigned machine_index : 1;         // the circuit slot it runs in
  unsigned should_negotiate_end : 1;
  unsigned is_origin_side : 1;
  unsigned target_hopnum : 3;  // 1-based hop an origin machine pads to
  unsigned manage_circ_lifetime : 1;
  // When an origin machine is added to a circuit and when it is kept.
  unsigned min_hops : 3;
  unsigned requires_vanguards : 1;
  unsigned reduced_padding_ok : 1;
  uint32_t apply_state_mask;
  uint32_t apply_purpose_mask;
  uint32_t keep_state_mask;
  uint32_t keep_purpose_mask;
  uint16_t allowed_padding_count;
  uint8_t max_padding_percent;  // 0: no limit
  circpad_state_t *states;  // owned, num_states entries
  uint16_t num_states;
};

struct circpad_machine_runtime_t {
  vek_timer_t *padding_timer;  // owned; made on first use
  circuit_t *on_circ;          // borrowed: the circuit owns the runtime
  circpad_hist_token_t *histogram;  // owned copy of the bins, or null
  circpad_hist_index_t histogram_len;
  circpad_hist_index_t chosen_bin;
  uint64_t state_length;  // UINT64_MAX: unlimited
  uint16_t padding_sent;
  uint16_t nonpadding_sent;
  time_t last_cell_time_sec;
  uint32_t rtt_estimate_usec;  // relay side only
  uint64_t last_received_time_usec;  // 0: none pending
  uint64_t padding_scheduled_at_usec;  // 0: nothing pending
  circpad_statenum_t current_state;
  uint32_t machine_ctr;
  unsigned is_padding_timer_scheduled : 1;
  unsigned stop_rtt_update : 1;
  unsigned machine_index : 1;
};
