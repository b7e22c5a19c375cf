// The preference between two channels to one relay, and the note that a
// channel's output drained.
//
// Not built yet: circuits on channels; detaching them finds none.
#include "core/or/channel.h"

#include "core/or/channel_st.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"

void channel_unlink_all_circuits(channel_t *, smartlist_t *) {}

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
