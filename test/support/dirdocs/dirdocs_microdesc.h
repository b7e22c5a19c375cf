// Test helper: microdescriptors of relays that hold fresh keys (an ntor
// key, an Ed25519 identity and, when asked, an RSA onion key), and the
// "cached-microdescs" form of them with "@last-listed" annotations. The
// texts come from dirdocs_microdesc (dirdocs_relay.h), so a
// microdescriptor consensus of the same relays lists their digests. Links
// vek_test_dirdocs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "support/dirdocs/dirdocs_relay.h"

// The public halves of one relay's fresh keys.
struct dirdocs_public_keys {
  std::string ntor_key;        // 32 raw bytes (Curve25519)
  std::string ed25519_id;      // 32 raw bytes
  std::string onion_key_pem;   // "RSA PUBLIC KEY" object, or ""
};

// New keys; WITH_ONION_KEY adds a 1024-bit RSA onion key.
dirdocs_public_keys dirdocs_fresh_relay_keys(bool with_onion_key);
// Puts KEYS into RELAY's microdescriptor fields.
void dirdocs_set_relay_keys(dirdocs_relay *relay,
                            const dirdocs_public_keys &keys);
// dirdocs_make_relays, each relay with fresh keys.
std::vector<dirdocs_relay> dirdocs_make_keyed_relays(size_t count,
                                                     uint64_t seed,
                                                     time_t now,
                                                     bool with_onion_key);

// RELAY's cache-file entry: "@last-listed" with LAST_LISTED (none for 0),
// then the microdescriptor.
std::string dirdocs_microdesc_entry(const dirdocs_relay &relay,
                                    time_t last_listed);
// Every relay's entry, in order, all listed at LAST_LISTED.
std::string dirdocs_microdesc_cache(const std::vector<dirdocs_relay> &relays,
                                    time_t last_listed);
