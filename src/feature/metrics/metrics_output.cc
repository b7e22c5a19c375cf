// The standard store and the text of all stores.
#include <cstring>
#include <vector>

#include "app/main/subsystem_list.h"
#include "feature/metrics/metrics.h"
#include "lib/buf/buffers.h"
#include "lib/err/util_bug.h"
#include "lib/metrics/metrics_store.h"
#include "lib/osinfo/uname.h"
#include "lib/prometheus/prometheus.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/subsys/subsys.h"
#include "lib/version/vek_version.h"

namespace {

// Made by metrics_init. The list below only borrows the store, so cleanup frees the two
// separately.
metrics_store_t *standard_metrics_store = nullptr;
smartlist_t *standard_metrics_stores = nullptr;  // the one store above

void add_build_info(metrics_store_t *store) {
  metrics_store_entry_t *entry = metrics_store_add(
      store, METRICS_TYPE_GAUGE, "vek_build_info",
      "Vek version, Git revision, and OS information.", 0, nullptr);
  metrics_store_entry_add_label(
      entry, metrics_format_label("version", get_short_version()));
  // The build records no source revision.
  metrics_store_entry_add_label(entry, metrics_format_label("revision", ""));
  metrics_store_entry_add_label(entry, metrics_format_label("os", get_uname()));
  metrics_store_entry_update(entry, 1);
}

// Every store offered by the supported subsystems, in table order
// (a new list of borrowed stores).
smartlist_t *all_stores() {
  smartlist_t *stores = smartlist_new();
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    const subsys_fns_t *sys = vek_subsystems[i];
    // Subsystems without a hook are skipped, and so is a hook that returns null, as
    // metrics_get_stores does before metrics_init.
    if (!sys->supported || !sys->get_metrics)
      continue;
    if (const smartlist_t *list = sys->get_metrics())
      smartlist_add_all(stores, list);
  }
  return stores;
}

// Family names of all stores in the order first met (borrowed from the
// stores).
void note_family(const char *name, const smartlist_t *, void *arg) {
  // ARG is the vector of names. They are compared as text, since two stores may hold the same
  // family under different pointers, and a name is appended only when new, which keeps the
  // first-met order.
  auto *names = static_cast<std::vector<const char *> *>(arg);
  for (const char *known : *names)
    if (!strcmp(known, name))
      return;
  names->push_back(name);
}

}  // namespace

void metrics_init(void) {
  // Going on in a second call would overwrite both pointers and lose the first store and its list.
  if (BUG(standard_metrics_store))
    return;
  standard_metrics_store = metrics_store_new();
  vek_assert(standard_metrics_store);
  add_build_info(standard_metrics_store);
  standard_metrics_stores = smartlist_new();
  smartlist_add(standard_metrics_stores, standard_metrics_store);
}

void metrics_cleanup(void) {
  metrics_store_free(standard_metrics_store);
  smartlist_free(standard_metrics_stores);
}

const smartlist_t *metrics_get_stores(void) { return standard_metrics_stores; }

// The first pass gathers the distinct family names, the second visits the stores once per family.
// If one store has x and y and the next has y and z, the output runs x, y, z, with the second
// store's y rows right after the first's. The names are borrowed, so the stores must not change
// meanwhile.
void metrics_stores_get_output(const smartlist_t *stores, buf_t *data) {
  std::vector<const char *> families;
  for (const auto *store : smartlist_items<const metrics_store_t>(stores))
    metrics_store_foreach(store, note_family, &families);

  for (const char *family : families) {
    // Reset for each family but shared by its stores, so only the family's first row brings the
    // HELP and TYPE lines, whichever store it comes from.
    bool header_written = false;
    for (const auto *store : smartlist_items<const metrics_store_t>(stores)) {
      const smartlist_t *entries = metrics_store_get_all(store, family);
      if (!entries)
        continue;
      for (const auto *entry :
           smartlist_items<const metrics_store_entry_t>(entries)) {
        prometheus_format_store_entry(entry, data, header_written);
        header_written = true;
      }
    }
  }
}

buf_t *metrics_get_output(metrics_format_t fmt) {
  vek_assert(fmt == METRICS_OUTPUT_PROMETHEUS);
  smartlist_t *stores = all_stores();
  buf_t *data = buf_new();
  metrics_stores_get_output(stores, data);
  // Frees only the list; the stores stay with their subsystems.
  smartlist_free(stores);
  return data;
}
