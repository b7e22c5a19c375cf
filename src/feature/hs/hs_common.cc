#include "feature/hs/hs_common.h"

#include <cstring>

#include "app/config/or_options_st.h"
#include "core/or/cpath_build_state_st.h"
#include "core/or/origin_circuit_st.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

// No onion-service state exists before the subsystem is built.
void hs_init(void) {}

void hs_free_all(void) {}

void rend_process_relay_cell(circuit_t *, const crypt_path_t *, int, size_t,
                             const uint8_t *) {}

void assert_circ_anonymity_ok(const origin_circuit_t *circ,
                              const or_options_t *options) {
  vek_assert(options);
  vek_assert(circ);
  vek_assert(circ->build_state);
  if (circ->build_state->onehop_tunnel)
    vek_assert(hs_service_allow_non_anonymous_connection(options));
}

namespace {

// An onion address label decodes to the identity key, a two-byte
// checksum and the version.
constexpr size_t kAddrChecksumLen = 2;
constexpr size_t kAddrDecodedLen = ED25519_PUBKEY_LEN + kAddrChecksumLen + 1;
constexpr uint8_t kAddrVersion = 3;
constexpr char kChecksumPrefix[] = ".onion checksum";

// The first two bytes of SHA3-256(prefix | KEY | VERSION).
void address_checksum(const uint8_t *key, uint8_t version, uint8_t *out) {
  constexpr size_t prefix_len = sizeof(kChecksumPrefix) - 1;
  char data[prefix_len + ED25519_PUBKEY_LEN + 1];
  memcpy(data, kChecksumPrefix, prefix_len);
  memcpy(data + prefix_len, key, ED25519_PUBKEY_LEN);
  data[sizeof(data) - 1] = char(version);
  char digest[DIGEST256_LEN];
  crypto_digest256(digest, data, sizeof(data), DIGEST_SHA3_256);
  memcpy(out, digest, kAddrChecksumLen);
}

}  // namespace

int hs_parse_address(const char *label, ed25519_public_key_t *key_out) {
  if (strlen(label) != HS_SERVICE_ADDR_LEN_BASE32) {
    log_info(LD_REND, "Service address %s has an invalid length.", label);
    return -1;
  }
  uint8_t decoded[kAddrDecodedLen];
  if (base32_decode(decoded, sizeof(decoded), label,
                    HS_SERVICE_ADDR_LEN_BASE32) != int(sizeof(decoded))) {
    log_info(LD_REND, "Service address %s can't be decoded.", label);
    return -1;
  }
  const uint8_t version = decoded[sizeof(decoded) - 1];
  uint8_t expected[kAddrChecksumLen];
  address_checksum(decoded, version, expected);
  if (version != kAddrVersion ||
      memcmp(expected, decoded + ED25519_PUBKEY_LEN, kAddrChecksumLen)) {
    log_info(LD_REND, "Service address %s has a bad version or checksum.",
             label);
    return -1;
  }
  ed25519_public_key_t key;
  memcpy(key.pubkey, decoded, ED25519_PUBKEY_LEN);
  if (ed25519_validate_pubkey(&key) < 0)
    return -1;
  *key_out = key;
  return 0;
}

bool hs_address_is_valid(const char *label) {
  ed25519_public_key_t key;
  return hs_parse_address(label, &key) == 0;
}
