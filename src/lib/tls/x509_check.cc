// Checking a certificate against its signer, its validity window with the
// clock skew we tolerate, and its key.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <ctime>
#include <string>

#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509_internal.h"
#include "lib/wallclock/time_to_tm.h"

namespace {

// The library's text of TIME, or "" after logging why there is none.
std::string print_time(BIO *bio, const ASN1_TIME *time) {
  (void)BIO_reset(bio);
  // The caller reuses one BIO for both ends of the window; with the first text just dropped, what
  // is read below is this time's alone.
  if (!ASN1_TIME_print(bio, time)) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "printing certificate lifetime");
    return std::string();
  }
  // The buffer stays owned by the BIO and carries no terminating NUL, so the text is copied out by
  // length before the next reset or free can take it away.
  BUF_MEM *mem = nullptr;
  BIO_get_mem_ptr(bio, &mem);
  return std::string(mem->data, mem->length);
}

// Logs PROBLEM (may be null) and CERT's validity window beside NOW.
void log_cert_lifetime(int severity, const X509 *cert, const char *problem,
                       time_t now) {
  // Null comes from the unreadable-lifetime path, which has logged its own message and wants the
  // window alone.
  if (problem) {
    log_fn(severity, LD_GENERAL,
           "Certificate %s. Either their clock is set wrong, or your clock "
           "is wrong.",
           problem);
  }
  BIO *bio = BIO_new(BIO_s_mem());
  if (!bio) {
    log_warn(LD_GENERAL, "Couldn't allocate BIO!");
  } else {
    const std::string s1 = print_time(bio, X509_get0_notBefore(cert));
    const std::string s2 = print_time(bio, X509_get0_notAfter(cert));
    struct tm tm;
    char mytime[33];
    // The conversion fills tm even when it fails, so strftime below has defined fields to format.
    // The null third argument declines the error text, which would otherwise have to be freed
    // here.
    vek_gmtime_r_msg(&now, &tm, nullptr);
    if (strftime(mytime, 32, "%b %d %H:%M:%S %Y UTC", &tm)) {
      log_fn(severity, LD_GENERAL,
             "(certificate lifetime runs from %s through %s. Your time is "
             "%s.)",
             s1.c_str(), s2.c_str(), mytime);
    } else {
      log_fn(severity, LD_GENERAL,
             "(certificate lifetime runs from %s through %s. Couldn't get "
             "your time.)",
             s1.c_str(), s2.c_str());
    }
    BIO_free(bio);
  }
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "getting certificate lifetime");
}

// Whether CERT carries a key we accept (see vek_tls_cert_is_valid).
bool key_is_acceptable(int severity, const X509 *cert, int check_rsa_1024) {
  // Borrowed from the certificate, so there is nothing to free; null when the library cannot
  // decode the key.
  EVP_PKEY *key = X509_get0_pubkey(cert);
  if (!key)
    return false;
  const int bits = EVP_PKEY_get_bits(key);
  const int type = EVP_PKEY_get_base_id(key);
  if (check_rsa_1024) {
    if (type == EVP_PKEY_RSA && bits == 1024)
      return true;
    log_fn(severity, LD_CRYPTO, "Invalid certificate: Key is not RSA1024.");
    return false;
  }
  // The lower threshold is for elliptic curves, whose keys are much shorter at equal strength: a
  // 256-bit curve key passes, while a 1023-bit RSA key fails. Types other than EC are held to 1024
  // bits.
  return bits >= (type == EVP_PKEY_EC ? 128 : 1024);
}

}  // namespace

// Moves NOW by each tolerance instead of moving the certificate's times. With 30 days of future
// tolerance, a notBefore 29 days ahead lies before the shifted time and passes, and one 31 days
// ahead is refused. With 48 hours of past tolerance, a notAfter 47 hours ago still passes and one
// 49 hours ago is expired.
int vek_x509_check_cert_lifetime_internal(int severity, const X509 *cert,
                                          time_t now, int past_tolerance,
                                          int future_tolerance) {
  time_t t = now + future_tolerance;
  // X509_cmp_time gives -1 for earlier or equal, 1 for later and 0 on error. A notBefore exactly
  // at the limit therefore passes, while a notAfter exactly at its limit counts as expired.
  const int before = X509_cmp_time(X509_get0_notBefore(cert), &t);
  t = now - past_tolerance;
  const int after = X509_cmp_time(X509_get0_notAfter(cert), &t);
  // 0 means the library could not read the time: no window, no validity.
  if (before == 0 || after == 0) {
    log_fn(severity, LD_GENERAL, "Certificate has an unreadable lifetime.");
    log_cert_lifetime(severity, cert, nullptr, now);
    return -1;
  }
  if (before > 0) {
    log_cert_lifetime(severity, cert, "not yet valid", now);
    return -1;
  }
  if (after < 0) {
    log_cert_lifetime(severity, cert, "already expired", now);
    return -1;
  }
  return 0;
}

// The checks run in order and stop at the first failure: signature, lifetime, key. A certificate
// the signer did not sign never gets its window or key examined, and a null for either certificate
// gives 0.
int vek_tls_cert_is_valid(int severity, const vek_x509_cert_t *cert,
                          const vek_x509_cert_t *signing_cert, time_t now,
                          int check_rsa_1024) {
  check_no_tls_errors();
  bool ok = false;
  if (cert && signing_cert) {
    EVP_PKEY *signing_key = X509_get0_pubkey(signing_cert->cert);
    // X509_verify returns 1 for a match, 0 for a mismatch and a negative number on error, so a
    // plain truth test would accept errors.
    ok = signing_key && X509_verify(cert->cert, signing_key) > 0 &&
         vek_x509_check_cert_lifetime_internal(severity, cert->cert, now,
                                               CERT_PAST_TOLERANCE,
                                               CERT_FUTURE_TOLERANCE) == 0 &&
         key_is_acceptable(severity, cert->cert, check_rsa_1024);
  }
  if (!ok)
    tls_log_errors(nullptr, LOG_INFO, LD_CRYPTO, "checking a certificate");
  return ok ? 1 : 0;
}
