// Bootstrap tracking: follows OR connections and origin circuits through
// the messages their layers publish and turns the best state reached into
// bootstrap reports. Main thread only.
//
// Not built yet: nothing is tracked or reported. The tracker declares the
// messages it will receive, so that the "orconn" and "ocirc" channels and
// their publishers exist, but its declarations are not wired to receivers.
#pragma once

struct pubsub_connector_t;

// Declare the receipt of "orconn_state", "orconn_status" and "ocirc_chan"
// (OR connections) and of "ocirc_chan", "ocirc_cevent" and "ocirc_state"
// (circuits). 0, or -1 when a declaration fails.
int btrack_orconn_add_pubsub(pubsub_connector_t *connector);
int btrack_circ_add_pubsub(pubsub_connector_t *connector);
