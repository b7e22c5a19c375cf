// Publish/subscribe delivery on the main loop: the main dispatcher built
// from the subsystems' declarations, and how each message channel is
// flushed. The module owns the dispatcher, its declarations and one
// post-loop event per channel. Main thread only.
#pragma once

struct pubsub_builder_t;

// How the messages of one channel reach their receivers.
enum deliv_strategy_t {
  DELIVERY_NONE = 0,       // queued, never delivered
  DELIVERY_DEFERRED = 1,   // by the channel's post-loop event, after the
                           // current loop pass
  DELIVERY_IMMEDIATE = 2,  // flushed inside the publishing call
};

// Drops any previous dispatcher (and its events) and finalises BUILDER
// (consumed) into the main dispatcher. 0, or -1 when finalising fails
// (nothing is connected then).
int vek_mainloop_connect_pubsub(pubsub_builder_t *builder);
// Creates one post-loop event per message channel. Fatal without a
// dispatcher or when the events already exist.
void vek_mainloop_connect_pubsub_events(void);
// Sets the delivery of channel CHANNEL_NAME. 0 (also for a value outside
// the strategies, which changes nothing), or -1 with a bug report for a
// channel no subsystem declared or one without its post-loop event.
int vek_mainloop_set_delivery_strategy(const char *channel_name,
                                       deliv_strategy_t strategy);
// Frees the main dispatcher, its declarations and the per-channel events
// (exit, or before connecting a new builder).
void vek_mainloop_disconnect_pubsub(void);
