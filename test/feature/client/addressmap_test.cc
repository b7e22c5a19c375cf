// The client address map: rewriting through mappings of every source,
// registering over existing mappings, automatic virtual addresses, the
// listing, and the virtual address ranges.
#include "feature/client/addressmap.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "support/addressmap_target.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// The expiry that a rewrite reports when no mapping it used runs out at a set time. The listing
// test also passes it as the open upper end of a range.
constexpr time_t kAmNever = std::numeric_limits<time_t>::max();
constexpr unsigned kAmAllFlags =
    AMR_FLAG_USE_IPV4_DNS | AMR_FLAG_USE_IPV6_DNS | AMR_FLAG_USE_MAPADDRESS |
    AMR_FLAG_USE_AUTOMAP | AMR_FLAG_USE_TRACKEXIT;

// One call to addressmap_register as table data. The tests use small values of expires as markers
// rather than times: 0, 1 and 2 are not subject to the clock, while larger values are real expiry
// times.
struct am_mapping_t {
  const char *from;
  const char *to;
  time_t expires;
  addressmap_entry_source_t source;
  bool wildcard_from, wildcard_to;
};

// The target is passed as a heap copy that is not freed here, since the map takes it over. The
// source name is passed as it is.
void am_register(const am_mapping_t &m) {
  addressmap_register(m.from, vek_strdup(m.to), m.expires, m.source,
                      m.wildcard_from, m.wildcard_to, 0);
}

// The fixture: installed options and the default virtual ranges; every
// test starts and ends with empty maps.
class AddressmapRewrite : public ::testing::Test {
 protected:
  // A third argument of 0 puts the range in force instead of just checking it. The ranges are
  // process-wide, so they are set again for each test, which lets the collision test rely on an
  // exact address.
  void SetUp() override {
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0,
                                            nullptr));
    ASSERT_EQ(0, parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0,
                                            nullptr));
    // The tests derive their expiry times from time(), so the cached clock is brought level with
    // it; otherwise a mapping due in 600 seconds could count as expired, or live too long.
    update_approx_time(time(nullptr));
    addressmap_init();
  }
  void TearDown() override {
    // The collision test installs a fixed random source. Left in place, it would make every later
    // automap draw the same address.
    addressmap_set_rand_fn(nullptr);
    addressmap_free_all();
  }
  // As a member this is constructed before SetUp and destroyed after TearDown, so the options are
  // still installed while the maps are being freed.
  scoped_options options_;
};

// Every row registers its mappings, rewrites one address under the given flags and checks four
// things: the return value, the text left in the buffer, the source of the exit and the expiry.
TEST_F(AddressmapRewrite, FollowsMappingsTheFlagsAllow) {
  const time_t later = time(nullptr) + 600;
  constexpr unsigned kMap = AMR_FLAG_USE_MAPADDRESS;
  struct row_t {
    const char *name;
    std::vector<am_mapping_t> mappings;
    const char *address;
    unsigned flags;
    const char *expect;  // null: unchanged
    // The source of the mapping that first turned a name without .exit into one with it;
    // ADDRMAPSRC_NONE if no step did so.
    addressmap_entry_source_t exit_source;
    time_t expires;
  };
  // A wildcard pair swaps the suffix and keeps what stands before it: "a.b.k.example" under
  // k.example to t.example becomes "a.b.t.example". A wildcard to a plain name replaces the whole
  // name, so "a.k.example" becomes "k.example", and "k.example" itself, which would map to itself,
  // counts as unchanged. The reported expiry comes from the mappings that have a real one: in the
  // row with two .exit names the first mapping has 0 and the second `later`, and `later` is the
  // result.
  const row_t rows[] = {
      {"wildcard pair, sub-domain",
       {{"k.example", "t.example", 0, ADDRMAPSRC_CONFIG, true, true}},
       "a.b.k.example", kMap, "a.b.t.example", ADDRMAPSRC_NONE, kAmNever},
      {"wildcard pair, the domain itself",
       {{"k.example", "t.example", 0, ADDRMAPSRC_CONFIG, true, true}},
       "k.example", kMap, "t.example", ADDRMAPSRC_NONE, kAmNever},
      {"wildcard to plain, sub-domain",
       {{"k.example", "k.example", 0, ADDRMAPSRC_CONFIG, true, false}},
       "a.k.example", kMap, "k.example", ADDRMAPSRC_NONE, kAmNever},
      {"wildcard to plain, the domain itself",
       {{"k.example", "k.example", 0, ADDRMAPSRC_CONFIG, true, false}},
       "k.example", kMap, nullptr, ADDRMAPSRC_NONE, kAmNever},
      {"plain key matches no sub-domain",
       {{"k.example", "t.example", 0, ADDRMAPSRC_CONFIG, false, false}},
       "a.k.example", kMap, nullptr, ADDRMAPSRC_NONE, kAmNever},
      {"any case",
       {{"k.example", "t.example", 0, ADDRMAPSRC_CONFIG, true, true}},
       "A.K.Example", kMap, "a.t.example", ADDRMAPSRC_NONE, kAmNever},
      {"chain",
       {{"a.example", "b.example", 0, ADDRMAPSRC_CONFIG, false, false},
        {"b.example", "c.example", 1, ADDRMAPSRC_CONTROLLER, false, false}},
       "a.example", kMap, "c.example", ADDRMAPSRC_NONE, kAmNever},
      {"configured mappings need their flag",
       {{"a.example", "b.example", 0, ADDRMAPSRC_CONFIG, false, false}},
       "a.example", AMR_FLAG_USE_AUTOMAP, nullptr, ADDRMAPSRC_NONE, kAmNever},
      {"cached IPv4 answer, not used",
       {{"dns.example", "192.0.2.1", later, ADDRMAPSRC_DNS, false, false}},
       "dns.example", kMap | AMR_FLAG_USE_IPV6_DNS, nullptr, ADDRMAPSRC_NONE,
       kAmNever},
      {"cached IPv4 answer, used",
       {{"dns.example", "192.0.2.1", later, ADDRMAPSRC_DNS, false, false}},
       "dns.example", AMR_FLAG_USE_IPV4_DNS, "192.0.2.1", ADDRMAPSRC_NONE,
       later},
      {"cached IPv6 answer without UseIPv6Cache",
       {{"dns.example", "[2001:db8::1]", later, ADDRMAPSRC_DNS, false, false}},
       "dns.example", AMR_FLAG_USE_IPV4_DNS, nullptr, ADDRMAPSRC_NONE,
       kAmNever},
      {"cached IPv6 answer, used",
       {{"dns.example", "[2001:db8::1]", later, ADDRMAPSRC_DNS, false, false}},
       "dns.example", AMR_FLAG_USE_IPV6_DNS, "[2001:db8::1]", ADDRMAPSRC_NONE,
       later},
      {"answer bound to an exit, always used",
       {{"dns.example.relay.exit", "192.0.2.1.relay.exit", later,
         ADDRMAPSRC_DNS, false, false}},
       "dns.example.relay.exit", 0, "192.0.2.1.relay.exit", ADDRMAPSRC_NONE,
       later},
      {"automap needs its flag",
       {{"127.192.0.5", "x.onion", 1, ADDRMAPSRC_AUTOMAP, false, false}},
       "127.192.0.5", kMap, nullptr, ADDRMAPSRC_NONE, kAmNever},
      {"automap",
       {{"127.192.0.5", "x.onion", 1, ADDRMAPSRC_AUTOMAP, false, false}},
       "127.192.0.5", AMR_FLAG_USE_AUTOMAP, "x.onion", ADDRMAPSRC_NONE,
       kAmNever},
      {"tracked exit names the exit's source",
       {{"www.example", "www.example.relay.exit", later, ADDRMAPSRC_TRACKEXIT,
         false, false}},
       "www.example", AMR_FLAG_USE_TRACKEXIT, "www.example.relay.exit",
       ADDRMAPSRC_TRACKEXIT, later},
      {"the first .exit decides the source",
       {{"a.example", "a.example.one.exit", 0, ADDRMAPSRC_CONFIG, false,
         false},
        {"a.example.one.exit", "a.example.two.exit", later,
         ADDRMAPSRC_TRACKEXIT, false, false}},
       "a.example", kAmAllFlags, "a.example.two.exit", ADDRMAPSRC_CONFIG,
       later},
      {"an asked-for .exit has no exit source",
       {{"a.example.one.exit", "b.example.one.exit", 0, ADDRMAPSRC_CONFIG,
         false, false}},
       "a.example.one.exit", kMap, "b.example.one.exit", ADDRMAPSRC_NONE,
       kAmNever},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    for (const am_mapping_t &m : row.mappings)
      am_register(m);
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", row.address);
    // Both outputs start with values that no row expects, so a rewrite that forgets to set them
    // fails even where the address stays unchanged.
    time_t expires = 0;
    addressmap_entry_source_t exit_source = ADDRMAPSRC_CONTROLLER;
    const bool changed =
        addressmap_rewrite(buf, sizeof(buf), row.flags, &expires, &exit_source);
    EXPECT_EQ(row.expect != nullptr, changed);
    // Without a match the buffer must still hold the original address.
    EXPECT_STREQ(row.expect ? row.expect : row.address, buf);
    EXPECT_EQ(row.exit_source, exit_source);
    EXPECT_EQ(row.expires, expires);
    // Rows reuse names such as k.example with different targets, so each must start from an empty
    // map. Registering works again after this without another addressmap_init.
    addressmap_free_all();
  }
}

// Two mappings that point at each other would rewrite for ever, so the number of steps is capped
// at 16.
TEST_F(AddressmapRewrite, ALoopStopsAfterSixteenRewrites) {
  log_capture logs;
  am_register({"a.example", "b.example", 0, ADDRMAPSRC_CONFIG, false, false});
  am_register({"b.example", "a.example", 0, ADDRMAPSRC_CONFIG, false, false});
  char buf[64] = "a.example";
  // The result is true although the text ends where it began: it reports that rewriting took
  // place, not that the name differs. Null is accepted for both outputs.
  EXPECT_TRUE(addressmap_rewrite(buf, sizeof(buf), kAmAllFlags, nullptr,
                                 nullptr));
  EXPECT_STREQ("a.example", buf);  // an even number of steps
  EXPECT_EQ(16, logs.count("Addressmap: rewriting "));
  // (The name itself is scrubbed unless SafeLogging allows it.)
  EXPECT_TRUE(logs.has(LOG_WARN, "Loop detected: we've rewritten "));
  EXPECT_TRUE(logs.has(LOG_WARN, " 16 times! Using it as-is."));
}

// The first name keeps a.example against a mapping with a real expiry time and against one with
// expiry 2; the controller's mapping with expiry 1 does replace it. A cached answer therefore
// cannot override what was configured.
TEST_F(AddressmapRewrite, ATemporaryMappingNeverReplacesOne) {
  const time_t later = time(nullptr) + 600;
  am_register({"x.example", "a.example", 0, ADDRMAPSRC_CONFIG, false, false});
  am_register({"x.example", "b.example", later, ADDRMAPSRC_DNS, false, false});
  EXPECT_EQ("a.example", addressmap_target_of("x.example").value_or(""));
  am_register({"x.example", "c.example", 2, ADDRMAPSRC_AUTOMAP, false, false});
  EXPECT_EQ("a.example", addressmap_target_of("x.example").value_or(""));
  am_register({"x.example", "d.example", 1, ADDRMAPSRC_CONTROLLER, false,
               false});
  EXPECT_EQ("d.example", addressmap_target_of("x.example").value_or(""));
  // A temporary mapping of a new name is made.
  am_register({"y.example", "e.example", later, ADDRMAPSRC_DNS, false, false});
  EXPECT_EQ("e.example", addressmap_target_of("y.example").value_or(""));
}

// Reverse mappings share the map with forward ones, under the key REVERSE[address]. A literal
// needs the cache flag of its own family, while an in-addr.arpa name is found even with flags 0.
TEST_F(AddressmapRewrite, ReverseLookupsUseTheCacheOfTheirFamily) {
  const time_t later = time(nullptr) + 600;
  am_register({"REVERSE[1.2.0.192.in-addr.arpa]", "host.example", later,
               ADDRMAPSRC_DNS, false, false});
  am_register({"REVERSE[192.0.2.1]", "literal.example", later, ADDRMAPSRC_DNS,
               false, false});
  // Expiry 1 is a marker and not a time, so the matching row expects kAmNever.
  am_register({"REVERSE[[2001:db8::1]]", "six.example", 1, ADDRMAPSRC_DNS,
               false, false});
  struct row_t {
    const char *name;
    const char *address;
    unsigned flags;
    const char *expect;  // null: no hit
    time_t expires;
  };
  const row_t rows[] = {
      {"reverse name, any flags", "1.2.0.192.in-addr.arpa", 0, "host.example",
       later},
      {"IPv4 literal without its flag", "192.0.2.1", AMR_FLAG_USE_IPV6_DNS,
       nullptr, kAmNever},
      {"IPv4 literal", "192.0.2.1", AMR_FLAG_USE_IPV4_DNS, "literal.example",
       later},
      {"IPv6 literal without its flag", "[2001:db8::1]",
       AMR_FLAG_USE_IPV4_DNS, nullptr, kAmNever},
      {"IPv6 literal, never expires", "[2001:db8::1]", AMR_FLAG_USE_IPV6_DNS,
       "six.example", kAmNever},
      {"unknown", "9.9.9.9.in-addr.arpa", kAmAllFlags, nullptr, kAmNever},
  };
  // The rows only read, so they share the three mappings and nothing is cleared between them.
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", row.address);
    // Starting from 0 shows that a miss, too, must write the expiry, as kAmNever.
    time_t expires = 0;
    EXPECT_EQ(row.expect != nullptr,
              addressmap_rewrite_reverse(buf, sizeof(buf), row.flags,
                                         &expires));
    EXPECT_STREQ(row.expect ? row.expect : row.address, buf);
    EXPECT_EQ(row.expires, expires);
  }
}

// The three mappings have expiry 0, 2 and a real time, so that each way of selecting or removing
// by expiry affects a different set of them.
TEST_F(AddressmapRewrite, ListingShowsTargetsAndExpiry) {
  am_register({"k.example", "t.example", 0, ADDRMAPSRC_CONFIG, true, true});
  am_register({"c.example", "d.example", 2, ADDRMAPSRC_CONTROLLER, false,
               false});
  am_register({"dns.example", "192.0.2.1", 1700000000, ADDRMAPSRC_DNS, false,
               false});
  client_dns_incr_failures("failing.example");  // counted, not listed
  // Copies the lines into strings, so the list and the lines it owns can be freed before the
  // comparison.
  const auto listing = [](time_t lo, time_t hi, int want_expiry) {
    smartlist_t *lines = smartlist_new();
    addressmap_get_mappings(lines, lo, hi, want_expiry);
    std::vector<std::string> out;
    for (const char *line : smartlist_items<const char>(lines))
      out.emplace_back(line);
    smartlist_free_all(lines);
    return out;
  };
  // The order is checked as well: k.example comes last although it was registered first. Expiry 0
  // and 2 are both shown as NEVER, and 1700000000 is printed as a quoted UTC time.
  EXPECT_EQ((std::vector<std::string>{"c.example d.example NEVER",
                                      "dns.example 192.0.2.1 \"2023-11-14 "
                                      "22:13:20\"",
                                      "*.k.example *.t.example NEVER"}),
            listing(0, kAmNever, 1));
  // The range 0 to 0 selects just the configured mapping, and a last argument of 0 leaves out the
  // expiry column.
  EXPECT_EQ((std::vector<std::string>{"*.k.example *.t.example"}),
            listing(0, 0, 0));
  // Removal by the same ranges: expired ones, then the transient rest.
  addressmap_clean(1700000000);
  // The clean-up ran with the very second at which this mapping expires, so that bound is
  // inclusive.
  EXPECT_FALSE(addressmap_target_of("dns.example").has_value());
  // The failure count has no target but still occupies an entry. Its three hours run from the
  // clock set in SetUp, which is far later than 1700000000, so the clean-up leaves it alone.
  EXPECT_TRUE(addressmap_have_mapping("failing.example", 0));
  addressmap_clear_transient();
  EXPECT_FALSE(addressmap_have_mapping("failing.example", 0));
  addressmap_clear_configured();
  // The mapping with expiry 2 outlives all three removals: it is neither expired, nor transient,
  // nor configured.
  EXPECT_EQ((std::vector<std::string>{"c.example d.example"}),
            listing(0, kAmNever, 0));
}

// One mapping must go and two must stay, each for its own reason: b.example leads to another
// relay, and c.example leads to the same relay but comes from the configuration.
TEST_F(AddressmapRewrite, TrackedExitMappingsGoWithTheirExit) {
  const time_t later = time(nullptr) + 600;
  am_register({"a.example", "a.example.Relay1.exit", later,
               ADDRMAPSRC_TRACKEXIT, false, false});
  am_register({"b.example", "b.example.relay2.exit", later,
               ADDRMAPSRC_TRACKEXIT, false, false});
  am_register({"c.example", "c.example.relay1.exit", 0, ADDRMAPSRC_CONFIG,
               false, false});
  // The exit's name is matched without regard to case; the mapping was made with "Relay1".
  clear_trackexithost_mappings("RELAY1");
  EXPECT_FALSE(addressmap_target_of("a.example").has_value());
  EXPECT_TRUE(addressmap_target_of("b.example").has_value());
  EXPECT_TRUE(addressmap_target_of("c.example").has_value());  // configured, kept
}

// ---- Automatic mappings ----

// Fills every draw with the same byte.
uint8_t am_fixed_byte = 1;
// The random hook receives nothing but a buffer and its length, so the tests choose the byte
// through am_fixed_byte.
void am_fixed_rand(char *out, size_t n) { memset(out, am_fixed_byte, n); }

// The rows share one map, so x.onion gathers an address of each type. The parse check below proves
// that a later type does not get an earlier type's address back.
TEST_F(AddressmapRewrite, AutomappingANameTwiceGivesOneAddress) {
  struct row_t {
    const char *name;
    int type;
  } rows[] = {{"IPv4", 4}, {"IPv6", 6}, {"virtual name", 0}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The name is handed over as a heap copy, and the returned string belongs to the caller, who
    // frees it at the end of the row.
    char *first =
        addressmap_register_virtual_address(row.type, vek_strdup("x.onion"));
    ASSERT_NE(nullptr, first);
    char *second =
        addressmap_register_virtual_address(row.type, vek_strdup("X.Onion"));
    ASSERT_NE(nullptr, second);
    EXPECT_STREQ(first, second);
    EXPECT_TRUE(address_is_in_virtual_range(first)) << first;
    vek_addr_t addr;
    // Type 0 yields a host name instead of a literal, so parsing it as an address must fail with
    // -1.
    EXPECT_EQ(row.type == 4 ? AF_INET : row.type == 6 ? AF_INET6 : -1,
              vek_addr_parse_impl(&addr, first, 0))
        << first;
    // The virtual value leads back to the name.
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", first);
    EXPECT_TRUE(addressmap_rewrite(buf, sizeof(buf), AMR_FLAG_USE_AUTOMAP,
                                   nullptr, nullptr));
    // The spelling of the first registration is the one kept; asking again with "X.Onion" does not
    // change it.
    EXPECT_STREQ("x.onion", buf);
    vek_free(first);
    vek_free(second);
  }
}

// With a fixed random source every attempt draws the same address, so the limit on attempts can be
// reached with a single mapping.
TEST_F(AddressmapRewrite, CollisionsRunOutOfVirtualAddresses) {
  log_capture logs;
  addressmap_set_rand_fn(am_fixed_rand);
  am_fixed_byte = 1;  // 127.193.1.1 every time
  char *first = addressmap_register_virtual_address(4, vek_strdup("a.onion"));
  ASSERT_NE(nullptr, first);
  EXPECT_STREQ("127.193.1.1", first);
  vek_free(first);
  // The one address that can be drawn already belongs to a.onion, so every attempt collides and
  // the call gives up with null.
  EXPECT_EQ(nullptr,
            addressmap_register_virtual_address(4, vek_strdup("b.onion")));
  EXPECT_TRUE(logs.has(LOG_WARN, "Ran out of virtual addresses!"));

  // Addresses ending in 0 or 255 are never handed out.
  logs.clear();
  // The draw now ends in 255, so it is refused although nothing has been mapped there.
  am_fixed_byte = 255;
  EXPECT_EQ(nullptr,
            addressmap_register_virtual_address(4, vek_strdup("c.onion")));
  EXPECT_TRUE(logs.has(LOG_WARN, "Ran out of virtual addresses!"));

  logs.clear();
  // An unknown type fails with a warning of its own, not as a lack of free addresses.
  EXPECT_EQ(nullptr,
            addressmap_register_virtual_address(5, vek_strdup("d.onion")));
  EXPECT_TRUE(logs.has(LOG_WARN, "Called with unsupported address type (5)"));
}

// An automap is found both by its address and by its name. Removing it has to undo both, or the
// next request for the name would meet a leftover record.
TEST_F(AddressmapRewrite, ARemovedAutomapFreesItsName) {
  log_capture logs;
  char *first = addressmap_register_virtual_address(4, vek_strdup("a.onion"));
  ASSERT_NE(nullptr, first);
  // A null target removes the mapping of this address.
  addressmap_register(first, nullptr, 0, ADDRMAPSRC_AUTOMAP, 0, 0, 0);
  char *again = addressmap_register_virtual_address(4, vek_strdup("a.onion"));
  // The second address is not compared with the first, since the draw is random and either result
  // is valid.
  ASSERT_NE(nullptr, again);
  EXPECT_FALSE(logs.has("Internal confusion"));
  vek_free(first);
  vek_free(again);
}

// ---- Virtual address ranges ----

TEST(VirtualAddrNetwork, ChecksEachFamily) {
  log_capture logs;  // the address parser warns about bad patterns
  struct row_t {
    const char *name;
    const char *text;
    sa_family_t family;
    const char *message;  // null: accepted
  };
  // The limits are tested from both sides: /16 passes and /17 fails for IPv4, /104 passes and /105
  // fails for IPv6. An accepted range thus leaves at least 16 free bits for IPv4 and 24 for IPv6.
  const row_t rows[] = {
      {"IPv4 default", "127.192.0.0/10", AF_INET, nullptr},
      {"IPv4 /16", "10.1.0.0/16", AF_INET, nullptr},
      {"IPv4 /17", "10.0.0.0/17", AF_INET,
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
    // A third argument of 1 asks for a check alone; the accepted rows are then repeated with 0.
    const int r = parse_virtual_addr_network(row.text, row.family, 1, &msg);
    if (row.message) {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ(row.message, msg);
      // A caller that does not want the message may pass null and still gets -1.
      EXPECT_EQ(-1,
                parse_virtual_addr_network(row.text, row.family, 1, nullptr));
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(nullptr, msg);
      EXPECT_EQ(0, parse_virtual_addr_network(row.text, row.family, 0, &msg));
    }
    // The message is allocated for the caller. It is still null for accepted rows, where freeing
    // it does nothing.
    vek_free(msg);
  }
  // The ranges in force decide what counts as virtual.
  ASSERT_EQ(0, parse_virtual_addr_network("10.1.0.0/16", AF_INET, 0, nullptr));
  EXPECT_TRUE(address_is_in_virtual_range("10.1.2.3"));
  EXPECT_FALSE(address_is_in_virtual_range("10.2.0.1"));
  EXPECT_TRUE(address_is_in_virtual_range("ABC.Virtual"));
  EXPECT_FALSE(address_is_in_virtual_range("abc.example"));
  // Puts the default back, since the range outlives this test.
  ASSERT_EQ(0,
            parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0, nullptr));
}

}  // namespace
