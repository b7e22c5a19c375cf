// Test fixture of the build-time model: scratch options, a fresh model,
// no consensus parameters, and a clock that starts every test far past
// the previous one, so rate-limited notices never depend on test order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>

#include "app/config/files_test_util.h"
#include "app/config/statefile.h"
#include "core/or/circuit/circuitstats.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/wallclock/approx_time.h"
#include "lib/crypt_ops/crypto_init.h"

struct build_time_fixture : scratch_options_fixture {
  void SetUp() override {
    scratch_options_fixture::SetUp();
    // New circuits draw their random-padding countdown from the fast
    // generator.
    ASSERT_EQ(0, crypto_early_init());
    static time_t next_start = 1000000;
    now = next_start;
    next_start += 1000000;
    update_approx_time(now);
    cbt = get_circuit_build_times_mutable();
    circuit_build_times_init(cbt);
  }
  void TearDown() override {
    networkstatus_clear_params_for_testing();
    if (or_state_loaded())
      or_state_free_all();
    circuit_build_times_free_timeouts(cbt);
    scratch_options_fixture::TearDown();
  }
  // Adds N samples of MS.
  void add(uint32_t ms, int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(0, circuit_build_times_add_time(cbt, ms));
  }
  // How many ring samples equal MS.
  long in_ring(uint32_t ms) const {
    return std::count(std::begin(cbt->build_times),
                      std::end(cbt->build_times), ms);
  }

  circuit_build_times_t *cbt = nullptr;
  time_t now = 0;
};
