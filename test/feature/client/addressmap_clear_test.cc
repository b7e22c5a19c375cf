// Removing mappings that reloads and option changes leave stale.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <ctime>

#include "app/config/or_options_st.h"
#include "feature/client/addressmap.h"
#include "feature/nodelist/routerset.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "support/scoped_options.h"
#include "support/siphash_key.h"

namespace {

// The target is passed as a fresh heap copy that is not freed here: it belongs to the address map
// from then on. String literals can therefore be used in the tests.
void map(const char *from, const char *to, time_t expires,
         addressmap_entry_source_t source) {
  addressmap_register(from, vek_strdup(to), expires, source, 0, 0, 0);
}

// The 0 asks for a plain lookup that does not renew a tracked exit, so checking a mapping never
// changes its expiry.
bool mapped(const char *from) { return addressmap_have_mapping(from, 0); }

// The address map is global, so TearDown empties it to keep mappings from reaching the next test.
// options_ starts zeroed, which means both exit sets are null until a test creates one.
class AddressmapClear : public ::testing::Test {
 protected:
  void SetUp() override {
    test_install_siphash_key();  // router sets hash their names
    options_.AutomapHostsSuffixes = smartlist_new();
    smartlist_add_strdup(options_.AutomapHostsSuffixes, ".onion");
    ASSERT_EQ(0, parse_virtual_addr_network("127.192.0.0/10", AF_INET, 0,
                                            nullptr));
    ASSERT_EQ(0, parse_virtual_addr_network("[FE80::]/10", AF_INET6, 0,
                                            nullptr));
  }
  void TearDown() override {
    smartlist_free_all(options_.AutomapHostsSuffixes);
    routerset_free(options_.ExitNodes);
    routerset_free(options_.ExcludeExitNodes_);
    addressmap_free_all();
  }
  scoped_options installed_;  // log lines read the installed options
  or_options_t options_{};
};

TEST_F(AddressmapClear, TransientMappingsAreThoseThatExpire) {
  // A real time one hour ahead: the two mappings that use it are removed although they have not
  // expired yet. The small values 0, 1 and 2 are markers, and the mappings carrying them stay.
  const time_t later = time(nullptr) + 3600;
  map("conf.example", "a.example", 0, ADDRMAPSRC_CONFIG);
  map("ctrl.example", "b.example", 1, ADDRMAPSRC_CONTROLLER);
  map("127.192.0.9", "auto.onion", 2, ADDRMAPSRC_AUTOMAP);
  map("dns.example", "192.0.2.7", later, ADDRMAPSRC_DNS);
  map("www.example", "www.example.relay.exit", later, ADDRMAPSRC_TRACKEXIT);
  addressmap_clear_transient();
  EXPECT_TRUE(mapped("conf.example"));
  EXPECT_TRUE(mapped("ctrl.example"));
  EXPECT_TRUE(mapped("127.192.0.9"));  // expiry 2 is kept as "never"
  EXPECT_FALSE(mapped("dns.example"));
  EXPECT_FALSE(mapped("www.example"));
}

TEST_F(AddressmapClear, NullOrSelfTargetRemovesTheMapping) {
  map("a.example", "b.example", 0, ADDRMAPSRC_CONFIG);
  // Called directly because map() would try to copy the null target.
  addressmap_register("a.example", nullptr, 0, ADDRMAPSRC_CONFIG, 0, 0, 0);
  EXPECT_FALSE(mapped("a.example"));
  // Registered again so that the self-mapping below has something to remove. Its target differs
  // from the name only in letter case, which shows that the comparison ignores case.
  map("a.example", "b.example", 0, ADDRMAPSRC_CONFIG);
  map("a.example", "A.Example", 0, ADDRMAPSRC_CONFIG);
  EXPECT_FALSE(mapped("a.example"));
}

TEST_F(AddressmapClear, AutomapsMustStillFitTheOptions) {
  // An automatic mapping goes from the virtual address to the name.
  struct row_t {
    const char *name;
    int automap_on;
    const char *from;
    const char *to;
    bool kept;
  };
  // An automap is kept only if automapping is on, the target ends in a listed suffix and the
  // source is virtual. Each of the last three rows breaks just one of these conditions.
  const row_t rows[] = {
      {"fits", 1, "127.192.0.5", "abc.onion", true},
      {"IPv6 fits", 1, "[fe80::5]", "abc.onion", true},
      {"virtual name", 1, "abcdefgh.virtual", "abc.onion", true},
      {"automap off", 0, "127.192.0.5", "abc.onion", false},
      {"suffix gone", 1, "127.192.0.5", "abc.exit", false},
      {"outside the network", 1, "10.0.0.5", "abc.onion", false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options_.AutomapHostsOnResolve = row.automap_on;
    map(row.from, row.to, 2, ADDRMAPSRC_AUTOMAP);
    map("10.0.0.1", "conf.onion", 0, ADDRMAPSRC_CONFIG);
    addressmap_clear_invalid_automaps(&options_);
    EXPECT_EQ(row.kept, mapped(row.from));
    EXPECT_TRUE(mapped("10.0.0.1"));
    addressmap_free_all();
  }
}

TEST_F(AddressmapClear, TrackedExitsGoOnceExitsAreRestricted) {
  const time_t later = time(nullptr) + 3600;
  // Both mappings have the same kind of .exit target and the same expiry and differ in their
  // source, so only the source can explain why one goes and the other stays.
  const auto reset = [&] {
    map("www.example", "www.example.relay.exit", later, ADDRMAPSRC_TRACKEXIT);
    map("ftp.example", "ftp.example.relay.exit", later, ADDRMAPSRC_CONFIG);
  };
  reset();
  // With neither exit set present there is no restriction, and the tracked exit is kept.
  addressmap_clear_excluded_trackexithosts(&options_);
  EXPECT_TRUE(mapped("www.example"));

  options_.ExitNodes = routerset_new();
  // The set names goodexit while the mapping leads to relay, so the tracked exit no longer fits.
  ASSERT_EQ(0, routerset_parse(options_.ExitNodes, "goodexit", "ExitNodes"));
  addressmap_clear_excluded_trackexithosts(&options_);
  EXPECT_FALSE(mapped("www.example"));
  EXPECT_TRUE(mapped("ftp.example"));  // configured, not tracked

  // The first set is dropped so that the exclusion list alone is responsible for the next result.
  routerset_free(options_.ExitNodes);
  options_.ExcludeExitNodes_ = routerset_new();
  ASSERT_EQ(0, routerset_parse(options_.ExcludeExitNodes_, "badexit",
                               "ExcludeExitNodes"));
  reset();
  addressmap_clear_excluded_trackexithosts(&options_);
  EXPECT_FALSE(mapped("www.example"));
}

}  // namespace

namespace {

// Using a tracked exit again keeps it for another full period; other
// timed mappings keep their expiry.
TEST_F(AddressmapClear, UsingATrackedExitRenewsIt) {
  // A fixed clock makes the expiry sums below exact and independent of the real time.
  update_approx_time(1700000000);
  const time_t now = approx_time();
  map("tracked.example", "tracked.example.AAAA.exit", now + 10,
      ADDRMAPSRC_TRACKEXIT);
  map("answer.example", "192.0.2.1", now + 10, ADDRMAPSRC_DNS);
  // The lookup ignores letter case and, given 1800, moves the expiry from now + 10 to now + 1800.
  // The DNS mapping in the next line is found as well but keeps now + 10.
  EXPECT_TRUE(addressmap_have_mapping("TRACKED.example", 1800));
  EXPECT_TRUE(addressmap_have_mapping("answer.example", 1800));
  EXPECT_FALSE(addressmap_have_mapping("other.example", 1800));
  // One second after the original expiry, only the renewed mapping is left.
  addressmap_clean(now + 11);
  EXPECT_TRUE(mapped("tracked.example"));
  EXPECT_FALSE(mapped("answer.example"));
  // A mapping is already gone at the very second of its expiry, here now + 1800, and not one
  // second later.
  addressmap_clean(now + 1800);
  EXPECT_FALSE(mapped("tracked.example"));
  // Without the update flag nothing moves.
  map("tracked.example", "tracked.example.AAAA.exit", now + 10,
      ADDRMAPSRC_TRACKEXIT);
  // With 0 the lookup still finds the mapping but leaves its expiry at now + 10, so the cleaning
  // at now + 11 removes it.
  EXPECT_TRUE(addressmap_have_mapping("tracked.example", 0));
  addressmap_clean(now + 11);
  EXPECT_FALSE(mapped("tracked.example"));
}

}  // namespace
