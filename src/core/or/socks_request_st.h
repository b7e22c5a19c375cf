// What an application asked for on a client port (SOCKS, HTTP CONNECT,
// transparent, NATD, DNS). Owned by its client stream. Main thread only.
//
// Not built yet: the request parsers; the record holds what the stream
// and connection code read so far.
#pragma once

#include <cstddef>
#include <cstdint>

// Commands of a request.
inline constexpr uint8_t SOCKS_COMMAND_CONNECT = 0x01;
inline constexpr uint8_t SOCKS_COMMAND_RESOLVE = 0xF0;
inline constexpr uint8_t SOCKS_COMMAND_RESOLVE_PTR = 0xF1;

// Room for a destination host name or address text with its NUL.
inline constexpr int MAX_SOCKS_ADDR_LEN = 256;

struct socks_request_t {
  char address[MAX_SOCKS_ADDR_LEN];  // the destination, NUL-terminated
  uint16_t port;                     // its port, host order
  uint8_t command;                   // SOCKS_COMMAND_*
  size_t usernamelen;  // SOCKS user name length (0: none given)
  size_t passwordlen;  // SOCKS password length (0: none given)
  uint8_t listener_type;      // CONN_TYPE_* of the port it arrived on
  unsigned has_finished : 1;  // the application has had its reply
  unsigned socks_prefer_no_auth : 1;       // the port's PreferSOCKSNoAuth
  unsigned socks_use_extended_errors : 1;  // the port's ExtendedErrors
};
