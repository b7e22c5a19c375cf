// A private network on loopback, end to end: three relays (one exit) and a
// client made by the test network generator start from their cached
// documents alone, the probe carries a file through the relays, the
// client bootstraps and curl fetches the same file through it. Every wait
// is bounded; no process reaches outside 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/command_output.h"
#include "support/dirdocs/dirdocs_testnet.h"
#include "support/http_fixture.h"
#include "support/loopback_daemon.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char *kLinkProbe = "test/probe/vek-link-probe";

std::string testnet_file_bytes(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string random_bytes(size_t n) {
  std::mt19937 gen(std::random_device{}());
  std::string out(n, '\0');
  for (char &c : out)
    c = char(gen() & 0xff);
  return out;
}

// Starts the daemon of P from its own configuration, releasing its port
// just before.
std::unique_ptr<vek_process> start_daemon(const dirdocs_testnet::process &p) {
  p.hold->release();
  return std::make_unique<vek_process>(
      p.data_dir, std::vector<std::string>{"-f", (p.data_dir / "vekrc").string()},
      "stdout.log");
}

class PrivateTestNetwork : public testing::Test {
 protected:
  void SetUp() override {
    dirdocs_testnet_request req;
    req.dir = fs::path(scratch_.path()) / "net";
    req.relays = 3;
    req.exits = 1;
    ASSERT_EQ("", dirdocs_make_testnet(req, &net_));
    ASSERT_GT(http_.port(), 0);
  }

  // A probe run (its own scratch configuration) with ARGS; its output
  // once it is done, and its exit status in *STATUS.
  std::string probe(const std::string &name, std::vector<std::string> args,
                    int *status) {
    loopback_daemon self(scratch_, name, false, "TestingVekNetwork 1\n");
    vek_process p(self.dir, self.args(args), "probe.log", false, kLinkProbe);
    *status = p.wait_exit(40s);
    return p.log();
  }

  // Waits (bounded) until a bare link to RELAY opens.
  bool wait_until_linkable(const dirdocs_testnet::process &relay) {
    const auto end = std::chrono::steady_clock::now() + 30s;
    for (int attempt = 0; std::chrono::steady_clock::now() < end; ++attempt) {
      int status = 0;
      const std::string out =
          probe("link-" + relay.name + "-" + std::to_string(attempt),
                {"--connect", "127.0.0.1:" + std::to_string(relay.port),
                 "--rsa", relay.fingerprint},
                &status);
      if (status == 0 && out.find("open link=") != std::string::npos)
        return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string curl(const std::string &url, int *status) {
    return run_output("curl -sS --socks5-hostname 127.0.0.1:" +
                          std::to_string(net_.client.port) +
                          " --max-time 30 " + url + " 2>&1",
                      status);
  }

  temp_dir scratch_;
  temp_dir site_;
  http_fixture http_{site_.path()};
  dirdocs_testnet net_;
  scoped_options options_;  // the generator's document parsers read them
};

TEST_F(PrivateTestNetwork, RelaysAndClientCarryAPageFromCachedDocumentsAlone) {
  const std::string page = random_bytes(100 * 1024);
  site_.put("page.bin", page);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(http_.port()) + "/page.bin";

  std::vector<std::unique_ptr<vek_process>> relays;
  for (const dirdocs_testnet::process &r : net_.relays)
    relays.push_back(start_daemon(r));
  for (size_t i = 0; i < relays.size(); ++i)
    ASSERT_TRUE(wait_until_linkable(net_.relays[i])) << relays[i]->log();

  // The relays alone first: the probe's circuit through all three to the
  // exit, so relay faults show apart from client faults.
  std::vector<std::string> args;
  for (const dirdocs_testnet::process &r : net_.relays)
    args.insert(args.end(), {"--connect", "127.0.0.1:" + std::to_string(r.port),
                             "--relay-dir", r.data_dir.string()});
  const std::string request = scratch_.put(
      "get.txt", "GET /page.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  const std::string received = scratch_.sub("probe-page.out");
  args.insert(args.end(), {"--begin", "127.0.0.1:" + std::to_string(http_.port()),
                           "--send", request, "--out", received});
  int status = 0;
  const std::string probed = probe("probe-page", args, &status);
  EXPECT_EQ(0, status) << probed;
  EXPECT_NE(std::string::npos, probed.find("connected 7F000001")) << probed;
  const std::string via_probe = testnet_file_bytes(received);
  ASSERT_GE(via_probe.size(), page.size()) << probed;
  EXPECT_EQ(page, via_probe.substr(via_probe.size() - page.size()));

  auto client = start_daemon(net_.client);
  const fs::path notice = net_.client.data_dir / "notice.log";
  const fs::path info = net_.client.data_dir / "info.log";
  const auto bootstrapped = [&] {
    return testnet_file_bytes(notice).find(
               "Bootstrapped 100% (done): Done") != std::string::npos;
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!bootstrapped() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(bootstrapped()) << testnet_file_bytes(notice);

  EXPECT_EQ(page, curl(url, &status));
  EXPECT_EQ(0, status);
  // Nothing listens on port 1: the exit's refusal is curl's SOCKS error.
  const std::string refused = curl("http://127.0.0.1:1/", &status);
  EXPECT_EQ(97, status) << refused;
  EXPECT_NE(std::string::npos,
            refused.find("Can't complete SOCKS5 connection to 127.0.0.1. (5)"))
      << refused;

  // Everything came from the cache: enough information at once, and no
  // consensus was ever asked for.
  const std::string info_log = testnet_file_bytes(info);
  EXPECT_NE(std::string::npos,
            info_log.find("We now have enough directory information to build "
                          "circuits."));
  EXPECT_EQ(std::string::npos, info_log.find("consensus download"));
  EXPECT_EQ(std::string::npos, info_log.find("Downloading consensus"));

  client->signal(SIGTERM);
  for (auto &r : relays)
    r->signal(SIGTERM);
  EXPECT_EQ(0, client->wait_exit(10s)) << client->log();
  for (auto &r : relays)
    EXPECT_EQ(0, r->wait_exit(10s)) << r->log();
}

}  // namespace
