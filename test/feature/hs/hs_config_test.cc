// The onion-service option checks that option validation runs.
#include "feature/hs/hs_config.h"

#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/hs/hs_service.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"

namespace {

TEST(HsConfig, ServiceBlocksStartWithTheirDirectory) {
  log_capture logs;
  or_options_t o{};
  EXPECT_EQ(0, hs_config_service_all(&o, 1));
  config_line_append(&o.RendConfigLines, "HiddenServicePort", "80");
  EXPECT_EQ(-1, hs_config_service_all(&o, 1));
  EXPECT_TRUE(logs.has(LOG_WARN,
                       "HiddenServicePort with no preceding "
                       "HiddenServiceDir directive"));
  config_free_lines(o.RendConfigLines);
  config_line_append(&o.RendConfigLines, "hiddenservicedir", "/tmp/hs");
  config_line_append(&o.RendConfigLines, "HiddenServicePort", "80");
  EXPECT_EQ(0, hs_config_service_all(&o, 1));
  EXPECT_EQ(0, hs_config_client_auth_all(&o, 1));
  config_free_lines(o.RendConfigLines);
}

TEST(HsConfig, ModesFollowTheirOptions) {
  or_options_t o{};
  EXPECT_FALSE(hs_service_non_anonymous_mode_enabled(&o));
  EXPECT_FALSE(hs_service_allow_non_anonymous_connection(&o));
  o.HiddenServiceNonAnonymousMode = 1;
  o.HiddenServiceSingleHopMode = 1;
  EXPECT_TRUE(hs_service_non_anonymous_mode_enabled(&o));
  EXPECT_TRUE(hs_service_allow_non_anonymous_connection(&o));
}

}  // namespace
