// The SOCKS server parser's driver: passes over the buffered bytes, the
// answer to a web browser that took the port for an HTTP proxy, the
// request record and its replies.
#include "core/proto/proto_socks.h"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks_internal.h"
#include "feature/control/control_events.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "quenlet/socks5.h"

namespace {

// Sent, with its terminating NUL, to an HTTP client on a SOCKS port.
constexpr char HTTP_NOT_SOCKS_PAGE[] =
    "HTTP/1.0 501 Vek is not an HTTP Proxy\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n\r\n"
    "<html>\n"
    "<head>\n"
    "<title>This is a SOCKS Proxy, Not An HTTP Proxy</title>\n"
    "</head>\n"
    "<body>\n"
    "<h1>This is a SOCKS proxy, not an HTTP proxy.</h1>\n"
    "<p>\n"
    "It appears you have configured your web browser to use this Vek port as\n"
    "an HTTP proxy.\n"
    "</p><p>\n"
    "This is not correct: This port is configured as a SOCKS proxy, not\n"
    "an HTTP proxy. If you need an HTTP proxy tunnel, use the HTTPTunnelPort\n"
    "configuration option in place of, or in addition to, SOCKSPort.\n"
    "Please configure your client accordingly.\n"
    "</p>\n"
    "</body>\n"
    "</html>\n";

// Anything but SOCKS: answer browsers with a page, then refuse.
socks_step_t reject_unknown_protocol(const uint8_t *data, size_t len,
                                     socks_request_t *req) {
  // The first letter is enough to cover GET, HEAD, POST, PUT and CONNECT. The page is only queued
  // in REQ here; the caller sends it before closing, although the result is INVALID.
  switch (data[0]) {
    case 'G':
    case 'H':
    case 'P':
    case 'C':
      socks_reply_append(req,
                         reinterpret_cast<const uint8_t *>(HTTP_NOT_SOCKS_PAGE),
                         sizeof(HTTP_NOT_SOCKS_PAGE));
      break;
    default:
      break;
  }
  log_warn(LD_APP,
           "Socks version %d not recognized. (This port is not an HTTP "
           "proxy; did you want to use HTTPTunnelPort?)",
           data[0]);
  // Nine zeroed bytes with at most eight copied keep the text terminated, also when only two bytes
  // have arrived.
  char head[9] = {};
  memcpy(head, data, std::min<size_t>(8, len));
  control_event_client_status(LOG_WARN, "SOCKS_UNKNOWN_PROTOCOL DATA=\"%s\"",
                              escaped(head));
  // The drain count is 0 because the driver clears the whole buffer on INVALID.
  return {SOCKS_RESULT_INVALID, 0};
}

socks_step_t parse_socks(const uint8_t *data, size_t len,
                         socks_request_t *req, int log_socks_type,
                         int safe_socks) {
  // The driver passes at least two bytes, so the first one can be read. A leading 1 is the version
  // of the user name and password sub-negotiation, which belongs to SOCKS 5.
  switch (data[0]) {
    case 4:
      return parse_socks4_message(data, len, req, log_socks_type, safe_socks);
    case 5:
    case 1:
      return parse_socks5_message(data, len, req, log_socks_type, safe_socks);
    default:
      return reject_unknown_protocol(data, len, req);
  }
}

// Overwrites LEN bytes of P with BYTE and frees it.
void wipe_and_free(char *p, size_t len, int byte) {
  // A field that was never set is null, and memset must not be given null.
  if (p)
    memset(p, byte, len);
  vek_free_(p);
}

}  // namespace

socks_request_t *socks_request_new(void) {
  // The parsers rely on the zeroes: version 0 means no greeting yet, auth_seen 0 no credentials
  // yet, and replylen 0 an empty reply queue.
  return static_cast<socks_request_t *>(
      vek_malloc_zero(sizeof(socks_request_t)));
}

void socks_request_free_(socks_request_t *req) {
  if (!req)
    return;
  // The strings go first, since overwriting the record destroys their pointers and lengths.
  wipe_and_free(req->username, req->username_len, 0x10);
  wipe_and_free(req->passwd, req->passwd_len, 0x04);
  memset(req, 0xCC, sizeof(*req));
  vek_free_(req);
}

namespace {

// Replaces *FIELD (*FIELD_LEN bytes, wiped with WIPE) by a copy of TEXT.
void replace_secret(char **field, size_t *field_len, int wipe,
                    const char *text, size_t len) {
  // The old value is wiped by its old length before either field changes. It is freed before the
  // copy is made, so TEXT must not point into it.
  wipe_and_free(*field, *field_len, wipe);
  *field = static_cast<char *>(vek_memdup_nulterm(text, len));
  *field_len = len;
}

}  // namespace

void socks_request_set_username(socks_request_t *req, const char *text,
                                size_t len) {
  replace_secret(&req->username, &req->username_len, 0x10, text, len);
}

void socks_request_set_passwd(socks_request_t *req, const char *text,
                              size_t len) {
  replace_secret(&req->passwd, &req->passwd_len, 0x04, text, len);
}

bool socks_reply_append(socks_request_t *req, const uint8_t *bytes,
                        size_t n) {
  // Comparing with the room left, not with a sum, cannot overflow while replylen stays within the
  // limit, which this check ensures. A reply that does not fit is left out whole and the waiting
  // ones are kept.
  if (BUG(n > MAX_SOCKS_REPLY_LEN - req->replylen))
    return false;
  memcpy(req->reply_bytes + req->replylen, bytes, n);
  req->replylen += n;
  return true;
}

void socks_request_set_socks5_error(socks_request_t *req,
                                    uint8_t reply_code) {
  socks5_server_reply_t *reply = socks5_server_reply_new();
  socks5_server_reply_set_version(reply, 5);
  socks5_server_reply_set_reply(reply, reply_code);
  // Type 1 is an IPv4 address. Address and port are left unset, which makes the reply 4 + 4 + 2 =
  // 10 bytes.
  socks5_server_reply_set_atype(reply, 1);
  uint8_t out[32];
  if (const char *err = socks5_server_reply_check(reply)) {
    log_warn(LD_APP, "socks5: reply validation failed: %s", err);
  } else {
    const ssize_t n = socks5_server_reply_encode(out, sizeof(out), reply);
    if (n < 0)
      log_warn(LD_APP, "socks5: reply encoding failed: %d", int(n));
    else
      socks_reply_append(req, out, size_t(n));
  }
  socks5_server_reply_free(reply);
}

void log_unsafe_socks_warning(int protocol, const char *address,
                              uint16_t port, int safe_socks,
                              int log_socks_type) {
  // One limiter serves the requests of every connection, not one each.
  static ratelim_t limit = ratelim_init(5);
  // With either option set the warning is logged each time, with an empty note. Otherwise the
  // limiter decides: null means stay quiet this time.
  char *note =
      safe_socks || log_socks_type ? vek_strdup("") : rate_limit_log(&limit, time(nullptr));
  if (note) {
    log_warn(LD_APP,
             "Your application (using socks%d to port %d) is giving Vek "
             "only an IP address. Applications that do DNS resolves "
             "themselves may leak information. Consider using Socks4A "
             "(e.g. via privoxy or socat) instead.%s%s",
             protocol, port, safe_socks ? " Rejecting." : "", note);
    vek_free_(note);
  }
  // Controllers get the event even when the limiter held back the log line.
  control_event_client_status(LOG_WARN,
                              "DANGEROUS_SOCKS PROTOCOL=SOCKS%d ADDRESS=%s:%d",
                              protocol, address, port);
}

int fetch_from_buf_socks(buf_t *buf, socks_request_t *req,
                         int log_socks_type, int safe_socks) {
  // A single byte is left where it is until a second one arrives. The loop lets one call answer
  // several handshake messages that were sent together.
  while (buf_datalen(buf) >= 2) {
    const char *head = nullptr;
    size_t len = 0;
    // The parsers need contiguous bytes, and the buffer may hold them in separate blocks.
    buf_pullup(buf, SOCKS_MAX_PULLUP, &head, &len);
    vek_assert(head && len >= 2);
    // The block may run past what was asked for; one pass looks at no
    // more, so a message split anywhere parses alike.
    len = std::min(len, SOCKS_MAX_PULLUP);
    // A parser never touches BUF: it reports in the step how many bytes it used, and the switch
    // below does the draining.
    const socks_step_t step =
        parse_socks(reinterpret_cast<const uint8_t *>(head), len, req,
                    log_socks_type, safe_socks);
    switch (step.result) {
      case SOCKS_RESULT_INVALID:
        buf_clear(buf);
        return -1;
      case SOCKS_RESULT_DONE:
        // Bytes after the request stay in BUF; they are what the application sent on early.
        buf_drain(buf, step.drain);
        return 1;
      case SOCKS_RESULT_MORE_EXPECTED:
        // Progress is kept in REQ, so the next pass knows which message to expect. A greeting of
        // 5, 1, 0 drains 3 bytes, and a request right behind it is parsed in the same call.
        buf_drain(buf, step.drain);
        continue;  // a pipelined next message, if buffered
      default:
        // A truncated message is not drained; it is parsed again from its first byte when more has
        // arrived.
        return 0;
    }
  }
  return 0;
}
