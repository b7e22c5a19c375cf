// The relay's daily statistics files: exit ports, cell queues, served
// descriptors and onion services, written on a faked clock into a
// temporary data directory and compared as text.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/hs/hs_common.h"
#include "feature/stats/stats_env.h"
#include "support/log_capture.h"

namespace {

// Bytes are reported in KiB rounded up and streams rounded up to a multiple of 4: 100 bytes give
// 1, 2000 give 2, and 3 streams give 4. Ports beyond the ten kept are summed under "other", and
// the kept ones are listed in ascending order.
TEST_F(stats_test, ExitPortListsBinAndKeepTheTopTen) {
  struct traffic {
    uint16_t port;
    size_t written, read;
    int streams;
  };
  struct row {
    const char *name;
    std::vector<traffic> flows;
    const char *written, *read, *streams;
  };
  // The ports are added from 20 down to 10 with equal traffic, so the order of arrival cannot
  // explain the result. The tie goes to the lower numbers, and port 20 ends up in "other" with 1
  // KiB and its one stream rounded to 4.
  std::vector<traffic> eleven;
  for (uint16_t p = 20; p >= 10; --p)
    eleven.push_back({p, 1024, 0, 1});
  const row rows[] = {
      {"port 443 only", {{443, 100, 2000, 3}}, "443=1,other=0",
       "443=2,other=0", "443=4,other=0"},
      {"streams 5 round to 8; no bytes read, no read entry",
       {{80, 5000, 0, 5}}, "80=5,other=0", "other=0", "80=8,other=0"},
      {"eleven equal ports: the ten lowest", eleven,
       "10=1,11=1,12=1,13=1,14=1,15=1,16=1,17=1,18=1,19=1,other=1",
       "other=0", "10=4,11=4,12=4,13=4,14=4,15=4,16=4,17=4,18=4,19=4,other=4"},
      {"port 0 is not counted at all", {{0, 4096, 0, 0}, {22, 0, 1, 0}},
       "other=0", "22=1,other=0", "other=0"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const time_t start = at("00:00:00");
    // A file left by the row before would defeat the "<missing>" check below.
    std::remove(dir().sub("stats/exit-stats").c_str());
    rep_hist_exit_stats_init(start);
    for (const traffic &t : r.flows) {
      rep_hist_note_exit_bytes(t.port, t.written, t.read);
      for (int i = 0; i < t.streams; ++i)
        rep_hist_note_exit_stream_opened(t.port);
    }
    // One second before the day is over the call writes nothing and returns the time when the file
    // is due.
    EXPECT_EQ(start + DAY, rep_hist_exit_stats_write(start + DAY - 1));
    EXPECT_EQ("<missing>", stats_file("exit-stats"));
    // At the due time the file is written and a new interval begins, so the returned time moves on
    // by a day.
    EXPECT_EQ(start + 2 * DAY, rep_hist_exit_stats_write(start + DAY));
    EXPECT_EQ(std::string("exit-stats-end 2026-12-18 00:00:00 (86400 s)\n"
                          "exit-kibibytes-written ") +
                  r.written + "\nexit-kibibytes-read " + r.read +
                  "\nexit-streams-opened " + r.streams + "\n",
              stats_file("exit-stats"));
    // Once collection is switched off, a write returns 0, meaning that no further write is
    // scheduled.
    rep_hist_exit_stats_term();
    EXPECT_EQ(0, rep_hist_exit_stats_write(start + 3 * DAY));
  }
}

// Writing the file clears the counters and moves the start of the interval to the time of the
// write. Formatting an hour later therefore reports 3600 s, with nothing left of the traffic on
// port 443.
TEST_F(stats_test, ExitStatsStartEmptyAfterAWrite) {
  const time_t start = at("00:00:00");
  rep_hist_exit_stats_init(start);
  rep_hist_note_exit_bytes(443, 1, 1);
  rep_hist_exit_stats_write(start + DAY);
  EXPECT_EQ("exit-stats-end 2026-12-18 01:00:00 (3600 s)\n"
            "exit-kibibytes-written other=0\nexit-kibibytes-read other=0\n"
            "exit-streams-opened other=0\n",
            text_of(rep_hist_format_exit_stats(start + DAY + 3600)));
  rep_hist_exit_stats_term();
  rep_hist_note_exit_bytes(443, 1, 1);  // off: not counted, no crash
  EXPECT_EQ("<null>", text_of(rep_hist_format_exit_stats(start)));
}

// Circuits are sorted by processed cells, busiest first, and split into ten shares whose means are
// cut to whole numbers. With 25 circuits the first share is 25, 24 and 23, mean 24; the second is
// 22 and 21, mean 21.5, printed as 21. The last line of the file is the circuit count divided by
// ten, rounded up: 25 gives 3 and 5 gives 1.
TEST_F(stats_test, BufferStatsByDeciles) {
  struct row {
    const char *name;
    uint32_t n_circuits;
    const char *processed, *queued, *time;
    int per_decile;
  };
  const row rows[] = {
      {"25 circuits: 3, 2, 3, 2, ... per decile", 25,
       "24,21,19,16,14,11,9,6,4,1",
       "1.50,1.50,1.50,1.50,1.50,1.50,1.50,1.50,1.50,1.50",
       "3,3,3,3,3,3,3,3,3,3", 3},
      {"5 circuits: empty deciles say 0", 5, "5,0,4,0,3,0,2,0,1,0",
       "1.50,0.00,1.50,0.00,1.50,0.00,1.50,0.00,1.50,0.00",
       "3,0,3,0,3,0,3,0,3,0", 1},
      {"no circuits", 0, "0,0,0,0,0,0,0,0,0,0",
       "0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00,0.00",
       "0,0,0,0,0,0,0,0,0,0", 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const time_t start = at("00:00:00");
    rep_hist_buffer_stats_init(start);
    // Circuit number i has processed i cells. Queue length and waiting time are the same for all,
    // so a share that holds circuits prints 1.50 and 2.6 rounded to 3.
    for (uint32_t i = 1; i <= r.n_circuits; ++i)
      rep_hist_add_buffer_stats(1.5, 2.6, i);
    EXPECT_EQ(start + 2 * DAY, rep_hist_buffer_stats_write(start + DAY));
    EXPECT_EQ(std::string("cell-stats-end 2026-12-18 00:00:00 (86400 s)\n"
                          "cell-processed-cells ") +
                  r.processed + "\ncell-queued-cells " + r.queued +
                  "\ncell-time-in-queue " + r.time +
                  "\ncell-circuits-per-decile " +
                  std::to_string(r.per_decile) + "\n",
              stats_file("buffer-stats"));
    rep_hist_buffer_stats_term();
  }
}

// A closing circuit hands its counters to the statistics once: they are set to 0 afterwards, so a
// second call for the same circuit adds no entry that could change the deciles.
TEST_F(stats_test, BufferStatsOfAClosingRelayCircuit) {
  const time_t start = at("00:00:00");
  rep_hist_buffer_stats_init(start);
  or_circuit_t circ{};
  circ.base_.magic = OR_CIRCUIT_MAGIC;
  circ.base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
  // Only the time inside the interval counts, here 1000 s. Counted from its creation the circuit
  // would have 1100 s, and the queue length would come out as 1.82 instead of 2.00.
  circ.base_.created_at.tv_sec = start - 100;  // counts from the start
  circ.processed_cells = 50;
  circ.total_cell_waiting_time = 4000000;  // ms
  // The call is given just the base_ part, yet it reads and clears the counters of the
  // or_circuit_t around it.
  rep_hist_buffer_stats_add_circ(&circ.base_, start + 1000);
  EXPECT_EQ(0u, circ.processed_cells);
  EXPECT_EQ(0u, circ.total_cell_waiting_time);
  rep_hist_buffer_stats_add_circ(&circ.base_, start + 2000);  // none left
  const std::string text = text_of(rep_hist_format_buffer_stats(start + 10));
  // 4000000 ms over 1000 s in two queues: 2 cells; 80000 ms per cell.
  EXPECT_NE(std::string::npos,
            text.find("cell-processed-cells 50,0,0,0,0,0,0,0,0,0\n"
                      "cell-queued-cells 2.00,0.00,"))
      << text;
  EXPECT_NE(std::string::npos, text.find("cell-time-in-queue 80000,0,"))
      << text;
}

// Unlike the other statistics files tested here, this one grows by a line a day, so the final text
// holds both days, the second with zeros because the counts start afresh.
TEST_F(stats_test, ServedDescriptorsAreAppendedDaily) {
  const time_t start = at("00:00:00");
  rep_hist_desc_stats_init(start);
  {
    log_capture logs;
    // The second start is refused with a warning and leaves the interval alone: the first write
    // below is still due at start + DAY, not five seconds later.
    rep_hist_desc_stats_init(start + 5);
    EXPECT_TRUE(logs.has(LOG_WARN, "Called rep_hist_desc_stats_init() when "
                                   "desc stats were already initialized."));
  }
  // The names tell how often each digest is served. The sorted counts are 1 and 5; the median is
  // the lower of the two, not their average, and the upper quartile is 5.
  const char five[20] = {5}, one[20] = {1};
  for (int i = 0; i < 5; ++i)
    rep_hist_note_desc_served(five);
  rep_hist_note_desc_served(one);
  EXPECT_EQ(start + DAY, rep_hist_desc_stats_write(start + 3600));
  EXPECT_EQ(start + 2 * DAY, rep_hist_desc_stats_write(start + DAY));
  EXPECT_EQ(start + 3 * DAY, rep_hist_desc_stats_write(start + 2 * DAY));
  EXPECT_EQ("served-descs-stats-end 2026-12-18 00:00:00 (86400 s) total=6 "
            "unique=2 max=5 q3=5 md=1 q1=1 min=1\n"
            "served-descs-stats-end 2026-12-19 00:00:00 (86400 s) total=0 "
            "unique=0 max=0 q3=0 md=0 q1=0 min=0\n",
            stats_file("served-desc-stats"));
  rep_hist_desc_stats_term();
  EXPECT_EQ(0, rep_hist_desc_stats_write(start + 4 * DAY));
}

// The figure after KEYWORD in TEXT, and whether the line ends as given.
bool blurred_line(const std::string &text, const std::string &keyword,
                  const std::string &tail, long *value) {
  // The newline in front makes the keyword match at the start of a line; the very first line of a
  // text is thus never found.
  const size_t at_kw = text.find("\n" + keyword + " ");
  if (at_kw == std::string::npos)
    return false;
  // The extra 2 skips the newline and the space around the keyword.
  const char *p = text.c_str() + at_kw + keyword.size() + 2;
  char *end = nullptr;
  *value = strtol(p, &end, 10);
  // At least one digit must have been read, and the parameters must follow it directly and end the
  // line. A negative figure is accepted, as noise can push a small count below zero.
  return end != p && std::string(end).starts_with(tail + "\n");
}

// Random noise makes the figures unpredictable, so the test checks that a number is there with the
// right parameters, and leaves its value open.
TEST_F(stats_test, OnionServiceStatsAreBinnedAndBlurred) {
  const time_t now = time(nullptr);
  // Three days back, so that both intervals are over by now, even the v3 one, which begins later,
  // at the next time period.
  const time_t start = now - 3 * DAY;
  rep_hist_hs_stats_init(start);
  const time_t v3_start = hs_get_start_time_of_next_time_period(start);
  ASSERT_GT(v3_start, start);
  for (int i = 0; i < 3; ++i)
    rep_hist_seen_new_rp_cell(false);
  rep_hist_seen_new_rp_cell(true);
  const uint8_t key_a[32] = {1}, key_b[32] = {2};
  rep_hist_hsdir_stored_maybe_new_v3_onion(key_a);
  rep_hist_hsdir_stored_maybe_new_v3_onion(key_a);
  rep_hist_hsdir_stored_maybe_new_v3_onion(key_b);

  EXPECT_EQ(start + DAY, rep_hist_hs_stats_write(now, false));
  EXPECT_EQ(v3_start + DAY, rep_hist_hs_stats_write(now, true));
  const std::string v2 = stats_file("hidserv-stats");
  const std::string v3 = stats_file("hidserv-v3-stats");
  // The two headers show the different starts: v2 covers the full three days, 259200 s, and v3 the
  // time since v3_start.
  EXPECT_TRUE(v2.starts_with("hidserv-stats-end " + iso_time_string(now) +
                             " (259200 s)\n"))
      << v2;
  EXPECT_TRUE(v3.starts_with("hidserv-v3-stats-end " + iso_time_string(now) +
                             " (" + std::to_string(now - v3_start) + " s)\n"))
      << v3;
  long cells = 0, onions = 0;
  EXPECT_TRUE(blurred_line(v2, "hidserv-rend-relayed-cells",
                           " delta_f=2048 epsilon=0.30 bin_size=1024", &cells))
      << v2;
  EXPECT_TRUE(blurred_line(v2, "hidserv-dir-onions-seen",
                           " delta_f=8 epsilon=0.30 bin_size=8", &onions))
      << v2;
  EXPECT_TRUE(blurred_line(v3, "hidserv-rend-v3-relayed-cells",
                           " delta_f=2048 epsilon=0.30 bin_size=1024", &cells))
      << v3;
  EXPECT_TRUE(blurred_line(v3, "hidserv-dir-v3-onions-seen",
                           " delta_f=8 epsilon=0.30 bin_size=8", &onions))
      << v3;
  // The next day starts now, with nothing counted.
  EXPECT_EQ(now + DAY, rep_hist_hs_stats_write(now + 1, true));
  rep_hist_hs_stats_term();
  EXPECT_EQ(0, rep_hist_hs_stats_write(now + 2 * DAY, false));
}

// A plain file named "stats" stands where the directory should be created, so both collectors fail
// to write. They differ in what follows: the exit statistics move on to the next day, while the
// served descriptors keep their old due time and can be tried again.
TEST_F(stats_test, UnwritableStatsDirectoryWarns) {
  dir().put("stats", "a file, not a directory");
  const time_t start = at("00:00:00");
  rep_hist_exit_stats_init(start);
  log_capture logs;
  EXPECT_EQ(start + 2 * DAY, rep_hist_exit_stats_write(start + DAY))
      << "the interval restarts anyway";
  EXPECT_TRUE(logs.has(LOG_WARN, "Unable to create stats/ directory!"))
      << logs.dump();
  rep_hist_desc_stats_init(start);
  EXPECT_EQ(start + DAY, rep_hist_desc_stats_write(start + DAY))
      << "served-descriptor statistics wait for the directory";
}

}  // namespace
