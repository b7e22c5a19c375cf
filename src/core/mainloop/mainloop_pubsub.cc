// The main dispatcher and how its channels are flushed: a channel's alert
// either does nothing (never delivered), wakes the channel's post-loop
// event (delivered after the current loop turn), or flushes at once.
#include "core/mainloop/mainloop_pubsub.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/dispatch/dispatch.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/pubsub/pubsub_builder.h"

namespace {

dispatch_t *the_dispatcher = nullptr;
pubsub_items_t *the_pubsub_items = nullptr;
// One post-loop event per channel id, indexed by the id.
std::vector<mainloop_event_t *> alert_events;

void flush_channel_event(mainloop_event_t *, void *arg) {
  if (the_dispatcher)
    dispatch_flush(the_dispatcher, channel_id_t(uintptr_t(arg)), INT_MAX);
}

void alertfn_never(dispatch_t *, channel_id_t, void *) {}

void alertfn_prompt(dispatch_t *, channel_id_t, void *arg) {
  mainloop_event_activate(static_cast<mainloop_event_t *>(arg));
}

void alertfn_immediate(dispatch_t *d, channel_id_t chan, void *) {
  dispatch_flush(d, chan, INT_MAX);
}

// The id of an existing channel called NAME, or ERROR_ID (never creates
// one).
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
  return the_dispatcher ? 0 : -1;
}

void vek_mainloop_connect_pubsub_events(void) {
  const size_t n = get_num_channel_ids();
  for (size_t i = alert_events.size(); i < n; ++i) {
    alert_events.push_back(mainloop_event_postloop_new(
        flush_channel_event, reinterpret_cast<void *>(uintptr_t(i))));
  }
}

int vek_mainloop_set_delivery_strategy(const char *channel_name,
                                       deliv_strategy_t strategy) {
  const channel_id_t chan = find_channel(channel_name);
  // The start-up road names channels whose publishers are not all built
  // yet; a channel nobody declared carries no messages, so there is
  // nothing to deliver and nothing to report.
  if (chan == ERROR_ID)
    return -1;
  if (BUG(!the_dispatcher) || BUG(chan >= alert_events.size()))
    return -1;
  switch (strategy) {
    case DELIV_NEVER:
      return dispatch_set_alert_fn(the_dispatcher, chan, alertfn_never,
                                   nullptr);
    case DELIV_PROMPT:
      return dispatch_set_alert_fn(the_dispatcher, chan, alertfn_prompt,
                                   alert_events[chan]);
    case DELIV_IMMEDIATE:
      return dispatch_set_alert_fn(the_dispatcher, chan, alertfn_immediate,
                                   nullptr);
  }
  return -1;
}

void vek_mainloop_disconnect_pubsub(void) {
  if (the_pubsub_items) {
    pubsub_items_clear_bindings(the_pubsub_items);
    pubsub_items_free(the_pubsub_items);
  }
  dispatch_free(the_dispatcher);
  for (mainloop_event_t *&ev : alert_events)
    mainloop_event_free(ev);
  alert_events.clear();
}
