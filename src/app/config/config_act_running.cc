// The irreversible acts of a running daemon: the pid file, address maps,
// policies, the control cookie, onion-service keys, the relay's and the
// authority's acts, the bridge password, GeoIP, and what changed paths,
// circuits, statistics and directory fetches since the old options.
#include <sys/socket.h>

#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/config_act_late_internal.h"
#include "app/config/config_geoip.h"
#include "app/config/control_cookie.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/policy/policies.h"
#include "core/or/sched/scheduler.h"
#include "feature/client/addressmap.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control.h"
#include "feature/dirauth/dirauth_config.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/relay/dns.h"
#include "feature/relay/relay_config.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/process/daemon.h"
#include "lib/process/pidfile.h"
#include "lib/sandbox/sandbox.h"
#include "lib/string/util_string.h"

namespace {

// Any change in the relays that paths may use or must avoid.
bool path_choices_changed(const or_options_t *old, const or_options_t *o) {
  return (!old->UseEntryGuards_ && o->UseEntryGuards_) ||
         old->UseBridges != o->UseBridges ||
         (o->UseBridges && !config_lines_eq(old->Bridge, o->Bridge)) ||
         !routerset_equal(old->ExcludeNodes, o->ExcludeNodes) ||
         !routerset_equal(old->ExcludeExitNodes, o->ExcludeExitNodes) ||
         !routerset_equal(old->EntryNodes, o->EntryNodes) ||
         !routerset_equal(old->ExitNodes, o->ExitNodes) ||
         !routerset_equal(old->HSLayer2Nodes, o->HSLayer2Nodes) ||
         !routerset_equal(old->HSLayer3Nodes, o->HSLayer3Nodes) ||
         !routerset_equal(old->MiddleNodes, o->MiddleNodes) ||
         old->StrictNodes != o->StrictNodes;
}

// Automatic mappings made under the old options may not fit the new.
bool automaps_invalidated(const or_options_t *old, const or_options_t *o) {
  return (old->AutomapHostsOnResolve && !o->AutomapHostsOnResolve) ||
         !smartlist_strings_eq(old->AutomapHostsSuffixes,
                               o->AutomapHostsSuffixes) ||
         strcmp_opt(old->VirtualAddrNetworkIPv4, o->VirtualAddrNetworkIPv4) ||
         strcmp_opt(old->VirtualAddrNetworkIPv6, o->VirtualAddrNetworkIPv6);
}

// Circuits built for the old paths or guards are not used for new streams.
// True when they were abandoned.
bool abandon_circuits_if_paths_changed(const or_options_t *old,
                                       const or_options_t *o,
                                       bool affects_guards) {
  const bool path_change = path_choices_changed(old, o);
  if (path_change) {
    log_info(LD_CIRC,
             "Changed to using entry guards or bridges, or changed preferred "
             "or excluded node lists. Abandoning previous circuits.");
  }
  bool abandon = path_change;
  if (affects_guards) {
    if (o->ReconfigDropsBridgeDescs)
      routerlist_drop_bridge_descriptors();
    if (guards_update_all())
      abandon = true;
  }
  if (abandon) {
    circuit_mark_all_unused_circs();
    circuit_mark_all_dirty_circs_as_unusable();
  }
  return abandon;
}

// What the changes since OLD call for: circuits, address mappings, the
// relay's bridge statistics and bandwidth, the exit resolver, the
// bandwidth buckets and the main loop's counters.
int act_on_changes(const or_options_t *old, const or_options_t *o,
                   bool affects_guards) {
  const bool abandoned = abandon_circuits_if_paths_changed(old, o,
                                                           affects_guards);
  if (abandoned || !smartlist_strings_eq(old->TrackHostExits, o->TrackHostExits))
    addressmap_clear_excluded_trackexithosts(o);
  if (automaps_invalidated(old, o))
    addressmap_clear_invalid_automaps(o);
  if (options_act_bridge_stats(old, o) < 0 || dns_reset() != 0 ||
      options_act_relay_bandwidth(old, o) < 0)
    return -1;
  if (old->BandwidthRate != o->BandwidthRate ||
      old->BandwidthBurst != o->BandwidthBurst)
    connection_bucket_adjust(o);
  if (old->MainloopStats != o->MainloopStats)
    reset_main_loop_counters();
  return 0;
}

// Statistics that only servers, or only public relays, may gather.
void set_statistics_flags(or_options_t *o) {
  const bool server = server_mode(o);
  o->DirReqStatistics_ = o->DirReqStatistics && server;
  o->HiddenServiceStatistics_ = o->HiddenServiceStatistics && server;
  if (!public_server_mode(o)) {
    o->CellStatistics = 0;
    o->EntryStatistics = 0;
    o->ExitPortStatistics = 0;
    o->ConnDirectionStatistics = 0;
  }
}

int act_on_statistics(const or_options_t *old, const or_options_t *o) {
  bool print_notice = false;
  if (options_act_relay_stats(old, o, &print_notice) < 0 ||
      options_act_dirauth_stats(old, o, &print_notice) < 0)
    return -1;
  if (print_notice)
    options_act_relay_stats_msg();
  return 0;
}

// Fetching earlier or later, or through other bridges, changes when the
// next consensus is due.
void note_dir_fetch_changes(const or_options_t *old, const or_options_t *o) {
  if (dirclient_fetches_dir_info_early(o) !=
          dirclient_fetches_dir_info_early(old) ||
      dirclient_fetches_dir_info_later(o) !=
          dirclient_fetches_dir_info_later(old) ||
      !config_lines_eq(old->Bridge, o->Bridge)) {
    router_dir_info_changed();
    update_consensus_networkstatus_fetch_time(time(nullptr));
  }
}

// BridgePassword_ keeps the SHA-256 digest of the HTTP authenticator that
// bridge clients must present; the authenticator itself is not kept.
int act_on_bridge_password(or_options_t *o) {
  if (!o->BridgePassword)
    return 0;
  char *http_authenticator = alloc_http_authenticator(o->BridgePassword);
  if (!http_authenticator) {
    log_warn(LD_BUG, "Unable to allocate HTTP authenticator. Not setting "
                     "BridgePassword.");
    return -1;
  }
  vek_free(o->BridgePassword_);
  o->BridgePassword_ = static_cast<uint8_t *>(vek_malloc(DIGEST256_LEN));
  crypto_digest256(reinterpret_cast<char *>(o->BridgePassword_),
                   http_authenticator, strlen(http_authenticator),
                   DIGEST_SHA256);
  vek_str_wipe_and_free(http_authenticator);
  return 0;
}

int act_on_pidfile(const or_options_t *o) {
  if (o->PidFile && !sandbox_is_active() && write_pidfile(o->PidFile) < 0) {
    log_err(LD_GENERAL, "Unable to write PIDFile %s", escaped(o->PidFile));
    return -1;
  }
  return 0;
}

void act_on_address_maps(const or_options_t *o) {
  config_register_addressmaps(o);
  parse_virtual_addr_network(o->VirtualAddrNetworkIPv4, AF_INET, 0, nullptr);
  parse_virtual_addr_network(o->VirtualAddrNetworkIPv6, AF_INET6, 0,
                             nullptr);
}

int act_on_control_and_services(const or_options_t *o) {
  if (policies_parse_from_options(o) < 0) {
    log_warn(LD_BUG, "Error parsing already-validated policy options.");
    return -1;
  }
  if (init_control_cookie_authentication(o->CookieAuthentication) < 0) {
    log_warn(LD_CONFIG, "Error creating control cookie authentication file.");
    return -1;
  }
  monitor_owning_controller_process(o->OwningControllerProcess);
  if (hs_service_load_all_keys() < 0) {
    log_warn(LD_GENERAL, "Error loading rendezvous service keys");
    return -1;
  }
  return 0;
}

// The daemon's own services: the daemon hand-off, the relay's acts, the
// pid file, address maps, policies, the control port, onion services,
// the scheduler, accounting and the circuit policy.
int act_on_daemon_services(const or_options_t *old, const or_options_t *o) {
  if (o->RunAsDaemon)
    finish_daemon(o->DataDirectory_);
  if (options_act_relay(old, o) < 0 || act_on_pidfile(o) < 0)
    return -1;
  act_on_address_maps(o);
  if (act_on_control_and_services(o) < 0)
    return -1;
  scheduler_conf_changed();
  if (options_act_relay_accounting(old, o) < 0)
    return -1;
  cmux_ewma_set_options(o, networkstatus_get_latest_consensus());
  return 0;
}

}  // namespace

bool options_transition_affects_guards(const or_options_t *old,
                                       const or_options_t *o) {
  return old->UseEntryGuards_ != o->UseEntryGuards_ ||
         old->UseBridges != o->UseBridges ||
         old->ClientUseIPv4 != o->ClientUseIPv4 ||
         old->ClientUseIPv6 != o->ClientUseIPv6 ||
         old->FascistFirewall != o->FascistFirewall ||
         !routerset_equal(old->ExcludeNodes, o->ExcludeNodes) ||
         !routerset_equal(old->EntryNodes, o->EntryNodes) ||
         !smartlist_strings_eq(old->FirewallPorts, o->FirewallPorts) ||
         !config_lines_eq(old->Bridge, o->Bridge) ||
         !config_lines_eq(old->ReachableORAddresses,
                          o->ReachableORAddresses) ||
         !config_lines_eq(old->ReachableDirAddresses,
                          o->ReachableDirAddresses);
}

int options_act_running(const or_options_t *old_options,
                        bool transition_affects_guards) {
  or_options_t *options = get_options_mutable();
  if (act_on_daemon_services(old_options, options) < 0 ||
      act_on_bridge_password(options) < 0)
    return -1;
  options_reload_geoip(options, old_options);
  options_exclude_unknown_countries(options);
  if (old_options &&
      act_on_changes(old_options, options, transition_affects_guards) < 0)
    return -1;
  set_statistics_flags(options);
  if (act_on_statistics(old_options, options) < 0 ||
      options_act_relay_desc(old_options, options) < 0 ||
      options_act_dirauth(old_options, options) < 0)
    return -1;
  if (old_options)
    note_dir_fetch_changes(old_options, options);
  if (options_act_relay_dos(old_options, options) < 0 ||
      options_act_relay_dir(old_options, options) < 0)
    return -1;
  return 0;
}
