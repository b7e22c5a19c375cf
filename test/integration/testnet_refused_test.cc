// A destination every exit of the network refuses by its policy (they
// reach 127.0.0.1 only): the client gives up after a few circuits with the
// SOCKS reply for a refusal, whether multipath sets carry its streams or
// not, instead of asking again until its streams time out.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/testnet_fixture.h"
#include "support/control_client.h"
#include "support/wait_until.h"

namespace testnet {
namespace {

// How many events of CTL, from the FROM-th on, match RE on their first
// line.
int count_events(const control_client &ctl, size_t from,
                 const std::regex &re) {
  int n = 0;
  const std::vector<control_client::message> &events = ctl.events();
  for (size_t i = from; i < events.size(); ++i)
    n += std::regex_match(events[i].front(), re) ? 1 : 0;
  return n;
}

// Whether the client has a linked multipath set now.
bool has_linked_set(control_client &ctl) {
  for (const std::string &line : ctl.command("GETINFO circuit-status"))
    if (line.find("PURPOSE=CONFLUX_LINKED") != std::string::npos)
      return true;
  return false;
}

TEST_F(PrivateTestNetwork, AddressTheExitsRefuseFailsAfterFewAttempts) {
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  control_client ctl(controller_port());
  ASSERT_TRUE(ctl.ok());
  ASSERT_EQ(control_client::message{"250 OK"},
            ctl.command("SETEVENTS CIRC STREAM"));
  net_->site.put("refused.txt", "reachable\n");
  const std::string refused =
      "127.0.0.2:" + std::to_string(net_->http.port());
  const std::regex attempt("650 STREAM \\d+ SENTCONNECT \\d+ " +
                           std::regex_replace(refused, std::regex("\\."),
                                              "\\.") +
                           "( .*)?");
  const std::regex launched("650 CIRC \\d+ LAUNCHED( .*)?");
  struct multipath_case {
    const char *name;
    const char *conflux_enabled;
  };
  const multipath_case cases[] = {{"multipath sets", "1"},
                                  {"single circuits", "0"}};
  for (const multipath_case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(control_client::message{"250 OK"},
              ctl.command(std::string("SETCONF ConfluxEnabled=") +
                          c.conflux_enabled));
    // A fetch that works predicts the port, so sets are built for it.
    int status = -1;
    EXPECT_EQ("reachable\n", curl(net_->url("refused.txt"), &status));
    if (c.conflux_enabled[0] == '1') {
      ASSERT_TRUE(wait_until(
          "a linked set", [&] { return has_linked_set(ctl); }, 30s, 200ms))
          << testing::PrintToString(ctl.command("GETINFO circuit-status"));
    }
    const size_t from = ctl.events().size();
    const auto start = std::chrono::steady_clock::now();
    const std::string out =
        curl("http://" + refused + "/refused.txt", &status);
    const auto took = std::chrono::steady_clock::now() - start;
    // SOCKS5 reply 2: not allowed by the exit's rules.
    EXPECT_NE(std::string::npos,
              out.find("Can't complete SOCKS5 connection to 127.0.0.2. (2)"))
        << out;
    EXPECT_LT(took, 20s);
    // Let the last events of the stream arrive before counting.
    ctl.command("GETINFO stream-status");
    const int attempts = count_events(ctl, from, attempt);
    EXPECT_GE(attempts, 1);
    EXPECT_LT(attempts, 10);
    EXPECT_LT(count_events(ctl, from, launched), 10);
  }
  EXPECT_EQ(control_client::message{"250 OK"},
            ctl.command("SETCONF ConfluxEnabled=auto"));
}

}  // namespace
}  // namespace testnet
