// A metrics store: a named collection of metric entries (counters, gauges,
// histograms, each with labels) that a module keeps up to date and that
// the metrics port renders on request (lib/prometheus). Several entries may
// share a name; they differ by their labels.
//
// Ownership: the store owns its entries; metrics_store_get_all returns a
// borrowed list. Threads: main thread only (stores are not locked, and
// metrics_format_label returns a static buffer).
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/metrics/metrics_common.h"
#include "lib/metrics/metrics_store_entry.h"

struct metrics_store_t;
struct smartlist_t;

metrics_store_t *metrics_store_new(void);
void metrics_store_free_(metrics_store_t *store);  // accepts NULL
inline void metrics_store_free(metrics_store_t *&store) {
  metrics_store_free_(store);
  store = nullptr;
}
// Frees every entry; the store becomes empty. Accepts NULL.
void metrics_store_reset(metrics_store_t *store);

// A new entry appended to the list of NAME (see metrics_store_entry_new for
// the arguments). The store keeps it; the caller may update it until the
// store is reset or freed.
metrics_store_entry_t *metrics_store_add(metrics_store_t *store,
                                         metrics_type_t type,
                                         const char *name, const char *help,
                                         size_t bucket_count,
                                         const int64_t *buckets);
// The entries named NAME in the order they were added (borrowed), or NULL.
smartlist_t *metrics_store_get_all(const metrics_store_t *store,
                                   const char *name);

// Calls FN(name, entries, arg) for each name of STORE in the store's own
// (unsorted) order; ENTRIES is the name's list in insertion order.
void metrics_store_foreach(const metrics_store_t *store,
                           void (*fn)(const char *name,
                                      const smartlist_t *entries, void *arg),
                           void *arg);

// KEY="VALUE" with VALUE escaped for the text exposition format (backslash,
// double quote and line feed become \\, \" and \n). The text lives in a
// static 128-byte buffer, overwritten by the next call; a longer VALUE is
// cut before the escape that does not fit, and the label keeps its
// closing quote.
const char *metrics_format_label(const char *key, const char *value);
