// The keys and certificates a server context presents: a fresh link key
// and authentication key, certified by the relay's identity key under two
// random host names, and the identity certificate itself.
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context_st.h"
#include "lib/tls/tls_owned.h"
#include "lib/tls/x509_internal.h"

namespace {

constexpr int kLinkKeyBits = 2048;
constexpr int kAuthKeyBits = 1024;

// A new RSA key of BITS bits, or null.
pk_ptr generate_key(int bits) {
  pk_ptr key(crypto_pk_new());
  if (crypto_pk_generate_key_with_bits(key.get(), bits) < 0)
    return nullptr;
  return key;
}

}  // namespace

int vek_tls_context_init_certificates(vek_tls_context_t *result,
                                      crypto_pk_t *identity,
                                      unsigned key_lifetime, unsigned) {
  const string_ptr nickname(crypto_random_hostname(8, 20, "www.", ".net"));
  const string_ptr nn2(crypto_random_hostname(8, 20, "www.", ".com"));

  pk_ptr link_key = generate_key(kLinkKeyBits);
  pk_ptr auth_key = link_key ? generate_key(kAuthKeyBits) : nullptr;
  if (!auth_key)
    return -1;

  x509_ptr link(vek_tls_create_certificate(
      link_key.get(), identity, nickname.get(), nn2.get(), key_lifetime));
  x509_ptr id(vek_tls_create_certificate(identity, identity, nn2.get(),
                                         nn2.get(), IDENTITY_CERT_LIFETIME));
  x509_ptr auth(vek_tls_create_certificate(
      auth_key.get(), identity, nickname.get(), nn2.get(), key_lifetime));
  if (!link || !id || !auth) {
    log_warn(LD_CRYPTO, "Error creating certificate");
    return -1;
  }
  cert_ptr link_cert(vek_x509_cert_new(link.release()));
  cert_ptr id_cert(vek_x509_cert_new(id.release()));
  cert_ptr auth_cert(vek_x509_cert_new(auth.release()));
  if (!link_cert || !id_cert || !auth_cert)
    return -1;

  result->my_link_cert = link_cert.release();
  result->my_id_cert = id_cert.release();
  result->my_auth_cert = auth_cert.release();
  result->link_key = link_key.release();
  result->auth_key = auth_key.release();
  return 0;
}
