// Parsing the bodies of LINK, LINKED and SWITCH messages.
#include "core/or/conflux/conflux_cell.h"

#include <gtest/gtest.h>

#include <string>

#include "core/or/relay/relay_msg_st.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// Hand-built bodies go through the conflux parsers, and each result is checked by its fields or,
// where parsing must fail, by the warning logged. LINK and LINKED share one body layout, so one
// table serves both parsers. body_msg only points into the string it is given, which therefore has
// to outlive the message.
relay_msg_t body_msg(uint8_t command, const std::string &body) {
  relay_msg_t msg{};
  msg.command = command;
  msg.length = uint16_t(body.size());
  msg.body = reinterpret_cast<const uint8_t *>(body.data());
  return msg;
}

// A LINK body: VERSION, the nonce 00 01 .. 1f, sent 0x0102, received
// 0x0304, DESIRED_UX.
std::string link_body(uint8_t version, uint8_t desired_ux) {
  std::string body(1, char(version));
  for (int i = 0; i < 32; ++i) body.push_back(char(i));
  // The explicit length of 8 is needed because the literal begins with NUL bytes; without it the
  // string would come out empty.
  const std::string sent("\0\0\0\0\0\0\x01\x02", 8);
  const std::string recv("\0\0\0\0\0\0\x03\x04", 8);
  // 1 + 32 + 8 + 8 + 1 = 50 bytes, which puts desired_ux at offset 49.
  return body + sent + recv + char(desired_ux);
}

TEST(ConfluxCell, LinkBodies) {
  struct row_t {
    const char *name;
    std::string body;
    bool parses;
    const char *message;  // logged when it does not parse
  };
  const row_t rows[] = {
      {"50 bytes, desired_ux 4", link_body(1, 4), true, nullptr},
      {"extra bytes are left", link_body(1, 3) + "zz", true, nullptr},
      {"desired_ux 5", link_body(1, 5), false,
       "Unable to parse CONFLUX_LINK v1 payload."},
      {"version 2 (the record refuses it first)", link_body(2, 3), false,
       "Unable to parse CONFLUX_LINK cell."},
      {"short payload", link_body(1, 3).substr(0, 49), false,
       "Unable to parse CONFLUX_LINK v1 payload."},
      {"empty", "", false, "Unable to parse CONFLUX_LINK cell."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A LINKED body that fails is expected to log the same CONFLUX_LINK text as a LINK.
    for (uint8_t command :
         {RELAY_COMMAND_CONFLUX_LINK, RELAY_COMMAND_CONFLUX_LINKED}) {
      // A fresh capture for each command keeps a warning from the LINK pass from satisfying the
      // LINKED one.
      log_capture logs;
      const relay_msg_t msg = body_msg(command, row.body);
      conflux_cell_link_t *link = command == RELAY_COMMAND_CONFLUX_LINK
                                      ? conflux_cell_parse_link(&msg)
                                      : conflux_cell_parse_linked(&msg);
      EXPECT_EQ(row.parses, link != nullptr);
      if (link) {
        EXPECT_EQ(1, link->version);
        EXPECT_EQ(uint8_t(row.body[49]), link->desired_ux);
        EXPECT_EQ(31, link->nonce[31]);
        EXPECT_EQ(0x0102u, link->last_seqno_sent);
        EXPECT_EQ(0x0304u, link->last_seqno_recv);
      } else {
        EXPECT_TRUE(logs.has(row.message));
      }
      vek_free(link);
    }
  }
}

TEST(ConfluxCell, SwitchBodies) {
  struct row_t {
    const char *name;
    std::string body;
    uint32_t seq;
    bool warns;
  };
  // The number is big-endian: 00 00 01 02 is 1 * 256 + 2 = 258.
  const row_t rows[] = {
      {"258", std::string("\0\0\x01\x02", 4), 258, false},
      {"largest", "\xff\xff\xff\xfe", 0xFFFFFFFEu, false},
      {"3 bytes count as 0", std::string("\0\x01\x02", 3), 0, true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    const relay_msg_t msg = body_msg(RELAY_COMMAND_CONFLUX_SWITCH, row.body);
    EXPECT_EQ(row.seq, conflux_cell_parse_switch(&msg));
    // A result of 0 does not say by itself that parsing failed; the warning does.
    EXPECT_EQ(row.warns, logs.has("Failed to parse switch cell"));
  }
}

TEST(ConfluxCell, NewLinkCopiesTheNonce) {
  uint8_t nonce[CONFLUX_NONCE_LEN];
  for (size_t i = 0; i < sizeof(nonce); ++i) nonce[i] = uint8_t(i * 7);
  conflux_cell_link_t *link = conflux_cell_new_link(nonce, 5, 6, 3);
  // Changed after the call: a link that kept the pointer would now show 0xff instead of 0 in its
  // first byte.
  nonce[0] = 0xff;
  EXPECT_EQ(1, link->version);
  EXPECT_EQ(0, link->nonce[0]);
  EXPECT_EQ(7, link->nonce[1]);
  EXPECT_EQ(5u, link->last_seqno_sent);
  EXPECT_EQ(6u, link->last_seqno_recv);
  EXPECT_EQ(3, link->desired_ux);
  vek_free(link);
}

}  // namespace
