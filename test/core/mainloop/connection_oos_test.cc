// The out-of-sockets handler: targets, the moribund count, its notices,
// and which connections it closes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection_fixture.h"
#include "core/mainloop/connection_oos.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Drives the out-of-sockets handler with made-up socket counts and checks which connections it
// marks and what it logs. The tests build connections in a connection_fixture, install an options
// object that lives on the test's stack, then call connection_check_oos() or one of its helpers
// directly. No pass of the main loop runs in between, so a marked connection can still be
// inspected through the pointer the test kept. Log captures start after the setup, so that they
// hold only what the handler said.
struct oos_row_t {
  const char *name;
  int limit, high, low;  // ConnLimit_ and its thresholds; 0: not set yet
  // How many connections of each kind exist before the call. The n_moribund ones are already
  // marked, and reduce what the handler still has to close.
  int n_moribund, n_or, n_other;
  // Passed straight to connection_check_oos(). The count is invented and need not match the number
  // of connections created.
  int n_socks, failed;
  // Relay links expected to be marked, without the n_moribund connections. In the first row 1000
  // sockets must fall to 900, 20 of those 100 are already moribund, so 80 are closed.
  int n_closed;
  // Compared as a whole list, so an empty one demands that no notice is logged.
  std::vector<std::string> notices;  // in order
};

// Marked connections of a non-OR type that still hold their sockets.
void add_moribund(connection_fixture &conns, int n) {
  // The fixture's connections get a socket unless they are added as linked, which is what makes
  // these count as moribund once marked.
  for (int i = 0; i < n; ++i)
    connection_mark_for_close(conns.add(CONN_TYPE_EXIT));
}

// Looks at the flag each connection carries and so counts links marked by earlier runs too. It
// returns a value, so it can use EXPECT but not ASSERT, which needs a void function.
int count_marked_or(std::vector<connection_t *> &ors) {
  int n = 0;
  for (connection_t *conn : ors) {
    if (conn->marked_for_close) {
      ++n;
      EXPECT_TRUE(conn->hold_open_until_flushed);  // closed with a flush
    }
  }
  return n;
}

TEST(OutOfSockets, Table) {
  // Exhaustion rows expect a target of nine tenths of the open sockets, rounded down: 500 gives
  // 450, 31 gives 27 and 1 gives 0. Configured rows aim at the low threshold instead, and reaching
  // the high one is enough: 1000 sockets trigger the handler, 999 do not.
  const oos_row_t rows[] = {
      {"over the configured limit: down to the low threshold", 1000, 1000,
       900, 20, 200, 0, 1000, 0, 80,
       {"Current number of sockets 1000 is greater than configured limit "
        "1000; OOS handler trying to get down to 900",
        "OOS handler marked 80 connections", "OOS handler killed 80 conns"}},
      {"exhaustion without a configured limit", 0, 0, 0, 0, 60, 0, 500, 1, 50,
       {"We saw socket exhaustion at 500 open sockets; OOS handler trying to "
        "get down to 450",
        "OOS handler marked 50 connections", "OOS handler killed 50 conns"}},
      {"exhaustion at 31 sockets targets 27", 0, 0, 0, 0, 10, 0, 31, 1, 4,
       {"We saw socket exhaustion at 31 open sockets; OOS handler trying to "
        "get down to 27",
        "OOS handler marked 4 connections", "OOS handler killed 4 conns"}},
      {"exhaustion at 1 socket targets 0: notice only", 0, 0, 0, 0, 3, 0, 1, 1,
       0,
       {"We saw socket exhaustion at 1 open sockets; OOS handler trying to "
        "get down to 0"}},
      {"enough already moribund", 1000, 1000, 900, 100, 50, 0, 1000, 0, 0,
       {"Current number of sockets 1000 is greater than configured limit "
        "1000; OOS handler trying to get down to 900",
        "Not killing any sockets for OOS because there are 100 already "
        "moribund, and we only want to eliminate 100"}},
      {"below the high threshold", 1000, 1000, 900, 0, 50, 0, 999, 0, 0, {}},
      {"thresholds not configured yet", 1000, 0, 0, 0, 50, 0, 5000, 0, 0, {}},
      {"limit not configured yet", 0, 1000, 900, 0, 50, 0, 5000, 0, 0, {}},
      {"fewer victims than wanted: all of them", 0, 0, 0, 0, 5, 0, 500, 1, 5,
       {"We saw socket exhaustion at 500 open sockets; OOS handler trying to "
        "get down to 450",
        "OOS handler marked 5 connections", "OOS handler killed 5 conns"}},
      {"no relay links: nothing closed", 0, 0, 0, 0, 0, 20, 100, 1, 0,
       {"We saw socket exhaustion at 100 open sockets; OOS handler trying to "
        "get down to 90",
        "OOS handler marked 0 connections", "OOS handler killed 0 conns"}},
  };
  for (const oos_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    // The options are only borrowed, so they are declared first and outlive this object. The
    // fields set below reach the handler because it reads this same object.
    scoped_options installed(&options, scoped_options::borrowed);
    options.DisableOOSCheck = 0;
    options.ConnLimit_ = row.limit;
    options.ConnLimit_high_thresh = row.high;
    options.ConnLimit_low_thresh = row.low;
    connection_fixture conns;
    add_moribund(conns, row.n_moribund);
    std::vector<connection_t *> ors;
    for (int i = 0; i < row.n_or; ++i)
      ors.push_back(conns.add_or());
    std::vector<connection_t *> others;
    for (int i = 0; i < row.n_other; ++i)
      others.push_back(conns.add(CONN_TYPE_AP));

    // Started after the connections are made and marked, so that messages from the setup cannot
    // disturb the exact comparison of notices.
    log_capture logs;
    connection_check_oos(row.n_socks, row.failed);
    // Marking does not free, so the pointers in ors are still good here.
    EXPECT_EQ(row.n_closed, count_marked_or(ors));
    for (connection_t *conn : others)
      EXPECT_FALSE(conn->marked_for_close);
    EXPECT_EQ(row.notices, logs.texts(LOG_NOTICE)) << logs.dump();
  }
}

// The handler keeps no state: the connections one run closed count as
// moribund in the next, which closes nothing more.
TEST(OutOfSockets, SecondRunCountsTheFirstRunsVictims) {
  or_options_t options{};
  scoped_options installed(&options, scoped_options::borrowed);
  options.DisableOOSCheck = 0;
  connection_fixture conns;
  std::vector<connection_t *> ors;
  for (int i = 0; i < 20; ++i)
    ors.push_back(conns.add_or());
  // Exhaustion at 100 sockets aims at 90, so 10 of the 20 links are marked.
  connection_check_oos(100, 1);
  EXPECT_EQ(10, count_marked_or(ors));
  EXPECT_EQ(10, connection_count_moribund());
  // A fresh capture, so that the message can only come from the second run. The 10 wanted closures
  // are matched by the 10 moribund links.
  log_capture logs;
  connection_check_oos(100, 1);
  EXPECT_EQ(10, count_marked_or(ors));
  EXPECT_TRUE(logs.has("Not killing any sockets for OOS because there are 10 "
                       "already moribund, and we only want to eliminate 10"));
}

// Moribund sockets: marked connections that still hold one.
TEST(OutOfSockets, MoribundCountsMarkedConnectionsWithSockets) {
  connection_fixture conns;
  conns.add_or();
  connection_mark_for_close(conns.add(CONN_TYPE_CONTROL));
  // A linked connection has no socket, so marking it frees none and it must not be counted.
  connection_mark_for_close(conns.add_linked(CONN_TYPE_AP));
  connection_t *closed = conns.add(CONN_TYPE_AP);
  // Closing first takes the socket away, so the mark that follows finds nothing left to count. Of
  // the connections so far only the control one counts.
  connection_close_immediate(closed);
  connection_mark_for_close(closed);
  EXPECT_EQ(1, connection_count_moribund());
  connection_mark_for_close(conns.add_or());
  EXPECT_EQ(2, connection_count_moribund());
}

TEST(OutOfSockets, DisabledCheckDoesNothing) {
  or_options_t options{};
  options.DisableOOSCheck = 1;  // as by default
  scoped_options installed(&options, scoped_options::borrowed);
  connection_fixture conns;
  connection_t *link = conns.add_or();
  log_capture logs;
  // A failed socket call at 1000 open sockets would start the handler if the check were enabled.
  connection_check_oos(1000, 1);
  EXPECT_FALSE(link->marked_for_close);
  EXPECT_EQ(0u, logs.size()) << logs.dump();
}

TEST(OutOfSockets, LogsConnectionTypeCounts) {
  or_options_t options{};
  scoped_options installed(&options, scoped_options::borrowed);
  options.DisableOOSCheck = 0;
  connection_fixture conns;
  conns.add_or();
  conns.add(CONN_TYPE_AP);
  conns.add(CONN_TYPE_AP);
  log_capture logs;
  // Ten sockets with a failure is enough to get past the early exits and reach the statistics.
  connection_check_oos(10, 1);
  const std::vector<std::string> info = logs.texts(LOG_INFO);
  const std::vector<std::string> want = {
      "Some stats on conn types seen during OOS follow", "OR: 1 conns",
      "Socks: 2 conns", "Done with OOS conn type stats"};
  // Each line may carry its function name in front.
  ASSERT_GE(info.size(), want.size());
  // Searched one by one, so other info messages and the order of the lines do not matter.
  for (const std::string &line : want)
    EXPECT_TRUE(logs.has_message(LOG_INFO, line)) << line << logs.dump();
}

// Relay links rank before every other kind; other kinds rank equal. (Among
// relay links the one with more circuits ranks first; circuits arrive
// with channels.)
TEST(OutOfSockets, VictimOrder) {
  or_options_t options{};
  options.DisableOOSCheck = 1;
  scoped_options installed(&options, scoped_options::borrowed);
  connection_fixture conns;
  connection_t *link = conns.add_or();
  connection_t *stream = conns.add(CONN_TYPE_AP);
  connection_t *control = conns.add(CONN_TYPE_CONTROL);
  // A negative result puts the first argument earlier in the order of victims.
  EXPECT_LT(oos_victim_comparator(link, stream), 0);
  EXPECT_GT(oos_victim_comparator(stream, link), 0);
  EXPECT_EQ(0, oos_victim_comparator(stream, control));
  EXPECT_EQ(0, oos_victim_comparator(link, conns.add_or()));
}

// Marked links, links out of the array and other kinds are never picked.
TEST(OutOfSockets, OnlyLiveRelayLinksAreCandidates) {
  or_options_t options{};
  options.DisableOOSCheck = 1;
  scoped_options installed(&options, scoped_options::borrowed);
  connection_fixture conns;
  connection_t *live = conns.add_or();
  connection_mark_for_close(conns.add_or());
  conns.add(CONN_TYPE_DIR);
  conns.add_linked(CONN_TYPE_AP);
  // Asks for more victims than there are candidates: the list is then shorter, not padded. The
  // caller frees the list, while the connections in it stay with the fixture.
  smartlist_t *victims = pick_oos_victims(10);
  ASSERT_EQ(1, smartlist_len(victims));
  EXPECT_EQ(live, smartlist_get(victims, 0));
  smartlist_free(victims);
}

TEST(OutOfSocketsDeathTest, NegativeSocketCountIsFatal) {
  or_options_t options{};
  options.DisableOOSCheck = 1;
  scoped_options installed(&options, scoped_options::borrowed);
  // The count is checked even with the handler disabled. The call dies in a child process, and the
  // empty pattern accepts whatever it prints.
  EXPECT_DEATH(connection_check_oos(-1, 0), "");
}

}  // namespace
