// The "ocirc" publish/subscribe channel: state changes, first-hop channels
// and events of origin circuits, published by the circuit code for the
// bootstrap tracker. Every message is a heap record whose ownership passes
// to the dispatcher when it is published. Main thread only.
#pragma once

#include <cstdint>

#include "lib/pubsub/pubsub_decl.h"

struct pubsub_connector_t;

// An origin circuit changed state.
struct ocirc_state_msg_t {
  uint32_t gid = 0;     // the circuit's global identifier
  int state = 0;        // its new state
  bool onehop = false;  // a one-hop circuit
};

// An origin circuit's first hop got its channel.
struct ocirc_chan_msg_t {
  uint32_t gid = 0;
  uint64_t chan = 0;  // the channel's global identifier
  bool onehop = false;
};

// An origin-circuit event, as the controller's circuit-status event gets
// it.
struct ocirc_cevent_msg_t {
  uint32_t gid = 0;
  int evtype = 0;  // the circuit event
  int reason = 0;  // the reason given with it
  bool onehop = false;
};

// The names subscribers declare.
extern const pubsub_msg_names_t ocirc_state_msg_names;
extern const pubsub_msg_names_t ocirc_chan_msg_names;
extern const pubsub_msg_names_t ocirc_cevent_msg_names;

// Registers the three payload types and declares the circuit code as
// their publisher. 0, or -1 when a declaration fails.
int ocirc_add_pubsub(pubsub_connector_t *connector);

// Publish MSG (allocated with vek_malloc; the dispatcher frees it in every
// case). 0, or -1 (with a bug report) before the dispatcher is connected.
int ocirc_state_publish(ocirc_state_msg_t *msg);
int ocirc_chan_publish(ocirc_chan_msg_t *msg);
int ocirc_cevent_publish(ocirc_cevent_msg_t *msg);
