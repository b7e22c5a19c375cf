// The authority's checks of new options and the authority-mode predicates.
#include "feature/dirauth/dirauth_config.h"

#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// A v3 authority's options with the default schedule, as a plain record:
// the checks read fields only.
or_options_t v3_authority() {
  // Every field not set here is zero, so the record is not a testing network and has no start
  // offset. The values pass both schedule checks: the delays add up to 600 seconds, under half of
  // 3600 for the normal schedule and under 1800 for the initial one.
  or_options_t o{};
  o.AuthoritativeDirectory = 1;
  o.V3AuthoritativeDirectory = 1;
  o.V3AuthVotingInterval = 3600;
  o.V3AuthVoteDelay = 300;
  o.V3AuthDistDelay = 300;
  o.V3AuthNIntervalsValid = 3;
  o.TestingV3AuthInitialVotingInterval = 1800;
  o.TestingV3AuthInitialVoteDelay = 300;
  o.TestingV3AuthInitialDistDelay = 300;
  return o;
}

using check_fn = int (*)(const or_options_t *, const or_options_t *, char **);

// A row applies one change to the record from v3_authority() and names the check to run on it,
// since the normal and the initial schedule are validated by different functions.
struct schedule_row {
  const char *name;
  void (*change)(or_options_t *);
  check_fn check;
  const char *message;  // null: accepted
};

// This wrapper and the next give both validators the one function type that a row can store.
int check_schedule(const or_options_t *old, const or_options_t *o, char **msg) {
  return options_validate_dirauth_schedule(old, o, msg);
}
int check_testing(const or_options_t *old, const or_options_t *o, char **msg) {
  return options_validate_dirauth_testing(old, o, msg);
}

// Several rows sit right on a limit. Delays of 900 + 900 equal half of 3600 and are refused, as
// the sum must be strictly less; likewise 1500 + 300 equals the initial interval of 1800. 86401 is
// one second more than a day. Initial intervals of 4 and 7 are also shorter than the 600 seconds
// of delays, so those rows rely on the interval itself being checked before the sum.
const schedule_row schedule_rows[] = {
    {"defaults", [](or_options_t *) {}, check_schedule, nullptr},
    {"delays fill half the interval",
     [](or_options_t *o) { o->V3AuthVoteDelay = o->V3AuthDistDelay = 900; },
     check_schedule,
     "V3AuthVoteDelay plus V3AuthDistDelay must be less than half "
     "V3AuthVotingInterval"},
    {"vote delay 1", [](or_options_t *o) { o->V3AuthVoteDelay = 1; },
     check_schedule, "V3AuthVoteDelay is way too low."},
    {"dist delay 1", [](or_options_t *o) { o->V3AuthDistDelay = 1; },
     check_schedule, "V3AuthDistDelay is way too low."},
    {"one interval valid",
     [](or_options_t *o) { o->V3AuthNIntervalsValid = 1; }, check_schedule,
     "V3AuthNIntervalsValid must be at least 2."},
    {"interval above a day",
     [](or_options_t *o) { o->V3AuthVotingInterval = 86401; }, check_schedule,
     "V3AuthVotingInterval is insanely high."},
    {"interval not dividing a day",
     [](or_options_t *o) { o->V3AuthVotingInterval = 7000; }, check_schedule,
     nullptr},
    {"interval of a minute",
     [](or_options_t *o) {
       // The delays shrink along with the interval, as the default 600 seconds would also break
       // the half-interval rule. With 2 + 2 against a limit of 30, the interval is the only
       // complaint left.
       o->V3AuthVotingInterval = 60;
       o->V3AuthVoteDelay = o->V3AuthDistDelay = 2;
     },
     check_schedule, "V3AuthVotingInterval is insanely low."},
    {"interval of a minute on a testing network",
     [](or_options_t *o) {
       // Same numbers as the row above; only the testing flag turns the refusal into acceptance.
       o->V3AuthVotingInterval = 60;
       o->V3AuthVoteDelay = o->V3AuthDistDelay = 2;
       o->TestingVekNetwork = 1;
     },
     check_schedule, nullptr},
    {"initial interval 4",
     [](or_options_t *o) { o->TestingV3AuthInitialVotingInterval = 4; },
     check_testing, "TestingV3AuthInitialVotingInterval is insanely low."},
    {"initial interval 7",
     [](or_options_t *o) { o->TestingV3AuthInitialVotingInterval = 7; },
     check_testing,
     "TestingV3AuthInitialVotingInterval does not divide evenly into 30 "
     "minutes."},
    {"initial vote delay 1",
     [](or_options_t *o) { o->TestingV3AuthInitialVoteDelay = 1; },
     check_testing, "TestingV3AuthInitialVoteDelay is way too low."},
    {"initial delays fill the interval",
     [](or_options_t *o) { o->TestingV3AuthInitialVoteDelay = 1500; },
     check_testing,
     "TestingV3AuthInitialVoteDelay plus TestingV3AuthInitialDistDelay must "
     "be less than TestingV3AuthInitialVotingInterval"},
    {"start offset past the interval",
     [](or_options_t *o) { o->TestingV3AuthVotingStartOffset = 1801; },
     check_testing,
     "TestingV3AuthVotingStartOffset is higher than the voting interval."},
    {"negative start offset",
     [](or_options_t *o) { o->TestingV3AuthVotingStartOffset = -1; },
     check_testing, "TestingV3AuthVotingStartOffset must be non-negative."},
};

TEST(DirauthConfig, ScheduleChecks) {
  log_capture logs;
  for (const schedule_row &row : schedule_rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, so one row's change can't reach the next.
    or_options_t o = v3_authority();
    row.change(&o);
    char *msg = nullptr;
    const int r = row.check(nullptr, &o, &msg);
    if (row.message) {
      EXPECT_EQ(-1, r);
      EXPECT_STREQ(row.message, msg);
    } else {
      EXPECT_EQ(0, r);
      EXPECT_EQ(nullptr, msg);
    }
    // The caller owns the message, so each row frees its own.
    vek_free(msg);
  }
  // An interval of 7000 seconds leaves 2400 over in a day (12 x 7000 = 84000), yet its row expects
  // acceptance: uneven division is only logged.
  EXPECT_TRUE(logs.has(LOG_WARN, "does not divide evenly into 24 hours."));
}

TEST(DirauthConfig, ChecksSkipNonAuthorities) {
  // All zero, so neither authority flag is set and each check returns 0 before looking at the
  // schedule.
  or_options_t o{};
  o.V3AuthVotingInterval = 1;  // would fail on an authority
  char *msg = nullptr;
  EXPECT_EQ(0, options_validate_dirauth_mode(nullptr, &o, &msg));
  EXPECT_EQ(0, options_validate_dirauth_schedule(nullptr, &o, &msg));
  EXPECT_EQ(0, options_validate_dirauth_testing(nullptr, &o, &msg));
  EXPECT_EQ(nullptr, msg);
}

TEST(DirauthConfig, ModeChecksAndAdjustments) {
  log_capture logs;
  // One record goes through the whole test. Each step supplies what the previous call complained
  // about, so the order of the calls shows the order of the checks.
  or_options_t o = v3_authority();
  char *msg = nullptr;
  // An authority must know its own address before anything else.
  EXPECT_EQ(-1, options_validate_dirauth_mode(nullptr, &o, &msg));
  EXPECT_STREQ("Failed to resolve/guess local address. See logs for details.",
               msg);
  vek_free(msg);
  // Allocates the line, which is freed at the end of the test. ContactInfo below points at a local
  // array and must not be freed.
  config_line_append(&o.Address, "Address", "198.51.100.7");
  EXPECT_EQ(-1, options_validate_dirauth_mode(nullptr, &o, &msg));
  EXPECT_STREQ("Authoritative directory servers must set ContactInfo", msg);
  vek_free(msg);
  char contact[] = "me";
  o.ContactInfo = contact;
  // Set so that the change can be seen: a successful check edits the options in place, clearing
  // this and turning on DownloadExtraInfo, which began at zero.
  o.UseEntryGuards = 1;
  o.DirPort_set = 1;
  o.ORPort_set = 1;
  EXPECT_EQ(0, options_validate_dirauth_mode(nullptr, &o, &msg));
  EXPECT_EQ(0, o.UseEntryGuards);
  EXPECT_EQ(1, o.DownloadExtraInfo);
  // The record has just been accepted, so this flag alone causes the refusal.
  o.ClientOnly = 1;
  EXPECT_EQ(-1, options_validate_dirauth_mode(nullptr, &o, &msg));
  EXPECT_STREQ("Running as authoritative directory, but ClientOnly also set.",
               msg);
  vek_free(msg);
  config_free_lines(o.Address);
}

TEST(DirauthConfig, ModePredicates) {
  or_options_t o{};
  EXPECT_FALSE(authdir_mode(&o));
  o.AuthoritativeDirectory = 1;
  o.V3AuthoritativeDirectory = 1;
  EXPECT_TRUE(authdir_mode_v3(&o));
  EXPECT_FALSE(authdir_mode_bridge(&o));
  EXPECT_TRUE(authdir_mode_publishes_statuses(&o));
  EXPECT_TRUE(authdir_mode_tests_reachability(&o));
  EXPECT_TRUE(authdir_mode_handles_descs(&o, AUTHMODE_PURPOSE_GENERAL));
  // Holding the v3 role does not extend to bridge descriptors; that flag is still zero here.
  EXPECT_FALSE(authdir_mode_handles_descs(&o, AUTHMODE_PURPOSE_BRIDGE));
  EXPECT_FALSE(authdir_mode_handles_descs(&o, 1));
  // The v3 flag stays set, yet adding the bridge role is enough to stop the authority from
  // publishing statuses.
  o.BridgeAuthoritativeDir = 1;
  EXPECT_TRUE(authdir_mode_bridge(&o));
  EXPECT_FALSE(authdir_mode_publishes_statuses(&o));
}

}  // namespace
