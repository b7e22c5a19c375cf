// The authority's voting timetable: one per process, derived from the
// wall clock and the interval of the live consensus (or the Testing
// initial options without one), so that every authority votes, fetches,
// computes and publishes at the same moments. Main thread only; the
// timetable is a plain global.
#pragma once

#include <ctime>

struct or_options_t;

struct voting_schedule_t {
  time_t voting_starts;        // build, sign and post our vote
  time_t votes_fetch_at;       // ask for votes still missing
  time_t voting_ends_at;       // compute the consensus
  time_t signatures_fetch_at;  // ask for signatures still missing
  time_t interval_start;       // valid-after of the consensus prepared
  int interval;                // seconds
  bool vote_posted;
  bool votes_fetched;
  bool consensus_built;
  bool signatures_fetched;
  bool consensus_published;
  // Computed by an accessor rather than by the voting cycle; the next
  // vote step recomputes it.
  bool on_demand;
  // Valid-after of the live consensus it was derived from; 0: from options.
  time_t consensus_valid_after;
};

// Recomputes the timetable for OPTIONS at NOW and installs it, clearing
// the step flags and the on-demand mark.
void dirauth_sched_recalculate_timing(const or_options_t *options,
                                      time_t now);
// The installed timetable, computed (and marked on demand) first when
// there is none yet or the live consensus is not the one it came from.
// Borrowed; valid until the next recomputation.
voting_schedule_t *dirauth_get_voting_schedule(void);
// Valid-after of the next consensus, and of the interval now running.
time_t dirauth_sched_get_next_valid_after_time(void);
time_t dirauth_sched_get_cur_valid_after_time(void);
// V3AuthVotingInterval, without consulting the timetable.
int dirauth_sched_get_configured_interval(void);
// Forgets the timetable (exit, tests).
void dirauth_sched_clear(void);
