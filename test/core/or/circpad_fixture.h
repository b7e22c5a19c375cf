// Test fixture for circuit padding: the relay-cell road (an origin circuit
// with three hops and the relays' circuits) with the built-in machines
// registered, the timer wheel running, and the three hops' relay known to
// the node list with or without the padding capability. Test-made machine
// definitions are freed at the end.
#pragma once

#include <memory>
#include <vector>

#include "core/mainloop/netstatus.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/circuit/circuituse.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/evloop/timers.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "relay_road_fixture.h"
#include "support/event_base.h"
#include "support/mono_test_clock.h"

// The relay behind every hop of the road (they share one identity): a
// consensus entry whose protocol summary may advertise padding.
class padding_relay_entry {
 public:
  explicit padding_relay_entry(bool supports_padding) {
    rs_ = static_cast<routerstatus_t *>(vek_malloc_zero(sizeof(*rs_)));
    rs_->pv.supports_circuit_padding = supports_padding;
    rs_->is_valid = 1;
    rs_->is_flagged_running = 1;
    ns_ = static_cast<networkstatus_t *>(vek_malloc_zero(sizeof(*ns_)));
    ns_->flavor = FLAV_NS;
    ns_->routerstatus_list = smartlist_new();
    smartlist_add(ns_->routerstatus_list, rs_);
    nodelist_set_consensus(ns_);
  }
  ~padding_relay_entry() {
    nodelist_free_all();
    smartlist_free(ns_->routerstatus_list);
    vek_free(ns_);
    vek_free(rs_);
  }
  padding_relay_entry(const padding_relay_entry &) = delete;
  padding_relay_entry &operator=(const padding_relay_entry &) = delete;
  void set_supports_padding(bool on) {
    rs_->pv.supports_circuit_padding = on;
  }

 private:
  routerstatus_t *rs_;
  networkstatus_t *ns_;
};

struct machine_deleter {
  void operator()(circpad_machine_spec_t *m) const {
    vek_free(m->states);
    vek_free(m);
  }
};
using machine_ptr = std::unique_ptr<circpad_machine_spec_t, machine_deleter>;

// A zeroed definition with NUM_STATES states, all transitions "ignore".
inline machine_ptr test_machine(bool origin, int num_states) {
  machine_ptr m(static_cast<circpad_machine_spec_t *>(
      vek_malloc_zero(sizeof(circpad_machine_spec_t))));
  m->name = origin ? "test_origin" : "test_relay";
  m->is_origin_side = origin;
  m->target_hopnum = 2;
  circpad_machine_states_init(m.get(), circpad_statenum_t(num_states));
  return m;
}

// A histogram state with the given bin edges and tokens; the last bin
// is the infinity bin.
inline void set_bins(circpad_state_t *state,
                     const std::vector<circpad_delay_t> &edges,
                     const std::vector<uint32_t> &tokens) {
  state->histogram_len = circpad_hist_index_t(tokens.size());
  uint32_t total = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    state->histogram[i] = tokens[i];
    total += tokens[i];
  }
  for (size_t i = 0; i < edges.size(); ++i)
    state->histogram_edges[i] = edges[i];
  state->histogram_total_tokens = total;
}

class Circpad : public RelayRoad {
 protected:
  void SetUp() override {
    RelayRoad::SetUp();
    set_network_participation(true);
    ensure_event_base();
    timers_initialize();
    circpad_machines_init();
    circpad_new_consensus_params(nullptr);
    circpad_reset_global_counts_for_testing();
  }
  void TearDown() override {
    RelayRoad::TearDown();
    circpad_machines_free();
    timers_shutdown();
  }

  circuit_t *origin_base() { return &origin_->base_; }
  circuit_t *middle() { return &relays_[1]->base_; }

  // Sets M up on CIRC (slot M's index) and returns its runtime.
  static circpad_machine_runtime_t *run(circuit_t *circ,
                                        const circpad_machine_spec_t *m) {
    EXPECT_EQ(0, circpad_setup_machine_on_circ(circ, m));
    return circ->padding_info[m->machine_index];
  }
  // Fires MI's padding timer as the wheel would.
  static void fire(circpad_machine_runtime_t *mi) {
    ASSERT_TRUE(mi->is_padding_timer_scheduled);
    timer_cb_fn_t cb = nullptr;
    void *arg = nullptr;
    timer_get_cb(mi->padding_timer, &cb, &arg);
    timer_disable(mi->padding_timer);
    cb(mi->padding_timer, arg, nullptr);
  }
};
