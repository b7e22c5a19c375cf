// Process-wide notifications that go through the main loop: completed
// circuits, the NEWNYM epoch, arriving directory information, every
// directory server unreachable, address changes.
#include <cstdlib>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/periodic.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/client/entrynodes.h"
#include "feature/client/predict_ports.h"
#include "feature/client/transports.h"
#include "feature/control/control_events.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// A relay that has been up this long (6 hours) measured its bandwidth
// at the old address; at a new one it measures again.
constexpr long kMinUptimeToRetestBandwidth = 6 * 60 * 60;

bool circuit_completed_flag = false;
unsigned newnym_epoch = 0;
mainloop_event_t *directory_all_unreachable_cb_event = nullptr;

// Fails every client stream that waits for a circuit: without directory
// servers no circuit is coming.
void directory_all_unreachable_cb(mainloop_event_t *, void *) {
  const smartlist_t *conns = get_connection_array();
  for (int i = 0; i < smartlist_len(conns); ++i) {
    auto *conn = static_cast<connection_t *>(smartlist_get(conns, i));
    if (conn->type != CONN_TYPE_AP ||
        conn->state != AP_CONN_STATE_CIRCUIT_WAIT || conn->marked_for_close)
      continue;
    entry_connection_t *entry = TO_ENTRY_CONN(conn);
    log_notice(LD_NET,
               "Is your network connection down? Failing connection to "
               "'%s:%d'.",
               safe_str_client_opts(nullptr, entry->socks_request->address),
               entry->socks_request->port);
    connection_mark_unattached_ap(entry, END_STREAM_REASON_NET_UNREACHABLE);
  }
  control_event_general_error("DIR_ALL_UNREACHABLE");
}

// The exit resolver's correctness checks start afresh, the first one a
// second from now. The relay's periodic table is registered after the
// main loop's, so its event is looked up at this moment.
void relaunch_dns_checks(void) {
  dns_reset_correctness_checks();
  if (periodic_event_item_t *ev = periodic_events_find("check_dns_honesty"))
    periodic_event_reschedule(ev);
}

}  // namespace

bool have_completed_a_circuit(void) { return circuit_completed_flag; }
void note_that_we_completed_a_circuit(void) { circuit_completed_flag = true; }
void note_that_we_maybe_cant_complete_circuits(void) {
  circuit_completed_flag = false;
}

unsigned get_signewnym_epoch(void) { return newnym_epoch; }
void advance_signewnym_epoch(void) { ++newnym_epoch; }

void directory_info_has_arrived(time_t now, int from_cache,
                                int suppress_logs) {
  const or_options_t *options = get_options();
  if (guards_update_all()) {
    circuit_mark_all_unused_circs();
    circuit_mark_all_dirty_circs_as_unusable();
  }
  if (!router_have_minimum_dir_info()) {
    const bool quiet = from_cache || suppress_logs ||
                       dirclient_too_idle_to_fetch_descriptors(options, now);
    log_fn(quiet ? LOG_INFO : LOG_NOTICE, LD_DIR,
           "I learned some more directory information, but not enough to "
           "build a circuit: %s",
           get_dir_info_status_string());
    update_all_descriptor_downloads(now);
    return;
  }
  if (dirclient_fetches_from_authorities(options))
    update_all_descriptor_downloads(now);
  if (options->DownloadExtraInfo)
    update_extrainfo_downloads(now);
  if (server_mode(options) && !from_cache && !net_is_disabled() &&
      (have_completed_a_circuit() || !any_predicted_circuits(now)))
    router_do_reachability_checks();
}

void directory_all_unreachable(time_t) {
  reset_uptime();
  if (!directory_all_unreachable_cb_event) {
    directory_all_unreachable_cb_event =
        mainloop_event_new(directory_all_unreachable_cb, nullptr);
    vek_assert(directory_all_unreachable_cb_event);
  }
  mainloop_event_activate(directory_all_unreachable_cb_event);
}

void ip_address_changed(int on_client_conn) {
  const bool server = server_mode(get_options());
  if (on_client_conn) {
    if (!server && init_keys_client() < 0)
      log_warn(LD_GENERAL, "Unable to rotate keys after IP change!");
  } else if (server) {
    if (get_uptime() > kMinUptimeToRetestBandwidth)
      reset_bandwidth_test();
    reset_uptime();
    router_reset_reachability();
    pt_update_bridge_lines();
    mark_my_descriptor_dirty("IP address changed");
  }
  if (server)
    relaunch_dns_checks();
}

void dns_servers_relaunch_checks(void) {
  if (server_mode(get_options()))
    relaunch_dns_checks();
}

void mainloop_notify_free_all(void) {
  mainloop_event_free(directory_all_unreachable_cb_event);
}
