// Test helper: an address written as text, for tables and fixtures that
// need addresses as values. Header-only; link vek_net.
#pragma once

#include <gtest/gtest.h>

#include "lib/net/address.h"

// The address TEXT names ("1.2.3.4", "[::1]" or bare "::1"). Text that
// does not parse fails the running test and gives the cleared address.
inline vek_addr_t addr_of(const char *text) {
  vek_addr_t a;
  EXPECT_GE(vek_addr_parse(&a, text), 0) << text;
  return a;
}
