#include "feature/hs/hs_client.h"

#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_common.h"
#include "lib/log/log.h"

void hs_client_purge_state(void) {
  hs_cache_client_intro_state_purge();
  hs_cache_purge_as_client();
  hs_purge_last_hid_serv_requests();
  hs_client_purge_ephemeral_auths();
  log_info(LD_REND, "Hidden service client state has been purged.");
}

void hs_client_free_all(void) {
  hs_purge_last_hid_serv_requests();
  hs_client_free_auths();
}

void hs_client_dir_info_changed(void) {}

void hs_client_circuit_has_opened(origin_circuit_t *) {}

void hs_client_circuit_cleanup_on_close(const origin_circuit_t *) {}

void hs_client_circuit_cleanup_on_free(const origin_circuit_t *) {}

extend_info_t *hs_client_get_random_intro_from_edge(
    const edge_connection_t *) {
  return nullptr;
}

void hs_client_refetch_hsdesc(const ed25519_public_key_t *) {}

int hs_client_setup_intro_circ_auth_key(origin_circuit_t *) { return -1; }

int hs_client_send_introduce1(origin_circuit_t *, origin_circuit_t *) {
  return -2;
}

void hs_client_note_connection_attempt_succeeded(const edge_connection_t *) {}

void hs_client_dir_fetch_done(dir_connection_t *, const char *, const char *,
                              const int) {}
