// The circuit record shared by both sides of a circuit: origin circuits
// (built here) and relay circuits (passing through). The global circuit
// list owns every circuit. Main thread only.
//
// Not built yet: only the fields the channel multiplexer and its flush
// read and write (the next hop's channel, circuit id and cell queue, the
// purpose that tells the two sides apart, the close mark); the states,
// streams, timers, crypto and the rest of the record arrive with the
// circuit subsystem.
#pragma once

#include <cstdint>

#include "core/or/cell_queue_st.h"

struct channel_t;

inline constexpr uint32_t ORIGIN_CIRCUIT_MAGIC = 0x35315243u;
inline constexpr uint32_t OR_CIRCUIT_MAGIC = 0x98ABC04Fu;
// Purposes 1 to this value are relay-side; every purpose above is
// origin-side.
inline constexpr uint8_t CIRCUIT_PURPOSE_OR_MAX_ = 4;

struct circuit_t {
  uint32_t magic;            // ORIGIN_CIRCUIT_MAGIC or OR_CIRCUIT_MAGIC
  channel_t *n_chan;         // next hop's channel; may be null
  uint32_t n_circ_id;        // circuit id on n_chan; 0 = none yet
  cell_queue_t n_chan_cells; // cells waiting to go out on n_chan; owned
  uint8_t purpose;
  uint16_t marked_for_close;  // source line that marked it; 0 = not marked
  const char *mark_file;      // source file that marked it
};

inline bool CIRCUIT_IS_ORIGIN(const circuit_t *c) {
  return c->purpose > CIRCUIT_PURPOSE_OR_MAX_;
}
