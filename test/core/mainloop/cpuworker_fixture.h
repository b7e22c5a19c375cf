// Test fixture for the worker pool and the pending-CREATE queue: a real
// pool on the process's event base, relay circuits on in-memory channels,
// jobs that hold worker threads until released, and a bounded wait that
// runs the main loop's reply events.
#pragma once

#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "core/mainloop/cpuworker.h"
#include "core/mainloop/cpuworker_internal.h"
#include "core/or/circuit_test_util.h"
#include "core/or/circuit/onion.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/relay/onion_queue.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/thread/threads.h"
#include "support/event_base.h"
#include "support/thread_holder.h"

// Process set-up: the main-thread mark and crypto start-up, which the
// worker threads' random generators and the handshakes need.
struct cpuworker_test_env : testing::Environment {
  void SetUp() override {
    set_main_thread();
    ASSERT_EQ(0, crypto_early_init());
    curve25519_init();
  }
};
inline testing::Environment *const cpuworker_env =
    testing::AddGlobalTestEnvironment(new cpuworker_test_env);

class CpuworkerTest : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    ensure_event_base();
    chan_ = new_channel();
  }
  void TearDown() override {
    holder_.release = true;
    clear_pending_onions();
    cpuworker_free_all();
    CircuitTest::TearDown();
  }

  // Starts a pool for N_CPUS processors; the in-flight limit becomes
  // N_CPUS x PER_CPU when PER_CPU is given.
  void start_pool(int n_cpus, int per_cpu = 0) {
    options_.get()->NumCPUs = n_cpus;
    ASSERT_EQ(0, cpuworker_init());
    if (per_cpu) {
      networkstatus_t ns{};
      ns.net_params = smartlist_new();
      std::string p = "max_pending_tasks_per_cpu=" + std::to_string(per_cpu);
      smartlist_add_strdup(ns.net_params, p.c_str());
      cpuworker_consensus_has_changed(&ns);
      smartlist_free_all(ns.net_params);
    }
  }

  // Occupies N worker threads until holder_.release.
  void hold_threads(int n) {
    for (int i = 0; i < n; ++i)
      cpuworker_queue_work(WQ_PRI_HIGH, thread_holder::hold_fn,
                           thread_holder::noop_reply, &holder_);
    ASSERT_TRUE(wait_for([&] { return holder_.started.load() == n; }));
  }
  // A high-priority job that notes when a thread ran it.
  void queue_marker() {
    cpuworker_queue_work(WQ_PRI_HIGH, thread_holder::marker_fn,
                         thread_holder::noop_reply, &holder_);
  }

  // A relay circuit waiting for its handshake, on the test channel.
  or_circuit_t *pending_circuit() {
    or_circuit_t *circ = new_relay();
    circuit_set_p_circid_chan(circ, next_id_++, chan_);
    circuit_set_state(&circ->base_, CIRCUIT_STATE_ONIONSKIN_PENDING);
    return circ;
  }
  // A heap CREATE2 request of TYPE with random-looking bytes.
  static create_cell_t *request(uint16_t type = 2, uint16_t len = 84) {
    auto *cell = vek_new_zero<create_cell_t>();
    std::vector<uint8_t> skin(len, 0x42);
    create_cell_init(cell, CELL_CREATE2, type, len, skin.data());
    return cell;
  }

  // Runs the loop's events until DONE, for at most ten seconds.
  static testing::AssertionResult wait_for(
      const std::function<bool()> &done) {
    return run_events_until(done, std::chrono::seconds(10));
  }

  thread_holder holder_;
  channel_t *chan_ = nullptr;
  uint32_t next_id_ = 100;
};
