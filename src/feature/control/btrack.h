// Bootstrap tracking: follows OR connections and origin circuits through
// the messages their layers publish ("orconn" and "ocirc" channels) and
// turns the best state a launched connection reached into bootstrap
// reports: phases 1..15 for any launched connection, 76..90 for those that
// carry multi-hop circuits. Main thread only.
#pragma once

#include <cstdint>

struct ocirc_cevent_msg_t;
struct ocirc_chan_msg_t;
struct ocirc_state_msg_t;
struct orconn_state_msg_t;
struct orconn_status_msg_t;
struct pubsub_connector_t;

// Subsystem hooks: the connection records' maps (init), the receivers of
// "orconn_state", "orconn_status" and "ocirc_chan" (connections) and of
// "ocirc_chan", "ocirc_cevent" and "ocirc_state" (circuits) (0, or -1 when
// a declaration fails), and the reset of every record and best state
// (fini).
int btrack_orconn_init(void);
int btrack_orconn_add_pubsub(pubsub_connector_t *connector);
int btrack_circ_add_pubsub(pubsub_connector_t *connector);
void btrack_orconn_fini(void);
void btrack_circ_fini(void);

// The receivers, as the dispatcher calls them.
void bto_state_rcvr(const orconn_state_msg_t *msg);
void bto_status_rcvr(const orconn_status_msg_t *msg);
void bto_chan_rcvr(const ocirc_chan_msg_t *msg);
void btc_chan_rcvr(const ocirc_chan_msg_t *msg);
void btc_state_rcvr(const ocirc_state_msg_t *msg);
void btc_cevent_rcvr(const ocirc_cevent_msg_t *msg);
