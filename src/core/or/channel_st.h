// The channel record: one link to a peer, whatever transport carries it.
// The channel module owns it. Main thread only.
//
// Not built yet: only the fields the connection housekeeping reads and
// writes; the state, the transport slots, the circuit multiplexer and the
// timestamps of the cell road arrive with the link protocol.
#pragma once

#include <cstdint>
#include <ctime>

struct circuitmux_t;

struct channel_t {
  uint64_t global_identifier;         // process-unique id, never 0
  int state;                          // channel_state_t
  int reason_for_closing;             // channel_close_reason_t
  char identity_digest[20];           // peer's RSA identity; zero if unknown
  circuitmux_t *cmux;                 // owned; the circuit multiplexer
  unsigned wide_circ_ids : 1;         // 4-byte circuit ids on this link
  unsigned is_bad_for_new_circs : 1;  // no new circuits may be attached
  int num_n_circuits;                 // circuits whose next hop is this channel
  int num_p_circuits;  // circuits whose previous hop is this channel
  time_t timestamp_last_had_circuits;  // last time it carried a circuit
};
