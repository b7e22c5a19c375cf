// Request lines, header values and status lines of HTTP heads.
#include <gtest/gtest.h>

#include <string>

#include "core/proto/http_parse.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

TEST(ParseHttpCommand, Table) {
  const struct {
    const char *name;
    const char *headers;
    int result;
    // Both stay null in the refused rows, where the test expects null outputs instead of comparing
    // strings.
    const char *method, *url;
  } rows[] = {
      {"directory request", "GET /vek/status-vote/current/consensus "
                            "HTTP/1.0\r\nHost: x\r\n\r\n",
       0, "GET", "/vek/status-vote/current/consensus"},
      {"HTTP/1.1 with leading blanks", "  POST /vek/ HTTP/1.1\r\n", 0, "POST",
       "/vek/"},
      {"absolute URL keeps its path",
       "GET http://example.com:80/vek/keys/all HTTP/1.0\r\n", 0, "GET",
       "/vek/keys/all"},
      {"https scheme", "GET https://h/p?q HTTP/1.0\r\n", 0, "GET", "/p?q"},
      {"absolute URL without a path stays whole",
       "GET http://example.com HTTP/1.0\r\n", 0, "GET", "http://example.com"},
      {"path that only looks like a scheme", "GET httpfoo/x HTTP/1.0\r\n", 0,
       "GET", "httpfoo/x"},
      {"fragment mark in the URL", "GET /a#b HTTP/1.0\r\n", 0, "GET", "/a#b"},
      {"CONNECT target", "CONNECT 192.0.2.1:443 HTTP/1.0\r\n", 0, "CONNECT",
       "192.0.2.1:443"},
      {"protocol version 2", "GET /vek/ HTTP/2.0\r\n", -1, nullptr, nullptr},
      {"bare line feed", "GET /vek/ HTTP/1.0\n", -1, nullptr, nullptr},
      {"no protocol", "GET /vek/\r\n", -1, nullptr, nullptr},
      {"protocol at the end of the text", "GET /vek/ HTTP/1.0", -1, nullptr,
       nullptr},
      {"method alone", "GET", -1, nullptr, nullptr},
      {"empty", "", -1, nullptr, nullptr},
      {"lower-case protocol", "GET / http/1.0\r\n", -1, nullptr, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Starting from null lets the failure branch show that no string was handed out, and gives the
    // two frees below a defined value in refused rows.
    char *method = nullptr, *url = nullptr;
    EXPECT_EQ(row.result, parse_http_command(row.headers, &method, &url));
    if (row.result == 0) {
      EXPECT_STREQ(row.method, method);
      EXPECT_STREQ(row.url, url);
    } else {
      EXPECT_EQ(nullptr, method);
      EXPECT_EQ(nullptr, url);
    }
    vek_free(method);
    vek_free(url);
  }
}

// The lookup ignores case and takes the first match, so "HOST: " finds "example.com" and not the
// later "host: second". A value runs up to the end of its line, whether that is a carriage return,
// a bare line feed or the end of the text.
TEST(HttpGetHeader, Table) {
  // The irregular line ends are deliberate: "Bare" ends in a line feed alone and "Last" has no
  // line end, so tidying this text would remove two of the cases.
  const char *head =
      "GET / HTTP/1.0\r\n"
      "Host: example.com\r\n"
      "X-Empty: \r\n"
      "If-Modified-Since: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
      "host: second\r\n"
      "Bare: lf\n"
      "Last: no carriage return";
  const struct {
    const char *name;
    // The name carries its colon and blank, because the value starts right after the matched text.
    // "Host:x" therefore finds nothing, although a "Host: " line exists.
    const char *which;
    const char *value;  // null: absent
  } rows[] = {
      {"exact name", "Host: ", "example.com"},
      {"name in lower case", "if-modified-since: ",
       "Tue, 15 Nov 1994 08:12:31 GMT"},
      {"first match wins", "HOST: ", "example.com"},
      {"empty value", "X-Empty: ", ""},
      {"value ends at a bare line feed", "Bare: ", "lf"},
      {"last line without carriage return", "Last: ", "no carriage return"},
      {"absent", "Content-Length: ", nullptr},
      {"name must be followed by its blank", "Host:x", nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The value is a separate allocation that the caller must free, not a pointer into the head.
    char *value = http_get_header(head, row.which);
    // Null and the empty string mean different things: "X-Empty: " is present with the value "",
    // while "Content-Length: " is absent and gives null.
    if (row.value) {
      EXPECT_STREQ(row.value, value);
    } else {
      EXPECT_EQ(nullptr, value);
    }
    vek_free(value);
  }
}

// Codes from 100 to 599 and versions 1.0 and 1.1 pass; 99, 600, 1.2 and 2.0 are refused.
// Whitespace before the status line is skipped, even a whole blank line.
TEST(ParseHttpResponse, StatusLines) {
  const struct {
    const char *name;
    const char *headers;
    int result, code;
    const char *reason;  // null: none
  } rows[] = {
      {"200 OK", "HTTP/1.0 200 OK\r\n\r\n", 0, 200, "OK"},
      {"reason of several words", "HTTP/1.1 404 Not found\r\nServer: x\r\n",
       0, 404, "Not found"},
      {"code without reason", "HTTP/1.0 200\r\n\r\n", 0, 200, nullptr},
      {"leading whitespace", "\r\n  HTTP/1.0 503 Busy\r\n", 0, 503, "Busy"},
      {"lowest code", "HTTP/1.0 100 Continue\r\n", 0, 100, "Continue"},
      {"highest code", "HTTP/1.0 599 x\r\n", 0, 599, "x"},
      {"minor version 2", "HTTP/1.2 200 OK\r\n", -1, 0, nullptr},
      {"code below 100", "HTTP/1.0 99 Low\r\n", -1, 0, nullptr},
      {"code of 600", "HTTP/1.0 600 High\r\n", -1, 0, nullptr},
      {"major version 2", "HTTP/2.0 200 OK\r\n", -1, 0, nullptr},
      {"not a status line", "GET / HTTP/1.0\r\n", -1, 0, nullptr},
      {"empty", "", -1, 0, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row keeps a warning from one refused line from satisfying the check
    // of the next.
    log_capture logs;
    int code = 0;
    char *reason = nullptr;
    // The date and compression outputs are passed as null, so these rows also show that a caller
    // may leave them out.
    EXPECT_EQ(row.result,
              parse_http_response(row.headers, &code, nullptr, nullptr,
                                  &reason));
    if (row.result == 0) {
      EXPECT_EQ(row.code, code);
      // A status line may stop after its code. "HTTP/1.0 200" succeeds with code 200 and a null
      // reason, not an empty one.
      if (row.reason) {
        EXPECT_STREQ(row.reason, reason);
      } else {
        EXPECT_EQ(nullptr, reason);
      }
    } else {
      // Only the start of the message is matched, so the row does not depend on how the refused
      // line is quoted.
      EXPECT_TRUE(logs.has(LOG_WARN, "Failed to parse header "));
    }
    vek_free(reason);
  }
}

// A missing or unreadable date gives 0 and does not fail the response. The dated row expects
// 784887151, which is 15 November 1994 08:12:31 GMT in seconds since 1970.
TEST(ParseHttpResponse, DateAndCompression) {
  const struct {
    const char *name;
    const char *headers;
    time_t date;
    compress_method_t method;
  } rows[] = {
      {"neither", "HTTP/1.0 200 OK\r\n\r\n", 0, NO_METHOD},
      {"gzip and a date",
       "HTTP/1.0 200 OK\r\nDate: Tue, 15 Nov 1994 08:12:31 GMT\r\n"
       "Content-Encoding: gzip\r\n\r\n",
       784887151, GZIP_METHOD},
      {"deflate", "HTTP/1.0 200 OK\r\nContent-Encoding: deflate\r\n\r\n", 0,
       ZLIB_METHOD},
      {"zstd", "HTTP/1.0 200 OK\r\nContent-Encoding: x-zstd\r\n\r\n", 0,
       ZSTD_METHOD},
      {"identity", "HTTP/1.0 200 OK\r\nContent-Encoding: identity\r\n\r\n", 0,
       NO_METHOD},
      {"unparseable date", "HTTP/1.0 200 OK\r\nDate: yesterday\r\n\r\n", 0,
       NO_METHOD},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    int code = 0;
    // The value is neither 0 nor the expected date, so a row expecting 0 passes only if the parser
    // stores it. UNKNOWN_METHOD below serves the same end for the rows expecting NO_METHOD.
    time_t date = 12345;
    compress_method_t method = UNKNOWN_METHOD;
    ASSERT_EQ(0,
              parse_http_response(row.headers, &code, &date, &method, nullptr));
    EXPECT_EQ(row.date, date);
    EXPECT_EQ(row.method, method);
  }
}

// An encoding the parser does not know is no error: the call still returns 0, and the caller
// learns of it through UNKNOWN_METHOD and an info line that quotes the name.
TEST(ParseHttpResponse, UnknownEncodingIsLogged) {
  log_capture logs;
  int code = 0;
  // This starts at a different value from the expected one, so the check below proves that the
  // parser wrote it.
  compress_method_t method = NO_METHOD;
  ASSERT_EQ(0, parse_http_response(
                   "HTTP/1.0 200 OK\r\nContent-Encoding: br\r\n\r\n", &code,
                   nullptr, &method, nullptr));
  EXPECT_EQ(UNKNOWN_METHOD, method);
  EXPECT_TRUE(logs.has(LOG_INFO, "Unrecognized content encoding: \"br\". "
                                 "Trying to deal."))
      << logs.dump();
}

}  // namespace
