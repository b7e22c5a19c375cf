// RSA cross-certificates: the RSA identity key's signature over the
// Ed25519 master key (the rsa_ed_crosscert record), and the check of the
// TAP onion key's signature over both identities.
#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "quenlet/link_handshake.h"

namespace {

// Mixed into the digest that the RSA key signs, so that no other RSA
// signature of the relay can pass for a cross-certificate. Every peer of
// the network uses these exact 37 bytes.
constexpr char kCrosscertPrefix[] = "Vek RSA->Ed25519 link cross-cert, v1.";
static_assert(sizeof(kCrosscertPrefix) - 1 == 37);

// The largest RSA identity key we sign or check with, in bytes.
constexpr size_t kMaxRsaKeyBytes = 128;

// The signed part of a cross-certificate: the key and the expiry hour.
constexpr size_t kSignedLen = ED25519_PUBKEY_LEN + 4;

using crosscert_ptr =
    std::unique_ptr<rsa_ed_crosscert_t, free_with<rsa_ed_crosscert_free_>>;

// SHA-256 of the label followed by the SIGNED_LEN signed bytes.
void crosscert_digest(uint8_t out[DIGEST256_LEN], const uint8_t *signed_part,
                      size_t signed_len) {
  const size_t prefix_len = sizeof(kCrosscertPrefix) - 1;
  auto buf = std::make_unique<char[]>(prefix_len + signed_len);
  memcpy(buf.get(), kCrosscertPrefix, prefix_len);
  memcpy(buf.get() + prefix_len, signed_part, signed_len);
  crypto_digest256(reinterpret_cast<char *>(out), buf.get(),
                   prefix_len + signed_len, DIGEST_SHA256);
}

// Logs why a cross-certificate was refused and returns CODE.
int crosscert_refused(const char *why, int code) {
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Received a bad RSA->Ed25519 crosscert: %s", why);
  return code;
}

}  // namespace

ssize_t vek_make_rsa_ed25519_crosscert(const ed25519_public_key_t *ed_key,
                                       const crypto_pk_t *rsa_key,
                                       time_t expires, uint8_t **cert_out) {
  vek_assert_nonfatal(expires >= 15 * 365 * 86400);
  const size_t key_len = crypto_pk_keysize(rsa_key);
  crosscert_ptr cc(rsa_ed_crosscert_new());
  memcpy(rsa_ed_crosscert_getarray_ed_key(cc.get()), ed_key->pubkey,
         ED25519_PUBKEY_LEN);
  const int64_t hours = (int64_t(expires) + 3599) / 3600;
  rsa_ed_crosscert_set_expiration(
      cc.get(), hours > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(hours));
  rsa_ed_crosscert_set_sig_len(cc.get(), uint8_t(key_len));
  rsa_ed_crosscert_setlen_sig(cc.get(), key_len);

  const ssize_t alloc_len = rsa_ed_crosscert_encoded_len(cc.get());
  vek_assert(alloc_len > 0);
  uint8_t *res = static_cast<uint8_t *>(vek_malloc_zero(size_t(alloc_len)));
  const ssize_t sz = rsa_ed_crosscert_encode(res, size_t(alloc_len), cc.get());
  vek_assert(sz > 0 && sz <= alloc_len);

  uint8_t digest[DIGEST256_LEN];
  crosscert_digest(digest, res, kSignedLen);
  const int siglen = crypto_pk_private_sign(
      rsa_key,
      reinterpret_cast<char *>(rsa_ed_crosscert_getarray_sig(cc.get())),
      key_len, reinterpret_cast<const char *>(digest), sizeof(digest));
  vek_assert(siglen > 0 && size_t(siglen) <= key_len && siglen <= 255);
  rsa_ed_crosscert_set_sig_len(cc.get(), uint8_t(siglen));
  rsa_ed_crosscert_setlen_sig(cc.get(), size_t(siglen));

  const ssize_t final_len =
      rsa_ed_crosscert_encode(res, size_t(alloc_len), cc.get());
  vek_assert(final_len > 0);
  *cert_out = res;
  return final_len;
}

int rsa_ed25519_crosscert_check(const uint8_t *crosscert, size_t crosscert_len,
                                const crypto_pk_t *rsa_id_key,
                                const ed25519_public_key_t *master_key,
                                time_t reject_if_expired_before) {
  if (BUG(crypto_pk_keysize(rsa_id_key) > kMaxRsaKeyBytes))
    return -1;
  if (BUG(!crosscert))
    return -1;
  rsa_ed_crosscert_t *parsed = nullptr;
  const ssize_t got = rsa_ed_crosscert_parse(&parsed, crosscert, crosscert_len);
  crosscert_ptr cc(parsed);
  if (got < 0 || size_t(got) != crosscert_len)
    return crosscert_refused("Unparseable or overlong crosscert", -2);
  if (vek_memneq(rsa_ed_crosscert_getconstarray_ed_key(cc.get()),
                 master_key->pubkey, ED25519_PUBKEY_LEN))
    return crosscert_refused("Crosscert did not match Ed25519 key", -3);
  // In 64 bits: a peer's hour count near the top of its field stays in the
  // future instead of wrapping into the past.
  const int64_t expires =
      int64_t(rsa_ed_crosscert_get_expiration(cc.get())) * 3600;
  if (reject_if_expired_before < 0 || expires < reject_if_expired_before)
    return crosscert_refused("Crosscert is expired", -4);

  uint8_t digest[DIGEST256_LEN];
  crosscert_digest(
      digest, crosscert,
      size_t(rsa_ed_crosscert_get_end_of_signed(cc.get()) - crosscert));
  char signed_data[kMaxRsaKeyBytes];
  const int signed_data_len = crypto_pk_public_checksig(
      rsa_id_key, signed_data, sizeof(signed_data),
      reinterpret_cast<const char *>(
          rsa_ed_crosscert_getconstarray_sig(cc.get())),
      rsa_ed_crosscert_getlen_sig(cc.get()));
  if (signed_data_len < int(DIGEST256_LEN))
    return crosscert_refused(
        "Bad signature, or length of signed data not as expected", -5);
  if (vek_memneq(signed_data, digest, DIGEST256_LEN))
    return crosscert_refused(
        "The signature was good, but it didn't match the data", -6);
  return 0;
}

int check_tap_onion_key_crosscert(const uint8_t *crosscert, int crosscert_len,
                                  const crypto_pk_t *onion_pkey,
                                  const ed25519_public_key_t *master_id_pkey,
                                  const uint8_t *rsa_id_digest) {
  if (!crosscert || crosscert_len <= 0)
    return -1;
  const size_t key_len = crypto_pk_keysize(onion_pkey);
  auto signed_data = std::make_unique<char[]>(key_len);
  const int n = crypto_pk_public_checksig(
      onion_pkey, signed_data.get(), key_len,
      reinterpret_cast<const char *>(crosscert), size_t(crosscert_len));
  if (n < 0)
    return -1;
  if (size_t(n) < DIGEST_LEN + ED25519_PUBKEY_LEN) {
    log_warn(LD_DIR, "Short signature on cross-certification with TAP key");
    return -1;
  }
  if (vek_memneq(signed_data.get(), rsa_id_digest, DIGEST_LEN) ||
      vek_memneq(signed_data.get() + DIGEST_LEN, master_id_pkey->pubkey,
                 ED25519_PUBKEY_LEN)) {
    log_warn(LD_DIR, "Incorrect cross-certification with TAP key");
    return -1;
  }
  return 0;
}
