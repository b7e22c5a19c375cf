// The SOCKS server parser: every case is fed in one write and byte by
// byte, and must end alike (result, bytes left, replies sent, record).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks.h"
#include "lib/malloc/owned_ptr.h"
#include "support/buf_contents.h"
#include "support/buf_of.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

using namespace std::string_literals;

// What feeding a case produced: the last result, every reply byte sent
// meanwhile, and what was left unread (buffered, or not yet fed unless
// the stream is to close).
struct outcome_t {
  // 0 means the input ran out while the parser still wanted more, 1 that a request is complete,
  // and -1 that it was refused.
  int result;
  std::string replies;
  std::string left;
};

using request_ptr =
    std::unique_ptr<socks_request_t, free_with<socks_request_free_>>;

// The two settings take different ways to the parser: prefer_no_auth is stored in the request by
// new_request, while safe_socks is passed by feed with each call.
struct feed_options_t {
  bool prefer_no_auth = false;
  bool safe_socks = false;
};

request_ptr new_request(const feed_options_t &opts) {
  request_ptr req(socks_request_new());
  req->prefer_no_auth = opts.prefer_no_auth;
  return req;
}

// Sends what the parser left for the application, as the caller does.
void take_replies(socks_request_t *req, std::string &replies) {
  // Copied by length, because replies contain NUL bytes: the answer to a "no authentication"
  // greeting is 05 00.
  replies.append(reinterpret_cast<const char *>(req->reply_bytes),
                 req->replylen);
  // Without this reset the next round of feed would append the same reply again.
  req->replylen = 0;
}

// Feeds INPUT in pieces of STEP bytes (0: all at once) until a call
// answers anything but "need more".
outcome_t feed(socks_request_t *req, const std::string &input, size_t step,
               const feed_options_t &opts) {
  // The buffer lives across the rounds, so bytes that the parser leaves after "need more" are
  // still there when the next piece arrives.
  buf_ptr buf = buf_of("");
  outcome_t out = {0, "", ""};
  size_t fed = 0;
  while (fed < input.size()) {
    // The last piece may be shorter than the step. With step 0 the whole input goes in at once and
    // the loop runs a single round.
    const size_t n = step ? std::min(step, input.size() - fed)
                          : input.size() - fed;
    buf_add(buf.get(), input.data() + fed, n);
    fed += n;
    out.result = fetch_from_buf_socks(buf.get(), req, 0, opts.safe_socks);
    // Taken before the result is looked at, because a refusal can carry a reply too, such as 05 ff
    // when no method is acceptable.
    take_replies(req, out.replies);
    if (out.result != 0)
      break;
  }
  out.left = buf_contents(buf.get());
  // Bytes not yet fed count as unread, so both ways of writing compare equal. In
  // "socks4_ip_with_trailing_data" the byte-wise run stops with "GET" unfed, while the single
  // write has it in the buffer. After a refusal the stream is to close, so the unfed rest does not
  // matter.
  if (out.result != -1)
    out.left += input.substr(fed);
  return out;
}

// Ten bytes: version 5, the code, a reserved 0, address type 1, then four zero address bytes and a
// zero port.
std::string socks5_error(uint8_t code) {
  return "\x05"s + char(code) + "\x00\x01\x00\x00\x00\x00\x00\x00"s;
}

// Version 1, then user and password, each after a one-byte length, so neither may exceed 255
// characters. For "alice" and "secret" that makes 1 + 1 + 5 + 1 + 6 = 14 bytes.
std::string auth_message(const std::string &user, const std::string &pass) {
  return "\x01"s + char(user.size()) + user + char(pass.size()) + pass;
}

// Version 5, a count of one, and method 0 for no authentication. The next greeting offers method
// 2, user name and password, instead.
const std::string greeting_no_auth = "\x05\x01\x00"s;
const std::string greeting_user_pass = "\x05\x01\x02"s;
// A CONNECT by name: 0x0b is the length of "example.com", 11, and 00 50 is port 80. The name is a
// separate string because its leading "e" is a hex digit and would extend the escape before it.
const std::string connect_example =
    "\x05\x01\x00\x03\x0b"s + "example.com" + "\x00\x50"s;
// The first line of the page sent to browsers; the test for it checks that the reply starts with
// this text.
const std::string http_page_start = "HTTP/1.0 501 Vek is not an HTTP Proxy\r\n";

struct socks_case_t {
  const char *name;
  std::string input;
  feed_options_t opts;
  int result;
  std::string replies;  // exact, or (when it ends in NUL and is long) a prefix
  std::string left;
  // For complete requests: the record.
  std::string address = "";
  // This and the other record fields are compared only for result 1, so refused and unfinished
  // cases leave them at their defaults.
  int port = 0;
  int command = 0;
  std::string username = "";
  std::string passwd = "";
  // Empty strings alone cannot tell "no credentials" from "both sent empty", so this flag marks
  // the second case for the auth_seen check.
  bool empty_credentials = false;  // credentials arrived, both empty
};

const socks_case_t socks_cases[] = {
    {"socks5_version_and_count_only", "\x05\x01"s, {}, 0, "", "\x05\x01"s},
    {"greeting_and_connect_in_one_write", greeting_no_auth + connect_example,
     {}, 1, "\x05\x00"s, "", "example.com", 80, SOCKS_COMMAND_CONNECT},
    {"both_methods_choose_user_pass", "\x05\x02\x00\x02"s, {}, 0,
     "\x05\x02"s, ""},
    {"both_methods_prefer_no_auth", "\x05\x02\x00\x02"s, {true, false}, 0,
     "\x05\x00"s, ""},
    {"pipelined_greeting_auth_request",
     greeting_user_pass + auth_message("alice", "secret") + connect_example,
     {}, 1, "\x05\x02\x01\x00"s, "", "example.com", 80,
     SOCKS_COMMAND_CONNECT, "alice", "secret"},
    {"longest_auth_message_then_request",
     greeting_user_pass +
         auth_message(std::string(255, 'u'), std::string(255, 'p')) +
         connect_example,
     {}, 1, "\x05\x02\x01\x00"s, "", "example.com", 80,
     SOCKS_COMMAND_CONNECT, std::string(255, 'u'), std::string(255, 'p')},
    {"extended_parameters_version_0",
     greeting_user_pass + auth_message("<vekS0X>0", "") + connect_example,
     {}, 1, "\x05\x02\x01\x00"s, "", "example.com", 80,
     SOCKS_COMMAND_CONNECT, "<vekS0X>0", ""},
    {"extended_parameters_version_1",
     greeting_user_pass + auth_message("<vekS0X>1", "x"), {}, -1,
     "\x05\x02"s, ""},
    {"extended_parameters_with_trailing_byte",
     greeting_user_pass + auth_message("<vekS0X>00", "x"), {}, -1,
     "\x05\x02"s, ""},
    {"empty_user_and_password",
     greeting_user_pass + auth_message("", "") + connect_example, {}, 1,
     "\x05\x02\x01\x00"s, "", "example.com", 80, SOCKS_COMMAND_CONNECT, "",
     "", true},
    {"auth_before_any_greeting", auth_message("a", "b"), {}, -1, "", ""},
    {"no_acceptable_method", "\x05\x01\x80"s, {}, -1, "\x05\xff"s, ""},
    {"zero_methods", "\x05\x00"s, {}, -1, "", ""},
    {"socks4a_connect",
     "\x04\x01\x00\x50\x00\x00\x00\x01"s + "user\0"s + "example.org\0"s,
     {}, 1, "", "", "example.org", 80, SOCKS_COMMAND_CONNECT, "user"},
    {"socks4a_resolve_port_0",
     "\x04\xf0\x00\x00\x00\x00\x00\x01\0"s + "example.org\0"s, {}, 1, "", "",
     "example.org", 0, SOCKS_COMMAND_RESOLVE},
    {"socks4a_connect_port_0",
     "\x04\x01\x00\x00\x00\x00\x00\x01\0"s + "example.org\0"s, {}, -1, "",
     ""},
    {"socks4a_host_of_300_characters",
     "\x04\x01\x00\x50\x00\x00\x00\x01\0"s + std::string(300, 'h') + "\0"s,
     {}, -1, "", ""},
    // A request that ends in the last byte one pass looks at is read
    // alike however it arrives; one byte more is too long.
    {"socks4_user_id_filling_a_whole_pass",
     "\x04\x01\x00\x50\x0a\x00\x00\x01"s + std::string(504, 'u') + "\0"s,
     {}, 1, "", "", "10.0.0.1", 80, SOCKS_COMMAND_CONNECT,
     std::string(504, 'u')},
    {"socks4_user_id_past_a_whole_pass",
     "\x04\x01\x00\x50\x0a\x00\x00\x01"s + std::string(505, 'u') + "\0"s,
     {}, -1, "", ""},
    {"socks4_ip_zero", "\x04\x01\x00\x50\x00\x00\x00\x00\0"s, {}, -1, "", ""},
    {"socks4_ip_with_trailing_data",
     "\x04\x01\x01\xbb\x0a\x00\x00\x01\0"s + "GET"s, {}, 1, "", "GET",
     "10.0.0.1", 443, SOCKS_COMMAND_CONNECT},
    {"socks4_ip_safe_socks", "\x04\x01\x01\xbb\x0a\x00\x00\x01\0"s,
     {false, true}, -1, "", ""},
    {"socks5_ipv4_safe_socks",
     greeting_no_auth + "\x05\x01\x00\x01\x0a\x00\x00\x01\x00\x50"s,
     {false, true}, -1, "\x05\x00"s + socks5_error(2), ""},
    {"socks5_ipv6_connect",
     greeting_no_auth + "\x05\x01\x00\x04"s + std::string(15, '\0') +
         "\x01\x01\xbb"s,
     {}, 1, "\x05\x00"s, "", "[::1]", 443, SOCKS_COMMAND_CONNECT},
    {"socks5_reserved_byte_1",
     greeting_no_auth + "\x05\x01\x01\x01\x0a\x00\x00\x01\x00\x50"s, {}, -1,
     "\x05\x00"s + socks5_error(1), ""},
    {"socks5_address_type_2",
     greeting_no_auth + "\x05\x01\x00\x02\x0a\x00\x00\x01\x00\x50"s, {}, -1,
     "\x05\x00"s + socks5_error(1), ""},
    {"socks5_bind", greeting_no_auth + "\x05\x02\x00\x03\x01x\x00\x50"s, {},
     -1, "\x05\x00"s + socks5_error(7), ""},
    {"socks5_resolve_ptr_of_a_name",
     greeting_no_auth + "\x05\xf1\x00\x03\x01x\x00\x00"s, {}, -1,
     "\x05\x00"s + socks5_error(8), ""},
    {"socks5_resolve_ptr_of_an_address",
     greeting_no_auth + "\x05\xf1\x00\x01\x7f\x00\x00\x01\x00\x00"s, {}, 1,
     "\x05\x00"s, "", "127.0.0.1", 0, SOCKS_COMMAND_RESOLVE_PTR},
    {"socks5_malformed_name",
     greeting_no_auth + "\x05\x01\x00\x03\x03"s + "a b" + "\x00\x50"s, {}, -1,
     "\x05\x00"s + socks5_error(1), ""},
    {"unknown_version", "\x07\x01\x00"s, {}, -1, "", ""},
};

class SocksRequestParse : public testing::TestWithParam<size_t> {
 protected:
  // A fixture member, so it is set up before the test body runs and lasts until the test has
  // ended.
  scoped_options options;
};

TEST_P(SocksRequestParse, EndsAlikeWhateverTheWrites) {
  // The step goes straight to feed: 0 writes the whole input at once and 1 writes it byte by byte.
  const size_t step = GetParam();
  for (const socks_case_t &c : socks_cases) {
    SCOPED_TRACE(c.name);
    // The parser keeps its progress in the request between calls, for instance which method was
    // agreed on, so a request cannot be reused for another case.
    request_ptr req = new_request(c.opts);
    const outcome_t out = feed(req.get(), c.input, step, c.opts);
    EXPECT_EQ(c.result, out.result);
    EXPECT_EQ(c.replies, out.replies);
    EXPECT_EQ(c.left, out.left);
    // A refused or unfinished request has no complete record to compare.
    if (c.result != 1)
      continue;
    EXPECT_EQ(c.address, req->address);
    EXPECT_EQ(c.port, req->port);
    EXPECT_EQ(c.command, req->command);
    // A null name is read as empty, which relies on its length being 0. The explicit length makes
    // the comparison cover exactly the bytes the parser recorded.
    EXPECT_EQ(c.username,
              std::string(req->username ? req->username : "",
                          req->username_len));
    EXPECT_EQ(c.passwd,
              std::string(req->passwd ? req->passwd : "", req->passwd_len));
    // A user name counts as credentials, even the bare user id of SOCKS 4: "socks4a_connect" sends
    // "user" and must set auth_seen. A greeting without authentication must leave it unset.
    EXPECT_EQ(!c.username.empty() || c.empty_credentials,
              bool(req->auth_seen));
  }
}

// Both instances run the same table against the same expectations, and this is what makes the two
// ways of writing comparable.
INSTANTIATE_TEST_SUITE_P(Writes, SocksRequestParse,
                         testing::Values(size_t(0), size_t(1)),
                         [](const testing::TestParamInfo<size_t> &info) {
                           return info.param ? "ByteByByte" : "OneWrite";
                         });

// A web browser that took the port for an HTTP proxy gets the page with
// its NUL, and the connection closes.
TEST(SocksRequestHttp, BrowserGetsThePageWithItsNul) {
  scoped_options options;
  log_capture logs;
  request_ptr req = new_request({});
  // The parser takes the first byte as the version. Here it is "G", which is 71, the number in the
  // warning checked below.
  const outcome_t out =
      feed(req.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 0, {});
  EXPECT_EQ(-1, out.result);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(0u, out.replies.rfind(http_page_start, 0));
  EXPECT_EQ('\0', out.replies.back());
  EXPECT_NE(std::string::npos,
            out.replies.find("<title>This is a SOCKS Proxy, Not An HTTP "
                             "Proxy</title>"));
  // The first NUL must be the last byte. Together with the check of the last byte, this shows that
  // the page has a single NUL and that it is sent along.
  EXPECT_EQ(out.replies.size() - 1, out.replies.find('\0'));
  EXPECT_TRUE(logs.has("Socks version 71 not recognized."));
}

// The named warnings of refusals that send no reply.
TEST(SocksRequestLogs, RefusalsSayWhy) {
  scoped_options options;
  // The last bytes of a SOCKS 4 input matter: the NUL ends the user id, and without it the parser
  // would wait for more and log no refusal.
  struct {
    const char *name;
    std::string input;
    const char *warning;
  } cases[] = {
      {"long_socks4a_host",
       "\x04\x01\x00\x50\x00\x00\x00\x01\0"s + std::string(300, 'h') + "\0"s,
       "socks4: Destaddr too long. Rejecting."},
      {"ip_zero", "\x04\x01\x00\x50\x00\x00\x00\x00\0"s,
       "socks4: Port or DestIP is zero. Rejecting."},
      {"socks4_ip_only", "\x04\x01\x00\x50\x0a\x00\x00\x01\0"s,
       "Your application (using socks4 to port 80) is giving Vek only an IP "
       "address."},
      {"no_method", "\x05\x01\x80"s,
       "socks5: offered methods don't include 'no auth' or "
       "username/password. Rejecting."},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Opened inside the loop, so a warning from one case cannot satisfy the next.
    log_capture logs;
    request_ptr req = new_request({});
    // Only the log matters here, so the outcome is dropped; results and replies are covered by the
    // table of cases above.
    feed(req.get(), c.input, 0, {});
    EXPECT_TRUE(logs.has(c.warning));
  }
}

// Free wipes the secrets and accepts null.
TEST(SocksRequestRecord, FreeAcceptsNullAndTheErrorReplyIsTenBytes) {
  // Called directly, because a unique_ptr skips its deleter when it holds null and would not
  // exercise this path.
  socks_request_free_(nullptr);
  request_ptr req(socks_request_new());
  // Fills the reply without any parsing. Code 4 differs from the codes 1, 2, 7 and 8 used in the
  // table, so the byte must come from the argument.
  socks_request_set_socks5_error(req.get(), 4);
  EXPECT_EQ(socks5_error(4),
            std::string(reinterpret_cast<char *>(req->reply_bytes),
                        req->replylen));
}

}  // namespace
