// Which outbound proxy a connection uses, read from the options and the
// configured bridges, and the names of proxy types and handshake states.
#include <array>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_proxy.h"
#include "core/mainloop/connection_st.h"
#include "feature/client/bridges.h"
#include "feature/client/transports.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/net/address.h"

namespace {

// The only protocol TCPProxy speaks (TCPProxyProtocol).
constexpr int TCP_PROXY_PROTOCOL_HAPROXY = 0;

// One configured proxy option, in the order the options are consulted.
struct proxy_option_t {
  // Pointers to members, not values, so the table can be constant while each lookup reads the
  // options object it is given.
  char *or_options_t::*option;
  vek_addr_t or_options_t::*addr;
  uint16_t or_options_t::*port;
  int type;
};

// The order is the precedence: with both HTTPSProxy and Socks5Proxy set, the HTTPSProxy row is
// found first and the other is ignored.
constexpr std::array<proxy_option_t, 4> proxy_options{{
    {&or_options_t::HTTPSProxy, &or_options_t::HTTPSProxyAddr_,
     &or_options_t::HTTPSProxyPort_, PROXY_TYPE_CONNECT},
    {&or_options_t::Socks4Proxy, &or_options_t::Socks4ProxyAddr_,
     &or_options_t::Socks4ProxyPort_, PROXY_TYPE_SOCKS4},
    {&or_options_t::Socks5Proxy, &or_options_t::Socks5ProxyAddr_,
     &or_options_t::Socks5ProxyPort_, PROXY_TYPE_SOCKS5},
    {&or_options_t::TCPProxy, &or_options_t::TCPProxyAddr_,
     &or_options_t::TCPProxyPort_, PROXY_TYPE_HAPROXY},
}};

// The first proxy option set in OPTIONS, or null.
const proxy_option_t *configured_proxy(const or_options_t *options) {
  for (const proxy_option_t &p : proxy_options) {
    if (options->*p.option) {
      // Only the HAProxy row depends on a second option, so its protocol is checked at the moment
      // the row is chosen.
      if (p.type == PROXY_TYPE_HAPROXY)
        vek_assert(options->TCPProxyProtocol == TCP_PROXY_PROTOCOL_HAPROXY);
      return &p;
    }
  }
  return nullptr;
}

}  // namespace

// The type is used directly as an index, so the names must stay in the numeric order of the
// PROXY_TYPE_ constants. A value outside the range fails the assertion.
const char *proxy_type_to_string(int proxy_type) {
  static constexpr const char *names[] = {
      "NULL", "HTTP", "SOCKS4", "SOCKS5", "HAPROXY",
      "pluggable transports SOCKS"};
  vek_assert(proxy_type >= 0 && proxy_type <= PROXY_TYPE_PLUGGABLE);
  return names[proxy_type];
}

const char *connection_proxy_state_to_string(int state) {
  static constexpr const char *names[] = {
      "PROXY_NONE",
      "PROXY_INFANT",
      "PROXY_HTTPS_WANT_CONNECT_OK",
      "PROXY_SOCKS4_WANT_CONNECT_OK",
      "PROXY_SOCKS5_WANT_AUTH_METHOD_NONE",
      "PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929",
      "PROXY_SOCKS5_WANT_AUTH_RFC1929_OK",
      "PROXY_SOCKS5_WANT_CONNECT_OK",
      "PROXY_HAPROXY_WAIT_FOR_FLUSH",
      "PROXY_CONNECTED"};
  // Unlike the proxy type above, an unknown state yields a placeholder, so logging a corrupt state
  // does not abort.
  if (state < 0 || state > PROXY_CONNECTED)
    return "???";
  return names[state];
}

// A transport matching the connection's address and port wins over the configured proxies. A
// failed lookup is not reported here: it falls through to the options, whereas
// get_proxy_addrport() returns -1 for it.
int conn_get_proxy_type(const connection_t *conn) {
  const or_options_t *options = get_options();
  if (options->ClientTransportPlugin) {
    const transport_t *transport = nullptr;
    if (get_transport_by_bridge_addrport(&conn->addr, conn->port,
                                         &transport) == 0 &&
        transport)
      return PROXY_TYPE_PLUGGABLE;
  }
  const proxy_option_t *proxy = configured_proxy(options);
  return proxy ? proxy->type : PROXY_TYPE_NONE;
}

// Returns 0 with all outputs set, also when no proxy applies, so callers must look at the type to
// tell. On -1 only is_pt_out has been written, and it is 0.
int get_proxy_addrport(vek_addr_t *addr_out, uint16_t *port_out,
                       int *proxy_type_out, int *is_pt_out,
                       const connection_t *conn) {
  const or_options_t *options = get_options();
  *is_pt_out = 0;
  if (options->ClientTransportPlugin) {
    const transport_t *transport = nullptr;
    if (get_transport_by_bridge_addrport(&conn->addr, conn->port,
                                         &transport) < 0)
      return -1;
    // A successful lookup can still leave this null, meaning no transport for this address; the
    // configured proxies are then tried. The type reported here is the transport's own proxy kind,
    // not PROXY_TYPE_PLUGGABLE, which is why is_pt_out exists.
    if (transport) {
      vek_addr_copy(addr_out, &transport->addr);
      *port_out = transport->port;
      *proxy_type_out = transport->proxy_kind;
      *is_pt_out = 1;
      return 0;
    }
  }
  if (const proxy_option_t *proxy = configured_proxy(options)) {
    vek_addr_copy(addr_out, &(options->*proxy->addr));
    *port_out = options->*proxy->port;
    *proxy_type_out = proxy->type;
    return 0;
  }
  // No proxy is a success: the address is unspecified, the port 0 and the type PROXY_TYPE_NONE.
  vek_addr_make_unspec(addr_out);
  *port_out = 0;
  *proxy_type_out = PROXY_TYPE_NONE;
  return 0;
}

void log_failed_proxy_connection(connection_t *conn) {
  vek_addr_t proxy_addr;
  uint16_t proxy_port = 0;
  int proxy_type = PROXY_TYPE_NONE;
  int is_pt = 0;
  if (get_proxy_addrport(&proxy_addr, &proxy_port, &proxy_type, &is_pt,
                         conn) != 0)
    return;  // the transport lookup said why
  // For a transport, proxy_type holds the protocol it speaks, so is_pt selects the pluggable
  // transport name instead.
  log_warn(LD_NET,
           "The connection to the %s proxy server at %s just failed. Make "
           "sure that the proxy server is up and running.",
           proxy_type_to_string(is_pt ? PROXY_TYPE_PLUGGABLE : proxy_type),
           fmt_addrport(&proxy_addr, proxy_port));
}
