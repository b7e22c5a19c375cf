// Entry guards on a private network on loopback: four relays (one exit)
// made by the test network generator and a client that starts without
// microdescriptors. The client fetches them through a directory guard,
// keeps its guards in the state file across restarts, and moves on when
// its only primary guard is gone. Every wait is bounded; no process
// reaches outside 127.0.0.1.
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

class GuardTestNetwork : public OwnTestNetwork {
 protected:
  void SetUp() override {
    dirdocs_testnet_request req;
    req.relays = 4;
    req.exits = 1;
    make_network(req, "page.txt", "guarded page\n");
    // Without microdescriptors the client must fetch them first.
    fs::remove(net_.client.data_dir / "cached-microdescs");
  }

  // Starts the client and waits (bounded) until it has bootstrapped.
  std::unique_ptr<vek_process> start_client(const std::string &log) {
    fs::remove(net_.client.data_dir / "notice.log");
    fs::remove(net_.client.data_dir / "info.log");
    auto client = start_daemon(net_.client, log);
    EXPECT_TRUE(wait_bootstrapped(net_.client, 60s))
        << file_bytes(net_.client.data_dir / "notice.log");
    return client;
  }

  std::string curl(int *status) {
    return curl_via(net_.client.port, url_, status);
  }

  std::set<std::string> guard_fingerprints() const {
    std::set<std::string> out;
    for (const dirdocs_testnet::process &r : net_.relays)
      if (!r.exit)
        out.insert(r.fingerprint);
    return out;
  }
};

TEST_F(GuardTestNetwork, GuardsAreKeptAcrossRestartsAndReplacedWhenDown) {
  std::map<std::string, std::unique_ptr<vek_process>> relays;
  for (const dirdocs_testnet::process &r : net_.relays)
    relays[r.fingerprint] = start_daemon(r);
  // A client that asks a relay for directory documents before it listens
  // marks it down, and on this network, whose consensus never changes,
  // only a link the client opens to it marks it up again: with two of
  // the three guards down and the third in use, no middle is left.
  for (const dirdocs_testnet::process &r : net_.relays)
    ASSERT_TRUE(wait_until_linkable(scratch_, r))
        << r.name << " never opened a link:\n"
        << relays.at(r.fingerprint)->log();

  // First run: directory guard fetch, bootstrap, a page, then the state.
  auto client = start_client("run1.log");
  int status = 0;
  EXPECT_EQ("guarded page\n", curl(&status));
  EXPECT_EQ(0, status);
  const std::string info = file_bytes(net_.client.data_dir / "info.log");
  stop(*client);
  const std::map<std::string, guard_items> first =
      guards_in_state(net_.client.data_dir);
  std::set<std::string> named;
  int confirmed = 0;
  for (const auto &[id, items] : first) {
    named.insert(id);
    EXPECT_EQ(items.at("in"), "default");
    confirmed += items.count("confirmed_idx") > 0;
  }
  EXPECT_EQ(named, guard_fingerprints());
  EXPECT_GE(confirmed, 1);
  const std::regex selected("Selected ([a-z]+ )?guard");
  std::istringstream lines(info);
  int n_selected = 0;
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, selected)) {
      ++n_selected;
      EXPECT_NE(line.find("Selected primary guard"), std::string::npos) << line;
    }
  EXPECT_GT(n_selected, 0);

  // Second run: the same guards, in the same order, confirmed the same.
  client = start_client("run2.log");
  EXPECT_EQ("guarded page\n", curl(&status));
  stop(*client);
  const std::map<std::string, guard_items> second =
      guards_in_state(net_.client.data_dir);
  ASSERT_EQ(second.size(), first.size());
  for (const auto &[id, items] : first) {
    SCOPED_TRACE(id);
    ASSERT_EQ(second.count(id), 1u);
    for (const char *key : {"in", "rsa_id", "sampled_on", "sampled_idx",
                            "sampled_by", "listed", "confirmed_on",
                            "confirmed_idx"}) {
      if (items.count(key)) {
        EXPECT_EQ(second.at(id).count(key) ? second.at(id).at(key) : "",
                  items.at(key))
            << key;
      }
    }
  }

  // Third run with one primary guard, whose relay is gone: the circuit
  // through another guard waits, then is upgraded.
  std::string primary_id;
  int lowest = -1;
  for (const auto &[id, items] : second)
    if (items.count("confirmed_idx") &&
        (lowest < 0 || std::stoi(items.at("sampled_idx")) < lowest)) {
      lowest = std::stoi(items.at("sampled_idx"));
      primary_id = id;
    }
  ASSERT_FALSE(primary_id.empty());
  stop(*relays.at(primary_id));
  std::ofstream(net_.client.data_dir / "vekrc", std::ios::app)
      << "NumPrimaryGuards 1\n";
  fs::remove(net_.client.data_dir / "info.log");
  client = start_daemon(net_.client, "run3.log");
  // Circuits may still fail through the stopped relay as a middle hop:
  // curl is asked again until it succeeds, within a bound.
  std::string fetched;
  EXPECT_TRUE(wait_until(
      "a fetch through the guard",
      [&] {
        fetched = curl(&status);
        return status == 0 && fetched == "guarded page\n";
      },
      60s, 1s));
  EXPECT_EQ("guarded page\n", fetched);
  EXPECT_EQ(0, status);
  const std::string info3 = file_bytes(net_.client.data_dir / "info.log");
  EXPECT_NE(info3.find("had high enough priority to upgrade"),
            std::string::npos);
  stop(*client);
  for (auto &[id, relay] : relays)
    if (id != primary_id)
      stop(*relay);
}

}  // namespace
}  // namespace testnet
