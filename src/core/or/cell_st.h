// The fixed-size cell of the link protocol, unpacked.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CELL_PAYLOAD_SIZE = 509;
// Command of a cell that carries nothing and keeps a link alive.
inline constexpr uint8_t CELL_PADDING = 0;
// Commands of the cells that create circuits and answer them.
inline constexpr uint8_t CELL_CREATE = 1;
inline constexpr uint8_t CELL_CREATED = 2;
inline constexpr uint8_t CELL_CREATE_FAST = 5;
inline constexpr uint8_t CELL_CREATED_FAST = 6;
inline constexpr uint8_t CELL_CREATE2 = 10;
inline constexpr uint8_t CELL_CREATED2 = 11;

struct cell_t {
  uint32_t circ_id;  // 0 for cells about the link itself
  uint8_t command;
  uint8_t payload[CELL_PAYLOAD_SIZE];
};
