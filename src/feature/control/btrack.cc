// The bootstrap tracker's subscriptions and its subsystem row.
#include "feature/control/btrack.h"

#include "core/or/circuit/ocirc_event.h"
#include "core/or/channel/orconn_event.h"
#include "feature/control/btrack_sys.h"
#include "lib/dispatch/msgtypes.h"
#include "lib/pubsub/pubsub_builder.h"

namespace {

// A receiver of the dispatcher's form for the typed receiver FN.
template <typename Msg, void (*Fn)(const Msg *)>
void recv(const msg_t *m) {
  // The cast is unchecked: Msg has to be the type that the message names given in the same
  // subscribe call stand for.
  Fn(static_cast<const Msg *>(m->aux_data.ptr));
}

int subscribe(pubsub_connector_t *connector, recv_fn_t fn,
              const pubsub_msg_names_t &names) {
  return pubsub_declare_sub(connector, fn, names);
}

// Only the connection side needs setting up; the circuit side's best values are a static object
// that starts out in its reset state.
int btrack_init(void) { return btrack_orconn_init(); }

int btrack_add_pubsub(pubsub_connector_t *connector) {
  // Stops at the first failure, so the circuit receivers are not declared when the connection ones
  // fail.
  if (btrack_orconn_add_pubsub(connector) < 0 ||
      btrack_circ_add_pubsub(connector) < 0)
    return -1;
  return 0;
}

void btrack_fini(void) {
  btrack_orconn_fini();
  btrack_circ_fini();
}

}  // namespace

int btrack_orconn_add_pubsub(pubsub_connector_t *connector) {
  // Each row pairs a message type, its receiver and its names; the three must change together. A
  // failure skips the remaining rows and leaves the earlier declarations in place.
  if (subscribe(connector, recv<orconn_state_msg_t, bto_state_rcvr>,
                orconn_state_msg_names) < 0 ||
      subscribe(connector, recv<orconn_status_msg_t, bto_status_rcvr>,
                orconn_status_msg_names) < 0 ||
      subscribe(connector, recv<ocirc_chan_msg_t, bto_chan_rcvr>,
                ocirc_chan_msg_names) < 0)
    return -1;
  return 0;
}

int btrack_circ_add_pubsub(pubsub_connector_t *connector) {
  // The channel message is also subscribed to on the connection side, so one publication is meant
  // for both receivers.
  if (subscribe(connector, recv<ocirc_chan_msg_t, btc_chan_rcvr>,
                ocirc_chan_msg_names) < 0 ||
      subscribe(connector, recv<ocirc_cevent_msg_t, btc_cevent_rcvr>,
                ocirc_cevent_msg_names) < 0 ||
      subscribe(connector, recv<ocirc_state_msg_t, btc_state_rcvr>,
                ocirc_state_msg_names) < 0)
    return -1;
  return 0;
}

const subsys_fns_t sys_btrack = {
    .name = "btrack",
    .location = "src/feature/control/btrack.cc",
    .supported = true,
    .level = 55,
    .initialize = btrack_init,
    .add_pubsub = btrack_add_pubsub,
    .shutdown = btrack_fini,
};
