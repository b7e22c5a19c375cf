// Onion address labels: the base32 of the identity key, a checksum and
// the version.
#include <cstring>

#include "app/config/safelogging.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_sha3.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The checksum of KEY and VERSION as the label stores it.
void build_checksum(const ed25519_public_key_t *key, uint8_t version,
                    uint8_t *out) {
  // The hash yields a full 32-byte digest, of which only the leading bytes go into the label, so
  // it needs a buffer of its own rather than OUT.
  uint8_t digest[DIGEST256_LEN];
  // The order of prefix, key and version is part of the address format; changing it would make
  // every existing address fail its checksum.
  hs_sha3()
      .add(".onion checksum")
      .add(key->pubkey, ED25519_PUBKEY_LEN)
      .add(&version, 1)
      .finish(digest);
  memcpy(out, digest, HS_SERVICE_ADDR_CHECKSUM_LEN_USED);
}

// Checked before decoding so that a bad character is reported here
// rather than by the decoder's own warning.
constexpr char kBase32Chars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The warnings below print the address through this, so that the safe-logging setting decides
// whether it appears in clear.
const char *shown(const char *address) {
  return safe_str_client_opts(nullptr, address);
}

}  // namespace

// Only splits the label into its parts; checksum, version and key are not judged here. Each output
// may be null, and on failure just the error message is written.
int hs_parse_address_no_log(const char *address, ed25519_public_key_t *key_out,
                            char *checksum_out, uint8_t *version_out,
                            const char **errmsg) {
  vek_assert(address);
  const char *reason = nullptr;
  uint8_t decoded[HS_SERVICE_ADDR_LEN];
  // The exact length comes first, so the later steps can rely on it: 56 characters of 5 bits make
  // 280 bits, the 35 bytes of key, checksum and version.
  if (strlen(address) != HS_SERVICE_ADDR_LEN_BASE32)
    reason = "Invalid length";
  else if (strspn(address, kBase32Chars) != HS_SERVICE_ADDR_LEN_BASE32 ||
           base32_decode(decoded, sizeof(decoded), address,
                         HS_SERVICE_ADDR_LEN_BASE32) != int(sizeof(decoded)))
    reason = "Unable to base32 decode";
  if (reason) {
    if (errmsg)
      *errmsg = reason;
    return -1;
  }
  // The decoded bytes lie as key (0 to 31), checksum (32 and 33) and version (34).
  if (key_out)
    memcpy(key_out->pubkey, decoded, ED25519_PUBKEY_LEN);
  if (checksum_out)
    memcpy(checksum_out, decoded + ED25519_PUBKEY_LEN,
           HS_SERVICE_ADDR_CHECKSUM_LEN_USED);
  if (version_out)
    *version_out = decoded[HS_SERVICE_ADDR_LEN - 1];
  if (errmsg)
    *errmsg = nullptr;
  return 0;
}

int hs_parse_address(const char *address, ed25519_public_key_t *key_out,
                     char *checksum_out, uint8_t *version_out) {
  const char *errmsg = nullptr;
  const int r = hs_parse_address_no_log(address, key_out, checksum_out,
                                        version_out, &errmsg);
  if (r < 0)
    log_warn(LD_REND, "Service address %s failed to be parsed: %s",
             shown(address), errmsg);
  return r;
}

int hs_address_is_valid(const char *address) {
  ed25519_public_key_t key;
  uint8_t stored[HS_SERVICE_ADDR_CHECKSUM_LEN_USED];
  uint8_t version = 0;
  if (hs_parse_address(address, &key, reinterpret_cast<char *>(stored),
                       &version) < 0)
    return 0;
  uint8_t expected[HS_SERVICE_ADDR_CHECKSUM_LEN_USED];
  // Computed with the version found in the label, so an altered version byte normally shows up as
  // a wrong checksum before the version itself is tested.
  build_checksum(&key, version, expected);
  if (memcmp(expected, stored, sizeof(stored))) {
    log_warn(LD_REND, "Service address %s invalid checksum.",
             shown(address));
    return 0;
  }
  if (version != HS_VERSION_THREE) {
    log_warn(LD_REND, "Service address %s specifies surprising version %d.",
             shown(address), version);
    return 0;
  }
  // A matching checksum shows only that the label is consistent; the key must still pass as an
  // Ed25519 public key.
  if (ed25519_validate_pubkey(&key) < 0) {
    log_warn(LD_REND, "Service address %s has bad pubkey .", shown(address));
    return 0;
  }
  return 1;
}

// ADDR_OUT must have room for HS_SERVICE_ADDR_BUFLEN bytes.
void hs_build_address(const ed25519_public_key_t *key, uint8_t version,
                      char *addr_out) {
  vek_assert(key);
  vek_assert(addr_out);
  uint8_t raw[HS_SERVICE_ADDR_LEN];
  memcpy(raw, key->pubkey, ED25519_PUBKEY_LEN);
  build_checksum(key, version, raw + ED25519_PUBKEY_LEN);
  raw[HS_SERVICE_ADDR_LEN - 1] = version;
  base32_encode(addr_out, HS_SERVICE_ADDR_BUFLEN, raw, sizeof(raw));
  // Checks the result by parsing it again, which makes a bad key or any version other than 3 fatal
  // here.
  vek_assert(hs_address_is_valid(addr_out));
}

hs_address_text::hs_address_text(const ed25519_public_key_t *key) {
  hs_build_address(key, HS_VERSION_THREE, text_);
}

// memwipe is used because a compiler may drop a plain memset on an object that is about to vanish.
hs_address_text::~hs_address_text() { memwipe(text_, 0, sizeof(text_)); }
