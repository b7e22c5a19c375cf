// The voting timetable at chosen times: the points of a round, delays that
// leave too little room, start offsets, the on-demand computation, and
// the acts that follow a change of the timing options.
#include "feature/dirauth/voting_schedule.h"

#include <gtest/gtest.h>

#include <limits>

#include "app/config/files_test_util.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_config.h"
#include "feature/dirauth/dirvote.h"
#include "lib/wallclock/approx_time.h"

namespace {

// 2026-12-17 00:00:00 UTC.
constexpr time_t kMidnight = 1797465600;
constexpr time_t at(int h, int m, int s) {
  return kMidnight + h * 3600 + m * 60 + s;
}

struct VotingSchedule : scratch_options_fixture {
  void SetUp() override {
    scratch_options_fixture::SetUp();
    options->AuthoritativeDirectory = options->V3AuthoritativeDirectory = 1;
    dirauth_sched_clear();
  }
  void TearDown() override {
    dirauth_sched_clear();
    update_approx_time(time(nullptr));
    scratch_options_fixture::TearDown();
  }
  // The timetable without a live consensus: the initial options rule.
  void timing(int interval, int vote, int dist, int offset = 0) {
    options->TestingV3AuthInitialVotingInterval = interval;
    options->TestingV3AuthInitialVoteDelay = vote;
    options->TestingV3AuthInitialDistDelay = dist;
    options->TestingV3AuthVotingStartOffset = offset;
  }
};

struct voting_row {
  const char *name;
  int interval, vote, dist, offset;
  time_t now;
  time_t voting_starts, votes_fetch_at, voting_ends_at, signatures_fetch_at,
      interval_start;
};

TEST_F(VotingSchedule, PointsOfARound) {
  const voting_row rows[] = {
      {"hourly defaults at 12:20", 3600, 300, 300, 0, at(12, 20, 0),
       at(12, 50, 0), at(12, 52, 30), at(12, 55, 0), at(12, 57, 30),
       at(13, 0, 0)},
      {"delays over half the interval become a quarter each", 3600, 1200,
       1200, 0, at(12, 20, 0), at(12, 30, 0), at(12, 37, 30), at(12, 45, 0),
       at(12, 52, 30), at(13, 0, 0)},
      {"1800 with delays 600 and 400: 450 each", 1800, 600, 400, 0,
       at(12, 1, 0), at(12, 15, 0), at(12, 18, 45), at(12, 22, 30),
       at(12, 26, 15), at(12, 30, 0)},
      {"offset 60 at 00:03:30", 300, 20, 20, 60, at(0, 3, 30), at(0, 5, 20),
       at(0, 5, 30), at(0, 5, 40), at(0, 5, 50), at(0, 6, 0)},
      {"offset 60 at 00:00:30 keeps the start after now", 300, 20, 20, 60,
       at(0, 0, 30), at(0, 0, 20), at(0, 0, 30), at(0, 0, 40), at(0, 0, 50),
       at(0, 1, 0)},
      {"7000 seconds: the short end of the day joins the last interval",
       7000, 300, 300, 0, at(23, 0, 0), at(23, 50, 0), at(23, 52, 30),
       at(23, 55, 0), at(23, 57, 30), at(24, 0, 0)},
      {"ten-second testing rounds", 10, 2, 2, 0, at(9, 0, 3), at(9, 0, 6),
       at(9, 0, 7), at(9, 0, 8), at(9, 0, 9), at(9, 0, 10)},
  };
  for (const voting_row &row : rows) {
    SCOPED_TRACE(row.name);
    timing(row.interval, row.vote, row.dist, row.offset);
    dirauth_sched_recalculate_timing(options, row.now);
    update_approx_time(row.now);
    const voting_schedule_t *s = dirauth_get_voting_schedule();
    EXPECT_EQ(row.voting_starts - kMidnight, s->voting_starts - kMidnight);
    EXPECT_EQ(row.votes_fetch_at - kMidnight, s->votes_fetch_at - kMidnight);
    EXPECT_EQ(row.voting_ends_at - kMidnight, s->voting_ends_at - kMidnight);
    EXPECT_EQ(row.signatures_fetch_at - kMidnight,
              s->signatures_fetch_at - kMidnight);
    EXPECT_EQ(row.interval_start - kMidnight, s->interval_start - kMidnight);
    EXPECT_EQ(row.interval, s->interval);
    EXPECT_FALSE(s->on_demand);
    EXPECT_EQ(0, s->consensus_valid_after);
  }
}

TEST_F(VotingSchedule, GettersComputeOnDemand) {
  timing(1800, 300, 300);
  options->V3AuthVotingInterval = 3600;
  update_approx_time(at(12, 20, 0));
  EXPECT_EQ(at(12, 30, 0), dirauth_sched_get_next_valid_after_time());
  EXPECT_TRUE(dirauth_get_voting_schedule()->on_demand);
  EXPECT_EQ(at(12, 0, 0), dirauth_sched_get_cur_valid_after_time());
  EXPECT_EQ(3600, dirauth_sched_get_configured_interval());
  // A recomputation clears the mark and every step flag.
  dirauth_get_voting_schedule()->vote_posted = true;
  dirauth_sched_recalculate_timing(options, at(12, 31, 0));
  const voting_schedule_t *s = dirauth_get_voting_schedule();
  EXPECT_FALSE(s->on_demand);
  EXPECT_FALSE(s->vote_posted);
  EXPECT_EQ(at(13, 0, 0), s->interval_start);
  // Right after a publication the current valid-after is the one just
  // published.
  EXPECT_EQ(at(12, 30, 0), dirauth_sched_get_cur_valid_after_time());
}

TEST_F(VotingSchedule, TimingChangesRecomputeTheTimetable) {
  timing(1800, 300, 300);
  or_options_t *old = options_new();
  options_init(old);
  old->AuthoritativeDirectory = old->V3AuthoritativeDirectory = 1;
  old->TestingV3AuthInitialVotingInterval = 1800;
  old->TestingV3AuthInitialVoteDelay = 300;
  old->TestingV3AuthInitialDistDelay = 300;
  old->TestingV3AuthVotingStartOffset = 0;
  old->V3AuthVotingInterval = options->V3AuthVotingInterval;
  old->V3AuthVoteDelay = options->V3AuthVoteDelay;
  old->V3AuthDistDelay = options->V3AuthDistDelay;
  update_approx_time(time(nullptr));
  // A timetable the act did not make is made by the accessor, on demand.
  EXPECT_EQ(0, options_act_dirauth(old, options));
  EXPECT_TRUE(dirauth_get_voting_schedule()->on_demand)
      << "unchanged options leave the timetable alone";
  dirauth_sched_clear();
  options->TestingV3AuthInitialVotingInterval = 600;
  EXPECT_EQ(0, options_act_dirauth(old, options));
  EXPECT_FALSE(dirauth_get_voting_schedule()->on_demand);
  EXPECT_EQ(600, dirauth_get_voting_schedule()->interval);
  dirauth_sched_clear();
  EXPECT_EQ(0, options_act_dirauth(nullptr, options));
  EXPECT_TRUE(dirauth_get_voting_schedule()->on_demand)
      << "nothing on the first configuration";
  or_options_free(old);
}

}  // namespace

namespace {

// The steps of a round as the voting job runs them: each at its time, in
// order, and after publication the next round's timetable.
TEST_F(VotingSchedule, TheVotingJobWalksTheRound) {
  timing(1800, 300, 300);
  update_approx_time(at(12, 1, 0));
  // A timetable made on demand long ago is made again for the job's time.
  (void)dirauth_get_voting_schedule();
  EXPECT_EQ(at(12, 20, 0), dirvote_act(options, at(12, 2, 0)));
  EXPECT_TRUE(logs.has("Scheduling voting."));
  EXPECT_FALSE(dirauth_get_voting_schedule()->on_demand);

  struct step {
    time_t now;
    const char *log;
    time_t next;
  };
  const step steps[] = {
      {at(12, 20, 0), "Time to vote.", at(12, 22, 30)},
      {at(12, 22, 30), "Time to fetch any votes that we're missing.",
       at(12, 25, 0)},
      {at(12, 25, 0), "Time to compute a consensus.", at(12, 27, 30)},
      {at(12, 27, 30), "Time to fetch any signatures that we're missing.",
       at(12, 30, 0)},
      {at(12, 30, 0), "Time to publish the consensus and discard old votes",
       at(12, 50, 0)},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.log);
    update_approx_time(s.now);
    EXPECT_EQ(s.next, dirvote_act(options, s.now));
    EXPECT_TRUE(logs.has(LOG_NOTICE, s.log));
  }
  // Without a keyset there is no vote to post.
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "Didn't find key/certificate to generate v3 vote"));
  EXPECT_EQ(at(13, 0, 0), dirauth_get_voting_schedule()->interval_start);
  EXPECT_FALSE(dirauth_get_voting_schedule()->vote_posted);
  // Not an authority: nothing to do, ever.
  options->V3AuthoritativeDirectory = 0;
  EXPECT_EQ(std::numeric_limits<time_t>::max(),
            dirvote_act(options, at(13, 0, 0)));
}

}  // namespace
