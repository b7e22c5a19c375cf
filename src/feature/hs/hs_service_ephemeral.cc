// Services that controllers add and delete; they live in memory only.
#include <cstring>
#include <memory>

#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs/hs_service_map.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

using service_ptr = std::unique_ptr<hs_service_t, free_with<hs_service_free_>>;

// Moves every non-empty entry of CLIENTS (freed) into SERVICE.
void take_clients(hs_service_t *service, smartlist_t *clients) {
  if (!clients)
    return;
  // Created only when a list was passed; an empty one still counts as no clients in
  // service_has_clients.
  service->config.clients = smartlist_new();
  for (int i = 0; i < smartlist_len(clients); ++i)
    if (void *client = smartlist_get(clients, i))
      smartlist_add(service->config.clients, client);
  // Frees the list alone, as its entries now belong to the service.
  smartlist_free(clients);
}

// Copies the secret key into the service and derives the public key from it, so a caller cannot
// supply a pair that does not match. A failed derivation and an invalid public key both give
// RSAE_BADPRIVKEY.
hs_service_add_ephemeral_status_t set_identity(hs_service_t *service,
                                               const ed25519_secret_key_t *sk) {
  service->keys.identity_sk = *sk;
  if (ed25519_public_key_generate(&service->keys.identity_pk,
                                  &service->keys.identity_sk) < 0) {
    log_warn(LD_CONFIG, "Unable to generate ed25519 public keyfor v3 "
             "service.");
    return RSAE_BADPRIVKEY;
  }
  if (ed25519_validate_pubkey(&service->keys.identity_pk) < 0) {
    log_warn(LD_CONFIG, "Bad ed25519 private key was provided");
    return RSAE_BADPRIVKEY;
  }
  return RSAE_OKAY;
}

// Every circuit of the service with identity PK learns that its service
// is gone, so that a stream arriving later is refused as expected.
void note_service_removed_on_circuits(const ed25519_public_key_t *pk) {
  for (origin_circuit_t *circ : smartlist_items<origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    // Circuits without an onion service identity have no hs_ident, hence the null check before the
    // comparison.
    if (circ->hs_ident && ed25519_pubkey_eq(&circ->hs_ident->identity_pk, pk))
      circ->hs_ident->service_removed = true;
  }
}

}  // namespace

// Takes over SK, PORTS and AUTH_CLIENTS whatever the outcome, so the caller must not use or free
// them afterwards. ADDRESS_OUT is written only on success and then holds a new string.
hs_service_add_ephemeral_status_t hs_service_add_ephemeral(
    ed25519_secret_key_t *sk, smartlist_t *ports, int max_streams_per_rdv_circuit,
    int max_streams_close_circuit, int pow_defenses_enabled,
    uint32_t pow_queue_rate, uint32_t pow_queue_burst,
    smartlist_t *auth_clients, char **address_out) {
  vek_assert(sk);
  vek_assert(ports);
  vek_assert(address_out);
  // The owning pointer frees the service on each early return below, along with what it has taken
  // over by then.
  service_ptr service(hs_service_new(nullptr));
  hs_service_config_t *config = &service->config;
  config->version = HS_VERSION_THREE;
  config->max_streams_per_circuit = uint64_t(max_streams_per_rdv_circuit);
  config->close_circuit_on_max_streams = max_streams_close_circuit != 0;
  config->is_ephemeral = 1;
  // The new service comes with a port list of its own, which would leak if it were simply
  // overwritten.
  smartlist_free(config->ports);
  config->ports = ports;
  config->pow_enabled = pow_defenses_enabled != 0;
  config->pow_queue_rate = pow_queue_rate;
  config->pow_queue_burst = pow_queue_burst;
  take_clients(service.get(), auth_clients);
  hs_service_add_ephemeral_status_t status = set_identity(service.get(), sk);
  // The service has its own copy by now. Wiping comes before the status check so that a rejected
  // key is cleared as well.
  memwipe(sk, 0, sizeof(*sk));
  vek_free(sk);
  if (status != RSAE_OKAY)
    return status;
  // Checked after the key, so a request with a bad key and no ports reports the bad key.
  if (smartlist_len(config->ports) == 0) {
    log_warn(LD_CONFIG, "At least one VIRTPORT/TARGET must be specified for "
             "v3 service.");
    return RSAE_BADVIRTPORT;
  }
  hs_build_address(&service->keys.identity_pk, HS_VERSION_THREE,
                   service->onion_address);
  // A controller may well give a key that is already in use: no bug.
  if (register_service(hs_service_global_map(), service.get()) < 0) {
    log_warn(LD_CONFIG, "Onion Service private key collides with an existing "
             "v3 service.");
    return RSAE_ADDREXISTS;
  }
  // The map now refers to the service, so the owning pointer has to let go of it or it would be
  // freed on return.
  hs_service_t *added = service.release();
  log_info(LD_CONFIG, "Added ephemeral v3 onion service: %s",
           added->onion_address);
  *address_out = vek_strdup(added->onion_address);
  return RSAE_OKAY;
}

// Returns -1 and changes nothing when the address is malformed, has another version, is unknown or
// belongs to a service that is not ephemeral.
int hs_service_del_ephemeral(const char *address) {
  vek_assert(address);
  ed25519_public_key_t pk;
  uint8_t version = 0;
  if (hs_parse_address(address, &pk, nullptr, &version) < 0) {
    log_warn(LD_CONFIG, "Requested malformed v3 onion address for removal.");
    return -1;
  }
  if (version != HS_VERSION_THREE) {
    log_warn(LD_CONFIG, "Requested version of onion address for removal is "
             "not supported.");
    return -1;
  }
  hs_service_t *service = hs_service_find(&pk);
  if (!service) {
    log_warn(LD_CONFIG, "Requested non-existent v3 hidden service for "
             "removal.");
    return -1;
  }
  if (!service->config.is_ephemeral) {
    log_warn(LD_CONFIG, "Requested non-ephemeral v3 hidden service for "
             "removal.");
    return -1;
  }
  // Its rendezvous circuits stay open: existing connections finish on
  // their own.
  close_intro_circuits_of_desc(service->desc_current);
  close_intro_circuits_of_desc(service->desc_next);
  // Done while the service still exists, since the key to compare with is read from it.
  note_service_removed_on_circuits(&service->keys.identity_pk);
  // Out of the map first, then freed, so that a lookup cannot find a dangling pointer.
  remove_service(hs_service_global_map(), service);
  hs_service_free_(service);
  log_info(LD_CONFIG, "Removed ephemeral v3 hidden service: %s", address);
  return 0;
}
