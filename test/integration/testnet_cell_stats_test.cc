// Per-cell statistics of a relay of the shared network (its testing
// configuration asks for the CELL_STATS event): while no controller
// listens, relayed cells leave nothing behind on their circuits; once a
// controller subscribes, the events count the cells relayed from then on.
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

// Payload bytes a RELAY_DATA cell carries at most.
constexpr size_t kDataPerCell = 498;

// The RELAY cells the CELL_STATS events of LINES say left the circuits'
// queues, in both directions.
uint64_t relay_cells_removed(const std::vector<std::string> &lines) {
  static const std::regex removed("(Inbound|Outbound)Removed=\\S*\\brelay:(\\d+)");
  uint64_t n = 0;
  for (const std::string &line : lines) {
    if (line.rfind("650 CELL_STATS", 0) != 0)
      continue;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), removed);
         it != std::sregex_iterator(); ++it)
      n += std::stoull((*it)[2].str());
  }
  return n;
}

// RELAY's configuration gains a control port for as long as this lives
// (a reload opens it and another closes it); PORT_FILE says where it is.
class control_port_added {
 public:
  control_port_added(const dirdocs_testnet::process &relay, vek_process &proc)
      : rc_(relay.data_dir / "vekrc"), proc_(proc),
        port_file_((relay.data_dir / "control_port").string()),
        before_(file_bytes(rc_)) {
    std::ofstream(rc_, std::ios::binary | std::ios::trunc)
        << before_ << "ControlPort auto\nControlPortWriteToFile "
        << port_file_ << "\n";
    proc_.signal(SIGHUP);
  }
  ~control_port_added() {
    std::ofstream(rc_, std::ios::binary | std::ios::trunc) << before_;
    proc_.signal(SIGHUP);
  }
  const std::string &port_file() const { return port_file_; }

 private:
  fs::path rc_;
  vek_process &proc_;
  std::string port_file_;
  std::string before_;
};

TEST_F(PrivateTestNetwork, RelayKeepsNoCellStatisticsUntilAControllerListens) {
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  const std::string large = random_bytes(50 * 1024 * 1024);
  net_->site.put("unwatched.bin", large);
  int status = 0;
  // Generous: the daemons may run under sanitizers on a busy machine.
  const std::string got =
      curl(net_->url("unwatched.bin"), &status, "--max-time 240");
  ASSERT_EQ(0, status) << got.substr(0, 500) << site_log();
  ASSERT_EQ(large.size(), got.size());

  // The fetch's circuits (one, or the legs of a multipath set) need not
  // all cross one chosen relay, so every relay is watched: the circuit of
  // the fetch stays open (far from dirty enough to retire), so any entry
  // it had kept would be in the first events of the relays it crosses.
  std::vector<std::unique_ptr<control_port_added>> ports;
  std::vector<std::unique_ptr<script_process>> watchers;
  for (size_t i = 0; i < net_->docs.relays.size(); ++i) {
    const dirdocs_testnet::process &relay = net_->docs.relays[i];
    ports.push_back(
        std::make_unique<control_port_added>(relay, *net_->relays[i]));
    watchers.push_back(std::make_unique<script_process>(
        "event_recorder.py",
        std::vector<std::string>{"--port-file", ports.back()->port_file(),
                                 "CELL_STATS"},
        kSiteLifetimeSeconds));
    ASSERT_GT(watchers.back()->port(), 0)
        << file_bytes(relay.data_dir / "notice.log");
  }
  const auto cells_counted = [&] {
    uint64_t n = 0;
    for (const auto &watcher : watchers)
      n += relay_cells_removed(watcher->lines());
    return n;
  };

  const size_t small_size = 1024 * 1024;
  net_->site.put("watched.bin", random_bytes(small_size));
  curl(net_->url("watched.bin"), &status, "--max-time 120");
  ASSERT_EQ(0, status) << site_log();
  const uint64_t at_least = small_size / kDataPerCell;
  uint64_t counted = 0;
  EXPECT_TRUE(wait_until(
      "the counting of the fetch's cells",
      [&] {
        counted = cells_counted();
        return counted >= at_least;
      },
      30s, 100ms));
  EXPECT_GE(counted, at_least);
  // The large fetch alone crossed its middle relay in more cells than
  // every relay together counts.
  EXPECT_LT(counted, large.size() / kDataPerCell / 2);
}

}  // namespace
}  // namespace testnet
