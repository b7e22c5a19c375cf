// The write side of channels on a fake transport that records what it
// is given: which packed cells reach the transport and what they move in
// the channel's counters, DESTROY recognition in both circuit-id widths,
// the refused DESTROY requests, and the scheduler's flush calls through
// a real multiplexer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/relay/packed_cell_st.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

constexpr time_t WRITE_NOW = 2000000;

// The fake transport: it takes a cell unless told to refuse, and keeps
// the bytes of every cell it took.
struct writing_channel_t {
  channel_t base_;
  int refuse;
  std::vector<std::string> *written;
};

writing_channel_t *writing_of(channel_t *chan) {
  return reinterpret_cast<writing_channel_t *>(chan);
}
int fake_write_packed(channel_t *chan, packed_cell_t *cell) {
  writing_channel_t *fake = writing_of(chan);
  if (fake->refuse) return -1;
  fake->written->emplace_back(cell->body,
                              get_cell_network_size(chan->wide_circ_ids));
  return 0;
}
void writing_close(channel_t *chan) { channel_closed(chan); }
// Output always waits, so a queued DESTROY is not sent at once.
int fake_has_queued_writes(channel_t *) { return 1; }
const char *writing_describe(channel_t *) { return "fake transport"; }
const char *writing_describe_peer(const channel_t *) { return "fake peer"; }

// A packed cell of COMMAND on CIRC_ID for a link of width WIDE.
packed_cell_t *packed(uint8_t command, uint32_t circ_id, bool wide) {
  cell_t cell{};
  cell.command = command;
  cell.circ_id = circ_id;
  packed_cell_t *p = packed_cell_new();
  cell_pack(reinterpret_cast<uint8_t *>(p->body), &cell, wide);
  return p;
}

struct ChannelWrite : testing::Test {
  static void SetUpTestSuite() { options_mgr_for_test(); }
  void SetUp() override {
    update_approx_time(WRITE_NOW);
  }
  void TearDown() override { channel_free_all(); }
  channel_t *add(channel_state_t state, bool wide, bool refuse = false) {
    auto *fake =
        new (vek_malloc_zero(sizeof(writing_channel_t))) writing_channel_t{};
    channel_t *chan = &fake->base_;
    channel_init(chan);
    chan->close = writing_close;
    chan->describe_transport = writing_describe;
    chan->describe_peer = writing_describe_peer;
    chan->write_packed_cell = fake_write_packed;
    chan->has_queued_writes = fake_has_queued_writes;
    chan->wide_circ_ids = wide;
    fake->refuse = refuse;
    fake->written = &written;
    chan->state = state;
    channel_register(chan);
    return chan;
  }
  scoped_options options;
  std::vector<std::string> written;
};

TEST_F(ChannelWrite, PackedCellsReachOnlyAnOpenTransport) {
  struct row_t {
    const char *name;
    channel_state_t state;
    bool wide, refuse;
    int result;
    uint64_t bytes;  // counted on success
  } rows[] = {
      {"open, narrow", CHANNEL_STATE_OPEN, false, false, 0, 512},
      {"open, wide", CHANNEL_STATE_OPEN, true, false, 0, 514},
      {"open, the transport refuses", CHANNEL_STATE_OPEN, true, true, -1, 0},
      {"opening", CHANNEL_STATE_OPENING, true, false, -1, 0},
      {"maintenance", CHANNEL_STATE_MAINT, true, false, -1, 0},
      {"closing", CHANNEL_STATE_CLOSING, true, false, -1, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    written.clear();
    channel_t *chan = add(row.state, row.wide, row.refuse);
    log_capture logs;
    // The cell is always consumed: a leak would show under ASan.
    EXPECT_EQ(row.result, channel_write_packed_cell(
                              chan, packed(CELL_RELAY, 7, row.wide)));
    const bool took = row.result == 0;
    EXPECT_EQ(took ? 1u : 0u, written.size());
    EXPECT_EQ(took ? 1u : 0u, chan->n_cells_xmitted);
    EXPECT_EQ(row.bytes, chan->n_bytes_xmitted);
    EXPECT_EQ(took ? WRITE_NOW : 0, chan->timestamp_xmit);
    EXPECT_EQ(row.state == CHANNEL_STATE_CLOSING,
              logs.has("Discarding"));
    if (took) {
      EXPECT_EQ(row.bytes, written[0].size());
    }
  }
}

TEST_F(ChannelWrite, DestroyRecognisedInEitherWidth) {
  struct row_t {
    const char *name;
    bool wide;
    uint8_t command;
    uint32_t circ_id;
    int is_destroy;
  } rows[] = {
      {"narrow DESTROY", false, CELL_DESTROY, 0x1234, 1},
      {"wide DESTROY", true, CELL_DESTROY, 0x12345678, 1},
      {"narrow RELAY", false, CELL_RELAY, 0x1234, 0},
      {"wide RELAY", true, CELL_RELAY, 0x12345678, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    channel_t *chan = add(CHANNEL_STATE_OPEN, row.wide);
    packed_cell_t *cell = packed(row.command, row.circ_id, row.wide);
    uint32_t circ_id = 0;
    EXPECT_EQ(row.is_destroy, packed_cell_is_destroy(chan, cell, &circ_id));
    EXPECT_EQ(row.is_destroy ? row.circ_id : 0, circ_id);
    // Read as the other width, the wide id's bytes are no DESTROY.
    chan->wide_circ_ids = !row.wide;
    if (row.wide) {
      EXPECT_EQ(0, packed_cell_is_destroy(chan, cell, nullptr));
    }
    packed_cell_free(cell);
  }
}

TEST_F(ChannelWrite, RefusedDestroyRequestsStillReportSuccess) {
  channel_t *open = add(CHANNEL_STATE_OPEN, true);
  channel_t *closing = add(CHANNEL_STATE_CLOSING, true);
  log_capture logs;
  EXPECT_EQ(0, channel_send_destroy(0, open, 1));
  EXPECT_TRUE(logs.has(LOG_WARN, "Attempted to send a destroy cell for "
                                 "circID 0 on a channel"));
  EXPECT_EQ(0, channel_send_destroy(5, closing, 1));
  EXPECT_TRUE(logs.has(LOG_WARN, "Someone called channel_send_destroy() for "
                                 "circID 5 on a channel"));
  // A channel without multiplexer has nowhere to queue it.
  ASSERT_EQ(nullptr, open->cmux);
  EXPECT_EQ(0, channel_send_destroy(6, open, 1));
  EXPECT_TRUE(logs.has(LOG_WARN, "Someone called channel_send_destroy() for "
                                 "circID 6 on a channel"));
}

TEST_F(ChannelWrite, FlushMovesNothingWithoutCells) {
  channel_t *open = add(CHANNEL_STATE_OPEN, true);
  channel_t *maint = add(CHANNEL_STATE_MAINT, true);
  EXPECT_FALSE(channel_more_to_flush(open));
  for (ssize_t n : {ssize_t(0), ssize_t(1), ssize_t(1000), ssize_t(-1)}) {
    SCOPED_TRACE(n);
    EXPECT_EQ(0, channel_flush_some_cells(open, n));
    EXPECT_EQ(0, channel_flush_some_cells(maint, n));
  }
  EXPECT_TRUE(written.empty());
}

TEST_F(ChannelWrite, QueuedDestroysFlushAtMost256AtATime) {
  channel_t *chan = add(CHANNEL_STATE_OPEN, true);
  chan->cmux = circuitmux_alloc();
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  constexpr uint32_t N = 300;
  for (uint32_t id = 1; id <= N; ++id)
    EXPECT_EQ(0, channel_send_destroy(id, chan, 3));
  // Each id stays reserved until its DESTROY is written.
  EXPECT_EQ(2, circuit_id_in_use_on_channel(1, chan));
  EXPECT_TRUE(channel_more_to_flush(chan));
  EXPECT_EQ(256, channel_flush_some_cells(chan, 1000));
  ASSERT_EQ(256u, written.size());
  EXPECT_EQ(0, circuit_id_in_use_on_channel(256, chan));
  EXPECT_EQ(2, circuit_id_in_use_on_channel(257, chan));
  EXPECT_EQ(N - 256, channel_flush_some_cells(chan, -1));
  EXPECT_FALSE(channel_more_to_flush(chan));
  EXPECT_EQ(0, circuit_id_in_use_on_channel(N, chan));
  // A DESTROY cell on the wire: the id, command 4, the reason.
  const std::string &last = written.back();
  EXPECT_EQ(std::string("\x00\x00\x01\x2c\x04\x03", 6), last.substr(0, 6));
  EXPECT_EQ(N, chan->n_cells_xmitted);
}

}  // namespace
