// The networking subsystem row.
#include <gtest/gtest.h>

#include <cstring>

#include "lib/net/network_sys.h"

namespace {

TEST(NetworkSys, Row) {
  EXPECT_STREQ(sys_network.name, "network");
  EXPECT_STREQ(sys_network.location, "src/lib/net/network_sys.cc");
  EXPECT_TRUE(sys_network.supported);
  EXPECT_EQ(sys_network.level, -55);
  ASSERT_NE(sys_network.initialize, nullptr);
  EXPECT_EQ(sys_network.initialize(), 0);
  EXPECT_EQ(network_init(), 0);
  // Nothing to read on this system: the check is silent for relays too.
  check_network_configuration(true);
  check_network_configuration(false);
}

}  // namespace
