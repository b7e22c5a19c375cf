// Draining the library's error queue into log lines that name the activity
// and the session's peer.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "lib/log/log.h"
#include "lib/tls/vektls_st.h"

namespace {

// Reasons that only say a stranger spoke something other than TLS to us:
// an HTTPS-proxy or plain HTTP request, a record-length mismatch, an
// unknown or unsupported protocol.
constexpr int kQuietReasons[] = {
    SSL_R_HTTPS_PROXY_REQUEST,    SSL_R_HTTP_REQUEST,
    SSL_R_RECORD_LENGTH_MISMATCH, SSL_R_UNKNOWN_PROTOCOL,
    SSL_R_UNSUPPORTED_PROTOCOL,
};

bool is_quiet_reason(unsigned long err) {
  const int reason = ERR_GET_REASON(err);
  for (int quiet : kQuietReasons) {
    if (reason == quiet)
      return true;
  }
  return false;
}

const char *or_null_text(const char *s) { return s ? s : "(null)"; }

}  // namespace

void vek_tls_log_one_error(vek_tls_t *tls, unsigned long err, int severity,
                           log_domain_mask_t domain, const char *doing) {
  const char *state = "---";
  const char *addr = nullptr;
  if (tls) {
    if (tls->ssl)
      state = SSL_state_string_long(tls->ssl);
    addr = tls->address;
  }
  if (is_quiet_reason(err))
    severity = LOG_INFO;

  const char *msg = or_null_text(ERR_reason_error_string(err));
  const char *lib = or_null_text(ERR_lib_error_string(err));
  const char *func = or_null_text(ERR_func_error_string(err));
  const char *with = addr ? " with " : "";
  if (!addr)
    addr = "";
  if (doing) {
    log_fn(severity, domain, "TLS error while %s%s%s: %s (in %s:%s:%s)", doing,
           with, addr, msg, lib, func, state);
  } else {
    log_fn(severity, domain, "TLS error%s%s: %s (in %s:%s:%s)", with, addr, msg,
           lib, func, state);
  }
}

void tls_log_errors(vek_tls_t *tls, int severity, log_domain_mask_t domain,
                    const char *doing) {
  unsigned long err;
  while ((err = ERR_get_error()) != 0) {
    if (tls)
      tls->last_error = err;
    vek_tls_log_one_error(tls, err, severity, domain, doing);
  }
}

void check_no_tls_errors_(const char *fname, int line) {
  if (ERR_peek_error() == 0)
    return;
  log_warn(LD_CRYPTO, "Unhandled OpenSSL errors found at %s:%d: ", fname, line);
  tls_log_errors(nullptr, LOG_WARN, LD_NET, nullptr);
}
