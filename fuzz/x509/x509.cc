// Strict X.509 decoding of peers' link certificates. A certificate that
// decodes must keep exactly the bytes it came from, and checking it (self-
// signed, at a fixed time) must give an answer, never a crash.

#include <cstring>

#include "driver/fuzz_crypto.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/tls/x509.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_crypto();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  vek_x509_cert_t *cert = vek_x509_cert_decode(data, size);
  if (!cert)
    return 0;
  const uint8_t *der = nullptr;
  size_t der_len = 0;
  vek_x509_cert_get_der(cert, &der, &der_len);
  fuzz_require(der_len == size && !std::memcmp(der, data, size),
               "a decoded certificate keeps other bytes");
  (void)vek_x509_cert_get_cert_digests(cert);
  (void)vek_x509_cert_get_id_digests(cert);
  crypto_pk_t *key = vek_tls_cert_get_key(cert);
  crypto_pk_free(key);
  (void)vek_tls_cert_is_valid(LOG_INFO, cert, cert, 1797330118, 0);
  vek_x509_cert_free(cert);
  return 0;
}
