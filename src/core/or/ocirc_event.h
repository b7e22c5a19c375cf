// The "ocirc" publish/subscribe channel: state changes and events of
// origin circuits, for the bootstrap tracker and the control port. Main
// thread only.
//
// Not built yet: no origin circuit exists, so the channel and its
// messages arrive with the circuits.
#pragma once

struct pubsub_connector_t;

// Declares what the circuit code publishes. 0, or -1 on failure. Now:
// nothing is published, 0.
int ocirc_add_pubsub(pubsub_connector_t *connector);
