// The shared-random state of a v3 authority: the phase of the protocol
// run, the commits of the run (ours included), the previous and current
// shared random values and counters, mirrored after every change into
// the "sr-state" file of the data directory, so that a restarted authority
// keeps its commitment and the values of the day. A run is 24 voting
// rounds: 12 of the commit phase, then 12 of the reveal phase. Main
// thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <string>

#include "feature/dirauth/shared_random.h"

struct sr_srv_t;

enum sr_phase_t {
  SR_PHASE_COMMIT = 1,
  SR_PHASE_REVEAL = 2,
};

// Commits by 20-byte RSA identity digest; the state owns them.
using sr_commit_map = std::map<std::string, sr_commit_ptr, std::less<>>;

// The state's file name in the data directory.
inline constexpr char SR_STATE_FNAME[] = "sr-state";

// Loads the file (READ_FROM_DISK) or starts a fresh state, written at once
// when SAVE_TO_DISK, then prepares it for the next voting round. 0, or -1
// when a fresh state cannot be written, or a negated errno when the file
// exists but cannot be read.
int sr_state_init(int save_to_disk, int read_from_disk);
// Prepares the state for the round starting at VALID_AFTER: phase,
// counters, a new run with its SRV computed and our new commit.
void sr_state_update(time_t valid_after);

// Readers. Without a state: a bug report and NULL (the phase and the
// commits: fatal).
sr_phase_t sr_state_get_phase(void);
const sr_commit_map &sr_state_get_commits(void);
sr_commit_t *sr_state_get_commit(const char *rsa_identity);
const sr_srv_t *sr_state_get_previous_srv(void);
const sr_srv_t *sr_state_get_current_srv(void);
time_t sr_state_get_valid_after(void);
time_t sr_state_get_valid_until(void);
uint64_t sr_state_get_n_protocol_runs(void);
int sr_state_get_n_commit_rounds(void);
int sr_state_get_n_reveal_rounds(void);
// "commit" or "reveal".
const char *get_phase_str(sr_phase_t phase);

// Writers; each writes the file.
// Keeps COMMIT under its identity, replacing (with a warning) one there.
void sr_state_add_commit(sr_commit_t *commit);
// Copies COMMIT's reveal into SAVED_COMMIT.
void sr_state_copy_reveal_info(sr_commit_t *saved_commit,
                               const sr_commit_t *commit);
// Replace the stored value, taking SRV (may be NULL).
void sr_state_set_previous_srv(sr_srv_t *srv);
void sr_state_set_current_srv(sr_srv_t *srv);
void sr_state_clean_srvs(void);
void sr_state_delete_commits(void);
void sr_state_set_valid_after(time_t valid_after);
// The current SRV was computed here in this run and no consensus has
// confirmed it yet. Never written to the file.
void sr_state_set_fresh_srv(void);
void sr_state_unset_fresh_srv(void);
bool sr_state_srv_is_fresh(void);

// Writes the file: 0, or -1 (logged).
int sr_state_save(void);
bool sr_state_is_initialized(void);
// Frees the state and the file image.
void sr_state_free_all(void);

// The round slot (0..23) of time T and its phase.
int get_voting_round_slot(time_t t);
sr_phase_t get_sr_protocol_phase(time_t t);
// The end of the run that contains the round starting at T.
time_t get_state_valid_until_time(time_t t);
