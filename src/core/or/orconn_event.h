// The "orconn" publish/subscribe channel: state and status changes of OR
// connections, for the bootstrap tracker and the control port. Main
// thread only.
//
// Not built yet: no OR connection exists, so the channel and its messages
// arrive with the OR connections.
#pragma once

struct pubsub_connector_t;

// Declares what the OR-connection code publishes. 0, or -1 on failure.
// Now: nothing is published, 0.
int orconn_add_pubsub(pubsub_connector_t *connector);
