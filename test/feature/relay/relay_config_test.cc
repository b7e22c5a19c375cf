// The relay acts that need no running daemon: which statistics collectors
// a change starts (and which it must switch off for want of a GeoIP
// database), and the bridge statistics on becoming or leaving a bridge.
#include <gtest/gtest.h>

#include "app/config/or_options_st.h"
#include "feature/relay/relay_config.h"
#include "lib/encoding/confline.h"
#include "support/log_capture.h"

namespace {

// Both tests are table-driven: each row builds or picks option sets, runs one act function on
// them, and compares its return value and effects with the row. The first test also reads the
// options back, because the call clears the collectors it cannot run. Rows do not affect each
// other, since each has its own log capture.
constexpr char kNoGeoipDirreq[] =
    "Configured to measure directory request statistics, but no GeoIP "
    "database found.";
constexpr char kNoGeoipEntry[] =
    "Configured to measure entry node statistics, but no GeoIP database "
    "found.";

TEST(RelayActStats, CollectorsStartOnlyWhenTheyCanCount) {
  struct row_t {
    const char *name;
    bool cell, dirreq, entry, exit, orport;
    bool notice;                    // the 24-hour notice is due
    bool dirreq_after, entry_after;
    const char *log;                // expected notice, or null
  };
  const row_t rows[] = {
      {"cell statistics", true, false, false, false, true, true, false,
       false, nullptr},
      {"exit statistics", false, false, false, true, true, true, false,
       false, nullptr},
      {"dirreq without GeoIP is switched off", false, true, false, false,
       true, false, false, false, kNoGeoipDirreq},
      {"dirreq without GeoIP or ORPort is switched off quietly", false, true,
       false, false, false, false, false, false, nullptr},
      {"entry without GeoIP is switched off", false, false, true, false, true,
       false, false, false, kNoGeoipEntry},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // Value-initialised, so that every option the row does not set is zero, and built anew per row
    // because the call writes to it.
    or_options_t options{};
    options.CellStatistics = row.cell;
    options.DirReqStatistics_ = row.dirreq;
    options.EntryStatistics = row.entry;
    options.ExitPortStatistics = row.exit;
    options.ORPort_set = row.orport;
    bool notice = false;
    EXPECT_EQ(0, options_act_relay_stats(nullptr, &options, &notice));
    EXPECT_EQ(row.notice, notice);
    EXPECT_EQ(row.dirreq_after, bool(options.DirReqStatistics_));
    EXPECT_EQ(row.entry_after, bool(options.EntryStatistics));
    // Looks for both messages, so a row with a null log also fails if either one appears; the
    // check below then pins which.
    EXPECT_EQ(row.log != nullptr, logs.has(LOG_NOTICE, kNoGeoipDirreq) ||
                                      logs.has(LOG_NOTICE, kNoGeoipEntry));
    if (row.log) {
      EXPECT_TRUE(logs.has(LOG_NOTICE, row.log)) << logs.dump();
    }
  }
}

TEST(RelayActBridgeStats, StartsNowOrLaterAndForgets) {
  or_options_t relay{}, bridge{}, moved_bridge{};
  bridge.BridgeRelay = 1;
  moved_bridge.BridgeRelay = 1;
  // The bridge options borrow this stack object, so it must outlive the loop below.
  config_line_t line{};
  line.key = const_cast<char *>("ORPort");
  line.value = const_cast<char *>("9001");
  moved_bridge.ORPort_lines = &line;
  struct row_t {
    const char *name;
    const or_options_t *old_options, *options;
    const char *log;  // null: nothing logged
  };
  // Only the port lines separate the first two rows. Relay and bridge both have none, so the ports
  // are unchanged and the start waits six hours; the moved bridge gains 9001 and starts at once.
  const row_t rows[] = {
      {"relay turned bridge waits", &relay, &bridge,
       "We are acting as a bridge now.  Starting new GeoIP stats interval in "
       "6 hours from now."},
      {"new bridge ports start now", &relay, &moved_bridge,
       "We are acting as a bridge now.  Starting new GeoIP stats interval."},
      {"bridge no more", &bridge, &relay,
       "We are no longer acting as a bridge.  Forgetting GeoIP stats."},
      {"still a bridge", &bridge, &moved_bridge, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    EXPECT_EQ(0, options_act_bridge_stats(row.old_options, row.options));
    if (row.log) {
      EXPECT_TRUE(logs.has(LOG_INFO, row.log)) << logs.dump();
    } else {
      // This fragment is common to all three messages above, so its absence rules out each of
      // them.
      EXPECT_FALSE(logs.has("acting as a bridge")) << logs.dump();
    }
  }
}

}  // namespace
