// The bandwidth history on a faked clock: days committed and reported
// oldest first, rounding and capping, the observed bandwidth, and the
// state-file round trip with its broken inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "app/config/or_state_st.h"
#include "app/config/statefile.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/bwhist_internal.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// With a history started at T0, each T0 + d * DAY is the moment where one day ends and the next
// begins.
constexpr time_t DAY = 86400;
// 2026-12-10 00:00:00 UTC.
constexpr time_t T0 = 1796860800;

// Rounds down to a multiple of 1024, as the reported totals are: 1000000 becomes 976 * 1024 =
// 999424.
uint64_t kb_floor(uint64_t n) { return n - n % 1024; }

// Frees the returned text after copying it, and turns a null result into "", so a test can compare
// against "" for a history with nothing to report.
std::string lines() {
  char *s = bwhist_get_bandwidth_lines();
  std::string out = s ? s : "";
  vek_free(s);
  return out;
}

std::string iso(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

// An empty list gives "", which the tests tell apart from a list holding a single "0".
std::string joined(const smartlist_t *list) {
  std::string out;
  for (const char *s : smartlist_items<const char>(list))
    out += (out.empty() ? "" : ",") + std::string(s);
  return out;
}

// Builds a list, not text. Each string is a heap copy, because replace() and the state's own
// cleanup free the elements one by one; the caller owns the result.
smartlist_t *csv(const std::vector<std::string> &items) {
  smartlist_t *sl = smartlist_new();
  for (const std::string &s : items)
    smartlist_add(sl, vek_strdup(s.c_str()));
  return sl;
}

// Frees the old strings and list, then takes over the new list, which the caller must not free or
// reuse.
void replace(smartlist_t **field, smartlist_t *with) {
  for (char *s : smartlist_items<char>(*field))
    vek_free(s);
  smartlist_free(*field);
  *field = with;
}

// The history is process-wide, so each test starts it at T0 and drops it afterwards. ORPort_set is
// needed because a client records nothing, as the last test shows. The state object is separate
// and starts at its defaults; tests fill it by hand or through bwhist_update_state.
struct BandwidthHistory : ::testing::Test {
  void SetUp() override {
    opts.get()->ORPort_set = 1;
    bwhist_init_at(T0);
    state = static_cast<or_state_t *>(config_new(get_state_mgr()));
    config_init(get_state_mgr(), state);
  }
  void TearDown() override {
    config_free(get_state_mgr(), state);
    bwhist_free_all();
  }
  // N bytes each way at WHEN.
  static void both(uint64_t n, time_t when) {
    bwhist_note_bytes_read(n, when, false);
    bwhist_note_bytes_written(n, when, false);
  }
  scoped_options opts;
  or_state_t *state = nullptr;
};

TEST_F(BandwidthHistory, NothingBeforeTheFirstWholeDay) {
  both(1000000, T0 + 10);
  // This is the last second of the first day, so the day is still open and nothing is reported.
  both(1000000, T0 + DAY - 1);
  EXPECT_EQ(lines(), "");
  EXPECT_EQ(bwhist_bandwidth_assess(), 0);
}

TEST_F(BandwidthHistory, OneDayRoundedToWholeKilobytes) {
  bwhist_note_bytes_written(1000000, T0 + 10, false);
  // Noting zero bytes adds no traffic but moves the clock on, which closes the first day. The
  // other tests close their days the same way. No bytes were read, so no read line appears.
  bwhist_note_bytes_written(0, T0 + DAY, false);
  EXPECT_EQ(lines(), "write-history " + iso(T0 + DAY) + " (86400 s) 999424\n");
}

TEST_F(BandwidthHistory, LastFiveDaysOldestFirst) {
  // Seven days are written but five are kept, so the expected values start at d = 2. The write
  // history counts the traffic of both address families, hence the odd days appear there as well
  // as in the IPv6 line. The directory amounts are multiples of 1024 and need no rounding.
  for (int d = 0; d < 7; ++d) {
    bwhist_note_bytes_written(uint64_t(d + 1) * 1000000, T0 + d * DAY + 5,
                              d % 2);
    bwhist_note_dir_bytes_read(uint64_t(d + 1) * 2048, T0 + d * DAY + 5);
  }
  bwhist_note_bytes_written(0, T0 + 7 * DAY, false);
  bwhist_note_dir_bytes_read(0, T0 + 7 * DAY);
  std::string write, dir;
  for (int d = 2; d < 7; ++d) {
    write += (write.empty() ? "" : ",") +
             std::to_string(kb_floor(uint64_t(d + 1) * 1000000));
    dir += (dir.empty() ? "" : ",") + std::to_string(uint64_t(d + 1) * 2048);
  }
  const std::string end = iso(T0 + 7 * DAY);
  // Only the odd days went over IPv6; the IPv6 history saw nothing after
  // the sixth day began, so its five days are the first five.
  EXPECT_EQ(lines(), "write-history " + end + " (86400 s) " + write + "\n" +
                         "ipv6-write-history " + iso(T0 + 5 * DAY) +
                         " (86400 s) 0,1999872,0,3999744,0\n" +
                         "dirreq-read-history " + end + " (86400 s) " + dir +
                         "\n");
}

TEST_F(BandwidthHistory, TotalsCappedAtTheRelayedRate) {
  // One byte per second allows 86400 bytes a day, which replaces the first day's total. The cap is
  // applied after rounding, since 86400 is no multiple of 1024. The second day's 50000 is below it
  // and is just rounded, to 49152.
  opts.get()->RelayBandwidthRate = 1;
  bwhist_note_bytes_read(10000000, T0 + 1, false);
  bwhist_note_bytes_read(50000, T0 + DAY + 1, false);
  bwhist_note_bytes_read(0, T0 + 2 * DAY, false);
  EXPECT_EQ(lines(), "read-history " + iso(T0 + 2 * DAY) +
                         " (86400 s) 86400,49152\n");
}

TEST_F(BandwidthHistory, AnEarlierSecondIsIgnored) {
  bwhist_note_bytes_read(4096, T0 + 10, false);
  // The clock has already reached T0 + 10, so these 8192 bytes are dropped and not added to the
  // day: the total is 4096, not 12288.
  bwhist_note_bytes_read(8192, T0 + 5, false);
  bwhist_note_bytes_read(0, T0 + DAY, false);
  EXPECT_EQ(lines(), "read-history " + iso(T0 + DAY) + " (86400 s) 4096\n");
}

// The observed bandwidth is the best 10-second rate both directions
// reached on a whole day.
TEST_F(BandwidthHistory, ObservedBandwidth) {
  // Ten seconds at 10000 read and 5000 written fill one window; the slower direction decides,
  // giving 5000.
  for (int s = 0; s < 10; ++s) {
    bwhist_note_bytes_read(10000, T0 + 100 + s, false);
    bwhist_note_bytes_written(5000, T0 + 100 + s, false);
  }
  both(0, T0 + DAY - 1);
  EXPECT_EQ(bwhist_bandwidth_assess(), 0);  // less than a day yet
  both(0, T0 + DAY);
  EXPECT_EQ(bwhist_bandwidth_assess(), 5000);
  // With a short minimum the current day counts too.
  opts.get()->TestingMinTimeToReportBandwidth = 10;
  for (int s = 0; s < 10; ++s)
    both(20000, T0 + DAY + 100 + s);
  both(0, T0 + DAY + 110);  // the window is judged as it moves on
  EXPECT_EQ(bwhist_bandwidth_assess(), 20000);
}

TEST_F(BandwidthHistory, StateHoldsDaysAndTheCurrentOne) {
  both(1000000, T0 + 1);
  for (int s = 0; s < 10; ++s)
    both(100000, T0 + DAY + 100 + s);  // 1,000,000 in ten seconds
  bwhist_note_bytes_read(5000, T0 + DAY + 5000, false);
  bwhist_update_state(state);
  // The unfinished day is stored too, under the time when it will end, so the end lies ahead of
  // the last noted second.
  EXPECT_EQ(state->BWHistoryReadEnds, T0 + 2 * DAY);
  EXPECT_EQ(state->BWHistoryReadInterval, DAY);
  // The second day read 1000000 + 5000 bytes, which rounds down to 981 * 1024 = 1004544. The extra
  // 5000 come much later than the burst, so they leave the maximum alone.
  EXPECT_EQ(joined(state->BWHistoryReadValues), "999424,1004544");
  // A day's 1,000,000 in one second is 100,000 per second over the window.
  EXPECT_EQ(joined(state->BWHistoryReadMaxima), "99328,99328");
  EXPECT_EQ(joined(state->BWHistoryWriteValues), "999424,999424");
  // No directory traffic was noted, so that history is still in its first day and stores just this
  // one, as 0.
  EXPECT_EQ(joined(state->BWHistoryDirReadValues), "0");
  EXPECT_EQ(joined(state->BWHistoryDirReadMaxima), "0");
}

// 5,000 bytes in a window is a rate of 500 per second: 0 in whole KB.
TEST_F(BandwidthHistory, SmallMaximumRoundsToZero) {
  bwhist_note_bytes_read(5000, T0 + 3, false);
  // Moves the window past the bytes so that it gets judged. The total is rounded separately from
  // the rate: 5000 becomes 4096.
  bwhist_note_bytes_read(0, T0 + 20, false);
  bwhist_update_state(state);
  EXPECT_EQ(joined(state->BWHistoryReadMaxima), "0");
  EXPECT_EQ(joined(state->BWHistoryReadValues), "4096");
}

// Stored days are replayed as an even rate over the day, so totals that
// are whole kilobytes and whole bytes per second come back unchanged.
TEST_F(BandwidthHistory, RoundTripKeepsTheLines) {
  // Ten seconds of 8847360 bytes make 88473600 on the first day, which is both 86400 whole
  // kilobytes and exactly 1024 bytes per second over the day. The later days are two and three
  // times that, so neither rounding loses anything.
  for (int d = 0; d < 3; ++d)
    for (int s = 0; s < 10; ++s)
      both(uint64_t(d + 1) * 8847360, T0 + d * DAY + 50 + s);
  both(0, T0 + 3 * DAY + 7);
  const std::string before = lines();
  const int observed = bwhist_bandwidth_assess();
  ASSERT_NE(before, "");
  bwhist_update_state(state);
  // Three whole days and the current one.
  EXPECT_EQ(smartlist_len(state->BWHistoryWriteValues), 4);

  const time_t now = T0 + 3 * DAY + 60;
  // Starting again empties the history, so the lines compared below can come from the state alone.
  // The new start is not on a day boundary, yet the reported end must still match.
  bwhist_init_at(now);
  char *err = nullptr;
  ASSERT_EQ(bwhist_load_state_at(state, now, &err), 0);
  EXPECT_EQ(lines(), before);
  EXPECT_EQ(bwhist_bandwidth_assess(), observed);
}

TEST_F(BandwidthHistory, MaximaOfAnotherCountGiveAverages) {
  struct row {
    const char *name;
    std::vector<std::string> maxima;
    int observed;
  } rows[] = {
      {"matching maxima are used", {"500", "600", "700"}, 600},
      {"no maxima: averages", {}, 200},
      {"maxima of another count: averages", {"5", "6"}, 200},
  };
  const time_t now = T0 + 10 * DAY;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (auto *ends : {&state->BWHistoryReadEnds, &state->BWHistoryWriteEnds})
      *ends = now;
    for (auto *iv :
         {&state->BWHistoryReadInterval, &state->BWHistoryWriteInterval})
      *iv = DAY;
    // Totals of 100, 200 and 300 times 86400 bytes average 100, 200 and 300 per second. The third
    // day, which ends right at now, does not count yet: the best is 200 from averages and 600 from
    // matching maxima, not 300 or 700.
    for (auto **v :
         {&state->BWHistoryReadValues, &state->BWHistoryWriteValues})
      replace(v, csv({std::to_string(100 * DAY), std::to_string(200 * DAY),
                      std::to_string(300 * DAY)}));
    for (auto **m :
         {&state->BWHistoryReadMaxima, &state->BWHistoryWriteMaxima})
      replace(m, csv(r.maxima));
    bwhist_init_at(now);
    char *err = nullptr;
    ASSERT_EQ(bwhist_load_state_at(state, now, &err), 0);
    EXPECT_EQ(bwhist_bandwidth_assess(), r.observed);
  }
}

TEST_F(BandwidthHistory, UnusableStateStartsEmpty) {
  struct row {
    const char *name;
    std::vector<std::string> values, maxima;
    int interval;
    const char *notice;
  } rows[] = {
      {"a value that is no number", {"100", "1x"}, {}, 900,
       "Could not parse value '1x' into a number.'"},
      {"a maximum that is no number", {"100", "200"}, {"1", "-"}, 900,
       "Could not parse maximum '-' into a number.'"},
      {"interval 0", {"100"}, {}, 0, "interval of 0 seconds"},
  };
  const time_t now = T0 + 10 * DAY;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Real traffic is recorded first, so the empty lines at the end prove that a failed load
    // discards what was there before.
    bwhist_init_at(now - 3 * DAY);
    both(1000000, now - 3 * DAY + 1);
    both(0, now);
    ASSERT_NE(lines(), "");
    // Just the write fields are spoiled, yet the read history must be gone as well after the load.
    state->BWHistoryWriteEnds = now;
    state->BWHistoryWriteInterval = r.interval;
    replace(&state->BWHistoryWriteValues, csv(r.values));
    replace(&state->BWHistoryWriteMaxima, csv(r.maxima));
    log_capture logs;
    char *err = nullptr;
    EXPECT_EQ(bwhist_load_state_at(state, now, &err), -1);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(err, "Parsing of bandwidth history values failed");
    vek_free(err);
    EXPECT_TRUE(logs.has(r.notice));
    EXPECT_EQ(lines(), "");
  }
}

TEST_F(BandwidthHistory, StaleOrFutureStateIsIgnored) {
  struct row {
    const char *name;
    time_t ends;
    int interval;
  } rows[] = {
      {"ended more than five days ago", T0 - 5 * DAY - 1, DAY},
      {"starts in the future", T0 + 3 * DAY, DAY},
      {"reaches back too far to replay", T0, 2000000000},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    bwhist_init_at(T0);
    state->BWHistoryReadEnds = r.ends;
    state->BWHistoryReadInterval = r.interval;
    replace(&state->BWHistoryReadValues, csv({"1000000", "1000000"}));
    char *err = nullptr;
    // State that is merely unusable for its times is skipped with success, unlike values that fail
    // to parse, which return -1.
    EXPECT_EQ(bwhist_load_state_at(state, T0, &err), 0);
    EXPECT_EQ(lines(), "");
  }
}

TEST_F(BandwidthHistory, ClientKeepsNoHistory) {
  opts.get()->ORPort_set = 0;
  both(1000000, T0 + 1);
  both(0, T0 + DAY + 1);
  // Filled in beforehand so that the update is seen to clear old state: the end becomes 0, the
  // interval goes to 900 and the lists are emptied, with no "0" entry for a current day.
  state->BWHistoryReadEnds = T0;
  state->BWHistoryReadInterval = DAY;
  replace(&state->BWHistoryReadValues, csv({"5"}));
  bwhist_update_state(state);
  EXPECT_EQ(state->BWHistoryReadEnds, 0);
  EXPECT_EQ(state->BWHistoryReadInterval, 900);
  EXPECT_EQ(joined(state->BWHistoryReadValues), "");
  EXPECT_EQ(joined(state->BWHistoryWriteMaxima), "");
}

}  // namespace
