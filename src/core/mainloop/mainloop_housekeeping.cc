// The once-a-second housekeeping: hibernation and accounting, bridge
// descriptors, circuits waiting for a better guard, expiry of building
// circuits, waiting streams and connections held open to flush, launching
// the circuits that are needed, the channels that are too old for new
// circuits, then a look at every connection (wedged directory fetches;
// too old, never-opened, idle and stuck links; keepalives; link padding).
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_periodic_internal.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitbuild.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/stream/connection_edge.h"
#include "feature/client/bridges.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/nodelist.h"
#include "lib/smartlist_core/smartlist_core.h"

int second_elapsed_callback(time_t now, const or_options_t *options) {
  consider_hibernation(now);
  circuit_upgrade_circuits_from_guard_wait();
  if (options->UseBridges && !net_is_disabled())
    fetch_bridge_descriptors(options, now);
  if (accounting_is_enabled(options))
    accounting_run_housekeeping(now);

  circuit_expire_building();
  circuit_expire_waiting_for_better_guard();
  connection_ap_expire_beginning();
  connection_expire_held_open();

  // Without enough directory information new circuits would fail: only
  // let the old ones go.
  if (router_have_minimum_dir_info() && !net_is_disabled())
    circuit_build_needed_circs(now);
  else
    circuit_expire_old_circs_as_needed(now);

  channel_update_bad_for_new_circs(nullptr, false);

  // A connection may leave the array while we walk it: read the length
  // again each time.
  for (int i = 0; i < smartlist_len(get_connection_array()); ++i)
    run_connection_housekeeping(i, now, options);
  return 1;
}
