/*
 * Supplies the parts that certify and end a signed relay document: a check that a certificate
 * vouches for a signing key, armour around raw bytes, an Ed25519 signature over a prefixed SHA-256
 * digest, and an RSA signature block. The armour functions append to the caller's string, while
 * the two signature functions return new strings and leave appending to the caller. No state is
 * kept between calls.
 */
#include "feature/relay/router_sign_internal.h"

#include "feature/dirparse/routerdesc_sig.h"
#include "feature/dirparse/signing.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"

bool relay_doc_ed_chain_ok(const vek_cert_t *cert,
                           const ed25519_keypair_t *signing,
                           const char *what) {
  if (cert->signing_key_included &&
      ed25519_pubkey_eq(&cert->signed_key, &signing->pubkey))
    return true;
  log_warn(LD_BUG, "Tried to sign a %s with a mismatched ed25519 key chain %d",
           what, int(cert->signing_key_included));
  return false;
}

bool relay_doc_armour(std::string *out, std::string_view type,
                      std::string_view raw) {
  // One byte more than the encoded size, as room for a terminator; the resize below cuts the
  // string back to the n characters of text.
  std::string b64(base64_encode_size(raw.size(), BASE64_ENCODE_MULTILINE) + 1,
                  '\0');
  const int n = base64_encode(b64.data(), b64.size(), raw.data(), raw.size(),
                              BASE64_ENCODE_MULTILINE);
  if (n < 0)
    return false;
  b64.resize(size_t(n));
  // Nothing is appended before the encoding has succeeded, so on failure the caller's string is
  // unchanged.
  out->append("-----BEGIN ").append(type).append("-----\n");
  out->append(b64);
  out->append("-----END ").append(type).append("-----\n");
  return true;
}

bool relay_doc_armour_cert(std::string *out, std::string_view type,
                           const vek_cert_t *cert) {
  return relay_doc_armour(
      out, type,
      std::string_view(reinterpret_cast<const char *>(cert->encoded),
                       cert->encoded_len));
}

std::string relay_doc_ed_signature(std::string_view doc,
                                   const ed25519_keypair_t *signing) {
  crypto_digest_t *d = crypto_digest256_new(DIGEST_SHA256);
  // The minus one keeps the prefix's terminating NUL out of the hash.
  crypto_digest_add_bytes(d, ROUTER_DESC_ED_SIG_PREFIX,
                          sizeof(ROUTER_DESC_ED_SIG_PREFIX) - 1);
  crypto_digest_add_bytes(d, doc.data(), doc.size());
  uint8_t digest[DIGEST256_LEN];
  crypto_digest_get_digest(d, reinterpret_cast<char *>(digest),
                           sizeof(digest));
  crypto_digest_free(d);
  ed25519_signature_t sig;
  ed25519_sign(&sig, digest, sizeof(digest), signing);
  char b64[ED25519_SIG_BASE64_LEN + 1];
  ed25519_signature_to_base64(b64, &sig);
  return b64;
}

std::string relay_doc_rsa_signature(const char *digest,
                                    crypto_pk_t *identity) {
  // The smart pointer owns the block and frees it once its text has been copied.
  string_ptr block(router_get_dirobj_signature(digest, DIGEST_LEN, identity));
  return block ? std::string(block.get()) : std::string();
}
