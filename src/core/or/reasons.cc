// OR-connection end reasons.
#include "core/or/reasons.h"

#include <cerrno>
#include <cstring>
#include <iterator>

#include "lib/log/log.h"

namespace {

constexpr const char *kControlWords[] = {
    "",         "DONE",    "CONNECTREFUSED", "IDENTITY",
    "CONNECTRESET", "TIMEOUT", "NOROUTE",    "IOERROR",
    "RESOURCELIMIT", "PT_MISSING", "TLS_ERROR", "MISC"};

}  // namespace

const char *orconn_end_reason_to_control_string(int reason) {
  if (reason >= 0 && reason < int(std::size(kControlWords)))
    return kControlWords[reason];
  log_warn(LD_BUG, "Unrecognized or_conn reason code %d", reason);
  return "UNKNOWN";
}

int tls_error_to_orconn_end_reason(int err) {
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
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
      return END_OR_CONN_REASON_RESOURCE_LIMIT;
    default:
      log_info(LD_OR, "Didn't recognize errno %d (%s); telling the OR "
               "connection's owner it ended for a miscellaneous reason.",
               e, strerror(e));
      return END_OR_CONN_REASON_MISC;
  }
}

const char *bandwidth_weight_rule_to_string(int rule) {
  static constexpr const char *names[] = {
      "no weighting", "weight as exit", "weight as middle node",
      "weight as guard", "weight as directory"};
  if (rule < 0 || rule >= int(std::size(names)))
    return "unknown rule";
  return names[rule];
}

// ---- exitstreams ----
const char *stream_end_reason_to_string(int reason) {
  static constexpr const char *kPhrases[] = {
      "misc error",           "resolve failed",
      "connection refused",   "exit policy failed",
      "destroyed",            "closed normally",
      "gave up (timeout)",    "no route to host",
      "server is hibernating", "internal error at server",
      "server out of resources", "connection reset",
      "Vek protocol error",   "not a directory"};
  const int code = reason & 0xff;
  if (code < 1 || code > int(std::size(kPhrases)))
    return "unknown";
  return kPhrases[code - 1];
}

int errno_to_stream_end_reason(int e) {
  switch (e) {
    case ECONNREFUSED:
      return 3;
    case ECONNRESET:
      return 12;
    case ETIMEDOUT:
      return 7;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case EPERM:
    case EACCES:
      return 8;
    case ENOBUFS:
    case ENOMEM:
    case EMFILE:
    case ENFILE:
    case EADDRINUSE:
    case EADDRNOTAVAIL:
      return 11;
    default:
      return 1;
  }
}
