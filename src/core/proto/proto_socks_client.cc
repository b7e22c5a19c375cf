// Answers of SOCKS proxies to our outbound handshake. Method and
// authentication answers are two bytes, and nothing may follow them before
// our next message, so a successful one clears the buffer; the CONNECT
// answers are taken by their exact length.
#include "core/proto/proto_socks_client.h"

#include <cstddef>

#include "core/proto/socks_response_text.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The most a SOCKS answer can take.
constexpr size_t MAX_SOCKS_MESSAGE_LEN = 512;

constexpr uint8_t SOCKS4_GRANTED = 90;
constexpr uint8_t SOCKS5_SUCCEEDED = 0;
constexpr uint8_t SOCKS_AUTH_NONE = 0;
constexpr uint8_t SOCKS_AUTH_USER_PASS = 2;
constexpr char NO_COMMON_METHOD[] =
    "server doesn't support any of our available authentication methods";

// What one step decided: the result, and how much of the buffer to drain
// (CLEAR_ALL: everything).
constexpr size_t CLEAR_ALL = SIZE_MAX;
struct socks_client_step_t {
  int result;
  size_t drain;
};

socks_client_step_t incomplete() { return {0, 0}; }

socks_client_step_t refused(char **reason, const char *text) {
  *reason = vek_strdup(text);
  return {-1, 0};
}

socks_client_step_t want_socks4_connect_ok(const uint8_t *data, size_t len,
                                           char **reason) {
  if (len < 8)
    return incomplete();
  if (data[1] != SOCKS4_GRANTED)
    return refused(reason, socks4_response_code_to_string(data[1]));
  return {1, 8};
}

socks_client_step_t want_method_none(const uint8_t *data, char **reason) {
  if (data[1] != SOCKS_AUTH_NONE)
    return refused(reason, NO_COMMON_METHOD);
  log_info(LD_NET, "SOCKS 5 client: continuing without authentication");
  return {1, CLEAR_ALL};
}

socks_client_step_t want_method_rfc1929(const uint8_t *data, char **reason) {
  switch (data[1]) {
    case SOCKS_AUTH_NONE:
      log_info(LD_NET,
               "SOCKS 5 client: we have auth details but server doesn't "
               "require authentication.");
      return {1, CLEAR_ALL};
    case SOCKS_AUTH_USER_PASS:
      log_info(LD_NET, "SOCKS 5 client: need authentication.");
      return {2, CLEAR_ALL};
    default:
      return refused(reason, NO_COMMON_METHOD);
  }
}

socks_client_step_t want_rfc1929_ok(const uint8_t *data, char **reason) {
  if (data[1] != 0)
    return refused(reason, "authentication failed");
  log_info(LD_NET, "SOCKS 5 client: authentication successful.");
  return {1, CLEAR_ALL};
}

// Version, reply code, reserved byte, address type, address, port.
socks_client_step_t want_socks5_connect_ok(const uint8_t *data, size_t len,
                                           char **reason) {
  if (len < 4)
    return incomplete();
  size_t reply_len = 0;
  switch (data[3]) {
    case 1:  // IPv4
      reply_len = 10;
      break;
    case 3:  // domain name behind its length byte
      if (len < 5)
        return incomplete();
      reply_len = 5 + size_t(data[4]) + 2;
      break;
    case 4:  // IPv6
      reply_len = 22;
      break;
    default:
      return refused(reason, "invalid response to connect request");
  }
  if (len < reply_len)
    return incomplete();
  if (data[1] != SOCKS5_SUCCEEDED)
    return refused(reason, socks5_response_code_to_string(data[1]));
  return {1, reply_len};
}

// Named for the log lines of its steps.
socks_client_step_t parse_socks_client(const uint8_t *data, size_t len,
                                       int state, char **reason) {
  switch (state) {
    case PROXY_SOCKS4_WANT_CONNECT_OK:
      return want_socks4_connect_ok(data, len, reason);
    case PROXY_SOCKS5_WANT_AUTH_METHOD_NONE:
      return want_method_none(data, reason);
    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
      return want_method_rfc1929(data, reason);
    case PROXY_SOCKS5_WANT_AUTH_RFC1929_OK:
      return want_rfc1929_ok(data, reason);
    case PROXY_SOCKS5_WANT_CONNECT_OK:
      return want_socks5_connect_ok(data, len, reason);
    default:
      vek_assert_unreached();
  }
}

}  // namespace

int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason) {
  if (buf_datalen(buf) < 2)
    return 0;
  const char *head = nullptr;
  size_t len = 0;
  buf_pullup(buf, MAX_SOCKS_MESSAGE_LEN, &head, &len);
  vek_assert(head && len >= 2);
  const socks_client_step_t step = parse_socks_client(
      reinterpret_cast<const uint8_t *>(head), len, state, reason);
  if (step.drain == CLEAR_ALL)
    buf_clear(buf);
  else if (step.drain)
    buf_drain(buf, step.drain);
  return step.result;
}
