// Test fixture of an authority without a process: scratch main options
// marked as a v3 authority, its own block of authority options installed,
// and the clock read once into NOW. Tests change either block freely.
#pragma once

#include <ctime>

#include "app/config/files_test_util.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "lib/confmgt/confmgt.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/wallclock/approx_time.h"
#include "support/siphash_key.h"

struct dirauth_fixture : scratch_options_fixture {
  void SetUp() override {
    scratch_options_fixture::SetUp();
    test_install_siphash_key();
    crypto_early_init();
    options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
    mgr = config_mgr_new(&dirauth_options_fmt);
    config_mgr_freeze(mgr);
    d_options = static_cast<dirauth_options_t *>(config_new(mgr));
    config_init(mgr, d_options);
    dirauth_set_options(d_options);
    now = time(nullptr);
    update_approx_time(now);
  }
  void TearDown() override {
    dirauth_options_forget();
    config_free(mgr, d_options);
    config_mgr_free(mgr);
    scratch_options_fixture::TearDown();
  }
  config_mgr_t *mgr = nullptr;
  dirauth_options_t *d_options = nullptr;
  time_t now = 0;
};
