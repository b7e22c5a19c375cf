// Choosing a channel for a new circuit: which of the channels to one relay
// may carry it, whether to wait for one still opening, or whether to
// launch a new connection.
#include <cstring>

#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/net/address.h"

namespace {

// What the walk over one relay's channels found.
struct extend_search_t {
  channel_t *best = nullptr;
  int n_in_progress = 0;   // opening channels to the target address
  int n_old = 0;           // open but bad for new circuits
  int n_noncanonical = 0;  // open, neither canonical nor to the target
};

// Whether CHAN's peer is at one of the target addresses.
bool matches_target(channel_t *chan, const vek_addr_t *target_ipv4,
                    const vek_addr_t *target_ipv6) {
  vek_assert(chan->matches_target);
  IF_BUG_ONCE(!target_ipv4 && !target_ipv6) { return false; }
  if (target_ipv4 && chan->matches_target(chan, target_ipv4)) return true;
  return target_ipv6 && chan->matches_target(chan, target_ipv6);
}

// Counts CHAN in SEARCH, or makes it the best candidate so far.
void consider_channel(channel_t *chan, const char *rsa_id_digest,
                      const ed25519_public_key_t *ed_id,
                      const vek_addr_t *target_ipv4,
                      const vek_addr_t *target_ipv6, bool for_origin_circ,
                      extend_search_t *search) {
  if (channel_is_condemned(chan)) return;
  // A channel a client opened to us never carries a circuit we extend.
  if (channel_is_client(chan)) return;
  if (!channel_remote_identity_matches(chan, rsa_id_digest, ed_id)) return;
  const bool to_target = matches_target(chan, target_ipv4, target_ipv6);
  if (chan->state != CHANNEL_STATE_OPEN) {
    if (to_target) {
      ++search->n_in_progress;
      if (for_origin_circ) channel_mark_as_used_for_origin_circuit(chan);
    }
    return;
  }
  if (channel_is_bad_for_new_circs(chan)) {
    ++search->n_old;
    return;
  }
  // A non-canonical link still serves a caller that asked for exactly
  // its address.
  if (!channel_is_canonical(chan) && !to_target) {
    ++search->n_noncanonical;
    return;
  }
  if (!search->best || channel_is_better(chan, search->best))
    search->best = chan;
}

}  // namespace

channel_t *channel_get_for_extend(const char *rsa_id_digest,
                                  const ed25519_public_key_t *ed_id,
                                  const vek_addr_t *target_ipv4_addr,
                                  const vek_addr_t *target_ipv6_addr,
                                  bool for_origin_circ, const char **msg_out,
                                  int *launch_out) {
  vek_assert(msg_out);
  vek_assert(launch_out);
  extend_search_t search;
  for (channel_t *chan = channel_find_by_remote_identity(rsa_id_digest, ed_id);
       chan; chan = channel_next_with_rsa_identity(chan)) {
    vek_assert(memcmp(chan->identity_digest, rsa_id_digest, DIGEST_LEN) == 0);
    consider_channel(chan, rsa_id_digest, ed_id, target_ipv4_addr,
                     target_ipv6_addr, for_origin_circ, &search);
  }
  if (search.best) {
    *msg_out = "Connection is fine; using it.";
    *launch_out = 0;
    return search.best;
  }
  if (search.n_in_progress > 0) {
    *msg_out = "Connection in progress; waiting.";
    *launch_out = 0;
    return nullptr;
  }
  if (search.n_old + search.n_noncanonical > 0) {
    *msg_out =
        "Connections all too old, or too non-canonical.  Launching a new "
        "one.";
  } else {
    *msg_out = "Not connected. Connecting.";
  }
  *launch_out = 1;
  return nullptr;
}
