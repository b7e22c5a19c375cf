/*
 * Gives generated relays fresh public keys and writes their microdescriptors in cache-file form.
 * dirdocs_make_keyed_relays first makes the relays from the seed and then replaces the keys of
 * each, so the keys differ between runs even when the seed does not. Set the keys before making a
 * consensus or a cache text from the relays, or the two will not match.
 */
#include "support/dirdocs/dirdocs_microdesc.h"

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_text.h"

namespace {

// Returns an empty string when the key cannot be made or written out.
std::string fresh_onion_key_pem() {
  crypto_pk_t *key = crypto_pk_new();
  std::string pem;
  char *text = nullptr;
  size_t len = 0;
  if (crypto_pk_generate_key_with_bits(key, 1024) == 0 &&
      crypto_pk_write_public_key_to_string(key, &text, &len) == 0)
    pem = text;
  vek_free(text);
  crypto_pk_free(key);
  return pem;
}

}  // namespace

dirdocs_public_keys dirdocs_fresh_relay_keys(bool with_onion_key) {
  // The key generators need the implementation choices made.
  crypto_early_init();
  dirdocs_public_keys keys;
  curve25519_keypair_t ntor;
  curve25519_keypair_generate(&ntor, 0);
  // The length is passed because raw key bytes may include zeros, which would end a C string
  // early.
  keys.ntor_key.assign(reinterpret_cast<const char *>(ntor.pubkey.public_key),
                       sizeof(ntor.pubkey.public_key));
  ed25519_keypair_t id;
  ed25519_keypair_generate(&id, 0);
  keys.ed25519_id.assign(reinterpret_cast<const char *>(id.pubkey.pubkey),
                         sizeof(id.pubkey.pubkey));
  // Only the public halves leave this function. memwipe clears the pairs because a compiler may
  // drop a plain memset on locals that are about to go away.
  memwipe(&ntor, 0, sizeof(ntor));
  memwipe(&id, 0, sizeof(id));
  if (with_onion_key)
    keys.onion_key_pem = fresh_onion_key_pem();
  return keys;
}

void dirdocs_set_relay_keys(dirdocs_relay *relay,
                            const dirdocs_public_keys &keys) {
  // All three fields are replaced, so keys made without an onion key also clear one the relay had
  // before.
  relay->ntor_key = keys.ntor_key;
  relay->ed25519_id = keys.ed25519_id;
  relay->onion_key_pem = keys.onion_key_pem;
}

std::vector<dirdocs_relay> dirdocs_make_keyed_relays(size_t count,
                                                     uint64_t seed,
                                                     time_t now,
                                                     bool with_onion_key) {
  std::vector<dirdocs_relay> relays = dirdocs_make_relays(count, seed, now);
  for (dirdocs_relay &r : relays)
    dirdocs_set_relay_keys(&r, dirdocs_fresh_relay_keys(with_onion_key));
  return relays;
}

std::string dirdocs_microdesc_entry(const dirdocs_relay &relay,
                                    time_t last_listed) {
  std::string text;
  // The annotation goes in front of the microdescriptor and is no part of the text that
  // dirdocs_microdesc returns.
  if (last_listed)
    text = "@last-listed " + dirdocs_iso(last_listed) + "\n";
  return text + dirdocs_microdesc(relay);
}

std::string dirdocs_microdesc_cache(const std::vector<dirdocs_relay> &relays,
                                    time_t last_listed) {
  std::string text;
  for (const dirdocs_relay &r : relays)
    text += dirdocs_microdesc_entry(r, last_listed);
  return text;
}
