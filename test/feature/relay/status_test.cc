// The heartbeat: how it writes amounts and durations, and which lines a
// client, a hibernating relay and a relay without a descriptor log.
#include <gtest/gtest.h>

#include <string>

#include "app/config/or_options_st.h"
#include "core/mainloop/cell_stats.h"
#include "core/or/dos/dos_options.h"
#include "core/or/dos/dos_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/relay/status.h"
#include "lib/log/log.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

TEST(HeartbeatFormat, Amounts) {
  struct row {
    const char *name;
    uint64_t bytes;
    const char *text;
  } rows[] = {
      {"nothing", 0, "0 kB"},
      {"just below a MB", 1048575, "1023 kB"},
      {"one MB", 1048576, "1.00 MB"},
      {"just below a GB", (1ull << 30) - 1, "1024.00 MB"},
      {"one GB", 1ull << 30, "1.00 GB"},
      {"many GB", 5ull << 40, "5120.00 GB"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(bytes_to_usage(r.bytes), r.text);
  }
}

TEST(HeartbeatFormat, Durations) {
  struct row {
    const char *name;
    long secs;
    const char *text;
  } rows[] = {
      {"nothing", 0, "0:00 hours"},
      {"an hour", 3600, "1:00 hours"},
      {"a day, an hour and a minute", 90061, "1 day 1:01 hours"},
      {"two days", 2 * 86400, "2 days 0:00 hours"},
      {"just below a day", 86399, "23:59 hours"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(secs_to_uptime(r.secs), r.text);
  }
}

const captured_log_t *line_with(const log_capture &logs, const char *text) {
  return logs.find(text);
}

// A client that packaged no data cells reports full cells, at info.
TEST(Heartbeat, ClientLines) {
  scoped_options opts;
  stats_n_data_cells_packaged = 0;
  log_capture logs;
  EXPECT_EQ(log_heartbeat(time(nullptr)), 0);
  const captured_log_t *main = line_with(logs, "Heartbeat: Vek's uptime is ");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->severity, LOG_NOTICE);
  EXPECT_NE(main->msg.find("I've received 0 connections on IPv4 and 0 on "
                           "IPv6."),
            std::string::npos);
  const captured_log_t *fullness =
      line_with(logs, "Average packaged cell fullness: 100.000%.");
  ASSERT_NE(fullness, nullptr);
  EXPECT_EQ(fullness->severity, LOG_INFO);
  EXPECT_FALSE(logs.has("Accounting enabled"));
  EXPECT_FALSE(logs.has("Main event loop statistics"));
}

// Half-full cells are worth a notice (when awake: a hibernating process
// reports full cells).
TEST(Heartbeat, PoorFullnessIsANotice) {
  scoped_options opts;
  consider_hibernation(time(nullptr));
  stats_n_data_cells_packaged = 10;
  stats_n_data_bytes_packaged = 2490;
  opts.get()->MainloopStats = 1;
  log_capture logs;
  EXPECT_EQ(log_heartbeat(time(nullptr)), 0);
  stats_n_data_cells_packaged = 0;
  stats_n_data_bytes_packaged = 0;
  const captured_log_t *fullness =
      line_with(logs, "Average packaged cell fullness: 50.000%.");
  ASSERT_NE(fullness, nullptr);
  EXPECT_EQ(fullness->severity, LOG_NOTICE);
  EXPECT_TRUE(logs.has("Main event loop statistics: "));
  accounting_free_all();
}

// A public relay that has not built its descriptor logs nothing and asks
// to be retried sooner.
TEST(Heartbeat, PublicRelayWithoutDescriptor) {
  scoped_options opts;
  opts.get()->ORPort_set = 1;
  consider_hibernation(time(nullptr));  // awake
  log_capture logs;
  EXPECT_EQ(log_heartbeat(time(nullptr)), -1);
  EXPECT_FALSE(logs.has("Heartbeat"));
  accounting_free_all();
}

// Before the first decision a relay counts as hibernating: no accounting
// line, and the main line says so.
TEST(Heartbeat, NoAccountingLineWhileHibernating) {
  scoped_options opts;
  accounting_free_all();  // undecided again
  dos_options_t dos{};  // a relay's heartbeat reports its DoS defences
  dos.magic = DOS_OPTIONS_MAGIC;
  dos_set_options(&dos);
  opts.get()->ORPort_set = 1;
  opts.get()->AccountingMax = 1 << 20;
  ASSERT_TRUE(we_are_hibernating());
  log_capture logs;
  EXPECT_EQ(log_heartbeat(time(nullptr)), 0);
  EXPECT_TRUE(logs.has(" We are currently hibernating."));
  EXPECT_FALSE(logs.has("Accounting enabled"));
  dos_options_forget();
}

TEST(Heartbeat, UnrecognizedCellsReportedOnce) {
  scoped_options opts;
  note_circ_closed_for_unrecognized_cells(10, 3);
  note_circ_closed_for_unrecognized_cells(-1, 5);
  log_capture logs;
  log_heartbeat(time(nullptr));
  EXPECT_TRUE(logs.has("Since our last heartbeat, 2 circuits were closed "
                       "because of unrecognized cells while we were the last "
                       "hop. On average, each one was alive for 5.000000 "
                       "seconds, and had 4.000000 unrecognized cells."));
  logs.clear();
  log_heartbeat(time(nullptr));
  EXPECT_FALSE(logs.has("unrecognized cells"));
}

}  // namespace
