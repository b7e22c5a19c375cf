// The messages a relay link sends to its outbound proxy: the first one of
// each proxy type, and the SOCKS 5 requests that the proxy's answers call
// for. Credentials are wiped from our copies once queued.
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/connection_proxy_internal.h"
#include "core/mainloop/connection_st.h"
#include "core/proto/proto_haproxy.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

// Queues LEN bytes of DATA on CONN's output and lets the loop write them.
void queue_bytes(connection_t *conn, const char *data, size_t len) {
  buf_add(conn->outbuf, data, len);
  if (conn->write_event)
    connection_start_writing(conn);
}

constexpr char SOCKS4_VERSION = 4;
constexpr char SOCKS5_VERSION = 5;
constexpr char SOCKS_COMMAND_CONNECT = 1;
constexpr char SOCKS5_ATYP_IPV4 = 1;
constexpr char SOCKS5_ATYP_IPV6 = 4;
constexpr char SOCKS5_AUTH_NONE = 0;
constexpr char SOCKS5_AUTH_USER_PASS = 2;
constexpr char RFC1929_VERSION = 1;
// Each RFC 1929 field carries its length in one byte.
constexpr size_t RFC1929_FIELD_MAX = 255;

// A message being built; its bytes are wiped when it goes away, since
// some carry credentials.
class proxy_message_t {
 public:
  // Room for the longest SOCKS message, so that growing leaves no copy
  // of a credential behind.
  proxy_message_t() { bytes_.reserve(3 + 2 * RFC1929_FIELD_MAX); }
  ~proxy_message_t() { memwipe(bytes_.data(), 0, bytes_.size()); }
  void byte(char b) { bytes_ += b; }
  void u16(uint16_t v) {
    bytes_ += char(v >> 8);
    bytes_ += char(v & 0xff);
  }
  void append(std::string_view s) { bytes_ += s; }
  void append(const void *data, size_t len) {
    bytes_.append(static_cast<const char *>(data), len);
  }
  // Queues the message on CONN's output.
  void send(connection_t *conn) const {
    queue_bytes(conn, bytes_.data(), bytes_.size());
  }

 private:
  std::string bytes_;
};

// A new copy of TEXT that is wiped when freed.
struct wiped_text_t {
  char *text;
  ~wiped_text_t() {
    if (text) {
      memwipe(text, 0, strlen(text));
      vek_free(text);
    }
  }
};

int connection_https_proxy_connect(connection_t *conn) {
  const char *configured = get_options()->HTTPSProxyAuthenticator;
  wiped_text_t authenticator{nullptr};
  if (configured) {
    authenticator.text = alloc_http_authenticator(configured);
    if (!authenticator.text)
      log_warn(LD_OR, "Encoding https authenticator failed");
  }
  // The request is built to its full length: a long authenticator must
  // never be cut inside its header line.
  const std::string dest = fmt_addrport(&conn->addr, conn->port);
  proxy_message_t request;
  if (authenticator.text) {
    request.append("CONNECT " + dest + " HTTP/1.1\r\nHost: " + dest +
                   "\r\nProxy-Authorization: Basic ");
    request.append(authenticator.text);
    request.append("\r\n\r\n");
  } else {
    request.append("CONNECT " + dest + " HTTP/1.0\r\n\r\n");
  }
  request.send(conn);
  conn->proxy_state = PROXY_HTTPS_WANT_CONNECT_OK;
  return 0;
}

int connection_socks4_proxy_connect(connection_t *conn) {
  if (vek_addr_family(&conn->addr) != AF_INET) {
    log_warn(LD_NET, "SOCKS4 client is incompatible with IPv6");
    return -1;
  }
  wiped_text_t user_id{nullptr};
  if (conn_get_proxy_type(conn) == PROXY_TYPE_PLUGGABLE) {
    user_id.text =
        pt_get_socks_args_for_proxy_addrport(&conn->addr, conn->port);
    if (user_id.text) {
      vek_assert(strlen(user_id.text) > 0);
      // The arguments may hold the bridge's secrets: say how long they
      // are, not what they say.
      log_debug(LD_NET, "Sending out a %zu-byte SOCKS argument string.",
                strlen(user_id.text));
    }
  }
  proxy_message_t request;
  request.byte(SOCKS4_VERSION);
  request.byte(SOCKS_COMMAND_CONNECT);
  request.u16(conn->port);
  const uint32_t ipv4 = vek_addr_to_ipv4n(&conn->addr);
  request.append(&ipv4, sizeof(ipv4));
  if (user_id.text)
    request.append(user_id.text);
  request.byte('\0');
  request.send(conn);
  conn->proxy_state = PROXY_SOCKS4_WANT_CONNECT_OK;
  return 0;
}

int connection_socks5_proxy_connect(connection_t *conn) {
  const bool have_credentials =
      get_options()->Socks5ProxyUsername ||
      (conn_get_proxy_type(conn) == PROXY_TYPE_PLUGGABLE &&
       get_socks_args_by_bridge_addrport(&conn->addr, conn->port));
  proxy_message_t greeting;
  greeting.byte(SOCKS5_VERSION);
  if (have_credentials) {
    greeting.byte(2);
    greeting.byte(SOCKS5_AUTH_NONE);
    greeting.byte(SOCKS5_AUTH_USER_PASS);
  } else {
    greeting.byte(1);
    greeting.byte(SOCKS5_AUTH_NONE);
  }
  greeting.send(conn);
  conn->proxy_state = have_credentials
                          ? PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929
                          : PROXY_SOCKS5_WANT_AUTH_METHOD_NONE;
  return 0;
}

int connection_haproxy_proxy_connect(connection_t *conn) {
  vek_addr_port_t dest;
  vek_addr_copy(&dest.addr, &conn->addr);
  dest.port = conn->port;
  char *line = haproxy_format_proxy_header_line(&dest);
  if (!line)
    return -1;
  queue_bytes(conn, line, strlen(line));
  vek_free(line);
  conn->proxy_state = PROXY_HAPROXY_WAIT_FOR_FLUSH;
  return 0;
}

// The RFC 1929 user name and password of a pluggable transport: its
// argument string, split after 255 bytes when it does not fit one field.
// False (logged) when there is none.
bool pt_credentials(const connection_t *conn, std::string *user,
                    std::string *pass) {
  wiped_text_t args{
      pt_get_socks_args_for_proxy_addrport(&conn->addr, conn->port)};
  if (!args.text) {
    log_warn(LD_NET, "Could not create SOCKS args string for PT.");
    return false;
  }
  const std::string_view text(args.text);
  vek_assert(text.size() > 0);
  vek_assert(text.size() <= 2 * RFC1929_FIELD_MAX);
  if (text.size() <= RFC1929_FIELD_MAX) {
    *user = text;
    *pass = std::string(1, '\0');
  } else {
    *user = text.substr(0, RFC1929_FIELD_MAX);
    *pass = text.substr(RFC1929_FIELD_MAX);
  }
  return true;
}

}  // namespace

void connection_send_socks5_connect(connection_t *conn) {
  proxy_message_t request;
  request.byte(SOCKS5_VERSION);
  request.byte(SOCKS_COMMAND_CONNECT);
  request.byte(0);  // reserved
  switch (vek_addr_family(&conn->addr)) {
    case AF_INET: {
      request.byte(SOCKS5_ATYP_IPV4);
      const uint32_t ipv4 = vek_addr_to_ipv4n(&conn->addr);
      request.append(&ipv4, sizeof(ipv4));
      break;
    }
    case AF_INET6:
      request.byte(SOCKS5_ATYP_IPV6);
      request.append(vek_addr_to_in6_addr8(&conn->addr), 16);
      break;
    default:
      vek_assert_unreached();
  }
  request.u16(conn->port);
  request.send(conn);
  conn->proxy_state = PROXY_SOCKS5_WANT_CONNECT_OK;
}

int connection_send_socks5_auth(connection_t *conn) {
  std::string user;
  std::string pass;
  if (conn_get_proxy_type(conn) == PROXY_TYPE_PLUGGABLE) {
    if (!pt_credentials(conn, &user, &pass))
      return -1;
  } else {
    const or_options_t *options = get_options();
    if (!options->Socks5ProxyUsername) {
      log_err(LD_BUG, "We entered %s for no reason!", __func__);
      vek_assert_nonfatal_once(options->Socks5ProxyUsername);
      return -1;
    }
    vek_assert(options->Socks5ProxyUsername && options->Socks5ProxyPassword);
    user = options->Socks5ProxyUsername;
    pass = options->Socks5ProxyPassword;
  }
  vek_assert(user.size() <= RFC1929_FIELD_MAX &&
             pass.size() <= RFC1929_FIELD_MAX);
  proxy_message_t request;
  request.byte(RFC1929_VERSION);
  request.byte(char(user.size()));
  request.append(user);
  request.byte(char(pass.size()));
  request.append(pass);
  memwipe(user.data(), 0, user.size());
  memwipe(pass.data(), 0, pass.size());
  request.send(conn);
  conn->proxy_state = PROXY_SOCKS5_WANT_AUTH_RFC1929_OK;
  return 0;
}

int connection_proxy_connect(connection_t *conn, int type) {
  vek_assert(conn);
  int r = -1;
  switch (type) {
    case PROXY_TYPE_CONNECT:
      r = connection_https_proxy_connect(conn);
      break;
    case PROXY_TYPE_SOCKS4:
      r = connection_socks4_proxy_connect(conn);
      break;
    case PROXY_TYPE_SOCKS5:
      r = connection_socks5_proxy_connect(conn);
      break;
    case PROXY_TYPE_HAPROXY:
      r = connection_haproxy_proxy_connect(conn);
      break;
    default:
      log_err(LD_BUG, "Invalid proxy protocol, %d", type);
      vek_assert_nonfatal_once(type >= PROXY_TYPE_CONNECT &&
                               type <= PROXY_TYPE_HAPROXY);
      return -1;
  }
  if (r == 0)
    log_debug(LD_NET, "set state %s",
              connection_proxy_state_to_string(conn->proxy_state));
  return r;
}
