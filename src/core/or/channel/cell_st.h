// The fixed-size cell of the link protocol in memory, and the cell
// commands. The wire forms are in core/or/channel/cell_wire.h.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t CELL_PAYLOAD_SIZE = 509;

// Cell commands. VERSIONS and every command from 128 up are
// variable-length; the others are fixed cells.
inline constexpr uint8_t CELL_PADDING = 0;  // carries nothing; keeps a link alive
inline constexpr uint8_t CELL_CREATE = 1;
inline constexpr uint8_t CELL_CREATED = 2;
inline constexpr uint8_t CELL_RELAY = 3;
inline constexpr uint8_t CELL_DESTROY = 4;
inline constexpr uint8_t CELL_CREATE_FAST = 5;
inline constexpr uint8_t CELL_CREATED_FAST = 6;
inline constexpr uint8_t CELL_VERSIONS = 7;
inline constexpr uint8_t CELL_NETINFO = 8;
inline constexpr uint8_t CELL_RELAY_EARLY = 9;
inline constexpr uint8_t CELL_CREATE2 = 10;
inline constexpr uint8_t CELL_CREATED2 = 11;
inline constexpr uint8_t CELL_PADDING_NEGOTIATE = 12;
inline constexpr uint8_t CELL_VPADDING = 128;
inline constexpr uint8_t CELL_CERTS = 129;
inline constexpr uint8_t CELL_AUTH_CHALLENGE = 130;
inline constexpr uint8_t CELL_AUTHENTICATE = 131;
inline constexpr uint8_t CELL_AUTHORIZE = 132;

struct cell_t {
  uint32_t circ_id;  // 0 for cells about the link itself
  uint8_t command;
  uint8_t payload[CELL_PAYLOAD_SIZE];
};
