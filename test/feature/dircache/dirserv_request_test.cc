// Requests read by the directory server: the road each takes, the answers
// that need no stored documents, and the consensus request parser.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "core/mainloop/connection.h"
#include "feature/dircache/consensus_request.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/microdesc.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// What one request left behind: the handler's return value and the bytes it queued for the client.
// An empty response means that nothing was written.
struct served_request_t {
  int result;
  std::string response;
};

// Serves REQUEST from a DirPort peer at 192.0.2.7; as a bridge when
// AS_BRIDGE.
served_request_t serve_request(const std::string &request,
                               bool as_bridge = false) {
  // Each call gets its own data directory and options, so rows cannot see each other's files.
  // Locals die in reverse order, so the options go before the directory they point at.
  temp_dir data;
  scoped_options options(data.path().c_str());
  options.get()->BridgeRelay = as_bridge;
  dir_connection_t *conn = dir_connection_new(AF_INET);
  conn->base_.purpose = DIR_PURPOSE_SERVER;
  // The connection is placed by hand in the state that waits for a command, and the handler is
  // then called directly, with no event loop.
  conn->base_.state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
  conn->base_.address = vek_strdup("192.0.2.7");
  vek_addr_parse(&conn->base_.addr, "192.0.2.7");
  // The whole request is buffered before the single handler call, so a request without its closing
  // blank line stays incomplete and gets no second chance.
  buf_add(conn->base_.inbuf, request.data(), request.size());
  served_request_t out{};
  out.result = directory_handle_command(conn);
  // The output is copied out before the connection is freed, because its buffers belong to the
  // connection.
  out.response.resize(buf_datalen(conn->base_.outbuf));
  buf_get_bytes(conn->base_.outbuf, out.response.data(), out.response.size());
  connection_free_(&conn->base_);
  // The microdescriptor state is global and would otherwise outlive this call's temporary
  // directory.
  microdesc_free_all();
  return out;
}

// Each row fixes the return value and the start of the answer. Refusals such as 400, 404 and 503
// still return 0; the -1 rows are those where the request is dropped with nothing written.
TEST(DirservRequest, RoadsAndFixedAnswers) {
  struct row_t {
    const char *name;
    std::string request;
    int result;
    // Compared as a prefix. A start that ends in a blank line also proves that no header follows
    // the status line, while the robots row stops earlier because its headers do follow.
    const char *response_start;  // null: nothing written
    // The two extra-info rows send the same request and differ only here: a relay answers 404, a
    // bridge writes nothing.
    bool as_bridge = false;
  } rows[] = {
      {"robots", "GET /vek/robots.txt HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 200 OK\r\n"},
      {"unknown url", "GET /vek/nothing HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 Not found\r\n\r\n"},
      {"no slash", "GET keys/all HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 Not found\r\n\r\n"},
      {"bad keys url", "GET /vek/keys/other HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 400 Bad request\r\n\r\n"},
      {"bad request line", "GET /vek/\r\n\r\n", 0,
       "HTTP/1.0 400 Bad request\r\n\r\n"},
      {"bandwidth row", "GET /vek/status-vote/next/bandwidth HTTP/1.0\r\n\r\n",
       0, "HTTP/1.0 404 Not found\r\n\r\n"},
      {"bad diff digest",
       "GET /vek/status-vote/current/consensus/diff/12/ HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 Couldn't parse request\r\n\r\n"},
      {"post not a relay", "POST /vek/ HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
       0, "HTTP/1.0 503 Not acting as a public relay\r\n\r\n"},
      {"unknown method", "PUT /vek/ HTTP/1.0\r\n\r\n", -1, nullptr},
      {"incomplete", "GET /vek/robots.txt HTTP/1.0\r\n", 0, nullptr},
      {"headers too large",
       "GET /vek/ HTTP/1.0\r\nX: " + std::string(50000, 'a') + "\r\n\r\n", -1,
       nullptr},
      {"bridges unanswered",
       "GET /vek/networkstatus-bridges HTTP/1.0\r\n\r\n", 0, nullptr},
      {"descriptor key of no form", "GET /vek/server/bogus HTTP/1.0\r\n\r\n",
       0, "HTTP/1.0 404 Not found\r\n\r\n"},
      {"unknown descriptor",
       "GET /vek/server/fp/" + std::string(40, 'A') + " HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 Servers unavailable\r\n\r\n"},
      {"unknown microdescriptor",
       "GET /vek/micro/d/" + std::string(43, 'A') + " HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 Not found\r\n\r\n"},
      {"extra-info of a relay", "GET /vek/extra/all HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 404 "},
      {"extra-info of a bridge", "GET /vek/extra/all HTTP/1.0\r\n\r\n", 0,
       nullptr, true},
      {"onion descriptor from the DirPort",
       "GET /vek/hs/3/AAAA HTTP/1.0\r\n\r\n", 0,
       "HTTP/1.0 503 Rejecting single hop HS v3 descriptor request\r\n"},
  };
  // Some rows are well formed so that they get past parsing. The POST carries the one byte its
  // Content-Length announces, 40 hex digits make a 20-byte fingerprint, and 43 base64 characters
  // make an unpadded 32-byte digest.
  for (const row_t &row : rows) {
    // All rows share the assertions below, so a failure needs the row's name to be traced.
    SCOPED_TRACE(row.name);
    log_capture request_logs;
    served_request_t got = serve_request(row.request, row.as_bridge);
    EXPECT_EQ(got.result, row.result);
    // Null has to be handled before strlen(), which must not be given a null pointer.
    if (!row.response_start) {
      EXPECT_EQ(got.response, "");
      continue;
    }
    // A response shorter than the expected start is compared whole, so it fails the check instead
    // of throwing.
    EXPECT_EQ(got.response.substr(0, strlen(row.response_start)),
              row.response_start);
  }
}

TEST(DirservRequest, RobotsHeadersAndBody) {
  log_capture robots_logs;
  served_request_t got = serve_request(
      "GET /vek/robots.txt HTTP/1.0\r\nX-Forwarded-For: 198.51.100.9\r\n\r\n");
  EXPECT_NE(got.response.find("Content-Type: text/plain\r\n"),
            std::string::npos);
  // The request names no accepted encoding, and the body comes back uncompressed.
  EXPECT_NE(got.response.find("Content-Encoding: identity\r\n"),
            std::string::npos);
  // 15 bytes for the User-agent line and 13 for the Disallow line, each with its CRLF, make 28.
  EXPECT_NE(got.response.find("Content-Length: 28\r\n"), std::string::npos);
  // Only the header's presence is checked, since its value depends on the clock.
  EXPECT_NE(got.response.find("Expires: "), std::string::npos);
  // The forwarded public address is the one reported back.
  EXPECT_NE(got.response.find("X-Your-Address-Is: 198.51.100.9\r\n"),
            std::string::npos);
  const std::string body = "User-agent: *\r\nDisallow: /\r\n";
  // Without this guard the subtraction below would wrap around on a short response and substr()
  // would throw.
  ASSERT_GE(got.response.size(), body.size());
  EXPECT_EQ(got.response.substr(got.response.size() - body.size()), body);
  // The ending alone would allow stray bytes between the headers and the body; here the body must
  // directly follow the blank line.
  EXPECT_NE(got.response.find("\r\n\r\n" + body), std::string::npos);
}

TEST(DirservRequest, UnknownMethodIsLogged) {
  // The capture has to exist before the request is served, or the message would be missed.
  log_capture method_logs;
  EXPECT_EQ(serve_request("BREW /vek/ HTTP/1.0\r\n\r\n").result, -1);
  EXPECT_TRUE(method_logs.has("with unknown command. Closing."));
}

// Calls the parser directly, without a connection. A malformed digest in the URL fails the whole
// request, while a malformed one in the header is dropped and the others are kept.
TEST(ConsensusRequestParse, UrlsAndHeaders) {
  // 64 hex digits spell a 32-byte digest. The two digits of the short digest row are therefore
  // refused with -1.
  const std::string hex_a(64, 'A');
  const std::string hex_b(64, '0');
  struct row_t {
    const char *name;
    std::string url;
    std::string headers;
    int result;
    int flavor;
    // True only when the URL itself asks for a diff; bases offered in the header leave it false.
    bool diff_required;
    // The header row offers three bases, of which "zz" is no digest, leaving 2. With a diff URL
    // the header adds nothing, so the count stays 1.
    size_t n_diff_from;
    // The signer list is kept as one string with its plus signs, as in "AB+CD"; the parser does
    // not split it.
    const char *want_fps;
  } rows[] = {
      {"plain", "/vek/status-vote/current/consensus", "", 0, 0, false, 0, ""},
      {"flavour and signers",
       "/vek/status-vote/current/consensus-microdesc/AB+CD", "", 0, 1, false,
       0, "AB+CD"},
      {"unknown flavour is ns", "/vek/status-vote/current/consensus-zz/", "",
       0, 0, false, 0, ""},
      {"diff", "/vek/status-vote/current/consensus/diff/" + hex_a + "/EF", "",
       0, 0, true, 1, "EF"},
      {"short diff digest", "/vek/status-vote/current/consensus/diff/AB", "",
       -1, 0, false, 0, ""},
      {"header bases, one bad", "/vek/status-vote/current/consensus",
       "GET x HTTP/1.0\r\nX-Or-Diff-From-Consensus: " + hex_a + " zz " +
           hex_b + "\r\n\r\n",
       0, 0, false, 2, ""},
      {"header ignored with a diff url",
       "/vek/status-vote/current/consensus/diff/" + hex_b,
       "GET x HTTP/1.0\r\nX-Or-Diff-From-Consensus: " + hex_a + "\r\n\r\n", 0,
       0, true, 1, ""},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture parse_logs;
    // A new request for each row, so bases found for one row cannot be counted in the next.
    consensus_request_t req;
    ASSERT_EQ(parse_consensus_request(row.url.c_str(), row.headers.c_str(),
                                      &req),
              row.result);
    // After a refusal the remaining columns of the row are only fillers and are not compared.
    if (row.result < 0)
      continue;
    EXPECT_EQ(req.flavor, row.flavor);
    EXPECT_EQ(req.diff_required, row.diff_required);
    EXPECT_EQ(req.diff_from.size(), row.n_diff_from);
    EXPECT_EQ(req.want_fps, row.want_fps);
  }
}

// A consensus is liked when more than half of the wanted signers signed it, that is at least n/2 +
// 1 in integer division: 2 of 3, 2 of 2, 1 of 1. An empty list asks for nobody and is liked.
TEST(ConsensusRequestParse, SignerMajority) {
  smartlist_t *signers = smartlist_new();
  // The wanted entries are matched as prefixes without regard to case, so "aabb" finds this
  // signer.
  smartlist_add_strdup(signers, "AABBCCDDEEFF00112233445566778899AABBCCDD");
  smartlist_add_strdup(signers, "1122334455667788990011223344556677889900");
  struct row_t {
    const char *want;
    bool liked;
  } rows[] = {
      {"aabb+1122+FFFF", true},   // two of three
      {"aabb+EEEE+FFFF", false},  // one of three
      {"AABB", true},
      {"AABB+FFFF", false},  // 1 < 2/2 + 1
      {"", true},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(client_likes_consensus_signers(row.want, signers), row.liked);
  }
  // Frees the copied strings together with the list.
  smartlist_free_all(signers);
}

}  // namespace
