// A decoded relay message, the relay cell formats and the relay command
// numbers: what streams and circuit control exchange end to end inside the
// 509-byte payload of a RELAY or RELAY_EARLY cell.
#pragma once

#include <cstddef>
#include <cstdint>

// The layout of relay cells on a circuit or hop, fixed when its relay
// crypto is set up: classic (recognized and digest fields inside the
// payload) or tagged (a 16-byte tag leads the payload).
enum relay_cell_fmt_t : uint8_t {
  RELAY_CELL_FORMAT_CLASSIC = 0,
  RELAY_CELL_FORMAT_TAGGED = 1,
};

// Relay commands.
inline constexpr uint8_t RELAY_COMMAND_BEGIN = 1;
inline constexpr uint8_t RELAY_COMMAND_DATA = 2;
inline constexpr uint8_t RELAY_COMMAND_END = 3;
inline constexpr uint8_t RELAY_COMMAND_CONNECTED = 4;
inline constexpr uint8_t RELAY_COMMAND_SENDME = 5;
inline constexpr uint8_t RELAY_COMMAND_EXTEND = 6;
inline constexpr uint8_t RELAY_COMMAND_EXTENDED = 7;
inline constexpr uint8_t RELAY_COMMAND_TRUNCATE = 8;
inline constexpr uint8_t RELAY_COMMAND_TRUNCATED = 9;
inline constexpr uint8_t RELAY_COMMAND_DROP = 10;
inline constexpr uint8_t RELAY_COMMAND_RESOLVE = 11;
inline constexpr uint8_t RELAY_COMMAND_RESOLVED = 12;
inline constexpr uint8_t RELAY_COMMAND_BEGIN_DIR = 13;
inline constexpr uint8_t RELAY_COMMAND_EXTEND2 = 14;
inline constexpr uint8_t RELAY_COMMAND_EXTENDED2 = 15;
inline constexpr uint8_t RELAY_COMMAND_CONFLUX_LINK = 19;
inline constexpr uint8_t RELAY_COMMAND_CONFLUX_LINKED = 20;
inline constexpr uint8_t RELAY_COMMAND_CONFLUX_LINKED_ACK = 21;
inline constexpr uint8_t RELAY_COMMAND_CONFLUX_SWITCH = 22;
inline constexpr uint8_t RELAY_COMMAND_ESTABLISH_INTRO = 32;
inline constexpr uint8_t RELAY_COMMAND_ESTABLISH_RENDEZVOUS = 33;
inline constexpr uint8_t RELAY_COMMAND_INTRODUCE1 = 34;
inline constexpr uint8_t RELAY_COMMAND_INTRODUCE2 = 35;
inline constexpr uint8_t RELAY_COMMAND_RENDEZVOUS1 = 36;
inline constexpr uint8_t RELAY_COMMAND_RENDEZVOUS2 = 37;
inline constexpr uint8_t RELAY_COMMAND_INTRO_ESTABLISHED = 38;
inline constexpr uint8_t RELAY_COMMAND_RENDEZVOUS_ESTABLISHED = 39;
inline constexpr uint8_t RELAY_COMMAND_INTRODUCE_ACK = 40;
inline constexpr uint8_t RELAY_COMMAND_PADDING_NEGOTIATE = 41;
inline constexpr uint8_t RELAY_COMMAND_PADDING_NEGOTIATED = 42;
inline constexpr uint8_t RELAY_COMMAND_XOFF = 43;
inline constexpr uint8_t RELAY_COMMAND_XON = 44;

// Answer types inside RESOLVED messages (and the answers given to
// applications that asked to resolve).
inline constexpr int RESOLVED_TYPE_HOSTNAME = 0;
inline constexpr int RESOLVED_TYPE_IPV4 = 4;
inline constexpr int RESOLVED_TYPE_IPV6 = 6;
inline constexpr int RESOLVED_TYPE_ERROR_TRANSIENT = 0xF0;
inline constexpr int RESOLVED_TYPE_ERROR = 0xF1;

struct relay_msg_t {
  uint8_t command;
  uint16_t length;          // bytes of body
  uint16_t stream_id;       // 0: not about a stream
  uint8_t is_relay_early;   // carried (or to be sent) in RELAY_EARLY
  // Decoded in place: borrowed from the cell, which must outlive the
  // message. Copied: just behind this header, in the same allocation.
  const uint8_t *body;
};
