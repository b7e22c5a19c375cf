// Building TLS contexts with the daemon's fixed settings, and the two
// process-wide slots that hold them.
#include <openssl/dh.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <memory>

#include "lib/crypt_ops/crypto_dh.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context_st.h"
#include "lib/tls/tls_owned.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509_internal.h"

namespace {

// Both slots may point to the same context, which then carries one reference for each of them.
vek_tls_context_t *server_tls_context = nullptr;
vek_tls_context_t *client_tls_context = nullptr;

using context_ptr =
    std::unique_ptr<vek_tls_context_t, free_with<vek_tls_context_decref>>;

// Server preference makes the order of the server's own cipher list decide the suite, not the
// client's order.
constexpr uint64_t kContextOptions =
    SSL_OP_CIPHER_SERVER_PREFERENCE |
    SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION | SSL_OP_NO_RENEGOTIATION |
    SSL_OP_NO_COMPRESSION;

// Installs the link certificate and its key in a server context.
bool use_link_certificate(vek_tls_context_t *result) {
  // The key is there because vek_tls_context_new makes the certificates before it applies the
  // settings.
  vek_assert(result->link_key);
  EVP_PKEY *pkey = crypto_pk_get_openssl_evp_pkey_(result->link_key, 1);
  const bool ok =
      pkey &&
      SSL_CTX_use_certificate(result->ctx, result->my_link_cert->cert) &&
      SSL_CTX_use_PrivateKey(result->ctx, pkey) &&
      SSL_CTX_check_private_key(result->ctx);
  // The library context took its own reference to the key, so this one is dropped on success and
  // failure alike.
  EVP_PKEY_free(pkey);
  return ok;
}

// Offers the RFC 7919 ffdhe2048 group for DHE suites.
bool use_dh_group(SSL_CTX *ctx) {
  DH *dh = crypto_dh_new_openssl_tls();
  vek_assert(dh);
  const bool ok = SSL_CTX_set_tmp_dh(ctx, dh) == 1;
  // SSL_CTX_set_tmp_dh does not take over the caller's parameters, so they are freed whatever it
  // returned.
  DH_free(dh);
  return ok;
}

// Applies every setting of a library context, in order. False on failure.
bool apply_settings(vek_tls_context_t *result, bool is_client) {
  // The security level has to be set before the certificate and the DH group go in, since the
  // library checks both against the level in force at that moment.
  SSL_CTX *ctx = result->ctx;
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION))
    return false;
  // Debian raises the default to 2; relays still present 1024-bit
  // authentication keys.
  SSL_CTX_set_security_level(ctx, 1);
  SSL_CTX_set_options(ctx, kContextOptions);
  if (!is_client)
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Idle links give their buffers back; busy ones keep them for a whole
  // read or record, which hold many cells.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_default_read_buffer_len(ctx, TLS_READ_AHEAD_LEN);
  if (!is_client && !use_link_certificate(result))
    return false;
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!use_dh_group(ctx))
    return false;
  // Nothing is returned here: if the library refuses every list, its default groups stay and the
  // context is still built.
  vek_tls_context_set_groups(ctx);
  // A client must supply a callback or the library would end handshakes with certificates it
  // cannot verify. SSL_VERIFY_NONE on a server means that no client certificate is requested.
  if (is_client)
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, always_accept_verify_cb);
  else
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  // Buffers move between a write and its retry.
  SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_TLSEXT_PADDING);
  return true;
}

// Replaces the context in *SLOT by NEW_CTX (may be null), dropping the old.
void replace_slot(vek_tls_context_t **slot, vek_tls_context_t *new_ctx) {
  // Takes over the caller's reference to new_ctx without adding one. The slot is updated before
  // the old context is dropped, so it never points to a freed one.
  vek_tls_context_t *old = *slot;
  *slot = new_ctx;
  if (old)
    vek_tls_context_decref(old);
}

}  // namespace

int always_accept_verify_cb(int, X509_STORE_CTX *) { return 1; }

vek_tls_context_t *vek_tls_context_new(crypto_pk_t *identity,
                                       unsigned key_lifetime, unsigned flags,
                                       int is_client) {
  vek_tls_init();
  context_ptr result(vek_new_zero<vek_tls_context_t>());
  // This reference passes to the caller through release(). On failure context_ptr drops it
  // instead, and vek_tls_context_decref frees whatever had been built.
  result->refcnt = 1;
  // For a client the certificate step is skipped, so identity, key_lifetime and flags have no
  // effect there.
  bool ok = is_client || vek_tls_context_init_certificates(
                             result.get(), identity, key_lifetime, flags) == 0;
  if (ok) {
    result->ctx = SSL_CTX_new(TLS_method());
    ok = result->ctx && apply_settings(result.get(), is_client);
  }
  if (!ok) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating TLS context");
    return nullptr;
  }
  return result.release();
}

void vek_tls_context_incref(vek_tls_context_t *ctx) { ++ctx->refcnt; }

void vek_tls_context_decref(vek_tls_context_t *ctx) {
  vek_assert(ctx);
  // With a context in both slots and no sessions, the first drop goes from 2 to 1 and returns
  // here; the second reaches 0 and frees.
  if (--ctx->refcnt > 0)
    return;
  vek_tls_context_impl_free_(ctx->ctx);
  // Pointers that vek_tls_get_my_certs handed out from this context become invalid from here on.
  vek_x509_cert_free(ctx->my_link_cert);
  vek_x509_cert_free(ctx->my_id_cert);
  vek_x509_cert_free(ctx->my_auth_cert);
  crypto_pk_free(ctx->link_key);
  crypto_pk_free(ctx->auth_key);
  vek_free_(ctx);
}

void vek_tls_context_impl_free_(SSL_CTX *ctx) {
  if (ctx)
    SSL_CTX_free(ctx);
}

vek_tls_context_t *vek_tls_context_get(int is_server) {
  return is_server ? server_tls_context : client_tls_context;
}

int vek_tls_context_init_one(vek_tls_context_t **ppcontext,
                             crypto_pk_t *identity, unsigned key_lifetime,
                             unsigned flags, int is_client) {
  // The new context is complete before the slot is touched, so a failure leaves the previous one
  // in service.
  vek_tls_context_t *new_ctx =
      vek_tls_context_new(identity, key_lifetime, flags, is_client);
  if (!new_ctx)
    return -1;
  replace_slot(ppcontext, new_ctx);
  return 0;
}

int vek_tls_context_init(unsigned flags, crypto_pk_t *client_identity,
                         crypto_pk_t *server_identity, unsigned key_lifetime) {
  check_no_tls_errors();
  if (flags & VEK_TLS_CTX_IS_PUBLIC_SERVER) {
    vek_assert(server_identity);
    if (vek_tls_context_init_one(&server_tls_context, server_identity,
                                 key_lifetime, flags, 0) < 0) {
      tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO,
                     "constructing a TLS context");
      return -1;
    }
    // The context starts with one reference, held by the server slot; the client slot needs a
    // second, taken before the pointer is stored there.
    vek_tls_context_incref(server_tls_context);
    replace_slot(&client_tls_context, server_tls_context);
    return 0;
  }

  int rv = 0;
  // Having no server identity is not an error: the server slot is emptied and rv stays 0.
  if (!server_identity) {
    replace_slot(&server_tls_context, nullptr);
  } else if (vek_tls_context_init_one(&server_tls_context, server_identity,
                                      key_lifetime, flags, 0) < 0) {
    tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO,
                   "constructing a server TLS context");
    rv = -1;
  }
  // The client context is rebuilt even if the server one failed, so a result of -1 can still mean
  // that one of the slots was replaced.
  if (vek_tls_context_init_one(&client_tls_context, client_identity,
                               key_lifetime, flags, 1) < 0) {
    tls_log_errors(nullptr, LOG_WARN, LD_CRYPTO,
                   "constructing a client TLS context");
    rv = -1;
  }
  return rv;
}

int vek_tls_get_my_certs(int server, const vek_x509_cert_t **link_cert_out,
                         const vek_x509_cert_t **id_cert_out) {
  const vek_tls_context_t *ctx = vek_tls_context_get(server);
  *link_cert_out = nullptr;
  *id_cert_out = nullptr;
  // A context without certificates still gives 0, with both outputs null. When one context fills
  // both slots, asking for the client side yields its authentication certificate.
  if (!ctx)
    return -1;
  *link_cert_out = server ? ctx->my_link_cert : ctx->my_auth_cert;
  *id_cert_out = ctx->my_id_cert;
  return 0;
}

void vek_tls_free_all(void) {
  check_no_tls_errors();
  // Only the slots' references go; sessions still open keep their context alive until they are
  // freed.
  replace_slot(&server_tls_context, nullptr);
  replace_slot(&client_tls_context, nullptr);
}
