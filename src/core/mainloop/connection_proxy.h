// Outbound proxies for relay links: which proxy a connection goes
// through (HTTPS CONNECT, SOCKS 4, SOCKS 5, a pluggable transport's SOCKS
// proxy, or an HAProxy-protocol TCP proxy), the first message sent once
// the TCP connect to the proxy completed, and the steps of the proxy's
// answers up to PROXY_CONNECTED, after which the link starts TLS.
//
// The connection's addr and port are the final destination throughout;
// only its socket goes to the proxy. Messages are queued on the output
// buffer, answers taken from the input buffer. Main thread only.
#pragma once

#include <cstdint>

#include "core/proto/proxy_state.h"

struct connection_t;
struct vek_addr_t;

// Proxy types (an OR connection's proxy_type).
inline constexpr int PROXY_TYPE_NONE = 0;
inline constexpr int PROXY_TYPE_CONNECT = 1;    // HTTPSProxy
inline constexpr int PROXY_TYPE_SOCKS4 = 2;     // Socks4Proxy
inline constexpr int PROXY_TYPE_SOCKS5 = 3;     // Socks5Proxy
inline constexpr int PROXY_TYPE_HAPROXY = 4;    // TCPProxy
inline constexpr int PROXY_TYPE_PLUGGABLE = 5;  // a client transport's proxy

// "NULL", "HTTP", "SOCKS4", "SOCKS5", "HAPROXY", "pluggable transports
// SOCKS"; a type above 5 is a fatal assertion.
const char *proxy_type_to_string(int proxy_type);
// "PROXY_NONE" .. "PROXY_CONNECTED"; "???" above 9.
const char *connection_proxy_state_to_string(int state);

// The proxy type a connection to CONN's addr and port uses: a bridge
// with a configured transport first, then HTTPSProxy, Socks4Proxy,
// Socks5Proxy and TCPProxy; PROXY_TYPE_NONE without any.
int conn_get_proxy_type(const connection_t *conn);
// Where a connection to CONN's destination connects instead: the proxy's
// address, port and type in the outputs (unspecified address, port 0 and
// type 0 without a proxy). For a bridge transport the type is its SOCKS
// version (2 or 3) and *IS_PT_OUT is 1, else 0. Returns 0, or -1 when the
// bridge names a transport that is not configured.
int get_proxy_addrport(vek_addr_t *addr_out, uint16_t *port_out,
                       int *proxy_type_out, int *is_pt_out,
                       const connection_t *conn);

// Queues the first message for proxy TYPE (1..4) on CONN, whose connect to
// the proxy just completed, and moves CONN to the matching proxy_state.
// Returns 0, or -1 (logged) when nothing can be sent.
int connection_proxy_connect(connection_t *conn, int type);
// Takes the proxy's answer from CONN's input buffer and advances
// proxy_state, sending the next SOCKS 5 message when one is due. Returns
// 1 once PROXY_CONNECTED is reached, 0 while waiting for more bytes, -1
// when the proxy refused or answered nonsense (logged; the caller
// closes CONN).
int connection_read_proxy_handshake(connection_t *conn);

