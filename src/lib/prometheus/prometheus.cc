/*
 * Renders metrics entries as Prometheus text, appended to a caller's buffer.
 * metrics_store_get_output walks the store, and format_entries receives the entries of one name at
 * a time, so that the header is written once per name. Each entry then becomes a single sample
 * line, or a group of bucket, sum and count lines for a histogram. The string helpers return whole
 * pieces, and an empty string stands for no labels.
 */
#include "lib/prometheus/prometheus.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/metrics/metrics_store.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// HELP text keeps everything but backslash and line feed, which would end
// or corrupt the line.
std::string escape_help(const char *help) {
  std::string out;
  for (const char *p = help; *p; ++p) {
    // The backslash is escaped too, so that a literal backslash followed by n in the text stays
    // distinct from an escaped line feed.
    if (*p == '\\')
      out += "\\\\";
    else if (*p == '\n')
      out += "\\n";
    else
      out += *p;
  }
  return out;
}

void add_header(const metrics_store_entry_t *entry, buf_t *data) {
  // Without a help text the HELP line carries the name alone; the TYPE line follows in both cases.
  if (entry->help)
    buf_add_printf(data, "# HELP %s %s\n", entry->name,
                   escape_help(entry->help).c_str());
  else
    buf_add_printf(data, "# HELP %s\n", entry->name);
  buf_add_printf(data, "# TYPE %s %s\n", entry->name,
                 metrics_type_to_str(entry->type));
}

// The labels joined with ",", or "" without labels.
std::string joined_labels(const metrics_store_entry_t *entry) {
  std::string out;
  for (const char *label : smartlist_items<const char>(entry->labels)) {
    if (!out.empty())
      out += ',';
    // Labels are copied unchanged, so each must already be in its final name="value" form.
    out += label;
  }
  return out;
}

// "{labels}" (or "{labels,extra}"), or "" / "{extra}" without labels.
std::string label_block(const std::string &labels, const std::string &extra) {
  // Labels a="b" with extra le="1.00" give {a="b",le="1.00"}. With both empty the result is "", so
  // no bare braces are printed.
  std::string inner = labels;
  if (!extra.empty())
    inner += (inner.empty() ? "" : ",") + extra;
  return inner.empty() ? std::string() : "{" + inner + "}";
}

void add_histogram(const metrics_store_entry_t *entry,
                   const std::string &labels, buf_t *data) {
  const auto &hist = entry->u.histogram;
  char bound[64];
  // Values are printed as stored, with no adding up here, so the store must already hold
  // cumulative counts. A bound of 10 is written as le="10.00".
  for (size_t i = 0; i < hist.num_buckets; ++i) {
    snprintf(bound, sizeof(bound), "le=\"%.2f\"",
             double(hist.buckets[i].bucket));
    buf_add_printf(data, "%s_bucket%s %" PRId64 "\n", entry->name,
                   label_block(labels, bound).c_str(),
                   hist.buckets[i].value);
  }
  // The +Inf bucket covers every observation, so it repeats the total that the _count line gives.
  buf_add_printf(data, "%s_bucket%s %" PRId64 "\n", entry->name,
                 label_block(labels, "le=\"+Inf\"").c_str(), hist.count);
  buf_add_printf(data, "%s_sum%s %" PRId64 "\n", entry->name,
                 label_block(labels, "").c_str(), hist.sum);
  buf_add_printf(data, "%s_count%s %" PRId64 "\n", entry->name,
                 label_block(labels, "").c_str(), hist.count);
}

void format_entries(const char *, const smartlist_t *entries, void *arg) {
  auto *data = static_cast<buf_t *>(arg);
  // Starts false on each call, so the first entry of every name brings the header and the rest of
  // that name's entries do not.
  bool skip_header = false;
  for (auto *entry : smartlist_items<const metrics_store_entry_t>(entries)) {
    prometheus_format_store_entry(entry, data, skip_header);
    skip_header = true;
  }
}

}  // namespace

void prometheus_format_store_entry(const metrics_store_entry_t *entry,
                                   buf_t *data, bool skip_header) {
  vek_assert(entry);
  vek_assert(data);
  if (!skip_header)
    add_header(entry, data);
  std::string labels = joined_labels(entry);
  // A histogram has no single value, so it leaves before the one-line form below. That form prints
  // name{a="b"} 5, or name 5 without labels.
  if (entry->type == METRICS_TYPE_HISTOGRAM) {
    add_histogram(entry, labels, data);
    return;
  }
  buf_add_printf(data, "%s%s %" PRId64 "\n", entry->name,
                 label_block(labels, "").c_str(),
                 metrics_store_entry_get_value(entry));
}

void metrics_store_get_output(metrics_format_t fmt,
                              const metrics_store_t *store, buf_t *data) {
  vek_assert(store);
  vek_assert(data);
  // An unknown format stops the program before anything is appended to the buffer.
  if (fmt != METRICS_OUTPUT_PROMETHEUS)
    vek_assert_unreached();
  metrics_store_foreach(store, format_entries, data);
}
