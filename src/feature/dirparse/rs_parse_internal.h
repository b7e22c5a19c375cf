// The lines of one vote or consensus entry, read into its record; shared by
// the entry parser's files. Each returns 0, or -1 after logging why (or
// silently where noted). Main thread only.
#pragma once

#include "feature/nodelist/consensus_flavor.h"

struct networkstatus_t;
struct routerstatus_t;
struct smartlist_t;
struct vote_routerstatus_t;

// The "s" line: bits of the vote's known flags, or the consensus flags by
// name (Running and Valid always).
int rs_parse_flags(routerstatus_t *rs, smartlist_t *tokens,
                   networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                   int consensus_method);
// The "w" line, guard fraction included.
int rs_parse_weights(routerstatus_t *rs, smartlist_t *tokens,
                     networkstatus_t *vote, vote_routerstatus_t *vote_rs);
// The "p" line.
int rs_parse_exit_summary(routerstatus_t *rs, smartlist_t *tokens);
// A vote's "m", "id" and "pr" lines.
int rs_parse_vote_items(vote_routerstatus_t *vote_rs, smartlist_t *tokens);
// The "m" line of a microdescriptor consensus.
int rs_parse_microdesc_digest(routerstatus_t *rs, smartlist_t *tokens);
