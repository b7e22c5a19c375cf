// Bootstrap progress: which reports are logged and at what level, the
// directory progress held back until a first OR connection is up, and the
// problem reports with their recommendation, as the log and the last
// message show them.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "feature/control/control.h"
#include "feature/control/control_bootstrap.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Progress and problems are reported through the control_event functions, then checked against the
// captured log and the last message kept for controllers, which this helper copies into a string
// before freeing it. The state behind them is process-wide, so the fixture resets it before each
// test and frees it afterwards. Within a test the rows of a table build on one another: the
// percentage, the problem count and the last message carry over, so rows can't be reordered or
// removed on their own.
std::string boot_last_msg() {
  char *msg = control_event_boot_last_msg();
  std::string out(msg);
  vek_free(msg);
  return out;
}

class BootstrapProgress : public ::testing::Test {
 protected:
  void SetUp() override { control_event_bootstrap_reset(); }
  void TearDown() override { control_free_all(); }

  scoped_options options_;
};

TEST_F(BootstrapProgress, PhaseTable) {
  struct row_t {
    int status;
    const char *tag;
    const char *summary;
  };
  // -1 is a known phase with a tag of its own, while 51 lies between phases.
  const row_t rows[] = {
      {-1, "undef", "Undefined"},
      {1, "conn_pt", "Connecting to pluggable transport"},
      {20, "onehop_create", "Establishing an encrypted directory connection"},
      {75, "enough_dirinfo", "Loaded enough directory info to build circuits"},
      {89, "ap_handshake", "Finishing handshake with a relay to build circuits"},
      {100, "done", "Done"},
      {51, "unknown", "unknown"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.status);
    const char *tag = nullptr, *summary = nullptr;
    // An unknown status returns false, yet both output pointers are still set, to "unknown", so
    // callers can print them without checking the result.
    EXPECT_EQ(strcmp(row.tag, "unknown") != 0,
              bootstrap_status_to_string(row.status, &tag, &summary));
    EXPECT_STREQ(row.tag, tag);
    EXPECT_STREQ(row.summary, summary);
  }
}

TEST_F(BootstrapProgress, ReportsAndTheirLogLevels) {
  struct row_t {
    const char *name;
    bootstrap_status_t status;
    int progress;
    int severity;      // 0: nothing reported
    const char *line;  // the log line and event text's progress
    int percent;       // afterwards
  };
  // The 5-point step is measured from the last notice, not from the last report. After the notice
  // at 50, 52 is logged at info level; 55 is a notice again because 55 - 50 = 5, although it is
  // just 3 above 52.
  const row_t rows[] = {
      {"start", BOOTSTRAP_STATUS_STARTING, 0, LOG_NOTICE,
       "Bootstrapped 0% (starting): Starting", 0},
      {"start again", BOOTSTRAP_STATUS_STARTING, 0, 0, nullptr, 0},
      {"new phase", BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 0, LOG_NOTICE,
       "Bootstrapped 50% (loading_descriptors): Loading relay descriptors",
       50},
      {"progress less than 5 above the last notice",
       BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 52, LOG_INFO,
       "Bootstrapped 52% (loading_descriptors): Loading relay descriptors",
       52},
      {"progress 5 above the last notice",
       BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 55, LOG_NOTICE,
       "Bootstrapped 55% (loading_descriptors): Loading relay descriptors",
       55},
      {"an earlier phase", BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 0, 0,
       nullptr, 55},
      {"progress backward", BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 54, 0,
       nullptr, 55},
      {"done", BOOTSTRAP_STATUS_DONE, 0, LOG_NOTICE,
       "Bootstrapped 100% (done): Done", 100},
      {"anything after done", BOOTSTRAP_STATUS_CIRCUIT_CREATE, 0, 0, nullptr,
       100},
  };
  std::string last = "";
  // Before any report the percentage is -1, which keeps "not started" apart from the 0 of the
  // starting phase.
  EXPECT_EQ(-1, control_get_bootstrap_percent());
  EXPECT_EQ("", boot_last_msg());
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A capture per row, so that the checks don't count lines of the rows before it.
    log_capture logs;
    control_event_bootstrap(row.status, row.progress);
    EXPECT_EQ(row.percent, control_get_bootstrap_percent());
    if (!row.severity) {
      EXPECT_FALSE(logs.has("Bootstrapped")) << logs.dump();
      // An ignored report must leave the last message as it was, which is why last carries over
      // from row to row.
      EXPECT_EQ(last, boot_last_msg());
      continue;
    }
    EXPECT_EQ(1, logs.count_message(row.severity, row.line)) << logs.dump();
    const char *tag, *summary;
    bootstrap_status_to_string(row.status, &tag, &summary);
    // A progress of 0 stands for the phase's own number: loading_descriptors with 0 gives
    // PROGRESS=50, with 52 it gives PROGRESS=52.
    last = "NOTICE BOOTSTRAP PROGRESS=" +
           std::to_string(row.progress ? row.progress : int(row.status)) +
           " TAG=" + tag + " SUMMARY=\"" + summary + "\"";
    EXPECT_EQ(last, boot_last_msg());
  }
  // Problems after the end change nothing either.
  control_event_bootstrap_problem("late", "MISC", nullptr, 1);
  EXPECT_EQ("NOTICE BOOTSTRAP PROGRESS=100 TAG=done SUMMARY=\"Done\"",
            boot_last_msg());
}

TEST_F(BootstrapProgress, DirectoryProgressWaitsForTheFirstConnection) {
  // The start is reported directly and shows at once; the holding back below concerns what comes
  // through control_event_boot_dir.
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  log_capture logs;
  control_event_boot_dir(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 0);
  control_event_boot_dir(BOOTSTRAP_STATUS_LOADING_DESCRIPTORS, 60);
  // An earlier phase does not displace the one held back: the release below still shows
  // loading_descriptors at 60%.
  control_event_boot_dir(BOOTSTRAP_STATUS_REQUESTING_DESCRIPTORS, 0);
  EXPECT_FALSE(logs.has("Bootstrapped")) << logs.dump();
  EXPECT_EQ(0, control_get_bootstrap_percent());
  EXPECT_EQ("NOTICE BOOTSTRAP PROGRESS=0 TAG=starting SUMMARY=\"Starting\"",
            boot_last_msg());

  // The first connection shows the held-back phase with its progress;
  // later directory progress is shown at once.
  control_event_boot_first_orconn();
  EXPECT_EQ(1, logs.count_message(LOG_NOTICE,
                                  "Bootstrapped 60% (loading_descriptors): "
                                  "Loading relay descriptors"));
  EXPECT_EQ(60, control_get_bootstrap_percent());
  // Calling it again must not repeat the released phase; the count of 60% lines below stays at 1.
  control_event_boot_first_orconn();
  control_event_boot_dir(BOOTSTRAP_STATUS_ENOUGH_DIRINFO, 0);
  EXPECT_EQ(1, logs.count("Bootstrapped 60%"));
  EXPECT_EQ(1, logs.count_message(LOG_NOTICE,
                                  "Bootstrapped 75% (enough_dirinfo): Loaded "
                                  "enough directory info to build circuits"));
}

TEST_F(BootstrapProgress, FirstConnectionWithNothingHeldBack) {
  control_event_bootstrap(BOOTSTRAP_STATUS_STARTING, 0);
  log_capture logs;
  // With no directory phase waiting, the first connection reports nothing by itself and the
  // percentage stays at 0.
  control_event_boot_first_orconn();
  EXPECT_FALSE(logs.has("Bootstrapped"));
  EXPECT_EQ(0, control_get_bootstrap_percent());
}

TEST_F(BootstrapProgress, ProblemsAndTheirRecommendation) {
  struct row_t {
    const char *name;
    int dowarn;
    bool progress_first;  // progress is reported before this problem
    int count;
    const char *recommendation;
  };
  // The count rises with each problem. A caller's wish for a warning holds for that problem alone,
  // so the third row is back to "ignore"; from the tenth on the recommendation is "warn"
  // regardless. New progress starts the count again at 1.
  const row_t rows[] = {
      {"first problem", 0, false, 1, "ignore"},
      {"second, the caller wants a warning", 1, false, 2, "warn"},
      {"third", 0, false, 3, "ignore"},
      {"fourth", 0, false, 4, "ignore"},
      {"fifth", 0, false, 5, "ignore"},
      {"sixth", 0, false, 6, "ignore"},
      {"seventh", 0, false, 7, "ignore"},
      {"eighth", 0, false, 8, "ignore"},
      {"ninth", 0, false, 9, "ignore"},
      {"tenth warns anyway", 0, false, 10, "warn"},
      {"eleventh", 0, false, 11, "warn"},
      {"after progress the count starts again", 0, true, 1, "ignore"},
  };
  log_capture none_yet;
  // Until some progress has been reported, a problem is not logged even when the caller wants a
  // warning.
  control_event_bootstrap_problem("too early", "MISC", nullptr, 1);
  EXPECT_FALSE(none_yet.has("Problem bootstrapping"));
  control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 0);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    if (row.progress_first)
      control_event_bootstrap(BOOTSTRAP_STATUS_LOADING_STATUS, 31);
    // Read after the possible progress report, because the problem line quotes the percentage at
    // which it is stuck.
    const int percent = control_get_bootstrap_percent();
    log_capture logs;
    control_event_bootstrap_problem("no answer", "TIMEOUT", nullptr,
                                    row.dowarn);
    const bool warned = strcmp(row.recommendation, "warn") == 0;
    // No connection is passed, so the host and its address appear as question marks.
    const std::string line =
        "Problem bootstrapping. Stuck at " + std::to_string(percent) +
        "% (loading_status): Loading networkstatus consensus. (no answer; "
        "TIMEOUT; count " + std::to_string(row.count) + "; recommendation " +
        row.recommendation + "; host ? at ?)";
    // The recommendation also picks the level: "warn" is logged as a warning, "ignore" at info
    // level.
    EXPECT_EQ(1, logs.count_message(warned ? LOG_WARN : LOG_INFO, line))
        << logs.dump();
    EXPECT_EQ("WARN BOOTSTRAP PROGRESS=" + std::to_string(percent) +
                  " TAG=loading_status SUMMARY=\"Loading networkstatus "
                  "consensus\" WARNING=\"no answer\" REASON=TIMEOUT COUNT=" +
                  std::to_string(row.count) + " RECOMMENDATION=" +
                  row.recommendation + " HOSTID=\"?\" HOSTADDR=\"?\"",
              boot_last_msg());
  }
}

TEST_F(BootstrapProgress, FailedOrConnectionIsReportedOnce) {
  // Puts some progress in place first, since a problem before any progress is not reported at all.
  control_event_bootstrap(BOOTSTRAP_STATUS_HANDSHAKE, 0);
  struct or_conn_deleter {
    void operator()(or_connection_t *c) const { connection_free_(&c->base_); }
  };
  // The connection is freed through its embedded base_, so a deleter of its own is needed instead
  // of plain delete.
  std::unique_ptr<or_connection_t, or_conn_deleter> conn(
      or_connection_new(CONN_TYPE_OR, AF_INET));
  // A uniform digest makes the expected host text easy to write: every byte prints as AB.
  memset(conn->identity_digest, 0xab, sizeof(conn->identity_digest));
  conn->base_.address = vek_strdup("192.0.2.9");
  conn->base_.port = 9001;
  struct row_t {
    const char *name;
    bool outgoing;
    int reason;
    const char *level_and_words;  // null: nothing reported
  };
  // The rows share one connection. The accepted one is skipped without using up its single report,
  // so the launched one is count 1; the third row is silent despite its different reason, because
  // this connection was already reported.
  const row_t rows[] = {
      {"accepted connection", false, END_OR_CONN_REASON_NO_ROUTE, nullptr},
      {"launched, no route", true, END_OR_CONN_REASON_NO_ROUTE,
       "NOROUTE; count 1; recommendation warn"},
      {"the same connection again", true, END_OR_CONN_REASON_TIMEOUT,
       nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    conn->is_outgoing = row.outgoing;
    log_capture logs;
    control_event_bootstrap_prob_or("Connection refused", row.reason,
                                    conn.get());
    if (!row.level_and_words) {
      EXPECT_FALSE(logs.has("Problem bootstrapping"));
      continue;
    }
    // The line is assembled around the row's words: the message passed in comes first, then
    // reason, count and recommendation, then the digest and address set above.
    EXPECT_TRUE(logs.has(LOG_WARN,
                         std::string("(Connection refused; ") +
                             row.level_and_words +
                             "; host ABABABABABABABABABABABABABABABABABABABAB "
                             "at 192.0.2.9:9001)"))
        << logs.dump();
  }
}

}  // namespace
