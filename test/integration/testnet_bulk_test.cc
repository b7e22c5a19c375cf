// Bulk data through the shared private network: a 10 MB random file
// fetched by curl through the client and all three relays arrives byte
// for byte. No speed is asserted; scripts/bench-throughput measures it.
#include <algorithm>
#include <string>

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
  EXPECT_EQ(0, status) << got.substr(0, 500);
  EXPECT_EQ(file.size(), got.size());
  EXPECT_TRUE(got == file) << "first difference at byte "
                           << first_difference(got, file);
}

}  // namespace
}  // namespace testnet
