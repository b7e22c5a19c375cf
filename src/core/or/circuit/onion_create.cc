// CREATE_FAST / CREATE2 requests and their CREATED replies on a link.
#include <cstring>

#include "core/crypto/onion_crypto.h"
#include "core/or/be_fields.h"
#include "core/or/circuit/onion.h"
#include "lib/err/util_bug.h"

namespace {

// Whether a CREATE2 request of TYPE and LEN is one a relay answers.
bool create2_type_acceptable(uint16_t type, uint16_t len) {
  // Stricter than check_create_cell() with its relayed flag: this decides what the relay answers
  // itself, so an unknown type fails here although it may be forwarded to another relay.
  switch (type) {
    case ONION_HANDSHAKE_TYPE_NTOR:
      return len == NTOR_ONIONSKIN_HANDSHAKE_LEN;
    case ONION_HANDSHAKE_TYPE_NTOR_V3:
      return true;  // variable length, checked by the handshake
    default:
      return false;  // TAP, and anything we do not know
  }
}

// The payload is a two-byte type, a two-byte length and then the onion skin. An ntor request of 84
// bytes thus takes bytes 4 to 87. The length must be checked before create_cell_init(), which
// asserts on one that is too long instead of returning an error.
int parse_create2_payload(create_cell_t *out, const uint8_t *p) {
  const uint16_t type = get_u16_be(p);
  const uint16_t len = get_u16_be(p + 2);
  // CREATE_FAST has its own cell; a CREATE2 carrying it is refused.
  if (len > CREATE2_MAX_HANDSHAKE_LEN || type == ONION_HANDSHAKE_TYPE_FAST)
    return -1;
  // The record is filled before the type is judged, so after -1 it may hold a refused request;
  // callers must go by the return value.
  create_cell_init(out, CELL_CREATE2, type, len, p + 4);
  return create2_type_acceptable(type, len) ? 0 : -1;
}

// The gate both CREATE formatters pass through. RELAYED matters just for a CREATE2 of unknown
// type; the known types get the same answer either way.
int check_create_cell(const create_cell_t *cell, bool relayed) {
  if (cell->cell_type == CELL_CREATE_FAST)
    return cell->handshake_type == ONION_HANDSHAKE_TYPE_FAST &&
                   cell->handshake_len == CREATE_FAST_HANDSHAKE_LEN
               ? 0
               : -1;
  if (cell->cell_type != CELL_CREATE2) return -1;
  switch (cell->handshake_type) {
    case ONION_HANDSHAKE_TYPE_TAP:
      return -1;
    case ONION_HANDSHAKE_TYPE_FAST:
      return cell->handshake_len == CREATE_FAST_HANDSHAKE_LEN ? 0 : -1;
    case ONION_HANDSHAKE_TYPE_NTOR:
      return cell->handshake_len == NTOR_ONIONSKIN_HANDSHAKE_LEN ? 0 : -1;
    case ONION_HANDSHAKE_TYPE_NTOR_V3:
      return 0;
    default:
      return relayed ? 0 : -1;
  }
}

int create_cell_format_impl(cell_t *cell_out, const create_cell_t *cell_in,
                            bool relayed) {
  vek_assert(cell_out);
  // Checked before any write, so a refused request leaves cell_out as it was.
  if (check_create_cell(cell_in, relayed) < 0) return -1;
  // Clears the whole payload so that the bytes after a short handshake go out as zeros, not as
  // leftovers of the cell's earlier use.
  memset(cell_out->payload, 0, sizeof(cell_out->payload));
  cell_out->command = cell_in->cell_type;
  uint8_t *p = cell_out->payload;
  if (cell_in->cell_type == CELL_CREATE_FAST) {
    // No type or length is written: the cell command alone implies the 20 bytes.
    memcpy(p, cell_in->onionskin, CREATE_FAST_HANDSHAKE_LEN);
    return 0;
  }
  // For ntor v3 and forwarded unknown types check_create_cell() sets no length limit, so this is
  // where one applies. Exceeding it is an assertion failure, not a -1, and callers must keep
  // within it.
  vek_assert(cell_in->handshake_len <= sizeof(cell_out->payload)-4);
  put_u16_be(p, cell_in->handshake_type);
  put_u16_be(p + 2, cell_in->handshake_len);
  memcpy(p + 4, cell_in->onionskin, cell_in->handshake_len);
  return 0;
}

int check_created_cell(const created_cell_t *cell) {
  switch (cell->cell_type) {
    case CELL_CREATED_FAST:
      return cell->handshake_len == CREATED_FAST_HANDSHAKE_LEN ? 0 : -1;
    case CELL_CREATED2:
      // The limit is 498 - 2 = 496 bytes, so that the reply also fits an EXTENDED2 body behind its
      // length field.
      return cell->handshake_len <= CREATED2_MAX_HANDSHAKE_LEN ? 0 : -1;
    default:
      return -1;  // CREATED (TAP) included
  }
}

}  // namespace

void create_cell_init(create_cell_t *cell, uint8_t cell_type,
                      uint16_t handshake_type, uint16_t handshake_len,
                      const uint8_t *onionskin) {
  vek_assert(handshake_len <= sizeof(cell->onionskin));
  // The record is cleared before the copy, so ONIONSKIN must not point into CELL. It may be null
  // when the length is 0.
  memset(cell, 0, sizeof(*cell));
  cell->cell_type = cell_type;
  cell->handshake_type = handshake_type;
  cell->handshake_len = handshake_len;
  if (handshake_len) memcpy(cell->onionskin, onionskin, handshake_len);
}

int create_cell_parse(create_cell_t *cell_out, const cell_t *cell_in) {
  vek_assert(cell_out);
  switch (cell_in->command) {
    case CELL_CREATE_FAST:
      // There is no length field to check; the first 20 payload bytes are the request.
      create_cell_init(cell_out, CELL_CREATE_FAST, ONION_HANDSHAKE_TYPE_FAST,
                       CREATE_FAST_HANDSHAKE_LEN, cell_in->payload);
      return 0;
    case CELL_CREATE2:
      return parse_create2_payload(cell_out, cell_in->payload);
    default:
      return -1;  // CREATE (TAP) included
  }
}

int created_cell_parse(created_cell_t *cell_out, const cell_t *cell_in) {
  vek_assert(cell_out);
  memset(cell_out, 0, sizeof(*cell_out));
  const uint8_t *p = cell_in->payload;
  switch (cell_in->command) {
    case CELL_CREATED_FAST:
      cell_out->cell_type = CELL_CREATED_FAST;
      cell_out->handshake_len = CREATED_FAST_HANDSHAKE_LEN;
      memcpy(cell_out->reply, p, CREATED_FAST_HANDSHAKE_LEN);
      return 0;
    case CELL_CREATED2: {
      const uint16_t len = get_u16_be(p);
      // Two limits apply. This one keeps the copy inside the reply array and the cell; the one
      // after the copy is the tighter 496. A length between them fills cell_out but still returns
      // -1.
      if (len > CREATED2_CELL_ROOM) return -1;
      cell_out->cell_type = CELL_CREATED2;
      cell_out->handshake_len = len;
      memcpy(cell_out->reply, p + 2, len);
      // A reply that could not be relayed on in an EXTENDED2 is refused.
      return len > CREATED2_MAX_HANDSHAKE_LEN ? -1 : 0;
    }
    default:
      return -1;  // CREATED (TAP) included
  }
}

int create_cell_format(cell_t *cell_out, const create_cell_t *cell_in) {
  return create_cell_format_impl(cell_out, cell_in, false);
}

int create_cell_format_relayed(cell_t *cell_out,
                               const create_cell_t *cell_in) {
  return create_cell_format_impl(cell_out, cell_in, true);
}

int created_cell_format(cell_t *cell_out, const created_cell_t *cell_in) {
  vek_assert(cell_out);
  if (check_created_cell(cell_in) < 0) return -1;
  memset(cell_out->payload, 0, sizeof(cell_out->payload));
  cell_out->command = cell_in->cell_type;
  uint8_t *p = cell_out->payload;
  // CREATED_FAST carries its 40 bytes bare, while CREATED2 puts a two-byte length in front, hence
  // the different offsets and bounds.
  if (cell_in->cell_type == CELL_CREATED_FAST) {
    vek_assert(cell_in->handshake_len <= sizeof(cell_out->payload));
    memcpy(p, cell_in->reply, cell_in->handshake_len);
  } else {
    vek_assert(cell_in->handshake_len <= sizeof(cell_out->payload)-2);
    put_u16_be(p, cell_in->handshake_len);
    memcpy(p + 2, cell_in->reply, cell_in->handshake_len);
  }
  return 0;
}
