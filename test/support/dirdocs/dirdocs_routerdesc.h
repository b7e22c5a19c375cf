// Test helper: signed router descriptors and extra-info documents of
// relays with fresh keys, written from the descriptor grammar and signed
// with the project's own signing code (never through the parser). A test
// renders a good document, or bends one field, or edits the unsigned body
// with the line edits of dirdocs_text.h and signs it again, so that
// exactly one check fails. Links vek_test_dirdocs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"

struct crypto_pk_t;

// One relay's keys, all made fresh: RSA identity and TAP onion key (1024
// bits, for speed), Ed25519 master and signing key pairs, the ntor key
// pair, and one family key pair. Owns them all.
class dirdocs_relay_keys {
 public:
  dirdocs_relay_keys();
  ~dirdocs_relay_keys();
  dirdocs_relay_keys(const dirdocs_relay_keys &) = delete;
  dirdocs_relay_keys &operator=(const dirdocs_relay_keys &) = delete;

  crypto_pk_t *identity() const { return identity_; }
  crypto_pk_t *onion() const { return onion_; }
  const ed25519_keypair_t &master() const { return master_; }
  const ed25519_keypair_t &signing() const { return signing_; }
  const curve25519_keypair_t &ntor() const { return ntor_; }
  const ed25519_keypair_t &family() const { return family_; }
  // The raw 20-byte identity digest and its upper-case hexadecimal form.
  std::string id_digest() const;
  std::string id_hex() const;
  // Takes OTHER's Ed25519 identity: two relays claiming one identity.
  void share_master(const dirdocs_relay_keys &other) {
    master_ = other.master_;
  }
  // Takes OTHER's RSA identity: one relay with new Ed25519 keys.
  void share_identity(const dirdocs_relay_keys &other);

 private:
  crypto_pk_t *identity_;
  crypto_pk_t *onion_;
  ed25519_keypair_t master_, signing_, family_;
  curve25519_keypair_t ntor_;
};

// What a descriptor says; every field defaults to a good descriptor.
struct dirdocs_routerdesc_fields {
  std::string nickname = "relay";
  std::string address = "127.0.0.1";
  uint16_t or_port = 9001, dir_port = 0;
  time_t published = 0;  // 0: now - 1 hour
  // The certificates are made at CERT_TIME (0: PUBLISHED) for
  // CERT_LIFETIME seconds.
  time_t cert_time = 0;
  time_t cert_lifetime = 30 * 86400;
  std::string bandwidth = "1000000 2000000 500000";
  std::string platform = "Vek 0.1.0 on Linux";  // "" for no line
  std::string proto =
      "Cons=1-2 Desc=1-2 DirCache=2 HSDir=2 HSIntro=4-5 HSRend=1-2 "
      "Link=1-5 LinkAuth=1,3 Microdesc=1-2 Relay=1-4";
  std::string contact;  // "" for no line
  bool with_tap = true;  // "onion-key" and "onion-key-crosscert"
  // The policy lines, each with its newline.
  std::string policy = "reject *:*\n";
  std::string ipv6_policy;  // "" for no "ipv6-policy" line
  std::string family;       // the "family" arguments; "" for no line
  bool family_cert = false;  // a "family-cert" by the keys' family key
  // Raw digests of the extra-info document; "" for no line.
  std::string extra_info_digest, extra_info_digest256;
  std::string or_address;  // "[::1]:9001"; "" for no line
  // Whole lines added after "ntor-onion-key".
  std::string extra_lines;
};

// The descriptor up to, not including, its "router-sig-ed25519" line.
std::string dirdocs_routerdesc_body(const dirdocs_relay_keys &keys,
                                    const dirdocs_routerdesc_fields &fields);
// BODY (a descriptor or extra-info document up to its Ed25519 signature)
// signed by the keys: the "router-sig-ed25519" line over the signature
// prefix and BODY, then "router-signature" by the RSA identity key.
std::string dirdocs_sign_relay_document(const dirdocs_relay_keys &keys,
                                        const std::string &body);
// A whole signed descriptor.
std::string dirdocs_routerdesc(const dirdocs_relay_keys &keys,
                               const dirdocs_routerdesc_fields &fields = {});

// What an extra-info document says.
struct dirdocs_extrainfo_fields {
  std::string nickname = "relay";
  time_t published = 0;  // 0: now - 1 hour
  time_t cert_time = 0;  // 0: PUBLISHED
  time_t cert_lifetime = 30 * 86400;
  std::string extra_lines;  // whole lines added after "published"
};

// The extra-info document up to its Ed25519 signature, and signed.
std::string dirdocs_extrainfo_body(const dirdocs_relay_keys &keys,
                                   const dirdocs_extrainfo_fields &fields);
std::string dirdocs_extrainfo(const dirdocs_relay_keys &keys,
                              const dirdocs_extrainfo_fields &fields = {});
// The raw SHA-1 digest of a document's RSA-signed part, as descriptors
// name their extra-info document.
std::string dirdocs_signed_digest(const std::string &doc);

// The armoured Ed25519 certificate of TYPE over SIGNED_KEY by SIGNER,
// including the signer's key, made at NOW for LIFETIME seconds.
std::string dirdocs_ed_cert(const ed25519_keypair_t &signer, uint8_t type,
                            const ed25519_public_key_t &signed_key,
                            time_t now, time_t lifetime);

// Removes from TEXT the first item of KEYWORD that is not on the first
// line (its keyword line and the object block right after it) and
// returns it; "" when there is none.
std::string dirdocs_cut_item(std::string *text, const std::string &keyword);
