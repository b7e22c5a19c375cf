// What a DNS-port request is answered with, for each kind of stream
// result: a real libevent DNS server on loopback takes a query, the
// answer goes through dnsserv_resolved (or dnsserv_reject_request), and
// the reply that reaches the asking socket is read back.
#include "feature/client/dnsserv.h"

#include <arpa/inet.h>
#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/or/stream/edge_connection_st.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/relay/relay_not_open.h"
#include "core/or/stream/socks_request_st.h"
#include "support/dns_wire.h"
#include "support/event_base.h"
#include "support/scoped_options.h"

namespace {

// A DNS server on a loopback UDP socket whose requests the test answers.
class DnsservAnswers : public testing::Test {
 protected:
  // Binding to port 0 lets the kernel pick a free port. getsockname then reads that port back into
  // sin, which is kept as the address ask() sends to. Without that step server_addr_ would hold
  // port 0 and no query could arrive.
  void SetUp() override {
    ensure_event_base();
    server_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, bind(server_, reinterpret_cast<sockaddr *>(&sin),
                      sizeof(sin)));
    ASSERT_EQ(0, getsockname(server_, reinterpret_cast<sockaddr *>(&sin),
                             &len));
    // evdns reads this socket until it would block, so a blocking socket would hang the event loop
    // after the first query.
    fcntl(server_, F_SETFL, O_NONBLOCK);
    server_addr_ = sin;
    // The fixture itself is the callback argument, which is how the static on_request finds the
    // pending_ to fill.
    port_ = evdns_add_server_port_with_base(vek_libevent_get_base(), server_,
                                            0, on_request, this);
    ASSERT_NE(nullptr, port_);
    client_ = socket(AF_INET, SOCK_DGRAM, 0);
  }
  void TearDown() override {
    // port_ stays null when an assertion in SetUp fails before the server port exists, so it is
    // tested here.
    if (port_)
      evdns_close_server_port(port_);  // closes the server socket
    close(client_);
  }
  // Keeps the request without answering it. It stays open in libevent until a test passes it to
  // the code under test, which has to send the reply.
  static void on_request(evdns_server_request *req, void *arg) {
    static_cast<DnsservAnswers *>(arg)->pending_ = req;
  }
  // Asks NAME of QTYPE; the request as the server received it.
  evdns_server_request *ask(const std::string &name, uint16_t qtype) {
    const std::string q = dns_wire_query(name, qtype);
    // Clears the pointer left by an earlier, already answered query. Otherwise the loop below
    // would end at once and return that stale request.
    pending_ = nullptr;
    sendto(client_, q.data(), q.size(), 0,
           reinterpret_cast<sockaddr *>(&server_addr_), sizeof(server_addr_));
    // The loop does not block, so it spins until on_request has run or five seconds have passed.
    // On a timeout the result is null, which callers have to check before using it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!pending_ && std::chrono::steady_clock::now() < end)
      event_base_loop(vek_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    return pending_;
  }
  // The reply that arrives within ROUNDS times 10 ms, or "".
  std::string reply(int rounds = 500) {
    pollfd p = {client_, POLLIN, 0};
    // A reply the socket could not take at once is sent from the loop.
    for (int i = 0; i < rounds && poll(&p, 1, 10) == 0; ++i)
      event_base_loop(vek_libevent_get_base(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    char buf[1500];
    // MSG_DONTWAIT turns silence into an empty string. A plain recv would hang the test when no
    // reply is expected.
    const ssize_t n = recv(client_, buf, sizeof(buf), MSG_DONTWAIT);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  scoped_options options_;
  int server_ = -1, client_ = -1;
  sockaddr_in server_addr_{};
  evdns_server_port *port_ = nullptr;
  evdns_server_request *pending_ = nullptr;
};

TEST_F(DnsservAnswers, EachResultGetsItsReply) {
  // The bytes of 192.0.2.7. The length is given because the second byte is zero: built from the
  // bare literal, the string would stop after one byte.
  const std::string v4("\xc0\x00\x02\x07", 4);
  const std::string v6("\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                       "\x00\x00\x07",
                       16);
  constexpr uint16_t kA = 1, kPtr = 12, kAaaa = 28;
  struct row_t {
    const char *name;
    uint8_t command;
    const char *question;
    uint16_t qtype;
    int answer_type;
    std::string answer;
    // The TTL handed to dnsserv_resolved, where -1 comes with an answer that has none of its own.
    // It differs from sent_ttl where the code adjusts it.
    int ttl;
    // The DNS response code: 0 is no error, 1 a format error, 2 a server failure and 3 a name that
    // does not exist.
    int rcode;
    int type;  // of the answer record; 0: none
    // The TTL expected on the wire. Short or absent values are raised, so 5 and -1 both become 60,
    // while 300 and 3600 pass unchanged. It is 0 in rows without an answer record.
    uint32_t sent_ttl;
  };
  // A row goes wrong either because the answer is malformed or because it does not suit the
  // stream, such as an address on a reverse lookup. Malformed host names expect code 1, the other
  // mismatches code 2. The name with a NUL needs its length of 13 (4 + 1 + 8), or the string would
  // end at "host".
  const row_t rows[] = {
      {"IPv4, short TTL", SOCKS_COMMAND_RESOLVE, "www.example", kA,
       RESOLVED_TYPE_IPV4, v4, 5, 0, kA, 60},
      {"IPv4, local answer", SOCKS_COMMAND_RESOLVE, "www.example", kA,
       RESOLVED_TYPE_IPV4, v4, -1, 0, kA, 60},
      {"IPv4, long TTL", SOCKS_COMMAND_RESOLVE, "www.example", kA,
       RESOLVED_TYPE_IPV4, v4, 3600, 0, kA, 3600},
      {"IPv4 of three bytes", SOCKS_COMMAND_RESOLVE, "www.example", kA,
       RESOLVED_TYPE_IPV4, v4.substr(0, 3), 60, 2, 0, 0},
      {"IPv4 on a reverse stream", SOCKS_COMMAND_RESOLVE_PTR,
       "7.2.0.192.in-addr.arpa", kPtr, RESOLVED_TYPE_IPV4, v4, 60, 2, 0, 0},
      {"IPv6", SOCKS_COMMAND_RESOLVE, "www.example", kAaaa,
       RESOLVED_TYPE_IPV6, v6, 300, 0, kAaaa, 300},
      {"host name", SOCKS_COMMAND_RESOLVE_PTR, "7.2.0.192.in-addr.arpa", kPtr,
       RESOLVED_TYPE_HOSTNAME, "host.example", 60, 0, kPtr, 60},
      {"host name with a space", SOCKS_COMMAND_RESOLVE_PTR,
       "7.2.0.192.in-addr.arpa", kPtr, RESOLVED_TYPE_HOSTNAME, "host example",
       60, 1, 0, 0},
      {"host name with a NUL", SOCKS_COMMAND_RESOLVE_PTR,
       "7.2.0.192.in-addr.arpa", kPtr, RESOLVED_TYPE_HOSTNAME,
       std::string("host\0.example", 13), 60, 1, 0, 0},
      {"host name on a forward stream", SOCKS_COMMAND_RESOLVE, "www.example",
       kA, RESOLVED_TYPE_HOSTNAME, "host.example", 60, 2, 0, 0},
      {"no such name", SOCKS_COMMAND_RESOLVE, "www.example", kA,
       RESOLVED_TYPE_ERROR, "", -1, 3, 0, 0},
      {"transient error", SOCKS_COMMAND_RESOLVE, "www.example", kA,
       RESOLVED_TYPE_ERROR_TRANSIENT, "", -1, 2, 0, 0},
      {"no error, no answer", SOCKS_COMMAND_RESOLVE, "www.example", kAaaa,
       RESOLVED_TYPE_NOERROR, "", 60, 0, 0, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    evdns_server_request *req = ask(row.question, row.qtype);
    ASSERT_NE(nullptr, req);
    socks_request_t socks{};
    socks.command = row.command;
    snprintf(socks.address, sizeof(socks.address), "%s", row.question);
    entry_connection_t conn{};
    conn.socks_request = &socks;
    conn.dns_port_request = req;
    // The length travels apart from the data, so the name with a NUL arrives whole and the
    // three-byte address arrives as three bytes.
    dnsserv_resolved(&conn, row.answer_type, row.answer.size(),
                     reinterpret_cast<const uint8_t *>(row.answer.data()),
                     row.ttl);
    // Responding to a request hands it back to libevent, so the stream must not keep a pointer to
    // it.
    EXPECT_EQ(nullptr, conn.dns_port_request);
    const dns_wire_reply_t r = dns_wire_parse(reply());
    EXPECT_EQ(row.rcode, r.rcode);
    EXPECT_EQ(row.type ? 1 : 0, r.answers);
    EXPECT_EQ(row.type, r.type);
    EXPECT_EQ(row.sent_ttl, r.ttl);
    // Addresses are compared byte for byte. A PTR record carries its name in DNS label encoding,
    // which would not equal the plain text in the row.
    if (row.type == kA || row.type == kAaaa) {
      EXPECT_EQ(row.answer, r.rdata);
    }
  }
}

TEST_F(DnsservAnswers, AClosingStreamAnswersOnce) {
  evdns_server_request *req = ask("www.example", 1);
  ASSERT_NE(nullptr, req);
  socks_request_t socks{};
  socks.command = SOCKS_COMMAND_RESOLVE;
  snprintf(socks.address, sizeof(socks.address), "www.example");
  entry_connection_t conn{};
  conn.socks_request = &socks;
  conn.dns_port_request = req;
  // Stands for a stream that closes before any answer came. The asker still gets a reply, with
  // code 2, instead of waiting for its own timeout.
  dnsserv_reject_request(&conn);
  EXPECT_EQ(nullptr, conn.dns_port_request);
  EXPECT_EQ(2, dns_wire_parse(reply()).rcode);
  // Nothing is pending any more: a late answer sends nothing.
  const uint8_t v4[4] = {192, 0, 2, 7};
  dnsserv_resolved(&conn, RESOLVED_TYPE_IPV4, 4, v4, 60);
  dnsserv_reject_request(&conn);
  // An empty string here means about 300 ms of silence after both late calls. The first reply was
  // already read above, so anything arriving now would be a second one.
  EXPECT_EQ("", reply(30));
}

}  // namespace
