// What the address map takes from exits: the two lifetime classes of
// answers, which destination names are refused, and resolve failure
// counts.
#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/client/addressmap.h"
#include "lib/net/address.h"
#include "lib/wallclock/approx_time.h"
#include "support/addressmap_target.h"
#include "support/scoped_options.h"

namespace {

// Checks that clip_dns_ttl has two results, 300 for TTLs below 300 and 3600 from 300 up, and that
// clip_dns_fuzzy_ttl stays within 240 of whichever applies. The pair 299 and 300 pins the
// boundary.
TEST(ClipDnsTtl, TwoClassesAndTheirFuzz) {
  struct ttl_case {
    const char *name;
    uint32_t ttl, clipped;
  } cases[] = {
      {"zero", 0, 300},           {"just short", 299, 300},
      {"boundary", 300, 3600},    {"a day", 86400, 3600},
      {"largest", UINT32_MAX, 3600},
  };
  // SCOPED_TRACE adds the row's name to a failure message, which would otherwise not say which TTL
  // went wrong.
  for (const ttl_case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.clipped, clip_dns_ttl(c.ttl));
    // The fuzz spreads over 481 values; many draws reach both ends' region.
    uint32_t lo = UINT32_MAX, hi = 0;
    // For a clipped value of 300 the draws must lie in 60 to 540. The smallest draw must also fall
    // below 100 and the largest above 500, so a fuzz that is missing or too narrow fails as well.
    // Each of those end regions holds 40 of the 481 values, so with evenly spread draws 2000 of
    // them miss a region with negligible chance.
    for (int i = 0; i < 2000; ++i) {
      const uint32_t f = clip_dns_fuzzy_ttl(c.ttl);
      lo = std::min(lo, f);
      hi = std::max(hi, f);
    }
    // This is unsigned arithmetic; the smallest clipped value, 300, leaves 60 and does not wrap.
    EXPECT_GE(lo, c.clipped - 240);
    EXPECT_LE(hi, c.clipped + 240);
    EXPECT_LT(lo, c.clipped - 200);
    EXPECT_GT(hi, c.clipped + 200);
  }
}

// Each address is judged twice: second argument 1 asks as a client, 0 as an exit. The last two
// rows switch on one option at a time, so reading the wrong option for a role would swap their
// results.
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
    // Both options are written for every row, so no setting from the row before carries over.
    options.get()->AllowNonRFC953Hostnames = c.client_allow;
    options.get()->ServerDNSAllowNonRFC953Hostnames = c.exit_allow;
    EXPECT_EQ(c.invalid_for_client, address_is_invalid_destination(c.address, 1));
    EXPECT_EQ(c.invalid_for_exit, address_is_invalid_destination(c.address, 0));
  }
}

// Counts are kept per name without regard to case, so "Fail.Example" and "fail.example" share one,
// and clearing "FAIL.example" resets it.
TEST(ClientDnsFailures, CountPerAddressAndClear) {
  scoped_options options;
  // The lifetime of a count runs from this clock, so it has to be set before the first failure is
  // counted.
  update_approx_time(1700000000);
  EXPECT_EQ(1, client_dns_incr_failures("Fail.Example"));
  EXPECT_EQ(2, client_dns_incr_failures("fail.example"));
  EXPECT_EQ(1, client_dns_incr_failures("other.example"));
  client_dns_clear_failures("FAIL.example");
  EXPECT_EQ(1, client_dns_incr_failures("fail.example"));
  // A count without a mapping is kept for three hours.
  update_approx_time(1700000000 + 10800);
  // The clean-up runs exactly 10800 seconds after the counts were made. A surviving count for
  // other.example would give 2 on the next line.
  addressmap_clean(approx_time());
  EXPECT_EQ(1, client_dns_incr_failures("other.example"));
  addressmap_free_all();
}

// Answers are kept only for listeners that cache their family, under the
// exit they came through, for the clipped TTL.
TEST(ClientDnsCache, KeepsAnswersTheListenerCaches) {
  // Each row stores one answer and reads it back twice: addressmap_target_of gives the target,
  // then addressmap_rewrite gives the expiry. With the clock fixed at 1700000000, a TTL of 5 must
  // expire at exactly 1700000300, so no fuzz is allowed here.
  scoped_options options;
  const time_t now = 1700000000;
  update_approx_time(now);
  struct cache_case {
    const char *name;
    bool cache_v4, cache_v6;
    const char *host;
    const char *value;
    const char *exit;
    int ttl;
    const char *key;     // null: nothing kept
    const char *target;
    time_t lifetime;
  } cases[] = {
      {"IPv4, short TTL", true, false, "www.example", "192.0.2.7", nullptr, 5,
       "www.example", "192.0.2.7", 300},
      {"IPv4 without CacheIPv4DNS", false, true, "www.example", "192.0.2.7",
       nullptr, 5, nullptr, nullptr, 0},
      {"IPv6, long TTL", false, true, "www.example", "[2001:db8::7]", nullptr,
       4000, "www.example", "[2001:db8::7]", 3600},
      {"IPv6 without CacheIPv6DNS", true, false, "www.example",
       "[2001:db8::7]", nullptr, 4000, nullptr, nullptr, 0},
      {"no TTL", true, false, "www.example", "192.0.2.7", nullptr, -1,
       "www.example", "192.0.2.7", 1800},
      {"through an exit", true, false, "www.example", "192.0.2.7", "relay",
       300, "www.example.relay.exit", "192.0.2.7.relay.exit", 3600},
      {"a literal is not kept", true, true, "192.0.2.9", "192.0.2.7", nullptr,
       300, nullptr, nullptr, 0},
  };
  for (const cache_case &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t conn{};
    conn.entry_cfg.cache_ipv4_dns = c.cache_v4;
    conn.entry_cfg.cache_ipv6_dns = c.cache_v6;
    vek_addr_t value;
    ASSERT_GT(vek_addr_parse(&value, c.value), 0);
    client_dns_set_addressmap(&conn, c.host, &value, c.exit, c.ttl);
    const std::string key = c.exit ? std::string(c.host) + "." + c.exit +
                                         ".exit"
                                   : c.host;
    const auto target = addressmap_target_of(key.c_str());
    // Rows with a null key have a null target too, so they must leave before the comparison below.
    if (!c.key) {
      EXPECT_FALSE(target.has_value());
      continue;
    }
    EXPECT_EQ(c.target, target.value_or(""));
    // addressmap_rewrite changes its buffer in place, hence the writable copy of the key.
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", c.key);
    time_t expires = 0;
    EXPECT_TRUE(addressmap_rewrite(buf, sizeof(buf),
                                   AMR_FLAG_USE_IPV4_DNS |
                                       AMR_FLAG_USE_IPV6_DNS,
                                   &expires, nullptr));
    EXPECT_EQ(now + c.lifetime, expires);
    addressmap_free_all();
  }

  // Reverse answers are kept under the reverse name, for their family.
  entry_connection_t conn{};
  // Caching is on for IPv4 alone: the in-addr.arpa answer is kept, the IPv6 one is dropped for its
  // family, and the third is dropped because its name is no reverse name.
  conn.entry_cfg.cache_ipv4_dns = 1;
  client_dns_set_reverse_addressmap(&conn, "7.2.0.192.in-addr.arpa",
                                    "host.example", nullptr, 60);
  client_dns_set_reverse_addressmap(&conn, "[2001:db8::7]", "six.example",
                                    nullptr, 60);
  client_dns_set_reverse_addressmap(&conn, "not a reverse name",
                                    "bad.example", nullptr, 60);
  EXPECT_EQ("host.example",
            addressmap_target_of("REVERSE[7.2.0.192.in-addr.arpa]")
                .value_or(""));
  // An IPv6 literal brings its own brackets, which is why they are doubled inside REVERSE[...].
  EXPECT_FALSE(addressmap_target_of("REVERSE[[2001:db8::7]]").has_value());
  EXPECT_FALSE(
      addressmap_target_of("REVERSE[not a reverse name]").has_value());
  // The map is process-wide and this is a plain TEST without a fixture, so it must be emptied by
  // hand.
  addressmap_free_all();
}

}  // namespace
