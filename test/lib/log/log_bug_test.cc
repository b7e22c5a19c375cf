// Bug reports and fatal assertions of lib/err go through the logger once
// logging is initialised, and count as the failure grades say.
#include <string>

#include "lib/err/util_bug.h"
#include "log_test_util.h"

namespace {

TEST_F(LogTest, BugLinesCountAtWarnAndBelow) {
  add_capture();
  struct row {
    const char *name;
    int severity;
    log_domain_mask_t domain;
    uint64_t added;
  };
  // A line counts when its domain includes LD_BUG, alone or with others, and its severity is warn
  // or milder. LOG_ERR in LD_BUG adds nothing.
  const row rows[] = {
      {"warn in BUG", LOG_WARN, LD_BUG, 1},
      {"notice in BUG and NET", LOG_NOTICE, LD_BUG | LD_NET, 1},
      {"debug in BUG", LOG_DEBUG, LD_BUG, 1},
      {"err in BUG", LOG_ERR, LD_BUG, 0},
      {"warn elsewhere", LOG_WARN, LD_GENERAL, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    uint64_t before = vek_bug_get_count();
    log_fn_(r.severity, r.domain, "fn", "x");
    EXPECT_EQ(vek_bug_get_count() - before, r.added);
  }
  uint64_t before = vek_bug_get_count();
  vek_log(LOG_WARN, LD_BUG, "vek_log does not count");
  EXPECT_EQ(vek_bug_get_count(), before);
}

TEST_F(LogTest, FilteredBugLinesStillCount) {
  add_capture(LOG_ERR);
  // The sole destination takes errors alone, so the info line is written nowhere and yet is
  // counted.
  uint64_t before = vek_bug_get_count();
  log_fn_(LOG_INFO, LD_BUG, "fn", "nobody takes info");
  EXPECT_EQ(vek_bug_get_count() - before, 1u);
}

TEST_F(LogTest, NonFatalReportCountsTwiceAndLogsThroughLogger) {
  std::string path = add_capture();
  uint64_t before = vek_bug_get_count();
  int value = 3;
  EXPECT_TRUE(BUG(value > 2));
  // One count is for the event and one for the warning line it logs in LD_BUG.
  EXPECT_EQ(vek_bug_get_count() - before, 2u);
  auto lines = read_lines(path);
  ASSERT_GE(lines.size(), 3u);  // header, report, backtrace lines
  std::string report = after_prefix(lines[1], "warn");
  EXPECT_EQ(report.rfind("vek_bug_occurred_: Bug: ", 0), 0u) << report;
  EXPECT_NE(report.find(": Non-fatal assertion !(value > 2) failed."),
            std::string::npos)
      << report;
  // The expected ending is 19 characters long. The number and the text must both change when the
  // version string does.
  EXPECT_EQ(report.substr(report.size() - 19), " (on Vek 0.4.9.18 )");
}

TEST_F(LogTest, OnceOnlyReportLogsOnce) {
  std::string path = add_capture();
  uint64_t before = vek_bug_get_count();
  for (int i = 0; i < 3; ++i) {
    // The condition holds in all three rounds: each is counted as an event, but just the first is
    // logged.
    IF_BUG_ONCE(i >= 0) {}
  }
  // Three events plus the one warning line.
  EXPECT_EQ(vek_bug_get_count() - before, 4u);
  int reports = 0;
  for (const std::string &line : read_lines(path)) {
    // The report line; the backtrace header repeats the text without the
    // function name.
    if (line.find("vek_bug_occurred_: Bug: ") != std::string::npos) {
      ++reports;
      EXPECT_NE(line.find("(Future instances of this warning will be "
                          "silenced.)"),
                std::string::npos);
    }
  }
  EXPECT_EQ(reports, 1);
}

TEST_F(LogTest, FatalAssertionLogsThroughLoggerAndAborts) {
  log_severity_list_t sev;
  set_log_severity_config(LOG_ERR, LOG_ERR, &sev);
  // EXPECT_DEATH matches what the dying child process writes to standard error, so the logger has
  // to write there and not to a capture file.
  add_stream_log(&sev, "<stderr>", 2);
  EXPECT_DEATH(
      {
        int broken = 0;
        vek_assert(broken == 1);
      },
      "\\[err\\] vek_assertion_failed_: Bug: .*Assertion broken == 1 failed; "
      "aborting.");
}

}  // namespace
