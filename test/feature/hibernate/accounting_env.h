// Test helper: a relay with its identity key and the event base, with the
// accounting and hibernation module back in its start-up state before
// and after each test, in UTC.
#pragma once

#include <gtest/gtest.h>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/malloc/malloc.h"
#include "support/event_base.h"
#include "support/relay_keys_env.h"
#include "tz_scope.h"

struct AccountingEnv : ::testing::Test {
  void SetUp() override {
    ASSERT_TRUE(relay.ok());
    ensure_event_base();
    hibernate_reset_for_testing();
  }
  void TearDown() override {
    hibernate_reset_for_testing();
    vek_mainloop_free_all();
    accounting_parse_options(relay.options(), 0);  // the default period
  }
  or_options_t *options() { return relay.options(); }
  accounting_vars_t &vars() { return accounting_vars(); }
  void set_start(const char *value) {
    vek_free(options()->AccountingStart);
    options()->AccountingStart = vek_strdup(value);
    ASSERT_EQ(accounting_parse_options(options(), 0), 0);
  }

  tz_scope zone{"UTC"};
  relay_keys_env relay;
  // A Thursday noon, UTC.
  const time_t noon = local_time(2026, 12, 17, 12, 0);
  const time_t midnight = local_time(2026, 12, 17, 0, 0);
};
