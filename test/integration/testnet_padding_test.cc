// Circuit padding between processes: the probe, knowing the network as its
// client does, builds a three-hop circuit and gives it an onion-service
// purpose, as the onion-service code will. Purpose 7 (waiting for an
// introduction's acknowledgement) makes the middle relay pad toward the
// probe and end the machine itself; purpose 10 (a pending rendezvous)
// sends one padding cell each way; a consensus that disables padding
// starts no machine at all. Every wait is bounded; nothing reaches outside
// 127.0.0.1.
#include <regex>
#include <string>
#include <vector>

#include "integration/testnet_fixture.h"
#include "support/count_of.h"

namespace testnet {
namespace {

// The probe's arguments for a circuit through HOPS (in order) that takes
// PURPOSE once open and is held for a few seconds, long enough for every
// padding cell and the machines' ends.
std::vector<std::string> padding_probe_args(
    const std::vector<const dirdocs_testnet::process *> &hops, int purpose) {
  std::vector<std::string> args;
  for (const dirdocs_testnet::process *r : hops)
    args.insert(args.end(),
                {"--connect", "127.0.0.1:" + std::to_string(r->port),
                 "--relay-dir", r->data_dir.string()});
  args.insert(args.end(),
              {"--purpose", std::to_string(purpose), "--hold", "3"});
  return args;
}

// One padded circuit on the shared network: what the probe logged, the
// global identifier of its circuit ("" when it negotiated nothing) and
// what its middle relay logged meanwhile.
struct padded_circuit {
  int status = -1;
  std::string log, circ, middle_log;
};

// The probe's circuit FIRST, MIDDLE, the exit, given PURPOSE once open.
padded_circuit run_padded_circuit(network &net, const std::string &name,
                                  const dirdocs_testnet::process &first,
                                  const dirdocs_testnet::process &middle,
                                  int purpose) {
  const fs::path middle_info = middle.data_dir / "info.log";
  const size_t middle_from = file_bytes(middle_info).size();
  padded_circuit run;
  run.log = probe_as_client(
      net.scratch, name, net.docs,
      padding_probe_args({&first, &middle, &net.docs.relays.back()}, purpose),
      &run.status);
  std::smatch m;
  const std::regex line("Negotiating padding on circuit ([0-9]+) \\(" +
                        std::to_string(purpose) +
                        "\\), command 2, for ctr 1");
  if (std::regex_search(run.log, m, line))
    run.circ = m[1];
  const std::string all = file_bytes(middle_info);
  run.middle_log = middle_from < all.size() ? all.substr(middle_from) : "";
  return run;
}

TEST_F(PrivateTestNetwork, IntroCircuitIsPaddedByItsMiddleUntilItStops) {
  const auto &relays = net_->docs.relays;
  const padded_circuit run =
      run_padded_circuit(*net_, "padding-intro", relays[0], relays[1], 7);
  ASSERT_EQ(0, run.status) << run.log;
  ASSERT_NE("", run.circ) << run.log;
  const int got =
      count_of(run.log, "Got padding cell on origin circuit " + run.circ + ".");
  EXPECT_GE(got, 7) << run.log;
  EXPECT_LE(got, 9) << run.log;
  EXPECT_EQ(1, count_of(run.log, "Received STOP command on PADDING_NEGOTIATED "
                                 "for circuit " + run.circ))
      << run.log;

  const std::string &middle_log = run.middle_log;
  EXPECT_EQ(1, count_of(middle_log, "Registering machine relay_ip_circ to "
                                    "non-origin circ (1)"))
      << middle_log;
  // One line per padding cell with the cells still to come; the last
  // leaves none.
  std::vector<int> lengths;
  const std::regex sent(
      "Callback: Sending padding to circuit \\(1\\) \\[length: ([0-9]+)\\]");
  for (std::sregex_iterator it(middle_log.begin(), middle_log.end(), sent), end;
       it != end; ++it)
    lengths.push_back(std::stoi((*it)[1]));
  ASSERT_GE(lengths.size(), 7u) << middle_log;
  EXPECT_LE(lengths.size(), 9u) << middle_log;
  EXPECT_EQ(0, lengths.back()) << middle_log;
  EXPECT_EQ(int(lengths.size()), got);
}

// Through the other relay as the middle, so its log holds this circuit's
// machine alone.
TEST_F(PrivateTestNetwork, RendezvousCircuitGetsOnePaddingCellEachWay) {
  const auto &relays = net_->docs.relays;
  const padded_circuit run =
      run_padded_circuit(*net_, "padding-rend", relays[1], relays[0], 10);
  ASSERT_EQ(0, run.status) << run.log;
  ASSERT_NE("", run.circ) << run.log;
  EXPECT_EQ(1, count_of(run.log, "Callback: Sending padding to origin "
                                 "circuit " + run.circ + " (10)"))
      << run.log;
  EXPECT_EQ(1, count_of(run.log,
                        "Got padding cell on origin circuit " + run.circ + "."))
      << run.log;

  const struct {
    const char *name;
    const char *line;
  } middle_rows[] = {
      {"machine set up", "Registering machine relay_rp_circ to non-origin "
                         "circ (1)"},
      {"padding sent", "Callback: Sending padding to circuit (1)"},
      {"padding received", "Got padding cell on non-origin circuit"},
  };
  for (const auto &row : middle_rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(1, count_of(run.middle_log, row.line)) << run.middle_log;
  }
}

// The consensus switch: the same intro circuit on a network whose
// consensus disables padding negotiates nothing.
class PaddingDisabledNetwork : public OwnTestNetwork {};

TEST_F(PaddingDisabledNetwork, ConsensusSwitchStartsNoMachine) {
  dirdocs_testnet_request req;
  req.params = {"circpad_padding_disabled=1"};
  make_network(req, "unused.txt", "");
  std::vector<std::unique_ptr<vek_process>> relays;
  for (const dirdocs_testnet::process &r : net_.relays)
    relays.push_back(start_daemon(r));
  for (const dirdocs_testnet::process &r : net_.relays)
    ASSERT_TRUE(wait_until_linkable(scratch_, r)) << r.name;

  int status = 0;
  const std::string log = probe_as_client(
      scratch_, "padding-off", net_,
      padding_probe_args({&net_.relays[0], &net_.relays[1], &net_.relays[2]},
                         7),
      &status);
  EXPECT_EQ(0, status) << log;
  EXPECT_NE(std::string::npos, log.find("circuit open")) << log;
  EXPECT_EQ(std::string::npos, log.find("Negotiating padding")) << log;
  const std::string middle_log =
      file_bytes(net_.relays[1].data_dir / "info.log");
  EXPECT_EQ(std::string::npos, middle_log.find("Registering machine"))
      << middle_log;
  for (auto &r : relays)
    stop(*r);
}

}  // namespace
}  // namespace testnet
