// Link padding on TLS channels over OR connections that never connect, on
// the test clock: the once-a-second decision and its five results, the
// padding cell and what cancels it, late pads in the heartbeat,
// PADDING_NEGOTIATE sent at open and received with its refusals and
// clamps, and the lifetimes of idle channels and unused circuits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_fixture.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/padding/channelpadding_internal.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "core/or/open_tls_link.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/buf/buffers.h"
#include "lib/evloop/timers.h"
#include "lib/time/compat_time.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/wallclock/approx_time.h"
#include "quenlet/channelpadding_negotiation.h"
#include "support/log_capture.h"
#include "support/mono_test_clock.h"
#include "support/siphash_key.h"

namespace {

// The tests place a channel's last transfer at a chosen distance from the test clock, call one
// padding function, and check its result, the channel's fields and the cells left in the
// connection's output buffer. The usual path is open_link, chan_of for the channel, then
// take_cells for the bytes. Padding parameters reach the code under test through set_params, which
// stores them and then makes the padding module reload. Table rows share one fixture, so options
// and parameters carry over between rows, and a row that opens a link closes it before the next.
monotime_coarse_t coarse_in_msec(int64_t delta_ms) {
  monotime_coarse_t now;
  monotime_coarse_get(&now);
  // Whole milliseconds are enough here, so the rest of nsec is dropped. At 10 s 250 ms a delta of
  // -4500 gives 5750, returned as 5 s and 750000000 ns. The sum must not be negative, or % would
  // yield a negative nsec.
  const int64_t ms = now.sec * 1000 + now.nsec / 1000000 + delta_ms;
  return monotime_coarse_t{ms / 1000, (ms % 1000) * 1000000};
}

int64_t msec_between(const monotime_coarse_t &a, const monotime_coarse_t &b) {
  // The nsec difference may be negative and then corrects the seconds: from 5 s 750 ms to 10 s 250
  // ms is 5000 - 500 = 4500.
  return (b.sec - a.sec) * 1000 + (b.nsec - a.nsec) / 1000000;
}

// The suite holds the clock, the timers and the TLS context, while options and consensus
// parameters are renewed for each test.
struct ChannelPadding : testing::Test, connection_fixture {
  static void SetUpTestSuite() {
    test_install_siphash_key();
    set_up_tls_links();
    // The test clock is in place before the timers start, and TearDownTestSuite removes it only
    // after they have shut down.
    mono_test_clock::install();
    ensure_event_base();
    timers_initialize();
  }
  static void TearDownTestSuite() {
    timers_shutdown();
    vek_tls_free_all();
    mono_test_clock::remove();
  }
  void SetUp() override {
    options_ = options_new();
    options_init(options_);
    // The swap makes the new options global and returns the previous ones, which are freed here.
    or_options_free_(options_swap_global(options_));
    update_approx_time(1000000);
    networkstatus_clear_params_for_testing();
    // The padding module takes over parameter values in this call, so clearing them alone would
    // leave it with the numbers of an earlier test.
    channelpadding_new_consensus_params(nullptr);
  }
  void TearDown() override {
    // Channels and connections go first, while the options they ran under are still installed.
    channel_tls_free_all();
    channel_free_all();
    connection_free_all();
    or_options_free_(options_swap_global(nullptr));
    networkstatus_clear_params_for_testing();
    channelpadding_new_consensus_params(nullptr);
  }

  // Adds to the parameters already set instead of replacing them. A table whose rows set different
  // names has to clear first, as LifetimesFallInTheirRanges does.
  static void set_params(std::initializer_list<std::pair<const char *, int>>
                             params) {
    for (const auto &[name, value] : params)
      networkstatus_set_param_for_testing(name, value);
    channelpadding_new_consensus_params(nullptr);
  }

  // An open relay link of LINK_PROTO; its output starts empty.
  or_connection_t *open_link(uint16_t link_proto, bool negotiated) {
    channel_t *chan = open_tls_link(add_or(), link_proto, negotiated);
    return channel_tls_from_base(chan)->conn;
  }
  static channel_t *chan_of(or_connection_t *conn) {
    return channel_tls_to_base(conn->chan);
  }
  // The cells CONN's output holds, taken from it.
  static std::vector<std::vector<uint8_t>> take_cells(or_connection_t *conn) {
    // A fixed-size cell is the circuit id, one command byte and 509 payload bytes: 4 + 1 + 509 =
    // 514 with wide ids, 2 + 1 + 509 = 512 without.
    const size_t cell_size = conn->wide_circ_ids ? 514 : 512;
    std::vector<std::vector<uint8_t>> cells;
    buf_t *out = conn->base_.outbuf;
    while (buf_datalen(out) >= cell_size) {
      std::vector<uint8_t> cell(cell_size);
      buf_get_bytes(out, reinterpret_cast<char *>(cell.data()), cell_size);
      // Keep the command and the payload: the circuit id is always 0.
      cell.erase(cell.begin(), cell.begin() + (conn->wide_circ_ids ? 4 : 2));
      // Either width leaves 510 bytes with the command at index 0, so callers need not know the
      // link protocol.
      cells.push_back(std::move(cell));
    }
    // Leftover bytes would mean that something other than whole cells was written. Tests that
    // queue a stray byte must clear the buffer before calling this.
    EXPECT_EQ(0u, buf_datalen(out));
    return cells;
  }
  // The command and the negotiation body of one PADDING_NEGOTIATE cell.
  static std::vector<uint8_t> negotiate_body(const std::vector<uint8_t> &cell) {
    // Seven bytes are the cell command, the version, the START or STOP command and two 2-byte
    // timeouts. The rest of the payload is not compared.
    return std::vector<uint8_t>(cell.begin(), cell.begin() + 7);
  }

  // Points at the global options object so that tests can edit it in place. TearDown frees that
  // object through the swap, not through this pointer.
  or_options_t *options_ = nullptr;
};

// The defaults describe an open link 5 channel with user traffic and a deadline 5000 ms away, so a
// row names just what differs. Designated initializers must keep the order of these fields.
struct decision_row {
  const char *name;
  uint16_t link_proto = 5;
  bool negotiated = true;
  int connection_padding = -1;  // auto
  channel_usage_info_t usage = CHANNEL_USED_FOR_USER_TRAFFIC;
  bool maintenance = false;
  bool queued_output = false;
  int pad_before_usage = 1;
  // Equal bounds leave the random draw a single value, which puts the deadline at exactly the last
  // transfer plus this timeout.
  int ito = 5000;             // nf_ito_low = nf_ito_high
  // A negative value puts the transfer in the future: -60000 with a timeout of 5000 gives a
  // deadline 65000 ms ahead.
  int64_t xfer_ago_ms = 0;    // last transfer this long before now
  channelpadding_decision_t expected;
};

TEST_F(ChannelPadding, DecisionsFollowStateNegotiationAndDeadline) {
  using enum channelpadding_decision_t;
  // The rows with 3900 and 3901 pin the border between waiting and arming a timer: 5000 - 3900 =
  // 1100 ms is still LATER, 1099 ms is SCHEDULED. As decisions come once a second, a pad due
  // within little more than a second has to be armed now, or the next decision could come too late
  // for it.
  const decision_row rows[] = {
      {.name = "not open", .maintenance = true, .expected = PAD_DECISION_NONE},
      {.name = "no full circuit yet",
       .usage = CHANNEL_USED_NOT_USED_FOR_FULL_CIRCS,
       .expected = PAD_DECISION_NONE},
      {.name = "circuits without traffic, padded before use",
       .usage = CHANNEL_USED_FOR_FULL_CIRCS, .xfer_ago_ms = 6000,
       .expected = PAD_DECISION_SENT},
      {.name = "circuits without traffic, not padded before use",
       .usage = CHANNEL_USED_FOR_FULL_CIRCS, .pad_before_usage = 0,
       .expected = PAD_DECISION_NONE},
      {.name = "link 4 with ConnectionPadding auto", .link_proto = 4,
       .negotiated = false, .expected = PAD_DECISION_NONE},
      {.name = "link 4 with ConnectionPadding 1", .link_proto = 4,
       .negotiated = false, .connection_padding = 1, .xfer_ago_ms = 6000,
       .expected = PAD_DECISION_SENT},
      {.name = "output still queued", .queued_output = true,
       .xfer_ago_ms = 6000, .expected = PAD_DECISION_LATER},
      {.name = "zero timeouts disable padding", .ito = 0,
       .expected = PAD_DECISION_NONE},
      {.name = "deadline 4000 ms away", .xfer_ago_ms = 1000,
       .expected = PAD_DECISION_LATER},
      {.name = "deadline 1100 ms away", .xfer_ago_ms = 3900,
       .expected = PAD_DECISION_LATER},
      {.name = "deadline 1099 ms away", .xfer_ago_ms = 3901,
       .expected = PAD_DECISION_SCHEDULED},
      {.name = "deadline 900 ms away", .xfer_ago_ms = 4100,
       .expected = PAD_DECISION_SCHEDULED},
      {.name = "deadline now", .xfer_ago_ms = 5000,
       .expected = PAD_DECISION_SENT},
      {.name = "deadline passed", .xfer_ago_ms = 6000,
       .expected = PAD_DECISION_SENT},
      {.name = "deadline over a minute ahead (clock jump)",
       .xfer_ago_ms = -60000, .expected = PAD_DECISION_SENT},
  };
  for (const decision_row &row : rows) {
    SCOPED_TRACE(row.name);
    options_->ConnectionPadding = row.connection_padding;
    set_params({{"nf_ito_low", row.ito},
                {"nf_ito_high", row.ito},
                {"nf_pad_before_usage", row.pad_before_usage}});
    or_connection_t *conn = open_link(row.link_proto, row.negotiated);
    channel_t *chan = chan_of(conn);
    chan->channel_usage = row.usage;
    chan->timestamp_xfer = coarse_in_msec(-row.xfer_ago_ms);
    // A zero time means that no deadline has been drawn yet, so the decision computes one from
    // timestamp_xfer.
    chan->next_padding_time = monotime_coarse_t{};
    // The state changes only now because open_tls_link expects the channel to reach OPEN first.
    if (row.maintenance) channel_change_state(chan, CHANNEL_STATE_MAINT);
    // One byte is enough to make the output non-empty. The deadline in this row passed 1000 ms
    // ago, so LATER can come only from the queue.
    if (row.queued_output) connection_write_to_buf("x", 1, &conn->base_);
    EXPECT_EQ(row.expected, channelpadding_decide_to_pad_channel(chan));
    // The stray byte would otherwise fail the check in take_cells that nothing is left over.
    if (row.queued_output) buf_clear(conn->base_.outbuf);
    const auto cells = take_cells(conn);
    if (row.expected == PAD_DECISION_SENT) {
      ASSERT_EQ(1u, cells.size());
      EXPECT_EQ(CELL_PADDING, cells[0][0]);
      EXPECT_TRUE(std::all_of(cells[0].begin() + 1, cells[0].end(),
                              [](uint8_t b) { return b == 0; }));
      EXPECT_EQ(0, chan->pending_padding_callback);
    } else {
      EXPECT_TRUE(cells.empty());
    }
    if (row.expected == PAD_DECISION_SCHEDULED) {
      EXPECT_EQ(1, chan->pending_padding_callback);
      EXPECT_NE(nullptr, chan->padding_timer);
      // Asking again while the timer is armed must report the pending pad and not arm a second
      // one.
      EXPECT_EQ(PAD_DECISION_ALREADY_SCHEDULED,
                channelpadding_decide_to_pad_channel(chan));
    }
    channel_mark_for_close(chan);
  }
}

TEST_F(ChannelPadding, FirstDeadlineIsTheLaterOfTwoDraws) {
  or_connection_t *conn = open_link(5, true);
  channel_t *chan = chan_of(conn);
  int64_t lowest = INT64_MAX, highest = 0, sum = 0;
  constexpr int kDraws = 2000;
  for (int i = 0; i < kDraws; ++i) {
    chan->timestamp_xfer = coarse_in_msec(0);
    // Without this reset the deadline of the first pass would stand, and the loop would measure
    // one draw 2000 times.
    chan->next_padding_time = monotime_coarse_t{};
    // -1 says the pad is too far off to arm. Even the shortest timeout, 1500 ms, lies beyond the
    // 1099 ms at which a timer is first used, so each draw gives it.
    EXPECT_EQ(-1, channelpadding_compute_time_until_pad_for_netflow(chan));
    const int64_t timeout =
        msec_between(chan->timestamp_xfer, chan->next_padding_time);
    lowest = std::min(lowest, timeout);
    highest = std::max(highest, timeout);
    sum += timeout;
  }
  EXPECT_GE(lowest, 1500);
  // The upper bound of the draw is exclusive: 1500 + 8000 - 1 = 9499.
  EXPECT_LE(highest, 9499);
  // The larger of two uniform draws over 8000 ms averages 1500 + 5333;
  // a single draw would average 5500.
  EXPECT_GT(sum / kDraws, 6300);
  // The mean of 2000 such draws strays from 6833 by about 42 ms (one standard deviation), so both
  // limits are more than ten deviations away and chance failures are negligible.
  EXPECT_LT(sum / kDraws, 7400);
}

// A range agreed with the peer counts only where it exceeds the consensus: 500 is raised to 4000,
// while 7000 is used as it stands. Low equals high throughout, so each result is exact.
TEST_F(ChannelPadding, NegotiatedRangeIsFlooredByTheConsensus) {
  set_params({{"nf_ito_low", 4000}, {"nf_ito_high", 4000}});
  or_connection_t *conn = open_link(5, true);
  channel_t *chan = chan_of(conn);
  chan->padding_timeout_low_ms = 500;
  chan->padding_timeout_high_ms = 500;
  chan->timestamp_xfer = coarse_in_msec(0);
  channelpadding_compute_time_until_pad_for_netflow(chan);
  EXPECT_EQ(4000, msec_between(chan->timestamp_xfer, chan->next_padding_time));
  chan->padding_timeout_low_ms = 7000;
  chan->padding_timeout_high_ms = 7000;
  // Forces a new computation; the deadline drawn for the first range would otherwise be kept.
  chan->next_padding_time = monotime_coarse_t{};
  channelpadding_compute_time_until_pad_for_netflow(chan);
  EXPECT_EQ(7000, msec_between(chan->timestamp_xfer, chan->next_padding_time));
}

// Each row arms a pad, changes one thing, moves the clock to the deadline and runs the callback.
// Only the undisturbed channel may send a cell, but the pending mark has to be cleared in every
// row, or the channel could not schedule again.
TEST_F(ChannelPadding, ArmedPadIsCancelledByTraffic) {
  struct row_t {
    const char *name;
    bool cell_written;  // a cell went out after the timer was armed
    bool cell_queued;   // output waits when the timer fires
    bool channel_closed;
    bool padded;
  };
  const row_t rows[] = {
      {"quiet channel", false, false, false, true},
      {"a cell was written meanwhile", true, false, false, false},
      {"output waits", false, true, false, false},
      {"channel closed meanwhile", false, false, true, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    set_params({{"nf_ito_low", 5000}, {"nf_ito_high", 5000}});
    or_connection_t *conn = open_link(5, true);
    channel_t *chan = chan_of(conn);
    chan->channel_usage = CHANNEL_USED_FOR_USER_TRAFFIC;
    // With a timeout of 5000 ms this leaves 500 ms, near enough to arm a timer and equal to the
    // clock step below.
    chan->timestamp_xfer = coarse_in_msec(-4500);
    chan->next_padding_time = monotime_coarse_t{};
    ASSERT_EQ(PAD_DECISION_SCHEDULED,
              channelpadding_decide_to_pad_channel(chan));
    // This only stamps a transmission and puts no bytes in the buffer, so an empty output
    // afterwards shows that the pad was dropped.
    if (row.cell_written) channel_timestamp_xmit(chan);
    if (row.cell_queued) connection_write_to_buf("x", 1, &conn->base_);
    if (row.channel_closed) channel_mark_for_close(chan);
    mono_test_clock::advance_msec(500);
    // The callback is called directly, so the result does not depend on the event loop running the
    // timer.
    channelpadding_send_padding_cell_for_callback(chan);
    EXPECT_EQ(0, chan->pending_padding_callback);
    if (row.cell_queued) buf_clear(conn->base_.outbuf);
    EXPECT_EQ(row.padded ? 1u : 0u, take_cells(conn).size());
    // The closed row was already marked for close above, so it skips both the deadline check and a
    // second mark. For the others a zero deadline lets the next decision draw a new one.
    if (!row.channel_closed) {
      EXPECT_EQ(0, chan->next_padding_time.sec);
      channel_mark_for_close(chan);
    }
  }
}

TEST_F(ChannelPadding, LatePadsAreAveragedInTheHeartbeat) {
  set_params({{"nf_ito_low", 5000}, {"nf_ito_high", 5000}});
  log_capture logs;
  channelpadding_log_heartbeat();
  // With no late pad counted, the heartbeat leaves the line out and does not report an average
  // over zero delays.
  EXPECT_EQ(nullptr, logs.find("Average channel padding delay"));
  or_connection_t *conn = open_link(5, true);
  channel_t *chan = chan_of(conn);
  chan->channel_usage = CHANNEL_USED_FOR_USER_TRAFFIC;
  // 140500 ms late is still inside the allowed window.
  for (int64_t late : {140500, 145000, 155000}) {
    // The deadline falls 5000 ms after the transfer, so the pad is late by exactly this amount:
    // for 145000 the transfer lies 150000 ms back.
    chan->timestamp_xfer = coarse_in_msec(-(5000 + late));
    chan->next_padding_time = monotime_coarse_t{};
    EXPECT_EQ(PAD_DECISION_SENT, channelpadding_decide_to_pad_channel(chan));
    EXPECT_EQ(1u, take_cells(conn).size());
  }
  channelpadding_log_heartbeat();
  // Two of the three pads exceed the window: (145000 + 155000) / 2 = 150000. Counting the one at
  // 140500 as well would change both the average and the number.
  EXPECT_NE(nullptr, logs.find("Average channel padding delay of delays that "
                               "exceeded the allowed time window since "
                               "previous heartbeat: 150000ms (Number of "
                               "delays: 2)"));
  // Drops the captured line, which the search below would otherwise find again.
  logs.clear();
  channelpadding_log_heartbeat();
  EXPECT_EQ(nullptr, logs.find("Average channel padding delay"))
      << "the counts start again after each heartbeat";
}

// Refused cells return -1 and leave the channel as it was opened, with the padding bit set and a
// range of 0 to 0. Accepted ones are clamped: low is raised to 1500, high is cut to 60000 and then
// may not fall below low. So 500 to 65000 becomes 1500 to 60000, and 3000 to 2000 becomes 3000 to
// 3000.
TEST_F(ChannelPadding, ReceivedNegotiationIsRefusedOrClamped) {
  struct row_t {
    const char *name;
    bool relay;  // an ORPort is configured
    uint8_t version, command;
    uint16_t low, high;
    int result;
    bool negotiated;
    uint16_t chan_low, chan_high;
    // Null means the row does not check the log.
    const char *log;
  };
  const row_t rows[] = {
      {"unknown version", true, 1, 2, 3000, 4000, -1, true, 0, 0,
       "Got a PADDING_NEGOTIATE cell with an unknown version. Ignoring."},
      {"a client refuses it", false, 0, 1, 0, 0, -1, true, 0, 0,
       "Got a PADDING_NEGOTIATE from relay at"},
      {"START within range", true, 0, 2, 3000, 4000, 1, true, 3000, 4000,
       "Negotiated padding=1, lo=3000, hi=4000 on"},
      {"START below the floor and above a minute", true, 0, 2, 500, 65000, 1,
       true, 1500, 60000, "Negotiated padding=1, lo=1500, hi=60000 on"},
      {"START with high below low", true, 0, 2, 3000, 2000, 1, true, 3000,
       3000, nullptr},
      {"STOP records the range too", true, 0, 1, 0, 0, 1, false, 1500, 1500,
       "Negotiated padding=0, lo=1500, hi=1500 on"},
  };
  log_capture logs;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    options_->ORPort_set = row.relay;
    or_connection_t *conn = open_link(5, true);
    channel_t *chan = chan_of(conn);
    channelpadding_negotiate_t pad{};
    pad.version = row.version;
    pad.command = row.command;
    pad.ito_low_ms = row.low;
    pad.ito_high_ms = row.high;
    EXPECT_EQ(row.result, channelpadding_update_padding_for_channel(chan, &pad));
    EXPECT_EQ(row.negotiated, bool(chan->padding_negotiated));
    EXPECT_EQ(row.chan_low, chan->padding_timeout_low_ms);
    EXPECT_EQ(row.chan_high, chan->padding_timeout_high_ms);
    if (row.log) {
      EXPECT_NE(nullptr, logs.find(row.log)) << row.log;
    }
    channel_mark_for_close(chan);
  }
}

TEST_F(ChannelPadding, NegotiationIsSentOnlyOnLinkFiveOrLater) {
  // Version 0 and command 2, then the timeouts in network byte order: 0x0bb8 is 3000 and 0x2328 is
  // 9000.
  const std::vector<uint8_t> start = {CELL_PADDING_NEGOTIATE, 0, 2,
                                      0x0b, 0xb8, 0x23, 0x28};
  const std::vector<uint8_t> stop = {CELL_PADDING_NEGOTIATE, 0, 1, 0, 0, 0, 0};

  or_connection_t *old_link = open_link(4, false);
  // On link 4 both commands must fail without writing anything, since the peer would not know the
  // cell.
  EXPECT_EQ(-1, channelpadding_send_enable_command(chan_of(old_link), 3000,
                                                   9000));
  EXPECT_EQ(-1, channelpadding_send_disable_command(chan_of(old_link)));
  EXPECT_TRUE(take_cells(old_link).empty());

  or_connection_t *conn = open_link(5, true);
  channel_t *chan = chan_of(conn);
  EXPECT_EQ(0, channelpadding_send_enable_command(chan, 3000, 9000));
  auto cells = take_cells(conn);
  ASSERT_EQ(1u, cells.size());
  EXPECT_EQ(start, negotiate_body(cells[0]));

  // Unlike the bare send functions, this changes the channel too: it clears the padding bit and
  // also sends STOP to the peer.
  channelpadding_disable_padding_on_channel(chan);
  EXPECT_EQ(0, chan->padding_negotiated);
  cells = take_cells(conn);
  ASSERT_EQ(1u, cells.size());
  EXPECT_EQ(stop, negotiate_body(cells[0]));
}

TEST_F(ChannelPadding, OpenTimePreferencesAskThePeer) {
  struct row_t {
    const char *name;
    bool negotiated;
    int connection_padding;
    bool reduced;
    bool stop_sent;
    bool negotiated_after;
    // A range of 0 to 0 means none is set on the channel, so the consensus timeouts apply.
    uint16_t low, high;
  };
  // Reduced padding sends STOP but keeps the padding bit: the peer goes quiet while this side pads
  // on at the slower 9000 to 14000 ms. ConnectionPadding 0 ends both directions, so the bit is
  // cleared as well.
  const row_t rows[] = {
      {"defaults send nothing", true, -1, false, false, true, 0, 0},
      {"ConnectionPadding 0 stops the peer", true, 0, false, true, false, 0,
       0},
      {"reduced padding stops the peer and widens the range", true, -1, true,
       true, true, 9000, 14000},
      {"not negotiated: nothing to stop", false, -1, true, false, false, 0, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Both options must be set before open_link, because the preferences are applied while the
    // channel opens.
    options_->ConnectionPadding = row.connection_padding;
    options_->ReducedConnectionPadding = row.reduced;
    or_connection_t *conn = open_link(5, row.negotiated);
    channel_t *chan = chan_of(conn);
    // Nothing else has been called on the channel yet, so a cell found here was sent by the
    // opening itself.
    const auto cells = take_cells(conn);
    ASSERT_EQ(row.stop_sent ? 1u : 0u, cells.size());
    if (row.stop_sent) {
      EXPECT_EQ(std::vector<uint8_t>({CELL_PADDING_NEGOTIATE, 0, 1, 0, 0, 0,
                                      0}),
                negotiate_body(cells[0]));
    }
    EXPECT_EQ(row.negotiated_after, bool(chan->padding_negotiated));
    EXPECT_EQ(row.low, chan->padding_timeout_low_ms);
    EXPECT_EQ(row.high, chan->padding_timeout_high_ms);
    channel_mark_for_close(chan);
  }
}

// An unused circuit lives from T to 2T - 1 seconds, an idle channel from 180 to 180 + 90 - 1 =
// 269. Reduced padding halves the drawn value, so 1800 to 3599 becomes 900 to 1799 and 180 to 269
// becomes 90 to 134. An explicit CircuitsAvailableTimeout replaces T and switches the halving off
// for both, as the last row shows.
TEST_F(ChannelPadding, LifetimesFallInTheirRanges) {
  struct row_t {
    const char *name;
    int circuits_available_timeout;
    bool reduced;
    int conntimeout_clients;  // 0: default
    int circ_lo, circ_hi;     // unused-circuit lifetime, [lo, hi]
    int idle_lo, idle_hi;     // non-canonical idle channel, [lo, hi]
  };
  const row_t rows[] = {
      {"defaults", 0, false, 0, 1800, 3599, 180, 269},
      {"reduced padding", 0, true, 0, 900, 1799, 90, 134},
      {"consensus of 100 s", 0, false, 100, 100, 199, 180, 269},
      {"CircuitsAvailableTimeout of 600 s", 600, true, 0, 600, 1199, 180,
       269},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options_->CircuitsAvailableTimeout = row.circuits_available_timeout;
    options_->ReducedConnectionPadding = row.reduced;
    // Removes the 100 s set by an earlier row, which would otherwise shorten the lifetimes of the
    // rows after it.
    networkstatus_clear_params_for_testing();
    if (row.conntimeout_clients)
      set_params({{"nf_conntimeout_clients", row.conntimeout_clients}});
    else
      channelpadding_new_consensus_params(nullptr);
    int circ_min = INT32_MAX, circ_max = 0;
    unsigned idle_min = UINT32_MAX, idle_max = 0;
    for (int i = 0; i < 2000; ++i) {
      const int circ = channelpadding_get_circuits_available_timeout();
      circ_min = std::min(circ_min, circ);
      circ_max = std::max(circ_max, circ);
      // A null channel with 0 for canonical selects the short idle range used for clients and
      // non-canonical links.
      const unsigned idle = channelpadding_get_channel_idle_timeout(nullptr, 0);
      idle_min = std::min(idle_min, idle);
      idle_max = std::max(idle_max, idle);
    }
    EXPECT_GE(circ_min, row.circ_lo);
    EXPECT_LE(circ_max, row.circ_hi);
    // The bounds alone would accept a constant, so the draws must also spread over more than half
    // the range: for 1800 to 3599 that is more than 899 seconds.
    EXPECT_GT(circ_max - circ_min, (row.circ_hi - row.circ_lo) / 2);
    EXPECT_GE(idle_min, unsigned(row.idle_lo));
    EXPECT_LE(idle_max, unsigned(row.idle_hi));
  }
}

}  // namespace
