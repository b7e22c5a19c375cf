// The directory authority's votes: what the vote parser hands it.
// Main thread only.
//
// Not built yet: shared-random commits are neither read nor kept; a vote
// only records whether its voter takes part; fetched votes and detached
// signatures are refused.
#pragma once

#include <ctime>

struct or_options_t;
struct networkstatus_t;
struct smartlist_t;

// Reads the shared-random items of the header TOKENS of vote NS: with a
// "shared-rand-participate" item, sets NS's participate flag. Now: the
// commits are not read.
void dirvote_parse_sr_commits(networkstatus_t *ns, const smartlist_t *tokens);
// Releases NS's commit list. Now: there is none to release.
void dirvote_clear_commits(networkstatus_t *ns);

// Recomputes the voting schedule from the consensus at NOW, and
// reschedules the next vote. Not built yet: authorities do not vote.
void dirauth_sched_recalculate_timing(const or_options_t *options,
                                      time_t now);
void reschedule_dirvote(const or_options_t *options);

struct pending_vote_t;
// Stores the vote(s) of VOTE_BODY posted at TIME_POSTED (0: fetched) from
// WHERE_FROM; the pending vote, or null with *MSG_OUT (static text) and
// the HTTP *STATUS_OUT. Now: nothing is stored; null, 400.
pending_vote_t *dirvote_add_vote(const char *vote_body, time_t time_posted,
                                 const char *where_from,
                                 const char **msg_out, int *status_out);
// Adds the detached signatures of DETACHED_SIGNATURES_BODY from SOURCE:
// the number added, or -1 with *MSG_OUT (static text). Now: -1.
int dirvote_add_signatures(const char *detached_signatures_body,
                           const char *source, const char **msg_out);

// ---- Voting timetable as onion-service time periods read it ----------------
// Not built yet: the timetable; the current valid-after is the start of
// the configured interval now running, as a non-authority computes it.
//
// The V3AuthVotingInterval option, without consulting the timetable.
int dirauth_sched_get_configured_interval(void);
// The valid-after time of the voting interval now running.
time_t dirauth_sched_get_cur_valid_after_time(void);
