// The relay subsystem frees its keys at shutdown: the Ed25519 keys and
// certificates first, then the RSA identity and onion keys (which the
// Ed25519 cross-certificate was made with).
#include "feature/relay/relay_sys.h"

#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"

namespace {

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
    .shutdown = subsys_relay_shutdown,
};
