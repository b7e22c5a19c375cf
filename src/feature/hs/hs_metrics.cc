/*
 * Keeps a metrics store per onion service and two process-wide counters. One table describes the
 * families, and its row index is the key that updates pass. Setting up a service walks the table
 * and creates the labelled entries up front; an update then looks up its family by name and
 * changes the first entry whose labels match, so a port or reason without an entry is silently
 * dropped. The service's address and ports must therefore be set before its store is created.
 */
#include "feature/hs/hs_metrics.h"

#include <array>
#include <cstring>
#include <string>

#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/err/util_bug.h"
#include "lib/metrics/metrics_store.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// How the entries of one family are labelled beyond the onion address.
enum class hs_metric_labels { ONION, PORT, REASON };

// One row of the table. The name is also the key under which updates find the family's entries in
// a store, so it must be unique.
struct hs_metric_family_t {
  const char *name;
  metrics_type_t type;
  const char *help;
  hs_metric_labels labels;
};

// By key, in key order.
constexpr std::array<hs_metric_family_t, 12> base_metrics = {{
    {"vek_hs_intro_num_total", METRICS_TYPE_COUNTER,
     "Total number of introduction received", hs_metric_labels::ONION},
    {"vek_hs_app_write_bytes_total", METRICS_TYPE_COUNTER,
     "Total number of bytes written to the application",
     hs_metric_labels::PORT},
    {"vek_hs_app_read_bytes_total", METRICS_TYPE_COUNTER,
     "Total number of bytes read from the application",
     hs_metric_labels::PORT},
    {"vek_hs_rdv_established_count", METRICS_TYPE_GAUGE,
     "Total number of established rendezvous circuits",
     hs_metric_labels::ONION},
    {"vek_hs_rdv_num_total", METRICS_TYPE_COUNTER,
     "Total number of rendezvous circuits created", hs_metric_labels::ONION},
    {"vek_hs_rdv_error_count", METRICS_TYPE_COUNTER,
     "Total number of rendezvous circuit errors", hs_metric_labels::REASON},
    {"vek_hs_intro_established_count", METRICS_TYPE_GAUGE,
     "Total number of established introduction circuit",
     hs_metric_labels::ONION},
    {"vek_hs_intro_rejected_intro_req_count", METRICS_TYPE_COUNTER,
     "Total number of rejected introduction circuits",
     hs_metric_labels::REASON},
    {"vek_hs_intro_circ_build_time", METRICS_TYPE_HISTOGRAM,
     "The introduction circuit build time in milliseconds",
     hs_metric_labels::ONION},
    {"vek_hs_rend_circ_build_time", METRICS_TYPE_HISTOGRAM,
     "The rendezvous circuit build time in milliseconds",
     hs_metric_labels::ONION},
    {"vek_hs_rdv_pow_pqueue_count", METRICS_TYPE_GAUGE,
     "Number of requests waiting in the proof of work priority queue",
     hs_metric_labels::ONION},
    {"vek_hs_pow_suggested_effort", METRICS_TYPE_GAUGE,
     "Suggested effort for requests with a proof of work client puzzle",
     hs_metric_labels::ONION},
}};

// In milliseconds and shared by both build-time families, so the bounds run from one second to one
// minute.
constexpr std::array<int64_t, 5> hs_metrics_circ_build_time_buckets = {
    1000, 5000, 10000, 30000, 60000};

// Each string becomes the label of its own entry, and updates must pass exactly the same text; a
// reason not listed has no entry to count in.
constexpr std::array<const char *, 5> hs_metrics_rend_error_reasons = {
    "rp_conn_failure", "invalid_path", "rendezvous1", "e2e_circ", "retry"};
constexpr std::array<const char *, 4> hs_metrics_intro_req_error_reasons = {
    "bad_auth_key", "invalid_introduce2", "subcredential", "replay"};

// Incremented without locking, so the two note functions must stay on the main thread.
uint32_t n_introduce2_v3_cells = 0;
uint32_t n_rendezvous_launches = 0;
// The list the last hs_metrics_get_stores made.
smartlist_t *hs_metrics_store_list = nullptr;

// Makes one entry with the onion label and returns it so that the caller can add a port or reason
// label. Buckets are passed only for histograms.
metrics_store_entry_t *add_family_entry(metrics_store_t *store,
                                        const hs_metric_family_t &family,
                                        const char *onion) {
  const bool histogram = family.type == METRICS_TYPE_HISTOGRAM;
  metrics_store_entry_t *entry = metrics_store_add(
      store, family.type, family.name, family.help,
      histogram ? hs_metrics_circ_build_time_buckets.size() : 0,
      histogram ? hs_metrics_circ_build_time_buckets.data() : nullptr);
  metrics_store_entry_add_label(entry, metrics_format_label("onion", onion));
  return entry;
}

// Expands one family into its entries. A service mapping ports 80 and 443 gets two entries in each
// by-port family, and the rejected-introduction family gets four, one per reason.
void add_family(metrics_store_t *store, const hs_metric_family_t &family,
                const hs_service_t *service) {
  const char *onion = service->onion_address;
  switch (family.labels) {
    case hs_metric_labels::PORT:
      // With no port list the family still gets one entry, but without a port label, so an update
      // naming a port finds nothing there.
      if (!service->config.ports) {
        add_family_entry(store, family, onion);
        return;
      }
      for (const auto *port :
           smartlist_items<hs_port_config_t>(service->config.ports)) {
        metrics_store_entry_t *entry = add_family_entry(store, family, onion);
        metrics_store_entry_add_label(
            entry, metrics_format_label(
                       "port", std::to_string(port->virtual_port).c_str()));
      }
      return;
    case hs_metric_labels::REASON: {
      // Both by-reason families share this case, so the name decides which list applies; a new
      // by-reason family would fall to the introduction reasons.
      const bool rend = !strcmp(family.name, "vek_hs_rdv_error_count");
      const auto add_reason = [&](const char *reason) {
        // One label at a time: the formatted label is a shared buffer.
        metrics_store_entry_t *entry = add_family_entry(store, family, onion);
        metrics_store_entry_add_label(entry,
                                      metrics_format_label("reason", reason));
      };
      if (rend) {
        for (const char *reason : hs_metrics_rend_error_reasons)
          add_reason(reason);
      } else {
        for (const char *reason : hs_metrics_intro_req_error_reasons)
          add_reason(reason);
      }
      return;
    }
    case hs_metric_labels::ONION:
      add_family_entry(store, family, onion);
      return;
  }
}

// Whether ENTRY has the labels an update asks for.
bool entry_matches(const metrics_store_entry_t *entry, uint16_t port,
                   const char *reason) {
  if (port &&
      !metrics_store_entry_has_label(
          entry, metrics_format_label("port", std::to_string(port).c_str())))
    return false;
  return !reason ||
         metrics_store_entry_has_label(entry,
                                       metrics_format_label("reason", reason));
}

}  // namespace

void hs_metrics_service_init(hs_service_t *service) {
  vek_assert(service);
  if (service->metrics_store)
    return;
  service->metrics_store = metrics_store_new();
  // The ports are read only here, so a mapping added to the configuration later has no entry in
  // this store.
  for (const hs_metric_family_t &family : base_metrics)
    add_family(service->metrics_store, family, service);
}

void hs_metrics_service_free(hs_service_t *service) {
  vek_assert(service);
  metrics_store_free(service->metrics_store);
}

void hs_metrics_update_by_service(int key, const hs_service_t *service,
                                  uint16_t port, const char *reason,
                                  int64_t amount, int64_t observation,
                                  bool reset) {
  vek_assert(service);
  // The key indexes the table directly: 5, for example, selects vek_hs_rdv_error_count, and 12 is
  // already out of range.
  if (BUG(key < 0 || size_t(key) >= base_metrics.size()))
    return;
  // A service without a store is tolerated, unlike a bad key, and the update is dropped quietly.
  if (!service->metrics_store)
    return;
  const smartlist_t *entries =
      metrics_store_get_all(service->metrics_store, base_metrics[key].name);
  if (BUG(!entries))
    return;
  // With key 5, port 0 and reason "retry", entries with the other four reasons are skipped and one
  // is changed. With a null reason the first entry would take the amount, so by-reason updates
  // need to name one.
  for (auto *entry : smartlist_items<metrics_store_entry_t>(entries)) {
    if (!entry_matches(entry, port, reason))
      continue;
    // Resetting first turns the addition into an assignment: a gauge at 5 updated by 3 becomes 8,
    // or 3 with RESET.
    if (reset)
      metrics_store_entry_reset(entry);
    if (metrics_store_entry_is_histogram(entry))
      metrics_store_hist_entry_update(entry, amount, observation);
    else
      metrics_store_entry_update(entry, amount);
    return;
  }
}

void hs_metrics_update_by_ident(int key,
                                const ed25519_public_key_t *identity_pk,
                                uint16_t port, const char *reason,
                                int64_t amount, int64_t observation,
                                bool reset) {
  if (!identity_pk)
    return;
  const hs_service_t *service = hs_service_find(identity_pk);
  if (service)
    hs_metrics_update_by_service(key, service, port, reason, amount,
                                 observation, reset);
}

const smartlist_t *hs_metrics_get_stores(void) {
  if (hs_metrics_store_list)
    smartlist_free(hs_metrics_store_list);
  hs_metrics_store_list = hs_service_get_metrics_stores();
  return hs_metrics_store_list;
}

void hs_stats_note_introduce2_cell(void) { ++n_introduce2_v3_cells; }

void hs_stats_note_service_rendezvous_launch(void) { ++n_rendezvous_launches; }

uint64_t hs_stats_get_n_introduce2_v3_cells(void) {
  return n_introduce2_v3_cells;
}

uint64_t hs_stats_get_n_rendezvous_launches(void) {
  return n_rendezvous_launches;
}
