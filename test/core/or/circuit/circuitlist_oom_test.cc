// The out-of-memory killer over circuits with staged queue ages: oldest
// data first, stop as soon as enough is reclaimed, nothing killed at or
// below 90% of the limit.
#include "core/or/circuit_test_util.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay.h"
#include "lib/buf/buffers.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"
#include "support/event_base.h"
#include "support/log_capture.h"

namespace {

class CircuitOomTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    options_.get()->MaxMemInQueues_ = 1000000;
    now_ = monotime_coarse_get_stamp();
  }
  // Queues N cells on QUEUE, the first one AGE old.
  void queue_cells(cell_queue_t *queue, int n, uint32_t age) {
    for (int i = 0; i < n; ++i) {
      packed_cell_t *cell = packed_cell_new();
      cell_queue_append(queue, cell);
      cell->inserted_timestamp = now_ - age + uint32_t(i);
    }
  }
  uint32_t now_ = 0;
};

TEST_F(CircuitOomTest, NothingKilledAtOrBelowTheTarget) {
  or_circuit_t *circ = new_relay();
  queue_cells(&circ->p_chan_cells, 3, 5000);
  for (size_t allocation : {size_t(0), size_t(900000)}) {
    log_capture logs;
    EXPECT_EQ(0u, circuits_handle_oom(allocation));
    EXPECT_TRUE(logs.has(LOG_NOTICE, "Killing circuits withover-long queues. "
                                     "(This behavior is controlled by "
                                     "MaxMemInQueues.)"));
    EXPECT_FALSE(logs.has("Removed "));
  }
  EXPECT_EQ(0, circ->base_.marked_for_close);
  EXPECT_EQ(3, circ->p_chan_cells.n);
}

TEST_F(CircuitOomTest, OldestFirstAndStopsWhenEnough) {
  // The idle relay circuit has queued nothing, but lived longest.
  or_circuit_t *idle = new_relay();
  idle->base_.created_stamp = now_ - 50000;
  or_circuit_t *old_cells = new_relay();
  queue_cells(&old_cells->base_.n_chan_cells, 2, 30000);
  queue_cells(&old_cells->p_chan_cells, 1, 10);
  origin_circuit_t *younger = new_origin();
  queue_cells(&younger->base_.n_chan_cells, 2, 1000);
  or_circuit_t *youngest = new_relay();
  queue_cells(&youngest->p_chan_cells, 1, 10);

  const size_t cost = packed_cell_mem_cost();
  // More than the idle circuit alone is worth: two circuits go.
  log_capture logs;
  const size_t got = circuits_handle_oom(900000 + OR_CIRCUIT_ALLOCATION + 1);
  EXPECT_EQ(2 * OR_CIRCUIT_ALLOCATION + 3 * cost, got);
  EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT, idle->base_.mark_reason);
  EXPECT_NE(0, old_cells->base_.marked_for_close);
  EXPECT_EQ(0, old_cells->base_.n_chan_cells.n);
  EXPECT_EQ(0, old_cells->p_chan_cells.n);
  EXPECT_EQ(0, younger->base_.marked_for_close);
  EXPECT_EQ(0, youngest->base_.marked_for_close);
  EXPECT_EQ(2, younger->base_.n_chan_cells.n);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "by killing 2 circuits; 2 circuits remain "
                                   "alive. Also killed 0 non-linked directory "
                                   "connections. Killed 0 edge connections"));
  // The list is in age order, with its indexes rewritten.
  smartlist_t *list = circuit_get_global_list();
  EXPECT_EQ(&idle->base_, smartlist_get(list, 0));
  EXPECT_EQ(&old_cells->base_, smartlist_get(list, 1));
  EXPECT_EQ(&younger->base_, smartlist_get(list, 2));
  for (int i = 0; i < smartlist_len(list); ++i)
    EXPECT_EQ(i, static_cast<circuit_t *>(smartlist_get(list, i))
                     ->global_list_index);
  circuit_close_all_marked();
  EXPECT_EQ(2, smartlist_len(list));
}

TEST_F(CircuitOomTest, RunsOutOfCircuits) {
  origin_circuit_t *circ = new_origin();
  queue_cells(&circ->base_.n_chan_cells, 4, 100);
  EXPECT_EQ(4 * packed_cell_mem_cost(), circuits_handle_oom(5000000));
  EXPECT_NE(0, circ->base_.marked_for_close);
}

}  // namespace

namespace {

// Streams and directory connections holding old data are killed in the
// same walk, before circuits whose data is younger.
TEST_F(CircuitOomTest, ConnectionsJoinTheWalk) {
  or_circuit_t *old_relay = new_relay();
  queue_cells(&old_relay->p_chan_cells, 1, 30000);
  origin_circuit_t *idle_origin = new_origin();

  ensure_event_base();
  connection_t *stream = &edge_connection_new(CONN_TYPE_EXIT, AF_INET)->base_;
  stream->state = EXIT_CONN_STATE_OPEN;
  stream->purpose = EXIT_PURPOSE_CONNECT;
  connection_t *or_conn = connection_new(CONN_TYPE_OR, AF_INET);
  for (connection_t *conn : {or_conn, stream}) {
    conn->linked = 1;  // no socket needed in the array
    connection_add(conn);
    conn->linked = 0;
    buf_add(conn->outbuf, "queued", 6);
  }
  const size_t stream_bytes = buf_allocation(stream->outbuf);

  log_capture logs;
  const size_t cell_bytes = OR_CIRCUIT_ALLOCATION + packed_cell_mem_cost();
  EXPECT_EQ(cell_bytes + stream_bytes,
            circuits_handle_oom(900000 + cell_bytes + 1));
  EXPECT_NE(0, old_relay->base_.marked_for_close);
  EXPECT_NE(0, stream->marked_for_close);
  EXPECT_EQ(11, TO_EDGE_CONN(stream)->end_reason);
  EXPECT_EQ(0u, buf_datalen(stream->outbuf));
  // An OR connection is never killed here, and the walk stopped before
  // the younger circuit.
  EXPECT_EQ(0, or_conn->marked_for_close);
  EXPECT_EQ(6u, buf_datalen(or_conn->outbuf));
  EXPECT_EQ(0, idle_origin->base_.marked_for_close);
  EXPECT_TRUE(logs.has("Killed 1 edge connections"));
  connection_free_all();
}

}  // namespace
