// The two relay cell layouts, byte for byte. Offsets are within the
// 509-byte cell payload; multi-byte fields are big-endian.
#include "core/or/relay/relay_msg.h"

#include <cstring>

#include "core/or/be_fields.h"
#include "core/or/channel/cell_st.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"

namespace {

// Classic layout.
constexpr size_t V0_CMD = 0;
// Bytes 1 to 2 and 5 to 8 are the recognized and digest fields. The encoder leaves them zero for
// the relay crypto to fill.
constexpr size_t V0_STREAM_ID = 3;
constexpr size_t V0_LEN = 9;
// Tagged layout.
constexpr size_t V1_CMD = 16;
constexpr size_t V1_LEN = 17;
// The stream id comes last in the header, so a command without one starts its body at this same
// offset, 19.
constexpr size_t V1_STREAM_ID = 19;
constexpr size_t V1_MAX_BODY_WITH_STREAM_ID =
    CELL_PAYLOAD_SIZE - RELAY_HEADER_SIZE_V1_WITH_STREAM_ID;  // 488
constexpr size_t V1_MAX_BODY_NO_STREAM_ID =
    CELL_PAYLOAD_SIZE - RELAY_HEADER_SIZE_V1_NO_STREAM_ID;  // 490
// Zero bytes kept between a body and its random padding.
constexpr size_t ZERO_GAP = 4;

// Fills the payload after the body of a message ending at END with random
// bytes, leaving the zero gap; nothing when the gap reaches the end.
void pad_after(uint8_t *payload, size_t end) {
  // A classic body of 100 bytes ends at 111, so bytes 111 to 114 stay zero and 115 to 508 become
  // random. With 494 bytes or more the gap reaches 509 and nothing is padded. The gap is zero only
  // because relay_msg_encode_cell cleared the cell first.
  const size_t from = end + ZERO_GAP;
  if (from < CELL_PAYLOAD_SIZE)
    crypto_fast_rng_getbytes(get_thread_fast_rng(), payload + from,
                             CELL_PAYLOAD_SIZE - from);
}

// Commands a tagged cell may carry.
bool known_v1_command(uint8_t command) {
  // The ranges follow the command constants of relay_msg_st.h, so 0, 16 to 18, 23 to 31 and
  // anything above 44 are refused. A new command outside them must be added here, or tagged cells
  // carrying it fail to decode.
  return (command >= 1 && command <= 15) || (command >= 19 && command <= 22) ||
         (command >= 32 && command <= 44);
}

int encode_v0(const relay_msg_t *msg, uint8_t *payload) {
  IF_BUG_ONCE(msg->length > RELAY_MSG_MAX_BODY_V0) { return -1; }
  payload[V0_CMD] = msg->command;
  put_u16_be(payload + V0_STREAM_ID, msg->stream_id);
  put_u16_be(payload + V0_LEN, msg->length);
  if (msg->length)
    memcpy(payload + RELAY_HEADER_SIZE_V0, msg->body, msg->length);
  pad_after(payload, RELAY_HEADER_SIZE_V0 + msg->length);
  return 0;
}

// Lays out a tagged cell. The first 16 bytes, where the tag goes, are left as they are.
int encode_v1(const relay_msg_t *msg, uint8_t *payload) {
  const bool with_stream = relay_cmd_expects_streamid_in_v1(msg->command);
  const size_t max = with_stream ? V1_MAX_BODY_WITH_STREAM_ID
                                 : V1_MAX_BODY_NO_STREAM_ID;
  IF_BUG_ONCE(msg->length > max) { return -1; }
  size_t header = RELAY_HEADER_SIZE_V1_NO_STREAM_ID;
  if (with_stream) {
    // A stream id and the command must agree both ways: a stream command needs a nonzero id, and
    // the other commands have no field for one, so a nonzero id would be lost without notice.
    IF_BUG_ONCE(msg->stream_id == 0) { return -1; }
    put_u16_be(payload + V1_STREAM_ID, msg->stream_id);
    header = RELAY_HEADER_SIZE_V1_WITH_STREAM_ID;
  } else {
    IF_BUG_ONCE(msg->stream_id != 0) { return -1; }
  }
  payload[V1_CMD] = msg->command;
  put_u16_be(payload + V1_LEN, msg->length);
  if (msg->length)
    memcpy(payload + header, msg->body, msg->length);
  pad_after(payload, header + msg->length);
  return 0;
}

// The length comes from the cell, so it is checked before the body pointer is set. On failure OUT
// is partly filled and its body stays null.
int decode_v0(const uint8_t *payload, relay_msg_t *out) {
  out->command = payload[V0_CMD];
  out->stream_id = get_u16_be(payload + V0_STREAM_ID);
  out->length = get_u16_be(payload + V0_LEN);
  if (out->length > RELAY_MSG_MAX_BODY_V0)
    return -1;
  out->body = payload + RELAY_HEADER_SIZE_V0;
  return 0;
}

int decode_v1(const uint8_t *payload, relay_msg_t *out) {
  out->command = payload[V1_CMD];
  if (!known_v1_command(out->command))
    return -1;
  out->length = get_u16_be(payload + V1_LEN);
  size_t header = RELAY_HEADER_SIZE_V1_NO_STREAM_ID;
  // For other commands the stream id stays 0, from the reset in relay_msg_decode_cell_in_place.
  if (relay_cmd_expects_streamid_in_v1(out->command)) {
    out->stream_id = get_u16_be(payload + V1_STREAM_ID);
    header = RELAY_HEADER_SIZE_V1_WITH_STREAM_ID;
  }
  // The limit is 509 - 21 = 488 bytes with a stream id and 509 - 19 = 490 without, the same as
  // when encoding.
  if (out->length > CELL_PAYLOAD_SIZE - header)
    return -1;
  out->body = payload + header;
  return 0;
}

}  // namespace

bool relay_cmd_expects_streamid_in_v1(uint8_t command) {
  switch (command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_DATA:
    case RELAY_COMMAND_END:
    case RELAY_COMMAND_CONNECTED:
    case RELAY_COMMAND_RESOLVE:
    case RELAY_COMMAND_RESOLVED:
    case RELAY_COMMAND_BEGIN_DIR:
    case RELAY_COMMAND_XOFF:
    case RELAY_COMMAND_XON:
      return true;
    // SENDME lands here, so in a tagged cell it has no stream id and relay_handle_sendme takes it
    // as circuit-level.
    default:
      return false;
  }
}

size_t relay_cell_max_body_len(relay_cell_fmt_t format, uint8_t command) {
  switch (format) {
    case RELAY_CELL_FORMAT_CLASSIC:
      return RELAY_MSG_MAX_BODY_V0;
    case RELAY_CELL_FORMAT_TAGGED:
      return relay_cmd_expects_streamid_in_v1(command)
                 ? V1_MAX_BODY_WITH_STREAM_ID
                 : V1_MAX_BODY_NO_STREAM_ID;
  }
  // Reached only by a value outside the enum, since both formats return above.
  return 0;
}

int relay_msg_encode_cell(relay_cell_fmt_t format, const relay_msg_t *msg,
                          cell_t *cell_out) {
  // Clearing comes first because the encoders write only the fields they use and count on zeros
  // elsewhere, as in the gap after the body.
  memset(cell_out, 0, sizeof(*cell_out));
  cell_out->command = msg->is_relay_early ? CELL_RELAY_EARLY : CELL_RELAY;
  switch (format) {
    case RELAY_CELL_FORMAT_CLASSIC:
      return encode_v0(msg, cell_out->payload);
    case RELAY_CELL_FORMAT_TAGGED:
      return encode_v1(msg, cell_out->payload);
  }
  IF_BUG_ONCE(true) {}
  return -1;
}

int relay_msg_decode_cell_in_place(relay_cell_fmt_t format, const cell_t *cell,
                                   relay_msg_t *msg_out) {
  *msg_out = relay_msg_t{};
  msg_out->is_relay_early = cell->command == CELL_RELAY_EARLY;
  switch (format) {
    case RELAY_CELL_FORMAT_CLASSIC:
      return decode_v0(cell->payload, msg_out);
    case RELAY_CELL_FORMAT_TAGGED:
      return decode_v1(cell->payload, msg_out);
  }
  IF_BUG_ONCE(true) {}
  return -1;
}

// Only the small message struct is allocated. The body still points into CELL, so CELL must
// outlive the result; relay_msg_copy gives a message without that tie.
relay_msg_t *relay_msg_decode_cell(relay_cell_fmt_t format,
                                   const cell_t *cell) {
  relay_msg_t msg;
  if (relay_msg_decode_cell_in_place(format, cell, &msg) < 0)
    return nullptr;
  return static_cast<relay_msg_t *>(vek_memdup(&msg, sizeof(msg)));
}

relay_msg_t *relay_msg_copy(const relay_msg_t *msg) {
  // The classic limit of 498 also covers the tagged ones, 488 and 490, so a message decoded from
  // either format passes.
  vek_assert(msg->length <= RELAY_MSG_MAX_BODY_V0);
  auto *copy = static_cast<relay_msg_t *>(
      vek_malloc(sizeof(relay_msg_t) + msg->length));
  *copy = *msg;
  // The body goes right behind the struct, so one relay_msg_free_ releases both. The copied
  // pointer still refers to the source until it is replaced below.
  uint8_t *body = reinterpret_cast<uint8_t *>(copy + 1);
  if (msg->length)
    memcpy(body, msg->body, msg->length);
  copy->body = body;
  return copy;
}

// Resets the fields but frees nothing: the body is either borrowed or part of the message's own
// allocation.
void relay_msg_clear(relay_msg_t *msg) {
  vek_assert(msg);
  *msg = relay_msg_t{};
}

void relay_msg_free_(relay_msg_t *msg) { vek_free(msg); }
