// Inside of vek_x509_cert_t and the operations on library certificates:
// wrapping, creating and signing our own certificates, and the validity
// window. For lib/tls and its tests only.
#pragma once

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "lib/crypt_ops/crypto_digest.h"
#include "lib/tls/x509.h"

struct vek_x509_cert_t {
  X509 *cert;        // owned
  uint8_t *encoded;  // DER of cert; owned
  size_t encoded_len;
  unsigned pkey_digests_set : 1;  // pkey_digests could be computed
  common_digests_t cert_digests;  // of encoded
  common_digests_t pkey_digests;  // of the DER RSA key; zero for others
};

// Tolerated clock skew of peers' certificates, in seconds.
inline constexpr int CERT_PAST_TOLERANCE = 48 * 60 * 60;
inline constexpr int CERT_FUTURE_TOLERANCE = 30 * 24 * 60 * 60;

// Wraps X509_CERT (taken, also on failure); null in, null out.
vek_x509_cert_t *vek_x509_cert_new(X509 *x509_cert);
// (Re)computes CERT's cached DER encoding. 0 or -1.
int vek_x509_cert_set_cached_der_encoding(vek_x509_cert_t *cert);

// Whether CERT's validity window contains NOW, with PAST_TOLERANCE seconds
// of grace after notAfter and FUTURE_TOLERANCE before notBefore. 0, or -1
// with the lifetime logged at SEVERITY.
int vek_x509_check_cert_lifetime_internal(int severity, const X509 *cert,
                                          time_t now, int past_tolerance,
                                          int future_tolerance);

// Chooses the validity window of a new certificate of CERT_LIFETIME
// (< 2^31-1) seconds: a start at a UTC midnight up to CERT_LIFETIME minus
// two days in the past (never after NOW - 1), and START + CERT_LIFETIME.
void vek_tls_pick_certificate_lifetime(time_t now, unsigned cert_lifetime,
                                       time_t *start_time_out,
                                       time_t *end_time_out);
// A new X.509 v3 certificate for RSA's public key with subject commonName
// CNAME, issued by CNAME_SIGN and signed with RSA_SIGN's private key over
// SHA-256, valid for CERT_LIFETIME seconds as chosen above. Null on
// failure (errors logged).
X509 *vek_tls_create_certificate(crypto_pk_t *rsa, crypto_pk_t *rsa_sign,
                                 const char *cname, const char *cname_sign,
                                 unsigned cert_lifetime);

void vek_x509_cert_impl_free_(X509 *cert);  // accepts null
inline void vek_x509_cert_impl_free(X509 *&cert) {
  vek_x509_cert_impl_free_(cert);
  cert = nullptr;
}
X509 *vek_x509_cert_impl_dup_(X509 *cert);  // null in, null out
