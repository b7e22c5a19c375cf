// The memory check over queued cells and the reclaim above MaxMemInQueues:
// thresholds at three quarters and at the ceiling with staged totals, the
// remembered pressure, and the reclaim killing the circuit with the oldest
// cells first.
#include "core/or/circuit_test_util.h"

#include "app/config/or_options_st.h"
#include "core/or/relay/cell_queue.h"
#include "core/or/relay/relay.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"
#include "support/event_base.h"
#include "support/log_capture.h"

namespace {

class RelayQueueMemoryTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    ensure_event_base();
    monotime_init();
    mainloop_must_free_memory = 0;
  }
  void TearDown() override {
    mainloop_must_free_memory = 0;
    CircuitTest::TearDown();
  }

  // What the check counts that exists in this test program.
  static uint64_t total() {
    return cell_queues_get_total_allocation() +
           or_circuit_get_total_allocation() + buf_get_total_allocation() +
           vek_compress_get_total_allocation();
  }
  void set_ceiling(uint64_t bytes) {
    options_.get()->MaxMemInQueues_ = bytes;
    options_.get()->MaxMemInQueues_low_thresh = bytes / 4 * 3;
  }
  // A relay circuit whose previous hop is a new channel.
  or_circuit_t *relay_on_channel(uint32_t id) {
    or_circuit_t *circ = new_relay();
    circuit_set_p_circid_chan(circ, id, new_channel());
    return circ;
  }
  // Appends N relay cells toward CIRC's previous hop; the last result.
  static int append_in(or_circuit_t *circ, int n) {
    int r = 0;
    for (int i = 0; i < n; ++i) {
      cell_t cell{};
      cell.circ_id = circ->p_circ_id;
      cell.command = CELL_RELAY;
      r = append_cell_to_circuit_queue(&circ->base_, circ->p_chan, &cell,
                                       CELL_DIRECTION_IN, 0);
    }
    return r;
  }
};

TEST_F(RelayQueueMemoryTest, ThresholdsWithStagedTotals) {
  struct row_t {
    const char *name;
    int percent;  // of the ceiling the total stands at
    int result;
    bool must_free;
    bool pressure;
  };
  const row_t rows[] = {
      {"below three quarters", 70, 0, false, false},
      {"at 80 percent", 80, 0, false, true},
      {"at the ceiling", 100, 1, true, true},
  };
  relay_on_channel(5);
  time_t now = 1800000000;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Any earlier pressure is long forgotten.
    now += 10000;
    update_approx_time(now);
    mainloop_must_free_memory = 0;
    set_ceiling(total() * 100 / uint64_t(row.percent));
    EXPECT_EQ(cell_queues_check_reclaim_impl(false), row.result);
    EXPECT_EQ(mainloop_must_free_memory, row.must_free ? 1 : 0);
    EXPECT_EQ(have_been_under_memory_pressure(), row.pressure);
  }
}

TEST_F(RelayQueueMemoryTest, PressureIsRememberedFor1800Seconds) {
  relay_on_channel(5);
  const time_t now = 1900000000;
  update_approx_time(now);
  set_ceiling(total() * 100 / 80);
  EXPECT_EQ(cell_queues_check_reclaim_impl(false), 0);
  update_approx_time(now + 1799);
  EXPECT_TRUE(have_been_under_memory_pressure());
  update_approx_time(now + 1800);
  EXPECT_FALSE(have_been_under_memory_pressure());
}

TEST_F(RelayQueueMemoryTest, ReclaimKillsTheOldestQueueFirst) {
  or_circuit_t *old_circ = relay_on_channel(5);
  or_circuit_t *young_circ = relay_on_channel(6);
  set_ceiling(uint64_t(1) << 40);
  ASSERT_EQ(append_in(old_circ, 20), 1);
  for (packed_cell_t *c = old_circ->p_chan_cells.head; c; c = c->next)
    c->inserted_timestamp -= 100000;
  ASSERT_EQ(append_in(young_circ, 20), 1);

  // The next cell reaches the ceiling: it is still queued, and the loop
  // is told to reclaim.
  set_ceiling(total() + packed_cell_mem_cost());
  ASSERT_EQ(append_in(young_circ, 1), 1);
  EXPECT_EQ(mainloop_must_free_memory, 1);
  EXPECT_EQ(young_circ->p_chan_cells.n, 21);

  const uint64_t removed_before = oom_stats_n_bytes_removed_cell;
  const uint64_t cells_before = packed_cells_allocated();
  log_capture logs;
  cell_queues_reclaim_memory();
  EXPECT_EQ(mainloop_must_free_memory, 0);
  EXPECT_TRUE(logs.has("We're low on memory"));
  // The old circuit was killed and freed; the young one lives on.
  smartlist_t *circs = circuit_get_global_list();
  EXPECT_EQ(smartlist_len(circs), 1);
  EXPECT_EQ(smartlist_get(circs, 0), &young_circ->base_);
  EXPECT_EQ(young_circ->base_.marked_for_close, 0);
  EXPECT_EQ(packed_cells_allocated(), cells_before - 20);
  EXPECT_GE(oom_stats_n_bytes_removed_cell - removed_before,
            20 * packed_cell_mem_cost());
  EXPECT_LT(total(), options_.get()->MaxMemInQueues_);
}

TEST_F(RelayQueueMemoryTest, DumpCountsQueuedCellsPerCircuit) {
  or_circuit_t *circ = relay_on_channel(5);
  set_ceiling(uint64_t(1) << 40);
  ASSERT_EQ(append_in(circ, 3), 1);
  // A cell outside every queue shows up as leaked.
  packed_cell_t *stray = packed_cell_new();
  log_capture logs;
  dump_cell_pool_usage(LOG_NOTICE);
  const std::string expected =
      std::to_string(packed_cells_allocated()) + " cells allocated on 1 "
      "circuits. 1 cells leaked.";
  EXPECT_TRUE(logs.has(LOG_NOTICE, expected));
  packed_cell_free(stray);
}

}  // namespace
