// The process-wide TLS contexts: their slots and reference counts, the
// certificates of a server context, the fixed settings and the rebuild
// that fails without losing the old contexts.
#include "lib/tls/tls_context.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "lib/crypt_ops/crypto_rsa.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"
#include "lib/tls/tls_context_st.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls_sys.h"
#include "lib/tls/x509_internal.h"

namespace {

using tls_test::identity_key;

// One week, 604800 seconds, which differs from the identity certificate's 365 days, so the two
// lifetimes cannot be confused.
constexpr unsigned kKeyLifetime = 7 * 86400;

// The commonName of NAME.
std::string common_name(const X509_NAME *name) {
  // Starts empty because the lookup leaves the buffer alone when the name has no commonName; the
  // result is then an empty string.
  char buf[256] = "";
  X509_NAME_get_text_by_NID(const_cast<X509_NAME *>(name), NID_commonName, buf,
                            sizeof(buf));
  return buf;
}

std::string subject_of(const vek_x509_cert_t *cert) {
  return common_name(X509_get_subject_name(cert->cert));
}
std::string issuer_of(const vek_x509_cert_t *cert) {
  return common_name(X509_get_issuer_name(cert->cert));
}

long lifetime_of(const vek_x509_cert_t *cert) {
  int days = 0, secs = 0;
  // The difference comes as whole days plus the remaining seconds, so both parts are needed for
  // the full lifetime.
  EXPECT_EQ(1, ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert->cert),
                              X509_get0_notAfter(cert->cert)));
  return long(days) * 86400 + secs;
}

int key_bits(const vek_x509_cert_t *cert) {
  return EVP_PKEY_get_bits(X509_get0_pubkey(cert->cert));
}

// A public-only copy of KEY: it cannot sign certificates.
crypto_pk_t *public_only(crypto_pk_t *key) {
  char der[1024];
  // The encoding holds only the public half, so decoding it gives a key without the private part.
  // The result is a new key that the caller frees.
  const int len = crypto_pk_asn1_encode(key, der, sizeof(der));
  EXPECT_GT(len, 0);
  return crypto_pk_asn1_decode(der, size_t(len));
}

// The contexts are global and stay in place between tests, so a test builds the ones it needs
// first and may start with the slots filled. TearDown checks that no test leaves an error in
// OpenSSL's queue, and the slots are emptied once, after the whole suite.
class TlsContext : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tls_test::global_setup(); }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  void TearDown() override { EXPECT_EQ(0u, ERR_peek_error()); }
};

TEST_F(TlsContext, ServerCertificates) {
  ASSERT_EQ(
      0, vek_tls_context_init(0, identity_key(), identity_key(), kKeyLifetime));
  const vek_tls_context_t *ctx = vek_tls_context_get(1);
  ASSERT_NE(nullptr, ctx);
  // These three pointers are borrowed from the context. They are not used after the rebuild at the
  // end of the test, which may release it.
  const vek_x509_cert_t *link = ctx->my_link_cert;
  const vek_x509_cert_t *id = ctx->my_id_cert;
  const vek_x509_cert_t *auth = ctx->my_auth_cert;
  ASSERT_TRUE(link && id && auth);

  EXPECT_TRUE(tls_test::is_random_host(subject_of(link), 8, 20, ".net"))
      << subject_of(link);
  EXPECT_TRUE(tls_test::is_random_host(issuer_of(link), 8, 20, ".com"))
      << issuer_of(link);
  // Link and auth certificates share a subject and an issuer, and that issuer is the subject of
  // the identity certificate, which names itself as issuer. The names therefore form a chain of
  // two levels.
  EXPECT_EQ(subject_of(link), subject_of(auth));
  EXPECT_EQ(issuer_of(link), issuer_of(auth));
  EXPECT_EQ(issuer_of(link), subject_of(id));
  EXPECT_EQ(issuer_of(link), issuer_of(id));

  EXPECT_EQ(2048, key_bits(link));
  EXPECT_EQ(1024, key_bits(auth));
  // vek_tls_cert_get_key returns a key that the caller owns, so it is freed before the variable is
  // used again.
  crypto_pk_t *k = vek_tls_cert_get_key(link);
  EXPECT_TRUE(crypto_pk_eq_keys(k, ctx->link_key));
  crypto_pk_free(k);
  k = vek_tls_cert_get_key(auth);
  EXPECT_TRUE(crypto_pk_eq_keys(k, ctx->auth_key));
  crypto_pk_free(k);
  k = vek_tls_cert_get_key(id);
  EXPECT_TRUE(crypto_pk_eq_keys(k, identity_key()));
  crypto_pk_free(k);

  EXPECT_EQ(long(kKeyLifetime), lifetime_of(link));
  EXPECT_EQ(long(kKeyLifetime), lifetime_of(auth));
  // The identity certificate lasts a fixed year, whatever key lifetime was passed in.
  EXPECT_EQ(365L * 86400, lifetime_of(id));
  const time_t now = time(nullptr);
  EXPECT_EQ(1, vek_tls_cert_is_valid(LOG_WARN, link, id, now, 0));
  EXPECT_EQ(1, vek_tls_cert_is_valid(LOG_WARN, auth, id, now, 1));
  EXPECT_EQ(1, vek_tls_cert_is_valid(LOG_WARN, id, id, now, 1));

  const vek_x509_cert_t *link_out, *id_out;
  EXPECT_EQ(0, vek_tls_get_my_certs(1, &link_out, &id_out));
  // Compared as pointers: the caller receives the context's own certificates, not copies, and must
  // not free them.
  EXPECT_EQ(link, link_out);
  EXPECT_EQ(id, id_out);

  // Each rebuild makes fresh keys and certificates.
  crypto_pk_t *old_link_key = crypto_pk_dup_key(ctx->link_key);
  // Copied because the rebuild replaces the context and may free it together with its keys; ctx
  // must not be read after that.
  crypto_pk_t *old_auth_key = crypto_pk_dup_key(ctx->auth_key);
  ASSERT_EQ(
      0, vek_tls_context_init(0, identity_key(), identity_key(), kKeyLifetime));
  const vek_tls_context_t *next = vek_tls_context_get(1);
  EXPECT_FALSE(crypto_pk_eq_keys(next->link_key, old_link_key));
  EXPECT_FALSE(crypto_pk_eq_keys(next->auth_key, old_auth_key));
  crypto_pk_free(old_link_key);
  crypto_pk_free(old_auth_key);
}

TEST_F(TlsContext, Settings) {
  ASSERT_EQ(
      0, vek_tls_context_init(0, identity_key(), identity_key(), kKeyLifetime));
  struct row {
    const char *name;
    int is_server;
    bool no_ticket;
    int verify_mode;
  };
  // Server and client differ only in these two columns; the other settings checked in the loop are
  // the same for both.
  const row rows[] = {
      {"server", 1, true, SSL_VERIFY_NONE},
      {"client", 0, false, SSL_VERIFY_PEER},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    SSL_CTX *ctx = vek_tls_context_get(r.is_server)->ctx;
    EXPECT_EQ(1, SSL_CTX_get_security_level(ctx));
    EXPECT_EQ(TLS1_2_VERSION, SSL_CTX_get_min_proto_version(ctx));
    const uint64_t options = SSL_CTX_get_options(ctx);
    for (uint64_t bit :
         {uint64_t(SSL_OP_CIPHER_SERVER_PREFERENCE),
          uint64_t(SSL_OP_NO_SESSION_RESUMPTION_ON_RENEGOTIATION),
          uint64_t(SSL_OP_NO_RENEGOTIATION), uint64_t(SSL_OP_NO_COMPRESSION),
          uint64_t(SSL_OP_TLSEXT_PADDING)})
      EXPECT_EQ(bit, options & bit);
    EXPECT_EQ(r.no_ticket, (options & SSL_OP_NO_TICKET) != 0);
    // With this option off, OpenSSL reports a connection cut without a closing alert as an error
    // and not as an orderly end.
    EXPECT_EQ(0u, options & SSL_OP_IGNORE_UNEXPECTED_EOF);
    const long mode = SSL_CTX_get_mode(ctx);
    EXPECT_NE(0, mode & SSL_MODE_RELEASE_BUFFERS);
    // Lets a retried write pass the same data from another address, which matters when a buffer
    // moves its data between attempts.
    EXPECT_NE(0, mode & SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Without partial writes, a write succeeds only once the whole length is done, so an
    // interrupted one is repeated in full.
    EXPECT_EQ(0, mode & SSL_MODE_ENABLE_PARTIAL_WRITE);
    EXPECT_EQ(long(SSL_SESS_CACHE_OFF), SSL_CTX_get_session_cache_mode(ctx));
    EXPECT_EQ(r.verify_mode, SSL_CTX_get_verify_mode(ctx));
  }
  // The first argument, 0, says that OpenSSL's own check failed. Returning 1 makes the handshake
  // go on regardless, so accepting a certificate here proves nothing about the peer.
  EXPECT_EQ(1, always_accept_verify_cb(0, nullptr));
}

TEST_F(TlsContext, PublicServerSharesOneContext) {
  ASSERT_EQ(0,
            vek_tls_context_init(VEK_TLS_CTX_IS_PUBLIC_SERVER, identity_key(),
                                 identity_key(), kKeyLifetime));
  vek_tls_context_t *server = vek_tls_context_get(1);
  ASSERT_NE(nullptr, server);
  EXPECT_EQ(server, vek_tls_context_get(0));
  // One reference for each of the two slots that hold the same context.
  EXPECT_EQ(2, server->refcnt);

  const vek_x509_cert_t *link, *id;
  ASSERT_EQ(0, vek_tls_get_my_certs(1, &link, &id));
  EXPECT_EQ(server->my_link_cert, link);
  EXPECT_EQ(server->my_id_cert, id);
  // The slot is shared, but the answer depends on the role asked for: a server gets the link
  // certificate, a client the auth certificate in the same output.
  ASSERT_EQ(0, vek_tls_get_my_certs(0, &link, &id));
  EXPECT_EQ(server->my_auth_cert, link);
  EXPECT_EQ(server->my_id_cert, id);
}

TEST_F(TlsContext, WithoutServerIdentity) {
  // Fills both slots with one shared context first, so the next call has to empty the server slot
  // and not merely leave it unset.
  ASSERT_EQ(0,
            vek_tls_context_init(VEK_TLS_CTX_IS_PUBLIC_SERVER, identity_key(),
                                 identity_key(), kKeyLifetime));
  ASSERT_EQ(0, vek_tls_context_init(0, identity_key(), nullptr, kKeyLifetime));
  EXPECT_EQ(nullptr, vek_tls_context_get(1));
  vek_tls_context_t *client = vek_tls_context_get(0);
  ASSERT_NE(nullptr, client);
  // A count of 1 shows that the client has a context of its own, no longer shared with a server
  // slot.
  EXPECT_EQ(1, client->refcnt);

  const vek_x509_cert_t *link = nullptr, *id = nullptr;
  EXPECT_EQ(-1, vek_tls_get_my_certs(1, &link, &id));
  EXPECT_EQ(nullptr, link);
  EXPECT_EQ(nullptr, id);
  // A missing context gives -1, but a client context without certificates is a success with null
  // outputs, so callers must check the pointers as well as the result.
  EXPECT_EQ(0, vek_tls_get_my_certs(0, &link, &id));
  EXPECT_EQ(nullptr, link);
  EXPECT_EQ(nullptr, id);
}

TEST_F(TlsContext, FailedRebuildKeepsOldContexts) {
  ASSERT_EQ(
      0, vek_tls_context_init(0, identity_key(), identity_key(), kKeyLifetime));
  vek_tls_context_t *server = vek_tls_context_get(1);
  vek_tls_context_t *client = vek_tls_context_get(0);
  // With no private half this key cannot sign, so building the server's certificates fails while
  // the client side can still be built.
  crypto_pk_t *unusable = public_only(identity_key());
  {
    log_capture logs;
    EXPECT_EQ(-1,
              vek_tls_context_init(0, identity_key(), unusable, kKeyLifetime));
    EXPECT_TRUE(logs.has(LOG_WARN, "Error creating certificate"))
        << logs.dump();
    // The two sides are replaced independently: the failing server keeps its old context and
    // count, and the -1 does not undo the new client.
    EXPECT_EQ(server, vek_tls_context_get(1));
    EXPECT_NE(client, vek_tls_context_get(0));  // the client side worked
    EXPECT_EQ(1, server->refcnt);
  }
  // Fetched again because the earlier pointer was replaced and may no longer be valid.
  client = vek_tls_context_get(0);
  {
    log_capture logs;
    // A public server needs one context for both roles, so here the failure leaves both slots as
    // they were.
    EXPECT_EQ(-1, vek_tls_context_init(VEK_TLS_CTX_IS_PUBLIC_SERVER,
                                       identity_key(), unusable, kKeyLifetime));
    EXPECT_EQ(server, vek_tls_context_get(1));
    EXPECT_EQ(client, vek_tls_context_get(0));
  }
  crypto_pk_free(unusable);
}

TEST_F(TlsContext, FreeAllEmptiesBothSlots) {
  ASSERT_EQ(0,
            vek_tls_context_init(VEK_TLS_CTX_IS_PUBLIC_SERVER, identity_key(),
                                 identity_key(), kKeyLifetime));
  vek_tls_free_all();
  EXPECT_EQ(nullptr, vek_tls_context_get(0));
  EXPECT_EQ(nullptr, vek_tls_context_get(1));
  const vek_x509_cert_t *link, *id;
  // After the release there is no client context either, so the client's request now fails, unlike
  // the case of a context without certificates.
  EXPECT_EQ(-1, vek_tls_get_my_certs(0, &link, &id));
  vek_tls_free_all();  // nothing left to release
}

// The row is unsupported, so the manager never calls its shutdown hook;
// called anyway, it releases both contexts.
TEST_F(TlsContext, SubsystemRow) {
  EXPECT_STREQ("vektls", sys_vektls.name);
  EXPECT_STREQ("src/lib/tls/vektls.cc", sys_vektls.location);
  EXPECT_FALSE(sys_vektls.supported);
  EXPECT_EQ(-50, sys_vektls.level);
  EXPECT_EQ(nullptr, sys_vektls.initialize);
  ASSERT_NE(nullptr, sys_vektls.shutdown);
  // Only the client slot is filled, so the hook also has to cope with an empty server slot.
  ASSERT_EQ(0, vek_tls_context_init(0, identity_key(), nullptr, kKeyLifetime));
  sys_vektls.shutdown();
  EXPECT_EQ(nullptr, vek_tls_context_get(0));
}

TEST_F(TlsContext, EllipticCurveGroupNames) {
  struct row {
    const char *name;
    const char *group;
    int supported;
  };
  // A null name selects the default and is accepted. Matching ignores case, so p256 passes, but
  // P-256 with a dash is not recognised.
  const row rows[] = {
      {"default", nullptr, 1}, {"P256", "P256", 1}, {"lower case", "p256", 1},
      {"P224", "P224", 1},     {"P384", "P384", 0}, {"dashed", "P-256", 0},
      {"empty", "", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.supported, evaluate_ecgroup_for_tls(r.group));
  }
}

}  // namespace
