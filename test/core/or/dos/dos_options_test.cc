// The DoS option block through its own manager: defaults, values, and the
// installed block.
#include <gtest/gtest.h>

#include "core/or/dos/dos_options.h"
#include "core/or/dos/dos_options_st_vars.h"
#include "lib/confmgt/confmgt.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"

namespace {

// Runs the DoS options through the generic config manager. For each test the fixture builds and
// freezes a manager from dos_options_fmt, then allocates a block and fills in the defaults; the
// tests read that block, assign parsed lines to it, or install it. Teardown frees the block while
// its manager still exists, then drops the installed pointer, which the last test leaves aimed at
// that block.
struct dos_block : testing::Test {
  void SetUp() override {
    test_install_siphash_key();
    mgr = config_mgr_new(&dos_options_fmt);
    config_mgr_freeze(mgr);
    opts = static_cast<dos_options_t *>(config_new(mgr));
    config_init(mgr, opts);
  }
  void TearDown() override {
    config_free(mgr, opts);
    config_mgr_free(mgr);
    dos_options_forget();
  }
  config_mgr_t *mgr = nullptr;
  dos_options_t *opts = nullptr;
};

TEST_F(dos_block, DefaultsLeaveEverythingToTheConsensus) {
  ASSERT_EQ(21, dos_options_vars_n_rows);
  EXPECT_EQ(-1, opts->DoSConnectionEnabled);
  EXPECT_EQ(-1, opts->DoSCircuitCreationEnabled);
  EXPECT_EQ(-1, opts->DoSRefuseSingleHopClientRendezvous);
  EXPECT_EQ(-1, opts->DoSStreamCreationEnabled);
  EXPECT_EQ(-1, opts->DoSBeginDirRateEnabled);
  EXPECT_EQ(0, opts->DoSCircuitCreationBurst);
  EXPECT_EQ(0, opts->DoSConnectionConnectDefenseTimePeriod);
  // A minimal dump leaves out options that still hold their defaults, so an untouched block gives
  // an empty string.
  char *dump = config_dump(mgr, nullptr, opts, true, false);
  EXPECT_STREQ("", dump);
  vek_free(dump);
}

TEST_F(dos_block, ValuesAndTheirDomains) {
  config_line_t *lines = nullptr;
  ASSERT_EQ(0, config_get_lines("DoSCircuitCreationEnabled 1\n"
                                "DoSCircuitCreationDefenseTimePeriod 2 hours\n"
                                "DoSStreamCreationDefenseType 3\n",
                                &lines, 0));
  char *msg = nullptr;
  ASSERT_EQ(0, config_assign(mgr, opts, lines, 0, &msg)) << msg;
  config_free_lines(lines);
  EXPECT_EQ(1, opts->DoSCircuitCreationEnabled);
  // Intervals are stored in seconds: 2 * 3600 = 7200.
  EXPECT_EQ(7200, opts->DoSCircuitCreationDefenseTimePeriod);
  EXPECT_EQ(3, opts->DoSStreamCreationDefenseType);

  ASSERT_EQ(0, config_get_lines("DoSBeginDirRate -5\n", &lines, 0));
  // A negative rate is outside the option's domain, so the assignment fails and leaves a message
  // that the test has to free.
  EXPECT_EQ(-2, config_assign(mgr, opts, lines, 0, &msg));
  vek_free(msg);
  config_free_lines(lines);
}

TEST_F(dos_block, InstalledBlock) {
  // This must come before dos_set_options(), since the getter dies while no block is installed.
  // The death test runs it in a child process, so the test itself goes on.
  EXPECT_DEATH(
      with_errors_on_stderr([] { (void)dos_get_options(); }),
      "global_dos_options");
  EXPECT_EQ(0, dos_set_options(opts));
  EXPECT_EQ(opts, dos_get_options());
}

}  // namespace
