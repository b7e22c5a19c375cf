// One-time set-up of the crypto library for harnesses that link
// vek_crypt_ops: call from LLVMFuzzerInitialize.
#pragma once

#include "driver/fuzz_util.h"
#include "lib/crypt_ops/crypto_init.h"

inline void fuzz_init_crypto(void) {
  fuzz_init_logging();
  fuzz_require(crypto_global_init(0, nullptr, nullptr) == 0, "crypto init failed");
}
