// Introduction and rendezvous points on relay daemons on loopback
// (exit_relays_fixture.h): a probe plays an onion service and a client on
// two circuits to the same relay and reads what the relay passes on.
// INTRODUCE1 goes to the service byte for byte and is acknowledged; an
// unknown key, an over-long cell, a reused or single-hop client circuit
// are each answered or closed as they should; two rendezvous circuits are
// joined so that the end-to-end hop works across the join both ways. The
// probes run side by side; every wait is bounded.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "exit_relays_fixture.h"
#include "support/count_of.h"

namespace {

using namespace std::chrono_literals;

class OnionProbe : public ExitRelaysTest {};

TEST_F(OnionProbe, IntroductionAndRendezvousPoints) {
  // Both circuits go through relay A to relay C, or straight to C.
  const std::vector<int> two_hops = {0, 2};
  struct onion_case_t {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> lines;   // each printed exactly once
    std::vector<std::string> absent;  // never printed
  };
  const onion_case_t cases[] = {
      {"introduction",
       {"--intro"},
       {"\nintro-established\n", "\nintroduce2 same\n", "\nintroduce-ack 0\n",
        "\nservice open\n", "\nclient open\n"},
       {"\nservice closed", "\nclient closed"}},
      {"unknown authentication key",
       {"--intro", "--unknown-key"},
       {"\nintro-established\n", "\nintroduce-ack 1\n", "\nclient open\n"},
       {"\nintroduce2", "\nclient closed"}},
      {"over-long INTRODUCE1 keeps the circuit",
       {"--intro", "--cell-len", "491"},
       {"\nintro-established\n", "\nintroduce-ack 2\n", "\nclient open\n"},
       {"\nintroduce2", "\nclient closed"}},
      {"second INTRODUCE1 on one circuit",
       {"--intro", "--twice"},
       {"\nintroduce2 same\n", "\nintroduce-ack 0\n", "\nclient closed\n",
        "\nservice open\n"},
       {"\nclient open"}},
      {"single-hop client",
       {"--intro", "--one-hop", "client"},
       {"\nintro-established\n", "\nclient closed\n", "\nservice open\n"},
       {"\nintroduce-ack", "\nintroduce2"}},
      // A single onion service reaches its introduction points directly.
      {"single-hop service",
       {"--intro", "--one-hop", "service"},
       {"\nintro-established\n", "\nintroduce2 same\n", "\nintroduce-ack 0\n"},
       {"\nservice closed", "\nclient closed"}},
      {"rendezvous",
       {"--rendezvous"},
       {"\nrendezvous-established\n", "\nrendezvous2 ok\n", "\nspliced\n",
        "\nspliced back\n", "\nservice open\n", "\nclient open\n"},
       {"\nservice closed", "\nclient closed"}},
      {"19-byte cookie",
       {"--rendezvous", "--cell-len", "19"},
       {"\nclient closed\n"},
       {"\nrendezvous-established", "\nrendezvous2"}},
  };
  std::vector<std::unique_ptr<vek_process>> probes;
  for (const onion_case_t &c : cases) {
    std::vector<std::string> options = c.options;
    options.insert(options.end(), {"--hold", "1"});
    probes.push_back(start_probe(
        "probe" + std::to_string(probes.size()), two_hops, options));
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    const onion_case_t &c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(0, probes[i]->wait_exit(40s)) << probes[i]->log();
    const std::string log = probes[i]->log();
    for (const std::string &line : c.lines)
      EXPECT_EQ(1, count_of(log, line)) << line << "\n" << log;
    for (const std::string &word : c.absent)
      EXPECT_EQ(std::string::npos, log.find(word)) << word << "\n" << log;
    EXPECT_EQ(std::string::npos, log.find("\nunexpected")) << log;
    // One INTRODUCE1 gets one answer at most, whatever follows it.
    EXPECT_LE(count_of(log, "\nintroduce-ack "), 1) << log;
  }
}

}  // namespace
