// A destination every exit of the network refuses by its policy (they
// reach 127.0.0.1 only): the client gives up after a few circuits with the
// SOCKS reply for a refusal, whether multipath sets carry its streams or
// not, instead of asking again until its streams time out.
//
// Each case starts without the multipath sets earlier tests or cases left
// behind: a set outlives the option that built it and keeps taking new
// streams, and once multipath is off the client closes a set on the
// exit's first leg switch, failing whatever stream rides it with a
// general failure. Left in place, such sets would make the single-circuit
// case depend on which leg the exit answers on.
#include <gtest/gtest.h>

#include <algorithm>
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

// The ids of the client's circuits whose purpose starts with PURPOSE. A
// single circuit comes on the reply line itself, after the '='.
std::vector<std::string> circuits_of(control_client &ctl,
                                     const std::string &purpose) {
  static const std::regex circuit("(?:250-circuit-status=)?(\\d+) .*");
  std::vector<std::string> ids;
  std::smatch m;
  for (const std::string &line : ctl.command("GETINFO circuit-status"))
    if (line.find(" PURPOSE=" + purpose) != std::string::npos &&
        std::regex_match(line, m, circuit))
      ids.push_back(m[1]);
  return ids;
}

// Whether the client has a linked multipath set and no leg still linking:
// the sets it keeps ready are built, so it launches none for them while
// the refused stream's attempts are counted.
bool sets_built(control_client &ctl) {
  return !circuits_of(ctl, "CONFLUX_LINKED").empty() &&
         circuits_of(ctl, "CONFLUX_UNLINKED").empty();
}

// Closes every multipath circuit of the client, linked or still linking,
// and waits until none of them is listed any more.
bool close_multipath_circuits(control_client &ctl) {
  const std::vector<std::string> closing = circuits_of(ctl, "CONFLUX_");
  for (const std::string &id : closing)
    ctl.command("CLOSECIRCUIT " + id);  // one closed meanwhile is unknown
  return static_cast<bool>(wait_until(
      "the multipath circuits to close",
      [&] {
        for (const std::string &id : circuits_of(ctl, "CONFLUX_"))
          if (std::find(closing.begin(), closing.end(), id) != closing.end())
            return false;
        return true;
      },
      30s, 100ms));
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
    const bool multipath = c.conflux_enabled[0] == '1';
    ASSERT_TRUE(close_multipath_circuits(ctl))
        << testing::PrintToString(ctl.command("GETINFO circuit-status"));
    // A fetch that works predicts the port, so sets are built for it.
    int status = -1;
    EXPECT_EQ("reachable\n", curl(net_->url("refused.txt"), &status));
    if (multipath) {
      ASSERT_TRUE(wait_until(
          "the sets built", [&] { return sets_built(ctl); }, 30s, 200ms))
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
    // Without multipath the refused stream had single circuits only.
    if (!multipath) {
      EXPECT_EQ(std::vector<std::string>{}, circuits_of(ctl, "CONFLUX_"));
    }
  }
  EXPECT_EQ(control_client::message{"250 OK"},
            ctl.command("SETCONF ConfluxEnabled=auto"));
}

}  // namespace
}  // namespace testnet
