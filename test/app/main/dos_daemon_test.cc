// The connection defence of a running public relay: with a limit of two
// concurrent connections per address, raw TCP connections to the ORPort
// beyond the third are closed at accept, and a new one is taken once an
// old one closes; without the options none is refused. Loopback only,
// every wait bounded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/held_port.h"
#include "support/loopback_daemon.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A TCP connection to the relay, closed with the object.
class raw_conn {
 public:
  explicit raw_conn(int port) : s_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(uint16_t(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s_ >= 0 &&
        connect(s_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) < 0) {
      close(s_);
      s_ = -1;
    }
  }
  ~raw_conn() {
    if (s_ >= 0)
      close(s_);
  }
  raw_conn(const raw_conn &) = delete;
  raw_conn &operator=(const raw_conn &) = delete;

  // Whether the relay closed it within LIMIT (end of file or reset).
  bool closed_within(std::chrono::milliseconds limit) const {
    return static_cast<bool>(wait_until(
        "the close",
        [&] {
          char byte;
          const ssize_t n = recv(s_, &byte, 1, MSG_DONTWAIT);
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        limit));
  }
  bool ok() const { return s_ >= 0; }

 private:
  int s_;
};

class DosDaemon : public testing::Test {
 protected:
  void write_vekrc(const std::string &extra) {
    relay_ = std::make_unique<loopback_daemon>(
        scratch_, "dostest", true,
        "Log info stdout\nLog [net,dos]debug file " +
            (fs::path(scratch_.path()) / "accept.log").string() + "\n" +
            extra);
    dir_ = relay_->dir;
    vekrc_ = dir_ / "vekrc";
    or_port_ = relay_->or_port;
  }
  // How many times the relay's accept log says TEXT.
  int accept_log_count(const std::string &text) const {
    const std::string log = slurp(scratch_.path() + "/accept.log");
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos;
         at = log.find(text, at + 1))
      ++n;
    return n;
  }
  // Opens COUNT connections, each accepted by the relay before the next
  // is opened, so that the relay counts them in order.
  std::vector<std::unique_ptr<raw_conn>> open(int count) {
    std::vector<std::unique_ptr<raw_conn>> conns;
    const int before = accept_log_count(kAccepted);
    for (int i = 0; i < count; ++i) {
      conns.push_back(std::make_unique<raw_conn>(or_port_));
      EXPECT_TRUE(conns.back()->ok());
      EXPECT_TRUE(wait_until(
          "connection " + std::to_string(i + 1) + "'s accept",
          [&] { return accept_log_count(kAccepted) > before + i; }, 30s));
    }
    return conns;
  }

  static constexpr const char *kAccepted = "Connection accepted on socket";

  temp_dir scratch_;
  std::unique_ptr<loopback_daemon> relay_;
  fs::path dir_, vekrc_;
  int or_port_ = 0;
};

TEST_F(DosDaemon, ConcurrentConnectionsBeyondTheLimitAreClosed) {
  write_vekrc("DoSConnectionEnabled 1\n"
              "DoSConnectionMaxConcurrentCount 2\n"
              "DoSConnectionDefenseType 2\n");
  vek_process relay(dir_, {"-f", vekrc_.string()}, "relay.log");
  ASSERT_TRUE(relay.wait_log("Opened OR listener", 60s)) << relay.log();
  auto conns = open(3);
  raw_conn fourth(or_port_);
  EXPECT_TRUE(fourth.closed_within(30s)) << relay.log();
  for (const auto &conn : conns)
    EXPECT_FALSE(conn->closed_within(200ms));
  // Once one closes, a new one is taken.
  conns.pop_back();
  ASSERT_TRUE(wait_until(
      "the relay's count of the closed connection",
      [&] {
        return accept_log_count("Concurrent connections are now at 2") > 0;
      },
      30s))
      << relay.log();
  raw_conn again(or_port_);
  EXPECT_FALSE(again.closed_within(1s)) << relay.log();
  EXPECT_TRUE(relay.running());
}

TEST_F(DosDaemon, WithoutTheOptionsNoneIsRefused) {
  write_vekrc("");
  vek_process relay(dir_, {"-f", vekrc_.string()}, "relay.log");
  ASSERT_TRUE(relay.wait_log("Opened OR listener", 60s)) << relay.log();
  auto conns = open(4);
  for (const auto &conn : conns)
    EXPECT_FALSE(conn->closed_within(300ms)) << relay.log();
}

}  // namespace
