// Path selection for origin circuits over generated consensuses: route
// lengths, the plan's flags, exit, middle and entry choice with their
// exclusions, appending an exit, and which circuits handle a port.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuitbuild_path_internal.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/extend_info_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/nodelist/node_select.h"
#include "feature/nodelist/node_select_internal.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/select_fixture.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"
#include "lib/crypt_ops/crypto_init.h"

namespace {

// Builds origin circuits over small generated consensuses and checks which relays the path code
// puts in them. A test usually makes relays with spread(), may edit them, installs them, sets
// options and then either calls one picker directly or runs the whole path. In a whole run
// onion_pick_cpath_exit comes first, since it settles the length and the exit that
// onion_populate_cpath then fills the hops for. Picks are random, so the tests draw many times and
// judge the set of results. Options, node list and circuit list are shared state that the fixture
// resets between tests.
class PathSelect : public SelectFixture {
 protected:
  void SetUp() override {
    // New circuits draw their random-padding countdown from the fast
    // generator.
    ASSERT_EQ(0, crypto_early_init());
    // With entry guards off, the first hop is drawn from the relays in the node list. The guard
    // layer knows no guards in these tests, so leaving it on would make each path fail at its
    // first hop.
    options.get()->UseEntryGuards_ = 0;
  }
  // Tests leave their circuits behind on purpose; they are released here, together with the parsed
  // address policy, before the base fixture takes down what it set up.
  void TearDown() override {
    circuit_free_all();
    reachable_addr_free_all();
    SelectFixture::TearDown();
  }

  // COUNT relays, each in its own /16 (20.0.0.1, 21.0.0.1, ...): four of
  // every ten are exits only, four guards only, one both, one neither.
  std::vector<dirdocs_relay> spread(size_t count, uint64_t seed = 11) const {
    std::vector<dirdocs_relay> relays = make_relays(count, seed);
    // Separate /16 networks keep relays from being related by address, so a test that wants such a
    // pair must make it by hand. The first octet is 20 + i, which gives 20 to 29 for ten relays
    // and stays a valid octet up to i = 235.
    for (size_t i = 0; i < relays.size(); ++i)
      relays[i].ipv4 = std::to_string(20 + i) + ".0.0.1";
    return relays;
  }
  // Tests count on list order matching the generated names, so that nth(3) is relay3. The index
  // must be below the number of relays installed, and the node stays the node list's property.
  static const node_t *nth(int i) {
    return static_cast<const node_t *>(smartlist_get(nodelist_get_list(), i));
  }
  // Takes the first exit in list order, so repeated calls on one consensus agree. The result is
  // null when no relay exits.
  static const node_t *first_exit() {
    for (const node_t *node :
         smartlist_items<const node_t>(nodelist_get_list())) {
      if (node->is_exit)
        return node;
    }
    return nullptr;
  }
  // The circuit belongs to the global circuit list, which is why callers do not free it; TearDown
  // does.
  origin_circuit_t *general(int launch_flags = 0) {
    return origin_circuit_init(CIRCUIT_PURPOSE_C_GENERAL, launch_flags);
  }
  // Translates the path back into nodes, first hop first, so that hops can be compared by pointer.
  // The circuit must have at least one hop.
  static std::vector<const node_t *> hops_of(origin_circuit_t *circ) {
    std::vector<const node_t *> out;
    // The path is a ring whose last hop points back to the first. The test for the end therefore
    // comes after the step: checked before it, the loop would stop at once with nothing collected.
    const crypt_path_t *hop = circ->cpath;
    do {
      out.push_back(node_get_by_id(hop->extend_info->identity_digest));
      hop = hop->next;
    } while (hop != circ->cpath);
    return out;
  }
  // Adds a line to the option and parses the whole list again. Earlier lines stay in force, so a
  // test that wants a different policy must clear the option first.
  void reachable_only(const char *policy) {
    config_line_append(&options.get()->ReachableORAddresses,
                       "ReachableORAddresses", policy);
    ASSERT_EQ(parse_reachable_addresses(options.get()), 0);
  }
};

TEST_F(PathSelect, RouteLengthByPurpose) {
  install_current(spread(3));
  // Just the presence of an exit bears on the length, so one relay's info serves all rows that
  // have one.
  extend_info_t *ei = extend_info_from_node(nth(0), false, true);
  ASSERT_NE(ei, nullptr);
  struct row_t {
    const char *name;
    uint8_t purpose;
    bool with_exit, layer3;
    int len;
  };
  // The base is three hops. A given exit adds one unless the purpose counts it in the default
  // length, and a third vanguard layer adds one where vanguards lead to a picked end. Introduction
  // with both gives 3 + 1 + 1 = 5. An acknowledged introduction is a hidden service purpose too,
  // but gets no extra hop and stays at 3.
  const row_t rows[] = {
      {"general without exit", CIRCUIT_PURPOSE_C_GENERAL, false, false, 3},
      {"general with exit", CIRCUIT_PURPOSE_C_GENERAL, true, false, 4},
      {"testing with exit", CIRCUIT_PURPOSE_TESTING, true, false, 3},
      {"multipath leg with exit", CIRCUIT_PURPOSE_CONFLUX_UNLINKED, true,
       false, 3},
      {"rendezvous", CIRCUIT_PURPOSE_C_ESTABLISH_REND, false, false, 3},
      {"introduction with its point", CIRCUIT_PURPOSE_C_INTRODUCING, true,
       false, 4},
      {"rendezvous, third layer", CIRCUIT_PURPOSE_C_ESTABLISH_REND, false,
       true, 4},
      {"introduction, third layer", CIRCUIT_PURPOSE_C_INTRODUCING, true, true,
       5},
      {"service rendezvous, third layer",
       CIRCUIT_PURPOSE_S_CONNECT_REND_POINT, true, true, 5},
      {"vanguard, third layer", CIRCUIT_PURPOSE_HS_VANGUARDS, false, true, 4},
      {"introduction acknowledged, third layer",
       CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, false, true, 3},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Releases the set of the row before, which the next assignment would otherwise leak.
    routerset_free(options.get()->HSLayer3Nodes);
    if (row.layer3) {
      options.get()->HSLayer3Nodes = routerset_new();
      ASSERT_EQ(routerset_parse(options.get()->HSLayer3Nodes, "relay0", "x"),
                0);
    }
    EXPECT_EQ(route_len_for_purpose(row.purpose, row.with_exit ? ei : nullptr),
              row.len);
  }
  // Capturing starts after the table, so the message can come from this call alone. The controller
  // purpose has no length rule for a given exit and falls back to 3 + 1, with a log line that
  // prints its numeric value.
  log_capture logs;
  EXPECT_EQ(route_len_for_purpose(CIRCUIT_PURPOSE_CONTROLLER, ei), 4);
  EXPECT_TRUE(logs.has("Unhandled purpose 22 with a chosen exit; assuming "
                       "routelen 4."));
  extend_info_free(ei);
}

// Creating a circuit needs no consensus: it copies the launch flags into the build state and picks
// no relay yet.
TEST_F(PathSelect, LaunchFlagsFillThePlan) {
  origin_circuit_t *circ = origin_circuit_init(
      CIRCUIT_PURPOSE_TESTING, LAUNCH_ONEHOP_TUNNEL | LAUNCH_NEED_CAPACITY |
                                   LAUNCH_IPV6_SELFTEST | LAUNCH_NEED_MULTIPATH);
  EXPECT_EQ(circ->base_.state, CIRCUIT_STATE_CHAN_WAIT);
  EXPECT_EQ(circ->base_.purpose, CIRCUIT_PURPOSE_TESTING);
  const cpath_build_state_t *s = circ->build_state;
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->onehop_tunnel && s->need_capacity && s->ipv6_selftest &&
              s->need_multipath);
  // Flags that were not passed must stay clear, which catches a flag written to the wrong field.
  EXPECT_FALSE(s->need_uptime || s->is_internal);
  EXPECT_EQ(s->chosen_exit, nullptr);
  // The exit getters answer null both for a plan without an exit and, as the next line shows, for
  // no plan at all, so callers need no check of their own beforehand.
  EXPECT_EQ(build_state_get_exit_node(circ->build_state), nullptr);
  EXPECT_EQ(build_state_get_exit_rsa_id(nullptr), nullptr);
  EXPECT_EQ(build_state_get_exit_nickname(circ->build_state), nullptr);
}

TEST_F(PathSelect, GeneralCircuitGetsThreeDistinctHops) {
  install_current(spread(10));
  // One lucky draw could hide a repeated relay or a wrong role, so the whole build runs thirty
  // times.
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    origin_circuit_t *circ = general();
    ASSERT_EQ(onion_pick_cpath_exit(circ, nullptr), 0);
    ASSERT_EQ(onion_populate_cpath(circ), 0);
    EXPECT_EQ(circuit_get_cpath_len(circ), 3);
    const std::vector<const node_t *> hops = hops_of(circ);
    ASSERT_EQ(hops.size(), 3u);
    EXPECT_TRUE(hops[0]->is_possible_guard);
    EXPECT_TRUE(hops[2]->is_exit);
    EXPECT_EQ(hops[2], build_state_get_exit_node(circ->build_state));
    // The set drops duplicates: a relay used twice would leave a size of 2.
    EXPECT_EQ(std::set<const node_t *>(hops.begin(), hops.end()).size(), 3u);
    // Marking just queues the circuit; the call after it does the freeing, so circuits do not pile
    // up over the rounds.
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_FINISHED);
    circuit_close_all_marked();
  }
}

TEST_F(PathSelect, DirectlyReachableFirstHopIsNeeded) {
  install_current(spread(10));
  {
    // One relay that we may connect to is enough. The hops after the first are reached through
    // other relays, so the address policy does not limit them.
    reachable_only("accept 20.0.0.1:*");
    origin_circuit_t *circ = general();
    EXPECT_EQ(onion_pick_cpath_exit(circ, nullptr), 0);
    EXPECT_EQ(circ->build_state->desired_path_len, 3);
  }
  // Without this reset the accept line would stay ahead of the new reject and relay0 would still
  // be reachable.
  config_free_lines(options.get()->ReachableORAddresses);
  options.get()->ReachableORAddresses = nullptr;
  reachable_only("reject *:*");
  log_capture logs;
  origin_circuit_t *circ = general();
  EXPECT_EQ(onion_pick_cpath_exit(circ, nullptr), -1);
  // Each pair is relays found over hops needed. None of the ten can be the first hop, though all
  // ten could serve further on, and that alone fails the circuit.
  EXPECT_TRUE(logs.has("Not enough acceptable routers (0/3 direct and 10/3 "
                       "indirect routers suitable). Discarding this "
                       "circuit."));
}

TEST_F(PathSelect, RequestedExitIsCopied) {
  install_current(spread(10));
  extend_info_t *ei = extend_info_from_node(nth(3), false, true);
  origin_circuit_t *circ = general();
  log_capture logs;
  ASSERT_EQ(onion_pick_cpath_exit(circ, ei), 0);
  // The requested exit comes on top of the three default hops for a general circuit, hence 4.
  EXPECT_EQ(circ->build_state->desired_path_len, 4);
  // The plan holds its own copy, so the caller keeps ownership of ei and frees it at the end.
  EXPECT_NE(circ->build_state->chosen_exit, ei);
  EXPECT_EQ(build_state_get_exit_node(circ->build_state), nth(3));
  EXPECT_STREQ(build_state_get_exit_nickname(circ->build_state), "relay3");
  EXPECT_TRUE(logs.has("Using requested exit node"));
  ASSERT_EQ(onion_populate_cpath(circ), 0);
  // Populating must keep the requested relay as the last hop and not draw another.
  EXPECT_EQ(hops_of(circ).back(), nth(3));
  extend_info_free(ei);
}

TEST_F(PathSelect, ExitChoiceFollowsExitWeights) {
  install_current(spread(10));
  // Gathers the exits in node list order. The list borrows the nodes, so freeing it later leaves
  // them alone.
  smartlist_t *exits = smartlist_new();
  for (const node_t *node : smartlist_items<const node_t>(nodelist_get_list())) {
    if (node->is_exit)
      smartlist_add(exits, const_cast<node_t *>(node));
  }
  std::vector<double> weights;
  double total = 0;
  // Yields one weight per entry of exits, in the same order, and their sum. These are the expected
  // shares the draws are measured against.
  ASSERT_TRUE(compute_weighted_bandwidths(exits, WEIGHT_FOR_EXIT, &weights,
                                          &total));
  std::map<const node_t *, int> counts;
  constexpr int kDraws = 4000;
  for (int i = 0; i < kDraws; ++i)
    ++counts[choose_good_exit_server_general(CRN_NEED_DESC)];
  // Lookup by count does not insert, unlike the index operator, so asking about null leaves the
  // map as it was.
  EXPECT_EQ(counts.count(nullptr), 0u);
  int i = 0;
  int seen = 0;
  // The counter i walks the weights in step with the list; the two must keep the same order for
  // the shares to match.
  for (const node_t *node : smartlist_items<const node_t>(exits)) {
    const double p = weights[size_t(i++)] / total;
    const int got = counts[node];
    seen += got;
    // Draws of one relay follow a binomial law, so the margin is five standard deviations plus
    // one. For a share of 0.2 that is 800 expected, a deviation of sqrt(4000 * 0.2 * 0.8) = 25.3
    // and a margin of about 127. The extra one keeps the margin above zero for a tiny share.
    EXPECT_NEAR(got, kDraws * p, 5 * std::sqrt(kDraws * p * (1 - p)) + 1)
        << node_get_nickname(node);
  }
  EXPECT_EQ(seen, kDraws);  // never a relay that does not exit
  smartlist_free(exits);
}

TEST_F(PathSelect, ExitChoiceHonoursConfiguration) {
  install_current(spread(10));
  const node_t *only = first_exit();
  ASSERT_NE(only, nullptr);
  options.get()->ExitNodes = routerset_new();
  ASSERT_EQ(routerset_parse(options.get()->ExitNodes, node_get_nickname(only),
                            "ExitNodes"),
            0);
  // Repeated because a single draw could hit the configured exit by chance.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(choose_good_exit_server_general(CRN_NEED_DESC), only);
  // Excludes the very relay that ExitNodes demands, leaving the two options with no relay in
  // common.
  options.get()->ExcludeExitNodes_ = routerset_new();
  routerset_union(options.get()->ExcludeExitNodes_, options.get()->ExitNodes);
  log_capture logs;
  // The choice fails and does not widen to the other exits in the consensus: ExitNodes stays
  // binding even when it is used up.
  EXPECT_EQ(choose_good_exit_server_general(CRN_NEED_DESC), nullptr);
  EXPECT_TRUE(logs.has("All routers are down or won't exit or are Excluded -- "
                       "choosing a doomed exit at random."));
  EXPECT_TRUE(logs.has("No exits in ExitNodes, except possibly those excluded "
                       "by your configuration,  seem to be running: can't "
                       "choose an exit."));
}

TEST_F(PathSelect, UnstableExitsAreUsedAfterOneFallback) {
  std::vector<dirdocs_relay> relays = spread(10);
  // Stable is taken from the exits alone. The flags must be edited before the install, since the
  // node list is built from these records.
  for (dirdocs_relay &relay : relays) {
    if (std::count(relay.flags.begin(), relay.flags.end(), "Exit"))
      std::erase(relay.flags, "Stable");
  }
  install_current(relays);
  log_capture logs;
  // Asks for stability that no exit has. The first pass comes up empty, and a second without the
  // uptime and capacity demands finds one, so the caller gets a less stable exit and not a
  // failure.
  const node_t *exit = choose_good_exit_server_general(
      CRN_NEED_DESC | CRN_NEED_UPTIME | CRN_NEED_CAPACITY);
  ASSERT_NE(exit, nullptr);
  EXPECT_TRUE(exit->is_exit);
  EXPECT_TRUE(logs.has(LOG_INFO, "We couldn't find any live, fast, stable "
                                 "routers; falling back to list of all "
                                 "routers."));
}

TEST_F(PathSelect, ExitFlagsThatCannotApplyAreBugs) {
  install_current(spread(10));
  // Each flag is tried by itself on top of a request that otherwise succeeds with these relays, so
  // a null result shows that this flag was refused and not silently ignored.
  for (int flag : {int(CRN_NEED_GUARD), int(CRN_DIRECT_CONN),
                   int(CRN_INITIATE_IPV6_EXTEND)}) {
    SCOPED_TRACE(flag);
    EXPECT_EQ(choose_good_exit_server_general(CRN_NEED_DESC | flag), nullptr);
  }
}

TEST_F(PathSelect, ExitByPurpose) {
  install_current(spread(10));
  {
    log_capture logs;
    // This purpose is in neither the internal-end nor the exit-end class, so there is no rule for
    // its last hop. The result is null and the log gives the purpose's number.
    origin_circuit_t *circ = origin_circuit_init(
        CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, 0);
    EXPECT_EQ(choose_good_exit_server(circ, circ->base_.purpose,
                                      circ->build_state),
              nullptr);
    EXPECT_TRUE(logs.has("Unhandled purpose 14"));
  }
  // An internal circuit ends at any usable relay, exit or not.
  std::set<const node_t *> seen;
  origin_circuit_t *circ =
      origin_circuit_init(CIRCUIT_PURPOSE_HS_VANGUARDS, LAUNCH_IS_INTERNAL);
  for (int i = 0; i < 200; ++i)
    seen.insert(choose_good_exit_server(circ, circ->base_.purpose,
                                        circ->build_state));
  EXPECT_EQ(seen.count(nullptr), 0u);
  // A single relay without the exit flag proves the point, since a picker limited to exits could
  // not return one however often it is asked.
  bool some_non_exit = false;
  for (const node_t *node : seen)
    some_non_exit = some_non_exit || !node->is_exit;
  EXPECT_TRUE(some_non_exit);
}

TEST_F(PathSelect, MiddleIsNeverInTheFamilyOfAnotherHop) {
  std::vector<dirdocs_relay> relays = spread(10);
  // relay5 shares a /16 with relay0, relay6 with relay1.
  relays[5].ipv4 = "20.0.9.9";
  relays[6].ipv4 = "21.0.9.9";
  install_current(relays);
  origin_circuit_t *circ = general();
  // The plan is filled in by hand here, length, exit and entry, because the test needs to know
  // exactly which relays the middle has to avoid.
  circ->build_state->desired_path_len = 3;
  circ->build_state->chosen_exit = extend_info_from_node(nth(1), false, true);
  extend_info_t *entry = extend_info_from_node(nth(0), false, false);
  // The path keeps its own copy of the hop, so entry can be freed straight away.
  cpath_append_hop(&circ->cpath, entry);
  extend_info_free(entry);
  std::set<const node_t *> seen;
  // The last argument is the number of hops already in place: with the entry present, hop index 1
  // of three is being chosen.
  for (int i = 0; i < 300; ++i)
    seen.insert(choose_good_middle_server(circ, CIRCUIT_PURPOSE_C_GENERAL,
                                          circ->build_state, circ->cpath, 1));
  EXPECT_EQ(seen.count(nullptr), 0u);
  // Relays 0 and 1 are the entry and the exit themselves; 5 and 6 are out just for sharing a /16
  // with them.
  for (int banned : {0, 1, 5, 6})
    EXPECT_EQ(seen.count(nth(banned)), 0u) << banned;
  // Vanguard circuits exclude the exit itself but not its family (any
  // middle here: layer-two guards would narrow the second hop to four).
  options.get()->VanguardsLiteEnabled = 0;
  seen.clear();
  for (int i = 0; i < 300; ++i)
    seen.insert(choose_good_middle_server(circ, CIRCUIT_PURPOSE_HS_VANGUARDS,
                                          circ->build_state, circ->cpath, 1));
  EXPECT_EQ(seen.count(nth(0)) + seen.count(nth(1)), 0u);
  // Each count is 0 or 1, so a sum of 2 means both relatives were drawn. Relay5 shows that the
  // family of the earlier hop is open as well, not just that of the exit.
  EXPECT_EQ(seen.count(nth(5)) + seen.count(nth(6)), 2u);
}

// Not even the guard may come back later in a vanguard circuit: a relay
// at both ends of a circuit would see it whole.
TEST_F(PathSelect, NoVanguardHopRepeatsAnEarlierOne) {
  install_current(spread(4));
  origin_circuit_t *circ = origin_circuit_init(CIRCUIT_PURPOSE_HS_VANGUARDS,
                                               LAUNCH_IS_INTERNAL);
  circ->build_state->desired_path_len = 6;
  // The path already visits relays 0, 1 and 2, with relay1 twice, which leaves relay3 as the one
  // relay not used before.
  for (int i : {0, 1, 2, 1}) {
    extend_info_t *ei = extend_info_from_node(nth(i), false, false);
    cpath_append_hop(&circ->cpath, ei);
    extend_info_free(ei);
  }
  std::set<const node_t *> seen;
  for (int i = 0; i < 100; ++i)
    seen.insert(choose_good_middle_server(circ, CIRCUIT_PURPOSE_HS_VANGUARDS,
                                          circ->build_state, circ->cpath, 4));
  // Comparing whole sets also rules out null: the picker must find the remaining relay each time
  // and not give up.
  EXPECT_EQ(std::set<const node_t *>{nth(3)}, seen);
}

TEST_F(PathSelect, IpV6SelfTestNeedsAnIpv6ExtenderBeforeTheLastHop) {
  std::vector<dirdocs_relay> relays = spread(10);
  // Clears the IPv6 address of each relay before the install, so that none of them can qualify.
  for (dirdocs_relay &relay : relays)
    relay.ipv6_orport.clear();
  install_current(relays);
  origin_circuit_t *circ = general(LAUNCH_IPV6_SELFTEST);
  // With four hops, index 2 is the one before the last, which has to extend to the final hop over
  // IPv6. Index 1 carries no such demand.
  circ->build_state->desired_path_len = 4;
  // No generated relay can extend to IPv6.
  EXPECT_EQ(choose_good_middle_server(circ, CIRCUIT_PURPOSE_C_GENERAL,
                                      circ->build_state, nullptr, 2),
            nullptr);
  // The same request one hop earlier succeeds, so the null above comes from the IPv6 demand and
  // not from a lack of relays.
  EXPECT_NE(choose_good_middle_server(circ, CIRCUIT_PURPOSE_C_GENERAL,
                                      circ->build_state, nullptr, 1),
            nullptr);
}

TEST_F(PathSelect, MiddleNodesRestrictTheMiddle) {
  install_current(spread(10));
  options.get()->MiddleNodes = routerset_new();
  ASSERT_EQ(routerset_parse(options.get()->MiddleNodes, "relay4,relay7", "x"),
            0);
  origin_circuit_t *circ = general();
  circ->build_state->desired_path_len = 3;
  log_capture logs;
  // Both listed relays are accepted and neither is required to appear; what matters is that
  // nothing outside the list does.
  for (int i = 0; i < 50; ++i) {
    const node_t *node = choose_good_middle_server(
        circ, CIRCUIT_PURPOSE_C_GENERAL, circ->build_state, nullptr, 1);
    EXPECT_TRUE(node == nth(4) || node == nth(7)) << name_of(node);
  }
  EXPECT_TRUE(logs.has("Chose fixed middle node: "));
  // Excluding the same two relays empties the restricted set. The picker then returns null and
  // does not fall back to the eight others, so MiddleNodes stays binding.
  options.get()->ExcludeNodes = routerset_new();
  ASSERT_EQ(routerset_parse(options.get()->ExcludeNodes, "relay4,relay7", "x"),
            0);
  EXPECT_EQ(choose_good_middle_server(circ, CIRCUIT_PURPOSE_C_GENERAL,
                                      circ->build_state, nullptr, 1),
            nullptr);
  EXPECT_TRUE(logs.has("Restricted middle not available"));
}

TEST_F(PathSelect, EntryIsAGuardOutsideTheExitFamily) {
  std::vector<dirdocs_relay> relays = spread(10);
  install_current(relays);
  origin_circuit_t *circ = general();
  // Goes through the ten relays as exit ten times over, so each guard is also the exit in some
  // rounds and has to be avoided then.
  for (int i = 0; i < 100; ++i) {
    const node_t *exit = nth(i % 10);
    // The plan owns its exit, so the old one is released before it is replaced. In the first round
    // there is none yet.
    extend_info_free(circ->build_state->chosen_exit);
    circ->build_state->chosen_exit = extend_info_from_node(exit, false, true);
    const node_t *entry = choose_good_entry_server(
        circ, CIRCUIT_PURPOSE_C_GENERAL, circ->build_state, &circ->guard_state);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->is_possible_guard);
    EXPECT_NE(entry, exit);
  }
  // With guards in use the guard layer decides (and knows none yet).
  options.get()->UseEntryGuards_ = 1;
  EXPECT_EQ(choose_good_entry_server(circ, CIRCUIT_PURPOSE_C_GENERAL,
                                     circ->build_state, &circ->guard_state),
            nullptr);
  // Releases the exit of the last round, as the call below puts a new one in the plan.
  extend_info_free(circ->build_state->chosen_exit);
  log_capture logs;
  EXPECT_EQ(onion_pick_cpath_exit(circ, nullptr), 0);
  // Choosing the exit does not involve guards and succeeds; the missing guard shows once the hops
  // are filled, and since the path grows from the entry, hop #1 is the one that fails.
  EXPECT_EQ(onion_populate_cpath(circ), -1);
  EXPECT_TRUE(logs.has("Failed to find node for hop #1 of our path. "
                       "Discarding this circuit."));
  EXPECT_TRUE(logs.has("Generating cpath hop failed."));
}

TEST_F(PathSelect, AppendingAnExitLengthensThePlan) {
  install_current(spread(10));
  origin_circuit_t *circ = general();
  ASSERT_EQ(onion_pick_cpath_exit(circ, nullptr), 0);
  ASSERT_EQ(onion_populate_cpath(circ), 0);
  extend_info_t *ei = extend_info_from_node(nth(9), false, true);
  // Appending works on a path that is already full: the former exit stays as third hop and the new
  // one follows it. Plan and path must grow together, from 3 to 4, or the circuit would count as
  // complete one hop early.
  EXPECT_EQ(circuit_append_new_exit(circ, ei), 0);
  EXPECT_EQ(circ->build_state->desired_path_len, 4);
  EXPECT_EQ(circuit_get_cpath_len(circ), 4);
  EXPECT_EQ(build_state_get_exit_node(circ->build_state), nth(9));
  EXPECT_EQ(hops_of(circ).back(), nth(9));
  extend_info_free(ei);
}

TEST_F(PathSelect, ExcludedRequestedExitIsWarnedAbout) {
  install_current(spread(10));
  options.get()->ExcludeNodes = routerset_new();
  ASSERT_EQ(routerset_parse(options.get()->ExcludeNodes, "relay3", "x"), 0);
  options.get()->ExcludeExitNodes_ = routerset_new();
  // Both sets are filled because the messages draw on ExcludeNodes and ExcludeExitNodes alike, and
  // the combined set is a separate option field that the test has to fill itself.
  routerset_union(options.get()->ExcludeExitNodes_, options.get()->ExcludeNodes);
  extend_info_t *ei = extend_info_from_node(nth(3), false, true);
  struct row_t {
    const char *name;
    uint8_t purpose;
    int launch_flags;
    bool strict;
    const char *what;     // null: no warning
    const char *warning;
  };
  // A warning is given as two fragments because the relay's description stands between the quotes.
  // StrictNodes alters just the ending for a general circuit. Internal, testing and one-hop
  // circuits stay silent although the relay is excluded.
  const row_t rows[] = {
      {"general", CIRCUIT_PURPOSE_C_GENERAL, 0, false,
       "Using requested exit node '",
       "' which is listed in ExcludeNodes or ExcludeExitNodes, because no "
       "better options were available."},
      {"general, strict", CIRCUIT_PURPOSE_C_GENERAL, 0, true,
       "Using requested exit node '",
       "' which is listed in ExcludeNodes or ExcludeExitNodes, even though "
       "StrictNodes is set. Please report. (Circuit purpose: "},
      {"internal", CIRCUIT_PURPOSE_C_GENERAL, LAUNCH_IS_INTERNAL, false,
       nullptr, nullptr},
      {"rendezvous point", CIRCUIT_PURPOSE_C_ESTABLISH_REND, 0, false,
       "Using chosen rendezvous point '",
       "' which is listed in ExcludeNodes, because"},
      {"controller", CIRCUIT_PURPOSE_CONTROLLER, 0, false,
       "Using controller-selected circuit target '",
       "' which is listed in ExcludeNodes or ExcludeExitNodes"},
      {"testing", CIRCUIT_PURPOSE_TESTING, 0, false, nullptr, nullptr},
      {"one hop", CIRCUIT_PURPOSE_C_GENERAL, LAUNCH_ONEHOP_TUNNEL, false,
       nullptr, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    options.get()->StrictNodes = row.strict;
    origin_circuit_t *circ = origin_circuit_init(row.purpose, row.launch_flags);
    // A fresh capture per row keeps a warning from an earlier row from satisfying, or spoiling,
    // the checks of this one.
    log_capture logs;
    warn_if_last_router_excluded(circ, ei);
    if (row.what) {
      EXPECT_TRUE(logs.has(LOG_WARN, row.what));
      EXPECT_TRUE(logs.has(LOG_WARN, row.warning));
    } else {
      // This fragment is common to all the warnings in the table, so its absence rules out each of
      // them.
      EXPECT_FALSE(logs.has("which is listed in ExcludeNodes"));
    }
  }
  extend_info_free(ei);
}

TEST_F(PathSelect, CircuitsHandlingAPort) {
  install_current(spread(10));
  const node_t *exit = first_exit();
  // Sets just what the port check looks at: a general purpose, a chosen exit and the open state.
  // The path itself stays empty.
  auto open_to_exit = [&] {
    origin_circuit_t *circ = general();
    circ->build_state->chosen_exit = extend_info_from_node(exit, false, true);
    circ->base_.state = CIRCUIT_STATE_OPEN;
    return circ;
  };
  origin_circuit_t *first = open_to_exit();
  // The last argument is how many circuits must be able to take the port. One open circuit
  // satisfies 1 but not 2, and adding the second tips the answer.
  EXPECT_EQ(circuit_stream_is_being_handled(nullptr, 80, 1), 1);
  EXPECT_EQ(circuit_stream_is_being_handled(nullptr, 80, 2), 0);
  origin_circuit_t *second = open_to_exit();
  EXPECT_EQ(circuit_stream_is_being_handled(nullptr, 80, 2), 1);
  // The generated exit's policy takes ports 80 and 443 but not 22, so two open circuits do not
  // help here.
  EXPECT_EQ(circuit_stream_is_being_handled(nullptr, 22, 1), 0);

  smartlist_t *ports = smartlist_new();
  // The list holds pointers, so each port gets its own heap copy; those still listed at the end
  // are freed below.
  for (uint16_t p : {80, 22, 443}) {
    auto *port = static_cast<uint16_t *>(vek_malloc(sizeof(uint16_t)));
    *port = p;
    smartlist_add(ports, port);
  }
  // Takes out the ports that the open circuits already serve: 80 and 443 go, and 22 is left as the
  // one that still needs a circuit.
  circuit_remove_handled_ports(ports);
  ASSERT_EQ(smartlist_len(ports), 1);
  EXPECT_EQ(*static_cast<uint16_t *>(smartlist_get(ports, 0)), 22);
  smartlist_free_each<uint16_t>(ports, [](uint16_t *p) { vek_free(p); });

  // Circuits that can no longer take streams do not count.
  second->base_.dirty_since = 1;
  // Asking for two circuits makes the loss of either one visible: with second dirty just first
  // counts, and 1 is below 2.
  EXPECT_EQ(circuit_stream_is_being_handled(nullptr, 80, 2), 0);
  // Restores second, so that the next answer depends on first being internal and on nothing else.
  second->base_.dirty_since = 0;
  first->build_state->is_internal = 1;
  EXPECT_EQ(circuit_stream_is_being_handled(nullptr, 80, 2), 0);

  // A result of 1 means that no new circuit is called for, so both needs must keep the 0 they
  // start with.
  int need_uptime = 0, need_capacity = 0;
  EXPECT_EQ(circuit_all_predicted_ports_handled(now, &need_uptime,
                                                &need_capacity),
            1);
  EXPECT_EQ(need_uptime + need_capacity, 0);
}

TEST_F(PathSelect, PurposeClasses) {
  struct row_t {
    uint8_t purpose;
    bool hs, client, service, vanguards;
  };
  // In each row hs is true exactly when one of client, service and vanguards is, and at most one
  // of these is set.
  const row_t rows[] = {
      {CIRCUIT_PURPOSE_C_GENERAL, false, false, false, false},
      {CIRCUIT_PURPOSE_C_INTRODUCING, true, true, false, false},
      {CIRCUIT_PURPOSE_C_HSDIR_FETCH, true, true, false, false},
      {CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, false, false, false, false},
      {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, true, false, true, false},
      {CIRCUIT_PURPOSE_S_HSDIR_UPLOAD, true, false, true, false},
      {CIRCUIT_PURPOSE_TESTING, false, false, false, false},
      {CIRCUIT_PURPOSE_HS_VANGUARDS, true, false, false, true},
      {CIRCUIT_PURPOSE_CONFLUX_UNLINKED, false, false, false, false},
  };
  for (const row_t &row : rows) {
    // The cast makes the trace print a number; a uint8_t would come out as a character.
    SCOPED_TRACE(int(row.purpose));
    EXPECT_EQ(circuit_purpose_is_hidden_service(row.purpose), row.hs);
    EXPECT_EQ(circuit_should_use_vanguards(row.purpose), row.hs);
    EXPECT_EQ(circuit_purpose_is_hs_client(row.purpose), row.client);
    EXPECT_EQ(circuit_purpose_is_hs_service(row.purpose), row.service);
    EXPECT_EQ(circuit_purpose_is_hs_vanguards(row.purpose), row.vanguards);
  }
  // A general circuit with nothing further attached must not pass for one that belongs to a v3
  // service.
  origin_circuit_t *circ = general();
  EXPECT_FALSE(circuit_is_hs_v3(&circ->base_));
}

}  // namespace
