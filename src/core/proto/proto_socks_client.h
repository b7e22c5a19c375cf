// The client side of a handshake with an outbound SOCKS 4 or SOCKS 5
// proxy (RFC 1928, with RFC 1929 user name and password): recognising the
// proxy's answer to the step the connection is in. Any thread, one buffer
// per caller.
#pragma once

#include <cstdint>

struct buf_t;

// Where a connection made through a proxy stands (its proxy_state).
inline constexpr uint8_t PROXY_NONE = 0;
inline constexpr uint8_t PROXY_INFANT = 1;  // connect to the proxy under way
inline constexpr uint8_t PROXY_HTTPS_WANT_CONNECT_OK = 2;
inline constexpr uint8_t PROXY_SOCKS4_WANT_CONNECT_OK = 3;
inline constexpr uint8_t PROXY_SOCKS5_WANT_AUTH_METHOD_NONE = 4;
inline constexpr uint8_t PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929 = 5;
inline constexpr uint8_t PROXY_SOCKS5_WANT_AUTH_RFC1929_OK = 6;
inline constexpr uint8_t PROXY_SOCKS5_WANT_CONNECT_OK = 7;
inline constexpr uint8_t PROXY_HAPROXY_WAIT_FOR_FLUSH = 8;
inline constexpr uint8_t PROXY_CONNECTED = 9;

// Looks for the proxy's answer in BUF in STATE (one of the SOCKS states
// 3..7; any other is a fatal assertion). Returns 0 while the answer is
// incomplete (nothing consumed); 1 when the step succeeded (the answer is
// consumed); 2 when, in state 5, the proxy asks for user name and password
// (consumed); -1 when the proxy refused, with a new text saying why in
// *REASON (owned by the caller). Method answers are logged at info here.
int fetch_from_buf_socks_client(buf_t *buf, int state, char **reason);
