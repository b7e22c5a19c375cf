// The shared-random protocol of v3 authorities: each authority commits to
// a secret random number in its votes during a run's commit phase,
// reveals it during the reveal phase, takes the other authorities'
// commits and reveals from their votes, and computes the shared random
// value (SRV) from every valid reveal when the next run starts. Votes
// carry the participate, commit and value lines; the consensus carries
// the values a majority agrees on. The state between votes and across
// restarts is shared_random_state.h. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"

struct authority_cert_t;
struct crypto_pk_t;
struct networkstatus_t;
struct smartlist_t;
struct sr_srv_t;

inline constexpr unsigned SR_PROTO_VERSION = 1;
inline constexpr char SR_ALG_NAME[] = "sha3-256";
// A secret random number and the digest that commits to it.
inline constexpr int SR_RANDOM_NUMBER_LEN = 32;
// be64(timestamp) followed by 32 bytes, and its padded base64.
inline constexpr int SR_COMMIT_LEN = 8 + int(DIGEST256_LEN);
inline constexpr int SR_COMMIT_BASE64_LEN = 56;
inline constexpr int SR_REVEAL_LEN = 8 + SR_RANDOM_NUMBER_LEN;
inline constexpr int SR_REVEAL_BASE64_LEN = 56;

// One authority's commitment for the current run, with its reveal once
// known.
struct sr_commit_t {
  digest_algorithm_t alg;  // always SHA3-256
  unsigned valid : 1;      // verified, fit to keep in the state
  char rsa_identity[DIGEST_LEN];            // v3 identity digest
  char rsa_identity_hex[HEX_DIGEST_LEN + 1];  // upper case
  uint64_t commit_ts;
  char hashed_reveal[DIGEST256_LEN];  // SHA3-256 of encoded_reveal
  char encoded_commit[SR_COMMIT_BASE64_LEN + 1];
  uint64_t reveal_ts;  // equals commit_ts when valid
  uint8_t random_number[SR_RANDOM_NUMBER_LEN];  // secret; wiped on free
  char encoded_reveal[SR_REVEAL_BASE64_LEN + 1];  // "" until known
};

// Wipes the random number and releases COMMIT; NULL is ignored.
void sr_commit_free_(sr_commit_t *commit);
inline void sr_commit_free(sr_commit_t *&commit) {
  sr_commit_free_(commit);
  commit = nullptr;
}
struct sr_commit_deleter {
  void operator()(sr_commit_t *c) const { sr_commit_free_(c); }
};
using sr_commit_ptr = std::unique_ptr<sr_commit_t, sr_commit_deleter>;

// A copy of SRV (sr_srv_free_), or NULL for NULL.
sr_srv_t *sr_srv_dup(const sr_srv_t *srv);

// This authority's new valid commit for TIMESTAMP (commit and reveal
// time), from the identity key of MY_CERT; NULL (logged) on failure.
sr_commit_t *sr_generate_our_commit(time_t timestamp,
                                    const authority_cert_t *my_cert);
// A new commit (not yet valid) from the strings of ARGS: version,
// algorithm, fingerprint, commit and optionally reveal. NULL (logged,
// except for an over-long commit) when they do not parse.
sr_commit_t *sr_parse_commit(const smartlist_t *args);
// True when COMMIT's timestamps agree and its reveal hashes to its
// commitment (logged otherwise).
bool verify_commit_and_reveal(const sr_commit_t *commit);

// Takes every commit out of COMMITS (parsed from one vote) and keeps in
// the state those the voter, whose identity key is VOTER_KEY, may give in
// the current phase; the rest are freed.
void sr_handle_received_commits(smartlist_t *commits,
                                crypto_pk_t *voter_key);

// The shared-random lines of our vote (a new string, "" with
// AuthDirSharedRandomness off).
char *sr_get_string_for_vote(void);
// The consensus lines of the values agreed in VOTES (networkstatus_t, of
// which a fresh value needs NUM_SRV_AGREEMENTS), or NULL for none.
char *sr_get_string_for_consensus(const smartlist_t *votes,
                                  int num_srv_agreements);

// Computes the new current SRV of the state from its reveals and the
// previous SRV, and marks it fresh. Reveal phase only.
void sr_compute_srv(void);

// Loads or creates the shared-random state, saving it to disk when
// SAVE_TO_DISK. 0, or -1 when start-up must stop.
int sr_init(int save_to_disk);
// Saves the state and frees it (exit).
void sr_save_and_cleanup(void);

// Once CONSENSUS (borrowed, may be NULL) is installed: keeps its values
// as ours, then prepares the state for the next voting round.
void sr_act_post_consensus(const networkstatus_t *consensus);
