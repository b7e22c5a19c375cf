// Families and relations between nodes, router sets over nodes, and the
// exit-policy questions about nodes.
#include "app/config/or_options_st.h"
#include "core/or/policy/exit_policy.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/nodelist/nodefamily.h"
#include "feature/nodelist/nodefamily_st.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "feature/nodelist/node_fixture.h"

namespace {

// Copies the text into a std::string before releasing the buffer with vek_free_, so callers hand
// over ownership of s and can compare the result without cleaning up. s must not be null, because
// std::string cannot be built from a null pointer.
std::string take(char *s) {
  std::string out(s);
  vek_free_(s);
  return out;
}

TEST(NodeFamily, ParseCanonicalizeAndIntern) {
  const std::string fp = "ABCDEF0123456789ABCDEF0123456789ABCDEF01";
  // Three words go in, but "B" and "b" fold to the same lower-case nickname, so two members
  // remain. Formatting puts the identity ahead of the nickname, whatever order the input had.
  nodefamily_t *f = nodefamily_parse(("B $" + fp + " b").c_str(), nullptr, 0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->n_members, 2);
  EXPECT_EQ(take(nodefamily_format(f)), "$" + fp + " b");
  EXPECT_TRUE(nodefamily_contains_nickname(f, "B"));
  nodefamily_t *x1 = nodefamily_parse("x y", nullptr, 0);
  nodefamily_t *x2 = nodefamily_parse("y x", nullptr, 0);
  // Compares pointers, not contents: "x y" and "y x" reduce to the same members, so the second
  // parse returns the first object and raises its refcnt to 2.
  EXPECT_EQ(x1, x2);
  EXPECT_EQ(x1->refcnt, 2);
  // The flag makes one malformed member fail the whole parse. Without it, as in the next call,
  // "not-a-name" is dropped and "x" alone remains.
  EXPECT_EQ(nodefamily_parse("x not-a-name", nullptr,
                             NODEFAMILY_REJECT_MALFORMED),
            nullptr);
  nodefamily_t *lenient = nodefamily_parse("x not-a-name", nullptr, 0);
  ASSERT_NE(lenient, nullptr);
  EXPECT_EQ(lenient->n_members, 1);
  nodefamily_free(lenient);
  // x1 and x2 are one object holding two references, so both calls are needed to balance the two
  // parses.
  nodefamily_free(x1);
  nodefamily_free(x2);
  nodefamily_free(f);

  const std::string self(20, '\x11');
  const std::string canon = take(nodefamily_canonicalize(
      "Zed $abcdef0123456789abcdef0123456789abcdef01 weird!",
      reinterpret_cast<const uint8_t *>(self.data()), 0));
  // Canonical text lists identities first in upper-case hex, with the caller's own (twenty 0x11
  // bytes) added to them. The nickname is folded to lower case, while "weird!" is kept as written,
  // although parsing would drop or reject a malformed word.
  EXPECT_EQ(canon, "$" + hex(self) + " $" + fp + " weird! zed");
  const std::string eq = take(nodefamily_canonicalize(
      ("$" + fp + "=Named").c_str(), nullptr, 0));
  // The "=Named" suffix is dropped, leaving the bare identity. With a null identity argument
  // nothing is added to the list.
  EXPECT_EQ(eq, "$" + fp);
}

// Six relays addressed by index. A test edits their addresses first, then installs the consensus,
// then attaches descriptors through with_family(), so that entry and descriptor agree on the
// address.
struct Relations : NodeFixture {
  void SetUp() override { update_approx_time(now); }
  std::vector<dirdocs_relay> relays = make_relays(6, 11);
  node_t *node(int i) {
    return node_get_mutable_by_id(relays[size_t(i)].identity.data());
  }
  // Builds a descriptor that repeats relay i's current nickname, identity, address and port, gives
  // it the declared family and attaches it to the node. An empty argument produces an empty list
  // rather than a null one. A second call for the same relay replaces the earlier descriptor, and
  // with it the earlier family.
  routerinfo_t *with_family(int i, std::vector<std::string> family) {
    routerinfo_t *ri = descriptor(relays[size_t(i)].nickname,
                                  relays[size_t(i)].identity,
                                  relays[size_t(i)].ipv4.c_str(),
                                  relays[size_t(i)].or_port);
    ri->declared_family = smartlist_new();
    for (const std::string &m : family)
      smartlist_add_strdup(ri->declared_family, m.c_str());
    nodelist_set_routerinfo(ri, nullptr);
    return ri;
  }
  // Counts the distinct nodes in the family of node i, the node itself included, so a relay
  // without relatives gives 1. Sorting has to come before smartlist_uniq, which compares
  // neighbours only. No free function is passed for dropped duplicates, because the list merely
  // borrows nodes from the node list.
  int family_size(int i) {
    smartlist_t *out = smartlist_new();
    nodelist_add_node_and_family(out, node(i));
    smartlist_sort_pointers(out);
    smartlist_uniq(
        out,
        [](const void **a, const void **b) {
          return *a < *b ? -1 : int(*a > *b);
        },
        nullptr);
    const int n = smartlist_len(out);
    smartlist_free(out);
    return n;
  }
};

TEST_F(Relations, FamilyTable) {
  relays[0].ipv4 = "192.0.2.1";
  relays[1].ipv4 = "192.0.99.7";
  relays[2].ipv4 = "198.51.100.1";
  relays[3].ipv4 = "203.0.113.1";
  relays[4].ipv4 = "203.0.200.1";
  relays[5].ipv4 = "100.64.0.1";
  options.get()->EnforceDistinctSubnets = 0;
  install(relays);
  // 2 and 3 list each other; 3 names 4, which does not answer.
  with_family(2, {"relay3"});
  // Relay 2 names relay 3 by nickname while relay 3 answers by identity with a "~" name, so the
  // mutual match has to work across both forms.
  with_family(3, {"$" + hex(relays[2].identity) + "~relay2", "relay4"});
  with_family(4, {"$" + hex(relays[0].identity)});
  routerinfo_t *ids5 = with_family(5, {});
  // The declared lists of relays 1 and 5 are empty, so the shared family id is the only thing that
  // can join them.
  ids5->family_ids = smartlist_new();
  smartlist_add_strdup(ids5->family_ids, "ed25519:shared");
  routerinfo_t *ids1 = with_family(1, {});
  ids1->family_ids = smartlist_new();
  smartlist_add_strdup(ids1->family_ids, "ed25519:shared");

  struct Row {
    const char *name;
    int a, b;
    bool want;
  } rows[] = {
      {"same /16 without EnforceDistinctSubnets", 0, 1, false},
      {"mutual family lists", 2, 3, true},
      {"one-way family list", 3, 4, false},
      {"family ids in common", 1, 5, true},
      {"strangers", 0, 5, false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(nodes_in_same_family(node(row.a), node(row.b)), row.want);
    // The relation has to be symmetric. For the one-way row, the swapped order also makes sure
    // that being named is no more sufficient than naming.
    EXPECT_EQ(nodes_in_same_family(node(row.b), node(row.a)), row.want);
  }
  EXPECT_EQ(family_size(2), 2);
  // Relay 3 names relay 4, and relay 4 names relay 0, but neither is answered, so relay 4 is left
  // alone in its family.
  EXPECT_EQ(family_size(4), 1);

  options.get()->EnforceDistinctSubnets = 1;
  EXPECT_TRUE(nodes_in_same_family(node(0), node(1)));
  EXPECT_EQ(family_size(0), 2);

  // A family element with "$" names by identity only, never by nickname.
  options.get()->EnforceDistinctSubnets = 0;
  with_family(0, {"$relay4"});
  // This half of the pair is a valid reference to relay 0, so the false result below depends on
  // "$relay4" alone failing to match.
  with_family(4, {"relay0"});
  EXPECT_FALSE(nodes_in_same_family(node(0), node(4)));
}

TEST_F(Relations, ConsensusSwitchesAndConfiguredSets) {
  options.get()->EnforceDistinctSubnets = 0;
  // Both parameters are 0, so the mutual lists set up next, which would be enough in FamilyTable,
  // count for nothing.
  install(relays, "use-family-ids=0 use-family-lists=0");
  with_family(2, {"relay3"});
  with_family(3, {"relay2"});
  EXPECT_FALSE(nodes_in_same_family(node(2), node(3)));
  EXPECT_EQ(family_size(2), 1);
  routerset_t *set = routerset_new();
  ASSERT_EQ(0, routerset_parse(set, "relay2,relay3", "NodeFamily"));
  options.get()->NodeFamily_ = smartlist_new();
  // The options now hold this pointer, so the set must stay alive for the checks below. A
  // configured NodeFamily joins its members even while the consensus switches family lists and ids
  // off.
  smartlist_add(options.get()->NodeFamily_, set);
  EXPECT_TRUE(nodes_in_same_family(node(2), node(3)));
  EXPECT_EQ(family_size(2), 2);
}

struct RouterSets : NodeFixture {
  void SetUp() override { update_approx_time(now); }
  std::vector<dirdocs_relay> relays = make_relays(6, 12);
  const node_t *node(int i) {
    return node_get_by_id(relays[size_t(i)].identity.data());
  }
};

TEST_F(RouterSets, MembershipTable) {
  relays[1].ipv4 = "10.1.2.3";
  install(relays);
  struct Row {
    const char *name;
    std::string text;
    int relay;
    // The result is a kind of match, not a plain yes or no: 4 for a nickname or identity, 3 for a
    // network or "*", and 0 for no match.
    int want;
  } rows[] = {
      {"nickname", "relay0", 0, 4},
      {"nickname in another case", "RELAY0", 0, 4},
      {"identity with a name", "$" + hex(relays[2].identity) + "=x", 2, 4},
      {"network", "10.0.0.0/8", 1, 3},
      {"everything", "*", 3, 3},
      {"another relay's name", "relay0", 3, 0},
      {"unknown country without GeoIP", "{us}", 3, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    routerset_t *set = routerset_new();
    ASSERT_EQ(0, routerset_parse(set, row.text.c_str(), "Test"));
    EXPECT_EQ(routerset_contains_node(set, node(row.relay)), row.want);
    routerset_free(set);
  }
  EXPECT_EQ(routerset_contains_node(nullptr, node(0)), 0);
}

TEST_F(RouterSets, ParseKeepsMalformedAndIgnoredApart) {
  log_capture logs;
  routerset_t *set = routerset_new();
  // A malformed element makes the call return -1, yet parsing goes on and "relay1" still ends up
  // in the set. A caller that ignores the result therefore works with a partial set.
  EXPECT_EQ(-1, routerset_parse(set, "foo-bar,relay1", "Test"));
  EXPECT_EQ(take(routerset_to_string(set)), "relay1");
  routerset_free(set);
  // An IPv4 address under reject6 is ignored, not malformed.
  set = routerset_new();
  EXPECT_EQ(0, routerset_parse(set, "reject6 192.0.2.1,relay2", "Test"));
  EXPECT_EQ(take(routerset_to_string(set)), "relay2");
  EXPECT_TRUE(routerset_is_list(set));
  // The capture has been running since the start of the test, so it holds messages from both
  // parses: the notice from the reject6 text and the warning from the "foo-bar" one.
  EXPECT_TRUE(logs.has(LOG_NOTICE, "is ignored. Using the remainder"));
  EXPECT_TRUE(logs.has(LOG_WARN, "'foo-bar' in Test is malformed"));
  routerset_free(set);
}

TEST_F(RouterSets, ListingMatchesAWalk) {
  relays[4].ipv4 = "10.9.9.9";
  install(relays);
  const char *texts[] = {"relay1,relay3", "relay1,10.0.0.0/8", "*"};
  routerset_t *exclude = routerset_new();
  ASSERT_EQ(0, routerset_parse(exclude, "relay3", "Exclude"));
  for (const char *text : texts) {
    SCOPED_TRACE(text);
    routerset_t *set = routerset_new();
    ASSERT_EQ(0, routerset_parse(set, text, "Test"));
    smartlist_t *got = smartlist_new();
    routerset_get_all_nodes(got, set, exclude, 1);
    smartlist_t *walk = smartlist_new();
    // Rebuilds the expected listing from the definition: a node belongs if the set contains it and
    // the exclusion does not.
    for (node_t *n : smartlist_items<node_t>(nodelist_get_list())) {
      if (routerset_contains_node(set, n) &&
          !routerset_contains_node(exclude, n))
        smartlist_add(walk, n);
    }
    // smartlist_ptrs_eq compares position by position, so both lists are sorted to make the check
    // independent of listing order.
    smartlist_sort_pointers(got);
    smartlist_sort_pointers(walk);
    EXPECT_TRUE(smartlist_ptrs_eq(got, walk));
    // Subtracting the set from every node leaves the others.
    smartlist_t *rest = smartlist_new();
    smartlist_add_all(rest, nodelist_get_list());
    routerset_subtract_nodes(rest, set);
    for (node_t *n : smartlist_items<node_t>(rest))
      EXPECT_EQ(routerset_contains_node(set, n), 0);
    // Each node must be counted once. The walk leaves out relay 3, the one excluded relay, so it
    // is added back when the set contains it. For "relay1,relay3" that is 4 + 1 + 1 = 6, and for
    // "*" it is 0 + 5 + 1 = 6.
    EXPECT_EQ(smartlist_len(rest) + smartlist_len(walk) +
                  (routerset_contains_node(set, node(3)) ? 1 : 0),
              smartlist_len(nodelist_get_list()));
    smartlist_free(rest);
    smartlist_free(got);
    smartlist_free(walk);
    routerset_free(set);
  }
  routerset_free(exclude);
}

TEST_F(RouterSets, NodePolicyTable) {
  install(relays);
  node_t *with_ri = node_get_mutable_by_id(relays[0].identity.data());
  routerinfo_t *ri = descriptor("relay0", relays[0].identity);
  // Gives relay 0 a real exit policy, while relay 1 keeps nothing but its consensus entry. The
  // table below contrasts the two.
  add_policy(ri, "accept *:80,reject *:*");
  nodelist_set_routerinfo(ri, nullptr);
  node_t *bare = node_get_mutable_by_id(relays[1].identity.data());
  vek_addr_t v4, v6;
  vek_addr_parse(&v4, "203.0.113.5");
  vek_addr_parse(&v6, "[2001:db8::1]");
  struct Row {
    const char *name;
    const node_t *node;
    const vek_addr_t *addr;
    uint16_t port;
    addr_policy_result_t want;
  } rows[] = {
      {"descriptor accepts", with_ri, &v4, 80, POLICY_ACCEPTED},
      {"descriptor rejects", with_ri, &v4, 25, POLICY_REJECTED},
      {"IPv6 without a short policy", with_ri, &v6, 80, POLICY_REJECTED},
      {"no documents", bare, &v4, 80, POLICY_PROBABLY_REJECTED},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(compare_vek_addr_to_node_policy(row.addr, row.port, row.node),
              row.want);
  }
  EXPECT_EQ(router_find_exact_exit_enclave("203.0.113.5", 80), nullptr);
  EXPECT_EQ(router_find_exact_exit_enclave("192.0.2.1", 80), with_ri);
  EXPECT_EQ(router_find_exact_exit_enclave("192.0.2.1", 25), nullptr);
  EXPECT_EQ(router_find_exact_exit_enclave("relay.example", 80), nullptr);
  EXPECT_FALSE(router_exit_policy_all_nodes_reject(&v4, 80, 0));
  // The refusal is stored apart from the descriptor, whose policy still accepts port 80 once the
  // refusal is gone. Relays without documents are only probably rejecting, and that is enough for
  // the all-nodes question to turn true.
  policies_set_node_exitpolicy_to_reject_all(with_ri);
  EXPECT_EQ(compare_vek_addr_to_node_policy(&v4, 80, with_ri),
            POLICY_REJECTED);
  EXPECT_TRUE(router_exit_policy_all_nodes_reject(&v4, 80, 0));
  install(relays);  // a new consensus forgets the refusal
  EXPECT_EQ(compare_vek_addr_to_node_policy(&v4, 80, with_ri),
            POLICY_ACCEPTED);
}

TEST_F(RouterSets, ReachableAddressesOfNodesAndEntries) {
  install(relays);
  const node_t *n = node(2);
  EXPECT_TRUE(reachable_addr_allows_node(n, FIREWALL_CONN_OR, 0));
  EXPECT_TRUE(reachable_addr_allows_rs(n->rs, FIREWALL_CONN_OR, 0));
  EXPECT_FALSE(reachable_addr_allows_rs(nullptr, FIREWALL_CONN_OR, 0));
  vek_addr_port_t ap;
  reachable_addr_choose_from_node(n, FIREWALL_CONN_OR, 0, &ap);
  // The node and its consensus entry lead to the same ORPort, and the address chosen is the IPv4
  // one from the consensus.
  EXPECT_STREQ(fmt_addr(&ap.addr), relays[2].ipv4.c_str());
  EXPECT_EQ(ap.port, relays[2].or_port);
  reachable_addr_choose_from_rs(n->rs, FIREWALL_CONN_OR, 0, &ap);
  EXPECT_EQ(ap.port, relays[2].or_port);
}

TEST_F(RouterSets, MicrodescriptorPredicates) {
  or_options_t *o = options.get();
  struct Row {
    const char *name;
    int use_md, useless, bridge;
    bool use, fetch_md, fetch_ri;
    int flavor;
  } rows[] = {
      {"auto", -1, 0, 0, true, true, false, FLAV_MICRODESC},
      {"off", 0, 0, 0, false, false, true, FLAV_NS},
      {"off, useless wanted", 0, 1, 0, false, true, true, FLAV_NS},
      {"on, bridge relay", 1, 0, 1, true, true, true, FLAV_MICRODESC},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The predicates take the options as an argument, but usable_consensus_flavor() takes none, so
    // the table edits the installed options object instead of a copy.
    o->UseMicrodescriptors = row.use_md;
    o->FetchUselessDescriptors = row.useless;
    o->BridgeRelay = row.bridge;
    EXPECT_EQ(we_use_microdescriptors_for_circuits(o), row.use);
    // Fetching is wider than using. In the third row circuits do not use microdescriptors, yet
    // FetchUselessDescriptors causes both kinds to be fetched. In the last row BridgeRelay adds
    // router descriptors. The flavor follows use alone.
    EXPECT_EQ(we_fetch_microdescriptors(o), row.fetch_md);
    EXPECT_EQ(we_fetch_router_descriptors(o), row.fetch_ri);
    EXPECT_EQ(usable_consensus_flavor(), row.flavor);
  }
}

}  // namespace
