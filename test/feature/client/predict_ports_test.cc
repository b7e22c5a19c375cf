// Predicted ports: what was needed recently, the prediction window drawn
// once per burst of activity, expiry, and when circuit building may sleep.
#include "feature/client/predict_ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

constexpr time_t kStart = 1700000000;

// The predicted ports at NOW, sorted.
std::vector<uint16_t> ports_at(time_t now) {
  smartlist_t *list = rep_hist_get_predicted_ports(now);
  std::vector<uint16_t> out;
  for (const uint16_t *p : smartlist_items<uint16_t>(list)) out.push_back(*p);
  smartlist_free_all(list);
  std::sort(out.begin(), out.end());
  return out;
}

class PredictPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The window is drawn between 100 and 199 seconds.
    options_.get()->CircuitsAvailableTimeout = 100;
    predicted_ports_free_all();
  }
  void TearDown() override { predicted_ports_free_all(); }
  scoped_options options_;
};

TEST_F(PredictPorts, StartPredicts443ForOneWindow) {
  predicted_ports_init();
  const time_t now = time(nullptr);
  EXPECT_EQ((std::vector<uint16_t>{443}), ports_at(now));
  const int window = predicted_ports_prediction_time_remaining(now);
  EXPECT_GE(window, 99);
  EXPECT_LE(window, 199);
  EXPECT_TRUE(any_predicted_circuits(now));
  EXPECT_FALSE(rep_hist_circbuilding_dormant(now));
  // After the window, nothing is left and a client may sleep.
  const time_t later = now + 200;
  EXPECT_EQ(std::vector<uint16_t>{}, ports_at(later));
  EXPECT_FALSE(any_predicted_circuits(later));
  EXPECT_EQ(0, predicted_ports_prediction_time_remaining(later));
  EXPECT_TRUE(rep_hist_circbuilding_dormant(later));
}

TEST_F(PredictPorts, NotingPorts) {
  log_capture logs;
  rep_hist_note_used_port(kStart, 0);
  EXPECT_EQ(std::vector<uint16_t>{}, ports_at(kStart));
  EXPECT_EQ(0u, predicted_ports_total_alloc());

  rep_hist_note_used_port(kStart, 8080);
  const int window = predicted_ports_prediction_time_remaining(kStart);
  EXPECT_TRUE(logs.has("New port prediction added. Will continue "
                       "predictive circ building for"));
  // Noting it again refreshes its time without a new window.
  rep_hist_note_used_port(kStart + 50, 8080);
  EXPECT_EQ(window, predicted_ports_prediction_time_remaining(kStart + 50));
  rep_hist_note_used_resolve(kStart + 50);
  EXPECT_EQ((std::vector<uint16_t>{80, 8080}), ports_at(kStart + 60));
  EXPECT_GT(predicted_ports_total_alloc(), 0u);

  // A port some circuit already serves is no longer predicted.
  smartlist_t *served = smartlist_new();
  uint16_t p80 = 80;
  smartlist_add(served, &p80);
  rep_hist_remove_predicted_ports(served);
  smartlist_free(served);
  EXPECT_EQ((std::vector<uint16_t>{8080}), ports_at(kStart + 60));
}

TEST_F(PredictPorts, InternalCircuits) {
  int uptime = -1, capacity = -1;
  // The first question starts the clock.
  EXPECT_EQ(1, rep_hist_get_predicted_internal(kStart, &uptime, &capacity));
  predicted_ports_free_all();
  rep_hist_note_used_internal(kStart, 0, 0);
  EXPECT_EQ(1, rep_hist_get_predicted_internal(kStart + 10, &uptime,
                                               &capacity));
  EXPECT_EQ(0, uptime);
  EXPECT_EQ(1, capacity);  // capacity is always predicted
  rep_hist_note_used_internal(kStart + 20, 1, 0);
  EXPECT_EQ(1, rep_hist_get_predicted_internal(kStart + 30, &uptime,
                                               &capacity));
  EXPECT_EQ(1, uptime);
  EXPECT_TRUE(any_predicted_circuits(kStart + 30));
  EXPECT_EQ(0, rep_hist_get_predicted_internal(kStart + 500, &uptime,
                                               &capacity));
}

TEST_F(PredictPorts, ClockGoingBackRestartsTheWindow) {
  rep_hist_note_used_port(kStart, 443);
  const int window = predicted_ports_prediction_time_remaining(kStart);
  EXPECT_EQ(window, predicted_ports_prediction_time_remaining(kStart - 3600));
  EXPECT_EQ(window - 10,
            predicted_ports_prediction_time_remaining(kStart - 3600 + 10));
}

}  // namespace
