// The preference between two channels to one relay, detaching the
// circuits of a closing channel, and the note that a channel's output
// drained.
#include "core/or/channel/channel.h"

#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"

channel_t *channel_connect(const vek_addr_t *addr, uint16_t port,
                           const char *id_digest,
                           const ed25519_public_key_t *ed_id,
                           circuit_guard_state_t *guard_state,
                           int for_origin_circ) {
  return channel_tls_to_base(channel_tls_connect(addr, port, id_digest, ed_id,
                                                 guard_state, for_origin_circ));
}

void channel_unlink_all_circuits(channel_t *chan, smartlist_t *circuits_out) {
  // The channel's circuit counts are left alone: each circuit gives its
  // share back when its ends are cleared as it is freed.
  if (chan->cmux) circuitmux_detach_all_circuits(chan->cmux, circuits_out);
}

void channel_notify_flushed(channel_t *chan) {
  vek_assert(chan);
  if (chan->dirreq_id)
    geoip_change_dirreq_state(chan->dirreq_id, DIRREQ_TUNNELED,
                              DIRREQ_CHANNEL_BUFFER_FLUSHED);
}

bool channel_is_better(channel_t *a, channel_t *b) {
  vek_assert(a);
  vek_assert(b);
  if (a->is_bad_for_new_circs != b->is_bad_for_new_circs)
    return !a->is_bad_for_new_circs;
  const bool a_canonical = channel_is_canonical(a);
  if (a_canonical != channel_is_canonical(b)) return a_canonical;
  if (a->is_canonical_to_peer != b->is_canonical_to_peer)
    return a->is_canonical_to_peer;
  if (a->timestamp_created != b->timestamp_created)
    return a->timestamp_created < b->timestamp_created;
  return a->num_n_circuits + a->num_p_circuits >
         b->num_n_circuits + b->num_p_circuits;
}
