// Inside the relay key module: the set of Ed25519 keys it holds, and the
// load that fills a set of new keys beside the held ones. Only the
// routerkeys*.cc files and their tests include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/malloc/owned_ptr.h"

struct or_options_t;
struct vek_cert_t;

// Every member is owned and may be null.
struct ed_keys_t {
  ed25519_keypair_t *master_identity_key;  // secret half wiped after a load
  ed25519_keypair_t *master_signing_key;
  vek_cert_t *signing_key_cert;
  vek_cert_t *link_cert;
  ed25519_keypair_t *auth_key;
  vek_cert_t *auth_key_cert;
  uint8_t *rsa_ed_crosscert;
  size_t rsa_ed_crosscert_len;
  time_t rsa_ed_crosscert_expiration;
};

// The keys the module holds.
ed_keys_t *routerkeys_held(void);

// NAME in the key directory of OPTIONS.
string_ptr keydir_fname(const or_options_t *options, const char *name);

// The body of load_ed_keys: decides from HELD what to load or make at NOW
// and puts what this call loaded or made into MADE (which starts empty).
// 1 when the signing key changed, 0 when not, -1 on failure (MADE then
// still holds what was made, for the caller to free).
int load_ed_keys_into(const or_options_t *options, time_t now,
                      const ed_keys_t *held, ed_keys_t *made);
// Moves every key of MADE into HELD, replacing the held one; the master
// key only when none is held. MADE is empty afterwards.
void ed_keys_install(ed_keys_t *held, ed_keys_t *made);
// Frees (wiping) every key of KEYS and empties it.
void ed_keys_clear(ed_keys_t *keys);

// Frees the family keys and the cached list of their files.
void routerkeys_family_free_all(void);
