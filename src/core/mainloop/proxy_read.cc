// Reading the outbound proxy's answers: an HTTP response head for HTTPS
// CONNECT, the fixed SOCKS 4 reply, and the SOCKS 5 steps (method, user
// name and password, CONNECT), each of which may send the next request.
// Every text the proxy chose is escaped before it reaches a log.
#include <cstddef>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/connection_proxy_internal.h"
#include "core/mainloop/connection_st.h"
#include "core/proto/http_parse.h"
#include "core/proto/proto_http.h"
#include "core/proto/proto_socks_client.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// The most response head an HTTPS proxy may send.
constexpr size_t MAX_PROXY_HEADERS_SIZE = 50000;
constexpr int HTTP_OK = 200;
constexpr int HTTP_FORBIDDEN = 403;

const char *conn_address(const connection_t *conn) {
  return conn->address ? conn->address : "(null)";
}

// Judges the status line of the HTTPS proxy's answer HEADERS.
int judge_https_answer(connection_t *conn, const char *headers) {
  int status = 0;
  char *reason = nullptr;
  if (parse_http_response(headers, &status, nullptr, nullptr, &reason) < 0) {
    log_warn(LD_NET, "Unparseable headers from proxy (%s). Closing.",
             connection_describe(conn));
    return -1;
  }
  const char *phrase = reason ? reason : "[no reason given]";
  int r = -1;
  if (status == HTTP_OK) {
    log_info(LD_NET, "HTTPS connect for %s successful! (200 %s) Starting TLS.",
             conn_address(conn), escaped(phrase));
    conn->proxy_state = PROXY_CONNECTED;
    r = 1;
  } else if (status == HTTP_FORBIDDEN) {
    log_warn(LD_NET,
             "The https proxy refused to allow connection to %s (status code "
             "%d, %s). Closing.",
             conn_address(conn), status, escaped(phrase));
  } else {
    log_warn(LD_NET,
             "The https proxy sent back an unexpected status code %d (%s). "
             "Closing.",
             status, escaped(phrase));
  }
  vek_free(reason);
  return r;
}

int read_https_answer(connection_t *conn) {
  char *headers = nullptr;
  switch (fetch_from_buf_http(conn->inbuf, &headers, MAX_PROXY_HEADERS_SIZE,
                              nullptr, nullptr, 0, 0)) {
    case -1:
      log_warn(LD_PROTOCOL,
               "Your https proxy sent back an oversized response. Closing.");
      return -1;
    case 0:
      log_info(LD_NET, "https proxy response not all here yet. Waiting.");
      return 0;
    default:
      break;
  }
  const int r = judge_https_answer(conn, headers);
  vek_free(headers);
  return r;
}

// One SOCKS step: the recogniser consumed a good answer; send what comes
// next, or note that the proxy connected.
int read_socks_answer(connection_t *conn, char **reason) {
  const int r =
      fetch_from_buf_socks_client(conn->inbuf, conn->proxy_state, reason);
  if (r <= 0)
    return r;
  switch (conn->proxy_state) {
    case PROXY_SOCKS4_WANT_CONNECT_OK:
    case PROXY_SOCKS5_WANT_CONNECT_OK:
      conn->proxy_state = PROXY_CONNECTED;
      return 1;
    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
      if (r == 2)
        return connection_send_socks5_auth(conn) < 0 ? -1 : 0;
      connection_send_socks5_connect(conn);
      return 0;
    default:  // method "none" accepted, or authenticated
      connection_send_socks5_connect(conn);
      return 0;
  }
}

}  // namespace

int connection_read_proxy_handshake(connection_t *conn) {
  log_debug(LD_NET, "enter state %s",
            connection_proxy_state_to_string(conn->proxy_state));
  char *reason = nullptr;
  int ret = -1;
  switch (conn->proxy_state) {
    case PROXY_HTTPS_WANT_CONNECT_OK:
      ret = read_https_answer(conn);
      break;
    case PROXY_SOCKS4_WANT_CONNECT_OK:
    case PROXY_SOCKS5_WANT_AUTH_METHOD_NONE:
    case PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929:
    case PROXY_SOCKS5_WANT_AUTH_RFC1929_OK:
    case PROXY_SOCKS5_WANT_CONNECT_OK:
      ret = read_socks_answer(conn, &reason);
      break;
    default:
      log_err(LD_BUG, "Invalid proxy_state for reading, %d",
              int(conn->proxy_state));
      vek_assert_nonfatal_once(conn->proxy_state >= PROXY_HTTPS_WANT_CONNECT_OK &&
                               conn->proxy_state <= PROXY_SOCKS5_WANT_CONNECT_OK);
      break;
  }
  log_debug(LD_NET, "leaving state %s",
            connection_proxy_state_to_string(conn->proxy_state));
  if (ret < 0) {
    if (reason) {
      log_warn(LD_NET, "Proxy Client: unable to connect %s (%s)",
               connection_describe(conn), escaped(reason));
      vek_free(reason);
    } else {
      log_warn(LD_NET, "Proxy Client: unable to connect %s",
               connection_describe(conn));
    }
  } else if (ret == 1) {
    log_info(LD_NET, "Proxy Client: %s successful",
             connection_describe(conn));
  }
  return ret;
}
