// A private network on loopback, end to end: three relays (one exit) and a
// client made by the test network generator start from their cached
// documents alone, the probe carries a file through the relays, the
// client bootstraps and curl fetches the same file through it; a relay
// answers a burst of bad CREATE2 cells with every DESTROY at once. Every
// wait is bounded; no process reaches outside 127.0.0.1.
#include <cstdlib>
#include <sstream>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

TEST_F(PrivateTestNetwork, RelaysAndClientCarryAPageFromCachedDocumentsAlone) {
  const std::string page = random_bytes(100 * 1024);
  net_->site.put("page.bin", page);

  // The relays alone first: the probe's circuit through all three to the
  // exit, so relay faults show apart from client faults.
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
