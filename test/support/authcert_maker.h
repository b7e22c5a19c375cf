// Test helper: directory-authority key sets and their key certificates,
// written from the certificate grammar and signed with the project's own
// signature-block writer (never through the parser). Fields can be bent
// one at a time so that a test breaks exactly one check. Links
// vek_test_authcert.
#pragma once

#include <ctime>
#include <string>

struct crypto_pk_t;

// An authority's identity key and current signing key (1024-bit RSA, for
// speed). Owns both.
class test_authority {
 public:
  test_authority();
  ~test_authority();
  test_authority(const test_authority &) = delete;
  test_authority &operator=(const test_authority &) = delete;

  crypto_pk_t *identity() const { return identity_; }
  crypto_pk_t *signing() const { return signing_; }
  // Raw 20-byte digests and their upper-case hexadecimal forms.
  std::string id_digest() const;
  std::string id_hex() const;
  std::string sk_digest() const;
  std::string sk_hex() const;
  // Replaces the signing key with a fresh one.
  void rotate_signing_key();

 private:
  crypto_pk_t *identity_;
  crypto_pk_t *signing_;
};

// What a certificate says; every field defaults to a good certificate.
struct cert_fields {
  time_t published = 0;  // 0: now - 1 day
  time_t expires = 0;    // 0: published + 90 days
  std::string version = "3";
  std::string dir_address;        // "" for no "dir-address" line
  std::string fingerprint;        // "" for the identity's own
  std::string extra_lines;        // whole lines inserted after "fingerprint"
  std::string crosscert_type = "ID SIGNATURE";  // object type
  crypto_pk_t *crosscert_key = nullptr;      // null: the signing key
  crypto_pk_t *certification_key = nullptr;  // null: the identity key
};

// A complete certificate text of AUTH with FIELDS.
std::string make_authcert(const test_authority &auth,
                          const cert_fields &fields = {});
// The PEM text of KEY's public part.
std::string public_key_pem(crypto_pk_t *key);
// The project writer's signature block of DIGEST (raw bytes) by KEY, with
// its object type set to TYPE.
std::string signature_block(const std::string &digest, crypto_pk_t *key,
                            const std::string &type = "SIGNATURE");
