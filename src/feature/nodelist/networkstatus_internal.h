// The consensus store's state, shared by the files that accept, reload and
// announce consensuses (networkstatus*.cc) and by their tests. Main thread
// only.
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>

#include "feature/nodelist/consensus_flavor.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"

struct networkstatus_t;
struct smartlist_t;

// A newer consensus kept until the certificates of its signers arrive.
struct consensus_waiting_for_certs_t {
  networkstatus_t *consensus;  // owned; freed by networkstatus_vote_free_
  time_t set_at;               // when it started waiting
  bool dl_failed;              // its waiting time ran out once
};

// One offer of a consensus text, as the acceptance steps pass it along.
struct ns_offer_t {
  const char *text;        // borrowed; the offered bytes
  size_t len;
  unsigned flags;          // CONSENSUS_* of networkstatus.h
  const char *source_dir;  // borrowed identity digest, or null
  time_t now;
};

// Installs C (taken), whose signature count SIG_RESULT is 0 or 1, as the
// current consensus of its flavour: files, notifications, statuses. 0.
int networkstatus_install(networkstatus_t *c, int sig_result,
                          const ns_offer_t &offer, bool protocols_checked,
                          const char *cached_fname,
                          const char *unverified_fname);

// The current consensus of FLAV (a valid flavour): a slot the store owns.
networkstatus_t *&networkstatus_current_slot(consensus_flavor_t flav);
// The waiting consensus of FLAV.
consensus_waiting_for_certs_t &networkstatus_waiting_slot(
    consensus_flavor_t flav);

// The window of a consensus fetch: the planned time lies in
// [start, start + window).
struct consensus_fetch_window_t {
  time_t start;
  time_t window;  // at least 1
};
// The window in which a daemon with OPTIONS fetches the consensus after
// NS: caches and authorities early, clients later, bridge users last;
// always ending before NS's valid-until.
consensus_fetch_window_t networkstatus_fetch_window(
    const networkstatus_t *ns, const struct or_options_t *options);
// The planned time of the next fetch of FLAV (a valid flavour; 0 before
// any plan).
time_t &networkstatus_next_fetch_slot(consensus_flavor_t flav);

// "cached-" or "unverified-" consensus file of FLAV in the cache
// directory; a new string.
char *networkstatus_get_cache_fname(consensus_flavor_t flav,
                                    bool unverified_consensus);

// Deletes the waiting-consensus file FNAME; a failure is only a debug line.
void networkstatus_unlink_waiting_file(const char *fname);

// Whether the daemon keeps consensuses of FLAV besides the one its
// circuits use (authorities, directory caches, FetchUselessDescriptors).
bool networkstatus_wants_every_flavor(const struct or_options_t *options);

// Stops the daemon (status 1, after an err line) when NS requires a
// protocol this build lacks; warns about recommended ones.
void networkstatus_check_required_protocols(const networkstatus_t *ns);

// The announcements around installing a consensus of the flavour that
// circuits use: before (OLD may be null) and after the swap.
void networkstatus_notify_before_change(const networkstatus_t *old_c,
                                        const networkstatus_t *new_c);
void networkstatus_notify_after_change(time_t now);

// The entries of NEW_C that OLD_C lacks or that changed in a way a
// controller sees (a new list of borrowed entries of NEW_C).
smartlist_t *networkstatus_visibly_changed_entries(
    const networkstatus_t *old_c, const networkstatus_t *new_c);

// Calls FN(old entry or null, new entry) for every entry of NEWS, pairing
// it with the entry of OLDS of the same identity; both lists are sorted by
// identity digest.
template <typename Fn>
void networkstatus_pair_entries(const smartlist_t *olds,
                                const smartlist_t *news, Fn fn) {
  int i = 0;
  const int n_old = olds ? smartlist_len(olds) : 0;
  for (int j = 0; j < smartlist_len(news); ++j) {
    auto *rs_new = static_cast<routerstatus_t *>(smartlist_get(news, j));
    const routerstatus_t *match = nullptr;
    for (; i < n_old; ++i) {
      auto *rs_old = static_cast<const routerstatus_t *>(smartlist_get(olds, i));
      const int cmp = memcmp(rs_old->identity_digest, rs_new->identity_digest,
                             DIGEST_LEN);
      if (cmp == 0)
        match = rs_old;
      if (cmp >= 0)
        break;
    }
    fn(match, rs_new);
  }
}

// Moves what this process learned about relays (their last 503 and, for
// an unchanged descriptor, its download status) from OLD_C to NEW_C.
void networkstatus_copy_old_consensus_info(networkstatus_t *new_c,
                                           const networkstatus_t *old_c);
