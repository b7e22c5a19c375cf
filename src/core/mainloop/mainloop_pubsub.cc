// The main dispatcher and how its channels are flushed: a channel's alert
// either does nothing (never delivered), wakes the channel's post-loop
// event (delivered after the current loop pass), or flushes at once.
#include "core/mainloop/mainloop_pubsub.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

dispatch_t *the_dispatcher = nullptr;
pubsub_items_t *the_pubsub_items = nullptr;
// One post-loop event (mainloop_event_t) per channel id, indexed by the
// id; null until vek_mainloop_connect_pubsub_events.
smartlist_t *alert_events = nullptr;

void flush_channel_event(mainloop_event_t *, void *arg) {
  // After shutdown the dispatcher is gone and there is nothing to flush.
  if (the_dispatcher)
    dispatch_flush(the_dispatcher, channel_id_t(uintptr_t(arg)), INT_MAX);
}

void alertfn_none(dispatch_t *, channel_id_t, void *) {}

void alertfn_deferred(dispatch_t *, channel_id_t, void *arg) {
  mainloop_event_activate(static_cast<mainloop_event_t *>(arg));
}

void alertfn_immediate(dispatch_t *d, channel_id_t chan, void *) {
  dispatch_flush(d, chan, INT_MAX);
}

// The id of an existing channel called NAME, or ERROR_ID (never creates
// one, so that a misspelt name cannot grow the id space).
channel_id_t find_channel(const char *name) {
  const size_t n = get_num_channel_ids();
  for (size_t i = 0; i < n; ++i) {
    if (!strcmp(get_channel_id_name(channel_id_t(i)), name))
      return channel_id_t(i);
  }
  return ERROR_ID;
}

}  // namespace

int vek_mainloop_connect_pubsub(pubsub_builder_t *builder) {
  vek_mainloop_disconnect_pubsub();
  the_dispatcher = pubsub_builder_finalize(builder, &the_pubsub_items);
  if (!the_dispatcher) {
    vek_mainloop_disconnect_pubsub();
    return -1;
  }
  return 0;
}

void vek_mainloop_connect_pubsub_events(void) {
  vek_assert(the_dispatcher);
  vek_assert(! alert_events);
  alert_events = smartlist_new();
  const size_t n = get_num_channel_ids();
  for (size_t i = 0; i < n; ++i) {
    smartlist_add(alert_events,
                  mainloop_event_postloop_new(
                      flush_channel_event, reinterpret_cast<void *>(i)));
  }
}

int vek_mainloop_set_delivery_strategy(const char *channel_name,
                                       deliv_strategy_t strategy) {
  const channel_id_t chan = find_channel(channel_name);
  if (BUG(chan == ERROR_ID))
    return -1;
  // Without the events (not connected yet, or shut down) no id has one.
  const int n_events = alert_events ? smartlist_len(alert_events) : 0;
  if (BUG(chan >= n_events))
    return -1;
  switch (strategy) {
    case DELIVERY_NONE:
      dispatch_set_alert_fn(the_dispatcher, chan, alertfn_none, nullptr);
      break;
    case DELIVERY_DEFERRED:
      dispatch_set_alert_fn(the_dispatcher, chan, alertfn_deferred,
                            smartlist_get(alert_events, chan));
      break;
    case DELIVERY_IMMEDIATE:
      dispatch_set_alert_fn(the_dispatcher, chan, alertfn_immediate, nullptr);
      break;
  }
  return 0;
}

void vek_mainloop_disconnect_pubsub(void) {
  if (the_pubsub_items) {
    pubsub_items_clear_bindings(the_pubsub_items);
    pubsub_items_free(the_pubsub_items);
  }
  dispatch_free(the_dispatcher);
  if (alert_events) {
    for (int i = 0; i < smartlist_len(alert_events); ++i)
      mainloop_event_free_(
          static_cast<mainloop_event_t *>(smartlist_get(alert_events, i)));
    smartlist_free(alert_events);
  }
}
