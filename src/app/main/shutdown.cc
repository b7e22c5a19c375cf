// The end of the process: what the normal run leaves behind is saved or
// removed (vek_cleanup), then every module frees its global state in
// order (vek_free_all).
#include "app/main/shutdown.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/control_cookie.h"
#include "app/config/datadir_lock.h"
#include "app/config/statefile.h"
#include "app/main/signals.h"
#include "app/main/signewnym.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/mainloop_pubsub.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/padding/circuitpadding.h"
#include "core/or/conflux/conflux_pool.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/dos/dos.h"
#include "core/or/policy/policies.h"
#include "core/or/sched/scheduler.h"
#include "feature/client/addressmap.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes.h"
#include "feature/client/predict_ports.h"
#include "feature/client/transports.h"
#include "feature/control/control.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirparse/routerparse.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hs/hs_common.h"
#include "feature/relay/dns.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/onion_queue.h"
#include "feature/relay/relay_config.h"
#include "feature/relay/router.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/evloop/timers.h"
#include "lib/fs/userdb.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/subsysmgr/subsysmgr.h"

namespace {

// The directory, relay-history and client state, in the order that keeps
// each module's references valid while it is freed.
void free_directory_and_history(void) {
  // Waiting CREATE requests and worker jobs go before their circuits.
  // Diff and compression jobs not yet started are only withdrawn: a busy
  // directory cache may have queued many, and it makes them again later.
  clear_pending_onions();
  consdiffmgr_cancel_queued_jobs();
  cpuworker_free_all();
  geoip_free_all();
  geoip_stats_free_all();
  routerlist_free_all();
  authcert_free_all();
  networkstatus_free_all();
  addressmap_free_all();
  dirserv_free_all();
  rep_hist_free_all();
  predicted_ports_free_all();
  bwhist_free_all();
}

// Circuits go before the channels and connections they sit on.
void free_circuits_and_links(void) {
  conflux_notify_shutdown();
  circuit_free_all();
  conflux_pool_free_all();
  circpad_machines_free();
  entry_guards_free_all();
  pt_free_all();
  ext_orport_free_all();
  channel_tls_free_all();
  channel_free_all();
  connection_free_all();
  connection_edge_free_all();
  scheduler_free_all();
}

void free_remaining_modules(void) {
  nodelist_free_all();
  microdesc_free_all();
  routerparse_free_all();
  router_descriptor_free_all();
  policies_free_all();
  control_free_all();
  bridges_free_all();
  consdiffmgr_free_all();
  hs_free_all();
  dos_free_all();
  circuitmux_ewma_free_all();
  accounting_free_all();
  circpad_free_all();
}

// The relay's keys go with its subsystem row; its option state here.
void free_relay_state(void) { relay_config_free_all(); }

// Files that exist only while the daemon runs, and the state to keep.
void cleanup_after_run(const or_options_t *options) {
  const time_t now = time(nullptr);
  vek_remove_file(options->PidFile);
  vek_remove_file(options->ControlPortWriteToFile);
  char *cookie = get_controller_cookie_file_name();
  vek_remove_file(cookie);
  vek_free(cookie);
  char *ext_or_cookie = get_ext_or_auth_cookie_file_name(options);
  vek_remove_file(ext_or_cookie);
  vek_free(ext_or_cookie);
  if (or_state_loaded()) {
    if (accounting_is_enabled(options))
      accounting_record_bandwidth_usage(now, get_or_state());
    or_state_mark_dirty(get_or_state(), 0);
    or_state_save(now);
  }
  if (authdir_mode(options))
    sr_save_and_cleanup();
  if (authdir_mode_tests_reachability(options))
    rep_hist_record_mtbf_data(now, 0);
}

}  // namespace

void vek_remove_file(const char *filename) {
  if (!filename)
    return;
  if (unlink(filename) != 0 && errno != ENOENT) {
    log_warn(LD_FS, "Couldn't unlink %s: %s", filename, strerror(errno));
  }
}

void vek_free_all(int postfork) {
  (void)postfork;
  // Pending lookups fail now rather than answer into freed state, and the
  // cache goes before the streams waiting on it.
  dns_shutdown();
  dns_free_all();
  free_directory_and_history();
  free_circuits_and_links();
  free_remaining_modules();
  signals_free_all();
  signewnym_free_all();
  control_cookie_free_all();
  config_free_all();
  free_relay_state();
  or_state_free_all();
  vek_getpwnam(nullptr);
  vek_mainloop_disconnect_pubsub();
  release_lockfile();
  subsystems_shutdown();
  esc_router_info(nullptr);
}

void vek_cleanup(void) {
  const or_options_t *options = get_options();
  if (options->command == CMD_RUN)
    cleanup_after_run(options);
  timers_shutdown();
  vek_free_all(0);
}
