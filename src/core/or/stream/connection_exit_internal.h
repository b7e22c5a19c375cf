// What the exit-stream files share and tests read: the parsed BEGIN and
// the wire form of CONNECTED. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct edge_connection_t;
struct relay_msg_t;

// BEGIN flags.
inline constexpr uint32_t BEGIN_FLAG_IPV6_OK = 1u << 0;
inline constexpr uint32_t BEGIN_FLAG_IPV4_NOT_OK = 1u << 1;
inline constexpr uint32_t BEGIN_FLAG_IPV6_PREFERRED = 1u << 2;

// A parsed BEGIN or BEGIN_DIR.
struct begin_cell_t {
  char *address;  // owned; freed by begin_cell_clear; null for BEGIN_DIR
  uint32_t flags;
  uint16_t port;
  uint16_t stream_id;
  bool is_begindir;
};
// Parses MSG into *BCELL. 0; -1 for a malformed BEGIN (logged) with the
// END reason in *END_REASON_OUT; -2 for a command that is neither BEGIN
// nor BEGIN_DIR (reason INTERNAL).
int begin_cell_parse(const relay_msg_t *msg, begin_cell_t *bcell,
                     uint8_t *end_reason_out);
void begin_cell_clear(begin_cell_t *bcell);

// The longest CONNECTED body: 4 zero bytes, type, IPv6 address, TTL.
inline constexpr size_t CONNECTED_BODY_MAX = 25;
// Writes CONN's CONNECTED body (its address and answer TTL) into OUT:
// its length (8 for IPv4, 25 for IPv6), or -1 for another family.
int connected_cell_format_payload(uint8_t out[CONNECTED_BODY_MAX],
                                  const edge_connection_t *conn);
// Sends CONNECTED for the open exit stream CONN: empty for onion-service
// streams, else with its address. 0; -1 when the address
// family cannot be encoded (nothing sent); -2 when the circuit is gone.
int connection_exit_send_connected(edge_connection_t *conn);
// Takes CONN off its circuit's stream lists and frees it (marks it for
// close when it is in the connection array).
void connection_exit_detach_and_free(edge_connection_t *conn);
