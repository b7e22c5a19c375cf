/*
 * Runs the relay's recurring jobs and decides when its descriptor goes out. Each job is a callback
 * that acts if its conditions hold and returns the seconds until its next run, or in some jobs -1
 * when it does not apply. The minute-by-minute descriptor check leads to
 * consider_publishable_server(), which rebuilds the descriptor, sets or clears the advertised flag
 * and hands over to router_upload_dir_desc_to_dirservers(). Onion-key rotation uses the same
 * upload, but only while that flag is set.
 */
#include "feature/relay/relay_periodic.h"

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/mainloop/cpuworker.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/periodic.h"
#include "core/or/circuit/circuituse.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/dns.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"

namespace {

// How often a failed nameserver configuration is tried again.
constexpr int kRetryDnsInterval = 600;
// The honesty checks run this long after start, then every 12 to 24 hours.
constexpr unsigned kFirstDnsCheckMin = 60;
constexpr unsigned kFirstDnsCheckMax = 180;
constexpr int kDnsCheckInterval = 12 * 3600;
constexpr int kHourly = 3600;
constexpr int kEveryMinute = 60;
constexpr int kBandwidthRecheckInterval = 12 * 3600;
constexpr uint32_t kMinBwToAdvertise = 51200;
constexpr int kCheckEdKeysInterval = 30;

bool dns_honesty_first_time = true;
// Cleared by the first pass after the start-up test period, so a low bandwidth estimate is first
// acted on one recheck interval later.
bool bandwidth_recheck_first_time = true;

int retry_dns_callback(time_t, const or_options_t *options) {
  if (server_mode(options) && has_dns_init_failed())
    dns_init();
  return kRetryDnsInterval;
}

// The first-time flag is left alone until the relay is eligible, so the random delay counts from
// the first eligible run.
int check_dns_honesty_callback(time_t, const or_options_t *options) {
  if (net_is_disabled() || !public_server_mode(options) ||
      router_my_exit_policy_is_reject_star())
    return -1;
  if (dns_honesty_first_time) {
    dns_honesty_first_time = false;
    // The upper bound is exclusive; the + 1 makes the range 60 to 180 seconds.
    return crypto_rand_int_range(kFirstDnsCheckMin, kFirstDnsCheckMax + 1);
  }
  dns_launch_correctness_checks();
  // The random part is 0 to 43199, which gives 43200 to 86399 seconds.
  return kDnsCheckInterval + crypto_rand_int(kDnsCheckInterval);
}

// A key set at 1000 with a lifetime of 5000 is left alone at 5999 and replaced at the first run
// from 6000 on, so rotation can come up to an hour late.
int rotate_onion_key_callback(time_t now, const or_options_t *options) {
  if (!server_mode(options))
    return -1;
  if (now < get_onion_key_set_at() + get_onion_key_lifetime())
    return kHourly;
  log_info(LD_GENERAL, "Rotating onion key.");
  if (rotate_onion_key()) {
    // The workers get the new key before the descriptor announcing it is sent; otherwise clients
    // could use a key the workers do not have yet.
    cpuworkers_rotate_keyinfo();
    if (!router_rebuild_descriptor(1))
      log_info(LD_GENERAL, "Couldn't rebuild router descriptor");
    // A relay that consider_publishable_server() turned down must not publish itself by way of key
    // rotation, hence the test of the advertised flag.
    if (advertised_server_mode() && !net_is_disabled())
      router_upload_dir_desc_to_dirservers(0);
  }
  return kHourly;
}

// The first three calls can mark the descriptor dirty, so consider_publishable_server() has to
// come last; placed earlier, it would pick up their changes a minute late.
int check_descriptor_callback(time_t now, const or_options_t *) {
  if (!net_is_disabled()) {
    check_descriptor_bandwidth_changed(now);
    check_descriptor_ipaddress_changed(now);
    mark_my_descriptor_dirty_if_too_old(now);
    consider_publishable_server(0);
  }
  return kEveryMinute;
}

// Works in two phases split by uptime: reachability tests every minute up to the complaint
// timeout, then a bandwidth check every 12 hours. It holds off while circuits are predicted but
// none has completed; a relay with nothing predicted is still tested.
int check_for_reachability_bw_callback(time_t, const or_options_t *options) {
  if (!server_mode(options) || net_is_disabled() ||
      (!have_completed_a_circuit() && any_predicted_circuits(time(nullptr))))
    return kEveryMinute;
  if (get_uptime() < TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT) {
    router_do_reachability_checks();
    return kEveryMinute;
  }
  if (!bandwidth_recheck_first_time) {
    const routerinfo_t *me = router_get_my_routerinfo();
    // Capacity must be below both the rate and the floor. With a rate of 100000, a capacity of
    // 40000 resets the test and 60000 does not; with a rate of 30000, 40000 does not either.
    if (me && me->bandwidthcapacity < me->bandwidthrate &&
        me->bandwidthcapacity < kMinBwToAdvertise)
      reset_bandwidth_test();
  }
  bandwidth_recheck_first_time = false;
  return kBandwidthRecheckInterval;
}

// The warning about ORPorts no test has reached.
void warn_unreachable_orports(const routerinfo_t *me,
                              const or_options_t *options) {
  const bool v4_ok = router_orport_seems_reachable(options, AF_INET);
  const bool v6_ok = router_orport_seems_reachable(options, AF_INET6);
  if (v4_ok && v6_ok)
    return;
  char v4[VEK_ADDR_BUF_LEN] = "", v6[VEK_ADDR_BUF_LEN] = "";
  const bool have_v4 =
      vek_addr_to_str(v4, &me->ipv4_addr, sizeof(v4), 0) != nullptr;
  const bool have_v6 =
      vek_addr_to_str(v6, &me->ipv6_addr, sizeof(v6), 0) != nullptr;
  if (!have_v4 && !have_v6)
    return;
  // Stays empty for a family that passed, so one warning format serves IPv4, IPv6 or both.
  const std::string v4_place =
      v4_ok ? "" : std::string(v4) + ":" + std::to_string(me->ipv4_orport);
  std::string v6_place;
  if (!v6_ok) {
    v6_place = '[';
    v6_place += v6;
    v6_place += "]:" + std::to_string(me->ipv6_orport);
  }
  // An IPv6 address nobody configured must not hold back a relay that IPv4 reaches. This case asks
  // for a descriptor without IPv6, which publishable() accepts through
  // router_get_publish_without_ipv6().
  if (v4_ok && !v6_ok && !resolved_addr_is_configured(AF_INET6)) {
    // Static, so the limit of one notice per 3600 seconds holds across calls. It covers only the
    // log line; the descriptor call below runs each time.
    static ratelim_t v6_limit = ratelim_init(3600);
    log_fn_ratelim(&v6_limit, LOG_NOTICE, LD_CONFIG,
                   "Auto-discovered IPv6 address %s has not been found "
                   "reachable. However, IPv4 address is reachable. "
                   "Publishing server descriptor without IPv6 address.",
                   v6_place.c_str());
    mark_my_descriptor_if_omit_ipv6_changes(
        "IPv4 is reachable. IPv6 is not but was auto-discovered", true);
  } else {
    log_warn(LD_CONFIG,
             "Your server has not managed to confirm reachability for its "
             "ORPort(s) at %s%s%s. Relays do not publish descriptors until "
             "their ORPort(s) are reachable. Please check your firewalls, "
             "ports, address, /etc/hosts file, etc.",
             v4_place.c_str(), !v4_ok && !v6_ok ? " and " : "",
             v6_place.c_str());
  }
  if (!v4_ok)
    control_event_server_status(LOG_WARN, "REACHABILITY_FAILED ORADDRESS=%s:%d",
                                v4, me->ipv4_orport);
  if (!v6_ok)
    control_event_server_status(LOG_WARN,
                                "REACHABILITY_FAILED ORADDRESS=[%s]:%d", v6,
                                me->ipv6_orport);
}

// Before the timeout it returns just the time left: with a timeout of 1200 and an uptime of 900,
// that is 300 seconds. Without a completed circuit no self-test can have succeeded, so no warning
// is given.
int reachability_warnings_callback(time_t, const or_options_t *options) {
  const long uptime = get_uptime();
  if (uptime < TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT)
    return int(TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT - uptime);
  if (server_mode(options) && !net_is_disabled() &&
      have_completed_a_circuit()) {
    if (const routerinfo_t *me = router_get_my_routerinfo())
      warn_unreachable_orports(me, options);
  }
  return TIMEOUT_UNTIL_UNREACHABILITY_COMPLAINT;
}

int check_ed_keys_callback(time_t now, const or_options_t *options) {
  if (!server_mode(options))
    return -1;
  if (should_make_new_ed_keys(options, now)) {
    // The keys are loaded first because the link certificate depends on them, and a positive
    // result tells generate_ed_link_cert() that they changed. A failure in either step ends the
    // process with status 1.
    const int changed = load_ed_keys(options, now);
    if (changed < 0 || generate_ed_link_cert(options, now, changed > 0) < 0) {
      log_err(LD_OR, "Unable to update Ed25519 keys!  Exiting.");
      vek_shutdown_event_loop_and_exit(1);
    }
  }
  return kCheckEdKeysInterval;
}

int check_onion_keys_expiry_time_callback(time_t now,
                                          const or_options_t *options) {
  if (!server_mode(options))
    return -1;
  // Old keys outlive a rotation by the grace period, for clients still holding the earlier
  // descriptor. The workers are refreshed after the expiry so that they drop those keys too.
  if (now >= get_onion_key_set_at() + get_onion_key_grace_period()) {
    log_info(LD_GENERAL, "Expiring old onion keys.");
    expire_old_onion_keys();
    cpuworkers_rotate_keyinfo();
  }
  return kHourly;
}

constexpr uint32_t kRelayAndBridge = PERIODIC_ROLE_RELAY | PERIODIC_ROLE_BRIDGE;

// The honesty check is for relays only, not bridges. Key rotation carries no network flag, so it
// must test net_is_disabled() itself before uploading.
periodic_event_item_t relay_periodic_events[] = {
    periodic_event_row("retry_dns", retry_dns_callback, kRelayAndBridge, 0),
    periodic_event_row("check_dns_honesty", check_dns_honesty_callback,
                       PERIODIC_ROLE_RELAY, PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("rotate_onion_key", rotate_onion_key_callback,
                       kRelayAndBridge, 0),
    periodic_event_row("check_descriptor", check_descriptor_callback,
                       kRelayAndBridge, PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("check_for_reachability_bw",
                       check_for_reachability_bw_callback, kRelayAndBridge,
                       PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("reachability_warnings",
                       reachability_warnings_callback, kRelayAndBridge,
                       PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_row("check_ed_keys", check_ed_keys_callback,
                       kRelayAndBridge, 0),
    periodic_event_row("check_onion_keys_expiry_time",
                       check_onion_keys_expiry_time_callback, kRelayAndBridge,
                       0),
    periodic_event_end(),
};

// An authority passes without any ORPort test. For other relays an "auto" IPv4 ORPort counts as 0
// until its listener is open, which blocks publishing until then.
bool publishable(const or_options_t *options) {
  if (options->ClientOnly || !options->publish_dirinfo_kinds ||
      !server_mode(options))
    return false;
  if (authdir_mode(options))
    return true;
  if (!routerconf_find_or_port(options, AF_INET))
    return false;
  if (!router_orport_seems_reachable(options, AF_INET) &&
      !router_assume_ipv4_reachable())
    return false;
  return router_get_publish_without_ipv6() ||
         router_orport_seems_reachable(options, AF_INET6) ||
         router_assume_ipv6_reachable();
}

}  // namespace

void consider_publishable_server(int force) {
  const or_options_t *options = get_options();
  if (!server_mode(options))
    return;
  // The router info is looked up after the rebuild, which may replace it.
  if (!router_rebuild_descriptor(0) || !router_get_my_routerinfo()) {
    set_server_advertised(false);
    return;
  }
  if (publishable(options)) {
    set_server_advertised(true);
    router_upload_dir_desc_to_dirservers(force);
  } else {
    set_server_advertised(false);
  }
}

void router_upload_dir_desc_to_dirservers(int force) {
  const or_options_t *options = get_options();
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me) {
    log_info(LD_GENERAL, "No descriptor; skipping upload");
    return;
  }
  const extrainfo_t *ei = router_get_my_extrainfo();
  const dirinfo_type_t kinds = dirinfo_type_t(options->publish_dirinfo_kinds);
  if (!kinds || (!force && !router_descriptor_upload_pending()))
    return;
  log_info(LD_OR, "Uploading relay descriptor to directory authorities%s",
           force ? " (forced)" : "");
  // Cleared before the posts start, so that a change arriving afterwards marks a new upload.
  router_descriptor_clear_upload_pending();
  // The two lengths passed on tell where one document ends and the next begins: 2000 and 900 bytes
  // make a body of 2900. Without extra-info the second stays 0.
  std::string body(me->cache_info.signed_descriptor_body,
                   me->cache_info.signed_descriptor_len);
  size_t extra_len = 0;
  if (ei) {
    extra_len = ei->cache_info.signed_descriptor_len;
    body.append(ei->cache_info.signed_descriptor_body, extra_len);
  }
  directory_post_to_dirservers(
      DIR_PURPOSE_UPLOAD_DIR,
      (kinds & BRIDGE_DIRINFO) ? ROUTER_PURPOSE_BRIDGE
                               : ROUTER_PURPOSE_GENERAL,
      kinds, body.c_str(), me->cache_info.signed_descriptor_len, extra_len);
}

void relay_register_periodic_events(void) {
  // Makes the first honesty run after registration draw a delay instead of testing at once.
  dns_honesty_first_time = true;
  for (periodic_event_item_t *item = relay_periodic_events; item->name;
       ++item)
    periodic_events_register(item);
}
