// The pending-CREATE queue in front of a real worker pool: room by the
// measured cost against the delay budget, culling of old requests, which
// queues are served, and refusals.
#include "core/mainloop/cpuworker_fixture.h"

namespace {

class OnionQueueTest : public CpuworkerTest {
 protected:
  // Queues COUNT ntor requests; each must be accepted.
  void fill(int count) {
    for (int i = 0; i < count; ++i) {
      or_circuit_t *circ = pending_circuit();
      ASSERT_EQ(0, onion_pending_add(circ, request())) << i;
    }
  }
  // Whether one more ntor request is accepted (its cell freed if not).
  bool one_more_accepted() {
    create_cell_t *cell = request(3, 128);
    if (onion_pending_add(pending_circuit(), cell) == 0)
      return true;
    vek_free(cell);
    return false;
  }
};

TEST_F(OnionQueueTest, RoomDependsOnTheEstimatedDrainTime) {
  struct row_t {
    const char *name;
    int max_delay_option;  // 0: the consensus value (default 1750 ms)
    int queued;
    bool accepted;
  } rows[] = {
      {"below fifty always fits", 10, 49, true},
      {"fifty against a 10 ms budget", 10, 50, false},
      {"7003 with four threads is exactly the budget", 0, 7003, true},
      {"7004 with four threads is over it", 0, 7004, false},
  };
  start_pool(4);
  ASSERT_EQ(4, cpuworker_get_n_threads());
  log_capture logs;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options_.get()->MaxOnionQueueDelay = row.max_delay_option;
    fill(row.queued);
    EXPECT_EQ(row.accepted, one_more_accepted());
    EXPECT_EQ(row.accepted ? row.queued + 1 : row.queued,
              onion_num_pending(2));
    clear_pending_onions();
  }
  // Two refusals, one warning: it is rate-limited.
  EXPECT_EQ(1u, logs.count("Your computer is too slow to handle this many "
                           "circuit creation requests!"));
}

TEST_F(OnionQueueTest, OldRequestsAreCulledOnTheNextAdd) {
  start_pool(1);
  const time_t t0 = approx_time();
  or_circuit_t *old_circ = pending_circuit();
  ASSERT_EQ(0, onion_pending_add(old_circ, request()));
  update_approx_time(t0 + 4);
  or_circuit_t *younger = pending_circuit();
  ASSERT_EQ(0, onion_pending_add(younger, request()));
  EXPECT_EQ(0, old_circ->base_.marked_for_close);
  // Five seconds old: not culled until something is added to its queue.
  update_approx_time(t0 + 5);
  ASSERT_EQ(0, onion_pending_add(pending_circuit(), request(1, 20)));
  EXPECT_EQ(0, old_circ->base_.marked_for_close);
  log_capture logs;
  ASSERT_EQ(0, onion_pending_add(pending_circuit(), request()));
  EXPECT_EQ(END_CIRC_REASON_RESOURCELIMIT, old_circ->base_.mark_reason);
  EXPECT_EQ(nullptr, old_circ->onion_queue_entry);
  EXPECT_EQ(0, younger->base_.marked_for_close);
  EXPECT_EQ(2, onion_num_pending(2));
  EXPECT_TRUE(logs.has(
      "Circuit create request is too old; canceling due to overload."));
}

TEST_F(OnionQueueTest, OnlyTheNtorQueueIsServedOldestFirst) {
  start_pool(1);
  or_circuit_t *fast = pending_circuit(), *first = pending_circuit(),
               *second = pending_circuit();
  ASSERT_EQ(0, onion_pending_add(fast, request(1, 20)));
  ASSERT_EQ(0, onion_pending_add(first, request(3, 128)));
  ASSERT_EQ(0, onion_pending_add(second, request(2)));
  EXPECT_EQ(1, onion_num_pending(1));
  for (or_circuit_t *expected : {first, second}) {
    create_cell_t *cell = nullptr;
    EXPECT_EQ(expected, onion_next_task(&cell));
    ASSERT_NE(nullptr, cell);
    EXPECT_EQ(nullptr, expected->onion_queue_entry);
    vek_free(cell);
  }
  create_cell_t *cell = nullptr;
  EXPECT_EQ(nullptr, onion_next_task(&cell));
  EXPECT_EQ(nullptr, cell);
  // The CREATE_FAST request stays until its circuit goes.
  EXPECT_EQ(1, onion_num_pending(1));
  onion_pending_remove(fast);
  EXPECT_EQ(0, onion_num_pending(1));
}

TEST_F(OnionQueueTest, RefusedRequestsStayTheCallers) {
  start_pool(1);
  struct row_t {
    const char *name;
    uint16_t type;
    const char *bug;  // null: refused without a bug warning
  } rows[] = {{"TAP is never queued", 0, nullptr},
              {"type 4 is out of range", 4, "Handshake 4 out of range!"}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    create_cell_t *cell = request(row.type, 20);
    or_circuit_t *circ = pending_circuit();
    EXPECT_EQ(-1, onion_pending_add(circ, cell));
    EXPECT_EQ(nullptr, circ->onion_queue_entry);
    EXPECT_EQ(row.bug != nullptr, logs.has(LOG_WARN, "out of range"));
    vek_free(cell);
  }
  EXPECT_EQ(0, onion_num_pending(0));
}

TEST_F(OnionQueueTest, OptionOrConsensusSetsTheBudget) {
  start_pool(4);
  networkstatus_t ns{};
  ns.net_params = smartlist_new();
  smartlist_add_strdup(ns.net_params, "MaxOnionQueueDelay=20");
  onion_consensus_has_changed(&ns);
  // 20 ms with four threads: 83 x 1000 / 4 / 1000 = 20 fits, 84 not.
  fill(84);
  EXPECT_FALSE(one_more_accepted());
  // The option, when set, wins over the consensus.
  options_.get()->MaxOnionQueueDelay = 1000;
  EXPECT_TRUE(one_more_accepted());
  options_.get()->MaxOnionQueueDelay = 0;
  smartlist_free_all(ns.net_params);
  ns.net_params = nullptr;
  onion_consensus_has_changed(&ns);  // no parameter: 1750 ms
  EXPECT_TRUE(one_more_accepted());
}

}  // namespace
