// One metric entry of a metrics store: a counter, a gauge or a histogram
// with its labels. An entry owns its name, help text, labels and buckets;
// the store that holds it frees it.
//
// Misuse by kind (a histogram updated as a counter, a counter read as a
// histogram, a negative counter increment, an unknown bucket) is a
// non-fatal bug report that leaves the entry unchanged or reads 0. NULL
// entries and labels are fatal.
//
// Threads: main thread only; entries are not locked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/metrics/metrics_common.h"

struct smartlist_t;

// One histogram bucket: the total of the update amounts recorded with
// observations at or below BUCKET (buckets are cumulative).
struct metrics_histogram_bucket_t {
  int64_t value;
  int64_t bucket;
};

struct metrics_store_entry_t {
  metrics_type_t type;
  char *name;            // owned
  char *help;            // owned; may be null
  smartlist_t *labels;   // owned strings of the form key="value"
  union {
    int64_t value;  // counters and gauges
    struct {
      metrics_histogram_bucket_t *buckets;  // owned; null with no buckets
      size_t num_buckets;
      int64_t sum;    // sum of the observations
      int64_t count;  // total of the update amounts
    } histogram;
  } u;
};

// A new entry; NAME and HELP (may be null) are copied. A histogram copies
// its NUM_BUCKETS bounds from BUCKETS, which may be null only when
// NUM_BUCKETS is 0 (fatal otherwise); the counts start at zero.
metrics_store_entry_t *metrics_store_entry_new(metrics_type_t type,
                                               const char *name,
                                               const char *help,
                                               size_t num_buckets,
                                               const int64_t *buckets);
void metrics_store_entry_free_(metrics_store_entry_t *entry);  // NULL ok
inline void metrics_store_entry_free(metrics_store_entry_t *&entry) {
  metrics_store_entry_free_(entry);
  entry = nullptr;
}

// Labels: LABEL is copied. has_label compares whole label strings.
void metrics_store_entry_add_label(metrics_store_entry_t *entry,
                                   const char *label);
bool metrics_store_entry_has_label(const metrics_store_entry_t *entry,
                                   const char *label);
// The first entry of ENTRIES (a list of metrics_store_entry_t) holding
// LABEL, or NULL.
metrics_store_entry_t *metrics_store_find_entry_with_label(
    const smartlist_t *entries, const char *label);
bool metrics_store_entry_is_histogram(const metrics_store_entry_t *entry);

// Adds VALUE to a counter (VALUE >= 0) or a gauge (any sign).
void metrics_store_entry_update(metrics_store_entry_t *entry, int64_t value);
// Records OBSERVATION with weight VALUE (>= 0) in a histogram. An
// observation whose addition would overflow the sum resets the entry first.
void metrics_store_hist_entry_update(metrics_store_entry_t *entry,
                                     int64_t value, int64_t observation);
// Zeroes the value, or every bucket with the sum and the count.
void metrics_store_entry_reset(metrics_store_entry_t *entry);

// A counter reads as unsigned capped at INT64_MAX (so one that wrapped past
// it reads as that maximum); a gauge reads as it is; a histogram reads 0.
int64_t metrics_store_entry_get_value(const metrics_store_entry_t *entry);
// The count of the bucket whose bound is exactly BUCKET, capped like a
// counter; 0 when there is none.
int64_t metrics_store_hist_entry_get_value(
    const metrics_store_entry_t *entry, int64_t bucket);
int64_t metrics_store_hist_entry_get_count(const metrics_store_entry_t *entry);
int64_t metrics_store_hist_entry_get_sum(const metrics_store_entry_t *entry);
