/*
 * Builds the text of a directory key certificate and signs it with freshly generated RSA keys. A
 * test_authority supplies the two keys, and make_authcert appends the lines in order, taking each
 * default from the authority or the clock where a field is zero, empty or null. Order matters
 * because the closing signature covers all the text before it.
 */
#include "support/authcert_maker.h"

#include <cstring>

#include "feature/dirparse/signing.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"

namespace {

crypto_pk_t *new_key() {
  crypto_pk_t *key = crypto_pk_new();
  // A failed generation ends the process, so callers need no error check.
  if (crypto_pk_generate_key_with_bits(key, 1024) < 0)
    abort();
  return key;
}

std::string digest_of(crypto_pk_t *key) {
  char d[DIGEST_LEN];
  crypto_pk_get_digest(key, d);
  // The explicit length keeps zero bytes, which a raw digest may contain.
  return std::string(d, DIGEST_LEN);
}

std::string hex_of(const std::string &raw) {
  return hex_str(raw.data(), raw.size());
}

std::string iso(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

}  // namespace

test_authority::test_authority() : identity_(new_key()), signing_(new_key()) {}

test_authority::~test_authority() {
  crypto_pk_free(identity_);
  crypto_pk_free(signing_);
}

std::string test_authority::id_digest() const { return digest_of(identity_); }
std::string test_authority::id_hex() const { return hex_of(id_digest()); }
std::string test_authority::sk_digest() const { return digest_of(signing_); }
std::string test_authority::sk_hex() const { return hex_of(sk_digest()); }

// Frees the old key, so a pointer taken earlier from signing() dangles afterwards.
void test_authority::rotate_signing_key() {
  crypto_pk_free(signing_);
  signing_ = new_key();
}

std::string signature_block(const std::string &digest, crypto_pk_t *key,
                            const std::string &type) {
  char *block = router_get_dirobj_signature(digest.data(), digest.size(), key);
  std::string text(block);
  vek_free(block);
  // Only the label changes, after signing, so the signature bytes stay as they were: with type "ID
  // SIGNATURE", "BEGIN SIGNATURE-----" becomes "BEGIN ID SIGNATURE-----".
  for (const char *edge : {"BEGIN ", "END "}) {
    const size_t at = text.find(std::string(edge) + "SIGNATURE-----");
    text.replace(at + strlen(edge), strlen("SIGNATURE"), type);
  }
  return text;
}

std::string public_key_pem(crypto_pk_t *key) {
  char *pem = nullptr;
  size_t len = 0;
  crypto_pk_write_public_key_to_string(key, &pem, &len);
  std::string text(pem);
  vek_free(pem);
  return text;
}

std::string make_authcert(const test_authority &auth,
                          const cert_fields &fields) {
  const time_t published =
      fields.published ? fields.published : time(nullptr) - 86400;
  // Counts from the publication time, not from now: with both fields zero, the certificate expires
  // 89 days ahead.
  const time_t expires =
      fields.expires ? fields.expires : published + 90 * 86400;
  std::string text = "dir-key-certificate-version " + fields.version + "\n";
  if (!fields.dir_address.empty())
    text += "dir-address " + fields.dir_address + "\n";
  text += "fingerprint " +
          (fields.fingerprint.empty() ? auth.id_hex() : fields.fingerprint) +
          "\n";
  text += fields.extra_lines;
  text += "dir-key-published " + iso(published) + "\n";
  text += "dir-key-expires " + iso(expires) + "\n";
  text += "dir-identity-key\n" + public_key_pem(auth.identity());
  text += "dir-signing-key\n" + public_key_pem(auth.signing());
  // The crosscert signs the raw identity digest, not the certificate text.
  text += "dir-key-crosscert\n" +
          signature_block(auth.id_digest(),
                          fields.crosscert_key ? fields.crosscert_key
                                               : auth.signing(),
                          fields.crosscert_type);
  // Appended before hashing, so the digest runs from the version line through this line's newline.
  text += "dir-key-certification\n";
  char digest[DIGEST_LEN];
  crypto_digest(digest, text.data(), text.size());
  text += signature_block(std::string(digest, DIGEST_LEN),
                          fields.certification_key ? fields.certification_key
                                                   : auth.identity(),
                          "SIGNATURE");
  return text;
}
