// A scratch directory per test and installed options whose data, cache and
// key directories point into it, for the code that reads get_options.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "lib/malloc/malloc.h"

struct scratch_options_fixture : testing::Test {
  void SetUp() override {
    options_mgr_for_test();
    char tmpl[] = "/tmp/vek-files-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir = tmpl;
    options = options_new();
    options_init(options);
    options->DataDirectory_ = vek_strdup(dir.c_str());
    options->CacheDirectory_ = vek_strdup(dir.c_str());
    options->KeyDirectory_ = vek_strdup((dir + "/keys").c_str());
    previous = options_swap_global(options);
  }
  void TearDown() override {
    or_options_t *mine = options_swap_global(previous);
    or_options_free(mine);
    std::filesystem::remove_all(dir);
  }

  std::string path(const std::string &name) const { return dir + "/" + name; }
  static std::string read(const std::string &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string &p, const std::string &text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  log_capture logs;  // also initialises logging
  std::string dir;
  or_options_t *options = nullptr;
  or_options_t *previous = nullptr;
};
