// Node selection over generated consensuses: the requirement flags, the
// bandwidth weights of each rule, the weighted draw (checked statistically,
// 20000 draws, bounds of five standard deviations) and the random choice
// with its exclusions and its one relaxation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/policy/reachable_addr.h"
#include "core/or/reasons.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/select_fixture.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/confline.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"

namespace {

constexpr int kDraws = 20000;

using counts_t = std::map<const node_t *, int>;

counts_t draw(const smartlist_t *list, bandwidth_weight_rule_t rule,
              int n = kDraws) {
  counts_t counts;
  // The subscript creates a missing entry at zero, and a draw that yields no node is counted under
  // the null key, so callers can see failed draws too.
  for (int i = 0; i < n; ++i)
    ++counts[node_sl_choose_by_bandwidth(list, rule)];
  return counts;
}

// Whether COUNT of N draws fits probability P within five deviations.
void expect_share(int count, double p, const std::string &what,
                  int n = kDraws) {
  const double mean = n * p;
  // For the 4000 kB/s relay out of 10000, p is 0.4: the mean is 8000, one deviation is about 69,
  // and the bound is about 347. The added 1 keeps the bound above zero when p is 0 or 1.
  const double bound = 5 * std::sqrt(n * p * (1 - p)) + 1;
  EXPECT_NEAR(count, mean, bound) << what << " (p=" << p << ")";
}

// Checks that the draws of LIST under RULE follow WEIGHTS.
void expect_draws_follow(const smartlist_t *list, bandwidth_weight_rule_t rule,
                         const std::vector<double> &weights) {
  // Only the ratios of the weights matter, but their sum must not be zero, since every share is
  // divided by it.
  double total = 0;
  for (double w : weights)
    total += w;
  const counts_t counts = draw(list, rule);
  // A list with nodes in it must yield one at every draw.
  EXPECT_EQ(counts.count(nullptr), 0u);
  int i = 0;
  for (const node_t *node : smartlist_items<const node_t>(list)) {
    const auto it = counts.find(node);
    // A node that was never drawn has no entry, which stands for zero draws and is right for a
    // weight of zero.
    const int got = it == counts.end() ? 0 : it->second;
    // The weights are read in list order, one for each node, so the caller must build them in that
    // same order.
    expect_share(got, weights[size_t(i++)] / total,
                 node_get_nickname(node));
  }
}

class NodeSelect : public SelectFixture {
 protected:
  // Four relays of 1000, 2000, 3000 and 4000 kB/s: a guard, an exit, a
  // guard and exit, and a middle.
  std::vector<dirdocs_relay> four() const {
    // Position matters to the tests: index 0 is the guard, 1 the exit, 2 both and 3 the middle,
    // and several tests reach a relay or its weight by that index.
    std::vector<dirdocs_relay> relays = make_relays(4, 3);
    const std::vector<std::vector<std::string>> flags = {
        {"Fast", "Guard", "Running", "Stable", "V2Dir", "Valid"},
        {"Exit", "Fast", "Running", "Stable", "V2Dir", "Valid"},
        {"Exit", "Fast", "Guard", "Running", "Stable", "V2Dir", "Valid"},
        {"Fast", "Running", "Stable", "V2Dir", "Valid"}};
    for (size_t i = 0; i < relays.size(); ++i) {
      relays[i].bandwidth_kb = uint32_t(1000 * (i + 1));
      relays[i].flags = flags[i];
    }
    return relays;
  }
};

TEST_F(NodeSelect, EmptyListChoosesNothing) {
  // With a consensus in place, the empty list is the only reason left for choosing nothing.
  install_current(four());
  smartlist_t *empty = smartlist_new();
  log_capture logs;
  EXPECT_EQ(node_sl_choose_by_bandwidth(empty, WEIGHT_FOR_MID), nullptr);
  EXPECT_TRUE(logs.has("Empty routerlist passed in to consensus weight node "
                       "selection for rule weight as middle node"));
  // Nothing divided by nothing has to come out as 0.
  EXPECT_EQ(frac_nodes_with_descriptors(empty, WEIGHT_FOR_MID, false), 0);
  smartlist_free(empty);
}

TEST_F(NodeSelect, WithoutWeightsEveryRuleIsProportionalToBandwidth) {
  install_current(four(), "");
  smartlist_t *list = all_nodes();
  for (bandwidth_weight_rule_t rule :
       {NO_WEIGHTING, WEIGHT_FOR_EXIT, WEIGHT_FOR_MID, WEIGHT_FOR_GUARD,
        WEIGHT_FOR_DIR}) {
    SCOPED_TRACE(bandwidth_weight_rule_to_string(rule));
    std::vector<double> weights;
    double total = 0;
    ASSERT_TRUE(compute_weighted_bandwidths(list, rule, &weights, &total));
    std::vector<double> expected;
    for (const node_t *node : smartlist_items<const node_t>(list))
      expected.push_back(node->rs->bandwidth_kb * 1000.0);
    // Exact comparison of doubles works here, because kilobytes times 1000 are whole numbers small
    // enough for a double to hold without rounding.
    EXPECT_EQ(weights, expected);
    expect_draws_follow(list, rule, expected);
  }
  smartlist_free(list);
}

TEST_F(NodeSelect, PositionWeightsFollowTheRule) {
  networkstatus_t *ns = install_current(four());
  smartlist_t *list = all_nodes();
  const double scale = networkstatus_get_weight_scale_param(ns);
  // Turns a whole-number weight into a fraction of the scale: with a scale of 10000, a weight of
  // 6000 becomes 0.6.
  auto w = [&](const char *name) {
    return networkstatus_get_bw_weight(ns, name, -1) / scale;
  };
  struct row_t {
    bandwidth_weight_rule_t rule;
    // Guard, exit, guard-and-exit, middle; all four relays are V2Dir.
    double guard, exit, both, middle;
  };
  // For the guard, middle and exit rules a weight is the product of two consensus weights, except
  // that an exit-only relay gets a flat 0 as guard. The directory rule uses a single weight, and
  // without weighting the bandwidth stays as it is.
  const row_t rows[] = {
      {WEIGHT_FOR_GUARD, w("Wgg") * w("Wgb"), 0, w("Wgd") * w("Wdb"),
       w("Wgm") * w("Wmb")},
      {WEIGHT_FOR_MID, w("Wmg") * w("Wgb"), w("Wme") * w("Web"),
       w("Wmd") * w("Wdb"), w("Wmm") * w("Wmb")},
      {WEIGHT_FOR_EXIT, w("Weg") * w("Wgb"), w("Wee") * w("Web"),
       w("Wed") * w("Wdb"), w("Wem") * w("Wmb")},
      {WEIGHT_FOR_DIR, w("Wbg"), w("Wbe"), w("Wbd"), w("Wbm")},
      {NO_WEIGHTING, 1, 1, 1, 1},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(bandwidth_weight_rule_to_string(row.rule));
    std::vector<double> weights;
    double total = 0;
    ASSERT_TRUE(compute_weighted_bandwidths(list, row.rule, &weights, &total));
    const double per_node[] = {row.guard, row.exit, row.both, row.middle};
    std::vector<double> expected;
    for (const node_t *node : smartlist_items<const node_t>(list)) {
      // Picks the column of per_node. The test for guard and exit together has to come first, or
      // such a relay would be taken for a plain exit.
      const int kind = node->is_possible_guard && node->is_exit ? 2
                       : node->is_exit                         ? 1
                       : node->is_possible_guard               ? 0
                                                               : 3;
      expected.push_back(per_node[kind] * node->rs->bandwidth_kb * 1000.0);
    }
    // The loop below indexes both vectors, so a differing size must end the test here.
    ASSERT_EQ(weights.size(), expected.size());
    // The tolerance grows with the value, and the small fixed part keeps it above zero for the
    // entries expected to be 0.
    for (size_t i = 0; i < weights.size(); ++i)
      EXPECT_NEAR(weights[i], expected[i], 1e-6 * expected[i] + 1e-9) << i;
    // The same numbers must also govern the draw, not just the computed weights.
    expect_draws_follow(list, row.rule, expected);
  }
  smartlist_free(list);
}

TEST_F(NodeSelect, ExitOnlyRelaysNeverStandAsGuards) {
  install_current(four());
  smartlist_t *list = all_nodes();
  // Asks for exactly zero draws, which is stricter than expect_share: that allows one stray draw
  // even at probability 0.
  const counts_t counts = draw(list, WEIGHT_FOR_GUARD);
  for (const node_t *node : smartlist_items<const node_t>(list)) {
    // A relay that is both guard and exit may still be drawn, so it is left out of the check.
    if (node->is_exit && !node->is_possible_guard) {
      EXPECT_EQ(counts.count(node), 0u) << node_get_nickname(node);
    }
  }
  smartlist_free(list);
}

TEST_F(NodeSelect, BadExitWeighsAsNoExit) {
  std::vector<dirdocs_relay> relays = four();
  // Only the relay at index 1, the plain exit of 2000 kB/s, is marked, so its weight is the one to
  // look at below.
  relays[1].flags.insert(relays[1].flags.begin(), "BadExit");
  install_current(relays, "");
  smartlist_t *list = all_nodes();
  std::vector<double> weights;
  double total = 0;
  ASSERT_TRUE(compute_weighted_bandwidths(list, WEIGHT_FOR_MID, &weights,
                                          &total));
  // Without consensus weights a bad exit still weighs as a middle.
  EXPECT_EQ(weights[1], 2000000.0);
  smartlist_free(list);
}

TEST_F(NodeSelect, ZeroWeightsGiveAUniformChoice) {
  std::vector<dirdocs_relay> relays = four();
  for (dirdocs_relay &relay : relays)
    relay.bandwidth_kb = 0;
  install_current(relays);
  smartlist_t *list = all_nodes();
  // Equal ones stand for equal shares, not for computed weights, which are all zero here. Each
  // relay should get 5000 of the 20000 draws, give or take about 307.
  expect_draws_follow(list, WEIGHT_FOR_MID, {1, 1, 1, 1});
  smartlist_free(list);
}

TEST_F(NodeSelect, MissingBandwidthCountsAsThirtyThousand) {
  std::vector<dirdocs_relay> relays = four();
  relays[0].has_bandwidth = false;
  install_current(relays, "");
  smartlist_t *list = all_nodes();
  std::vector<double> weights;
  double total = 0;
  // Captures two computations in a row, so that a repeated message would be counted. None at all
  // is accepted too, since an earlier test in the same process may have used up the single one.
  log_capture logs;
  ASSERT_TRUE(compute_weighted_bandwidths(list, NO_WEIGHTING, &weights,
                                          &total));
  ASSERT_TRUE(compute_weighted_bandwidths(list, NO_WEIGHTING, &weights,
                                          &total));
  EXPECT_EQ(weights[0], 30000.0);
  // Once per process run at most.
  EXPECT_LE(logs.count("Consensus is missing some bandwidths"), 1);
  smartlist_free(list);
}

TEST_F(NodeSelect, BridgeBandwidthIsClamped) {
  struct row_t {
    const char *name;
    uint32_t rate, capacity;
    double weight;
  };
  // The lesser of rate and capacity is held between 20000 and 100000: 5000 is raised to 20000,
  // 10000000 is cut to 100000, and 50000 lies within the range and stays.
  const row_t rows[] = {
      {"5000 bytes/s", 5000, 5000, 20000},
      {"10 MB/s", 10000000, 10000000, 100000},
      {"the lesser of rate and capacity", 90000, 50000, 50000},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets an identity of its own, filled with 0x42, 0x43 or 0x44, and so a node of its
    // own. This test installs no consensus, so the bandwidth has to come from the descriptor.
    routerinfo_t *ri =
        descriptor("bridge", std::string(DIGEST_LEN, char(0x42 + (&row - rows))));
    ri->bandwidthrate = row.rate;
    ri->bandwidthcapacity = row.capacity;
    // Receives a descriptor that the new one replaces. It needs no freeing here, because the
    // fixture holds every descriptor it made until TearDown.
    routerinfo_t *old = nullptr;
    const node_t *node = nodelist_set_routerinfo(ri, &old);
    ASSERT_NE(node, nullptr);
    smartlist_t *list = smartlist_new();
    smartlist_add(list, const_cast<node_t *>(node));
    std::vector<double> weights;
    double total = 0;
    ASSERT_TRUE(compute_weighted_bandwidths(list, NO_WEIGHTING, &weights,
                                            &total));
    EXPECT_EQ(weights[0], row.weight);
    smartlist_free(list);
  }
}

TEST_F(NodeSelect, GuardFractionSplitsTheGuardWeight) {
  networkstatus_t *ns = install_current(four());
  const double scale = networkstatus_get_weight_scale_param(ns);
  auto w = [&](const char *name) {
    return networkstatus_get_bw_weight(ns, name, -1) / scale;
  };
  // The list is read as const nodes, so the node is looked up again by its identity to get one
  // that can be changed.
  node_t *guard = node_get_mutable_by_id(
      static_cast<const node_t *>(smartlist_get(nodelist_get_list(), 0))
          ->identity);
  // The sums below hold only for a relay that is guard and not exit; another one would be weighed
  // by other consensus weights.
  ASSERT_TRUE(guard->is_possible_guard);
  ASSERT_FALSE(guard->is_exit);
  guard->rs->has_guardfraction = 1;
  guard->rs->guardfraction_percentage = 25;
  smartlist_t *list = smartlist_new();
  smartlist_add(list, guard);
  std::vector<double> weights;
  double total = 0;
  ASSERT_TRUE(compute_weighted_bandwidths(list, WEIGHT_FOR_MID, &weights,
                                          &total));
  const double bw = 1000000;
  // The bandwidth of 1000000 is split: 250000 is weighed as a guard in the middle position and
  // 750000 as a relay without the guard flag.
  EXPECT_NEAR(weights[0],
              0.25 * bw * w("Wmg") * w("Wgb") + 0.75 * bw * w("Wmm") * w("Wmb"),
              1e-3);
  // The guard rule ignores the fraction.
  ASSERT_TRUE(compute_weighted_bandwidths(list, WEIGHT_FOR_GUARD, &weights,
                                          &total));
  EXPECT_NEAR(weights[0], bw * w("Wgg") * w("Wgb"), 1e-3);
  // A fraction on a relay that is no guard is reported and still applied.
  guard->rs->is_possible_guard = 0;
  // The flag exists both in the consensus entry and in the node, and both copies are cleared so
  // that they agree.
  guard->is_possible_guard = 0;
  update_approx_time(now);
  log_capture logs;
  ASSERT_TRUE(compute_weighted_bandwidths(list, WEIGHT_FOR_MID, &weights,
                                          &total));
  EXPECT_TRUE(logs.has("with has_guardfraction=1  and "
                       "guardfraction_percentage=25, but "
                       "is_possible_guard=0."));
  EXPECT_TRUE(logs.has("Found the routerstatus at position 0 of the MD "
                       "consensus."));
  // Only the 25 percent part still counts, now with the weights of a plain middle: 250000 times
  // the two weights. The other 75 percent adds nothing.
  EXPECT_NEAR(weights[0], 0.25 * bw * w("Wmm") * w("Wmb"), 1e-3);
  smartlist_free(list);
}

TEST_F(NodeSelect, ShareOfBandwidthWithDescriptors) {
  const std::vector<dirdocs_relay> relays = four();
  // The last argument leaves the nodes without microdescriptors, so the one added next is the only
  // one.
  install_current(relays, "", "", false);
  add_microdesc(relays[3]);  // 4000 of 10000 kB/s
  smartlist_t *list = all_nodes();
  EXPECT_NEAR(frac_nodes_with_descriptors(list, NO_WEIGHTING, false), 0.4,
              1e-9);
  // With every bandwidth at zero there is no total to divide by. One node of four has a
  // descriptor, which gives 0.25.
  for (node_t *node : smartlist_items<node_t>(list))
    node->rs->bandwidth_kb = 0;
  // Without weight the share is by count.
  EXPECT_NEAR(frac_nodes_with_descriptors(list, NO_WEIGHTING, false), 0.25,
              1e-9);
  smartlist_free(list);
}

TEST_F(NodeSelect, FlagsFilterNodes) {
  install_current(four());
  // Each row spoils one property of the same node and says whether the node is still chosen under
  // the given flags.
  struct row_t {
    const char *name;
    void (*change)(node_t *);
    int flags;
    bool chosen;
  };
  // Running and valid are required even with no flags, as the rows with 0 show. Most other
  // properties count only when their flag asks for them, which the rows named "not asked" confirm.
  // A missing ntor key rules a node out without any flag, but a node with no microdescriptor at
  // all passes unless CRN_NEED_DESC is given.
  const row_t rows[] = {
      {"plain", [](node_t *) {}, CRN_NEED_DESC, true},
      {"not running", [](node_t *n) { n->is_running = 0; }, 0, false},
      {"not valid", [](node_t *n) { n->is_valid = 0; }, 0, false},
      {"unstable", [](node_t *n) { n->is_stable = 0; }, CRN_NEED_UPTIME,
       false},
      {"unstable, not asked", [](node_t *n) { n->is_stable = 0; }, 0, true},
      {"slow", [](node_t *n) { n->is_fast = 0; }, CRN_NEED_CAPACITY, false},
      {"no guard", [](node_t *n) { n->is_possible_guard = 0; },
       CRN_NEED_GUARD, false},
      {"middle only", [](node_t *n) { n->is_middle_only = 1; },
       CRN_NO_MIDDLE_ONLY, false},
      {"middle only, not asked", [](node_t *n) { n->is_middle_only = 1; }, 0,
       true},
      {"no microdescriptor", [](node_t *n) { n->md = nullptr; },
       CRN_NEED_DESC, false},
      {"no microdescriptor, not asked", [](node_t *n) { n->md = nullptr; }, 0,
       true},
      {"no ntor key", [](node_t *n) { n->md->onion_curve25519_pkey = nullptr; },
       0, false},
      {"no EXTEND2",
       [](node_t *n) { n->rs->pv.supports_extend2_cells = 0; }, 0, false},
      {"unknown protocols",
       [](node_t *n) {
         // Clears both bits: lacking EXTEND2 counts against a relay only if its protocols are
         // known.
         n->rs->pv.protocols_known = 0;
         n->rs->pv.supports_extend2_cells = 0;
       },
       0, true},
      {"no multipath", [](node_t *n) { n->rs->pv.supports_conflux = 0; },
       CRN_NEED_CONFLUX, false},
      {"no IPv6 extends", [](node_t *) {}, CRN_INITIATE_IPV6_EXTEND, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    node_t *node = node_get_mutable_by_id(
        static_cast<const node_t *>(smartlist_get(nodelist_get_list(), 0))
            ->identity);
    // This copy is shallow: it brings back the node's own flags and pointers, but not what the
    // pointers lead to. The consensus entry and the key inside the microdescriptor are therefore
    // saved separately.
    const node_t saved = *node;
    const routerstatus_t saved_rs = *node->rs;
    curve25519_public_key_t *saved_key = node->md->onion_curve25519_pkey;
    row.change(node);
    EXPECT_EQ(router_can_choose_node(node, row.flags), row.chosen);
    smartlist_t *running = smartlist_new();
    // The list of running nodes must agree with the check of the single node for the same flags.
    router_add_running_nodes_to_smartlist(running, row.flags);
    EXPECT_EQ(smartlist_contains(running, node), row.chosen);
    smartlist_free(running);
    *node->rs = saved_rs;
    *node = saved;
    // Has to follow the restoring of the node, because a row may have set md to null and this line
    // writes through it.
    node->md->onion_curve25519_pkey = saved_key;
  }
}

TEST_F(NodeSelect, RandomNodeHonoursExclusions) {
  const std::vector<dirdocs_relay> relays = make_relays(10, 5);
  install_current(relays);
  smartlist_t *excluded = smartlist_new();
  // Excluding nine of the ten nodes leaves one possible answer, so a random choice can be tested
  // for equality. It is repeated because a faulty exclusion might go unnoticed in a single draw.
  for (int i = 0; i < 9; ++i)
    smartlist_add(excluded, smartlist_get(nodelist_get_list(), i));
  const node_t *last =
      static_cast<const node_t *>(smartlist_get(nodelist_get_list(), 9));
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(router_choose_random_node(excluded, nullptr, 0), last);
  // The router set takes away the last one too.
  routerset_t *set = routerset_new();
  ASSERT_EQ(routerset_parse(set, node_get_nickname(last), "test"), 0);
  log_capture logs;
  // The list and the set together cover all ten nodes. The descriptor requirement is not one that
  // gets relaxed, so the search ends with the warning.
  EXPECT_EQ(router_choose_random_node(excluded, set, CRN_NEED_DESC), nullptr);
  EXPECT_TRUE(logs.has(LOG_WARN, "No available nodes when trying to choose "
                                 "node. Failing."));
  routerset_free(set);
  smartlist_free(excluded);
}

// A relay that has not built its descriptor yet is still itself: its
// identity key names its consensus entry, which no path of its own takes.
TEST_F(NodeSelect, RelayWithoutDescriptorNeverChoosesItself) {
  crypto_pk_t *key = crypto_pk_new();
  ASSERT_EQ(0, crypto_pk_generate_key_with_bits(key, 1024));
  char me[DIGEST_LEN];
  ASSERT_EQ(0, crypto_pk_get_digest(key, me));
  std::vector<dirdocs_relay> relays = make_relays(2, 5);
  // The digest is raw bytes without a terminator and may contain zeros, hence the explicit length.
  relays[0].identity.assign(me, DIGEST_LEN);
  // The replaced identity may break the identity order that make_relays set up, so it is restored
  // before the consensus is made. Strings compare their bytes as unsigned, which is the order of
  // the raw identities.
  std::sort(relays.begin(), relays.end(),
            [](const dirdocs_relay &a, const dirdocs_relay &b) {
              return a.identity < b.identity;
            });
  install_current(relays);
  set_server_identity_key(key);  // the process keeps it from here on
  options.get()->ORPort_set = 1;
  // Both relays share 127.0/16, which would keep them apart anyway.
  options.get()->EnforceDistinctSubnets = 0;
  // Makes sure this is the case under test: with no descriptor of its own, the relay can be
  // recognised by its identity key alone.
  ASSERT_EQ(router_get_my_routerinfo(), nullptr);
  const node_t *self = node_get_by_id(me);
  ASSERT_NE(self, nullptr);
  // Repeated because one draw could miss the relay itself by chance.
  for (int i = 0; i < 20; ++i) {
    const node_t *other = router_choose_random_node(nullptr, nullptr, 0);
    ASSERT_NE(other, nullptr);
    EXPECT_NE(other, self);
  }
  // With every other node excluded, the relay itself is the only candidate, so a null result
  // proves that it is refused and not merely unlucky.
  smartlist_t *excluded = smartlist_new();
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list()))
    if (node != self)
      smartlist_add(excluded, const_cast<node_t *>(node));
  EXPECT_EQ(router_choose_random_node(excluded, nullptr, 0), nullptr);
  // A client holding no relay identity may take that node.
  options.get()->ORPort_set = 0;
  // Same exclusions and same key as before; only ORPort_set has changed, so that option alone
  // decides.
  EXPECT_EQ(router_choose_random_node(excluded, nullptr, 0), self);
  smartlist_free(excluded);
}

// Whether some node could serve, asked before a circuit that would fail
// with a warning without one: the answer follows the flags, none relaxed,
// and stays silent.
TEST_F(NodeSelect, SomeNodeCanBeChosenOnlyWhenOnePassesTheFlags) {
  std::vector<dirdocs_relay> relays = four();
  for (dirdocs_relay &relay : relays)
    relay.ipv6_orport.clear();
  install_current(relays);
  log_capture logs;
  EXPECT_TRUE(router_can_choose_some_node(CRN_NEED_DESC));
  // No relay lists an IPv6 ORPort: none can extend to one, and dropping
  // the capacity requirement would not help.
  EXPECT_FALSE(router_can_choose_some_node(
      CRN_NEED_DESC | CRN_NEED_CAPACITY | CRN_INITIATE_IPV6_EXTEND));
  // Giving a single node an IPv6 address and port is enough to turn the answer to true.
  node_t *node = node_get_mutable_by_id(
      static_cast<const node_t *>(smartlist_get(nodelist_get_list(), 0))
          ->identity);
  ASSERT_EQ(vek_addr_parse(&node->rs->ipv6_addr, "::1"), AF_INET6);
  node->rs->ipv6_orport = 9001;
  EXPECT_TRUE(router_can_choose_some_node(CRN_NEED_DESC |
                                          CRN_INITIATE_IPV6_EXTEND));
  // Covers the refused question as well: unlike router_choose_random_node, this one logs nothing
  // when no node fits.
  EXPECT_EQ(logs.size(), 0u) << logs.dump();
}

TEST_F(NodeSelect, OneRelaxationKeepsDescriptorAndRule) {
  std::vector<dirdocs_relay> relays = make_relays(10, 5);
  for (dirdocs_relay &relay : relays)
    std::erase(relay.flags, "Stable");
  install_current(relays);
  {
    // The block ends this capture before the second one starts, so the messages of the two
    // attempts stay apart.
    log_capture logs;
    // No relay has the Stable flag any more, so CRN_NEED_UPTIME rules out all ten and the first
    // attempt must fail before a node can be found.
    const node_t *node = router_choose_random_node(
        nullptr, nullptr, CRN_NEED_UPTIME | CRN_NEED_GUARD | CRN_NEED_DESC);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(logs.has(LOG_INFO, "We couldn't find any live, stable, guard "
                                   "routers; falling back to list of all "
                                   "routers."));
    // The guard rule stays: exit-only relays weigh nothing.
    EXPECT_FALSE(node->is_exit && !node->is_possible_guard);
  }
  // Without microdescriptors nothing passes, relaxed or not.
  nodelist_free_all();
  install_current(relays, nullptr, "", false);
  log_capture logs;
  // The descriptor requirement survives the relaxation, so the second attempt fails as well. Both
  // messages are expected: the one for falling back and the one for giving up.
  EXPECT_EQ(router_choose_random_node(nullptr, nullptr,
                                      CRN_NEED_UPTIME | CRN_NEED_DESC),
            nullptr);
  EXPECT_TRUE(logs.has("falling back to list of all routers"));
  EXPECT_TRUE(logs.has("No available nodes when trying to choose node."));
}

TEST_F(NodeSelect, RelaxationKeepsDirectConnection) {
  std::vector<dirdocs_relay> relays = make_relays(10, 5);
  for (dirdocs_relay &relay : relays)
    std::erase(relay.flags, "Stable");
  install_current(relays);
  config_line_append(&options.get()->ReachableORAddresses,
                     "ReachableORAddresses", "reject *:*");
  // The appended line takes effect only once it is parsed into a policy.
  ASSERT_EQ(parse_reachable_addresses(options.get()), 0);
  log_capture logs;
  // Two obstacles at once: no relay is stable, and none may be connected to directly. Relaxing
  // lifts only the first, so the result stays null although all the relays are running.
  EXPECT_EQ(router_choose_random_node(nullptr, nullptr,
                                      CRN_NEED_UPTIME | CRN_DIRECT_CONN),
            nullptr);
  EXPECT_TRUE(logs.has("We couldn't find any live, stable routers"));
  // Drops the parsed policy. The reject line stays in the options but has no effect until it is
  // parsed again.
  reachable_addr_free_all();
  // Reachable again: the relaxed attempt finds a node.
  EXPECT_NE(router_choose_random_node(nullptr, nullptr,
                                      CRN_NEED_UPTIME | CRN_DIRECT_CONN),
            nullptr);
}

TEST_F(NodeSelect, CorruptedPositionFallsBackToPairwiseSubtraction) {
  install_current(make_relays(4, 5));
  node_t stray{};
  // Far outside the four-node list, so this index cannot be used to mark the node as excluded by
  // position.
  stray.nodelist_idx = 9999;
  smartlist_t *excluded = smartlist_new();
  for (int i = 0; i < 3; ++i)
    smartlist_add(excluded, smartlist_get(nodelist_get_list(), i));
  // Lives on the stack and belongs to no node list; the excluded list only points to it and is
  // freed before it goes out of scope.
  smartlist_add(excluded, &stray);
  log_capture logs;
  const node_t *node = router_choose_random_node(excluded, nullptr, 0);
  // The three real exclusions must survive the fallback, which leaves the node at index 3 as the
  // only answer.
  EXPECT_EQ(node, smartlist_get(nodelist_get_list(), 3));
  EXPECT_TRUE(logs.has("!(idx >= nodelist_len)"));
  EXPECT_TRUE(logs.has("Falling back to the quadratic way."));
  smartlist_free(excluded);
}

TEST_F(NodeSelect, Extend2SupportFromProtocolSummary) {
  routerstatus_t rs{};
  // Without a consensus entry the second argument is the answer, as this line and the next show
  // for both values.
  EXPECT_TRUE(routerstatus_version_supports_extend2_cells(nullptr, true));
  EXPECT_FALSE(routerstatus_version_supports_extend2_cells(nullptr, false));
  EXPECT_FALSE(routerstatus_version_supports_extend2_cells(&rs, false));
  rs.pv.protocols_known = 1;
  // Once the protocols are known, the second argument no longer counts: the support bit gives
  // false here despite true, and true below despite false.
  EXPECT_FALSE(routerstatus_version_supports_extend2_cells(&rs, true));
  rs.pv.supports_extend2_cells = 1;
  EXPECT_TRUE(routerstatus_version_supports_extend2_cells(&rs, false));
}

}  // namespace
