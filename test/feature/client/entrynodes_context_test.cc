// Guard selection contexts: which one the options and the consensus call
// for, switching between them, and dropping every guard.
#include <string>

#include "feature/client/guard_fixture.h"
#include "support/log_capture.h"

namespace {

// Builds a network in which a chosen number of 100 guards pass the filter, then asks which guard
// context should be in force. The tests first check the choice by itself, through choose(), and
// then the update calls that act on it and switch contexts. Options, relays and the guard state
// are shared through the fixture, so a test that loops over rows frees the guards between them.
// The last tests cover dropping every guard while a claim is still held, and the split of
// bandwidth by guard fraction.
struct GuardContexts : GuardFixture {
  // A live network of 100 guards of which the first PASSING pass the
  // filter (the others are excluded by nickname).
  void passing(int n_passing, const std::string &params = "") {
    relays = relays_with_guards(100, 100);
    go_live(relays, params);
    std::string excluded;
    // Positions from n_passing upward are excluded: 19 passing guards mean that the 81 names at
    // positions 19 to 99 go into ExcludeNodes. With 100 passing the list is empty and the option
    // is left as it was.
    for (int i = n_passing; i < 100; ++i)
      excluded += (excluded.empty() ? "" : ",") + relays[size_t(i)].nickname;
    if (!excluded.empty())
      set_routerset(options.get()->ExcludeNodes, excluded.c_str());
  }
  // Returns the name chosen when PREVIOUS is in force, or when no context is if PREVIOUS is null.
  // It only asks for the choice and does not switch to it.
  std::string choose(const char *previous) {
    const guard_selection_t *old =
        previous ? get_guard_selection_by_name(previous, GS_TYPE_INFER, true)
                 : nullptr;
    guard_selection_type_t type = GS_TYPE_INFER;
    const std::string name = choose_guard_selection(
        options.get(), guard_live_consensus(), old, &type);
    // The type starts as GS_TYPE_INFER and must come back as the one the chosen name implies, so
    // that name and type cannot disagree.
    EXPECT_EQ(type, guard_selection_infer_type(GS_TYPE_INFER, name.c_str()));
    return name;
  }
};

TEST_F(GuardContexts, ThresholdsWithAndWithoutPreviousContext) {
  // The thresholds depend on the context in force, which keeps small changes from flipping it back
  // and forth. A fresh start needs 20 passing guards for "default". Once there, "default" holds
  // down to 19 and gives way at 18, while "restricted" holds up to 20 and gives way at 21.
  struct row {
    const char *name;
    int n_passing;
    const char *previous;
    const char *expected;
  } rows[] = {
      {"fresh, 19 of 100", 19, nullptr, "restricted"},
      {"fresh, 20 of 100", 20, nullptr, "default"},
      {"default keeps at the low threshold", 19, "default", "default"},
      {"default leaves below it", 18, "default", "restricted"},
      {"restricted keeps below the high threshold", 20, "restricted",
       "restricted"},
      {"restricted leaves at it", 21, "restricted", "default"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    passing(r.n_passing);
    EXPECT_EQ(choose(r.previous), r.expected);
    // Drops the contexts of this row, so that the next one does not start from guards sampled
    // under another filter.
    entry_guards_free_all();
  }
}

TEST_F(GuardContexts, WithoutLiveConsensusOrWithBridges) {
  // No consensus at all: "default" whatever was in force.
  EXPECT_EQ(choose("restricted"), "default");
  // Five of 100 would call for "restricted", so the results below show that bridges take
  // precedence over the thresholds.
  passing(5);
  options.get()->UseBridges = 1;
  EXPECT_EQ(choose("default"), "bridges");
  EXPECT_EQ(choose(nullptr), "bridges");
}

TEST_F(GuardContexts, ExtremeExclusionWarnsOnce) {
  passing(0);
  log_capture logs;
  EXPECT_EQ(choose(nullptr), "restricted");
  // The second choice meets the same total exclusion, yet the count below covers both calls and
  // must still be 1.
  EXPECT_EQ(choose("restricted"), "restricted");
  EXPECT_EQ(logs.count("Your configuration excludes 100% of all possible "
                       "guards. That's likely to make you stand out"),
            1);
}

TEST_F(GuardContexts, HugeRestrictionPercentSaturates) {
  // 100 guards times 2147483647 % times 1.05 leaves the int range: the
  // thresholds saturate instead (the sanitizer would stop an overflow).
  passing(100, "guard-meaningful-restriction-percent=2147483647");
  // All 100 guards pass, but the saturated thresholds lie far above 100, so even an unrestricted
  // configuration counts as restricted.
  EXPECT_EQ(choose(nullptr), "restricted");
  EXPECT_EQ(choose("default"), "restricted");
}

TEST_F(GuardContexts, SwitchingAndStaying) {
  passing(100);
  log_capture logs;
  // The result is 1 when the context changed and 0 when it stayed. Going from no context to
  // "default" counts as a change, and repeating the call does not.
  EXPECT_EQ(update_guard_selection_choice(options.get()), 1);
  EXPECT_TRUE(logs.has("Starting with guard context \"default\""));
  EXPECT_EQ(update_guard_selection_choice(options.get()), 0);
  // Only two of the 100 guards still pass the filter, well below the low threshold of 19.
  // guards_update_all makes the switch by itself and reports it with 1.
  set_routerset(options.get()->EntryNodes, "relay0,relay1");
  EXPECT_EQ(guards_update_all(), 1);
  EXPECT_TRUE(logs.has(
      "Switching to guard context \"restricted\" (was using \"default\")"));
  EXPECT_EQ(get_guard_selection_info()->type, GS_TYPE_CONSTRAINED);
  // A restricted context samples only what passes the filter.
  for (const entry_guard_t *g : guards_of(get_guard_selection_info()->sampled_guards))
    EXPECT_TRUE(std::string(g->nickname) == "relay0" ||
                std::string(g->nickname) == "relay1");
  EXPECT_TRUE(entry_list_is_constrained(options.get()));
}

TEST_F(GuardContexts, ConstrainedByEntryNodesOrBridgesOnly) {
  EXPECT_FALSE(entry_list_is_constrained(options.get()));
  // StrictNodes without an EntryNodes list does not narrow the choice of guards, so it must not
  // count as a constraint.
  options.get()->StrictNodes = 1;
  EXPECT_FALSE(entry_list_is_constrained(options.get()));
  options.get()->UseBridges = 1;
  EXPECT_TRUE(entry_list_is_constrained(options.get()));
}

TEST_F(GuardContexts, DropGuardsLeavesAnEmptyContextOfTheSameName) {
  guard_selection_t *gs = network_with_guards(40, 40);
  ASSERT_GT(smartlist_len(gs->sampled_guards), 0);
  entry_guard_t *first = sampled(gs, 0);
  circuit_guard_state_t *state =
      circuit_guard_state_new(first, CGS_USABLE_ON_COMPLETION, nullptr);
  // This handle is a reference separate from the claim's own, as a channel would hold it. It
  // therefore needs its own release further down, beside the cancelling of the claim.
  entry_guard_handle_t *channel_handle = entry_guard_handle_from_state(state);
  ASSERT_NE(channel_handle, nullptr);

  // From here on first must not be used, since its guard is gone. The context is looked up again
  // instead of being read through gs.
  remove_all_entry_guards();
  guard_selection_t *fresh = get_guard_selection_info();
  EXPECT_EQ(fresh->name, "default");
  EXPECT_EQ(smartlist_len(fresh->sampled_guards), 0);
  // The claim and the channel's handle outlive their guard, empty.
  EXPECT_EQ(entry_guard_handle_get(channel_handle), nullptr);
  entry_guard_connection_failed(channel_handle);
  // Success is refused with -1 because there is no guard left to credit. The claim itself survives
  // the call, and it is entry_guard_cancel that frees it and clears the pointer.
  EXPECT_EQ(entry_guard_succeeded(&state), -1);
  EXPECT_FALSE(entry_guard_could_succeed(state));
  entry_guard_handle_release(channel_handle);
  entry_guard_cancel(&state);
  EXPECT_EQ(state, nullptr);
}

TEST_F(GuardContexts, GuardFractionSplit) {
  guardfraction_bandwidth_t out{};
  // 33 percent of 1000 is 330 for the guard position, and the remaining 670 goes to the other
  // positions.
  guard_get_guardfraction_bandwidth(&out, 1000, 33);
  EXPECT_EQ(out.guard_bw, 330);
  EXPECT_EQ(out.non_guard_bw, 670);
}

}  // namespace
