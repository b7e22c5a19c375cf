// Bulk data through the shared private network: a 10 MB random file
// fetched by curl through the client and all three relays arrives byte
// for byte, so do 32 files fetched at once, each on a circuit of its own,
// and so does a file read by an application that stops reading for a
// while. No speed is asserted; scripts/bench-throughput measures it.
#include <algorithm>
#include <string>

#include "support/temp_dir.h"

#include "integration/testnet_fixture.h"

namespace testnet {
namespace {

// The offset of the first byte where A and B differ, or the shorter size.
size_t first_difference(const std::string &a, const std::string &b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i])
      return i;
  return n;
}

TEST_F(PrivateTestNetwork, ClientFetchesTenMegabytesThroughThreeRelaysIntact) {
  const std::string file = random_bytes(10 * 1024 * 1024);
  net_->site.put("bulk.bin", file);
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  int status = 0;
  // Generous: the daemons may run under sanitizers on a busy machine.
  const std::string got =
      curl(net_->url("bulk.bin"), &status, "--max-time 150");
  EXPECT_EQ(0, status) << got.substr(0, 500) << site_log();
  EXPECT_EQ(file.size(), got.size());
  EXPECT_TRUE(got == file) << "first difference at byte "
                           << first_difference(got, file);
}

// Many streams at once share the client's one link to its guard and its
// one loop: each is served, none takes another's bytes. The client
// isolates streams by SOCKS username, so each fetch has its own circuit.
TEST_F(PrivateTestNetwork, ThirtyTwoParallelFetchesArriveIntact) {
  constexpr int kFetches = 32;
  const std::string file = random_bytes(2 * 1024 * 1024);
  net_->site.put("parallel.bin", file);
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  temp_dir out;
  const std::string script = out.put(
      "fetch.sh",
      "failed=0\n"
      "for i in $(seq 1 " + std::to_string(kFetches) + "); do\n"
      "  curl -sS --socks5-hostname 127.0.0.1:" +
          std::to_string(net_->docs.client.port) +
          " --proxy-user fetch$i:x --max-time 200 -o " + out.path() +
          "/$i " + net_->url("parallel.bin") + " &\n"
      "done\n"
      "for job in $(jobs -p); do wait $job || failed=1; done\n"
      "exit $failed\n");
  int status = 0;
  const std::string said = run_output("bash " + script + " 2>&1", &status);
  EXPECT_EQ(0, status) << said << site_log();
  for (int i = 1; i <= kFetches; ++i) {
    const std::string got = slurp(out.sub(std::to_string(i)));
    EXPECT_EQ(file.size(), got.size()) << "fetch " << i;
    EXPECT_TRUE(got == file) << "fetch " << i << ": first difference at byte "
                             << first_difference(got, file);
  }
}

// The application takes the first megabyte, reads nothing for five
// seconds, then takes the rest: the client stops the exit meanwhile, and
// when the exit ends the stream the client still hands over everything it
// holds before it closes the connection.
TEST_F(PrivateTestNetwork, ClientDeliversWholeFileToAReaderThatPauses) {
  const std::string file = random_bytes(6 * 1024 * 1024);
  net_->site.put("paused.bin", file);
  ASSERT_TRUE(client_ready())
      << file_bytes(net_->docs.client.data_dir / "notice.log");
  // A reader that stops for a while is under test. dd with full blocks
  // takes exactly its count from the pipe, so the pause loses nothing;
  // pipefail keeps curl's status.
  const std::string reader =
      "{ dd bs=64k count=16 iflag=fullblock 2>/dev/null; sleep 5; cat; }";
  int status = 0;
  const std::string got = run_output(
      "bash -o pipefail -c 'curl -sS --socks5-hostname 127.0.0.1:" +
          std::to_string(net_->docs.client.port) + " --max-time 150 " +
          net_->url("paused.bin") + " | " + reader + "'",
      &status);
  EXPECT_EQ(0, status) << site_log();
  EXPECT_EQ(file.size(), got.size());
  EXPECT_TRUE(got == file) << "first difference at byte "
                           << first_difference(got, file);
}

}  // namespace
}  // namespace testnet
