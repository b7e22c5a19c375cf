// The relay's metrics store: its families and rows, refilled from the
// live counters on every scrape.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/mainloop/cell_stats.h"
#include "feature/relay/relay_metrics.h"
#include "lib/buf/buffers.h"
#include "lib/metrics/metrics_store.h"
#include "lib/prometheus/prometheus.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// Each test initialises the global metrics store, scrapes it as Prometheus text and works on the
// resulting lines. A scrape keeps only sample rows, and small helpers cut a row into family name,
// labels and value so that tests can count, order or compare them. The counters behind the store
// belong to the process and are not reset by the fixture, so tests compare two scrapes instead of
// relying on absolute values. Teardown frees the store, which the next initialisation needs.
class RelayMetricsStoreTest : public testing::Test {
 protected:
  void SetUp() override { relay_metrics_init(); }
  void TearDown() override { relay_metrics_free(); }

  // The rows of one scrape: each line that is not a comment.
  static std::vector<std::string> scrape() {
    // The list belongs to the metrics code and is not freed here.
    const smartlist_t *stores = relay_metrics_get_stores();
    EXPECT_EQ(1, smartlist_len(stores));
    buf_t *data = buf_new();
    metrics_store_get_output(
        METRICS_OUTPUT_PROMETHEUS,
        static_cast<const metrics_store_t *>(smartlist_get(stores, 0)), data);
    // The text is a copy, so the buffer can go before the rows are cut out of it.
    const std::string text = buf_contents(data);
    buf_free(data);
    std::vector<std::string> rows;
    size_t start = 0;
    // Only text that ends in a newline counts as a row; an unfinished tail would be left out.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
      if (text[start] != '#')
        rows.push_back(text.substr(start, end - start));
    return rows;
  }

  // The family name of ROW.
  static std::string family_of(const std::string &row) {
    // The name ends at the brace or, in a row without labels, at the space before the value. Given
    // a bare name with neither, the whole string is returned, which the ordering test relies on.
    return row.substr(0, row.find_first_of("{ "));
  }
  // The labels and the value of ROW.
  static std::string labels_of(const std::string &row) {
    // Searches from the end because label values can contain spaces, as in type="OR listener"; the
    // last space is the one before the value.
    return row.substr(0, row.rfind(' '));
  }
  static long long value_of(const std::string &row) {
    return std::stoll(row.substr(row.rfind(' ') + 1));
  }

  // Families without rows are absent from the map instead of having a count of zero.
  static std::map<std::string, int> rows_per_family(
      const std::vector<std::string> &rows) {
    std::map<std::string, int> counts;
    for (const std::string &row : rows) ++counts[family_of(row)];
    return counts;
  }

  scoped_options options_;
  log_capture logs_;
};

TEST_F(RelayMetricsStoreTest, EachFamilyHasItsRows) {
  const std::map<std::string, int> counts = rows_per_family(scrape());
  // Counts are rows per scrape, one for each combination of labels, so adding a label value to a
  // family means changing its number here.
  const std::pair<const char *, int> expected[] = {
      {"vek_relay_load_oom_bytes_total", 4},
      {"vek_relay_load_onionskins_total", 8},
      {"vek_relay_load_socket_total", 2},
      {"vek_relay_load_global_rate_limit_reached_total", 2},
      {"vek_relay_exit_dns_query_total", 1},
      {"vek_relay_exit_dns_error_total", 12},
      {"vek_relay_load_tcp_exhaustion_total", 1},
      {"vek_relay_connections_total", 102},
      {"vek_relay_connections", 68},
      {"vek_relay_streams_total", 3},
      {"vek_relay_congestion_control_total", 10},
      {"vek_relay_congestion_control", 17},
      {"vek_relay_dos_total", 13},
      {"vek_relay_traffic_bytes", 2},
      {"vek_relay_flag", 9},
      {"vek_relay_circuits_total", 1},
      {"vek_relay_est_rend_total", 6},
      {"vek_relay_est_intro_total", 4},
      {"vek_relay_intro1_total", 7},
      {"vek_relay_rend1_total", 5},
      {"vek_relay_destroy_cell_total", 1},
      {"vek_relay_circ_proto_violation_total", 1},
      {"vek_relay_drop_cell_total", 1},
  };
  for (const auto &[family, rows] : expected) {
    SCOPED_TRACE(family);
    const auto it = counts.find(family);
    ASSERT_NE(counts.end(), it);
    EXPECT_EQ(rows, it->second);
  }
  // The loop finds families that are missing or have the wrong number of rows; this finds families
  // that the table does not know.
  EXPECT_EQ(std::size(expected), counts.size());
}

TEST_F(RelayMetricsStoreTest, RowsComeInOrderWithTheirLabels) {
  const std::vector<std::string> rows = scrape();
  // Matches the full name and labels, and gives the row's position in the scrape or -1 if there is
  // none.
  const auto row_at = [&rows](const std::string &labels) {
    for (size_t i = 0; i < rows.size(); ++i)
      if (labels_of(rows[i]) == labels) return int(i);
    return -1;
  };
  // A sample and not the full list: rows may lie between two neighbours here. Entries of one
  // family must stay adjacent, because the loop compares an entry only with the one just before
  // it.
  const char *const ordered[] = {
      "vek_relay_load_onionskins_total{type=\"tap\",action=\"processed\"}",
      "vek_relay_load_onionskins_total{type=\"tap\",action=\"dropped\"}",
      "vek_relay_load_onionskins_total{type=\"ntor_v3\",action=\"dropped\"}",
      "vek_relay_load_socket_total{state=\"opened\"}",
      "vek_relay_load_socket_total",
      "vek_relay_exit_dns_error_total{reason=\"refused\"}",
      "vek_relay_exit_dns_error_total{reason=\"truncated\"}",
      "vek_relay_exit_dns_error_total{reason=\"vek_timeout\"}",
      "vek_relay_connections_total{type=\"OR listener\",direction=\"initiated\","
      "state=\"created\",family=\"ipv4\"}",
      "vek_relay_connections_total{type=\"OR listener\",direction=\"received\","
      "state=\"rejected\",family=\"ipv6\"}",
      "vek_relay_connections_total{type=\"Control listener\","
      "direction=\"initiated\",state=\"created\",family=\"ipv4\"}",
      "vek_relay_connections_total{type=\"Metrics\",direction=\"received\","
      "state=\"rejected\",family=\"ipv6\"}",
      "vek_relay_connections{type=\"OR listener\",direction=\"initiated\","
      "state=\"opened\",family=\"ipv4\"}",
      "vek_relay_congestion_control_total{state=\"starvation\","
      "action=\"rtt_reset\"}",
      "vek_relay_congestion_control{state=\"cc_estimates\",action=\"bdp\"}",
      "vek_relay_dos_total{type=\"introduce2_rejected\"}",
      "vek_relay_traffic_bytes{direction=\"written\"}",
      "vek_relay_flag{type=\"Guard\"}",
      "vek_relay_circuits_total{state=\"opened\"}",
      "vek_relay_est_rend_total{action=\"success\"}",
      "vek_relay_intro1_total{action=\"single_hop\"}",
      "vek_relay_rend1_total{action=\"circuit_dead\"}",
      "vek_relay_drop_cell_total",
  };
  // Families come in the store's own order; rows keep theirs.
  int previous = -1;
  std::string previous_family;
  for (const char *labels : ordered) {
    SCOPED_TRACE(labels);
    const int at = row_at(labels);
    ASSERT_GE(at, 0);
    // Positions are compared within a family only. The tap "dropped" row must come after the tap
    // "processed" row, but the first socket row may come before or after both.
    if (family_of(labels) == previous_family) {
      EXPECT_GT(at, previous);
    }
    previous = at;
    previous_family = family_of(labels);
  }
  // Connection type 10 has no rows.
  for (const std::string &row : rows)
    EXPECT_EQ(std::string::npos, row.find("type=\"Unknown")) << row;
}

TEST_F(RelayMetricsStoreTest, ScrapesRefillFromTheLiveCounters) {
  const std::vector<std::string> first = scrape();
  // Raised twice, so that a store which merely noted the event would not pass the exact check for
  // two below.
  relay_increment_intro1_action(INTRO1_RATE_LIMITED);
  relay_increment_intro1_action(INTRO1_RATE_LIMITED);
  // This counter is a plain global, raised directly as cell processing would do.
  ++stats_n_destroy_cells_processed;
  const std::vector<std::string> second = scrape();
  // The loop below indexes both scrapes together, so it must not run if their sizes differ. Equal
  // labels at each index also show that a refill neither adds nor reorders rows.
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    SCOPED_TRACE(first[i]);
    EXPECT_EQ(labels_of(first[i]), labels_of(second[i]));
    const std::string family = family_of(first[i]);
    // These two names end in _total but hold current numbers, which may fall between scrapes, so
    // they are exempt from the check that totals never go down.
    const bool is_gauge = family == "vek_relay_load_socket_total" ||
                          family == "vek_relay_circuits_total";
    if (family.ends_with("_total") && !is_gauge) {
      EXPECT_LE(value_of(first[i]), value_of(second[i]));
    }
  }
  const auto value = [](const std::vector<std::string> &rows,
                        const std::string &labels) {
    for (const std::string &row : rows)
      if (labels_of(row) == labels) return value_of(row);
    // A missing row cannot pass as a match: with -1 from both scrapes, the check would compare -1
    // + 2 = 1 with -1 and fail.
    return -1LL;
  };
  const std::string rate_limited =
      "vek_relay_intro1_total{action=\"rate_limited\"}";
  // The exact difference shows that a scrape replaces the old rows with the live value. If values
  // were added to the previous ones, any count left by an earlier test would make the difference
  // too large.
  EXPECT_EQ(value(first, rate_limited) + 2, value(second, rate_limited));
  EXPECT_EQ(value(first, "vek_relay_destroy_cell_total") + 1,
            value(second, "vek_relay_destroy_cell_total"));
}

TEST_F(RelayMetricsStoreTest, WithoutAConsensusEntryEveryFlagIsZero) {
  int flags = 0;
  for (const std::string &row : scrape()) {
    if (family_of(row) != "vek_relay_flag") continue;
    ++flags;
    EXPECT_EQ(0, value_of(row)) << row;
  }
  // Without this count the test would also pass if the family had no rows at all.
  EXPECT_EQ(9, flags);
}

TEST_F(RelayMetricsStoreTest, SigningCertExpiryNeedsOfflineMasterKeyAndACert) {
  // With 0 the option alone rules the row out; with 1 only the missing certificate does. The
  // family must be absent in both cases, not present with a zero value.
  for (int offline : {0, 1}) {
    SCOPED_TRACE(offline);
    options_.get()->OfflineMasterKey = offline;
    // No signing-key certificate is loaded here.
    EXPECT_EQ(0, rows_per_family(scrape())
                     .count("vek_relay_signing_cert_expiry_timestamp"));
  }
}

TEST_F(RelayMetricsStoreTest, ASecondInitIsABugAndKeepsTheStore) {
  const smartlist_t *stores = relay_metrics_get_stores();
  // Kept as a bare address, since only the identity of the store matters: a second store with
  // equal contents would still be wrong.
  const void *store = smartlist_get(stores, 0);
  // SetUp has already made the first call. This one must report the failed check and return
  // without replacing the store, or the pointer taken above would no longer match.
  relay_metrics_init();
  EXPECT_TRUE(logs_.has("!(the_store)"));
  EXPECT_EQ(store, smartlist_get(relay_metrics_get_stores(), 0));
}

// Uses no fixture, because SetUp would already have created the store. The first check relies on
// every earlier test in the process having freed its own.
TEST(RelayMetricsStore, NoStoreBeforeInitAndAfterFree) {
  scoped_options options;
  EXPECT_EQ(nullptr, relay_metrics_get_stores());
  relay_metrics_init();
  EXPECT_NE(nullptr, relay_metrics_get_stores());
  relay_metrics_free();
  // Free must also clear the global pointer, so that a later initialisation is not taken for a
  // second one.
  EXPECT_EQ(nullptr, relay_metrics_get_stores());
}

}  // namespace
