// The DNS port of a running client, judged by dig: local answers (literal
// addresses, configured and automatic mappings), the reply codes of
// unsupported, malformed, refused and unresolvable questions, a query of
// two questions, and reloads that change the policy or move the port.
// Loopback only, every wait bounded; without circuits every answer here is
// made locally.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dig_query.h"
#include "support/dns_wire.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether ANSWER ("TTL TYPE DATA") is TTL 60 of TYPE with an address in
// the default virtual range of its family.
bool is_virtual_answer(const std::string &answer, const std::string &type) {
  std::istringstream fields(answer);
  std::string ttl, got_type, data;
  fields >> ttl >> got_type >> data;
  if (ttl != "60" || got_type != type)
    return false;
  if (type == "A") {
    in_addr a;
    return inet_pton(AF_INET, data.c_str(), &a) == 1 &&
           (ntohl(a.s_addr) >> 22) == (0x7fc00000u >> 22);  // 127.192/10
  }
  in6_addr a6;
  return inet_pton(AF_INET6, data.c_str(), &a6) == 1 &&
         a6.s6_addr[0] == 0xfe && (a6.s6_addr[1] & 0xc0) == 0x80;  // fe80/10
}

// Sends QUERY to PORT and returns the reply ("" after a bounded wait).
std::string udp_exchange(int port, const std::string &query) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (sendto(s, query.data(), query.size(), 0,
             reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) ==
      ssize_t(query.size())) {
    pollfd p = {s, POLLIN, 0};
    if (poll(&p, 1, 5000) == 1) {
      char buf[1500];
      const ssize_t n = recv(s, buf, sizeof(buf), 0);
      if (n > 0)
        reply.assign(buf, size_t(n));
    }
  }
  close(s);
  return reply;
}

// The reply to the raw QUERY as "RCODE-NAME ANSWERS TYPE RDATA-HEX" of its
// first answer ("" when none arrived or it was cut short).
std::string two_question_answer(int port, const std::string &query) {
  const dns_wire_reply_t r = dns_wire_parse(udp_exchange(port, query));
  if (r.rcode < 0 || !r.ra)
    return "";
  static const char *const kCodes[] = {"NOERROR", "FORMERR", "SERVFAIL",
                                       "NXDOMAIN", "NOTIMP", "REFUSED"};
  std::string out = (r.rcode < 6 ? kCodes[r.rcode] : "?") +
                    std::string(" ") + std::to_string(r.answers);
  if (r.answers == 0)
    return out;
  out += r.type == 1 ? " A " : " ? ";
  char hex[3];
  for (const char c : r.rdata) {
    snprintf(hex, sizeof(hex), "%02x", uint8_t(c));
    out += hex;
  }
  return out;
}

class DnsPortDaemon : public testing::Test {
 protected:
  void write_config(const std::string &extra) {
    std::ofstream(vekrc)
        << "DataDirectory " << data.string() << "\n"
        << "SocksPort 127.0.0.1:auto\n"
        << "DNSPort 127.0.0.1:" << dns_port << "\n"
        << "MapAddress www.mapped.test 192.0.2.7\n"
        << "AutomapHostsOnResolve 1\n"
        << "DirAuthority local orport=9001 no-v2 v3ident="
        << std::string(40, 'A') << " 127.0.0.1:9030 " << std::string(40, 'B')
        << "\n"
        << "Log info stdout\n"
        << extra;
  }
  std::unique_ptr<vek_process> start() {
    auto p = std::make_unique<vek_process>(
        dir, std::vector<std::string>{"-f", vekrc.string()}, "vek.log");
    EXPECT_TRUE(p->wait_log("Opened DNS listener", 30s)) << p->log();
    EXPECT_TRUE(p->wait_log("Opened Socks listener", 30s)) << p->log();
    socks_port = bound_port(p->log(), "Socks listener");
    return p;
  }
  // Reloads with EXTRA configuration and waits until the reload is done.
  void reload(vek_process &vek, const std::string &extra) {
    write_config(extra);
    const size_t before = vek.log().size();
    vek.signal(SIGHUP);
    EXPECT_TRUE(wait_until(
        "the reload",
        [&] {
          return vek.log().find("Received reload signal", before) !=
                 std::string::npos;
        },
        30s));
    EXPECT_TRUE(vek.wait_earlier_signals_handled(30s)) << vek.log();
  }
  static int bound_port(const std::string &log, const std::string &kind) {
    const std::string line = kind + " listening on port ";
    const size_t at = log.rfind(line);
    return at == std::string::npos ? 0 : atoi(log.c_str() + at + line.size());
  }
  // Whether the SOCKS port answers a SOCKS 5 greeting.
  bool socks_answers() const {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(socks_port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = false;
    if (connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
        send(s, "\x05\x01\x00", 3, MSG_NOSIGNAL) == 3) {
      pollfd p = {s, POLLIN, 0};
      char reply[2] = {};
      ok = poll(&p, 1, 5000) == 1 && recv(s, reply, 2, MSG_WAITALL) == 2 &&
           reply[0] == 5 && reply[1] == 0;
    }
    close(s);
    return ok;
  }

  temp_dir scratch;
  fs::path dir = scratch.path(), data = dir / "data", vekrc = dir / "vekrc";
  int dns_port = free_udp_port();
  int socks_port = 0;
};

TEST_F(DnsPortDaemon, AnswersLocallyWithTheReplyCodesDigExpects) {
  if (!dig_available())
    GTEST_SKIP() << "needs dig";
  ASSERT_NE(0, dns_port);
  write_config("");
  auto vek = start();
  ASSERT_NE(0, socks_port) << vek->log();

  // Literal and mapped names: A 192.0.2.7, TTL 60, recursion available.
  for (const char *name : {"192.0.2.7", "www.mapped.test"}) {
    SCOPED_TRACE(name);
    const dig_result_t r = dig(dns_port, std::string(name) + " A");
    EXPECT_EQ("NOERROR", r.status) << r.output;
    EXPECT_TRUE(r.ra) << r.output;
    EXPECT_EQ(std::vector<std::string>{"60 A 192.0.2.7"}, r.answers)
        << r.output;
  }

  // An onion name gets one virtual address, the same when asked again.
  const dig_result_t first = dig(dns_port, "x.onion A");
  const dig_result_t again = dig(dns_port, "x.onion A");
  EXPECT_EQ(1u, first.answers.size()) << first.output;
  EXPECT_EQ(first.answers, again.answers) << again.output;
  if (!first.answers.empty()) {
    EXPECT_TRUE(is_virtual_answer(first.answers[0], "A")) << first.answers[0];
  }
  const dig_result_t six = dig(dns_port, "x.onion AAAA");
  EXPECT_EQ(1u, six.answers.size()) << six.output;
  if (!six.answers.empty()) {
    EXPECT_TRUE(is_virtual_answer(six.answers[0], "AAAA")) << six.answers[0];
  }

  struct code_case {
    const char *question;
    const char *status;
  } codes[] = {
      {"www.mapped.test ANY", "NOTIMP"},
      {"www.mapped.test MX", "NOTIMP"},
      {"bad_name.test A", "FORMERR"},
      {"x.exit A", "SERVFAIL"},
      {"-x 10.0.0.1", "NXDOMAIN"},
      {"127.192.0.9 A", "SERVFAIL"},
  };
  for (const code_case &c : codes) {
    SCOPED_TRACE(c.question);
    const dig_result_t r = dig(dns_port, c.question);
    EXPECT_EQ(c.status, r.status) << r.output;
    EXPECT_TRUE(r.answers.empty()) << r.output;
  }

  // One query, an MX question and then an A question: the A is answered.
  std::string query("\x12\x34\x01\x00\x00\x02\x00\x00\x00\x00\x00\x00", 12);
  query += dns_wire_name("www.mapped.test") + std::string("\x00\x0f\x00\x01", 4);
  query += dns_wire_name("www.mapped.test") + std::string("\x00\x01\x00\x01", 4);
  EXPECT_EQ("NOERROR 1 A c0000207", two_question_answer(dns_port, query));

  // A policy that refuses the requester: REFUSED, and no stream is made.
  reload(*vek, "SocksPolicy reject *\n");
  const auto streams = [&] {
    const std::string log = vek->log();
    size_t n = 0;
    for (size_t at = log.find("Passing request for"); at != std::string::npos;
         at = log.find("Passing request for", at + 1))
      ++n;
    return n;
  };
  const size_t streams_before = streams();
  const dig_result_t refused = dig(dns_port, "www.mapped.test A");
  EXPECT_EQ("REFUSED", refused.status) << refused.output;
  EXPECT_EQ(streams_before, streams());

  // Moved to a new port: it answers, and so does the SOCKS port.
  const int old_port = dns_port;
  dns_port = free_udp_port();
  ASSERT_NE(old_port, dns_port);
  reload(*vek, "");
  EXPECT_EQ("NOTIMP", dig(dns_port, "www.mapped.test ANY").status);
  const dig_result_t moved = dig(dns_port, "www.mapped.test A");
  EXPECT_EQ("NOERROR", moved.status) << moved.output << vek->log();
  EXPECT_EQ(std::vector<std::string>{"60 A 192.0.2.7"}, moved.answers);
  socks_port = bound_port(vek->log(), "Socks listener");
  EXPECT_TRUE(socks_answers()) << vek->log();

  EXPECT_EQ(std::string::npos, vek->log().find("Bug:")) << vek->log();
  EXPECT_TRUE(vek->running());
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

// Datagrams too short for a DNS header are dropped unread; the daemon
// lives and answers what comes next. A bare header of zeros (no question)
// passes the filter and is dropped by the DNS server.
TEST_F(DnsPortDaemon, DatagramsTooShortForAHeaderAreDropped) {
  if (!dig_available())
    GTEST_SKIP() << "needs dig";
  ASSERT_NE(0, dns_port);
  write_config("");
  auto vek = start();

  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(uint16_t(dns_port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (const size_t n : {0, 1, 11, 12}) {
    SCOPED_TRACE(n);
    const std::string datagram(n, '\0');
    EXPECT_EQ(ssize_t(n), sendto(s, datagram.data(), n, 0,
                                 reinterpret_cast<sockaddr *>(&sin),
                                 sizeof(sin)));
  }
  close(s);

  const dig_result_t r = dig(dns_port, "www.mapped.test A");
  EXPECT_EQ("NOERROR", r.status) << r.output << vek->log();
  EXPECT_EQ(std::vector<std::string>{"60 A 192.0.2.7"}, r.answers);
  EXPECT_TRUE(vek->running()) << vek->log();
  EXPECT_EQ(std::string::npos, vek->log().find("Bug:")) << vek->log();
  vek->signal(SIGTERM);
  EXPECT_EQ(0, vek->wait_exit(20s)) << vek->log();
}

}  // namespace
