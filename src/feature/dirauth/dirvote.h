// The directory authority's voting round: its own vote at the time the
// timetable says, the votes of the other authorities (posted to it or
// fetched), kept for the round being voted and the one before, and the
// answers to "status-vote" requests. The module owns every pending vote;
// lookups hand out borrowed documents valid until the votes are next
// cleared. At the end of voting it computes the consensus pair, collects
// the other authorities' signatures on it and installs it at the start of
// the next interval. Main thread only.
#pragma once

#include <ctime>
#include <limits>

#include "feature/nodelist/consensus_flavor.h"

struct cached_dir_t;
struct crypto_pk_t;
struct config_line_t;
struct or_options_t;
struct networkstatus_t;
struct smartlist_t;

// Reads the shared-random items of the header TOKENS of vote NS: with a
// "shared-rand-participate" item, sets NS's participate flag; every
// "shared-rand-commit" line that parses joins NS's commit list (the others
// are logged and left out). NS must be a vote.
void dirvote_parse_sr_commits(networkstatus_t *ns, const smartlist_t *tokens);
// Releases NS's commit list and its commits.
void dirvote_clear_commits(networkstatus_t *ns);

// One vote of the round: its exact text (shared, with a deflate copy) and
// its parsed form. Owned by the pending lists.
struct pending_vote_t {
  cached_dir_t *vote_body;
  networkstatus_t *vote;
};

// What dirvote_act returns when there is no next step: the largest time.
inline constexpr time_t DIRVOTE_NO_NEXT_STEP =
    std::numeric_limits<time_t>::max();

// Runs the steps of the timetable that are due at NOW; the time of the
// next step, or DIRVOTE_NO_NEXT_STEP when OPTIONS are not a v3 authority's.
time_t dirvote_act(const or_options_t *options, time_t now);

// Stores the vote(s) of VOTE_BODY posted at TIME_POSTED (0: fetched) from
// WHERE_FROM; every argument is required. Returns the last vote stored, or
// null when any failed (or none was new). *MSG_OUT gets a static text,
// *STATUS_OUT an HTTP status (400 after a failure, else 200). A vote that
// does not parse ends the body: nothing after it is read.
pending_vote_t *dirvote_add_vote(const char *vote_body, time_t time_posted,
                                 const char *where_from,
                                 const char **msg_out, int *status_out);
// Adds the detached signatures of DETACHED_SIGNATURES_BODY from SOURCE to
// the pending consensus pair, or queues them (0, "Signature queued") until
// it is computed: the number added, or -1 when the document does not parse
// or fits no pending consensus. *MSG_OUT gets a static text.
int dirvote_add_signatures(const char *detached_signatures_body,
                           const char *source, const char **msg_out);
// The pending consensus of FLAV (ns or microdesc) with every signature
// collected, or null; borrowed until the round ends.
const char *dirvote_get_pending_consensus(consensus_flavor_t flav);
// Our detached signatures of the pending pair, or null; borrowed likewise.
const char *dirvote_get_pending_detached_signatures(void);

// The consensus of FLAVOR (ns or microdesc) computed from VOTES
// (networkstatus_t votes, one voter each; re-sorted by voter) for
// TOTAL_AUTHORITIES configured authorities (at least the number of votes),
// signed with SIGNING_KEY for IDENTITY_KEY and, when both are given, again
// with LEGACY_SIGNING_KEY for the legacy identity LEGACY_ID_KEY_DIGEST
// (20 bytes). A new text that parses as a consensus; null without votes
// or when signing or the parse check fails (logged). Also writes the
// unsigned text to "my-consensus-<flavour>" in the data directory.
char *networkstatus_compute_consensus(smartlist_t *votes,
                                      int total_authorities,
                                      crypto_pk_t *identity_key,
                                      crypto_pk_t *signing_key,
                                      const char *legacy_id_key_digest,
                                      crypto_pk_t *legacy_signing_key,
                                      consensus_flavor_t flavor);

// Flags of dirvote_get_vote.
inline constexpr int DGV_BY_ID = 1;            // FP is a v3 identity
inline constexpr int DGV_INCLUDE_PENDING = 2;  // search the current round
inline constexpr int DGV_INCLUDE_PREVIOUS = 4;  // search the previous round
// The vote whose v3 identity (DGV_BY_ID) or SHA-1 digest is FP (20 bytes;
// null: our own, by identity), current round first; borrowed, or null.
const cached_dir_t *dirvote_get_vote(const char *fp, int flags);
// The objects a "/vek/status-vote/{current,next}/..." URL asks for:
// strings (borrowed) appended to ITEMS, cached votes (borrowed) to
// DIR_ITEMS. Unknown items add nothing.
void dirvote_dirreq_get_status_vote(const char *url, smartlist_t *items,
                                    smartlist_t *dir_items);

// Drops the previous round's votes, then the current round's (ALL) or
// keeps them as the previous round; the pending consensus pair, its
// signatures and the queued ones go in both cases.
void dirvote_clear_votes(bool all);
// Frees every pending object (exit).
void dirvote_free_all(void);

// The recommended versions of the configuration lines LN: comma- (or
// space-) separated items, sorted as versions without duplicates and
// joined by ","; a new string. WARN: log doubtful items.
char *format_recommended_version_list(const config_line_t *ln, int warn);
