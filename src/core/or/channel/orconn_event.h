// The "orconn" publish/subscribe channel: state and status changes of OR
// connections, published by the OR-connection code for the bootstrap
// tracker. Every message is a heap record whose ownership passes to the
// dispatcher when it is published. Main thread only.
#pragma once

#include <cstdint>

#include "lib/pubsub/pubsub_decl.h"

struct pubsub_connector_t;

// An OR connection changed state.
struct orconn_state_msg_t {
  uint64_t gid = 0;    // the connection's global identifier
  uint64_t chan = 0;   // its channel's global identifier
  int proxy_type = 0;  // the connection's proxy kind
  uint8_t state = 0;   // its new OR-connection state
};

// An OR-connection event, as the controller's OR-connection status event
// gets it.
struct orconn_status_msg_t {
  uint64_t gid = 0;
  int status = 0;  // the OR-connection event
  int reason = 0;  // the OR end reason
};

// The names subscribers declare.
extern const pubsub_msg_names_t orconn_state_msg_names;
extern const pubsub_msg_names_t orconn_status_msg_names;

// Registers the two payload types and declares the OR-connection code as
// their publisher. 0, or -1 when a declaration fails.
int orconn_add_pubsub(pubsub_connector_t *connector);

// Publish MSG (allocated with vek_malloc; the dispatcher frees it in every
// case). 0, or -1 (with a bug report) before the dispatcher is connected.
int orconn_state_publish(orconn_state_msg_t *msg);
int orconn_status_publish(orconn_status_msg_t *msg);
