// The relay subsystem: its periodic jobs for the exit resolver (retrying a
// failed nameserver configuration, checking the nameservers' honesty),
// and at shutdown its keys: the Ed25519 keys and certificates first, then
// the RSA identity and onion keys (which the Ed25519 cross-certificate
// was made with).
#include "feature/relay/relay_sys.h"

#include "core/mainloop/mainloop.h"
#include "core/mainloop/periodic.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"

namespace {

// How often a failed nameserver configuration is tried again.
constexpr int kRetryDnsInterval = 600;
// The honesty checks run this long after start, then every 12 to 24 hours.
constexpr unsigned kFirstDnsCheckMin = 60;
constexpr unsigned kFirstDnsCheckMax = 180;
constexpr int kDnsCheckInterval = 12 * 3600;

int retry_dns_callback(time_t, const or_options_t *options) {
  if (server_mode(options) && has_dns_init_failed())
    dns_init();
  return kRetryDnsInterval;
}

bool dns_honesty_first_time = true;

int check_dns_honesty_callback(time_t, const or_options_t *options) {
  if (net_is_disabled() || !public_server_mode(options) ||
      router_my_exit_policy_is_reject_star())
    return -1;
  if (dns_honesty_first_time) {
    dns_honesty_first_time = false;
    return crypto_rand_int_range(kFirstDnsCheckMin, kFirstDnsCheckMax + 1);
  }
  dns_launch_correctness_checks();
  return kDnsCheckInterval + crypto_rand_int(kDnsCheckInterval);
}

periodic_event_item_t relay_periodic_events[] = {
    periodic_event_row("retry_dns", retry_dns_callback, PERIODIC_ROLE_RELAY,
                       0),
    periodic_event_row("check_dns_honesty", check_dns_honesty_callback,
                       PERIODIC_ROLE_RELAY, PERIODIC_FLAG_NEEDS_NETWORK),
    periodic_event_end(),
};

int subsys_relay_initialize(void) {
  for (periodic_event_item_t *item = relay_periodic_events; item->name;
       ++item)
    periodic_events_register(item);
  return 0;
}

void subsys_relay_shutdown(void) {
  routerkeys_free_all();
  router_free_all();
}

}  // namespace

const subsys_fns_t sys_relay = {
    .name = "relay",
    .location = "src/feature/relay/relay_sys.cc",
    .supported = true,
    .level = 50,
    .initialize = subsys_relay_initialize,
    .shutdown = subsys_relay_shutdown,
};
