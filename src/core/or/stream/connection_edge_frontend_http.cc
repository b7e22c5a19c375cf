// The HTTP CONNECT front end: an HTTP request naming the destination as
// "host:port". Requests addressed to this daemon itself (a loopback Host)
// learn what the port offers; other methods sent through it as a proxy
// are dropped silently, so that the port cannot be probed from web pages.
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <string>

#include "core/mainloop/connection.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "core/proto/http_parse.h"
#include "core/proto/proto_socks.h"
#include "feature/control/control_events.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"
#include "lib/version/vek_version.h"

namespace {

// Turns the head of an HTTP request into a stream request. connection_ap_process_http_connect
// takes the head from the input buffer, splits off method and target, and either answers and
// closes or passes a CONNECT to handle_connect. That fills the stream's socks_request, the same
// record the SOCKS front end uses, and hands the stream on to be attached. Refusals made here go
// through http_close_with, which sends the answer, if there is one, before it closes the stream.
constexpr size_t MAX_HEADERS_SIZE = 8192;
// The flag tells the closing code that the client's answer is already settled, so no second reply
// follows; this covers silent closes too, where the lack of an answer is intended.
constexpr int HTTP_FAILED =
    END_STREAM_REASON_HTTPPROTOCOL |
    END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;

// Between the two isolation header values in the password.
constexpr char ISOLATION_SEPARATOR[] = "\x01\xff\x01\xff";

const std::string &version_text() {
  static const std::string text = std::string("(vek ") + get_version() + ")";
  return text;
}

std::string capabilities_headers() {
  return "Vek-Capabilities: \r\nVia: vek/1.0 vek-network " + version_text() +
         "\r\n";
}

std::string options_response() {
  return "HTTP/1.0 200 OK\r\nAllow: OPTIONS, CONNECT\r\n"
         "Vek-Capabilities: \r\nServer: vek/1.0 " +
         version_text() + "\r\n\r\n";
}

std::string not_a_proxy_response() {
  return "HTTP/1.0 405 Method Not Allowed\r\n"
         "Content-Type: text/html; charset=iso-8859-1\r\n"
         "Vek-Capabilities: \r\nServer: vek/1.0 " +
         version_text() +
         "\r\n\r\n"
         "<html>\n"
         "<head>\n"
         "<title>This is an HTTP CONNECT tunnel, not a full HTTP Proxy</title>\n"
         "</head>\n"
         "<body>\n"
         "<h1>This is an HTTP CONNECT tunnel, not an HTTP proxy.</h1>\n"
         "<p>\n"
         "It appears you have configured your web browser to use this Vek "
         "port as\n"
         "an HTTP proxy.\n"
         "</p><p>\n"
         "This is not correct: This port is configured as a CONNECT tunnel, "
         "not\n"
         "an HTTP proxy. Please configure your client accordingly.  You can "
         "also\n"
         "use HTTPS; then the client should automatically use HTTP CONNECT.\n"
         "</p>\n"
         "</body>\n"
         "</html>\n";
}

// Whether the Host header of HEADERS names this machine's loopback.
bool host_is_local(const char *headers) {
  // A missing or unsplittable Host counts as not local, which leads to the silent close for
  // methods other than CONNECT. The port is parsed but plays no part.
  const string_ptr host(http_get_header(headers, "Host: "));
  if (!host)
    return false;
  char *addr_text = nullptr;
  uint16_t port = 0;
  if (vek_addr_port_split(LOG_DEBUG, host.get(), &addr_text, &port) < 0)
    return false;
  const string_ptr addr_owner(addr_text);
  vek_addr_t addr;
  return (vek_addr_parse(&addr, addr_text) >= 0 &&
          vek_addr_is_loopback(&addr)) ||
         strcasecmp(addr_text, "localhost") == 0;
}

// Closes CONN after sending RESPONSE (empty: silently).
int http_close_with(entry_connection_t *conn, const std::string &response) {
  if (!response.empty())
    connection_write_to_buf(response.data(), response.size(),
                            ENTRY_TO_CONN(conn));
  // The answer is queued and the request marked finished before the stream is marked for close.
  // The -1 lets callers return this result directly as "stream closed".
  conn->socks_request->has_finished = 1;
  connection_mark_unattached_ap(conn, HTTP_FAILED);
  return -1;
}

int close_silently(entry_connection_t *conn) {
  log_info(LD_EDGE, "HTTP tunnel error: closing silently");
  return http_close_with(conn, "");
}

int close_saying(entry_connection_t *conn, const char *status_line) {
  log_info(LD_EDGE, "HTTP tunnel error: saying %s", escaped(status_line));
  // status_line brings its own line ending; the last "\r\n" is the empty line that ends the
  // response head.
  return http_close_with(conn, status_line + capabilities_headers() + "\r\n");
}

// Keeps the credentials and isolation headers that separate streams.
void take_isolation_headers(socks_request_t *req, const char *headers) {
  const string_ptr auth(http_get_header(headers, "Proxy-Authorization: "));
  if (auth) {
    // The whole header value, scheme included, is stored as the username, so two clients with
    // different credentials differ here. A legacy value is stored just the same and only adds a
    // warning.
    socks_request_set_username(req, auth.get(), strlen(auth.get()));
    if (using_old_proxy_auth(auth.get())) {
      log_warn(LD_GENERAL, "Proxy-Authorization header in legacy format. "
                           "With modern Vek, use Basic auth with "
                           "username=vek.");
    }
  }
  const string_ptr first(http_get_header(headers, "Vek-Stream-Isolation: "));
  const string_ptr second(
      http_get_header(headers, "X-Vek-Stream-Isolation: "));
  if (first || second) {
    // The separator keeps apart which header a value came from. With only the first header set to
    // "a" the password is "a" plus four bytes; with only the second it is the four bytes plus "a".
    const std::string passwd = std::string(first ? first.get() : "") +
                               ISOLATION_SEPARATOR +
                               (second ? second.get() : "");
    socks_request_set_passwd(req, passwd.data(), passwd.size());
  }
}

// Checks that can refuse the request come before anything is stored in req, so a refused stream
// keeps no half-filled destination. The result is that of the attach call, or -1 after a refusal.
int handle_connect(entry_connection_t *conn, const char *headers,
                   const char *target) {
  socks_request_t *req = conn->socks_request;
  char *addr_text = nullptr;
  uint16_t port = 0;
  if (vek_addr_port_split(LOG_WARN, target, &addr_text, &port) < 0)
    return close_saying(conn, "HTTP/1.0 400 Bad Request\r\n");
  const string_ptr addr(addr_text);
  // An address that is too long gets a 414 here instead of being cut short by the copy below,
  // which would name another destination.
  if (strlen(addr_text) >= MAX_SOCKS_ADDR_LEN)
    return close_saying(conn, "HTTP/1.0 414 Request-URI Too Long\r\n");
  const string_ptr rpc(http_get_header(headers, "Vek-RPC-Target: "));
  if (rpc) {
    return close_saying(conn,
                        "HTTP/1.0 501 Not implemented (No RPC Support)\r\n");
  }
  take_isolation_headers(req, headers);
  req->command = SOCKS_COMMAND_CONNECT;
  req->listener_kind = CONN_TYPE_AP_HTTP_CONNECT_LISTENER;
  snprintf(req->address, sizeof(req->address), "%s", addr_text);
  req->port = port;
  control_event_stream_status(conn, STREAM_EVENT_NEW, 0);
  return connection_ap_rewrite_and_attach_if_allowed(conn, nullptr, nullptr);
}

}  // namespace

bool using_old_proxy_auth(const char *value) {
  value = eat_whitespace(value);
  // The scheme is compared without regard to case, but the decoded user below must be exactly
  // "vek" in lower case.
  if (strcasecmpstart(value, "Basic ") != 0)
    return true;
  value = eat_whitespace(value + strlen("Basic "));
  // The extra byte stays zero after decoding, so decoded can be read as a C string; the check that
  // n is below room guards this.
  const size_t room = base64_decode_maxsize(strlen(value)) + 1;
  std::string decoded(room, '\0');
  const int n = base64_decode(decoded.data(), room, value, strlen(value));
  if (n < 0)
    return true;
  if (BUG(size_t(n) >= room))
    return true;
  // "Basic dmVrOng=" decodes to "vek:x" and gives false, the current form. Another user, such as
  // "bob:x", gives true.
  return strcmpstart(decoded.c_str(), "vek:") != 0;
}

int connection_ap_process_http_connect(entry_connection_t *conn) {
  connection_t *base = ENTRY_TO_CONN(conn);
  vek_assert(base->state == AP_CONN_STATE_HTTP_CONNECT_WAIT);
  vek_assert(conn->socks_request);
  char *headers_text = nullptr;
  // Only the head is taken: what follows it is the stream's first data.
  const int got = connection_fetch_from_buf_http(
      base, &headers_text, MAX_HEADERS_SIZE, nullptr, nullptr, 0, 0);
  if (got < 0)
    return close_silently(conn);
  // The head is not complete yet: nothing has been taken, and the call is repeated when more data
  // arrives.
  if (got == 0)
    return 0;
  const string_ptr headers(headers_text);
  char *command_text = nullptr, *url_text = nullptr;
  if (parse_http_command(headers_text, &command_text, &url_text) < 0)
    return close_silently(conn);
  // The two strings are taken over only after parsing succeeded, and are then freed on every
  // return below.
  const string_ptr command(command_text), url(url_text);
  const bool local = host_is_local(headers_text);
  if (strcasecmp(command_text, "OPTIONS") == 0 && local)
    return http_close_with(conn, options_response());
  // CONNECT skips this branch wherever Host points. A GET with a local Host gets the 405 page; a
  // GET or OPTIONS with any other Host is closed without a word.
  if (strcasecmp(command_text, "CONNECT") != 0)
    return local ? http_close_with(conn, not_a_proxy_response())
                 : close_silently(conn);
  return handle_connect(conn, headers_text, url_text);
}
