#include "lib/err/util_bug.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "err_capture.h"

namespace {

using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A logger standing in for lib/log: records every line, and counts bugs
// the way the logger does.
struct LoggedLine {
  int severity;
  log_domain_mask_t domain;
  std::string func;
  std::string text;
};
std::vector<LoggedLine> *logged = nullptr;

std::string vformat_line(const char *fmt, va_list ap) {
  char buf[2048];
  vsnprintf(buf, sizeof(buf), fmt, ap);
  return buf;
}

void fake_log_fn(int severity, log_domain_mask_t domain, const char *func,
                 const char *fmt, ...) {
  if ((domain & LD_BUG) && severity >= LOG_WARN)
    vek_bug_increment_count_();
  va_list ap;
  va_start(ap, fmt);
  logged->push_back({severity, domain, func, vformat_line(fmt, ap)});
  va_end(ap);
}

void fake_vek_log(int severity, log_domain_mask_t domain, const char *fmt,
                  ...) {
  va_list ap;
  va_start(ap, fmt);
  logged->push_back({severity, domain, "", vformat_line(fmt, ap)});
  va_end(ap);
}

class BugReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logged = &lines_;
    vek_err_set_log_functions(fake_log_fn, fake_vek_log, nullptr);
    vek_bug_init_counter();
  }
  void TearDown() override {
    vek_err_set_log_functions(nullptr, nullptr, nullptr);
    logged = nullptr;
  }
  std::vector<LoggedLine> lines_;
};

int guarded(int *p) {
  if (BUG(p == nullptr))
    return -1;
  return *p;
}

TEST_F(BugReportTest, BugReportsAndCountsTwice) {
  int v = 7;
  EXPECT_EQ(7, guarded(&v));
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(0u, vek_bug_get_count());

  EXPECT_EQ(-1, guarded(nullptr));
  EXPECT_EQ(2u, vek_bug_get_count());
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_EQ(LOG_WARN, lines_[0].severity);
  EXPECT_EQ(LD_BUG, lines_[0].domain);
  EXPECT_EQ("vek_bug_occurred_", lines_[0].func);
  EXPECT_THAT(lines_[0].text,
              ContainsRegex(".*lib/err/util_bug_test.cc:[0-9]+: guarded: "
                            "Non-fatal assertion !\\(p == nullptr\\) "
                            "failed\\.$"));
  // The backtrace header ends with the line number: no " : " separator
  // follows when there is no message.
  EXPECT_THAT(lines_[1].text,
              ContainsRegex(": Non-fatal assertion !\\(p == nullptr\\) failed "
                            "in guarded at .*util_bug_test.cc:[0-9]+\\. "
                            "Stack trace:$"));
}

TEST_F(BugReportTest, MessageFollowsSeparator) {
  vek_assertf_nonfatal(1 == 2, "value %d", 42);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_THAT(lines_[1].text,
              ContainsRegex("failed in TestBody at .*:[0-9]+ : value 42\\. "
                            "Stack trace:$"));
}

TEST_F(BugReportTest, OnceOnlySiteLogsFirstAndCountsEvery) {
  for (int i = 0; i < 3; ++i) {
    IF_BUG_ONCE(i >= 0) { continue; }
    ADD_FAILURE() << "the block must run whenever the condition holds";
  }
  size_t warnings = 0;
  for (const LoggedLine &line : lines_) {
    if (line.func == "vek_bug_occurred_") {
      ++warnings;
      EXPECT_THAT(line.text,
                  EndsWith(" (Future instances of this warning will be "
                           "silenced.)"));
    }
  }
  EXPECT_EQ(1u, warnings);
  EXPECT_EQ(4u, vek_bug_get_count());  // three events plus one line
}

TEST_F(BugReportTest, UnreachedLine) {
  vek_assert_nonfatal_unreached();
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_THAT(lines_[0].text,
              ContainsRegex(": TestBody: This line should not have been "
                            "reached\\.$"));
  EXPECT_THAT(lines_[1].text,
              ContainsRegex("Line unexpectedly reached at TestBody at "
                            ".*util_bug_test.cc:[0-9]+\\. Stack trace:$"));
}

TEST_F(BugReportTest, BacktraceHasFrames) {
  log_backtrace_impl(LOG_WARN, LD_BUG, "checking", fake_vek_log);
  ASSERT_GE(lines_.size(), 2u);
  EXPECT_THAT(lines_[0].text, EndsWith(": checking. Stack trace:"));
  EXPECT_THAT(lines_[1].text, StartsWith("    "));
}

TEST(BugFallbackTest, BeforeLoggingReportsGoToErrorDescriptors) {
  ErrCapture cap;
  vek_bug_init_counter();
  vek_assert_nonfatal(2 < 1);
  std::string out = cap.take();
  EXPECT_THAT(out,
              ContainsRegex("vek_bug_occurred_: .*lib/err/util_bug_test.cc:"));
  EXPECT_THAT(out, HasSubstr("Non-fatal assertion !(2 < 1) failed in "));
  EXPECT_EQ(2u, vek_bug_get_count());
}

void fail_fatally(int x) { vek_assertf(x > 5, "x was %d", x); }

TEST(FatalAssertDeathTest, LogsBothLinesThenAborts) {
  EXPECT_DEATH(fail_fatally(3),
               "vek_assertion_failed_: .*lib/err/util_bug_test.cc:[0-9]+: "
               "fail_fatally: Assertion x > 5 failed; aborting\\.\n"
               ".*: Assertion x > 5 failed in fail_fatally at "
               ".*lib/err/util_bug_test.cc:[0-9]+: x was 3\\. Stack trace:");
}

TEST(FatalAssertDeathTest, PassingAssertionsDoNothing) {
  fail_fatally(6);
  vek_assert(true);
}

}  // namespace
