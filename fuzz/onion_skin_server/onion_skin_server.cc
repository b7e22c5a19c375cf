// Fuzzes a relay's answer to the handshake of a CREATE2 body: the first
// input byte picks the handshake type (0 TAP, 1 CREATE_FAST, 2 ntor,
// 3 ntor v3), the rest is the onion skin. The relay's keys are fixed, so
// seeds made for them reach the ntor v3 message and its extensions. Checks
// that an answer fits its buffers and that what was agreed is consistent.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/crypto/onion_crypto.h"
#include "core/crypto/relay_crypto.h"
#include "core/or/flow/congestion_control_common.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

// The relay of the seeds: identities of repeated bytes, an ntor key whose
// secret is 0x40, 0x41, ..., and a dummy key pair of its own.
curve25519_keypair_t *keypair_from(uint8_t first) {
  auto *kp = vek_new_zero<curve25519_keypair_t>();
  for (size_t i = 0; i < CURVE25519_SECKEY_LEN; ++i)
    kp->seckey.secret_key[i] = uint8_t(first + i);
  curve25519_public_key_generate(&kp->pubkey, &kp->seckey);
  return kp;
}

const server_onion_keys_t *relay_keys() {
  static server_onion_keys_t *keys = [] {
    init_logging(1);
    set_main_thread();
    curve25519_init();
    auto *k = vek_new_zero<server_onion_keys_t>();
    memset(k->rsa_identity_digest, 0x11, sizeof(k->rsa_identity_digest));
    memset(k->ed25519_identity, 0x22, sizeof(k->ed25519_identity));
    curve25519_keypair_t *onion = keypair_from(0x40);
    dimap_add_entry(&k->ntor_key_map, onion->pubkey.public_key, onion);
    k->dummy_keypair = keypair_from(0x90);
    return k;
  }();
  return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const server_onion_keys_t *keys = relay_keys();
  if (size < 1) return 0;
  const int type = data[0] & 3;
  const circuit_params_t ns_params = {false, true, CC_SENDME_INC_DFLT, 0, 0};
  uint8_t reply[507], key_material[224], nonce[20];
  size_t keys_len = sizeof(key_material);
  circuit_params_t params;
  const int r = onion_skin_server_handshake(
      type, data + 1, size - 1, keys, &ns_params, reply, sizeof(reply),
      key_material, &keys_len, nonce, &params);
  if (r < 0) return 0;
  check(size_t(r) <= sizeof(reply));
  check(keys_len == relay_crypto_key_material_len(int(params.crypto_alg)));
  check(params.cell_format == 0 || params.cc_enabled);
  check(params.crypto_alg == 0 ||
        params.crypto_alg == RELAY_CRYPTO_ALG_CGO_RELAY);
  return 0;
}
