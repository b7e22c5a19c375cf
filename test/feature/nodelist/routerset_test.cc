// Router sets: entry parsing with its errors, the whole-set queries, and
// the "RouterList" value type as the configuration manager drives it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "feature/client/bridges.h"
#include "feature/nodelist/geoip_file.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerset_st.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "lib/confmgt/conftypes.h"
#include "lib/confmgt/var_type_def_st.h"
#include "lib/container/map.h"
#include "lib/encoding/confline.h"
#include "lib/geoip/geoip.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The maps inside a set need the process-wide SipHash key.
struct siphash_key_env : testing::Environment {
  void SetUp() override { test_install_siphash_key(); }
};
// The initializer registers the environment while statics are set up, before the tests run.
// GoogleTest takes ownership, so the pointer must not be deleted here.
testing::Environment *const siphash_env =
    testing::AddGlobalTestEnvironment(new siphash_key_env);

// A set parsed from TEXT, freed with the holder.
struct parsed_set {
  // The parse result is stored and not asserted, so tests can also look at what a malformed list
  // leaves in the set.
  explicit parsed_set(const char *text) : set(routerset_new()) {
    result = routerset_parse(set, text, "TestNodes");
  }
  // Frees whatever the member points to at the end, which matters for tests that pass its address
  // to a function taking a pointer to the set pointer.
  ~parsed_set() { routerset_free(set); }
  // The text comes back as an allocated string, which is copied and then freed, so callers have
  // nothing to release.
  std::string str() const {
    char *s = routerset_to_string(set);
    std::string out = s;
    vek_free(s);
    return out;
  }
  routerset_t *set;
  int result;
};

TEST(RouterSet, EntriesOfEachKind) {
  struct row_t {
    const char *name;
    const char *text;
    int result;
    // Sizes of the set's four containers after parsing. They can differ from the number of entries
    // written: three spellings of one nickname share a single key in the names map, while "*"
    // makes two policies.
    int names, digests, addrs, countries;
    const char *written;
  };
  // In the last row, removing "foo-bar" from a,foo-bar,b,c moves c into the gap, giving a,c,b.
  // Parsing goes on after the bad entry, so all three names are stored although the result is -1.
  const row_t rows[] = {
      {"identity with name",
       "$0123456789ABCDEF0123456789ABCDEF01234567=Name", 0, 0, 1, 0, 0,
       "$0123456789ABCDEF0123456789ABCDEF01234567=Name"},
      {"nicknames ignore case", "Name, name ,NAME", 0, 1, 0, 0, 0,
       "Name,name,NAME"},
      {"country", "{US}", 0, 0, 0, 0, 1, "{US}"},
      {"address and network", "198.51.100.7,10.0.0.0/8:80", 0, 0, 0, 2, 0,
       "198.51.100.7,10.0.0.0/8:80"},
      {"any address is one entry per family", "*", 0, 0, 0, 2, 0, "*"},
      {"empty entries skipped", ",, relay1 ,", 0, 1, 0, 0, 0, "relay1"},
      {"malformed entry", "foo-bar", -1, 0, 0, 0, 0, ""},
      {"malformed address", "300.1.2.3", -1, 0, 0, 0, 0, ""},
      {"bad entry moves the last one into its place", "a,foo-bar,b,c", -1, 3,
       0, 0, 0, "a,c,b"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Must be set up before the set, because parsing, and so the logging, happens in the
    // constructor of the holder.
    log_capture logs;
    parsed_set p(row.text);
    EXPECT_EQ(row.result, p.result);
    EXPECT_EQ(row.names, strmap_size(p.set->names));
    EXPECT_EQ(row.digests, digestmap_size(p.set->digests));
    EXPECT_EQ(row.addrs, smartlist_len(p.set->policies));
    EXPECT_EQ(row.countries, smartlist_len(p.set->country_names));
    EXPECT_EQ(row.written, p.str());
    if (row.result < 0) {
      EXPECT_TRUE(
          logs.has("in TestNodes is malformed. Discarding entire list."));
    }
  }
}

TEST(RouterSet, IdentityEntryStoresTheDigestOnly) {
  parsed_set p("$0123456789ABCDEF0123456789ABCDEF01234567=Name");
  // The 20 raw bytes of the hex identity above, as the digest map is keyed by the binary form.
  const char digest[] = "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89"
                        "\xab\xcd\xef\x01\x23\x45\x67";
  EXPECT_NE(nullptr, digestmap_get(p.set->digests, digest));
  // The name after "=" survives in the written text but is not a nickname entry, so a relay cannot
  // match by that name alone.
  EXPECT_EQ(nullptr, strmap_get_lc(p.set->names, "name"));
}

TEST(RouterSet, WholeSetQueries) {
  parsed_set names("relay1,$0123456789ABCDEF0123456789ABCDEF01234567");
  parsed_set country("relay1,{de}");
  parsed_set address("relay1,192.0.2.0/24");
  // Only nicknames and identities make a plain list; one country or address entry is enough to
  // turn the answer to false.
  EXPECT_TRUE(routerset_is_list(names.set));
  EXPECT_FALSE(routerset_is_list(country.set));
  EXPECT_FALSE(routerset_is_list(address.set));
  EXPECT_FALSE(routerset_needs_geoip(names.set));
  EXPECT_TRUE(routerset_needs_geoip(country.set));
  // A null set counts as an empty one in these queries.
  EXPECT_FALSE(routerset_needs_geoip(nullptr));
  EXPECT_EQ(2, routerset_len(names.set));
  EXPECT_EQ(0, routerset_len(nullptr));
  EXPECT_TRUE(routerset_is_empty(nullptr));
  // Even for a null set the result is an allocated string that the caller has to free.
  char *s = routerset_to_string(nullptr);
  EXPECT_STREQ("", s);
  vek_free(s);
}

TEST(RouterSet, Equality) {
  // Comparison follows the written entries, in order and with their case. Spaces around an entry
  // are trimmed, so "a, b" equals "a,b", but "A,b" differs even though nicknames match without
  // regard to case.
  parsed_set ab("a,b"), ba("b,a"), ab2("a, b"), empty(""), upper("A,b");
  EXPECT_TRUE(routerset_equal(ab.set, ab2.set));
  EXPECT_FALSE(routerset_equal(ab.set, ba.set));
  EXPECT_FALSE(routerset_equal(ab.set, upper.set));
  EXPECT_TRUE(routerset_equal(empty.set, nullptr));
  EXPECT_TRUE(routerset_equal(nullptr, nullptr));
  EXPECT_FALSE(routerset_equal(ab.set, nullptr));
}

TEST(RouterSet, Union) {
  parsed_set target("a"), source("b,{fr},10.0.0.0/8");
  routerset_union(target.set, source.set);
  // A null source adds nothing, so the text checked below is that of the first union only.
  routerset_union(target.set, nullptr);
  EXPECT_EQ("a,b,{fr},10.0.0.0/8", target.str());
  EXPECT_TRUE(routerset_needs_geoip(target.set));
  // The address entry has to arrive as a working policy too, not just as text in the list.
  EXPECT_EQ(1, smartlist_len(target.set->policies));
  // The target, unlike the source, may not be null. The death test matches its pattern against the
  // standard error of a child process, so the failure message has to be sent there.
  EXPECT_DEATH(with_errors_on_stderr(
                   [&] { routerset_union(nullptr, source.set); }),
               "target");
}

// GeoIP tables are process-wide; this fixture loads a small one:
// 1.0.0.0/24 in Australia, 2.0.0.0/24 anonymous ("A1").
struct geoip_fixture : testing::Test {
  void SetUp() override {
    load_geoip_text(AF_INET, "16777216,16777471,AU\n33554432,33554687,A1\n");
  }
  // Drops the table so that tests outside this fixture start without one;
  // WithoutGeoipCountriesStillNeedIt depends on that.
  void TearDown() override { geoip_free_all(); }
};

TEST_F(geoip_fixture, UnknownCountryIsWarnedAndKept) {
  log_capture logs;
  parsed_set p("{au},{zz}");
  EXPECT_EQ(0, p.result);
  EXPECT_TRUE(logs.has("Country code 'zz' is not recognized."));
  EXPECT_EQ("{au},{zz}", p.str());
  // Stops the test here if there is no bitmap, since the check below reads from it.
  ASSERT_NE(nullptr, p.set->countries);
  const country_t au = geoip_get_country("au");
  // The bitmap holds one bit per country number, eight to a byte. Number 10, for example, would be
  // bit 2 of byte 1.
  EXPECT_TRUE(p.set->countries[au / 8] & (1 << (au % 8)));
}

TEST_F(geoip_fixture, AddUnknownCountries) {
  // Only sets that name countries, when asked so.
  routerset_t *none = nullptr;
  // With the flag at 1, a set that names no country is left alone, and a null set is not even
  // created.
  EXPECT_EQ(0, routerset_add_unknown_ccs(&none, 1));
  EXPECT_EQ(nullptr, none);
  parsed_set names("relay1");
  EXPECT_EQ(0, routerset_add_unknown_ccs(&names.set, 1));

  parsed_set countries("{au},{A1}");
  EXPECT_EQ(1, routerset_add_unknown_ccs(&countries.set, 1));
  EXPECT_EQ("{au},{A1},{??}", countries.str());
  // Both unknown codes are present by now, so a second call reports no change.
  EXPECT_EQ(0, routerset_add_unknown_ccs(&countries.set, 1));

  // With the flag at 0 the codes are added regardless. The null pointer is replaced by a new set,
  // which the test then owns and frees below.
  EXPECT_EQ(1, routerset_add_unknown_ccs(&none, 0));
  char *s = routerset_to_string(none);
  EXPECT_STREQ("{??},{a1}", s);
  vek_free(s);
  routerset_free(none);
}

// An address-port pair from TEXT ("1.2.3.4" or "2001:db8::1").
vek_addr_port_t addr_port(const char *text, uint16_t port) {
  vek_addr_port_t ap{};
  // The parser reports failure with a negative value. The check is a non-fatal one because fatal
  // assertions cannot be used in a function that returns a value.
  EXPECT_GE(vek_addr_parse(&ap.addr, text), 0) << text;
  ap.port = port;
  return ap;
}

const char kMemberIdHex[] = "$0123456789ABCDEF0123456789ABCDEF01234567";
// The same identity as kMemberIdHex in binary form. Change both together, or the identity rows
// stop matching.
const char kMemberId[] = "\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89"
                   "\xab\xcd\xef\x01\x23\x45\x67";

// Extend information: nickname, identity, both address slots, and the
// country of its IPv4 address (it has none of its own).
TEST_F(geoip_fixture, ContainsExtendInfo) {
  const vek_addr_port_t au = addr_port("1.0.0.5", 9001);
  const vek_addr_port_t doc = addr_port("192.0.2.5", 443);
  const vek_addr_port_t v6 = addr_port("2001:db8::5", 9002);
  auto make = [](const char *nickname, const char *id,
                 const vek_addr_port_t *first,
                 const vek_addr_port_t *second) {
    extend_info_t *ei = extend_info_new(
        nickname, reinterpret_cast<const uint8_t *>(id), nullptr, nullptr,
        first ? &first->addr : nullptr, first ? first->port : 0, nullptr);
    // The constructor takes one address only, so the second has to be added afterwards.
    if (second) {
      EXPECT_EQ(0, extend_info_add_orport(ei, &second->addr, second->port));
    }
    return ei;
  };
  extend_info_t *in_au = make("relay1", kMemberId, &au, nullptr);
  // The temporary string holds exactly one 20-byte digest and lives until this full statement
  // ends, so the pointer stays valid throughout the call.
  extend_info_t *in_doc = make("relay2", std::string(20, 'x').c_str(), &doc,
                               &v6);
  extend_info_t *v6_only = make(nullptr, std::string(20, 'y').c_str(), &v6,
                                nullptr);
  struct row_t {
    const char *name;
    const char *set;
    const extend_info_t *ei;
    int want;
  } rows[] = {
      {"nickname", "relay1", in_au, 4},
      {"identity", kMemberIdHex, in_au, 4},
      {"name wins over country", "{au},relay1", in_au, 4},
      {"IPv4 network", "192.0.2.0/24", in_doc, 3},
      {"IPv4 address with another port", "192.0.2.5:80", in_doc, 0},
      {"IPv6 slot", "[2001:db8::]/32", in_doc, 3},
      {"IPv6 only", "[2001:db8::5]", v6_only, 3},
      {"country of the IPv4 address", "{au}", in_au, 2},
      {"another country", "{au}", in_doc, 0},
      {"no IPv4 address, no country", "{au},{??}", v6_only, 0},
      {"unknown country is ??", "{??}", in_doc, 2},
      {"no match", "relay9,10.0.0.0/8,{a1}", in_au, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Parsed with the table already loaded by the fixture, so country entries can be resolved to
    // numbers at once.
    parsed_set p(row.set);
    ASSERT_EQ(0, p.result);
    EXPECT_EQ(row.want, routerset_contains_extendinfo(p.set, row.ei));
  }
  EXPECT_EQ(0, routerset_contains_extendinfo(nullptr, in_au));
  extend_info_free(in_au);
  extend_info_free(in_doc);
  extend_info_free(v6_only);
}

// Configured bridges: identity, then address and port, then the country
// of the address; never a nickname.
TEST_F(geoip_fixture, ContainsBridge) {
  auto make = [](const char *id, vek_addr_port_t ap) {
    bridge_info_t bridge{};
    bridge.configured_addrport = ap;
    // The bridge holds its address and port in two places; both are filled alike so that no result
    // hinges on which of them is read.
    vek_addr_copy(&bridge.addr, &ap.addr);
    bridge.port = ap.port;
    // With no id the identity stays unset, which stands for a bridge whose identity is not known
    // yet.
    if (id)
      memcpy(bridge.identity, id, DIGEST_LEN);
    return bridge;
  };
  const bridge_info_t known = make(kMemberId, addr_port("1.0.0.7", 443));
  const bridge_info_t anonymous = make(nullptr, addr_port("2.0.0.9", 9001));
  const bridge_info_t v6 = make(nullptr, addr_port("2001:db8::7", 443));
  struct row_t {
    const char *name;
    const char *set;
    const bridge_info_t *bridge;
    // Same scale as for extend information: 4 identity, 3 address and port, 2 country, 0 no match.
    // The known bridge satisfies both entries of the second row and still gives 4, so identity is
    // decided first.
    int want;
  } rows[] = {
      {"identity", kMemberIdHex, &known, 4},
      {"identity before address",
       "1.0.0.7:443,$0123456789ABCDEF0123456789ABCDEF01234567", &known, 4},
      {"unknown identity is not matched", kMemberIdHex, &anonymous, 0},
      {"address and port", "1.0.0.7:443", &known, 3},
      {"address with another port", "1.0.0.7:80", &known, 0},
      {"IPv6 address", "[2001:db8::]/32", &v6, 3},
      {"country", "{au}", &known, 2},
      {"anonymous pseudo-country", "{a1}", &anonymous, 2},
      {"nicknames never match", "Unnamed,relay1", &known, 0},
      {"IPv6 bridge has no country", "{??},{au},{a1}", &v6, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    parsed_set p(row.set);
    ASSERT_EQ(0, p.result);
    EXPECT_EQ(row.want, routerset_contains_bridge(p.set, row.bridge));
  }
  EXPECT_EQ(0, routerset_contains_bridge(nullptr, &known));
}

TEST(RouterSet, WithoutGeoipCountriesStillNeedIt) {
  parsed_set p("{us}");
  // No table means no bitmap, so the need for GeoIP has to be judged from the country names and
  // not from the bitmap.
  EXPECT_EQ(nullptr, p.set->countries);
  EXPECT_TRUE(routerset_needs_geoip(p.set));
}

// The value type, driven as the configuration manager drives it.
struct routerlist_value : testing::Test {
  // GoogleTest destroys the fixture after each test, so the value is released even when a fatal
  // assertion ended the test early.
  ~routerlist_value() override {
    ROUTERSET_type_defn.fns->clear(&value, nullptr);
  }
  // Feeds one configuration line to the parser. The line only borrows the caller's strings, hence
  // the casts, and nothing in it is freed here. Returns the parser's 0 or -1.
  int kv(const char *key, const char *text, unsigned command, char **msg) {
    config_line_t line{};
    line.key = const_cast<char *>(key);
    line.value = const_cast<char *>(text);
    line.command = command;
    return ROUTERSET_type_defn.fns->kv_parse(&value, &line, msg, nullptr);
  }
  std::string encoded() {
    char *s = ROUTERSET_type_defn.fns->encode(&value, nullptr);
    std::string out = s;
    vek_free(s);
    return out;
  }
  // Starts out unset; the first line parsed has to create the set.
  routerset_t *value = nullptr;
};

TEST_F(routerlist_value, LinesAddUpUntilMarkedFragile) {
  char *msg = nullptr;
  EXPECT_STREQ("RouterList", ROUTERSET_type_defn.name);
  EXPECT_EQ("", encoded());
  ASSERT_EQ(0, kv("ExitNodes", "a", CONFIG_LINE_NORMAL, &msg));
  ASSERT_EQ(0, kv("ExitNodes", "b", CONFIG_LINE_NORMAL, &msg));
  EXPECT_EQ("a,b", encoded());
  // A later source replaces the set, unless it appends.
  ROUTERSET_type_defn.fns->mark_fragile(&value, nullptr);
  // Marking does not empty the set by itself: an appending line still adds to a,b.
  ASSERT_EQ(0, kv("ExitNodes", "c", CONFIG_LINE_APPEND, &msg));
  EXPECT_EQ("a,b,c", encoded());
  ROUTERSET_type_defn.fns->mark_fragile(&value, nullptr);
  // Here a normal line is the first after the marking, so it discards a,b,c before d is stored.
  ASSERT_EQ(0, kv("ExitNodes", "d", CONFIG_LINE_NORMAL, &msg));
  EXPECT_EQ("d", encoded());
  EXPECT_EQ(nullptr, msg);
}

TEST_F(routerlist_value, BadListIsRefusedAndLeavesTheSet) {
  char *msg = nullptr;
  log_capture logs;
  ASSERT_EQ(0, kv("ExitNodes", "a", CONFIG_LINE_NORMAL, &msg));
  // The good entry b is refused along with the bad one, as the unchanged "a" below shows.
  EXPECT_EQ(-1, kv("ExitNodes", "b,foo-bar", CONFIG_LINE_NORMAL, &msg));
  EXPECT_STREQ("Invalid router list.", msg);
  // The error text is allocated for the caller, who must free it.
  vek_free(msg);
  EXPECT_EQ("a", encoded());
  // The key of the line serves as the list's description in the log, so the user can see which
  // option is wrong.
  EXPECT_TRUE(logs.has("Entry 'foo-bar' in ExitNodes is malformed."));
}

TEST_F(routerlist_value, CopyAndEquality) {
  char *msg = nullptr;
  ASSERT_EQ(0, kv("ExitNodes", "a,{de},10.0.0.0/8", CONFIG_LINE_NORMAL, &msg));
  routerset_t *copy = nullptr;
  ASSERT_EQ(0, ROUTERSET_type_defn.fns->copy(&copy, &value, nullptr));
  EXPECT_TRUE(ROUTERSET_type_defn.fns->eq(&copy, &value, nullptr));
  // Equal content under distinct pointers: the copy is a set of its own and not a second
  // reference.
  EXPECT_NE(copy, value);
  routerset_t *empty = nullptr;
  // Copying an unset value over an existing set leaves the destination null, not an empty set.
  ASSERT_EQ(0, ROUTERSET_type_defn.fns->copy(&copy, &empty, nullptr));
  EXPECT_EQ(nullptr, copy);
  EXPECT_TRUE(ROUTERSET_type_defn.flags & CFLG_NOREPLACE);
}

}  // namespace
