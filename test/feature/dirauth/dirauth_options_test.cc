// The directory-authority option block: defaults, and the normalising and
// validating hooks run by the configuration manager's pipeline.
#include <gtest/gtest.h>

#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/dirauth_options_st_vars.h"
#include "feature/nodelist/routerset.h"
#include "lib/confmgt/confmgt.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"

namespace {

// Drives one authority option block straight through the configuration manager, without main
// options around it. SetUp creates and freezes a manager, allocates the block and fills in the
// defaults. A test then feeds configuration text to assign_and_validate, which reads it into opts
// and leaves the validation message in msg. Nothing resets opts between two calls, so later text
// lands on top of what earlier text set.
struct dirauth_block : testing::Test {
  void SetUp() override {
    test_install_siphash_key();
    mgr = config_mgr_new(&dirauth_options_fmt);
    config_mgr_freeze(mgr);
    opts = static_cast<dirauth_options_t *>(config_new(mgr));
    config_init(mgr, opts);
  }
  void TearDown() override {
    config_free(mgr, opts);
    config_mgr_free(mgr);
    dirauth_options_forget();
  }
  // Assigns TEXT and validates; returns config_validate's result and
  // keeps its message.
  int assign_and_validate(const char *text) {
    config_line_t *lines = nullptr;
    EXPECT_EQ(0, config_get_lines(text, &lines, 0));
    char *amsg = nullptr;
    EXPECT_EQ(0, config_assign(mgr, opts, lines, 0, &amsg)) << amsg;
    vek_free(amsg);
    config_free_lines(lines);
    // Drops the previous call's message before config_validate writes a new one, so calling this
    // in a loop does not leak.
    vek_free(msg);
    return config_validate(mgr, nullptr, opts, &msg);
  }
  config_mgr_t *mgr = nullptr;
  dirauth_options_t *opts = nullptr;
  char *msg = nullptr;
  ~dirauth_block() override { vek_free(msg); }
};

TEST_F(dirauth_block, Defaults) {
  // Adding or removing an option changes this count and stops the test here, before the defaults
  // are compared.
  ASSERT_EQ(34, dirauth_options_vars_n_rows);
  EXPECT_EQ(100u * 1024, opts->AuthDirFastGuarantee);
  EXPECT_EQ(2u * 1024 * 1024, opts->AuthDirGuardBWGuarantee);
  EXPECT_EQ(2, opts->AuthDirMaxServersPerAddr);
  EXPECT_EQ(500, opts->MinMeasuredBWsForAuthToIgnoreAdvertised);
  EXPECT_EQ(96 * 3600, opts->MinUptimeHidServDirectoryV2);
  EXPECT_DOUBLE_EQ(0.98, opts->AuthDirVoteGuardGuaranteeWFU);
  EXPECT_EQ(1, opts->AuthDirRejectRequestsUnderLoad);
  EXPECT_EQ(nullptr, opts->TestingDirAuthVoteGuard);
  EXPECT_EQ(0, config_validate(mgr, nullptr, opts, &msg)) << msg;
}

TEST_F(dirauth_block, GuardFractionBounds) {
  struct row_t {
    const char *value;
    int result;
  };
  // Both ends of the range are allowed: 0 and 1.0 pass, 1.5 and -0.1 are refused. Each row
  // overwrites the value the previous one left in opts.
  const row_t rows[] = {{"0", 0}, {"1.0", 0}, {"1.5", -4}, {"-0.1", -4}};
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.value);
    std::string line =
        std::string("AuthDirVoteGuardBwThresholdFraction ") + row.value + "\n";
    EXPECT_EQ(row.result, assign_and_validate(line.c_str()));
    if (row.result) {
      EXPECT_STREQ("Guard bandwdith threshold fraction is invalid.", msg);
    }
  }
}

TEST_F(dirauth_block, RecommendedVersionsFillTheRoleLists) {
  EXPECT_EQ(-4, assign_and_validate("VersioningAuthoritativeDirectory 1\n"));
  EXPECT_STREQ(
      "Versioning authoritative dir servers must set Recommended*Versions.",
      msg);
  EXPECT_EQ(0, assign_and_validate("RecommendedVersions 0.4.9.18\n"
                                   "RecommendedServerVersions 0.4.9.17\n"));
  ASSERT_NE(nullptr, opts->RecommendedClientVersions);
  EXPECT_STREQ("0.4.9.18", opts->RecommendedClientVersions->value);
  EXPECT_STREQ("0.4.9.17", opts->RecommendedServerVersions->value);
}

// MinimalAcceptedServerVersion (default 0.4.9.1-alpha) against itself, our
// own version (0.4.9.18) and the versions recommended to relays.
TEST_F(dirauth_block, MinimalAcceptedServerVersion) {
  struct row_t {
    const char *name;
    const char *lines;
    const char *message;  // null: accepted
  };
  const row_t rows[] = {
      {"defaults", "", nullptr},
      {"not a version", "MinimalAcceptedServerVersion nonsense\n",
       "Invalid MinimalAcceptedServerVersion"},
      {"newer than us", "MinimalAcceptedServerVersion 0.5.0.1\n",
       "MinimalAcceptedServerVersion wants to reject the version this node "
       "is running"},
      {"a recommended relay version older",
       "RecommendedServerVersions 0.4.8.9,0.4.9.18\n",
       "MinimalAcceptedServerVersion wants to reject a recommended version"},
      {"old client versions are fine",
       "RecommendedServerVersions 0.4.9.18\n"
       "RecommendedClientVersions 0.4.8.9\n",
       nullptr},
      {"unparseable relay versions only warn",
       "RecommendedServerVersions banana,0.4.9.18\n", nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a fresh block, otherwise the RecommendedServerVersions of one row would still
    // be set when the next is validated.
    config_free(mgr, opts);
    opts = static_cast<dirauth_options_t *>(config_new(mgr));
    config_init(mgr, opts);
    log_capture logs;
    const int r = assign_and_validate(row.lines);
    if (row.message) {
      EXPECT_EQ(-4, r);
      EXPECT_STREQ(row.message, msg);
    } else {
      EXPECT_EQ(0, r) << msg;
    }
    if (strstr(row.lines, "banana")) {
      EXPECT_TRUE(logs.has(LOG_WARN, "Found unparseable version in "
                                     "RecommendedServerVersions"));
      EXPECT_TRUE(logs.has(LOG_WARN, "Recommended version \"banana\" does "
                                     "not look valid."));
    }
  }
}

TEST_F(dirauth_block, GuaranteesAreCappedLikeBandwidths) {
  // 2 GB is 2147483648, one above the maximum, and ends up as 2147483647. 3 GB is 3221225472 and
  // the message shows it less one, so taking one off helps only the value just past the limit;
  // larger ones are refused, here with -5 instead of -4.
  EXPECT_EQ(0, assign_and_validate("AuthDirFastGuarantee 2 GB\n"));
  EXPECT_EQ(2147483647u, opts->AuthDirFastGuarantee);
  EXPECT_EQ(-5, assign_and_validate("AuthDirGuardBWGuarantee 3 GB\n"));
  EXPECT_STREQ("AuthDirGuardBWGuarantee (3221225471) must be at most "
               "2147483647",
               msg);
}

TEST_F(dirauth_block, LongReachabilityLearningOnlyWarns) {
  log_capture logs;
  EXPECT_EQ(0, assign_and_validate(
                   "TestingAuthDirTimeToLearnReachability 3 hours\n"));
  EXPECT_TRUE(logs.has("TestingAuthDirTimeToLearnReachability is insanely "
                       "high."));
}

TEST_F(dirauth_block, RouterListsAndTheInstalledBlock) {
  EXPECT_EQ(0, assign_and_validate("AuthDirVoteGuard relay1,relay2\n"));
  EXPECT_EQ(2, routerset_len(opts->AuthDirVoteGuard));
  // The block itself is installed, not a copy: the getter returns the same pointer, and the
  // fixture still frees it.
  EXPECT_EQ(0, dirauth_set_options(opts));
  EXPECT_EQ(opts, dirauth_get_options());
  EXPECT_TRUE(dirauth_should_reject_requests_under_load());
}

}  // namespace
