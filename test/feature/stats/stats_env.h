// Test helper for the relay's counters and statistics files: fresh options
// whose data directory is a temporary directory, a faked approximate
// clock, and every collector emptied around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "feature/stats/connstats.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "feature/stats/stability_env.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/wallclock/approx_time.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

// Statistics intervals last a day.
inline constexpr time_t DAY = 86400;

// The text of an owned string, or "<null>".
inline std::string text_of(char *owned) {
  string_ptr s(owned);
  return s ? std::string(s.get()) : std::string("<null>");
}

class stats_test : public ::testing::Test {
 protected:
  stats_test() : options_(dir_.path().c_str()) {
    rep_hist_free_all();
    geoip_stats_free_all();
  }
  ~stats_test() override {
    rep_hist_free_all();
    geoip_stats_free_all();
  }

  // The file NAME of the "stats" subdirectory, or "<missing>".
  std::string stats_file(const char *name) const {
    return slurp(dir_.sub(std::string("stats/") + name));
  }
  const temp_dir &dir() const { return dir_; }
  or_options_t *options() { return options_.get(); }

 private:
  temp_dir dir_;
  scoped_options options_;
};
