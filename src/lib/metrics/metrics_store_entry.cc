/*
 * Creates, updates and reads single metric entries, where the type field decides which half of the
 * union u is live. An entry starts zeroed, is given labels, and then takes increments through one
 * of two update functions, one for counters and gauges and one for histograms; the readers are
 * split the same way. These functions check the type before touching the union, because the wrong
 * half would take a plain number for a bucket pointer. Counter and bucket totals are stored as
 * wrapped 64-bit sums, and the cap on large totals is applied only when they are read.
 */
#include "lib/metrics/metrics_store_entry.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Counters are kept as the low 64 bits of their unsigned total, so adding
// never overflows a signed type.
int64_t wrapping_add(int64_t a, int64_t b) {
  return int64_t(uint64_t(a) + uint64_t(b));
}

// The stored bits are taken as unsigned, so a total past kMax, which is negative as int64_t, reads
// as kMax. A stored -1 is 2^64 - 1 unsigned and reads as kMax too.
int64_t read_capped(int64_t stored) {
  uint64_t v = uint64_t(stored);
  return v > uint64_t(kMax) ? kMax : int64_t(v);
}

// Moves the observation to the other side so that the test itself cannot overflow: for an
// observation of 10 it asks whether sum > kMax - 10. For kMin the right side is kMin - kMin = 0,
// which is also in range.
bool sum_would_overflow(int64_t sum, int64_t observation) {
  if (observation > 0)
    return sum > kMax - observation;
  return sum < kMin - observation;
}

}  // namespace

metrics_store_entry_t *metrics_store_entry_new(metrics_type_t type,
                                               const char *name,
                                               const char *help,
                                               size_t num_buckets,
                                               const int64_t *buckets) {
  vek_assert(name);
  // Zeroed memory is the starting state: value, sum and count at 0, help null and no buckets. The
  // code below sets only what differs.
  auto *entry = static_cast<metrics_store_entry_t *>(
      vek_malloc_zero(sizeof(metrics_store_entry_t)));
  entry->type = type;
  entry->name = vek_strdup(name);
  entry->labels = smartlist_new();
  if (help)
    entry->help = vek_strdup(help);
  // Bounds passed for a counter or gauge are ignored. A histogram without bounds keeps a null
  // array and a length of 0, so the bucket loops do nothing.
  if (type == METRICS_TYPE_HISTOGRAM && num_buckets > 0) {
    vek_assert(buckets);
    entry->u.histogram.buckets = static_cast<metrics_histogram_bucket_t *>(
        vek_calloc(num_buckets, sizeof(metrics_histogram_bucket_t)));
    for (size_t i = 0; i < num_buckets; ++i)
      entry->u.histogram.buckets[i].bucket = buckets[i];
    entry->u.histogram.num_buckets = num_buckets;
  }
  return entry;
}

void metrics_store_entry_free_(metrics_store_entry_t *entry) {
  if (!entry)
    return;
  smartlist_free_all(entry->labels);
  vek_free(entry->name);
  vek_free(entry->help);
  // For the other types these bytes of the union hold the value, not a pointer, and must not be
  // freed.
  if (entry->type == METRICS_TYPE_HISTOGRAM)
    vek_free(entry->u.histogram.buckets);
  vek_free_(entry);
}

void metrics_store_entry_add_label(metrics_store_entry_t *entry,
                                   const char *label) {
  vek_assert(entry);
  vek_assert(label);
  smartlist_add_strdup(entry->labels, label);
}

bool metrics_store_entry_has_label(const metrics_store_entry_t *entry,
                                   const char *label) {
  vek_assert(entry);
  vek_assert(label);
  for (const char *l : smartlist_items<const char>(entry->labels)) {
    if (!strcmp(l, label))
      return true;
  }
  return false;
}

metrics_store_entry_t *metrics_store_find_entry_with_label(
    const smartlist_t *entries, const char *label) {
  vek_assert(entries);
  vek_assert(label);
  for (auto *entry : smartlist_items<metrics_store_entry_t>(entries)) {
    if (metrics_store_entry_has_label(entry, label))
      return entry;
  }
  return nullptr;
}

bool metrics_store_entry_is_histogram(const metrics_store_entry_t *entry) {
  vek_assert(entry);
  return entry->type == METRICS_TYPE_HISTOGRAM;
}

void metrics_store_entry_update(metrics_store_entry_t *entry, int64_t value) {
  vek_assert(entry);
  if (BUG(entry->type == METRICS_TYPE_HISTOGRAM))
    return;
  // A gauge may go down, but a counter must only grow: read_capped would show a negative stored
  // value as the maximum.
  if (entry->type == METRICS_TYPE_COUNTER && BUG(value < 0))
    return;
  entry->u.value = wrapping_add(entry->u.value, value);
}

void metrics_store_hist_entry_update(metrics_store_entry_t *entry,
                                     int64_t value, int64_t observation) {
  vek_assert(entry);
  if (BUG(entry->type != METRICS_TYPE_HISTOGRAM))
    return;
  if (BUG(value < 0))
    return;
  auto &hist = entry->u.histogram;
  // The sum is signed and read without a cap, so it must not wrap. The reset clears buckets and
  // count along with it, so that all three keep covering the same observations, and this one is
  // then recorded as the first.
  if (sum_would_overflow(hist.sum, observation))
    metrics_store_entry_reset(entry);
  hist.count = wrapping_add(hist.count, value);
  // The observation is added once, whatever the weight: value 3 with observation 10 raises count
  // by 3 and sum by 10.
  hist.sum += observation;
  // With bounds 10, 50 and 100, an observation of 50 raises the buckets 50 and 100. One above
  // every bound shows only in sum and count. Each bucket is tested, so the bounds need not be
  // sorted.
  for (size_t i = 0; i < hist.num_buckets; ++i) {
    if (hist.buckets[i].bucket >= observation)
      hist.buckets[i].value = wrapping_add(hist.buckets[i].value, value);
  }
}

void metrics_store_entry_reset(metrics_store_entry_t *entry) {
  vek_assert(entry);
  if (entry->type != METRICS_TYPE_HISTOGRAM) {
    entry->u.value = 0;
    return;
  }
  // The bounds and their number stay, so the entry can take observations again at once.
  auto &hist = entry->u.histogram;
  for (size_t i = 0; i < hist.num_buckets; ++i)
    hist.buckets[i].value = 0;
  hist.sum = 0;
  hist.count = 0;
}

int64_t metrics_store_entry_get_value(const metrics_store_entry_t *entry) {
  vek_assert(entry);
  switch (entry->type) {
    case METRICS_TYPE_COUNTER:
      return read_capped(entry->u.value);
    case METRICS_TYPE_GAUGE:
      return entry->u.value;
    case METRICS_TYPE_HISTOGRAM:
      break;
  }
  (void)BUG(entry->type == METRICS_TYPE_HISTOGRAM);
  return 0;
}

int64_t metrics_store_hist_entry_get_value(const metrics_store_entry_t *entry,
                                           int64_t bucket) {
  vek_assert(entry);
  if (BUG(entry->type != METRICS_TYPE_HISTOGRAM))
    return 0;
  const auto &hist = entry->u.histogram;
  // Only an exact bound matches: with bounds 10 and 50, asking for 20 is reported and gives 0, not
  // the total of the bucket above it.
  for (size_t i = 0; i < hist.num_buckets; ++i) {
    if (hist.buckets[i].bucket == bucket)
      return read_capped(hist.buckets[i].value);
  }
  vek_assertf_nonfatal(false,
                       "attempted to get the value of non-existent bucket %ld",
                       long(bucket));
  return 0;
}

int64_t metrics_store_hist_entry_get_count(
    const metrics_store_entry_t *entry) {
  vek_assert(entry);
  if (BUG(entry->type != METRICS_TYPE_HISTOGRAM))
    return 0;
  return entry->u.histogram.count;
}

int64_t metrics_store_hist_entry_get_sum(const metrics_store_entry_t *entry) {
  vek_assert(entry);
  if (BUG(entry->type != METRICS_TYPE_HISTOGRAM))
    return 0;
  return entry->u.histogram.sum;
}
