// X.509 certificates of relay links (vek_x509_cert_t): a library
// certificate with its DER encoding and digests cached when the object is
// made. Relays prove their RSA identity with three of them (identity, link
// and authentication certificates); peers' certificates are decoded
// strictly and checked against the identity certificate that signed them.
// No chains, extensions or trust stores are involved.
//
// Every object is owned by whoever made or received it as new and released
// with vek_x509_cert_free; pointers returned into an object stay owned by
// it. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct vek_x509_cert_t;
struct common_digests_t;
struct crypto_pk_t;

void vek_x509_cert_free_(vek_x509_cert_t *cert);  // accepts null
inline void vek_x509_cert_free(vek_x509_cert_t *&cert) {
  vek_x509_cert_free_(cert);
  cert = nullptr;
}
// A new object around a copy of CERT's certificate (CERT must be given).
vek_x509_cert_t *vek_x509_cert_dup(const vek_x509_cert_t *cert);

// Decodes exactly CERTIFICATE_LEN bytes of canonical DER; anything else
// (no bytes at all, trailing bytes, BER forms the library would tolerate)
// gives null.
vek_x509_cert_t *vek_x509_cert_decode(const uint8_t *certificate,
                                      size_t certificate_len);
// The cached DER encoding, still owned by CERT.
void vek_x509_cert_get_der(const vek_x509_cert_t *cert,
                           const uint8_t **encoded_out, size_t *size_out);
// SHA-1 and SHA-256 of the DER encoding.
const common_digests_t *vek_x509_cert_get_cert_digests(
    const vek_x509_cert_t *cert);
// SHA-1 and SHA-256 of the DER form of the certified RSA key (all zeros for
// a key of another type), or null when they could not be computed.
const common_digests_t *vek_x509_cert_get_id_digests(
    const vek_x509_cert_t *cert);
// The certified RSA public key as a new key object; null for another key
// type.
crypto_pk_t *vek_tls_cert_get_key(const vek_x509_cert_t *cert);

// 1 when CERT is signed by SIGNING_CERT's key, valid at NOW give or take
// the clock skew we tolerate (48 hours in the past, 30 days in the future)
// and carries a usable key: with CHECK_RSA_1024 exactly a 1024-bit RSA key,
// otherwise an RSA key of at least 1024 bits or an elliptic-curve key of at
// least 128. Otherwise 0, with the reason logged at SEVERITY.
int vek_tls_cert_is_valid(int severity, const vek_x509_cert_t *cert,
                          const vek_x509_cert_t *signing_cert, time_t now,
                          int check_rsa_1024);
