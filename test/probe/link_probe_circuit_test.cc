// One-hop circuits from a probe to a relay daemon on loopback: the relay
// answers CREATE_FAST, ntor and ntor v3 (on its worker threads), keeps the
// circuit through DROP cells, destroys it for a cell it cannot recognise,
// answers a burst with one worker, and exits cleanly in the middle of one.
// Every wait is bounded; every configuration names its own authority.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "probe_node.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

using namespace std::chrono_literals;

class CircuitProbe : public testing::Test {
 protected:
  // Starts the relay daemon of A and waits for its keys and listener.
  std::unique_ptr<vek_process> relay(const loopback_daemon &a) {
    auto p = std::make_unique<vek_process>(a.dir, a.args({}), "relay.log");
    EXPECT_FALSE(a.rsa().empty()) << p->log();
    EXPECT_TRUE(p->wait_log("Opened OR listener", 30s)) << p->log();
    return p;
  }
  // A probe building circuits to A with MORE probe options.
  std::unique_ptr<vek_process> circuits(const loopback_daemon &a, const std::string &name,
                                        std::vector<std::string> more) {
    loopback_daemon client(scratch, name, false, "ExtendAllowPrivateAddresses 1\n");
    std::vector<std::string> args = {"--connect", a.addr(), "--relay-dir",
                                     a.data.string()};
    args.insert(args.end(), more.begin(), more.end());
    return std::make_unique<vek_process>(client.dir, client.args(args),
                                         "probe.log", false, kProbe);
  }
  temp_dir scratch;
};

TEST_F(CircuitProbe, EachHandshakeOpensAndCarriesDrops) {
  loopback_daemon a(scratch, "relayA", true);
  auto pa = relay(a);
  struct handshake_case_t {
    const char *mode;
    const char *opened;
  };
  const handshake_case_t cases[] = {
      {"fast", "circuit open handshake=1 format=0\n"},
      {"ntor", "circuit open handshake=2 format=0\n"},
      {"ntor3", "circuit open handshake=3 format=1\n"},
  };
  for (const handshake_case_t &c : cases) {
    SCOPED_TRACE(c.mode);
    auto pb = circuits(a, std::string("client-") + c.mode,
                       {"--circuit", c.mode, "--drop", "3", "--hold", "1"});
    EXPECT_EQ(0, pb->wait_exit(40s)) << pb->log();
    EXPECT_NE(std::string::npos, pb->log().find(c.opened)) << pb->log();
    EXPECT_EQ(std::string::npos, pb->log().find("destroyed")) << pb->log();
  }
  pa->signal(SIGTERM);
  EXPECT_EQ(0, pa->wait_exit(30s)) << pa->log();
}

// A relay cell the relay cannot recognise at the last hop is a protocol
// violation: the circuit is destroyed with reason 1.
TEST_F(CircuitProbe, ASpoiledCellIsAProtocolViolation) {
  loopback_daemon a(scratch, "relayA", true);
  auto pa = relay(a);
  for (const char *mode : {"ntor", "ntor3"}) {
    SCOPED_TRACE(mode);
    auto pb = circuits(a, std::string("client-") + mode,
                       {"--circuit", mode, "--spoil"});
    EXPECT_EQ(0, pb->wait_exit(40s)) << pb->log();
    EXPECT_NE(std::string::npos, pb->log().find("destroyed reason=1\n"))
        << pb->log();
  }
  pa->signal(SIGTERM);
  EXPECT_EQ(0, pa->wait_exit(30s)) << pa->log();
}

TEST_F(CircuitProbe, OneWorkerAnswersABurst) {
  loopback_daemon a(scratch, "relayA", true, "NumCPUs 1\n");
  auto pa = relay(a);
  auto pb = circuits(a, "client", {"--circuit", "ntor", "--circuits", "200"});
  EXPECT_EQ(0, pb->wait_exit(60s)) << pb->log();
  EXPECT_NE(std::string::npos, pb->log().find("circuits open=200\n"))
      << pb->log();
  pa->signal(SIGTERM);
  EXPECT_EQ(0, pa->wait_exit(30s)) << pa->log();
}

TEST_F(CircuitProbe, TermDuringABurstExitsCleanly) {
  loopback_daemon a(scratch, "relayA", true, "NumCPUs 1\n");
  auto pa = relay(a);
  auto pb = circuits(a, "client", {"--circuit", "ntor3", "--circuits", "2000"});
  // Stop the relay while CREATE2 cells are still arriving and queued: the
  // probe needs about a second to start, one worker far longer for 2000.
  // The moment of the signal is under test: on a slower machine it only
  // comes earlier in the burst.
  std::this_thread::sleep_for(2000ms);
  pa->signal(SIGTERM);
  EXPECT_EQ(0, pa->wait_exit(30s)) << pa->log();
  EXPECT_EQ(std::string::npos, pa->log().find("LeakSanitizer")) << pa->log();
  EXPECT_EQ(std::string::npos, pa->log().find("ERROR")) << pa->log();
  pb->wait_exit(40s);
}

}  // namespace
