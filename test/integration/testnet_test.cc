// A private network on loopback, end to end: four relays (two exits) and a
// client made by the test network generator start from their cached
// documents alone, the probe carries a file through the relays, the
// client bootstraps and curl fetches the same file through it; a relay
// answers a burst of bad CREATE2 cells with every DESTROY at once; a
// controller follows the client's bootstrap and one fetch through its
// events. Every wait is bounded; no process reaches outside 127.0.0.1.
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

TEST_F(PrivateTestNetwork, RelaysAndClientCarryAPageFromCachedDocumentsAlone) {
  const std::string page = random_bytes(100 * 1024);
  net_->site.put("page.bin", page);

  // The relays alone first: the probe's circuit through all four to the
  // last exit, so relay faults show apart from client faults.
  std::vector<std::string> args;
  for (const dirdocs_testnet::process &r : net_->docs.relays)
    args.insert(args.end(), {"--connect", "127.0.0.1:" + std::to_string(r.port),
                             "--relay-dir", r.data_dir.string()});
  const std::string request = net_->scratch.put(
      "get.txt", "GET /page.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string received = net_->scratch.sub("probe-page.out");
  args.insert(args.end(),
              {"--begin", "127.0.0.1:" + std::to_string(net_->http.port()),
               "--send", request, "--out", received});
  int status = 0;
  const std::string probed = probe(net_->scratch, "probe-page", args, &status);
  EXPECT_EQ(0, status) << probed;
  EXPECT_NE(std::string::npos, probed.find("connected 7F000001")) << probed;
  const std::string via_probe = file_bytes(received);
  ASSERT_GE(via_probe.size(), page.size()) << probed;
  EXPECT_EQ(page, via_probe.substr(via_probe.size() - page.size()));

  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  EXPECT_EQ(page, curl(net_->url("page.bin"), &status));
  EXPECT_EQ(0, status);
  // Nothing listens on port 1: the exit's refusal is curl's SOCKS error.
  const std::string refused = curl("http://127.0.0.1:1/", &status);
  EXPECT_EQ(97, status) << refused;
  EXPECT_NE(std::string::npos,
            refused.find("Can't complete SOCKS5 connection to 127.0.0.1. (5)"))
      << refused;

  // Everything came from the cache: enough information at once, and no
  // consensus was ever asked for.
  const std::string info_log =
      file_bytes(net_->docs.client.data_dir / "info.log");
  EXPECT_NE(std::string::npos,
            info_log.find("We now have enough directory information to build "
                          "circuits."));
  EXPECT_EQ(std::string::npos, info_log.find("consensus download"));
  EXPECT_EQ(std::string::npos, info_log.find("Downloading consensus"));
}

// The controller subscribed while the client's network was disabled, so
// it saw the whole bootstrap; a fetch then shows as one circuit, one
// stream on it and bandwidth counts that cover the page.
TEST_F(PrivateTestNetwork, ControllerFollowsTheBootstrapAndAFetch) {
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  ASSERT_GT(controller_port(), 0) << testing::PrintToString(controller_lines());
  const std::string page = random_bytes(64 * 1024);
  net_->site.put("events.bin", page);
  int status = 0;
  ASSERT_EQ(page, curl(net_->url("events.bin"), &status));
  const std::string target = "127.0.0.1:" + std::to_string(net_->http.port());

  // The stream closes and the counts reach the page.
  const std::regex stream_re("^650 STREAM (\\d+) (\\w+) (\\d+) " + target +
                             "( .*)?$");
  const std::regex bw_re("^650 BW (\\d+) (\\d+)$");
  std::vector<std::string> lines;
  uint64_t bw_read = 0;
  bool closed = false;
  EXPECT_TRUE(wait_until("the stream's close and the page's count", [&] {
    lines = controller_lines();
    bw_read = 0;
    closed = false;
    for (const std::string &line : lines) {
      std::smatch m;
      if (std::regex_match(line, m, bw_re))
        bw_read += std::stoull(m[1]);
      else if (std::regex_match(line, m, stream_re) && m[2] == "CLOSED")
        closed = true;
    }
    return closed && bw_read >= page.size();
  }, 30s, 100ms));
  const std::string all = testing::PrintToString(lines);
  EXPECT_GE(bw_read, page.size()) << all;

  // Bootstrap: every report in order, from the first link to done.
  std::vector<int> progress;
  for (const std::string &line : lines) {
    const std::string prefix =
        "650 STATUS_CLIENT NOTICE BOOTSTRAP PROGRESS=";
    if (line.rfind(prefix, 0) == 0)
      progress.push_back(std::stoi(line.substr(prefix.size())));
  }
  ASSERT_GE(progress.size(), 5u) << all;
  EXPECT_EQ((std::vector<int>{5, 10, 14, 15}),
            std::vector<int>(progress.begin(), progress.begin() + 4))
      << all;
  EXPECT_EQ(100, progress.back()) << all;
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << all;
  const std::string notice =
      file_bytes(net_->docs.client.data_dir / "notice.log");
  size_t at = 0;
  for (int p : {5, 10, 14, 15, 100}) {
    at = notice.find("Bootstrapped " + std::to_string(p) + "%", at);
    EXPECT_NE(std::string::npos, at) << p << "\n" << notice;
  }

  // The first link: launched, then connected.
  const auto first = [&](const std::string &text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.find(text) != std::string::npos;
    });
  };
  const auto launched = first(" LAUNCHED ID=");
  const auto connected = first(" CONNECTED ID=");
  EXPECT_TRUE(launched != lines.end() && connected != lines.end() &&
              launched < connected)
      << all;

  // The stream: new (from curl, for a user), then sent, remapped to the
  // address the exit reached, answered and closed on one circuit.
  std::string stream_id, circ_id;
  std::vector<std::string> statuses;
  for (const std::string &line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, stream_re))
      continue;
    if (m[2] == "NEW") {  // the last one is this test's
      stream_id = m[1];
      circ_id.clear();
      statuses.clear();
      EXPECT_NE(std::string::npos, line.find(" SOURCE_ADDR=127.0.0.1:"))
          << line;
      EXPECT_NE(std::string::npos, line.find(" PURPOSE=USER")) << line;
    }
    if (m[1] != stream_id)
      continue;
    statuses.push_back(m[2]);
    if (m[2] == "SUCCEEDED") {
      circ_id = m[3];
    } else if (m[2] != "NEW" && !circ_id.empty()) {
      EXPECT_EQ(circ_id, m[3].str()) << line;
    }
  }
  EXPECT_EQ((std::vector<std::string>{"NEW", "SENTCONNECT", "REMAP",
                                      "SUCCEEDED", "CLOSED"}),
            statuses)
      << all;
  ASSERT_FALSE(circ_id.empty()) << all;

  // Its circuit: launched, extended, built through three relays ending at
  // an exit.
  std::vector<std::string> circ_statuses;
  std::string path;
  const std::regex circ_re("^650 CIRC " + circ_id + " (\\w+)( (\\S+))?.*$");
  for (const std::string &line : lines) {
    std::smatch m;
    if (!std::regex_match(line, m, circ_re))
      continue;
    circ_statuses.push_back(m[1]);
    if (m[1] == "BUILT")
      path = m[3];
  }
  ASSERT_GE(circ_statuses.size(), 3u) << all;
  EXPECT_EQ("LAUNCHED", circ_statuses[0]) << all;
  EXPECT_EQ("EXTENDED", circ_statuses[1]) << all;
  EXPECT_NE(circ_statuses.end(),
            std::find(circ_statuses.begin(), circ_statuses.end(), "BUILT"))
      << all;
  EXPECT_EQ(2, std::count(path.begin(), path.end(), ',')) << path;
  const auto &relays = net_->docs.relays;
  EXPECT_TRUE(std::any_of(relays.begin(), relays.end(), [&](const auto &r) {
    return r.exit && path.ends_with("$" + r.fingerprint + "~" + r.name);
  })) << path;
}

// Five malformed CREATE2 cells in one write: the relay refuses each with
// a DESTROY (reason 1, protocol), and all five leave together, not only
// the first one with the rest waiting for unrelated traffic.
TEST_F(PrivateTestNetwork, BurstOfBadCreatesGetsEveryDestroyAtOnce) {
  const char *source = getenv("VEK_SOURCE_DIR");
  // An ntor onion skin one byte short; ids from the peer's (upper) half.
  std::string cmd = "python3 " + std::string(source ? source : ".") +
                    "/test/support/fake_link_peer.py --burst --wait 1"
                    " --timeout 10 --port " +
                    std::to_string(net_->docs.relays[0].port);
  std::vector<std::string> expected;
  for (uint32_t id = 0x80000010; id < 0x80000015; ++id) {
    cmd += " create2:" + std::to_string(id) + ":00020053" +
           std::string(2 * 83, '1');
    expected.push_back("destroy " + std::to_string(id) + " 1");
  }
  expected.push_back("link open");
  int status = 0;
  const std::string out = run_output(cmd + " 2>&1", &status);
  EXPECT_EQ(0, status) << out;
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  EXPECT_EQ(expected, lines) << out;
}

}  // namespace
}  // namespace testnet
