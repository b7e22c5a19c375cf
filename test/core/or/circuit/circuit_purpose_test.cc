// The purpose classes: one row per circuit purpose naming every class it
// belongs to, so a purpose that moves in or out of a class is caught.
#include <gtest/gtest.h>

#include <cstdint>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitbuild.h"

namespace {

// The classes a purpose belongs to; every other class must say no.
struct purpose_membership {
  // Each flag starts false, so a row names just the classes its purpose is in and the test still
  // checks the rest as a firm no. Designated initializers must follow declaration order, so a new
  // flag has to be named in the rows at the place it takes here.
  bool hs_client = false;
  bool hs_service = false;
  bool hs_vanguards = false;
  bool vanguards_end_at_own_pick = false;
  bool vanguards_end_at_foreign_pick = false;
  bool adds_hop_for_exit = false;
  bool exit_in_default_len = false;
  bool builds_fresh = false;
  bool picks_internal_end = false;
  bool picks_exit_end = false;
  bool exits = false;
  bool ends_at_rend_point = false;
  bool skips_exclude_warning = false;
  bool expires_by_dirtiness = false;
  bool is_general_use = false;
  bool reached_in_stages = false;
  bool retries_streams = false;
};

// The name serves failure messages alone; the purpose value is what the predicates receive and
// what fixes the row's place in the table.
struct purpose_class_row {
  const char *name;
  uint8_t purpose;
  purpose_membership in;
};

// Rows stand in ascending numeric order without gaps, so a new purpose goes in at its own value
// and not at the end. The first and last rows lie outside the valid range and have no flags set:
// the predicates must answer no there too.
constexpr purpose_class_row kPurposeClassRows[] = {
    {"below the first purpose", 0, {}},
    {"OR_RELAY", CIRCUIT_PURPOSE_OR_RELAY, {}},
    {"INTRO_POINT", CIRCUIT_PURPOSE_INTRO_POINT, {}},
    {"REND_POINT_WAITING", CIRCUIT_PURPOSE_REND_POINT_WAITING, {}},
    {"REND_POINT_JOINED", CIRCUIT_PURPOSE_REND_POINT_JOINED, {}},
    {"C_GENERAL",
     CIRCUIT_PURPOSE_C_GENERAL,
     {.adds_hop_for_exit = true,
      .picks_exit_end = true,
      .exits = true,
      .expires_by_dirtiness = true,
      .is_general_use = true,
      .retries_streams = true}},
    {"C_INTRODUCING",
     CIRCUIT_PURPOSE_C_INTRODUCING,
     {.hs_client = true,
      .vanguards_end_at_foreign_pick = true,
      .adds_hop_for_exit = true,
      .skips_exclude_warning = true}},
    {"C_INTRODUCE_ACK_WAIT",
     CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
     {.hs_client = true,
      .skips_exclude_warning = true,
      .reached_in_stages = true}},
    {"C_INTRODUCE_ACKED",
     CIRCUIT_PURPOSE_C_INTRODUCE_ACKED,
     {.hs_client = true, .skips_exclude_warning = true}},
    {"C_ESTABLISH_REND",
     CIRCUIT_PURPOSE_C_ESTABLISH_REND,
     {.hs_client = true,
      .vanguards_end_at_own_pick = true,
      .picks_internal_end = true,
      .ends_at_rend_point = true}},
    {"C_REND_READY",
     CIRCUIT_PURPOSE_C_REND_READY,
     {.hs_client = true, .ends_at_rend_point = true}},
    {"C_REND_READY_INTRO_ACKED",
     CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED,
     {.hs_client = true, .ends_at_rend_point = true}},
    {"C_REND_ACTIVE",
     CIRCUIT_PURPOSE_C_REND_ACTIVE,
     {.hs_client = true,
      .ends_at_rend_point = true,
      .expires_by_dirtiness = true,
      .reached_in_stages = true}},
    {"C_HSDIR_FETCH",
     CIRCUIT_PURPOSE_C_HSDIR_FETCH,
     {.hs_client = true,
      .vanguards_end_at_foreign_pick = true,
      .adds_hop_for_exit = true,
      .picks_internal_end = true,
      .exits = true,
      .expires_by_dirtiness = true,
      .is_general_use = true,
      .retries_streams = true}},
    {"C_MEASURE_TIMEOUT",
     CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT,
     {.retries_streams = true}},
    {"C_CIRCUIT_PADDING", CIRCUIT_PURPOSE_C_CIRCUIT_PADDING, {}},
    {"S_ESTABLISH_INTRO",
     CIRCUIT_PURPOSE_S_ESTABLISH_INTRO,
     {.hs_service = true,
      .vanguards_end_at_own_pick = true,
      .adds_hop_for_exit = true,
      .builds_fresh = true,
      .skips_exclude_warning = true}},
    {"S_INTRO_OPEN", CIRCUIT_PURPOSE_S_INTRO_OPEN, {.hs_service = true}},
    {"S_CONNECT_REND_POINT",
     CIRCUIT_PURPOSE_S_CONNECT_REND_POINT,
     {.hs_service = true,
      .vanguards_end_at_foreign_pick = true,
      .adds_hop_for_exit = true,
      .skips_exclude_warning = true}},
    {"S_REND_ACTIVE",
     CIRCUIT_PURPOSE_S_REND_ACTIVE,
     {.hs_service = true, .skips_exclude_warning = true}},
    {"S_HSDIR_UPLOAD",
     CIRCUIT_PURPOSE_S_HSDIR_UPLOAD,
     {.hs_service = true,
      .vanguards_end_at_own_pick = true,
      .adds_hop_for_exit = true,
      .picks_internal_end = true,
      .exits = true,
      .expires_by_dirtiness = true,
      .is_general_use = true,
      .retries_streams = true}},
    {"TESTING",
     CIRCUIT_PURPOSE_TESTING,
     {.exit_in_default_len = true,
      .builds_fresh = true,
      .skips_exclude_warning = true}},
    {"CONTROLLER", CIRCUIT_PURPOSE_CONTROLLER, {.retries_streams = true}},
    {"PATH_BIAS_TESTING",
     CIRCUIT_PURPOSE_PATH_BIAS_TESTING,
     {.retries_streams = true}},
    {"HS_VANGUARDS",
     CIRCUIT_PURPOSE_HS_VANGUARDS,
     {.hs_vanguards = true,
      .vanguards_end_at_own_pick = true,
      .builds_fresh = true,
      .picks_internal_end = true,
      .expires_by_dirtiness = true}},
    {"CONFLUX_UNLINKED",
     CIRCUIT_PURPOSE_CONFLUX_UNLINKED,
     {.exit_in_default_len = true,
      .builds_fresh = true,
      .picks_exit_end = true,
      .exits = true}},
    {"CONFLUX_LINKED",
     CIRCUIT_PURPOSE_CONFLUX_LINKED,
     {.exits = true, .expires_by_dirtiness = true, .retries_streams = true}},
    {"past the last purpose", CIRCUIT_PURPOSE_MAX_ + 1, {}},
};

// One row for every purpose in order, and one just outside each end, so
// no purpose escapes the table.
constexpr bool rows_cover_every_purpose() {
  // Holds the value the next row must have. It starts at 0 for the row below the first purpose,
  // which puts OR_RELAY at 1 and C_GENERAL at 5.
  int want = 0;
  for (const purpose_class_row &row : kPurposeClassRows) {
    // A gap, a duplicate or two swapped rows stop the walk here. Were the C_GENERAL row left out,
    // C_INTRODUCING would bring 6 while 5 is wanted.
    if (row.purpose != want++)
      return false;
  }
  // After the loop the counter equals the number of rows. The loop alone would accept a table cut
  // short at the end; this also demands the row past the last purpose. With CONFLUX_LINKED at 26
  // as the highest, the 28 rows give 28 == 26 + 2.
  return want == CIRCUIT_PURPOSE_MAX_ + 2;
}
// Checked while compiling, so raising the highest purpose without adding a row breaks the build
// before a test can run.
static_assert(rows_cover_every_purpose());

// Feeds each purpose to the predicates and compares both the yes and the no answers with its row.
// The checks are EXPECTs, so one run reports each mismatch in the table and not just the first.
TEST(CircuitPurpose, EveryPurposeIsInExactlyItsClasses) {
  for (const purpose_class_row &row : kPurposeClassRows) {
    SCOPED_TRACE(row.name);
    const uint8_t p = row.purpose;
    const purpose_membership &in = row.in;
    // Two predicates have no flag of their own, because their answer follows from these three.
    // HS_VANGUARDS is neither client nor service, yet counts as hidden service through the third.
    const bool hs = in.hs_client || in.hs_service || in.hs_vanguards;
    EXPECT_EQ(circuit_purpose_is_hs_client(p), in.hs_client);
    EXPECT_EQ(circuit_purpose_is_hs_service(p), in.hs_service);
    EXPECT_EQ(circuit_purpose_is_hs_vanguards(p), in.hs_vanguards);
    EXPECT_EQ(circuit_purpose_is_hidden_service(p), hs);
    // Vanguards apply to exactly the hidden service purposes, so this shares the derived value.
    // Should the two sets ever part, this one needs its own flag in the table.
    EXPECT_EQ(circuit_should_use_vanguards(p), hs);
    // No row sets both this flag and the foreign-pick one below, and the rows that set either are
    // hidden service purposes. Several, such as S_INTRO_OPEN, set neither.
    EXPECT_EQ(circuit_purpose_vanguards_end_at_own_pick(p),
              in.vanguards_end_at_own_pick);
    EXPECT_EQ(circuit_purpose_vanguards_end_at_foreign_pick(p),
              in.vanguards_end_at_foreign_pick);
    EXPECT_EQ(circuit_purpose_adds_hop_for_exit(p), in.adds_hop_for_exit);
    // The counterpart of the hop-adding class above: no row is in both. For TESTING a given exit
    // counts within the default three hops, while for C_GENERAL it makes a fourth.
    EXPECT_EQ(circuit_purpose_exit_in_default_len(p), in.exit_in_default_len);
    EXPECT_EQ(circuit_purpose_builds_fresh(p), in.builds_fresh);
    // Internal end and exit end exclude each other in the table. A purpose in neither, such as
    // C_MEASURE_TIMEOUT, has no end picked for it by purpose.
    EXPECT_EQ(circuit_purpose_picks_internal_end(p), in.picks_internal_end);
    EXPECT_EQ(circuit_purpose_picks_exit_end(p), in.picks_exit_end);
    EXPECT_EQ(circuit_purpose_exits(p), in.exits);
    EXPECT_EQ(circuit_purpose_ends_at_rend_point(p), in.ends_at_rend_point);
    EXPECT_EQ(circuit_purpose_skips_exclude_warning(p),
              in.skips_exclude_warning);
    EXPECT_EQ(circuit_purpose_expires_by_dirtiness(p),
              in.expires_by_dirtiness);
    // The three general-use rows, C_GENERAL, C_HSDIR_FETCH and S_HSDIR_UPLOAD, are also marked as
    // exiting, expiring by dirtiness and retrying streams.
    EXPECT_EQ(circuit_purpose_is_general_use(p), in.is_general_use);
    EXPECT_EQ(circuit_purpose_reached_in_stages(p), in.reached_in_stages);
    EXPECT_EQ(circuit_purpose_retries_streams(p), in.retries_streams);
  }
}

}  // namespace
