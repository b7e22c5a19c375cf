// Wrapping library certificates with their cached encoding and digests,
// and the strict decoding of peers' certificates.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <climits>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_owned.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509_internal.h"

namespace {

// Fills the digests of CERT's encoding and key. False on failure.
bool compute_digests(vek_x509_cert_t *cert) {
  if (crypto_common_digests(&cert->cert_digests,
                            reinterpret_cast<const char *>(cert->encoded),
                            cert->encoded_len) < 0)
    return false;
  pk_ptr key(vek_tls_cert_get_key(cert));
  if (key && crypto_pk_get_common_digests(key.get(), &cert->pkey_digests) < 0) {
    log_warn(LD_CRYPTO, "unable to compute digests of certificate key");
    return false;
  }
  cert->pkey_digests_set = 1;
  return true;
}

}  // namespace

vek_x509_cert_t *vek_x509_cert_new(X509 *x509_cert) {
  if (!x509_cert)
    return nullptr;
  cert_ptr cert(vek_new_zero<vek_x509_cert_t>());
  cert->cert = x509_cert;
  if (vek_x509_cert_set_cached_der_encoding(cert.get()) < 0 ||
      !compute_digests(cert.get())) {
    log_err(LD_CRYPTO, "Couldn't wrap encoded X509 certificate.");
    return nullptr;
  }
  return cert.release();
}

void vek_x509_cert_free_(vek_x509_cert_t *cert) {
  if (!cert)
    return;
  vek_x509_cert_impl_free(cert->cert);
  vek_free(cert->encoded);
  memwipe(cert, 0x03, sizeof(*cert));
  vek_free_(cert);
}

vek_x509_cert_t *vek_x509_cert_dup(const vek_x509_cert_t *cert) {
  vek_assert(cert);
  vek_assert(cert->cert);
  return vek_x509_cert_new(vek_x509_cert_impl_dup_(cert->cert));
}

int vek_x509_cert_set_cached_der_encoding(vek_x509_cert_t *cert) {
  unsigned char *buf = nullptr;
  const int length = i2d_X509(cert->cert, &buf);
  if (length <= 0 || buf == nullptr)
    return -1;
  vek_free(cert->encoded);
  cert->encoded = static_cast<uint8_t *>(vek_memdup(buf, size_t(length)));
  cert->encoded_len = size_t(length);
  OPENSSL_free(buf);
  return 0;
}

void vek_x509_cert_get_der(const vek_x509_cert_t *cert,
                           const uint8_t **encoded_out, size_t *size_out) {
  vek_assert(cert);
  vek_assert(encoded_out);
  vek_assert(size_out);
  *encoded_out = cert->encoded;
  *size_out = cert->encoded_len;
}

const common_digests_t *vek_x509_cert_get_cert_digests(
    const vek_x509_cert_t *cert) {
  return &cert->cert_digests;
}

const common_digests_t *vek_x509_cert_get_id_digests(
    const vek_x509_cert_t *cert) {
  return cert->pkey_digests_set ? &cert->pkey_digests : nullptr;
}

crypto_pk_t *vek_tls_cert_get_key(const vek_x509_cert_t *cert) {
  EVP_PKEY *pkey = X509_get_pubkey(cert->cert);
  if (!pkey)
    return nullptr;
  RSA *rsa = nullptr;
  if (EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA)
    rsa = EVP_PKEY_get1_RSA(pkey);
  EVP_PKEY_free(pkey);
  return rsa ? crypto_new_pk_from_openssl_rsa_(rsa) : nullptr;
}

vek_x509_cert_t *vek_x509_cert_decode(const uint8_t *certificate,
                                      size_t certificate_len) {
  // A peer may send a certificate of no bytes at all; that is no
  // certificate, not a fault of ours.
  if (!certificate || certificate_len == 0) {
    log_info(LD_CRYPTO, "decoding a certificate: no bytes to decode");
    return nullptr;
  }
  check_no_tls_errors();
  cert_ptr cert;
  if (certificate_len <= size_t(INT_MAX)) {
    const unsigned char *cp = certificate;
    X509 *x509 = d2i_X509(nullptr, &cp, long(certificate_len));
    if (x509 && size_t(cp - certificate) != certificate_len)
      vek_x509_cert_impl_free(x509);
    // The library keeps the signed part as it was received and would
    // encode that copy again; have it encoded from its fields instead, so
    // the comparison below sees every byte in canonical form.
    if (x509)
      (void)i2d_re_X509_tbs(x509, nullptr);
    cert.reset(vek_x509_cert_new(x509));
  }
  if (!cert || cert->encoded_len != certificate_len ||
      vek_memneq(cert->encoded, certificate, certificate_len)) {
    tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "decoding a certificate");
    return nullptr;
  }
  return cert.release();
}

void vek_x509_cert_impl_free_(X509 *cert) {
  if (cert)
    X509_free(cert);
}

X509 *vek_x509_cert_impl_dup_(X509 *cert) {
  return cert ? X509_dup(cert) : nullptr;
}
