// Creating and releasing TLS sessions on sockets, and their descriptions.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "lib/crypt_ops/crypto_rand.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"
#include "lib/tls/tls_context_st.h"
#include "lib/tls/tls_record_batch.h"
#include "lib/tls/vektls_st.h"

namespace {

// The order matters, because the contexts set SSL_OP_CIPHER_SERVER_PREFERENCE.
constexpr char kServerCiphers[] =
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-SHA:"
    "ECDHE-RSA-AES128-SHA:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-CCM:DHE-RSA-AES128-CCM:DHE-RSA-AES256-SHA256:"
    "DHE-RSA-AES128-SHA256:DHE-RSA-AES256-SHA:DHE-RSA-AES128-SHA:"
    "ECDHE-RSA-CHACHA20-POLY1305:DHE-RSA-CHACHA20-POLY1305";
constexpr char kClientCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:"
    "ECDHE-RSA-AES256-SHA:AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:"
    "AES256-SHA:!SSLv2";
// TLS 1.3 suites of client sessions.
constexpr char kClientTls13Suites[] =
    "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:"
    "TLS_AES_256_GCM_SHA384";

// Read when a session is created, so setting it leaves existing sessions as they are. Nothing here
// sets it back to false.
bool tls13_disabled = false;

// Suffixes of vek_tls_state_t, indexed by its value.
constexpr const char *kStateSuffixes[] = {
    " in HANDSHAKE",
    " in OPEN",
    " in GOTCLOSE",
    " in SENTCLOSE",
    " in CLOSED",
    " in RENEGOTIATE",
    "",
    " in unknown TLS state",
};

bool set_ciphers(SSL *ssl, bool is_server) {
  // SSL_set_cipher_list covers TLS 1.2 and below only, so a server session keeps the TLS 1.3
  // suites it got from its context.
  if (is_server)
    return SSL_set_cipher_list(ssl, kServerCiphers);
  return SSL_set_cipher_list(ssl, kClientCiphers) &&
         SSL_set_ciphersuites(ssl, kClientTls13Suites);
}

// Binds SSL to SOCK, closing the socket when freed. False on failure.
// Reads come straight from the socket; writes pass the record batch.
bool bind_socket(vek_tls_t *tls, int sock) {
  tls->socket = sock;
  BIO *bio = BIO_new_socket(sock, BIO_CLOSE);
  if (!bio)
    return false;
  // The socket is in both chains: one reference each.
  BIO_up_ref(bio);
  BIO *wbio = tls_record_batch_new(bio);
  if (!wbio) {
    // Drops both references taken above; the second free destroys the BIO and, because of
    // BIO_CLOSE, closes the socket.
    BIO_free(bio);
    BIO_free(bio);
    return false;
  }
  // Gives code that is handed only the SSL a way back to its vek_tls_t.
  if (!SSL_set_ex_data(tls->ssl, vek_tls_get_ex_data_index(), tls))
    log_warn(LD_BUG, "Couldn't set the tls for an SSL*; connection will fail");
  // From here the SSL owns both chains, and freeing it releases them.
  SSL_set_bio(tls->ssl, bio, wbio);
  // The starting counts come from the socket BIO, not from the batch filter, so bytes merely kept
  // in the batch are not in them. A new BIO should have counted 0 both ways.
  tls->last_write_count = BIO_number_written(bio);
  tls->last_read_count = BIO_number_read(bio);
  if (tls->last_write_count || tls->last_read_count) {
    log_warn(LD_NET, "Newly created BIO has read count %lu, write count %lu",
             tls->last_read_count, tls->last_write_count);
  }
  return true;
}

// The library connection of a new session, set up for its side; null
// after logging the step that failed.
SSL *new_library_connection(vek_tls_context_t *context, bool is_server) {
  SSL *ssl = SSL_new(context->ctx);
  if (!ssl) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating SSL object");
    return nullptr;
  }
  if (!is_server) {
    // A fresh name each time, so the name says nothing about who we are.
    char *fake_hostname = crypto_random_hostname(4, 25, "www.", ".com");
    // The library copies the name, so it can be freed straight away.
    SSL_set_tlsext_host_name(ssl, fake_hostname);
    vek_free(fake_hostname);
  }
  // The context already sets TLS 1.2 as the minimum, so this cap leaves exactly that version.
  if (tls13_disabled)
    SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
  if (!set_ciphers(ssl, is_server)) {
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "setting ciphers");
    vek_tls_impl_free_(ssl);
    return nullptr;
  }
  return ssl;
}

}  // namespace

bool vek_tls_tls13_is_disabled(void) { return tls13_disabled; }
void vek_tls_disable_tls13(void) { tls13_disabled = true; }

vek_tls_t *vek_tls_new(int sock, int is_server) {
  // vek_tls_context_init must have filled the slot for this side first; an empty slot fails the
  // assertion below.
  vek_tls_context_t *context = vek_tls_context_get(is_server);
  check_no_tls_errors();
  vek_assert(context);

  vek_tls_t *result = nullptr;
  SSL *ssl = new_library_connection(context, is_server);
  if (ssl) {
    result = vek_new_zero<vek_tls_t>();
    result->magic = VEK_TLS_MAGIC;
    result->ssl = ssl;
    if (!bind_socket(result, sock)) {
      tls_log_errors(nullptr, LOG_WARN, LD_NET, "opening BIO");
      vek_tls_impl_free_(ssl);
      // The test of result below depends on vek_free also setting the pointer to null.
      vek_free(result);
    }
  }
  if (result) {
    // Taken only once nothing can fail any more, so the error paths have no reference to give
    // back. vek_tls_free_ drops it, and until then the session's context outlives its replacement
    // in the slot.
    vek_tls_context_incref(context);
    result->context = context;
    result->state = VEK_TLS_ST_HANDSHAKE;
    result->isServer = is_server;
    result->wantwrite_n = 0;
    SSL_set_info_callback(result->ssl, vek_tls_debug_state_callback);
  }
  // Runs on success too, so that no stale entry stays in the error queue to be blamed on a later
  // call.
  tls_log_errors(nullptr, LOG_WARN, LD_NET, "creating vek_tls_t object");
  return result;
}

void vek_tls_impl_free_(SSL *ssl) {
  if (!ssl)
    return;
  SSL_set_tlsext_host_name(ssl, nullptr);
  SSL_free(ssl);
}

void vek_tls_free_(vek_tls_t *tls) {
  if (!tls)
    return;
  vek_assert(tls->ssl);
  size_t r, w;
  // Must come before the SSL is freed, since the raw byte counts are kept in its BIOs.
  vek_tls_get_n_raw_bytes(tls, &r, &w);  // the totals count these too
  // This also closes the socket, unless vek_tls_release_socket was called before, and discards
  // records still kept in the batch.
  vek_tls_impl_free_(tls->ssl);
  tls->ssl = nullptr;
  if (tls->context)
    vek_tls_context_decref(tls->context);
  vek_free(tls->address);
  tls->magic = 0x99999999;
  vek_free_(tls);
}

void vek_tls_release_socket(vek_tls_t *tls) {
  if (!tls)
    return;
  // Clears the close flag so that a later vek_tls_free_ leaves the descriptor open for the caller.
  // The write side is the batch filter, whose control function passes the request on to the same
  // socket BIO.
  BIO *rbio = SSL_get_rbio(tls->ssl);
  BIO *wbio = SSL_get_wbio(tls->ssl);
  if (rbio)
    (void)BIO_set_close(rbio, BIO_NOCLOSE);
  if (wbio && wbio != rbio)
    (void)BIO_set_close(wbio, BIO_NOCLOSE);
}

void vek_tls_set_logged_address(vek_tls_t *tls, const char *address) {
  vek_assert(tls);
  // The old string goes before the new one is copied, so address must not be tls->address itself.
  // Null just clears it.
  vek_free(tls->address);
  tls->address = address ? vek_strdup(address) : nullptr;
}

bool vek_tls_is_server(vek_tls_t *tls) {
  vek_assert(tls);
  return tls->isServer;
}

int vek_tls_get_state_description(vek_tls_t *tls, char *buf, size_t sz) {
  if (!tls || !tls->ssl)
    return vek_snprintf(buf, sz, "%s", "(No SSL object)");
  // As an unsigned value a negative state becomes large, so everything outside 0 to 6 picks entry
  // 7, the unknown state; 9 does, for example.
  const unsigned state = tls->state;
  const char *suffix = kStateSuffixes[state < 7 ? state : 7];
  return vek_snprintf(buf, sz, "%s%s", SSL_state_string_long(tls->ssl), suffix);
}

const char *vek_tls_get_last_error_msg(const vek_tls_t *tls) {
  IF_BUG_ONCE(!tls) { return nullptr; }
  // tls_log_errors sets last_error for each entry it drains for this session, so the last one
  // drained is what remains.
  if (tls->last_error == 0)
    return nullptr;
  return ERR_reason_error_string(tls->last_error);
}

// Reports failure whatever is passed and leaves the outputs unwritten, so callers must check the
// result before reading them.
int vek_tls_get_buffer_sizes(vek_tls_t *, size_t *, size_t *, size_t *,
                             size_t *) {
  return -1;
}

void vek_tls_debug_state_callback(const SSL *ssl, int type, int val) {
  log_debug(LD_HANDSHAKE, "SSL %p is now in state %s [type=%d,val=%d].",
            static_cast<const void *>(ssl), SSL_state_string_long(ssl), type,
            val);
}
