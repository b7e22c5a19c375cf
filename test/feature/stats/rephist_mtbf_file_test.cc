// The "router-stability" file: the exact text written, and what loading
// makes of stored, moved, odd and malformed files.
#include <gtest/gtest.h>

#include "feature/stats/rephist.h"
#include "feature/stats/rephist_stability_internal.h"
#include "feature/stats/stability_env.h"
#include "support/log_capture.h"

namespace {

// Records name a relay by the upper-case hex of its identity: a relay_id of '\xaa' is written as
// forty times "A".
const std::string HEX_A(40, 'A');
const std::string HEX_B(40, 'B');

// Relay a has one finished run of two hours and is down; relay b is in its first run. The two show
// how open and finished times are stored.
TEST_F(stability_test, WritesHeaderAndOneRecordPerRelay) {
  const relay_id a('\xaa');
  const relay_id b('\xbb');
  rep_hist_note_router_reachable(a, nullptr, 0, at("10:00:00"));
  rep_hist_note_router_unreachable(a, at("12:00:00"));
  rep_hist_note_router_reachable(b, nullptr, 0, at("11:00:00"));
  rep_hist_downrate_old_runs(at("12:30:00"));
  // Tracking starts by the real clock, not by the dates used in the test, so the wanted text takes
  // this time from there.
  const std::string tracked = iso_time_string(time(nullptr));

  ASSERT_EQ(0, rep_hist_record_mtbf_data(at("13:00:00"), 0));
  const std::string text = slurp(file());
  const std::string head = "format 2\n"
                           "stored-at 2026-12-17 13:00:00\n"
                           "tracked-since " + tracked + "\n"
                           "last-downrated 2026-12-17 12:30:00\n"
                           "data\n";
  // A finished run of 7200 s with weight 1. The S= time on the +WFU line is when the relay went
  // down; on the +MTBF line it would be the start of a current run.
  const std::string rec_a = "R " + HEX_A + "\n"
                            "+MTBF 7200 1.00000\n"
                            "+WFU 7200 7200 S=2026-12-17 12:00:00\n";
  // Relay b's run is still open. Its start is stored, but its two hours are not yet part of the
  // totals, which stay zero.
  const std::string rec_b = "R " + HEX_B + "\n"
                            "+MTBF 0 0.00000 S=2026-12-17 11:00:00\n"
                            "+WFU 0 0\n";
  // Records come in map order.
  EXPECT_TRUE(text == head + rec_a + rec_b + ".\n" ||
              text == head + rec_b + rec_a + ".\n")
      << text << "\nwanted\n" << head + rec_a + rec_b + ".\n";
  EXPECT_EQ(0600, mode_of(file()));
}

TEST_F(stability_test, MissingRelaysGoDownWhenAsked) {
  const relay_id a('\xaa');
  rep_hist_note_router_reachable(a, nullptr, 0, at("10:00:00"));
  // The last argument asks for relays still up to be taken down at the time of writing. The run
  // from 10:00 therefore ends at 11:00 with 3600 s, and the relay is stored as down since then.
  ASSERT_EQ(0, rep_hist_record_mtbf_data(at("11:00:00"), 1));
  EXPECT_NE(std::string::npos,
            slurp(file()).find("+MTBF 3600 1.00000\n"
                               "+WFU 3600 3600 S=2026-12-17 11:00:00\n"))
      << slurp(file());
}

TEST_F(stability_test, LoadingMovesTimesForwardByTheTimeUnused) {
  // Stored an hour ago, with a run that started two hours before that and
  // a relay down since ninety minutes before it.
  const time_t now = at("12:00:00");
  put_file("format 2\n"
           "stored-at 2026-12-17 11:00:00\n"
           "tracked-since 2026-12-01 00:00:00\n"
           "last-downrated 2026-12-17 06:00:00\n"
           "data\n"
           "R " + HEX_A + "\n"
           "+MTBF 5000 2.00000 S=2026-12-17 09:00:00\n"
           "+WFU 9000 10000\n"
           "R " + HEX_B + "\n"
           "+MTBF 100 1.00000\n"
           "+WFU 100 200 S=2026-12-17 09:30:00\n"
           ".\n");
  log_capture logs;
  ASSERT_EQ(0, rep_hist_load_mtbf_data(now));
  EXPECT_TRUE(logs.texts(LOG_WARN).empty()) << logs.dump();
  const relay_id a('\xaa'), b('\xbb');
  // The file is one hour old, so the start of a's run moves from 09:00 to 10:00, and the hour in
  // which nothing was measured is not counted as uptime.
  EXPECT_EQ(7200, rep_hist_get_uptime(a, now));
  // The current run joins the stored ones with weight 1: 5000 + 7200 seconds over 2 + 1 runs.
  EXPECT_DOUBLE_EQ((5000.0 + 7200.0) / 3.0, rep_hist_get_stability(a, now));
  EXPECT_EQ(10000 + 7200, rep_hist_get_weighted_time_known(a, now));
  EXPECT_EQ(0, rep_hist_get_uptime(b, now));
  // The start of b's downtime moves from 09:30 to 10:30, which adds 5400 s of known time to the
  // stored 200.
  EXPECT_EQ(200 + 5400, rep_hist_get_weighted_time_known(b, now));
  // Unlike the relays' times, this one is not moved: twelve hours after the stored 06:00 is 18:00.
  EXPECT_EQ(at("18:00:00"), rep_hist_downrate_old_runs(now))
      << "the stored discounting time is kept";
  EXPECT_EQ(1, rep_hist_have_measured_enough_stability());
}

TEST_F(stability_test, RoundTripKeepsTheFigures) {
  const relay_id a('\xaa');
  // Tracking began before the first run, whenever the test itself runs:
  // loading moves no start earlier than that.
  rephist_tracked_since() = at("00:00:00");
  rep_hist_note_router_reachable(a, nullptr, 0, at("08:00:00"));
  rep_hist_note_router_unreachable(a, at("10:00:00"));
  rep_hist_note_router_reachable(a, nullptr, 0, at("11:00:00"));
  ASSERT_EQ(0, rep_hist_record_mtbf_data(at("12:00:00"), 0));
  const std::string written = slurp(file());
  // Empties the history, so that the figures checked below can come from nowhere but the file.
  rep_hist_free_all();
  rep_hist_init();

  // Loading at the very time of storing moves nothing. The runs are 7200 and 3600 s, a mean of
  // 5400, and the relay was up for three of the four hours known.
  ASSERT_EQ(0, rep_hist_load_mtbf_data(at("12:00:00")));
  EXPECT_EQ(3600, rep_hist_get_uptime(a, at("12:00:00")));
  EXPECT_DOUBLE_EQ(5400.0, rep_hist_get_stability(a, at("12:00:00")));
  EXPECT_DOUBLE_EQ(3.0 / 4.0,
                   rep_hist_get_weighted_fractional_uptime(a, at("12:00:00")));
  ASSERT_EQ(0, rep_hist_record_mtbf_data(at("12:00:00"), 0));
  EXPECT_EQ(written, slurp(file()));
}

// A start time from before 1970 or made of zeros is read as "not set", for a run as well as for
// downtime, and causes no warning.
TEST_F(stability_test, OldOrZeroYearsLoadAsNoTimeSilently) {
  struct row {
    const char *name;
    const char *start;
  };
  const row rows[] = {
      {"1969", "1969-12-31 23:59:59"},
      {"year of zeros", "0000-00-00 00:00:00"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    put_file("format 2\nstored-at 2026-12-17 11:00:00\ndata\n"
             "R " + HEX_A + "\n+MTBF 10 1.00000 S=" + r.start +
             "\n+WFU 1 2 S=" + r.start + "\n.\n");
    log_capture logs;
    ASSERT_EQ(0, rep_hist_load_mtbf_data(at("12:00:00")));
    EXPECT_TRUE(logs.texts(LOG_WARN).empty()) << logs.dump();
    const relay_id a('\xaa');
    EXPECT_EQ(0, rep_hist_get_uptime(a, at("12:00:00")));
    // The stored 2 s stay as they are; a downtime start taken at face value would have added
    // decades.
    EXPECT_EQ(2, rep_hist_get_weighted_time_known(a, at("12:00:00")))
        << "not down either";
    rep_hist_free_all();
    rep_hist_init();
  }
}

TEST_F(stability_test, RejectedFilesLeaveTheHistoryAlone) {
  struct row {
    const char *name;
    std::string text;
    const char *warning;
  };
  const std::string tail = "data\nR " + HEX_A + "\n+MTBF 10 1.0\n.\n";
  // The first three rows share one warning. The extra "x" line makes up for the missing format
  // line, so that file has as many lines as the "format 3" one and is not refused for being short.
  const row rows[] = {
      {"four lines", "format 2\nstored-at 2026-12-17 11:00:00\ndata\n.\n",
       "Unrecognized format in mtbf history file. Skipping."},
      {"format 3", "format 3\nstored-at 2026-12-17 11:00:00\n" + tail,
       "Unrecognized format in mtbf history file. Skipping."},
      {"no format line", "stored-at 2026-12-17 11:00:00\nx\n" + tail,
       "Unrecognized format in mtbf history file. Skipping."},
      {"no stored time", "format 2\ntracked-since 2026-12-01 00:00:00\n" +
       tail, "No stored time recorded."},
      {"bad stored time", "format 2\nstored-at yesterday\n" + tail,
       "Couldn't parse stored time in mtbf history file."},
  };
  const relay_id b('\xbb');
  // A relay already in memory. After each refused file it must be the single record left, with its
  // uptime intact.
  rep_hist_note_router_reachable(b, nullptr, 0, at("10:00:00"));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    put_file(r.text);
    log_capture logs;
    EXPECT_EQ(-1, rep_hist_load_mtbf_data(at("12:00:00")));
    EXPECT_TRUE(logs.has(LOG_WARN, r.warning)) << logs.dump();
    unsigned long bytes = 0;
    int records = 0;
    rep_hist_get_memory_usage(&bytes, &records);
    EXPECT_EQ(1, records);
    EXPECT_EQ(7200, rep_hist_get_uptime(b, at("12:00:00")));
  }
}

// Having no file is reported as a failure like a refused one, but it is not worth a warning.
TEST_F(stability_test, MissingFileFailsSilently) {
  log_capture logs;
  EXPECT_EQ(-1, rep_hist_load_mtbf_data(at("12:00:00")));
  EXPECT_TRUE(logs.texts(LOG_WARN).empty()) << logs.dump();
}

// Damage after the header does not make loading fail: it returns 0, logs a warning and keeps what
// could be read.
TEST_F(stability_test, BadRecordsAreSkippedWithAWarning) {
  struct row {
    const char *name;
    std::string records;
    const char *warning;
    bool a_loaded;
  };
  // The "R" line alone is enough to create the record, so a bad line after it still leaves one
  // relay. With a bad identity there is nothing to attach the following lines to, and no record is
  // made.
  const row rows[] = {
      {"no end mark", "R " + HEX_A + "\n+MTBF 10 1.00000\n",
       "Truncated MTBF file.", true},
      {"bad hex", "R " + std::string(40, 'Z') + "\n+MTBF 10 1.00000\n.\n",
       "Couldn't hex string", false},
      {"bad +MTBF", "R " + HEX_A + "\n+MTBF ten\n+WFU 1 2\n.\n",
       "Couldn't scan +MTBF line \"+MTBF ten\"", true},
      {"bad +WFU", "R " + HEX_A + "\n+MTBF 10 1.00000\n+WFU x\n.\n",
       "Couldn't scan +WFU line", true},
      {"bad run start", "R " + HEX_A + "\n+MTBF 10 1.0 S=2026-13-45 1:2\n.\n",
       "Couldn't parse time", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The unknown header line "x" is passed over on the way to "data".
    put_file("format 2\nstored-at 2026-12-17 11:00:00\nx\ndata\n" +
             r.records);
    log_capture logs;
    EXPECT_EQ(0, rep_hist_load_mtbf_data(at("12:00:00")));
    EXPECT_TRUE(logs.has(LOG_WARN, r.warning)) << logs.dump();
    unsigned long bytes = 0;
    int records = 0;
    rep_hist_get_memory_usage(&bytes, &records);
    EXPECT_EQ(r.a_loaded ? 1 : 0, records);
    // Starts the next row with no records, as the count above must come from one file alone.
    rep_hist_free_all();
    rep_hist_init();
  }
}

// In the older format a relay takes one line: identity, total run length, weight and, if it is up,
// the start of the run. A line that does not fit is skipped with a warning, and the relays before
// it are kept.
TEST_F(stability_test, FormatOneLinesCarryMtbfOnly) {
  put_file("format 1\nstored-at 2026-12-17 11:00:00\n"
           "tracked-since 2026-12-01 00:00:00\ndata\n" +
           HEX_A + " 600 2.0 S=2026-12-17 10:00:00\n" +
           HEX_B + " 300 1.0\n"
           "garbage\n.\n");
  log_capture logs;
  ASSERT_EQ(0, rep_hist_load_mtbf_data(at("12:00:00")));
  EXPECT_TRUE(logs.has(LOG_WARN, "Couldn't scan line \"garbage\""));
  const relay_id a('\xaa'), b('\xbb');
  // Times are moved here too: the file is an hour old, so the run from 10:00 now starts at 11:00.
  // The stability is then (600 + 3600) / (2 + 1) = 1400.
  EXPECT_EQ(3600, rep_hist_get_uptime(a, at("12:00:00")));
  EXPECT_DOUBLE_EQ((600.0 + 3600.0) / 3.0,
                   rep_hist_get_stability(a, at("12:00:00")));
  EXPECT_DOUBLE_EQ(300.0, rep_hist_get_stability(b, at("12:00:00")));
  // This format stores no fractional uptime, so a relay that is not in a run has no known time at
  // all.
  EXPECT_EQ(0, rep_hist_get_weighted_time_known(b, at("12:00:00")));
}

}  // namespace
