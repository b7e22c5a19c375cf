// The two process-wide TLS contexts: one for connections the daemon
// accepts (server) and one for connections it opens (client). A server
// context also holds the relay's link and authentication keys with their
// certificates and the identity certificate, all signed by the relay's RSA
// identity key and made afresh each time the contexts are rebuilt (at key
// set-up and at every rotation of the link certificates).
//
// Contexts are reference counted: each slot holds one reference and each
// session made from a context another, so a replaced context lives until
// its last session is freed. Certificates returned here stay owned by
// their context. Main thread only; nothing is locked.
#pragma once

struct crypto_pk_t;
struct vek_tls_context_t;
struct vek_x509_cert_t;

// Flag of vek_tls_context_init: one context serves both directions.
inline constexpr unsigned VEK_TLS_CTX_IS_PUBLIC_SERVER = 1u << 0;

// Rebuilds the contexts: a server context with fresh certificates signed by
// SERVER_IDENTITY (none when it is null), and a client context without
// certificates; with VEK_TLS_CTX_IS_PUBLIC_SERVER the server context fills
// both slots. KEY_LIFETIME is the lifetime of the link and authentication
// certificates in seconds. 0, or -1 with the failed slots left as they were.
int vek_tls_context_init(unsigned flags, crypto_pk_t *client_identity,
                         crypto_pk_t *server_identity, unsigned key_lifetime);
// The current server (IS_SERVER) or client context; may be null. Borrowed.
vek_tls_context_t *vek_tls_context_get(int is_server);
void vek_tls_context_incref(vek_tls_context_t *ctx);
// Drops a reference (CTX must be given); the last one frees the context.
void vek_tls_context_decref(vek_tls_context_t *ctx);

// From the server context (SERVER non-zero) the link certificate, from the
// client context the authentication certificate; in both cases the
// identity certificate. -1 with nulls when that context does not exist;
// the certificates may be null (a client context has none).
int vek_tls_get_my_certs(int server, const vek_x509_cert_t **link_cert_out,
                         const vek_x509_cert_t **id_cert_out);
// Flushes stray library errors and releases both contexts.
void vek_tls_free_all(void);

// 1 when the library supports the named curve: null or "P256" (any case)
// for P-256, "P224" for P-224; any other name gives 0.
int evaluate_ecgroup_for_tls(const char *ecgroup);
