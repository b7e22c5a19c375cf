// The fixed-size cell of the link protocol, unpacked.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CELL_PAYLOAD_SIZE = 509;
// Command of a cell that carries nothing and keeps a link alive.
inline constexpr uint8_t CELL_PADDING = 0;
// Command of a cell that tears a circuit down; its first payload byte is
// the reason.
inline constexpr uint8_t CELL_DESTROY = 4;

struct cell_t {
  uint32_t circ_id;  // 0 for cells about the link itself
  uint8_t command;
  uint8_t payload[CELL_PAYLOAD_SIZE];
};
