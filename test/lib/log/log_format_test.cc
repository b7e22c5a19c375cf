/*
 * Real log calls go to a file destination, and the file is read back so that the exact text can be
 * compared once the time prefix is cut off. add_capture installs the destination and leaves a
 * header line in the file, so line counts start at one and the first message is lines[1]. Domain
 * prefix, granularity and application name are logger-wide settings that a test changes after
 * add_capture and the fixture's TearDown puts back. The rate-limit test also moves the approximate
 * clock by hand.
 */
#include <cstring>
#include <ctime>
#include <string>

#include "lib/wallclock/approx_time.h"
#include "log_test_util.h"

namespace {

struct layout_row {
  const char *name;
  int severity;
  log_domain_mask_t domain;
  const char *funcname;  // null: logged through vek_log
  const char *severity_name;
  // Text expected after after_prefix has checked and removed the stamp and severity tag.
  const char *want;
};

TEST_F(LogTest, LineLayout) {
  const layout_row rows[] = {
      {"warn has no function name", LOG_WARN, LD_GENERAL, "fn", "warn",
       "hello"},
      {"info names the function", LOG_INFO, LD_GENERAL, "fn", "info",
       "fn: hello"},
      {"debug names the function", LOG_DEBUG, LD_NET, "fn", "debug",
       "fn: hello"},
      {"no-func-name flag", LOG_INFO, LD_GENERAL | LD_NO_FUNC_NAME, "fn",
       "info", "hello"},
      {"exactly BUG", LOG_WARN, LD_BUG, "fn", "warn",
       "fn: Bug: hello (on Vek 0.4.9.18 )"},
      {"BUG with another domain", LOG_WARN, LD_BUG | LD_GENERAL, "fn", "warn",
       "fn: hello"},
      {"BUG without function name", LOG_ERR, LD_BUG | LD_NO_FUNC_NAME, "fn",
       "err", "hello"},
      {"vek_log at info", LOG_INFO, LD_GENERAL, nullptr, "info", "hello"},
      {"vek_log in exactly BUG", LOG_NOTICE, LD_BUG, nullptr, "notice",
       "Bug: hello (on Vek 0.4.9.18 )"},
  };
  std::string path = add_capture();
  size_t expected_lines = 1;  // the header
  // Messages pile up in one file, so a row expects one line more than the row before and looks
  // only at the last. "Bug:" and the version suffix need a mask equal to LD_BUG: adding LD_GENERAL
  // leaves just the function name, and adding LD_NO_FUNC_NAME removes that too.
  for (const layout_row &r : rows) {
    SCOPED_TRACE(r.name);
    if (r.funcname)
      log_fn_(r.severity, r.domain, r.funcname, "%s", "hello");
    else
      vek_log(r.severity, r.domain, "%s", "hello");
    auto lines = read_lines(path);
    ASSERT_EQ(lines.size(), ++expected_lines);
    EXPECT_EQ(after_prefix(lines.back(), r.severity_name), r.want);
  }
}

TEST_F(LogTest, DomainPrefix) {
  std::string path = add_capture();
  logs_set_domain_logging(1);
  log_fn_(LOG_WARN, LD_BUG | LD_GENERAL, "fn", "x");
  log_fn_(LOG_WARN, LD_GENERAL | LD_NO_FUNC_NAME, "fn", "y");
  // An OR-ed mask carries no order, so the order of the names in the braces is the logger's own.
  log_fn_(LOG_INFO, LD_MESG | LD_NET | LD_CRYPTO, "fn", "z");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(after_prefix(lines[1], "warn"), "{BUG,GENERAL} fn: x");
  EXPECT_EQ(after_prefix(lines[2], "warn"), "{GENERAL} y");  // no flags
  EXPECT_EQ(after_prefix(lines[3], "info"), "{MESG,NET,CRYPTO} fn: z");
}

TEST_F(LogTest, OverlongMessageIsTruncated) {
  std::string path = add_capture();
  std::string big(20000, 'x');
  log_fn_(LOG_WARN, LD_BUG, "fn", "%s", big.c_str());
  std::string content = read_file(path);
  size_t start = content.find('\n') + 1;  // skip the header
  std::string line = content.substr(start);
  // The count includes the newline. The truncation mark is the last 15 characters, newline
  // included, and the version suffix that an LD_BUG line otherwise ends with is lost.
  EXPECT_EQ(line.size(), 10239u);
  EXPECT_EQ(line.substr(line.size() - 15), "[...truncated]\n");
  EXPECT_EQ(line.find("(on Vek"), std::string::npos);
}

TEST_F(LogTest, RateLimitNoteIsAppended) {
  std::string path = add_capture();
  const time_t t0 = 1000000;
  ratelim_t lim = ratelim_init(3600);
  update_approx_time(t0);
  log_fn_ratelim(&lim, LOG_WARN, LD_BUG, "first");
  update_approx_time(t0 + 10);
  log_fn_ratelim(&lim, LOG_WARN, LD_BUG, "suppressed");
  update_approx_time(t0 + 20);
  log_fn_ratelim(&lim, LOG_WARN, LD_BUG, "suppressed");
  // 3700 seconds after the first message the 3600-second interval is over, so this call is logged
  // and reports the two held back. The 3720 is the time since the first suppressed call, 3700 - 10
  // = 3690, rounded up to 62 whole minutes.
  update_approx_time(t0 + 3700);
  log_fn_ratelim(&lim, LOG_WARN, LD_BUG, "again");
  // TearDown does not touch the approximate time, so the test clears its made-up value itself.
  update_approx_time(0);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  // Inside a gtest body this is the generated method's name, TestBody, not the name of the test.
  const std::string fn = __func__;
  EXPECT_EQ(after_prefix(lines[1], "warn"),
            fn + ": Bug: first (on Vek 0.4.9.18 )");
  EXPECT_EQ(after_prefix(lines[2], "warn"),
            fn + ": Bug: again [2 similar message(s) suppressed in last 3720 "
                 "seconds] (on Vek 0.4.9.18 )");
}

TEST_F(LogTest, TimeGranularityRoundsTheStamp) {
  std::string path = add_capture();
  // The unit is milliseconds, so 60000 is one minute. In "Mon DD HH:MM:SS.mmm " the colon before
  // the seconds is at index 12, which gives the eight characters compared below.
  set_log_time_granularity(60000);
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "rounded");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  // Whole minutes, no milliseconds.
  EXPECT_EQ(lines[1].substr(12, 8), ":00.000 ") << lines[1];

  // The stamp is local time, which is UTC in the tests.
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  EXPECT_EQ(lines[1].substr(0, 3), months[tm.tm_mon]);

  set_log_time_granularity(0);  // nonsense, but no crash
  log_fn_(LOG_WARN, LD_GENERAL, "fn", "unrounded");
  EXPECT_EQ(read_lines(path).size(), 3u);
}

TEST_F(LogTest, FileHeaderNamesVersionOrApplication) {
  std::string fresh = add_capture();
  auto lines = read_lines(fresh);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(after_prefix(lines[0], "notice"),
            "Vek 0.4.9.18 opening new log file.");

  log_set_application_name("Embedder 1.0");
  log_severity_list_t sev{};
  // Only err is enabled, yet the header is expected at notice: the mask does not filter it.
  sev.masks[severity_mask_idx(LOG_ERR)] = LD_ALL_DOMAINS;
  ASSERT_EQ(add_file_log(&sev, fresh.c_str(), open_append(fresh)), 0);
  lines = read_lines(fresh);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(after_prefix(lines[1], "notice"),
            "Embedder 1.0 opening log file.");
}

}  // namespace
