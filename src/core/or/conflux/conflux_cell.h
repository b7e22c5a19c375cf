// The four messages that link and drive a multipath set: LINK (client to
// exit), LINKED (exit to client), LINKED_ACK (client to exit) and SWITCH
// (either way). Builders, senders and parsers; the handlers live with the
// set pools (conflux_pool.h) and the sender (conflux.h). All are sent with
// stream id 0 on the circuit they are given, never spread over a set.
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct circuit_t;
struct or_circuit_t;
struct origin_circuit_t;
struct relay_msg_t;

inline constexpr uint8_t CONFLUX_LINK_VERSION = 1;
inline constexpr size_t CONFLUX_NONCE_LEN = 32;

// desired_ux values of a LINK: what the sender prefers.
inline constexpr uint8_t CONFLUX_UX_NO_OPINION = 0;
inline constexpr uint8_t CONFLUX_UX_MIN_LATENCY = 1;
inline constexpr uint8_t CONFLUX_UX_LOW_MEM_LATENCY = 2;
inline constexpr uint8_t CONFLUX_UX_HIGH_THROUGHPUT = 3;
inline constexpr uint8_t CONFLUX_UX_LOW_MEM_THROUGHPUT = 4;

// The content of a LINK or LINKED body. Owned by whoever holds it; freed
// with vek_free.
struct conflux_cell_link_t {
  uint8_t version;
  uint8_t desired_ux;
  uint8_t nonce[CONFLUX_NONCE_LEN];
  uint64_t last_seqno_sent;
  uint64_t last_seqno_recv;
};

// A new version-1 link with a copy of the 32-byte NONCE.
conflux_cell_link_t *conflux_cell_new_link(const uint8_t *nonce,
                                           uint64_t last_seqno_sent,
                                           uint64_t last_seqno_recv,
                                           uint8_t desired_ux);

// Send LINK on CIRC to its last hop / LINKED on CIRC toward the client /
// LINKED_ACK on CIRC to its last hop. False when the body could not be
// built (CIRC is then closed with INTERNAL) or not queued.
bool conflux_cell_send_link(const conflux_cell_link_t *link,
                            origin_circuit_t *circ);
bool conflux_cell_send_linked(const conflux_cell_link_t *link,
                              or_circuit_t *circ);
bool conflux_cell_send_linked_ack(origin_circuit_t *circ);

// The content of a LINK / LINKED message (the caller frees it with
// vek_free), or null after a protocol warning.
conflux_cell_link_t *conflux_cell_parse_link(const relay_msg_t *msg);
conflux_cell_link_t *conflux_cell_parse_linked(const relay_msg_t *msg);
// The relative sequence number of a SWITCH message; 0 when it does not
// parse.
uint32_t conflux_cell_parse_switch(const relay_msg_t *msg);

// Sends SWITCH carrying RELATIVE_SEQ on SEND_CIRC (to its last hop at an
// origin, toward the client at a relay). False when RELATIVE_SEQ does not
// fit below 0xFFFFFFFF or the message was not queued; the caller then
// closes the set.
bool conflux_send_switch_command(circuit_t *send_circ, uint64_t relative_seq);
