// The shared-random protocol of authorities: the commit and reveal state
// kept in the "sr-state" file. Main thread only.
//
// Not built yet: the protocol; there is no state to load or save, and
// nothing is kept after a consensus.
#pragma once

// Loads or creates the shared-random state, saving it to disk when
// SAVE_TO_DISK. 0 or -1. Now: 0.
int sr_init(int save_to_disk);
// Saves the state and frees it (exit). Now: nothing.
void sr_save_and_cleanup(void);

struct networkstatus_t;
// Shared-random bookkeeping once CONSENSUS ("ns", borrowed) is installed.
// Now: nothing is kept.
void sr_act_post_consensus(const networkstatus_t *consensus);

struct smartlist_t;
// The shared-random lines of a consensus computed from VOTES
// (networkstatus_t) when NUM_SRV_AGREEMENTS of them must agree on a value;
// a new string, or null when there are none. Now: null.
char *sr_get_string_for_consensus(const smartlist_t *votes,
                                  int num_srv_agreements);
