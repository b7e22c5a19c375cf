// Connection-direction statistics: windows of ten seconds, the four
// classes, the IPv6 line and the daily file.
#include <gtest/gtest.h>

#include "feature/stats/stats_env.h"
#include "support/log_capture.h"

namespace {

// Each row reports one connection in two halves inside a single window, checks that nothing is
// counted while the window is open, then lets another connection's later report close it.
TEST_F(stats_test, ConnectionsAreClassifiedByDirection) {
  struct row {
    const char *name;
    size_t read, written;
    bool ipv6;
    const char *all, *v6;  // below, read, written, both
  };
  // Exactly ten times as much counts as mostly read: 3000 * 10 = 30000. With 4000 written, ten
  // times that is 40000, more than the 30000 read, so the row falls under both.
  const row rows[] = {
      {"ten times as much read: mostly read", 30000, 3000, false, "0,1,0,0",
       "0,0,0,0"},
      {"less than ten times: both", 30000, 4000, false, "0,0,0,1", "0,0,0,0"},
      {"mostly written", 2000, 30000, false, "0,0,1,0", "0,0,0,0"},
      {"20000 bytes are below the threshold", 10000, 10000, false, "1,0,0,0",
       "0,0,0,0"},
      {"IPv6 counts in both lines", 30000, 3000, true, "0,1,0,0", "0,1,0,0"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const time_t start = at("00:00:00");
    conn_stats_init(start);
    // Split over two reports within the window; the IPv6 flag sticks.
    conn_stats_note_or_conn_bytes(7, r.read / 2, r.written / 2, start,
                                  r.ipv6);
    // Subtracting the first half, rather than halving again, keeps the sum equal to r.read and
    // r.written for odd totals too.
    conn_stats_note_or_conn_bytes(7, r.read - r.read / 2,
                                  r.written - r.written / 2, start + 9,
                                  false);
    EXPECT_EQ(std::string("conn-bi-direct 2026-12-17 00:00:09 (9 s) "
                          "0,0,0,0\nipv6-conn-bi-direct 2026-12-17 00:00:09 "
                          "(9 s) 0,0,0,0\n"),
              text_of(conn_stats_format(start + 9)))
        << "the window is still open";
    log_capture logs;
    // A report at 25 seconds is past the ten-second window, so connection 7 is now classified.
    // Connection 8 itself has no finished window yet, which is why it adds nothing to the "below"
    // figure.
    conn_stats_note_or_conn_bytes(8, 0, 0, start + 25, false);
    EXPECT_EQ(std::string("conn-bi-direct 2026-12-17 00:00:30 (30 s) ") +
                  r.all + "\nipv6-conn-bi-direct 2026-12-17 00:00:30 (30 s) " +
                  r.v6 + "\n",
              text_of(conn_stats_format(start + 30)));
    EXPECT_EQ(1, logs.count("mostly written, "));
    conn_stats_terminate();
  }
}

TEST_F(stats_test, ConnStatsFileIsWrittenDaily) {
  const time_t start = at("00:00:00");
  EXPECT_EQ(0, conn_stats_save(start)) << "off";
  conn_stats_note_or_conn_bytes(1, 50000, 0, start, false);  // off: nothing
  conn_stats_init(start);
  conn_stats_note_or_conn_bytes(1, 50000, 0, start, false);
  // Arriving ten seconds in, this report ends the first window, counts connection 1 as mostly read
  // and puts connection 2 into a new window.
  conn_stats_note_or_conn_bytes(2, 50000, 0, start + 10, false);
  // Before a full day has passed, saving writes nothing and returns the time at which the file is
  // due.
  EXPECT_EQ(start + DAY, conn_stats_save(start + 3600));
  EXPECT_EQ("<missing>", stats_file("conn-stats"));
  EXPECT_EQ(start + 2 * DAY, conn_stats_save(start + DAY));
  EXPECT_EQ("conn-bi-direct 2026-12-18 00:00:00 (86400 s) 0,1,0,0\n"
            "ipv6-conn-bi-direct 2026-12-18 00:00:00 (86400 s) 0,0,0,0\n",
            stats_file("conn-stats"))
      << "connection 2's open window was dropped uncounted";
  // This would close connection 2's window if it had survived the save; the zeros below show that
  // it did not. The new interval runs from the save, hence 60 s.
  conn_stats_note_or_conn_bytes(3, 0, 0, start + DAY + 20, false);
  EXPECT_EQ("conn-bi-direct 2026-12-18 00:01:00 (60 s) 0,0,0,0\n"
            "ipv6-conn-bi-direct 2026-12-18 00:01:00 (60 s) 0,0,0,0\n",
            text_of(conn_stats_format(start + DAY + 60)));
  conn_stats_terminate();
  EXPECT_EQ("<null>", text_of(conn_stats_format(start)));
}

}  // namespace
