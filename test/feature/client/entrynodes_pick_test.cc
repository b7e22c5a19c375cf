// Picking a guard for a circuit or a directory fetch, the outcomes of the
// claims, the retry schedule, and the upgrade of circuits waiting for
// better guards.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/client/guard_fixture.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "support/log_capture.h"

namespace {

// Picks guards from a generated network and follows each claim through success, failure,
// cancelling or waiting. A pick returns the guard together with a claim, and the claim's state
// decides whether a finished circuit may be used at once or has to wait for a better guard. Tests
// age guards and claims by writing times relative to the fixture's now, so the clock itself stands
// still. The second fixture builds on the first: it starts with every primary down and checks when
// waiting circuits are promoted.
struct GuardPick : GuardFixture {
  // Picks for USAGE; the claim is kept for the end of the test.
  entry_guard_t *pick(guard_usage_t usage = GUARD_USAGE_CIRCUIT,
                      entry_guard_restriction_t *rst = nullptr,
                      circuit_guard_state_t **state_out = nullptr) {
    const node_t *node = nullptr;
    circuit_guard_state_t *state = nullptr;
    // A restriction passed in goes with the pick and is kept by the claim, so callers do not free
    // it afterwards.
    if (entry_guard_pick_for_circuit(get_guard_selection_info(), usage, rst,
                                     &node, &state) < 0)
      return nullptr;
    EXPECT_NE(node, nullptr);
    // A caller that asks for the claim has to free or cancel it. Otherwise TearDown does so, which
    // keeps the claim alive for the rest of the test.
    if (state_out)
      *state_out = state;
    else
      claims.push_back(state);
    return entry_guard_handle_get(state->guard);
  }
  void TearDown() override {
    for (circuit_guard_state_t *s : claims)
      circuit_guard_state_free_(s);
    // These circuits are bare structs that never went through the circuit list, so their claims
    // are freed by hand and the unique_ptrs release the rest.
    for (auto &c : circuits)
      circuit_guard_state_free_(c->guard_state);
    GuardFixture::TearDown();
  }
  // A built circuit holding a claim on GUARD in STATE since SINCE.
  origin_circuit_t *circuit(entry_guard_t *guard, uint8_t state,
                            time_t since) {
    circuits.push_back(std::make_unique<origin_circuit_t>());
    origin_circuit_t *circ = circuits.back().get();
    circ->guard_state = circuit_guard_state_new(guard, state, nullptr);
    // Overwrites the start time of the new claim, which lets a test have a circuit that is 100 s
    // old without moving the clock.
    circ->guard_state->state_since = since;
    return circ;
  }
  // The caller frees the list but not its elements, which still belong to circuits.
  smartlist_t *all_circuits() {
    smartlist_t *sl = smartlist_new();
    for (auto &c : circuits)
      smartlist_add(sl, c.get());
    return sl;
  }
  std::vector<circuit_guard_state_t *> claims;
  // Held by pointer because tests keep the raw addresses from circuit() while more circuits are
  // added and the vector reallocates.
  std::vector<std::unique_ptr<origin_circuit_t>> circuits;
};

TEST_F(GuardPick, OnePrimaryToUseTakesTheFirstUsable) {
  guard_selection_t *gs = network_with_guards(30, 30);
  // With one primary to use, repeated picks must not spread over the sample: ten picks in a row
  // give the same guard.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(pick(), primary(gs, 0));
  circuit_guard_state_t *state = nullptr;
  pick(GUARD_USAGE_CIRCUIT, nullptr, &state);
  EXPECT_EQ(state->state, CGS_USABLE_ON_COMPLETION);
  EXPECT_EQ(state->state_since, now);
  // Picking a guard already counts as an attempt. The retry schedule measures its waiting time
  // from this stamp.
  EXPECT_EQ(primary(gs, 0)->last_attempt_at, now);
  circuit_guard_state_free_(state);
}

TEST_F(GuardPick, TwoPrimariesToUseAreChosenUniformly) {
  options.get()->NumEntryGuards = 2;
  guard_selection_t *gs = network_with_guards(30, 30);
  std::set<entry_guard_t *> seen;
  // With two equally likely guards, the chance that 200 picks miss one of them is 2 to the power
  // of -199. The exact comparison below also shows that no third guard is ever picked.
  for (int i = 0; i < 200; ++i)
    seen.insert(pick());
  EXPECT_EQ(seen, (std::set<entry_guard_t *>{primary(gs, 0), primary(gs, 1)}));
}

TEST_F(GuardPick, PathRestrictionWalksOnPastTheFirstK) {
  guard_selection_t *gs = network_with_guards(30, 30);
  log_capture logs;
  // The exit is the first primary, and with one primary to use the restriction leaves nothing
  // among the first K. The pick goes on to the second primary instead of failing.
  entry_guard_t *chosen =
      pick(GUARD_USAGE_CIRCUIT, guard_create_exit_restriction(
                                    primary(gs, 0)->identity));
  EXPECT_EQ(chosen, primary(gs, 1));
  EXPECT_TRUE(logs.has("All current guards excluded by path restriction "
                       "type 0; using an additional guard."));
}

TEST_F(GuardPick, ExclusionListRestriction) {
  guard_selection_t *gs = network_with_guards(30, 30);
  auto *rst = guard_create_exit_restriction(sampled(gs, 10)->identity);
  // An exit restriction is turned into an exclusion list by hand. The identity it was created with
  // stays in force, so sampled guard 10 is refused although the list names only the first primary.
  rst->type = RST_EXCL_LIST;
  rst->excluded_ids = smartlist_new();
  // The list gets its own copy of the 20-byte identity digest, so it does not point into the
  // guard.
  smartlist_add(rst->excluded_ids, vek_memdup(primary(gs, 0)->identity, 20));
  EXPECT_FALSE(entry_guard_obeys_restriction(primary(gs, 0), rst));
  EXPECT_FALSE(entry_guard_obeys_restriction(sampled(gs, 10), rst));
  EXPECT_TRUE(entry_guard_obeys_restriction(primary(gs, 1), rst));
  EXPECT_EQ(pick(GUARD_USAGE_CIRCUIT, rst), primary(gs, 1));
}

TEST_F(GuardPick, ExitFamilyRestrictionWithDistinctSubnets) {
  guard_selection_t *gs = network_with_guards(30, 30);
  options.get()->EnforceDistinctSubnets = 1;  // every relay shares a /16
  auto *rst = guard_create_exit_restriction(sampled(gs, 10)->identity);
  // The exit is another relay than this primary, so only the shared /16 can be the reason for
  // refusing it.
  EXPECT_FALSE(entry_guard_obeys_restriction(primary(gs, 0), rst));
  // This restriction was not handed to a pick, so no claim owns it and it is freed here.
  entry_guard_restriction_free_(rst);
}

// A circuit's guard is never its exit. An onion-service circuit keeps its
// guard beside the exit's family or subnet; a general one does not.
TEST_F(GuardPick, CircuitGuardIsNeverItsExit) {
  struct row_t {
    const char *name;
    uint8_t purpose;
    bool distinct_subnets;  // every generated relay shares one /16
    int exit_sampled;       // the exit is this sampled guard
    int want_primary;
    entry_guard_restriction_type_t want_type;
  };
  // In the first two rows the exit is the first primary itself, so the guard must move to the
  // second. In the third the exit is sampled guard 10, which merely shares the subnet: the
  // vanguard circuit keeps its first primary, where a general circuit would have to avoid it.
  const row_t rows[] = {
      {"general circuit, exit the first primary", CIRCUIT_PURPOSE_C_GENERAL,
       false, 0, 1, RST_EXIT_NODE},
      {"rendezvous circuit, exit the first primary",
       CIRCUIT_PURPOSE_C_ESTABLISH_REND, false, 0, 1, RST_EXIT_RELAY},
      {"vanguard circuit, exit in the guard's /16",
       CIRCUIT_PURPOSE_HS_VANGUARDS, true, 10, 0, RST_EXIT_RELAY},
  };
  log_capture logs;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    entry_guards_free_all();
    guard_selection_t *gs = network_with_guards(30, 30);
    options.get()->EnforceDistinctSubnets = row.distinct_subnets;
    // Rows name the exit by its place in the sample but the wanted guard by its place among the
    // primaries. The first two rows make sense only if both orders begin with the same guard.
    ASSERT_EQ(primary(gs, 0), sampled(gs, 0));
    cpath_build_state_t state{};
    state.chosen_exit = extend_info_new(
        "exit",
        reinterpret_cast<const uint8_t *>(sampled(gs, row.exit_sampled)->identity),
        nullptr, nullptr, nullptr, 0, nullptr);
    circuit_guard_state_t *claim = nullptr;
    const node_t *node =
        guards_choose_guard(nullptr, &state, row.purpose, &claim);
    extend_info_free(state.chosen_exit);
    ASSERT_NE(nullptr, claim);
    claims.push_back(claim);
    EXPECT_EQ(entry_guard_find_node(primary(gs, row.want_primary)), node);
    ASSERT_NE(nullptr, claim->restriction);
    EXPECT_EQ(row.want_type, claim->restriction->type);
    // Switched off again because the next row builds its network before setting the option for
    // itself.
    options.get()->EnforceDistinctSubnets = 0;
  }
}

TEST_F(GuardPick, RetryScheduleByPrimaryStatus) {
  guard_selection_t *gs = network_with_guards(30, 30);
  // The wait before a retry depends on whether the guard is primary and on how long it has been
  // failing. After 2 h of failure a primary is due again somewhere between 9 and 11 min, another
  // guard between 11 and 61 min. After 5 days a primary waits more than 3 h, but no more than 4.
  struct row {
    const char *name;
    bool primary;
    // Both are ages in seconds counted back from now. In the first row the failure began at now -
    // 7200 and the last attempt was at now - 660.
    time_t failing_for, last_tried;
    unsigned expected;
  } rows[] = {
      {"primary, 2 h failing, tried 11 min ago", true, 7200, 660, REACH_MAYBE},
      {"primary, tried 9 min ago", true, 7200, 540, REACH_NO},
      {"other, tried 11 min ago", false, 7200, 660, REACH_NO},
      {"other, tried 61 min ago", false, 7200, 3660, REACH_MAYBE},
      {"primary, 5 days failing, tried 3 h ago", true, 5 * 86400, 3 * 3600,
       REACH_NO},
      {"primary, 5 days failing, tried 4 h ago", true, 5 * 86400, 4 * 3600,
       REACH_MAYBE},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    entry_guard_t *g = r.primary ? primary(gs, 0) : sampled(gs, 15);
    ASSERT_EQ(g->is_primary, r.primary);
    mark_down(g, now - r.failing_for);
    // Set after mark_down, so that the last attempt can be more recent than the start of the
    // failure.
    g->last_attempt_at = now - r.last_tried;
    entry_guard_consider_retry(g);
    EXPECT_EQ(g->reachability, r.expected);
    // A guard that may be tried again has to return to the usable set at the same moment, or a
    // pick would go on skipping it.
    EXPECT_EQ(g->usable_filtered, r.expected == REACH_MAYBE);
  }
}

TEST_F(GuardPick, SuccessThroughPrimaryIsUsableNow) {
  guard_selection_t *gs = network_with_guards(30, 30);
  circuit_guard_state_t *state = nullptr;
  entry_guard_t *g = pick(GUARD_USAGE_CIRCUIT, nullptr, &state);
  // A result of 1 means that the circuit may be used now. The claim remains and is marked
  // complete, so it still has to be freed.
  EXPECT_EQ(entry_guard_succeeded(&state), 1);
  EXPECT_EQ(state->state, CGS_COMPLETE);
  EXPECT_EQ(g->reachability, REACH_YES);
  // The first guard to be confirmed gets index 0. Confirming it does not move it from the head of
  // the primaries.
  EXPECT_EQ(g->confirmed_idx, 0);
  EXPECT_EQ(primary(gs, 0), g);
  circuit_guard_state_free_(state);
}

TEST_F(GuardPick, SuccessThroughNonPrimary) {
  struct row {
    const char *name;
    bool primaries_confirmed;
    int expected;
    uint8_t state;
  } rows[] = {
      {"confirmation makes it primary", false, 1, CGS_COMPLETE},
      {"confirmed primaries keep their places", true, 0,
       CGS_WAITING_FOR_BETTER_GUARD},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    guard_selection_t *gs = network_with_guards(30, 30);
    for (entry_guard_t *p : guards_of(gs->primary_entry_guards)) {
      if (r.primaries_confirmed)
        make_guard_confirmed(gs, p);
      // Every primary is marked down in both rows, which forces the pick to go past them to
      // another sampled guard.
      mark_down(p, now);
    }
    circuit_guard_state_t *state = nullptr;
    entry_guard_t *g = pick(GUARD_USAGE_CIRCUIT, nullptr, &state);
    ASSERT_NE(g, nullptr);
    EXPECT_FALSE(g->is_primary);
    // The pick sets this flag on a guard outside the primaries while its outcome is open, and the
    // success below clears it.
    EXPECT_TRUE(g->is_pending);
    EXPECT_EQ(state->state, CGS_USABLE_IF_NO_BETTER_GUARD);
    EXPECT_EQ(entry_guard_succeeded(&state), r.expected);
    EXPECT_EQ(state->state, r.state);
    EXPECT_FALSE(g->is_pending);
    circuit_guard_state_free_(state);
    entry_guards_free_all();
  }
}

TEST_F(GuardPick, SuccessAfterLongSilenceRetriesPrimaries) {
  guard_selection_t *gs = network_with_guards(30, 30);
  for (entry_guard_t *p : guards_of(gs->primary_entry_guards)) {
    make_guard_confirmed(gs, p);
    // A failure one minute old is too recent for the ordinary schedule to allow a retry, so a
    // primary that becomes REACH_MAYBE below owes it to the long silence.
    mark_down(p, now - 60);
  }
  circuit_guard_state_t *state = nullptr;
  pick(GUARD_USAGE_CIRCUIT, nullptr, &state);
  // Written after the pick and just before the success. The 601 s are just over ten minutes
  // without any sign of the network, so the earlier failures may have been the network's fault and
  // not the guards'.
  gs->last_time_on_network = now - 601;
  entry_guard_succeeded(&state);
  for (entry_guard_t *p : guards_of(gs->primary_entry_guards)) {
    // The guard that just succeeded is known to be reachable, so it is left out in case it has
    // become a primary.
    if (p != entry_guard_handle_get(state->guard)) {
      EXPECT_EQ(p->reachability, REACH_MAYBE);
    }
  }
  EXPECT_EQ(gs->last_time_on_network, now);
  circuit_guard_state_free_(state);
}

TEST_F(GuardPick, FailureMarksDownAndNothingLeftRetriesAll) {
  guard_selection_t *gs = network_with_guards(3, 3);
  ASSERT_EQ(smartlist_len(gs->sampled_guards), 3);
  circuit_guard_state_t *state = nullptr;
  entry_guard_t *g = pick(GUARD_USAGE_CIRCUIT, nullptr, &state);
  // A channel reports its failure through a handle of its own, not through the claim. Both are
  // given up separately: the handle by its release, the claim by entry_guard_cancel.
  entry_guard_handle_t *handle = entry_guard_handle_from_state(state);
  entry_guard_connection_failed(handle);
  entry_guard_handle_release(handle);
  EXPECT_EQ(g->reachability, REACH_NO);
  EXPECT_EQ(g->first_failure_at, now);
  EXPECT_FALSE(g->usable_filtered);
  entry_guard_cancel(&state);
  for (entry_guard_t *o : guards_of(gs->sampled_guards))
    mark_down(o, now);
  log_capture logs;
  // The pick finds all three guards down and returns nothing, but before giving up it sets them
  // back to REACH_MAYBE. A later pick can then try them again instead of failing until the retry
  // times have passed.
  EXPECT_EQ(pick(), nullptr);
  EXPECT_TRUE(logs.has("Absolutely no sampled guards were available."));
  for (entry_guard_t *o : guards_of(gs->sampled_guards))
    EXPECT_EQ(o->reachability, REACH_MAYBE);
}

TEST_F(GuardPick, MicrodescriptorRestrictionNeedsTenUsableGuards) {
  struct row {
    const char *name;
    size_t guards;
    bool restricted;
  } rows[] = {{"3 usable guards", 3, false}, {"30 usable guards", 30, true}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The five additional relays are not guards. They must not show up in the count of usable
    // guards that the message below reports.
    network_with_guards(r.guards + 5, r.guards);
    log_capture logs;
    circuit_guard_state_t *state = nullptr;
    ASSERT_NE(guards_choose_dirguard(DIR_PURPOSE_FETCH_MICRODESC, &state),
              nullptr);
    ASSERT_NE(state, nullptr);
    // Fewer than ten usable guards are too few to rule any out, so with 3 the choice is made
    // without a restriction and the reason is logged. With 30 the claim carries one.
    EXPECT_EQ(state->restriction != nullptr, r.restricted);
    if (r.restricted) {
      EXPECT_EQ(state->restriction->type, RST_MD_DIRSERVER);
    } else {
      EXPECT_TRUE(logs.has("Not setting md restriction: only " +
                           std::to_string(r.guards) + " usable guards."));
    }
    circuit_guard_state_free_(state);
    entry_guards_free_all();
  }
}

TEST_F(GuardPick, DirectoryGuardsNeedNoDescriptor) {
  relays = relays_with_guards(30, 30);
  networkstatus_t *ns = consensus(relays);  // no descriptors
  networkstatus_current_slot(FLAV_NS) = ns;
  nodelist_set_consensus(ns);
  guards_update_all();
  circuit_guard_state_t *state = nullptr;
  // A directory fetch is what brings the descriptors, so its guard has to be found without them.
  // The same network gives a circuit no guard, as the pick below shows.
  EXPECT_NE(guards_choose_dirguard(DIR_PURPOSE_FETCH_SERVERDESC, &state),
            nullptr);
  circuit_guard_state_free_(state);
  EXPECT_EQ(pick(GUARD_USAGE_CIRCUIT), nullptr);
  char *missing = entry_guards_get_err_str_if_dir_info_missing(0, 0, 30);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(std::string(missing),
            "We're missing descriptors for 2/2 of our primary entry guards "
            "(total descriptors: 0/30). That's ok. We will try to fetch "
            "missing descriptors soon.");
  // The message is allocated for the caller, who frees it.
  vek_free(missing);
}

TEST_F(GuardPick, RetryOptimisticOnlyWhenConstrained) {
  guard_selection_t *gs = network_with_guards(30, 30);
  mark_down(primary(gs, 0), now);
  // Without a constraint the call must change nothing, since there are other guards to turn to.
  // Naming an entry node makes the list constrained, and the same call then clears the failure of
  // the primary.
  EXPECT_FALSE(guards_retry_optimistic(options.get()));
  EXPECT_EQ(primary(gs, 0)->reachability, REACH_NO);
  set_routerset(options.get()->EntryNodes, "relay0");
  EXPECT_TRUE(guards_retry_optimistic(options.get()));
  EXPECT_EQ(primary(gs, 0)->reachability, REACH_MAYBE);
}

// ---- Waiting circuits ----

struct GuardUpgrade : GuardPick {
  // Leaves nothing above A and B that could hold them back, since every primary is down. A test
  // that wants a blocking primary has to change its reachability itself.
  void SetUp() override {
    GuardPick::SetUp();
    gs = network_with_guards(30, 30);
    for (entry_guard_t *p : guards_of(gs->primary_entry_guards)) {
      // The primaries are confirmed before A is. In the reverse order A could take a place among
      // them, and the assertion at the end of this method would fail.
      make_guard_confirmed(gs, p);
      mark_down(p, now);
    }
    // Two non-primary guards: A confirmed (higher), B pending.
    a = sampled(gs, 10);
    b = sampled(gs, 11);
    make_guard_confirmed(gs, a);
    b->is_pending = true;
    b->last_attempt_at = now;
    // Recomputes the primaries now that A is confirmed, so the check below looks at the settled
    // list.
    entry_guards_update_primary(gs);
    ASSERT_FALSE(a->is_primary);
  }
  // Runs one upgrade pass over all circuits of the fixture. OUT receives the upgraded ones and is
  // not cleared here, so a test that calls this again after a success clears it first.
  bool upgrade(smartlist_t *out) {
    smartlist_t *all = all_circuits();
    const bool r = entry_guards_upgrade_waiting_circuits(gs, all, out);
    smartlist_free(all);
    return r;
  }
  guard_selection_t *gs = nullptr;
  entry_guard_t *a = nullptr, *b = nullptr;
};

TEST_F(GuardUpgrade, WaitsWhileAPrimaryIsNotDown) {
  origin_circuit_t *w = circuit(a, CGS_WAITING_FOR_BETTER_GUARD, now - 100);
  // A single primary that might work is enough to hold the circuit back, although it has waited
  // 100 s and the other primaries are down.
  primary(gs, 1)->reachability = REACH_MAYBE;
  smartlist_t *out = smartlist_new();
  EXPECT_FALSE(upgrade(out));
  EXPECT_EQ(w->guard_state->state, CGS_WAITING_FOR_BETTER_GUARD);
  smartlist_free(out);
}

TEST_F(GuardUpgrade, UpgradesTheBestAndItsEquals) {
  // Both circuits go through A and are upgraded together, whatever their ages of 100 s and 50 s.
  // The one through B is just as old as the first, but its guard ranks lower and it keeps waiting.
  origin_circuit_t *w1 = circuit(a, CGS_WAITING_FOR_BETTER_GUARD, now - 100);
  origin_circuit_t *w2 = circuit(a, CGS_WAITING_FOR_BETTER_GUARD, now - 50);
  origin_circuit_t *lower = circuit(b, CGS_WAITING_FOR_BETTER_GUARD, now - 100);
  smartlist_t *out = smartlist_new();
  log_capture logs;
  EXPECT_TRUE(upgrade(out));
  EXPECT_EQ(smartlist_len(out), 2);
  EXPECT_TRUE(smartlist_contains(out, w1) && smartlist_contains(out, w2));
  EXPECT_EQ(w1->guard_state->state, CGS_COMPLETE);
  EXPECT_EQ(w1->guard_state->state_since, now);
  EXPECT_EQ(lower->guard_state->state, CGS_WAITING_FOR_BETTER_GUARD);
  // The count of 3 is taken before the upgrade and includes the circuit through B that stays
  // behind.
  EXPECT_TRUE(logs.has("found 3 guard-stalled, 0 complete. 2 of the "
                       "guard-stalled circuit(s) had high enough priority "
                       "to upgrade."));
  smartlist_free(out);
}

TEST_F(GuardUpgrade, BlockedByYoungerPendingOrBetterComplete) {
  origin_circuit_t *w = circuit(b, CGS_WAITING_FOR_BETTER_GUARD, now - 100);
  // This circuit through the better guard A is 5 s old and may still complete, so the finished one
  // through B has to wait for its outcome.
  origin_circuit_t *pending = circuit(a, CGS_USABLE_IF_NO_BETTER_GUARD, now - 5);
  smartlist_t *out = smartlist_new();
  EXPECT_FALSE(upgrade(out));
  // After the connect timeout the pending circuit no longer blocks.
  pending->guard_state->state_since = now - 16;
  EXPECT_TRUE(upgrade(out));
  EXPECT_EQ(w->guard_state->state, CGS_COMPLETE);
  // A complete circuit through a better guard blocks a new waiting one.
  smartlist_clear(out);
  // The complete circuit through B from above does not outrank a new one through the same guard.
  // It is this one through A that makes the upgrade fail.
  circuit(a, CGS_COMPLETE, now - 100);
  origin_circuit_t *w2 = circuit(b, CGS_WAITING_FOR_BETTER_GUARD, now - 1);
  w->guard_state->state = CGS_COMPLETE;
  EXPECT_FALSE(upgrade(out));
  EXPECT_EQ(w2->guard_state->state, CGS_WAITING_FOR_BETTER_GUARD);
  smartlist_free(out);
}

TEST_F(GuardUpgrade, WaitingCircuitsExpire) {
  // The limit lies between 599 s and 601 s of waiting, counted from state_since.
  origin_circuit_t *w = circuit(a, CGS_WAITING_FOR_BETTER_GUARD, now - 599);
  EXPECT_FALSE(entry_guard_state_should_expire(w->guard_state));
  w->guard_state->state_since = now - 601;
  EXPECT_TRUE(entry_guard_state_should_expire(w->guard_state));
  // The age is still 601 s, so the result shows that a complete circuit does not expire by this
  // rule.
  w->guard_state->state = CGS_COMPLETE;
  EXPECT_FALSE(entry_guard_state_should_expire(w->guard_state));
}

}  // namespace
