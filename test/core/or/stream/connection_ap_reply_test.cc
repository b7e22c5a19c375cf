// The final answers of client streams, read from the application's side
// of the connection: SOCKS 4 and 5 replies, HTTP CONNECT responses and
// resolve answers byte for byte, and exactly one answer however often a
// stream without a circuit is closed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mainloop/loop_fixture.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/connection_edge_frontend.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "lib/net/address.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"

namespace {

using namespace std::string_literals;

// These lines follow the status line of each HTTP answer expected below. The blank line that ends
// the headers is left out, so a success appends a bare line break and a failure first adds its own
// header. The match is byte for byte, so a changed version string fails the HTTP cases.
const std::string caps =
    "Vek-Capabilities: \r\nVia: vek/1.0 vek-network (vek 0.4.9.18)\r\n";

// How the application reached us.
struct client_t {
  uint8_t version;        // 0, 4 or 5
  // HTTP CONNECT and NATD clients both carry version 0, so this field is what tells them apart.
  uint8_t listener_kind;  // CONN_TYPE_*
  int family;             // of the application's address
  // The default lets the clients above the tests name three fields; only resolve cases set a
  // fourth.
  uint8_t command = SOCKS_COMMAND_CONNECT;
};

const client_t socks5_v4 = {5, CONN_TYPE_AP_LISTENER, AF_INET};
const client_t socks5_v6 = {5, CONN_TYPE_AP_LISTENER, AF_INET6};
const client_t socks4 = {4, CONN_TYPE_AP_LISTENER, AF_INET};
const client_t http_tunnel = {0, CONN_TYPE_AP_HTTP_CONNECT_LISTENER, AF_INET};
const client_t natd = {0, CONN_TYPE_AP_NATD_LISTENER, AF_INET};

class ApReply : public LoopTest {
 protected:
  // A client stream on a socket pair, waiting for its circuit.
  entry_connection_t *stream(const client_t &c) {
    // The first end goes to the connection; the second plays the application and stays open until
    // teardown. Answers are read from the outbuf, never from that second end.
    int fds[2];
    EXPECT_EQ(0, vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *conn = ENTRY_TO_CONN(entry);
    set_socket_nonblocking(fds[0]);
    conn->s = fds[0];
    app_ends_.push_back(fds[1]);
    // The family shapes a SOCKS 5 answer that has no address to report: IPv4 gives type 1 and 4 +
    // 2 zero bytes, 10 bytes in all, and IPv6 gives type 4 and 16 + 2 zero bytes, 22 in all.
    if (c.family == AF_INET)
      vek_addr_from_ipv4h(&conn->addr, 0x7f000001);
    else
      vek_addr_parse(&conn->addr, "[::1]");
    conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
    socks_request_t *req = entry->socks_request;
    req->version = c.version;
    req->listener_kind = c.listener_kind;
    req->command = c.command;
    snprintf(req->address, sizeof(req->address), "example.com");
    EXPECT_EQ(0, connection_add(conn));
    return entry;
  }
  // No test runs the loop between the answer and this call, so the bytes are still waiting in the
  // buffer.
  static std::string sent(entry_connection_t *entry) {
    return buf_contents(ENTRY_TO_CONN(entry)->outbuf);
  }
  // The base teardown runs while the application ends are still open; they are closed only
  // afterwards.
  void TearDown() override {
    LoopTest::TearDown();
    for (int fd : app_ends_)
      vek_close_socket(fd);
  }
  std::vector<int> app_ends_;
};

TEST_F(ApReply, ConnectAnswersFollowTheProtocolAndTheReason) {
  struct {
    const char *name;
    client_t client;
    // Zero stands for success. The remote flag marks a reason that came from the far end: 3 with
    // the flag gives HTTP 403 and an "end/" header, while the local 258 gives 503 and "c-vek/".
    int reason;
    // Zero leaves extended errors off for the row. Otherwise the code replaces the ordinary SOCKS
    // 5 status, so reason 13 with 0xF6 answers 05 f6.
    uint8_t extended_error;
    // Answers hold zero bytes, hence the s suffix on the literals: a plain literal converted to a
    // string would end at the first zero.
    std::string answer;
  } cases[] = {
      {"socks5_success_ipv4_client", socks5_v4, 0, 0,
       "\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"socks5_refused_ipv6_client", socks5_v6,
       3 | END_STREAM_REASON_FLAG_REMOTE, 0,
       "\x05\x05\x00\x04"s + std::string(18, '\0')},
      {"socks5_extended_error", socks5_v4, 13, 0xF6,
       "\x05\xf6\x00\x01\x00\x00\x00\x00\x00\x00"s},
      {"socks4_granted", socks4, 0, 0, "\x00\x5a\x00\x00\x00\x00\x00\x00"s},
      {"socks4_rejected", socks4, 7, 0, "\x00\x5b\x00\x00\x00\x00\x00\x00"s},
      {"http_remote_refusal", http_tunnel, 3 | END_STREAM_REASON_FLAG_REMOTE,
       0,
       "HTTP/1.0 403 Forbidden (connection refused)\r\n" + caps +
           "Vek-Request-Failed: end/CONNECTREFUSED\r\n\r\n"},
      {"http_local_failure", http_tunnel, 258, 0,
       "HTTP/1.0 503 Service Unavailable (network unreachable)\r\n" + caps +
           "Vek-Request-Failed: c-vek/NET_UNREACHABLE\r\n\r\n"},
      {"http_success", http_tunnel, 0, 0,
       "HTTP/1.0 200 OK\r\n" + caps + "\r\n"},
      {"natd_gets_nothing", natd, 1, 0, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *entry = stream(c.client);
    entry->socks_request->use_extended_errors = c.extended_error != 0;
    entry->socks_request->extended_error_code = c.extended_error;
    // With a null reply of length 0, the answer has to be built from the reason and the request's
    // own fields.
    connection_ap_handshake_socks_reply(entry, nullptr, 0, c.reason);
    EXPECT_EQ(c.answer, sent(entry));
    // This holds for NATD too, although nothing is sent to it.
    EXPECT_TRUE(entry->socks_request->has_finished);
  }
  // A success without an origin circuit is noted in the bug domain.
  expect_bug_ = true;
}

TEST_F(ApReply, ResolveAnswersCarryTheAddressOrAFailure) {
  // A SOCKS 5 host name has a one-byte length, so 255 is the longest that fits; 300 bytes must
  // become a failure instead of a truncated name.
  const std::string long_name(300, 'n');
  struct {
    const char *name;
    client_t client;
    int type;
    std::string answer_bytes;
    // The host name answer carries 0x0b, the 11 bytes of "example.org". Its literal is split there
    // because a hex escape would otherwise swallow the following "e" as another digit.
    std::string answer;
  } cases[] = {
      {"socks5_ipv4", socks5_v4, RESOLVED_TYPE_IPV4, "\x0a\x00\x00\x01"s,
       "\x05\x00\x00\x01\x0a\x00\x00\x01\x00\x00"s},
      {"socks5_ipv6", socks5_v4, RESOLVED_TYPE_IPV6,
       std::string(15, '\0') + "\x01"s,
       "\x05\x00\x00\x04"s + std::string(15, '\0') + "\x01\x00\x00"s},
      {"socks5_host_name", socks5_v4, RESOLVED_TYPE_HOSTNAME, "example.org",
       "\x05\x00\x00\x03\x0b"s + "example.org" + "\x00\x00"s},
      {"socks5_host_name_of_300_bytes", socks5_v4, RESOLVED_TYPE_HOSTNAME,
       long_name, "\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00"s},
      {"socks5_error", socks5_v4, RESOLVED_TYPE_ERROR, "",
       "\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00"s},
      {"socks4_ipv4", socks4, RESOLVED_TYPE_IPV4, "\x0a\x00\x00\x01"s,
       "\x00\x5a\x00\x00\x0a\x00\x00\x01"s},
      {"socks4_host_name", socks4, RESOLVED_TYPE_HOSTNAME, "example.org",
       "\x00\x5b\x00\x00\x00\x00\x00\x00"s},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // The table's client is copied so the command can be changed before stream() puts it into the
    // request.
    client_t client = c.client;
    client.command = SOCKS_COMMAND_RESOLVE;
    entry_connection_t *entry = stream(client);
    connection_ap_handshake_socks_resolved(
        entry, c.type, c.answer_bytes.size(),
        reinterpret_cast<const uint8_t *>(c.answer_bytes.data()), 60);
    EXPECT_EQ(c.answer, sent(entry));
    EXPECT_TRUE(entry->socks_request->has_finished);
  }
  expect_bug_ = true;  // successes without an origin circuit, as above
}

// However often a waiting stream is closed, its application hears once;
// a close that claims a reply already went out, when none did, is a bug
// that still answers.
TEST_F(ApReply, ClosingAWaitingStreamAnswersOnce) {
  struct {
    const char *name;
    client_t client;
    int reason;
    std::string answer;
    // True where the reason claims an earlier reply that was never sent.
    bool warns;
  } cases[] = {
      {"connect", socks5_v4, END_STREAM_REASON_DONE,
       "\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00"s, false},
      {"resolve", {5, CONN_TYPE_AP_LISTENER, AF_INET, SOCKS_COMMAND_RESOLVE},
       END_STREAM_REASON_DONE, "\x05\x04\x00\x00\x00\x00\x00\x00\x00\x00"s,
       false},
      {"replied_flag_without_reply", socks4,
       END_STREAM_REASON_DONE | END_STREAM_REASON_FLAG_ALREADY_SOCKS_REPLIED,
       "\x00\x5b\x00\x00\x00\x00\x00\x00"s, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    entry_connection_t *entry = stream(c.client);
    // A fresh capture per row keeps the counts below from including earlier rows.
    log_capture logs;
    connection_mark_unattached_ap(entry, c.reason);
    EXPECT_TRUE(ENTRY_TO_CONN(entry)->marked_for_close);
    EXPECT_TRUE(ENTRY_TO_CONN(entry)->hold_open_until_flushed);
    // The reason is stored whole, flag bits included.
    EXPECT_EQ(c.reason, entry->edge_.end_reason);
    // Checked before the second close, so the warning can only come from the first.
    EXPECT_EQ(c.warns, logs.has("sending two socks replies?"));
    // The second close reports the double close and sends nothing.
    connection_mark_unattached_ap(entry, c.reason);
    EXPECT_EQ(c.answer, sent(entry));
    EXPECT_EQ(1, logs.count("Duplicate call to connection_mark_for_close"));
  }
  expect_bug_ = true;  // the double closes
}

TEST(ProxyAuthorization, OnlyBasicCredentialsOfUserVekAreModern) {
  // The scheme matches in any case and with extra spaces, and an empty password is accepted. The
  // same credentials under Bearer, another user, undecodable text and an empty value all count as
  // legacy.
  struct {
    const char *value;
    bool legacy;
  } cases[] = {
      {"Basic dmVrOnBhc3M=", false},   // vek:pass
      {"  basic   dmVrOg==", false},   // vek:
      {"Basic dXNlcjpwYXNz", true},    // user:pass
      {"Bearer dmVrOnBhc3M=", true},
      {"Basic !!!", true},
      {"", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.legacy, using_old_proxy_auth(c.value));
  }
}

}  // namespace
