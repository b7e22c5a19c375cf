// The worker pool with real threads: the in-flight limit and the pending
// queue behind it, cancelling, a circuit freed while its job runs, the
// measured handshake cost, and shutdown with jobs in flight.
#include "cpuworker_fixture.h"

#include <string>

#include "lib/crypt_ops/crypto_rand.h"
#include "support/wait_until.h"

namespace {

// Where each circuit's reply shows in the log, in order.
std::vector<const void *> reply_order(const log_capture &logs,
                                      std::vector<const void *> circs) {
  std::vector<const void *> order;
  for (const captured_log_t &e : logs.all()) {
    if (e.msg.find("Unpacking cpuworker reply") == std::string::npos)
      continue;
    for (const void *c : circs) {
      char text[64];
      snprintf(text, sizeof(text), "circ=%p,", c);
      if (e.msg.find(text) != std::string::npos)
        order.push_back(c);
    }
  }
  return order;
}

TEST_F(CpuworkerTest, PoolSizeFollowsTheCpuCount) {
  struct row_t {
    const char *name;
    int cpus;
    int threads;
  } rows[] = {{"one CPU", 1, 2}, {"two CPUs", 2, 2}, {"three CPUs", 3, 3}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(0, cpuworker_get_n_threads());
    start_pool(row.cpus);
    EXPECT_EQ(row.threads, cpuworker_get_n_threads());
    cpuworker_free_all();
  }
}

TEST_F(CpuworkerTest, LimitQueuesThenHandsOutOnReplyInOrder) {
  start_pool(1, 1);  // one job in flight
  hold_threads(2);
  or_circuit_t *a = pending_circuit(), *b = pending_circuit(),
               *c = pending_circuit();
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(a, request(2)));
  EXPECT_NE(nullptr, a->pending_cpu_job);
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(b, request(3, 128)));
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(c, request(2)));
  EXPECT_EQ(nullptr, b->pending_cpu_job);
  EXPECT_NE(nullptr, b->onion_queue_entry);
  EXPECT_EQ(2, onion_num_pending(2));
  EXPECT_EQ(2, onion_num_pending(3));

  log_capture logs;
  holder_.release = true;
  // Without onion keys every handshake fails: each circuit is closed as a
  // protocol violation when its reply arrives.
  ASSERT_TRUE(wait_for([&] { return c->base_.marked_for_close != 0; }));
  for (or_circuit_t *circ : {a, b, c}) {
    EXPECT_EQ(END_CIRC_REASON_VEKPROTOCOL, circ->base_.mark_reason);
    EXPECT_EQ(nullptr, circ->pending_cpu_job);
    EXPECT_EQ(nullptr, circ->onion_queue_entry);
  }
  EXPECT_EQ(0, onion_num_pending(2));
  EXPECT_EQ((std::vector<const void *>{a, b, c}), reply_order(logs, {a, b, c}));
  EXPECT_TRUE(logs.has("decoding onionskin failed. (Old key or bad "
                       "software.) Closing."));
}

TEST_F(CpuworkerTest, LostPreviousHopIsRefused) {
  start_pool(1);
  or_circuit_t *circ = new_relay();
  log_capture logs;
  EXPECT_EQ(-1, assign_onionskin_to_cpuworker(circ, request()));
  EXPECT_TRUE(logs.has("circ->p_chan gone. Failing circ."));
}

TEST_F(CpuworkerTest, CancelWhileQueuedFreesTheSlot) {
  start_pool(1, 1);
  hold_threads(2);
  or_circuit_t *a = pending_circuit(), *b = pending_circuit();
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(a, request()));
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(b, request()));
  ASSERT_NE(nullptr, b->onion_queue_entry);

  // Removing a circuit that waits in no queue still cancels its job.
  onion_pending_remove(a);
  EXPECT_EQ(nullptr, a->pending_cpu_job);
  onion_pending_remove(b);
  EXPECT_EQ(nullptr, b->onion_queue_entry);
  EXPECT_EQ(0, onion_num_pending(2));

  // The slot is free again: the next request goes straight to the pool.
  or_circuit_t *c = pending_circuit();
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(c, request()));
  EXPECT_NE(nullptr, c->pending_cpu_job);
  EXPECT_EQ(nullptr, c->onion_queue_entry);
}

TEST_F(CpuworkerTest, CircuitFreedWhileItsJobRunsIsFreedByTheReply) {
  start_pool(1);
  hold_threads(2);
  or_circuit_t *circ = pending_circuit();
  ASSERT_EQ(0, assign_onionskin_to_cpuworker(circ, request()));
  // One thread takes the handshake and then the marker behind it: once the
  // marker ran, the handshake was answered but its reply not yet run.
  queue_marker();
  holder_.release = true;
  // No loop events yet: the reply must not run before the circuit is freed.
  ASSERT_TRUE(wait_until(
      "the marker's run", [&] { return holder_.marker_ran.load() != 0; },
      std::chrono::seconds(30), std::chrono::milliseconds(1)));
  ASSERT_EQ(1, holder_.marker_ran.load());

  log_capture logs;
  circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
  circuit_close_all_marked();
  EXPECT_EQ(DEAD_CIRCUIT_MAGIC, circ->base_.magic);
  ASSERT_TRUE(wait_for([&] {
    return logs.has("Circuit died while reply was pending. Freeing memory.");
  }));
}

TEST_F(CpuworkerTest, ShutdownWithJobsInFlightLeavesNothing) {
  start_pool(1, 2);
  hold_threads(2);
  std::vector<or_circuit_t *> circs;
  for (int i = 0; i < 4; ++i) {
    circs.push_back(pending_circuit());
    ASSERT_EQ(0, assign_onionskin_to_cpuworker(circs.back(), request()));
  }
  // A circuit freed while its job waits behind the held threads.
  circuit_mark_for_close(&circs[0]->base_, END_CIRC_REASON_INTERNAL);
  circuit_close_all_marked();
  holder_.release = true;
  clear_pending_onions();
  cpuworker_free_all();
  for (size_t i = 1; i < circs.size(); ++i) {
    EXPECT_EQ(nullptr, circs[i]->pending_cpu_job);
    EXPECT_EQ(nullptr, circs[i]->onion_queue_entry);
    EXPECT_EQ(0, circs[i]->base_.marked_for_close);
  }
  // What is left is freed by the fixture; the leak checker has the rest.
}

TEST_F(CpuworkerTest, TimingCountsOnlyPlausibleRoundTrips) {
  struct row_t {
    const char *name;
    uint16_t type;
    int64_t roundtrip;
    bool counted;
  } rows[] = {
      {"ordinary", 2, 1500, true},
      {"just under two seconds", 2, 1999999, true},
      {"two seconds", 2, 2000000, false},
      {"negative", 2, -5, false},
      {"ntor v3", 3, 10, true},
      {"type out of range", 4, 10, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    onionskin_timing_clear();
    for (int i = 0; i < 100; ++i)
      onionskin_note_timing(row.type, 300, row.roundtrip);
    EXPECT_EQ(row.counted ? 30000u : 100000u,
              estimated_usec_for_onionskins(100, row.type));
  }
}

TEST_F(CpuworkerTest, EstimatesAndOverhead) {
  onionskin_timing_clear();
  // Fewer than 100 samples: 1000 microseconds each.
  for (int i = 0; i < 99; ++i)
    onionskin_note_timing(2, 500, 800);
  EXPECT_EQ(7000u, estimated_usec_for_onionskins(7, 2));
  onionskin_note_timing(2, 500, 800);
  EXPECT_EQ(3500u, estimated_usec_for_onionskins(7, 2));

  log_capture logs;
  cpuworker_log_onionskin_overhead(LOG_NOTICE, 2, "ntor");
  EXPECT_TRUE(logs.has(LOG_NOTICE, "ntor onionskins have averaged 300 usec "
                                   "overhead (60.00%) in cpuworker code "));
  logs.clear();
  cpuworker_log_onionskin_overhead(LOG_NOTICE, 0, "TAP");
  // Nothing measured, or a round trip shorter than the work: no line.
  onionskin_timing_clear();
  for (int i = 0; i < 100; ++i)
    onionskin_note_timing(3, 900, 800);
  cpuworker_log_onionskin_overhead(LOG_NOTICE, 3, "ntor3");
  EXPECT_EQ(0u, logs.size());

  // The sums are halved when the count reaches 500000.
  onionskin_timing_clear();
  for (int i = 0; i < 499999; ++i)
    onionskin_note_timing(1, 2, 4);
  EXPECT_EQ(2000u, estimated_usec_for_onionskins(1000, 1));
  onionskin_note_timing(1, 1002, 4);
  EXPECT_EQ(2002u, estimated_usec_for_onionskins(1000, 1));
  // Halved: 250000 samples weigh as much as the next 100000.
  for (int i = 0; i < 100000; ++i)
    onionskin_note_timing(1, 8, 9);
  EXPECT_EQ(3715u, estimated_usec_for_onionskins(1000, 1));
  onionskin_timing_clear();
}

TEST_F(CpuworkerTest, FirstJobsOfATypeAreAlwaysTimed) {
  onionskin_timing_clear();
  EXPECT_TRUE(onionskin_should_time(2));
  EXPECT_FALSE(onionskin_should_time(4));
  for (int i = 0; i < 4096; ++i)
    onionskin_note_timing(2, 1, 1);
  int timed = 0;
  for (int i = 0; i < 128 * 200; ++i)
    timed += onionskin_should_time(2);
  EXPECT_GT(timed, 100);
  EXPECT_LT(timed, 320);
  onionskin_timing_clear();
}

}  // namespace
