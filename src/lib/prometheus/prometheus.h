// The Prometheus text exposition of metrics stores, as served by the
// metrics port. Rendering only appends to the caller's buffer.
//
// Output, one line each: "# HELP name text" and "# TYPE name kind" before
// the first entry of each name; then "name{labels} value" for counters and
// gauges, or the cumulative "name_bucket{labels,le="bound"}" lines, the
// "+Inf" bucket, "name_sum" and "name_count" for histograms. HELP text is
// escaped as the format requires (backslash and line feed).
//
// Threads: main thread only, like the stores.
#pragma once

#include "lib/metrics/metrics_common.h"

struct buf_t;
struct metrics_store_t;
struct metrics_store_entry_t;

// Appends the text of every entry of STORE in FMT (only
// METRICS_OUTPUT_PROMETHEUS exists; others are fatal) to DATA. Names come
// in the store's own order, each name's entries in the order they were
// added, the header only before the first.
void metrics_store_get_output(metrics_format_t fmt,
                              const metrics_store_t *store, buf_t *data);
// Appends the lines of ENTRY to DATA, without the HELP and TYPE lines when
// SKIP_HEADER.
void prometheus_format_store_entry(const metrics_store_entry_t *entry,
                                   buf_t *data, bool skip_header);
