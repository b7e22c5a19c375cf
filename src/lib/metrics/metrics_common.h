// Kinds of metric and output formats shared by the metrics store and its
// text renderer. Pure functions; any thread.
#pragma once

enum metrics_type_t {
  METRICS_TYPE_COUNTER = 0,
  METRICS_TYPE_GAUGE = 1,
  METRICS_TYPE_HISTOGRAM = 2,
};

// Output formats of metrics_store_get_output.
enum metrics_format_t {
  METRICS_OUTPUT_PROMETHEUS = 1,
};

// "counter", "gauge" or "histogram"; any other value is fatal.
const char *metrics_type_to_str(metrics_type_t type);
