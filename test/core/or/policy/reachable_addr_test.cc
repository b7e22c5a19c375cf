// Reachable addresses, the listener and authority access lists, and the
// validation and loading of every address-policy option.
#include "core/or/policy/reachable_addr.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/or/policy_test_util.h"
#include "lib/geoip/geoip.h"
#include "quenlet/ed25519_cert.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Installed options from TEXT with the global lists loaded from them; the
// lists are freed again at the end.
struct loaded_options {
  // Members are built in declaration order, so logs is already capturing when the options are
  // installed and when the lists are loaded. The load result is kept for the test to check,
  // because a gtest ASSERT cannot be used in a constructor.
  explicit loaded_options(const std::string &text) : o(text) {
    result = policies_parse_from_options(o.get());
  }
  // The destructor body runs before the members are destroyed, so the lists are released while the
  // options they were loaded from are still installed.
  ~loaded_options() { policies_free_all(); }
  log_capture logs;
  installed_options o;
  int result = 0;
};

// Passes 0 for both preference arguments, so only the loaded lists and the family options decide.
// It reads global state, so an installed_options or loaded_options must be alive in the caller.
bool allows(const char *addr, uint16_t port, firewall_connection_t fw) {
  const vek_addr_t a = addr_of(addr);
  return reachable_addr_allows_addr(&a, port, fw, 0, 0);
}

// The general option has to fill both the relay and the directory list, so each check runs once
// per connection kind.
TEST(ReachableAddr, ReachableAddressesApplyToBothKinds) {
  // Entries without a keyword count as accept, and whatever no entry matches is refused. Port 443
  // passes and 9001 does not, for IPv4 and IPv6 alike, because "*" covers both families.
  loaded_options l("ReachableAddresses *:80,*:443\n");
  ASSERT_EQ(0, l.result);
  for (firewall_connection_t fw : {FIREWALL_CONN_OR, FIREWALL_CONN_DIR}) {
    SCOPED_TRACE(fw);
    EXPECT_TRUE(allows("192.0.2.1", 443, fw));
    EXPECT_TRUE(allows("192.0.2.1", 80, fw));
    EXPECT_FALSE(allows("192.0.2.1", 9001, fw));
    EXPECT_TRUE(allows("[2001:db8::1]", 443, fw));
    EXPECT_FALSE(allows("[2001:db8::1]", 9001, fw));
  }
  EXPECT_TRUE(firewall_is_fascist_or());
  EXPECT_TRUE(firewall_is_fascist_dir());
}

// Setting only the relay option does not leave directory connections unrestricted: they are
// refused even on ports 80 and 9030, which no entry mentions.
TEST(ReachableAddr, ORAddressesAloneCloseTheDirectoryList) {
  loaded_options l("ReachableORAddresses accept *:9001\n");
  EXPECT_TRUE(allows("192.0.2.1", 9001, FIREWALL_CONN_OR));
  EXPECT_FALSE(allows("192.0.2.1", 9030, FIREWALL_CONN_OR));
  EXPECT_FALSE(allows("192.0.2.1", 9030, FIREWALL_CONN_DIR));
  EXPECT_FALSE(allows("192.0.2.1", 80, FIREWALL_CONN_DIR));
}

// The settings are accepted despite the warnings, so each row expects result 0 along with its
// message.
TEST(ReachableAddr, WarningsOfTheReachableOptions) {
  struct row_t {
    const char *name;
    const char *options;
    const char *warning;
  } rows[] = {
      {"three set",
       "ReachableAddresses *:80\nReachableORAddresses *:443\n"
       "ReachableDirAddresses *:80\n",
       "Both ReachableDirAddresses and ReachableORAddresses are set. "
       "ReachableAddresses setting will be ignored."},
      {"IPv4 rejected", "ReachableAddresses reject *4:*, accept *6:*\n",
       "You have set ClientUseIPv4 1, but ReachableAddresses, "
       "ReachableORAddresses, or ReachableDirAddresses reject all IPv4 "
       "addresses. Vek will not connect using IPv4."},
      {"IPv6 rejected", "ReachableAddresses reject *6:*, accept *4:*\n",
       "reject all IPv6 addresses. Vek will not connect using IPv6."},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Created inside the loop so that the lists and captured messages of one row are gone before
    // the next row starts.
    loaded_options l(r.options);
    EXPECT_EQ(0, l.result);
    EXPECT_TRUE(l.logs.has(LOG_WARN, r.warning));
  }
}

// Most blocks look at the options alone, without loading any lists. Each block keeps its own
// options object, so the settings of one do not carry over to the next.
TEST(ReachableAddr, FamilyUseAndPreference) {
  {
    installed_options o;
    EXPECT_TRUE(reachable_addr_use_ipv6(o.get()));
    EXPECT_FALSE(reachable_addr_prefer_ipv6_orport(o.get()));
    EXPECT_FALSE(reachable_addr_prefer_ipv6_dirport(o.get()));
    EXPECT_FALSE(firewall_is_fascist_or());
  }
  {
    // Switching off both families still leaves IPv6 in use: ClientUseIPv4 0 outweighs
    // ClientUseIPv6 0. Losing IPv4 also counts as a restriction for both firewall checks, although
    // no address list is set.
    installed_options o("ClientUseIPv4 0\nClientUseIPv6 0\n");
    EXPECT_TRUE(reachable_addr_use_ipv6(o.get()));
    EXPECT_TRUE(reachable_addr_prefer_ipv6_orport(o.get()));
    EXPECT_TRUE(reachable_addr_prefer_ipv6_dirport(o.get()));
    EXPECT_TRUE(firewall_is_fascist_or());
    EXPECT_TRUE(firewall_is_fascist_dir());
    EXPECT_FALSE(allows("192.0.2.1", 443, FIREWALL_CONN_OR));
  }
  {
    // The relay and directory preferences are independent, so setting one must not move the other.
    installed_options o("ClientPreferIPv6ORPort 1\n");
    EXPECT_TRUE(reachable_addr_prefer_ipv6_orport(o.get()));
    EXPECT_FALSE(reachable_addr_prefer_ipv6_dirport(o.get()));
  }
  {
    // With IPv6 off an IPv6 address is refused outright, while IPv4 stays open because no list
    // restricts it.
    installed_options o("ClientUseIPv6 0\n");
    EXPECT_FALSE(reachable_addr_use_ipv6(o.get()));
    EXPECT_FALSE(allows("[2001:db8::1]", 443, FIREWALL_CONN_OR));
    EXPECT_TRUE(allows("192.0.2.1", 443, FIREWALL_CONN_OR));
  }
  {
    installed_options o("ClientUseIPv4 0\nORPort 9001\n");
    // The server role is read from this field, so the test sets it directly on top of the ORPort
    // text.
    o.get()->ORPort_set = 1;
    // For a client, ClientUseIPv4 0 leads to an IPv6 preference, as the second block shows. A
    // server ignores the setting both here and in the address check below.
    EXPECT_FALSE(reachable_addr_prefer_ipv6_orport(o.get()))
        << "a server never prefers IPv6";
    EXPECT_TRUE(allows("192.0.2.1", 443, FIREWALL_CONN_OR))
        << "a server still uses IPv4";
  }
}

TEST(ReachableAddr, AllowsRefusesUnusableInput) {
  installed_options o;
  const vek_addr_t a = addr_of("192.0.2.1"), v6 = addr_of("[2001:db8::1]");
  vek_addr_t null4;
  vek_addr_make_null(&null4, AF_INET);
  EXPECT_FALSE(reachable_addr_allows(nullptr, 80, nullptr, 0, 0));
  EXPECT_FALSE(reachable_addr_allows(&null4, 80, nullptr, 0, 0));
  EXPECT_FALSE(reachable_addr_allows(&a, 0, nullptr, 0, 0));
  EXPECT_TRUE(reachable_addr_allows(&a, 80, nullptr, 0, 0));
  // The last two arguments are "preferred family only" and "prefer IPv6". With 1, 1 only IPv6
  // passes. With 1, 0 only IPv4 would, so the IPv6 address is refused.
  EXPECT_FALSE(reachable_addr_allows(&a, 80, nullptr, 1, 1));
  EXPECT_TRUE(reachable_addr_allows(&v6, 80, nullptr, 1, 1));
  EXPECT_FALSE(reachable_addr_allows(&v6, 80, nullptr, 1, 0));
  log_capture logs;
  // A connection kind outside the handled values is refused and logged, instead of falling back to
  // one of the two lists.
  EXPECT_FALSE(reachable_addr_allows_addr(&a, 80, firewall_connection_t(7), 0, 0));
  EXPECT_TRUE(logs.has(LOG_WARN, "Bad firewall_connection_t value 7."));
}

struct choose_row {
  const char *name;
  const char *options;
  const char *ipv4;  // NULL: none
  const char *ipv6;
  // pref_only limits the choice to the preferred family. Without it the other family is tried as a
  // second pass.
  int pref_only, pref_ipv6;
  const char *chosen;  // NULL: none
};

// The preferred family is tried first and the other one next, unless pref_only is set. An
// IPv6-only node with IPv4 preferred is therefore chosen when pref_only is 0 and yields nothing
// when it is 1. The last row shows the reverse fallback, from a blocked IPv6 address to IPv4.
TEST(ReachableAddr, ChooseBase) {
  const choose_row rows[] = {
      {"IPv4 first", "", "192.0.2.1", "[2001:db8::1]", 0, 0, "192.0.2.1:9001"},
      {"IPv6 preferred", "", "192.0.2.1", "[2001:db8::1]", 0, 1,
       "[2001:db8::1]:9001"},
      {"IPv6-only node without IPv6", "ClientUseIPv6 0\n", nullptr,
       "[2001:db8::1]", 0, 0, nullptr},
      {"IPv6-only node, second pass", "", nullptr, "[2001:db8::1]", 0, 0,
       "[2001:db8::1]:9001"},
      {"IPv6-only node, preferred only", "", nullptr, "[2001:db8::1]", 1, 0,
       nullptr},
      {"preferred family unreachable", "ReachableAddresses reject *6:*, accept *:*\n",
       "192.0.2.1", "[2001:db8::1]", 0, 1, "192.0.2.1:9001"},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    loaded_options l(r.options);
    // Each row supplies an IPv6 address, whereas IPv4 may be absent. In that case v4 stays unset
    // and a null pointer is passed in its place.
    vek_addr_t v4, v6 = addr_of(r.ipv6);
    if (r.ipv4)
      v4 = addr_of(r.ipv4);
    // Not initialised here, so the checks for "no choice" depend on the call writing a null
    // address and port 0 itself.
    vek_addr_port_t ap;
    // Each address has a relay port 9001 and a directory port 9030. The relay connection kind
    // selects the first, hence the 9001 in the expected results.
    reachable_addr_choose_base(r.ipv4 ? &v4 : nullptr, 9001, 9030, &v6, 9001,
                               9030, FIREWALL_CONN_OR, r.pref_only,
                               r.pref_ipv6, &ap);
    if (!r.chosen) {
      EXPECT_TRUE(vek_addr_is_null(&ap.addr));
      EXPECT_EQ(0, ap.port);
    } else {
      EXPECT_STREQ(r.chosen, fmt_addrport(&ap.addr, ap.port));
    }
  }
  loaded_options l("");
  const vek_addr_t v4 = addr_of("192.0.2.1"), v6 = addr_of("[2001:db8::1]");
  // A directory port of 0 makes the IPv4 side unusable, so the answer comes from IPv6 port 9030.
  // With both directory ports at 0, the next call has nothing left and refuses.
  EXPECT_TRUE(reachable_addr_allows_base(&v4, 9001, 0, &v6, 9001, 9030,
                                         FIREWALL_CONN_DIR, 0, 0))
      << "the IPv6 directory port stands in";
  EXPECT_FALSE(reachable_addr_allows_base(&v4, 9001, 0, &v6, 9001, 0,
                                          FIREWALL_CONN_DIR, 0, 0));
}

// Returns a new specifier that the caller must release with link_specifier_free. The type has to
// match the fields that are filled in: 0 goes with the un_ipv4 fields and 1, in ls_v6, with the
// un_ipv6 ones.
link_specifier_t *ls_v4(const char *addr, uint16_t port) {
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 0);
  const vek_addr_t a = addr_of(addr);
  link_specifier_set_un_ipv4_addr(ls, vek_addr_to_ipv4h(&a));
  link_specifier_set_un_ipv4_port(ls, port);
  return ls;
}

link_specifier_t *ls_v6(const char *addr, uint16_t port) {
  link_specifier_t *ls = link_specifier_new();
  link_specifier_set_ls_type(ls, 1);
  const vek_addr_t a = addr_of(addr);
  // An IPv6 address is 16 bytes and is copied as it stands. The copy matters because the source
  // lives in the local variable a.
  memcpy(link_specifier_getarray_un_ipv6_addr(ls), vek_addr_to_in6_addr8(&a),
         16);
  link_specifier_set_un_ipv6_port(ls, port);
  return ls;
}

TEST(ReachableAddr, ChooseFromLinkSpecifiers) {
  struct row_t {
    const char *name;
    const char *options;
    std::vector<link_specifier_t *> specs;
    const char *chosen;
    const char *warning;
  };
  // The rows hold plain pointers, and copying them into the vector copies no specifier. Each one
  // is released exactly once, at the end of its loop round.
  std::vector<row_t> rows = {
      {"first IPv4 wins", "",
       {ls_v4("192.0.2.1", 9001), ls_v4("192.0.2.2", 9002)},
       "192.0.2.1:9001", nullptr},
      {"IPv6 only, IPv6 off", "ClientUseIPv6 0\n",
       {ls_v6("2001:db8::1", 9001)}, nullptr, nullptr},
      {"IPv6 only", "", {ls_v6("2001:db8::1", 9001)}, "[2001:db8::1]:9001",
       nullptr},
      {"empty", "", {}, nullptr, "Link specifiers are empty"},
  };
  link_specifier_t *legacy = link_specifier_new();
  // Type 2 is neither of the two address types, so the list is not empty but offers no usable
  // address. That gives a different warning from the empty list.
  link_specifier_set_ls_type(legacy, 2);
  rows.push_back({"neither family", "", {legacy}, nullptr,
                  "None of our link specifiers have IPv4 or IPv6"});
  for (auto &r : rows) {
    SCOPED_TRACE(r.name);
    loaded_options l(r.options);
    // Only borrows the specifiers from the row, so they are freed separately from the list.
    smartlist_t *list = smartlist_new();
    for (auto *ls : r.specs)
      smartlist_add(list, ls);
    vek_addr_port_t ap;
    reachable_addr_choose_from_ls(list, 0, &ap);
    // A row without a choice must leave a null address, whether or not it also expects a warning.
    // An IPv6-only list with IPv6 switched off is refused with no warning expected.
    if (r.chosen) {
      EXPECT_STREQ(r.chosen, fmt_addrport(&ap.addr, ap.port));
    } else {
      EXPECT_TRUE(vek_addr_is_null(&ap.addr));
    }
    if (r.warning) {
      EXPECT_TRUE(l.logs.has(LOG_WARN, r.warning));
    }
    for (auto *ls : r.specs)
      link_specifier_free(ls);
    smartlist_free(list);
  }
  loaded_options l("");
  vek_addr_port_t ap;
  // A missing list is told apart from an empty one by its own message.
  reachable_addr_choose_from_ls(nullptr, 0, &ap);
  EXPECT_TRUE(l.logs.has(LOG_WARN, "Unknown or missing link specifiers"));
}

// Checks what each listener list does when unset and when an address matches nothing. The metrics
// list refuses in both cases, the directory list admits in both.
TEST(AccessPolicy, ListenerLists) {
  const vek_addr_t lo1 = addr_of("127.0.0.1"), lo2 = addr_of("127.0.0.2"),
                   v6 = addr_of("[::1]");
  {
    loaded_options l("");
    EXPECT_TRUE(socks_policy_permits_address(&lo2)) << "unset admits all";
    EXPECT_TRUE(dir_policy_permits_address(&lo2));
    EXPECT_FALSE(metrics_policy_permits_address(&lo1)) << "unset refuses all";
  }
  {
    loaded_options l(
        "SocksPolicy accept 127.0.0.1:9999, reject *\n"
        "DirPolicy reject 127.0.0.2\nMetricsPortPolicy accept 127.0.0.1\n");
    ASSERT_EQ(0, l.result);
    EXPECT_TRUE(
        l.logs.has(LOG_WARN, "Ignoring ports in SocksPolicy option."));
    // Only SocksPolicy names a port, so the other two options must not log this.
    EXPECT_EQ(1, l.logs.count("Ignoring ports in"));
    EXPECT_TRUE(socks_policy_permits_address(&lo1));
    EXPECT_FALSE(socks_policy_permits_address(&lo2));
    EXPECT_FALSE(socks_policy_permits_address(&v6));
    EXPECT_FALSE(dir_policy_permits_address(&lo2));
    EXPECT_TRUE(dir_policy_permits_address(&lo1));
    EXPECT_TRUE(metrics_policy_permits_address(&lo1));
    EXPECT_FALSE(metrics_policy_permits_address(&lo2));
    EXPECT_FALSE(metrics_policy_permits_address(&v6));
  }
}

TEST(AccessPolicy, FailedMetricsLoadRefusesAll) {
  const vek_addr_t lo1 = addr_of("127.0.0.1");
  installed_options good("MetricsPortPolicy accept 127.0.0.1\n");
  ASSERT_EQ(0, policies_parse_from_options(good.get()));
  ASSERT_TRUE(metrics_policy_permits_address(&lo1));
  log_capture logs;
  // The first entry is valid and would admit the address, and the second cannot be parsed. Keeping
  // the valid part would therefore show up as an admitted address.
  installed_options bad("MetricsPortPolicy accept 127.0.0.1, accept nowhere\n");
  EXPECT_EQ(-1, policies_parse_from_options(bad.get()));
  EXPECT_FALSE(metrics_policy_permits_address(&lo1));
  // Called by hand because this test does not use loaded_options, which would otherwise free the
  // lists.
  policies_free_all();
}

TEST(AccessPolicy, AuthorityListsWithCountries) {
  temp_dir dir;
  // 192.0.2.0/24 is "zz", 198.51.100.0/24 is "yy".
  const std::string db = dir.put("geoip",
                                 "3221225984,3221226239,ZZ\n"
                                 "3325256704,3325256959,YY\n");
  ASSERT_EQ(0, geoip_load_file(AF_INET, db.c_str(), LOG_WARN));
  const vek_addr_t zz = addr_of("192.0.2.7"), yy = addr_of("198.51.100.7"),
                   other = addr_of("203.0.113.7");
  {
    // Each address is listed by a different route: zz by country for BadExit and Reject and by
    // address for Invalid, yy by address for Reject and by country for MiddleOnly, and other by
    // address for HSDir.
    loaded_options l("AuthDirBadExitCCs zz\nAuthDirReject 198.51.100.0/24\n"
                     "AuthDirRejectCCs ZZ\nAuthDirHSDir 203.0.113.0/24\n"
                     "AuthDirInvalid 192.0.2.7\nAuthDirMiddleOnlyCCs yy\n");
    ASSERT_EQ(0, l.result);
    EXPECT_TRUE(authdir_policy_badexit_address(&zz, 9001))
        << "listed by country alone";
    EXPECT_FALSE(authdir_policy_badexit_address(&yy, 9001));
    // The permits and valid checks return false for a listed address. The badexit, middleonly and
    // hsdir checks return true for one.
    EXPECT_FALSE(authdir_policy_permits_address(&yy, 9001))
        << "listed by address";
    EXPECT_FALSE(authdir_policy_permits_address(&zz, 9001))
        << "listed by country, case ignored";
    EXPECT_TRUE(authdir_policy_permits_address(&other, 9001));
    EXPECT_FALSE(authdir_policy_valid_address(&zz, 9001));
    EXPECT_TRUE(authdir_policy_valid_address(&yy, 9001));
    EXPECT_TRUE(authdir_policy_middleonly_address(&yy, 9001));
    EXPECT_FALSE(authdir_policy_middleonly_address(&other, 9001));
    EXPECT_TRUE(authdir_policy_hsdir_address(&other, 9001));
    EXPECT_FALSE(authdir_policy_hsdir_address(&zz, 9001));
  }
  {
    loaded_options l("");
    EXPECT_FALSE(authdir_policy_hsdir_address(&other, 9001))
        << "an unset list lists nobody";
    EXPECT_FALSE(authdir_policy_badexit_address(&zz, 9001));
  }
  // The country data is global and separate from the policy lists, so policies_free_all in
  // loaded_options does not stand in for this call.
  geoip_free_all();
}

TEST(PolicyOptions, ValidationNamesTheBadOption) {
  const char *const options[] = {
      "ExitPolicy",         "DirPolicy",           "SocksPolicy",
      "AuthDirReject",      "AuthDirInvalid",      "AuthDirBadExit",
      "AuthDirMiddleOnly",  "AuthDirHSDir",        "ReachableAddresses",
      "ReachableORAddresses", "ReachableDirAddresses", "MetricsPortPolicy",
  };
  for (const char *name : options) {
    SCOPED_TRACE(name);
    log_capture logs;
    // A valid entry comes before the bad one, so validation has to read the whole list and not
    // stop at the first entry that parses.
    installed_options o(std::string(name) + " accept 1.2.3.4:80, reject bogus\n");
    char *msg = nullptr;
    EXPECT_EQ(-1, validate_addr_policies(o.get(), &msg));
    // The null check keeps std::string from being built from a null pointer, so a missing message
    // shows up as a failed comparison.
    EXPECT_EQ("Error in " + std::string(name) + " entry.",
              msg ? std::string(msg) : "");
    vek_free(msg);
  }
  installed_options good(
      "ExitPolicy accept *:80\nSocksPolicy accept 127.0.0.1\n"
      "ReachableAddresses *:443\nMetricsPortPolicy accept 127.0.0.1\n");
  char *msg = nullptr;
  EXPECT_EQ(0, validate_addr_policies(good.get(), &msg));
  // On success the message pointer is left null, so there is nothing to free.
  EXPECT_EQ(nullptr, msg);
}

TEST(PolicyOptions, DefaultExitNoticeOncePerProcess) {
  // One capture spans both rounds, since the point is the total number of notices and not the
  // number per round.
  log_capture logs;
  for (int i = 0; i < 2; ++i) {
    // Fresh options in each round show that the memory of having logged the notice is not kept in
    // the options object.
    installed_options o("ORPort 9001\n");
    o.get()->ORPort_set = 1;
    char *msg = nullptr;
    EXPECT_EQ(0, validate_addr_policies(o.get(), &msg));
    vek_free(msg);
  }
  // Holds only if nothing earlier in the process has already triggered the notice. The other
  // validation test in this file leaves ORPort_set alone, and new tests that set it would need the
  // same care.
  EXPECT_EQ(1, logs.count("By default, Vek does not run as an exit relay."));
}

}  // namespace
