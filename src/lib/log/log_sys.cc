// The logging subsystem row.
#include "lib/log/log_sys.h"

#include <cstdint>

#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/metrics/metrics_store.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The logger's metrics: one store holding the bug counter, made on first
// request and refreshed on every request.
struct logging_metrics_t {
  smartlist_t *stores = nullptr;        // the one store below
  metrics_store_t *store = nullptr;     // owned
  metrics_store_entry_t *bug_count = nullptr;  // owned by STORE
};

logging_metrics_t &logging_metrics() {
  static logging_metrics_t m;
  return m;
}

const smartlist_t *subsys_logging_get_metrics(void) {
  logging_metrics_t &m = logging_metrics();
  if (!m.store) {
    m.store = metrics_store_new();
    m.bug_count = metrics_store_add(
        m.store, METRICS_TYPE_COUNTER, "vek_bug_reached_count",
        "Total number of BUG() and similar assertion reached", 0, nullptr);
    m.stores = smartlist_new();
    smartlist_add(m.stores, m.store);
  }
  metrics_store_entry_reset(m.bug_count);
  uint64_t count = vek_bug_get_count();
  metrics_store_entry_update(m.bug_count,
                             count > uint64_t(INT64_MAX) ? INT64_MAX
                                                         : int64_t(count));
  return m.stores;
}

void logging_metrics_free(void) {
  logging_metrics_t &m = logging_metrics();
  smartlist_free(m.stores);
  metrics_store_free(m.store);
  m.bug_count = nullptr;
}

int subsys_logging_initialize(void) {
  init_logging(0);
  return 0;
}

// Worker threads free their escape slot on the way out.
void subsys_logging_thread_cleanup(void) { escaped(nullptr); }

void subsys_logging_shutdown(void) {
  logging_metrics_free();
  logs_free_all();
  escaped(nullptr);
}

}  // namespace

const subsys_fns_t sys_logging = {
    .name = "log",
    .location = "src/lib/log/log_sys.cc",
    .supported = true,
    .level = -90,
    .initialize = subsys_logging_initialize,
    .thread_cleanup = subsys_logging_thread_cleanup,
    .shutdown = subsys_logging_shutdown,
    .get_metrics = subsys_logging_get_metrics,
};
