// Test helper for the relay stability history: a temporary data directory
// installed in fresh options, an emptied history around each test, and
// the times and identities the tests speak of.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/stats/rephist.h"
#include "lib/encoding/time_fmt.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

// HH:MM:SS on 2026-12-17, UTC.
inline time_t at(const char *hms) {
  time_t t = 0;
  EXPECT_EQ(0, parse_iso_time((std::string("2026-12-17 ") + hms).c_str(), &t));
  return t;
}

// A 20-byte identity made of one repeated byte.
struct relay_id {
  char d[20];
  explicit relay_id(char fill) { memset(d, fill, sizeof(d)); }
  operator const char *() const { return d; }
};

class stability_test : public ::testing::Test {
 protected:
  stability_test() : options_(dir_.path().c_str()) { rep_hist_init(); }
  ~stability_test() override { rep_hist_free_all(); }

  std::string file() const { return dir_.sub("router-stability"); }
  void put_file(const std::string &text) const {
    dir_.put("router-stability", text);
  }
  or_options_t *options() { return options_.get(); }

 private:
  temp_dir dir_;
  scoped_options options_;
};
