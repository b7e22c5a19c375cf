// End reasons. Streams: the controller word, phrase, SOCKS5 reply and
// HTTP CONNECT line of every code, with flags ignored and the warnings of
// codes without one; socket errors. Circuits: words for local and remote
// reasons. OR connections: every TLS result and the socket errors with a
// kind map to their reason; the controller's words, with the empty word
// for no reason and "UNKNOWN" (a warning) outside the table.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "core/or/reasons.h"
#include "support/log_capture.h"

namespace {

// What each stream end reason shows the outside world. Null control word:
// none; null phrase: "unknown" with a warning; a negative SOCKS5 reply:
// the general failure 1 with a warning; null HTTP line: the generic line
// with a warning.
struct stream_reason_row_t {
  const char *name;
  // The code as the conversions take it, with no flag bits added. Codes such as 257 (0x101) do not
  // fit in one byte, so a mask that kept the low byte alone would turn "can't attach" into "misc".
  int reason;
  const char *control_word;
  // The row's null phrase also sets the expected warning count, one instead of none.
  const char *phrase;
  // The two kinds of 1 must be kept apart: "misc" has 1 and expects a silent reply of 1, while
  // "not a directory" has -1 and expects the same reply with one warning.
  int socks5;
  const char *http;
};

// A new reason needs a row here with all four outside forms. HTTPPROTOCOL has no row because its
// SOCKS5 conversion logs a bug instead of the generic warning, so it is tested on its own below.
// Code 99 stands for any value without an entry and takes the fallback in every column.
const stream_reason_row_t kStreamReasons[] = {
    {"none", 0, nullptr, nullptr, 0, "HTTP/1.0 200 OK\r\n"},
    {"misc", 1, "MISC", "misc error", 1,
     "HTTP/1.0 500 Internal Server Error\r\n"},
    {"resolve failed", 2, "RESOLVEFAILED", "resolve failed", 4,
     "HTTP/1.0 503 Service Unavailable (resolve failed)\r\n"},
    {"connect refused", 3, "CONNECTREFUSED", "connection refused", 5,
     "HTTP/1.0 403 Forbidden (connection refused)\r\n"},
    {"exit policy", 4, "EXITPOLICY", "exit policy failed", 2,
     "HTTP/1.0 403 Forbidden (exit policy)\r\n"},
    {"destroy", 5, "DESTROY", "destroyed", 1,
     "HTTP/1.0 502 Bad Gateway (destroy cell received)\r\n"},
    {"done", 6, "DONE", "closed normally", 5,
     "HTTP/1.0 502 Bad Gateway (unexpected close)\r\n"},
    {"timeout", 7, "TIMEOUT", "gave up (timeout)", 6,
     "HTTP/1.0 504 Gateway Timeout\r\n"},
    {"no route", 8, "NOROUTE", "no route to host", 4,
     "HTTP/1.0 503 Service Unavailable (no route)\r\n"},
    {"hibernating", 9, "HIBERNATING", "server is hibernating", 1,
     "HTTP/1.0 502 Bad Gateway (hibernating server)\r\n"},
    {"internal", 10, "INTERNAL", "internal error at server", 1,
     "HTTP/1.0 502 Bad Gateway (internal error)\r\n"},
    {"resource limit", 11, "RESOURCELIMIT", "server out of resources", 1,
     "HTTP/1.0 502 Bad Gateway (resource limit)\r\n"},
    {"connection reset", 12, "CONNRESET", "connection reset", 5,
     "HTTP/1.0 403 Forbidden (connection reset)\r\n"},
    {"protocol", 13, "VEKPROTOCOL", "Vek protocol error", 1,
     "HTTP/1.0 502 Bad Gateway (vek protocol violation)\r\n"},
    {"not a directory", 14, "NOTDIRECTORY", "not a directory", -1,
     "HTTP/1.0 502 Bad Gateway (not a directory)\r\n"},
    {"can't attach", 257, "CANT_ATTACH", nullptr, 1,
     "HTTP/1.0 503 Service Unavailable (no circuit)\r\n"},
    {"net unreachable", 258, "NET_UNREACHABLE", nullptr, 3,
     "HTTP/1.0 503 Service Unavailable (network unreachable)\r\n"},
    {"SOCKS protocol", 259, "SOCKS_PROTOCOL", nullptr, 1, nullptr},
    {"no original destination", 260, nullptr, nullptr, -1, nullptr},
    {"bad NATD request", 261, nullptr, nullptr, -1, nullptr},
    {"private address", 262, "PRIVATE_ADDR", nullptr, 1,
     "HTTP/1.0 403 Forbidden (private address)\r\n"},
    {"entry policy", 264, nullptr, nullptr, 2,
     "HTTP/1.0 403 Forbidden (entry policy violation)\r\n"},
    {"unknown code", 99, nullptr, nullptr, -1, nullptr},
};

const char *or_null(const char *s) { return s ? s : "(null)"; }

// Runs each row through the four conversions in turn and pairs each fallback value with its exact
// warning count. The count is what shows whether a generic answer came from the table or from the
// fallback.
TEST(StreamReasons, EveryCodeOutside) {
  log_capture logs;
  for (const stream_reason_row_t &row : kStreamReasons) {
    SCOPED_TRACE(row.name);
    // The counts below are exact, and the SOCKS and HTTP warning texts searched for hold no code
    // number. Entries left from an earlier row would therefore be counted again for this one.
    logs.clear();
    EXPECT_STREQ(or_null(row.control_word),
                 or_null(stream_end_reason_to_control_string(row.reason)));
    // Code 0 takes the fallback too: "none" has a SOCKS5 reply and an HTTP line but no phrase, so
    // it reads "unknown".
    EXPECT_STREQ(row.phrase ? row.phrase : "unknown",
                 stream_end_reason_to_string(row.reason));
    // The number is part of the text searched for, so row 99 must log "Reason for ending (99) not
    // recognized." and not merely some warning.
    EXPECT_EQ(row.phrase ? 0 : 1,
              logs.count("Reason for ending (" + std::to_string(row.reason) +
                         ") not recognized."));
    logs.clear();
    // A negative entry is turned into the general failure: for "bad NATD request" the -1 becomes
    // an expected reply of 1, and the next check asks for one warning.
    EXPECT_EQ(row.socks5 < 0 ? 1 : row.socks5,
              stream_end_reason_to_socks5_response(row.reason));
    EXPECT_EQ(row.socks5 < 0 ? 1 : 0,
              logs.count("not recognized; sending generic socks error."));
    logs.clear();
    // The fallback line differs from the one for "misc", which is also a 500 but lacks "(weird end
    // reason)". A known reason that fell through to the fallback would fail here even before the
    // log is counted.
    EXPECT_STREQ(row.http ? row.http
                          : "HTTP/1.0 500 Internal Server Error (weird end "
                            "reason)\r\n",
                 end_reason_to_http_connect_response_line(row.reason));
    EXPECT_EQ(row.http ? 0 : 1,
              logs.count("not recognized; sending generic HTTP error."));
  }
}

// Combines a code with a flag bit and expects the control word, SOCKS5 reply and HTTP line of the
// bare code. The phrase conversion is the exception and is called last, since it is the one that
// warns.
TEST(StreamReasons, FlagsAreIgnoredExceptByThePhrase) {
  log_capture logs;
  const int done_replied =
      END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED;
  // Pins the numeric value: 6 for DONE plus the flag 0x800. The warning text expected at the end
  // spells this number in decimal, so a changed flag value shows up here first.
  EXPECT_EQ(0x806, done_replied);
  EXPECT_STREQ("DONE", stream_end_reason_to_control_string(done_replied));
  EXPECT_EQ(5, stream_end_reason_to_socks5_response(done_replied));
  EXPECT_STREQ("HTTP/1.0 502 Bad Gateway (unexpected close)\r\n",
               end_reason_to_http_connect_response_line(done_replied));
  // The far end's CONNECTREFUSED, as a controller event names it.
  const int remote_refused =
      END_STREAM_REASON_CONNECTREFUSED | END_STREAM_REASON_FLAG_REMOTE;
  // CONNECTREFUSED is 3 and the remote flag is 0x200, which together give 0x203.
  EXPECT_EQ(0x203, remote_refused);
  EXPECT_STREQ("CONNECTREFUSED",
               stream_end_reason_to_control_string(remote_refused));
  // Covers all the conversions so far, none of which may warn about a flagged code. It has to
  // stand before the phrase call, which does log.
  EXPECT_TRUE(logs.all().empty());
  // The phrase is for reasons read from END messages, never flagged.
  EXPECT_STREQ("unknown", stream_end_reason_to_string(done_replied));
  // 0x806 is 2048 + 6 = 2054. Seeing the whole number in the warning shows that the phrase lookup
  // used the code with its flag still set.
  EXPECT_EQ(1, logs.count("Reason for ending (2054) not recognized."));
}

TEST(StreamReasons, MalformedEndAndHttpProtocolOnSocks) {
  log_capture logs;
  // The value -1 stands for an END message that carried no reason at all, as the warning about
  // length 0 says. It gets a phrase of its own instead of "unknown".
  EXPECT_STREQ("MALFORMED", stream_end_reason_to_string(-1));
  EXPECT_EQ(1, logs.count(
                   "End cell arrived with length 0. Should be at least 1."));
  // An HTTP CONNECT stream never gets a SOCKS reply: a bug, then MISC.
  logs.clear();
  // The reply is the same 1 as for an ordinary failure, so only the "Bug" entry checked next tells
  // this case apart.
  EXPECT_EQ(1, stream_end_reason_to_socks5_response(
                   END_STREAM_REASON_HTTPPROTOCOL));
  EXPECT_TRUE(logs.has("Bug"));
  EXPECT_STREQ("HTTP_PROTOCOL", stream_end_reason_to_control_string(
                                    END_STREAM_REASON_HTTPPROTOCOL));
}

// Maps errno values to stream end reasons. Several values share one reason, and the table lists
// them singly so that a lost case is reported by name.
TEST(StreamReasons, SocketErrors) {
  struct row_t {
    const char *name;
    int e;
    int reason;
  };
  const row_t rows[] = {
      {"not permitted", EPERM, END_STREAM_REASON_NOROUTE},
      {"access", EACCES, END_STREAM_REASON_NOROUTE},
      {"network unreachable", ENETUNREACH, END_STREAM_REASON_NOROUTE},
      {"host unreachable", EHOSTUNREACH, END_STREAM_REASON_NOROUTE},
      {"bad descriptor", EBADF, END_STREAM_REASON_INTERNAL},
      {"fault", EFAULT, END_STREAM_REASON_INTERNAL},
      {"invalid", EINVAL, END_STREAM_REASON_INTERNAL},
      {"not a socket", ENOTSOCK, END_STREAM_REASON_INTERNAL},
      {"protocol", EPROTONOSUPPORT, END_STREAM_REASON_INTERNAL},
      {"family", EAFNOSUPPORT, END_STREAM_REASON_INTERNAL},
      {"connected", EISCONN, END_STREAM_REASON_INTERNAL},
      {"not connected", ENOTCONN, END_STREAM_REASON_INTERNAL},
      {"no memory", ENOMEM, END_STREAM_REASON_RESOURCELIMIT},
      {"files", ENFILE, END_STREAM_REASON_RESOURCELIMIT},
      {"own files", EMFILE, END_STREAM_REASON_RESOURCELIMIT},
      {"address in use", EADDRINUSE, END_STREAM_REASON_RESOURCELIMIT},
      {"no such address", EADDRNOTAVAIL, END_STREAM_REASON_RESOURCELIMIT},
      {"no buffers", ENOBUFS, END_STREAM_REASON_RESOURCELIMIT},
      {"broken pipe", EPIPE, END_STREAM_REASON_DONE},
      // A stream says CONNRESET (12) where an OR connection says
      // CONNECTRESET (4).
      {"reset", ECONNRESET, END_STREAM_REASON_CONNRESET},
      {"timed out", ETIMEDOUT, END_STREAM_REASON_TIMEOUT},
      {"refused", ECONNREFUSED, END_STREAM_REASON_CONNECTREFUSED},
      {"no kind", EIO, END_STREAM_REASON_MISC},
  };
  // One capture spans all the rows and is not cleared between them. The count after the loop
  // therefore also proves that no row except the last, EIO, produced the 'misc' message.
  log_capture logs;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.reason, errno_to_stream_end_reason(row.e));
  }
  EXPECT_EQ(1, logs.count("telling the client that we are ending a stream "
                          "for 'misc' reason."));
  // The same errno goes through the OR connection mapping, which has its own set of reasons; the
  // two results are not interchangeable.
  EXPECT_EQ(END_OR_CONN_REASON_CONNRESET,
            errno_to_orconn_end_reason(ECONNRESET));
}

// Checks both edges of the known range: -4 and 12 have words, while -5 and 13 do not. Negative
// codes are local, and the bit 0x200 marks a reason received from the other side.
TEST(CircuitReasons, ControllerWords) {
  struct row_t {
    const char *name;
    int reason;
    const char *word;
    // Null asks for an entirely empty log, which is stricter than the absence of one particular
    // warning.
    const char *warning;
  };
  // The remote bit is removed before the lookup, so 0x209 is read as 9 and gives "FINISHED". The
  // bogus remote code 0x200 | 13 is likewise logged as 13, with a different message from the one
  // for an unknown local code such as 99.
  const row_t rows[] = {
      {"lowest local", -4, "IP_NOW_REDUNDANT", nullptr},
      {"measurement", -3, "MEASUREMENT_EXPIRED", nullptr},
      {"no path", -2, "NOPATH", nullptr},
      {"origin", -1, "ORIGIN", nullptr},
      {"none", 0, "NONE", nullptr},
      {"protocol", 1, "VEKPROTOCOL", nullptr},
      {"channel closed", 8, "CHANNEL_CLOSED", nullptr},
      {"highest", 12, "NOSUCHSERVICE", nullptr},
      {"remote finished", 0x209, "FINISHED", nullptr},
      {"remote none", 0x200, "NONE", nullptr},
      {"below", -5, nullptr, "Unrecognized reason code -5"},
      {"local unknown", 99, nullptr, "Unrecognized reason code 99"},
      {"remote unknown", 0x200 | 13, nullptr,
       "Remote server sent bogus reason code 13"},
  };
  log_capture logs;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    logs.clear();
    EXPECT_STREQ(or_null(row.word),
                 or_null(circuit_end_reason_to_control_string(row.reason)));
    if (row.warning)
      EXPECT_EQ(1, logs.count(row.warning));
    else
      EXPECT_TRUE(logs.all().empty());
  }
}

// Zero and the negative results down to -9 are TLS codes. A result outside that range, such as -10
// or the positive 5, falls to MISC.
TEST(OrConnReasons, TlsResultsMapToTheirKind) {
  struct row_t {
    const char *name;
    int tls_result;
    int reason;
  };
  // The first four results, 0 to -3, all end as DONE. The miscellaneous TLS result -9 becomes
  // TLS_ERROR and not MISC, which is left for values that are no TLS code.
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

// This mapping differs from the one for streams in more than names. EACCES is a resource limit
// here but NOROUTE for a stream, and ENOTCONN is NO_ROUTE here but INTERNAL there, so a change to
// one table must not be copied blindly to the other.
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
      {"not connected", ENOTCONN, END_OR_CONN_REASON_NO_ROUTE},
      {"network down", ENETDOWN, END_OR_CONN_REASON_NO_ROUTE},
      {"no memory", ENOMEM, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"too many files in the system", ENFILE,
       END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"access", EACCES, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"bad descriptor", EBADF, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"fault", EFAULT, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"invalid", EINVAL, END_OR_CONN_REASON_RESOURCE_LIMIT},
      {"no kind", EIO, END_OR_CONN_REASON_MISC},
  };
  log_capture logs;
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.reason, errno_to_orconn_end_reason(row.e));
  }
  // The capture covers the whole loop, so exactly one row, the EIO one, may go unrecognised.
  EXPECT_EQ(1, logs.count("Didn't recognize errno"));
}

TEST(OrConnReasons, ControllerWords) {
  log_capture logs;
  // Wrapping the expected word in std::string makes the comparison go by content; two plain char
  // pointers would be compared by address.
  EXPECT_EQ(std::string(""), orconn_end_reason_to_control_string(0));
  EXPECT_EQ(std::string("DONE"), orconn_end_reason_to_control_string(1));
  EXPECT_EQ(std::string("CONNECTREFUSED"),
            orconn_end_reason_to_control_string(2));
  EXPECT_EQ(std::string("RESOURCELIMIT"),
            orconn_end_reason_to_control_string(8));
  EXPECT_EQ(std::string("MISC"), orconn_end_reason_to_control_string(11));
  // Has to come before the loop below, which warns on each value.
  EXPECT_TRUE(logs.all().empty());
  // The values lie just below the table, just past its last code 11, and on the remote flag alone.
  // Unlike the circuit reasons, 0x200 is not stripped here: if it were, it would give the empty
  // word of code 0.
  for (int outside : {-1, 12, 0x200}) {
    SCOPED_TRACE(outside);
    EXPECT_EQ(std::string("UNKNOWN"),
              orconn_end_reason_to_control_string(outside));
  }
  // One warning for each of the three values in the loop.
  EXPECT_EQ(3, logs.count("Unrecognized or_conn reason code"));
}

}  // namespace
