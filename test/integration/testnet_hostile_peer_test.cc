// A hostile peer against one relay of the private network: hundreds of
// links carrying malformed cells of every command, handshake bodies with
// every count and length at its edges, circuit cells on new and used ids
// and relay messages of every command on open circuits, some links cut in
// the middle of a cell (test/support/hostile_peer.py). The relay must keep
// running without a bug report or an error line, and the network must
// still carry a page afterwards.
#include <cstdlib>
#include <string>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

// The lines of TEXT that contain NEEDLE.
std::string lines_with(const std::string &text, const std::string &needle) {
  std::string out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.find(needle) != std::string::npos)
      out += line + "\n";
    start = end + 1;
  }
  return out;
}

TEST_F(PrivateTestNetwork, AHostilePeerStopsNoRelay) {
  // A relay that is not an exit: nothing a message asks can leave it.
  const dirdocs_testnet::process &target = net_->docs.relays[0];
  vek_process &relay = *net_->relays[0];
  ASSERT_FALSE(target.exit);
  const char *source = getenv("VEK_SOURCE_DIR");
  int status = 0;
  const std::string peer = run_output(
      "timeout 120 python3 " + std::string(source ? source : ".") +
          "/test/support/hostile_peer.py --port " +
          std::to_string(target.port) + " 2>&1",
      &status);
  EXPECT_EQ(0, status) << peer;
  EXPECT_NE(std::string::npos, peer.find("\ndone ")) << peer;
  EXPECT_TRUE(relay.running()) << relay.log();

  const std::string notices = file_bytes(target.data_dir / "notice.log");
  EXPECT_EQ("", lines_with(notices, "Bug: "));
  EXPECT_EQ("", lines_with(notices, "[err]"));

  // The network still carries a page through that relay's network.
  const std::string page = random_bytes(16 * 1024);
  net_->site.put("after-hostile.bin", page);
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  EXPECT_EQ(page, curl(net_->url("after-hostile.bin"), &status));
  EXPECT_EQ(0, status);
  EXPECT_TRUE(relay.running()) << relay.log();
}

}  // namespace
}  // namespace testnet
