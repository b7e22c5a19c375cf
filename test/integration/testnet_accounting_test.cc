// Accounting and the relay's interrupt on a private network on loopback:
// relay1 has a 3 MB quota and goes dormant when a 4 MB page crosses it,
// keeps its count in the state file across a restart, and exits at once
// on an interrupt while hibernating; relay2 stops accepting connections
// on an interrupt and exits after its ShutdownWaitLength. Every relay
// logs heartbeats. Every wait is bounded; nothing leaves 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

// Whether a TCP connection to 127.0.0.1:PORT is refused.
bool refused(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int r = connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin));
  const bool was_refused = r < 0 && errno == ECONNREFUSED;
  close(fd);
  return was_refused;
}

// Waits (bounded) until the notice log of P holds TEXT after its first
// FROM bytes.
testing::AssertionResult wait_notice(const dirdocs_testnet::process &p,
                                     const std::string &text,
                                     std::chrono::milliseconds limit,
                                     size_t from = 0) {
  return wait_until(
      "the notice \"" + text + "\"",
      [&] {
        const std::string log = file_bytes(p.data_dir / "notice.log");
        return log.size() > from && log.find(text, from) != std::string::npos;
      },
      limit, 100ms);
}

void append_config(const dirdocs_testnet::process &p, const std::string &s) {
  std::ofstream(p.data_dir / "vekrc", std::ios::app) << s;
}

// The value of KEY in the state file of P, or "".
std::string state_value(const dirdocs_testnet::process &p,
                        const std::string &key) {
  std::istringstream lines(file_bytes(p.data_dir / "state"));
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(key + " ", 0) == 0)
      return line.substr(key.size() + 1);
  return "";
}

class AccountingTestNetwork : public OwnTestNetwork {
 protected:
  void SetUp() override {
    dirdocs_testnet_request req;
    req.relays = 3;
    req.exits = 1;
    make_network(req, "big.bin", random_bytes(4 << 20));
  }
};

TEST_F(AccountingTestNetwork, QuotaAndInterrupts) {
  const dirdocs_testnet::process &relay1 = net_.relays[0];
  const dirdocs_testnet::process &relay2 = net_.relays[1];
  for (const dirdocs_testnet::process &r : net_.relays)
    append_config(r, "HeartbeatPeriod 1\n");
  // The relays' own self-test circuits move about half a megabyte.
  append_config(relay1, "AccountingMax 3 MBytes\n");
  append_config(relay2, "ShutdownWaitLength 2\n");
  std::vector<std::unique_ptr<vek_process>> relays;
  for (const dirdocs_testnet::process &r : net_.relays)
    relays.push_back(start_daemon(r));
  for (const dirdocs_testnet::process &r : net_.relays)
    ASSERT_TRUE(wait_until_linkable(scratch_, r)) << r.name;
  auto client = start_daemon(net_.client);
  ASSERT_TRUE(wait_bootstrapped(net_.client, 60s))
      << file_bytes(net_.client.data_dir / "notice.log") << "\nrelay1:\n"
      << file_bytes(relay1.data_dir / "notice.log");

  // Three relays: every circuit crosses relay1, so the page does too.
  int status = 0;
  (void)curl_via(net_.client.port, url_, &status);
  EXPECT_TRUE(wait_notice(relay1, "Bandwidth soft limit reached", 20s))
      << file_bytes(relay1.data_dir / "notice.log");
  EXPECT_TRUE(wait_notice(relay1, "Going dormant", 20s))
      << file_bytes(relay1.data_dir / "notice.log");
  EXPECT_TRUE(refused(relay1.port));
  for (const dirdocs_testnet::process &r : net_.relays)
    EXPECT_TRUE(wait_notice(r, "Heartbeat: Vek's uptime is", 10s)) << r.name;

  // The count survives a restart, which goes dormant again at once.
  stop(*relays[0]);
  const std::string read = state_value(relay1, "AccountingBytesReadInInterval");
  const std::string written =
      state_value(relay1, "AccountingBytesWrittenInInterval");
  std::smatch m;
  const std::regex bytes("([0-9]+)( bytes)?");
  ASSERT_TRUE(std::regex_match(read, m, bytes)) << read;
  const uint64_t n_read = std::stoull(m[1]);
  ASSERT_TRUE(std::regex_match(written, m, bytes)) << written;
  const uint64_t n_written = std::stoull(m[1]);
  EXPECT_GE(std::max(n_read, n_written), 3u << 20);
  EXPECT_EQ(n_read % 1024, 0u);
  EXPECT_EQ(n_written % 1024, 0u);
  const size_t before = file_bytes(relay1.data_dir / "notice.log").size();
  relays[0] = start_daemon(relay1, "restart.log");
  EXPECT_TRUE(wait_notice(relay1, "Going dormant", 10s, before))
      << file_bytes(relay1.data_dir / "notice.log").substr(before);
  relays[0]->signal(SIGINT);
  EXPECT_EQ(0, relays[0]->wait_exit(60s)) << relays[0]->log();
  EXPECT_TRUE(wait_notice(relay1,
                          "SIGINT received while hibernating; exiting now.",
                          1s, before));

  // An interrupt on an awake relay closes its listeners and waits.
  const auto interrupted = std::chrono::steady_clock::now();
  relays[1]->signal(SIGINT);
  EXPECT_TRUE(wait_notice(relay2,
                          "Interrupt: we have stopped accepting new "
                          "connections, and will shut down in 2 seconds.",
                          5s));
  EXPECT_TRUE(refused(relay2.port));
  EXPECT_EQ(0, relays[1]->wait_exit(15s)) << relays[1]->log();
  const auto waited = std::chrono::steady_clock::now() - interrupted;
  EXPECT_GE(waited, 2s);
  EXPECT_LE(waited, 8s);

  stop(*client);
  stop(*relays[2]);
}

}  // namespace
}  // namespace testnet
