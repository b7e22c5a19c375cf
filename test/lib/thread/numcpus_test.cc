/*
 * Feeds compute_num_cpus invented CPU counts and checks the number it picks and the lines it logs.
 * compute() leaves the two counts in file-level variables, because the reader is a plain function
 * with no state of its own, then installs that reader and runs the calculation. The fixture
 * captures the log meanwhile, and the last test goes back to the machine's own counts.
 */
#include <gtest/gtest.h>

#include "lib/thread/numcpus_internal.h"
#include "lib/thread/threads.h"
#include "support/log_capture.h"

namespace {

long fake_configured, fake_online;
void fake_reader(long *configured, long *online) {
  *configured = fake_configured;
  *online = fake_online;
}

class NumCpus : public ::testing::Test {
 protected:
  // The reader is process-wide, so a fake left in place would reach later tests.
  void TearDown() override { numcpus_set_reader_for_testing(nullptr); }
  int compute(long configured, long online) {
    fake_configured = configured;
    fake_online = online;
    numcpus_set_reader_for_testing(fake_reader);
    return compute_num_cpus();
  }
  log_capture lines;
};

TEST_F(NumCpus, ChoosesBetweenConfiguredAndOnline) {
  struct row {
    const char *name;
    long configured, online;
    int want;
    size_t log_lines;
  };
  // 3000000000 does not fit a 32-bit int, so it gives -1 like an unknown count.
  const row rows[] = {
      {"both agree", 4, 4, 4, 0},
      {"fewer online", 8, 4, 4, 1},
      {"more online", 4, 8, 8, 0},
      {"online unknown", 4, -1, 4, 0},
      {"configured unknown", -1, 6, 6, 0},
      {"neither", -1, -1, -1, 0},
      {"zero", 0, 0, -1, 0},
      {"too many to be true", 3000000000L, 3000000000L, -1, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    lines.clear();
    EXPECT_EQ(compute(r.configured, r.online), r.want);
    EXPECT_EQ(lines.size(), r.log_lines);
  }
}

TEST_F(NumCpus, FewerOnlineIsExplained) {
  EXPECT_EQ(compute(8, 4), 4);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.all()[0].msg,
            "compute_num_cpus: I think we have 8 CPUS, but only 4 of them "
            "are available. Telling Vek to only use 4. You can override "
            "this with the NumCPUs option");
}

TEST_F(NumCpus, CappedAt128OnceAndCached) {
  EXPECT_EQ(compute(256, 256), 128);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.all()[0].msg,
            "Wow!  I detected that you have 256 CPUs. I will not autodetect "
            "any more than 128, though.  If you want to configure more, set "
            "NumCPUs in your vekrc");
  // Called directly, without installing the reader again, so the capped result must come back with
  // no second message.
  EXPECT_EQ(compute_num_cpus(), 128);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(NumCpus, RealMachineHasSome) {
  numcpus_set_reader_for_testing(nullptr);
  int n = compute_num_cpus();
  EXPECT_GE(n, 1);
  EXPECT_LE(n, 128);
}

}  // namespace
