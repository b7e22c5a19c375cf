// Bridges and path bias on a private network on loopback: three relays
// (one exit) and a bridge relay that the consensus leaves out. A client
// with a Bridge line learns the bridge's fingerprint from the link,
// fetches its descriptor from it, enters the network only through it and
// keeps it as its guard with path-bias counts; a client whose stored
// counts condemn a guard never uses it; a client reaches the bridge only
// through a managed transport (test/support/plain_transport.py) that
// hands the link to the bridge's Extended ORPort. Every wait is bounded; no process
// reaches outside 127.0.0.1.
#include <signal.h>

#include <regex>
#include <sstream>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

class BridgeTestNetwork : public OwnTestNetwork {
 protected:
  void SetUp() override {
    dirdocs_testnet_request req;
    req.relays = 3;
    req.exits = 1;
    req.bridge = true;
    make_network(req, "page.txt", "bridged page\n");
  }
  void TearDown() override {
    for (auto &p : running_)
      if (p)
        stop(*p);
  }

  // Starts the relays (and the bridge, when WITH_BRIDGE) and waits until
  // each opens links.
  void start_network(bool with_bridge) {
    std::vector<const dirdocs_testnet::process *> all;
    for (const dirdocs_testnet::process &r : net_.relays)
      all.push_back(&r);
    if (with_bridge)
      all.push_back(&net_.bridge);
    for (const dirdocs_testnet::process *p : all)
      running_.push_back(start_daemon(*p));
    for (size_t i = 0; i < all.size(); ++i)
      ASSERT_TRUE(wait_until_linkable(scratch_, *all[i]))
          << all[i]->name << " never opened a link:\n"
          << running_[i]->log();
  }
  // Adds LINES to the client's configuration and starts it.
  vek_process &start_client(const std::string &lines) {
    std::ofstream(net_.client.data_dir / "vekrc", std::ios::app) << lines;
    running_.push_back(start_daemon(net_.client, "client.log"));
    return *running_.back();
  }
  // Curl through the client, asked again (within 60 s) until it succeeds:
  // the first circuits may still be waiting for directory information.
  std::string curl_until_fetched(int *status) {
    std::string fetched;
    // The caller judges what came back.
    (void)wait_until(
        "a fetch through the bridge",
        [&] {
          fetched = curl_via(net_.client.port, url_, status);
          return *status == 0 && fetched == "bridged page\n";
        },
        60s, 1s);
    return fetched;
  }
  std::string client_log(const char *name) const {
    return file_bytes(net_.client.data_dir / name);
  }

  std::vector<std::unique_ptr<vek_process>> running_;
};

TEST_F(BridgeTestNetwork, ClientEntersOnlyThroughItsBridge) {
  start_network(true);
  const std::string bridge_addr =
      "127.0.0.1:" + std::to_string(net_.bridge.port);
  vek_process &client =
      start_client("UseBridges 1\nBridge " + bridge_addr + "\n");
  int status = 0;
  EXPECT_EQ("bridged page\n", curl_until_fetched(&status))
      << client_log("notice.log");
  EXPECT_EQ(0, status);
  const std::string notice = client_log("notice.log");
  EXPECT_NE(notice.find("Learned fingerprint " + net_.bridge.fingerprint +
                        " for bridge " + bridge_addr + "."),
            std::string::npos)
      << notice;
  EXPECT_NE(notice.find("new bridge descriptor 'bridge' (fresh)"),
            std::string::npos);

  // Without its bridge the client reaches nothing, and says so quickly.
  stop(*running_[3]);
  running_[3].reset();
  const auto before = std::chrono::steady_clock::now();
  const std::string failed =
      curl_via(net_.client.port, url_, &status, "--max-time 20");
  EXPECT_NE(0, status) << failed;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 21s);

  stop(client);
  running_.back().reset();
  const std::map<std::string, guard_items> guards =
      guards_in_state(net_.client.data_dir);
  ASSERT_EQ(1u, guards.count(net_.bridge.fingerprint))
      << file_bytes(net_.client.data_dir / "state");
  const guard_items &g = guards.at(net_.bridge.fingerprint);
  EXPECT_EQ("bridges", g.at("in"));
  EXPECT_EQ(bridge_addr, g.at("bridge_addr"));
  ASSERT_EQ(1u, g.count("pb_circ_successes"));
  EXPECT_GE(std::stod(g.at("pb_circ_successes")), 1.0);
  // No relay of the consensus was ever a guard.
  for (const dirdocs_testnet::process &r : net_.relays)
    EXPECT_EQ(0u, guards.count(r.fingerprint)) << r.name;
}

TEST_F(BridgeTestNetwork, StoredPathBiasCountsKeepAGuardOut) {
  start_network(false);
  const dirdocs_testnet::process &condemned = net_.relays[0];
  const std::string when = "2026-12-15T06:18:06";
  std::ofstream(net_.client.data_dir / "state")
      << "Guard in=default rsa_id=" << condemned.fingerprint
      << " nickname=" << condemned.name << " sampled_on=" << when
      << " sampled_idx=0 listed=1 confirmed_on=" << when
      << " confirmed_idx=0 pb_circ_attempts=200.000000"
         " pb_circ_successes=10.000000"
         " pb_successful_circuits_closed=10.000000\n";
  start_client("PathBiasDropGuards 1\n");
  int status = 0;
  EXPECT_EQ("bridged page\n", curl_until_fetched(&status))
      << client_log("notice.log");
  const std::string info = client_log("info.log");
  EXPECT_NE(info.find("Path bias is too high (10.000000/200.000000); "
                      "disabling node " + condemned.name),
            std::string::npos);
  // Every circuit took another guard.
  const std::regex selected("Selected ([a-z]+ )?guard ([^ ]+) ");
  std::istringstream lines(info);
  int n_selected = 0;
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, selected)) {
      ++n_selected;
      EXPECT_EQ(std::string::npos, line.find(condemned.fingerprint)) << line;
    }
  }
  EXPECT_GT(n_selected, 0);
}

// The pids a test transport recorded in RECORD ("pid N" lines).
std::vector<pid_t> recorded_pids(const fs::path &record) {
  std::vector<pid_t> pids;
  std::istringstream lines(file_bytes(record));
  for (std::string word, value; lines >> word >> value;)
    if (word == "pid")
      pids.push_back(pid_t(std::stol(value)));
  return pids;
}

// Whether PID has gone within 30 seconds.
testing::AssertionResult gone(pid_t pid) {
  return wait_until(
      "the end of " + std::to_string(pid), [&] { return kill(pid, 0) < 0; },
      30s, 100ms);
}

TEST_F(BridgeTestNetwork, ManagedTransportCarriesTheBridgeLink) {
  const char *source = getenv("VEK_SOURCE_DIR");
  const std::string plain =
      "/usr/bin/python3 " + std::string(source ? source : ".") +
      "/test/support/plain_transport.py --record ";
  const fs::path server_record = net_.bridge.data_dir / "pt-server.txt";
  const fs::path client_record = net_.client.data_dir / "pt-client.txt";
  const std::string at = "127.0.0.1:" + std::to_string(free_port());
  std::ofstream(net_.bridge.data_dir / "vekrc", std::ios::app)
      << "ExtORPort auto\nServerTransportPlugin plain exec " << plain
      << server_record.string() << "\nServerTransportListenAddr plain " << at
      << "\n";
  start_network(true);
  vek_process &client = start_client(
      "UseBridges 1\nBridge plain " + at + " " + net_.bridge.fingerprint +
      " secret=a;b\nClientTransportPlugin plain exec " + plain +
      client_record.string() + "\n");
  int status = 0;
  EXPECT_EQ("bridged page\n", curl_until_fetched(&status))
      << client_log("notice.log") << running_[3]->log();
  EXPECT_NE(file_bytes(server_record).find("okay plain\n"), std::string::npos)
      << running_[3]->log();
  EXPECT_NE(file_bytes(client_record).find("socks secret=a\\;b\n"),
            std::string::npos)
      << file_bytes(client_record);
  EXPECT_EQ("Bridge plain " + at + " " + net_.bridge.fingerprint + "\n",
            file_bytes(net_.bridge.data_dir / "bridgelines"));

  stop(*running_[3]);
  running_[3].reset();
  stop(client);
  running_.back().reset();
  EXPECT_NE(file_bytes(net_.bridge.data_dir / "state")
                .find("TransportProxy plain " + at + "\n"),
            std::string::npos);
  const std::vector<pid_t> server_pids = recorded_pids(server_record);
  const std::vector<pid_t> client_pids = recorded_pids(client_record);
  ASSERT_FALSE(server_pids.empty());
  ASSERT_FALSE(client_pids.empty());
  for (const std::vector<pid_t> *pids : {&server_pids, &client_pids})
    for (pid_t pid : *pids)
      EXPECT_TRUE(gone(pid)) << "transport " << pid << " outlived its daemon";
}

}  // namespace
}  // namespace testnet
