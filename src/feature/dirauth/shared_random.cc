// The protocol acts: commits taken from votes, the value computed when a
// run starts, the lines of votes and of the consensus, and what follows a
// new consensus.
#include "feature/dirauth/shared_random.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/hs/hs_sha3.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

constexpr char SR_SRV_TOKEN[] = "shared-random";
constexpr char kParticipateKeyword[] = "shared-rand-participate";
constexpr char kCommitKeyword[] = "shared-rand-commit";
constexpr char kPreviousSrvKeyword[] = "shared-rand-previous-value";
constexpr char kCurrentSrvKeyword[] = "shared-rand-current-value";

bool is_known_authority(const char *rsa_identity) {
  return trusteddirserver_get_by_v3_auth_digest(rsa_identity) != nullptr;
}

// Keeps COMMIT in the state in the commit phase; false drops it.
bool keep_in_commit_phase(sr_commit_t *commit, const char *voter_hex) {
  if (const sr_commit_t *saved = sr_state_get_commit(commit->rsa_identity)) {
    if (strcmp(saved->encoded_commit, commit->encoded_commit) != 0)
      log_info(LD_DIR, "SR: Received altered commit from %s in commit phase.",
               commit->rsa_identity_hex);
    else
      log_debug(LD_DIR, "SR: Ignoring known commit during commit phase.");
    return false;
  }
  if (commit->encoded_reveal[0]) {
    log_warn(LD_DIR, "SR: Commit from authority %s has a reveal value during "
                     "COMMIT phase. (voter: %s)",
             commit->rsa_identity_hex, voter_hex);
    return false;
  }
  commit->valid = 1;
  sr_state_add_commit(commit);
  return true;
}

// Copies COMMIT's reveal into our saved commit in the reveal phase; COMMIT
// stays the caller's.
void learn_reveal(const sr_commit_t *commit, const char *voter_hex) {
  sr_commit_t *saved = sr_state_get_commit(commit->rsa_identity);
  if (!saved) {
    log_debug(LD_DIR, "SR: Ignoring commit first seen in reveal phase.");
    return;
  }
  if (strcmp(saved->encoded_commit, commit->encoded_commit) != 0) {
    log_warn(LD_DIR, "SR: Commit from authority %s is different from "
                     "previous commit in our state (voter: %s)",
             commit->rsa_identity_hex, voter_hex);
    return;
  }
  if (saved->encoded_reveal[0]) {
    log_debug(LD_DIR, "SR: Ignoring commit with known reveal info.");
    return;
  }
  if (!commit->encoded_reveal[0]) {
    log_debug(LD_DIR, "SR: Ignoring commit without reveal value.");
    return;
  }
  if (!verify_commit_and_reveal(commit)) {
    log_warn(LD_DIR, "SR: Commit from authority %s has an invalid reveal "
                     "value. (voter: %s)",
             commit->rsa_identity_hex, voter_hex);
    return;
  }
  sr_state_copy_reveal_info(saved, commit);
}

// One vote-block commit line of COMMIT for PHASE.
std::string commit_vote_line(const sr_commit_t *commit, sr_phase_t phase) {
  char *line = nullptr;
  if (phase == SR_PHASE_COMMIT)
    vek_asprintf(&line, "%s %u %s %s %s\n", kCommitKeyword, SR_PROTO_VERSION,
                 SR_ALG_NAME, commit->rsa_identity_hex,
                 commit->encoded_commit);
  else
    vek_asprintf(&line, "%s %u %s %s %s %s\n", kCommitKeyword,
                 SR_PROTO_VERSION, SR_ALG_NAME, commit->rsa_identity_hex,
                 commit->encoded_commit, commit->encoded_reveal);
  std::string out = line;
  vek_str_wipe_and_free(line);
  return out;
}

std::string srv_line(const char *keyword, const sr_srv_t *srv) {
  char b64[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(b64, sizeof(b64), srv);
  char *line = nullptr;
  vek_asprintf(&line, "%s %lu %s\n", keyword,
               static_cast<unsigned long>(srv->num_reveals), b64);
  std::string out = line;
  vek_free(line);
  return out;
}

int compare_srv_values(const void **a, const void **b) {
  return memcmp(static_cast<const sr_srv_t *>(*a)->value,
                static_cast<const sr_srv_t *>(*b)->value, SR_SRV_VALUE_LEN);
}

// The value of VOTES (taken by PICK) that a majority agrees on, or null.
template <class Pick>
const sr_srv_t *agreed_srv(const smartlist_t *votes, Pick pick,
                           int num_srv_agreements) {
  smartlist_t *values = smartlist_new();
  for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
    if (v->sr_info_participate && pick(v))
      smartlist_add(values, const_cast<sr_srv_t *>(pick(v)));
  }
  smartlist_sort(values, compare_srv_values);
  int n = 0;
  const auto *chosen = static_cast<const sr_srv_t *>(
      smartlist_get_most_frequent_(values, compare_srv_values, &n));
  smartlist_free(values);
  if (!chosen)
    return nullptr;
  const int needed = get_n_authorities(V3_DIRINFO) / 2 + 1;
  if (n < needed) {
    log_notice(LD_DIR, "SR: SRV didn't reach majority [%d/%d]!", n, needed);
    return nullptr;
  }
  if (sr_state_srv_is_fresh() && n < num_srv_agreements) {
    log_notice(LD_DIR, "SR: New SRV didn't reach agreement [%d/%d]!", n,
               num_srv_agreements);
    return nullptr;
  }
  char b64[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(b64, sizeof(b64), chosen);
  log_debug(LD_DIR, "SR: Chosen SRV by majority: %s (%d votes)", b64, n);
  return chosen;
}

}  // namespace

void sr_handle_received_commits(smartlist_t *commits,
                                crypto_pk_t *voter_key) {
  char voter_digest[DIGEST_LEN];
  if (!commits || crypto_pk_get_digest(voter_key, voter_digest) < 0)
    return;
  char voter_hex[HEX_DIGEST_LEN + 1];
  base16_encode(voter_hex, sizeof(voter_hex), voter_digest, DIGEST_LEN);
  for (sr_commit_t *commit : smartlist_items<sr_commit_t>(commits)) {
    log_debug(LD_DIR, "SR: Inspecting commit from %s (voter: %s)?",
              commit->rsa_identity_hex, voter_hex);
    bool kept = false;
    if (memcmp(commit->rsa_identity, voter_digest, DIGEST_LEN) != 0) {
      log_debug(LD_DIR, "SR: Ignoring non-authoritative commit.");
    } else if (!is_known_authority(commit->rsa_identity)) {
      log_warn(LD_DIR, "SR: Fingerprint %s is not from a recognized "
                       "authority. Discarding commit.",
               commit->rsa_identity_hex);
    } else if (sr_state_get_phase() == SR_PHASE_COMMIT) {
      kept = keep_in_commit_phase(commit, voter_hex);
    } else {
      learn_reveal(commit, voter_hex);
    }
    if (!kept)
      sr_commit_free_(commit);
  }
  smartlist_clear(commits);
}

void sr_compute_srv(void) {
  if (BUG(sr_state_get_phase() != SR_PHASE_REVEAL))
    return;
  std::vector<const sr_commit_t *> kept;
  for (const auto &[digest, commit] : sr_state_get_commits()) {
    vek_assert(commit->valid);
    if (!is_known_authority(commit->rsa_identity)) {
      log_warn(LD_DIR, "SR: Fingerprint %s is not from a recognized "
                       "authority. Discarding commit for the SRV "
                       "computation.",
               commit->rsa_identity_hex);
      continue;
    }
    kept.push_back(commit.get());
  }
  std::sort(kept.begin(), kept.end(),
            [](const sr_commit_t *a, const sr_commit_t *b) {
              const int c = memcmp(a->hashed_reveal, b->hashed_reveal,
                                   sizeof(a->hashed_reveal));
              if (c)
                return c < 0;
              return memcmp(a->rsa_identity, b->rsa_identity,
                            sizeof(a->rsa_identity)) < 0;
            });
  hs_sha3 reveals;
  uint64_t num_reveals = 0;
  for (const sr_commit_t *c : kept) {
    if (!c->encoded_reveal[0])
      continue;
    reveals.add(c->rsa_identity_hex).add(c->encoded_reveal);
    ++num_reveals;
  }
  uint8_t hashed_reveals[DIGEST256_LEN];
  reveals.finish(hashed_reveals);
  const uint8_t version[4] = {0, 0, 0, uint8_t(SR_PROTO_VERSION)};
  uint8_t previous[SR_SRV_VALUE_LEN] = {};
  if (const sr_srv_t *prev = sr_state_get_previous_srv())
    memcpy(previous, prev->value, sizeof(previous));
  auto *srv = static_cast<sr_srv_t *>(vek_malloc_zero(sizeof(sr_srv_t)));
  srv->num_reveals = num_reveals;
  hs_sha3()
      .add(SR_SRV_TOKEN)
      .add_u64(num_reveals)
      .add(version, sizeof(version))
      .add(hashed_reveals, sizeof(hashed_reveals))
      .add(previous, sizeof(previous))
      .finish(srv->value);
  char b64[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(b64, sizeof(b64), srv);
  log_info(LD_DIR, "SR: Generated SRV: %s", b64);
  sr_state_set_current_srv(srv);
  sr_state_set_fresh_srv();
}

char *sr_get_string_for_vote(void) {
  if (!dirauth_get_options()->AuthDirSharedRandomness)
    return vek_strdup("");
  std::string block = std::string(kParticipateKeyword) + "\n";
  const sr_phase_t phase = sr_state_get_phase();
  std::vector<std::string> lines;
  for (const auto &[digest, commit] : sr_state_get_commits())
    lines.push_back(commit_vote_line(commit.get(), phase));
  std::sort(lines.begin(), lines.end());
  for (std::string &line : lines) {
    block += line;
    memwipe(line.data(), 0, line.size());
  }
  if (const sr_srv_t *prev = sr_state_get_previous_srv())
    block += srv_line(kPreviousSrvKeyword, prev);
  if (const sr_srv_t *cur = sr_state_get_current_srv())
    block += srv_line(kCurrentSrvKeyword, cur);
  char *out = vek_strdup(block.c_str());
  memwipe(block.data(), 0, block.size());
  return out;
}

char *sr_get_string_for_consensus(const smartlist_t *votes,
                                  int num_srv_agreements) {
  const int enabled = dirauth_get_options()->AuthDirSharedRandomness;
  if (!enabled) {
    log_info(LD_DIR, "SR: Support disabled (AuthDirSharedRandomness %d)",
             enabled);
    return nullptr;
  }
  const sr_srv_t *prev = agreed_srv(
      votes, [](const networkstatus_t *v) { return v->previous_srv; },
      num_srv_agreements);
  const sr_srv_t *cur = agreed_srv(
      votes, [](const networkstatus_t *v) { return v->current_srv; },
      num_srv_agreements);
  if (!prev && !cur)
    return nullptr;
  std::string lines;
  if (prev)
    lines += srv_line(kPreviousSrvKeyword, prev);
  if (cur)
    lines += srv_line(kCurrentSrvKeyword, cur);
  return vek_strdup(lines.c_str());
}

void sr_act_post_consensus(const networkstatus_t *consensus) {
  const or_options_t *options = get_options();
  if (!sr_state_is_initialized() || !authdir_mode_v3(options) ||
      authdir_mode_bridge(options))
    return;
  if (consensus) {
    sr_state_clean_srvs();
    sr_state_unset_fresh_srv();
    if (consensus->previous_srv)
      sr_state_set_previous_srv(sr_srv_dup(consensus->previous_srv));
    if (consensus->current_srv)
      sr_state_set_current_srv(sr_srv_dup(consensus->current_srv));
  }
  sr_state_update(dirauth_sched_get_next_valid_after_time());
}

int sr_init(int save_to_disk) {
  return sr_state_init(save_to_disk, 1) < 0 ? -1 : 0;
}

void sr_save_and_cleanup(void) {
  sr_state_save();
  sr_state_free_all();
}
