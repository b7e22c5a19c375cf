// Answers of outbound SOCKS 4 and SOCKS 5 proxies, step by step, and the
// texts of their reply codes.
#include <gtest/gtest.h>

#include <string>

#include "core/proto/proto_socks_client.h"
#include "core/proto/socks_response_text.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "support/buf_contents.h"
#include "support/buf_of.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

struct socks_client_row_t {
  const char *name;
  // Names the answer that is awaited, since the bytes alone do not tell: 05 02 is a refusal when
  // only "no authentication" was offered, but result 2 when both methods were.
  int state;
  std::string bytes;
  // 1 means the step succeeded, 2 that the server wants a user name and password next, 0 that the
  // answer is incomplete, and -1 that it is a refusal or invalid.
  int result;
  const char *reason;  // null when none is given
  // An accepted answer is consumed and bytes after it stay. An incomplete or refused one remains
  // in the buffer unchanged.
  std::string left;
  const char *info;  // the info line of the step, or null
};

// Shared by the method rows that fail, whether the server picked a method that was not offered or
// answered 0xff for none.
constexpr char kNoMethod[] =
    "server doesn't support any of our available authentication methods";
const std::string kV4Reply = "\x05\x00\x00\x01\xc0\x00\x02\x01\x23\x29"s;
// Address type 4 brings 16 address bytes, so the answer has 4 + 16 + 2 = 22 bytes and the cut at
// 21 is one short. The port is 0x01bb, or 443.
const std::string kV6Reply = "\x05\x00\x00\x04"s + std::string(16, '\x01') +
                             "\x01\xbb"s;

TEST(FetchFromBufSocksClient, Table) {
  // A SOCKS 4 answer has eight bytes with the code in the second. A SOCKS 5 CONNECT answer has a
  // length that depends on its address type: a name of 5 needs 4 + 1 + 5 + 2 = 12 bytes. A refusal
  // code is acted on only when the whole answer is there, but an unknown address type fails after
  // four bytes, because its length cannot be worked out.
  const socks_client_row_t rows[] = {
      // SOCKS 4.
      {"socks4 granted, next bytes stay", PROXY_SOCKS4_WANT_CONNECT_OK,
       "\x00\x5a\x23\x29\xc0\x00\x02\x01" "T"s, 1, nullptr, "T", nullptr},
      {"socks4 short answer", PROXY_SOCKS4_WANT_CONNECT_OK,
       "\x00\x5a\x23\x29\xc0\x00\x02"s, 0, nullptr,
       "\x00\x5a\x23\x29\xc0\x00\x02"s, nullptr},
      {"socks4 one byte", PROXY_SOCKS4_WANT_CONNECT_OK, "\x00"s, 0, nullptr,
       "\x00"s, nullptr},
      {"socks4 rejected", PROXY_SOCKS4_WANT_CONNECT_OK,
       "\x00\x5b\x00\x00\x00\x00\x00\x00"s, -1, "server rejected connection",
       "\x00\x5b\x00\x00\x00\x00\x00\x00"s, nullptr},
      {"socks4 identd", PROXY_SOCKS4_WANT_CONNECT_OK,
       "\x00\x5c\x00\x00\x00\x00\x00\x00"s, -1,
       "server cannot connect to identd on this client",
       "\x00\x5c\x00\x00\x00\x00\x00\x00"s, nullptr},
      {"socks4 user id", PROXY_SOCKS4_WANT_CONNECT_OK,
       "\x00\x5d\x00\x00\x00\x00\x00\x00"s, -1,
       "user id does not match identd", "\x00\x5d\x00\x00\x00\x00\x00\x00"s,
       nullptr},
      {"socks4 unknown code", PROXY_SOCKS4_WANT_CONNECT_OK,
       "\x00\x00\x00\x00\x00\x00\x00\x00"s, -1,
       "invalid SOCKS 4 response code", "\x00\x00\x00\x00\x00\x00\x00\x00"s,
       nullptr},
      // SOCKS 5 method answers.
      {"no auth offered, accepted", PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       "\x05\x00"s, 1, nullptr, "",
       "SOCKS 5 client: continuing without authentication"},
      {"no auth offered, user/pass chosen",
       PROXY_SOCKS5_WANT_AUTH_METHOD_NONE, "\x05\x02"s, -1, kNoMethod,
       "\x05\x02"s, nullptr},
      {"no auth offered, none acceptable", PROXY_SOCKS5_WANT_AUTH_METHOD_NONE,
       "\x05\xff"s, -1, kNoMethod, "\x05\xff"s, nullptr},
      {"both offered, no auth chosen", PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929,
       "\x05\x00"s, 1, nullptr, "",
       "SOCKS 5 client: we have auth details but server doesn't require "
       "authentication."},
      {"both offered, user/pass chosen",
       PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929, "\x05\x02"s, 2, nullptr, "",
       "SOCKS 5 client: need authentication."},
      {"both offered, none acceptable", PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929,
       "\x05\xff"s, -1, kNoMethod, "\x05\xff"s, nullptr},
      {"user/pass accepted", PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, "\x01\x00"s,
       1, nullptr, "", "SOCKS 5 client: authentication successful."},
      {"user/pass refused", PROXY_SOCKS5_WANT_AUTH_RFC1929_OK, "\x01\x01"s,
       -1, "authentication failed", "\x01\x01"s, nullptr},
      // SOCKS 5 CONNECT answers.
      {"IPv4 answer, next bytes stay", PROXY_SOCKS5_WANT_CONNECT_OK,
       kV4Reply + "T", 1, nullptr, "T", nullptr},
      {"IPv4 answer one byte short", PROXY_SOCKS5_WANT_CONNECT_OK,
       kV4Reply.substr(0, 9), 0, nullptr, kV4Reply.substr(0, 9), nullptr},
      {"IPv6 answer", PROXY_SOCKS5_WANT_CONNECT_OK, kV6Reply, 1, nullptr, "",
       nullptr},
      {"IPv6 answer one byte short", PROXY_SOCKS5_WANT_CONNECT_OK,
       kV6Reply.substr(0, 21), 0, nullptr, kV6Reply.substr(0, 21), nullptr},
      {"name answer of 5 needs 12 bytes", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x00\x00\x03\x05" "hosts\x01"s, 0, nullptr,
       "\x05\x00\x00\x03\x05" "hosts\x01"s, nullptr},
      {"name answer of 5 complete", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x00\x00\x03\x05" "hosts\x01\xbb"s, 1, nullptr, "", nullptr},
      {"name answer without its length byte", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x00\x00\x03"s, 0, nullptr, "\x05\x00\x00\x03"s, nullptr},
      {"short answer: three bytes", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x05\x00"s, 0, nullptr, "\x05\x05\x00"s, nullptr},
      {"short refusal waits for the whole answer",
       PROXY_SOCKS5_WANT_CONNECT_OK, "\x05\x05\x00\x01"s, 0, nullptr,
       "\x05\x05\x00\x01"s, nullptr},
      {"unknown address type", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x00\x00\x02"s, -1, "invalid response to connect request",
       "\x05\x00\x00\x02"s, nullptr},
      {"connection refused", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, -1, "Connection refused",
       "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr},
      {"unknown reply code", PROXY_SOCKS5_WANT_CONNECT_OK,
       "\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00"s, -1, "unknown reason",
       "\x05\x09\x00\x01\x00\x00\x00\x00\x00\x00"s, nullptr},
  };
  for (const socks_client_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Captured per row, since the exact counts below would otherwise include lines from earlier
    // rows.
    log_capture logs;
    buf_ptr buf = buf_of(row.bytes);
    // Null at the start, so that rows without a reason prove that success and waiting set none.
    char *reason = nullptr;
    EXPECT_EQ(row.result,
              fetch_from_buf_socks_client(buf.get(), row.state, &reason));
    if (row.reason) {
      // Fatal, because the comparison that follows needs a real string. The text belongs to the
      // caller and is freed below.
      ASSERT_NE(nullptr, reason);
      EXPECT_STREQ(row.reason, reason);
    } else {
      EXPECT_EQ(nullptr, reason);
    }
    vek_free(reason);
    EXPECT_EQ(row.left, buf_contents(buf.get()));
    // The recogniser logs each method answer once, at info.
    if (row.info) {
      // An exact count of one also catches a message that is logged twice for the same answer.
      EXPECT_EQ(1, logs.count_message(LOG_INFO, row.info)) << logs.dump();
    } else {
      // Rows without an info line must not log any message with this prefix, so a new message of
      // that kind needs its own entry in the table.
      EXPECT_EQ(0, logs.count("SOCKS 5 client:")) << logs.dump();
    }
  }
}

// An answer spread over several reads is taken once it is whole.
TEST(FetchFromBufSocksClient, ConnectAnswerByteByByte) {
  // A name answer of 4 + 1 + 3 + 2 = 10 bytes, with port 0x0050, or 80. The literal is split
  // before "abc" because a, b and c are hex digits and would otherwise be read as part of the
  // escape.
  const std::string wire = "\x05\x00\x00\x03\x03" "abc\x00\x50"s;
  buf_ptr buf = buf_of("");
  for (size_t i = 0; i < wire.size(); ++i) {
    buf_add(buf.get(), &wire[i], 1);
    char *reason = nullptr;
    // One buffer is used throughout, so each call sees the earlier bytes again: a call that
    // answers 0 must not have consumed them.
    const int r = fetch_from_buf_socks_client(
        buf.get(), PROXY_SOCKS5_WANT_CONNECT_OK, &reason);
    EXPECT_EQ(nullptr, reason);
    // The length byte arrives fifth, and until then the parser cannot know the total. It has to
    // answer 0 both before and after that point, up to the tenth byte.
    EXPECT_EQ(i + 1 == wire.size() ? 1 : 0, r) << "after byte " << i;
  }
  EXPECT_EQ(0u, buf_datalen(buf.get()));
}

TEST(SocksResponseText, Codes) {
  // 90 is 0x5a, the granted code in the table above. 89 and 94 lie just outside the known range of
  // 90 to 93 and share one text.
  EXPECT_STREQ("connection accepted", socks4_response_code_to_string(90));
  EXPECT_STREQ("invalid SOCKS 4 response code",
               socks4_response_code_to_string(89));
  EXPECT_STREQ("invalid SOCKS 4 response code",
               socks4_response_code_to_string(94));
  // The index is the reply code, so the order matters. Codes 0 to 8 have their own text, and the
  // entry at 9 is the first unknown one.
  const char *const socks5[] = {"connection accepted",
                                "general SOCKS server failure",
                                "connection not allowed by ruleset",
                                "Network unreachable",
                                "Host unreachable",
                                "Connection refused",
                                "TTL expired",
                                "Command not supported",
                                "Address type not supported",
                                "unknown reason"};
  for (uint8_t code = 0; code < 10; ++code) {
    SCOPED_TRACE(code);
    EXPECT_STREQ(socks5[code], socks5_response_code_to_string(code));
  }
  // The highest value a byte can hold must also get the fallback text, so a lookup has to check
  // its range first.
  EXPECT_STREQ("unknown reason", socks5_response_code_to_string(255));
}

// A state that belongs to an HTTPS proxy is an error of the caller, not of the server, so the
// function ends the process instead of returning -1. The death test runs the call in a child
// process, which lets this one go on.
TEST(FetchFromBufSocksClientDeathTest, NonSocksStateIsFatal) {
  buf_ptr buf = buf_of("\x05\x00"s);
  char *reason = nullptr;
  EXPECT_DEATH(fetch_from_buf_socks_client(buf.get(),
                                           PROXY_HTTPS_WANT_CONNECT_OK,
                                           &reason),
               "");
}

}  // namespace
