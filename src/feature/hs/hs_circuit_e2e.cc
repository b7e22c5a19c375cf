// The end-to-end hop between a client and a service, added after the
// rendezvous handshake to the circuit that reached the rendezvous point.
#include "core/crypto/hs_ntor.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuituse.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_circuit.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

bool e2e_purpose_ok(const origin_circuit_t *circ, bool is_service_side) {
  const uint8_t purpose = circ->base_.purpose;
  if (is_service_side) {
    if (purpose == CIRCUIT_PURPOSE_S_CONNECT_REND_POINT)
      return true;
    log_warn(LD_BUG, "HS e2e circuit setup with wrong purpose (%d)",
             int(purpose));
  } else {
    if (purpose == CIRCUIT_PURPOSE_C_REND_READY ||
        purpose == CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED)
      return true;
    log_warn(LD_BUG, "Client e2e circuit setup with wrong purpose (%d)",
             int(purpose));
  }
  vek_assert_nonfatal_unreached();
  return false;
}

// A new open hop keyed from the 128 bytes of KEYS, or null.
crypt_path_t *new_e2e_hop(const uint8_t *keys, size_t keys_len,
                          bool is_service_side) {
  auto *hop = static_cast<crypt_path_t *>(vek_calloc(1, sizeof(crypt_path_t)));
  hop->magic = CRYPT_PATH_MAGIC;
  // The service is the far end of the client's path: its directions are
  // the client's reversed.
  const int alg = is_service_side ? RELAY_CRYPTO_ALG_VEK1_HS_SERVICE
                                  : RELAY_CRYPTO_ALG_VEK1_HS_CLIENT;
  if (cpath_init_circuit_crypto(alg, hop, keys, keys_len) < 0) {
    cpath_free(hop);
    return nullptr;
  }
  hop->state = CPATH_STATE_OPEN;
  hop->package_window = circuit_initial_package_window();
  hop->deliver_window = HS_E2E_HOP_DELIVER_WINDOW;
  return hop;
}

}  // namespace

crypt_path_t *hs_circuit_new_e2e_hop(const uint8_t *ntor_key_seed,
                                     size_t seed_len, bool is_service_side) {
  uint8_t keys[HS_NTOR_KEY_EXPANSION_KDF_OUT_LEN];
  crypt_path_t *hop = nullptr;
  if (hs_ntor_circuit_key_expansion(ntor_key_seed, seed_len, keys,
                                    sizeof(keys)) == 0)
    hop = new_e2e_hop(keys, sizeof(keys), is_service_side);
  memwipe(keys, 0, sizeof(keys));
  return hop;
}

int hs_circuit_setup_e2e_rend_circ(origin_circuit_t *circ,
                                   const uint8_t *ntor_key_seed,
                                   size_t seed_len, bool is_service_side) {
  vek_assert(circ);
  vek_assert(ntor_key_seed);
  if (!e2e_purpose_ok(circ, is_service_side))
    return -1;
  crypt_path_t *hop =
      hs_circuit_new_e2e_hop(ntor_key_seed, seed_len, is_service_side);
  if (!hop) {
    log_warn(LD_REND, "Couldn't get v3 %s cpath!",
             is_service_side ? "service-side" : "client-side");
    return -1;
  }
  circuit_change_purpose(&circ->base_, is_service_side
                                           ? CIRCUIT_PURPOSE_S_REND_ACTIVE
                                           : CIRCUIT_PURPOSE_C_REND_ACTIVE);
  // The congestion control negotiated in the introduction governs the
  // end-to-end hop, not the hop to the rendezvous point.
  hop->ccontrol = circ->base_.ccontrol;
  circ->base_.ccontrol = nullptr;
  cpath_extend_linked_list(&circ->cpath, hop);
  if (!is_service_side)
    circuit_try_attaching_streams(circ);
  return 0;
}
