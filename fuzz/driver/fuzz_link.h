// Fuzz helper: an open link with no transport, for harnesses that feed
// cells or messages to circuits. Nothing queued on it is ever written, so
// DESTROY cells stay queued. Header-only; link vek_daemon.
#pragma once

#include "core/or/channel.h"
#include "core/or/channel_st.h"
#include "core/or/circuitlist.h"
#include "core/or/circuitmux.h"
#include "core/or/circuitmux_ewma.h"
#include "core/or/fake_channel_slots.h"
#include "lib/malloc/malloc.h"

// A registered open link: WIDE circuit ids, our half CIRC_ID_TYPE,
// opened by the peer when INCOMING. Free with fuzz_link_free.
inline channel_t *fuzz_link_new(bool wide, unsigned circ_id_type,
                                bool incoming) {
  auto *chan = static_cast<channel_t *>(vek_calloc(1, sizeof(channel_t)));
  chan->global_identifier = 1;
  chan->state = CHANNEL_STATE_OPEN;
  chan->cmux = circuitmux_alloc();
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  fake_channel_fill_slots(chan);
  chan->has_queued_writes = [](channel_t *) { return 1; };
  chan->wide_circ_ids = wide;
  chan->circ_id_type = circ_id_type;
  chan->is_incoming = incoming;
  channel_register(chan);
  return chan;
}

// Closes and frees every circuit on CHAN, then CHAN.
inline void fuzz_link_free(channel_t *chan) {
  circuit_unlink_all_from_channel(chan, END_CIRC_REASON_CHANNEL_CLOSED);
  circuit_close_all_marked();
  circuitmux_detach_all_circuits(chan->cmux, nullptr);
  circuitmux_set_policy(chan->cmux, nullptr);
  circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
  circuitmux_free(chan->cmux);
  channel_unregister(chan);
  vek_free_(chan);
}
