// Process set-up for the circuit-building tests: the logger, the main
// thread mark the congestion-control checks read, and crypto start-up
// (random generators, POLYVAL, X25519).
#include <gtest/gtest.h>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/thread/threads.h"

namespace {

struct onion_test_env : testing::Environment {
  void SetUp() override {
    init_logging(1);
    set_main_thread();
    ASSERT_EQ(0, crypto_early_init());
    curve25519_init();
  }
};

testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new onion_test_env);

}  // namespace
