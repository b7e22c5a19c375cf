/*
 * Pins how separate relay options combine into the answers of the mode and bandwidth functions.
 * Three of the tests walk a table: each row fills a fresh zeroed or_options_t, which is passed to
 * the functions and compared with the row's expected answers, so nothing carries over between
 * rows. The test of RefuseUnknownExits instead steps one object through its three values.
 */
#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/relay/relay_config.h"
#include "feature/relay/routermode.h"

namespace {

TEST(RouterMode, ServerAndPublicServerAndBridgeStatistics) {
  struct row_t {
    const char *name;
    bool orport, client_only, bridge, record_by_country;
    bool server, public_server, record_bridge;
  };
  // A set ORPort makes a server unless ClientOnly is also set. BridgeRelay keeps the server role
  // but takes away the public one, and country statistics need both a bridge and
  // BridgeRecordUsageByCountry, so the option alone does nothing for the client and the plain
  // relay.
  const row_t rows[] = {
      {"client", false, false, false, true, false, false, false},
      {"relay", true, false, false, true, true, true, false},
      {"relay told to be a client", true, true, false, true, false, false,
       false},
      {"bridge", true, false, true, true, true, false, true},
      {"bridge without country statistics", true, false, true, false, true,
       false, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    options.ORPort_set = row.orport;
    options.ClientOnly = row.client_only;
    options.BridgeRelay = row.bridge;
    options.BridgeRecordUsageByCountry = row.record_by_country;
    EXPECT_EQ(row.server, server_mode(&options));
    EXPECT_EQ(row.public_server, public_server_mode(&options));
    EXPECT_EQ(row.record_bridge, should_record_bridge_info(&options));
  }
}

TEST(RouterMode, DirectoryServer) {
  struct row_t {
    const char *name;
    bool dircache, dirport, orport;
    uint64_t rate, relay_rate;
    bool dir_server;
  };
  // The rows use 51200 and 51199, which pins the limit as inclusive.
  constexpr uint64_t kLeast = 51200;
  // DirCache is needed in every case. With it, a DirPort is enough even at rate 0, while a bare
  // ORPort also needs the bandwidth. A relayed rate of 0 means unset and is passed over, but a
  // nonzero one must reach the limit too: 51200 with 51199 fails.
  const row_t rows[] = {
      {"DirPort", true, true, false, 0, 0, true},
      {"DirPort without DirCache", false, true, true, kLeast, 0, false},
      {"relay with enough bandwidth", true, false, true, kLeast, 0, true},
      {"relay just below", true, false, true, kLeast - 1, 0, false},
      {"relayed rate too low", true, false, true, kLeast, kLeast - 1, false},
      {"relayed rate enough", true, false, true, kLeast, kLeast, true},
      {"client", true, false, false, kLeast, 0, false},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    options.DirCache = row.dircache;
    options.DirPort_set = row.dirport;
    options.ORPort_set = row.orport;
    options.BandwidthRate = row.rate;
    options.RelayBandwidthRate = row.relay_rate;
    EXPECT_EQ(row.dir_server, dir_server_mode(&options));
  }
}

TEST(RouterMode, RefuseUnknownExitsFollowsTheOptionElseTheNetwork) {
  or_options_t options{};
  options.RefuseUnknownExits = 0;
  EXPECT_FALSE(should_refuse_unknown_exits(&options));
  options.RefuseUnknownExits = 1;
  EXPECT_TRUE(should_refuse_unknown_exits(&options));
  options.RefuseUnknownExits = -1;  // auto: the network's default, 1
  EXPECT_TRUE(should_refuse_unknown_exits(&options));
}

TEST(RouterMode, EffectiveBandwidth) {
  struct row_t {
    const char *name;
    uint64_t rate, burst, max_advertised, relay_rate, relay_burst;
    uint32_t want_rate, want_burst;
  };
  // The rate is the smallest of the limits that are set, a relayed limit of 0 being skipped.
  // MaxAdvertisedBandwidth lowers the rate alone: with 1000, 2000 and a cap of 800 the rate
  // becomes 800 and the burst stays 2000.
  const row_t rows[] = {
      {"plain", 1000, 2000, 5000, 0, 0, 1000, 2000},
      {"advertised cap", 1000, 2000, 800, 0, 0, 800, 2000},
      {"relayed limits smaller", 1000, 2000, 5000, 700, 900, 700, 900},
      {"relayed limits larger are ignored", 1000, 2000, 5000, 3000, 4000,
       1000, 2000},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    options.BandwidthRate = row.rate;
    options.BandwidthBurst = row.burst;
    options.MaxAdvertisedBandwidth = row.max_advertised;
    options.RelayBandwidthRate = row.relay_rate;
    options.RelayBandwidthBurst = row.relay_burst;
    EXPECT_EQ(row.want_rate, relay_get_effective_bwrate(&options));
    EXPECT_EQ(row.want_burst, relay_get_effective_bwburst(&options));
  }
}

}  // namespace
