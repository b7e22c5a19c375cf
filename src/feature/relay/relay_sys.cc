// The relay subsystem: its periodic jobs (relay_periodic.h), its metrics
// store (relay_metrics.h), and at
// shutdown its keys: the Ed25519 keys and certificates first, then
// the RSA identity and onion keys (which the Ed25519 cross-certificate
// was made with).
#include "feature/relay/relay_sys.h"

#include "feature/relay/relay_metrics.h"
#include "feature/relay/relay_periodic.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"

namespace {

int subsys_relay_initialize(void) {
  relay_register_periodic_events();
  relay_metrics_init();
  return 0;
}

void subsys_relay_shutdown(void) {
  relay_metrics_free();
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
    .get_metrics = relay_metrics_get_stores,
};
