// Channel listeners: their state machine, the queue of incoming channels
// waiting for the upper layer's callback, and their freeing.
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_registry.h"
#include "core/or/channel/channel_st.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

void channel_init_listener(channel_listener_t *listener) {
  vek_assert(listener);
  // Listeners draw from the same counter as channels, so the ids in the log tell the two kinds
  // apart from each other as well as among themselves.
  listener->global_identifier = channel_next_global_id();
  channel_listener_timestamp_created(listener);
}

void channel_listener_change_state(channel_listener_t *listener,
                                   channel_listener_state_t to) {
  vek_assert(listener);
  // The old state is kept because the registry needs both ends of the transition after the field
  // has been overwritten.
  const channel_listener_state_t from = listener->state;
  vek_assert(channel_listener_state_is_valid(from));
  vek_assert(channel_listener_state_is_valid(to));
  vek_assert(channel_listener_state_can_transition(from, to));
  // Whoever starts a close or reports an error must store the reason before changing the state, or
  // this assertion fails.
  if (to == CHANNEL_LISTENER_STATE_CLOSED ||
      to == CHANNEL_LISTENER_STATE_CLOSING ||
      to == CHANNEL_LISTENER_STATE_ERROR)
    vek_assert(listener->reason_for_closing != CHANNEL_LISTENER_NOT_CLOSING);
  log_debug(LD_CHANNEL,
            "Changing state of channel listener %p (global ID %lu) from "
            "\"%s\" to \"%s\"",
            static_cast<void *>(listener),
            static_cast<unsigned long>(listener->global_identifier),
            channel_listener_state_to_string(from),
            channel_listener_state_to_string(to));
  listener->state = to;
  // For a registered listener this moves it between the active and finished lists when needed. An
  // unregistered one keeps its new state without touching any list.
  channel_listener_registry_note_state_change(listener, from, to);
  // A listener may not finish with channels still waiting, because channel_listener_free_ does not
  // look at the queue and they would be left without an owner to hand them on.
  if (to == CHANNEL_LISTENER_STATE_CLOSED ||
      to == CHANNEL_LISTENER_STATE_ERROR)
    vek_assert(!listener->incoming_list ||
               smartlist_len(listener->incoming_list) == 0);
}

void channel_listener_mark_for_close(channel_listener_t *listener) {
  vek_assert(listener);
  vek_assert(listener->close);
  // A second call, or one on a listener that is already closing or finished, does nothing, so the
  // transport's close runs once per close request.
  if (listener->state != CHANNEL_LISTENER_STATE_LISTENING) return;
  log_debug(LD_CHANNEL, "Closing channel listener %p (global ID %lu)",
            static_cast<void *>(listener),
            static_cast<unsigned long>(listener->global_identifier));
  // The reason is set first because the change to CLOSING asserts it, and the transport's close
  // runs last so that it sees the listener already in CLOSING.
  listener->reason_for_closing = CHANNEL_LISTENER_CLOSE_REQUESTED;
  channel_listener_change_state(listener, CHANNEL_LISTENER_STATE_CLOSING);
  listener->close(listener);
}

void channel_listener_set_listener_fn(channel_listener_t *listener,
                                      channel_listener_fn_ptr fn) {
  vek_assert(listener);
  vek_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
  log_debug(LD_CHANNEL,
            "Setting listener callback for channel listener %p (global ID "
            "%lu)",
            static_cast<void *>(listener),
            static_cast<unsigned long>(listener->global_identifier));
  listener->listener = fn;
  // Channels that arrived while no callback was set are delivered now, before this call returns.
  // Passing null removes the callback, and later arrivals are queued again.
  if (fn) channel_listener_process_incoming(listener);
}

void channel_listener_process_incoming(channel_listener_t *listener) {
  vek_assert(listener);
  // CLOSING is accepted too, so a queue can still be drained before the listener reaches CLOSED,
  // where it has to be empty.
  vek_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING ||
             listener->state == CHANNEL_LISTENER_STATE_CLOSING);
  // The callback must be set before draining, since there is nowhere else for the channels to go.
  vek_assert(listener->listener);
  if (!listener->incoming_list) return;
  // The queue is taken whole: a channel the callback queues meanwhile
  // finds it empty and is handed over at once.
  smartlist_t *queue = listener->incoming_list;
  // Clearing the field before the loop also keeps the list being walked from growing or being
  // freed under it if the callback comes back into this listener.
  listener->incoming_list = nullptr;
  for (auto *chan : smartlist_items<channel_t>(queue)) {
    vek_assert(chan);
    log_debug(LD_CHANNEL,
              "Handling incoming channel %p (%lu) for listener %p (%lu)",
              static_cast<void *>(chan),
              static_cast<unsigned long>(chan->global_identifier),
              static_cast<void *>(listener),
              static_cast<unsigned long>(listener->global_identifier));
    // The direction is set before the handover, so the callback already sees the channel as
    // incoming.
    channel_mark_incoming(chan);
    listener->listener(listener, chan);
  }
  // Only the list is freed; the channels in it now belong to the upper layer.
  smartlist_free(queue);
}

void channel_listener_queue_incoming(channel_listener_t *listener,
                                     channel_t *chan) {
  vek_assert(listener);
  vek_assert(listener->state == CHANNEL_LISTENER_STATE_LISTENING);
  vek_assert(chan);
  channel_listener_timestamp_accepted(listener);
  // The count and the timestamps cover each arrival, whether it is handed over directly or has to
  // wait.
  ++listener->n_accepted;
  // Both a missing list and an empty one count as nothing waiting, since the list is created only
  // on first need.
  const bool queue_waiting =
      listener->incoming_list && smartlist_len(listener->incoming_list) > 0;
  // Direct delivery is allowed only when nobody waits, so a new channel cannot overtake older
  // ones. With two channels queued, a third is appended and the drain below delivers it last.
  if (listener->listener && !queue_waiting) {
    listener->listener(listener, chan);
    return;
  }
  // Without a callback the channel stays here until channel_listener_set_listener_fn supplies one.
  if (!listener->incoming_list) listener->incoming_list = smartlist_new();
  smartlist_add(listener->incoming_list, chan);
  if (listener->listener) channel_listener_process_incoming(listener);
}

void channel_listener_timestamp_created(channel_listener_t *listener) {
  vek_assert(listener);
  listener->timestamp_created = approx_time();
}

void channel_listener_timestamp_active(channel_listener_t *listener) {
  vek_assert(listener);
  listener->timestamp_active = approx_time();
}

void channel_listener_timestamp_accepted(channel_listener_t *listener) {
  vek_assert(listener);
  // The clock is read once so that both timestamps agree: accepting a channel also counts as
  // activity.
  const time_t now = approx_time();
  listener->timestamp_active = now;
  listener->timestamp_accepted = now;
}

const char *channel_listener_describe_transport(channel_listener_t *listener) {
  vek_assert(listener);
  vek_assert(listener->describe_transport);
  return listener->describe_transport(listener);
}

void channel_listener_dump_transport_statistics(channel_listener_t *listener,
                                                int severity) {
  vek_assert(listener);
  // Statistics are optional for a transport, unlike its description above, whose slot is asserted.
  if (listener->dumpstats) listener->dumpstats(listener, severity);
}

void channel_listener_free_(channel_listener_t *listener) {
  if (!listener) return;
  // Other states are refused here; the shutdown path uses channel_listener_force_xfree for those.
  vek_assert(listener->state == CHANNEL_LISTENER_STATE_CLOSED ||
             listener->state == CHANNEL_LISTENER_STATE_ERROR);
  vek_assert(!listener->registered);
  log_debug(LD_CHANNEL, "Freeing channel_listener_t %lu at %p",
            static_cast<unsigned long>(listener->global_identifier),
            static_cast<void *>(listener));
  // The transport releases its own parts while the structure is still valid, as the memory goes
  // right after.
  if (listener->free_fn) listener->free_fn(listener);
  vek_free(listener);
}

namespace {

// Shutdown: frees LISTENER whatever its state, closing the channels still
// waiting in its queue.
void channel_listener_force_xfree(channel_listener_t *listener) {
  log_debug(LD_CHANNEL, "Force-freeing channel_listener_t %lu at %p",
            static_cast<unsigned long>(listener->global_identifier),
            static_cast<void *>(listener));
  if (listener->free_fn) listener->free_fn(listener);
  // A listener freed by force need not have passed through CLOSED, so its queue may still hold
  // channels, which the checked free rules out.
  if (listener->incoming_list) {
    for (auto *chan : smartlist_items<channel_t>(listener->incoming_list))
      channel_mark_for_close(chan);
    smartlist_free(listener->incoming_list);
  }
  vek_free(listener);
}

}  // namespace

void channel_listener_run_cleanup(void) {
  // Unregistering takes the listener off the finished list, so each round shortens it and the loop
  // ends when it is empty.
  while (channel_listener_list_len(CHANNEL_LIST_FINISHED) > 0) {
    auto *listener = static_cast<channel_listener_t *>(
        smartlist_get(channel_listener_list(CHANNEL_LIST_FINISHED), 0));
    channel_listener_unregister(listener);
    channel_listener_free_(listener);
  }
}

// Frees every listener of LIST; FORCE frees whatever the state.
void channel_listener_free_list(smartlist_t *list, bool force) {
  while (smartlist_len(list) > 0) {
    auto *listener = static_cast<channel_listener_t *>(smartlist_get(list, 0));
    vek_assert(listener);
    log_debug(LD_CHANNEL,
              "Cleaning up channel listener %p (global ID %lu) in state %s "
              "(%d)",
              static_cast<void *>(listener),
              static_cast<unsigned long>(listener->global_identifier),
              channel_listener_state_to_string(listener->state),
              int(listener->state));
    // The item is removed from the list passed in, so progress does not depend on the listener
    // being registered. Unregistering then clears it from the registry's own lists.
    smartlist_del_keeporder(list, 0);
    channel_listener_unregister(listener);
    if (!force) {
      channel_listener_free_(listener);
      continue;
    }
    // By now the listener is unregistered, so the move to CLOSING leaves the registry alone.
    // Listeners in other states skip the request and go straight to the free.
    if (listener->state == CHANNEL_LISTENER_STATE_LISTENING)
      channel_listener_mark_for_close(listener);
    channel_listener_force_xfree(listener);
  }
}
