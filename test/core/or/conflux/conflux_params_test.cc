// Multipath settings: parameters read from a consensus with their bounds,
// the prebuilt-set target that follows the share of multipath exits, and
// whether multipath is enabled for the process and for a circuit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/circuit_test_util.h"
#include "core/or/conflux/conflux_params.h"
#include "core/or/flow/congestion_control_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// A consensus with PARAMS ("name=value") and one entry per EXITS flag:
// an Exit that supports multipath (true) or not (false).
class fake_consensus {
 public:
  fake_consensus(std::vector<std::string> params, std::vector<bool> exits) {
    ns_.type = NS_TYPE_CONSENSUS;
    ns_.net_params = smartlist_new();
    params_ = std::move(params);
    for (std::string &p : params_) smartlist_add(ns_.net_params, p.data());
    ns_.routerstatus_list = smartlist_new();
    rs_.resize(exits.size() + 1);
    for (size_t i = 0; i < exits.size(); ++i) {
      rs_[i].is_exit = 1;
      rs_[i].pv.supports_conflux = exits[i];
      smartlist_add(ns_.routerstatus_list, &rs_[i]);
    }
    // A bad exit that supports multipath never counts.
    rs_.back().is_exit = rs_.back().is_bad_exit = 1;
    rs_.back().pv.supports_conflux = 1;
    smartlist_add(ns_.routerstatus_list, &rs_.back());
  }
  ~fake_consensus() {
    smartlist_free(ns_.net_params);
    smartlist_free(ns_.routerstatus_list);
  }
  const networkstatus_t *get() const { return &ns_; }

 private:
  networkstatus_t ns_{};
  std::vector<std::string> params_;
  std::vector<routerstatus_t> rs_;
};

class ConfluxParams : public CircuitTest {
 protected:
  void SetUp() override {
    CircuitTest::SetUp();
    reset_share();
  }
  void TearDown() override {
    reset_share();
    CircuitTest::TearDown();
  }
  static void reset_share() {
    fake_consensus none({}, {false});
    conflux_params_new_consensus(none.get());
  }
};

TEST_F(ConfluxParams, DefaultsAndBounds) {
  conflux_params_new_consensus(nullptr);
  EXPECT_EQ(10, conflux_params_get_max_linked_set());
  EXPECT_EQ(3, conflux_params_get_max_unlinked_leg_retry());
  EXPECT_EQ(2, conflux_params_get_num_legs_set());
  EXPECT_EQ(8, conflux_params_get_max_legs_set());
  EXPECT_EQ(2147483647u, conflux_params_get_max_oooq());

  fake_consensus c({"cfx_max_legs_set=2", "cfx_num_legs_set=4",
                    "cfx_max_oooq_bytes=0"},
                   {true});
  conflux_params_new_consensus(c.get());
  EXPECT_EQ(3, conflux_params_get_max_legs_set());  // clamped up
  EXPECT_EQ(4, conflux_params_get_num_legs_set());
  EXPECT_EQ(0u, conflux_params_get_max_oooq());
  conflux_params_new_consensus(nullptr);
}

TEST_F(ConfluxParams, PrebuiltTargetFollowsTheExitShare) {
  struct row_t {
    const char *name;
    std::vector<bool> exits;
    int expected;
  };
  const row_t rows[] = {
      {"no multipath exit", {false, false}, 0},
      {"half of them", {true, false}, 1},
      {"three in five, the threshold", {true, true, true, false, false}, 3},
      {"all of them", {true, true}, 3},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    fake_consensus c({}, row.exits);
    conflux_params_new_consensus(c.get());
    EXPECT_EQ(row.expected, conflux_params_get_max_prebuilt());
  }
  // No consensus, or one without entries, keeps the share.
  conflux_params_new_consensus(nullptr);
  EXPECT_EQ(3, conflux_params_get_max_prebuilt());
}

TEST_F(ConfluxParams, FreshProcessPrebuildsNothing) {
  // The share starts at 0 (reset by the fixture to a consensus without
  // multipath exits), so nothing is prebuilt whatever the set maximum.
  EXPECT_EQ(0, conflux_params_get_max_prebuilt());
}

TEST_F(ConfluxParams, EnabledForTheProcessAndForCircuits) {
  struct row_t {
    const char *name;
    int option;        // ConfluxEnabled: -1 auto
    int cfx_enabled;   // consensus value
    bool expected;
  };
  const row_t rows[] = {
      {"auto follows the consensus: on", -1, 1, true},
      {"auto follows the consensus: off", -1, 0, false},
      {"option on beats the consensus", 1, 0, true},
      {"option off beats the consensus", 0, 1, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options_.get()->ConfluxEnabled = row.option;
    fake_consensus c({"cfx_enabled=" + std::to_string(row.cfx_enabled)},
                     {true});
    conflux_params_new_consensus(c.get());
    EXPECT_EQ(row.expected, conflux_is_enabled(nullptr));
  }
  conflux_params_new_consensus(nullptr);
  options_.get()->ConfluxEnabled = 1;

  // A relay circuit needs its own congestion control.
  or_circuit_t *relay = new_relay();
  EXPECT_FALSE(conflux_is_enabled(&relay->base_));
  congestion_control_t cc{};
  relay->base_.ccontrol = &cc;
  EXPECT_TRUE(conflux_is_enabled(&relay->base_));
  relay->base_.ccontrol = nullptr;

  // An origin circuit needs it on its last hop, not on a middle hop.
  origin_circuit_t *origin = new_origin();
  extend_info_t *ei = extend_info_new("hop", nullptr, nullptr, nullptr,
                                      nullptr, 0, nullptr);
  cpath_append_hop(&origin->cpath, ei);
  cpath_append_hop(&origin->cpath, ei);
  extend_info_free(ei);
  origin->cpath->ccontrol = &cc;
  EXPECT_FALSE(conflux_is_enabled(&origin->base_));
  origin->cpath->ccontrol = nullptr;
  origin->cpath->prev->ccontrol = &cc;
  EXPECT_TRUE(conflux_is_enabled(&origin->base_));
  origin->cpath->prev->ccontrol = nullptr;
}

TEST_F(ConfluxParams, RelayWithMultipathOffWarnsHourly) {
  options_.get()->ORPort_set = 1;
  const char *warning = "This vek is a relay and ConfluxEnabled is set to 0";
  {
    log_capture logs;
    options_.get()->ConfluxEnabled = 1;
    EXPECT_TRUE(conflux_is_enabled(nullptr));
    EXPECT_FALSE(logs.has(warning));
  }
  log_capture logs;
  options_.get()->ConfluxEnabled = 0;
  EXPECT_FALSE(conflux_is_enabled(nullptr));
  EXPECT_FALSE(conflux_is_enabled(nullptr));
  EXPECT_EQ(1, logs.count(warning));
  options_.get()->ORPort_set = 0;
}

}  // namespace
