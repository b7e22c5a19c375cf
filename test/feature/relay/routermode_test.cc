#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/relay/routermode.h"

namespace {

TEST(RouterMode, ServerAndPublicServerAndBridgeStatistics) {
  struct row_t {
    const char *name;
    bool orport, client_only, bridge, record_by_country;
    bool server, public_server, record_bridge;
  };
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

}  // namespace
