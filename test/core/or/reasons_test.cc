// OR-connection end reasons: every TLS result and the socket errors with a
// kind map to their reason; the controller's words, with the empty word
// for no reason and "UNKNOWN" (a warning) outside the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/or/reasons.h"
#include "support/log_capture.h"

namespace {

TEST(OrConnReasons, TlsResultsMapToTheirKind) {
  struct row_t {
    const char *name;
    int tls_result;
    int reason;
  };
  const row_t rows[] = {
      {"done", 0, END_OR_CONN_REASON_DONE},
      {"want write", -1, END_OR_CONN_REASON_DONE},
      {"want read", -2, END_OR_CONN_REASON_DONE},
      {"closed", -3, END_OR_CONN_REASON_DONE},
      {"time-out", -4, END_OR_CONN_REASON_TIMEOUT},
      {"no route", -5, END_OR_CONN_REASON_NO_ROUTE},
      {"reset", -6, END_OR_CONN_REASON_CONNRESET},
      {"refused", -7, END_OR_CONN_REASON_REFUSED},
      {"I/O error", -8, END_OR_CONN_REASON_IO_ERROR},
      {"miscellaneous", -9, END_OR_CONN_REASON_TLS_ERROR},
      {"below the codes", -10, END_OR_CONN_REASON_MISC},
      {"a byte count", 5, END_OR_CONN_REASON_MISC},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.reason, tls_error_to_orconn_end_reason(row.tls_result));
  }
}

TEST(OrConnReasons, SocketErrorsMapToTheirKind) {
  struct row_t {
    const char *name;
    int e;
    int reason;
  };
  const row_t rows[] = {
      {"broken pipe", EPIPE, END_OR_CONN_REASON_DONE},
      {"network unreachable", ENETUNREACH, END_OR_CONN_REASON_NO_ROUTE},
      {"host unreachable", EHOSTUNREACH, END_OR_CONN_REASON_NO_ROUTE},
      {"reset", ECONNRESET, END_OR_CONN_REASON_CONNRESET},
      {"timed out", ETIMEDOUT, END_OR_CONN_REASON_TIMEOUT},
      {"refused", ECONNREFUSED, END_OR_CONN_REASON_REFUSED},
      {"no buffers", ENOBUFS, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"too many files", EMFILE, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"no kind", EACCES, END_OR_CONN_REASON_MISC},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.reason, errno_to_orconn_end_reason(row.e));
  }
}

TEST(OrConnReasons, ControllerWords) {
  log_capture logs;
  EXPECT_EQ(std::string(""), orconn_end_reason_to_control_string(0));
  EXPECT_EQ(std::string("DONE"), orconn_end_reason_to_control_string(1));
  EXPECT_EQ(std::string("CONNECTREFUSED"),
            orconn_end_reason_to_control_string(2));
  EXPECT_EQ(std::string("RESOURCELIMIT"),
            orconn_end_reason_to_control_string(8));
  EXPECT_EQ(std::string("MISC"), orconn_end_reason_to_control_string(11));
  EXPECT_TRUE(logs.all().empty());
  for (int outside : {-1, 12, 0x200}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(std::string("UNKNOWN"),
              orconn_end_reason_to_control_string(outside));
  }
  EXPECT_EQ(3, logs.count("Unrecognized or_conn reason code"));
}

}  // namespace
