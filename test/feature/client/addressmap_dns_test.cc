// What the address map takes from exits: the two lifetime classes of
// answers, which destination names are refused, and resolve failure
// counts.
#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/client/addressmap.h"
#include "lib/wallclock/approx_time.h"
#include "support/scoped_options.h"

namespace {

TEST(ClipDnsTtl, TwoClassesAndTheirFuzz) {
  struct ttl_case {
    const char *name;
    uint32_t ttl, clipped;
  } cases[] = {
      {"zero", 0, 300},           {"just short", 299, 300},
      {"boundary", 300, 3600},    {"a day", 86400, 3600},
      {"largest", UINT32_MAX, 3600},
  };
  for (const ttl_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.clipped, clip_dns_ttl(c.ttl));
    // The fuzz spreads over 481 values; many draws reach both ends' region.
    uint32_t lo = UINT32_MAX, hi = 0;
    for (int i = 0; i < 2000; ++i) {
      const uint32_t f = clip_dns_fuzzy_ttl(c.ttl);
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    }
    EXPECT_GE(lo, c.clipped - 240);
    EXPECT_LE(hi, c.clipped + 240);
    EXPECT_LT(lo, c.clipped - 200);
    EXPECT_GT(hi, c.clipped + 200);
  }
}

TEST(AddressIsInvalidDestination, ByCharactersLiteralsAndOptions) {
  scoped_options options;
  struct dest_case {
    const char *name;
    const char *address;
    bool client_allow, exit_allow;
    bool invalid_for_client, invalid_for_exit;
  } cases[] = {
      {"host name", "www.example-1_a.com", false, false, false, false},
      {"ipv4 literal", "10.0.0.1", false, false, false, false},
      {"bracketed ipv6 literal", "[2001:db8::1]", false, false, false, false},
      {"space", "bad name.com", false, false, true, true},
      {"bracket in a name", "a[b].com", false, false, true, true},
      {"clients allow any", "bad name.com", true, false, false, true},
      {"exits allow any", "bad name.com", false, true, true, false},
  };
  for (const dest_case &c : cases) {
    SCOPED_TRACE(c.name);
    options.get()->AllowNonRFC953Hostnames = c.client_allow;
    options.get()->ServerDNSAllowNonRFC953Hostnames = c.exit_allow;
    EXPECT_EQ(c.invalid_for_client, address_is_invalid_destination(c.address, 1));
    EXPECT_EQ(c.invalid_for_exit, address_is_invalid_destination(c.address, 0));
  }
}

TEST(ClientDnsFailures, CountPerAddressAndClear) {
  update_approx_time(1700000000);
  EXPECT_EQ(1, client_dns_incr_failures("Fail.Example"));
  EXPECT_EQ(2, client_dns_incr_failures("fail.example"));
  EXPECT_EQ(1, client_dns_incr_failures("other.example"));
  client_dns_clear_failures("FAIL.example");
  EXPECT_EQ(1, client_dns_incr_failures("fail.example"));
  // A count is kept for three hours.
  update_approx_time(1700000000 + 10800);
  EXPECT_EQ(1, client_dns_incr_failures("other.example"));
  client_dns_free_all();
}

}  // namespace
