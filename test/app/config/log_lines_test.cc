// Log lines: every destination, LogTimeGranularity rounding and
// TruncateLogFile.
#include <gtest/gtest.h>

#include <string>

#include "app/config/config_log.h"
#include "lib/log/log.h"
#include "options_lines_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// Runs options_init_logs on small options objects and checks its result, its warnings and the
// files it writes. The first two tests pass validate_only, so lines and granularity are checked
// without being acted on. The later ones go through act_on_logs, which opens the destinations for
// real and rolls them back before returning, so that a file can be read afterwards and no
// destination is left over for the next test.
TEST(LogLines, TimeGranularity) {
  // Values are milliseconds. One that neither divides 1000 nor is a multiple of it is raised to
  // the next that does: 30 becomes 40 (1000 / 40 = 25), 7 becomes 8, 300 becomes 500 and 1500
  // becomes 2000. 250 and 2000 already fit and stay.
  struct row_t {
    int asked;
    int result;
    int changed_to;  // 0: no warning
  } const rows[] = {
      {30, 0, 40},   {300, 0, 500}, {1500, 0, 2000}, {250, 0, 0},
      {2000, 0, 0},  {1, 0, 0},     {7, 0, 8},       {999, 0, 1000},
      {0, -1, 0},    {-5, -1, 0},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.asked);
    bare_options o;
    o->LogTimeGranularity = row.asked;
    log_capture capture;
    // Rounding is a correction and not a failure, so the result stays 0. Zero and negative values
    // have nothing to round to and are refused.
    EXPECT_EQ(row.result, options_init_logs(nullptr, o.get(), 1));
    if (row.result < 0) {
      EXPECT_TRUE(capture.has_message(
          LOG_WARN, "Log time granularity '" + std::to_string(row.asked) +
                        "' has to be positive."));
    } else if (row.changed_to) {
      EXPECT_TRUE(capture.has_message(
          LOG_WARN, "Log time granularity '" + std::to_string(row.asked) +
                        "' has to be either a divisor or a multiple of 1 "
                        "second. Changing to '" +
                        std::to_string(row.changed_to) + "'."));
    } else {
      EXPECT_FALSE(capture.has("Log time granularity"));
    }
  }
}

// Destination words are accepted in either case, and a file name may contain spaces. A second word
// that starts like a destination, such as files or stdoutx, gets the syntax message, while one
// like nowhere is reported as a bad log level.
TEST(LogLines, Destinations) {
  struct row_t {
    const char *value;
    int result;
    const char *warning;
  } const rows[] = {
      {"notice", 0, nullptr},
      {"notice stdout", 0, nullptr},
      {"[net,~dir]info-err STDERR", 0, nullptr},
      {"warn syslog", 0, nullptr},
      {"notice file /tmp/a b.log", 0, nullptr},
      {"notice FILE /tmp/x.log", 0, nullptr},
      {"bogus", -1, "Couldn't parse log levels in Log option 'Log bogus'"},
      {"notice files /tmp/x", -1,
       "Bad syntax on file Log option 'Log notice files /tmp/x'"},
      {"notice nowhere", -1,
       "Couldn't parse log levels in Log option 'Log notice nowhere'"},
      {"notice stdoutx", -1,
       "Bad syntax on file Log option 'Log notice stdoutx'"},
      {"notice syslog extra", -1,
       "Bad syntax on file Log option 'Log notice syslog extra'"},
      {"notice file", -1, "Bad syntax on file Log option 'Log notice file'"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.value);
    bare_options o;
    o.add(&or_options_t::Log, row.value);
    log_capture capture;
    EXPECT_EQ(row.result, options_init_logs(nullptr, o.get(), 1));
    if (row.warning) {
      EXPECT_TRUE(capture.has_message(LOG_WARN, row.warning))
          << capture.dump();
    }
  }
  // A bad line does not stop the others from being checked.
  bare_options o;
  // The broken level comes first on purpose: the message about the second line can only appear if
  // checking went on after the first failure.
  o.add(&or_options_t::Log, "bogus");
  o.add(&or_options_t::Log, "notice nowhere");
  log_capture capture;
  EXPECT_EQ(-1, options_init_logs(nullptr, o.get(), 1));
  EXPECT_TRUE(capture.has("'Log bogus'"));
  EXPECT_TRUE(capture.has("'Log notice nowhere'"));
}

// Adds the Log lines of O for real and takes them away again.
int act_on_logs(const or_options_t *old_options, const or_options_t *o) {
  // Declared first, so it is destroyed last, after the rollback has taken the added logs away.
  log_capture keep_logging_alive;
  // The order matters: marking before the call is what lets the rollback tell the destinations
  // that were already open from those the call adds.
  mark_logs_temp();
  // The result is held back so that the rollback also runs when the call fails.
  const int r = options_init_logs(old_options, o, 0);
  rollback_log_changes();
  return r;
}

TEST(LogLines, TruncateLogFile) {
  temp_dir dir;
  const std::string fresh = dir.put("fresh.log", "old contents\n");
  const std::string kept = dir.put("kept.log", "old contents\n");
  bare_options old_options;
  // Only the kept file has a line in the old options. That makes the other one new, although both
  // files exist and hold the same text.
  old_options.add(&or_options_t::Log, ("notice file " + kept).c_str());
  bare_options o;
  o->TruncateLogFile = 1;
  o.add(&or_options_t::Log, ("notice file " + kept).c_str());
  o.add(&or_options_t::Log, ("notice file " + fresh).c_str());
  ASSERT_EQ(0, act_on_logs(old_options.get(), o.get()));
  // The line that was there before appends; the new line truncates.
  EXPECT_EQ(0u, slurp(kept).find("old contents\n"));
  // The log may have written fresh lines since, so the check is for the old text being gone and
  // not for an empty file.
  EXPECT_EQ(std::string::npos, slurp(fresh).find("old contents"));
  const std::string created = dir.sub("created.log");
  bare_options c;
  c.add(&or_options_t::Log, ("info file " + created).c_str());
  ASSERT_EQ(0, act_on_logs(nullptr, c.get()));
  // A log file that did not exist is created readable by its group and closed to others. The mask
  // drops the file type bits.
  EXPECT_EQ(0640, mode_of(created) & 0777);
  // Without TruncateLogFile nothing is truncated.
  const std::string again = dir.put("again.log", "old contents\n");
  bare_options a;
  a.add(&or_options_t::Log, ("notice file " + again).c_str());
  // With no old options the line counts as new, so the missing TruncateLogFile is the one thing
  // that protects the contents.
  ASSERT_EQ(0, act_on_logs(nullptr, a.get()));
  EXPECT_EQ(0u, slurp(again).find("old contents\n"));
}

TEST(LogLines, ActFailuresAndRunAsDaemon) {
  temp_dir dir;
  {
    bare_options o;
    // The parent directory does not exist, so opening fails even for a privileged user. The line
    // itself is well formed.
    const std::string bad = "notice file " + dir.sub("missing/dir/x.log");
    o.add(&or_options_t::Log, bad.c_str());
    log_capture capture;
    EXPECT_EQ(-1, act_on_logs(nullptr, o.get()));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN, "Couldn't open file for 'Log " + bad +
                      "': No such file or directory"));
  }
  {
    bare_options o;
    o->RunAsDaemon = 1;
    o.add(&or_options_t::Log, "notice stderr");
    log_capture capture;
    // A stderr line under RunAsDaemon is skipped with a warning and does not fail the whole call.
    EXPECT_EQ(0, act_on_logs(nullptr, o.get()));
    EXPECT_TRUE(capture.has_message(
        LOG_WARN, "Can't log to stderr with RunAsDaemon set; skipping stdout"));
  }
}

}  // namespace
