// Test helpers for circuits: in-memory channels with a multiplexer and a
// fixture that installs options and frees every circuit, list and map
// afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/or/channel/channel.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "fake_channel_slots.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/circuit/or_circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "feature/hibernate/hibernate.h"
#include "support/scoped_options.h"

// An open channel that carries no transport; the fixture frees it.
struct test_channel_deleter {
  void operator()(channel_t *chan) const {
    circuitmux_detach_all_circuits(chan->cmux, nullptr);
    circuitmux_set_policy(chan->cmux, nullptr);
    circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
    circuitmux_free(chan->cmux);
    channel_unregister(chan);
    vek_free_(chan);
  }
};
using test_channel_ptr = std::unique_ptr<channel_t, test_channel_deleter>;

inline test_channel_ptr test_channel_new(uint64_t gid) {
  auto *chan = static_cast<channel_t *>(vek_calloc(1, sizeof(channel_t)));
  chan->global_identifier = gid;
  chan->state = CHANNEL_STATE_OPEN;
  chan->cmux = circuitmux_alloc();
  chan->wide_circ_ids = 1;
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  fake_channel_fill_slots(chan);
  // Its output is never drained, so queued DESTROYs stay queued.
  chan->has_queued_writes = [](channel_t *) { return 1; };
  // The multiplexer finds its circuits' channels among the registered.
  channel_register(chan);
  return test_channel_ptr(chan);
}

class CircuitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_capture install_logging;
    update_approx_time(1700000000);
    // New circuits draw their random-padding countdown from the fast
    // generator.
    static const bool crypto_ready = crypto_early_init() == 0;
    ASSERT_TRUE(crypto_ready);
    // Far above anything a test queues: no memory reclaim.
    options_.get()->MaxMemInQueues_ = uint64_t(1) << 40;
    options_.get()->MaxMemInQueues_low_thresh = uint64_t(3) << 38;
  }
  void TearDown() override {
    circuit_free_all();
    accounting_free_all();
  }

  channel_t *new_channel() {
    // Identifiers from the registry's counter, as real channels draw
    // theirs, so that a test's fake and real channels never share one.
    channels_.push_back(test_channel_new(channel_next_global_id()));
    return channels_.back().get();
  }
  // A relay circuit of PURPOSE, on no channel yet.
  static or_circuit_t *new_relay(uint8_t purpose = CIRCUIT_PURPOSE_OR_RELAY) {
    or_circuit_t *circ = or_circuit_new(0, nullptr);
    circ->base_.purpose = purpose;
    return circ;
  }
  static origin_circuit_t *new_origin(
      uint8_t purpose = CIRCUIT_PURPOSE_C_GENERAL) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = purpose;
    return circ;
  }

  scoped_options options_;
  // Declared after the options and freed before them; circuits are freed
  // in TearDown, before the channels.
  std::vector<test_channel_ptr> channels_;
};
