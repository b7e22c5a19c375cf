// Ed25519 keys derived from other keys (blinding, X25519 conversion), the
// public-key validity test and the release of key pairs.
#include <cstring>

#include "ext/ed25519/ed25519_point.h"
#include "ext/ed25519/ed25519_scalar.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_ed25519_impl.h"
#include "lib/crypt_ops/crypto_ed25519_impl_common.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Label of the nonce prefix of a key converted from X25519: 51 characters
// and the terminating zero byte, 52 bytes hashed.
constexpr char kConvertedPrefixLabel[] =
    "Ed25519 nonce prefix of a key converted from X25519";
static_assert(sizeof kConvertedPrefixLabel == 52);

}  // namespace

int ed25519_public_key_from_curve25519_public_key(
    ed25519_public_key_t *pubkey, const curve25519_public_key_t *pubkey_in,
    int signbit) {
  return get_ed_impl()->pubkey_from_curve25519_pubkey(
      pubkey->pubkey, pubkey_in->public_key, signbit);
}

int ed25519_keypair_from_curve25519_keypair(ed25519_keypair_t *out,
                                            int *signbit_out,
                                            const curve25519_keypair_t *inp) {
  using bytes = std::span<const uint8_t>;
  const uint8_t *x_secret = inp->seckey.secret_key;
  uint8_t prefix[64];
  const int hashed = ed25519_sha512_parts(
      prefix, {bytes(x_secret, 32),
               bytes(reinterpret_cast<const uint8_t *>(kConvertedPrefixLabel),
                     sizeof kConvertedPrefixLabel)});
  vek_assert(hashed == 0);
  // X25519 clamps its scalar itself, so the key means its clamped form.
  // Keys made here are clamped already; one read from a file may not be,
  // and must not trip the consistency check below.
  memcpy(out->seckey.seckey, x_secret, 32);
  edx_clamp(out->seckey.seckey);
  memcpy(out->seckey.seckey + 32, prefix, 32);
  memwipe(prefix, 0, sizeof prefix);
  ed25519_public_key_generate(&out->pubkey, &out->seckey);
  *signbit_out = out->pubkey.pubkey[31] >> 7;

  ed25519_public_key_t pubkey_check;
  ed25519_public_key_from_curve25519_public_key(&pubkey_check, &inp->pubkey,
                                                *signbit_out);
  vek_assert((0==memcmp((pubkey_check.pubkey),(out->pubkey.pubkey),(32))));
  return 0;
}

int ed25519_keypair_blind(ed25519_keypair_t *out,
                          const ed25519_keypair_t *inp,
                          const uint8_t *param) {
  ed25519_public_key_t pubkey_check;
  if (get_ed_impl()->blind_secret_key(out->seckey.seckey, inp->seckey.seckey,
                                      param) < 0) {
    return -1;
  }
  if (ed25519_public_blind(&pubkey_check, &inp->pubkey, param) < 0) {
    return -1;
  }
  ed25519_public_key_generate(&out->pubkey, &out->seckey);
  vek_assert((0==memcmp((pubkey_check.pubkey),(out->pubkey.pubkey),(32))));
  return 0;
}

int ed25519_public_blind(ed25519_public_key_t *out,
                         const ed25519_public_key_t *inp,
                         const uint8_t *param) {
  return get_ed_impl()->blind_public_key(out->pubkey, inp->pubkey, param) < 0
             ? -1
             : 0;
}

int ed25519_validate_pubkey(const ed25519_public_key_t *pubkey) {
  if (memcmp(pubkey->pubkey, kEdxIdentity, 32) == 0) {
    log_warn(LD_CRYPTO, "ed25519 pubkey is the identity");
    return -1;
  }
  // Strict decoding first: a non-canonical encoding of the neutral element
  // (y >= p, or x = 0 with the sign bit) must not pass as a valid key.
  edx_point_t point;
  uint8_t result[32];
  if (edx_point_decode_strict(&point, pubkey->pubkey) < 0 ||
      get_ed_impl()->scalarmult_with_group_order(result, pubkey->pubkey) < 0) {
    log_warn(LD_CRYPTO, "ed25519 group order scalarmult failed");
    return -1;
  }
  if (memcmp(result, kEdxIdentity, 32) != 0) {
    log_warn(LD_CRYPTO, "ed25519 validation failed");
    return -1;
  }
  return 0;
}

void ed25519_keypair_free_(ed25519_keypair_t *kp) {
  if (!kp) return;
  memwipe(kp, 0, sizeof *kp);
  vek_free(kp);
}
