// The path-bias probe on a keyed three-hop circuit: a circuit closing in
// "use attempted" sends a BEGIN for 0.x.y.z:25 to its last hop instead of
// closing, and only the exit's END (exit policy) echoing the nonce
// completes it as a successful use.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/reasons.h"
#include "feature/client/circpathbias.h"
#include "core/or/relay_road_fixture.h"

namespace {

struct PathBiasProbe : RelayRoad {
  void SetUp() override {
    // Must come first, since the lines below change the options and the circuit that the base
    // fixture holds.
    RelayRoad::SetUp();
    options_.get()->UseEntryGuards_ = 1;
    origin_->build_state = static_cast<cpath_build_state_t *>(
        vek_calloc(1, sizeof(cpath_build_state_t)));
    origin_->build_state->desired_path_len = kHops;
    // Closing from this state is what triggers a probe; tests that close more than once must set
    // it again, as closing moves it on.
    origin_->path_state = PATH_STATE_USE_ATTEMPTED;
  }

  // The one cell the origin sent, as the last hop reads it.
  relay_msg_t sent_to_last_hop(cell_t *cell) {
    std::vector<cell_t> sent;
    // Collects the cells instead of delivering them, so the test can play each relay in turn.
    carry_cells(up_[0], [&](cell_t &c) { sent.push_back(c); });
    EXPECT_EQ(1u, sent.size());
    if (sent.empty())
      return relay_msg_t{};
    *cell = sent[0];
    bool recognized = false;
    // Each relay removes one layer of encryption from the same cell. Only the last may recognise
    // it; an earlier match would mean the probe was addressed to the wrong hop.
    for (int i = 0; i < kHops && !recognized; ++i) {
      crypt_path_t *layer = nullptr;
      EXPECT_EQ(0, relay_decrypt_cell(&relays_[i]->base_, cell,
                                      CELL_DIRECTION_OUT, &layer,
                                      &recognized));
      EXPECT_EQ(i == kHops - 1, recognized);
    }
    // The message is decoded in place, so the caller owns the cell and must keep it for as long as
    // it reads the body.
    relay_msg_t msg{};
    EXPECT_EQ(0, relay_msg_decode_cell_in_place(GetParam().format, cell,
                                                &msg));
    return msg;
  }

  // An END for exit policy echoing ADDRESS (host order), TTL included.
  static std::string exit_policy_end(uint32_t address) {
    // One reason byte, four address bytes with the highest first, and four zero bytes of TTL make
    // 9 bytes. A nonce of 0x00010203 gives the address bytes 0, 1, 2, 3.
    std::string body(1, char(END_STREAM_REASON_EXITPOLICY));
    for (int shift = 24; shift >= 0; shift -= 8)
      body += char((address >> shift) & 0xff);
    return body + std::string(4, '\0');
  }
};

TEST_P(PathBiasProbe, UnusedCircuitIsProbedAndKeptOpen) {
  log_capture logs;
  // A result of -1 means the circuit must stay open for now, and 0 that closing may go ahead.
  EXPECT_EQ(-1, pathbias_check_close(origin_, END_CIRC_REASON_NONE));
  EXPECT_EQ(CIRCUIT_PURPOSE_PATH_BIAS_TESTING, origin_->base_.purpose);
  EXPECT_EQ(PATH_STATE_USE_ATTEMPTED, origin_->path_state);
  EXPECT_NE(0, origin_->probe_stream_id);
  // The nonce has 24 bits, so as an IPv4 address it starts with 0.
  EXPECT_EQ(0u, origin_->probe_nonce >> 24);
  EXPECT_NE(0, origin_->base_.dirty_since);

  cell_t cell;
  const relay_msg_t begin = sent_to_last_hop(&cell);
  EXPECT_EQ(RELAY_COMMAND_BEGIN, begin.command);
  EXPECT_EQ(origin_->probe_stream_id, begin.stream_id);
  const uint32_t n = origin_->probe_nonce;
  const std::string target = "0." + std::to_string(n >> 16 & 0xff) + "." +
                             std::to_string(n >> 8 & 0xff) + "." +
                             std::to_string(n & 0xff) + ":25";
  EXPECT_EQ(target + std::string(1, '\0'),
            std::string(reinterpret_cast<const char *>(begin.body),
                        begin.length));
  EXPECT_TRUE(logs.has("Sending pathbias testing cell to " + target));

  // Closing again finds the probe outstanding: the use failed after all.
  EXPECT_EQ(0, pathbias_check_close(origin_, END_CIRC_REASON_NONE));
  EXPECT_TRUE(logs.has("with outstanding probe"));
  EXPECT_EQ(PATH_STATE_ALREADY_COUNTED, origin_->path_state);
}

TEST_P(PathBiasProbe, OnlyTheEchoedNonceCompletesTheUse) {
  ASSERT_EQ(-1, pathbias_check_close(origin_, END_CIRC_REASON_NONE));
  const uint16_t stream = origin_->probe_stream_id;
  const uint32_t nonce = origin_->probe_nonce;
  const std::string good = exit_policy_end(nonce);
  struct row_t {
    const char *name;
    uint8_t command;
    uint16_t stream;
    std::string body;
    const char *want_log;
  };
  // Each row spoils one part of the good answer. The reason logged is the first body byte whatever
  // the command is, so "hello" gives 104, the code of 'h'; an empty body has no such byte and is
  // logged as 1.
  const row_t rows[] = {
      {"eight bytes", RELAY_COMMAND_END, stream, good.substr(0, 8),
       "Short path bias probe response length field (8)."},
      {"another value", RELAY_COMMAND_END, stream,
       exit_policy_end(nonce ^ 1), "Got strange probe value"},
      {"another reason", RELAY_COMMAND_END, stream,
       std::string(1, char(END_STREAM_REASON_MISC)) + good.substr(1),
       "Got another cell back back on pathbias probe circuit"},
      {"another stream", RELAY_COMMAND_END, uint16_t(stream + 1), good,
       "Got another cell back back on pathbias probe circuit"},
      {"another command", RELAY_COMMAND_DATA, stream, "hello",
       "Command: 2, Reason: 104"},
      {"empty body", RELAY_COMMAND_DATA, stream, "", "Reason: 1,"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row, so a message from an earlier row cannot satisfy this one.
    log_capture logs;
    const relay_msg_t msg = relay_message_of(row.command, row.stream, row.body);
    EXPECT_EQ(-1, pathbias_check_probe_response(&origin_->base_, &msg));
    EXPECT_TRUE(logs.has(row.want_log));
    // A wrong answer leaves the probe outstanding, which is why all rows can share one circuit and
    // the right answer still works after them.
    EXPECT_FALSE(origin_->base_.marked_for_close);
    EXPECT_EQ(PATH_STATE_USE_ATTEMPTED, origin_->path_state);
  }
  log_capture logs;
  const relay_msg_t msg = relay_message_of(RELAY_COMMAND_END, stream, good);
  EXPECT_EQ(0, pathbias_check_probe_response(&origin_->base_, &msg));
  EXPECT_TRUE(logs.has("Got valid path bias probe back for circ"));
  // Closed as finished, counted as a successful use on the way.
  EXPECT_TRUE(origin_->base_.marked_for_close);
  EXPECT_EQ(END_CIRC_REASON_FINISHED, origin_->base_.mark_orig_reason);
  EXPECT_EQ(PATH_STATE_ALREADY_COUNTED, origin_->path_state);
}

TEST_P(PathBiasProbe, NoProbeWithoutAnOpenPath) {
  struct row_t {
    const char *name;
    bool last_hop_open, channel_open;
    const char *want_log;
  };
  const row_t rows[] = {
      {"last hop not open", false, true, "for unopened circuit"},
      {"channel not open", true, false, "Channel is not open."},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    hop(kHops - 1)->state = row.last_hop_open ? CPATH_STATE_OPEN
                                              : CPATH_STATE_AWAITING_KEYS;
    up_[0]->state = row.channel_open ? CHANNEL_STATE_OPEN
                                     : CHANNEL_STATE_CLOSING;
    // The previous row ended with the use already counted, so the state is put back for this one.
    origin_->path_state = PATH_STATE_USE_ATTEMPTED;
    log_capture logs;
    EXPECT_EQ(0, pathbias_check_close(origin_, END_CIRC_REASON_NONE));
    EXPECT_TRUE(logs.has(row.want_log));
    EXPECT_TRUE(logs.has("closed without successful use"));
    // The purpose is unchanged because no probe was sent; the use counts as failed at the first
    // close.
    EXPECT_EQ(CIRCUIT_PURPOSE_C_GENERAL, origin_->base_.purpose);
    EXPECT_EQ(PATH_STATE_ALREADY_COUNTED, origin_->path_state);
  }
  up_[0]->state = CHANNEL_STATE_OPEN;
}

// Runs each test once for every scheme in kSchemes. The scheme's name becomes part of the test
// name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Schemes, PathBiasProbe,
                         ::testing::ValuesIn(kSchemes),
                         [](const auto &info) {
                           return std::string(info.param.name);
                         });

}  // namespace
