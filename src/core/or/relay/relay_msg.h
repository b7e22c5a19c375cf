// Encoding and decoding relay messages in the two relay cell formats, and
// the address items some relay bodies carry. Decoding works in place: the
// message points into the cell and nothing is allocated. Any thread; the
// random padding comes from the calling thread's fast generator.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/relay/relay_msg_st.h"

struct cell_t;
struct circuit_t;
struct crypt_path_t;
struct vek_addr_t;

// Header sizes and body limits of the two formats.
inline constexpr size_t RELAY_HEADER_SIZE_V0 = 11;
inline constexpr size_t RELAY_HEADER_SIZE_V1_NO_STREAM_ID = 19;
inline constexpr size_t RELAY_HEADER_SIZE_V1_WITH_STREAM_ID = 21;
inline constexpr size_t RELAY_MSG_MAX_BODY_V0 = 498;

// True for the commands that carry a stream id in the tagged format.
bool relay_cmd_expects_streamid_in_v1(uint8_t command);
// The largest body COMMAND can carry in FORMAT; 0 for an unknown format.
size_t relay_cell_max_body_len(relay_cell_fmt_t format, uint8_t command);

// Clears CELL_OUT, sets its command (RELAY_EARLY when MSG says so, else
// RELAY) and lays MSG out in FORMAT; the circuit id is the caller's. 0, or
// -1 (a bug report) for a body too long, a stream id the command cannot
// carry, or an unknown format.
int relay_msg_encode_cell(relay_cell_fmt_t format, const relay_msg_t *msg,
                          cell_t *cell_out);
// Fills MSG_OUT from CELL without copying: its body points into CELL. 0,
// or -1 for a cell that is not a well-formed relay message in FORMAT.
int relay_msg_decode_cell_in_place(relay_cell_fmt_t format, const cell_t *cell,
                                   relay_msg_t *msg_out);
// As above into a new message (freed by relay_msg_free_, still pointing
// into CELL); null on failure.
relay_msg_t *relay_msg_decode_cell(relay_cell_fmt_t format,
                                   const cell_t *cell);

// A self-contained copy of MSG in one allocation (body at most 498 bytes).
relay_msg_t *relay_msg_copy(const relay_msg_t *msg);
// Zeroes every field of MSG (must not be null).
void relay_msg_clear(relay_msg_t *msg);
void relay_msg_free_(relay_msg_t *msg);  // accepts null
inline void relay_msg_free(relay_msg_t *&msg) {
  relay_msg_free_(msg);
  msg = nullptr;
}

// The name of relay COMMAND, or "Unrecognized relay command %u" in one
// static buffer that the next such call overwrites.
const char *relay_command_to_string(uint8_t command);

// The relay cell format of OR circuit CIRC, or of hop LAYER_HINT of an
// origin circuit; one of them must be given.
relay_cell_fmt_t circuit_get_relay_format(const circuit_t *circ,
                                          const crypt_path_t *layer_hint);
// The largest body COMMAND can carry on CIRC (to LAYER_HINT at an origin).
size_t circuit_max_relay_payload(const circuit_t *circ,
                                 const crypt_path_t *layer_hint,
                                 uint8_t relay_command);

// Writes one address item (type, length, address) for ADDR into
// PAYLOAD_OUT: 6 bytes for IPv4, 18 for IPv6, -1 for another family.
int append_address_to_payload(uint8_t *payload_out, const vek_addr_t *addr);
// Reads one address item from the PAYLOAD_LEN bytes of PAYLOAD into
// ADDR_OUT (the unspecified address for an unknown type). The position
// just behind it, or null when the item is truncated or malformed.
const uint8_t *decode_address_from_payload(vek_addr_t *addr_out,
                                           const uint8_t *payload,
                                           size_t payload_len);
