// The consensus pair of the round being voted, from its computation to
// its publication: the bodies with every signature collected, the
// detached signatures we send, and signatures that came before our
// consensus existed. Owned here; dirvote.cc runs the steps. Main thread
// only.
#pragma once

struct smartlist_t;

// Computes both flavours from VOTES (pending_vote_t of the round; null
// when there are none), keeps
// them pending, applies queued signatures and posts our detached
// signatures; logs and keeps nothing when it cannot.
void dirvote_compute_consensuses(const smartlist_t *votes);
// Asks every other authority for signatures when some pending consensus
// lacks one.
void dirvote_fetch_missing_signatures(void);
// Installs each pending flavour that has enough signatures.
void dirvote_publish_consensus(void);
// Forgets the pending pair, its detached signatures and the queue.
void dirvote_clear_pending(void);
