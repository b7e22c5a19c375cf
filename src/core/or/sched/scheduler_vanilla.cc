// The Vanilla scheduler: as soon as channels are pending, flushes each as
// far as its connection can take, in rounds of at most 1000 cells.
#include <algorithm>
#include <vector>

#include "core/or/channel/channel.h"
#include "core/or/sched/scheduler.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// Keeps no state between passes: the schedule function activates the run event whenever the shared
// heap holds a channel, and the run function then empties that heap in multiplexer order. Each
// popped channel is flushed up to the room its connection reports, and the outcome picks its next
// scheduler state. Channels that still have both cells and room go back on the heap once the loop
// is over, for a later pass.
constexpr int MAX_FLUSH_CELLS = 1000;

// Asks for a run with no delay, where KIST may wait out its interval. An empty heap requests
// nothing, so the request made after every run does not keep the event firing.
void vanilla_scheduler_schedule(void) {
  smartlist_t *cp = get_channels_pending();
  IF_BUG_ONCE(!cp) { return; }
  if (smartlist_len(cp) > 0) scheduler_ev_active();
}

// Moves up to N cells of CHAN in capped rounds; the number moved.
int flush_in_rounds(channel_t *chan, int n) {
  int flushed = 0;
  while (flushed < n) {
    const ssize_t r =
        channel_flush_some_cells(chan, std::min(n - flushed, MAX_FLUSH_CELLS));
    // A short round does not end the loop; only zero or an error does. With n = 2500 and rounds
    // giving 1000 and 300, the next asks for min(1200, 1000) = 1000.
    if (r <= 0) break;
    flushed += int(r);
  }
  return flushed;
}

// Flushes the popped CHAN and sets its next state; true when it stays
// pending for the next pass.
bool vanilla_serve_channel(channel_t *chan) {
  const int n = channel_num_cells_writeable(chan);
  if (n <= 0) {
    log_info(LD_SCHED,
             "Scheduler saw pending channel %lu at %p with no cells writeable",
             channel_log_id(chan), static_cast<void *>(chan));
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
    return false;
  }
  log_debug(LD_SCHED,
            "Scheduler saw pending channel %lu at %p with %d cells writeable",
            channel_log_id(chan), static_cast<void *>(chan), n);
  const int flushed = flush_in_rounds(chan, n);
  bool stays_pending = false;
  // The flush gave out before the room did, so lack of cells is taken as the cause.
  if (flushed < n) {
    scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_FOR_CELLS);
  } else if (channel_more_to_flush(chan)) {
    // Room is asked for again because the flush has used up the n cells measured earlier.
    if (channel_num_cells_writeable(chan) > 0) {
      log_debug(LD_SCHED, "Channel %lu at %p is still pending",
                channel_log_id(chan), static_cast<void *>(chan));
      stays_pending = true;
    } else {
      scheduler_set_channel_state(chan, SCHED_CHAN_WAITING_TO_WRITE);
    }
  } else {
    scheduler_set_channel_state(chan, channel_num_cells_writeable(chan) > 0
                                          ? SCHED_CHAN_WAITING_FOR_CELLS
                                          : SCHED_CHAN_IDLE);
  }
  log_debug(LD_SCHED,
            "Scheduler flushed %d cells onto pending channel %lu at %p",
            flushed, channel_log_id(chan), static_cast<void *>(chan));
  return stays_pending;
}

void vanilla_scheduler_run(void) {
  smartlist_t *cp = get_channels_pending();
  if (BUG(!cp)) return;
  log_debug(LD_SCHED, "We have a chance to run the scheduler");
  const int n_pending_before = smartlist_len(cp);
  // Held apart until the heap is empty: putting a channel back inside the loop would get it popped
  // again in the same pass.
  std::vector<channel_t *> to_readd;
  while (smartlist_len(cp) > 0) {
    auto *chan = static_cast<channel_t *>(smartlist_pqueue_pop(
        cp, scheduler_compare_channels, offsetof(channel_t, sched_heap_idx)));
    IF_BUG_ONCE(!chan) { continue; }
    if (vanilla_serve_channel(chan)) to_readd.push_back(chan);
  }
  for (channel_t *chan : to_readd) {
    scheduler_set_channel_state(chan, SCHED_CHAN_PENDING);
    smartlist_pqueue_add(cp, scheduler_compare_channels,
                         offsetof(channel_t, sched_heap_idx), chan);
  }
  // Counted after the re-adding, so channels put back are not among those handled.
  log_debug(LD_SCHED, "Scheduler handled %d of %d pending channels",
            n_pending_before - smartlist_len(cp), n_pending_before);
}

const scheduler_t vanilla_scheduler = {
    SCHEDULER_VANILLA,
    nullptr,  // init
    nullptr,  // free_all
    vanilla_scheduler_schedule,
    vanilla_scheduler_run,
    nullptr,  // on_new_consensus
    nullptr,  // on_channel_free
    nullptr,  // on_new_options
};

}  // namespace

const scheduler_t *get_vanilla_scheduler(void) { return &vanilla_scheduler; }
