// Making and signing the daemon's own certificates.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509_internal.h"

namespace {

constexpr time_t kMinRealLifetime = 24 * 60 * 60;
constexpr time_t kStartGranularity = 24 * 60 * 60;
constexpr size_t kSerialBytes = 8;

// The temporaries of one certificate; all released when it goes.
struct cert_parts {
  EVP_PKEY *sign_pkey = nullptr;
  EVP_PKEY *pkey = nullptr;
  BIGNUM *serial = nullptr;
  X509_NAME *subject = nullptr;
  X509_NAME *issuer = nullptr;
  ~cert_parts() {
    EVP_PKEY_free(sign_pkey);
    EVP_PKEY_free(pkey);
    BN_clear_free(serial);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
  }
};

// A name holding the single commonName CNAME, or null.
X509_NAME *common_name(const char *cname) {
  X509_NAME *name = X509_NAME_new();
  if (!name)
    return nullptr;
  if (!X509_NAME_add_entry_by_NID(
          name, NID_commonName, MBSTRING_ASC,
          reinterpret_cast<const unsigned char *>(cname), -1, -1, 0)) {
    X509_NAME_free(name);
    return nullptr;
  }
  return name;
}

// An unsigned 64-bit serial number from strong random bytes, or null.
BIGNUM *random_serial(void) {
  uint8_t bytes[kSerialBytes];
  crypto_rand(reinterpret_cast<char *>(bytes), sizeof(bytes));
  return BN_bin2bn(bytes, int(sizeof(bytes)), nullptr);
}

// Fills and signs X509 from PARTS. False on failure.
bool fill_and_sign(X509 *x509, cert_parts &parts, time_t start, time_t end) {
  return X509_set_version(x509, 2) &&
         BN_to_ASN1_INTEGER(parts.serial, X509_get_serialNumber(x509)) &&
         X509_set_subject_name(x509, parts.subject) &&
         X509_set_issuer_name(x509, parts.issuer) &&
         X509_time_adj(X509_getm_notBefore(x509), 0, &start) &&
         X509_time_adj(X509_getm_notAfter(x509), 0, &end) &&
         X509_set_pubkey(x509, parts.pkey) &&
         X509_sign(x509, parts.sign_pkey, EVP_sha256()) > 0;
}

}  // namespace

void vek_tls_pick_certificate_lifetime(time_t now, unsigned cert_lifetime,
                                       time_t *start_time_out,
                                       time_t *end_time_out) {
  vek_assert(cert_lifetime < unsigned(INT_MAX));
  const time_t lifetime = time_t(cert_lifetime);
  // Start no earlier than the lifetime minus two days ago, so that even
  // after rounding the start down the certificate is valid for another day.
  time_t earliest_start = now - 1;
  if (lifetime > kMinRealLifetime + kStartGranularity)
    earliest_start = now - lifetime + kMinRealLifetime + kStartGranularity;
  time_t start = crypto_rand_time_range(earliest_start, now);
  // Rounding to a day hides when exactly the certificate was made.
  start -= start % kStartGranularity;
  *start_time_out = start;
  *end_time_out = start + lifetime;
}

X509 *vek_tls_create_certificate(crypto_pk_t *rsa, crypto_pk_t *rsa_sign,
                                 const char *cname, const char *cname_sign,
                                 unsigned cert_lifetime) {
  vek_tls_init();
  time_t start, end;
  vek_tls_pick_certificate_lifetime(time(nullptr), cert_lifetime, &start, &end);
  vek_assert(rsa);
  vek_assert(cname);
  vek_assert(rsa_sign);
  vek_assert(cname_sign);

  X509 *x509 = nullptr;
  {
    cert_parts parts;
    parts.sign_pkey = crypto_pk_get_openssl_evp_pkey_(rsa_sign, 1);
    if (parts.sign_pkey) {
      parts.pkey = crypto_pk_get_openssl_evp_pkey_(rsa, 0);
      parts.serial = random_serial();
      parts.subject = common_name(cname);
      parts.issuer = common_name(cname_sign);
      x509 = X509_new();
    }
    if (x509 && !(parts.pkey && parts.serial && parts.subject && parts.issuer &&
                  fill_and_sign(x509, parts, start, end)))
      vek_x509_cert_impl_free(x509);
  }
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "generating certificate");
  return x509;
}
