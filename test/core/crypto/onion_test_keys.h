// Fixed keys for the handshake tests: the X25519 private keys of RFC 7748
// section 6.1 (the client's x is Alice's, the relay's onion key b is Bob's),
// libsodium's X25519 as the independent reference, and a relay's key
// snapshot holding the current and a previous ntor key.
#pragma once

#include <sodium.h>

#include <cstring>

#include "core/crypto/evp_reference.h"
#include "core/crypto/onion_crypto.h"
#include "lib/crypt_ops/crypt_test_util.h"
#include "lib/ctime/di_ops.h"
#include "lib/malloc/malloc.h"

namespace onion_test {

using evp_ref::bytes;

inline bytes rfc_alice_secret() {
  return crypt_test::unhex(
      "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
}
inline bytes rfc_alice_public() {
  return crypt_test::unhex(
      "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
}
inline bytes rfc_bob_secret() {
  return crypt_test::unhex(
      "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
}
inline bytes rfc_bob_public() {
  return crypt_test::unhex(
      "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}
inline bytes rfc_shared() {
  return crypt_test::unhex(
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
}
// The relay's ephemeral secret in the known-answer tests.
inline bytes fixed_y() {
  bytes y(32);
  for (size_t i = 0; i < y.size(); ++i) y[i] = uint8_t(0xa0 + i);
  return y;
}
inline std::string hex_of(const bytes &b) { return crypt_test::hex(b); }

inline bytes x25519(const bytes &secret, const bytes &pub) {
  bytes out(32);
  if (crypto_scalarmult(out.data(), secret.data(), pub.data()) != 0)
    out.assign(32, 0);
  return out;
}
inline bytes x25519_base(const bytes &secret) {
  bytes out(32);
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

inline curve25519_secret_key_t secret_of(const bytes &b) {
  curve25519_secret_key_t k;
  memcpy(k.secret_key, b.data(), 32);
  return k;
}
inline curve25519_public_key_t public_of(const bytes &b) {
  curve25519_public_key_t k;
  memcpy(k.public_key, b.data(), 32);
  return k;
}

inline curve25519_keypair_t *keypair_of(const bytes &secret) {
  auto *kp = vek_new_zero<curve25519_keypair_t>();
  kp->seckey = secret_of(secret);
  kp->pubkey = public_of(x25519_base(secret));
  return kp;
}

// A relay's snapshot: identities, the current ntor key (Bob's), a previous
// one, and a random dummy key pair.
struct relay_keys {
  server_onion_keys_t *keys = vek_new_zero<server_onion_keys_t>();
  bytes previous_secret = bytes(32, 0x5c);

  relay_keys() {
    bytes rsa = rsa_id(), ed = ed_id();
    memcpy(keys->rsa_identity_digest, rsa.data(), rsa.size());
    memcpy(keys->ed25519_identity, ed.data(), ed.size());
    for (const bytes &secret : {rfc_bob_secret(), previous_secret}) {
      curve25519_keypair_t *kp = keypair_of(secret);
      dimap_add_entry(&keys->ntor_key_map, kp->pubkey.public_key, kp);
    }
    keys->dummy_keypair = vek_new_zero<curve25519_keypair_t>();
    curve25519_keypair_generate(keys->dummy_keypair, 0);
  }
  ~relay_keys() { server_onion_keys_free(keys); }
  relay_keys(const relay_keys &) = delete;
  relay_keys &operator=(const relay_keys &) = delete;

  static bytes rsa_id() { return bytes(20, 0x11); }
  static bytes ed_id() { return bytes(32, 0x22); }
  bytes previous_public() const { return x25519_base(previous_secret); }
};

}  // namespace onion_test
