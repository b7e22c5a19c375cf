// Reachability tests of an authority: which relays to test when, and
// what a finished test proves.
#include "feature/dirauth/process_descs.h"

void dirserv_orconn_tls_done(const vek_addr_t *, uint16_t, const char *,
                             const ed25519_public_key_t *) {}

bool dirserv_should_launch_reachability_test(const routerinfo_t *,
                                             const routerinfo_t *) {
  return false;
}

void dirserv_single_reachability_test(time_t, routerinfo_t *) {}

void dirserv_test_reachability(time_t) {}

void bridgeauth_dump_bridge_status_to_file(time_t) {}
