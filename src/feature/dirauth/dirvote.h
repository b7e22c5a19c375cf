// The directory authority's votes: what the vote parser hands it.
// Main thread only.
//
// Not built yet: shared-random commits are neither read nor kept; a vote
// only records whether its voter takes part.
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
