// What the authority benchmarks share: this process made a v3 authority
// (logging, crypto, main options and a default authority option block),
// and the seconds one call of a raw step takes, for the ratio counters.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>

#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "lib/confmgt/confmgt.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/process_options.h"

// Makes this process a v3 authority whose data directory is DIR, taking
// uploads from loopback relays; the main options, still changeable.
inline or_options_t *install_bench_authority(const char *dir) {
  init_logging(1);
  crypto_early_init();
  or_options_t *options = install_process_options(dir);
  options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
  options->DirAllowPrivateAddresses = 1;
  options->ContactInfo = vek_strdup("bench <bench@example.invalid>");
  config_mgr_t *mgr = config_mgr_new(&dirauth_options_fmt);
  config_mgr_freeze(mgr);
  auto *block = static_cast<dirauth_options_t *>(config_new(mgr));
  config_init(mgr, block);
  dirauth_set_options(block);
  update_approx_time(time(nullptr));
  return options;
}

inline double seconds_per(const std::function<void()> &fn, int rounds) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i)
    fn();
  const std::chrono::duration<double> spent =
      std::chrono::steady_clock::now() - start;
  return spent.count() / rounds;
}
