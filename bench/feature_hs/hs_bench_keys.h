// The keys of one introduction and rendezvous for the onion-service
// benchmarks, made fresh for each set; the process (logs, options,
// crypto) is set up before the first.
#pragma once

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "support/process_options.h"

struct hs_bench_keys_t {
  ed25519_keypair_t auth;  // the introduction point's authentication key
  curve25519_keypair_t intro, client, service, rend_onion;
  hs_bench_keys_t() {
    static const bool ready = [] {
      init_logging(1);
      install_process_options();
      return crypto_early_init() == 0;
    }();
    (void)ready;
    ed25519_keypair_generate(&auth, 0);
    curve25519_keypair_generate(&intro, 0);
    curve25519_keypair_generate(&client, 0);
    curve25519_keypair_generate(&service, 0);
    curve25519_keypair_generate(&rend_onion, 0);
  }
};
