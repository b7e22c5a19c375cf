// Publish/subscribe delivery on the main loop: the main dispatcher built
// from the subsystems' declarations, and how each message channel is
// flushed. Main thread only.
#pragma once

struct pubsub_builder_t;

// How the messages of one channel reach their receivers.
enum deliv_strategy_t {
  DELIV_NEVER = 0,      // queued, never delivered
  DELIV_PROMPT = 1,     // by the channel's post-loop main-loop event
  DELIV_IMMEDIATE = 2,  // flushed as soon as a message is published
};

// Drops any previous dispatcher and finalises BUILDER (consumed) into the
// main dispatcher. 0, or -1 when finalising fails.
int vek_mainloop_connect_pubsub(pubsub_builder_t *builder);
// Creates one post-loop main-loop event per message channel.
void vek_mainloop_connect_pubsub_events(void);
// Sets the delivery of channel CHANNEL_NAME. 0, or -1 for a channel no
// subsystem declared (with a bug report when the events or the dispatcher
// are missing).
int vek_mainloop_set_delivery_strategy(const char *channel_name,
                                       deliv_strategy_t strategy);
// Frees the main dispatcher and the per-channel events (exit).
void vek_mainloop_disconnect_pubsub(void);
