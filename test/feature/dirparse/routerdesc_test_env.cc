// Process set-up of the descriptor tests, as start-up makes it: the
// logger, the SipHash key that interned policy entries hash with, and the
// Ed25519 and X25519 implementation choices.
#include <gtest/gtest.h>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/log/log.h"
#include "support/siphash_key.h"

namespace {

struct routerdesc_environment : testing::Environment {
  void SetUp() override {
    init_logging(1);
    test_install_siphash_key();
    curve25519_init();
    ed25519_init();
  }
};

testing::Environment *const env =
    testing::AddGlobalTestEnvironment(new routerdesc_environment);

}  // namespace
