// A scratch directory per test and installed options whose data, cache and
// key directories point into it, for the code that reads get_options; and
// the bandwidth histories a started process has, which loading the state
// file fills.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "feature/stats/bwhist.h"
#include "lib/malloc/malloc.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

struct scratch_options_fixture : testing::Test {
  void SetUp() override {
    options_mgr_for_test();
    options = options_new();
    options_init(options);
    options->DataDirectory_ = vek_strdup(dir.path().c_str());
    options->CacheDirectory_ = vek_strdup(dir.path().c_str());
    options->KeyDirectory_ = vek_strdup(dir.sub("keys").c_str());
    installed.emplace(options, scoped_options::owned);
    bwhist_init();
  }
  void TearDown() override {
    bwhist_free_all();
    installed.reset();
  }

  log_capture logs;  // also initialises logging
  temp_dir dir;
  or_options_t *options = nullptr;
  std::optional<scoped_options> installed;
};
