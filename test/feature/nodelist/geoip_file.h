// Test helper: loads a small GeoIP range table from text, through a
// temporary file that is removed again. The tables are process-wide;
// free them with geoip_free_all.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/geoip/geoip.h"
#include "lib/log/log.h"

// Loads TEXT as the table of FAMILY; fails the test when it cannot.
inline void load_geoip_text(int family, const std::string &text) {
  char path[] = "/tmp/vek-geoipXXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ssize_t(text.size()), write(fd, text.data(), text.size()));
  close(fd);
  EXPECT_EQ(0, geoip_load_file(family, path, LOG_WARN));
  unlink(path);
}
