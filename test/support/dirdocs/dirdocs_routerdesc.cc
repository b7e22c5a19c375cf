/*
 * Writes router descriptors and extra-info documents as text and signs them with a relay's own
 * keys. A body function turns the fields into lines, making the certificates as it goes, and
 * dirdocs_sign_relay_document then adds the Ed25519 signature followed by the RSA one. Since the
 * body is a plain string between those two steps, a caller can edit it and still get signatures
 * that match. Certificates are not stored with the keys, so a key shared from another relay has to
 * be in place before the body is written.
 */
#include "support/dirdocs/dirdocs_routerdesc.h"

#include <cstring>

#include "feature/dirparse/routerdesc_sig.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/authcert_maker.h"
#include "support/dirdocs/dirdocs_text.h"

namespace {

// The caller owns the key and frees it with crypto_pk_free.
crypto_pk_t *new_rsa_key() {
  crypto_pk_t *key = crypto_pk_new();
  crypto_pk_generate_key_with_bits(key, 1024);
  return key;
}

// "-----BEGIN TYPE-----", RAW in base64 lines, "-----END TYPE-----".
std::string armour(const std::string &type, const std::string &raw) {
  // The extra byte is room for the terminating NUL; the resize below cuts the string back to the
  // encoded characters, or to nothing when encoding fails.
  std::string b64(base64_encode_size(raw.size(), BASE64_ENCODE_MULTILINE) + 1,
                  '\0');
  const int n = base64_encode(b64.data(), b64.size(), raw.data(), raw.size(),
                              BASE64_ENCODE_MULTILINE);
  b64.resize(n < 0 ? 0 : size_t(n));
  return "-----BEGIN " + type + "-----\n" + b64 + "-----END " + type +
         "-----\n";
}

// Takes ownership of CERT and frees it, so callers can pass a newly made certificate straight in.
// The added newline lets the next item start on its own line.
std::string armoured_cert(vek_cert_t *cert) {
  char *text = nullptr;
  vek_cert_encode_ed22519(cert, &text);
  std::string out = std::string(text) + "\n";
  vek_free(text);
  vek_cert_free(cert);
  return out;
}

std::string ed_b64(const ed25519_public_key_t &key) {
  char b64[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(b64, &key);
  return b64;
}

// Zero stands for "not given", so a field cannot ask for the epoch itself.
time_t or_now(time_t t, time_t fallback) { return t ? t : fallback; }

// "identity-ed25519" with the signing key certified by the master key.
std::string identity_lines(const dirdocs_relay_keys &keys, time_t cert_time,
                           time_t lifetime) {
  return "identity-ed25519\n" +
         dirdocs_ed_cert(keys.master(), CERT_TYPE_ID_SIGNING,
                         keys.signing().pubkey, cert_time, lifetime);
}

std::string fingerprint_line(const dirdocs_relay_keys &keys) {
  const std::string hex = keys.id_hex();
  std::string line = "fingerprint";
  // The 40 digits of a 20-byte digest come out as ten groups of four.
  for (size_t i = 0; i < hex.size(); i += 4)
    line += " " + hex.substr(i, 4);
  return line + "\n";
}

std::string crosscert_lines(const dirdocs_relay_keys &keys,
                            const dirdocs_routerdesc_fields &f,
                            time_t cert_time) {
  std::string out;
  if (f.with_tap) {
    int len = 0;
    // This cross-certificate is raw binary whose length comes back through LEN, so it is armoured
    // here, while the ntor one below is an Ed25519 certificate with an encoder of its own.
    uint8_t *cc = make_tap_onion_key_crosscert(
        keys.onion(), &keys.master().pubkey, keys.identity(), &len);
    out += "onion-key-crosscert\n" +
           armour("CROSSCERT",
                  std::string(reinterpret_cast<char *>(cc), size_t(len)));
    vek_free(cc);
  }
  int sign = 0;
  // A curve25519 public key does not fix the sign of the matching Ed25519 key. The sign bit is
  // therefore handed back separately and written on the keyword line, where a verifier needs it to
  // rebuild the key.
  vek_cert_t *ntor_cc = make_ntor_onion_key_crosscert(
      &keys.ntor(), &keys.master().pubkey, cert_time, f.cert_lifetime, &sign);
  out += "ntor-onion-key-crosscert " + std::to_string(sign) + "\n" +
         armoured_cert(ntor_cc);
  return out;
}

std::string family_lines(const dirdocs_relay_keys &keys,
                         const dirdocs_routerdesc_fields &f,
                         time_t cert_time) {
  std::string out;
  if (!f.family.empty())
    out += "family " + f.family + "\n";
  if (f.family_cert)
    out += "family-cert\n" +
           dirdocs_ed_cert(keys.family(), CERT_TYPE_FAMILY_V1,
                           keys.master().pubkey, cert_time, f.cert_lifetime);
  return out;
}

}  // namespace

dirdocs_relay_keys::dirdocs_relay_keys()
    : identity_(new_rsa_key()), onion_(new_rsa_key()) {
  ed25519_keypair_generate(&master_, 0);
  ed25519_keypair_generate(&signing_, 0);
  ed25519_keypair_generate(&family_, 0);
  curve25519_keypair_generate(&ntor_, 0);
}

dirdocs_relay_keys::~dirdocs_relay_keys() {
  crypto_pk_free(identity_);
  crypto_pk_free(onion_);
}

// The old key is released first, and the duplicate gives this object a handle of its own, so both
// destructors can free theirs.
void dirdocs_relay_keys::share_identity(const dirdocs_relay_keys &other) {
  crypto_pk_free(identity_);
  identity_ = crypto_pk_dup_key(other.identity_);
}

std::string dirdocs_relay_keys::id_digest() const {
  char d[DIGEST_LEN];
  crypto_pk_get_digest(identity_, d);
  // The length is passed explicitly because a raw digest may contain zero bytes.
  return std::string(d, DIGEST_LEN);
}

std::string dirdocs_relay_keys::id_hex() const {
  return dirdocs_hex(id_digest());
}

std::string dirdocs_ed_cert(const ed25519_keypair_t &signer, uint8_t type,
                            const ed25519_public_key_t &signed_key,
                            time_t now, time_t lifetime) {
  return armoured_cert(vek_cert_create_ed25519(&signer, type, &signed_key,
                                               now, lifetime,
                                               CERT_FLAG_INCLUDE_SIGNING_KEY));
}

std::string dirdocs_routerdesc_body(const dirdocs_relay_keys &keys,
                                    const dirdocs_routerdesc_fields &f) {
  // Without a given time the result depends on the clock, so a test that needs repeatable text
  // must set it. The certificates follow the publication time, not the present: at 1800000000 both
  // defaults are 1799996400.
  const time_t published = or_now(f.published, time(nullptr) - 3600);
  const time_t cert_time = or_now(f.cert_time, published);
  std::string d = "router " + f.nickname + " " + f.address + " " +
                  std::to_string(f.or_port) + " 0 " +
                  std::to_string(f.dir_port) + "\n";
  d += identity_lines(keys, cert_time, f.cert_lifetime);
  d += "master-key-ed25519 " + ed_b64(keys.master().pubkey) + "\n";
  if (!f.or_address.empty())
    d += "or-address " + f.or_address + "\n";
  if (!f.platform.empty())
    d += "platform " + f.platform + "\n";
  d += "proto " + f.proto + "\n";
  d += "published " + dirdocs_iso(published) + "\n";
  d += fingerprint_line(keys);
  d += "uptime 3600\n";
  d += "bandwidth " + f.bandwidth + "\n";
  // The SHA-1 digest decides whether the line exists; a SHA-256 digest set alone writes nothing.
  // The first is written in hexadecimal, the second in base64.
  if (!f.extra_info_digest.empty()) {
    d += "extra-info-digest " + dirdocs_hex(f.extra_info_digest);
    if (!f.extra_info_digest256.empty())
      d += " " + dirdocs_b64(f.extra_info_digest256);
    d += "\n";
  }
  if (f.with_tap)
    d += "onion-key\n" + public_key_pem(keys.onion());
  d += "signing-key\n" + public_key_pem(keys.identity());
  d += crosscert_lines(keys, f, cert_time);
  d += family_lines(keys, f, cert_time);
  if (!f.contact.empty())
    d += "contact " + f.contact + "\n";
  char ntor[CURVE25519_BASE64_PADDED_LEN + 1];
  curve25519_public_to_base64(ntor, &keys.ntor().pubkey, false);
  d += std::string("ntor-onion-key ") + ntor + "\n";
  d += f.extra_lines;
  // The policy is copied as it stands, so it must bring its own newlines.
  d += f.policy;
  if (!f.ipv6_policy.empty())
    d += "ipv6-policy " + f.ipv6_policy + "\n";
  return d;
}

std::string dirdocs_sign_relay_document(const dirdocs_relay_keys &keys,
                                        const std::string &body) {
  // The Ed25519 signature covers the keyword and the space after it as well as the body, so both
  // are appended before hashing. What gets signed is the SHA-256 digest of prefix and text, not
  // the text itself.
  std::string doc = body + "router-sig-ed25519 ";
  const std::string digest = dirdocs_sha256(ROUTER_DESC_ED_SIG_PREFIX + doc);
  ed25519_signature_t sig;
  ed25519_sign(&sig, reinterpret_cast<const uint8_t *>(digest.data()),
               digest.size(), &keys.signing());
  char sig64[ED25519_SIG_BASE64_LEN + 1];
  ed25519_signature_to_base64(sig64, &sig);
  doc += std::string(sig64) + "\nrouter-signature\n";
  // The RSA digest runs through the newline after "router-signature" and so covers the Ed25519
  // signature too; this is why the Ed25519 line must be complete first.
  return doc + signature_block(dirdocs_sha1(doc), keys.identity());
}

std::string dirdocs_routerdesc(const dirdocs_relay_keys &keys,
                               const dirdocs_routerdesc_fields &fields) {
  return dirdocs_sign_relay_document(keys,
                                     dirdocs_routerdesc_body(keys, fields));
}

std::string dirdocs_extrainfo_body(const dirdocs_relay_keys &keys,
                                   const dirdocs_extrainfo_fields &f) {
  const time_t published = or_now(f.published, time(nullptr) - 3600);
  const time_t cert_time = or_now(f.cert_time, published);
  std::string d = "extra-info " + f.nickname + " " + keys.id_hex() + "\n";
  d += identity_lines(keys, cert_time, f.cert_lifetime);
  d += "published " + dirdocs_iso(published) + "\n";
  d += f.extra_lines;
  d += "write-history " + dirdocs_iso(published) + " (900 s) 1024,2048\n";
  d += "read-history " + dirdocs_iso(published) + " (900 s) 4096,8192\n";
  return d;
}

std::string dirdocs_extrainfo(const dirdocs_relay_keys &keys,
                              const dirdocs_extrainfo_fields &fields) {
  return dirdocs_sign_relay_document(keys,
                                     dirdocs_extrainfo_body(keys, fields));
}

// Hashes the same bytes as the RSA step of dirdocs_sign_relay_document, from the start through the
// "router-signature" line. DOC must contain that line.
std::string dirdocs_signed_digest(const std::string &doc) {
  const size_t at = doc.find("\nrouter-signature\n");
  return dirdocs_sha1(doc.substr(0, at + strlen("\nrouter-signature\n")));
}

std::string dirdocs_cut_item(std::string *text, const std::string &keyword) {
  size_t at = std::string::npos;
  // A keyword ends at a newline or a space, so "onion-key" does not match "onion-key-crosscert".
  // The earlier of the two hits wins, and npos, being the largest value, loses to a real one.
  for (const char *next : {"\n", " "}) {
    const size_t found = text->find("\n" + keyword + next);
    if (found < at)
      at = found;
  }
  if (at == std::string::npos)
    return "";
  // Steps over the newline that was matched, which belongs to the line before and must stay in the
  // text.
  ++at;
  size_t end = text->find('\n', at) + 1;
  // An object block counts as part of the item only when it starts on the very next line; the cut
  // then runs through its END line.
  if (text->compare(end, strlen("-----BEGIN "), "-----BEGIN ") == 0)
    end = text->find('\n', text->find("-----END ", end)) + 1;
  std::string item = text->substr(at, end - at);
  text->erase(at, end - at);
  return item;
}
