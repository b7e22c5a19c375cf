// The channel record: one link to a peer, whatever transport carries it.
// The channel module owns it. Main thread only.
//
// Not built yet: only the fields the connection housekeeping and the
// circuit multiplexer read and write (the state, two transport slots, the
// multiplexer and the circuit-id width); the other transport slots and the
// timestamps of the cell road arrive with the link protocol.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/or/channel.h"

struct circuitmux_t;
struct packed_cell_t;

struct channel_t {
  channel_state_t state;
  uint64_t global_identifier;         // process-unique id, never 0
  // Transport slots. Whether the transport still holds unwritten output.
  int (*has_queued_writes)(channel_t *chan);
  // Writes a packed cell (borrowed); negative on failure.
  int (*write_packed_cell)(channel_t *chan, packed_cell_t *cell);
  circuitmux_t *cmux;                 // owned by the channel
  unsigned wide_circ_ids : 1;         // 4-byte circuit ids (else 2)
  unsigned is_bad_for_new_circs : 1;  // no new circuits may be attached
  int num_n_circuits;                 // circuits whose next hop is this channel
  int num_p_circuits;  // circuits whose previous hop is this channel
  time_t timestamp_last_had_circuits;  // last time it carried a circuit
};
