// HTTP messages taken from a buffer: head limits, Content-Length, partial
// and pipelined bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/proto/proto_http.h"
#include "lib/malloc/malloc.h"
#include "support/buf_contents.h"
#include "support/buf_of.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

// What one call returned; headers and body only with result 1.
struct http_fetch_t {
  // 1 means a message was taken, 0 that more bytes are needed, and -1 that the message is refused.
  int result;
  std::string headers, body;
  // With result 0 or -1 the rows expect the whole input here, since the call consumes bytes only
  // when it takes a message.
  std::string left;
};

// Runs one call on a fresh buffer and copies the outputs into strings, so the rows need not deal
// with ownership. Without want_body both body pointers are null, which asks for the head alone and
// leaves the body in the buffer.
http_fetch_t fetch(const std::string &bytes, size_t max_headerlen,
                   size_t max_bodylen, bool want_body, bool force) {
  buf_ptr buf = buf_of(bytes);
  char *headers = nullptr, *body = nullptr;
  size_t body_len = 0;
  http_fetch_t out;
  out.result = fetch_from_buf_http(buf.get(), &headers, max_headerlen,
                                   want_body ? &body : nullptr,
                                   want_body ? &body_len : nullptr,
                                   max_bodylen, force);
  // The headers come back as a NUL-terminated string without a length, whereas the body has its
  // own length and is copied by it.
  if (headers)
    out.headers = headers;
  if (body) {
    out.body.assign(body, body_len);
    // The body is followed by a NUL that body_len does not count, so callers can also read it as a
    // C string.
    EXPECT_EQ('\0', body[body_len]);
  }
  out.left = buf_contents(buf.get());
  vek_free(headers);
  vek_free(body);
  return out;
}

struct http_row_t {
  const char *name;
  std::string bytes;
  // Both limits are exclusive: a head or body of exactly the limit is refused. The body limit does
  // not apply when the body is not wanted, as the last row shows with a limit of 0.
  size_t max_headerlen, max_bodylen;
  bool want_body, force;
  int result;
  std::string headers, body, left;
  const char *log;  // a line that must be logged, or null
};

// The limit rows depend on this length. A limit of 27 refuses the head and 28 accepts it, and one
// expected log line contains the number 27, so a change to this text means changing those rows
// too.
const std::string kHead = "GET / HTTP/1.0\r\nHost: a\r\n\r\n";  // 27 bytes

TEST(FetchFromBufHttp, Table) {
  // Shared by the rows that vary only what follows the head: three bytes are too few for the
  // announced 5, and eight are too many.
  const std::string cl5 = "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n";
  // Content-Length decides where a message ends. With 5 announced and "abcdeGET" present, "abcde"
  // is the body and "GET" stays for the next message. With only "abc" the call waits, unless force
  // accepts the short body. Without the header, what follows the head is taken as body. The header
  // name is matched with its case, so "content-length: 5x" is not read as a length and causes no
  // refusal.
  const http_row_t rows[] = {
      {"empty buffer", "", 100, 100, true, false, 0, "", "", "", nullptr},
      {"head not all here", "GET / HTTP/1.0\r\n", 100, 100, true, false, 0,
       "", "", "GET / HTTP/1.0\r\n", "headers not all here yet."},
      {"no end of head and over the limit", std::string(30, 'a'), 20, 100,
       true, false, -1, "", "", std::string(30, 'a'), "headers too long."},
      {"end of head beyond the limit", kHead, 22, 100, true, false, -1, "",
       "", kHead, "headers too long."},
      {"head of exactly the limit", kHead, 27, 100, true, false, -1, "", "",
       kHead, "headerlen 27 larger than 26. Failing."},
      {"head one below the limit", kHead, 28, 100, true, false, 1, kHead, "",
       "", nullptr},
      {"no Content-Length: all that follows is the body", kHead + "xyz", 100,
       100, true, false, 1, kHead, "xyz", "", nullptr},
      {"body at the limit", kHead + "xyz", 100, 3, true, false, -1, "", "",
       kHead + "xyz", "bodylen 3 larger than 2. Failing."},
      {"announced body not all here", cl5 + "abc", 100, 100, true, false, 0,
       "", "", cl5 + "abc", "body not all here yet."},
      {"force-complete takes a short body", cl5 + "abc", 100, 100, true, true,
       1, cl5, "abc", "", nullptr},
      {"longer body cut at Content-Length", cl5 + "abcdeGET", 100, 100, true,
       false, 1, cl5, "abcde", "GET", "bodylen reduced to 5."},
      {"Content-Length followed by a blank",
       "POST / HTTP/1.0\r\nContent-Length: 5 \r\n\r\nabcde", 100, 100, true,
       false, 1, "POST / HTTP/1.0\r\nContent-Length: 5 \r\n\r\n", "abcde", "",
       "Got a contentlen of 5."},
      {"Content-Length 5x",
       "POST / HTTP/1.0\r\nContent-Length: 5x\r\n\r\nabcde", 100, 100, true,
       false, -1, "", "", "POST / HTTP/1.0\r\nContent-Length: 5x\r\n\r\nabcde",
       "Content-Length is bogus; maybe someone is trying to crash us."},
      {"Content-Length beyond 2^31-1",
       "POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n", 100, 100,
       true, false, -1, "", "",
       "POST / HTTP/1.0\r\nContent-Length: 99999999999\r\n\r\n",
       "Content-Length is bogus; maybe someone is trying to crash us."},
      {"negative Content-Length",
       "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", 100, 100, true, false,
       -1, "", "", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
       "Content-Length is bogus; maybe someone is trying to crash us."},
      {"empty Content-Length", "POST / HTTP/1.0\r\nContent-Length: \r\n\r\n",
       100, 100, true, false, -1, "", "",
       "POST / HTTP/1.0\r\nContent-Length: \r\n\r\n",
       "Content-Length is bogus; maybe someone is trying to crash us."},
      {"Content-Length 0 leaves what follows",
       "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\nnext", 100, 100, true,
       false, 1, "POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "", "next",
       nullptr},
      {"other case is not the length header",
       "POST / HTTP/1.0\r\ncontent-length: 5x\r\n\r\nab", 100, 100, true,
       false, 1, "POST / HTTP/1.0\r\ncontent-length: 5x\r\n\r\n", "ab", "",
       nullptr},
      {"head alone leaves the body and has no body limit", kHead + "rest",
       100, 0, false, false, 1, kHead, "", "rest", nullptr},
  };
  for (const http_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The capture must exist before fetch runs, and a new one per row keeps the log lines of
    // different rows apart.
    log_capture logs;
    const http_fetch_t got = fetch(row.bytes, row.max_headerlen,
                                   row.max_bodylen, row.want_body, row.force);
    EXPECT_EQ(row.result, got.result);
    EXPECT_EQ(row.headers, got.headers);
    EXPECT_EQ(row.body, got.body);
    EXPECT_EQ(row.left, got.left);
    // Rows with a null log make no claim about logging; they do not require silence.
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log)) << logs.dump();
    }
  }
}

// Cut a byte at a time, a message is taken only when its announced body is
// complete, and nothing is consumed before.
TEST(FetchFromBufHttp, ArrivesByteByByte) {
  // "body" has the four bytes that the head announces, so the last byte of the string is also the
  // one that completes the message.
  const std::string wire =
      "POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody";
  buf_ptr buf = buf_of("");
  for (size_t i = 0; i < wire.size(); ++i) {
    buf_add(buf.get(), &wire[i], 1);
    char *headers = nullptr, *body = nullptr;
    size_t body_len = 0;
    // The last argument leaves force off; with it on, the call could take the message as soon as
    // the head was complete.
    const int r = fetch_from_buf_http(buf.get(), &headers, 1000, &body,
                                      &body_len, 1000, 0);
    if (i + 1 < wire.size()) {
      // A wrong result ends the test here, because a message taken early would make the byte
      // counts of the later rounds meaningless.
      ASSERT_EQ(0, r) << "after byte " << i;
      EXPECT_EQ(i + 1, buf_datalen(buf.get()));
      continue;
    }
    ASSERT_EQ(1, r);
    EXPECT_STREQ("POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\n", headers);
    EXPECT_EQ("body", std::string(body, body_len));
    vek_free(headers);
    vek_free(body);
  }
  // Checked after the loop: the final call must consume the head and the body together.
  EXPECT_EQ(0u, buf_datalen(buf.get()));
}

// Two pipelined messages come out one per call.
TEST(FetchFromBufHttp, PipelinedMessages) {
  // The length of 1 ends the first body right before "POST /b". Without it, the second message
  // would be swallowed as part of the first body.
  buf_ptr buf = buf_of(
      "POST /a HTTP/1.0\r\nContent-Length: 1\r\n\r\nA"
      "POST /b HTTP/1.0\r\nContent-Length: 2\r\n\r\nBB");
  // The bodies are listed in wire order, since one buffer serves both calls and the second call
  // starts where the first stopped.
  for (const char *want : {"A", "BB"}) {
    char *headers = nullptr, *body = nullptr;
    size_t len = 0;
    ASSERT_EQ(1, fetch_from_buf_http(buf.get(), &headers, 1000, &body, &len,
                                     1000, 0));
    EXPECT_EQ(std::string(want), std::string(body, len));
    vek_free(headers);
    vek_free(body);
  }
  // Both messages are consumed to the byte, with nothing left between or after them.
  EXPECT_EQ(0u, buf_datalen(buf.get()));
}

// A method counts only in upper case and with its blank: "GET" alone and "GETX /" are not enough,
// while "POST /" is, without a protocol. HEAD is not among the accepted methods.
TEST(PeekBufHasHttpCommand, Methods) {
  const struct {
    const char *bytes;
    bool is_http;
  } rows[] = {
      {"GET / HTTP/1.0\r\n", true},   {"POST /", true},
      {"PUT /", true},                {"DELETE /", true},
      {"CONNECT host:443", true},     {"GET", false},
      {"GETX /", false},              {"get / HTTP/1.0", false},
      {"HEAD / HTTP/1.0", false},     {"", false},
      {"AUTHENTICATE\r\n", false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.bytes);
    buf_ptr buf = buf_of(row.bytes);
    EXPECT_EQ(row.is_http, peek_buf_has_http_command(buf.get()));
    // Peeking must leave the bytes for the real parser. Using strlen is correct because no row
    // contains a NUL.
    EXPECT_EQ(strlen(row.bytes), buf_datalen(buf.get()));
  }
}

}  // namespace
