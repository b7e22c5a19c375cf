// Freeing channels: the end-of-turn cleanup of finished channels, the
// checked free, and the shutdown that frees whatever is left.
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "core/or/sched/circuitmux.h"
#include "core/or/sched/scheduler.h"
#include "feature/client/entrynodes.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/timers.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// What both frees release before the multiplexer: the guard claim, the
// scheduler's place, the padding timer, the handles and the transport.
void release_parts(channel_t *chan) {
  // Both callers hand over a channel that is already unregistered, so nothing released here can
  // still be reached through the registry's lists or maps.
  entry_guard_handle_release(chan->guard_handle);
  chan->guard_handle = nullptr;
  scheduler_release_channel(chan);
  // The policy comes off before the transport and identity are torn down, so no policy code meets
  // a half-freed channel. The multiplexer itself stays, since each caller disposes of it in its
  // own way.
  if (chan->cmux) circuitmux_set_policy(chan->cmux, nullptr);
  timer_free(chan->padding_timer);
  channel_handle_free(chan->padding_timer_handle);
  // Clearing the handle list makes outstanding weak handles yield null, so a timer that fires
  // later finds no channel instead of freed memory.
  channel_handles_clear(chan);
  if (chan->free_fn) chan->free_fn(chan);
  // This runs after free_fn, which can therefore still read the peer's digest. As the channel is
  // unregistered, only the digest is zeroed and the identity map is left alone.
  channel_clear_remote_end(chan);
}

// Shutdown: frees CHAN whatever its state, without giving back the
// circuit ids of queued DESTROY cells (no circuit outlives it).
void channel_force_xfree(channel_t *chan) {
  log_debug(LD_CHANNEL, "Force-freeing channel %lu at %p",
            static_cast<unsigned long>(chan->global_identifier),
            static_cast<void *>(chan));
  release_parts(chan);
  circuitmux_free_(chan->cmux);
  chan->cmux = nullptr;
  vek_free(chan);
}

}  // namespace

void channel_free_(channel_t *chan) {
  if (!chan) return;
  vek_assert(channel_is_closed_or_error(chan));
  // A registered channel would leave dangling pointers in the lists and maps, so callers run
  // channel_unregister first.
  vek_assert(!chan->registered);
  log_debug(LD_CHANNEL, "Freeing channel %lu at %p",
            static_cast<unsigned long>(chan->global_identifier),
            static_cast<void *>(chan));
  release_parts(chan);
  if (chan->cmux) {
    circuitmux_detach_all_circuits(chan->cmux, nullptr);
    // The ids of queued DESTROY cells go back to the channel while the multiplexer that knows them
    // still exists, so this must come before circuitmux_free_.
    circuitmux_mark_destroyed_circids_usable(chan->cmux, chan);
    circuitmux_free_(chan->cmux);
    chan->cmux = nullptr;
  }
  vek_free(chan);
}

void channel_run_cleanup(void) {
  while (channel_list_len(CHANNEL_LIST_FINISHED) > 0) {
    // The first item is taken each time because channel_unregister removes it from this very list,
    // which is what makes the loop end.
    auto *chan = static_cast<channel_t *>(
        smartlist_get(channel_list(CHANNEL_LIST_FINISHED), 0));
    channel_unregister(chan);
    channel_free_(chan);
  }
}

void channel_free_list(smartlist_t *list, bool force) {
  while (smartlist_len(list) > 0) {
    auto *chan = static_cast<channel_t *>(smartlist_get(list, 0));
    vek_assert(chan);
    log_debug(LD_CHANNEL,
              "Cleaning up channel %p (global ID %lu) in state %s (%d)",
              static_cast<void *>(chan),
              static_cast<unsigned long>(chan->global_identifier),
              channel_state_to_string(chan->state), int(chan->state));
    // Circuits are detached while the channel is still registered, so code run by the detaching
    // can still find it by its id.
    if (chan->cmux) circuitmux_detach_all_circuits(chan->cmux, nullptr);
    smartlist_del_keeporder(list, 0);
    channel_unregister(chan);
    if (!force) {
      channel_free_(chan);
      continue;
    }
    // The channel is already unregistered, so a state change made by closing it does not put it
    // back on a registry list.
    if (!channel_is_condemned(chan)) channel_mark_for_close(chan);
    channel_force_xfree(chan);
  }
}

void channel_free_all(void) {
  log_debug(LD_CHANNEL, "Shutting down channels...");
  channel_free_list(channel_list(CHANNEL_LIST_FINISHED), false);
  channel_listener_free_list(channel_listener_list(CHANNEL_LIST_FINISHED),
                             false);
  channel_free_list(channel_list(CHANNEL_LIST_ACTIVE), true);
  channel_listener_free_list(channel_listener_list(CHANNEL_LIST_ACTIVE), true);
  channel_free_list(channel_list(CHANNEL_LIST_ALL), true);
  channel_listener_free_list(channel_listener_list(CHANNEL_LIST_ALL), true);
  // The registry goes last, because each free above still unregisters through its lists and maps.
  channel_registry_free_all();
  log_debug(LD_CHANNEL, "Done cleaning up after channels");
}
