#include "lib/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace {

TEST(Sandbox, DescriptionsAreAcceptedAndIgnored) {
  sandbox_cfg_t *cfg = sandbox_cfg_new();
  EXPECT_EQ(nullptr, cfg);
  for (sandbox_cfg_t **c : {&cfg, static_cast<sandbox_cfg_t **>(nullptr)}) {
    EXPECT_EQ(0, sandbox_cfg_allow_open_filename(c, "/a"));
    EXPECT_EQ(0, sandbox_cfg_allow_openat_filename(c, "/a"));
    EXPECT_EQ(0, sandbox_cfg_allow_opendir_dirname(c, "/d"));
    EXPECT_EQ(0, sandbox_cfg_allow_stat_filename(c, "/a"));
    EXPECT_EQ(0, sandbox_cfg_allow_chown_filename(c, "/a"));
    EXPECT_EQ(0, sandbox_cfg_allow_chmod_filename(c, "/a"));
    EXPECT_EQ(0, sandbox_cfg_allow_rename(c, "/a", "/b"));
  }
  EXPECT_EQ(nullptr, cfg);
}

TEST(Sandbox, InitOnlyWarns) {
  log_capture logs;
  EXPECT_EQ(0, sandbox_init(nullptr));
  EXPECT_TRUE(logs.has("Currently, sandboxing is only implemented on Linux. "
                       "The feature is disabled on your platform."));
  EXPECT_EQ(0, sandbox_is_active());
}

}  // namespace
