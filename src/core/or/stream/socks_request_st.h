// What an application asked for on a client port (SOCKS, HTTP CONNECT,
// transparent, NATD, DNS), and the bytes still to be sent back to it
// during the SOCKS handshake. Owned by its client stream; made and freed
// by core/proto/proto_socks.h. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Room for a destination host name or address text with its NUL.
inline constexpr int MAX_SOCKS_ADDR_LEN = 256;
// Room for the replies waiting to be sent to the application.
inline constexpr size_t MAX_SOCKS_REPLY_LEN = 1024;

// Commands: CONNECT, and the resolve extensions (name to address, address
// to name).
inline constexpr uint8_t SOCKS_COMMAND_CONNECT = 0x01;
inline constexpr uint8_t SOCKS_COMMAND_RESOLVE = 0xF0;
inline constexpr uint8_t SOCKS_COMMAND_RESOLVE_PTR = 0xF1;

// The SOCKS 5 extended error of a malformed onion address.
inline constexpr uint8_t SOCKS5_HS_BAD_ADDRESS = 0xF6;

// SOCKS 5 methods the handshake can choose.
inline constexpr uint8_t SOCKS_NO_AUTH = 0x00;
inline constexpr uint8_t SOCKS_USER_PASS = 0x02;

struct socks_request_t {
  uint8_t version;        // 0 (no SOCKS handshake), 4 or 5
  uint8_t auth_method;    // the SOCKS 5 method chosen
  uint8_t command;        // SOCKS_COMMAND_*
  uint8_t listener_kind;  // CONN_TYPE_* of the port it arrived on
  size_t replylen;        // bytes waiting in reply_bytes
  uint8_t reply_bytes[MAX_SOCKS_REPLY_LEN];  // to send to the application
  char address[MAX_SOCKS_ADDR_LEN];  // the destination, NUL-terminated
  uint16_t port;                     // its port, host order
  unsigned has_finished : 1;  // the application has had its final reply
                              // (or will never get one)
  unsigned auth_seen : 1;     // credentials or a user id arrived
  unsigned prefer_no_auth : 1;        // the port's PreferSOCKSNoAuth
  unsigned use_extended_errors : 1;   // the port's ExtendedErrors
  uint8_t extended_error_code;  // a SOCKS 5 reply code preset for failure
  size_t username_len;
  size_t passwd_len;
  // Owned, NUL-terminated copies (wiped when freed). SOCKS 5 user name or
  // SOCKS 4 user id, or HTTP CONNECT's Proxy-Authorization value; SOCKS 5
  // password, or HTTP CONNECT's isolation headers.
  char *username;
  char *passwd;
  uint8_t atype;  // SOCKS 5 address type: 1 IPv4, 3 name, 4 IPv6
};
