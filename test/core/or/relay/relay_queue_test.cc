// Circuit cell queues: the limits from the consensus, the watermarks that
// stop and restart the streams feeding a queue, the packed forms of cells
// on narrow and wide links, and the flush bookkeeping.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/circuitmux_test_util.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/socketpair_controller.h"

namespace {

class RelayQueueTest : public mux_fixture {
 protected:
  // The consensus limits and the watermarks are globals that outlive a test. Each test therefore
  // starts from cleared parameters and from watermarks of 256 and 10, on which the cell counts
  // below depend.
  void SetUp() override {
    mux_fixture::SetUp();
    networkstatus_clear_params_for_testing();
    relay_consensus_has_changed(nullptr);
    cell_queue_highwatermark = 256;
    cell_queue_lowwatermark = 10;
  }
  // Clears the parameters once more, so that limits set by a test here do not reach tests of other
  // fixtures in the same program.
  void TearDown() override {
    mux_fixture::TearDown();
    networkstatus_clear_params_for_testing();
    relay_consensus_has_changed(nullptr);
  }

  // A relay cell for CIRC toward DIRECTION.
  static cell_t relay_cell(circuit_t *circ, cell_direction_t direction) {
    // The inbound direction reads the previous hop's circuit id, which only an OR circuit has. An
    // origin circuit may be used with CELL_DIRECTION_OUT only.
    cell_t cell{};
    cell.circ_id = direction == CELL_DIRECTION_OUT
                       ? circ->n_circ_id
                       : TO_OR_CIRCUIT(circ)->p_circ_id;
    cell.command = CELL_RELAY;
    return cell;
  }
  // Appends N relay cells from STREAM_ID; the result of the last.
  static int append(circuit_t *circ, cell_direction_t direction, int n,
                    uint16_t stream_id = 0) {
    channel_t *chan = direction == CELL_DIRECTION_OUT
                          ? circ->n_chan
                          : TO_OR_CIRCUIT(circ)->p_chan;
    // With N of 0 nothing is appended and the result is 0, the same value a marked circuit gives.
    int r = 0;
    for (int i = 0; i < n; ++i) {
      cell_t cell = relay_cell(circ, direction);
      // Gives 1 for a queued cell, 0 when the circuit is marked for close and -1 when the queue is
      // full. Earlier results are overwritten, so a caller who cares about the exact cell appends
      // it alone.
      r = append_cell_to_circuit_queue(circ, chan, &cell, direction,
                                       stream_id);
    }
    return r;
  }
};

// Each row fills a queue exactly to its limit, which must still succeed, and then appends one cell
// more, which must be refused with a warning and counted.
TEST_F(RelayQueueTest, LimitsFromTheConsensus) {
  struct row_t {
    const char *name;
    std::vector<std::pair<const char *, int32_t>> params;
    bool relay;  // an OR circuit, else an origin circuit
    cell_direction_t direction;
    int limit;
    const char *warning;
    // Expected growth of the separate counter for outbound queues, which moves only for a relay:
    // the same overflow at the origin leaves it alone.
    uint64_t outq_hits;
  };
  // Without a parameter of its own the outbound limit takes the inbound value, 70 here. A value of
  // 3 is raised to 50, and with no parameters at all the limit is 2500.
  const row_t rows[] = {
      {"outbound on a relay", {{"circ_max_cell_queue_size_out", 50}}, true,
       CELL_DIRECTION_OUT, 50,
       "Outbound circuit has 50 cells in its queue, maximum allowed is 50. "
       "Closing circuit for safety reasons.",
       1},
      {"outbound at the origin", {{"circ_max_cell_queue_size_out", 50}},
       false, CELL_DIRECTION_OUT, 50, "Outbound circuit has 50 cells", 0},
      {"inbound on a relay", {{"circ_max_cell_queue_size", 60}}, true,
       CELL_DIRECTION_IN, 60, "Inbound circuit has 60 cells", 0},
      {"outbound follows inbound", {{"circ_max_cell_queue_size", 70}}, true,
       CELL_DIRECTION_OUT, 70, "Outbound circuit has 70 cells", 1},
      {"clamped to 50", {{"circ_max_cell_queue_size", 3}}, true,
       CELL_DIRECTION_IN, 50, "Inbound circuit has 50 cells", 0},
      {"before any consensus", {}, true, CELL_DIRECTION_IN, 2500,
       "maximum allowed is 2500", 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Parameters from the previous row must go first: a leftover outbound limit of 50 would hide
    // that the outbound queue follows the inbound value of 70.
    networkstatus_clear_params_for_testing();
    for (const auto &[name, value] : row.params)
      networkstatus_set_param_for_testing(name, value);
    // Comes after the parameters are in place, so that the limits are worked out from this row's
    // values.
    relay_consensus_has_changed(nullptr);

    channel_t *chan = new_channel();
    fake(chan)->queued_writes = true;
    circuit_t *circ;
    if (row.relay) {
      // A relay row may fill either direction, so both hops get a channel. Only one of the two
      // queues is used in a row.
      or_circuit_t *or_circ = new_or_circuit();
      circuit_set_p_circid_chan(or_circ, 9, chan);
      circuit_set_n_circid_chan(&or_circ->base_, 10, new_channel());
      circ = &or_circ->base_;
    } else {
      circ = new_origin_circuit();
      circuit_set_n_circid_chan(circ, 10, chan);
    }
    // The counters run on for the whole program, so only their growth is compared.
    const uint64_t reached = stats_n_circ_max_cell_reached;
    const uint64_t outq = stats_n_circ_max_cell_outq_reached;
    EXPECT_EQ(append(circ, row.direction, row.limit), 1);
    // Starts after the queue is full, so the warning must come from the one append that is
    // refused.
    log_capture logs;
    const uint64_t cells_before = packed_cells_allocated();
    EXPECT_EQ(append(circ, row.direction, 1), -1);
    EXPECT_TRUE(logs.has(row.warning));
    // The refused cell leaves no allocation behind, while those already queued stay allocated at
    // this point.
    EXPECT_EQ(packed_cells_allocated(), cells_before);
    EXPECT_EQ(stats_n_circ_max_cell_reached, reached + 1);
    EXPECT_EQ(stats_n_circ_max_cell_outq_reached, outq + row.outq_hits);
  }
}

TEST_F(RelayQueueTest, MarkedCircuitQueuesNothing) {
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 10, new_channel());
  // Only the flag is set, without going through the real closing of a circuit. It is taken back at
  // the end, before the fixture tears the circuit down.
  circ->marked_for_close = 1;
  const uint64_t cells_before = packed_cells_allocated();
  // A result of 0 is not an error: the cell is dropped quietly, and nothing is allocated or
  // queued.
  EXPECT_EQ(append(circ, CELL_DIRECTION_OUT, 1), 0);
  EXPECT_EQ(packed_cells_allocated(), cells_before);
  EXPECT_EQ(circ->n_chan_cells.n, 0);
  circ->marked_for_close = 0;
}

TEST_F(RelayQueueTest, AppendedCellsAreCountedAndFlushedInOrder) {
  channel_t *chan = new_channel();
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 10, chan);
  fake(chan)->queued_writes = true;
  const uint64_t cells_before = packed_cells_allocated();
  const size_t bytes_before = cell_queues_get_total_allocation();
  EXPECT_EQ(append(circ, CELL_DIRECTION_OUT, 3), 1);
  EXPECT_EQ(packed_cells_allocated(), cells_before + 3);
  // Each queued cell is charged 528 bytes, so three add 1584.
  EXPECT_EQ(cell_queues_get_total_allocation(), bytes_before + 3 * 528);
  // The circuitmux keeps its own count per circuit, which has to move together with the queue.
  EXPECT_EQ(circuitmux_num_cells_for_circuit(chan->cmux, circ), 3u);

  // The number passed is an upper bound and the result is what was really sent. Two of three cells
  // leave, so the queue is not empty and carries no stamp yet; the second call finds only one.
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 2), 2);
  EXPECT_EQ(circ->queues_emptied_stamp, 0u);
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 2), 1);
  // Set by the flush that takes the last cell.
  EXPECT_NE(circ->queues_emptied_stamp, 0u);
  EXPECT_EQ(packed_cells_allocated(), cells_before);
  // One letter for each cell written, in order: C for a cell from a circuit's queue, D for a
  // destroy.
  EXPECT_EQ(written_kinds(chan), "CCC");
  EXPECT_EQ(circuitmux_num_cells_for_circuit(chan->cmux, circ), 0u);
  check_mux(chan);
}

// Freed cells are handed out again: each comes back zero-filled and
// counted as alive, and a burst larger than what is kept still frees and
// counts every cell.
TEST_F(RelayQueueTest, FreedCellsComeBackBlankAndCounted) {
  struct burst_case {
    const char *name;
    int cells;
  };
  // The sizes cover a single cell, a moderate burst and one larger than the store of freed cells,
  // so that both reused and newly allocated cells are met.
  const burst_case cases[] = {{"one cell", 1}, {"a scheduler run", 64},
                              {"more than is kept", 2000}};
  for (const burst_case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t alive_before = packed_cells_allocated();
    std::vector<packed_cell_t *> cells;
    for (int i = 0; i < c.cells; ++i) {
      packed_cell_t *cell = packed_cell_new();
      // Body and timestamp are dirtied before the cell is freed, so a recycled cell that was not
      // wiped would show 0xAB or 77 below.
      memset(cell->body, 0xAB, sizeof cell->body);
      cell->inserted_timestamp = 77;
      cells.push_back(cell);
    }
    EXPECT_EQ(packed_cells_allocated(), alive_before + uint64_t(c.cells));
    for (packed_cell_t *&cell : cells) packed_cell_free(cell);
    // Cells kept for reuse do not count as alive, so the count is back at its start however many
    // were kept.
    EXPECT_EQ(packed_cells_allocated(), alive_before);
    // Taken by reference, because the slots now hold freed cells and are refilled with new ones,
    // which the last loop frees.
    for (packed_cell_t *&cell : cells) {
      cell = packed_cell_new();
      EXPECT_EQ(cell->next, nullptr);
      EXPECT_EQ(cell->inserted_timestamp, 0u);
      // The length is given explicitly. Built from the pointer alone the string would end at the
      // first zero byte and the rest of the body would go unchecked.
      EXPECT_EQ(std::string(cell->body, sizeof cell->body),
                std::string(sizeof cell->body, '\0'));
    }
    EXPECT_EQ(packed_cells_allocated(), alive_before + uint64_t(c.cells));
    for (packed_cell_t *&cell : cells) packed_cell_free(cell);
  }
}

TEST_F(RelayQueueTest, PackedFormsOnNarrowAndWideLinks) {
  struct row_t {
    const char *name;
    bool wide;
    uint32_t circ_id;
    // The circuit id comes first and takes four bytes on a wide link and two on a narrow one. The
    // command follows it, and the payload starts right after the command.
    size_t command_at;
  };
  const row_t rows[] = {
      {"wide ids", true, 0x80001234u, 4},
      {"narrow ids", false, 0x1234u, 2},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    cell_queue_t queue;
    cell_queue_init(&queue);
    cell_t cell{};
    cell.circ_id = row.circ_id;
    cell.command = CELL_DESTROY;
    cell.payload[0] = 7;
    cell_queue_append_packed_copy(&queue, &cell, row.wide);
    ASSERT_EQ(queue.n, 1);
    const packed_cell_t *packed = queue.head;
    // The command is read through the accessor and again from the raw byte, so that a packer and
    // an accessor sharing the same wrong offset would not pass.
    EXPECT_EQ(packed_cell_get_command(packed, row.wide), CELL_DESTROY);
    EXPECT_EQ(uint8_t(packed->body[row.command_at]), CELL_DESTROY);
    EXPECT_EQ(uint8_t(packed->body[row.command_at + 1]), 7);
    EXPECT_EQ(packed_cell_get_circid(packed, row.wide), row.circ_id);
    // The append itself stamps the cell; the source cell has no timestamp to pass on.
    EXPECT_NE(packed->inserted_timestamp, 0u);
    // The queue is a local that no circuit owns, so its cell has to be released here. PACKED must
    // not be used after this.
    cell_queue_clear(&queue);
    EXPECT_EQ(queue.n, 0);
    EXPECT_EQ(queue.head, nullptr);
  }
}

TEST_F(RelayQueueTest, DestroysGoFirstOnANarrowLink) {
  channel_t *chan = new_channel(false);
  fake(chan)->queued_writes = true;
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 77, chan);
  EXPECT_EQ(append(circ, CELL_DIRECTION_OUT, 2), 1);
  // Queued after the two relay cells and for an id that belongs to no circuit here, yet it is
  // written before them. It counts toward the flush result, 1 + 2 = 3.
  channel_send_destroy(0x4321, chan, 9);
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 10), 3);
  EXPECT_EQ(written_kinds(chan), "DCC");
  EXPECT_EQ(fake(chan)->written[0].circ_id, 0x4321u);
  // The 9 passed to channel_send_destroy travels as the first payload byte.
  EXPECT_EQ(fake(chan)->written[0].first_payload_byte, 9);
  EXPECT_EQ(fake(chan)->written[1].circ_id, 77u);
  check_mux(chan);
}

// Streams on socket pairs, so that their read events can be stopped and
// started for real.
class RelayQueueStreamTest : public RelayQueueTest {
 protected:
  // The streams need an event base for their read events, which the plain queue fixture does not
  // set up.
  void SetUp() override {
    RelayQueueTest::SetUp();
    ensure_event_base();
  }
  void TearDown() override {
    // Connections are freed first, while their circuits still exist; then the far ends are closed,
    // and the base fixture takes down the rest.
    connection_free_all();
    for (int fd : peers_)
      close(fd);
    RelayQueueTest::TearDown();
  }
  // A reading exit stream with STREAM_ID, put first on LIST.
  edge_connection_t *new_stream(uint16_t stream_id, edge_connection_t **list) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // The far end is kept open for the whole test. Closing it early would make the stream's socket
    // readable with an end of file.
    peers_.push_back(fds[1]);
    edge_connection_t *edge = edge_connection_new(CONN_TYPE_EXIT, AF_INET);
    // The socket is put in place before the connection is added and starts reading, since a read
    // event is bound to its descriptor.
    edge->base_.s = fds[0];
    connection_add(&edge->base_);
    connection_start_reading(&edge->base_);
    edge->stream_id = stream_id;
    // LIST points at the circuit's head pointer, so the stream is linked in front and the circuit
    // sees it at once.
    edge->next_stream = *list;
    *list = edge;
    return edge;
  }
  static bool reading(edge_connection_t *edge) {
    return connection_is_reading(&edge->base_);
  }

  std::vector<int> peers_;
};

TEST_F(RelayQueueStreamTest, WatermarksStopAndRestartTheStreams) {
  channel_t *chan = new_channel();
  fake(chan)->queued_writes = true;
  circuit_t *circ = new_origin_circuit();
  circuit_set_n_circid_chan(circ, 5, chan);
  // At the origin the circuit's own streams feed the outbound queue, so these are the ones its
  // watermarks stop and restart.
  edge_connection_t **streams = &TO_ORIGIN_CIRCUIT(circ)->p_streams;
  edge_connection_t *a = new_stream(1, streams);
  edge_connection_t *b = new_stream(2, streams);
  edge_connection_t *paused = new_stream(4, streams);
  // Set by hand without stopping the read event. That it still reads after the queue blocks shows
  // that the queue passed over it.
  paused->xoff_received = 1;

  EXPECT_EQ(append(circ, CELL_DIRECTION_OUT, 255, 1), 1);
  EXPECT_FALSE(circ->blocked_on_n_chan);
  EXPECT_TRUE(reading(a) && reading(b));
  // The 256th cell reaches the high watermark: the circuit becomes blocked and its streams stop,
  // although the cell itself is queued.
  EXPECT_EQ(append(circ, CELL_DIRECTION_OUT, 1, 1), 1);
  EXPECT_TRUE(circ->blocked_on_n_chan);
  EXPECT_FALSE(reading(a) || reading(b));
  // Flow control holds its own streams; the queue leaves them alone.
  EXPECT_TRUE(reading(paused));

  // A stream that joins while the queue is long stops with its first
  // cell; one that queues nothing keeps reading.
  edge_connection_t *late = new_stream(3, streams);
  edge_connection_t *idle = new_stream(5, streams);
  EXPECT_EQ(append(circ, CELL_DIRECTION_OUT, 1, 3), 1);
  EXPECT_FALSE(reading(late));
  EXPECT_TRUE(reading(idle));

  // 257 queued: down to 11 keeps them stopped, 10 restarts them.
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 246), 246);
  EXPECT_TRUE(circ->blocked_on_n_chan);
  EXPECT_FALSE(reading(a));
  EXPECT_EQ(channel_flush_from_first_active_circuit(chan, 1), 1);
  EXPECT_EQ(circ->n_chan_cells.n, 10);
  EXPECT_FALSE(circ->blocked_on_n_chan);
  // The late stream was stopped on its own by its first cell, but it restarts together with the
  // others.
  EXPECT_TRUE(reading(a) && reading(b) && reading(late));
  check_mux(chan);
}

TEST_F(RelayQueueStreamTest, ExitStreamsFollowTheInboundQueue) {
  // Small watermarks keep the counts short: three cells block and one left unblocks. The next
  // SetUp puts the usual values back.
  cell_queue_highwatermark = 3;
  cell_queue_lowwatermark = 1;
  channel_t *prev = new_channel();
  fake(prev)->queued_writes = true;
  channel_t *next = new_channel();
  or_circuit_t *circ = new_or_circuit();
  circuit_set_p_circid_chan(circ, 8, prev);
  circuit_set_n_circid_chan(&circ->base_, 9, next);
  // On a relay the exit streams hang on n_streams, and what they read goes back toward the
  // previous hop through the inbound queue.
  edge_connection_t *exit = new_stream(1, &circ->n_streams);

  // The outbound queue of a relay feeds no stream of its own.
  EXPECT_EQ(append(&circ->base_, CELL_DIRECTION_OUT, 3), 1);
  // The flag for the outbound direction is set as usual, but it must not reach the exit stream.
  EXPECT_TRUE(circ->base_.blocked_on_n_chan);
  EXPECT_TRUE(reading(exit));

  EXPECT_EQ(append(&circ->base_, CELL_DIRECTION_IN, 3), 1);
  EXPECT_TRUE(circ->base_.blocked_on_p_chan);
  EXPECT_FALSE(reading(exit));
  // Leaves 3 - 2 = 1 cell, which is the low watermark, so the stream may read again. The outbound
  // queue is still full and has no say in this.
  EXPECT_EQ(channel_flush_from_first_active_circuit(prev, 2), 2);
  EXPECT_FALSE(circ->base_.blocked_on_p_chan);
  EXPECT_TRUE(reading(exit));
}

// An open control connection subscribed to CELL_STATS while it lives.
class cell_stats_listener {
 public:
  cell_stats_listener() {
    // Needed here because the plain queue fixture, under which this is used, makes no event base.
    ensure_event_base();
    conn_ = socketpair_controller(CONTROL_CONN_STATE_OPEN, &peer_);
    EXPECT_NE(conn_, nullptr);
    conn_->event_mask = EVENT_MASK_(EVENT_CELL_STATS);
    // The global mask has to be recomputed after each change of a connection's own mask, so this
    // follows the subscription and, in the destructor, the removal.
    control_update_global_event_mask();
  }
  ~cell_stats_listener() {
    connection_t *base = &conn_->base_;
    // The connection leaves the global list before its memory goes, so that recomputing the mask
    // afterwards neither touches it nor counts its subscription.
    connection_remove(base);
    connection_free_minimal(base);
    control_update_global_event_mask();
    vek_close_socket(peer_);
  }

 private:
  int peer_ = -1;
  control_connection_t *conn_ = nullptr;
};

struct cell_stats_row {
  const char *name;
  bool listening;  // a controller subscribed to CELL_STATS
  int entries;     // kept on the circuit for the event
};

// The waiting time always counts toward CellStatistics; an entry per cell
// for the CELL_STATS event only while a controller takes them.
TEST_F(RelayQueueTest, CellStatisticsAccountTheWaitingTime) {
  const cell_stats_row rows[] = {
      {"a controller listens", true, 2},
      {"nobody listens", false, 0},
  };
  for (const cell_stats_row &row : rows) {
    SCOPED_TRACE(row.name);
    options_get()->CellStatistics = 1;
    // Switched on in both rows, so the presence of a listening controller is the only thing that
    // differs.
    options_get()->TestingEnableCellStatsEvent = 1;
    // Lives for one round of the loop, which ends the subscription before the row that expects no
    // listener.
    std::optional<cell_stats_listener> listener;
    if (row.listening)
      listener.emplace();
    channel_t *prev = new_channel();
    fake(prev)->queued_writes = true;
    or_circuit_t *circ = new_or_circuit();
    circuit_set_p_circid_chan(circ, 8, prev);
    EXPECT_EQ(append(&circ->base_, CELL_DIRECTION_IN, 2), 1);
    EXPECT_EQ(channel_flush_from_first_active_circuit(prev, 2), 2);
    // Both flushed cells are accounted for whether or not a controller listens.
    EXPECT_EQ(circ->processed_cells, 2u);
    smartlist_t *entries = circ->base_.cell_stat_entries;
    // The list may be null when no entry was ever made, which counts as none.
    EXPECT_EQ(entries ? smartlist_len(entries) : 0, row.entries);
    if (row.entries) {
      const auto *ent = static_cast<const testing_cell_stats_entry_t *>(
          smartlist_get(entries, 0));
      EXPECT_EQ(ent->command, CELL_RELAY);
      EXPECT_EQ(ent->removed, 1u);
      // Zero because the cells went toward the previous hop, away from the exit.
      EXPECT_EQ(ent->exitward, 0u);
    }
    // Releases the entries together with their list, since no event has been sent here to consume
    // them.
    smartlist_free_all(circ->base_.cell_stat_entries);
  }
}

}  // namespace
