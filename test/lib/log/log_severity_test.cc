/*
 * Severity settings are parsed from text or built from a pair of levels, and the mask stored for
 * each severity is then compared, index 0 being err and index 4 debug. The parser is driven by a
 * table and moves the caller's text pointer as it reads. Bad domain names are reported as
 * warnings, so that test reads them back from a captured log file. The level conversions run
 * without the logging fixture, and levels out of range end the process.
 */
#include <cstring>
#include <string>

#include "log_test_util.h"

namespace {

constexpr log_domain_mask_t ALL = LD_ALL_DOMAINS;

struct parse_row {
  const char *name;
  const char *text;
  int result;
  log_severity_list_t want;  // err, warn, notice, info, debug
  const char *rest;          // where the text pointer stops (on success)
};

TEST_F(LogTest, ParseLogSeverityConfig) {
  const log_domain_mask_t HS = LD_HANDSHAKE;
  // In the "domains" row, OR-ing handshake back into this mask leaves only net missing from err to
  // info, while debug gets handshake alone.
  const log_domain_mask_t NOT_NET_HS = ~(LD_NET | LD_HANDSHAKE);
  const parse_row rows[] = {
      {"single level", "notice", 0, {{ALL, ALL, ALL, 0, 0}}, ""},
      {"range", "info-warn", 0, {{0, ALL, ALL, ALL, 0}}, ""},
      {"range in any case", "DEBUG-Notice", 0, {{0, 0, ALL, ALL, ALL}}, ""},
      {"reversed range sets nothing", "err-debug", 0, {{0, 0, 0, 0, 0}}, ""},
      {"domains", "[handshake]debug [~net,~handshake]info", 0,
       {{HS | NOT_NET_HS, HS | NOT_NET_HS, HS | NOT_NET_HS, HS | NOT_NET_HS,
         HS}},
       ""},
      {"stops at destination", "[net]info stdout", 0,
       {{LD_NET, LD_NET, LD_NET, LD_NET, 0}}, "stdout"},
      {"stops at file", "warn file /tmp/x", 0, {{ALL, ALL, 0, 0, 0}},
       "file /tmp/x"},
      {"star and blanks", "  [ * , ~dir ]err # comment", 0,
       {{ALL & ~LD_DIR, 0, 0, 0, 0}}, ""},
      {"two unqualified ranges", "info warn", -1, {}, nullptr},
      {"empty", "", -1, {}, nullptr},
      {"only a destination", "stderr", -1, {}, "stderr"},
      {"unclosed list", "[net info", -1, {}, nullptr},
      {"unknown level", "loud", -1, {}, nullptr},
      {"unknown upper level", "info-loud", -1, {}, nullptr},
  };
  for (const parse_row &r : rows) {
    SCOPED_TRACE(r.name);
    const char *cfg = r.text;
    log_severity_list_t got;
    // Garbage in the masks shows up any entry the parser fails to write, such as the zeros
    // expected for info and debug after "notice".
    memset(&got, 0xab, sizeof(got));
    EXPECT_EQ(parse_log_severity_config(&cfg, &got), r.result);
    if (r.result == 0) {
      for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got.masks[i], r.want.masks[i]) << "severity " << i + 3;
    }
    // This runs for failing rows too: "stderr" returns -1 and must leave the pointer at the
    // destination word. A null rest skips the check.
    if (r.rest) {
      EXPECT_STREQ(cfg, r.rest);
    }
  }
}

TEST_F(LogTest, UnknownDomainWarnsAndFails) {
  std::string path = add_capture();
  const char *cfg = "[nosuchdomain,~alsonot,net]info";
  log_severity_list_t got;
  // One bad name does not end the parse: both are reported, the second without its ~, and the call
  // still fails although net is known.
  EXPECT_EQ(parse_log_severity_config(&cfg, &got), -1);
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(after_prefix(lines[1], "warn"),
            "No such logging domain as nosuchdomain");
  EXPECT_EQ(after_prefix(lines[2], "warn"),
            "No such logging domain as alsonot");
}

TEST(LogLevels, NamesAndNumbers) {
  const char *names[] = {"err", "warn", "notice", "info", "debug"};
  for (int level = LOG_ERR; level <= LOG_DEBUG; ++level) {
    EXPECT_STREQ(log_level_to_string(level), names[level - LOG_ERR]);
    EXPECT_EQ(parse_log_level(names[level - LOG_ERR]), level);
  }
  EXPECT_EQ(parse_log_level("WaRn"), LOG_WARN);
  EXPECT_EQ(parse_log_level("warning"), -1);
  EXPECT_EQ(parse_log_level(""), -1);

  log_severity_list_t s;
  // The first level is the least severe one and so the larger number. Since s starts
  // uninitialised, the zeros for err and debug must be written by the call.
  set_log_severity_config(LOG_INFO, LOG_WARN, &s);
  EXPECT_EQ(s.masks[severity_mask_idx(LOG_ERR)], 0u);
  EXPECT_EQ(s.masks[severity_mask_idx(LOG_WARN)], LD_ALL_DOMAINS);
  EXPECT_EQ(s.masks[severity_mask_idx(LOG_INFO)], LD_ALL_DOMAINS);
  EXPECT_EQ(s.masks[severity_mask_idx(LOG_DEBUG)], 0u);
}

TEST(LogLevelsDeathTest, BadLevelsAreRawAssertions) {
  log_severity_list_t s;
  EXPECT_DEATH(set_log_severity_config(LOG_ERR, LOG_DEBUG, &s),
               "loglevelMin >= loglevelMax");
  // 8 >= LOG_ERR satisfies the order check, so it is the range check that has to stop this call.
  EXPECT_DEATH(set_log_severity_config(8, LOG_ERR, &s),
               "loglevelMin >= LOG_ERR && loglevelMin <= LOG_DEBUG");
  EXPECT_DEATH(log_level_to_string(2), "Raw assertion failed");
}

}  // namespace
