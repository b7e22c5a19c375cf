// The standard store and the text of all stores.
#include <gtest/gtest.h>

#include <string>

#include "feature/metrics/metrics.h"
#include "lib/buf/buffers.h"
#include "lib/metrics/metrics_store.h"
#include "lib/osinfo/uname.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/version/vek_version.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"

namespace {

std::string output_of(const smartlist_t *stores) {
  buf_t *data = buf_new();
  metrics_stores_get_output(stores, data);
  std::string text = buf_contents(data);
  buf_free(data);
  return text;
}

std::string full_output() {
  buf_t *data = metrics_get_output(METRICS_OUTPUT_PROMETHEUS);
  std::string text = buf_contents(data);
  buf_free(data);
  return text;
}

// A store with one row of each of FAMILIES, labelled with WHO.
metrics_store_t *store_of(std::initializer_list<const char *> families,
                          const char *who, int64_t value) {
  metrics_store_t *store = metrics_store_new();
  for (const char *family : families) {
    metrics_store_entry_t *entry = metrics_store_add(
        store, METRICS_TYPE_COUNTER, family, "Help text", 0, nullptr);
    metrics_store_entry_add_label(entry,
                                  metrics_format_label("onion", who));
    metrics_store_entry_update(entry, value);
  }
  return store;
}

TEST(MetricsOutput, FamiliesSharedByStoresGetOneHeader) {
  metrics_store_t *first = store_of({"vek_a_total", "vek_b_total"}, "one", 1);
  metrics_store_t *second = store_of({"vek_b_total", "vek_c_total"}, "two", 2);
  smartlist_t *stores = smartlist_new();
  smartlist_add(stores, first);
  smartlist_add(stores, second);
  EXPECT_EQ(
      "# HELP vek_a_total Help text\n"
      "# TYPE vek_a_total counter\n"
      "vek_a_total{onion=\"one\"} 1\n"
      "# HELP vek_b_total Help text\n"
      "# TYPE vek_b_total counter\n"
      "vek_b_total{onion=\"one\"} 1\n"
      "vek_b_total{onion=\"two\"} 2\n"
      "# HELP vek_c_total Help text\n"
      "# TYPE vek_c_total counter\n"
      "vek_c_total{onion=\"two\"} 2\n",
      output_of(stores));

  // A store that goes away takes its rows with it.
  smartlist_del_keeporder(stores, 0);
  EXPECT_EQ(std::string::npos, output_of(stores).find("one"));
  smartlist_free(stores);
  metrics_store_free(first);
  metrics_store_free(second);
}

TEST(MetricsOutput, BuildInfoComesAfterTheBugCounter) {
  metrics_init();
  const std::string text = full_output();
  const std::string build_info =
      "# HELP vek_build_info Vek version, Git revision, and OS information.\n"
      "# TYPE vek_build_info gauge\n"
      "vek_build_info{version=\"" + std::string(get_short_version()) +
      "\",revision=\"\",os=\"" + get_uname() + "\"} 1\n";
  const size_t at = text.find(build_info);
  EXPECT_NE(std::string::npos, at) << text;
  const size_t bug = text.find("# TYPE vek_bug_reached_count counter\n");
  ASSERT_NE(std::string::npos, bug) << text;
  EXPECT_LT(bug, at);
  EXPECT_EQ(text.rfind(build_info), at);
  metrics_cleanup();
  EXPECT_EQ(nullptr, metrics_get_stores());
  EXPECT_EQ(std::string::npos, full_output().find("vek_build_info"));
}

TEST(MetricsOutput, ASecondInitIsABugAndKeepsTheStore) {
  log_capture logs;
  metrics_init();
  const smartlist_t *stores = metrics_get_stores();
  const void *store = smartlist_get(stores, 0);
  metrics_init();
  EXPECT_TRUE(logs.has("!(standard_metrics_store)"));
  EXPECT_EQ(stores, metrics_get_stores());
  EXPECT_EQ(1, smartlist_len(metrics_get_stores()));
  EXPECT_EQ(store, smartlist_get(metrics_get_stores(), 0));
  metrics_cleanup();
}

}  // namespace
