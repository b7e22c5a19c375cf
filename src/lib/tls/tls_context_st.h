// Inside of vek_tls_context_t and the steps that build one. For lib/tls
// and its tests only.
#pragma once

#include <openssl/ssl.h>

#include "lib/tls/tls_context.h"

struct vek_tls_context_t {
  int refcnt;                     // 1 at creation
  SSL_CTX *ctx;                   // owned
  vek_x509_cert_t *my_link_cert;  // link_key signed by identity; owned
  vek_x509_cert_t *my_id_cert;    // self-signed identity; owned
  vek_x509_cert_t *my_auth_cert;  // auth_key signed by identity; owned
  crypto_pk_t *link_key;          // 2048-bit TLS key; owned
  crypto_pk_t *auth_key;          // 1024-bit link-authentication key; owned
};
// The certificates and keys above are present in server contexts only.

// Lifetime of the identity certificate: 365 days.
inline constexpr unsigned IDENTITY_CERT_LIFETIME = 365 * 24 * 60 * 60;

// Builds one context (with certificates unless IS_CLIENT). Null on failure.
vek_tls_context_t *vek_tls_context_new(crypto_pk_t *identity,
                                       unsigned key_lifetime, unsigned flags,
                                       int is_client);
// Builds one context and installs it in *PPCONTEXT, dropping the previous
// one. 0, or -1 with *PPCONTEXT unchanged.
int vek_tls_context_init_one(vek_tls_context_t **ppcontext,
                             crypto_pk_t *identity, unsigned key_lifetime,
                             unsigned flags, int is_client);
// Makes the keys and certificates of a server context. 0 or -1.
int vek_tls_context_init_certificates(vek_tls_context_t *result,
                                      crypto_pk_t *identity,
                                      unsigned key_lifetime, unsigned flags);
// Chooses the first supported-group list the library accepts for CTX.
void vek_tls_context_set_groups(SSL_CTX *ctx);

// Verification callback of client contexts: every chain is accepted here;
// the link handshake checks the certificates itself.
int always_accept_verify_cb(int preverify_ok, X509_STORE_CTX *x509_ctx);
void vek_tls_context_impl_free_(SSL_CTX *ctx);  // accepts null
