// Where a connection made through an outbound proxy stands in the proxy
// handshake (a connection's proxy_state), shared by the connection code
// that drives the handshake and the recognisers of the proxies' answers.
// Constants only; any thread.
#pragma once

#include <cstdint>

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
