// What a session knows of the certificates on both ends, and the keying
// material the link handshake binds its authentication to.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/vektls_st.h"
#include "lib/tls/x509_internal.h"

namespace {

// Labels up to this long never meet the library defect below.
constexpr size_t kLongestSafeLabel = 12;
// Label of the probe that tells the defect from other failures.
constexpr char kProbeLabel[] = "probe";

// The peer's certificate with a library reference, or null.
X509 *get_peer_certificate(vek_tls_t *tls) {
  X509 *cert = SSL_get1_peer_certificate(tls->ssl);
  tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE, "getting peer certificate");
  return cert;
}

int export_with(vek_tls_t *tls, uint8_t *out, const char *label,
                const uint8_t *context, size_t context_len) {
  return SSL_export_keying_material(tls->ssl, out, VEK_TLS_EXPORTED_KEY_LEN,
                                    label, strlen(label), context, context_len,
                                    1);
}

// Whether a failed export with a long label under TLS 1.3 is the known
// library defect (OpenSSL bug 7712): the same export with a short label
// then works.
bool long_label_defect(vek_tls_t *tls, const uint8_t *context,
                       size_t context_len) {
  uint8_t scratch[VEK_TLS_EXPORTED_KEY_LEN];
  const int r = export_with(tls, scratch, kProbeLabel, context, context_len);
  memwipe(scratch, 0, sizeof(scratch));
  ERR_clear_error();
  return r == 1;
}

}  // namespace

bool vek_tls_peer_has_cert(vek_tls_t *tls) {
  X509 *cert = get_peer_certificate(tls);
  if (!cert)
    return false;
  X509_free(cert);
  return true;
}

vek_x509_cert_t *vek_tls_get_peer_cert(vek_tls_t *tls) {
  return vek_x509_cert_new(get_peer_certificate(tls));
}

bool vek_tls_cert_matches_key(vek_tls_t *tls, const vek_x509_cert_t *cert) {
  vek_x509_cert_t *peer = vek_tls_get_peer_cert(tls);
  if (!peer)
    return false;
  const EVP_PKEY *peer_key = X509_get0_pubkey(peer->cert);
  const EVP_PKEY *cert_key = cert ? X509_get0_pubkey(cert->cert) : nullptr;
  const bool same =
      peer_key && cert_key && EVP_PKEY_eq(peer_key, cert_key) == 1;
  vek_x509_cert_free(peer);
  ERR_clear_error();  // a failed comparison is just "no"
  return same;
}

vek_x509_cert_t *vek_tls_get_own_cert(vek_tls_t *tls) {
  X509 *cert = SSL_get_certificate(tls->ssl);
  tls_log_errors(tls, LOG_WARN, LD_HANDSHAKE,
                 "getting own-connection certificate");
  if (!cert)
    return nullptr;
  X509 *duplicate = X509_dup(cert);
  if (BUG(duplicate == nullptr))
    return nullptr;
  return vek_x509_cert_new(duplicate);
}

int vek_tls_export_key_material(vek_tls_t *tls, uint8_t *secrets_out,
                                const uint8_t *context, size_t context_len,
                                const char *label) {
  vek_assert(tls);
  vek_assert(tls->ssl);
  if (export_with(tls, secrets_out, label, context, context_len) == 1)
    return 0;
  tls_log_errors(tls, vek_tls_tls13_is_disabled() ? LOG_WARN : LOG_DEBUG,
                 LD_NET, "exporting keying material");
  if (strlen(label) <= kLongestSafeLabel ||
      SSL_version(tls->ssl) < TLS1_3_VERSION)
    return -1;
  if (!vek_tls_tls13_is_disabled() &&
      long_label_defect(tls, context, context_len)) {
    vek_tls_disable_tls13();
    log_warn(LD_GENERAL,
             "Detected OpenSSL bug 7712: disabling TLS 1.3 on "
             "future connections.");
  }
  return vek_tls_tls13_is_disabled() ? -2 : -1;
}
