// The steps of the SOCKS server parser (proto_socks.h), one file per
// protocol version. Each looks at one message at the front of a block of
// buffered bytes and says what to do. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/proto/proto_socks.h"

struct socks_request_t;

// The most bytes one pass looks at: the longest message accepted, an RFC
// 1929 user name and password of 255 bytes each (513 bytes).
inline constexpr size_t SOCKS_MAX_PULLUP = 513;
// Beyond this many bytes a message is too long to accept.
inline constexpr size_t SOCKS_MAX_MESSAGE_LEN = 512;

// What one pass decided: a SOCKS_RESULT_* and the bytes to drain.
struct socks_step_t {
  int result;
  size_t drain;
};
// The steps that drain nothing: a malformed message, an incomplete one.
inline constexpr socks_step_t SOCKS_STEP_INVALID = {SOCKS_RESULT_INVALID, 0};
inline constexpr socks_step_t SOCKS_STEP_TRUNCATED = {SOCKS_RESULT_TRUNCATED,
                                                      0};

// SOCKS 4 and 4a requests (first byte 4).
socks_step_t parse_socks4_message(const uint8_t *data, size_t len,
                                  socks_request_t *req, int log_socks_type,
                                  int safe_socks);
// SOCKS 5: the greeting, the RFC 1929 sub-negotiation, the request (first
// byte 5 or 1).
socks_step_t parse_socks5_message(const uint8_t *data, size_t len,
                                  socks_request_t *req, int log_socks_type,
                                  int safe_socks);

// Appends N bytes to REQ's waiting replies. False (a bug: the handshake
// never leaves that much) when they do not fit.
bool socks_reply_append(socks_request_t *req, const uint8_t *bytes,
                        size_t n);

// Warns that the application (PROTOCOL 4 or 5) gave only an IP address,
// ADDRESS:PORT, rate-limited unless SAFE_SOCKS or LOG_SOCKS_TYPE, and
// tells controllers every time.
void log_unsafe_socks_warning(int protocol, const char *address,
                              uint16_t port, int safe_socks,
                              int log_socks_type);
