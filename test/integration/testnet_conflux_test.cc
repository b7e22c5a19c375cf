// Multipath sets on a private network on loopback: two guards, two
// middles without the Guard flag (all four the client's MiddleNodes) and
// one exit. The client links a set
// of two legs over distinct guards and middles, both ends say so, and a
// fetch through it arrives exact; losing a middle in the middle of a
// fetch either completes it exactly or fails it cleanly, and the client
// goes on; a client with ConfluxEnabled 0 builds no sets and still
// fetches. Every wait is bounded; nothing reaches outside 127.0.0.1.
#include <fstream>
#include <thread>

#include "integration/testnet_fixture.h"
#include "support/wait_until.h"

namespace testnet {
namespace {

constexpr const char *kClientLinked =
    "Successfully linked a conflux client set which is now usable.";
constexpr const char *kExitLinked =
    "Successfully linked a conflux relay set which is now usable.";

// Waits (bounded) until the file PATH contains TEXT.
testing::AssertionResult wait_file_has(const fs::path &path,
                                       const std::string &text,
                                       std::chrono::seconds limit) {
  return wait_until(
      text, [&] { return file_bytes(path).find(text) != std::string::npos; },
      limit, 100ms);
}

// The bound of a whole 4 MB fetch: only a hung one takes as long, a
// starved machine's sanitizer build far less.
constexpr const char *kFetchBound = "--max-time 150";

class ConfluxTestNetwork : public testing::Test {
 protected:
  void SetUp() override {
    dirdocs_testnet_request req;
    req.dir = fs::path(scratch_.path()) / "net";
    req.relays = 5;
    req.exits = 1;
    req.middles = 2;
    ASSERT_EQ("", dirdocs_make_testnet(req, &net_));
    ASSERT_GT(http_.port(), 0);
    // The guards are taken among MiddleNodes too, so they are listed
    // beside the two middles.
    std::string middles;
    for (const dirdocs_testnet::process &r : net_.relays) {
      if (!r.exit)
        middles += (middles.empty() ? "$" : ",$") + r.fingerprint;
      else
        exit_ = r;
    }
    std::ofstream(net_.client.data_dir / "vekrc", std::ios::app)
        << "MiddleNodes " << middles << "\n";
    site_.put("big.bin", payload_);
    url_ = "http://127.0.0.1:" + std::to_string(http_.port()) + "/big.bin";
    for (const dirdocs_testnet::process &r : net_.relays)
      relays_.push_back(start_daemon(r));
    for (const dirdocs_testnet::process &r : net_.relays)
      ASSERT_TRUE(wait_until_linkable(scratch_, r)) << r.name;
  }

  std::unique_ptr<vek_process> start_client(const std::string &log) {
    fs::remove(net_.client.data_dir / "info.log");
    auto client = start_daemon(net_.client, log);
    EXPECT_TRUE(wait_bootstrapped(net_.client, 40s))
        << file_bytes(net_.client.data_dir / "notice.log");
    return client;
  }
  fs::path client_info() const { return net_.client.data_dir / "info.log"; }

  temp_dir scratch_;
  temp_dir site_;
  http_fixture http_{site_.path(), 120};
  dirdocs_testnet net_;
  dirdocs_testnet::process exit_;
  std::vector<std::unique_ptr<vek_process>> relays_;
  const std::string payload_ = random_bytes(4 << 20);
  std::string url_;
  scoped_options options_;  // the generator's document parsers read them
};

TEST_F(ConfluxTestNetwork, SetLinksCarriesAFetchAndSurvivesALostMiddle) {
  auto client = start_client("run1.log");
  ASSERT_TRUE(wait_file_has(client_info(), kClientLinked, 30s))
      << file_bytes(client_info());
  EXPECT_TRUE(wait_file_has(exit_.data_dir / "info.log", kExitLinked, 30s));
  // Sets are kept ready for clients only: no relay prebuilds one.
  for (const dirdocs_testnet::process &r : net_.relays)
    EXPECT_EQ(std::string::npos, file_bytes(r.data_dir / "info.log")
                                     .find("Preemptively launching"))
        << r.name;
  int status = 0;
  std::string body = curl_via(net_.client.port, url_, &status, kFetchBound);
  EXPECT_EQ(0, status) << body.substr(0, 200);
  EXPECT_TRUE(body == payload_) << "got " << body.size() << " bytes";

  // A slow fetch, and one middle dies under it.
  const fs::path out = fs::path(scratch_.path()) / "slow.bin";
  int slow_status = -1;
  std::thread slow([&] {
    curl_via(net_.client.port, url_, &slow_status,
             "--limit-rate 400k -o " + out.string());
  });
  // Killed once the fetch is under way.
  EXPECT_TRUE(wait_until(
      "the slow fetch's first bytes",
      [&] {
        std::error_code ec;
        return fs::file_size(out, ec) > 0 && !ec;
      },
      30s));
  for (size_t i = 0; i < net_.relays.size(); ++i)
    if (net_.relays[i].middle) {
      relays_[i]->signal(SIGKILL);
      break;
    }
  slow.join();  // curl gives up after 30 s at most
  const bool exact = file_bytes(out) == payload_;
  if (!exact) {
    const std::string info = file_bytes(client_info());
    EXPECT_TRUE(info.find("tearing down entire set") != std::string::npos ||
                info.find("Conflux unlinked circuit") != std::string::npos ||
                info.find("has closed") != std::string::npos);
  }
  EXPECT_TRUE(client->running());
  body = curl_via(net_.client.port, url_, &status, kFetchBound);
  EXPECT_EQ(0, status) << body.substr(0, 200);
  EXPECT_TRUE(body == payload_) << "got " << body.size() << " bytes";
  client->signal(SIGTERM);
  EXPECT_EQ(0, client->wait_exit(15s)) << client->log();
}

TEST_F(ConfluxTestNetwork, DisabledClientBuildsNoSets) {
  std::ofstream(net_.client.data_dir / "vekrc", std::ios::app)
      << "ConfluxEnabled 0\n";
  auto client = start_client("run-off.log");
  int status = 0;
  const std::string body =
      curl_via(net_.client.port, url_, &status, kFetchBound);
  EXPECT_EQ(0, status);
  EXPECT_TRUE(body == payload_) << "got " << body.size() << " bytes";
  EXPECT_EQ(std::string::npos,
            file_bytes(client_info()).find("Preemptively launching"));
  client->signal(SIGTERM);
  EXPECT_EQ(0, client->wait_exit(15s)) << client->log();
}

}  // namespace
}  // namespace testnet
