/*
 * Derives the moments of one voting round by counting back from the next interval start, and keeps
 * the result in a single global. The valid-after accessors go through dirauth_get_voting_schedule,
 * which computes the timetable when it is empty or when the live consensus has changed;
 * dirauth_sched_recalculate_timing replaces it outright. The returned pointer refers to that
 * global, so its contents can change under a holder.
 */
#include "feature/dirauth/voting_schedule.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/wallclock/approx_time.h"

namespace {

voting_schedule_t voting_schedule{};

bool schedule_is_unset(const voting_schedule_t &s) {
  return s.voting_starts == 0 && s.votes_fetch_at == 0 &&
         s.voting_ends_at == 0 && s.signatures_fetch_at == 0 &&
         s.interval_start == 0 && s.interval == 0 &&
         s.consensus_valid_after == 0 && !s.on_demand;
}

voting_schedule_t compute_schedule(const or_options_t *options, time_t now) {
  voting_schedule_t s{};
  const networkstatus_t *consensus = networkstatus_get_live_consensus(now);
  int interval, vote_delay, dist_delay;
  if (consensus) {
    interval = int(consensus->fresh_until - consensus->valid_after);
    vote_delay = consensus->vote_seconds;
    dist_delay = consensus->dist_seconds;
    s.consensus_valid_after = consensus->valid_after;
  } else {
    // consensus_valid_after stays 0 on this path, so the first live consensus to appear differs
    // from it and makes the accessor recompute.
    interval = options->TestingV3AuthInitialVotingInterval;
    vote_delay = options->TestingV3AuthInitialVoteDelay;
    dist_delay = options->TestingV3AuthInitialDistDelay;
  }
  vek_assert(interval > 0);
  // Delays that leave no room to compute and sign shrink to a quarter of
  // the interval each.
  if (vote_delay + dist_delay > interval / 2)
    vote_delay = dist_delay = interval / 4;
  const int offset = options->TestingV3AuthVotingStartOffset;
  const time_t start =
      voting_sched_get_start_of_interval_after(now, interval, offset);
  // END serves only the check that interval starts move forward.
  const time_t end =
      voting_sched_get_start_of_interval_after(start + 1, interval, offset);
  vek_assert(end > start);
  s.interval = interval;
  s.interval_start = start;
  // With a start at 15:00:00 and both delays at 300 seconds, voting starts at 14:50:00, missing
  // votes are fetched at 14:52:30, voting ends at 14:55:00 and missing signatures are fetched at
  // 14:57:30.
  s.signatures_fetch_at = start - dist_delay / 2;
  s.voting_ends_at = start - dist_delay;
  s.votes_fetch_at = start - dist_delay - vote_delay / 2;
  s.voting_starts = start - dist_delay - vote_delay;
  char tbuf[ISO_TIME_LEN + 1];
  format_iso_time(tbuf, start);
  log_info(LD_DIR,
           "Choosing expected valid-after time as %s: consensus_set=%d, "
           "interval=%d",
           tbuf, consensus ? 1 : 0, interval);
  return s;
}

}  // namespace

void dirauth_sched_recalculate_timing(const or_options_t *options,
                                      time_t now) {
  voting_schedule = compute_schedule(options, now);
}

voting_schedule_t *dirauth_get_voting_schedule(void) {
  const time_t now = approx_time();
  if (schedule_is_unset(voting_schedule)) {
    dirauth_sched_recalculate_timing(get_options(), now);
    // Set after the recalculation, which replaces the whole struct and would clear the mark.
    voting_schedule.on_demand = true;
    return &voting_schedule;
  }
  const networkstatus_t *consensus = networkstatus_get_live_consensus(now);
  // Without a live consensus there is nothing to compare with, and the existing timetable stays.
  if (consensus &&
      consensus->valid_after != voting_schedule.consensus_valid_after) {
    log_info(LD_DIR, "Voting schedule is outdated: recalculating (%d/%d)",
             int(consensus->valid_after),
             int(voting_schedule.consensus_valid_after));
    dirauth_sched_recalculate_timing(get_options(), now);
    voting_schedule.on_demand = true;
  }
  return &voting_schedule;
}

time_t dirauth_sched_get_next_valid_after_time(void) {
  return dirauth_get_voting_schedule()->interval_start;
}

time_t dirauth_sched_get_cur_valid_after_time(void) {
  const voting_schedule_t *s = dirauth_get_voting_schedule();
  // Asks from one second before the previous start, so that the search lands on that start: for
  // 15:00:00 and 3600 seconds it looks after 13:59:59 and finds 14:00:00.
  return voting_sched_get_start_of_interval_after(
      s->interval_start - s->interval - 1, s->interval,
      get_options()->TestingV3AuthVotingStartOffset);
}

int dirauth_sched_get_configured_interval(void) {
  return get_options()->V3AuthVotingInterval;
}

void dirauth_sched_clear(void) { voting_schedule = voting_schedule_t{}; }
