/*
 * Builds an onion-service descriptor in memory and turns it into signed text with the daemon's
 * encoder. The constructor makes the keys and the subcredential first, then fills the plaintext
 * part, the client layer and the introduction points, since the later parts use the earlier keys.
 * encode() reads the finished structure with the signing key and the cookie. The resign functions
 * put a new signature on text that a test has edited.
 */
#include "support/dirdocs/dirdocs_hsdesc.h"

#include <cstring>

#include "core/or/circuit/link_specifier.h"
#include "feature/hs/hs_desc_internal.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"

namespace {

constexpr time_t kCertLifetime = 54 * 3600;

hs_desc_intro_point_t *make_intro_point(const ed25519_keypair_t &signing,
                                        time_t now, int index, bool legacy) {
  hs_desc_intro_point_t *ip = hs_desc_intro_point_new();
  vek_addr_port_t ap{};
  vek_addr_from_ipv4h(&ap.addr, 0x7f000001);
  ap.port = uint16_t(9000 + index);
  smartlist_add(ip->link_specifiers, link_specifier_new_ipv4(&ap));
  uint8_t id[20];
  crypto_rand(reinterpret_cast<char *>(id), sizeof(id));
  smartlist_add(ip->link_specifiers, link_specifier_new_legacy_id(id));
  ed25519_keypair_t relay_ed{};
  ed25519_keypair_generate(&relay_ed, 0);
  smartlist_add(ip->link_specifiers,
                link_specifier_new_ed25519_id(relay_ed.pubkey.pubkey));

  curve25519_keypair_t onion{}, enc{};
  curve25519_keypair_generate(&onion, 0);
  curve25519_keypair_generate(&enc, 0);
  ip->onion_key = onion.pubkey;
  ip->enc_key = enc.pubkey;
  ed25519_keypair_t auth{};
  ed25519_keypair_generate(&auth, 0);
  ip->auth_key_cert = vek_cert_create_ed25519(
      &signing, CERT_TYPE_AUTH_HS_IP_KEY, &auth.pubkey, now, kCertLifetime,
      CERT_FLAG_INCLUDE_SIGNING_KEY);
  ed25519_public_key_t enc_ed{};
  // The certificate call takes an Ed25519 key, so the Curve25519 encryption key is first converted
  // to its Ed25519 form, with sign bit 0.
  ed25519_public_key_from_curve25519_public_key(&enc_ed, &enc.pubkey, 0);
  ip->enc_key_cert = vek_cert_create_ed25519(
      &signing, CERT_TYPE_CROSS_HS_IP_KEYS, &enc_ed, now, kCertLifetime,
      CERT_FLAG_INCLUDE_SIGNING_KEY);
  if (legacy) {
    ip->legacy.key = crypto_pk_new();
    vek_assert(crypto_pk_generate_key_with_bits(ip->legacy.key, 1024) == 0);
    // This call takes an expiry time where the certificates above take a start and a lifetime,
    // hence the sum. It returns the encoded length, which must be stored beside the buffer.
    const ssize_t len = vek_make_rsa_ed25519_crosscert(
        &signing.pubkey, ip->legacy.key, now + kCertLifetime,
        &ip->legacy.cert.encoded);
    vek_assert(len > 0);
    ip->legacy.cert.len = size_t(len);
  }
  return ip;
}

}  // namespace

dirdocs_hsdesc::dirdocs_hsdesc(const dirdocs_hsdesc_params &p) {
  const time_t now = p.now ? p.now : approx_time();
  if (p.identity)
    identity = *p.identity;
  else
    ed25519_keypair_generate(&identity, 0);
  // The blinded key follows from the identity and the period, with no extra secret given. A fixed
  // identity and period therefore give the same blinded key again.
  hs_build_blinded_keypair(&identity, nullptr, 0, p.period, &blinded);
  if (p.signing)
    signing = *p.signing;
  else
    ed25519_keypair_generate(&signing, 0);
  // The subcredential takes both public keys as input, so it has to come after the blinding.
  hs_get_subcredential(&identity.pubkey, &blinded.pubkey, &subcred);

  desc = static_cast<hs_descriptor_t *>(vek_malloc_zero(sizeof(*desc)));
  desc->subcredential = subcred;
  hs_desc_plaintext_data_t &pt = desc->plaintext_data;
  pt.version = 3;
  pt.lifetime_sec = p.lifetime_sec;
  // This is the first link of the chain: the blinded key certifies the signing key, which in turn
  // signs the introduction point certificates and the whole document.
  pt.signing_key_cert = vek_cert_create_ed25519(
      &blinded, CERT_TYPE_SIGNING_HS_DESC, &signing.pubkey, now,
      kCertLifetime, CERT_FLAG_INCLUDE_SIGNING_KEY);
  pt.signing_pubkey = signing.pubkey;
  pt.blinded_pubkey = blinded.pubkey;
  pt.revision_counter = p.revision;

  hs_desc_superencrypted_data_t &sup = desc->superencrypted_data;
  curve25519_keypair_t ephemeral{};
  // One ephemeral key pair serves all the clients. Its public half goes into the descriptor and
  // its secret half is needed for each entry below, so real clients can only be added inside this
  // constructor.
  curve25519_keypair_generate(&ephemeral, 0);
  sup.auth_ephemeral_pubkey = ephemeral.pubkey;
  sup.clients = smartlist_new();
  if (p.n_clients > 0)
    crypto_rand(reinterpret_cast<char *>(cookie), sizeof(cookie));
  for (int i = 0; i < p.n_clients; ++i) {
    curve25519_keypair_t kp{};
    // Only client 0 can be given by the caller; later ones get fresh keys. All pairs are kept in
    // clients, in the order of their entries.
    if (i == 0 && p.first_client)
      kp = *p.first_client;
    else
      curve25519_keypair_generate(&kp, 0);
    clients.push_back(kp);
    auto *entry = static_cast<hs_desc_authorized_client_t *>(
        vek_malloc_zero(sizeof(hs_desc_authorized_client_t)));
    hs_desc_build_authorized_client(&subcred, &kp.pubkey, &ephemeral.seckey,
                                    cookie, entry);
    smartlist_add(sup.clients, entry);
  }
  // Fake entries fill the list up to a non-zero multiple, which hides the number of real clients.
  // If the multiple were 16, then 0 or 5 clients would give 16 entries and 17 would give 32.
  while (smartlist_len(sup.clients) == 0 ||
         smartlist_len(sup.clients) % HS_DESC_AUTH_CLIENT_MULTIPLE != 0)
    smartlist_add(sup.clients, hs_desc_build_fake_authorized_client());

  hs_desc_encrypted_data_t &enc = desc->encrypted_data;
  enc.create2_ntor = 1;
  enc.intro_points = smartlist_new();
  for (int i = 0; i < p.n_intro_points; ++i)
    smartlist_add(enc.intro_points,
                  make_intro_point(signing, now, i, p.legacy_keys));
}

dirdocs_hsdesc::~dirdocs_hsdesc() { hs_descriptor_free(desc); }

std::string dirdocs_hsdesc::encode() const {
  char *out = nullptr;
  // The cookie is passed only when there are clients, matching the condition under which the
  // constructor draws one.
  const int rv = hs_desc_encode_descriptor(
      desc, &signing, clients.empty() ? nullptr : cookie, &out);
  vek_assert(rv == 0 && out);
  std::string text = out;
  vek_free(out);
  return text;
}

std::string dirdocs_hsdesc::resign(const std::string &text) const {
  return dirdocs_hsdesc_resign(text, signing);
}

std::string dirdocs_hsdesc::onion_address() const {
  char addr[HS_SERVICE_ADDR_BUFLEN];
  hs_build_address(&identity.pubkey, HS_VERSION_THREE, addr);
  return addr;
}

std::string dirdocs_hsdesc_resign(const std::string &text,
                                  const ed25519_keypair_t &signing) {
  // The search includes the newline before the keyword, so only a line that starts with it
  // matches, and at + 1 keeps that newline in the signed part. Everything from the first match on
  // is dropped. Text without such a line is signed whole, so it should already end in a newline.
  const size_t at = text.find("\nsignature ");
  const std::string body =
      at == std::string::npos ? text : text.substr(0, at + 1);
  ed25519_signature_t sig;
  // The prefix is part of what is signed but does not appear in the text.
  const int rv = ed25519_sign_prefixed(
      &sig, reinterpret_cast<const uint8_t *>(body.data()), body.size(),
      kHsDescSigPrefix, &signing);
  vek_assert(rv == 0);
  char b64[ED25519_SIG_BASE64_LEN + 1];
  ed25519_signature_to_base64(b64, &sig);
  return body + "signature " + b64 + "\n";
}
