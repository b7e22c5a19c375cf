// Process set-up shared by the relay-crypto and handshake tests: the
// logger (bug reports log through it), the main-thread mark the
// congestion-control checks read, the X25519 base-point choice and the
// POLYVAL implementation, as crypto start-up makes them.
#include <gtest/gtest.h>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/polyval.h"
#include "lib/log/log.h"
#include "lib/thread/threads.h"

namespace {

struct crypto_test_env : testing::Environment {
  void SetUp() override {
    init_logging(1);
    set_main_thread();
    curve25519_init();
    polyval_detect_implementation();
  }
};

testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new crypto_test_env);

}  // namespace
