// OR-connection end reasons.
#include "core/or/reasons.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "lib/log/log.h"

namespace {

// The position in the array is the reason code, from 0 to 11, so the order must follow the
// numbering of the codes: 2 gives "CONNECTREFUSED". A word inserted in the middle would shift all
// those after it.
constexpr const char *kControlWords[] = {
    "",         "DONE",    "CONNECTREFUSED", "IDENTITY",
    "CONNECTRESET", "TIMEOUT", "NOROUTE",    "IOERROR",
    "RESOURCELIMIT", "PT_MISSING", "TLS_ERROR", "MISC"};

}  // namespace

// Never returns null: a negative code, or one of 12 and above, is logged as a bug and gives
// "UNKNOWN". The strings are static and must not be freed.
const char *orconn_end_reason_to_control_string(int reason) {
  if (reason >= 0 && reason < int(std::size(kControlWords)))
    return kControlWords[reason];
  log_warn(LD_BUG, "Unrecognized or_conn reason code %d", reason);
  return "UNKNOWN";
}

int tls_error_to_orconn_end_reason(int err) {
  // The codes are matched as bare numbers, so these cases have to stay in step with the values the
  // TLS layer returns. Anything outside -9 to 0, positive values included, becomes the
  // miscellaneous reason.
  switch (err) {
    case -9:  // miscellaneous TLS failure
      return END_OR_CONN_REASON_TLS_ERROR;
    case -8:  // I/O error
      return END_OR_CONN_REASON_IO_ERROR;
    case -7:
      return END_OR_CONN_REASON_REFUSED;
    case -6:
      return END_OR_CONN_REASON_CONNRESET;
    case -5:
      return END_OR_CONN_REASON_NO_ROUTE;
    case -4:
      return END_OR_CONN_REASON_TIMEOUT;
    case -3:  // closed
    case -2:  // want read
    case -1:  // want write
    case 0:   // done
      return END_OR_CONN_REASON_DONE;
    default:
      return END_OR_CONN_REASON_MISC;
  }
}

int errno_to_orconn_end_reason(int e) {
  switch (e) {
    // Writing to a connection that the peer has closed gives EPIPE, so it is reported as an
    // ordinary end and not as an error.
    case EPIPE:
      return END_OR_CONN_REASON_DONE;
    case ENOTCONN:
    case ENETUNREACH:
    case ENETDOWN:
    case EHOSTUNREACH:
      return END_OR_CONN_REASON_NO_ROUTE;
    case ECONNRESET:
      return END_OR_CONN_REASON_CONNRESET;
    case ETIMEDOUT:
      return END_OR_CONN_REASON_TIMEOUT;
    case ECONNREFUSED:
      return END_OR_CONN_REASON_REFUSED;
    // These tell of buffers, memory or file descriptors running out on this side, not of a fault
    // of the peer or the network.
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return END_OR_CONN_REASON_RESOURCE_LIMIT;
    default:
      // Only unmapped values are logged, with the errno text, since the returned reason no longer
      // tells them apart.
      log_info(LD_OR, "Didn't recognize errno %d (%s); telling the OR "
               "connection's owner it ended for a miscellaneous reason.",
               e, strerror(e));
      return END_OR_CONN_REASON_MISC;
  }
}

const char *bandwidth_weight_rule_to_string(int rule) {
  // Indexed by the rule number, so the order matters: 0 is "no weighting" and 4 is "weight as
  // directory".
  static constexpr const char *names[] = {
      "no weighting", "weight as exit", "weight as middle node",
      "weight as guard", "weight as directory"};
  if (rule < 0 || rule >= int(std::size(names)))
    return "unknown rule";
  return names[rule];
}

// ---- socks ----
// Placeholder of the stream reason translations the front ends need.
namespace {

// One row holds every translation of a reason, so the control, SOCKS5 and HTTP answers for it are
// kept side by side. A null word or http_line means that there is no text of that kind.
struct stream_reason_row_t {
  int code;
  const char *word;
  uint8_t socks5;
  const char *http_line;
};

// Rows are found by their code and not by position, which allows the jump from 14 to 257. Codes
// must stay unique, as the first match wins.
constexpr stream_reason_row_t stream_reason_rows[] = {
    {0, nullptr, 0, "HTTP/1.0 200 OK\r\n"},
    {1, "MISC", 1, "HTTP/1.0 500 Internal Server Error\r\n"},
    {2, "RESOLVEFAILED", 4,
     "HTTP/1.0 503 Service Unavailable (resolve failed)\r\n"},
    {3, "CONNECTREFUSED", 5, "HTTP/1.0 403 Forbidden (connection refused)\r\n"},
    {4, "EXITPOLICY", 2, "HTTP/1.0 403 Forbidden (exit policy)\r\n"},
    {5, "DESTROY", 1, "HTTP/1.0 502 Bad Gateway (destroy cell received)\r\n"},
    {6, "DONE", 5, "HTTP/1.0 502 Bad Gateway (unexpected close)\r\n"},
    {7, "TIMEOUT", 6, "HTTP/1.0 504 Gateway Timeout\r\n"},
    {8, "NOROUTE", 4, "HTTP/1.0 503 Service Unavailable (no route)\r\n"},
    {9, "HIBERNATING", 1,
     "HTTP/1.0 502 Bad Gateway (hibernating server)\r\n"},
    {10, "INTERNAL", 1, "HTTP/1.0 502 Bad Gateway (internal error)\r\n"},
    {11, "RESOURCELIMIT", 1, "HTTP/1.0 502 Bad Gateway (resource limit)\r\n"},
    {12, "CONNRESET", 5, "HTTP/1.0 403 Forbidden (connection reset)\r\n"},
    {13, "VEKPROTOCOL", 1,
     "HTTP/1.0 502 Bad Gateway (vek protocol violation)\r\n"},
    {14, "NOTDIRECTORY", 1, "HTTP/1.0 502 Bad Gateway (not a directory)\r\n"},
    {257, "CANT_ATTACH", 1, "HTTP/1.0 503 Service Unavailable (no circuit)\r\n"},
    {258, "NET_UNREACHABLE", 3,
     "HTTP/1.0 503 Service Unavailable (network unreachable)\r\n"},
    {259, "SOCKS_PROTOCOL", 1, nullptr},
    {260, nullptr, 1, nullptr},
    {261, nullptr, 1, nullptr},
    {262, "PRIVATE_ADDR", 1, "HTTP/1.0 403 Forbidden (private address)\r\n"},
    {263, "HTTP_PROTOCOL", 1, nullptr},
    {264, nullptr, 2, "HTTP/1.0 403 Forbidden (entry policy violation)\r\n"},
};

const stream_reason_row_t *stream_reason_row(int reason) {
  // Bits outside the mask are dropped first, so flags combined with a reason do not hinder the
  // match.
  const int code = reason & END_STREAM_REASON_MASK;
  for (const stream_reason_row_t &row : stream_reason_rows)
    if (row.code == code)
      return &row;
  return nullptr;
}

}  // namespace

// Null has two causes: an unknown code, or a row without a word, as for 0, 260, 261 and 264.
// Callers have to handle it.
const char *stream_end_reason_to_control_string(int reason) {
  const stream_reason_row_t *row = stream_reason_row(reason);
  return row ? row->word : nullptr;
}

// An unknown code gives 1, the same general failure that "MISC" has, so it can never pass for the
// 0 of the success row.
uint8_t stream_end_reason_to_socks5_response(int reason) {
  const stream_reason_row_t *row = stream_reason_row(reason);
  return row ? row->socks5 : 1;
}

// Rows without a line (259, 260, 261 and 263) share the fallback with unknown codes, so the result
// is never null. Each string ends in one CRLF, which closes the status line but not the response
// header.
const char *end_reason_to_http_connect_response_line(int reason) {
  const stream_reason_row_t *row = stream_reason_row(reason);
  return row && row->http_line
             ? row->http_line
             : "HTTP/1.0 500 Internal Server Error (weird end reason)\r\n";
}
