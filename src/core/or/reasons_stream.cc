// Stream end reasons: one table row per code with its controller word,
// log phrase, SOCKS5 reply and HTTP CONNECT status line.
#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "core/or/reasons.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// The SOCKS5 reply of a code that has none of its own.
constexpr int NO_SOCKS5_REPLY = -1;

// One row answers four separate questions about a code, and each answer may be absent on its own.
// A missing reply or line therefore doesn't mean that the code is unknown.
struct stream_reason_row_t {
  int code;
  const char *control_word;  // null: none
  const char *phrase;        // null: none (local codes, 0)
  int socks5_reply;          // NO_SOCKS5_REPLY: logged, general failure
  const char *http_line;     // null: the generic line, logged
};

// Rows are found by comparing codes, so their order carries no meaning, but a code must appear
// once because the first match wins. Code 0 has a row so that success gets SOCKS5 reply 0 and the
// HTTP 200 line.
constexpr stream_reason_row_t kStreamReasons[] = {
    {0, nullptr, nullptr, 0, "HTTP/1.0 200 OK\r\n"},
    {END_STREAM_REASON_MISC, "MISC", "misc error", 1,
     "HTTP/1.0 500 Internal Server Error\r\n"},
    {END_STREAM_REASON_RESOLVEFAILED, "RESOLVEFAILED", "resolve failed", 4,
     "HTTP/1.0 503 Service Unavailable (resolve failed)\r\n"},
    {END_STREAM_REASON_CONNECTREFUSED, "CONNECTREFUSED", "connection refused",
     5, "HTTP/1.0 403 Forbidden (connection refused)\r\n"},
    {END_STREAM_REASON_EXITPOLICY, "EXITPOLICY", "exit policy failed", 2,
     "HTTP/1.0 403 Forbidden (exit policy)\r\n"},
    {END_STREAM_REASON_DESTROY, "DESTROY", "destroyed", 1,
     "HTTP/1.0 502 Bad Gateway (destroy cell received)\r\n"},
    {END_STREAM_REASON_DONE, "DONE", "closed normally", 5,
     "HTTP/1.0 502 Bad Gateway (unexpected close)\r\n"},
    {END_STREAM_REASON_TIMEOUT, "TIMEOUT", "gave up (timeout)", 6,
     "HTTP/1.0 504 Gateway Timeout\r\n"},
    {END_STREAM_REASON_NOROUTE, "NOROUTE", "no route to host", 4,
     "HTTP/1.0 503 Service Unavailable (no route)\r\n"},
    {END_STREAM_REASON_HIBERNATING, "HIBERNATING", "server is hibernating", 1,
     "HTTP/1.0 502 Bad Gateway (hibernating server)\r\n"},
    {END_STREAM_REASON_INTERNAL, "INTERNAL", "internal error at server", 1,
     "HTTP/1.0 502 Bad Gateway (internal error)\r\n"},
    {END_STREAM_REASON_RESOURCELIMIT, "RESOURCELIMIT",
     "server out of resources", 1,
     "HTTP/1.0 502 Bad Gateway (resource limit)\r\n"},
    {END_STREAM_REASON_CONNRESET, "CONNRESET", "connection reset", 5,
     "HTTP/1.0 403 Forbidden (connection reset)\r\n"},
    {END_STREAM_REASON_VEKPROTOCOL, "VEKPROTOCOL", "Vek protocol error", 1,
     "HTTP/1.0 502 Bad Gateway (vek protocol violation)\r\n"},
    {END_STREAM_REASON_NOTDIRECTORY, "NOTDIRECTORY", "not a directory",
     NO_SOCKS5_REPLY, "HTTP/1.0 502 Bad Gateway (not a directory)\r\n"},
    {END_STREAM_REASON_CANT_ATTACH, "CANT_ATTACH", nullptr, 1,
     "HTTP/1.0 503 Service Unavailable (no circuit)\r\n"},
    {END_STREAM_REASON_NET_UNREACHABLE, "NET_UNREACHABLE", nullptr, 3,
     "HTTP/1.0 503 Service Unavailable (network unreachable)\r\n"},
    {END_STREAM_REASON_SOCKSPROTOCOL, "SOCKS_PROTOCOL", nullptr, 1, nullptr},
    {END_STREAM_REASON_CANT_FETCH_ORIG_DEST, nullptr, nullptr,
     NO_SOCKS5_REPLY, nullptr},
    {END_STREAM_REASON_INVALID_NATD_DEST, nullptr, nullptr, NO_SOCKS5_REPLY,
     nullptr},
    {END_STREAM_REASON_PRIVATE_ADDR, "PRIVATE_ADDR", nullptr, 1,
     "HTTP/1.0 403 Forbidden (private address)\r\n"},
    {END_STREAM_REASON_HTTPPROTOCOL, "HTTP_PROTOCOL", nullptr, 1, nullptr},
    {END_STREAM_REASON_ENTRYPOLICY, nullptr, nullptr, 2,
     "HTTP/1.0 403 Forbidden (entry policy violation)\r\n"},
};

// The row of REASON's code, or null.
const stream_reason_row_t *row_of(int reason) {
  // The mask drops the remote and already-sent flags but keeps bit 0x100, which is part of a local
  // code. So 0x207 finds TIMEOUT (7), while 257 stays CANT_ATTACH and is not mistaken for MISC
  // (1).
  const int code = reason & END_STREAM_REASON_MASK;
  for (const stream_reason_row_t &row : kStreamReasons)
    if (row.code == code)
      return &row;
  // A negative reason can end here too: -1 masks to 511, which has no row.
  return nullptr;
}

}  // namespace

const char *stream_end_reason_to_control_string(int reason) {
  const stream_reason_row_t *row = row_of(reason);
  // Null covers both an unknown code and a known one without a word, and neither is logged, so
  // callers must handle null themselves.
  return row ? row->control_word : nullptr;
}

const char *stream_end_reason_to_string(int reason) {
  // Tested before the table is consulted, because -1 is a marker for an empty END and not a code.
  if (reason == -1) {
    log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
           "End cell arrived with length 0. Should be at least 1.");
    return "MALFORMED";
  }
  // The range check comes first because row_of would quietly strip flags: 0x207 would read as a
  // timeout, but here it has no row and ends as "unknown".
  const stream_reason_row_t *row =
      reason >= 0 && reason <= END_STREAM_REASON_MASK ? row_of(reason)
                                                       : nullptr;
  // Local codes pass the range check and have a row but no phrase, so 257 also falls through to
  // the warning.
  if (row && row->phrase)
    return row->phrase;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Reason for ending (%d) not recognized.", reason);
  return "unknown";
}

// Flags may still be set in the reason, since row_of removes them. The assertion for HTTP streams
// is nonfatal, so such a reason goes on to its table reply, 1.
uint8_t stream_end_reason_to_socks5_response(int reason) {
  const stream_reason_row_t *row = row_of(reason);
  // HTTP CONNECT streams are answered in HTTP, never in SOCKS5.
  if (row && row->code == END_STREAM_REASON_HTTPPROTOCOL)
    vek_assert_nonfatal_unreached();
  // The marker must be ruled out before the cast, which would turn -1 into reply 255.
  if (row && row->socks5_reply != NO_SOCKS5_REPLY)
    return uint8_t(row->socks5_reply);
  // The reason is logged as it was passed, flags included, so the number can be larger than any
  // code in the table.
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Reason for ending (%d) not recognized; sending generic socks "
         "error.", reason);
  return 1;
}

// Flags are masked off by row_of. The returned line is a string constant that the caller must not
// free, and it holds just the status line, without the blank line that ends an HTTP header.
const char *end_reason_to_http_connect_response_line(int reason) {
  const stream_reason_row_t *row = row_of(reason);
  // Some known codes have no line either: SOCKSPROTOCOL (259) has a row but gets the generic 500
  // line and the warning.
  if (row && row->http_line)
    return row->http_line;
  log_fn(get_protocol_warning_severity_level(), LD_PROTOCOL,
         "Reason for ending (%d) not recognized; sending generic HTTP "
         "error.", reason);
  return "HTTP/1.0 500 Internal Server Error (weird end reason)\r\n";
}

// The result is a plain code without flags that can go straight to the translations above:
// ECONNREFUSED becomes 3, which gives SOCKS5 reply 5 and an HTTP 403 line.
int errno_to_stream_end_reason(int e) {
  switch (e) {
    // Permission errors count as no route because connecting can fail with them when a local
    // firewall rule forbids the destination.
    case EPERM:
    case EACCES:
    case ENETUNREACH:
    case EHOSTUNREACH:
      return END_STREAM_REASON_NOROUTE;
    // These point to misuse of the socket on this side, not to the destination, so they are
    // reported as internal.
    case EBADF:
    case EFAULT:
    case EINVAL:
    case ENOTSOCK:
    case EPROTONOSUPPORT:
    case EAFNOSUPPORT:
    case EISCONN:
    case ENOTCONN:
      return END_STREAM_REASON_INTERNAL;
    // Running out of memory, descriptors, buffers or local addresses and ports all count as a
    // resource limit.
    case ENOMEM:
    case ENFILE:
    case EMFILE:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
    case ENOBUFS:
      return END_STREAM_REASON_RESOURCELIMIT;
    // Writing to a connection whose reading side is gone gives EPIPE, which is treated as a normal
    // close, unlike a reset.
    case EPIPE:
      return END_STREAM_REASON_DONE;
    case ECONNRESET:
      return END_STREAM_REASON_CONNRESET;
    case ETIMEDOUT:
      return END_STREAM_REASON_TIMEOUT;
    case ECONNREFUSED:
      return END_STREAM_REASON_CONNECTREFUSED;
    // Errno 0 also lands here, so calling this without a real error yields MISC and not DONE.
    default:
      log_info(LD_EDGE, "Didn't recognize errno %d (%s); telling the client "
               "that we are ending a stream for 'misc' reason.",
               e, strerror(e));
      return END_STREAM_REASON_MISC;
  }
}
