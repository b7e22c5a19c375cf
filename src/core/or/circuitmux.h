// The circuit multiplexer of one channel: which circuits send cells on it,
// in which direction, and its queue of pending DESTROY cells. Owned by its
// channel. Main thread only.
//
// Not built yet: the multiplexer keeps no circuits, no counts and no
// DESTROY queue; attaching and detaching do nothing, and a queued DESTROY
// is forgotten at once (its id stays reserved until the caller notes it
// written). The multiplexer and its policy arrive with the link protocol.
#pragma once

#include <cstdint>

#include "core/or/relay.h"

struct channel_t;
struct circuit_t;
struct circuitmux_t;

// An empty multiplexer; free with circuitmux_free_.
circuitmux_t *circuitmux_alloc(void);
void circuitmux_free_(circuitmux_t *cmux);  // accepts null
inline void circuitmux_free(circuitmux_t *&cmux) {
  circuitmux_free_(cmux);
  cmux = nullptr;
}
// Attaches CIRC to CMUX for cells going in DIRECTION, or refreshes it.
void circuitmux_attach_circuit(circuitmux_t *cmux, circuit_t *circ,
                               cell_direction_t direction);
// Detaches CIRC from CMUX; nothing when it is not attached.
void circuitmux_detach_circuit(circuitmux_t *cmux, circuit_t *circ);
// Queues a DESTROY for CIRC_ID with REASON on CHAN's CMUX.
void circuitmux_append_destroy_cell(channel_t *chan, circuitmux_t *cmux,
                                    uint32_t circ_id, uint8_t reason);
