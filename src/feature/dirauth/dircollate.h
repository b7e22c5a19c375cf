// Grouping the entries of a round's votes per relay before the consensus
// is computed. A relay is known by its RSA identity; its Ed25519 identity
// counts only when more than half of all authorities list the same pair,
// and then the votes that list another Ed25519 identity for it do not
// count for it, while votes that list none still do. The collator owns its
// tables; the entries stay the votes'. Main thread only.
#pragma once

struct dircollator_t;
struct networkstatus_t;
struct vote_routerstatus_t;

// A collator for N_VOTES votes of N_AUTHORITIES authorities (N_VOTES at
// most N_AUTHORITIES: fatal otherwise).
dircollator_t *dircollator_new(int n_votes, int n_authorities);
// Adds VOTE (a vote; at most N_VOTES, and only before collating: fatal
// otherwise). Clears the agreement mark of each of its entries.
void dircollator_add_vote(dircollator_t *dc, networkstatus_t *vote);
// Decides which entries count for each relay. CONSENSUS_METHOD is unused.
void dircollator_collate(dircollator_t *dc, int consensus_method);
// The number of relays collated, in ascending RSA-identity order.
int dircollator_n_routers(const dircollator_t *dc);
// The N_VOTES entries (null where a vote does not count) of the relay at
// IDX (below the count: fatal otherwise); borrowed.
vote_routerstatus_t **dircollator_get_votes_for_router(dircollator_t *dc,
                                                       int idx);
void dircollator_free_(dircollator_t *dc);  // accepts null
inline void dircollator_free(dircollator_t *&dc) {
  dircollator_free_(dc);
  dc = nullptr;
}
