// Several links to one relay: the once-a-second pass that leaves only the
// best link of each relay open for new circuits, and the hourly check
// that warns when a relay holds far more links than relays it talks to.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/or/channel/channel.h"
#include "core/or/channel/channel_badness_internal.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/connection_or.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

// The OR connection behind CHAN, or null once it is gone.
or_connection_t *orconn_of(channel_t *chan) {
  return channel_tls_from_base(chan)->conn;
}

// Byte order of the peers' Ed25519 identities.
bool compare_channels_by_ed25519_id(const channel_t *a, const channel_t *b) {
  return memcmp(a->ed25519_identity.pubkey, b->ed25519_identity.pubkey,
                sizeof(a->ed25519_identity.pubkey)) < 0;
}

bool same_ed25519_id(const channel_t *a, const channel_t *b) {
  return memcmp(a->ed25519_identity.pubkey, b->ed25519_identity.pubkey,
                sizeof(a->ed25519_identity.pubkey)) == 0;
}

// Applies the group rule to the connections of CHANS[BEGIN, END).
void set_run_badness(const std::vector<channel_t *> &chans, size_t begin,
                     size_t end, bool force) {
  smartlist_t *group = smartlist_new();
  for (size_t i = begin; i < end; ++i) smartlist_add(group, orconn_of(chans[i]));
  connection_or_group_set_badness_(group, force);
  smartlist_free(group);
}

// The group step over LIST, the channels of one RSA identity (newest
// first). Links that name different Ed25519 identities belong to
// different relays as far as the preference goes, so they are judged
// apart.
void channel_rsa_id_group_set_badness(channel_t *list, bool force) {
  if (!list) return;
  if (!channel_next_with_rsa_identity(list)) {
    if (or_connection_t *conn = orconn_of(list))
      connection_or_single_set_badness_(time(nullptr), conn, force);
    return;
  }
  std::vector<channel_t *> chans;
  for (channel_t *chan = list; chan; chan = channel_next_with_rsa_identity(chan))
    if (orconn_of(chan)) chans.push_back(chan);
  std::stable_sort(chans.begin(), chans.end(), compare_channels_by_ed25519_id);
  for (size_t begin = 0; begin < chans.size();) {
    size_t end = begin + 1;
    while (end < chans.size() && same_ed25519_id(chans[begin], chans[end]))
      ++end;
    set_run_badness(chans, begin, end, force);
    begin = end;
  }
}

}  // namespace

void channel_count_relay_channels(const char *digest, channel_t *list,
                                  channel_duplicate_counts_t *counts) {
  ++counts->n_relays;
  const bool is_authority = router_digest_is_trusted_dir_type(digest,
                                                              NO_DIRINFO);
  if (is_authority) ++counts->n_authorities;
  int n_open = 0;
  for (channel_t *chan = list; chan; chan = channel_next_with_rsa_identity(chan)) {
    if (chan->state != CHANNEL_STATE_OPEN) continue;
    ++n_open;
    ++counts->n_relay_conns;
    if (is_authority) ++counts->n_authority_conns;
    const bool canonical = channel_is_canonical(chan);
    if (canonical) ++counts->n_canonical_conns;
    if (canonical && !chan->is_canonical_to_peer) ++counts->n_half_canonical;
  }
  if (n_open >= 2) ++counts->n_gt_1;
  if (n_open >= 3) ++counts->n_gt_2;
  if (n_open >= 5) ++counts->n_gt_4;
}

void channel_update_bad_for_new_circs(const char *digest, bool force) {
  if (digest) {
    channel_rsa_id_group_set_badness(
        channel_find_by_remote_identity(digest, nullptr), force);
    return;
  }
  channel_idmap_foreach([force](const char *, channel_t *list) {
    channel_rsa_id_group_set_badness(list, force);
  });
}

void channel_report_duplicates(const channel_duplicate_counts_t &c) {
  // Each relay may fairly hold a link from each end now and then;
  // authorities are contacted more often.
  const int tolerated = int((c.n_relays - c.n_authorities) * 1.5 +
                            c.n_authorities * 4);
  char figures[512];
  vek_snprintf(figures, sizeof(figures),
               "Found %d connections to authorities, %d connections to %d "
               "relays. Found %d current canonical connections, in %d of "
               "which we were a non-canonical peer. %d relays had more than "
               "1 connection, %d had more than 2, and %d had more than 4 "
               "connections.",
               c.n_authority_conns, c.n_relay_conns, c.n_relays,
               c.n_canonical_conns, c.n_half_canonical, c.n_gt_1, c.n_gt_2,
               c.n_gt_4);
  if (c.n_relays >= 26 && c.n_relay_conns > tolerated) {
    log_notice(LD_OR,
               "Your relay has a very large number of connections to other "
               "relays. Is your outbound address the same as your relay "
               "address? %s",
               figures);
  } else {
    log_info(LD_OR, "Performed connection pruning. %s", figures);
  }
}

void channel_check_for_duplicates(void) {
  channel_duplicate_counts_t counts;
  channel_idmap_foreach([&counts](const char *digest, channel_t *list) {
    if (connection_or_digest_is_known_relay(digest))
      channel_count_relay_channels(digest, list, &counts);
  });
  channel_report_duplicates(counts);
}
