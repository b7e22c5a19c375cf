// The core relay logic's subsystem row and its periodic events: looking
// for duplicate links, and closing relayed circuits that stay idle.
#include "core/or/or_sys.h"

#include "app/config/or_options_st.h"
#include "core/mainloop/periodic.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/ocirc_event.h"
#include "core/or/channel/orconn_event.h"
#include "core/or/policy/policies.h"
#include "core/or/versions/protover.h"
#include "core/or/versions/protover_summary.h"
#include "core/or/versions/versions.h"
#include "feature/relay/routermode.h"

namespace {

// Plugs relay housekeeping into the program's subsystem table and its periodic events. Control
// enters through sys_or: its initialize hook hands the rows of or_periodic_events to the
// periodic-event code, and the two callbacks named there delegate the work to the channel and
// circuit code. Both callbacks return a fixed interval whatever they found, so the duplicate check
// keeps its pace even where public_server_mode is false and nothing is checked.
int check_canonical_channels_callback(time_t, const or_options_t *options) {
  if (public_server_mode(options))
    channel_check_for_duplicates();
  return 3600;
}

int expire_old_circuits_serverside_callback(time_t now,
                                            const or_options_t *) {
  circuit_expire_old_circuits_serverside(now);
  return 11;
}

periodic_event_item_t or_periodic_events[] = {
    periodic_event_row("check_canonical_channels",
                       check_canonical_channels_callback, PERIODIC_ROLE_RELAY,
                       PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("expire_old_circuits_serverside",
                       expire_old_circuits_serverside_callback,
                       PERIODIC_ROLE_RELAY | PERIODIC_ROLE_BRIDGE,
                       PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_end(),
};

int or_add_pubsub(pubsub_connector_t *connector) {
  // The second declaration is skipped when the first fails, and what the first one declared is not
  // undone here.
  if (orconn_add_pubsub(connector) < 0 || ocirc_add_pubsub(connector) < 0)
    return -1;
  return 0;
}

void or_shutdown(void) {
  protover_free_all();
  protover_summary_cache_free_all();
  policies_free_all();
}

}  // namespace

int or_register_periodic_events(void) {
  // The row made by periodic_event_end must stay last: its null name is what stops this walk.
  for (periodic_event_item_t *item = or_periodic_events; item->name; ++item)
    periodic_events_register(item);
  return 0;
}

const subsys_fns_t sys_or = {
    .name = "or",
    .location = "src/core/or/or_sys.cc",
    .supported = true,
    .level = 20,
    .initialize = or_register_periodic_events,
    .add_pubsub = or_add_pubsub,
    .shutdown = or_shutdown,
};
