// The sampled guard set and its lists: growth and its ceiling, the filter
// flags, consensus updates and pruning, the confirmed and primary lists.
#include <algorithm>
#include <limits>
#include <string>

#include "app/config/statefile.h"
#include "feature/client/bridges.h"
#include "feature/client/guard_fixture.h"
#include "feature/stats/bwhist.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"

namespace {

// Checks how a guard context fills, filters, prunes and orders its guards. A test either makes a
// context with fresh_context and expands it by hand, or starts from one that network_with_guards
// has already filled, then changes options or guard fields and runs an update. The confirmed and
// primary lists point to the same guard objects as the sample, so one update can change flags,
// indexes and list membership together. Ages are set relative to the fixture's clock, a day to
// either side of the limit under test.
constexpr time_t DAY = 86400;

struct GuardSample : GuardFixture {
  // The last argument creates the context if the name is not in use yet. The type follows from the
  // name, so "bridges" gives a bridge context.
  guard_selection_t *fresh_context(const char *name = "default") {
    return get_guard_selection_by_name(name, GS_TYPE_INFER, true);
  }
};

TEST_F(GuardSample, GrowsToTheMinimumFromThePossibleGuards) {
  relays = relays_with_guards(40, 30);
  go_live(relays);
  guard_selection_t *gs = fresh_context();
  entry_guards_expand_sample(gs);
  // Twenty percent of 30 guards would be only 6, so a sample of 20 shows that the minimum wins
  // over the percentage ceiling in a small network.
  ASSERT_EQ(smartlist_len(gs->sampled_guards), 20);
  int idx = 0;
  for (const entry_guard_t *g : guards_of(gs->sampled_guards)) {
    const node_t *node = entry_guard_find_node(g);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node_is_possible_guard(node));
    // The indexes run 0, 1, 2 and so on without gaps, in list order.
    EXPECT_EQ(g->sampled_idx, idx++);
    EXPECT_TRUE(g->listed && g->filtered && g->usable_filtered);
    EXPECT_EQ(g->confirmed_idx, -1);
    EXPECT_LE(g->sampled_on, now);
    // The sampling date may lie in the past by up to a tenth of the 120-day lifetime, that is 12
    // days. The extra -1 makes the strict comparison accept exactly 12 days.
    EXPECT_GT(g->sampled_on, now - 120 * DAY / 10 - 1);
    EXPECT_EQ(g->selection_name, "default");
  }
}

TEST_F(GuardSample, CeilingIsTheSmallerOfSixtyAndTwentyPercent) {
  struct row {
    const char *name;
    size_t guards;
    int expected;
  } rows[] = {
      {"20 % of 200 is 40", 200, 40},
      {"60 is below 20 % of 400", 400, 60},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Every guard is excluded, so none is usable and the sample grows to
    // its ceiling.
    relays = relays_with_guards(r.guards, r.guards);
    // One shared address lets a single /16 entry in ExcludeNodes cover all the relays.
    for (dirdocs_relay &relay : relays)
      relay.ipv4 = "10.1.0.1";
    go_live(relays);
    set_routerset(options.get()->ExcludeNodes, "10.1.0.0/16");
    guard_selection_t *gs = fresh_context();
    log_capture logs;
    entry_guards_expand_sample(gs);
    EXPECT_EQ(smartlist_len(gs->sampled_guards), r.expected);
    // The size alone would not show why growth stopped; the message ties it to the ceiling.
    EXPECT_TRUE(logs.has("just hit the maximum sample threshold of " +
                         std::to_string(r.expected)));
    // Drops the context, so that the next row starts with an empty sample instead of the 40 guards
    // of this one.
    entry_guards_free_all();
  }
}

TEST_F(GuardSample, BridgeContextGrowsWithoutConsensusOrCeiling) {
  for (int i = 1; i <= 3; ++i) {
    auto *line = static_cast<bridge_line_t *>(vek_malloc_zero(sizeof(bridge_line_t)));
    vek_addr_parse(&line->addr, ("192.0.2." + std::to_string(i)).c_str());
    line->port = 443;
    // The line is handed over here and not freed by the test; bridges_free_all at the end clears
    // the bridge list.
    bridge_add_from_config(line);
  }
  options.get()->UseBridges = 1;
  guard_selection_t *gs = fresh_context("bridges");
  ASSERT_EQ(gs->type, GS_TYPE_BRIDGE);
  entry_guards_expand_sample(gs);
  // All three bridges are taken: 20 percent of 3 would not even allow one, so the percentage
  // ceiling cannot apply here.
  EXPECT_EQ(smartlist_len(gs->sampled_guards), 3);
  for (const entry_guard_t *g : guards_of(gs->sampled_guards)) {
    EXPECT_TRUE(g->bridge_addr != nullptr);
    EXPECT_FALSE(g->is_persistent);  // identity not learned yet
    EXPECT_TRUE(g->filtered);
  }
  // A learned identity makes the guard persistent; another one is refused.
  entry_guard_t *g = sampled(gs, 0);
  // Identities are 20 raw bytes, not hex text, hence the explicit lengths when they are compared
  // below.
  const std::string id(20, '\x42'), other(20, '\x43');
  entry_guard_learned_bridge_identity(g->bridge_addr.get(), id.data());
  EXPECT_TRUE(g->is_persistent);
  EXPECT_EQ(std::string(g->identity, 20), id);
  log_capture logs;
  entry_guard_learned_bridge_identity(g->bridge_addr.get(), other.data());
  // The first identity must survive the second call. The log capture starts between the two calls,
  // so the message can only come from the refused one.
  EXPECT_EQ(std::string(g->identity, 20), id);
  EXPECT_TRUE(logs.has("but we already knew a different one"));
  bridges_free_all();
}

TEST_F(GuardSample, FilterFlagsFollowTheOptions) {
  guard_selection_t *gs = network_with_guards(30, 30);
  entry_guard_t *g = sampled(gs, 0);
  const std::string nickname = g->nickname;
  // The node gives the address for the last row, so that the reject rule hits exactly the guard
  // under test.
  const node_t *node = entry_guard_find_node(g);
  ASSERT_NE(node, nullptr);
  char addr[64];
  node_get_address_string(node, addr, sizeof(addr));
  // Each row sets at most one option, so a false result has a single cause. The EntryNodes row
  // that must fail needs some other relay's name: if the sampled guard happens to be relay29,
  // relay28 is used.
  struct row {
    const char *name;
    std::string entry_nodes, exclude_nodes, reachable_or;
    bool filtered;
  } rows[] = {
      {"no options", "", "", "", true},
      {"in EntryNodes", nickname, "", "", true},
      {"not in EntryNodes", nickname == "relay29" ? "relay28" : "relay29", "",
       "", false},
      {"in ExcludeNodes", "", nickname, "", false},
      {"address not reachable", "", "", std::string("reject ") + addr + ":*",
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The options of the previous row are cleared first; otherwise its EntryNodes or ExcludeNodes
    // would still decide this row.
    routerset_free(options.get()->EntryNodes);
    routerset_free(options.get()->ExcludeNodes);
    if (!r.entry_nodes.empty())
      set_routerset(options.get()->EntryNodes, r.entry_nodes.c_str());
    if (!r.exclude_nodes.empty())
      set_routerset(options.get()->ExcludeNodes, r.exclude_nodes.c_str());
    config_free_lines(options.get()->ReachableORAddresses);
    if (!r.reachable_or.empty())
      config_line_append(&options.get()->ReachableORAddresses,
                         "ReachableORAddresses", r.reachable_or.c_str());
    // ReachableORAddresses is only text until it is parsed into a policy, so this must come before
    // the flags are computed, also in the rows that leave it empty.
    ASSERT_EQ(policies_parse_from_options(options.get()), 0);
    entry_guard_set_filtered_flags(options.get(), gs, g);
    EXPECT_EQ(g->filtered, r.filtered);
    EXPECT_EQ(g->usable_filtered, r.filtered);
  }
  // A guard disabled for path bias never passes.
  routerset_free(options.get()->EntryNodes);
  // Without this clearing, the reject rule of the last row would already filter the guard out and
  // the path bias check would prove nothing.
  routerset_free(options.get()->ExcludeNodes);
  config_free_lines(options.get()->ReachableORAddresses);
  ASSERT_EQ(policies_parse_from_options(options.get()), 0);
  g->pb.pb_disabled = 1;
  entry_guard_set_filtered_flags(options.get(), gs, g);
  EXPECT_FALSE(g->filtered);
}

TEST_F(GuardSample, PruningByListingAndLifetimes) {
  guard_selection_t *gs = network_with_guards(30, 30);
  // The four guards below are taken from positions 0 to 3.
  ASSERT_GE(smartlist_len(gs->sampled_guards), 4);
  entry_guard_t *confirmed_old = sampled(gs, 0);
  entry_guard_t *unconfirmed_old = sampled(gs, 1);
  entry_guard_t *unlisted_long = sampled(gs, 2);
  entry_guard_t *kept = sampled(gs, 3);
  // Confirmed 61 days ago, sampled just now: the confirmed lifetime rules.
  confirmed_old->sampled_on = now - 10;
  confirmed_old->confirmed_on = now - 61 * DAY;
  confirmed_old->confirmed_idx = 0;
  // One day past the 120-day limit, and with no confirmation to replace that limit.
  unconfirmed_old->sampled_on = now - 121 * DAY;
  // Setting the fields is not enough: an update lists a guard again if the consensus has it, so
  // the relay is also left out of the one published below.
  unlisted_long->listed = false;
  unlisted_long->unlisted_since_date = now - 21 * DAY;
  std::vector<dirdocs_relay> without;
  for (const dirdocs_relay &r : relays)
    if (r.nickname != unlisted_long->nickname)
      without.push_back(r);
  go_live(without);
  kept->confirmed_on = now - 59 * DAY;
  kept->confirmed_idx = 1;
  // Sampled 200 days ago but confirmed only 59 days ago: once a guard is confirmed, its sampling
  // age no longer removes it.
  kept->sampled_on = now - 200 * DAY;
  log_capture logs;
  entry_guards_update_all(gs);
  // Read after the update, because the guards it removed are gone. From here on only the pointer
  // to the kept guard may be used.
  const std::vector<entry_guard_t *> left = guards_of(gs->sampled_guards);
  auto has = [&left](const entry_guard_t *g) {
    return std::find(left.begin(), left.end(), g) != left.end();
  };
  EXPECT_TRUE(has(kept));
  EXPECT_TRUE(logs.has("it was sampled over 120 days ago, and confirmed over "
                       "60 days ago."));
  EXPECT_TRUE(logs.has("it was sampled over 120 days ago, but never "
                       "confirmed."));
  EXPECT_TRUE(logs.has("it has been unlisted for over 20 days"));
  // The three are gone from every list (freed: only the kept one remains
  // confirmed, renumbered from 0).
  EXPECT_EQ(smartlist_len(gs->confirmed_entry_guards), 1);
  // It held index 1 behind the removed guard with index 0 and moves up.
  EXPECT_EQ(kept->confirmed_idx, 0);
}

TEST_F(GuardSample, ListedWithUnlistedDateIsRepairedAndSaved) {
  bwhist_init();  // as at start-up, before the state is loaded
  ASSERT_EQ(or_state_load(), 0);
  guard_selection_t *gs = network_with_guards(30, 30);
  // Set after the sample has been built, so that a save scheduled by that does not count. From the
  // largest possible time, the now + 30 seen below can only come from the repair.
  get_or_state()->next_write = std::numeric_limits<time_t>::max();
  entry_guard_t *g = sampled(gs, 0);
  g->unlisted_since_date = now - DAY;
  log_capture logs;
  entry_guards_update_all(gs);
  EXPECT_EQ(g->unlisted_since_date, 0);
  EXPECT_TRUE(logs.has("was listed, but with unlisted_since_date set. Fixing."));
  EXPECT_EQ(get_or_state()->next_write, now + 30);
  or_state_free_all();
  bwhist_free_all();
}

TEST_F(GuardSample, UnlistingAndListingAgain) {
  guard_selection_t *gs = network_with_guards(30, 30);
  entry_guard_t *g = sampled(gs, 0);
  std::vector<dirdocs_relay> without;
  for (const dirdocs_relay &r : relays)
    if (r.nickname != g->nickname)
      without.push_back(r);
  go_live(without);
  entry_guards_update_all(gs);
  EXPECT_FALSE(g->listed);
  // The recorded date may be set back by up to 4 days, so only a range can be checked.
  EXPECT_GE(g->unlisted_since_date, now - 4 * DAY);
  EXPECT_LE(g->unlisted_since_date, now);
  EXPECT_FALSE(g->filtered);
  // Publishing the full relay list again makes the guard listed, and the update must clear the
  // date, or the guard would keep aging towards removal.
  go_live(relays);
  entry_guards_update_all(gs);
  EXPECT_TRUE(g->listed);
  EXPECT_EQ(g->unlisted_since_date, 0);
}

TEST_F(GuardSample, ConfirmedIndexesRenumberedInSampleOrder) {
  guard_selection_t *gs = network_with_guards(30, 30);
  // The values have gaps and are out of order. Ranked by size, 2 becomes 0, 5 becomes 1 and 9
  // becomes 2, so the first three guards end up with 1, 0 and 2.
  const int confirmed[] = {5, 2, 9};
  for (int i = 0; i < 3; ++i) {
    sampled(gs, i)->confirmed_idx = confirmed[i];
    sampled(gs, i)->confirmed_on = now;
  }
  entry_guards_update_all(gs);
  EXPECT_EQ(sampled(gs, 0)->confirmed_idx, 1);
  EXPECT_EQ(sampled(gs, 1)->confirmed_idx, 0);
  EXPECT_EQ(sampled(gs, 2)->confirmed_idx, 2);
  // The counter is the next index to hand out, one past the highest in use.
  EXPECT_EQ(gs->confirm_counter, 3);
  const std::vector<entry_guard_t *> list = guards_of(gs->confirmed_entry_guards);
  ASSERT_EQ(list.size(), 3u);
  // The list follows the sample, not confirmed_idx: its first entry has index 1. Code that wants
  // the order of confirmation must not rely on list position.
  EXPECT_EQ(list[0], sampled(gs, 0));
  EXPECT_EQ(list[1], sampled(gs, 1));
  EXPECT_EQ(list[2], sampled(gs, 2));
}

TEST_F(GuardSample, PrimaryIsConfirmedFirstThenFirstFiltered) {
  guard_selection_t *gs = network_with_guards(30, 30);
  // The fixture has already chosen primary guards; both the list and the flags are reset so that
  // the new choice does not build on them.
  smartlist_clear(gs->primary_entry_guards);
  for (entry_guard_t *g : guards_of(gs->sampled_guards))
    g->is_primary = false;
  entry_guard_t *c1 = sampled(gs, 3), *c2 = sampled(gs, 5);
  make_guard_confirmed(gs, c1);
  make_guard_confirmed(gs, c2);
  EXPECT_EQ(c1->confirmed_idx, 0);
  EXPECT_EQ(c2->confirmed_idx, 1);
  EXPECT_LE(c1->confirmed_on, now);
  entry_guards_update_primary(gs);
  const std::vector<entry_guard_t *> p = guards_of(gs->primary_entry_guards);
  ASSERT_EQ(p.size(), 3u);
  // The two confirmed guards take two of the three places and the first filtered guard of the
  // sample fills the last. The result is then ordered by sample position 0, 3, 5, so the confirmed
  // guards do not come first in the list.
  EXPECT_EQ(p[0], sampled(gs, 0));  // sorted by sampled_idx
  EXPECT_EQ(p[1], c1);
  EXPECT_EQ(p[2], c2);
  for (const entry_guard_t *g : guards_of(gs->sampled_guards))
    EXPECT_EQ(g->is_primary, g == p[0] || g == c1 || g == c2);
}

TEST_F(GuardSample, NumPrimaryGuardsSetsTheLength) {
  // Must be set before the network is built, because the fixture already fills the primary list.
  options.get()->NumPrimaryGuards = 5;
  guard_selection_t *gs = network_with_guards(30, 30);
  EXPECT_EQ(smartlist_len(gs->primary_entry_guards), 5);
}

}  // namespace
