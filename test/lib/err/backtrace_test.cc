#include "lib/err/backtrace.h"

#include <gtest/gtest.h>

#include <csignal>

#include "lib/err/vekerr.h"
#include "lib/err/vekerr_sys.h"

namespace {

TEST(BacktraceHandler, VersionLabel) {
  ASSERT_EQ(0, configure_backtrace_handler("0.4.9.18"));
  EXPECT_STREQ("Vek 0.4.9.18", get_vek_backtrace_version());
  ASSERT_EQ(0, configure_backtrace_handler(nullptr));
  EXPECT_STREQ("Vek", get_vek_backtrace_version());
  clean_up_backtrace_handler();
}

TEST(BacktraceHandlerDeathTest, TooLongVersionIsRaw) {
  std::string v(130, 'v');
  EXPECT_DEATH(configure_backtrace_handler(v.c_str()),
               "snp_rv < \\(int\\)sizeof\\(version\\)");
}

void crash_with(int sig) {
  configure_backtrace_handler("0.4.9.18");
  raise(sig);
}

TEST(BacktraceHandlerDeathTest, CrashReportNamesSignal) {
  struct Row {
    const char *name;
    int sig;
    const char *pattern;
  };
  const Row rows[] = {
      {"SIGSEGV", SIGSEGV, "Vek 0.4.9.18 died: Caught signal 11\n"},
      {"SIGBUS", SIGBUS, "Vek 0.4.9.18 died: Caught signal 7\n"},
      {"SIGIO", SIGIO, "Vek 0.4.9.18 died: Caught signal 29\n"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_DEATH(crash_with(row.sig),
                 std::string("={60} T=[ 0-9]+\n") + row.pattern);
  }
}

// A logger that crashes while log_backtrace_impl holds the frame buffer.
void crashing_logger(int, log_domain_mask_t, const char *, ...) {
  raise(SIGSEGV);
}

TEST(BacktraceHandlerDeathTest, CrashWhileBufferIsHeldDoesNotBlock) {
  EXPECT_DEATH(
      {
        configure_backtrace_handler("0.4.9.18");
        log_backtrace_impl(LOG_WARN, LD_BUG, "busy", crashing_logger);
      },
      "Vek 0.4.9.18 died: Caught signal 11\n");
}

TEST(ErrSubsystem, RowAndHooks) {
  EXPECT_STREQ("err", sys_vekerr.name);
  EXPECT_EQ(-99, sys_vekerr.level);
  EXPECT_TRUE(sys_vekerr.supported);
  ASSERT_NE(nullptr, sys_vekerr.initialize);
  ASSERT_NE(nullptr, sys_vekerr.shutdown);
  int fds[] = {7, 8};
  vek_log_set_sigsafe_err_fds(fds, 2);
  EXPECT_EQ(0, sys_vekerr.initialize());
  const int *got;
  ASSERT_EQ(1, vek_log_get_sigsafe_err_fds(&got));
  EXPECT_EQ(2, got[0]);
  EXPECT_STREQ("Vek 0.4.9.18", get_vek_backtrace_version());
  sys_vekerr.shutdown();
}

}  // namespace
