// Test helper for harnesses and benchmarks that feed cells to the daemon
// by hand: an open link (a channel with no transport) whose output is
// never drained, so answers and DESTROYs stay queued, and the scheduler
// set-up that queuing cells needs. Header-only.
#pragma once

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/fake_channel_slots.h"
#include "core/or/sched/scheduler.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/event_base.h"

// Makes the options' scheduler list Vanilla (the choice does not matter
// here) and starts the scheduler on the process's event base.
inline void undrained_link_start_scheduler(or_options_t *options) {
  options->Schedulers_ = smartlist_new();
  auto *vanilla = static_cast<int *>(vek_malloc(sizeof(int)));
  *vanilla = SCHEDULER_VANILLA;
  smartlist_add(options->Schedulers_, vanilla);
  ensure_event_base();
  scheduler_init();
}

// An open, registered link. FLAGS: bit 0 wide circuit ids, bits 1-2 our
// half of the id space (0 lower, 1 higher, 2 or more neither), bit 3 we
// opened it.
inline channel_t *undrained_link_new(uint8_t flags) {
  auto *chan = static_cast<channel_t *>(vek_calloc(1, sizeof(channel_t)));
  chan->global_identifier = 1;
  chan->state = CHANNEL_STATE_OPEN;
  chan->cmux = circuitmux_alloc();
  circuitmux_set_policy(chan->cmux, &ewma_policy);
  fake_channel_fill_slots(chan);
  chan->has_queued_writes = [](channel_t *) { return 1; };
  chan->wide_circ_ids = flags & 1;
  chan->circ_id_type = (flags >> 1) & 3;
  if (chan->circ_id_type > CIRC_ID_TYPE_NEITHER)
    chan->circ_id_type = CIRC_ID_TYPE_NEITHER;
  chan->is_incoming = !(flags & 8);
  channel_register(chan);
  return chan;
}

// Closes every circuit of CHAN, then frees it.
inline void undrained_link_free(channel_t *chan) {
  circuit_unlink_all_from_channel(chan, END_CIRC_REASON_CHANNEL_CLOSED);
  circuit_close_all_marked();
  circuitmux_detach_all_circuits(chan->cmux, nullptr);
  circuitmux_set_policy(chan->cmux, nullptr);
  circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
  circuitmux_free(chan->cmux);
  channel_unregister(chan);
  vek_free_(chan);
}
