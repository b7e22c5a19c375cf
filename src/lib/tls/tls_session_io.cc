// Moving a session through its handshake and moving plain text through it,
// with the result codes of the connection layer and the byte accounting.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/tls/tls_record_batch.h"
#include "lib/tls/vektls_st.h"

namespace {

// Plain-text bytes handed to successful writes, and raw bytes the library
// wrote to sockets, over every session of the process.
uint64_t total_bytes_written_over_tls = 0;
uint64_t total_bytes_written_by_tls = 0;

// Whether the queued library error says the socket ended in the middle of
// the TLS exchange (how OpenSSL 3 reports a dropped connection).
bool is_unexpected_eof(unsigned long err) {
  return ERR_GET_LIB(err) == ERR_LIB_SSL &&
         ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

// The code of a failure of the socket under TLS: the end of the stream
// (EOF) or the error E. Logs it and drains the library errors.
int socket_failure(vek_tls_t *tls, bool eof, int e, const char *doing,
                   int severity, log_domain_mask_t domain) {
  const char *state = SSL_state_string_long(tls->ssl);
  int code;
  if (eof) {
    log_fn(severity, LD_NET, "TLS error: unexpected close while %s (%s)", doing,
           state);
    code = VEK_TLS_ERROR_UNEXPECTED_CLOSE;
  } else {
    log_fn(severity, LD_NET,
           "TLS error: <syscall error while %s> (errno=%d: %s; state=%s)",
           doing, e, strerror(e), state);
    code = vek_errno_to_tls_error(e);
  }
  tls_log_errors(tls, severity, domain, doing);
  return code;
}

}  // namespace

int vek_tls_get_error(vek_tls_t *tls, int r, int extra, const char *doing,
                      int severity, log_domain_mask_t domain) {
  const int saved_errno = errno;
  const int err = SSL_get_error(tls->ssl, r);
  switch (err) {
    case SSL_ERROR_NONE:
      return VEK_TLS_DONE;
    case SSL_ERROR_WANT_READ:
      return VEK_TLS_WANTREAD;
    case SSL_ERROR_WANT_WRITE:
      return VEK_TLS_WANTWRITE;
    case SSL_ERROR_SYSCALL:
      if (extra & CATCH_SYSCALL)
        return VEK_TLS_SYSCALL_;
      return socket_failure(tls, r == 0, saved_errno, doing, severity, domain);
    case SSL_ERROR_ZERO_RETURN:
      if (extra & CATCH_ZERO)
        return VEK_TLS_ZERORETURN_;
      log_fn(severity, LD_NET, "TLS connection closed while %s in state %s",
             doing, SSL_state_string_long(tls->ssl));
      tls_log_errors(tls, severity, domain, doing);
      return VEK_TLS_CLOSE;
    default:
      if (is_unexpected_eof(ERR_peek_error()))
        return socket_failure(tls, true, 0, doing, severity, domain);
      tls_log_errors(tls, severity, domain, doing);
      return VEK_TLS_ERROR_MISC;
  }
}

vek_tls_result_t vek_tls_handshake(vek_tls_t *tls) {
  vek_assert(tls);
  vek_assert(tls->ssl);
  vek_assert(tls->state == VEK_TLS_ST_HANDSHAKE);
  check_no_tls_errors();

  const OSSL_HANDSHAKE_STATE oldstate = SSL_get_state(tls->ssl);
  int r;
  if (tls->isServer) {
    log_debug(LD_HANDSHAKE, "About to call SSL_accept on %p (%s)",
              static_cast<void *>(tls), SSL_state_string_long(tls->ssl));
    r = SSL_accept(tls->ssl);
  } else {
    log_debug(LD_HANDSHAKE, "About to call SSL_connect on %p (%s)",
              static_cast<void *>(tls), SSL_state_string_long(tls->ssl));
    r = SSL_connect(tls->ssl);
  }
  if (oldstate != SSL_get_state(tls->ssl)) {
    log_debug(LD_HANDSHAKE, "After call, %p was in state %s",
              static_cast<void *>(tls), SSL_state_string_long(tls->ssl));
  }
  r = vek_tls_get_error(tls, r, 0, "handshaking", LOG_INFO, LD_HANDSHAKE);
  if (ERR_peek_error() != 0) {
    tls_log_errors(tls, tls->isServer ? LOG_INFO : LOG_WARN, LD_HANDSHAKE,
                   "handshaking");
    return VEK_TLS_ERROR_MISC;
  }
  if (r == VEK_TLS_DONE) {
    tls->state = VEK_TLS_ST_OPEN;
    // From now on one read() takes whatever the socket holds, up to
    // TLS_READ_AHEAD_LEN, instead of a record header and then its body.
    // Not during the handshake: bytes read ahead of its end would wait
    // for a socket event that may never come.
    SSL_set_read_ahead(tls->ssl, 1);
  }
  return r;
}

int vek_tls_read(vek_tls_t *tls, char *cp, size_t len) {
  vek_assert(tls);
  vek_assert(tls->ssl);
  vek_assert(tls->state == VEK_TLS_ST_OPEN);
  vek_assert(len < INT_MAX);
  BIO *rbio = SSL_get_rbio(tls->ssl);
  const unsigned long raw_before = BIO_number_read(rbio);
  const int r = SSL_read(tls->ssl, cp, int(len));
  const unsigned long raw = BIO_number_read(rbio) - raw_before;
  if (raw > 0)
    tls->last_socket_read_short =
        raw < static_cast<unsigned long>(TLS_READ_AHEAD_LEN);
  tls->read_drained_socket =
      r > 0 && tls->last_socket_read_short && SSL_has_pending(tls->ssl) == 0;
  if (r > 0)
    return r;
  const int err =
      vek_tls_get_error(tls, r, CATCH_ZERO, "reading", LOG_DEBUG, LD_NET);
  if (err == VEK_TLS_ZERORETURN_ || err == VEK_TLS_CLOSE) {
    log_debug(LD_NET, "read returned r=%d; TLS is closed", r);
    tls->state = VEK_TLS_ST_CLOSED;
    return VEK_TLS_CLOSE;
  }
  vek_assert(err != VEK_TLS_DONE);
  log_debug(LD_NET, "read returned r=%d, err=%d", r, err);
  return err;
}

int vek_tls_write(vek_tls_t *tls, const char *cp, size_t n) {
  vek_assert(tls);
  vek_assert(tls->ssl);
  vek_assert(tls->state == VEK_TLS_ST_OPEN);
  vek_assert(n < INT_MAX);
  if (n == 0)
    return 0;
  if (tls->wantwrite_n) {
    // The library insists on the very write it asked to have retried.
    vek_assert(n >= size_t(tls->wantwrite_n));
    log_debug(LD_NET, "resuming pending-write, (%d to flush, reusing %d)",
              int(n), tls->wantwrite_n);
    n = size_t(tls->wantwrite_n);
    tls->wantwrite_n = 0;
  }
  const int r = SSL_write(tls->ssl, cp, int(n));
  const int err = vek_tls_get_error(tls, r, 0, "writing", LOG_INFO, LD_NET);
  if (err == VEK_TLS_DONE) {
    total_bytes_written_over_tls += uint64_t(r);
    return r;
  }
  if (err == VEK_TLS_WANTWRITE || err == VEK_TLS_WANTREAD)
    tls->wantwrite_n = int(n);
  return err;
}

int vek_tls_get_forced_write_size(vek_tls_t *tls) { return tls->wantwrite_n; }

void vek_tls_hold_records(vek_tls_t *tls, bool hold) {
  vek_assert(tls);
  vek_assert(tls->ssl);
  tls_record_batch_hold(SSL_get_wbio(tls->ssl), hold);
}

int vek_tls_send_held_records(vek_tls_t *tls) {
  vek_assert(tls);
  vek_assert(tls->ssl);
  BIO *wbio = SSL_get_wbio(tls->ssl);
  if (tls_record_batch_kept(wbio) == 0)
    return VEK_TLS_DONE;
  if (BIO_flush(wbio) > 0)
    return VEK_TLS_DONE;
  if (BIO_should_retry(wbio))
    return VEK_TLS_WANTWRITE;
  return socket_failure(tls, false, errno, "writing", LOG_INFO, LD_NET);
}

int vek_tls_get_pending_bytes(vek_tls_t *tls) {
  vek_assert(tls);
  return SSL_pending(tls->ssl);
}

bool vek_tls_read_drained_socket(const vek_tls_t *tls) {
  vek_assert(tls);
  return tls->read_drained_socket;
}

bool vek_tls_has_pending_input(vek_tls_t *tls) {
  vek_assert(tls);
  return SSL_has_pending(tls->ssl) == 1;
}

void vek_tls_get_n_raw_bytes(vek_tls_t *tls, size_t *n_read,
                             size_t *n_written) {
  const unsigned long r = BIO_number_read(SSL_get_rbio(tls->ssl));
  // Filters count what they took in; the socket, last in the chain, what
  // left.
  BIO *wbio = SSL_get_wbio(tls->ssl);
  while (BIO *next = BIO_next(wbio))
    wbio = next;
  const unsigned long w = BIO_number_written(wbio);

  *n_read = size_t(r - tls->last_read_count);
  *n_written = size_t(w - tls->last_write_count);
  if (*n_read > INT_MAX || *n_written > INT_MAX) {
    log_warn(LD_BUG,
             "Preposterously large value in vek_tls_get_n_raw_bytes. "
             "r=%lu, last_read=%lu, w=%lu, last_written=%lu",
             r, tls->last_read_count, w, tls->last_write_count);
  }
  total_bytes_written_by_tls += *n_written;
  tls->last_read_count = r;
  tls->last_write_count = w;
}

double tls_get_write_overhead_ratio(void) {
  if (total_bytes_written_over_tls == 0)
    return 1.0;
  return double(total_bytes_written_by_tls) /
         double(total_bytes_written_over_tls);
}
