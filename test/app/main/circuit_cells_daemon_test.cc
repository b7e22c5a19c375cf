// A relay answers circuit cells from a client link: a fake peer
// (test/support/fake_link_peer.py) negotiates a link over TLS as a client
// and sends CREATE2, RELAY and DESTROY cells; the relay refuses the bad
// CREATE2s with DESTROY, ignores the rest and keeps the link up. Loopback
// only, every wait bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/held_port.h"
#include "support/loopback_daemon.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A CREATE2 payload: handshake TYPE, LEN bytes of onion skin.
std::string create2_hex(int type, int len) {
  char head[9];
  snprintf(head, sizeof(head), "%04x%04x", type, len);
  return std::string(head) + std::string(2 * std::min(len, 505), 'a');
}

// The lines the fake peer printed, sorted.
std::vector<std::string> sorted_lines(const std::string &out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

class CircuitCellsDaemon : public testing::Test {
 protected:
  void SetUp() override {
    relay_ = std::make_unique<loopback_daemon>(
        scratch_, "dispatchtest", true, "Log info stdout\n");
    dir_ = relay_->dir;
    vekrc_ = dir_ / "vekrc";
    or_port_ = relay_->or_port;
  }

  // Runs the fake peer with CELLS, each sent once the relay had time to
  // answer the one before; its standard output.
  std::string run_peer(const std::vector<std::string> &cells) {
    const char *source = getenv("VEK_SOURCE_DIR");
    std::string cmd = "python3 " + std::string(source ? source : ".") +
                      "/test/support/fake_link_peer.py --gap 0.5 --wait 2"
                      " --timeout 30"
                      " --port " + std::to_string(or_port_);
    for (const std::string &c : cells)
      cmd += " " + c;
    int status = 0;  // unread: the peer's output says how it ended
    return run_output(cmd + " 2>&1", &status);
  }

  temp_dir scratch_;
  std::unique_ptr<loopback_daemon> relay_;
  fs::path dir_, vekrc_;
  int or_port_ = 0;
};

TEST_F(CircuitCellsDaemon, BadCreatesGetDestroyAndTheLinkStaysUp) {
  vek_process relay(dir_, {"-f", vekrc_.string()}, "relay.log");
  ASSERT_TRUE(relay.wait_log("Opened OR listener", 60s)) << relay.log();

  const std::string ntor = create2_hex(2, 84);
  // The relay took this incoming link's lower half (top bit clear) for its
  // own ids; the peer must pick ids with the top bit set.
  const std::string out = run_peer({
      "create2:0x00000001:" + ntor,           // from the relay's half
      "create2:0x80000002:" + create2_hex(2, 600),  // over-long onion skin
      "create2:0:" + ntor,                    // no id at all
      "relay:0x80000010",                     // no such circuit
      "destroy:0x80000011:01",                // no such circuit
      "create2:0x00000003:" + ntor,           // still answered afterwards
  });
  const std::vector<std::string> expected = {
      "destroy 1 1", "destroy 2147483650 1", "destroy 3 1", "link open"};
  EXPECT_EQ(expected, sorted_lines(out)) << out << relay.log();
  EXPECT_NE(std::string::npos,
            relay.log().find("Bogus/unrecognized create cell; closing."));
  EXPECT_TRUE(relay.running()) << relay.log();
}

}  // namespace
