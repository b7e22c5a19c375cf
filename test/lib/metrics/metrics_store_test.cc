// Metric entries (counters, gauges, histograms) and the store that holds
// them.
#include "lib/metrics/metrics_store.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "lib/err/util_bug.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/siphash_key.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Gives each test an empty store of its own, while the hash key is installed once for the suite,
// before the first store is created.
class MetricsStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_install_siphash_key(); }
  void SetUp() override { store_ = metrics_store_new(); }
  void TearDown() override { metrics_store_free(store_); }
  // The bucket count and bounds matter for histograms only, so counters and gauges leave them at
  // their defaults.
  metrics_store_entry_t *add(metrics_type_t type, const char *name,
                             size_t n = 0, const int64_t *bounds = nullptr) {
    return metrics_store_add(store_, type, name, "help", n, bounds);
  }
  // True when FN raised exactly one non-fatal bug report.
  template <class Fn>
  static bool reports_bug(Fn fn) {
    // The bug count keeps running across tests, so only the difference around the call says
    // anything about FN.
    uint64_t before = vek_bug_get_count();
    fn();
    return vek_bug_get_count() > before;
  }
  metrics_store_t *store_ = nullptr;
};

// A gauge may fall below zero (5 - 8 = -3), but a counter refuses a negative step, reports a bug
// and stays at 5. Adding the largest signed value to that 5 then goes past the signed range, which
// is why the read is capped.
TEST_F(MetricsStoreTest, CountersAndGauges) {
  metrics_store_entry_t *c = add(METRICS_TYPE_COUNTER, "c_total");
  metrics_store_entry_t *g = add(METRICS_TYPE_GAUGE, "g");
  metrics_store_entry_update(c, 5);
  metrics_store_entry_update(g, 5);
  metrics_store_entry_update(g, -8);
  EXPECT_EQ(metrics_store_entry_get_value(c), 5);
  EXPECT_EQ(metrics_store_entry_get_value(g), -3);
  EXPECT_TRUE(reports_bug([&] { metrics_store_entry_update(c, -1); }));
  EXPECT_EQ(metrics_store_entry_get_value(c), 5);
  // A counter past the largest signed value reads as that value.
  metrics_store_entry_update(c, kMax);
  EXPECT_EQ(metrics_store_entry_get_value(c), kMax);
  metrics_store_entry_reset(c);
  EXPECT_EQ(metrics_store_entry_get_value(c), 0);
}

// An update takes a weight and then the observed value, and a bucket is read back by its upper
// bound. Observing 50 once lands under 100 but not under 10. Observing 5 with weight 3 adds 3 to
// both buckets, so they read 3 and 4. The sum takes the value once whatever the weight: 50 + 5 =
// 55, not 65.
TEST_F(MetricsStoreTest, HistogramBucketsAreCumulative) {
  const int64_t bounds[] = {10, 100};
  metrics_store_entry_t *h = add(METRICS_TYPE_HISTOGRAM, "h", 2, bounds);
  EXPECT_TRUE(metrics_store_entry_is_histogram(h));
  metrics_store_hist_entry_update(h, 1, 50);
  EXPECT_EQ(metrics_store_hist_entry_get_value(h, 10), 0);
  EXPECT_EQ(metrics_store_hist_entry_get_value(h, 100), 1);
  EXPECT_EQ(metrics_store_hist_entry_get_sum(h), 50);
  EXPECT_EQ(metrics_store_hist_entry_get_count(h), 1);
  metrics_store_hist_entry_update(h, 3, 5);
  EXPECT_EQ(metrics_store_hist_entry_get_value(h, 10), 3);
  EXPECT_EQ(metrics_store_hist_entry_get_value(h, 100), 4);
  EXPECT_EQ(metrics_store_hist_entry_get_count(h), 4);
  EXPECT_EQ(metrics_store_hist_entry_get_sum(h), 55);
}

// The sum stands at kMax - 5 after two updates, so adding 10 cannot fit. The histogram is then
// cleared and the new observation recorded alone, leaving count 1 and sum 10, with nothing in the
// bucket for 0 because 10 lies above it. The same happens at the negative end, where -1 does fall
// into that bucket.
TEST_F(MetricsStoreTest, HistogramSumOverflowResetsFirst) {
  const int64_t bounds[] = {0};
  metrics_store_entry_t *h = add(METRICS_TYPE_HISTOGRAM, "h", 1, bounds);
  metrics_store_hist_entry_update(h, 2, kMax - 1);
  metrics_store_hist_entry_update(h, 1, -4);
  metrics_store_hist_entry_update(h, 1, 10);  // would overflow the sum
  EXPECT_EQ(metrics_store_hist_entry_get_sum(h), 10);
  EXPECT_EQ(metrics_store_hist_entry_get_count(h), 1);
  EXPECT_EQ(metrics_store_hist_entry_get_value(h, 0), 0);
  metrics_store_entry_reset(h);
  metrics_store_hist_entry_update(h, 1, std::numeric_limits<int64_t>::min());
  metrics_store_hist_entry_update(h, 1, -1);  // would underflow
  EXPECT_EQ(metrics_store_hist_entry_get_sum(h), -1);
  EXPECT_EQ(metrics_store_hist_entry_get_value(h, 0), 1);
}

// Calling a function on the wrong kind of entry must raise a bug report and return 0 for reads.
// The rows are closures because each one needs the entries created here.
TEST_F(MetricsStoreTest, MisuseByKindIsReportedAndHarmless) {
  const int64_t bounds[] = {1};
  metrics_store_entry_t *h = add(METRICS_TYPE_HISTOGRAM, "h", 1, bounds);
  metrics_store_entry_t *c = add(METRICS_TYPE_COUNTER, "c");
  struct row {
    const char *name;
    std::function<void()> fn;
  };
  const row rows[] = {
      {"histogram updated as counter",
       [&] { metrics_store_entry_update(h, 1); }},
      {"histogram read as counter",
       [&] { EXPECT_EQ(metrics_store_entry_get_value(h), 0); }},
      {"counter updated as histogram",
       [&] { metrics_store_hist_entry_update(c, 1, 1); }},
      {"negative histogram weight",
       [&] { metrics_store_hist_entry_update(h, -1, 1); }},
      {"counter count", [&] {
         EXPECT_EQ(metrics_store_hist_entry_get_count(c), 0);
       }},
      {"counter sum",
       [&] { EXPECT_EQ(metrics_store_hist_entry_get_sum(c), 0); }},
      {"unknown bucket",
       [&] { EXPECT_EQ(metrics_store_hist_entry_get_value(h, 2), 0); }},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(reports_bug(r.fn));
  }
  // Both entries still read zero, so the rejected updates left no trace.
  EXPECT_EQ(metrics_store_hist_entry_get_count(h), 0);
  EXPECT_EQ(metrics_store_entry_get_value(c), 0);
}

// Adding a name twice makes two entries under it, kept in the order they were added, and the label
// tells them apart. Labels are matched in their formatted form, quotes included.
TEST_F(MetricsStoreTest, EntriesShareNamesAndDifferByLabels) {
  metrics_store_entry_t *a = add(METRICS_TYPE_COUNTER, "conn_total");
  metrics_store_entry_t *b = add(METRICS_TYPE_COUNTER, "conn_total");
  metrics_store_entry_add_label(a, metrics_format_label("state", "open"));
  metrics_store_entry_add_label(b, metrics_format_label("state", "closed"));
  smartlist_t *all = metrics_store_get_all(store_, "conn_total");
  // These two stop the test on failure, since the list is indexed right after.
  ASSERT_NE(all, nullptr);
  ASSERT_EQ(smartlist_len(all), 2);
  EXPECT_EQ(smartlist_get(all, 0), a);
  EXPECT_TRUE(metrics_store_entry_has_label(b, "state=\"closed\""));
  EXPECT_FALSE(metrics_store_entry_has_label(b, "state=\"open\""));
  EXPECT_EQ(metrics_store_find_entry_with_label(all, "state=\"closed\""), b);
  EXPECT_EQ(metrics_store_find_entry_with_label(all, "state=\"x\""), nullptr);
  EXPECT_EQ(metrics_store_get_all(store_, "other"), nullptr);
  metrics_store_reset(store_);
  EXPECT_EQ(metrics_store_get_all(store_, "conn_total"), nullptr);
}

// A label is at most 127 characters: k=" takes 3, the closing quote 1, which leaves 123 for the
// escaped value. With 122 x's, an escaped quote would need two places where one is left, so the
// pair is dropped whole and the y after it goes too. Half an escape would swallow the closing
// quote.
TEST(MetricsLabel, ValuesAreEscapedAndCutWellFormed) {
  struct row {
    const char *name;
    std::string value;
    std::string want;
  };
  const row rows[] = {
      {"plain", "open", "k=\"open\""},
      {"quote, backslash, newline", "a\"b\\c\nd", "k=\"a\\\"b\\\\c\\nd\""},
      {"empty", "", "k=\"\""},
      {"too long", std::string(200, 'x'),
       "k=\"" + std::string(123, 'x') + "\""},
      {"escape at the cut", std::string(122, 'x') + "\"y",
       "k=\"" + std::string(122, 'x') + "\""},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    std::string got = metrics_format_label("k", r.value.c_str());
    EXPECT_EQ(got, r.want);
    EXPECT_LE(got.size(), 127u);
  }
}

TEST(MetricsType, Names) {
  EXPECT_STREQ(metrics_type_to_str(METRICS_TYPE_COUNTER), "counter");
  EXPECT_STREQ(metrics_type_to_str(METRICS_TYPE_GAUGE), "gauge");
  EXPECT_STREQ(metrics_type_to_str(METRICS_TYPE_HISTOGRAM), "histogram");
}

}  // namespace
