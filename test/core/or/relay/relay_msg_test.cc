// Relay messages in both cell formats: exact header bytes, the zero gap and
// the extent of the random tail, decoding back, malformed cells, copies,
// command names and address items.
#include "core/or/relay/relay_msg.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/or/channel/cell_st.h"
#include "lib/net/address.h"
#include "support/log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Takes the left side by value, so the append changes a private copy. The decode rows use this to
// put sixteen zero bytes in front of a tagged header.
bytes operator+(bytes a, const bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Byte i is 0xA0 + 7 * i modulo 256, so a body starts A0, A7, AE. Neighbouring bytes differ, which
// makes a body written at the wrong offset fail the comparison.
bytes body_of(size_t n) {
  bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(0xA0 + i * 7);
  return b;
}

// The message only borrows the bytes of BODY: the vector must outlive it, so callers keep the body
// in a named variable and never pass a temporary.
relay_msg_t msg_of(uint8_t command, uint16_t stream, const bytes &body,
                   bool early = false) {
  // Value-initialised, so that fields not set below start at zero.
  relay_msg_t m{};
  m.command = command;
  m.stream_id = stream;
  m.length = uint16_t(body.size());
  m.body = body.data();
  m.is_relay_early = early;
  return m;
}

// Whether any of PAYLOAD[from, to) is not zero. The random tail is masked
// by asking only that it is not all zero where it is long enough to make
// an all-zero draw absurd, and that nothing is written where none belongs.
bool any_nonzero(const uint8_t *payload, size_t from, size_t to) {
  // The range is half-open. An empty one gives false, which lets a completely full cell pass the
  // zero gap check.
  for (size_t i = from; i < to; ++i)
    if (payload[i]) return true;
  return false;
}

// The size of the header doubles as the offset of the body: 11 bytes in the classic format, 21 in
// the tagged one with a stream id and 19 without.
struct layout_row {
  const char *name;
  relay_cell_fmt_t format;
  uint8_t command;
  uint16_t stream;
  size_t length;
  bytes header;  // the payload bytes before the body
};

TEST(RelayMsg, EncodeLayoutTable) {
  // Lengths and stream ids are big-endian: 498 is 0x01, 0xF2. The lengths from 493 to 498 walk the
  // end of the body up to the end of the payload, where first the random tail and then the zero
  // gap runs out.
  const layout_row rows[] = {
      {"classic DATA 10", RELAY_CELL_FORMAT_CLASSIC, 2, 0x1234, 10,
       {2, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 10}},
      {"classic END empty", RELAY_CELL_FORMAT_CLASSIC, 3, 7, 0,
       {3, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0}},
      {"classic full 498", RELAY_CELL_FORMAT_CLASSIC, 2, 1, 498,
       {2, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0xF2}},
      {"classic 493: one random byte", RELAY_CELL_FORMAT_CLASSIC, 2, 1, 493,
       {2, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0xED}},
      {"classic 494: no random byte", RELAY_CELL_FORMAT_CLASSIC, 2, 1, 494,
       {2, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0xEE}},
      {"classic 497", RELAY_CELL_FORMAT_CLASSIC, 2, 1, 497,
       {2, 0, 0, 0, 1, 0, 0, 0, 0, 0x01, 0xF1}},
      {"classic SENDME keeps its stream id", RELAY_CELL_FORMAT_CLASSIC, 5, 9,
       3, {5, 0, 0, 0, 9, 0, 0, 0, 0, 0, 3}},
      {"tagged DATA 488", RELAY_CELL_FORMAT_TAGGED, 2, 0xBEEF, 488,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0x01, 0xE8, 0xBE,
        0xEF}},
      {"tagged BEGIN 20", RELAY_CELL_FORMAT_TAGGED, 1, 3, 20,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 20, 0, 3}},
      {"tagged SENDME 490", RELAY_CELL_FORMAT_TAGGED, 5, 0, 490,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0x01, 0xEA}},
      {"tagged EXTEND2 100", RELAY_CELL_FORMAT_TAGGED, 14, 0, 100,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 14, 0, 100}},
      {"tagged XON 5", RELAY_CELL_FORMAT_TAGGED, 44, 2, 5,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 44, 0, 5, 0, 2}},
      {"tagged DROP empty", RELAY_CELL_FORMAT_TAGGED, 10, 0, 0,
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 0, 0}},
  };
  for (const layout_row &row : rows) {
    SCOPED_TRACE(row.name);
    const bytes body = body_of(row.length);
    const relay_msg_t m = msg_of(row.command, row.stream, body);
    cell_t cell;
    // Filled with a non-zero pattern, so that a gap or header byte the encoder fails to write
    // shows up as 0xEE instead of passing for a zero.
    memset(&cell, 0xEE, sizeof(cell));
    cell.circ_id = 77;
    // An assertion that ends the test, as everything after it reads the encoded cell.
    ASSERT_EQ(0, relay_msg_encode_cell(row.format, &m, &cell));
    EXPECT_EQ(0u, cell.circ_id);  // cleared; the caller sets it
    EXPECT_EQ(CELL_RELAY, cell.command);
    const size_t h = row.header.size();
    EXPECT_EQ(row.header, bytes(cell.payload, cell.payload + h));
    EXPECT_EQ(body, bytes(cell.payload + h, cell.payload + h + row.length));
    const size_t end = h + row.length;
    // Four zero bytes follow the body, cut off at the end of the payload. With a classic body of
    // 10 the gap is [21, 25); with 493 it is [504, 508), leaving one random byte; with 497 only
    // byte 508 is left for it.
    const size_t gap_end = std::min<size_t>(end + 4, CELL_PAYLOAD_SIZE);
    EXPECT_FALSE(any_nonzero(cell.payload, end, gap_end)) << "zero gap";
    // Tails shorter than eight bytes go unchecked, because a single random byte is zero once in
    // 256 draws.
    const size_t tail = CELL_PAYLOAD_SIZE - gap_end;
    // Eight or more random bytes are never all zero in practice.
    if (tail >= 8) {
      EXPECT_TRUE(any_nonzero(cell.payload, gap_end, CELL_PAYLOAD_SIZE));
    }

    relay_msg_t back;
    // The decoded message points into the cell, so the cell has to stay alive and unchanged while
    // BACK is in use.
    ASSERT_EQ(0, relay_msg_decode_cell_in_place(row.format, &cell, &back));
    EXPECT_EQ(row.command, back.command);
    EXPECT_EQ(row.length, back.length);
    // The classic header has a stream id field for every command. The tagged one has it only for
    // some, and for the others the decoder must report 0.
    const bool carries_stream = row.format == RELAY_CELL_FORMAT_CLASSIC ||
                                relay_cmd_expects_streamid_in_v1(row.command);
    EXPECT_EQ(carries_stream ? row.stream : 0, back.stream_id);
    EXPECT_EQ(0, back.is_relay_early);
    EXPECT_EQ(cell.payload + h, back.body);  // in place, no copy
  }
}

// Header, body and zero gap take 11 + 10 + 4 = 25 bytes and must be the same in both cells. The
// 484 bytes after them are drawn anew for each encoding, so they must differ.
TEST(RelayMsg, RandomTailDiffersBetweenEncodings) {
  const bytes body = body_of(10);
  const relay_msg_t m = msg_of(2, 1, body);
  cell_t a, b;
  ASSERT_EQ(0, relay_msg_encode_cell(RELAY_CELL_FORMAT_CLASSIC, &m, &a));
  ASSERT_EQ(0, relay_msg_encode_cell(RELAY_CELL_FORMAT_CLASSIC, &m, &b));
  EXPECT_EQ(0, memcmp(a.payload, b.payload, 25));
  EXPECT_NE(0, memcmp(a.payload + 25, b.payload + 25, CELL_PAYLOAD_SIZE - 25));
}

// The flag is not part of the payload: it selects the command of the cell, and decoding reads it
// back from there. Command 14 has no stream id in the tagged format, hence stream 0.
TEST(RelayMsg, RelayEarlyBothWays) {
  const bytes body = body_of(4);
  for (relay_cell_fmt_t format :
       {RELAY_CELL_FORMAT_CLASSIC, RELAY_CELL_FORMAT_TAGGED}) {
    SCOPED_TRACE(int(format));
    const relay_msg_t m = msg_of(14, 0, body, true);
    cell_t cell;
    ASSERT_EQ(0, relay_msg_encode_cell(format, &m, &cell));
    EXPECT_EQ(CELL_RELAY_EARLY, cell.command);
    relay_msg_t back;
    ASSERT_EQ(0, relay_msg_decode_cell_in_place(format, &cell, &back));
    EXPECT_EQ(1, back.is_relay_early);
  }
}

// The length rows are each one byte over the limit for their format and command. The stream rows
// have lengths that fit, so only the stream id can be the cause: in the tagged format BEGIN needs
// one and SENDME must not have one, while a classic SENDME may.
TEST(RelayMsg, EncodeRefusals) {
  struct row_t {
    const char *name;
    relay_cell_fmt_t format;
    uint8_t command;
    uint16_t stream;
    size_t length;
  } rows[] = {
      {"classic 499", RELAY_CELL_FORMAT_CLASSIC, 2, 1, 499},
      {"tagged DATA 489", RELAY_CELL_FORMAT_TAGGED, 2, 1, 489},
      {"tagged SENDME 491", RELAY_CELL_FORMAT_TAGGED, 5, 0, 491},
      {"tagged BEGIN without stream", RELAY_CELL_FORMAT_TAGGED, 1, 0, 5},
      {"tagged SENDME with stream", RELAY_CELL_FORMAT_TAGGED, 5, 4, 0},
      {"unknown format", relay_cell_fmt_t(7), 2, 1, 5},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    const bytes body = body_of(row.length);
    const relay_msg_t m = msg_of(row.command, row.stream, body);
    cell_t cell;
    EXPECT_EQ(-1, relay_msg_encode_cell(row.format, &m, &cell));
  }
}

// Cells built by hand: what decodes and what does not.
TEST(RelayMsg, DecodeTable) {
  // The last three fields are what a successful decode must yield. In refused rows they are
  // placeholders that are not compared.
  struct row_t {
    const char *name;
    relay_cell_fmt_t format;
    bytes header;
    int want;
    uint8_t command;
    uint16_t stream, length;
  } rows[] = {
      {"classic length 498", RELAY_CELL_FORMAT_CLASSIC,
       {2, 0, 0, 0, 5, 0, 0, 0, 0, 0x01, 0xF2}, 0, 2, 5, 498},
      {"classic length 499", RELAY_CELL_FORMAT_CLASSIC,
       {2, 0, 0, 0, 5, 0, 0, 0, 0, 0x01, 0xF3}, -1, 0, 0, 0},
      {"classic unknown command 16 is left to the dispatcher",
       RELAY_CELL_FORMAT_CLASSIC, {16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0, 16,
       0, 1},
      {"classic command 45", RELAY_CELL_FORMAT_CLASSIC,
       {45, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 45, 0, 0},
      {"tagged command 16", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{16, 0, 1}, -1, 0, 0, 0},
      {"tagged command 23", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{23, 0, 1}, -1, 0, 0, 0},
      {"tagged command 45", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{45, 0, 1}, -1, 0, 0, 0},
      {"tagged command 0", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{0, 0, 0}, -1, 0, 0, 0},
      {"tagged DATA 488", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{2, 0x01, 0xE8, 0, 9}, 0, 2, 9, 488},
      {"tagged DATA 489", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{2, 0x01, 0xE9, 0, 9}, -1, 0, 0, 0},
      {"tagged SENDME 490", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{5, 0x01, 0xEA, 0xFF, 0xFF}, 0, 5, 0, 490},
      {"tagged SENDME 491", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{5, 0x01, 0xEB}, -1, 0, 0, 0},
      {"tagged BEGIN with stream 0 decodes", RELAY_CELL_FORMAT_TAGGED,
       bytes(16, 0) + bytes{1, 0, 2, 0, 0}, 0, 1, 0, 2},
      {"unknown format", relay_cell_fmt_t(2), bytes{2}, -1, 0, 0, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // Zeroed first, so that a row need only list its header: the body bytes after it are zeros,
    // and only the declared length matters to the result.
    cell_t cell{};
    cell.command = CELL_RELAY;
    memcpy(cell.payload, row.header.data(), row.header.size());
    relay_msg_t m;
    ASSERT_EQ(row.want, relay_msg_decode_cell_in_place(row.format, &cell, &m));
    // The allocating decoder has to accept and refuse the same cells as the one in place,
    // answering a refusal with null. It runs on the same cell, so the first decode must not have
    // altered it.
    relay_msg_t *alloc = relay_msg_decode_cell(row.format, &cell);
    EXPECT_EQ(row.want == 0, alloc != nullptr);
    // Runs for the refused rows too, where the pointer is null.
    relay_msg_free(alloc);
    // After a refusal nothing may be assumed about the contents of M.
    if (row.want < 0) continue;
    EXPECT_EQ(row.command, m.command);
    // In the tagged SENDME row the two 0xFF bytes after the length belong to the body, so the
    // stream id is 0. BEGIN with stream 0 decodes here although the encoder refuses to build it.
    EXPECT_EQ(row.stream, m.stream_id);
    EXPECT_EQ(row.length, m.length);
  }
}

// Uses the largest classic body, so that a copy which cut it short would be noticed.
TEST(RelayMsg, CopyIsSelfContained) {
  const bytes body = body_of(498);
  const relay_msg_t m = msg_of(2, 3, body, true);
  relay_msg_t *copy = relay_msg_copy(&m);
  // The body lies directly behind the struct, so the copy does not depend on the vector the
  // original borrowed from.
  EXPECT_EQ(reinterpret_cast<const uint8_t *>(copy + 1), copy->body);
  EXPECT_EQ(body, bytes(copy->body, copy->body + copy->length));
  EXPECT_EQ(3, copy->stream_id);
  EXPECT_EQ(1, copy->is_relay_early);
  // Clearing resets the fields but leaves the struct allocated, so it still has to be freed.
  relay_msg_clear(copy);
  EXPECT_EQ(0, copy->length);
  EXPECT_EQ(nullptr, copy->body);
  // This form also sets the caller's pointer to null. The one with the trailing underscore takes
  // the pointer itself and accepts null.
  relay_msg_free(copy);
  EXPECT_EQ(nullptr, copy);
  relay_msg_free_(nullptr);
}

TEST(RelayMsg, CommandNames) {
  EXPECT_STREQ("BEGIN", relay_command_to_string(1));
  EXPECT_STREQ("EXTENDED2", relay_command_to_string(15));
  EXPECT_STREQ("CONFLUX_SWITCH", relay_command_to_string(22));
  EXPECT_STREQ("PADDING_NEGOTIATED", relay_command_to_string(42));
  // Codes without a name, both between the named ones and at the ends of the range. 44 is among
  // them, although the tagged format does encode it.
  for (unsigned c : {0u, 16u, 18u, 23u, 31u, 43u, 44u, 255u}) {
    SCOPED_TRACE(c);
    // Compared as std::string, because comparing the returned pointer would test the address and
    // not the text.
    EXPECT_EQ("Unrecognized relay command " + std::to_string(c),
              std::string(relay_command_to_string(uint8_t(c))));
  }
}

// With a payload of 509 bytes the classic header leaves 509 - 11 = 498. The tagged one leaves 509
// - 19 = 490, or 488 when two more bytes go to a stream id.
TEST(RelayMsg, MaxBodyByFormatAndCommand) {
  EXPECT_EQ(498u, relay_cell_max_body_len(RELAY_CELL_FORMAT_CLASSIC, 2));
  EXPECT_EQ(488u, relay_cell_max_body_len(RELAY_CELL_FORMAT_TAGGED, 2));
  EXPECT_EQ(488u, relay_cell_max_body_len(RELAY_CELL_FORMAT_TAGGED, 44));
  EXPECT_EQ(490u, relay_cell_max_body_len(RELAY_CELL_FORMAT_TAGGED, 5));
  EXPECT_EQ(490u, relay_cell_max_body_len(RELAY_CELL_FORMAT_TAGGED, 14));
}

// An item is a type byte, a length byte and the address. Appending returns the bytes written, 2 +
// 4 or 2 + 16; decoding returns a pointer just past the item, or null when it refuses.
TEST(RelayMsg, AddressItems) {
  vek_addr_t a4, a6, out;
  // The address is given in host order and must come out in network order, as 127, 0, 0, 1.
  vek_addr_from_ipv4h(&a4, 0x7f000001);
  uint8_t v6[16];
  for (int i = 0; i < 16; ++i) v6[i] = uint8_t(i + 1);
  vek_addr_from_ipv6_bytes(&a6, v6);
  uint8_t buf[32] = {};
  ASSERT_EQ(6, append_address_to_payload(buf, &a4));
  EXPECT_EQ((bytes{4, 4, 127, 0, 0, 1}), bytes(buf, buf + 6));
  EXPECT_EQ(buf + 6, decode_address_from_payload(&out, buf, 6));
  EXPECT_TRUE(vek_addr_compare(&a4, &out, CMP_EXACT) == 0);
  ASSERT_EQ(18, append_address_to_payload(buf, &a6));
  EXPECT_EQ((bytes{6, 16}), bytes(buf, buf + 2));
  // Twenty bytes are offered but only 18 are used. What follows an item is left to the caller, who
  // can go on from the returned pointer.
  EXPECT_EQ(buf + 18, decode_address_from_payload(&out, buf, 20));
  EXPECT_TRUE(vek_addr_compare(&a6, &out, CMP_EXACT) == 0);
  vek_addr_t unspec;
  vek_addr_make_unspec(&unspec);
  EXPECT_EQ(-1, append_address_to_payload(buf, &unspec));

  struct row_t {
    const char *name;
    bytes item;
    size_t len;
    int consumed;  // -1: refused
  } rows[] = {
      {"shorter than two", {4}, 1, -1},
      {"truncated IPv4", {4, 4, 1, 2, 3}, 5, -1},
      {"IPv4 of length 16", bytes{4, 16} + bytes(16, 1), 18, -1},
      {"IPv6 of length 4", {6, 4, 1, 2, 3, 4}, 6, -1},
      {"unknown type is skipped", {5, 3, 9, 9, 9}, 5, 5},
      {"unknown type, truncated", {5, 3, 9}, 3, -1},
  };
  // A known type must have exactly its own address length. An unknown type is stepped over by its
  // declared length, 2 + 3 = 5 bytes, provided that all of it is there.
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const uint8_t *end =
        decode_address_from_payload(&out, row.item.data(), row.len);
    if (row.consumed < 0) {
      EXPECT_EQ(nullptr, end);
    } else {
      EXPECT_EQ(row.item.data() + row.consumed, end);
      // A null address beside a valid end pointer is how a skipped item is told apart from a
      // decoded one.
      EXPECT_TRUE(vek_addr_is_null(&out));
    }
  }
}

}  // namespace
