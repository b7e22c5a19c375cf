// A relay's handshake keys for tests that play relays: its identities and
// a fresh ntor onion key, the server side of what a client sends.
#pragma once

#include <cstring>

#include "core/crypto/onion_crypto.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"

struct relay_onion_keys_t {
  server_onion_keys_t *keys = vek_new_zero<server_onion_keys_t>();
  curve25519_public_key_t onion_pub{};
  ed25519_public_key_t ed{};

  // RSA identity digest ID (20 bytes); every Ed25519 identity byte ED_BYTE.
  relay_onion_keys_t(const uint8_t *id, uint8_t ed_byte) {
    memcpy(keys->rsa_identity_digest, id, DIGEST_LEN);
    memset(ed.pubkey, ed_byte, sizeof(ed.pubkey));
    memcpy(keys->ed25519_identity, ed.pubkey, sizeof(ed.pubkey));
    auto *kp = vek_new_zero<curve25519_keypair_t>();
    curve25519_keypair_generate(kp, 0);
    onion_pub = kp->pubkey;
    dimap_add_entry(&keys->ntor_key_map, kp->pubkey.public_key, kp);
    keys->dummy_keypair = vek_new_zero<curve25519_keypair_t>();
    curve25519_keypair_generate(keys->dummy_keypair, 0);
  }
  ~relay_onion_keys_t() { server_onion_keys_free(keys); }
  relay_onion_keys_t(const relay_onion_keys_t &) = delete;
  relay_onion_keys_t &operator=(const relay_onion_keys_t &) = delete;
};
