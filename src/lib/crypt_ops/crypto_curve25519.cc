// X25519 keys: generation, shared secrets, the base-point choice and the
// "c25519v1" key files.
#include "lib/crypt_ops/crypto_curve25519.h"

#include <sodium.h>

#include <atomic>
#include <cstring>

#include "ext/ed25519/ed25519_scalar.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// -1 until the choice is made; 1 for libsodium's fixed-base
// multiplication, 0 for the ladder applied to u = 9.
std::atomic<int> curve25519_use_ed{-1};

// The value 9 in little-endian form: the first byte is 9 and the remaining 31 are zero.
constexpr uint8_t kBasepoint[32] = {9};

// X25519 by the general ladder. Bit 255 of the point is cleared first.
// libsodium refuses points of small order (and so any all-zero result);
// the X25519 value there is all zeros, which is what the caller gets.
int curve25519_impl(uint8_t *output, const uint8_t *secret,
                    const uint8_t *point) {
  // The top bit is cleared in a copy because the caller's point is const.
  uint8_t bp[32];
  memcpy(bp, point, 32);
  bp[31] &= 0x7f;
  const int r = crypto_scalarmult_curve25519(output, secret, bp);
  if (r != 0) memset(output, 0, 32);
  memwipe(bp, 0, sizeof bp);
  return r;
}

// The fixed-base path (computed on the Edwards curve inside libsodium).
int curve25519_fixed_base(uint8_t *output, const uint8_t *secret) {
  const int r = crypto_scalarmult_curve25519_base(output, secret);
  if (r != 0) memset(output, 0, 32);
  return r;
}

// RFC 7748 section 6.1: Alice's private key and its public key.
constexpr uint8_t kAliceSecret[32] = {
    0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1,
    0x72, 0x51, 0xb2, 0x66, 0x45, 0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0,
    0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
constexpr uint8_t kAlicePublic[32] = {
    0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d,
    0xdc, 0xb4, 0x3e, 0xf7, 0x5a, 0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38,
    0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};

// 0 when the fixed-base path gives the known answer and agrees with the
// ladder along a chain of eight multiplications.
int curve25519_basepoint_spot_check(void) {
  uint8_t x[32], y[32];
  // The published answer comes first: it ties the fixed-base path to a value from outside, which
  // mere agreement between the two paths would not do.
  if (curve25519_fixed_base(y, kAliceSecret) != 0 ||
      memcmp(y, kAlicePublic, 32) != 0) {
    return -1;
  }
  // Both chains start from the same secret, a 5 followed by zeros. X25519 clamps it internally: 5
  // AND 248 is 0 and bit 254 is set, so the first multiplier is 2^254.
  uint8_t e1[32] = {5}, e2[32] = {5};
  for (int i = 0; i < 8; ++i) {
    if (curve25519_impl(x, e1, kBasepoint) != 0) return -1;
    // The result code can be ignored: a failure leaves Y all zero, which cannot match X, because
    // the ladder has just succeeded and it refuses all-zero results.
    curve25519_fixed_base(y, e2);
    if (memcmp(x, y, 32) != 0) return -1;
    // Each result becomes the next secret, so one differing round ends the test and eight rounds
    // exercise a run of unrelated multipliers.
    memcpy(e1, x, 32);
    memcpy(e2, x, 32);
  }
  return 0;
}

void pick_curve25519_basepoint_impl(void) {
  // The spot check calls both paths directly and never reads this variable, so setting it
  // beforehand does not influence the outcome.
  curve25519_use_ed = 1;
  if (curve25519_basepoint_spot_check() == 0) return;
  log_warn(LD_BUG | LD_CRYPTO,
           "The ed25519-based curve25519 basepoint multiplication seems "
           "broken; using the curve25519 implementation.");
  curve25519_use_ed = 0;
}

}  // namespace

void curve25519_init(void) {
  // sodium_init returns 0 the first time, 1 when the library is already set up and -1 on failure,
  // hence the comparison with zero. It has to precede the spot check, which already multiplies
  // through libsodium.
  vek_assert(sodium_init() >= 0);
  pick_curve25519_basepoint_impl();
}

// Replaces whatever the spot check chose, without testing. Any value but 1 leads to the ladder,
// and -1 means undecided, so the next base-point multiplication would choose again.
void curve25519_set_impl_params(int use_ed) { curve25519_use_ed = use_ed; }

int curve25519_basepoint_impl(uint8_t *output, const uint8_t *secret) {
  // A call made before curve25519_init still gets an answer: the choice is made here and the
  // multiplication then follows it.
  if (BUG(curve25519_use_ed == -1)) pick_curve25519_basepoint_impl();
  if (curve25519_use_ed == 1) return curve25519_fixed_base(output, secret);
  return curve25519_impl(output, secret, kBasepoint);
}

int curve25519_public_key_is_ok(const curve25519_public_key_t *key) {
  return safe_mem_is_zero(key->public_key, CURVE25519_PUBKEY_LEN) ? 0 : 1;
}

int curve25519_rand_seckey_bytes(uint8_t *out, int extra_strong) {
  if (extra_strong) {
    crypto_strongest_rand(out, CURVE25519_SECKEY_LEN);
  } else {
    crypto_rand(reinterpret_cast<char *>(out), CURVE25519_SECKEY_LEN);
  }
  return 0;
}

int curve25519_secret_key_generate(curve25519_secret_key_t *key_out,
                                   int extra_strong) {
  curve25519_rand_seckey_bytes(key_out->secret_key, extra_strong);
  // Clamping turns a first byte of 0xff into 0xf8 and a last byte of 0xff into 0x7f. The stored
  // key is thus already the number X25519 will use.
  edx_clamp(key_out->secret_key);
  return 0;
}

int curve25519_public_key_generate(curve25519_public_key_t *key_out,
                                   const curve25519_secret_key_t *seckey) {
  curve25519_basepoint_impl(key_out->public_key, seckey->secret_key);
  return 0;
}

int curve25519_keypair_generate(curve25519_keypair_t *keypair_out,
                                int extra_strong) {
  // The secret key must be complete first, since the public key is computed from it.
  curve25519_secret_key_generate(&keypair_out->seckey, extra_strong);
  return curve25519_public_key_generate(&keypair_out->pubkey,
                                        &keypair_out->seckey);
}

void curve25519_handshake(uint8_t *output,
                          const curve25519_secret_key_t *skey,
                          const curve25519_public_key_t *pkey) {
  // The result code is dropped, so a caller learns of a refused point only by testing OUTPUT for
  // all zeros.
  curve25519_impl(output, skey->secret_key, pkey->public_key);
}

int curve25519_keypair_write_to_file(const curve25519_keypair_t *keypair,
                                     const char *fname, const char *tag) {
  // Bytes 0 to 31 hold the secret key and 32 to 63 the public key; the reader depends on the same
  // layout. The buffer is wiped below because it holds a copy of the secret.
  uint8_t contents[CURVE25519_SECKEY_LEN + CURVE25519_PUBKEY_LEN];
  memcpy(contents, keypair->seckey.secret_key, CURVE25519_SECKEY_LEN);
  memcpy(contents + CURVE25519_SECKEY_LEN, keypair->pubkey.public_key,
         CURVE25519_PUBKEY_LEN);
  const int r = crypto_write_tagged_contents_to_file(
      fname, "c25519v1", tag, contents, sizeof contents);
  memwipe(contents, 0, sizeof contents);
  return r;
}

int curve25519_keypair_read_from_file(curve25519_keypair_t *keypair_out,
                                      char **tag_out, const char *fname) {
  uint8_t content[CURVE25519_SECKEY_LEN + CURVE25519_PUBKEY_LEN];
  int r = -1;
  const ssize_t len = crypto_read_tagged_contents_from_file(
      fname, "c25519v1", tag_out, content, sizeof content);
  // Only a full 64 bytes will do. The cast keeps the comparison signed, so a negative error return
  // stays negative. R remains -1 until the key check below has passed as well.
  if (len == ssize_t(sizeof content)) {
    memcpy(keypair_out->seckey.secret_key, content, CURVE25519_SECKEY_LEN);
    // The public key is derived anew and then compared with the stored half, so a damaged or
    // mismatched file is caught before the pair is used.
    curve25519_public_key_generate(&keypair_out->pubkey,
                                   &keypair_out->seckey);
    if (vek_memeq(keypair_out->pubkey.public_key,
                  content + CURVE25519_SECKEY_LEN, CURVE25519_PUBKEY_LEN)) {
      r = 0;
    }
  }
  memwipe(content, 0, sizeof content);
  if (r != 0) {
    // By now the secret may already have been copied out and a tag allocated, even though the keys
    // did not match, so both are undone here.
    memwipe(keypair_out, 0, sizeof *keypair_out);
    vek_free(*tag_out);
  }
  return r;
}
