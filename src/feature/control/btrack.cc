// The bootstrap tracker's declarations and its subsystem row.
#include "feature/control/btrack.h"

#include "core/or/ocirc_event.h"
#include "core/or/orconn_event.h"
#include "feature/control/btrack_sys.h"
#include "lib/pubsub/pubsub_builder.h"

namespace {

// Declares the receipt of each of NAMES, not wired to a receiver yet.
int subscribe_stubs(pubsub_connector_t *connector,
                    std::initializer_list<const pubsub_msg_names_t *> names) {
  for (const pubsub_msg_names_t *n : names) {
    if (pubsub_declare_sub(connector, nullptr, *n, DISP_FLAG_STUB) < 0)
      return -1;
  }
  return 0;
}

int btrack_add_pubsub(pubsub_connector_t *connector) {
  if (btrack_orconn_add_pubsub(connector) < 0 ||
      btrack_circ_add_pubsub(connector) < 0)
    return -1;
  return 0;
}

}  // namespace

int btrack_orconn_add_pubsub(pubsub_connector_t *connector) {
  return subscribe_stubs(connector,
                         {&orconn_state_msg_names, &orconn_status_msg_names,
                          &ocirc_chan_msg_names});
}

int btrack_circ_add_pubsub(pubsub_connector_t *connector) {
  return subscribe_stubs(
      connector,
      {&ocirc_chan_msg_names, &ocirc_cevent_msg_names, &ocirc_state_msg_names});
}

const subsys_fns_t sys_btrack = {
    .name = "btrack",
    .location = "src/feature/control/btrack.cc",
    .supported = true,
    .level = 55,
    .add_pubsub = btrack_add_pubsub,
};
