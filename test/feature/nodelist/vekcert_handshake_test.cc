// The certificate set of a CERTS cell, judged over a real TLS session on
// loopback: a complete, good set for each side, then one fault per row.
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/x509_internal.h"
#include "support/log_capture.h"

namespace {

// Judges sets of handshake certificates against a live TLS session whose two ends both run in this
// process. The suite makes the session once and the test generates its Ed25519 keys; good_set()
// then builds a complete set for one side, a row's spoil function damages it, and
// or_handshake_certs_check_both() decides with the matching end of the session. Refused rows must
// leave both identity pointers null and log the given reason. Accepted rows yield the RSA identity
// and, if the Ed25519 chain was used, the master key as well.
constexpr unsigned kTlsCertLifetime = 7 * 86400;
constexpr time_t kDay = 86400;

class HandshakeCerts : public testing::Test {
 protected:
  // The order matters: the library is set up first, then the TLS context, and the session is made
  // from that context. One identity key is passed twice, so both ends present the same RSA
  // identity.
  static void SetUpTestSuite() {
    tls_test::global_setup();
    ASSERT_EQ(0,
              vek_tls_context_init(0, tls_test::identity_key(),
                                   tls_test::identity_key(), kTlsCertLifetime));
    // Created here and not as a static object, because it must not exist before the context does.
    pair_ = new tls_test::session_pair();
    ASSERT_TRUE(pair_->handshake());
  }
  static void TearDownTestSuite() {
    delete pair_;
    pair_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(0, ed25519_keypair_generate(&master, 0));
    ASSERT_EQ(0, ed25519_keypair_generate(&signing, 0));
    ASSERT_EQ(0, ed25519_keypair_generate(&auth, 0));
  }

  // A good set as the peer would send it: as responder (we started the
  // connection) or as initiator.
  or_handshake_certs_t *good_set(bool started_here) {
    or_handshake_certs_t *c = or_handshake_certs_new();
    // True means that we opened the connection: we hold the client end and the set is the
    // responder's. This picks the RSA certificate below and the Ed25519 certificate that the
    // checker asks for.
    c->started_here = started_here;
    const vek_x509_cert_t *link = nullptr, *id = nullptr;
    // Our own certificates can stand in for the peer's because both ends share one context. They
    // are borrowed, hence the duplicates put into the set, which frees what it holds.
    EXPECT_EQ(0, vek_tls_get_my_certs(1, &link, &id));
    c->id_cert = vek_x509_cert_dup(id);
    // A responder proves its RSA identity with the certificate of the TLS link, an initiator with
    // a separate authentication certificate signed by the identity key.
    if (started_here)
      c->link_cert = vek_x509_cert_dup(link);
    else
      c->auth_cert = vek_x509_cert_new(
          tls_test::make_x509(tls_test::shared_key(1, 1024),
                              tls_test::identity_key(), now, -kDay, kDay));
    // First step of the Ed25519 chain: master signs the signing key. The flag embeds the master
    // key in the certificate, which is where the checker learns it.
    c->ed_id_sign =
        vek_cert_create_ed25519(&master, CERT_TYPE_ID_SIGNING, &signing.pubkey,
                                now, 30 * kDay, CERT_FLAG_INCLUDE_SIGNING_KEY);
    // Digest of the link certificate used in this session. Signing it ties the Ed25519 chain to
    // the TLS connection.
    const uint8_t *digest = reinterpret_cast<const uint8_t *>(
        vek_x509_cert_get_cert_digests(link)->d[DIGEST_SHA256]);
    c->ed_sign_link = vek_cert_create_raw(&signing, CERT_TYPE_SIGNING_LINK,
                                          SIGNED_KEY_TYPE_SHA256_OF_X509,
                                          digest, now, 2 * kDay, 0);
    // Both Ed25519 end certificates are filled in for either side. Only the one for the side being
    // judged is missed when a row drops it.
    c->ed_sign_auth = vek_cert_create_ed25519(&signing, CERT_TYPE_SIGNING_AUTH,
                                              &auth.pubkey, now, 2 * kDay, 0);
    // Ties the two identities together: the RSA key signs the Ed25519 master key. The expiry is an
    // absolute time here, while the certificates above take a start and a lifetime.
    const ssize_t len =
        vek_make_rsa_ed25519_crosscert(&master.pubkey, tls_test::identity_key(),
                                       now + 180 * kDay, &c->ed_rsa_crosscert);
    c->ed_rsa_crosscert_len = size_t(len);
    return c;
  }

  static tls_test::session_pair *pair_;
  // Read once per test, so the certificates and the check use the same clock value and a
  // one-second margin, as in expired_link, is exact.
  const time_t now = time(nullptr);
  ed25519_keypair_t master, signing, auth;
};

tls_test::session_pair *HandshakeCerts::pair_ = nullptr;

using spoil_fn = std::function<void(or_handshake_certs_t *)>;

// Makes a spoil function that removes one member of the set. Member and free function are captured
// by value, so the result can be used after drop() has returned.
template <class T, class F>
spoil_fn drop(T *or_handshake_certs_t::*member, F free_fn) {
  return [member, free_fn](or_handshake_certs_t *c) {
    free_fn(c->*member);
    // Null marks the certificate as absent and keeps the final or_handshake_certs_free() from
    // freeing it twice.
    c->*member = nullptr;
  };
}

// Takes ownership of the new certificate. The slot is a reference, so the set's own field changes.
void replace_cert(vek_cert_t *&slot, vek_cert_t *with) {
  vek_cert_free(slot);
  slot = with;
}

TEST_F(HandshakeCerts, EachReasonForRefusal) {
  const ed25519_keypair_t &m = master, &s = signing;
  const time_t t = now;
  const spoil_fn none = [](or_handshake_certs_t *) {};
  // The same certificate without the embedded key: the signature is good, but nothing says which
  // master key made it.
  const spoil_fn no_id_sign_key = [&](or_handshake_certs_t *c) {
    replace_cert(c->ed_id_sign,
                 vek_cert_create_ed25519(&m, CERT_TYPE_ID_SIGNING, &s.pubkey, t,
                                         30 * kDay, 0));
  };
  // Correctly signed and in date, but over a digest that is not that of the session's certificate,
  // so the comparison with TLS is what fails.
  const spoil_fn link_for_other_tls_cert = [&](or_handshake_certs_t *c) {
    const uint8_t other[32] = {1, 2, 3};
    replace_cert(c->ed_sign_link,
                 vek_cert_create_raw(&s, CERT_TYPE_SIGNING_LINK,
                                     SIGNED_KEY_TYPE_SHA256_OF_X509, other, t,
                                     2 * kDay, 0));
  };
  // Changes the parsed field alone. The encoded bytes and their signature stay good, so expiry, by
  // one second, is the sole fault.
  const spoil_fn expired_link = [&](or_handshake_certs_t *c) {
    c->ed_sign_link->valid_until = t - 1;
  };
  const spoil_fn id_not_self_signed = [](or_handshake_certs_t *c) {
    vek_x509_cert_free(c->id_cert);
    c->id_cert = vek_x509_cert_new(tls_test::make_x509(
        tls_test::identity_key(), tls_test::shared_key(1, 1024), time(nullptr),
        -kDay, kDay));
  };
  // The crosscert is raw bytes, so its length has to be replaced with it. It ended two hours ago,
  // far enough that rounding to a whole hour would not bring it back into date.
  const spoil_fn crosscert_expired = [&](or_handshake_certs_t *c) {
    vek_free(c->ed_rsa_crosscert);
    c->ed_rsa_crosscert_len = size_t(
        vek_make_rsa_ed25519_crosscert(&m.pubkey, tls_test::identity_key(),
                                       t - 2 * 3600, &c->ed_rsa_crosscert));
  };
  // Flips one bit in the last byte, which belongs to the signature at the end of the encoding. The
  // parsed dates and digest are untouched, so those checks still pass.
  const spoil_fn badly_signed_link = [](or_handshake_certs_t *c) {
    c->ed_sign_link->encoded[c->ed_sign_link->encoded_len - 1] ^= 1;
  };
  // Properly signed by the identity, but for a key that the TLS session does not use.
  const spoil_fn other_link_key = [](or_handshake_certs_t *c) {
    vek_x509_cert_free(c->link_cert);
    c->link_cert = vek_x509_cert_new(tls_test::make_x509(
        tls_test::shared_key(1, 1024), tls_test::identity_key(), time(nullptr),
        -kDay, kDay));
  };
  const spoil_fn link_not_valid = [](or_handshake_certs_t *c) {
    // The reverse fault: the session's real key under a wrong signer. The key must be taken out
    // before its certificate is freed, and this reference is released at the end.
    crypto_pk_t *link_key = vek_tls_cert_get_key(c->link_cert);
    vek_x509_cert_free(c->link_cert);
    c->link_cert = vek_x509_cert_new(tls_test::make_x509(
        link_key, tls_test::shared_key(1, 1024), time(nullptr), -kDay, kDay));
    crypto_pk_free(link_key);
  };
  // The good set's authentication key again, but signed by itself instead of by the identity key.
  const spoil_fn auth_not_valid = [](or_handshake_certs_t *c) {
    vek_x509_cert_free(c->auth_cert);
    c->auth_cert = vek_x509_cert_new(tls_test::make_x509(
        tls_test::shared_key(1, 1024), tls_test::shared_key(1, 1024),
        time(nullptr), -kDay, kDay));
  };
  // Without the certificate for the signing key the set is judged by its RSA part, even though the
  // other Ed25519 certificates are still there. Rows that test RSA faults therefore start from
  // this.
  const spoil_fn rsa_only =
      drop(&or_handshake_certs_t::ed_id_sign, vek_cert_free_);
  // Runs a, then b. Both are copied into the result, so temporaries can be passed in.
  auto both = [](spoil_fn a, spoil_fn b) {
    return [a, b](or_handshake_certs_t *c) {
      a(c);
      b(c);
    };
  };
  struct row {
    const char *name;
    bool started_here;
    spoil_fn spoil;
    const char *reason;  // null: accepted
    // Read for accepted rows alone; in refused rows both identities must be null.
    bool ed_identity;
  } rows[] = {
      {"responder, Ed25519", true, none, nullptr, true},
      {"initiator, Ed25519", false, none, nullptr, true},
      {"responder, RSA only", true, rsa_only, nullptr, false},
      {"initiator, RSA only", false, rsa_only, nullptr, false},
      {"signing cert without its key", true, no_id_sign_key,
       "No Ed25519 signing key", false},
      {"no link cert", true,
       drop(&or_handshake_certs_t::ed_sign_link, vek_cert_free_),
       "No Ed25519 link key", false},
      {"link cert for another TLS cert", true, link_for_other_tls_cert,
       "Link certificate does not match TLS certificate", false},
      {"no authentication cert", false,
       drop(&or_handshake_certs_t::ed_sign_auth, vek_cert_free_),
       "No Ed25519 link authentication key", false},
      {"an expired link cert", true, expired_link,
       "At least one certificate expired.", false},
      {"no RSA identity cert", true,
       drop(&or_handshake_certs_t::id_cert, vek_x509_cert_free_),
       "Missing legacy RSA ID certificate", false},
      {"RSA identity cert not self-signed", true, id_not_self_signed,
       "The legacy RSA ID certificate was not valid", false},
      {"no crosscert", true,
       drop(&or_handshake_certs_t::ed_rsa_crosscert, vek_free_),
       "Missing RSA->Ed25519 crosscert", false},
      {"an expired crosscert", true, crosscert_expired,
       "Invalid RSA->Ed25519 crosscert", false},
      {"a badly signed link cert", true, badly_signed_link,
       "At least one Ed25519 certificate was badly signed", false},
      {"RSA: no link cert", true,
       both(rsa_only,
            drop(&or_handshake_certs_t::link_cert, vek_x509_cert_free_)),
       "The certs we wanted (ID, Link) were missing", false},
      {"RSA: link cert of another key", true, both(rsa_only, other_link_key),
       "The link certificate didn't match the TLS public key", false},
      {"RSA: link cert signed by another key", true,
       both(rsa_only, link_not_valid), "The link certificate was not valid",
       false},
      {"RSA: identity cert not self-signed", true,
       both(rsa_only, id_not_self_signed), "The ID certificate was not valid",
       false},
      {"RSA: no auth cert", false,
       both(rsa_only,
            drop(&or_handshake_certs_t::auth_cert, vek_x509_cert_free_)),
       "The certs we wanted (ID, Auth) were missing", false},
      {"RSA: auth cert not signed by the identity", false,
       both(rsa_only, auth_not_valid),
       "The authentication certificate was not valid", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new set for each row, since spoiling frees and overwrites its members.
    or_handshake_certs_t *c = good_set(r.started_here);
    r.spoil(c);
    // The judging end must fit the set: the client end sees the responder's certificates, the
    // server end the initiator's.
    vek_tls_t *tls = r.started_here ? pair_->client : pair_->server;
    log_capture logs;
    // Null before the call, so a pointer that is still null afterwards means that no identity was
    // given out.
    const ed25519_public_key_t *ed_id = nullptr;
    const common_digests_t *rsa_id = nullptr;
    or_handshake_certs_check_both(LOG_WARN, c, tls, now, &ed_id, &rsa_id);
    if (r.reason) {
      // Nothing is handed out on refusal, not even the RSA identity when the fault lies in the
      // Ed25519 part.
      EXPECT_EQ(nullptr, ed_id);
      EXPECT_EQ(nullptr, rsa_id);
      EXPECT_TRUE(logs.has(LOG_WARN, std::string("Received a bad CERTS "
                                                 "cell: ") +
                                         r.reason))
          << logs.dump();
    } else {
      ASSERT_NE(nullptr, rsa_id) << logs.dump();
      EXPECT_EQ(0, memcmp(rsa_id, vek_x509_cert_get_id_digests(c->id_cert),
                          sizeof(*rsa_id)));
      EXPECT_EQ(r.ed_identity, ed_id != nullptr);
      if (r.ed_identity) {
        // The identity reported is the master key at the top of the chain, not the signing key
        // below it.
        EXPECT_TRUE(ed25519_pubkey_eq(&master.pubkey, ed_id));
        // Not examined, so not kept.
        EXPECT_EQ(nullptr, c->link_cert);
        EXPECT_EQ(nullptr, c->auth_cert);
      }
    }
    // Freed last, because the checks above still read members of the set.
    or_handshake_certs_free(c);
  }
}

}  // namespace
