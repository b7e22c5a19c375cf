// The in-memory forms of the messages that build a circuit hop by hop
// (CREATE_FAST and CREATE2 with their CREATED replies on a link, EXTEND2
// and EXTENDED2 as relay message bodies) and their parsers and formatters,
// with every length and handshake-type check. The handshake bytes are
// opaque here.
//
// Parsers and formatters return 0 or -1 and log nothing: their callers
// log and close the circuit. Pure functions on caller-owned records, any
// thread, except extend_cell_format, which reads the options (main thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/or/channel/cell_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/net/address.h"

// The onion skin of a CREATE2 (the payload minus type and length).
inline constexpr size_t CREATE2_MAX_HANDSHAKE_LEN = CELL_PAYLOAD_SIZE - 4;
// Room for a CREATED2 reply in a cell (the payload minus the length).
inline constexpr size_t CREATED2_CELL_ROOM = CELL_PAYLOAD_SIZE - 2;
// The largest relay message body.
inline constexpr size_t RELAY_BODY_MAX_LEN = 498;
// Every CREATED2 reply must also fit an EXTENDED2 body.
inline constexpr size_t CREATED2_MAX_HANDSHAKE_LEN = RELAY_BODY_MAX_LEN - 2;
// Fixed handshake lengths: CREATE_FAST request and reply, ntor request.
inline constexpr uint16_t CREATE_FAST_HANDSHAKE_LEN = 20;
inline constexpr uint16_t CREATED_FAST_HANDSHAKE_LEN = 40;
inline constexpr uint16_t NTOR_ONIONSKIN_HANDSHAKE_LEN = 84;

struct create_cell_t {
  uint8_t cell_type;  // CELL_CREATE_FAST or CELL_CREATE2
  uint16_t handshake_type;
  uint16_t handshake_len;
  uint8_t onionskin[CREATE2_MAX_HANDSHAKE_LEN];  // handshake_len used
};

struct created_cell_t {
  uint8_t cell_type;  // CELL_CREATED_FAST or CELL_CREATED2
  uint16_t handshake_len;
  uint8_t reply[CREATED2_CELL_ROOM];  // handshake_len used
};

struct extend_cell_t {
  uint8_t cell_type;  // RELAY_COMMAND_EXTEND2
  vek_addr_port_t orport_ipv4;  // family AF_UNSPEC when absent
  vek_addr_port_t orport_ipv6;  // family AF_UNSPEC when absent
  uint8_t node_id[DIGEST_LEN];  // RSA identity digest of the next relay
  uint8_t ed_pubkey[32];        // all zero when absent
  create_cell_t create_cell;    // always CREATE2
};

struct extended_cell_t {
  uint8_t cell_type;           // RELAY_COMMAND_EXTENDED2
  created_cell_t created_cell;  // always CREATED2
};

// Zeroes CELL and fills it; HANDSHAKE_LEN must fit the onion skin.
void create_cell_init(create_cell_t *cell, uint8_t cell_type,
                      uint16_t handshake_type, uint16_t handshake_len,
                      const uint8_t *onionskin);

// From received fixed cells.
int create_cell_parse(create_cell_t *cell_out, const cell_t *cell_in);
int created_cell_parse(created_cell_t *cell_out, const cell_t *cell_in);
// From relay message bodies of PAYLOAD_LEN bytes.
int extend_cell_parse(extend_cell_t *cell_out, uint8_t command,
                      const uint8_t *payload, size_t payload_len);
int extended_cell_parse(extended_cell_t *cell_out, uint8_t command,
                        const uint8_t *payload, size_t payload_len);

// Into fixed cells. A client formats only handshake types it knows; a
// relay forwarding an EXTEND2's request also lets unknown types through.
int create_cell_format(cell_t *cell_out, const create_cell_t *cell_in);
int create_cell_format_relayed(cell_t *cell_out, const create_cell_t *cell_in);
int created_cell_format(cell_t *cell_out, const created_cell_t *cell_in);
// Into relay message bodies: PAYLOAD_OUT has room for RELAY_BODY_MAX_LEN
// bytes; *COMMAND_OUT and *LEN_OUT receive the relay command and length.
int extend_cell_format(uint8_t *command_out, uint16_t *len_out,
                       uint8_t *payload_out, const extend_cell_t *cell_in);
int extended_cell_format(uint8_t *command_out, uint16_t *len_out,
                         uint8_t *payload_out, const extended_cell_t *cell_in);
