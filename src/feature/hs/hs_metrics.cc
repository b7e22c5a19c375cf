#include "feature/hs/hs_metrics.h"

#include "feature/hs/hs_service.h"
#include "lib/err/util_bug.h"

void hs_metrics_service_init(hs_service_t *service) { vek_assert(service); }

void hs_metrics_service_free(hs_service_t *service) { vek_assert(service); }

void hs_metrics_update_by_service(int, const hs_service_t *service, uint16_t,
                                  const char *, int64_t, int64_t, bool) {
  vek_assert(service);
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

void hs_stats_note_introduce2_cell(void) {}

void hs_stats_note_service_rendezvous_launch(void) {}

uint64_t hs_stats_get_n_introduce2_v3_cells(void) { return 0; }

uint64_t hs_stats_get_n_rendezvous_launches(void) { return 0; }
