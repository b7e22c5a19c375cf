// A snapshot of the relay's handshake keys for one worker thread.
#include <cstring>
#include <memory>

#include "core/crypto/onion_crypto.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"

namespace {

// Moves the key pairs of the relay's ntor key map into a map that the
// handshake searches in constant time.
dimap_t *ntor_key_dimap() {
  digest256map_t *map = construct_ntor_key_map();
  dimap_t *out = nullptr;
  // digest256map_iter_next_rmv drops each entry as it advances, so the entry is passed to out
  // before that step. The old map ends up empty.
  for (digest256map_iter_t *it = digest256map_iter_init(map);
       !digest256map_iter_done(it);
       it = digest256map_iter_next_rmv(map, it)) {
    const uint8_t *key = nullptr;
    void *val = nullptr;
    digest256map_iter_get(it, &key, &val);
    dimap_add_entry(&out, key, val);
  }
  // No free function is given, because the key pairs now belong to out.
  digest256map_free(map, nullptr);
  return out;
}

// Lets an early return in server_onion_keys_new free a partly filled record.
struct keys_deleter {
  void operator()(server_onion_keys_t *k) const { server_onion_keys_free_(k); }
};

}  // namespace

server_onion_keys_t *server_onion_keys_new(void) {
  const ed25519_public_key_t *master = get_master_identity_key();
  if (!master) return nullptr;
  std::unique_ptr<server_onion_keys_t, keys_deleter> keys(
      vek_new_zero<server_onion_keys_t>());
  // Without an RSA identity key the digest stays all zero from vek_new_zero.
  if (server_identity_key_is_set())
    crypto_pk_get_digest(get_server_identity_key(),
                         reinterpret_cast<char *>(keys->rsa_identity_digest));
  memcpy(keys->ed25519_identity, master->pubkey,
         sizeof(keys->ed25519_identity));
  dup_onion_keys(&keys->onion_key, &keys->prev_onion_key);
  keys->ntor_key_map = ntor_key_dimap();
  // Stored in the record before it is generated, so that the deleter covers it if generation
  // fails.
  keys->dummy_keypair = vek_new_zero<curve25519_keypair_t>();
  if (curve25519_keypair_generate(keys->dummy_keypair, 0) < 0) return nullptr;
  // Ownership passes to the caller only once the record is complete.
  return keys.release();
}
