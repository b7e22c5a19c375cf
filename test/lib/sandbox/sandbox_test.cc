/*
 * Checks the set of permitted file accesses that a caller fills before starting the sandbox: the
 * allow calls record paths through a pointer to the caller's slot, and queries look them up by
 * kind and path. The last test shows that starting the sandbox here merely logs that the feature
 * is disabled.
 */
#include "lib/sandbox/sandbox.h"

#include <gtest/gtest.h>

#include <string>

#include "support/log_capture.h"

namespace {

TEST(Sandbox, AllowCallsRecordCopiesByKind) {
  sandbox_cfg_t *cfg = nullptr;  // an empty slot gets a set on first use
  std::string name = "/data/state";
  EXPECT_EQ(0, sandbox_cfg_allow_open_filename(&cfg, name.c_str()));
  ASSERT_NE(nullptr, cfg);
  EXPECT_EQ(0, sandbox_cfg_allow_openat_filename(&cfg, "/c/cached-status"));
  EXPECT_EQ(0, sandbox_cfg_allow_opendir_dirname(&cfg, "/d"));
  EXPECT_EQ(0, sandbox_cfg_allow_stat_filename(&cfg, "/s"));
  EXPECT_EQ(0, sandbox_cfg_allow_chown_filename(&cfg, "/sock"));
  EXPECT_EQ(0, sandbox_cfg_allow_chmod_filename(&cfg, "/sock"));
  EXPECT_EQ(0, sandbox_cfg_allow_rename(&cfg, "/a.tmp", "/a"));
  name.assign("overwritten");  // the set kept its own copy

  // Seven calls give seven entries: "/sock" counts once for chown and once for chmod, while the
  // two paths of a rename share one entry.
  EXPECT_EQ(7u, sandbox_cfg_size(cfg));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPEN, "/data/state"));
  // Permission for one kind of access does not carry over to another, even for the same path.
  EXPECT_FALSE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_STAT, "/data/state"));
  EXPECT_TRUE(
      sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPENAT, "/c/cached-status"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPENDIR, "/d"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_STAT, "/s"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_CHOWN, "/sock"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_CHMOD, "/sock"));
  EXPECT_TRUE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_RENAME, "/a.tmp", "/a"));
  // A rename is allowed in one direction only.
  EXPECT_FALSE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_RENAME, "/a", "/a.tmp"));
  // Without its second path a rename query matches nothing.
  EXPECT_FALSE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_RENAME, "/a.tmp"));
  sandbox_cfg_free(cfg);
  EXPECT_EQ(nullptr, cfg);
}

TEST(Sandbox, MissingSlotOrNameIsHandled) {
  sandbox_cfg_t *cfg = sandbox_cfg_new();
  EXPECT_EQ(0u, sandbox_cfg_size(cfg));
  // A refused call must leave nothing behind. For the rename this means that its valid first path
  // is not recorded alone, so the size stays 0.
  EXPECT_EQ(-1, sandbox_cfg_allow_open_filename(&cfg, nullptr));
  EXPECT_EQ(-1, sandbox_cfg_allow_rename(&cfg, "/a", nullptr));
  EXPECT_EQ(0u, sandbox_cfg_size(cfg));
  // No slot: nothing to record into, nothing fails.
  EXPECT_EQ(0, sandbox_cfg_allow_open_filename(nullptr, "/a"));
  EXPECT_EQ(0, sandbox_cfg_allow_rename(nullptr, "/a", "/b"));
  EXPECT_EQ(0u, sandbox_cfg_size(nullptr));
  EXPECT_FALSE(sandbox_cfg_allows(nullptr, SANDBOX_ACCESS_OPEN, "/a"));
  EXPECT_FALSE(sandbox_cfg_allows(cfg, SANDBOX_ACCESS_OPEN, nullptr));
  sandbox_cfg_free(cfg);
  sandbox_cfg_free(cfg);  // null is accepted
}

TEST(Sandbox, InitOnlyWarns) {
  log_capture logs;
  sandbox_cfg_t *cfg = sandbox_cfg_new();
  // Success here does not mean that anything is enforced; sandbox_is_active tells the real state.
  EXPECT_EQ(0, sandbox_init(cfg));
  EXPECT_TRUE(logs.has("Currently, sandboxing is only implemented on Linux. "
                       "The feature is disabled on your platform."));
  EXPECT_EQ(0, sandbox_is_active());
  sandbox_cfg_free(cfg);
}

}  // namespace
