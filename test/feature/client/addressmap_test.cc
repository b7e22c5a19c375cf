// Virtual address ranges for automatic mappings.
#include "feature/client/addressmap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

TEST(VirtualAddrNetwork, ChecksEachFamily) {
  log_capture logs;  // the address parser warns about bad patterns
  struct row_t {
    const char *name;
    const char *text;
    sa_family_t family;
    const char *message;  // null: accepted
  };
  const row_t rows[] = {
      {"IPv4 default", "127.192.0.0/10", AF_INET, nullptr},
      {"IPv4 /16", "10.1.0.0/16", AF_INET, nullptr},
      {"IPv4 /17", "10.1.0.0/17", AF_INET,
       "VirtualAddressNetwork expects a /16 network or larger"},
      {"IPv6 default", "[FE80::]/10", AF_INET6, nullptr},
      {"IPv6 /104", "[FE80::]/104", AF_INET6, nullptr},
      {"IPv6 /105", "[FE80::]/105", AF_INET6,
       "VirtualAddressNetworkIPv6 expects a /104 network or larger"},
      {"IPv6 for IPv4", "[FE80::]/10", AF_INET,
       "Incorrect address type for VirtualAddressNetwork"},
      {"empty", "", AF_INET,
       "Value not present (Empty) after VirtualAddressNetwork"},
      {"null", nullptr, AF_INET6,
       "Value not present (NULL) after VirtualAddressNetworkIPv6"},
      {"garbage", "ten/8", AF_INET,
       "Error parsing VirtualAddressNetwork ten/8"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    char *msg = nullptr;
    const int r = parse_virtual_addr_network(row.text, row.family, 1, &msg);
    if (row.message) {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ(row.message, msg);
      EXPECT_EQ(-1,
                parse_virtual_addr_network(row.text, row.family, 1, nullptr));
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(nullptr, msg);
      EXPECT_EQ(0, parse_virtual_addr_network(row.text, row.family, 0, &msg));
    }
    vek_free(msg);
  }
}

}  // namespace
