#include "feature/dirauth/process_descs.h"

// Nothing reads the approved-routers file before descriptors are processed.
int dirserv_load_fingerprint_file(void) { return 0; }

void dirserv_orconn_tls_done(const vek_addr_t *, uint16_t, const char *,
                             const ed25519_public_key_t *) {}

int authdir_wants_to_reject_router(routerinfo_t *, const char **, int,
                                   int *valid_out) {
  *valid_out = 1;
  return 0;
}

bool dirserv_should_launch_reachability_test(const routerinfo_t *,
                                             const routerinfo_t *) {
  return false;
}

void dirserv_single_reachability_test(time_t, routerinfo_t *) {}

void dirserv_test_reachability(time_t) {}

void bridgeauth_dump_bridge_status_to_file(time_t) {}

int dirserv_add_own_fingerprint(crypto_pk_t *, const ed25519_public_key_t *) {
  return 0;
}

router_add_result_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg,
                                           const char *) {
  return router_add_to_routerlist(ri, msg, 0, 0);
}

bool dirserv_would_reject_router(const routerstatus_t *,
                                 const vote_routerstatus_t *) {
  return false;
}
