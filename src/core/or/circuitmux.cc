// The multiplexer keeps nothing yet (see the header).
#include "core/or/circuitmux.h"

#include "lib/malloc/malloc.h"

struct circuitmux_t {
  int unused;
};

circuitmux_t *circuitmux_alloc(void) {
  return static_cast<circuitmux_t *>(vek_calloc(1, sizeof(circuitmux_t)));
}

void circuitmux_free_(circuitmux_t *cmux) { vek_free_(cmux); }

void circuitmux_attach_circuit(circuitmux_t *, circuit_t *,
                               cell_direction_t) {}

void circuitmux_detach_circuit(circuitmux_t *, circuit_t *) {}

void circuitmux_append_destroy_cell(channel_t *, circuitmux_t *, uint32_t,
                                    uint8_t) {}
