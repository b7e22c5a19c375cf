// The certificate set of a CERTS cell: judging a peer's RSA chain, its
// Ed25519 chain with the RSA cross-certificate, and which identities the
// set proves.
#include <cstring>
#include <limits>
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
#include "lib/tls/vektls.h"
#include "lib/tls/x509.h"

namespace {

// Logs why a CERTS cell was refused; returns 0 (not ok).
int bad_certs(int severity, const char *why) {
  log_fn(severity, LD_PROTOCOL, "Received a bad CERTS cell: %s", why);
  return 0;
}

// ID_CERT is a self-signed 1024-bit RSA identity certificate valid at NOW.
bool id_cert_ok(const vek_x509_cert_t *id_cert, time_t now) {
  // Passing the certificate as its own issuer is what demands a self-signature.
  return vek_tls_cert_is_valid(get_protocol_warning_severity_level(), id_cert,
                               id_cert, now, 1) != 0;
}

// Step 2 of the Ed25519 check: the second certificate of the chain, or
// null after logging why there is none.
const vek_cert_t *second_ed_cert(int severity,
                                 const or_handshake_certs_t *certs,
                                 vek_tls_t *tls) {
  if (!certs->started_here) {
    if (!certs->ed_sign_auth)
      bad_certs(severity, "No Ed25519 link authentication key");
    // Null when the key is missing, which the caller takes as a refusal already logged. Nothing
    // here compares this certificate with the TLS connection.
    return certs->ed_sign_auth;
  }
  if (!certs->ed_sign_link) {
    bad_certs(severity, "No Ed25519 link key");
    return nullptr;
  }
  // Held until the function returns, because the digests read below are borrowed from it.
  std::unique_ptr<vek_x509_cert_t, free_with<vek_x509_cert_free_>> peer(
      vek_tls_get_peer_cert(tls));
  if (BUG(!peer)) {
    bad_certs(severity, "No x509 peer cert");
    return nullptr;
  }
  const common_digests_t *digests = vek_x509_cert_get_cert_digests(peer.get());
  // For a link certificate signed_key holds a SHA-256 digest of the TLS certificate, not a key.
  // This comparison ties the chain to the present connection; without it, a link certificate made
  // for another TLS certificate would pass.
  if (vek_memneq(digests->d[DIGEST_SHA256],
                 certs->ed_sign_link->signed_key.pubkey, DIGEST256_LEN)) {
    bad_certs(severity, "Link certificate does not match TLS certificate");
    return nullptr;
  }
  return certs->ed_sign_link;
}

// Steps 5 and 6 of the Ed25519 check: the legacy RSA identity and its
// cross-certificate over the master key. 1 or 0 (logged).
int rsa_side_of_ed25519_ok(int severity, const or_handshake_certs_t *certs,
                           time_t now) {
  if (!certs->id_cert)
    return bad_certs(severity, "Missing legacy RSA ID certificate");
  if (!id_cert_ok(certs->id_cert, now))
    return bad_certs(severity, "The legacy RSA ID certificate was not valid");
  if (!certs->ed_rsa_crosscert)
    return bad_certs(severity, "Missing RSA->Ed25519 crosscert");
  std::unique_ptr<crypto_pk_t, free_with<crypto_pk_free_>> rsa_id_key(
      vek_tls_cert_get_key(certs->id_cert));
  if (!rsa_id_key)
    return bad_certs(severity, "RSA ID cert had no RSA key");
  // The master key is the signing_key of the first certificate; its signed_key is only the
  // medium-term key below it. Passing the wrong one would make every proper cross-certificate fail
  // with a key mismatch.
  if (rsa_ed25519_crosscert_check(certs->ed_rsa_crosscert,
                                  certs->ed_rsa_crosscert_len, rsa_id_key.get(),
                                  &certs->ed_id_sign->signing_key, now) < 0)
    return bad_certs(severity, "Invalid RSA->Ed25519 crosscert");
  return 1;
}

}  // namespace

or_handshake_certs_t *or_handshake_certs_new(void) {
  // Zeroing makes each certificate pointer null, so a partly filled set can be judged or freed.
  // started_here begins as 0, the view of the side that accepted the connection, until the caller
  // sets it.
  return static_cast<or_handshake_certs_t *>(
      vek_malloc_zero(sizeof(or_handshake_certs_t)));
}

void or_handshake_certs_free_(or_handshake_certs_t *certs) {
  if (!certs)
    return;
  vek_x509_cert_free(certs->auth_cert);
  vek_x509_cert_free(certs->link_cert);
  vek_x509_cert_free(certs->id_cert);
  vek_cert_free(certs->ed_id_sign);
  vek_cert_free(certs->ed_sign_link);
  vek_cert_free(certs->ed_sign_auth);
  vek_free(certs->ed_rsa_crosscert);
  // Wiping must follow the releases above, as it destroys the pointers they need.
  memwipe(certs, 0xBD, sizeof(*certs));
  vek_free(certs);
}

int or_handshake_certs_rsa_ok(int severity, or_handshake_certs_t *certs,
                              vek_tls_t *tls, time_t now) {
  const int prot = get_protocol_warning_severity_level();
  if (certs->started_here) {
    if (!certs->id_cert || !certs->link_cert)
      return bad_certs(severity, "The certs we wanted (ID, Link) were missing");
    // A valid chain alone would not show that the peer holds the link key; matching it to the key
    // of this TLS session does.
    if (!vek_tls_cert_matches_key(tls, certs->link_cert))
      return bad_certs(severity,
                       "The link certificate didn't match the TLS public key");
    // The final 0 drops the 1024-bit requirement that the identity and authentication certificates
    // must meet.
    if (!vek_tls_cert_is_valid(prot, certs->link_cert, certs->id_cert, now, 0))
      return bad_certs(severity, "The link certificate was not valid");
  } else {
    if (!certs->id_cert || !certs->auth_cert)
      return bad_certs(severity, "The certs we wanted (ID, Auth) were missing");
    if (!vek_tls_cert_is_valid(prot, certs->auth_cert, certs->id_cert, now, 1))
      return bad_certs(severity,
                       "The authentication certificate was not valid");
  }
  // The identity certificate served above as issuer, so the chain counts only once it has passed
  // its own check, in both roles.
  if (!id_cert_ok(certs->id_cert, now))
    return bad_certs(severity, "The ID certificate was not valid");
  return 1;
}

int or_handshake_certs_ed25519_ok(int severity, or_handshake_certs_t *certs,
                                  vek_tls_t *tls, time_t now) {
  ed25519_checkable_t check[2];
  // Starts at the largest time so that each certificate can only lower it: expiries of 9000 and
  // 7200 leave 7200, and the chain is judged by that.
  time_t expiry = std::numeric_limits<time_t>::max();
  const vek_cert_t *id_sign = certs->ed_id_sign;
  // The identity key must come from the certificate itself, since no caller supplies the identity
  // the peer claims.
  if (!id_sign || !id_sign->signing_key_included)
    return bad_certs(severity, "No Ed25519 signing key");
  if (vek_cert_get_checkable_sig(&check[0], id_sign, nullptr, &expiry) < 0)
    return bad_certs(severity, "No Ed25519 signing key");

  const vek_cert_t *second = second_ed_cert(severity, certs, tls);
  if (!second)
    return 0;
  // The chain is linked here: the key certified by the first certificate has to verify the second,
  // whatever key the second may carry itself.
  if (vek_cert_get_checkable_sig(&check[1], second, &id_sign->signed_key,
                                 &expiry) < 0)
    return bad_certs(severity, "No Ed25519 signing key");
  // Both expiries have been folded in by now, so one test covers the chain; a certificate expiring
  // exactly at NOW still passes.
  if (expiry < now)
    return bad_certs(severity, "At least one certificate expired.");
  if (!rsa_side_of_ed25519_ok(severity, certs, now))
    return 0;
  int okay[2] = {0, 0};
  // Both signatures are verified together and last, after the cheaper refusals. Until then the
  // keys used above are only the peer's claims, so nothing may be reported as proven before this
  // point.
  if (ed25519_checksig_batch(okay, check, 2) < 0)
    return bad_certs(severity,
                     "At least one Ed25519 certificate was badly signed");
  return 1;
}

void or_handshake_certs_check_both(int severity, or_handshake_certs_t *certs,
                                   vek_tls_t *tls, time_t now,
                                   const ed25519_public_key_t **ed_id_out,
                                   const common_digests_t **rsa_id_out) {
  // Both outputs are required, and are cleared before any judging so that every early return
  // reports no identity.
  vek_assert(ed_id_out);
  vek_assert(rsa_id_out);
  *ed_id_out = nullptr;
  *rsa_id_out = nullptr;
  // The mere presence of this certificate selects the Ed25519 rules. If that chain then fails,
  // there is no fallback to RSA, even when the RSA certificates are good.
  if (!certs->ed_id_sign) {
    if (or_handshake_certs_rsa_ok(severity, certs, tls, now))
      *rsa_id_out = vek_x509_cert_get_id_digests(certs->id_cert);
    // The RSA path leaves *ED_ID_OUT null, even on success.
    return;
  }
  if (!or_handshake_certs_ed25519_ok(severity, certs, tls, now))
    return;
  *ed_id_out = &certs->ed_id_sign->signing_key;
  *rsa_id_out = vek_x509_cert_get_id_digests(certs->id_cert);
  // Judged by the Ed25519 chain: the RSA link and authentication
  // certificates were never examined, so nobody may rely on them.
  vek_x509_cert_free(certs->link_cert);
  vek_x509_cert_free(certs->auth_cert);
}
