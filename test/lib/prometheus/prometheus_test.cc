// The Prometheus text of metrics stores, checked exactly and against the
// exposition format's grammar; and the logger's store as the metrics port
// would render it.
#include "lib/prometheus/prometheus.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/log/log_sys.h"
#include "lib/malloc/malloc.h"
#include "lib/metrics/metrics_store.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/siphash_key.h"

namespace {

// Each test gets an empty store, so expected output can list every line without leftovers from
// earlier tests.
class PrometheusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test_install_siphash_key(); }
  void SetUp() override { store_ = metrics_store_new(); }
  void TearDown() override { metrics_store_free(store_); }

  // Splits the rendered text into lines without their line feeds. The text is copied into a
  // std::string, so both the extracted block and the buffer can be freed before returning.
  static std::vector<std::string> render(const metrics_store_t *store) {
    buf_t *buf = buf_new();
    metrics_store_get_output(METRICS_OUTPUT_PROMETHEUS, store, buf);
    char *text = buf_extract(buf, nullptr);
    std::string all(text);
    vek_free(text);
    buf_free(buf);
    // Checked before splitting, because getline gives the same lines whether or not the last line
    // feed is present.
    EXPECT_TRUE(all.empty() || all.back() == '\n');
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> render() const { return render(store_); }

  metrics_store_t *store_ = nullptr;
};

// A reader of one line of the text exposition format (version 0.0.4),
// following its grammar token by token.
class ExpositionLine {
 public:
  explicit ExpositionLine(const std::string &line) : s_(line) {}

  // The prefix picks the kind of line, and anything that is not HELP or TYPE must be a sample.
  // Trying the prefixes in turn works because a failed lit consumes nothing. Other comments
  // starting with "#" are refused, since a name cannot begin that way.
  bool valid() {
    if (lit("# HELP "))
      return name() && (at_end() || (lit(" ") && docstring()));
    if (lit("# TYPE "))
      return name() && lit(" ") && type() && at_end();
    return name() && (!lit("{") || labels()) && lit(" ") && number();
  }

 private:
  bool at_end() const { return i_ == s_.size(); }
  bool lit(const char *text) {
    size_t n = strlen(text);
    // Near the end of the line compare looks at fewer than n characters and reports a difference,
    // so a short remainder simply fails to match.
    if (s_.compare(i_, n, text) != 0)
      return false;
    i_ += n;
    return true;
  }
  // Metric names may contain colons and label names may not, hence the flag. Digits are accepted
  // after the first character, so "a1" passes and "1a" fails. The casts keep negative char values
  // away from isalpha and isdigit, where they would be undefined.
  bool ident(bool colon_ok) {
    auto first = [&](char c) {
      return isalpha(uint8_t(c)) || c == '_' || (colon_ok && c == ':');
    };
    if (at_end() || !first(s_[i_]))
      return false;
    while (!at_end() && (first(s_[i_]) || isdigit(uint8_t(s_[i_]))))
      ++i_;
    return true;
  }
  bool name() { return ident(true); }
  bool type() {
    for (const char *t : {"counter", "gauge", "histogram", "summary",
                          "untyped"}) {
      // Comparing up to npos covers the whole rest of the line, so "gauge" matches but "gauges"
      // does not.
      if (s_.compare(i_, std::string::npos, t) == 0)
        return lit(t);
    }
    return false;
  }
  // Backslash only as \\ or \n; no raw line feed.
  bool docstring() {
    // Quotes need no escape in help text, unlike in label values. A backslash has to start one of
    // the two known pairs, so "x \q" fails at the backslash.
    while (!at_end()) {
      if (s_[i_] == '\n')
        return false;
      if (s_[i_] != '\\')
        ++i_;
      else if (!(lit("\\\\") || lit("\\n")))
        return false;
    }
    return true;
  }
  // Reads from the opening quote to the first unescaped one. In a{x="1""} the value ends after 1,
  // and labels then fails on the extra quote because it is neither a comma nor a closing brace.
  bool label_value() {
    if (!lit("\""))
      return false;
    while (!at_end()) {
      char c = s_[i_];
      if (c == '"')
        return lit("\"");
      if (c == '\n')
        return false;
      if (c == '\\') {
        if (!(lit("\\\\") || lit("\\\"") || lit("\\n")))
          return false;
      } else {
        ++i_;
      }
    }
    // Reached when the line ends before a closing quote, as in a{x="1} 2.
    return false;
  }
  // The opening brace was already consumed by valid. An empty set "{}" passes, but a comma must be
  // followed by another label, so a trailing comma fails.
  bool labels() {
    if (lit("}"))
      return true;
    do {
      if (!ident(false) || !lit("=") || !label_value())
        return false;
    } while (lit(","));
    return lit("}");
  }
  bool number() {
    std::string rest = s_.substr(i_);
    if (rest == "+Inf" || rest == "-Inf" || rest == "NaN")
      return true;
    char *end = nullptr;
    // strtod skips leading white space, so without this check two spaces before the value would
    // pass.
    if (rest.empty() || isspace(uint8_t(rest[0])))
      return false;
    strtod(rest.c_str(), &end);
    // The number must use up the whole rest: for "2 x" strtod stops at the space and the line is
    // rejected.
    return *end == '\0';
  }

  // A reference, so the string has to outlive the reader. is_exposition_line meets this by using
  // the reader within one expression.
  const std::string &s_;
  size_t i_ = 0;
};

bool is_exposition_line(const std::string &line) {
  return ExpositionLine(line).valid();
}

// Shows that the reader can say no; otherwise the grammar check on rendered output further down
// would prove little.
TEST(ExpositionGrammar, ReaderRejectsMalformedLines) {
  struct row {
    const char *name;
    std::string line;
    bool valid;
  };
  const row rows[] = {
      {"sample", "a_b:c 5", true},
      {"labels", "a{x=\"1\",y=\"\\\"\\\\\\n\"} -2", true},
      {"float", "a 1.5e3", true},
      {"help escapes", "# HELP a x \\\\ y \\n z", true},
      {"type", "# TYPE a gauge", true},
      {"bad help escape", "# HELP a x \\q", false},
      {"unknown type", "# TYPE a meter", false},
      {"unterminated label", "a{x=\"1} 2", false},
      {"raw quote in label", "a{x=\"1\"\"} 2", false},
      {"bad label escape", "a{x=\"\\t\"} 2", false},
      {"name starts with digit", "1a 2", false},
      {"no value", "a", false},
      {"junk after value", "a 2 x", false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(is_exposition_line(r.line), r.valid);
  }
}

TEST_F(PrometheusTest, CounterWithAndWithoutLabels) {
  metrics_store_entry_t *e = metrics_store_add(
      store_, METRICS_TYPE_COUNTER, "example_total", "Total", 0, nullptr);
  metrics_store_entry_update(e, 5);
  EXPECT_EQ(render(), (std::vector<std::string>{
                          "# HELP example_total Total",
                          "# TYPE example_total counter", "example_total 5"}));
  // Labels are added after a first render, and show up in the order they were added, not sorted by
  // name.
  metrics_store_entry_add_label(e, metrics_format_label("state", "open"));
  metrics_store_entry_add_label(e, metrics_format_label("dir", "in"));
  EXPECT_EQ(render().back(), "example_total{state=\"open\",dir=\"in\"} 5");
}

TEST_F(PrometheusTest, SameNameGivesOneHeader) {
  for (const char *state : {"open", "closed"}) {
    // Adding the same name again makes a second entry and does not replace the first, so both
    // samples appear under one HELP and TYPE pair.
    metrics_store_entry_t *e = metrics_store_add(
        store_, METRICS_TYPE_GAUGE, "conns", "Connections", 0, nullptr);
    metrics_store_entry_add_label(e, metrics_format_label("state", state));
    metrics_store_entry_update(e, -2);
  }
  EXPECT_EQ(render(), (std::vector<std::string>{
                          "# HELP conns Connections", "# TYPE conns gauge",
                          "conns{state=\"open\"} -2",
                          "conns{state=\"closed\"} -2"}));
}

TEST_F(PrometheusTest, Histograms) {
  const int64_t bounds[] = {10, 100};
  metrics_store_entry_t *h = metrics_store_add(
      store_, METRICS_TYPE_HISTOGRAM, "lat", "Latency", 2, bounds);
  // The observation of 50 is above 10 and within 100, so the first bucket stays 0 and the second
  // becomes 1. Buckets are cumulative, so "+Inf" is 1 too and equals the count.
  metrics_store_hist_entry_update(h, 1, 50);
  metrics_store_entry_add_label(h, metrics_format_label("kind", "x"));
  EXPECT_EQ(render(), (std::vector<std::string>{
                          "# HELP lat Latency",
                          "# TYPE lat histogram",
                          "lat_bucket{kind=\"x\",le=\"10.00\"} 0",
                          "lat_bucket{kind=\"x\",le=\"100.00\"} 1",
                          "lat_bucket{kind=\"x\",le=\"+Inf\"} 1",
                          "lat_sum{kind=\"x\"} 50",
                          "lat_count{kind=\"x\"} 1",
                      }));
  // The reset must drop the earlier histogram completely, as the next render expects nothing but
  // the new one.
  metrics_store_reset(store_);
  metrics_store_add(store_, METRICS_TYPE_HISTOGRAM, "empty", "No buckets", 0,
                    nullptr);
  // Even with no bounds the "+Inf" bucket, the sum and the count are written, all zero.
  EXPECT_EQ(render(), (std::vector<std::string>{
                          "# HELP empty No buckets",
                          "# TYPE empty histogram",
                          "empty_bucket{le=\"+Inf\"} 0",
                          "empty_sum 0",
                          "empty_count 0",
                      }));
}

TEST_F(PrometheusTest, SampleFollowsTheGrammar) {
  const int64_t bounds[] = {-5, 0, 1000};
  metrics_store_entry_t *h = metrics_store_add(
      store_, METRICS_TYPE_HISTOGRAM, "vek_wait_seconds",
      "Wait with a \\ backslash,\na newline and \"quotes\"", 3, bounds);
  metrics_store_hist_entry_update(h, 2, 7);
  metrics_store_entry_t *c = metrics_store_add(
      store_, METRICS_TYPE_COUNTER, "vek_relay_flag", nullptr, 0, nullptr);
  metrics_store_entry_add_label(c, metrics_format_label("type", "Exit"));
  metrics_store_entry_add_label(
      c, metrics_format_label("note", "a \"quoted\"\\path\nsecond line"));
  metrics_store_entry_update(c, 1);
  metrics_store_entry_t *g = metrics_store_add(
      store_, METRICS_TYPE_GAUGE, "vek_load", "Load", 0, nullptr);
  metrics_store_entry_update(g, -9);

  std::vector<std::string> lines = render();
  // The histogram gives 2 headers and 6 samples: three bounds, "+Inf", sum and count. The counter
  // and the gauge give 2 headers and 1 sample apiece, for 14 lines in all. The counter has null
  // help text but still counts as having both headers.
  EXPECT_EQ(lines.size(), 2u + 6 + 2 + 1 + 2 + 1);
  for (const std::string &line : lines) {
    SCOPED_TRACE(line);
    EXPECT_TRUE(is_exposition_line(line));
  }
  // In help text the backslash is doubled and the line feed becomes "\n", while the quotes stay as
  // they are.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "# HELP vek_wait_seconds Wait with a \\\\ backslash,"
                      "\\na newline and \"quotes\""),
            lines.end());
}

TEST_F(PrometheusTest, LoggerReportsTheBugCounter) {
  ASSERT_NE(sys_logging.get_metrics, nullptr);
  ASSERT_EQ(sys_logging.initialize(), 0);
  // Asks the logger for its stores on each call, so a second call can see a changed count. The
  // lines returned are copies and do not depend on the store.
  auto value_line = [] {
    const smartlist_t *stores = sys_logging.get_metrics();
    EXPECT_EQ(smartlist_len(stores), 1);
    auto *store = static_cast<metrics_store_t *>(smartlist_get(stores, 0));
    return render(store);
  };
  std::vector<std::string> lines = value_line();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "# HELP vek_bug_reached_count Total number of BUG() and similar "
            "assertion reached");
  EXPECT_EQ(lines[1], "# TYPE vek_bug_reached_count counter");
  EXPECT_EQ(lines[2], "vek_bug_reached_count " +
                          std::to_string(vek_bug_get_count()));
  (void)BUG(true);
  // BUG(true) has just raised the count, so this fails if the logger hands back the value from the
  // first call.
  EXPECT_EQ(value_line()[2], "vek_bug_reached_count " +
                                 std::to_string(vek_bug_get_count()));
  sys_logging.shutdown();
}

}  // namespace
