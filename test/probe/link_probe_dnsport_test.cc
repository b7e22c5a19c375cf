// The DNS port of a client whose questions go through three relay daemons
// on loopback (exit_relays_fixture.h), judged by dig: the probe holds its
// circuit, leaves each question's stream for a controller and attaches it
// to the circuit, whose exit asks the loopback DNS fixture. Every question
// reaches the fixture once (a silent name once per attempt of the exit's
// resolver).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "exit_relays_fixture.h"
#include "support/dig_query.h"
#include "support/wait_until.h"

namespace {

using namespace std::chrono_literals;

// Names asked at once: each has its own address.
constexpr int kParallelNames = 6;
std::string parallel_name(int i) { return "p" + std::to_string(i) + ".test"; }
std::string parallel_addr(int i) { return "127.0.1." + std::to_string(i + 1); }

// The fixture's name for 192.0.2.5, a name with both kinds of address,
// another silent name, and the names asked at once.
std::vector<std::string> dnsport_records() {
  std::vector<std::string> args = {
      "--record", "5.2.0.192.in-addr.arpa PTR ptr.web.test 5",
      "--record", "six.test A 127.0.0.1 5",
      "--record", "six.test AAAA ::1 5",
      "--record", "hush.test SILENT"};
  for (int i = 0; i < kParallelNames; ++i) {
    args.insert(args.end(), {"--record", parallel_name(i) + " A " +
                                             parallel_addr(i) + " 5"});
  }
  return args;
}

class DnsPortProbe : public ExitRelaysTest {
 protected:
  // Relay A exits to IPv6 too; it ends the path 2, 1, 0.
  DnsPortProbe() : ExitRelaysTest(dnsport_records(), "IPv6Exit 1\n") {}
  void SetUp() override {
    if (!dig_available())
      GTEST_SKIP() << "needs dig";
    ExitRelaysTest::SetUp();
  }
  // A probe with a DNS port on port_ along PATH, once its circuit is
  // open; null (and a failure) when it does not open.
  std::unique_ptr<vek_process> dnsport_probe(const std::string &name,
                                             std::vector<int> path) {
    port_ = free_udp_port();
    EXPECT_NE(0, port_);
    auto p = start_probe(name, path,
                         {"--hold", "50", "DNSPort",
                          "127.0.0.1:" + std::to_string(port_),
                          "__LeaveStreamsUnattached", "1"});
    if (!p->wait_log("circuit open", 40s)) {
      ADD_FAILURE() << p->log();
      return nullptr;
    }
    return p;
  }
  int port_ = 0;
};

TEST_F(DnsPortProbe, DigAnswersThroughThreeRelays) {
  auto p = dnsport_probe("dnsport", {0, 1, 2});
  ASSERT_TRUE(p);
  const int port = port_;

  struct dnsport_case_t {
    const char *question;
    const char *status;
    std::vector<std::string> answers;
    const char *asked;  // the name the exit asks the fixture about
    int asked_type;     // and the type it asks for
  };
  const dnsport_case_t cases[] = {
      // The fixture's TTL of 5 is sent as 60.
      {"web.test A", "NOERROR", {"60 A 127.0.0.1"}, "web.test", 1},
      {"nx.test A", "NXDOMAIN", {}, "nx.test", 1},
      // An exit without IPv6 exit asks for the IPv4 address only, which
      // does not answer an AAAA question.
      {"six.test AAAA", "NOERROR", {}, "six.test", 1},
      {"-x 192.0.2.5", "NOERROR", {"60 PTR ptr.web.test."},
       "5.2.0.192.in-addr.arpa", 12},
  };
  for (const dnsport_case_t &c : cases) {
    SCOPED_TRACE(c.question);
    const dig_result_t r = dig(port, c.question, 20);
    EXPECT_EQ(c.status, r.status) << r.output << p->log();
    EXPECT_TRUE(r.ra) << r.output;
    EXPECT_EQ(c.answers, r.answers) << r.output;
    EXPECT_EQ(1, dns_.queries(c.asked)) << c.asked;
    EXPECT_EQ(1, dns_.queries(c.asked, c.asked_type)) << c.asked;
  }

  // A name the fixture never answers: the exit gives up after its own
  // attempts (two, a second apart) and the client answers SERVFAIL well
  // within 10 seconds, without asking again on a new circuit.
  const auto asked_at = std::chrono::steady_clock::now();
  const dig_result_t silent = dig(port, "silent.test A", 10);
  EXPECT_EQ("SERVFAIL", silent.status) << silent.output << p->log();
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 10s);
  EXPECT_GE(dns_.queries("silent.test"), 1);
  EXPECT_LE(dns_.queries("silent.test"), 2);

  // Questions asked at once each get their own answer.
  std::vector<std::future<dig_result_t>> asked;
  for (int i = 0; i < kParallelNames; ++i) {
    asked.push_back(std::async(std::launch::async, [port, i] {
      return dig(port, parallel_name(i) + " A", 20);
    }));
  }
  for (int i = 0; i < kParallelNames; ++i) {
    const dig_result_t r = asked[i].get();
    EXPECT_EQ(std::vector<std::string>{"60 A " + parallel_addr(i)}, r.answers)
        << r.output;
    EXPECT_EQ(1, dns_.queries(parallel_name(i)));
  }

  // (The probe's hand-built path has no guard state, which its build
  // reports; nothing after it may.)
  const std::string log = p->log();
  EXPECT_EQ(std::string::npos, log.find("Bug:", log.find("circuit open")))
      << log;
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->wait_exit(30s)) << p->log();
  EXPECT_EQ(std::string::npos, p->log().find("LeakSanitizer")) << p->log();
}

// An exit that exits to IPv6 asks for both addresses; an AAAA question is
// answered with the IPv6 one.
TEST_F(DnsPortProbe, AaaaThroughAnIpv6Exit) {
  auto p = dnsport_probe("dnsport-six", {2, 1, 0});
  ASSERT_TRUE(p);
  const int port = port_;
  const dig_result_t r = dig(port, "six.test AAAA", 20);
  EXPECT_EQ("NOERROR", r.status) << r.output << p->log();
  EXPECT_EQ(std::vector<std::string>{"60 AAAA ::1"}, r.answers) << r.output;
  EXPECT_EQ(1, dns_.queries("six.test", 28));
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->wait_exit(30s)) << p->log();
}

// A client stopped while a question is out still answers it, once, and
// exits cleanly.
TEST_F(DnsPortProbe, TermWithAQuestionOutAnswersServfail) {
  auto p = dnsport_probe("dnsport-term", {0, 1, 2});
  ASSERT_TRUE(p);
  const int port = port_;
  std::future<dig_result_t> pending = std::async(
      std::launch::async, [port] { return dig(port, "hush.test A", 20); });
  ASSERT_TRUE(wait_until(
      "the question reaching the resolver",
      [&] { return dns_.queries("hush.test") > 0; }, 30s))
      << p->log();
  p->signal(SIGTERM);
  EXPECT_EQ(0, p->wait_exit(30s)) << p->log();
  EXPECT_EQ(std::string::npos, p->log().find("LeakSanitizer")) << p->log();
  const dig_result_t r = pending.get();
  EXPECT_EQ("SERVFAIL", r.status) << r.output << p->log();
}

}  // namespace
